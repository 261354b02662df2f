/*
 * Checks the parts of the agents commands that can be run without a relay: taking the attestation
 * from a profile, composing the draft line, demanding an owner, and verifying an archive snapshot.
 * Inputs are JSON literals or events signed here with fixed keys, and no coroutine is awaited.
 * Failure cases sit in tables that compare whole messages, so changing an error text in the
 * commands means changing it here too.
 */
#include "vorn-cli/src/commands/agents.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/identity_records.hpp"

namespace vorn::cli::commands::agents {
namespace {

namespace nostr = platform::nostr;
namespace ascii = platform::text::ascii;
using platform::json::Json;

// Dereferenced without a check, so the JSON text passed in must be valid.
Json parse(std::string_view text) { return *platform::json::parse(text); }

// Sized to pass the form checks: 64 digits for a key, 128 for a signature. Letters are used
// because to_upper would leave decimal digits unchanged, and the capitals case would then test
// nothing.
const std::string kMe(64, 'a');
const std::string kOther(64, 'b');
const std::string kSig(128, 'c');

// Each failing row passes all the checks that come before the one it names, so it also pins the
// order in which extract_auth tests things.
TEST(ExtractAuthTest, TheSoleAuthTagNamingTheCaller) {
  using Kind = AuthFailure::Kind;
  const std::string me_upper = ascii::to_upper(kMe);
  struct Case {
    const char* name;
    std::optional<std::string> profile;
    std::optional<AuthFailure> failure;  // nullopt: the tag is taken
    std::string message;
  };
  // Takes the tags as raw JSON text, so rows can hold shapes no proper event would have, such as a
  // number among the elements.
  const auto with_tags = [](std::string tags) { return std::optional<std::string>(R"({"tags":)" + tags + "}"); };
  const Case cases[] = {
      {"no profile", std::nullopt, AuthFailure{Kind::NoProfile, "T"}, "no kind:0 profile found for target T"},
      {"not an object", "[]", AuthFailure{Kind::NoTagsArray, "T"}, "target T kind:0 has no tags array"},
      {"tags an object", R"({"tags":{}})", AuthFailure{Kind::NoTagsArray, "T"}, "target T kind:0 has no tags array"},
      {"no auth tag", with_tags(R"([["Auth","x"],[],"auth",[5]])"), AuthFailure{Kind::NoAuthTag},
       "target kind:0 has no \"auth\" tag"},
      {"two auth tags", with_tags(R"([["auth","a"],["auth","b"]])"), AuthFailure{Kind::MultipleAuthTags, "", 2},
       "target kind:0 has 2 \"auth\" tags (expected exactly 1) \xE2\x80\x94 ambiguous ownership"},
      {"three elements", with_tags(R"([["auth","a","b"]])"), AuthFailure{Kind::WrongArity, "", 3},
       "sole \"auth\" tag has 3 element(s) (expected 4: label, owner, conditions, sig)"},
      {"a number", with_tags(R"([["auth",")" + kMe + R"(",5,")" + kSig + R"("]])"), AuthFailure{Kind::NonStringElement},
       "sole \"auth\" tag contains a non-string element"},
      {"owner not hex", with_tags(R"([["auth","xyz","",")" + kSig + R"("]])"), AuthFailure{Kind::BadOwnerHex, "xyz"},
       "sole \"auth\" tag owner field is not a valid 64-hex pubkey: xyz"},
      {"signature not hex", with_tags(R"([["auth",")" + kMe + R"(","","abc"]])"), AuthFailure{Kind::BadSignatureHex},
       "sole \"auth\" tag sig field is not a valid 128-hex signature"},
      {"another owner", with_tags(R"([["auth",")" + kOther + R"(","",")" + kSig + R"("]])"),
       AuthFailure{Kind::OwnerMismatch, kOther},
       "sole \"auth\" tag names owner " + kOther + " which does not match your key"},
      {"owner in capitals", with_tags(R"([["p","x"],["auth",")" + me_upper + R"(","kind=0",")" + kSig + R"("]])"),
       std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const std::optional<Json> profile = c.profile ? std::optional<Json>(parse(*c.profile)) : std::nullopt;
    // The target "T" is no key at all; extract_auth only quotes it in two of its messages and does
    // not validate it.
    auto found = extract_auth(profile, "T", kMe);
    if (!c.failure) {
      ASSERT_TRUE(found) << c.name << ": " << found.error().message();
      // The owner is matched without regard to case but must come back in the capitals it was
      // written in.
      EXPECT_EQ(*found, (TargetAttestation{"auth", me_upper, "kind=0", kSig})) << c.name;
      continue;
    }
    ASSERT_FALSE(found) << c.name;
    // Compares kind, text and count together, so a right kind with a wrong count fails even before
    // the message is compared.
    EXPECT_EQ(found.error(), *c.failure) << c.name;
    EXPECT_EQ(found.error().message(), c.message) << c.name;
  }
}

TEST(DraftAnswerTest, TheReviewLineReplacesTheRelaysMessage) {
  auto line = draft_answer_line(R"({"accepted":true,"event_id":"e1","message":"stored"})", "r1", "create");
  ASSERT_TRUE(line);
  // One comparison covers three things: members sorted by name, the relay's "stored" replaced, and
  // its other members kept.
  EXPECT_EQ(*line,
            R"({"accepted":true,"action":"create","event_id":"e1","message":"Draft sent to Vorn Desktop for owner )"
            R"(review. Nothing changes until the owner saves it.","request_id":"r1","saved":false})");
  // An answer that is valid JSON but not an object passes through without added members; the
  // unclosed brace below is a parse error instead.
  EXPECT_EQ(draft_answer_line("[1]", "r", "update").value(), "[1]");
  auto bad = draft_answer_line("{", "r", "update");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid relay response: "));
}

TEST(RequireOwnerTest, DraftsNeedTheAttestation) {
  auto keys = *nostr::SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
  // Created without an attestation, which is the condition under test.
  auto bare = client::VornClient::create("http://127.0.0.1:9", keys);
  ASSERT_TRUE(bare);
  auto missing = require_owner(*bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().category(), CliError::Category::Auth);
  // Scripts can see the exit status, so the number for Auth errors is pinned as well as the
  // category.
  EXPECT_EQ(missing.error().exit_status(), 3);
  EXPECT_EQ(missing.error().text(), "agent draft requests require VORN_AUTH_TAG");
}

// ---- the archived-identities snapshot ---------------------------------------

const nostr::SecretKey kRelay =
    *nostr::SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");

// Signs a snapshot with the relay key and a fixed creation time unless told otherwise. The
// defaults describe the valid form, so each failing row changes only what it is about.
nostr::Event snapshot(std::vector<nostr::Tag> tags, std::uint16_t kind = 13535, const nostr::SecretKey& key = kRelay) {
  nostr::UnsignedEvent e;
  e.kind = kind;
  e.tags = std::move(tags);
  e.allow_self_tagging = true;
  return *nostr::sign(e, key, 1700000000);
}

TEST(ArchivedSnapshotTest, OnlyAProtectedSnapshotOfTheRelaysOwnKeyCounts) {
  const std::string relay = kRelay.public_key().to_hex();
  const std::string upper = ascii::to_upper(kOther);
  // Of the eight tags, three survive: the key in capitals and kMe twice. Order, case and
  // duplicates are kept, while the 63-digit value, the bare "p", the capital "P" and the "t" tag
  // are left out without failing the snapshot.
  auto good = verify_archived_event(
      snapshot(
          {{"-"}, {"p", upper}, {"p", std::string(63, 'a')}, {"p"}, {"P", kMe}, {"p", kMe}, {"p", kMe}, {"t", "x"}}),
      relay);
  ASSERT_TRUE(good) << good.error().message();
  EXPECT_EQ(*good, (std::vector<std::string>{upper, kMe, kMe}));

  nostr::Event altered = snapshot({{"-"}, {"p", kMe}});
  // Changed after signing, so the stored id no longer matches the content and the id check fails.
  altered.content = "changed";
  nostr::Event resigned = snapshot({{"-"}, {"p", kMe}});
  // Flips one digit to a value it surely did not have, leaving id and content intact, so this copy
  // gets as far as the signature check.
  resigned.sig[5] = resigned.sig[5] == '0' ? '1' : '0';
  const auto other_key =
      *nostr::SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000005");
  struct Case {
    const char* name;
    nostr::Event event;
    std::string message;
  };
  // The malformed row holds two "-" tags, one with an extra element, and expects the arity
  // message: the shape is reported ahead of the count.
  const Case cases[] = {
      {"wrong kind", snapshot({{"-"}}, 13534), "archived-identities event has wrong kind: 13534"},
      {"another signer", snapshot({{"-"}}, 13535, other_key),
       "archived-identities event author " + other_key.public_key().to_hex() + " does not match relay self " + relay},
      {"no protection", snapshot({{"p", kMe}}),
       "archived-identities event must have exactly one NIP-70 '-' tag, found 0"},
      {"two protections", snapshot({{"-"}, {"-"}}),
       "archived-identities event must have exactly one NIP-70 '-' tag, found 2"},
      {"malformed protection", snapshot({{"-", "x"}, {"-"}}),
       "archived-identities event has a malformed NIP-70 '-' tag (expected arity 1)"},
      {"altered", altered, "archived-identities event failed cryptographic verification: Invalid event ID"},
      {"bad signature", resigned, "archived-identities event failed cryptographic verification: Invalid signature"},
  };
  for (const Case& c : cases) {
    auto result = verify_archived_event(c.event, relay);
    ASSERT_FALSE(result) << c.name;
    // Every refusal is an Other error, as the fault lies in the relay's data and not in what the
    // user typed.
    EXPECT_EQ(result.error().category(), CliError::Category::Other);
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace vorn::cli::commands::agents
