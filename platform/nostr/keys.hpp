#pragma once
// secp256k1 keys as Nostr uses them: a 32-byte secret scalar and its x-only
// (BIP-340) public key. A SecretKey never prints itself and wipes its bytes;
// key errors never contain the secret.

#include <array>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::platform::nostr {

struct KeyError {
  std::string text;
  const std::string& message() const { return text; }
};

// Always a valid x-only point on the curve.
class PublicKey {
 public:
  // 64 hex characters (either case) or "npub1..."; surrounding ASCII
  // whitespace is ignored.
  [[nodiscard]] static vorn::Result<PublicKey, KeyError> parse(std::string_view text);
  [[nodiscard]] static vorn::Result<PublicKey, KeyError> from_hex(std::string_view hex);
  [[nodiscard]] static vorn::Result<PublicKey, KeyError> from_npub(std::string_view npub);
  [[nodiscard]] static vorn::Result<PublicKey, KeyError> from_bytes(std::span<const std::uint8_t, 32> bytes);
  // True when the 32 bytes are the x coordinate of a curve point.
  static bool is_valid(std::span<const std::uint8_t, 32> bytes);

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }
  std::string to_hex() const;  // 64 lowercase hex
  std::string to_npub() const;

  bool operator==(const PublicKey&) const = default;

 private:
  PublicKey() = default;
  friend class SecretKey;
  std::array<std::uint8_t, 32> bytes_{};
};

// Owns a valid secret scalar (1 .. n-1) and the key pair derived from it.
// Copies are allowed (each copy is wiped on its own); a moved-from key is
// wiped and must not be used.
class SecretKey {
 public:
  // 64 hex characters (either case) or "nsec1...", exactly: surrounding
  // white space makes the text invalid.
  [[nodiscard]] static vorn::Result<SecretKey, KeyError> parse(std::string_view text);
  [[nodiscard]] static vorn::Result<SecretKey, KeyError> from_hex(std::string_view hex);
  [[nodiscard]] static vorn::Result<SecretKey, KeyError> from_nsec(std::string_view nsec);
  [[nodiscard]] static vorn::Result<SecretKey, KeyError> from_bytes(std::span<const std::uint8_t, 32> bytes);
  // From the OS random source (OpenSSL RAND_priv_bytes).
  [[nodiscard]] static vorn::Result<SecretKey, KeyError> generate();

  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  ~SecretKey();

  const PublicKey& public_key() const { return public_key_; }
  std::string to_hex() const;
  std::string to_nsec() const;

  // For the crypto code of this library and its callers that need the raw
  // scalar; do not copy it anywhere that is not wiped.
  std::span<const std::uint8_t, 32> secret_bytes() const { return secret_; }
  // The libsecp256k1 key pair (secp256k1_keypair, 96 bytes).
  const std::array<unsigned char, 96>& keypair_bytes() const { return keypair_; }

  bool operator==(const SecretKey& other) const;

  // Printing a secret is always a mistake; GoogleTest gets a redacted form.
  friend std::ostream& operator<<(std::ostream&, const SecretKey&) = delete;
  friend void PrintTo(const SecretKey& key, std::ostream* os);

 private:
  SecretKey() = default;
  void wipe() noexcept;
  std::array<std::uint8_t, 32> secret_{};
  std::array<unsigned char, 96> keypair_{};
  PublicKey public_key_;
};

}  // namespace vorn::platform::nostr
