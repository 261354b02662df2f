/*
 * Builds the three kinds of verification error and turns them into text. Each factory fills only
 * the fields that message() reads for its kind, so kind and fields have to change together.
 */
#include "vorn-core/error.hpp"

namespace vorn::core {

VerificationError VerificationError::invalid_id(std::string computed, std::string received) {
  VerificationError e;
  e.kind = Kind::InvalidId;
  e.computed = std::move(computed);
  e.received = std::move(received);
  return e;
}

VerificationError VerificationError::secp256k1(std::string detail) {
  VerificationError e;
  e.kind = Kind::Secp256k1;
  e.detail = std::move(detail);
  return e;
}

// Relies on the default of kind, which is InvalidSignature.
VerificationError VerificationError::invalid_signature() { return VerificationError{}; }

std::string VerificationError::message() const {
  switch (kind) {
    case Kind::InvalidId:
      return "invalid event id: computed " + computed + ", got " + received;
    case Kind::Secp256k1:
      return "secp256k1 error: " + detail;
    case Kind::InvalidSignature:
      return "invalid schnorr signature";
  }
  // Reached only if kind holds a value outside its enumerators.
  return "invalid event";
}

}  // namespace vorn::core
