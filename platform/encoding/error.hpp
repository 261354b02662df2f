#pragma once
// The one error type of the encoding layer: a kind for callers that branch
// and a message for people.

#include <string>
#include <utility>

namespace vorn::platform::encoding {

enum class EncodingErrorKind {
  invalid_length,     // wrong number of characters or bytes
  invalid_character,  // a character outside the alphabet
  invalid_padding,    // Base64 padding missing, extra, misplaced, or non-zero trailing bits
  mixed_case,         // bech32 with upper and lower case letters
  bad_checksum,       // bech32 checksum does not match
  wrong_prefix,       // bech32 human-readable part is not the expected one
  malformed_tlv,      // NIP-19 TLV record truncated or missing a required entry
  invalid_value,      // well-formed encoding of an unacceptable value
};

// `text` is the whole message and names what failed to decode ("invalid
// base64: length 3 is not a multiple of 4", "bech32: bad checksum"): a
// caller adds where the text came from, never that subject again.
struct EncodingError {
  EncodingErrorKind kind = EncodingErrorKind::invalid_value;
  std::string text;
  const std::string& message() const { return text; }
};

inline EncodingError encoding_error(EncodingErrorKind kind, std::string text) { return {kind, std::move(text)}; }

}  // namespace vorn::platform::encoding
