/*
 * Hides a secret under random layers of text encodings, dumps and compression, and cuts text into
 * random pieces. random_stack draws one layer after another and lets apply_layer wrap the text so
 * far; that function draws the layer's variant and hands the bytes to one of the writers above it.
 * All randomness comes from the caller's generator, so the same seed and input give the same
 * result, and adding or moving a draw changes everything drawn after it.
 */
#include "platform/testing/encoding_stacks.hpp"

#include <zlib.h>

#include <cstdio>

namespace vorn::platform::testing {

namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Three bytes make four characters of six bits each. One byte left over gives two characters and
// two bytes give three, filled up with '=' only if pad is set: "M" (0x4D) becomes the indexes 19
// and 16, so "TQ==" or "TQ".
std::string base64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (left == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - left, '=');
  }
  return out;
}

// The separator goes only between bytes; a prefix that the first byte needs as well is added by
// the caller.
std::string hex(std::string_view bytes, bool upper, std::string_view between) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += between;
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Writes 16 bytes a line in one of two layouts: xxd groups the bytes in pairs, hexdump -C spaces
// them singly with a wider gap after the eighth and puts the text between bars.
std::string dump(std::string_view bytes, bool xxd) {
  std::string out;
  char buffer[32];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::snprintf(buffer, sizeof buffer, xxd ? "%08zx: " : "%08zx  ", at);
    out += buffer;
    const std::string_view line = bytes.substr(at, 16);
    for (std::size_t i = 0; i < 16; ++i) {
      if (i < line.size()) {
        std::snprintf(buffer, sizeof buffer, "%02x", static_cast<unsigned char>(line[i]));
        out += buffer;
      } else {
        // A short last line is filled with blanks so that its text column lines up with the lines
        // above.
        out += "  ";
      }
      if (xxd ? i % 2 == 1 : true) out += ' ';
      if (!xxd && i == 7) out += ' ';
    }
    out += xxd ? " " : " |";
    for (const char c : line) out += (c >= 0x20 && c < 0x7f) ? c : '.';
    if (!xxd) out += '|';
    out += '\n';
  }
  return out;
}

// od -x: octal offsets, then the bytes as little-endian words, eight a
// line; the last line is the offset of the end alone.
std::string od_words(std::string_view bytes) {
  std::string out;
  char buffer[32];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    std::snprintf(buffer, sizeof buffer, "%07zo", at);
    out += buffer;
    for (std::size_t i = at; i < at + 16 && i < bytes.size(); i += 2) {
      const auto low = static_cast<unsigned char>(bytes[i]);
      // An odd last byte is paired with zero. "abc" gives the words 6261 and 0063, each with its
      // first byte in the low half.
      const unsigned high = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      std::snprintf(buffer, sizeof buffer, " %04x", (high << 8) | low);
      out += buffer;
    }
    out += '\n';
  }
  // The end offset is written even for empty input, and in octal: 16 bytes end at 0000020.
  std::snprintf(buffer, sizeof buffer, "%07zo\n", bytes.size());
  return out + buffer;
}

std::string each_byte(std::string_view bytes, const char* format) {
  std::string out;
  char buffer[16];
  for (const char c : bytes) {
    std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned char>(c));
    out += buffer;
  }
  return out;
}

std::string quoted_printable(std::string_view bytes, std::size_t width) {
  std::string out;
  std::size_t column = 0;
  char buffer[8];
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    std::string piece;
    // Space, tab and line breaks fall outside this range and are escaped, so the only bare line
    // breaks in the output are the soft ones added below.
    if (b >= 33 && b <= 126 && b != '=') {
      piece = std::string(1, c);
    } else {
      std::snprintf(buffer, sizeof buffer, "=%02X", b);
      piece = buffer;
    }
    // Breaks before a piece that would not fit, so an "=XX" escape is never split. The '=' of the
    // soft break comes on top of width.
    if (column + piece.size() > width) {
      out += "=\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

// Doubles the length by adding a zero byte to each byte: "a" becomes 61 00, or 00 61 in big-endian
// order.
std::string utf16_units(std::string_view bytes, bool big_endian) {
  // Each byte as the character of that number (the bytes of a key are
  // Latin-1 to a writer that takes them as text).
  std::string out;
  for (const char c : bytes) {
    const char hi = 0;
    if (big_endian) out += hi;
    out += c;
    if (!big_endian) out += hi;
  }
  return out;
}

// The sign and size of window_bits choose the wrapper in zlib: 15 writes a zlib header, 31 (15 +
// 16) a gzip header, and -15 raw deflate data with neither.
std::string compressed(std::string_view bytes, int window_bits, int level) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
  // The bound covers the worst case for this stream, so a single deflate call with Z_FINISH can
  // write everything. It is asked for after deflateInit2 because it depends on the settings given
  // there.
  std::string out(deflateBound(&z, bytes.size()) + 32, '\0');
  z.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));  // NOLINT(cppcoreguidelines-pro-type-const-cast)
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The width must not be zero, or the loop would never advance. No break follows the last piece:
// "abcdef" at width 4 gives "abcd", a break, "ef".
std::string wrapped_at(std::string_view text, std::size_t width, std::string_view line_break) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += width) {
    if (at > 0) out += line_break;
    out += text.substr(at, width);
  }
  return out;
}

// Anything but printable ASCII, tab, line feed and carriage return counts as binary, so UTF-8 text
// beyond ASCII does too.
bool is_binary(std::string_view bytes) {
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && c != '\n' && c != '\t' && c != '\r') return true;
    if (b >= 0x7f) return true;
  }
  return false;
}

}  // namespace

std::string layer_name(Layer layer) {
  // Indexed by the layer's number, so the order must match the enumerators of Layer; a new kind
  // needs its name at the same position.
  constexpr const char* kNames[] = {"base64",
                                    "base64url",
                                    "base64 wrapped",
                                    "hex",
                                    "hex with separators",
                                    "xxd dump",
                                    "hexdump -C",
                                    "percent",
                                    "JSON escapes",
                                    "JavaScript escapes",
                                    "HTML references",
                                    "quoted-printable",
                                    "UTF-16LE",
                                    "UTF-16BE",
                                    "gzip",
                                    "zlib",
                                    "deflate",
                                    "od -x"};
  return kNames[static_cast<int>(layer)];
}

std::string apply_layer(Layer layer, std::string_view bytes, std::mt19937& rng) {
  // Gives 0 to n - 1; n must be positive.
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  switch (layer) {
    case Layer::base64:
      return base64(bytes, kStd, pick(2) == 0);
    case Layer::base64url:
      return base64(bytes, kUrl, pick(2) == 0);
    case Layer::base64_wrapped: {
      // 4 to 83 characters a line. The width is drawn in a statement of its own, so its draw
      // always comes before that of the line break.
      const std::size_t width = 4 + static_cast<std::size_t>(pick(80));
      const char* breaks[] = {"\n", "\r\n", "\n  "};
      return wrapped_at(base64(bytes, kStd, true), width, breaks[pick(3)]);
    }
    case Layer::hex:
      return hex(bytes, pick(2) == 0, "");
    case Layer::hex_separated: {
      const char* between[] = {":", " ", "-", ", 0x", "\\x"};
      const int which = pick(5);
      std::string out = hex(bytes, pick(2) == 0, between[which]);
      // The separator already carries the prefix for every later byte, so only the first lacks it:
      // "ab" becomes "0x61, 0x62".
      if (which == 3) out = "0x" + out;
      if (which == 4) out = "\\x" + out;
      return out;
    }
    case Layer::xxd:
      return dump(bytes, true);
    case Layer::hexdump:
      return dump(bytes, false);
    case Layer::percent:
      // The doubled percent sign prints one literal '%', so "a" becomes "%61".
      return each_byte(bytes, pick(2) == 0 ? "%%%02x" : "%%%02X");
    case Layer::json_escapes:
      return each_byte(bytes, "\\u%04x");
    case Layer::js_escapes:
      return each_byte(bytes, "\\x%02x");
    case Layer::html_references:
      return each_byte(bytes, pick(2) == 0 ? "&#%d;" : "&#x%x;");
    case Layer::quoted_printable:
      // Widths of 8 to 75; with the '=' of a soft break a line reaches at most 76 characters, the
      // limit of quoted-printable.
      return quoted_printable(bytes, 8 + static_cast<std::size_t>(pick(68)));
    case Layer::utf16le:
      return utf16_units(bytes, false);
    case Layer::utf16be:
      return utf16_units(bytes, true);
    case Layer::gzip:
      return compressed(bytes, 31, 1 + pick(9));
    case Layer::zlib:
      return compressed(bytes, 15, 1 + pick(9));
    case Layer::deflate:
      return compressed(bytes, -15, 1 + pick(9));
    case Layer::od_words:
      return od_words(bytes);
  }
  // Reached only for a value that no case names: the bytes come back unchanged.
  return std::string(bytes);
}

Stacked random_stack(std::string_view secret, int depth, std::mt19937& rng) {
  Stacked s{std::string(secret), {}};
  for (int i = 0; i < depth; ++i) {
    // kLayerKinds must not exceed the number of layers, or the cast would give a value without a
    // case or a name.
    const auto layer = static_cast<Layer>(rng() % kLayerKinds);
    s.text = apply_layer(layer, s.text, rng);
    if (!s.name.empty()) s.name += " / ";
    s.name += layer_name(layer);
  }
  // Compressed and UTF-16 layers leave bytes that are not plain text. One more base64 layer makes
  // the result printable, and the name records it: hex, then gzip, reads "hex / gzip / base64".
  if (is_binary(s.text)) {
    s.text = apply_layer(Layer::base64, s.text, rng);
    s.name += " / base64";
  }
  return s;
}

// The pieces joined in order give back the text. Each has 1 to 64 bytes and none is empty; empty
// text gives no pieces.
std::vector<std::string> random_chunks(std::string_view text, std::mt19937& rng) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t n = 1 + rng() % 64;
    // substr stops at the end of the text, so the last piece may be shorter than n; at then passes
    // the end and the loop stops.
    out.emplace_back(text.substr(at, n));
    at += n;
  }
  return out;
}

}  // namespace vorn::platform::testing
