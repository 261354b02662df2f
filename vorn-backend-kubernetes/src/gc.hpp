#pragma once
// What the preflight pass removes: the agent's pods whose container exited,
// the Secrets those pods used, and, when the cluster's clock is known, the
// agent's Secrets that no surviving pod uses and that are old enough that no
// attempt can still be creating its pod.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace vorn::backend_kubernetes::gc {

inline constexpr std::int64_t kSecretAgeSeconds = 1200;

struct GcPlan {
  std::vector<std::string> pods;
  std::vector<std::string> secrets;
};

// `cluster_time` in Unix seconds.
GcPlan plan(std::string_view pubkey, const std::vector<platform::json::Json>& pods,
            const std::vector<platform::json::Json>& secrets, const std::set<std::string>& exited,
            std::optional<std::int64_t> cluster_time);

}  // namespace vorn::backend_kubernetes::gc
