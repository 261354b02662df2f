#pragma once
// Readers the E2B and Modal connectors share for their "provider_config":
// the scan that refuses credential-looking keys (their credentials come only
// from the environment), the text and number readers with their refusal
// texts, the harness's inactivity setting, and the pieces of their schemas.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"

namespace vorn::sandbox_connector {

// The first key, in ascending byte order, one of whose words is "key",
// "token", "secret", "password" or "credential". Words are split at every
// character that is not an ASCII letter or digit and where a lower-case
// letter is followed by a capital ("apiKey", "e2bApiKey" and "access-token"
// match; "APIKEY", "keys" and "e2bapikey" do not). Nothing for a value that
// is not an object.
std::optional<std::string> credential_like_key(const platform::json::Json& config);

// The refusal of a configuration with a credential-like key: "provider_config
// key "<key>" (quoted) looks like a credential; <provider> credentials must come from
// the ambient <variables>, never from provider configuration". Nothing when
// there is none.
std::optional<std::string> credential_refusal(const platform::json::Json& config, std::string_view provider,
                                              std::string_view variables);

// Absent or null: nothing; a string: trimmed, nothing when empty; anything
// else: "provider_config.<key> must be a string, got <compact JSON>".
[[nodiscard]] vorn::Result<std::optional<std::string>, std::string> optional_string(const platform::json::Json& config,
                                                                                    std::string_view key);

// optional_string into a setting: a text replaces what `setting` holds (its
// default), nothing leaves it as it is, or, for an optional setting, sets
// it to nothing.
[[nodiscard]] vorn::Result<void, std::string> read_string(const platform::json::Json& config, std::string_view key,
                                                          std::string& setting);
[[nodiscard]] vorn::Result<void, std::string> read_string(const platform::json::Json& config, std::string_view key,
                                                          std::optional<std::string>& setting);
// optional_string, where nothing is refused with `missing` as the text.
[[nodiscard]] vorn::Result<std::string, std::string> required_string(const platform::json::Json& config,
                                                                     std::string_view key, std::string_view missing);

// Absent or null: nothing; a non-negative JSON integer: its value; anything
// else (negative, fraction, exponent, text, boolean): "provider_config.<key>
// must be a non-negative integer".
[[nodiscard]] vorn::Result<std::optional<std::uint64_t>, std::string> optional_u64(const platform::json::Json& config,
                                                                                   std::string_view key);

inline constexpr std::uint64_t kDefaultInactivitySeconds = 7200;

// "inactivity_seconds", read by optional_u64: kDefaultInactivitySeconds when
// absent or null; 0 (indefinite) is refused with "provider_config.
// inactivity_seconds: 0 (indefinite) is refused — remote agents bound their
// own lifetime".
[[nodiscard]] vorn::Result<std::uint64_t, std::string> inactivity_seconds(const platform::json::Json& config);

// A property of a configuration schema: {"type", "description"}.
platform::json::Json schema_property(const char* type, const char* description);
// The "inactivity_seconds" property, with its default.
platform::json::Json inactivity_schema_property();

}  // namespace vorn::sandbox_connector
