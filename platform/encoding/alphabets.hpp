#pragma once
// The value of each byte in the alphabets the key and secret searches read,
// -1 for bytes outside: hex in either case, bech32's data characters in
// either case, and Base64's standard and URL-safe alphabets at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vorn::platform::encoding::alphabets {

using Alphabet = std::array<std::int8_t, 256>;

consteval Alphabet hex_alphabet() {
  Alphabet a{};
  a.fill(-1);
  for (int i = 0; i < 10; ++i) a['0' + i] = static_cast<std::int8_t>(i);
  for (int i = 0; i < 6; ++i) {
    a['a' + i] = static_cast<std::int8_t>(10 + i);
    a['A' + i] = static_cast<std::int8_t>(10 + i);
  }
  return a;
}

// Both cases: a key typed in mixed case is still the key.
consteval Alphabet bech32_alphabet() {
  constexpr std::string_view charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
  Alphabet a{};
  a.fill(-1);
  for (std::size_t i = 0; i < charset.size(); ++i) {
    const char c = charset[i];
    a[static_cast<unsigned char>(c)] = static_cast<std::int8_t>(i);
    if (c >= 'a' && c <= 'z') a[static_cast<unsigned char>(c - 'a' + 'A')] = static_cast<std::int8_t>(i);
  }
  return a;
}

// The standard and the URL-safe alphabets at once.
consteval Alphabet base64_alphabet() {
  Alphabet a{};
  a.fill(-1);
  for (int i = 0; i < 26; ++i) {
    a['A' + i] = static_cast<std::int8_t>(i);
    a['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) a['0' + i] = static_cast<std::int8_t>(52 + i);
  a['+'] = a['-'] = 62;
  a['/'] = a['_'] = 63;
  return a;
}

constexpr Alphabet kHex = hex_alphabet();
constexpr Alphabet kBech32 = bech32_alphabet();
constexpr Alphabet kBase64 = base64_alphabet();

}  // namespace vorn::platform::encoding::alphabets
