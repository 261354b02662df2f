#pragma once
// Secrets in stacks of encodings, as a hostile peer or a careless writer
// composes them: one to four layers of Base64 (standard or URL-safe, padded
// or not, wrapped at a random width or not), hex (either case, with or
// without separators), an xxd or hexdump -C dump, percent, JSON, JavaScript,
// HTML and quoted-printable escapes, UTF-16 of either byte order, gzip,
// zlib and raw deflate. Seeded: a failing case is named by its layers and
// comes back with the same seed.

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::testing {

enum class Layer : std::uint8_t {
  base64,
  base64url,
  base64_wrapped,
  hex,
  hex_separated,
  xxd,
  hexdump,
  percent,
  json_escapes,
  js_escapes,
  html_references,
  quoted_printable,
  utf16le,
  utf16be,
  gzip,
  zlib,
  deflate,
  od_words,
};
inline constexpr int kLayerKinds = 18;

// "gzip", "base64 wrapped at 76", ...
std::string layer_name(Layer layer);

// `bytes` with one layer applied; `rng` picks widths, cases and separators.
std::string apply_layer(Layer layer, std::string_view bytes, std::mt19937& rng);

struct Stacked {
  std::string text;
  std::string name;  // the layers, innermost first
};

// `secret` under `depth` random layers. Binary results of the outer layer
// are written as text (Base64) so that the stack can stand in a text.
Stacked random_stack(std::string_view secret, int depth, std::mt19937& rng);

// `text` cut into pieces of random sizes (as a stream arrives).
std::vector<std::string> random_chunks(std::string_view text, std::mt19937& rng);

}  // namespace vorn::platform::testing
