/*
 * Appends JSON strings and numbers to a buffer the caller owns, leaving what is already there
 * untouched. Strings are scanned once: bytes that need no escape gather in a run, which is copied
 * whole when an escape or the end is reached. Numbers take their shortest digits and exponent from
 * std::to_chars, and the decimal point is then placed again by JavaScript's rules.
 */
#include "platform/json/write.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace vorn::platform::json {

void append_string(std::string& out, std::string_view s, StringEscape escape) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool markup = escape == StringEscape::MarkupSafe;
  out += '"';
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const bool special = c < 0x20 || c == '"' || c == '\\';
    const bool markup_special = markup && (c == '<' || c == '>' || c == '&' || c == 0xe2);
    if (!special && !markup_special) continue;
    // Reached only for MarkupSafe. Other characters that begin with E2, such as the euro sign (E2
    // 82 AC), leave `run` where it was and are copied with their neighbours.
    if (c == 0xe2) {
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
      if (i + 2 >= s.size() || static_cast<unsigned char>(s[i + 1]) != 0x80 ||
          (static_cast<unsigned char>(s[i + 2]) & 0xfe) != 0xa8) {
        continue;
      }
      out.append(s.data() + run, i - run);
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
      run = i + 1;
      continue;
    }
    // The pending run goes out before the escape, and `run` then skips the escaped byte so that it
    // is not copied a second time.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

void append_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {  // -0 too
    out += '0';
    return;
  }
  if (v < 0) {
    out += '-';
    v = -v;
  }
  // The shortest round-trip digits, as d.ddde±x.
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "null";  // not reached: 32 bytes hold every double
    return;
  }
  const std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  const int k = static_cast<int>(digits.size());
  // The value is 0.d1d2...dk times 10^n.
  int exponent = 0;
  const char* at = sci.data() + e + 1;
  if (*at == '+') ++at;  // from_chars takes no plus sign
  std::from_chars(at, sci.data() + sci.size(), exponent);
  const int n = exponent + 1;
  // 1500 gives digits "15" and n = 4, so two zeros follow. 12.5 gives "125" and n = 2, so the
  // point falls inside the digits. 0.00015 gives "15" and n = -3, so three zeros stand between
  // "0." and the digits.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // 1.5e-7 has n = -6 and 1e21 has n = 22, both just outside the plain ranges. The printed
    // exponent is n - 1, because here one digit stands before the point.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 < 0 ? '-' : '+';
    out += std::to_string(std::abs(n - 1));
  }
}

std::string number_text(double v) {
  std::string out;
  append_number(out, v);
  return out;
}

}  // namespace vorn::platform::json
