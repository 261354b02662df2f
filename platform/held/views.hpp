#pragma once
// The views of a text that the finder (finder.hpp) searches, and the pieces
// a secret's forms are made of. A text is text when it is valid UTF-8 with
// no control but tab and line breaks (is_quotable_text); the escapes of a
// text are decoded one layer at a time (JSON's and JavaScript's backslash
// escapes, HTML's character references, percent-encoding,
// quoted-printable), with where each decoded byte came from, so that a find
// maps back to the escapes that spell it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::platform::held {

// Escapes inside escapes (a JSON text inside a JSON string, a URL's
// percent-encoding inside it) are decoded this deep.
inline constexpr std::size_t kEscapeLayers = 3;

// Valid UTF-8 without NUL or any other control character (C0, DEL, C1)
// but tab, line feed and carriage return.
[[nodiscard]] bool is_quotable_text(std::string_view text);

// The length of a colour (SGR) code at s[at], 0 when none starts there:
// its introducer (ESC "[", or the C1 control CSI that terminals read
// alike) as written or as a JSON, C or JavaScript escape ("\u001b[",
// "\x1b[", "\033[", "\u009b"; the backslash doubled as often as the text
// was quoted again), then digits, ";" and ":", then "m".
[[nodiscard]] std::size_t colour_code_at(std::string_view s, std::size_t at);

// One layer of a text's escapes decoded, with where each of its bytes came
// from when asked for.
struct DecodedLayer {
  // From `at`, the bytes of the text below that start at `from` and take
  // `length`: one for one (raw) or as one escape.
  struct Run {
    std::size_t at;
    std::size_t from;
    std::size_t length;
    bool raw;
  };
  std::string bytes;
  std::vector<Run> runs;
  // The kinds of escapes (Escapes) that were decoded.
  std::uint8_t decoded = 0;

  // The span of the text below that bytes [begin, end) come from (with
  // runs).
  [[nodiscard]] std::pair<std::size_t, std::size_t> span_below(std::size_t begin, std::size_t end) const;
};

// The kinds of escapes, as a set.
enum Escapes : std::uint8_t {
  kBackslashEscapes = 1,  // JSON's, JavaScript's, C's (octal too), a shell's continued line
  kReferences = 2,        // HTML's character references
  kPercentEscapes = 4,
  kQuotedPrintable = 8,
  kAllEscapes = 15,
  // With percent escapes: "+" read as a blank, as an HTML form and
  // Python's quote_plus write one, in a text that has a percent escape.
  kFormBlanks = 16,
};

// `text` with one layer of escapes decoded (JSON's and JavaScript's
// backslash escapes, a shell's continued line, HTML's character references,
// percent-encoding, quoted-printable), or of those `kinds` alone; nullopt
// when it has none.
[[nodiscard]] std::optional<DecodedLayer> decode_escapes(std::string_view text, bool with_runs,
                                                         std::uint8_t kinds = kAllEscapes);

// The text as written and with each layer of escapes decoded, each without
// its bytes of U+0020 and below and DEL; a layer that decodes nothing ends
// the list.
[[nodiscard]] std::vector<std::string> normalised_views(std::string_view text);

// The hex digits of `view` in lower case, in order, with the "0x" before a
// number left out: a hex dump, "37:E8:…", "%37%E8…" or "0x37, 0xe8" gives
// the digits of the bytes alone.
[[nodiscard]] std::string hex_digits(std::string_view view);

// The Base64 characters of `bytes` that they alone decide when they start
// `offset` bytes (0, 1 or 2) into a group: those whose six bits all come
// from them. Inside a longer Base64 text the bytes show as these.
[[nodiscard]] std::string base64_core(std::string_view bytes, std::size_t offset, bool url_safe);

// `s` without its invisible characters: bytes of U+0020 and below, DEL,
// and Unicode's no-break and zero-width spaces, soft hyphen, line and
// paragraph separators, byte order mark and word joiner.
void strip_into(std::string_view s, std::string& out);
[[nodiscard]] std::string stripped(std::string_view s);
void hex_digits_into(std::string_view view, std::string& out);

[[nodiscard]] bool all_hex(std::string_view s);
// "hrp1data" in one case, a prefix of letters and the data in the bech32
// alphabet: read alike in either case.
[[nodiscard]] bool is_bech32_shaped(std::string_view s);
// The bytes of a Base64 text of either alphabet, padded or not; nullopt
// for anything else.
[[nodiscard]] std::optional<std::string> base64_bytes(std::string_view s);
// The DER bytes of each PEM block in `s` (headers such as "Proc-Type:"
// skipped).
[[nodiscard]] std::vector<std::string> pem_bytes(std::string_view s);
// Each byte past ASCII as the character of that number: how a writer that
// reads bytes as Latin-1 escapes them ("\u00e8", "&#232;").
[[nodiscard]] std::string latin1_as_utf8(std::string_view bytes);
// UTF-8 text as UTF-16 code units of either byte order.
[[nodiscard]] std::string utf16_of(std::string_view s, bool big_endian);

}  // namespace vorn::platform::held
