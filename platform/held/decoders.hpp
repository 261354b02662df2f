#pragma once
// One layer of the decodings of a view, for the finder's search below the
// text as written: each decoding that applies gives a view of its own,
// which is decoded again in turn.
//
// - escapes: JSON's, JavaScript's, HTML's, percent, quoted-printable;
// - ANSI colour (SGR) sequences removed;
// - Base64, standard or URL-safe, padded or not, wrapped in lines (with or
//   without indentation) or written in padded chunks, from each of the
//   first four characters of a run;
// - hex: digits with or without separators (":", blanks, ",", "-", "0x",
//   "\x", "%"), at either nibble; and hex dumps (xxd, hexdump -C, od -x),
//   their offsets and text columns left out;
// - bech32 data (NIP-19 entities: an naddr's identifier as written);
// - UTF-16 of either byte order, as UTF-8; characters up to U+00FF as the
//   bytes of those numbers;
// - gzip, zlib and raw deflate (zlib's inflate), each cut at a bound.
//
// A view that holds none of what these start with (no escape character, no
// run of Base64 or hex long enough to spell a held secret, no NUL, no
// compression header), judged in one pass, gives nothing: that pass is the
// only cost of a clean text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::held {

// The shortest run that is decoded: eight Base64 characters spell six
// bytes, the shortest secret searched; twelve hex digits spell the same.
inline constexpr std::size_t kShortestBase64Run = 8;
inline constexpr std::size_t kShortestHexRun = 12;
// A Base64 run this long is read from its start alone.
inline constexpr std::size_t kLongestGluedRun = 16384;
// The longest word glued before an encoded text ("repos/…") that its
// decoders read past.
inline constexpr std::size_t kLongestGluedWord = 64;
// The most one inflate gives.
inline constexpr std::size_t kMostInflated = std::size_t{1} << 20;
// How many streams this thread's inflates have stopped at that bound with
// more to give: a count that moves across a decoding says a view was cut.
[[nodiscard]] std::size_t streams_cut_at_bound();
// The inflaters the process keeps between streams (each with zlib's
// window, about 40 KiB), however many threads decode: how many it keeps
// now, and the most it keeps.
[[nodiscard]] std::size_t kept_inflaters();
[[nodiscard]] std::size_t most_kept_inflaters();

// Appends each decoding of `view` to `out` and gives how many of them, the
// first ones, only undo quoting (escapes, colour codes, Latin-1 read as
// characters): a transport's layers, not an encoding's. A run of Base64 or
// hex too short to spell `shortest` bytes is not decoded: no encoding of a
// secret is shorter than the secret, which is random. Nor is a Base64 run,
// in one alphabet and unpadded inside, that spells no more than `written`
// bytes: the caller searches the Base64 forms of the secrets that would
// fill it in the text as written.
std::size_t decode_one_layer(std::string_view view, std::vector<std::string>& out, std::size_t shortest = 6,
                             std::size_t written = 0);

// The text of a dump with each squeezed "*" line put back as the lines it
// stands for; nullopt when it has none.
[[nodiscard]] std::optional<std::string> squeezes_expanded(std::string_view view);

// The decodings alone, for tests.
[[nodiscard]] std::vector<std::string> base64_runs(std::string_view view);
[[nodiscard]] std::vector<std::string> hex_runs(std::string_view view);
[[nodiscard]] std::vector<std::string> hex_dump(std::string_view view);
// The bytes of a dump's lines read back from the text column after each
// ("|…|", ">…<"), with offsets or without.
[[nodiscard]] std::vector<std::string> column_dump(std::string_view view);
// The bytes of each run of lines of little-endian words (od -An -tx4,
// hexdump -x), each word read the other way round.
[[nodiscard]] std::vector<std::string> word_dumps(std::string_view view);
[[nodiscard]] std::vector<std::string> utf16_texts(std::string_view view);
// Streams that could give `shortest` bytes or more.
[[nodiscard]] std::vector<std::string> inflated(std::string_view view, std::size_t shortest = 6);
// A text with each of its characters from U+0080 to U+00FF as the byte of
// that number (bytes that a writer took as Latin-1 and escaped as
// characters), the others as they are; nullopt when it has none of them.
[[nodiscard]] std::optional<std::string> latin1_bytes(std::string_view view);
// `text` without its ANSI SGR sequences (colour_code_at: ESC "[" or CSI,
// digits and ";", "m"), as written or escaped ("\u001b[31m" in a JSON
// text).
[[nodiscard]] std::string without_sgr(std::string_view text);

}  // namespace vorn::platform::held
