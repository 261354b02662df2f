#pragma once
// The one search for secrets: whether any secret a process holds stands in
// a text in any form a writer may have put it in.
//
// Each secret is looked for in its own form (in either case where its form
// reads alike in both: hex, bech32) and in the forms of its bytes: hex (any
// case, any separators), Base64 (standard and URL-safe, at each alignment,
// inside a longer Base64 text too), UTF-16; its bytes are its text's own,
// and those that a hex, Base64 or PEM credential stands for. A Nostr key is
// looked for as its 32 bytes, its hex and its nsec: its npub, note and the
// data of an nprofile, nevent or naddr are read into bytes by the bech32
// decoder.
//
// It is looked for in the text as written and, layer upon layer down to
// kLayers (and kQuotingLayers of escapes besides), in each decoding of it
// (decoders.hpp: escapes, Base64, hex and hex dumps, UTF-16, gzip, zlib,
// deflate, colour codes removed), each view
// also without its blanks, line breaks and invisible characters. A clean
// text costs one probe of a bit filter per byte and one pass of the
// decoders' tests.
//
// What it cannot see: a secret cut into pieces with other text between
// them, and one in a form no decoder here reads (encrypted, or compressed
// past kMostInflated).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/held/pattern_index.hpp"

namespace vorn::platform::held {

// Which secret: given by the finder as it is added.
using SecretId = std::uint32_t;
// A text whose decodings took more than their bound (a compression bomb,
// views upon views) holds what cannot be told apart from a secret.
inline constexpr SecretId kUnsearched = ~SecretId{0};

// Shorter credentials are not searched: in a view without blanks, or among
// a text's hex digits, they would be found by chance.
inline constexpr std::size_t kShortestSearched = 6;
// Layers of decoding below the text as written, and of quoting (escapes,
// colour codes) besides them.
inline constexpr std::size_t kLayers = 5;
inline constexpr std::size_t kQuotingLayers = 3;

class Finder {
 public:
  // A credential (a token, a password, an API or client key, a signature,
  // a connection string); one of fewer than kShortestSearched characters
  // after its blanks are removed is not searched.
  SecretId add_credential(std::string_view credential);
  // A Nostr secret key, by its 32 bytes.
  SecretId add_key(std::span<const std::uint8_t, 32> key);

  [[nodiscard]] bool empty() const { return text_.patterns.empty() && keys_.empty(); }
  [[nodiscard]] std::size_t secrets() const { return next_id_; }

  // The first secret, but those `allowed`, that stands in any view of
  // `text`; kUnsearched when the views took more than their bound.
  [[nodiscard]] std::optional<SecretId> find(std::string_view text, std::span<const SecretId> allowed = {}) const;
  [[nodiscard]] bool found_in(std::string_view text, std::span<const SecretId> allowed = {}) const {
    return find(text, allowed).has_value();
  }

 private:
  struct Key {
    std::array<std::uint8_t, 32> bytes;
    SecretId id;
  };
  // A pattern's secrets: one pattern may be a form of more than one.
  struct Index {
    PatternIndex patterns{true};
    std::vector<std::vector<SecretId>> owners;
    // The fewest bytes of any pattern held: a shorter view holds none.
    std::size_t shortest = ~std::size_t{0};
    // False when the pattern is not held (one character over and over).
    bool add(std::string bytes, SecretId owner, bool own_text = false);
    [[nodiscard]] std::optional<SecretId> find(std::string_view view, std::span<const SecretId> allowed) const;
  };

  // Bytes a secret stands for: in Base64 and hex, and with `raw` as they
  // are (once escapes are decoded).
  void add_bytes(std::string_view bytes, bool raw, SecretId owner);
  std::optional<SecretId> find_in_view(std::string_view view, std::span<const SecretId> allowed,
                                       std::string& scratch) const;
  struct Depth {
    std::size_t layers = 0;
    std::size_t quoting = 0;
  };
  // One search's state: what its decodings may still take, and the short
  // views it has searched already.
  struct Walk {
    std::size_t budget = 0;
    std::string scratch;
    std::unordered_map<std::string, Depth> seen;
    bool first_time(std::string_view view, Depth depth);
  };
  std::optional<SecretId> search(std::string_view view, Depth depth, std::span<const SecretId> allowed,
                                 Walk& walk) const;

  Index text_;  // looked for in each view without its blanks
  Index hex_;   // looked for in each view's hex digits
  Index raw_;   // bytes that are not text, in each view as it is
  std::vector<Key> keys_;
  SecretId next_id_ = 0;
  // The fewest bytes of any secret's forms: what a decoder needs to read.
  std::size_t shortest_ = ~std::size_t{0};
  // Whether the Base64 forms of every secret's bytes are searched in the
  // text as written (none is one character over and over): then a Base64
  // run that spells no more than shortest_ bytes need not be decoded.
  bool base64_as_written_ = true;
};

}  // namespace vorn::platform::held
