#pragma once
// The E2B connector's "provider_config": the validated settings of a deploy,
// and the schema the host renders as a form.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"

namespace vorn::backend_e2b::config {

inline constexpr const char* kDefaultDomain = "api.e2b.app";
inline constexpr const char* kDefaultEnvdDomain = "e2b.app";

struct ProviderConfig {
  std::string template_id;
  std::string domain = kDefaultDomain;
  std::string envd_domain = kDefaultEnvdDomain;
  std::optional<std::uint64_t> inactivity_seconds = 7200;
  std::uint64_t sandbox_timeout_seconds = 3600;
  std::uint64_t deploy_deadline_seconds = 600;
};

// Whether `text` is a host name (dot-separated labels of letters, digits and
// inner "-", an IPv4 address among them) or, with `address_allowed`, a
// bracketed IPv6 address, followed by an optional ":" and port 1-65535.
bool is_host(std::string_view text, bool address_allowed);

// One refusal text on failure.
[[nodiscard]] vorn::Result<ProviderConfig, std::string> parse(const platform::json::Json& provider_config);

platform::json::Json config_schema();

}  // namespace vorn::backend_e2b::config
