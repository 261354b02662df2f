#pragma once
// The forms a 32-byte key is written in, for tests of the checks that must
// find it wherever and however it stands: hex in each case and with
// separators, bech32 of several prefixes and cases (NIP-19 TLV entities
// among them), Base64 standard and URL-safe at each alignment and wrapped,
// the raw bytes, and each of those inside longer values (a path, a
// coordinate, a URL, a sentence); and near forms that are no key.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vorn::platform::testing {

struct KeyForm {
  std::string name;  // what the form is, for a failing test's message
  std::string text;
};

// Every form of `key`, each alone and inside longer values.
std::vector<KeyForm> key_forms(std::span<const std::uint8_t, 32> key);

// Texts that look like `key` but are none of its forms: one bit changed,
// a digit or a character short, its public key's shape, separators that
// cut it into two values.
std::vector<KeyForm> near_key_forms(std::span<const std::uint8_t, 32> key);

}  // namespace vorn::platform::testing
