#pragma once
// What shapes the agent's pod, apart from per-attempt values, reduced to a
// fingerprint: a pod still starting is waited for only when it was made
// from the same intent as this deploy's.

#include <optional>
#include <string>
#include <vector>

#include "vorn-backend-kubernetes/src/config.hpp"

namespace vorn::backend_kubernetes {

// 64 lowercase hex digits; equal when the texts are equal.
struct Fingerprint {
  std::string hex;
  // The annotation's text as it stands; a malformed one never equals a
  // computed fingerprint.
  static Fingerprint from_annotation(std::string text) { return Fingerprint{std::move(text)}; }
  bool operator==(const Fingerprint&) const = default;
};

struct IntentTemplate {
  std::string namespace_;
  std::string image;
  Resources resources;
  std::optional<std::string> service_account;
  std::vector<std::string> image_pull_secrets;
  std::vector<std::string> env_keys;  // sorted by bytes

  static IntentTemplate make(const ProviderConfig& config, std::vector<std::string> env_keys);

  // The canonical JSON text whose SHA-256 is the fingerprint. The constants
  // are those build_pod uses; a change to the pod must be made here too.
  std::string canonical_text() const;
  Fingerprint fingerprint() const;
};

}  // namespace vorn::backend_kubernetes
