#include "tarvel/vorn-connector-kit/config.hpp"

#include <array>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::sandbox_connector {

namespace json = vorn::platform::json;
namespace text = vorn::platform::text;
namespace ascii = vorn::platform::text::ascii;

namespace {

bool has_credential_word(std::string_view key) {
  static constexpr std::array<std::string_view, 5> kWords{"key", "token", "secret", "password", "credential"};
  std::string words;
  bool after_lower = false;
  for (char c : key) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool lower = c >= 'a' && c <= 'z';
    if (upper) {
      if (after_lower) words += ' ';
      words += static_cast<char>(c - 'A' + 'a');
    } else if (lower || ascii::is_digit(c)) {
      words += c;
    } else {
      words += ' ';
    }
    after_lower = lower;
  }
  std::size_t start = 0;
  while (start <= words.size()) {
    std::size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    const std::string_view piece(words.data() + start, end - start);
    for (auto w : kWords)
      if (piece == w) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::optional<std::string> credential_like_key(const json::Json& config) {
  if (!config.is_object()) return std::nullopt;
  for (const auto& [key, value] : config.items()) {
    if (has_credential_word(key)) return key;
  }
  return std::nullopt;
}

std::optional<std::string> credential_refusal(const json::Json& config, std::string_view provider,
                                              std::string_view variables) {
  const auto key = credential_like_key(config);
  if (!key) return std::nullopt;
  return "provider_config key " + text::quoted(*key) + " looks like a credential; " + std::string(provider) +
         " credentials must come from the ambient " + std::string(variables) + ", never from provider configuration";
}

vorn::Result<std::optional<std::string>, std::string> optional_string(const json::Json& config, std::string_view key) {
  if (!config.is_object()) return std::optional<std::string>{};
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected("provider_config." + std::string(key) + " must be a string, got " + json::dump(*it));
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

vorn::Result<void, std::string> read_string(const json::Json& config, std::string_view key, std::string& setting) {
  auto v = optional_string(config, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v) setting = std::move(**v);
  return {};
}

vorn::Result<void, std::string> read_string(const json::Json& config, std::string_view key,
                                            std::optional<std::string>& setting) {
  auto v = optional_string(config, key);
  if (!v) return std::unexpected(std::move(v.error()));
  setting = std::move(*v);
  return {};
}

vorn::Result<std::string, std::string> required_string(const json::Json& config, std::string_view key,
                                                       std::string_view missing) {
  auto v = optional_string(config, key);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return std::unexpected(std::string(missing));
  return std::move(**v);
}

vorn::Result<std::optional<std::uint64_t>, std::string> optional_u64(const json::Json& config, std::string_view key) {
  if (!config.is_object()) return std::optional<std::uint64_t>{};
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::optional<std::uint64_t>{};
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>{it->get<std::uint64_t>()};
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(it->get<std::int64_t>())};
  return std::unexpected("provider_config." + std::string(key) + " must be a non-negative integer");
}

vorn::Result<std::uint64_t, std::string> inactivity_seconds(const json::Json& config) {
  auto inactivity = optional_u64(config, "inactivity_seconds");
  if (!inactivity) return std::unexpected(std::move(inactivity.error()));
  if (*inactivity == 0u) {
    return std::unexpected(
        "provider_config.inactivity_seconds: 0 (indefinite) is refused \u2014 remote agents bound their own lifetime");
  }
  return inactivity->value_or(kDefaultInactivitySeconds);
}

json::Json schema_property(const char* type, const char* description) {
  return json::Json{{"type", type}, {"description", description}};
}

json::Json inactivity_schema_property() {
  json::Json property = schema_property("integer", "Harness self-exit after this many idle seconds (0 is refused)");
  property["default"] = kDefaultInactivitySeconds;
  return property;
}

}  // namespace vorn::sandbox_connector
