#pragma once
// The agent's identity in the cluster: its x-only public key, the labels
// that mark its objects, the names of its pod and per-attempt Secrets, and
// the generation that tells one creation attempt from another.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::backend_kubernetes {

// Prefix of the connector's own label and annotation keys.
inline constexpr std::string_view kLabelDomain = "vorn.dev";
inline constexpr std::string_view kManagedByKey = "app.kubernetes.io/managed-by";
inline constexpr std::string_view kManagedByValue = "vorn-backend-kubernetes";

// label domain + "/" + name
std::string domain_key(std::string_view name);

using Labels = std::map<std::string, std::string>;

struct AgentIdentity {
  std::string pubkey;  // 64 lowercase hex digits

  // The "private_key_nsec" text, trimmed; any decoding failure gives
  // "private_key_nsec is not a decodable nsec1 key".
  [[nodiscard]] static vorn::Result<AgentIdentity, std::string> from_nsec(std::string_view nsec);

  // agent-pubkey (first 32 digits), managed-by, binding-version "1".
  Labels labels() const;
  std::string short_key() const { return pubkey.substr(0, 12); }
  std::string pod_name() const;
  std::string secret_name(std::string_view generation) const;
  // "<domain>/agent-pubkey=<32 digits>,app.kubernetes.io/managed-by=vorn-backend-kubernetes"
  std::string selector() const;
};

// 8 lowercase hex digits of a fresh random 32-bit number.
std::string new_generation();
std::string generation_of(std::uint32_t value);

}  // namespace vorn::backend_kubernetes
