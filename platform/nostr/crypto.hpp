#pragma once
// The hash, MAC and random primitives of the Nostr layer.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/secret/secret.hpp"

namespace vorn::platform::nostr {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
Digest sha256(std::string_view data);
std::string sha256_hex(std::string_view data);  // 64 lowercase hex
namespace detail {
// sha256 without the CPU's SHA instructions, as on a CPU that has none.
Digest sha256_portable(std::span<const std::uint8_t> data);
}  // namespace detail

Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
// HMAC-SHA256 of the parts' concatenation.
Digest hmac_sha256(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts);

// OS random source; false when it failed (out is then wiped).
bool random_bytes(std::span<std::uint8_t> out);

// Constant-time comparison of equal-length buffers (false when lengths differ).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// The one wipe of the tree, for buffers, strings and vectors.
using secret::secure_wipe;

}  // namespace vorn::platform::nostr
