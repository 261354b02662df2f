/*
 * Checks the memory records from the slug rules up to whole signed events. The first tests cover
 * pure functions: slugs, the JSON body, the "d" tag and the timestamp rule. A fixture then builds
 * real events between an agent and an owner and opens them from either side, or alters and signs
 * them again to reach one particular check. Many expectations compare full error texts, so they
 * fix both the wording and the order in which faults are found.
 */
#include "vorn-core/riviru.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/crypto.hpp"
#include "platform/nostr/nip44.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-core/test_keys.hpp"

namespace vorn::core::riviru {
namespace {

namespace nostr = platform::nostr;
using core::testing::agent_key;
using core::testing::owner_key;
using core::testing::stranger_key;

// Each row goes through normalize_slug, so inputs without the prefix get it before validation.
// That is why "Notes" fails in segment 1 and not for a missing prefix.
TEST(Slug, NormalizeAndValidate) {
  const struct {
    std::string in;
    std::string out;  // empty: refused
    std::string error;
  } cases[] = {
      {"notes", "mem/notes", ""},
      {"core", "core", ""},
      {"mem/a/b", "mem/a/b", ""},
      {"mem/0_x-y/z9", "mem/0_x-y/z9", ""},
      {"Notes", "", "invalid slug: segment 1 (\"Notes\"): first byte must be [a-z0-9]"},
      {"mem/", "", "invalid slug: empty after `mem/`"},
      {"mem/a//b", "", "invalid slug: segment 2 (\"\"): empty"},
      {"mem/a/", "", "invalid slug: segment 2 (\"\"): empty"},
      {"mem/" + std::string(65, 'a'), "",
       "invalid slug: segment 1 (\"" + std::string(65, 'a') + "\"): longer than 64 bytes"},
      {"mem/_a", "", "invalid slug: segment 1 (\"_a\"): first byte must be [a-z0-9]"},
      {"mem/aB", "", "invalid slug: segment 1 (\"aB\"): only [a-z0-9_-] allowed after the first byte"},
      {"mem/a.b", "", "invalid slug: segment 1 (\"a.b\"): only [a-z0-9_-] allowed after the first byte"},
      {" notes", "", "invalid slug: segment 1 (\" notes\"): first byte must be [a-z0-9]"},
  };
  for (const auto& c : cases) {
    auto r = normalize_slug(c.in);
    // An empty expected output selects the refusal branch, which works because no accepted slug is
    // empty.
    if (c.out.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().kind, RiviruError::Kind::InvalidSlug);
      EXPECT_EQ(r.error().message(), c.error) << c.in;
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().message();
      EXPECT_EQ(*r, c.out);
    }
  }
  // validate_slug puts nothing in front.
  EXPECT_EQ(validate_slug("notes").error().message(), "invalid slug: expected `core` or `mem/\u2026`, got \"notes\"");
  // A text that merely begins like "core" gets no special treatment, since the core slug is
  // matched whole.
  EXPECT_EQ(validate_slug("cor").error().message(), "invalid slug: expected `core` or `mem/\u2026`, got \"cor\"");
}

// The first slug breaks two rules, its length and its uppercase letters, and the expected message
// shows which one is reported.
TEST(Slug, LengthIsCheckedFirst) {
  std::string slug = "mem/" + std::string(252, 'A');  // 256 bytes, also a bad segment
  EXPECT_EQ(validate_slug(slug).error().message(), "invalid slug: length 256 exceeds 255");
  // Sits exactly on the limit: 4 bytes of prefix, three segments of 64, one of 56 and three
  // slashes make 4 + 192 + 56 + 3 = 255. Several segments are needed because one may hold only 64
  // bytes.
  std::string ok = "mem/" + std::string(64, 'a') + "/" + std::string(64, 'b') + "/" + std::string(64, 'c') + "/" +
                   std::string(56, 'd');
  ASSERT_EQ(ok.size(), 255u);
  EXPECT_TRUE(validate_slug(ok));
}

TEST(Body, JsonFormIsCompactAndEscaped) {
  // The expected text is a raw string, so its backslashes are real output characters: the quotes
  // and the newline of the profile must come out escaped.
  EXPECT_EQ(Body::core("I am \"ada\"\n").to_json_bytes(), R"({"slug":"core","profile":"I am \"ada\"\n"})");
  EXPECT_EQ(Body::memory("mem/x", std::nullopt).to_json_bytes(), R"({"slug":"mem/x","value":null})");
  // The 12 bytes are "a/b", two control characters without a short escape, four with one, a
  // backslash and the two bytes of an accented letter. The slash and the accented letter must pass
  // through unchanged.
  EXPECT_EQ(Body::memory("mem/x", std::string("a/b\x01\x1f\b\f\r\t\\\xC3\xA9", 12)).to_json_bytes(),
            "{\"slug\":\"mem/x\",\"value\":\"a/b\\u0001\\u001f\\b\\f\\r\\t\\\\\xC3\xA9\"}");
}

TEST(Body, ReadsBackWhatItWrites) {
  // Includes an empty profile and a tombstone, the two bodies most easily confused with a missing
  // member.
  for (const Body& b : {Body::core(""), Body::core("profile \xF0\x9F\x98\x80"), Body::memory("mem/a/b", "v"),
                        Body::memory("mem/t", std::nullopt)}) {
    auto r = Body::from_json_bytes(b.to_json_bytes());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, b);
  }
  // Reading is looser than writing: outer whitespace, another member order and unknown members are
  // all accepted.
  auto extra = Body::from_json_bytes(R"( {"value":"x","other":[1,2],"slug":"mem/k"} )");
  ASSERT_TRUE(extra);
  EXPECT_EQ(*extra, Body::memory("mem/k", "x"));
}

// Only the start of each message is compared, because what follows may be the parser's own text.
TEST(Body, RefusesBadJson) {
  const struct {
    std::string json;
    std::string prefix;  // of the message
  } cases[] = {
      {R"({"slug":"mem/a","value":5})", "invalid body: `value` is not a string"},
      {R"({"slug":"core","profile":null})", "invalid body: `profile` is not a string"},
      {R"({"slug":"core"})", "invalid body: core missing `profile`"},
      {R"({"slug":"mem/a"})", "invalid body: memory missing `value`"},
      {R"({"value":"x"})", "invalid body: missing `slug`"},
      {R"({"slug":7,"value":"x"})", "invalid body: `slug` is not a string"},
      {R"({"slug":"Mem/a","value":"x"})", "invalid slug: expected `core` or `mem/\u2026`, got \"Mem/a\""},
      {R"(["slug","core"])", "invalid body: top-level not an object"},
      {R"("core")", "invalid body: top-level not an object"},
      {R"({"slug":"mem/a","slug":"mem/b","value":null})",
       "invalid body: invalid JSON body: duplicate object member name: "},
      {R"({"slug":"mem/a","value":{"k":1,"k":2}})", "invalid body: invalid JSON body: duplicate object member name: "},
      {R"({"slug":"mem/a","value":null} {"x":1})", "invalid body: trailing data after JSON body: "},
      {R"({"slug":"mem/a","value":null}x)", "invalid body: trailing data after JSON body: "},
      // A top-level scalar ends where its grammar does; what follows is trailing data.
      {"5x", "invalid body: trailing data after JSON body: "},
      {"-1.5e3 7", "invalid body: trailing data after JSON body: "},
      {"truex", "invalid body: trailing data after JSON body: "},
      {"null]", "invalid body: trailing data after JSON body: "},
      {"01", "invalid body: invalid JSON body: "},
      {"1.x", "invalid body: invalid JSON body: "},
      {"tru", "invalid body: invalid JSON body: "},
      {R"({"slug":"mem/a","value":)", "invalid body: invalid JSON body: "},
      {"", "invalid body: invalid JSON body: "},
  };
  // The raw input is printed on failure, since the rows have no names.
  for (const auto& c : cases) {
    auto r = Body::from_json_bytes(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.json << " -> " << r.error().message();
  }
  // Trailing whitespace is fine.
  EXPECT_TRUE(Body::from_json_bytes("{\"slug\":\"core\",\"profile\":\"\"}\n\t \r"));
}

// Compares whole messages, unlike the table above, so the reported member name is fixed as well.
// The name may belong to a nested object: a repeated "k" inside "value" is refused before the type
// of "value" is looked at.
TEST(Body, DuplicateMemberNamesTheMember) {
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"slug":"mem/a","slug":"mem/b","value":null})",
       "invalid body: invalid JSON body: duplicate object member name: slug"},
      {R"({"slug":"mem/a","value":{"k":1,"k":2}})", "invalid body: invalid JSON body: duplicate object member name: k"},
      // The name as decoded, not as spelled.
      {R"({"slug":"mem/a","value":null,"\u0076alue":"x"})",
       "invalid body: invalid JSON body: duplicate object member name: value"},
      {R"({"slug":"core","profile":"","a b":1,"a b":2})",
       "invalid body: invalid JSON body: duplicate object member name: a b"},
      // The first fault decides: a duplicate before trailing data.
      {R"({"slug":"mem/a","slug":"mem/a","value":null} x)",
       "invalid body: invalid JSON body: duplicate object member name: slug"},
  };
  for (const auto& c : cases) {
    auto r = Body::from_json_bytes(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
}

TEST(DTag, IsTheHmacOfLabelZeroAndSlugAndSymmetric) {
  auto agent = agent_key();
  auto owner = owner_key();
  auto k1 = conversation_key(agent, owner.public_key());
  // Derived from the other side with the owner's secret. Equal keys are what let the owner compute
  // the same tags as the agent.
  auto k2 = conversation_key(owner, agent.public_key());
  EXPECT_EQ(k1, k2);
  // The zero is added as a single character. Inside one literal it would end the C string and drop
  // the slug from the data.
  std::string data = std::string("agent-memory/v1/d-tag") + '\0' + "core";
  auto mac = nostr::hmac_sha256(k1.bytes(), std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  std::string hex;
  // Encodes the digest by hand, high four bits first, so the expected value does not rely on the
  // hex encoder that d_tag uses. A byte 0x3a gives "3" and then "a".
  for (auto b : mac) {
    static constexpr char kHex[] = "0123456789abcdef";
    hex += kHex[b >> 4];
    hex += kHex[b & 0xf];
  }
  EXPECT_EQ(d_tag(k1, "core"), hex);
  EXPECT_NE(d_tag(k1, "mem/a"), d_tag(k1, "core"));
  // The same slug under another pair's key gives another tag, so tags cannot be matched across
  // pairs.
  EXPECT_NE(d_tag(conversation_key(agent, stranger_key().public_key()), "core"), d_tag(k1, "core"));
}

// Covers no current version, a clock ahead, a clock level with it, a clock behind, and the
// maximum, where the result stays put instead of wrapping to 0.
TEST(MonotonicCreatedAt, NeverGoesBackwards) {
  EXPECT_EQ(monotonic_created_at(100, std::nullopt), 100u);
  EXPECT_EQ(monotonic_created_at(100, 50), 100u);
  EXPECT_EQ(monotonic_created_at(100, 100), 101u);
  EXPECT_EQ(monotonic_created_at(100, 5000), 5001u);
  EXPECT_EQ(monotonic_created_at(0, UINT64_MAX), UINT64_MAX);
}

// Holds the two secrets shared by the record tests, with the agent as author and the owner as
// recipient. GoogleTest creates a fresh fixture for each test, so no test sees another's changes.
class RecordTest : public ::testing::Test {
 protected:
  nostr::SecretKey agent = agent_key();
  nostr::SecretKey owner = owner_key();

  // The fixed default time keeps created_at predictable, and the test that ranks versions passes
  // its own times.
  nostr::Event build(const Body& body, std::uint64_t created_at = 1700000000) {
    auto e = build_event(agent, owner.public_key(), body, created_at);
    if (!e) ADD_FAILURE() << e.error().message();
    return *e;
  }
  // Takes the owner's view: the expected identities stay agent and owner, while the key comes from
  // the owner's secret and the agent's public key.
  Result<Body> open_as_owner(const nostr::Event& e) {
    return validate_and_decrypt(e, agent.public_key(), owner.public_key(), owner, agent.public_key());
  }
  // Re-signs an event after its tags or content were changed.
  nostr::Event resign(const nostr::Event& e) {
    // Signing again gives a matching id and signature, so an altered event fails at the check
    // under test and not at the signature. The final true allows self-tagging, as build_event
    // does.
    nostr::UnsignedEvent u{static_cast<std::uint16_t>(e.kind), e.tags, e.content, true};
    return *nostr::sign(u, agent, e.created_at);
  }
};

// Also fixes the tag order, "d" before "p", which the envelope test relies on when it picks values
// by index.
TEST_F(RecordTest, BuildsTheEnvelopeAndBothPartiesReadIt) {
  Body body = Body::memory("mem/notes/today", "remember the milk");
  auto e = build(body);
  EXPECT_EQ(e.kind, 30174u);
  EXPECT_EQ(e.pubkey, agent.public_key().to_hex());
  EXPECT_EQ(e.created_at, 1700000000);
  auto key = conversation_key(agent, owner.public_key());
  ASSERT_EQ(e.tags.size(), 2u);
  EXPECT_EQ(e.tags[0], (nostr::Tag{"d", d_tag(key, "mem/notes/today")}));
  EXPECT_EQ(e.tags[1], (nostr::Tag{"p", owner.public_key().to_hex()}));

  auto as_owner = open_as_owner(e);
  ASSERT_TRUE(as_owner) << as_owner.error().message();
  EXPECT_EQ(*as_owner, body);
  // The agent's view swaps only the last two arguments. The expected agent and owner name the
  // roles in the record, not who is reading.
  auto as_agent = validate_and_decrypt(e, agent.public_key(), owner.public_key(), agent, owner.public_key());
  ASSERT_TRUE(as_agent) << as_agent.error().message();
  EXPECT_EQ(*as_agent, body);
}

// A listing derives the pair's key once and opens every record with it: the
// key opens records of both sides, and a key of another pair opens none.
TEST_F(RecordTest, OpensManyRecordsWithOneDerivedKey) {
  const auto pair_key = conversation_key(owner, agent.public_key());
  // A genuine key, but of the stranger and the agent. The expected identities passed below are
  // still right, so the envelope passes and the refusal comes from decryption.
  const auto foreign_key = conversation_key(stranger_key(), agent.public_key());
  for (const Body& body : {Body::memory("mem/a", "one"), Body::memory("mem/b", std::nullopt), Body::core("me")}) {
    auto e = build(body);
    auto opened = validate_and_decrypt(e, agent.public_key(), owner.public_key(), pair_key);
    ASSERT_TRUE(opened) << body.slug() << ": " << opened.error().message();
    EXPECT_EQ(*opened, body);
    auto refused = validate_and_decrypt(e, agent.public_key(), owner.public_key(), foreign_key);
    ASSERT_FALSE(refused) << body.slug();
    EXPECT_EQ(refused.error(), RiviruError::decrypt_failed());
  }
}

TEST_F(RecordTest, BodySizeLimit) {
  // {"slug":"core","profile":"..."} is 28 bytes around the profile.
  std::string fits(65535 - 28, 'x');
  ASSERT_EQ(Body::core(fits).to_json_bytes().size(), 65535u);
  auto ok = build_event(agent, owner.public_key(), Body::core(fits), 1);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(open_as_owner(*ok));

  // One letter more gives 65536 bytes, the smallest body that must be refused.
  auto big = build_event(agent, owner.public_key(), Body::core(fits + "x"), 1);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, RiviruError::Kind::BodyTooLarge);
  EXPECT_EQ(big.error().message(), "body exceeds 65535-byte plaintext limit (65536 bytes)");
}

// Covers the checks made before encryption. The bodies are built through the plain factories,
// which validate nothing, so build_event has to catch the fault.
TEST_F(RecordTest, RefusesToWriteARecordNoReaderAccepts) {
  const struct {
    Body body;
    std::string message;
  } cases[] = {
      {Body::memory("notes", "x"), "invalid slug: expected `core` or `mem/\u2026`, got \"notes\""},
      // It would read back as a core record without a profile.
      {Body::memory("core", "x"), "invalid slug: expected `mem/\u2026`, got \"core\""},
      // The readers refuse JSON that is not UTF-8.
      {Body::memory("mem/a", "caf\xE9"), "invalid body: body text is not valid UTF-8"},
      {Body::core("\xC3"), "invalid body: body text is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = build_event(agent, owner.public_key(), c.body, 1);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Each row alters the kind or the tags of one good event. Uppercase is accepted in "p" but refused
// in "d", and an unrelated tag between them is ignored.
TEST_F(RecordTest, EnvelopeChecks) {
  auto good = build(Body::memory("mem/a", "v"));
  // Needed for the "other slug" row, whose tag is well formed and correctly derived, but for
  // "mem/b". That row passes the signature and decryption and fails only at the final comparison
  // with the body's slug.
  auto key = conversation_key(agent, owner.public_key());
  std::string d = good.tags[0][1];
  std::string p = good.tags[1][1];
  const std::string upper_p = vorn::platform::text::ascii::to_upper(p);
  const std::string upper_d = vorn::platform::text::ascii::to_upper(d);

  const struct {
    const char* name;
    std::uint32_t kind;
    std::vector<nostr::Tag> tags;
    std::string message;  // empty: accepted
  } cases[] = {
      {"wrong kind", 30175, good.tags, "invalid envelope: wrong kind: 30175"},
      {"no d", 30174, {{"p", p}}, "invalid envelope: missing d tag"},
      {"d without value", 30174, {{"d"}, {"p", p}}, "invalid envelope: missing d tag"},
      {"two d", 30174, {{"d", d}, {"p", p}, {"d", d}}, "invalid envelope: multiple d tags"},
      {"upper d", 30174, {{"d", upper_d}, {"p", p}}, "invalid envelope: d tag must be 64 lowercase hex chars"},
      {"short d", 30174, {{"d", d.substr(1)}, {"p", p}}, "invalid envelope: d tag must be 64 lowercase hex chars"},
      {"no p", 30174, {{"d", d}}, "invalid envelope: missing p tag"},
      {"two p", 30174, {{"d", d}, {"p", p}, {"p", p}}, "invalid envelope: multiple p tags"},
      {"other p",
       30174,
       {{"d", d}, {"p", stranger_key().public_key().to_hex()}},
       "invalid envelope: p tag != expected_owner"},
      {"upper p", 30174, {{"d", d}, {"p", upper_p}}, ""},
      {"other slug",
       30174,
       {{"d", d_tag(key, "mem/b")}, {"p", p}},
       "invalid envelope: body slug does not re-derive to d tag"},
      {"extra tags", 30174, {{"d", d}, {"client", "x"}, {"p", p}}, ""},
  };
  for (const auto& c : cases) {
    // Starts from a fresh copy, so a row's changes do not carry over to the next.
    nostr::Event e = good;
    e.kind = c.kind;
    e.tags = c.tags;
    e = resign(e);
    auto r = open_as_owner(e);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

TEST_F(RecordTest, RefusesForeignAuthorsForgeriesAndWrongReaders) {
  auto good = build(Body::core("me"));

  // The key arguments would decrypt this event. It is refused only because its author is not the
  // expected one.
  auto wrong_agent =
      validate_and_decrypt(good, stranger_key().public_key(), owner.public_key(), owner, agent.public_key());
  ASSERT_FALSE(wrong_agent);
  EXPECT_EQ(wrong_agent.error().message(), "invalid envelope: pubkey != expected_agent");

  nostr::Event forged = good;
  // The time is part of what the event id covers, so changing it without signing again must be
  // noticed. Otherwise an old version could be made to win over a newer one.
  forged.created_at += 10;  // a replayed ciphertext presented as newer
  auto r = open_as_owner(forged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RiviruError::Kind::InvalidEnvelope);

  auto stranger = stranger_key();
  // The envelope is intact here, and the stranger's secret simply derives a different key. The
  // error is compared as a whole, so it must carry no extra text.
  auto wrong_reader = validate_and_decrypt(good, agent.public_key(), owner.public_key(), stranger, agent.public_key());
  ASSERT_FALSE(wrong_reader);
  EXPECT_EQ(wrong_reader.error(), RiviruError::decrypt_failed());
  EXPECT_EQ(wrong_reader.error().message(), "decrypt failed");
}

// Body cannot hold a null profile, so the JSON is encrypted by hand. The tag and signature are
// valid, which leaves the body parser as the one place that can refuse it.
TEST_F(RecordTest, DecryptedBodyIsCheckedStrictly) {
  auto key = conversation_key(agent, owner.public_key());
  auto content = nostr::nip44::encrypt(key, R"({"slug":"core","profile":null})");
  ASSERT_TRUE(content);
  nostr::UnsignedEvent u{30174, {{"d", d_tag(key, "core")}, {"p", owner.public_key().to_hex()}}, *content, false};
  auto e = *nostr::sign(u, agent, 5);
  auto r = open_as_owner(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid body: `profile` is not a string");
}

TEST_F(RecordTest, SelectHeadTakesNewestThenSmallestId) {
  EXPECT_FALSE(select_head({}));
  // The newest versions stand in the middle, so taking the first or the last element would fail.
  // Two share time 30, which brings in the tie on ids.
  std::vector<nostr::Event> v = {build(Body::memory("mem/a", "1"), 10), build(Body::memory("mem/a", "2"), 30),
                                 build(Body::memory("mem/a", "3"), 30), build(Body::memory("mem/a", "4"), 20)};
  std::string smaller = std::min(v[1].id, v[2].id);
  auto head = select_head(v);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->id, smaller);

  // Ids compare in lower case.
  nostr::Event a = v[0], b = v[0];
  // Equal times leave the decision to the ids. In raw bytes "B" sorts before "a" and the first
  // event would win; in lowercase "b" comes after "a", so the second must. The ids are invented,
  // which works because select_head verifies nothing.
  a.created_at = b.created_at = 7;
  a.id = "B" + std::string(63, '0');
  b.id = "a" + std::string(63, 'f');
  std::vector<nostr::Event> mixed = {a, b};
  EXPECT_EQ(select_head(mixed)->id, b.id);
}

TEST(Listing, JsonKeysInOrder) {
  // The quote would not be allowed in a valid slug. It is here to show that the slug is escaped,
  // while the time is written as a bare number.
  Listing l{"mem/a\"b", std::string(64, 'e'), 1700000000};
  EXPECT_EQ(l.to_json(),
            "{\"slug\":\"mem/a\\\"b\",\"event_id\":\"" + std::string(64, 'e') + "\",\"created_at\":1700000000}");
}

// Covers the texts of two kinds that the tests above do not provoke, along with the invalid body
// prefix.
TEST(RiviruError, DisplayTexts) {
  EXPECT_EQ(RiviruError::encrypt_failed("x").message(), "encrypt failed: x");
  EXPECT_EQ(RiviruError::sign_failed("y").message(), "sign failed: y");
  EXPECT_EQ(RiviruError::invalid_body("z").message(), "invalid body: z");
}

}  // namespace
}  // namespace vorn::core::riviru
