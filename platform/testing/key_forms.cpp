/*
 * Writes one 32-byte key in many notations and places, and builds a second list of texts that come
 * close to it without being it. key_forms() encodes the key once per notation, then sets six of
 * the results into longer strings. near_key_forms() works mostly from a copy with one bit flipped.
 * The helpers alter letter case, separators, padding and Base64 alignment, and nothing is random,
 * so a key gives the same lists on each call.
 */
#include "platform/testing/key_forms.hpp"

#include <array>
#include <string_view>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/bech32.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/encoding/nip19.hpp"
#include "platform/testing/wrapped.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::testing {

namespace {

namespace enc = platform::encoding;
namespace ascii = platform::text::ascii;

std::string mixed_case(std::string_view text) {
  std::string out(text);
  // Raises every second character, so "abcd" becomes "AbCd"; digits stay as they are.
  for (std::size_t i = 0; i < out.size(); i += 2) out[i] = ascii::to_upper(out[i]);
  return out;
}

// The bytes of `hex` two digits at a time, `before` each pair and `between` them.
std::string separated(std::string_view hex, std::string_view before, std::string_view between) {
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += between;
    // `before` goes ahead of the first pair too, `between` does not: "1a2b" gives "%1a%2b" with a
    // "%" before, and "1a:2b" with a ":" between.
    out += before;
    out += hex.substr(i, 2);
  }
  return out;
}

std::string without_padding(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

// Base64 packs three bytes into four characters, so the length of `lead` modulo 3 decides how the
// key's bits fall. One or two bytes change all its characters; the nine of "the key: " fill whole
// groups and leave the key's characters the same as alone.
std::string base64_after(std::string_view lead, std::span<const std::uint8_t, 32> key) {
  std::string bytes(lead);
  bytes.append(reinterpret_cast<const char*>(key.data()), key.size());
  return enc::base64_encode(bytes);
}

}  // namespace

std::vector<KeyForm> key_forms(std::span<const std::uint8_t, 32> key) {
  enc::Bytes32 bytes{};
  for (std::size_t i = 0; i < 32; ++i) bytes[i] = key[i];
  const std::string hex = enc::hex_encode(key);
  const std::string upper = ascii::to_upper(hex);
  const std::string nsec = enc::encode_nsec(bytes);
  // Encoded from the key's own bytes, not from a public key derived from them, so this npub
  // carries the key itself.
  const std::string npub = enc::encode_npub(bytes);
  const std::string b64 = enc::base64_encode(key);
  std::vector<KeyForm> forms = {
      {"hex", hex},
      {"HEX", upper},
      {"mixed-case hex", mixed_case(hex)},
      {"0x hex", "0x" + hex},
      {"hex bytes with colons", separated(upper, "", ":")},
      {"hex bytes with blanks", separated(hex, "", " ")},
      {"percent-encoded bytes", separated(upper, "%", "")},
      {"nsec", nsec},
      {"NSEC", ascii::to_upper(nsec)},
      {"mixed-case nsec", mixed_case(nsec)},
      {"npub of the key's bytes", npub},
      {"NPUB of the key's bytes", ascii::to_upper(npub)},
      {"note of the key's bytes", enc::encode_note(bytes)},
      {"bech32 of another prefix", *enc::bech32_encode("x", key)},
      {"nevent with the key as its id", *enc::encode_nevent({.id = hex, .relays = {"wss://r.example"}})},
      {"naddr with the key as its author", *enc::encode_naddr({.identifier = "repo", .pubkey = hex, .kind = 30617})},
      {"Base64", b64},
      {"Base64 unpadded", without_padding(b64)},
      {"Base64 URL-safe", without_padding(enc::base64url_encode(key))},
      {"Base64 one byte in", base64_after("a", key)},
      {"Base64 two bytes in", base64_after("ab", key)},
      {"Base64 of a longer text", base64_after("the key: ", key)},
      {"Base64 wrapped in LF lines", wrapped(base64_after("a", key), 16, "\n")},
      {"Base64 wrapped in CRLF lines", wrapped(b64, 10, "\r\n")},
      {"raw bytes", std::string(reinterpret_cast<const char*>(key.data()), key.size())},
  };
  // Each of the usual forms inside longer values.
  const std::string inner[] = {hex, upper, nsec, ascii::to_upper(nsec), npub, b64};
  // A well-formed 64-digit value fills the author's field, so the key stands only in the
  // identifier.
  const std::string other_key(64, 'a');
  // Six notations in six places add 36 entries. Their names repeat, so only the text tells which
  // notation is inside.
  for (const std::string& form : inner) {
    forms.push_back({"inside a word", "x-" + form + "-y"});
    forms.push_back({"inside a path", "/tmp/" + form + ".sig"});
    forms.push_back({"author of a coordinate", "30617:" + form + ":repo"});
    forms.push_back({"identifier of a coordinate", "30617:" + other_key + ":" + form});
    forms.push_back({"in a URL's query", "https://relay.example/media?key=" + form + "&x=1"});
    forms.push_back({"in a sentence", "my key is " + form + ", keep it"});
  }
  return forms;
}

std::vector<KeyForm> near_key_forms(std::span<const std::uint8_t, 32> key) {
  std::array<std::uint8_t, 32> flipped{};
  for (std::size_t i = 0; i < 32; ++i) flipped[i] = key[i];
  // The lowest bit of the last byte: the hex then differs in its final digit alone, and a check
  // that compares only a prefix would wrongly match.
  flipped[31] ^= 0x01;
  enc::Bytes32 flipped_bytes = flipped;
  const std::string hex = enc::hex_encode(key);
  std::string nsec = enc::encode_nsec(flipped_bytes);
  // The shortened Base64 keeps 40 of 44 characters, which hold 30 of the 32 bytes.
  return {
      {"one bit changed", enc::hex_encode(flipped)},
      {"63 digits", hex.substr(0, 63)},
      {"nsec of a key one bit away", nsec},
      {"Base64 one bit away", enc::base64_encode(flipped)},
      {"Base64 cut short", enc::base64_encode(key).substr(0, 40)},
      {"empty", ""},
      {"a sentence", "the quick brown fox jumps over the lazy dog"},
  };
}

}  // namespace vorn::platform::testing
