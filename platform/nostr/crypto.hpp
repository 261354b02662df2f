#pragma once
// The hash, MAC and random primitives of the Nostr layer (OpenSSL 3).

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::platform::nostr {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lowercase hex

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// OS random source; false when it failed (out is then wiped).
bool random_bytes(std::span<std::uint8_t> out);

// Constant-time comparison of equal-length buffers (false when lengths differ).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Wipes a buffer in a way the compiler does not remove (OPENSSL_cleanse).
void secure_wipe(std::span<std::uint8_t> buffer);
// The same for a text that held a secret: every byte of its storage (also
// past the end, where a shortened text leaves old bytes), then it is cleared.
void secure_wipe(std::string& text);

}  // namespace vorn::platform::nostr
