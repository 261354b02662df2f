#pragma once
// The Modal connector's "provider_config": the validated settings of a
// deploy, and the schema the host renders as a form.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"

namespace vorn::backend_modal::config {

struct ProviderConfig {
  std::string image;
  std::string app = "vorn-agents";
  std::optional<std::string> environment;
  std::optional<std::string> region;
  std::uint32_t cpu_milli = 1000;
  std::uint32_t memory_mib = 2048;
  std::optional<std::uint64_t> inactivity_seconds = 7200;
  std::uint64_t sandbox_timeout_seconds = 86400;
};

inline constexpr std::uint64_t kMaxSandboxTimeout = 86400;

[[nodiscard]] vorn::Result<ProviderConfig, std::string> parse(const platform::json::Json& provider_config);

platform::json::Json config_schema();

}  // namespace vorn::backend_modal::config
