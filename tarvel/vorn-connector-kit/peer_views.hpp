#pragma once
// Whether a peer's text holds a secret in any form a writer may have put it
// in. A peer's text is quoted only when it is text (is_quotable_text), and a
// secret is looked for in normalised views of the whole text, not only where
// it could be cut out exactly: a secret wrapped in lines, split in two,
// escaped, hex-dumped or Base64-encoded is found whatever the writer's
// layout, so the text that holds it is withheld.
//
// The views of a text (normalised_views) are the text as written and with
// its escapes decoded (JSON's and JavaScript's backslash escapes, HTML's
// character references, percent-encoding, quoted-printable), layer upon
// layer, each with its blanks, line breaks and other control bytes removed.
// In each view a credential is looked for in its own form (in either case
// where its form reads alike in both: hex, bech32), and its bytes as hex
// (any case, any separators) and in Base64 (standard and URL-safe, at each
// alignment, inside a longer Base64 text too); the bytes are the text's
// own, in UTF-8 and UTF-16, and those that a hex, Base64 or PEM credential
// stands for. A Nostr key is looked for in every form of its 32 bytes
// (platform/encoding/key_forms.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvel/vorn-connector-kit/pattern_index.hpp"

namespace vorn::sandbox_connector {

// Shorter credentials are looked for only as written: in a view without
// blanks, or among a text's hex digits, they would be found by chance.
inline constexpr std::size_t kShortestSearched = 6;
// Escapes inside escapes (a JSON text inside a JSON string, a URL's
// percent-encoding inside it) are decoded this deep.
inline constexpr std::size_t kEscapeLayers = 3;

// Valid UTF-8 without NUL or any other control character (C0, DEL, C1)
// but tab, line feed and carriage return.
[[nodiscard]] bool is_quotable_text(std::string_view text);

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

  // The span of the text below that bytes [begin, end) come from (with
  // runs).
  [[nodiscard]] std::pair<std::size_t, std::size_t> span_below(std::size_t begin, std::size_t end) const;
};

// `text` with one layer of escapes decoded (JSON's and JavaScript's
// backslash escapes, a shell's continued line, HTML's character references,
// percent-encoding, quoted-printable); nullopt when it has none.
[[nodiscard]] std::optional<DecodedLayer> decode_escapes(std::string_view text, bool with_runs);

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

class SecretSearch {
 public:
  // A credential (a token, a password, an API or client key, a signature,
  // a connection string): looked for from kShortestSearched bytes on, after
  // its blanks are removed.
  void add_credential(std::string_view credential);
  // A Nostr secret key.
  void add_key(std::span<const std::uint8_t, 32> key);

  [[nodiscard]] bool empty() const { return text_.empty() && keys_.empty(); }
  // Whether any credential or key stands in any view of `text`; `decoded`,
  // its first layers of escapes decoded when the caller has them (all of
  // them with `all_decoded`); `is_text` when it is known to be text.
  [[nodiscard]] bool found_in(std::string_view text, std::vector<std::string> decoded = {}, bool all_decoded = false,
                              bool is_text = false) const;

 private:
  // Bytes a credential stands for: in Base64 and hex, and with `raw` as
  // they are (once escapes are decoded).
  void add_bytes(std::string_view bytes, bool raw);

  PatternIndex text_{true};  // looked for in each view
  PatternIndex hex_{true};   // looked for in each view's hex digits
  PatternIndex raw_{true};   // bytes that are not text, in each decoded layer
  std::vector<std::array<std::uint8_t, 32>> keys_;
};

}  // namespace vorn::sandbox_connector
