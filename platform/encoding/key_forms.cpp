#include "platform/encoding/key_forms.hpp"

#include <array>
#include <cstddef>

#include "platform/encoding/alphabets.hpp"
#include "platform/secret/secret.hpp"

namespace vorn::platform::encoding {

namespace {

using alphabets::Alphabet;
constexpr const Alphabet& kHex = alphabets::kHex;
constexpr const Alphabet& kBech32 = alphabets::kBech32;
constexpr const Alphabet& kBase64 = alphabets::kBase64;

// The fewest characters that can spell 256 bits.
constexpr std::size_t kBech32KeyChars = 52;
constexpr std::size_t kBase64KeyChars = 43;

// A fixed pattern searched in a stream one symbol at a time
// (Knuth-Morris-Pratt): one pass, whatever came before the match.
struct Pattern {
  std::span<const std::uint8_t> symbols;
  std::span<const std::uint8_t> fail;

  // The state after `symbol`: how much of the pattern the stream ends
  // with; symbols.size() once it holds all of it.
  std::size_t next(std::size_t state, std::uint8_t symbol) const {
    while (state > 0 && symbols[state] != symbol) state = fail[state - 1];
    if (symbols[state] == symbol) ++state;
    return state;
  }
};

void build_failure_table(std::span<const std::uint8_t> symbols, std::span<std::uint8_t> fail) {
  std::size_t k = 0;
  fail[0] = 0;
  for (std::size_t i = 1; i < symbols.size(); ++i) {
    while (k > 0 && symbols[i] != symbols[k]) k = fail[k - 1];
    if (symbols[i] == symbols[k]) ++k;
    fail[i] = static_cast<std::uint8_t>(k);
  }
}

bool hex_holds(std::string_view text, const Pattern& nibbles) {
  std::size_t state = 0;
  for (const char c : text) {
    const int v = kHex[static_cast<unsigned char>(c)];
    if (v < 0) continue;
    state = nibbles.next(state, static_cast<std::uint8_t>(v));
    if (state == nibbles.symbols.size()) return true;
  }
  return false;
}

// The bytes a decoder of `bits`-bit characters makes of a run that starts
// `skip` characters in, searched for the key.
bool run_holds(std::string_view run, const Alphabet& alphabet, unsigned bits, unsigned skip, const Pattern& key) {
  std::uint32_t pending = 0;
  unsigned held = 0;
  unsigned seen = 0;
  std::size_t state = 0;
  for (const char c : run) {
    const int v = alphabet[static_cast<unsigned char>(c)];
    if (v < 0 || seen++ < skip) continue;  // a line break inside the run
    pending = ((pending << bits) | static_cast<std::uint32_t>(v)) & 0xffffu;
    held += bits;
    if (held < 8) continue;
    held -= 8;
    state = key.next(state, static_cast<std::uint8_t>(pending >> held));
    if (state == key.symbols.size()) return true;
  }
  return false;
}

// Each run of the alphabet's characters (line breaks inside it, as wrapped
// text has them) long enough to spell the key, decoded from each of its
// first `alignments` characters: the key may start at any bit of it.
bool runs_hold(std::string_view text, const Alphabet& alphabet, unsigned bits, unsigned alignments,
               std::size_t min_chars, const Pattern& key) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t end = i;
    std::size_t chars = 0;
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (alphabet[static_cast<unsigned char>(c)] >= 0) {
        ++chars;
      } else if (c != '\n' && c != '\r') {
        break;
      }
    }
    if (chars >= min_chars) {
      const std::string_view run = text.substr(i, end - i);
      for (unsigned skip = 0; skip < alignments; ++skip)
        if (run_holds(run, alphabet, bits, skip, key)) return true;
    }
    i = end + 1;
  }
  return false;
}

}  // namespace

KeyFinder::KeyFinder(std::span<const std::uint8_t, 32> key) {
  for (std::size_t i = 0; i < 32; ++i) {
    bytes_[i] = key[i];
    nibbles_[2 * i] = static_cast<std::uint8_t>(key[i] >> 4);
    nibbles_[2 * i + 1] = static_cast<std::uint8_t>(key[i] & 0x0f);
  }
  build_failure_table(bytes_, byte_fail_);
  build_failure_table(nibbles_, nibble_fail_);
}

KeyFinder::~KeyFinder() {
  secret::secure_wipe(std::span<std::uint8_t>(bytes_));
  secret::secure_wipe(std::span<std::uint8_t>(nibbles_));
  secret::secure_wipe(std::span<std::uint8_t>(byte_fail_));
  secret::secure_wipe(std::span<std::uint8_t>(nibble_fail_));
}

bool KeyFinder::found_in(std::string_view text) const {
  // The shortest form is the raw bytes.
  if (text.size() < bytes_.size()) return false;
  if (text.find(std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size())) !=
      std::string_view::npos)
    return true;
  const Pattern bytes{bytes_, byte_fail_};
  // Five bits a character: eight starts reach every bit of a byte; six
  // bits: four.
  return hex_holds(text, Pattern{nibbles_, nibble_fail_}) || runs_hold(text, kBech32, 5, 8, kBech32KeyChars, bytes) ||
         runs_hold(text, kBase64, 6, 4, kBase64KeyChars, bytes);
}

bool holds_key(std::string_view text, std::span<const std::uint8_t, 32> key) { return KeyFinder(key).found_in(text); }

}  // namespace vorn::platform::encoding
