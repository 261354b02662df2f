#pragma once
// Fixed keys for the unit tests of this library.

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/nostr/keys.hpp"

namespace vorn::core::testing {

inline platform::nostr::SecretKey key_from_hex(const std::string& hex) {
  auto key = platform::nostr::SecretKey::from_hex(hex);
  if (!key) std::abort();
  return *key;
}

inline platform::nostr::SecretKey agent_key() {
  return key_from_hex("7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a");
}
inline platform::nostr::SecretKey owner_key() {
  return key_from_hex("c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add");
}
inline platform::nostr::SecretKey stranger_key() {
  return key_from_hex("0000000000000000000000000000000000000000000000000000000000000003");
}

// 64 hex characters that are no x coordinate of a curve point.
inline std::string off_curve_hex() {
  for (unsigned x = 1;; ++x) {
    std::array<std::uint8_t, 32> bytes{};
    bytes[31] = static_cast<std::uint8_t>(x);
    if (!platform::nostr::PublicKey::is_valid(bytes)) {
      static constexpr char kHex[] = "0123456789abcdef";
      return std::string(62, '0') + kHex[x >> 4] + kHex[x & 0xf];
    }
  }
}

}  // namespace vorn::core::testing
