/*
 * Blanks out code in a message text and collects the public keys and "@" names it mentions. The
 * three public functions are independent and keep no state: callers who want mentions inside code
 * ignored must run strip_code_regions first and pass its result to the extractors. Both extractors
 * scan from left to right and drop repeats, so results come in order of first appearance.
 * Character tests are ASCII only, so bytes of other UTF-8 characters are neither name characters
 * nor white space.
 */
#include "vorn-sdk/mentions.hpp"

#include <algorithm>
#include <unordered_set>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::sdk::mentions {

namespace {

namespace ascii = vorn::platform::text::ascii;

// The full stop counts both as a name character and as a name end. After a known name it ends the
// match, so "@kim." gives "kim"; in the plain run it is kept, so "@sam." gives "sam.".
bool is_name_char(char c) { return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_'; }
bool is_name_end(char c) {
  if (ascii::is_white_space(c)) return true;
  switch (c) {
    case '!':
    case ')':
    case ',':
    case '.':
    case ':':
    case ';':
    case '?':
    case ']':
    case '}':
      return true;
    default:
      return false;
  }
}

// True when only ASCII whitespace lies between the start of pos's line and pos.
bool only_ws_before_on_line(std::string_view text, std::size_t pos) {
  while (pos > 0) {
    char c = text[pos - 1];
    if (c == '\n') return true;
    if (!ascii::is_white_space(c)) return false;
    --pos;
  }
  return true;
}

// The end (exclusive) of the fenced block opened at `open`: after the line
// feed of the closing line, or the end of the text.
std::size_t fenced_block_end(std::string_view text, std::size_t open) {
  // The rest of the opening line is skipped, so backquotes on that line cannot close the block.
  std::size_t first_eol = text.find('\n', open + 3);
  if (first_eol == std::string_view::npos) return text.size();
  std::size_t search = first_eol + 1;
  while (true) {
    std::size_t close = text.find("```", search);
    if (close == std::string_view::npos) return text.size();
    // Backquotes with other text before them on their line do not close the block; the search goes
    // on after them.
    if (only_ws_before_on_line(text, close)) {
      std::size_t eol = text.find('\n', close + 3);
      return eol == std::string_view::npos ? text.size() : eol + 1;
    }
    search = close + 3;
  }
}

}  // namespace

std::string strip_code_regions(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '`') {
      out.push_back(c);
      ++i;
      continue;
    }
    // This test must come before the inline one, which would take the first two backquotes of a
    // fence for an empty span.
    if (text.substr(i, 3) == "```" && only_ws_before_on_line(text, i)) {
      out.push_back(' ');
      i = fenced_block_end(text, i);
      continue;
    }
    // A span must close on its own line. If the next backquote lies beyond a line feed, only the
    // opening one is copied, and the later one may still open a span of its own.
    std::size_t close = text.find('`', i + 1);
    if (close != std::string_view::npos && text.substr(i + 1, close - i - 1).find('\n') == std::string_view::npos) {
      out.push_back(' ');
      i = close + 1;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::vector<std::string> extract_nostr_uris(std::string_view text) {
  static constexpr std::string_view kPrefix = "nostr:npub1";
  static constexpr std::size_t kSchemeLen = 6;  // "nostr:"
  static constexpr std::size_t kNpubLen = 63;   // "npub1" and 58 further characters
  std::vector<std::string> keys;
  std::size_t from = 0;
  while (true) {
    std::size_t at = text.find(kPrefix, from);
    if (at == std::string_view::npos) break;
    // Resuming right after the prefix, not after the whole candidate, lets a good reference be
    // found inside a failed one.
    from = at + kPrefix.size();
    std::size_t start = at + kSchemeLen;
    // start cannot exceed text.size(), because the prefix was found there, so the unsigned
    // subtraction does not wrap.
    if (text.size() - start < kNpubLen) continue;
    std::string_view candidate = text.substr(start, kNpubLen);
    if (!std::all_of(candidate.begin(), candidate.end(), ascii::is_alnum)) continue;
    // Lower-casing first lets a key with upper-case letters decode, although the prefix itself is
    // matched exactly.
    auto key = platform::encoding::decode_npub(ascii::to_lower(candidate));
    if (!key) continue;
    std::string hex = platform::encoding::hex_encode(*key);
    if (std::find(keys.begin(), keys.end(), hex) == keys.end()) keys.push_back(std::move(hex));
  }
  return keys;
}

std::vector<std::string> extract_at_mentions_with_known(std::string_view text,
                                                        const std::vector<std::string>& known_names) {
  std::vector<std::string> found;
  if (text.empty() || text.find('@') == std::string_view::npos) return found;

  std::vector<std::string_view> names;
  // all_of is true for an empty range, so empty names are dropped along with blank ones; an empty
  // name would otherwise be a prefix of whatever follows an "@". The views point into known_names,
  // which outlives them.
  for (const auto& n : known_names)
    if (!std::all_of(n.begin(), n.end(), ascii::is_white_space)) names.emplace_back(n);
  // With longer names first, "@kim lee" matches "Kim Lee" before "Kim" is tried.
  std::stable_sort(names.begin(), names.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });

  std::unordered_set<std::string> seen;
  auto add = [&](std::string mention) {
    if (seen.insert(mention).second) found.push_back(std::move(mention));
  };

  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    // An "@" counts only at the start of the text or after ASCII white space, which rules out mail
    // addresses and "(@kim)".
    if (at > 0 && !ascii::is_white_space(text[at - 1])) continue;
    std::string_view rest = text.substr(at + 1);
    if (rest.empty()) continue;

    bool matched = false;
    for (std::string_view name : names) {
      if (!ascii::istarts_with(rest, name)) continue;
      // Without this check "@kimono" would match the known name "kim"; here it goes on to the
      // plain run and gives "kimono".
      if (rest.size() > name.size() && !is_name_end(rest[name.size()])) continue;
      add(ascii::to_lower(name));
      matched = true;
      break;
    }
    if (matched) continue;

    std::size_t run = 0;
    while (run < rest.size() && is_name_char(rest[run])) ++run;
    if (run > 0) add(ascii::to_lower(rest.substr(0, run)));
  }
  return found;
}

}  // namespace vorn::sdk::mentions
