/*
 * Tests the conditions grammar, the evaluation of conditions, the parsing of the "auth" tag and
 * the verification of the owner's signature. Helpers sign with fixed keys and assemble the JSON
 * text, so verification runs on real signatures and each refusal differs from a good attestation
 * in a known way. Error texts are compared exactly wherever this library words them, and by prefix
 * where the detail comes from the JSON or hex decoder. Many rows break more than one rule, which
 * fixes the order of the checks.
 */
#include "vorn-sdk/nip_oa.hpp"

#include <gtest/gtest.h>

#include "platform/encoding/hex.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/schnorr.hpp"

namespace vorn::sdk::nip_oa {
namespace {

namespace nostr = platform::nostr;

// Dereferences the parse result unchecked, so the argument must be a valid secret key in hex.
nostr::SecretKey key(const char* hex) { return *nostr::SecretKey::from_hex(hex); }

const nostr::SecretKey kOwner = key("c159cd83b98bfc53e4459be2ee9407d3371f21212fa276052c2376b30b699466");
const nostr::SecretKey kAgent = key("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
// A third party, used as the wrong agent and as a falsely claimed owner.
const nostr::SecretKey kOther = key("0000000000000000000000000000000000000000000000000000000000000003");

// The owner's BIP-340 signature over SHA-256 of the signed message.
std::string sign_attestation(const nostr::SecretKey& owner, const nostr::PublicKey& agent,
                             std::string_view conditions) {
  // Signs the output of the same signed_message that verification uses. A change in that format
  // would therefore go unnoticed in the round trips; the SignedMessage test at the end pins the
  // format itself.
  auto sig = nostr::sign_digest(owner, nostr::sha256(signed_message(agent, conditions)));
  EXPECT_TRUE(sig.has_value());
  // A failed signing is recorded by the EXPECT above, and the empty string lets the calling test
  // run on without reading a missing value.
  return sig ? platform::encoding::hex_encode(*sig) : std::string();
}

// The parts are inserted without JSON escaping, so they must not contain quotes or backslashes.
// The characters of the conditions grammar, among them "<", ">" and "&", need none.
std::string tag_json(std::string_view owner_hex, std::string_view conditions, std::string_view sig) {
  return "[\"auth\",\"" + std::string(owner_hex) + "\",\"" + std::string(conditions) + "\",\"" + std::string(sig) +
         "\"]";
}

// The tag names the key that signs it, so the result verifies for the given agent. Passing the
// same key as owner and agent gives a correctly signed self-attestation.
std::string attestation(std::string_view conditions, const nostr::SecretKey& owner = kOwner,
                        const nostr::SecretKey& agent = kAgent) {
  return tag_json(owner.public_key().to_hex(), conditions, sign_attestation(owner, agent.public_key(), conditions));
}

TEST(Conditions, Grammar) {
  // The rows follow the order of the checks. "&& " has empty clauses as well as a space, and the
  // space is reported. Two kinds of overflow are told apart: 4294967296 fits in 64 bits and is
  // refused against the limit, with the number in the message, while twenty nines exceed
  // 18446744073709551615 and cannot be read at all. Keywords are case-sensitive, so "Kind=1" is an
  // unsupported clause.
  const struct {
    std::string text;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"", nullptr},
      {"kind=1&created_at<500", nullptr},
      {"kind=0", nullptr},
      {"kind=65535&kind=1&created_at>0&created_at<4294967295", nullptr},
      {"kind=1&kind=1&created_at<5&created_at>9", nullptr},  // repeats and contradictions are allowed
      {"kind=1&", "empty clause in conditions (leading/trailing/double '&')"},
      {"&kind=1", "empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1&&kind=2", "empty clause in conditions (leading/trailing/double '&')"},
      {"&", "empty clause in conditions (leading/trailing/double '&')"},
      {"kind=1 ", "conditions must not contain whitespace"},
      {"kind=1\t", "conditions must not contain whitespace"},
      {"kind=1\f", "conditions must not contain whitespace"},
      {"&& ", "conditions must not contain whitespace"},
      {"kind=01", "kind value has leading zero: \"01\""},
      {"kind=00", "kind value has leading zero: \"00\""},
      {"kind=", "kind value must not be empty"},
      {"kind=+1", "kind value is not a valid decimal: \"+1\""},
      {"kind=1\v", "kind value is not a valid decimal: \"1\\u{b}\""},
      {"kind=-1", "kind value is not a valid decimal: \"-1\""},
      {"kind=65536", "kind value 65536 out of range [0, 65535]"},
      {"kind=70000", "kind value 70000 out of range [0, 65535]"},
      {"created_at>4294967296", "created_at> value 4294967296 out of range [0, 4294967295]"},
      {"created_at<" + std::string(20, '9'), "created_at< value out of range: number too large to fit in target type"},
      {"created_at<", "created_at< value must not be empty"},
      {"Kind=1", "unsupported clause: \"Kind=1\""},
      {"kind", "unsupported clause: \"kind\""},
      {"created_at=5", "unsupported clause: \"created_at=5\""},
      {"kind=1&expires=5", "unsupported clause: \"expires=5\""},
  };
  for (const auto& c : cases) {
    auto r = validate_conditions(c.text);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.text << ": " << r.error().message();
    } else {
      // ASSERT rather than EXPECT: the next lines read the error, which exists only if validation
      // failed.
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().kind, SdkError::Kind::InvalidInput);
      EXPECT_EQ(r.error().text, c.error) << c.text;
    }
  }
}

TEST(Conditions, AllowOnlyEventsInsideThem) {
  struct Case {
    std::string conditions;
    std::uint32_t kind;
    std::int64_t created_at;
    bool allowed;
  };
  // The rows at 99, 100 and 101 show that an event made exactly at a bound is outside it, for both
  // directions. With 10 and 20 as bounds, times 11 to 19 are allowed. The last row has the right
  // kind, yet its trailing space makes the conditions invalid and so nothing is allowed.
  const Case cases[] = {
      {"", 0, 5, true},
      {"kind=0", 0, 5, true},
      {"kind=1", 0, 5, false},
      {"kind=1&kind=0", 0, 5, true},  // kind clauses name the allowed kinds
      {"created_at<100", 0, 99, true},
      {"created_at<100", 0, 100, false},  // the bounds are strict
      {"created_at>100", 0, 100, false},
      {"created_at>100", 0, 101, true},
      {"kind=0&created_at>10&created_at<20", 0, 15, true},
      {"kind=0&created_at>10&created_at<20", 0, 20, false},
      {"kind=0&created_at>10&created_at<20", 1, 15, false},
      {"kind=0 ", 0, 5, false},  // invalid conditions allow nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(conditions_allow(c.conditions, c.kind, c.created_at), c.allowed)
        << c.conditions << " kind " << c.kind << " at " << c.created_at;
  }
}

// The first pair sits at the 64-bit edge, where the failure comes from reading the number; the
// second pair sits at a small max, where the number is read and then compared. The label "n"
// appears at the start of both messages.
TEST(CanonicalDecimal, LimitsAreInclusive) {
  EXPECT_TRUE(validate_canonical_decimal("18446744073709551615", UINT64_MAX, "n"));
  EXPECT_EQ(validate_canonical_decimal("18446744073709551616", UINT64_MAX, "n").error().text,
            "n value out of range: number too large to fit in target type");
  EXPECT_TRUE(validate_canonical_decimal("7", 7, "n"));
  EXPECT_EQ(validate_canonical_decimal("8", 7, "n").error().text, "n value 8 out of range [0, 7]");
}

TEST(ParseAuthTag, ReadsTheFourFields) {
  std::string owner = std::string(64, 'a');
  std::string sig = std::string(128, 'b');
  // White space around the JSON array is accepted, unlike white space inside the conditions.
  auto parsed = parse_auth_tag_fields("  " + tag_json(owner, "kind=1", sig) + "\n");
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->owner_pubkey, owner);
  EXPECT_EQ(parsed->conditions, "kind=1");
  EXPECT_EQ(parsed->signature, sig);

  // Empty conditions stay in the tag as an empty third element, so the tag has four elements in
  // every case.
  auto full = parse_auth_tag(tag_json(owner, "", sig));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->tag(), (nostr::Tag{"auth", owner, "", sig}));
}

TEST(ParseAuthTag, RefusesMalformedTextsInOrder) {
  std::string owner = std::string(64, 'a');
  std::string sig = std::string(128, 'b');
  std::string upper_owner = std::string(64, 'A');
  // The rows go through the checks from the outside in: array, element count, then type and form
  // of each element from left to right. A signature of 128 upper-case digits is refused with "got
  // length 128", since the message gives the length whatever the cause. The last row has four
  // wrong elements, and only the first is reported.
  const struct {
    std::string json;
    std::string message;  // the bare invalid-input text
  } cases[] = {
      {"{\"auth\":1}", "auth tag must be a JSON array"},
      {"\"auth\"", "auth tag must be a JSON array"},
      {"[\"auth\",\"" + owner + "\",\"\"]", "auth tag must have 4 elements, got 3"},
      {"[\"auth\",\"" + owner + "\",\"\",\"" + sig + "\",\"x\"]", "auth tag must have 4 elements, got 5"},
      {"[1,\"" + owner + "\",\"\",\"" + sig + "\"]", "element 0 must be a string"},
      {"[\"AUTH\",\"" + owner + "\",\"\",\"" + sig + "\"]", "first element must be \"auth\", got \"AUTH\""},
      {"[\"auth\",7,\"\",\"" + sig + "\"]", "element 1 (owner pubkey) must be a string"},
      {tag_json(upper_owner, "", sig), "owner pubkey must be 64 lowercase hex chars, got \"" + upper_owner + "\""},
      {tag_json(std::string(63, 'a') + "g", "", sig),
       "owner pubkey must be 64 lowercase hex chars, got \"" + std::string(63, 'a') + "g\""},
      {tag_json(owner.substr(1), "", sig),
       "owner pubkey must be 64 lowercase hex chars, got \"" + owner.substr(1) + "\""},
      {"[\"auth\",\"" + owner + "\",null,\"" + sig + "\"]", "element 2 (conditions) must be a string"},
      {tag_json(owner, "kind=1&", sig), "empty clause in conditions (leading/trailing/double '&')"},
      {"[\"auth\",\"" + owner + "\",\"\",[]]", "element 3 (signature) must be a string"},
      {tag_json(owner, "", sig.substr(1)), "signature must be 128 lowercase hex chars, got length 127"},
      {tag_json(owner, "", std::string(128, 'B')), "signature must be 128 lowercase hex chars, got length 128"},
      // The first failing check wins.
      {"[\"AUTH\",7,null,1]", "first element must be \"auth\", got \"AUTH\""},
  };
  for (const auto& c : cases) {
    auto r = parse_auth_tag_fields(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().kind, SdkError::Kind::InvalidInput);
    EXPECT_EQ(r.error().text, c.message) << c.json;
    // The field text is the bare reason; message() puts "invalid input: " in front of it.
    EXPECT_EQ(r.error().message(), "invalid input: " + c.message);
  }
  // These texts are not JSON at all, or have something after the array. "[\"auth\"] x" fails for
  // its trailing text before its single element is counted. The wording after the prefix belongs
  // to the JSON parser, so it is not compared.
  for (const char* bad : {"", "[", "[\"auth\"] x", "nope"}) {
    auto r = parse_auth_tag(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().text.starts_with("invalid JSON: ")) << r.error().text;
  }
}

// No event is involved, so the conditions need only be well formed and signed, not met. The same
// JSON fails for the third key because the agent's hex is part of the signed message and a
// different agent yields a different digest.
TEST(VerifyAuthTag, AcceptsTheOwnersSignatureForThatAgentOnly) {
  for (const char* conditions : {"", "kind=1&created_at<500", "created_at>1700000000"}) {
    std::string json = attestation(conditions);
    auto owner = verify_auth_tag(json, kAgent.public_key());
    ASSERT_TRUE(owner) << conditions << ": " << owner.error().message();
    EXPECT_EQ(*owner, kOwner.public_key());
    EXPECT_EQ(owner->to_hex(), kOwner.public_key().to_hex());

    auto other = verify_auth_tag(json, kOther.public_key());
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text, "signature verification failed: signature failed verification");
  }
}

TEST(VerifyAuthTag, RefusesForgeriesAndSelfAttestation) {
  std::string sig = sign_attestation(kOwner, kAgent.public_key(), "kind=1&kind=2");
  std::string tampered = sig;
  // The replacement is still a lower-case hex digit and always differs from the old one, so the
  // tag parses and the failure comes from the signature check.
  tampered[5] = tampered[5] == 'a' ? 'b' : 'a';
  std::string off_curve;
  // Looks for the smallest x that is not a valid public key. About half of all x values have no
  // point on the curve, so the loop ends long before the single byte it fills runs out.
  for (unsigned x = 1; off_curve.empty(); ++x) {
    std::array<std::uint8_t, 32> b{};
    b[31] = static_cast<std::uint8_t>(x);
    if (!nostr::PublicKey::is_valid(b)) off_curve = platform::encoding::hex_encode(b);
  }
  const struct {
    const char* name;
    std::string json;
    // A reference is enough here, because the key constants live at namespace scope and outlast
    // the table.
    const nostr::SecretKey& agent;
    std::string message;
  } cases[] = {
      {"clause order changed", tag_json(kOwner.public_key().to_hex(), "kind=2&kind=1", sig), kAgent,
       "signature verification failed: signature failed verification"},
      {"another owner claimed", tag_json(kOther.public_key().to_hex(), "kind=1&kind=2", sig), kAgent,
       "signature verification failed: signature failed verification"},
      {"tampered signature", tag_json(kOwner.public_key().to_hex(), "kind=1&kind=2", tampered), kAgent,
       "signature verification failed: signature failed verification"},
      {"self attestation", attestation("", kAgent, kAgent), kAgent,
       "owner and agent pubkeys must differ (self-attestation rejected)"},
      {"owner off the curve", tag_json(off_curve, "", sig), kAgent,
       "owner pubkey xonly conversion failed: malformed public key"},
  };
  // In the first row both clause orders mean the same, but the signature covers the text. The
  // self-attestation is correctly signed, so the comparison of the two keys is what refuses it.
  // The off-curve owner fails while its key is being built, before the signature is looked at, so
  // a signature made for other conditions does no harm in that row.
  for (const auto& c : cases) {
    auto r = verify_auth_tag(c.json, c.agent.public_key());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, SdkError::Kind::InvalidInput) << c.name;
    EXPECT_EQ(r.error().text, c.message) << c.name;
  }
}

TEST(VerifyAuthTag, ParsedFieldsAreCheckedToo) {
  // Filling the struct by hand goes round the parser, which would have refused "zz" already, and
  // so reaches the hex errors of the verification step.
  ParsedAuthTag bad{"zz", "", std::string(128, '0')};
  auto r = verify_parsed_auth_tag(bad, kAgent.public_key());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("invalid owner pubkey: ")) << r.error().text;

  // The owner must be a valid key other than the agent's, or an earlier check would fail before
  // the signature is decoded.
  ParsedAuthTag bad_sig{kOwner.public_key().to_hex(), "", "xyz"};
  auto s = verify_parsed_auth_tag(bad_sig, kAgent.public_key());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().text.starts_with("invalid signature hex: ")) << s.error().text;
}

// The second colon is there even when the conditions are empty. The expected texts are written out
// rather than taken from kSignedMessagePrefix, so a change to that constant fails here.
TEST(SignedMessage, IsPrefixAgentHexAndConditions) {
  EXPECT_EQ(signed_message(kAgent.public_key(), ""), "nostr:agent-auth:" + kAgent.public_key().to_hex() + ":");
  EXPECT_EQ(signed_message(kAgent.public_key(), "kind=1"),
            "nostr:agent-auth:" + kAgent.public_key().to_hex() + ":kind=1");
}

}  // namespace
}  // namespace vorn::sdk::nip_oa
