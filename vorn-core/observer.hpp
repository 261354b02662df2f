#pragma once
// Owner-only payloads: a JSON object encrypted with NIP-44 v2 from the
// agent's key to the owner's (observer frames, kind 24200; owner control
// frames; the turn metric, kind 44200).

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"

namespace vorn::core {

inline constexpr std::size_t kMaxObserverPlaintextBytes = 65535;
// Length bounds of a NIP-44 v2 payload in Base64.
inline constexpr std::size_t kMinNip44PayloadLen = 132;
inline constexpr std::size_t kMaxNip44PayloadLen = 87472;

struct ObserverPayloadError {
  enum class Kind { Nip44, Json, BadCiphertextLength, PlaintextTooLarge, InvalidPayloadField };
  Kind kind = Kind::Json;
  std::string text;      // Nip44, Json, InvalidPayloadField
  std::size_t size = 0;  // BadCiphertextLength: the content length; PlaintextTooLarge: the plaintext length

  static ObserverPayloadError nip44(std::string text);
  static ObserverPayloadError json(std::string text);
  static ObserverPayloadError bad_ciphertext_length(std::size_t len);
  static ObserverPayloadError plaintext_too_large(std::size_t len);
  static ObserverPayloadError invalid_payload_field(std::string text);

  std::string message() const;
  bool operator==(const ObserverPayloadError&) const = default;
};

// The payload written as compact JSON, refused from 65536 bytes on (not
// cut), encrypted from sender to recipient with a fresh nonce. The
// plaintext is wiped in every case.
[[nodiscard]] vorn::Result<std::string, ObserverPayloadError> encrypt_observer_payload(
    const platform::nostr::SecretKey& sender, const platform::nostr::PublicKey& recipient,
    const platform::json::Json& payload);
[[nodiscard]] vorn::Result<std::string, ObserverPayloadError> encrypt_observer_payload(
    const platform::nostr::SecretKey& sender, const platform::nostr::PublicKey& recipient,
    const platform::json::OrderedJson& payload);
// For payloads serialised by their producer: json_text is taken over and
// wiped.
[[nodiscard]] vorn::Result<std::string, ObserverPayloadError> encrypt_observer_json(
    const platform::nostr::SecretKey& sender, const platform::nostr::PublicKey& recipient, std::string&& json_text);

// Length between 132 and 87472 bytes, both included.
bool content_looks_like_nip44(std::string_view content);

// Decrypts the event's content with the recipient's secret and the author's
// key; the plaintext must be UTF-8 JSON of at most 65535 bytes, and is
// wiped whatever the outcome.
[[nodiscard]] vorn::Result<platform::json::Json, ObserverPayloadError> decrypt_observer_payload(
    const platform::nostr::SecretKey& recipient, const platform::nostr::Event& event);

}  // namespace vorn::core
