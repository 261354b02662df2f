/*
 * Parses an owner's "auth" tag, checks its conditions text and verifies the owner's signature over
 * the agent's key and those conditions. Data runs from JSON text through parse_auth_tag_fields
 * into a ParsedAuthTag, and from there through signed_message and SHA-256 into the signature
 * check. Verification does not decide whether a given event is covered: conditions_allow does that
 * separately, and a caller needs both answers. Checks run in a fixed order and the first failure
 * is returned, so the order decides which error a caller sees.
 */
#include "vorn-sdk/nip_oa.hpp"

#include <array>
#include <charconv>

#include <nlohmann/json.hpp>

#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/schnorr.hpp"
#include "platform/text/text.hpp"

namespace vorn::sdk::nip_oa {

namespace nostr = platform::nostr;

namespace {

std::unexpected<SdkError> invalid(std::string text) {
  return std::unexpected(SdkError::invalid_input(std::move(text)));
}

// Vertical tab is not in this set; in "kind=1\v" it is refused later, as a character that is not a
// digit.
bool is_conditions_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

}  // namespace

nostr::Tag ParsedAuthTag::tag() const { return {"auth", owner_pubkey, conditions, signature}; }

Result<void> validate_canonical_decimal(std::string_view text, std::uint64_t max, std::string_view label) {
  std::string name(label);
  if (text.empty()) return invalid(name + " value must not be empty");
  // A lone "0" passes. This runs before the digit check, so "0x" is reported as a leading zero.
  if (text.size() >= 2 && text[0] == '0')
    return invalid(name + " value has leading zero: " + platform::text::quoted(text));
  for (char c : text) {
    if (c < '0' || c > '9') return invalid(name + " value is not a valid decimal: " + platform::text::quoted(text));
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits are left at this point, so what can still fail here is a number beyond 64 bits. A
  // number that fits but exceeds max gets the other message below.
  if (ec == std::errc::result_out_of_range || end != text.data() + text.size()) {
    return invalid(name + " value out of range: number too large to fit in target type");
  }
  if (value > max) {
    return invalid(name + " value " + std::to_string(value) + " out of range [0, " + std::to_string(max) + "]");
  }
  return {};
}

Result<void> validate_conditions(std::string_view conditions) {
  if (conditions.empty()) return {};
  // The whole text is scanned before it is split, so "&& " is reported as white space and not as
  // an empty clause.
  for (char c : conditions) {
    if (is_conditions_whitespace(c)) return invalid("conditions must not contain whitespace");
  }
  std::size_t start = 0;
  for (;;) {
    // A trailing "&" leaves start equal to the size; substr then yields an empty clause, which is
    // refused like a leading or doubled "&".
    std::size_t amp = conditions.find('&', start);
    std::string_view clause =
        conditions.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (clause.empty()) return invalid("empty clause in conditions (leading/trailing/double '&')");

    Result<void> checked;
    if (clause.size() >= 5 && clause.starts_with("kind=")) {
      checked = validate_canonical_decimal(clause.substr(5), 65535, "kind");
    } else if (clause.size() >= 11 && (clause.starts_with("created_at<") || clause.starts_with("created_at>"))) {
      // The prefix is 11 characters long and doubles as the label, so errors read "created_at<
      // value ...". The limit is the largest 32-bit unsigned number.
      checked = validate_canonical_decimal(clause.substr(11), 4294967295u, clause.substr(0, 11));
    } else {
      return invalid("unsupported clause: " + platform::text::quoted(clause));
    }
    if (!checked) return checked;

    if (amp == std::string_view::npos) return {};
    start = amp + 1;
  }
}

// Validates first, because the loop below relies on the grammar and does no checks of its own.
bool conditions_allow(std::string_view conditions, std::uint32_t kind, std::int64_t created_at) {
  if (!validate_conditions(conditions)) return false;
  bool kind_named = false;
  bool kind_matched = false;
  std::size_t start = 0;
  // Empty conditions skip the loop and allow every event. After the last clause start is one past
  // the size, which ends the loop.
  while (start < conditions.size()) {
    std::size_t amp = conditions.find('&', start);
    if (amp == std::string_view::npos) amp = conditions.size();
    const std::string_view clause = conditions.substr(start, amp - start);
    start = amp + 1;
    // Validated above: every clause is one of the three forms with a
    // canonical decimal that fits.
    const auto number = [](std::string_view digits) {
      // The validated maximum of 4294967295 fits easily, so the sum cannot overflow, and signed
      // values compare correctly with a negative created_at.
      std::int64_t n = 0;
      for (char c : digits) n = n * 10 + (c - '0');
      return n;
    };
    // Kind clauses are alternatives, so a mismatch is not final until all are read: with
    // "kind=1&kind=0", kind 0 fails the first and matches the second. Each time bound must hold,
    // so one that fails returns at once.
    if (clause.starts_with("kind=")) {
      kind_named = true;
      if (number(clause.substr(5)) == static_cast<std::int64_t>(kind)) kind_matched = true;
    } else if (clause.starts_with("created_at<")) {
      if (!(created_at < number(clause.substr(11)))) return false;
    } else if (!(created_at > number(clause.substr(11)))) {
      return false;
    }
  }
  return !kind_named || kind_matched;
}

// Each is_string check must stay ahead of its get_ref, which throws when the JSON type differs.
// The references point into the parsed document, and the returned struct takes copies before that
// document goes away.
Result<ParsedAuthTag> parse_auth_tag_fields(std::string_view json) {
  auto parsed = platform::json::parse(json);
  if (!parsed) return invalid("invalid JSON: " + parsed.error().text);
  const platform::json::Json& v = *parsed;
  if (!v.is_array()) return invalid("auth tag must be a JSON array");
  if (v.size() != 4) return invalid("auth tag must have 4 elements, got " + std::to_string(v.size()));

  if (!v[0].is_string()) return invalid("element 0 must be a string");
  const auto& label = v[0].get_ref<const std::string&>();
  if (label != "auth") return invalid("first element must be \"auth\", got \"" + label + "\"");

  if (!v[1].is_string()) return invalid("element 1 (owner pubkey) must be a string");
  const auto& owner = v[1].get_ref<const std::string&>();
  if (!platform::encoding::is_lower_hex(owner, 64)) {
    return invalid("owner pubkey must be 64 lowercase hex chars, got " + platform::text::quoted(owner));
  }

  if (!v[2].is_string()) return invalid("element 2 (conditions) must be a string");
  const auto& conditions = v[2].get_ref<const std::string&>();
  if (auto ok = validate_conditions(conditions); !ok) return std::unexpected(std::move(ok.error()));

  if (!v[3].is_string()) return invalid("element 3 (signature) must be a string");
  const auto& signature = v[3].get_ref<const std::string&>();
  if (!platform::encoding::is_lower_hex(signature, 128)) {
    return invalid("signature must be 128 lowercase hex chars, got length " + std::to_string(signature.size()));
  }
  return ParsedAuthTag{owner, conditions, signature};
}

// Adds one step to the field parse: the tag must also be accepted by builders::tag, though the
// fields are what is returned.
Result<ParsedAuthTag> parse_auth_tag(std::string_view json) {
  auto fields = parse_auth_tag_fields(json);
  if (!fields) return fields;
  auto formed = builders::tag(fields->tag());
  if (!formed) return invalid("failed to construct Tag: " + formed.error().text);
  return fields;
}

// The conditions go in byte for byte, so reordering clauses changes the digest and breaks the
// signature even when the meaning is the same.
std::string signed_message(const nostr::PublicKey& agent, std::string_view conditions) {
  std::string message(kSignedMessagePrefix);
  message += agent.to_hex();
  message += ':';
  message += conditions;
  return message;
}

// Decodes both hex fields itself, so a ParsedAuthTag filled in by hand gets an error for malformed
// hex. The conditions are only hashed here, not validated or evaluated.
Result<nostr::PublicKey> verify_parsed_auth_tag(const ParsedAuthTag& tag, const nostr::PublicKey& agent) {
  auto owner_bytes = platform::encoding::hex_decode_fixed<32>(tag.owner_pubkey);
  if (!owner_bytes) return invalid("invalid owner pubkey: " + owner_bytes.error().text);
  // An agent could otherwise vouch for itself with a perfectly valid signature.
  if (*owner_bytes == agent.bytes()) return invalid("owner and agent pubkeys must differ (self-attestation rejected)");

  auto signature = platform::encoding::hex_decode_fixed<64>(tag.signature);
  if (!signature) return invalid("invalid signature hex: " + signature.error().text);

  nostr::Digest digest = nostr::sha256(signed_message(agent, tag.conditions));

  // 32 decoded bytes need not be a public key: the value must be the x coordinate of a point on
  // the curve.
  auto owner = nostr::PublicKey::from_bytes(*owner_bytes);
  if (!owner) return invalid("owner pubkey xonly conversion failed: malformed public key");
  // Profiles carrying the tag are read again on every turn.
  if (!nostr::verify_digest_remembered(*owner, digest, *signature)) {
    return invalid("signature verification failed: signature failed verification");
  }
  return std::move(*owner);
}

Result<nostr::PublicKey> verify_auth_tag(std::string_view json, const nostr::PublicKey& agent) {
  auto parsed = parse_auth_tag_fields(json);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return verify_parsed_auth_tag(*parsed, agent);
}

}  // namespace vorn::sdk::nip_oa
