#pragma once
// What a deploy derives before it touches a substrate: the agent's public
// key from its secret key, and the deploy's generation.

#include <expected>
#include <string>
#include <string_view>

namespace vorn::sandbox_connector {

// The x-only public key of "private_key_nsec" (trimmed) as 64 lowercase hex
// digits. Failure: "private_key_nsec is not a decodable nsec1 key".
[[nodiscard]] std::expected<std::string, std::string> agent_public_key_hex(std::string_view private_key_nsec);

// A fresh random 32-bit number as exactly 8 lowercase hex digits.
std::string new_generation();

}  // namespace vorn::sandbox_connector
