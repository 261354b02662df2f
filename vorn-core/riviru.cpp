/*
 * Builds, opens and orders encrypted agent memory records. On the way out, a body is checked,
 * serialized, encrypted under the key shared by agent and owner, tagged with a keyed hash of its
 * slug and signed. On the way in, the envelope and signature are checked before decryption, and
 * the parsed slug must then reproduce the tag. Both directions share the slug rules and the tag
 * derivation, so a change to either affects records already written. Versions of one record are
 * ranked by time and then by id, and the timestamp helper lets a new version outrank the current
 * one.
 */
#include "vorn-core/riviru.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/encoding/hex.hpp"
#include "platform/invariant/invariant.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-core/verification.hpp"

namespace vorn::core::riviru {

namespace nostr = platform::nostr;
namespace nip44 = platform::nostr::nip44;

// ---- errors ----------------------------------------------------------------

RiviruError RiviruError::invalid_slug(std::string text) { return {Kind::InvalidSlug, std::move(text), 0}; }
RiviruError RiviruError::invalid_body(std::string text) { return {Kind::InvalidBody, std::move(text), 0}; }
RiviruError RiviruError::invalid_envelope(std::string text) { return {Kind::InvalidEnvelope, std::move(text), 0}; }
// Carries no detail, so a caller sees the same error whatever made the decryption fail.
RiviruError RiviruError::decrypt_failed() { return {Kind::DecryptFailed, {}, 0}; }
RiviruError RiviruError::encrypt_failed(std::string text) { return {Kind::EncryptFailed, std::move(text), 0}; }
// Stores the size as a number, and message() sets it beside the limit.
RiviruError RiviruError::body_too_large(std::size_t size) { return {Kind::BodyTooLarge, {}, size}; }
RiviruError RiviruError::sign_failed(std::string text) { return {Kind::SignFailed, std::move(text), 0}; }

std::string RiviruError::message() const {
  switch (kind) {
    case Kind::InvalidSlug:
      return "invalid slug: " + text;
    case Kind::InvalidBody:
      return "invalid body: " + text;
    case Kind::InvalidEnvelope:
      return "invalid envelope: " + text;
    case Kind::DecryptFailed:
      return "decrypt failed";
    case Kind::EncryptFailed:
      return "encrypt failed: " + text;
    case Kind::BodyTooLarge:
      return "body exceeds " + std::to_string(kMaxPlaintextBytes) + "-byte plaintext limit (" + std::to_string(size) +
             " bytes)";
    case Kind::SignFailed:
      return "sign failed: " + text;
  }
  // The switch covers each enumerator, so this is reached only when kind holds a value outside the
  // enum.
  return text;
}

namespace {

namespace ascii = vorn::platform::text::ascii;

// The returned std::unexpected converts to a Result of whatever value type the caller returns, so
// one helper serves them all.
std::unexpected<RiviruError> fail(RiviruError e) { return std::unexpected(std::move(e)); }

bool is_slug_lead(char c) { return ascii::is_lower(c) || ascii::is_digit(c); }
bool is_slug_char(char c) { return is_slug_lead(c) || c == '_' || c == '-'; }

// The first tag of that name, which must have a value; a second one is an
// error.
Result<const nostr::Tag*> single_tag(const std::vector<nostr::Tag>& tags, std::string_view name) {
  // Points into the caller's vector, so the result is valid only while those tags live and stay
  // unmodified.
  const nostr::Tag* found = nullptr;
  for (const auto& tag : tags) {
    // The empty test must come first, since tag[0] does not exist in an empty tag.
    if (tag.empty() || tag[0] != name) continue;
    // Tested before the value count, so a second tag is reported as a duplicate even when it also
    // lacks a value. Taking the first silently would let two readers disagree about which tag
    // counts.
    if (found != nullptr) return fail(RiviruError::invalid_envelope("multiple " + std::string(name) + " tags"));
    if (tag.size() < 2) return fail(RiviruError::invalid_envelope("missing " + std::string(name) + " tag"));
    found = &tag;
  }
  if (found == nullptr) return fail(RiviruError::invalid_envelope("missing " + std::string(name) + " tag"));
  return found;
}

}  // namespace

// ---- body ------------------------------------------------------------------

void write_json_string(std::string& out, std::string_view s) { platform::json::append_string(out, s); }

std::string_view Body::slug() const {
  if (const auto* m = as_memory()) return m->slug;
  return kCoreSlug;
}

// Written by hand so that the member order and spacing are fixed. The length of this text is what
// build_event measures against the plaintext limit.
std::string Body::to_json_bytes() const {
  std::string out;
  out.reserve(64);
  out += "{\"slug\":";
  if (const auto* core = as_core()) {
    write_json_string(out, kCoreSlug);
    out += ",\"profile\":";
    write_json_string(out, core->profile);
  } else {
    // The variant has two alternatives, so a body that is not a core record holds a memory and the
    // pointer is not null.
    const auto& mem = *as_memory();
    write_json_string(out, mem.slug);
    out += ",\"value\":";
    // A tombstone is written as null, while an empty string is written as "" and stays a real
    // value.
    if (mem.value) {
      write_json_string(out, *mem.value);
    } else {
      out += "null";
    }
  }
  out.push_back('}');
  return out;
}

// Works from the outside in: JSON syntax, object, slug, then the one member that the slug calls
// for. The first failure is returned, so an object with a bad slug and no value reports the slug.
Result<Body> Body::from_json_bytes(std::string_view bytes) {
  auto parsed = platform::json::parse(bytes);
  if (!parsed) {
    const platform::json::JsonError& e = parsed.error();
    // Trailing data and duplicate names get their own wording. For a duplicate the useful detail
    // is in e.member rather than e.text.
    switch (e.kind) {
      case platform::json::JsonErrorKind::trailing_data:
        return fail(RiviruError::invalid_body("trailing data after JSON body: " + e.text));
      case platform::json::JsonErrorKind::duplicate_member:
        return fail(RiviruError::invalid_body("invalid JSON body: duplicate object member name: " + e.member));
      default:
        return fail(RiviruError::invalid_body("invalid JSON body: " + e.text));
    }
  }
  const platform::json::Json& v = *parsed;
  if (!v.is_object()) return fail(RiviruError::invalid_body("top-level not an object"));
  auto slug_it = v.find("slug");
  if (slug_it == v.end()) return fail(RiviruError::invalid_body("missing `slug`"));
  if (!slug_it->is_string()) return fail(RiviruError::invalid_body("`slug` is not a string"));
  const std::string& slug = slug_it->get_ref<const std::string&>();
  // A bad slug keeps its InvalidSlug kind here instead of becoming InvalidBody.
  if (auto ok = validate_slug(slug); !ok) return std::unexpected(std::move(ok.error()));

  // The slug alone decides the shape. An object with slug "core" and only a "value" member is
  // therefore refused for its missing profile.
  if (slug == kCoreSlug) {
    auto profile = v.find("profile");
    if (profile == v.end()) return fail(RiviruError::invalid_body("core missing `profile`"));
    if (!profile->is_string()) return fail(RiviruError::invalid_body("`profile` is not a string"));
    return Body::core(profile->get<std::string>());
  }
  auto value = v.find("value");
  // A missing member is an error while an explicit null is a tombstone, so a truncated or
  // misspelled record cannot pass for a deletion.
  if (value == v.end()) return fail(RiviruError::invalid_body("memory missing `value`"));
  if (value->is_null()) return Body::memory(slug, std::nullopt);
  if (!value->is_string()) return fail(RiviruError::invalid_body("`value` is not a string"));
  return Body::memory(slug, value->get<std::string>());
}

// ---- slugs -----------------------------------------------------------------

Result<void> validate_slug(std::string_view slug) {
  if (slug == kCoreSlug) return {};
  // Checked before the prefix and the segments, so an overlong slug is reported by its length and
  // its text is not copied into the message.
  if (slug.size() > kMaxSlugBytes) {
    return fail(RiviruError::invalid_slug("length " + std::to_string(slug.size()) + " exceeds " +
                                          std::to_string(kMaxSlugBytes)));
  }
  if (!slug.starts_with(kMemoryPrefix)) {
    return fail(RiviruError::invalid_slug("expected `core` or `mem/\u2026`, got " + platform::text::quoted(slug)));
  }
  std::string_view rest = slug.substr(kMemoryPrefix.size());
  if (rest.empty()) return fail(RiviruError::invalid_slug("empty after `mem/`"));

  // Segments are numbered from 1 for the error text. For "mem/a//b" the rest is "a//b": the first
  // pass takes "a", the second starts at index 2, finds a slash there and reports segment 2 as
  // empty.
  std::size_t number = 1;
  for (std::size_t start = 0;; ++number) {
    std::size_t slash = rest.find('/', start);
    std::string_view seg = rest.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const char* reason = nullptr;
    // The order matters: seg[0] and seg.begin() + 1 are valid only once the segment is known not
    // to be empty.
    if (seg.empty()) {
      reason = "empty";
    } else if (seg.size() > kMaxSegmentBytes) {
      reason = "longer than 64 bytes";
    } else if (!is_slug_lead(seg[0])) {
      reason = "first byte must be [a-z0-9]";
    } else if (!std::all_of(seg.begin() + 1, seg.end(), is_slug_char)) {
      reason = "only [a-z0-9_-] allowed after the first byte";
    }
    if (reason != nullptr) {
      return fail(RiviruError::invalid_slug("segment " + std::to_string(number) + " (" + platform::text::quoted(seg) +
                                            "): " + reason));
    }
    if (slash == std::string_view::npos) break;
    // After a trailing slash, start equals rest.size(). substr accepts that position and yields an
    // empty segment, so "mem/a/" is refused at segment 2 rather than read as "mem/a".
    start = slash + 1;
  }
  return {};
}

Result<std::string> normalize_slug(std::string_view slug) {
  // Only the exact text "core" or the full prefix with its slash is left alone. "notes" becomes
  // "mem/notes", and a bare "mem" becomes "mem/mem". Case and spaces are not repaired, so "Notes"
  // turns into "mem/Notes" and fails validation.
  std::string full = (slug == kCoreSlug || slug.starts_with(kMemoryPrefix))
                         ? std::string(slug)
                         : std::string(kMemoryPrefix) + std::string(slug);
  if (auto ok = validate_slug(full); !ok) return std::unexpected(std::move(ok.error()));
  return full;
}

// ---- keys and tags -----------------------------------------------------------

nip44::ConversationKey conversation_key(const nostr::SecretKey& secret, const nostr::PublicKey& peer) {
  auto key = nip44::conversation_key(secret, peer);
  // Valid keys always have a conversation key.
  if (!key) platform::invariant::fail("conversation key of valid keys failed: " + key.error().text);
  return *key;
}

std::string d_tag(const nip44::ConversationKey& key, std::string_view slug) {
  constexpr std::string_view kLabel = "agent-memory/v1/d-tag";
  std::string data;
  data.reserve(kLabel.size() + 1 + slug.size());
  data += kLabel;
  // The zero byte separates label and slug. It is pushed as a character because appending a C
  // string would stop at the zero and add nothing.
  data.push_back('\0');
  data += slug;
  auto mac =
      nostr::hmac_sha256(key.bytes(), std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  // Lowercase output matters: validate_and_decrypt accepts only lowercase "d" values and compares
  // them byte for byte.
  return platform::encoding::hex_encode(mac);
}

// Keeps a rewrite ahead of the version it replaces even when the clock stands still or runs
// behind. With now 100 and a current version at 100 the result is 101; with a current version at
// 5000 it is 5001.
std::uint64_t monotonic_created_at(std::uint64_t now, std::optional<std::uint64_t> current_created_at) {
  if (!current_created_at || now > *current_created_at) return now;
  // Adding one to the maximum would wrap to 0 and make the new version the oldest.
  if (*current_created_at == std::numeric_limits<std::uint64_t>::max()) return *current_created_at;
  return *current_created_at + 1;
}

// ---- events ------------------------------------------------------------------

Result<nostr::Event> build_event(const nostr::SecretKey& agent, const nostr::PublicKey& owner, const Body& body,
                                 std::uint64_t created_at) {
  // A record under a slug that no reader accepts could never be read back;
  // nor could a memory record under "core", which reads as the core record.
  if (auto ok = validate_slug(body.slug()); !ok) return std::unexpected(std::move(ok.error()));
  if (!body.is_core() && body.slug() == kCoreSlug) {
    return fail(RiviruError::invalid_slug("expected `mem/\u2026`, got " + platform::text::quoted(body.slug())));
  }

  std::string json = body.to_json_bytes();
  // Overwrites the serialized plaintext in place. Each return after this point must call it first;
  // the caller's Body is not touched.
  auto wipe_json = [&json] {
    nostr::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(json.data()), json.size()));
  };
  // Measured after escaping, so a profile shorter than the limit can still be too large: a
  // newline, for example, takes two bytes.
  if (json.size() > kMaxPlaintextBytes) {
    std::size_t size = json.size();
    wipe_json();
    return fail(RiviruError::body_too_large(size));
  }
  // The readers refuse JSON that is not UTF-8, so such a record could never
  // be opened again.
  if (!platform::text::is_valid_utf8(json)) {
    wipe_json();
    return fail(RiviruError::invalid_body("body text is not valid UTF-8"));
  }
  // Signing takes a signed 64-bit time. A larger value, such as 2^63, would turn negative in the
  // cast below.
  if (created_at > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    wipe_json();
    return fail(RiviruError::sign_failed("created_at " + std::to_string(created_at) + " is out of range"));
  }

  auto key = conversation_key(agent, owner);
  auto ciphertext = nip44::encrypt(key, json);
  // Wiped before the result is looked at, so a failed encryption leaves no plaintext in this
  // buffer either.
  wipe_json();
  if (!ciphertext) return fail(RiviruError::encrypt_failed(ciphertext.error().text));

  nostr::UnsignedEvent unsigned_event;
  unsigned_event.kind = kKind;
  // Uses the same key as the content, since a reader derives the tag again from the key it
  // decrypted with.
  unsigned_event.tags.push_back({"d", d_tag(key, body.slug())});
  unsigned_event.tags.push_back({"p", owner.to_hex()});
  unsigned_event.content = std::move(*ciphertext);
  // The owner's "p" tag must survive even if agent and owner were one key.
  unsigned_event.allow_self_tagging = true;

  auto signed_event = nostr::sign(unsigned_event, agent, static_cast<std::int64_t>(created_at));
  if (!signed_event) return fail(RiviruError::sign_failed(signed_event.error().text));
  return std::move(*signed_event);
}

Result<Body> validate_and_decrypt(const nostr::Event& event, const nostr::PublicKey& expected_agent,
                                  const nostr::PublicKey& expected_owner, const nostr::SecretKey& reader_secret,
                                  const nostr::PublicKey& other_party) {
  return validate_and_decrypt(event, expected_agent, expected_owner, conversation_key(reader_secret, other_party));
}

Result<Body> validate_and_decrypt(const nostr::Event& event, const nostr::PublicKey& expected_agent,
                                  const nostr::PublicKey& expected_owner, const nip44::ConversationKey& key) {
  // The comparisons that need no cryptography come first, so an event of another kind or author is
  // dropped cheaply.
  if (event.kind != kKind) return fail(RiviruError::invalid_envelope("wrong kind: " + std::to_string(event.kind)));
  if (!ascii::iequals(event.pubkey, expected_agent.to_hex())) {
    return fail(RiviruError::invalid_envelope("pubkey != expected_agent"));
  }

  auto d = single_tag(event.tags, "d");
  if (!d) return std::unexpected(std::move(d.error()));
  // Unlike the two public keys, which are compared without regard to case, this value must already
  // be lowercase, because it is matched exactly against d_tag at the end.
  if (!platform::encoding::is_lower_hex((**d)[1], 64)) {
    return fail(RiviruError::invalid_envelope("d tag must be 64 lowercase hex chars"));
  }
  auto p = single_tag(event.tags, "p");
  if (!p) return std::unexpected(std::move(p.error()));
  std::string owner_hex = expected_owner.to_hex();
  if (!ascii::iequals((**p)[1], owner_hex)) return fail(RiviruError::invalid_envelope("p tag != expected_owner"));

  // The author claim means nothing unless the event is signed by it.
  if (auto verified = verify_event(event); !verified) {
    return fail(RiviruError::invalid_envelope(verified.error().message()));
  }

  auto plaintext = nip44::decrypt(key, event.content);
  if (!plaintext) return fail(RiviruError::decrypt_failed());
  auto body = Body::from_json_bytes(*plaintext);
  // Wiped before the parse result is checked, so both outcomes are covered. The body owns its
  // strings, so clearing this buffer does not change it.
  nostr::secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(plaintext->data()), plaintext->size()));
  if (!body) return std::unexpected(std::move(body.error()));

  // Ties the hidden slug to the visible tag. Without this, a properly signed body for "mem/a"
  // could be filed under the tag of "mem/b" and be taken for that record.
  if (d_tag(key, body->slug()) != (**d)[1]) {
    return fail(RiviruError::invalid_envelope("body slug does not re-derive to d tag"));
  }
  return std::move(*body);
}

bool supersedes(const nostr::Event& version, const nostr::Event& head) {
  if (version.created_at != head.created_at) return version.created_at > head.created_at;
  // At equal times the smaller id wins. An event does not supersede itself, since neither
  // comparison is strict-less for equal ids.
  return ascii::to_lower(version.id) < ascii::to_lower(head.id);
}

// One pass that keeps a pointer to the best version so far and copies only the winner. It checks
// no signatures and does not compare "d" tags, so the caller must pass versions of a single
// record.
std::optional<nostr::Event> select_head(std::span<const nostr::Event> versions) {
  const nostr::Event* head = nullptr;
  std::string head_id;
  for (const auto& e : versions) {
    std::string id = ascii::to_lower(e.id);
    // Must stay the same rule as in supersedes, or the two would name different heads. head_id
    // caches the lowercase id so that it is not converted again for each candidate.
    if (head == nullptr || e.created_at > head->created_at || (e.created_at == head->created_at && id < head_id)) {
      head = &e;
      head_id = std::move(id);
    }
  }
  if (head == nullptr) return std::nullopt;
  return *head;
}

// ---- listing -----------------------------------------------------------------

std::string Listing::to_json() const {
  std::string out = "{\"slug\":";
  write_json_string(out, slug);
  out += ",\"event_id\":";
  write_json_string(out, event_id);
  out += ",\"created_at\":" + std::to_string(created_at) + "}";
  return out;
}

// The ordered type keeps members as inserted, so the assignments below must follow the order that
// to_json writes.
platform::json::OrderedJson Listing::to_json_value() const {
  platform::json::OrderedJson v = platform::json::OrderedJson::object();
  v["slug"] = slug;
  v["event_id"] = event_id;
  v["created_at"] = created_at;
  return v;
}

}  // namespace vorn::core::riviru
