// Secret values: wiping the parser's copies, overwriting them in the
// caller's argument block, and keeping them and secret-shaped words out of
// messages and help pages.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/args/internal.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/held/registry.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::args {

namespace {

constexpr std::string_view kRedacted = "[redacted]";

void scrub_level(const Matches& matches, std::span<char*> words) {
  for (const MatchedArg& arg : matches.all()) {
    if (!arg.secret || arg.source != ValueSource::command_line) continue;
    for (const std::string& value : arg.values) {
      if (value.empty()) continue;
      for (char* word : words) {
        if (word == nullptr) continue;
        const std::size_t length = std::strlen(word);
        // Every place the value stands in the word: the whole word, or the
        // part after "--name=" or "-k".
        for (char* at = word; (at = static_cast<char*>(memmem(at, length - static_cast<std::size_t>(at - word),
                                                              value.data(), value.size()))) != nullptr;
             at += value.size()) {
          std::memset(at, '0', value.size());
        }
      }
    }
  }
  if (const Matches* sub = matches.subcommand()) scrub_level(*sub, words);
}

}  // namespace

void wipe_secret_values(std::vector<MatchedArg>& args) noexcept {
  for (MatchedArg& arg : args)
    if (arg.secret) secret::secure_wipe(arg.values);
}

void scrub_secrets(const Matches& matches, std::span<char*> words) { scrub_level(matches, words); }

void scrub_secret_shaped_words(std::span<char*> words) {
  for (char* word : words) {
    if (word == nullptr) continue;
    const std::string_view text(word);
    const std::size_t eq = text.find('=');
    const std::size_t from = eq == std::string_view::npos ? 0 : eq + 1;
    if (encoding::looks_like_secret_key(text.substr(from))) std::memset(word + from, '0', text.size() - from);
  }
}

std::string shown_word(std::string_view word) {
  if (encoding::looks_like_secret_key(word)) return std::string(kRedacted);
  return text::to_valid_utf8(word);
}

std::string shown_value(const detail::ArgData& arg, std::string_view value) {
  if (arg.secret) return std::string(kRedacted);
  return shown_word(value);
}

std::string shown_env_value(std::string_view value) {
  std::string kept(value);
  // "scheme://user:password@host/...": the user information ends at the
  // last "@" before the authority ends.
  if (const auto scheme_end = kept.find("://"); scheme_end != std::string::npos) {
    const std::size_t authority = scheme_end + 3;
    const std::size_t authority_end = std::min(kept.find_first_of("/?#", authority), kept.size());
    const std::size_t at = kept.rfind('@', authority_end == 0 ? 0 : authority_end - 1);
    if (at != std::string::npos && at >= authority) kept.erase(authority, at + 1 - authority);
    // A token often rides in the query, or in the fragment: neither is
    // shown, only that it is there.
    const std::size_t fragment = kept.find('#', authority);
    std::size_t query = kept.find('?', authority);
    if (query > fragment) query = std::string::npos;  // a "?" inside the fragment
    const std::size_t cut = std::min(query, fragment);
    if (cut != std::string::npos) kept.erase(cut);
    // A path segment that reads as a token is not shown either.
    kept = held::shown_url(kept);
    if (cut != std::string::npos) {
      if (query != std::string::npos) kept += "?\xE2\x80\xA6";
      if (fragment != std::string::npos) kept += "#\xE2\x80\xA6";
    }
  }
  const std::string valid = text::to_valid_utf8(kept);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto u = static_cast<unsigned char>(valid[i]);
    char escaped[12];
    if (u < 0x20 || u == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", u);
      out += escaped;
    } else if (u == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xa0) {
      // U+0080 to U+009F, the C1 controls (CSI among them).
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned char>(valid[i + 1]));
      out += escaped;
      ++i;
    } else {
      out += valid[i];
    }
  }
  return out;
}

}  // namespace vorn::platform::args
