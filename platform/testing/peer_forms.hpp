#pragma once
// The forms a hostile peer writes a secret back in, for tests of what a
// program quotes of a peer: wrapped in lines (MIME's 76 columns, PEM's 64,
// LF or CRLF, a JSON "\n" inside a string), split over two lines, with
// invisible characters between its own, in UTF-16 (raw, or as JSON
// escapes, or in Base64), as hex with separators, quoted-printable with
// soft line breaks, HTML character references, JavaScript and percent
// escapes, Base64 at each alignment and inside a longer document; and the
// forms of the bytes a secret stands for (a key's 32 raw bytes).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::testing {

struct PeerForm {
  std::string name;  // what the form is, for a failing test's message
  std::string text;
  // The part of `text` that the secret alone decides, when the rest is not
  // the secret's (a document around it); empty: all of it.
  std::string secret_part;
};

// Every hostile form of `secret`, each alone (a text of the form only).
std::vector<PeerForm> hostile_forms(std::string_view secret);

// The forms of raw `bytes` (a key's 32 bytes, a signature's 64).
std::vector<PeerForm> hostile_byte_forms(std::span<const std::uint8_t> bytes);

// Whether `shown` lets a reader recover the secret that `form` writes: the
// secret itself, or any 12 bytes of the form's secret part, stands in it
// as shown or with its lines joined.
bool recoverable(std::string_view shown, std::string_view secret, const PeerForm& form);

}  // namespace vorn::platform::testing
