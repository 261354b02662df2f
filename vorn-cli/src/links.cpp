#include "vorn-cli/src/links.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "platform/encoding/hex.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"

namespace vorn::cli::links {

namespace {

namespace text = platform::text;
namespace ascii = platform::text::ascii;

bool is_unreserved(char c) { return ascii::is_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Escapes byte by byte, so a multi-byte character becomes several escapes: "a b" gives "a%20b",
// and "é" in UTF-8 gives "%C3%A9".
std::string encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      // Without the cast a byte from 0x80 up could be negative and index outside kHex.
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// application/x-www-form-urlencoded: "+" is a blank, valid percent escapes
// are resolved, anything else is kept; the bytes are then read as UTF-8
// with invalid sequences replaced.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && ascii::is_hex_digit(s[i + 1]) && ascii::is_hex_digit(s[i + 2])) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A.
      out += static_cast<char>(ascii::hex_value(s[i + 1]) * 16 + ascii::hex_value(s[i + 2]));
      // Steps over the two digits. The output is not scanned again, so "%2B" stays a plus sign and
      // does not turn into a blank.
      i += 2;
    } else {
      out += c;
    }
  }
  return text::to_valid_utf8(out);
}

// Where the path begins: after "scheme://authority", or after "scheme:"
// when there is no authority; npos without a scheme.
std::size_t path_start(std::string_view link) {
  const std::size_t colon = link.find(':');
  // A scheme needs at least one character and must start with a letter.
  if (colon == std::string_view::npos || colon == 0 || !ascii::is_alpha(link[0])) return std::string_view::npos;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = link[i];
    if (!ascii::is_alnum(c) && c != '+' && c != '-' && c != '.') return std::string_view::npos;
  }
  if (!link.substr(colon + 1).starts_with("//")) return colon + 1;
  return std::min(link.find_first_of("/?#", colon + 3), link.size());
}

// URL parsers of the web kind drop tabs and line breaks anywhere (a link
// pasted across lines), strip control characters and blanks at both ends,
// and accept characters in the path, query and fragment that RFC 3986
// forbids (a braced UUID, a blank), escaping them; do the same before the
// strict parse. The query is form-decoded afterwards, so escaping changes no
// parameter.
std::string prepare_lenient(std::string_view input) {
  std::string link;
  link.reserve(input.size());
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') link += c;
  // Trimmed after the line breaks are gone, so that blanks next to them are caught too.
  std::size_t begin = 0;
  std::size_t end = link.size();
  while (begin < end && static_cast<unsigned char>(link[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(link[end - 1]) <= 0x20) --end;
  link = link.substr(begin, end - begin);

  const std::size_t tail = path_start(link);
  // Without a scheme there is no tail to repair; the text goes on unchanged and the strict parse
  // decides.
  if (tail == std::string_view::npos) return link;
  // The percent sign is left out on purpose: it passes only as part of a valid escape, so "50%"
  // becomes "50%25" and decodes to "50%" again. The "#" has a branch of its own below.
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?";
  // Scheme and authority are copied as they are, so a forbidden character there is not repaired
  // and is left to the strict parse.
  std::string out = link.substr(0, tail);
  bool in_fragment = false;
  for (std::size_t i = tail; i < link.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(link[i]);
    const bool escape_ok =
        c == '%' && i + 2 < link.size() && ascii::is_hex_digit(link[i + 1]) && ascii::is_hex_digit(link[i + 2]);
    // Only the first "#" starts the fragment; a later one is escaped as "%23".
    if (c == '#' && !in_fragment) {
      in_fragment = true;
      out += '#';
    } else if (ascii::is_alnum(static_cast<char>(c)) || escape_ok ||
               (c != 0 && kAllowed.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

Result<MessageLink> refuse(std::string message) { return std::unexpected(CliError::user(std::move(message))); }

}  // namespace

// Encoding each value keeps it within its parameter: a d_tag of "a&b" is written "a%26b" and
// cannot start a new one.
std::string issue_link(std::string_view event_id, std::string_view owner, std::string_view d_tag) {
  return "vorn://issue?id=" + encode(event_id) + "&owner=" + encode(owner) + "&d=" + encode(d_tag);
}

std::string pull_request_link(std::string_view event_id, std::string_view owner, std::string_view d_tag) {
  return "vorn://pr?id=" + encode(event_id) + "&owner=" + encode(owner) + "&d=" + encode(d_tag);
}

std::string project_link(std::string_view owner, std::string_view d_tag) {
  return "vorn://project?owner=" + encode(owner) + "&d=" + encode(d_tag);
}

std::string repo_link(std::string_view owner, std::string_view d_tag) {
  return "vorn://repo?owner=" + encode(owner) + "&d=" + encode(d_tag);
}

// Allows 1 to 64 ASCII letters, digits, dots, underscores and hyphens, without a leading dot or
// two dots in a row: "v1.2_x" passes, ".git" and "a..b" do not.
bool is_linkable_dtag(std::string_view d_tag) {
  if (d_tag.empty() || d_tag.size() > 64) return false;
  if (d_tag.front() == '.' || d_tag.find("..") != std::string_view::npos) return false;
  return std::all_of(d_tag.begin(), d_tag.end(),
                     [](char c) { return ascii::is_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

// Lower-cases the ID, so that the same event always compares equal as text. The label only tells
// the user which parameter was wrong.
Result<std::string> canonical_event_id(std::string_view text, std::string_view label) {
  if (!platform::encoding::is_hex(text, 64))
    return std::unexpected(CliError::user("Vorn message link contains an invalid " + std::string(label) + " event ID"));
  return ascii::to_lower(text);
}

// Stops at the first problem, so the order of the checks decides which message the user sees.
Result<MessageLink> parse_message_link(std::string_view link) {
  const std::string escaped = prepare_lenient(text::trim(link));
  const auto parsed = boost::urls::parse_uri(escaped);
  if (!parsed) return refuse("invalid Vorn message link");
  const boost::urls::url_view& url = *parsed;

  const std::string_view path = url.encoded_path();
  const bool shape_ok = ascii::iequals(url.scheme(), "vorn") && url.has_authority() &&
                        url.encoded_host() == "message" && (path.empty() || path == "/") &&
                        url.encoded_user().empty() && url.encoded_password().empty() && !url.has_fragment();
  if (!shape_ok) return refuse("expected a vorn://message link without credentials or a fragment");

  std::optional<std::string> channel, id, thread;
  if (url.has_query()) {
    const std::string_view query = url.encoded_query();
    std::size_t start = 0;
    // For the last pair end is the query size, so start becomes size + 1 and the loop ends; an
    // empty query makes one pass and skips its empty pair.
    while (start <= query.size()) {
      std::size_t end = query.find('&', start);
      if (end == std::string_view::npos) end = query.size();
      const std::string_view pair = query.substr(start, end - start);
      start = end + 1;
      if (pair.empty()) continue;
      // Splits at the first "=", so later ones belong to the value. A name without "=" gets an
      // empty value, which the checks after the loop refuse. Decoding comes after splitting, so an
      // escaped "&" or "=" cannot act as a separator.
      const std::size_t eq = pair.find('=');
      const std::string name = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      std::optional<std::string>* slot = nullptr;
      if (name == "channel") {
        slot = &channel;
      } else if (name == "id") {
        slot = &id;
      } else if (name == "thread") {
        slot = &thread;
      } else {
        return refuse("Vorn message link contains an unsupported query parameter");
      }
      // A parameter counts as given even when its value was empty, so "id=&id=x" is a duplicate.
      if (slot->has_value()) return refuse("Vorn message link contains more than one " + name + " parameter");
      *slot = std::move(value);
    }
  }

  if (!channel || channel->empty()) return refuse("Vorn message link is missing channel");
  if (!id || id->empty()) return refuse("Vorn message link is missing id");
  // The thread may be left out, but once named it needs a value, whereas channel and id are
  // treated as missing in both cases.
  if (thread && thread->empty()) return refuse("Vorn message link contains an empty thread parameter");
  const auto uuid = platform::uuid::Uuid::parse(*channel);
  if (!uuid) return refuse("Vorn message link contains an invalid channel UUID");

  MessageLink out;
  // Stores the printed form of the parsed UUID and not the text of the link.
  out.channel = uuid->to_string();
  auto canonical_id = canonical_event_id(*id, "id");
  if (!canonical_id) return std::unexpected(std::move(canonical_id.error()));
  out.id = std::move(*canonical_id);
  if (thread) {
    auto canonical_thread = canonical_event_id(*thread, "thread");
    if (!canonical_thread) return std::unexpected(std::move(canonical_thread.error()));
    out.thread = std::move(*canonical_thread);
  }
  return out;
}

}  // namespace vorn::cli::links
