#pragma once
// The codex agents' CODEX_CONFIG: every value the harness was given, merged
// with the harness's own, with the workspace sandbox's network switched on.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/acp/error.hpp"

namespace vorn::acp {

// Source members win, except where both sides hold objects: those are
// merged key by key at every depth.
void deep_merge(platform::json::Json& target, const platform::json::Json& source);

// Nothing when the flag is clear or no pair is named CODEX_CONFIG; else the
// merged compact JSON text, or a Protocol error naming what was wrong.
[[nodiscard]] vorn::Result<std::optional<std::string>, AcpError> build_codex_config_env(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::optional<std::string>& parent_value,
    bool codex_network);

}  // namespace vorn::acp
