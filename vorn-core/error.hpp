#pragma once
// The error of event verification.

#include <string>

namespace vorn::core {

struct VerificationError {
  enum class Kind {
    InvalidId,  // computed and received carry the two ids
    Secp256k1,  // the signature library refused the event; detail says why
    InvalidSignature,
  };
  Kind kind = Kind::InvalidSignature;
  std::string computed;
  std::string received;
  std::string detail;

  static VerificationError invalid_id(std::string computed, std::string received);
  static VerificationError secp256k1(std::string detail);
  static VerificationError invalid_signature();

  // "invalid event id: computed <id>, got <id>", "secp256k1 error: <detail>"
  // or "invalid schnorr signature".
  std::string message() const;
  bool operator==(const VerificationError&) const = default;
};

}  // namespace vorn::core
