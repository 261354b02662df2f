#pragma once
// Readers the E2B and Modal connectors share for their "provider_config":
// the scan that refuses credential-looking keys (their credentials come only
// from the environment), and the text and number readers with their
// refusal texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.hpp"

namespace vorn::sandbox_connector {

// The first key, in ascending byte order, one of whose words is "key",
// "token", "secret", "password" or "credential". Words are split at every
// character that is not an ASCII letter or digit and where a lower-case
// letter is followed by a capital ("apiKey", "e2bApiKey" and "access-token"
// match; "APIKEY", "keys" and "e2bapikey" do not). Nothing for a value that
// is not an object.
std::optional<std::string> credential_like_key(const platform::json::Json& config);

// Absent or null: nothing; a string: trimmed, nothing when empty; anything
// else: "provider_config.<key> must be a string, got <compact JSON>".
[[nodiscard]] std::expected<std::optional<std::string>, std::string> optional_string(
    const platform::json::Json& config, std::string_view key);

// Absent or null: nothing; a non-negative JSON integer: its value; anything
// else (negative, fraction, exponent, text, boolean): "provider_config.<key>
// must be a non-negative integer".
[[nodiscard]] std::expected<std::optional<std::uint64_t>, std::string> optional_u64(
    const platform::json::Json& config, std::string_view key);

}  // namespace vorn::sandbox_connector
