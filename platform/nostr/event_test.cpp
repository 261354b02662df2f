#include "platform/nostr/event.hpp"

#include <gtest/gtest.h>

#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/testing/key_forms.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::nostr {
namespace {

constexpr std::string_view kEventSecret3 = "0000000000000000000000000000000000000000000000000000000000000003";
constexpr std::string_view kEventPub3 = "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";

SecretKey key3() { return *SecretKey::from_hex(kEventSecret3); }

std::string all_controls() {
  std::string s;
  for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
  return s;
}

// Expected strings come from JSON.stringify / nostr-tools getEventHash.
TEST(CanonicalSerialization, MatchesJsonStringify) {
  const std::string content = all_controls() + "\"\\ \u2028\u2029\x7f \u00e9 \U0001F600";
  const std::vector<Tag> tags{{"e", "abc", "", "root"}, {"p", "x\"y"}, {}};
  const std::string expected =
      "[0,\"f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9\",1700000000,1,"
      "[[\"e\",\"abc\",\"\",\"root\"],[\"p\",\"x\\\"y\"],[]],"
      "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r\\u000e\\u000f"
      "\\u0010\\u0011\\u0012\\u0013\\u0014\\u0015\\u0016\\u0017\\u0018\\u0019\\u001a\\u001b\\u001c"
      "\\u001d\\u001e\\u001f\\\"\\\\ \u2028\u2029\x7f \u00e9 \U0001F600\"]";
  EXPECT_EQ(canonical_serialization(kEventPub3, 1700000000, 1, tags, content), expected);

  Event event{.pubkey = std::string(kEventPub3), .created_at = 1700000000, .kind = 1, .tags = tags, .content = content};
  EXPECT_EQ(compute_id(event), "ff2a859db02864042bb92017395a4fe67167bd3c6359fea978541ea0daeef694");
}

TEST(CanonicalSerialization, Numbers) {
  EXPECT_EQ(canonical_serialization("ab", 0, 0, {}, ""), "[0,\"ab\",0,0,[],\"\"]");
  EXPECT_EQ(canonical_serialization("ab", -5, 4294967295u, {}, "x"), "[0,\"ab\",-5,4294967295,[],\"x\"]");
}

TEST(Sign, ProducesAVerifiableEvent) {
  const SecretKey key = key3();
  UnsignedEvent draft{.kind = 9, .tags = {{"h", "chan"}}, .content = "hello \u2603"};
  auto event = sign(draft, key, 1700000123);
  ASSERT_TRUE(event.has_value()) << event.error().message();
  EXPECT_EQ(event->pubkey, kEventPub3);
  EXPECT_EQ(event->created_at, 1700000123);
  EXPECT_EQ(event->kind, 9u);
  EXPECT_EQ(event->id, compute_id(*event));
  EXPECT_EQ(event->sig.size(), 128u);
  EXPECT_TRUE(verify(*event).has_value());

  // Fresh auxiliary randomness: the same event signs differently each time.
  auto again = sign(draft, key, 1700000123);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->id, event->id);
  EXPECT_NE(again->sig, event->sig);
  EXPECT_TRUE(verify(*again).has_value());
}

TEST(Sign, DropsSelfTagsUnlessAllowed) {
  const SecretKey key = key3();
  const std::string self(kEventPub3);
  const std::string self_upper = vorn::platform::text::ascii::to_upper(self);
  const std::string other(64, 'a');
  const std::vector<Tag> tags{{"p", self}, {"p", other}, {"p", self_upper, "wss://r"}, {"e", self}, {"p"}};

  auto dropped = sign({.kind = 1, .tags = tags}, key, 1);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->tags, (std::vector<Tag>{{"p", other}, {"e", self}, {"p"}}));

  auto kept = sign({.kind = 1, .tags = tags, .allow_self_tagging = true}, key, 1);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->tags, tags);
}

TEST(Sign, RefusesInvalidUtf8) {
  const SecretKey key = key3();
  const std::string bad[] = {"\xff", "a\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82"};
  for (const auto& text : bad) {
    auto in_content = sign({.kind = 1, .content = text}, key, 1);
    ASSERT_FALSE(in_content.has_value());
    EXPECT_EQ(in_content.error().kind, EventErrorKind::invalid_utf8);
    EXPECT_EQ(in_content.error().message(), "cannot sign event: content or tags are not valid UTF-8");
    EXPECT_FALSE(sign({.kind = 1, .tags = {{"t", text}}}, key, 1).has_value());
  }
  EXPECT_TRUE(has_valid_utf8({{"\xf0\x9f\x98\x80", "\xef\xbf\xbf"}}, "\xf4\x8f\xbf\xbf"));
}

// An ordinary key: the forms of 0x...03 are mostly zeros.
SecretKey signer() { return *SecretKey::from_hex("67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa"); }

TEST(Sign, RefusesTheSigningKeyInAnyFormWhereverItStands) {
  const SecretKey key = signer();
  const std::string pub = key.public_key().to_hex();
  EXPECT_EQ(signing_key_refusal("the event's \"p\" tag"),
            "a private key was given where a public one belongs: the event's \"p\" tag holds this run's private "
            "key; nothing was sent");
  for (const auto& form : testing::key_forms(key.secret_bytes())) {
    // [the event, where the refusal says the key stands]
    const std::pair<UnsignedEvent, std::string> slots[] = {
        {{.kind = 9000, .tags = {{"h", "c"}, {"p", form.text}}}, "the event's \"p\" tag"},
        {{.kind = 30621, .tags = {{"a", "30617:" + pub + ":" + form.text}}}, "the event's \"a\" tag"},
        {{.kind = 30621, .tags = {{"a", "30617:" + form.text + ":repo"}}}, "the event's \"a\" tag"},
        {{.kind = 1, .tags = {{"e", std::string(64, 'e'), "wss://r", form.text}}}, "the event's \"e\" tag"},
        {{.kind = 1, .tags = {{form.text, "x"}}}, "a tag of the event"},
        {{.kind = 9, .content = "hello " + form.text}, "the event's content"},
        // Allowed self-tagging is of the public key, never the secret.
        {{.kind = 1, .tags = {{"p", form.text}}, .allow_self_tagging = true}, "the event's \"p\" tag"},
    };
    for (const auto& [event, where] : slots) {
      auto refused = sign(event, key, 1);
      ASSERT_FALSE(refused.has_value()) << form.name << " in " << where;
      EXPECT_EQ(refused.error().kind, EventErrorKind::holds_signing_key) << form.name;
      EXPECT_EQ(refused.error().message(), signing_key_refusal(where)) << form.name;
    }
  }
  // The public key, near forms and the forms of a key this process does
  // not hold are signed.
  std::vector<Tag> tags{{"p", pub}, {"a", "30617:" + pub + ":repo"}};
  // Base64 one bit away keeps 252 of the key's 256 bits where Base64
  // writes them whole: that one is refused.
  for (const auto& form : testing::near_key_forms(key.secret_bytes())) {
    if (form.name != "Base64 one bit away") tags.push_back({"t", form.text});
  }
  const SecretKey other = SecretKey::generate().value();
  for (const auto& form : testing::key_forms(other.secret_bytes())) tags.push_back({"t", form.text});
  std::erase_if(tags, [](const Tag& t) { return !has_valid_utf8({t}, ""); });
  auto signed_event = sign({.kind = 1, .tags = tags, .content = pub, .allow_self_tagging = true}, key, 1);
  ASSERT_TRUE(signed_event.has_value()) << signed_event.error().message();
  EXPECT_TRUE(verify(*signed_event).has_value());
}

// What a key is known as is kept between signs: the judgement still
// follows the secrets held since, the key itself once held among them, and
// the key a thread signs with next.
TEST(Sign, JudgesBySecretsHeldSinceTheLastSign) {
  const SecretKey key = SecretKey::generate().value();
  const SecretKey next = SecretKey::generate().value();
  const std::string credential = "ghp_" + next.public_key().to_hex().substr(0, 36);
  const UnsignedEvent draft{.kind = 9, .tags = {{"h", "c"}}, .content = "token " + credential};
  ASSERT_TRUE(sign(draft, key, 1).has_value());

  (void)held::hold_credential(credential);
  auto refused = sign(draft, key, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), held_secret_refusal("the event's content"));

  const UnsignedEvent own{.kind = 9, .tags = {{"p", key.to_nsec()}}};
  for (int held_too = 0; held_too < 2; ++held_too) {
    if (held_too) (void)held::hold_key(key.secret_bytes());
    auto own_refused = sign(own, key, 1);
    ASSERT_FALSE(own_refused.has_value()) << held_too;
    EXPECT_EQ(own_refused.error().message(), signing_key_refusal("the event's \"p\" tag")) << held_too;
    // Signed by another key, the first one's nsec is a held secret once held.
    auto by_next = sign(own, next, 1);
    EXPECT_EQ(by_next.has_value(), held_too == 0) << held_too;
    if (!by_next) EXPECT_EQ(by_next.error().message(), held_secret_refusal("the event's \"p\" tag"));
  }
}

using Check = vorn::Result<void, EventError> (*)(const Event&);
const std::pair<const char*, Check> kChecks[] = {{"verify", verify}, {"verify_remembered", verify_remembered}};

TEST(Verify, ReportsEachFault) {
  const SecretKey key = key3();
  const Event good = *sign({.kind = 1, .content = "original"}, key, 1700000000);
  const Event other_signer = *sign({.kind = 1, .content = "original"}, *SecretKey::generate(), 1700000000);

  struct Case {
    const char* name;
    void (*mutate)(Event&, const Event&);
    EventErrorKind kind;
    std::string_view message_start;
  };
  const Case cases[] = {
      {"content changed", [](Event& e, const Event&) { e.content = "changed"; }, EventErrorKind::invalid_id,
       "invalid event id: computed "},
      {"tag added", [](Event& e, const Event&) { e.tags.push_back({"t", "x"}); }, EventErrorKind::invalid_id,
       "invalid event id: computed "},
      {"signature of another key", [](Event& e, const Event& o) { e.sig = o.sig; }, EventErrorKind::invalid_signature,
       "invalid schnorr signature"},
      {"pubkey swapped, id recomputed",
       [](Event& e, const Event& o) {
         e.pubkey = o.pubkey;
         e.id = compute_id(e);
       },
       EventErrorKind::invalid_signature, "invalid schnorr signature"},
      {"pubkey not on the curve",
       [](Event& e, const Event&) {
         e.pubkey = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";
         e.id = compute_id(e);
       },
       EventErrorKind::invalid_signature, "invalid schnorr signature"},
      {"uppercase id", [](Event& e, const Event&) { e.id = vorn::platform::text::ascii::to_upper(e.id); },
       EventErrorKind::invalid_shape, "invalid event: id must be 64 lowercase hex characters"},
      {"short pubkey", [](Event& e, const Event&) { e.pubkey.pop_back(); }, EventErrorKind::invalid_shape,
       "invalid event: pubkey must be 64 lowercase hex characters"},
      {"sig not hex", [](Event& e, const Event&) { e.sig[0] = 'x'; }, EventErrorKind::invalid_shape,
       "invalid event: sig must be 128 lowercase hex characters"},
      {"invalid UTF-8", [](Event& e, const Event&) { e.content = "\xff"; }, EventErrorKind::invalid_utf8,
       "invalid event: content or tags are not valid UTF-8"},
  };
  // The remembering check has the good event's signature in its table: a
  // changed event must still fail it as it fails the plain one.
  ASSERT_TRUE(verify_remembered(good).has_value());
  for (const auto& [check_name, check] : kChecks) {
    for (const auto& c : cases) {
      Event e = good;
      c.mutate(e, other_signer);
      auto r = check(e);
      ASSERT_FALSE(r.has_value()) << check_name << ": " << c.name;
      EXPECT_EQ(r.error().kind, c.kind) << check_name << ": " << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.message_start))
          << check_name << ": " << c.name << ": " << r.error().message();
    }
  }

  Event changed = good;
  changed.content = "changed";
  EXPECT_EQ(verify(changed).error().message(),
            "invalid event id: computed " + compute_id(changed) + ", got " + good.id);
}

// Verification keeps recently parsed keys per thread, and the remembering
// check the signatures that passed; many authors share their slots and must
// never be mistaken for one another.
TEST(Verify, ManyAuthorsSharingCacheSlots) {
  std::vector<Event> events;
  std::vector<SecretKey> key_of;
  for (int i = 0; i < 200; ++i) {
    key_of.push_back(*SecretKey::generate());
    events.push_back(*sign({.kind = 1, .content = "n" + std::to_string(i)}, key_of.back(), 1));
  }
  for (const auto& [check_name, check] : kChecks) {
    for (int round = 0; round < 2; ++round) {
      for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_TRUE(check(events[i]).has_value()) << check_name << " " << i;
        Event other = events[i];
        other.pubkey = events[(i + 1) % events.size()].pubkey;
        other.id = compute_id(other);
        EXPECT_EQ(check(other).error().kind, EventErrorKind::invalid_signature) << check_name << " " << i;
        // Another signature of the same event by its own key passes too.
        Event resigned = *sign({.kind = 1, .content = events[i].content}, key_of[i], 1);
        EXPECT_TRUE(check(resigned).has_value()) << check_name << " " << i;
      }
    }
  }
}

TEST(Json, WritesTheWireFormInFieldOrder) {
  Event e{.id = std::string(64, '1'),
          .pubkey = std::string(kEventPub3),
          .created_at = 42,
          .kind = 7,
          .tags = {{"e", "x"}, {"emoji", "a\nb"}},
          .content = "q\"\\\x01",
          .sig = std::string(128, '2')};
  EXPECT_EQ(to_json(e), "{\"id\":\"" + std::string(64, '1') + "\",\"pubkey\":\"" + std::string(kEventPub3) +
                            "\",\"created_at\":42,\"kind\":7,\"tags\":[[\"e\",\"x\"],[\"emoji\",\"a\\nb\"]],"
                            "\"content\":\"q\\\"\\\\\\u0001\",\"sig\":\"" +
                            std::string(128, '2') + "\"}");
}

TEST(Json, RoundTripsASignedEvent) {
  const Event signed_event =
      *sign({.kind = 30023, .tags = {{"d", "x"}, {}}, .content = all_controls() + "\U0001F600"}, key3(), 5);
  auto back = event_from_json(to_json(signed_event));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->id, signed_event.id);
  EXPECT_EQ(back->tags, signed_event.tags);
  EXPECT_EQ(back->content, signed_event.content);
  EXPECT_TRUE(verify(*back).has_value());
}

TEST(Json, StrictReader) {
  const Event base = *sign({.kind = 1, .content = "x"}, key3(), 5);
  const std::string good = to_json(base);
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  struct Case {
    std::string json;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "invalid event JSON: syntax error: unexpected end of input (expected a value) at line 1, column 1"},
      {"{",
       "invalid event JSON: syntax error in object key: unexpected end of input (expected a string) at line 1, "
       "column 2"},
      {"[]", "invalid event JSON: not an object"},
      {"{\"id\":1}", "invalid event JSON: \"id\" must be a string"},
      {replace("\"id\"", "\"ID\""), "invalid event JSON: missing \"id\""},
      {replace(base.id, std::string(64, 'A')), "invalid event JSON: \"id\" must be 64 lowercase hex characters"},
      {replace(base.pubkey, "abc"), "invalid event JSON: \"pubkey\" must be 64 lowercase hex characters"},
      {replace(base.sig, base.sig.substr(2)), "invalid event JSON: \"sig\" must be 128 lowercase hex characters"},
      {replace("\"created_at\":5", "\"created_at\":5.5"), "invalid event JSON: \"created_at\" must be an integer"},
      {replace("\"created_at\":5", "\"created_at\":\"5\""), "invalid event JSON: \"created_at\" must be an integer"},
      {replace("\"created_at\":5", "\"created_at\":9223372036854775808"),
       "invalid event JSON: \"created_at\" is out of range"},
      {replace("\"kind\":1", "\"kind\":-1"), "invalid event JSON: \"kind\" is out of range"},
      {replace("\"kind\":1", "\"kind\":4294967296"), "invalid event JSON: \"kind\" is out of range"},
      {replace("\"kind\":1", "\"kind\":1.0"), "invalid event JSON: \"kind\" must be an integer"},
      {replace("\"tags\":[]", "\"tags\":{}"), "invalid event JSON: \"tags\" must be an array"},
      {replace("\"tags\":[]", "\"tags\":[\"e\"]"), "invalid event JSON: every tag must be an array"},
      {replace("\"tags\":[]", "\"tags\":[[1]]"), "invalid event JSON: every tag value must be a string"},
      {replace("\"content\":\"x\"", "\"content\":null"), "invalid event JSON: \"content\" must be a string"},
      // The layout of `good` is fixed: the columns below are those of its content and its end.
      {replace("\"content\":\"x\"", "\"content\":\"\\ud800\""),
       "invalid event JSON: syntax error: invalid string: surrogate U+D800..U+DBFF must be followed by "
       "U+DC00..U+DFFF at line 1, column 201"},
      {replace("\"content\":\"x\"", "\"content\":\"\xff\""),
       "invalid event JSON: syntax error: invalid string: ill-formed UTF-8 byte at line 1, column 195"},
      {good + "x", "invalid event JSON: syntax error: invalid literal (expected end of input) at line 1, column 335"},
  };
  for (const auto& c : cases) {
    auto r = event_from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().kind, EventErrorKind::invalid_json);
    EXPECT_EQ(r.error().message(), c.message) << c.json;
    // A value already parsed reads the same way.
    if (auto value = platform::json::parse(c.json)) {
      auto again = event_from_json(*value);
      ASSERT_FALSE(again.has_value()) << c.json;
      EXPECT_EQ(again.error().message(), c.message) << c.json;
    }
  }
  // Unknown members are ignored; a negative created_at is read as given.
  auto extra = event_from_json(replace("{\"id\"", "{\"extra\":[1,{}],\"id\""));
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  EXPECT_TRUE(event_from_json(replace("\"created_at\":5", "\"created_at\":-5")).has_value());
}

TEST(Json, ARepeatedMemberIsRefused) {
  const Event base = *sign({.kind = 1, .content = "signed"}, key3(), 5);
  ASSERT_TRUE(verify(base));
  const std::string good = to_json(base);
  const std::string open = good.substr(0, good.size() - 1);
  const auto at_end = [&](std::string_view key) {
    return "invalid event JSON: duplicate key \"" + std::string(key) + "\" at line 1, column " +
           std::to_string(good.size() + 1);
  };
  const struct {
    std::string json;
    std::string message;
  } cases[] = {
      {open + R"(,"content":"evil"})", at_end("content")},
      {open + R"(,"sig":")" + std::string(128, '0') + "\"}", at_end("sig")},
      {open + R"(,"tags":[["p","x"]]})", at_end("tags")},
      {R"({"id":"x",)" + good.substr(1), "invalid event JSON: duplicate key \"id\" at line 1, column 11"},
      // At any depth, also inside members the reader does not use.
      {open + R"(,"extra":{"a":1,"a":2}})",
       "invalid event JSON: duplicate key \"a\" at line 1, column " + std::to_string(good.size() + 16)},
  };
  for (const auto& c : cases) {
    auto r = event_from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().kind, EventErrorKind::invalid_json);
    EXPECT_EQ(r.error().message(), c.message) << c.json;
  }
  // Unknown members alone are fine, in either reader.
  auto extra = event_from_json(open + R"(,"extra":{"a":1}})");
  ASSERT_TRUE(extra.has_value()) << extra.error().message();
  EXPECT_EQ(extra->content, "signed");
  auto parsed = platform::json::parse(good);
  ASSERT_TRUE(parsed.has_value());
  auto from_value = event_from_json(*parsed);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().message();
  EXPECT_EQ(to_json(*from_value), good);
}

TEST(Json, DeepNestingDoesNotCrash) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(event_from_json(deep).has_value());
}

}  // namespace
}  // namespace vorn::platform::nostr
