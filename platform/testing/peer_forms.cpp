/*
 * Produces disguised spellings of a secret and judges whether a shown text still gives one away.
 * hostile_forms() takes the secret as text and hostile_byte_forms() takes raw bytes; both return
 * named forms built by the small encoders above them. recoverable() takes one such form together
 * with the text that was shown, and looks for the secret itself or for a long enough run of the
 * form.
 */
#include "platform/testing/peer_forms.hpp"

#include <algorithm>
#include <cstdio>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/testing/wrapped.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::testing {

namespace {

namespace enc = platform::encoding;
namespace ascii = platform::text::ascii;

// Each byte of `bytes` written by `write`, `between` them.
template <typename Write>
std::string each_byte(std::string_view bytes, std::string_view between, Write write) {
  std::string out;
  char buffer[16];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += between;
    // `write` must end its text with a zero byte and fit 16 bytes; the longest here, a doubled
    // backslash with "u" and four digits, takes 8. The cast to unsigned char keeps a byte such as
    // 0xff from being widened with its sign and printed as ffffffff.
    write(buffer, static_cast<unsigned char>(bytes[i]));
    out += buffer;
  }
  return out;
}

// Adds a zero high byte to each character, which is right for ASCII only: "k" becomes 6b 00 in
// little-endian order and 00 6b in big-endian.
std::string utf16(std::string_view ascii_text, bool big_endian) {
  std::string out;
  for (const char c : ascii_text) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

// Quoted-printable as a mail writer sends it: "=" and bytes past ASCII
// escaped, a soft line break every `width` characters.
std::string quoted_printable(std::string_view text, std::size_t width, bool every_byte) {
  std::string out;
  std::size_t column = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    char piece[4];
    if (every_byte || c == '=' || c >= 0x7f || c < 0x20) {
      std::snprintf(piece, sizeof piece, "=%02X", c);
    } else {
      piece[0] = ch;
      piece[1] = '\0';
    }
    const std::string_view p(piece);
    // Pieces are placed whole, so a break never falls inside an "=XX". The "=" of the break is not
    // counted: at width 30 with every byte escaped, a line holds ten escapes and then that "=".
    if (column + p.size() > width) {
      out += "=\r\n";
      column = 0;
    }
    out += p;
    column += p.size();
  }
  return out;
}

// Picks the secrets that mean the same in upper case. Base64 or a password would turn into a
// different value. Only the prefix of a bech32 string is looked at, not its checksum.
bool is_hex_or_bech32(std::string_view s) {
  const bool hex = std::ranges::all_of(s, ascii::is_hex_digit);
  return hex || s.starts_with("nsec1") || s.starts_with("npub1");
}

}  // namespace

std::vector<PeerForm> hostile_forms(std::string_view secret) {
  const std::string s(secret);
  const std::size_t half = s.size() / 2;
  const std::string b64 = enc::base64_encode(s);
  std::string zero_width;
  for (const char c : s) {
    // The test leaves out the separator before the first character.
    if (!zero_width.empty()) zero_width += "\u200b";
    zero_width += c;
  }
  std::string utf16_escapes;
  // Each zero byte is written as a six-character JSON escape, so decoding the string yields the
  // UTF-16LE bytes.
  for (const char c : s) {
    utf16_escapes += c;
    utf16_escapes += "\\u0000";
  }
  // A config document that holds it, in Base64: only the characters that
  // the secret alone decides are its own.
  const std::string lead = "config:\n  name: demo\n  value: ";
  const std::string document = enc::base64_encode(lead + s + "\n  more: 1\n");
  // The start is rounded up and the end down to whole 6-bit characters, which leaves out those
  // sharing bits with the surrounding text. `lead` has 30 bytes, so a 64-byte secret covers bits
  // 240 to 752: the start is 245 / 6 = 40, the end 752 / 6 = 125, and 85 characters remain.
  // Character 125 also holds bits of the line break that follows.
  const std::string in_document =
      document.substr((8 * lead.size() + 5) / 6, (8 * (lead.size() + s.size())) / 6 - (8 * lead.size() + 5) / 6);
  std::vector<PeerForm> forms = {
      {"as written", s},
      {"split over two lines", s.substr(0, half) + "\n" + s.substr(half)},
      {"split over two CRLF lines, indented", s.substr(0, half) + "\r\n    " + s.substr(half)},
      {"zero-width spaces between its characters", zero_width},
      {"Base64 in MIME's 76 columns, CRLF", wrapped(b64, 76, "\r\n")},
      {"Base64 in PEM's 64 columns, LF", wrapped(b64, 64, "\n")},
      {"Base64 in lines of 20", wrapped(b64, 20, "\n")},
      {"Base64 wrapped by JSON \\n escapes", wrapped(b64, 40, "\\n")},
      {"Base64 URL-safe, two bytes in", enc::base64url_encode("ab" + s)},
      {"Base64 of a wrapped document", wrapped(document, 76, "\n"), in_document},
      {"UTF-16LE", utf16(s, false)},
      {"UTF-16BE with a byte order mark", "\xfe\xff" + utf16(s, true)},
      {"UTF-16LE as JSON escapes", utf16_escapes},
      {"UTF-16LE in Base64", enc::base64_encode(utf16(s, false))},
      {"hex with colons", each_byte(s, ":", [](char* b, unsigned c) { std::snprintf(b, 16, "%02X", c); })},
      {"hex with blanks", each_byte(s, " ", [](char* b, unsigned c) { std::snprintf(b, 16, "%02x", c); })},
      {"hex as a C array", each_byte(s, ", ", [](char* b, unsigned c) { std::snprintf(b, 16, "0x%02x", c); })},
      {"hex dump in lines", wrapped(enc::hex_encode(s), 32, "\n")},
      {"quoted-printable with soft line breaks", quoted_printable(s, 20, false)},
      {"quoted-printable, every byte", quoted_printable(s, 30, true)},
      {"HTML decimal references", each_byte(s, "", [](char* b, unsigned c) { std::snprintf(b, 16, "&#%u;", c); })},
      {"HTML hex references", each_byte(s, "", [](char* b, unsigned c) { std::snprintf(b, 16, "&#x%x;", c); })},
      {"JavaScript \\x escapes", each_byte(s, "", [](char* b, unsigned c) { std::snprintf(b, 16, "\\x%02x", c); })},
      {"JavaScript \\u{} escapes", each_byte(s, "", [](char* b, unsigned c) { std::snprintf(b, 16, "\\u{%x}", c); })},
      {"JSON \\u escapes inside a JSON string",
       each_byte(s, "", [](char* b, unsigned c) { std::snprintf(b, 16, "\\\\u%04x", c); })},
      {"percent-encoded bytes", each_byte(s, "", [](char* b, unsigned c) { std::snprintf(b, 16, "%%%02X", c); })},
      {"a shell's continued line", s.substr(0, half) + "\\\n" + s.substr(half)},
  };
  if (is_hex_or_bech32(s)) forms.push_back({"in upper case", ascii::to_upper(s)});
  return forms;
}

std::vector<PeerForm> hostile_byte_forms(std::span<const std::uint8_t> bytes) {
  // The view carries its length, so zero bytes inside the key do not cut it short.
  const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {
      {"bytes in Base64", enc::base64_encode(raw)},
      {"bytes in Base64, one byte in, wrapped", wrapped(enc::base64_encode("a" + std::string(raw)), 16, "\r\n")},
      {"bytes in Base64 URL-safe", enc::base64url_encode(raw)},
      {"bytes in hex with colons", each_byte(raw, ":", [](char* b, unsigned c) { std::snprintf(b, 16, "%02X", c); })},
      {"bytes as JSON \\u00XX escapes",
       each_byte(raw, "", [](char* b, unsigned c) { std::snprintf(b, 16, "\\u%04x", c); })},
      {"bytes as \\x escapes", each_byte(raw, "", [](char* b, unsigned c) { std::snprintf(b, 16, "\\x%02x", c); })},
      {"bytes percent-encoded", each_byte(raw, "", [](char* b, unsigned c) { std::snprintf(b, 16, "%%%02x", c); })},
      {"bytes as HTML references", each_byte(raw, "", [](char* b, unsigned c) { std::snprintf(b, 16, "&#%u;", c); })},
  };
}

bool recoverable(std::string_view shown, std::string_view secret, const PeerForm& form) {
  std::string joined;
  for (const char c : shown) {
    // Dropping line breaks makes a secret split over two lines whole again, and lets unwrapped
    // Base64 such as `secret_part` match a wrapped text.
    if (c != '\n' && c != '\r') joined += c;
  }
  // A form with surrounding text names the piece that belongs to the secret; otherwise showing the
  // harmless rest of the document would count as a leak.
  const std::string_view part = form.secret_part.empty() ? std::string_view(form.text) : form.secret_part;
  // Twelve characters in a row count as a leak; in Base64 they carry 9 bytes. Shorter leftovers of
  // a longer form are tolerated.
  constexpr std::size_t kWindow = 12;
  for (const std::string_view text : {shown, std::string_view(joined)}) {
    // An empty secret is found in any text, so the answer is then true.
    if (text.find(secret) != std::string_view::npos) return true;
    // A part no longer than the window has to appear whole.
    if (part.size() <= kWindow && text.find(part) != std::string_view::npos) return true;
    // Adding to `i` rather than subtracting from the size avoids unsigned wrap when the part is
    // shorter than the window. A part of 44 characters gives 33 windows.
    for (std::size_t i = 0; i + kWindow <= part.size(); ++i) {
      if (text.find(part.substr(i, kWindow)) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace vorn::platform::testing
