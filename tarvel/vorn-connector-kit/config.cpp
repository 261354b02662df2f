#include "tarvel/vorn-connector-kit/config.hpp"

#include <array>

#include "platform/json/json.hpp"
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

std::expected<std::optional<std::string>, std::string> optional_string(const json::Json& config,
                                                                       std::string_view key) {
  if (!config.is_object()) return std::optional<std::string>{};
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return std::unexpected("provider_config." + std::string(key) + " must be a string, got " + json::dump(*it));
  const std::string_view trimmed = text::trim(it->get_ref<const std::string&>());
  if (trimmed.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(trimmed)};
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const json::Json& config,
                                                                      std::string_view key) {
  if (!config.is_object()) return std::optional<std::uint64_t>{};
  auto it = config.find(key);
  if (it == config.end() || it->is_null()) return std::optional<std::uint64_t>{};
  if (it->is_number_unsigned()) return std::optional<std::uint64_t>{it->get<std::uint64_t>()};
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return std::optional<std::uint64_t>{static_cast<std::uint64_t>(it->get<std::int64_t>())};
  return std::unexpected("provider_config." + std::string(key) + " must be a non-negative integer");
}

}  // namespace vorn::sandbox_connector
