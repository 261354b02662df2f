#include "platform/nostr/keys.hpp"

#include <algorithm>
#include <cstring>
#include <ostream>

#include <openssl/crypto.h>
#include <secp256k1_extrakeys.h>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/secp.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::nostr {
namespace ascii = vorn::platform::text::ascii;
namespace enc = vorn::platform::encoding;

namespace {

std::string_view trim_ascii(std::string_view s) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Secret-key texts must not be echoed back, not even one character of them.
KeyError secret_text_error(const enc::EncodingError& e, std::string_view form) {
  using K = enc::EncodingErrorKind;
  std::string why;
  switch (e.kind) {
    case K::invalid_length:
      why = "wrong length";
      break;
    case K::invalid_character:
      why = "invalid character";
      break;
    case K::mixed_case:
      why = "mixed case";
      break;
    case K::bad_checksum:
      why = "bad checksum";
      break;
    case K::wrong_prefix:
      why = e.text;
      break;  // names prefixes only
    case K::invalid_padding:
      why = "invalid padding";
      break;
    default:
      why = "malformed";
      break;
  }
  return {"invalid secret key (" + std::string(form) + "): " + why};
}

}  // namespace

// ---- PublicKey ----

bool PublicKey::is_valid(std::span<const std::uint8_t, 32> bytes) {
  secp256k1_xonly_pubkey pk;
  return detail::parse_xonly_cached(bytes, pk);
}

vorn::Result<PublicKey, KeyError> PublicKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  if (!is_valid(bytes)) return std::unexpected(KeyError{"invalid public key: not a point on the curve"});
  PublicKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

vorn::Result<PublicKey, KeyError> PublicKey::from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> bytes;
  if (auto r = enc::hex_decode_into(hex, bytes); !r)
    return std::unexpected(KeyError{"invalid public key: " + r.error().text});
  return from_bytes(bytes);
}

vorn::Result<PublicKey, KeyError> PublicKey::from_npub(std::string_view npub) {
  auto bytes = enc::decode_npub(npub);
  if (!bytes) return std::unexpected(KeyError{"invalid public key: " + bytes.error().text});
  return from_bytes(*bytes);
}

vorn::Result<PublicKey, KeyError> PublicKey::parse(std::string_view text) {
  text = trim_ascii(text);
  if (text.empty()) return std::unexpected(KeyError{"invalid public key: empty"});
  if (ascii::istarts_with(text, "npub1")) return from_npub(text);
  if (text.size() == 64) return from_hex(text);
  return std::unexpected(KeyError{"invalid public key: expected 64 hex characters or npub1..., got " +
                                  std::to_string(text.size()) + " characters"});
}

std::string PublicKey::to_hex() const { return enc::hex_encode(bytes_); }
std::string PublicKey::to_npub() const { return enc::encode_npub(bytes_); }

// ---- SecretKey ----

vorn::Result<SecretKey, KeyError> SecretKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  const secp256k1_context* ctx = detail::secp_context();
  if (secp256k1_ec_seckey_verify(ctx, bytes.data()) != 1)
    return std::unexpected(KeyError{"invalid secret key: out of range (zero or not below the curve order)"});
  SecretKey key;
  std::copy(bytes.begin(), bytes.end(), key.secret_.begin());
  secp256k1_keypair kp;
  if (secp256k1_keypair_create(ctx, &kp, key.secret_.data()) != 1) {
    secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(&kp), sizeof kp));
    return std::unexpected(KeyError{"invalid secret key: cannot derive a key pair"});
  }
  secp256k1_xonly_pubkey xonly;
  if (secp256k1_keypair_xonly_pub(ctx, &xonly, nullptr, &kp) != 1 ||
      secp256k1_xonly_pubkey_serialize(ctx, key.public_key_.bytes_.data(), &xonly) != 1) {
    secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(&kp), sizeof kp));
    return std::unexpected(KeyError{"invalid secret key: cannot derive the public key"});
  }
  static_assert(sizeof kp.data == 96);
  std::memcpy(key.keypair_.data(), kp.data, sizeof kp.data);
  secure_wipe(std::span(reinterpret_cast<std::uint8_t*>(&kp), sizeof kp));
  return key;
}

vorn::Result<SecretKey, KeyError> SecretKey::from_hex(std::string_view hex) {
  std::array<std::uint8_t, 32> bytes;
  if (auto r = enc::hex_decode_into(hex, bytes); !r) return std::unexpected(secret_text_error(r.error(), "hex"));
  auto key = from_bytes(bytes);
  secure_wipe(bytes);
  return key;
}

vorn::Result<SecretKey, KeyError> SecretKey::from_nsec(std::string_view nsec) {
  auto bytes = enc::decode_nsec(nsec);
  if (!bytes) return std::unexpected(secret_text_error(bytes.error(), "nsec"));
  auto key = from_bytes(*bytes);
  secure_wipe(*bytes);
  return key;
}

vorn::Result<SecretKey, KeyError> SecretKey::parse(std::string_view text) {
  // Taken exactly as given: a key with a blank around it is a wrong key.
  if (text.empty()) return std::unexpected(KeyError{"invalid secret key: empty"});
  if (ascii::istarts_with(text, "nsec1")) return from_nsec(text);
  if (text.size() == 64) return from_hex(text);
  if (ascii::istarts_with(text, "npub1"))
    return std::unexpected(
        KeyError{"invalid secret key: got a public key (npub), expected nsec1... or 64 hex characters"});
  return std::unexpected(KeyError{"invalid secret key: expected 64 hex characters or nsec1..., got " +
                                  std::to_string(text.size()) + " characters"});
}

vorn::Result<SecretKey, KeyError> SecretKey::generate() {
  std::array<std::uint8_t, 32> bytes;
  // A random 32-byte string is out of range with probability ~2^-128; retry anyway.
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (!random_bytes(bytes))
      return std::unexpected(KeyError{"cannot generate a secret key: the random source failed"});
    auto key = from_bytes(bytes);
    secure_wipe(bytes);
    if (key) return key;
  }
  return std::unexpected(KeyError{"cannot generate a secret key: no valid scalar drawn"});
}

SecretKey::SecretKey(const SecretKey& other)
    : secret_(other.secret_), keypair_(other.keypair_), public_key_(other.public_key_) {}

SecretKey& SecretKey::operator=(const SecretKey& other) {
  if (this != &other) {
    secret_ = other.secret_;
    keypair_ = other.keypair_;
    public_key_ = other.public_key_;
  }
  return *this;
}

SecretKey::SecretKey(SecretKey&& other) noexcept
    : secret_(other.secret_), keypair_(other.keypair_), public_key_(other.public_key_) {
  other.wipe();
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  if (this != &other) {
    secret_ = other.secret_;
    keypair_ = other.keypair_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

SecretKey::~SecretKey() { wipe(); }

void SecretKey::wipe() noexcept {
  secure_wipe(secret_);
  secure_wipe(keypair_);
}

std::string SecretKey::to_hex() const { return enc::hex_encode(secret_); }
std::string SecretKey::to_nsec() const { return enc::encode_nsec(secret_); }

bool SecretKey::operator==(const SecretKey& other) const { return constant_time_equal(secret_, other.secret_); }

void PrintTo(const SecretKey& key, std::ostream* os) {
  *os << "SecretKey(pubkey " << key.public_key().to_hex() << ", secret redacted)";
}

}  // namespace vorn::platform::nostr
