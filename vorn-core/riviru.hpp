#pragma once
// Agent memory records ("riviru", kind 30174): addressable events that only
// the agent and its owner can read. The slug and the body travel encrypted;
// the relay sees only a "d" tag derived from the pair's conversation key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip44.hpp"
#include "platform/result/result.hpp"

namespace vorn::core::riviru {

inline constexpr std::uint16_t kKind = 30174;
inline constexpr std::size_t kMaxPlaintextBytes = 65535;
inline constexpr std::size_t kMaxSlugBytes = 255;
inline constexpr std::size_t kMaxSegmentBytes = 64;
inline constexpr std::string_view kCoreSlug = "core";
inline constexpr std::string_view kMemoryPrefix = "mem/";

struct RiviruError {
  enum class Kind { InvalidSlug, InvalidBody, InvalidEnvelope, DecryptFailed, EncryptFailed, BodyTooLarge, SignFailed };
  Kind kind = Kind::InvalidBody;
  std::string text;      // the message of the variants that carry one
  std::size_t size = 0;  // BodyTooLarge: the body's size in bytes

  static RiviruError invalid_slug(std::string text);
  static RiviruError invalid_body(std::string text);
  static RiviruError invalid_envelope(std::string text);
  static RiviruError decrypt_failed();
  static RiviruError encrypt_failed(std::string text);
  static RiviruError body_too_large(std::size_t size);
  static RiviruError sign_failed(std::string text);

  std::string message() const;
  bool operator==(const RiviruError&) const = default;
};

template <typename T>
using Result = vorn::Result<T, RiviruError>;

// The core record: the agent's profile text.
struct CoreRecord {
  std::string profile;
  bool operator==(const CoreRecord&) const = default;
};

// A named memory; an absent value is a tombstone.
struct MemoryRecord {
  std::string slug;  // "mem/..."
  std::optional<std::string> value;
  bool operator==(const MemoryRecord&) const = default;
};

// The plaintext of a record.
struct Body {
  std::variant<CoreRecord, MemoryRecord> record;

  static Body core(std::string profile) { return Body{CoreRecord{std::move(profile)}}; }
  static Body memory(std::string slug, std::optional<std::string> value) {
    return Body{MemoryRecord{std::move(slug), std::move(value)}};
  }

  bool is_core() const { return std::holds_alternative<CoreRecord>(record); }
  const CoreRecord* as_core() const { return std::get_if<CoreRecord>(&record); }
  const MemoryRecord* as_memory() const { return std::get_if<MemoryRecord>(&record); }
  // "core" for the core record.
  std::string_view slug() const;

  // {"slug":"core","profile":...} or {"slug":...,"value":... or null},
  // members in that order, no whitespace.
  std::string to_json_bytes() const;
  // Strict: one object, no duplicate members, nothing but whitespace after
  // it, a valid slug, the member of its shape; other members are ignored.
  [[nodiscard]] static Result<Body> from_json_bytes(std::string_view bytes);

  bool operator==(const Body&) const = default;
};

// Appends s as a JSON string: \" \\ \b \f \n \r \t, \u00XX for the other
// control characters, everything else (including "/" and non-ASCII) as is.
void write_json_string(std::string& out, std::string_view s);

// "core", or "mem/" and "/"-separated segments of 1..64 bytes of [a-z0-9_-]
// starting with [a-z0-9]; at most 255 bytes in all.
[[nodiscard]] Result<void> validate_slug(std::string_view slug);
// Puts "mem/" in front of a text that is neither "core" nor under "mem/",
// then validates.
[[nodiscard]] Result<std::string> normalize_slug(std::string_view slug);

// The NIP-44 v2 conversation key; the same for (agent secret, owner public)
// and (owner secret, agent public).
platform::nostr::nip44::ConversationKey conversation_key(const platform::nostr::SecretKey& secret,
                                                         const platform::nostr::PublicKey& peer);
// 64 lowercase hex: HMAC-SHA-256(key, "agent-memory/v1/d-tag" || 0x00 || slug).
std::string d_tag(const platform::nostr::nip44::ConversationKey& key, std::string_view slug);

// now, or one past the current version's created_at when now is not later
// (saturating).
std::uint64_t monotonic_created_at(std::uint64_t now, std::optional<std::uint64_t> current_created_at);

// The signed kind-30174 event: content the NIP-44 v2 ciphertext of the body
// for the owner, tags ["d", d_tag] then ["p", owner hex]. A body no reader
// could open again (an invalid slug, a memory record under "core", text that
// is not UTF-8) is refused.
[[nodiscard]] Result<platform::nostr::Event> build_event(const platform::nostr::SecretKey& agent,
                                                         const platform::nostr::PublicKey& owner, const Body& body,
                                                         std::uint64_t created_at);

// Checks the envelope (kind, author, one "d" and one "p" tag, the id and
// signature), decrypts with reader_secret and other_party, reads the body and
// checks that its slug derives the "d" tag. The agent reads with its secret
// and the owner's key; the owner the other way round.
[[nodiscard]] Result<Body> validate_and_decrypt(const platform::nostr::Event& event,
                                                const platform::nostr::PublicKey& expected_agent,
                                                const platform::nostr::PublicKey& expected_owner,
                                                const platform::nostr::SecretKey& reader_secret,
                                                const platform::nostr::PublicKey& other_party);
// The same with the conversation key already derived: a reader of many
// records of one pair derives it once.
[[nodiscard]] Result<Body> validate_and_decrypt(const platform::nostr::Event& event,
                                                const platform::nostr::PublicKey& expected_agent,
                                                const platform::nostr::PublicKey& expected_owner,
                                                const platform::nostr::nip44::ConversationKey& key);

// The version with the greatest created_at; of equal ones the one whose id
// in lowercase hex sorts first. Nothing for an empty list.
std::optional<platform::nostr::Event> select_head(std::span<const platform::nostr::Event> versions);
// Whether `version` is the head rather than `head`, by that same rule.
bool supersedes(const platform::nostr::Event& version, const platform::nostr::Event& head);

// One entry of a list of records.
struct Listing {
  std::string slug;
  std::string event_id;
  std::uint64_t created_at = 0;

  // {"slug":...,"event_id":...,"created_at":...} in that order.
  std::string to_json() const;
  platform::json::OrderedJson to_json_value() const;

  bool operator==(const Listing&) const = default;
};

}  // namespace vorn::core::riviru
