#pragma once
// Nostr events: the unsigned form that builders return, the signed form that
// travels on the wire, canonical serialisation, ids, signing and verification.

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr {

class SecretKey;

using Tag = std::vector<std::string>;

// What an event builder returns: the caller's signing step adds the time,
// the author, the id and the signature.
struct UnsignedEvent {
  std::uint16_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  // Off: signing drops every ["p", <signer>] tag.
  bool allow_self_tagging = false;
  // Set by the few builders whose event carries its own time; the signing
  // step uses the current time otherwise.
  std::optional<std::int64_t> created_at;
  // Held secrets this event is meant to carry (an HTTP authorization's URL
  // names its own service's path token).
  std::vector<std::uint32_t> allowed_secrets;
};

struct Event {
  std::string id;      // 64 lowercase hex
  std::string pubkey;  // 64 lowercase hex, x-only
  std::int64_t created_at = 0;
  std::uint32_t kind = 0;
  std::vector<Tag> tags;
  std::string content;
  std::string sig;  // 128 lowercase hex
};

enum class EventErrorKind {
  other,
  invalid_shape,      // id / pubkey / sig not lowercase hex of the right length
  invalid_id,         // the id is not the hash of the event
  invalid_signature,  // the BIP-340 signature does not verify (or the pubkey is no point)
  invalid_utf8,       // content or a tag is not valid UTF-8
  invalid_json,       // the wire form cannot be read
  holds_signing_key,  // a tag value or the content holds the signing key in some form
};

struct EventError {
  std::string text;
  EventErrorKind kind = EventErrorKind::other;
  const std::string& message() const { return text; }
};

// [0,"<pubkey>",<created_at>,<kind>,<tags>,"<content>"] exactly as
// JavaScript's JSON.stringify writes it.
std::string canonical_serialization(std::string_view pubkey_hex, std::int64_t created_at, std::uint32_t kind,
                                    const std::vector<Tag>& tags, std::string_view content);

// Lowercase hex SHA-256 of the canonical serialisation.
std::string compute_id(const Event& event);

// True when every tag value and the content are valid UTF-8; signing and
// verification refuse events that are not.
bool has_valid_utf8(const std::vector<Tag>& tags, std::string_view content);

// The refusal of anything that would carry the signing key out: "a private
// key was given where a public one belongs: <where> holds this run's private
// key; nothing was sent".
std::string signing_key_refusal(std::string_view where);

// The refusal of anything that would carry another secret the process
// holds out: "<where> holds one of this run's secrets; nothing was sent".
std::string held_secret_refusal(std::string_view where);

// The refusal of a value that holds the signing key or another held secret
// (platform/held/registry.hpp) in any form, by which it holds; nothing when
// it holds none.
std::optional<std::string> secret_refusal(std::string_view value, std::string_view where, const SecretKey& key);

// Where the signing key or another held secret stands among the tag values
// and the content, as its refusal says it: "… the event's \"p\" tag holds
// this run's private key …", "… the event's content …"; nothing when none
// does.
std::optional<std::string> where_secret_stands(const std::vector<Tag>& tags, std::string_view content,
                                               const SecretKey& key, std::span<const std::uint32_t> allowed = {});

// Signs with fresh auxiliary randomness. Drops self "p" tags unless allowed.
// Refuses (holds_signing_key, with the refusal's text) an event whose tags
// or content hold the signing key or another held secret in any form: no
// event carries one out.
[[nodiscard]] vorn::Result<Event, EventError> sign(const UnsignedEvent& unsigned_event, const SecretKey& key,
                                                   std::int64_t created_at);

// Checks the shape, the id and the BIP-340 signature. An id mismatch reads
// "invalid event id: computed <hex>, got <hex>"; a bad signature
// "invalid schnorr signature".
[[nodiscard]] vorn::Result<void, EventError> verify(const Event& event);
// The same checks, for events read again and again (profiles, notes, the
// context of every turn): the shape and the id are checked every time, a
// signature that passed before on this thread is not checked again
// (verify_digest_remembered).
[[nodiscard]] vorn::Result<void, EventError> verify_remembered(const Event& event);

// Wire form: {"id","pubkey","created_at","kind","tags","content","sig"} in
// that order, compact.
std::string to_json(const Event& event);
// Strict reader of the wire form: the strict JSON reader (a repeated member
// is refused, at any depth), fields typed, hex shapes checked; the signature
// is not verified here. Members other than the seven are ignored.
[[nodiscard]] vorn::Result<Event, EventError> event_from_json(std::string_view json);
// The same for a value already parsed (a relay frame is parsed once); a
// template only so that a string argument does not convert to a JSON value.
template <class J>
  requires std::same_as<J, platform::json::Json> || std::same_as<J, platform::json::OrderedJson>
[[nodiscard]] vorn::Result<Event, EventError> event_from_json(const J& value);

}  // namespace vorn::platform::nostr
