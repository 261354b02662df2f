/*
 * Builds, reads and checks the armored signature envelope. When writing, compute_signing_hash
 * gives the digest to sign, build_envelope lays out the JSON and armor wraps it. When reading,
 * read_armored undoes the armor, lets parse_envelope check the members, then rebuilds the JSON and
 * demands the same bytes, so one envelope has one accepted text. Reading proves only the form:
 * verify_oa checks the owner's signature and enforce_conditions the time limits, and neither is
 * called from read_armored. The functions share no mutable state.
 */
#include "git-sign-nostr/envelope.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/schnorr.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::git_sign {

namespace nostr = platform::nostr;
namespace encoding = platform::encoding;
namespace nip_oa = sdk::nip_oa;

namespace {

constexpr std::string_view kHashPrefix = "nostr:git:v1:";
// The largest value of a 32-bit unsigned integer. It limits both the envelope's t and the bounds
// in created_at clauses, so a time that passes the check fits std::uint32_t.
constexpr std::uint64_t kMaxTime = 4294967295u;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// Calls `clause` for each non-empty "&"-separated clause.
template <class F>
void for_each_clause(std::string_view conditions, F&& clause) {
  std::size_t start = 0;
  // The comparison includes the end, so a text ending in "&" gets one last pass with an empty
  // clause, which is skipped. For "a&&b" the clauses are "a" and "b"; an empty text gives none.
  while (start <= conditions.size()) {
    const std::size_t amp = conditions.find('&', start);
    const std::size_t end = amp == std::string_view::npos ? conditions.size() : amp;
    if (end > start) clause(conditions.substr(start, end - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

// A number under the conditions grammar (digits, no sign, no leading zero,
// at most kMaxTime), or nothing.
std::optional<std::uint64_t> read_time_bound(std::string_view text) {
  if (!nip_oa::validate_canonical_decimal(text, kMaxTime, "created_at")) return std::nullopt;
  std::uint64_t value = 0;
  // The validation above has admitted only digits up to kMaxTime, so the sum cannot overflow and
  // needs no check of its own. "42" goes 0, 4, 42.
  for (char c : text) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

void warn(const char* line) {
  std::fputs(line, stderr);
  std::fputc('\n', stderr);
}

}  // namespace

std::string build_envelope(std::string_view pk, std::string_view sig, std::uint32_t t,
                           const std::optional<Attestation>& oa) {
  // The version is written as a literal and the member order is fixed here. read_armored compares
  // its input with this output byte for byte, so a change to the layout makes existing signatures
  // unreadable.
  std::string out = "{\"v\":1,\"pk\":\"";
  out += pk;
  out += "\",\"sig\":\"";
  out += sig;
  out += "\",\"t\":";
  out += std::to_string(t);
  if (oa) {
    out += ",\"oa\":[\"";
    out += oa->owner;
    out += "\",\"";
    out += oa->conditions;
    out += "\",\"";
    out += oa->signature;
    out += "\"]";
  }
  out += '}';
  return out;
}

std::string armor(std::string_view canonical_json) {
  std::string out(kBeginMarker);
  out += '\n';
  // The base64 has to stay on a single line, because read_armored accepts exactly three lines.
  out += encoding::base64_encode(canonical_json);
  out += '\n';
  out += kEndMarker;
  out += '\n';
  return out;
}

nostr::Digest compute_signing_hash(std::uint32_t t, const std::optional<Attestation>& oa, std::string_view payload) {
  std::string message(kHashPrefix);
  message += std::to_string(t);
  message += ':';
  // The attestation is part of the signed message, its signature included, so adding, removing or
  // changing it gives another digest. Empty conditions still keep their separators: owner "o",
  // conditions "" and signature "s" add "o::s:".
  if (oa) {
    message += oa->owner;
    message += ':';
    message += oa->conditions;
    message += ':';
    message += oa->signature;
    message += ':';
  }
  message.reserve(message.size() + payload.size());
  message += payload;
  return nostr::sha256(message);
}

bool has_non_string_whitespace(std::string_view json) {
  bool in_string = false;
  bool escaped = false;
  for (char c : json) {
    if (in_string) {
      // An escape covers just the next character. In "\\" the second backslash is used up by the
      // first, so the quote after it does end the string, while in \" the quote does not.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> extract_pk_best_effort(std::string_view json) {
  constexpr std::string_view kKey = "\"pk\":\"";
  // This is a plain text search, made so that a key can be named even when the JSON does not parse
  // or is not canonical. It finds only the form without a space after the colon. The result is a
  // hint for error reports and says nothing about who signed.
  const std::size_t at = json.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = json.substr(at + kKey.size());
  if (rest.size() < 64 || !encoding::is_lower_hex(rest.substr(0, 64), 64)) return std::nullopt;
  return std::string(rest.substr(0, 64));
}

vorn::Result<void, std::string> validate_hex_field(std::string_view text, std::size_t length, std::string_view name) {
  // The length is checked first so that the message can give the actual count; is_lower_hex then
  // has only the characters left to reject.
  if (text.size() != length) {
    return fail(std::string(name) + " must be exactly " + std::to_string(length) + " characters, got " +
                std::to_string(text.size()));
  }
  if (!encoding::is_lower_hex(text, length)) return fail(std::string(name) + " must be lowercase hex");
  return {};
}

bool validate_conditions(std::string_view conditions) { return nip_oa::validate_conditions(conditions).has_value(); }

vorn::Result<void, std::string> enforce_conditions(std::string_view conditions, std::uint32_t t) {
  std::optional<std::string> failure;
  for_each_clause(conditions, [&](std::string_view clause) {
    // The walk cannot be stopped from inside the callback, so later clauses are passed over and
    // the first violation is the one reported.
    if (failure) return;
    const bool before = clause.starts_with("created_at<");
    if (!before && !clause.starts_with("created_at>")) return;
    // Both prefixes, "created_at<" and "created_at>", are 11 characters long, so the number starts
    // at index 11.
    auto bound = read_time_bound(clause.substr(11));
    // A bound outside the grammar, such as "05", puts no limit on t. parse_envelope refuses such
    // conditions beforehand; a caller with conditions from elsewhere has to run
    // validate_conditions first.
    if (!bound) return;
    // Both bounds are exclusive: with t = 5, "created_at<6" holds and "created_at<5" does not.
    const bool holds = before ? t < *bound : t > *bound;
    if (!holds) {
      failure = "timestamp " + std::to_string(t) + " violates auth tag constraint " +
                std::string(clause.substr(0, 11)) + std::to_string(*bound);
    }
  });
  if (failure) return fail(std::move(*failure));
  return {};
}

bool has_kind_clause(std::string_view conditions) {
  bool found = false;
  // Only the presence of a kind clause is reported; its number is not compared with anything.
  for_each_clause(conditions, [&](std::string_view clause) { found = found || clause.starts_with("kind="); });
  return found;
}

bool verify_oa(std::string_view pk, const Attestation& oa) {
  auto owner = nostr::PublicKey::from_hex(oa.owner);
  if (!owner) {
    warn("warning: oa owner pubkey is not a valid BIP-340 key");
    return false;
  }
  // These must be the bytes the owner signed: prefix, agent key in hex, colon, conditions. The
  // signing time is not among them, so a valid result does not mean that the conditions hold for a
  // given t.
  std::string message(nip_oa::kSignedMessagePrefix);
  message += pk;
  message += ':';
  message += oa.conditions;
  const nostr::Digest digest = nostr::sha256(message);
  auto signature = encoding::hex_decode(oa.signature);
  if (!signature) {
    warn("warning: oa owner signature is invalid hex");
    return false;
  }
  // The fixed-size span below takes 64 bytes without checking, so a shorter signature must be
  // turned away here. "abcd" is valid hex but decodes to 2 bytes.
  if (signature->size() != 64) {
    warn("warning: oa owner signature is not a valid BIP-340 signature");
    return false;
  }
  if (!nostr::verify_digest(*owner, digest, std::span<const std::uint8_t, 64>(signature->data(), 64))) {
    warn("warning: NIP-OA owner attestation signature verification failed");
    return false;
  }
  return true;
}

vorn::Result<Envelope, std::string> parse_envelope(std::string_view json) {
  using platform::json::Json;
  auto parsed = platform::json::parse(json);
  if (!parsed) return fail("invalid JSON: " + parsed.error().text);
  const Json& value = *parsed;
  if (!value.is_object()) return fail("JSON must be an object");
  // The members come in ascending byte order: nlohmann keeps objects sorted.
  for (const auto& [name, member] : value.items()) {
    if (name != "v" && name != "pk" && name != "sig" && name != "t" && name != "oa") {
      return fail("unknown key in v=1 envelope: " + platform::text::quoted(name));
    }
  }
  Envelope envelope;

  auto v = value.find("v");
  if (v == value.end()) return fail("missing required field: v");
  // nlohmann stores a non-negative integer literal as unsigned, so 1.0, -1 and "1" all fail here.
  if (!v->is_number_unsigned()) return fail("v must be an integer");
  envelope.v = v->get<std::uint64_t>();
  if (envelope.v != 1) return fail("unsupported version: " + std::to_string(envelope.v));

  // Fetches a required member, stores it and checks its length and alphabet. Whether pk is a
  // usable key or sig a valid signature is not decided in this function.
  auto hex_string = [&](const char* name, std::size_t length, std::string& out) -> vorn::Result<void, std::string> {
    auto it = value.find(name);
    if (it == value.end()) return fail(std::string("missing required field: ") + name);
    if (!it->is_string()) return fail(std::string(name) + " must be a string");
    out = it->get<std::string>();
    return validate_hex_field(out, length, name);
  };
  if (auto ok = hex_string("pk", 64, envelope.pk); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = hex_string("sig", 128, envelope.sig); !ok) return std::unexpected(std::move(ok.error()));

  auto t = value.find("t");
  if (t == value.end()) return fail("missing required field: t");
  // Negative numbers of either kind share this message with values that are not numbers. What gets
  // past it is a non-negative integer or a float, and the next check names the float.
  if (!t->is_number() || (t->is_number_integer() && !t->is_number_unsigned() && t->get<std::int64_t>() < 0) ||
      (t->is_number_float() && t->get<double>() < 0)) {
    return fail("t must be a non-negative integer");
  }
  if (t->is_number_float()) return fail("t must be an integer, not a float");
  // The fallback to 0 is for "-0", which nlohmann stores as a signed integer. read_armored still
  // refuses that text, since the rebuilt JSON says 0.
  const std::uint64_t time = t->is_number_unsigned() ? t->get<std::uint64_t>() : 0;
  if (time > kMaxTime) return fail("t out of range: " + std::to_string(time));
  envelope.t = static_cast<std::uint32_t>(time);

  auto oa = value.find("oa");
  if (oa != value.end()) {
    if (!oa->is_array()) return fail("oa must be an array");
    if (oa->size() != 3) return fail("oa must have exactly 3 elements, got " + std::to_string(oa->size()));
    // All three types are checked before the first get, which would throw on an element that is
    // not a string.
    for (std::size_t i = 0; i < 3; ++i) {
      if (!(*oa)[i].is_string()) return fail("oa[" + std::to_string(i) + "] must be a string");
    }
    Attestation attestation{(*oa)[0].get<std::string>(), (*oa)[1].get<std::string>(), (*oa)[2].get<std::string>()};
    if (auto ok = validate_hex_field(attestation.owner, 64, "oa[0]"); !ok)
      return std::unexpected(std::move(ok.error()));
    if (auto ok = validate_hex_field(attestation.signature, 128, "oa[2]"); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (!validate_conditions(attestation.conditions)) {
      return fail("oa[1] conditions contain invalid characters (allowed: alphanumeric, _=<>&)");
    }
    // Correct hex is not enough: the 64 digits must also be the x coordinate of a point on the
    // curve.
    if (auto owner = nostr::PublicKey::from_hex(attestation.owner); !owner) {
      return fail("oa[0] is not a valid BIP-340 public key: " + owner.error().text);
    }
    // Both texts are known to be lowercase hex of the same length by now, so comparing strings
    // compares keys.
    if (attestation.owner == envelope.pk) return fail("oa[0] (owner) must not equal pk (self-attestation)");
    envelope.oa = std::move(attestation);
  }
  return envelope;
}

vorn::Result<Envelope, ArmorError> read_armored(std::string_view armored) {
  auto stop = [](std::string text, std::optional<std::string> key_id = std::nullopt) {
    return std::unexpected(ArmorError{std::move(text), std::move(key_id)});
  };
  if (!armored.ends_with('\n')) return stop("armor must end with a newline");
  // The final newline is cut off so that it does not count as an extra, empty line. A second
  // newline at the end leaves four lines and is refused.
  std::string_view body = armored.substr(0, armored.size() - 1);
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t lf = body.find('\n', start);
    lines.push_back(body.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  if (lines.size() != 3) {
    return stop("armor must have exactly 3 lines (BEGIN, base64, END), got " + std::to_string(lines.size()));
  }
  if (lines[0] != kBeginMarker) return stop("missing or malformed BEGIN marker");
  if (lines[2] != kEndMarker) return stop("missing or malformed END marker");
  // The markers have already matched exactly, so in practice only the base64 line can be caught
  // here.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      return stop("trailing whitespace on line " + std::to_string(i + 1));
    }
  }
  const std::string_view line = lines[1];
  if (line.size() > kMaxBase64Line) return stop("base64 line exceeds " + std::to_string(kMaxBase64Line) + " bytes");
  auto decoded = encoding::base64_decode_to_string(line);
  if (!decoded) return stop(decoded.error().message());
  // This limit is separate from the one on the line: 4096 base64 characters can hold 3072 bytes.
  if (decoded->size() > kMaxJsonBytes) return stop("decoded JSON exceeds " + std::to_string(kMaxJsonBytes) + " bytes");
  if (!platform::text::is_valid_utf8(*decoded)) return stop("decoded bytes are not valid UTF-8");
  if (has_non_string_whitespace(*decoded)) {
    // From here on there is decoded text to search, so failures can carry a key id; the earlier
    // ones have none.
    return stop("JSON contains whitespace outside string values", extract_pk_best_effort(*decoded));
  }
  auto envelope = parse_envelope(*decoded);
  if (!envelope) return stop(std::move(envelope.error()), extract_pk_best_effort(*decoded));
  // Catches what parsing lets through, such as members in another order or characters written as
  // escapes. The key has passed its checks by now, so it is reported directly and not searched
  // for.
  if (build_envelope(envelope->pk, envelope->sig, envelope->t, envelope->oa) != *decoded) {
    return stop("JSON is not in canonical form", envelope->pk);
  }
  return std::move(*envelope);
}

}  // namespace vorn::git_sign
