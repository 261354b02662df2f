#pragma once
// NIP-44 version 2 encrypted payloads: secp256k1 ECDH + HKDF conversation
// key, ChaCha20, HMAC-SHA256, padded plaintext, Base64 payload.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::nostr::nip44 {

struct Nip44Error {
  std::string text;
  const std::string& message() const { return text; }
};

inline constexpr std::size_t kMinPlaintextSize = 1;
inline constexpr std::size_t kMaxPlaintextSize = 65535;

// The 32-byte conversation key shared by two parties; wiped on destruction.
class ConversationKey {
 public:
  static ConversationKey from_bytes(std::span<const std::uint8_t, 32> bytes);
  ConversationKey(const ConversationKey& other);
  ConversationKey& operator=(const ConversationKey& other);
  ~ConversationKey();
  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  bool operator==(const ConversationKey&) const = default;
  friend void PrintTo(const ConversationKey& key, std::ostream* os);

 private:
  ConversationKey() = default;
  std::array<std::uint8_t, 32> bytes_{};
};

// Symmetric: conversation_key(a, B) == conversation_key(b, A).
[[nodiscard]] vorn::Result<ConversationKey, Nip44Error> conversation_key(const SecretKey& secret,
                                                                         const PublicKey& peer);

// Per-message keys derived from the conversation key and the 32-byte nonce.
struct MessageKeys {
  std::array<std::uint8_t, 32> chacha_key{};
  std::array<std::uint8_t, 12> chacha_nonce{};
  std::array<std::uint8_t, 32> hmac_key{};
  ~MessageKeys();
};
MessageKeys message_keys(const ConversationKey& key, std::span<const std::uint8_t, 32> nonce);

// Padded length of a plaintext of unpadded_len bytes (1 .. 65535).
std::size_t calc_padded_len(std::size_t unpadded_len);

// Plaintext of 1 .. 65535 bytes; the result is the Base64 payload.
[[nodiscard]] vorn::Result<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext);
// With a caller-chosen nonce: for tests against fixed vectors only.
[[nodiscard]] vorn::Result<std::string, Nip44Error> encrypt(const ConversationKey& key, std::string_view plaintext,
                                                            std::span<const std::uint8_t, 32> nonce);

[[nodiscard]] vorn::Result<std::string, Nip44Error> decrypt(const ConversationKey& key, std::string_view payload);

}  // namespace vorn::platform::nostr::nip44
