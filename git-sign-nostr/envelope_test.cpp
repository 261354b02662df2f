/*
 * Checks the envelope code from the layout of the JSON up to complete armored texts. The Envelope
 * tests call the building, hashing, parsing and condition functions directly; the Armor tests run
 * the whole reading path. Fixed agent and owner keys serve throughout, and real signatures are
 * made only where verify_oa or a round trip uses them. Most failures are kept in tables that pair
 * an input with its expected message, so the wording and the order of the checks are tested too.
 */
#include "git-sign-nostr/envelope.hpp"

#include <gtest/gtest.h>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/nostr/schnorr.hpp"
#include "vorn-core/test_keys.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::git_sign {
namespace {

namespace nostr = platform::nostr;
using core::testing::agent_key;
using core::testing::owner_key;

const std::string kPk = agent_key().public_key().to_hex();
const std::string kOwner = owner_key().public_key().to_hex();
// Well-formed but not a real signature. It is enough for the parsing tests because parsing checks
// only length and alphabet.
const std::string kSig(128, 'a');

// Makes a genuine owner attestation. The message comes from the SDK's signed_message and not from
// verify_oa's own assembly, so a difference between the two would make the verification test fail.
Attestation attestation_for(const nostr::SecretKey& owner, const nostr::PublicKey& agent, std::string conditions) {
  // The digest must be taken before conditions is moved into the result below.
  const auto digest = nostr::sha256(sdk::nip_oa::signed_message(agent, conditions));
  auto sig = nostr::sign_digest(owner, digest);
  return {owner.public_key().to_hex(), std::move(conditions), platform::encoding::hex_encode(*sig)};
}

// Wraps JSON of the test's choosing, including texts build_envelope would not produce. The markers
// are spelled out so that a change to the constants shows up as a failure.
std::string armored_json(std::string_view json) {
  return "-----BEGIN SIGNED MESSAGE-----\n" + platform::encoding::base64_encode(json) +
         "\n-----END SIGNED MESSAGE-----\n";
}

TEST(Envelope, CanonicalLayoutsAndArmor) {
  // The short placeholder values show that build_envelope inserts its arguments without checking
  // them.
  EXPECT_EQ(build_envelope("pk", "sig", 7, std::nullopt), R"({"v":1,"pk":"pk","sig":"sig","t":7})");
  EXPECT_EQ(build_envelope("pk", "sig", 0, Attestation{"o", "kind=1", "s"}),
            R"({"v":1,"pk":"pk","sig":"sig","t":0,"oa":["o","kind=1","s"]})");
  EXPECT_EQ(armor("{}"), "-----BEGIN SIGNED MESSAGE-----\ne30=\n-----END SIGNED MESSAGE-----\n");
}

TEST(Envelope, SigningHashCoversPrefixTimeAttestationAndPayload) {
  EXPECT_EQ(compute_signing_hash(42, std::nullopt, "tree x\n"), nostr::sha256("nostr:git:v1:42:tree x\n"));
  // Empty conditions leave two colons in a row, so the field keeps its place in the message.
  EXPECT_EQ(compute_signing_hash(42, Attestation{"o", "", "s"}, "p"), nostr::sha256("nostr:git:v1:42:o::s:p"));
  EXPECT_EQ(compute_signing_hash(0, Attestation{"o", "kind=1", "s"}, ""), nostr::sha256("nostr:git:v1:0:o:kind=1:s:"));
}

TEST(Envelope, ParsesEveryField) {
  const Attestation oa{kOwner, "created_at<99", std::string(128, 'b')};
  // Uses the largest t that fits, one below the value the failure table expects to be out of
  // range. The attestation's signature is made up, which parsing accepts because it does not
  // verify it.
  auto env = parse_envelope(build_envelope(kPk, kSig, 4294967295u, oa));
  ASSERT_TRUE(env.has_value()) << env.error();
  EXPECT_EQ(env->pk, kPk);
  EXPECT_EQ(env->sig, kSig);
  EXPECT_EQ(env->t, 4294967295u);
  EXPECT_EQ(env->oa, oa);
}

TEST(Envelope, ParseFailures) {
  const std::string pk = "\"pk\":\"" + kPk + "\"";
  const std::string sig = "\"sig\":\"" + kSig + "\"";
  // A valid beginning without its closing brace, so that the rows using it can fail only at t or
  // oa.
  const std::string head = "{\"v\":1," + pk + "," + sig;
  const std::string good_oa_sig = std::string(128, 'c');
  struct Case {
    std::string json;
    std::string error;
  };
  // The rows follow the order of the checks in parse_envelope. 1e3 is a whole number but counts as
  // a float because of its exponent, and 4294967296 is the first t that no longer fits. Rows for a
  // late check, such as the off-curve owner, need the earlier fields to be valid.
  const Case cases[] = {
      {"{", "invalid JSON: "},
      {"{} x", "invalid JSON: "},
      {"[1]", "JSON must be an object"},
      {"{\"x\":1}", "unknown key in v=1 envelope: \"x\""},
      {"{\"v\":1,\"a\\\"b\":2}", "unknown key in v=1 envelope: \"a\\\"b\""},
      {"{" + pk + "," + sig + ",\"t\":1}", "missing required field: v"},
      {"{\"v\":1.0," + pk + "," + sig + ",\"t\":1}", "v must be an integer"},
      {"{\"v\":-1," + pk + "," + sig + ",\"t\":1}", "v must be an integer"},
      {"{\"v\":\"1\"," + pk + "," + sig + ",\"t\":1}", "v must be an integer"},
      {"{\"v\":2," + pk + "," + sig + ",\"t\":1}", "unsupported version: 2"},
      {"{\"v\":1," + sig + ",\"t\":1}", "missing required field: pk"},
      {"{\"v\":1,\"pk\":5," + sig + ",\"t\":1}", "pk must be a string"},
      {"{\"v\":1,\"pk\":\"" + kPk.substr(1) + "\"," + sig + ",\"t\":1}", "pk must be exactly 64 characters, got 63"},
      {"{\"v\":1,\"pk\":\"" + std::string(64, 'A') + "\"," + sig + ",\"t\":1}", "pk must be lowercase hex"},
      {"{\"v\":1," + pk + ",\"t\":1}", "missing required field: sig"},
      {"{\"v\":1," + pk + ",\"sig\":[]" + ",\"t\":1}", "sig must be a string"},
      {"{\"v\":1," + pk + ",\"sig\":\"ab\",\"t\":1}", "sig must be exactly 128 characters, got 2"},
      {head + "}", "missing required field: t"},
      {head + ",\"t\":-1}", "t must be a non-negative integer"},
      {head + ",\"t\":\"1\"}", "t must be a non-negative integer"},
      {head + ",\"t\":1.5}", "t must be an integer, not a float"},
      {head + ",\"t\":1e3}", "t must be an integer, not a float"},
      {head + ",\"t\":4294967296}", "t out of range: 4294967296"},
      {head + ",\"t\":1,\"oa\":{}}", "oa must be an array"},
      {head + ",\"t\":1,\"oa\":[\"a\",\"b\"]}", "oa must have exactly 3 elements, got 2"},
      {head + ",\"t\":1,\"oa\":[1,2,3]}", "oa[0] must be a string"},
      {head + ",\"t\":1,\"oa\":[\"a\",2,3]}", "oa[1] must be a string"},
      {head + ",\"t\":1,\"oa\":[\"a\",\"b\",3]}", "oa[2] must be a string"},
      {head + ",\"t\":1,\"oa\":[\"a\",\"\",\"" + good_oa_sig + "\"]}", "oa[0] must be exactly 64 characters, got 1"},
      {head + ",\"t\":1,\"oa\":[\"" + kOwner + "\",\"\",\"x\"]}", "oa[2] must be exactly 128 characters, got 1"},
      {head + ",\"t\":1,\"oa\":[\"" + kOwner + "\",\"kind=01\",\"" + good_oa_sig + "\"]}",
       "oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)"},
      {head + ",\"t\":1,\"oa\":[\"" + kOwner + "\",\"kind=1 \",\"" + good_oa_sig + "\"]}",
       "oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)"},
      {head + ",\"t\":1,\"oa\":[\"" + core::testing::off_curve_hex() + "\",\"\",\"" + good_oa_sig + "\"]}",
       "oa[0] is not a valid BIP-340 public key: "},
      {head + ",\"t\":1,\"oa\":[\"" + kPk + "\",\"\",\"" + good_oa_sig + "\"]}",
       "oa[0] (owner) must not equal pk (self-attestation)"},
  };
  for (const auto& c : cases) {
    auto env = parse_envelope(c.json);
    ASSERT_FALSE(env.has_value()) << c.json;
    EXPECT_TRUE(env.error().starts_with(c.error)) << c.json << "\n  gave: " << env.error();
    // An expected text ending in ": " is only the beginning, since the reason after it comes from
    // another library. The others must match in full.
    if (!c.error.ends_with(": ")) {
      EXPECT_EQ(env.error(), c.error) << c.json;
    }
  }
  // An unknown member is reported before the missing required ones.
  EXPECT_EQ(parse_envelope("{\"x\":1}").error(), "unknown key in v=1 envelope: \"x\"");
}

TEST(Envelope, ConditionsGrammar) {
  struct Case {
    const char* conditions;
    bool valid;
  };
  // The numeric rows sit on the limits: created_at passes at 4294967295 and fails one higher, and
  // kind fails at 65536. Empty clauses, as in "kind=1&" or "kind=1&&kind=2", are refused here
  // although the functions that walk through clauses would skip them.
  const Case cases[] = {
      {"", true},         {"kind=1&created_at<99", true}, {"kind=0", true},        {"created_at>4294967295", true},
      {"kind=01", false}, {"kind=65536", false},          {"kind=+1", false},      {"kind=1&", false},
      {"&kind=1", false}, {"kind=1&&kind=2", false},      {"created_at=5", false}, {"created_at<4294967296", false},
      {"kind=1 ", false}, {"color=red", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validate_conditions(c.conditions), c.valid) << c.conditions;
  EXPECT_TRUE(has_kind_clause("created_at<5&kind=1"));
  EXPECT_FALSE(has_kind_clause("created_at<5"));
  EXPECT_FALSE(has_kind_clause(""));
}

TEST(Envelope, EnforcingConditions) {
  EXPECT_TRUE(enforce_conditions("", 5).has_value());
  // 5 lies strictly between 4 and 6, and the kind clause has no say in a check of time.
  EXPECT_TRUE(enforce_conditions("created_at<6&created_at>4&kind=9", 5).has_value());
  // Equality fails in both directions, because the bounds are exclusive.
  EXPECT_EQ(enforce_conditions("created_at<5", 5).error(), "timestamp 5 violates auth tag constraint created_at<5");
  EXPECT_EQ(enforce_conditions("kind=1&created_at>5", 5).error(),
            "timestamp 5 violates auth tag constraint created_at>5");
  // A bound that does not read under the grammar is skipped.
  EXPECT_TRUE(enforce_conditions("created_at<05", 5).has_value());
}

TEST(Envelope, WhitespaceOutsideStringsAndBestEffortKey) {
  // The raw string holds a space inside a string, an escaped quote followed by another space, and
  // a string made of one escaped backslash. Losing track of either escape would misjudge where a
  // string ends.
  EXPECT_FALSE(has_non_string_whitespace(R"({"a":"x y\" z","b":"\\"})"));
  // White space counts after a colon, after the closing brace, after a string that ends in an
  // escaped backslash, and as a form feed.
  for (const char* json : {"{\"a\": 1}", "{\"a\":1}\n", "{\"a\":\"\\\\\" }", "{\"a\":1,\f\"b\":2}"}) {
    EXPECT_TRUE(has_non_string_whitespace(json)) << json;
  }
  EXPECT_EQ(extract_pk_best_effort("{\"pk\":\"" + kPk + "\"}"), kPk);
  // With 63 digits the 64th character is the closing quote, which is not hex, so no key is
  // returned.
  EXPECT_EQ(extract_pk_best_effort("{\"pk\":\"" + kPk.substr(0, 63) + "\"}"), std::nullopt);
  EXPECT_EQ(extract_pk_best_effort("{\"pk\":\"" + std::string(64, 'F') + "\"}"), std::nullopt);
  // The search wants the canonical spelling, so a single space after the colon hides the key.
  EXPECT_EQ(extract_pk_best_effort("{\"pk\": \"" + kPk + "\"}"), std::nullopt);
}

TEST(Envelope, OwnerAttestationCheck) {
  const auto agent = agent_key().public_key();
  const Attestation good = attestation_for(owner_key(), agent, "kind=1");
  EXPECT_TRUE(verify_oa(kPk, good));
  // Signed for another agent, or with other conditions.
  EXPECT_FALSE(verify_oa(core::testing::stranger_key().public_key().to_hex(), good));
  Attestation changed = good;
  // The signature stays the same but the conditions are part of the signed message, so it no
  // longer verifies.
  changed.conditions = "kind=2";
  EXPECT_FALSE(verify_oa(kPk, changed));

  struct Case {
    Attestation oa;
    std::string warning;
  };
  // One row for each way verify_oa can fail, in the order of its checks. "abc" has an odd number
  // of digits and cannot be decoded; "abcd" decodes, but to 2 bytes and not 64.
  const Case cases[] = {
      {{core::testing::off_curve_hex(), "", good.signature}, "warning: oa owner pubkey is not a valid BIP-340 key\n"},
      {{good.owner, "", "abc"}, "warning: oa owner signature is invalid hex\n"},
      {{good.owner, "", "abcd"}, "warning: oa owner signature is not a valid BIP-340 signature\n"},
      {changed, "warning: NIP-OA owner attestation signature verification failed\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(verify_oa(kPk, c.oa));
    // The comparison covers all captured output, so a second warning line would fail the test as
    // well.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warning);
  }
}

TEST(Armor, ReadsWhatWasWritten) {
  // Empty conditions are used on purpose: they must survive building, armoring and reading as an
  // empty string.
  const Attestation oa = attestation_for(owner_key(), agent_key().public_key(), "");
  const std::string json = build_envelope(kPk, kSig, 1700000000, oa);
  auto env = read_armored(armor(json));
  ASSERT_TRUE(env.has_value()) << env.error().text;
  EXPECT_EQ(env->t, 1700000000u);
  EXPECT_EQ(env->oa, oa);
}

TEST(Armor, ReadingFailuresAndTheKeyIdKnown) {
  const std::string canonical = build_envelope(kPk, kSig, 5, std::nullopt);
  const std::string b64 = platform::encoding::base64_encode(canonical);
  const std::string begin = "-----BEGIN SIGNED MESSAGE-----";
  const std::string end = "-----END SIGNED MESSAGE-----";
  // The same members and values as the canonical text, with pk moved to the front. It parses
  // without error, so only the comparison with the rebuilt JSON can refuse it.
  const std::string reordered = "{\"pk\":\"" + kPk + "\",\"v\":1,\"sig\":\"" + kSig + "\",\"t\":5}";
  struct Case {
    std::string armored;
    std::string error;
    std::optional<std::string> key_id;
  };
  // The rows go from the outside in: line structure, markers, base64, size, encoding, then JSON.
  // Carriage returns and a space after END are reported as bad markers, because those are compared
  // before trailing white space is looked for. The 2049 bytes become 2732 base64 characters, which
  // pass the line limit and reach the JSON limit.
  const Case cases[] = {
      {begin + "\n" + b64 + "\n" + end, "armor must end with a newline", std::nullopt},
      {begin + "\n" + b64 + "\n", "armor must have exactly 3 lines (BEGIN, base64, END), got 2", std::nullopt},
      {begin + "\n" + b64 + "\n" + end + "\n\n", "armor must have exactly 3 lines (BEGIN, base64, END), got 4",
       std::nullopt},
      {begin + "\r\n" + b64 + "\r\n" + end + "\r\n", "missing or malformed BEGIN marker", std::nullopt},
      {begin + "\n" + b64 + "\n" + end + " \n", "missing or malformed END marker", std::nullopt},
      {begin + "\n" + b64 + "\t\n" + end + "\n", "trailing whitespace on line 2", std::nullopt},
      {begin + "\n" + std::string(4100, 'A') + "\n" + end + "\n", "base64 line exceeds 4096 bytes", std::nullopt},
      {begin + "\n" + b64.substr(0, b64.size() - 1) + "\n" + end + "\n",
       "invalid base64: length " + std::to_string(b64.size() - 1) + " is not a multiple of 4", std::nullopt},
      {begin + "\n" + "AB*D" + "\n" + end + "\n", "invalid base64: bad character at position 2", std::nullopt},
      {armored_json(std::string(2049, 'x')), "decoded JSON exceeds 2048 bytes", std::nullopt},
      {armored_json("{\"pk\":\"\xff\"}"), "decoded bytes are not valid UTF-8", std::nullopt},
      {armored_json("{\"v\":1, \"pk\":\"" + kPk + "\"}"), "JSON contains whitespace outside string values", kPk},
      {armored_json("{\"v\":1,\"pk\":\"" + kPk + "\",\"sig\":\"x\",\"t\":1}"),
       "sig must be exactly 128 characters, got 1", kPk},
      {armored_json("{\"v\":1,\"sig\":\"x\"}"), "missing required field: pk", std::nullopt},
      {armored_json(reordered), "JSON is not in canonical form", kPk},
      {armored_json(build_envelope(kPk, kSig, 5, Attestation{kOwner, "kind=1 ", kSig})),
       "oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)", kPk},
  };
  for (const auto& c : cases) {
    auto env = read_armored(c.armored);
    ASSERT_FALSE(env.has_value()) << c.error;
    EXPECT_TRUE(env.error().text.starts_with(c.error)) << env.error().text;
    // The key id is expected only once the text has been decoded and holds a readable pk, even if
    // a later field is what failed.
    EXPECT_EQ(env.error().key_id, c.key_id) << c.error;
  }
}

}  // namespace
}  // namespace vorn::git_sign
