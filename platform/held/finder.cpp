#include "platform/held/finder.hpp"

#include <algorithm>
#include <memory>

#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/held/decoders.hpp"
#include "platform/held/views.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::held {

namespace {

namespace ascii = platform::text::ascii;
namespace encoding = platform::encoding;

// How much the decodings of one text may take in all: above what the views
// of an honest text come to (a short Base64 run read four ways is three
// times its text, a long one once; random bytes, as a NIP-44 payload is,
// now and then read as the start of a compressed stream that inflates to
// a few MiB of noise), well below what a bomb makes.
std::size_t decoding_budget(std::size_t size) { return 64 * size + (std::size_t{16} << 20); }

// Without a branch per byte: the common view is all of it.
bool printable_ascii(std::string_view view) {
  bool other = false;
  for (const char c : view) {
    const auto u = static_cast<unsigned char>(c);
    other |= u >= 0x7f || (u < 0x20 && u != '\t' && u != '\n' && u != '\r');
  }
  return !other;
}

bool is_allowed(SecretId id, std::span<const SecretId> allowed) {
  return std::ranges::find(allowed, id) != allowed.end();
}

}  // namespace

bool Finder::Index::add(std::string bytes, SecretId owner, bool own_text) {
  // One character over and over ("AAAA…", the Base64 of a run of zeros in a
  // key made by hand) would be found in every padded text; a credential's
  // own text is looked for whatever it is.
  if (!own_text && std::ranges::all_of(bytes, [&](char c) { return c == bytes.front(); })) return false;
  const std::uint32_t id = patterns.add(std::move(bytes), false);
  if (id == PatternIndex::kNone) return false;
  if (id >= owners.size()) owners.resize(id + 1);
  shortest = std::min(shortest, patterns.length(id));
  if (std::ranges::find(owners[id], owner) == owners[id].end()) owners[id].push_back(owner);
  return true;
}

std::optional<SecretId> Finder::Index::find(std::string_view view, std::span<const SecretId> allowed) const {
  std::optional<SecretId> hit;
  patterns.each(view, [&](std::uint32_t id, std::size_t) {
    for (const SecretId owner : owners[id]) {
      if (!is_allowed(owner, allowed)) {
        hit = owner;
        return false;
      }
    }
    return true;
  });
  return hit;
}

void Finder::add_bytes(std::string_view bytes, bool raw, SecretId owner) {
  if (bytes.size() < kShortestSearched) return;
  shortest_ = std::min(shortest_, bytes.size());
  if (raw) {
    for (std::string form : {std::string(bytes), latin1_as_utf8(bytes)}) {
      // Bytes that are text may stand in the text as written, among its
      // blanks; others only as they are.
      if (is_quotable_text(form)) {
        text_.add(stripped(form), owner);
      } else {
        raw_.add(std::move(form), owner);
      }
    }
  }
  for (const bool url_safe : {false, true}) {
    for (std::size_t offset = 0; offset < 3; ++offset) {
      if (!text_.add(base64_core(bytes, offset, url_safe), owner)) base64_as_written_ = false;
    }
  }
  hex_.add(encoding::hex_encode(bytes), owner);
}

SecretId Finder::add_credential(std::string_view credential) {
  const SecretId id = next_id_++;
  const std::string solid = stripped(credential);
  if (solid.size() < kShortestSearched) return id;
  // A bech32 text reads alike in either case: it is looked for in lower
  // case in a view in lower case.
  const bool bech32 = is_bech32_shaped(solid);
  text_.add(bech32 ? ascii::to_lower(solid) : solid, id, true);
  // Its own bytes, as written and without its blanks, in UTF-8 and UTF-16.
  for (const std::string& own : {std::string(credential), solid, utf16_of(credential, false),
                                 utf16_of(credential, true), utf16_of(solid, false), utf16_of(solid, true)}) {
    add_bytes(own, false, id);
  }
  // Its text in either case, and the forms of those bytes too: a short
  // Base64 run is searched as written, not decoded.
  if (bech32 || all_hex(solid)) {
    for (const std::string& cased : {ascii::to_lower(solid), ascii::to_upper(solid)}) {
      text_.add(cased, id);
      if (cased != solid) add_bytes(cased, false, id);
    }
  }
  // The bytes it stands for.
  if (all_hex(solid) && solid.size() % 2 == 0) {
    if (auto bytes = encoding::hex_decode(solid)) {
      add_bytes(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), true, id);
    }
  }
  for (const std::string& der : pem_bytes(credential)) add_bytes(der, true, id);
  if (solid.size() >= 16) {
    if (auto bytes = base64_bytes(solid)) add_bytes(*bytes, true, id);
  }
  return id;
}

SecretId Finder::add_key(std::span<const std::uint8_t, 32> key) {
  for (const Key& held : keys_) {
    if (std::ranges::equal(held.bytes, key)) return held.id;
  }
  const SecretId id = next_id_++;
  Key k{{}, id};
  std::ranges::copy(key, k.bytes.begin());
  keys_.push_back(k);
  add_bytes(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), true, id);
  // Its texts, whose bytes are searched too (the hex of an nsec's text).
  const std::string hex = encoding::hex_encode(key);
  const std::string nsec = encoding::encode_nsec(k.bytes);
  // Its bytes written as other entities are looked for as written too:
  // that saves a layer of decoding under whatever stands above them.
  const std::string note = encoding::encode_note(k.bytes);
  const std::string npub = encoding::encode_npub(k.bytes);
  for (const std::string& text : {hex, nsec, note, npub}) {
    const std::string upper = ascii::to_upper(text);
    text_.add(text, id);
    text_.add(upper, id);
    for (const std::string& own : {text, upper, utf16_of(text, false), utf16_of(text, true)}) add_bytes(own, false, id);
  }
  return id;
}

std::optional<SecretId> Finder::find_in_view(std::string_view view, std::span<const SecretId> allowed,
                                             std::string& scratch) const {
  // Each index reads the view or a form of it no longer than the view.
  if (view.size() < std::min({raw_.shortest, hex_.shortest, text_.shortest})) return std::nullopt;
  // Bytes that are not text hold a byte that printable ASCII has not.
  if (!printable_ascii(view)) {
    if (auto hit = raw_.find(view, allowed)) return hit;
  }
  if (!hex_.patterns.empty()) {
    hex_digits_into(view, scratch);
    if (auto hit = hex_.find(scratch, allowed)) return hit;
  }
  strip_into(view, scratch);
  const std::string_view solid = scratch.size() == view.size() ? view : std::string_view(scratch);
  if (auto hit = text_.find(solid, allowed)) return hit;
  return std::nullopt;
}

bool Finder::Walk::first_time(std::string_view view, Depth depth) {
  // Views repeat: a word that reads as Base64 over and over in a text, and
  // whole views that several quotings leave alike (bytes that are no text
  // read the same with or without a colour code's or an escape's undoing).
  // Each is searched once; what is remembered was paid from the budget.
  const auto [at, added] = seen.try_emplace(std::string(view), depth);
  if (added) return true;
  // Searched before with as many layers left or more.
  if (at->second.layers <= depth.layers && at->second.quoting <= depth.quoting) return false;
  at->second = depth;
  return true;
}

std::optional<SecretId> Finder::search(std::string_view view, Depth depth, std::span<const SecretId> allowed,
                                       Walk& walk) const {
  if (auto hit = find_in_view(view, allowed, walk.scratch)) return hit;
  if (depth.layers == kLayers) return std::nullopt;
  std::vector<std::string> below;
  const std::size_t cut_before = streams_cut_at_bound();
  const std::size_t quoting = decode_one_layer(view, below, shortest_, base64_as_written_ ? shortest_ : 0);
  // A stream inflated only to its bound hides what follows.
  const bool cut = streams_cut_at_bound() != cut_before;
  for (std::size_t i = 0; i < below.size(); ++i) {
    // A transport's quoting (a JSON text inside a JSON string inside a
    // log line) costs none of the layers an encoding does, up to a bound.
    const bool free = i < quoting && depth.quoting < kQuotingLayers;
    const Depth next = free ? Depth{depth.layers, depth.quoting + 1} : Depth{depth.layers + 1, depth.quoting};
    if (!walk.first_time(below[i], next)) continue;
    // Only views searched are paid for: a repeat costs its decoding alone.
    if (below[i].size() > walk.budget) return kUnsearched;
    walk.budget -= below[i].size();
    if (auto hit = search(below[i], next, allowed, walk)) return hit;
  }
  if (cut) return kUnsearched;
  return std::nullopt;
}

std::optional<SecretId> Finder::find(std::string_view text, std::span<const SecretId> allowed) const {
  if (empty()) return std::nullopt;
  Walk walk{.budget = decoding_budget(text.size())};
  return search(text, Depth{}, allowed, walk);
}

}  // namespace vorn::platform::held
