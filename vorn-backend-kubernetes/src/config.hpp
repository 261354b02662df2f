#pragma once
// The Kubernetes connector's "provider_config": the form the host shows
// (config_schema) and its validation (parse).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::backend_kubernetes {

// Resource quantities as given; the cluster judges them.
struct Resources {
  std::string cpu_request = "1";
  std::string memory_request = "2Gi";
  std::string cpu_limit = "2";
  std::string memory_limit = "4Gi";
};

struct ProviderConfig {
  std::optional<std::string> context;  // none: the kubeconfig's current context
  std::string namespace_;
  std::string image;  // digest-pinned, canonical
  Resources resources;
  std::optional<std::uint64_t> inactivity_seconds;  // always set by parse
  std::optional<std::string> service_account;
  std::vector<std::string> image_pull_secrets;
};

namespace config {

// The maker's harness image, tag and digest.
inline constexpr std::string_view kDefaultImage =
    "ghcr.io/tarvel/vorn-acp:0.1.0@sha256:3f6c1d9e8b2a4705c6e1f0a9b8d7c6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c9";

// The first refusal, one line beginning "provider_config".
[[nodiscard]] vorn::Result<ProviderConfig, std::string> parse(const platform::json::Json& value);

// The JSON Schema of the form; a fresh namespace default on every call.
platform::json::Json config_schema();

}  // namespace config
}  // namespace vorn::backend_kubernetes
