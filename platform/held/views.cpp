#include "platform/held/views.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::held {

namespace text = vorn::platform::text;
namespace ascii = vorn::platform::text::ascii;
namespace encoding = vorn::platform::encoding;

bool is_quotable_text(std::string_view t) {
  // 1: a character that stands alone; 2: the first byte of a longer one.
  static constexpr std::array<std::uint8_t, 256> kClass = [] {
    std::array<std::uint8_t, 256> c{};
    for (int b = 0x20; b < 0x7f; ++b) c[b] = 1;
    c['\t'] = c['\n'] = c['\r'] = 1;
    for (int b = 0xc2; b <= 0xf4; ++b) c[b] = 2;
    return c;
  }();
  std::size_t i = 0;
  while (i < t.size()) {
    const std::uint8_t k = kClass[static_cast<unsigned char>(t[i])];
    if (k == 1) {
      ++i;
      continue;
    }
    if (k == 0) return false;
    const text::Decoded d = text::decode_utf8(t.substr(i, 4));
    // U+0080..U+009F are the C1 controls.
    if (!d.valid || d.value < 0xa0) return false;
    i += d.length;
  }
  return true;
}

std::size_t colour_code_at(std::string_view s, std::size_t at) {
  std::size_t i = at;
  if (i >= s.size()) return 0;
  if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
    i += 2;
  } else if (s.substr(i).starts_with("\xc2\x9b")) {
    i += 2;
  } else if (s[i] == '\\') {
    while (i < s.size() && s[i] == '\\') ++i;
    bool spelled = false;
    for (const std::string_view introducer :
         {"u001b[", "u001B[", "x1b[", "x1B[", "033[", "u009b", "u009B", "x9b", "x9B", "233"}) {
      if (s.substr(i).starts_with(introducer)) {
        i += introducer.size();
        spelled = true;
        break;
      }
    }
    if (!spelled) return 0;
  } else {
    return 0;
  }
  while (i < s.size() && (ascii::is_digit(s[i]) || s[i] == ';' || s[i] == ':')) ++i;
  return i < s.size() && s[i] == 'm' ? i + 1 - at : 0;
}

namespace {

// ---- Escapes --------------------------------------------------------------------

int hex_at(std::string_view s, std::size_t at, std::size_t digits) {
  if (s.size() < at + digits) return -1;
  int v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = ascii::hex_value(s[at + i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A run of up to `most` digits of `base` from s[at], ended by `end`: its
// value and the bytes it takes with `end`, or nullopt.
std::optional<std::pair<std::uint32_t, std::size_t>> number_at(std::string_view s, std::size_t at, int base,
                                                               std::size_t most, char end) {
  // HTML's references take every digit there is; one past U+10FFFF
  // stands for U+FFFD.
  const bool html = end == ';';
  std::uint32_t v = 0;
  std::size_t i = at;
  std::size_t control = 0;  // the digits of the longest prefix that spells a control or a blank
  for (; i < s.size() && (html || i - at < most); ++i) {
    const int d = base == 16 ? ascii::hex_value(s[i]) : (ascii::is_digit(s[i]) ? s[i] - '0' : -1);
    if (d < 0) break;
    v = std::min<std::uint32_t>(v * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(d), 0x110000);
    if (v >= 1 && v <= 0x20) control = i + 1 - at;
  }
  if (i == at || (v > 0x10ffff && !html)) return std::nullopt;
  if (i < s.size() && s[i] == end) {
    return std::pair{v > 0x10ffff ? static_cast<std::uint32_t>(text::kReplacementChar) : v, i + 1 - at};
  }
  if (!html) return std::nullopt;
  // Without its ";", a reference too long to be one is a writer's escape
  // of a line break or a blank before digits ("&#10" before a dump's next
  // offset), when its first digits spell one.
  if (v > 0x10ffff && control > 0) {
    std::uint32_t c = 0;
    for (std::size_t k = 0; k < control; ++k) {
      c = c * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(ascii::hex_value(s[at + k]));
    }
    return std::pair{c, control};
  }
  return std::pair{v > 0x10ffff ? static_cast<std::uint32_t>(text::kReplacementChar) : v, i - at};
}

// Where a layer's bytes are written: never more of them than the text
// below has, since no escape is shorter than what it stands for.
struct Writer {
  char* start;
  char* p;
  Writer& operator+=(char c) {
    *p++ = c;
    return *this;
  }
  void append(std::string_view bytes) {
    std::memcpy(p, bytes.data(), bytes.size());
    p += bytes.size();
  }
  [[nodiscard]] std::size_t size() const { return static_cast<std::size_t>(p - start); }
};

void append_code_point(Writer& out, std::uint32_t cp) {
  if (cp >= 0xd800 && cp <= 0xdfff) cp = text::kReplacementChar;
  const auto put = [&](std::uint32_t b) { out += static_cast<char>(b); };
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xc0 | (cp >> 6));
    put(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    put(0xe0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3f));
    put(0x80 | (cp & 0x3f));
  } else {
    put(0xf0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3f));
    put(0x80 | ((cp >> 6) & 0x3f));
    put(0x80 | (cp & 0x3f));
  }
}

// A backslash escape of JSON, JavaScript, C or a shell at s[at]: the bytes
// it takes, 0 when none starts there.
std::size_t backslash(std::string_view s, std::size_t at, Writer& out) {
  if (at + 1 >= s.size()) return 0;
  const char c = s[at + 1];
  // Three octal digits, as C, Python, a shell's $'...', git's quoted paths
  // and JavaScript's legacy escapes write a byte ("\156"); "\0" alone is
  // NUL.
  const auto octal = [&](std::size_t k) { return at + k < s.size() && s[at + k] >= '0' && s[at + k] <= '7'; };
  if (c >= '0' && c <= '3' && octal(2) && octal(3)) {
    out += static_cast<char>(((c - '0') << 6) | ((s[at + 2] - '0') << 3) | (s[at + 3] - '0'));
    return 4;
  }
  switch (c) {
    case '"':
    case '\\':
    case '/':
    case '\'':
      out += c;
      return 2;
    case 'b':
      out += '\b';
      return 2;
    case 'f':
      out += '\f';
      return 2;
    case 'n':
      out += '\n';
      return 2;
    case 'r':
      out += '\r';
      return 2;
    case 't':
      out += '\t';
      return 2;
    case 'v':
      out += '\v';
      return 2;
    case '0':
      out += '\0';
      return 2;
    case '\n':  // a line continued
      return 2;
    case '\r':
      return at + 2 < s.size() && s[at + 2] == '\n' ? 3 : 2;
    case 'x': {
      const int b = hex_at(s, at + 2, 2);
      if (b < 0) return 0;
      out += static_cast<char>(b);
      return 4;
    }
    case 'u':
      break;
    default:
      return 0;
  }
  if (at + 2 < s.size() && s[at + 2] == '{') {
    const auto n = number_at(s, at + 3, 16, 6, '}');
    if (!n) return 0;
    append_code_point(out, n->first);
    return 3 + n->second;
  }
  const int unit = hex_at(s, at + 2, 4);
  if (unit < 0) return 0;
  if (unit >= 0xd800 && unit <= 0xdbff && s.substr(at + 6, 2) == "\\u") {
    const int low = hex_at(s, at + 8, 4);
    if (low >= 0xdc00 && low <= 0xdfff) {
      append_code_point(out, 0x10000 + ((std::uint32_t(unit) - 0xd800) << 10) + (std::uint32_t(low) - 0xdc00));
      return 12;
    }
  }
  append_code_point(out, static_cast<std::uint32_t>(unit));
  return 6;
}

struct Entity {
  std::string_view name;
  char value;
};
// The named references HTML reads without their ";" too ("&nbsp", "&amp#110;"):
// those of ASCII, in either case, and of Latin-1's other characters, in
// order from U+00A0 (the no-break space read as the blank it shows).
constexpr Entity kLegacyAscii[] = {
    {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"AMP", '&'}, {"LT", '<'}, {"GT", '>'}, {"QUOT", '"'},
};
constexpr std::string_view kLegacyLatin1[] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",    "copy",   "ordf",
    "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",
    "para",   "middot", "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave",
    "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",
    "Igrave", "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",
    "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",  "agrave", "aacute",
    "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil", "egrave", "eacute", "ecirc",  "euml",   "igrave",
    "iacute", "icirc",  "iuml",   "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};
static_assert(std::size(kLegacyLatin1) == 0x100 - 0xa0);
// Of Latin-1's, those HTML reads in upper case too.
constexpr std::pair<std::string_view, std::uint32_t> kLegacyUpper[] = {{"COPY", 0xa9}, {"REG", 0xae}};
constexpr Entity kEntities[] = {
    {"amp", '&'},    {"lt", '<'},     {"gt", '>'},    {"quot", '"'},   {"apos", '\''},
    {"nbsp", ' '},   {"sol", '/'},    {"bsol", '\\'}, {"colon", ':'},  {"equals", '='},
    {"plus", '+'},   {"percnt", '%'}, {"num", '#'},   {"lowbar", '_'}, {"hyphen", '-'},
    {"period", '.'}, {"comma", ','},  {"semi", ';'},  {"tab", '\t'},   {"NewLine", '\n'},
};

// The ";" that ends a numeric reference at s[at] when another layer
// spells it: an escape of it ("\u003b") or colour codes before it; the
// bytes it takes, 0 when none stands there.
std::size_t spelled_reference_end(std::string_view s, std::size_t at) {
  std::size_t i = at;
  while (const std::size_t code = colour_code_at(s, i)) i += code;
  if (i > at && i < s.size() && s[i] == ';') return i + 1 - at;
  // Backslashes doubled when the text was quoted again (JSON in JSON).
  std::size_t j = i;
  while (j < s.size() && s[j] == '\\') ++j;
  if (j == i) return 0;
  for (const std::string_view semicolon : {"u003b", "u003B", "x3b", "x3B"}) {
    if (s.substr(j).starts_with(semicolon)) return j + semicolon.size() - at;
  }
  return 0;
}

// An HTML character reference at s[at] ("&amp;", "&#110;", "&#x6e;", "&#110",
// "&amp" and "&AMP;" as HTML reads them).
std::size_t entity(std::string_view s, std::size_t at, Writer& out) {
  if (at + 1 < s.size() && s[at + 1] == '#') {
    const bool hex = at + 2 < s.size() && (s[at + 2] == 'x' || s[at + 2] == 'X');
    const std::size_t digits = at + (hex ? 3 : 2);
    const auto n = number_at(s, digits, hex ? 16 : 10, 0, ';');
    if (!n) return 0;
    append_code_point(out, n->first);
    const std::size_t end = digits + n->second;
    return end - at + (s[end - 1] == ';' ? 0 : spelled_reference_end(s, end));
  }
  const std::string_view rest = s.substr(at + 1);
  for (const Entity& e : kEntities) {
    if (rest.size() > e.name.size() && rest[0] == e.name[0] && rest[e.name.size()] == ';' && rest.starts_with(e.name)) {
      out += e.value;
      return e.name.size() + 2;
    }
  }
  // No legacy name begins another: the first that starts `rest` is it.
  const auto taken = [&](std::size_t name) { return name + 1 + (rest.size() > name && rest[name] == ';' ? 1 : 0); };
  for (const Entity& e : kLegacyAscii) {
    if (!rest.starts_with(e.name)) continue;
    out += e.value;
    return taken(e.name.size());
  }
  for (std::size_t k = 0; k < std::size(kLegacyLatin1); ++k) {
    if (!rest.starts_with(kLegacyLatin1[k])) continue;
    if (k == 0) {
      out += ' ';
    } else {
      append_code_point(out, static_cast<std::uint32_t>(0xa0 + k));
    }
    return taken(kLegacyLatin1[k].size());
  }
  for (const auto& [name, cp] : kLegacyUpper) {
    if (!rest.starts_with(name)) continue;
    append_code_point(out, cp);
    return taken(name.size());
  }
  return 0;
}

// Quoted-printable at s[at] ("=" then a line break or two hex digits). Only
// a text that has a soft line break is read as quoted-printable throughout;
// elsewhere "=3D", the "=" of a Base64 or URL text so encoded, is the one
// escape read, since "key=AB12" is more often a value.
std::size_t quoted_printable(std::string_view s, std::size_t at, bool soft_breaks, Writer& out) {
  const auto at_is = [&](std::size_t k, char c) { return at + k < s.size() && s[at + k] == c; };
  if (soft_breaks) {
    if (at_is(1, '\n')) return 2;
    if (at_is(1, '\r') && at_is(2, '\n')) return 3;
    const int b = hex_at(s, at + 1, 2);
    if (b < 0 || ascii::is_lower(s[at + 1]) || ascii::is_lower(s[at + 2])) return 0;
    out += static_cast<char>(b);
    return 3;
  }
  if (!at_is(1, '3') || !at_is(2, 'D')) return 0;
  out += '=';
  return 3;
}

}  // namespace

std::pair<std::size_t, std::size_t> DecodedLayer::span_below(std::size_t begin, std::size_t end) const {
  const auto run_of = [&](std::size_t p) { return std::prev(std::ranges::upper_bound(runs, p, {}, &Run::at)); };
  const auto first = run_of(begin);
  const auto last = run_of(end - 1);
  const std::size_t from = first->raw ? first->from + (begin - first->at) : first->from;
  const std::size_t to = last->raw ? last->from + (end - 1 - last->at) + 1 : last->from + last->length;
  return {from, to};
}

namespace {

// The bytes that may start an escape.
constexpr std::array<bool, 256> kMayEscape = [] {
  std::array<bool, 256> t{};
  t['\\'] = t['%'] = t['&'] = t['='] = true;
  return t;
}();

// And with a form's blanks ("+") read too.
constexpr std::array<bool, 256> kMayEscapeInForm = [] {
  std::array<bool, 256> t = kMayEscape;
  t['+'] = true;
  return t;
}();

std::size_t next_escape(std::string_view s, std::size_t from, const std::array<bool, 256>& may = kMayEscape) {
  while (from < s.size() && !may[static_cast<unsigned char>(s[from])]) ++from;
  return from < s.size() ? from : std::string_view::npos;
}

// Whether `s` has a percent escape: only then is it a form's text, whose
// "+" is a blank (elsewhere it is a Base64 letter or a separator).
bool has_percent_escape(std::string_view s) {
  for (std::size_t at = s.find('%'); at != std::string_view::npos; at = s.find('%', at + 1)) {
    if (hex_at(s, at + 1, 2) >= 0) return true;
  }
  return false;
}

}  // namespace

std::optional<DecodedLayer> decode_escapes(std::string_view s, bool with_runs, std::uint8_t kinds) {
  if (next_escape(s, 0) == std::string_view::npos) return std::nullopt;
  const bool form_blanks = (kinds & kFormBlanks) != 0 && (kinds & kPercentEscapes) != 0 && has_percent_escape(s);
  const auto& may_escape = form_blanks ? kMayEscapeInForm : kMayEscape;
  const bool soft_breaks = s.find("=\n") != std::string_view::npos || s.find("=\r\n") != std::string_view::npos;
  DecodedLayer layer;
  bool decoded = false;
  layer.bytes.resize_and_overwrite(s.size(), [&](char* buffer, std::size_t) {
    Writer out{buffer, buffer};
    const auto raw = [&](std::size_t from, std::size_t length) {
      if (length == 0) return;
      if (with_runs) {
        auto& runs = layer.runs;
        if (!runs.empty() && runs.back().raw && runs.back().from + runs.back().length == from) {
          runs.back().length += length;
        } else {
          runs.push_back({out.size(), from, length, true});
        }
      }
      out.append(s.substr(from, length));
    };
    std::size_t i = 0;
    while (i < s.size()) {
      const std::size_t next = next_escape(s, i, may_escape);
      if (next == std::string_view::npos) {
        raw(i, s.size() - i);
        break;
      }
      raw(i, next - i);
      const std::size_t at = out.size();
      std::size_t taken = 0;
      std::uint8_t kind = 0;
      switch (s[next]) {
        case '\\':
          kind = kBackslashEscapes;
          if ((kinds & kind) != 0) taken = backslash(s, next, out);
          break;
        case '%':
          kind = kPercentEscapes;
          if (const int b = hex_at(s, next + 1, 2); b >= 0 && (kinds & kind) != 0) {
            out += static_cast<char>(b);
            taken = 3;
          }
          break;
        case '+':
          kind = kPercentEscapes;
          out += ' ';
          taken = 1;
          break;
        case '&':
          kind = kReferences;
          if ((kinds & kind) != 0) taken = entity(s, next, out);
          break;
        default:
          kind = kQuotedPrintable;
          if ((kinds & kind) != 0) taken = quoted_printable(s, next, soft_breaks, out);
          break;
      }
      if (taken > 0) {
        layer.decoded |= kind;
        // An escape that stands for nothing (a soft line break) needs no run.
        if (with_runs && out.size() > at) layer.runs.push_back({at, next, taken, false});
        decoded = true;
        i = next + taken;
      } else {
        raw(next, 1);
        i = next + 1;
      }
    }
    return out.size();
  });
  if (!decoded) return std::nullopt;
  return layer;
}

namespace {

// Each layer of the escapes of `t` decoded, after those already `known`
// (all of them with `all_known`).
std::vector<std::string> decoded_layers(std::string_view t, std::vector<std::string> known = {},
                                        bool all_known = false) {
  std::vector<std::string> layers = std::move(known);
  while (!all_known && layers.size() < kEscapeLayers) {
    auto next = decode_escapes(layers.empty() ? t : std::string_view(layers.back()), false);
    if (!next) break;
    layers.push_back(std::move(next->bytes));
  }
  return layers;
}

// Characters that show nothing between those of a secret: blanks, line
// breaks and other controls, and the invisible ones of Unicode (no-break
// and zero-width spaces, the soft hyphen, line and paragraph separators,
// the byte order mark, the word joiner). 0 at any other character.
std::size_t invisible_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c <= 0x20 || c == 0x7f) return 1;
  const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (at(1) == 0xa0 || at(1) == 0xad)) return 2;
  if (c == 0xe2 && at(1) == 0x80 && ((at(2) >= 0x8b && at(2) <= 0x8d) || at(2) == 0xa8 || at(2) == 0xa9)) return 3;
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0xa0) return 3;
  if (c == 0xef && at(1) == 0xbb && at(2) == 0xbf) return 3;
  return 0;
}

// The lead bytes of the invisible characters past ASCII.
constexpr std::array<bool, 256> kHiddenLead = [] {
  std::array<bool, 256> t{};
  t[0xc2] = t[0xe2] = t[0xef] = true;
  return t;
}();
// 1 for each byte kept in place (not a blank, not a control below U+0020
// nor DEL); the lead bytes of invisible characters are judged apart.
constexpr std::array<std::uint8_t, 256> kKept = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c > 0x20 && c != 0x7f ? 1 : 0;
  return t;
}();

}  // namespace

void strip_into(std::string_view s, std::string& out) {
  // Kept by where the next byte is written: a blank between words costs no
  // branch.
  out.resize(s.size());
  char* const start = out.data();
  char* o = start;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (kHiddenLead[u]) {
      const std::size_t n = invisible_at(s, i);
      if (n != 0) {
        i += n - 1;
        continue;
      }
    }
    *o = static_cast<char>(u);
    o += kKept[u];
  }
  out.resize(static_cast<std::size_t>(o - start));
}

std::string stripped(std::string_view s) {
  std::string out;
  strip_into(s, out);
  return out;
}

bool all_hex(std::string_view s) { return !s.empty() && std::ranges::all_of(s, ascii::is_hex_digit); }

// "hrp1data" in one case, a prefix of letters and the data in the bech32
// alphabet: read alike in either case.
bool is_bech32_shaped(std::string_view s) {
  const std::size_t one = s.rfind('1');
  if (one == std::string_view::npos || one == 0 || s.size() - one < 7) return false;
  if (!std::ranges::all_of(s.substr(0, one), ascii::is_alpha)) return false;
  const bool lower = std::ranges::none_of(s, ascii::is_upper);
  const bool upper = std::ranges::none_of(s, ascii::is_lower);
  if (!lower && !upper) return false;
  constexpr std::string_view kData = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  return std::ranges::all_of(s.substr(one + 1),
                             [&](char c) { return kData.find(ascii::to_lower(c)) != std::string_view::npos; });
}

// The bytes of a Base64 text of either alphabet, padded or not; nullopt
// for anything else.
std::optional<std::string> base64_bytes(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  unsigned bits = 0;
  for (const char c : s) {
    int v = -1;
    if (ascii::is_upper(c)) v = c - 'A';
    if (ascii::is_lower(c)) v = c - 'a' + 26;
    if (ascii::is_digit(c)) v = c - '0' + 52;
    if (c == '+' || c == '-') v = 62;
    if (c == '/' || c == '_') v = 63;
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The DER bytes of each PEM block in `s` (headers such as "Proc-Type:"
// skipped).
std::vector<std::string> pem_bytes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = s.find("-----BEGIN ", at)) != std::string_view::npos) {
    const std::size_t body = s.find("-----", at + 11);
    if (body == std::string_view::npos) break;
    const std::size_t end = s.find("-----END ", body + 5);
    if (end == std::string_view::npos) break;
    std::string b64;
    std::string_view lines = s.substr(body + 5, end - body - 5);
    while (!lines.empty()) {
      const std::size_t eol = lines.find('\n');
      const std::string_view line = lines.substr(0, eol);
      if (line.find(':') == std::string_view::npos) b64 += stripped(line);
      if (eol == std::string_view::npos) break;
      lines.remove_prefix(eol + 1);
    }
    if (auto der = base64_bytes(b64); der && !der->empty()) out.push_back(std::move(*der));
    at = end + 9;
  }
  return out;
}

// Each byte past ASCII as the character of that number: how a writer that
// reads bytes as Latin-1 escapes them ("\u00e8", "&#232;").
std::string latin1_as_utf8(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) text::append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::string utf16_of(std::string_view s, bool big_endian) {
  std::string out;
  const auto unit = [&](std::uint32_t u) {
    const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xff);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  };
  while (!s.empty()) {
    const text::Decoded d = text::decode_utf8(s);
    const auto cp = static_cast<std::uint32_t>(d.value);
    if (cp >= 0x10000) {
      unit(0xd800 + ((cp - 0x10000) >> 10));
      unit(0xdc00 + ((cp - 0x10000) & 0x3ff));
    } else {
      unit(cp);
    }
    s.remove_prefix(d.length);
  }
  return out;
}

std::vector<std::string> normalised_views(std::string_view t) {
  std::vector<std::string> out;
  out.push_back(stripped(t));
  for (const std::string& layer : decoded_layers(t)) out.push_back(stripped(layer));
  return out;
}

void hex_digits_into(std::string_view view, std::string& out) {
  static constexpr std::array<char, 256> kLower = [] {
    std::array<char, 256> t{};
    for (int c = 0; c < 256; ++c) {
      if (ascii::is_hex_digit(static_cast<char>(c))) t[c] = ascii::to_lower(static_cast<char>(c));
    }
    return t;
  }();
  out.resize(view.size());
  std::size_t n = 0;
  // Written at once and kept by where the next digit goes: prose mixes
  // digits and others at random, which a branch would mispredict.
  const auto* p = reinterpret_cast<const unsigned char*>(view.data());
  char* const o = out.data();
  if (view.find("0x") == std::string_view::npos && view.find("0X") == std::string_view::npos) {
    // No "0x" to leave out: each digit alone.
    for (std::size_t i = 0; i < view.size(); ++i) {
      const char d = kLower[p[i]];
      o[n] = d;
      n += static_cast<std::size_t>(d != 0);
    }
    out.resize(n);
    return;
  }
  char before = 0;
  for (std::size_t i = 0; i + 1 < view.size(); ++i) {
    const char d = kLower[p[i]];
    // "0x" before a number, not a "0" that ends one.
    const unsigned prefix = static_cast<unsigned>(d == '0') & static_cast<unsigned>(before == 0) &
                            static_cast<unsigned>((p[i + 1] | 0x20) == 'x');
    o[n] = d;
    n += static_cast<unsigned>(d != 0) & (prefix ^ 1u);
    before = d;
  }
  if (!view.empty()) {
    o[n] = kLower[p[view.size() - 1]];
    n += static_cast<std::size_t>(o[n] != 0);
  }
  out.resize(n);
}

std::string hex_digits(std::string_view view) {
  std::string out;
  hex_digits_into(view, out);
  return out;
}

std::string base64_core(std::string_view bytes, std::size_t offset, bool url_safe) {
  std::string padded(offset, '\0');
  padded.append(bytes);
  padded.append(2, '\0');
  std::string all = url_safe ? encoding::base64url_encode(padded) : encoding::base64_encode(padded);
  const std::size_t first = (8 * offset + 5) / 6;
  const std::size_t end = (8 * (offset + bytes.size())) / 6;
  return all.substr(first, end - first);
}

}  // namespace vorn::platform::held
