/*
 * Builds, signs, checks and reads events, with one canonical text as the base of every id. Signing
 * filters the tags, looks for secrets, checks the UTF-8, then hashes and signs; verification goes
 * from shape and UTF-8 to the id and last to the signature. Both hash through id_digest, so a
 * signed event recomputes to the same id. The search for secrets shares a view per thread, rebuilt
 * when the key or the held secrets change. Reading JSON checks only types, ranges and hex shapes,
 * so its result still has to pass a verify function before its author can be relied on.
 */
#include "platform/nostr/event.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>

#include "platform/encoding/hex.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/schnorr.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::nostr {
namespace ascii = vorn::platform::text::ascii;
namespace enc = vorn::platform::encoding;
namespace json = vorn::platform::json;

namespace {

// Shared by the hashed form and the wire form, so both write tags alike. An empty list gives []
// and an empty tag gives [] inside it; neither is dropped, since that would change the id.
void append_tags(std::string& out, const std::vector<Tag>& tags) {
  out += '[';
  for (std::size_t t = 0; t < tags.size(); ++t) {
    if (t) out += ',';
    out += '[';
    for (std::size_t v = 0; v < tags[t].size(); ++v) {
      if (v) out += ',';
      json::append_string(out, tags[t][v]);
    }
    out += ']';
  }
  out += ']';
}

// Only a reservation: escapes can make the text longer, and the string then grows. Each value is
// counted with two quotes and a comma, each tag with two brackets and a comma: ["p","ab"] counts 3
// + 4 + 5 = 12 for 10 characters and a comma.
std::size_t estimate_size(const std::vector<Tag>& tags, std::string_view content) {
  std::size_t n = 100 + content.size();
  for (const auto& tag : tags) {
    n += 3;
    for (const auto& v : tag) n += v.size() + 3;
  }
  return n;
}

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // The number of bytes that follow the lead byte; every branch below sets it or returns.
    std::size_t n;
    // Bounds of the second byte, narrowed for four lead bytes. E0 80 80 fails because 80 is below
    // A0 (overlong), ED A0 80 because A0 is above 9F (U+D800), and F4 90 80 80 because 90 is above
    // 8F (U+110000).
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 2;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // Must come before p[1] is read: a lead byte needing n = 2 more with only 2 bytes left in all
    // is cut short and refused.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    // Starts at 2 because the range test above has already covered the second byte.
    for (std::size_t k = 2; k <= n; ++k)
      if ((p[k] & 0xc0) != 0x80) return false;
    p += n + 1;
  }
  return true;
}

std::string hex_of(const Digest& d) { return enc::hex_encode(d); }

Digest id_digest(std::string_view pubkey_hex, std::int64_t created_at, std::uint32_t kind, const std::vector<Tag>& tags,
                 std::string_view content) {
  return sha256(canonical_serialization(pubkey_hex, created_at, kind, tags, content));
}

EventError error(EventErrorKind kind, std::string text) { return {std::move(text), kind}; }

// The name must be exactly "p", while the key is compared without regard to case, so an uppercase
// spelling of the signer counts too. Further values, such as a relay hint, make no difference.
bool self_tag(const Tag& tag, std::string_view signer_hex) {
  return tag.size() >= 2 && tag[0] == "p" && ascii::iequals(tag[1], signer_hex);
}

}  // namespace

// The id is the hash of these exact bytes, so a space, another order or another escape would
// change every id and break its signature. With no tags and the content "hi", the text ends in
// ,[],"hi"].
std::string canonical_serialization(std::string_view pubkey_hex, std::int64_t created_at, std::uint32_t kind,
                                    const std::vector<Tag>& tags, std::string_view content) {
  std::string out;
  out.reserve(estimate_size(tags, content));
  out += "[0,";
  json::append_string(out, pubkey_hex);
  out += ',';
  out += std::to_string(created_at);
  out += ',';
  out += std::to_string(kind);
  out += ',';
  append_tags(out, tags);
  out += ',';
  json::append_string(out, content);
  out += ']';
  return out;
}

// Reads neither event.id nor event.sig, so it can be used before either is filled in.
std::string compute_id(const Event& event) {
  return hex_of(id_digest(event.pubkey, event.created_at, event.kind, event.tags, event.content));
}

bool has_valid_utf8(const std::vector<Tag>& tags, std::string_view content) {
  if (!valid_utf8(content)) return false;
  for (const auto& tag : tags)
    for (const auto& v : tag)
      if (!valid_utf8(v)) return false;
  return true;
}

// The text promises that nothing was sent, so it belongs only where the check runs ahead of the
// sending.
std::string signing_key_refusal(std::string_view where) {
  return "a private key was given where a public one belongs: " + std::string(where) +
         " holds this run's private key; nothing was sent";
}

std::string held_secret_refusal(std::string_view where) {
  return std::string(where) + " holds one of this run's secrets; nothing was sent";
}

namespace {

// Judges values by the signing key and the secrets the process holds. The
// key need not be held (a test or a tool signs with keys it does not keep):
// a finder of its own is made for it. What a key is known as is worked out
// once for each key a thread signs with in a row, and again only when the
// held secrets change.
class SecretJudge {
 public:
  enum class Found : std::uint8_t { signing_key, held_secret };

  // Keeps the allowed list as a span without copying it, so the caller's list must outlive the
  // judge.
  SecretJudge(const SecretKey& key, std::span<const std::uint32_t> allowed) : allowed_(allowed) {
    thread_local KeyView last;
    auto held = held::held_finder();
    // Rebuilds on the thread's first use, when the registry hands out another finder, or when the
    // key differs. Comparing pointers is enough for the finder: the view keeps the old one alive,
    // so a new one cannot reuse its address.
    if (!last.held || last.held != held || !std::ranges::equal(last.key, key.secret_bytes())) {
      std::string hex = key.to_hex();
      last.key_id = held::held_id(hex);
      // The hex text is the private key itself, needed only for the lookup above.
      secret::secure_wipe(hex);
      // A held key is found by the registry's finder and recognised by its id, so a finder of its
      // own is needed only when it is not held.
      last.own = last.key_id ? nullptr : own_finder(key);
      last.held = std::move(held);
      std::ranges::copy(key.secret_bytes(), last.key.begin());
    }
    view_ = &last;
  }

  // The key's own finder goes first and does not consult the allowed list, which applies only to
  // held secrets.
  [[nodiscard]] std::optional<Found> found_in(std::string_view value) const {
    if (view_->own && view_->own->found_in(value)) return Found::signing_key;
    const auto found = view_->held->find(value, allowed_);
    if (!found) return std::nullopt;
    // When the key is not held, key_id is empty and never equals a find, so the hit is reported as
    // another held secret.
    return found == view_->key_id ? Found::signing_key : Found::held_secret;
  }

  [[nodiscard]] std::optional<std::string> refusal(std::string_view value, std::string_view where) const {
    const auto found = found_in(value);
    if (!found) return std::nullopt;
    return message(*found, where);
  }

  static std::string message(Found found, std::string_view where) {
    return found == Found::signing_key ? signing_key_refusal(where) : held_secret_refusal(where);
  }

 private:
  // What the thread remembers about the last key. Once filled, either key_id is set and own is
  // null, or key_id is empty and own is set.
  struct KeyView {
    std::array<std::uint8_t, 32> key{};
    std::shared_ptr<const held::Finder> held;
    std::shared_ptr<const held::Finder> own;
    std::optional<held::SecretId> key_id;
  };

  static std::shared_ptr<const held::Finder> own_finder(const SecretKey& key) {
    auto made = std::make_shared<held::Finder>();
    (void)made->add_key(key.secret_bytes());
    return made;
  }

  // Points into the thread's shared view: a judge must stay on its thread, and making one for
  // another key there changes what an earlier judge sees.
  const KeyView* view_ = nullptr;
  std::span<const std::uint32_t> allowed_;
};

}  // namespace

// Passes an empty allowed list, so no held secret is exempt here.
std::optional<std::string> secret_refusal(std::string_view value, std::string_view where, const SecretKey& key) {
  return SecretJudge(key, {}).refusal(value, where);
}

// Stops at the first hit, going through the tags in order and then the content, so the refusal
// names one place even when several hold a secret.
std::optional<std::string> where_secret_stands(const std::vector<Tag>& tags, std::string_view content,
                                               const SecretKey& key, std::span<const std::uint32_t> allowed) {
  const SecretJudge judge(key, allowed);
  for (const Tag& tag : tags) {
    // An empty tag has no name, and tag[0] below would read past its end.
    if (tag.empty()) continue;
    // A tag's name is judged once; a name holding a secret is not shown.
    if (const auto found = judge.found_in(tag[0])) return SecretJudge::message(*found, "a tag of the event");
    // The name goes into the error text, so it is quoted only when short and valid UTF-8;
    // otherwise the refusal speaks of "a tag of the event".
    const bool named = tag[0].size() <= 32 && valid_utf8(tag[0]);
    for (std::size_t v = 1; v < tag.size(); ++v) {
      const auto found = judge.found_in(tag[v]);
      if (!found) continue;
      return SecretJudge::message(*found,
                                  named ? "the event's \"" + tag[0] + "\" tag" : std::string("a tag of the event"));
    }
  }
  return judge.refusal(content, "the event's content");
}

// The time comes from the argument; unsigned_event.created_at is not read here, so a caller that
// wants it must pass it on.
vorn::Result<Event, EventError> sign(const UnsignedEvent& unsigned_event, const SecretKey& key,
                                     std::int64_t created_at) {
  Event event;
  event.pubkey = key.public_key().to_hex();
  event.created_at = created_at;
  event.kind = unsigned_event.kind;
  event.content = unsigned_event.content;
  event.tags.reserve(unsigned_event.tags.size());
  for (const auto& tag : unsigned_event.tags) {
    // Dropped before the checks and the hash, so the id covers just the tags that remain.
    if (!unsigned_event.allow_self_tagging && self_tag(tag, event.pubkey)) continue;
    event.tags.push_back(tag);
  }
  // Judged ahead of the UTF-8 check, so a secret inside malformed text is still reported as a
  // secret. The error kind is the same for the signing key and for other held secrets; only the
  // text tells them apart.
  if (auto refusal = where_secret_stands(event.tags, event.content, key, unsigned_event.allowed_secrets))
    return std::unexpected(error(EventErrorKind::holds_signing_key, std::move(*refusal)));
  if (!has_valid_utf8(event.tags, event.content))
    return std::unexpected(
        error(EventErrorKind::invalid_utf8, "cannot sign event: content or tags are not valid UTF-8"));

  // Hashes the fields of the finished event, after filtering; changing any of them below this
  // point would make the id wrong.
  const Digest id = id_digest(event.pubkey, event.created_at, event.kind, event.tags, event.content);
  auto signature = sign_digest(key, id);
  if (!signature) return std::unexpected(error(EventErrorKind::other, "cannot sign event: " + signature.error().text));
  event.id = hex_of(id);
  event.sig = enc::hex_encode(*signature);
  return event;
}

namespace {

// `check` takes the key, the id digest and the signature.
template <class Check>
vorn::Result<void, EventError> verify_with(const Event& event, Check check) {
  // The shape checks let the decoding below ignore its results, and they refuse uppercase hex even
  // where it would decode to the same bytes.
  if (!enc::is_lower_hex(event.id, 64))
    return std::unexpected(
        error(EventErrorKind::invalid_shape, "invalid event: id must be 64 lowercase hex characters"));
  if (!enc::is_lower_hex(event.pubkey, 64))
    return std::unexpected(
        error(EventErrorKind::invalid_shape, "invalid event: pubkey must be 64 lowercase hex characters"));
  if (!enc::is_lower_hex(event.sig, 128))
    return std::unexpected(
        error(EventErrorKind::invalid_shape, "invalid event: sig must be 128 lowercase hex characters"));
  if (!has_valid_utf8(event.tags, event.content))
    return std::unexpected(error(EventErrorKind::invalid_utf8, "invalid event: content or tags are not valid UTF-8"));

  // The id is worked out from the fields and compared with the claimed one, so a changed content
  // or tag fails here, before the costlier signature check.
  const Digest computed = id_digest(event.pubkey, event.created_at, event.kind, event.tags, event.content);
  std::array<std::uint8_t, 32> claimed;
  (void)enc::hex_decode_into(event.id, claimed);  // shape checked above
  if (computed != claimed)
    return std::unexpected(
        error(EventErrorKind::invalid_id, "invalid event id: computed " + hex_of(computed) + ", got " + event.id));

  // Left uninitialised because the checked lengths fill them exactly: 64 digits give 32 bytes and
  // 128 give 64.
  std::array<std::uint8_t, 32> pub;
  std::array<std::uint8_t, 64> sig;
  (void)enc::hex_decode_into(event.pubkey, pub);
  (void)enc::hex_decode_into(event.sig, sig);
  if (!check(pub, computed, sig))
    return std::unexpected(error(EventErrorKind::invalid_signature, "invalid schnorr signature"));
  return {};
}

}  // namespace

vorn::Result<void, EventError> verify(const Event& event) {
  return verify_with(event, [](std::span<const std::uint8_t, 32> key, const Digest& digest,
                               std::span<const std::uint8_t, 64> sig) { return verify_digest(key, digest, sig); });
}

vorn::Result<void, EventError> verify_remembered(const Event& event) {
  // Only the signature step may be answered from memory; an event altered since it last passed is
  // already stopped by the id comparison.
  return verify_with(
      event, [](std::span<const std::uint8_t, 32> key, const Digest& digest, std::span<const std::uint8_t, 64> sig) {
        return verify_digest_remembered(key, digest, sig);
      });
}

std::string to_json(const Event& event) {
  std::string out;
  // The extra 250 covers the member names and the id and signature, 192 hex digits together.
  out.reserve(estimate_size(event.tags, event.content) + 250);
  out += "{\"id\":";
  json::append_string(out, event.id);
  out += ",\"pubkey\":";
  json::append_string(out, event.pubkey);
  out += ",\"created_at\":";
  out += std::to_string(event.created_at);
  out += ",\"kind\":";
  out += std::to_string(event.kind);
  out += ",\"tags\":";
  append_tags(out, event.tags);
  out += ",\"content\":";
  json::append_string(out, event.content);
  out += ",\"sig\":";
  json::append_string(out, event.sig);
  out += '}';
  return out;
}

vorn::Result<Event, EventError> event_from_json(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(error(EventErrorKind::invalid_json, "invalid event JSON: " + doc.error().message()));
  return event_from_json(*doc);
}

template <class J>
  requires std::same_as<J, json::Json> || std::same_as<J, json::OrderedJson>
vorn::Result<Event, EventError> event_from_json(const J& doc) {
  // Returns a bare std::unexpected, which converts both to the Result<void> of hex_field and to
  // the Result<Event> of the function.
  const auto bad = [](std::string text) {
    return std::unexpected(error(EventErrorKind::invalid_json, "invalid event JSON: " + std::move(text)));
  };
  if (!doc.is_object()) return bad("not an object");

  Event event;
  // Writes to out only after every check has passed.
  const auto hex_field = [&](const char* name, std::size_t len, std::string& out) -> vorn::Result<void, EventError> {
    auto it = doc.find(name);
    if (it == doc.end()) return bad(std::string("missing \"") + name + "\"");
    if (!it->is_string()) return bad(std::string("\"") + name + "\" must be a string");
    const auto& s = it->template get_ref<const std::string&>();
    if (!enc::is_lower_hex(s, len))
      return bad(std::string("\"") + name + "\" must be " + std::to_string(len) + " lowercase hex characters");
    out = s;
    return {};
  };
  if (auto r = hex_field("id", 64, event.id); !r) return std::unexpected(r.error());
  if (auto r = hex_field("pubkey", 64, event.pubkey); !r) return std::unexpected(r.error());
  if (auto r = hex_field("sig", 128, event.sig); !r) return std::unexpected(r.error());

  auto created = doc.find("created_at");
  if (created == doc.end()) return bad("missing \"created_at\"");
  // Values stored unsigned need the upper bound: 9223372036854775807 fits, one more is refused
  // instead of wrapping to a negative time. Negative times take the next branch, and 1.0 is
  // refused as no integer.
  if (created->is_number_unsigned()) {
    const auto v = created->template get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return bad("\"created_at\" is out of range");
    event.created_at = static_cast<std::int64_t>(v);
  } else if (created->is_number_integer()) {
    event.created_at = created->template get<std::int64_t>();
  } else {
    return bad("\"created_at\" must be an integer");
  }

  auto kind = doc.find("kind");
  if (kind == doc.end()) return bad("missing \"kind\"");
  if (!kind->is_number_integer()) return bad("\"kind\" must be an integer");
  // Negative integers are the only integers nlohmann does not store unsigned.
  if (!kind->is_number_unsigned() || kind->template get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
    return bad("\"kind\" is out of range");
  // The range test makes this cast exact: 4294967295 passes, 4294967296 and -1 do not.
  event.kind = static_cast<std::uint32_t>(kind->template get<std::uint64_t>());

  auto tags = doc.find("tags");
  if (tags == doc.end()) return bad("missing \"tags\"");
  if (!tags->is_array()) return bad("\"tags\" must be an array");
  event.tags.reserve(tags->size());
  for (const auto& tag : *tags) {
    // An empty tag is accepted and kept, so the id can be recomputed from the same tags.
    if (!tag.is_array()) return bad("every tag must be an array");
    Tag out;
    out.reserve(tag.size());
    for (const auto& v : tag) {
      if (!v.is_string()) return bad("every tag value must be a string");
      out.push_back(v.template get<std::string>());
    }
    event.tags.push_back(std::move(out));
  }

  auto content = doc.find("content");
  if (content == doc.end()) return bad("missing \"content\"");
  if (!content->is_string()) return bad("\"content\" must be a string");
  event.content = content->template get<std::string>();
  // The id has the right shape but has not been compared with the hash of the fields.
  return event;
}

// The template's body stands in this source file, so other sources can link only to the forms
// instantiated here; a further JSON type needs a line here and a place in both requires clauses.
template vorn::Result<Event, EventError> event_from_json(const json::Json&);
template vorn::Result<Event, EventError> event_from_json(const json::OrderedJson&);

}  // namespace vorn::platform::nostr
