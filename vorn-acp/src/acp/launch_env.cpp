/*
 * Folds the CODEX_CONFIG pairs into one JSON object in list order, lays the parent environment's
 * value over them, then forces network access on. Later layers win key by key, so the order of the
 * merges sets precedence. The first malformed layer ends the work with an error and no partial
 * result.
 */
#include "vorn-acp/src/acp/launch_env.hpp"

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp {

using platform::json::Json;

void deep_merge(Json& target, const Json& source) {
  if (!source.is_object() || !target.is_object()) return;
  for (auto it = source.begin(); it != source.end(); ++it) {
    auto existing = target.find(it.key());
    // {"a":{"x":1}} merged with {"a":{"y":2}} keeps both x and y, while a source of {"a":null} or
    // an array replaces the whole of a.
    if (existing != target.end() && existing->is_object() && it->is_object()) {
      deep_merge(*existing, *it);
    } else {
      target[it.key()] = *it;
    }
  }
}

vorn::Result<std::optional<std::string>, AcpError> build_codex_config_env(
    const std::vector<std::pair<std::string, std::string>>& pairs, const std::optional<std::string>& parent_value,
    bool codex_network) {
  if (!codex_network) return std::optional<std::string>{};
  std::optional<Json> merged;
  for (const auto& [name, value] : pairs) {
    if (name != "CODEX_CONFIG") continue;
    // The label goes by position: the first match is "persona", each later one "generated".
    const char* label = merged ? "generated" : "persona";
    auto parsed = platform::json::parse(value);
    if (!parsed) {
      return std::unexpected(AcpError::protocol(std::string("CODEX_CONFIG ") + label +
                                                " value is not valid JSON: " + parsed.error().message()));
    }
    if (!parsed->is_object()) {
      return std::unexpected(
          AcpError::protocol(std::string("CODEX_CONFIG ") + label + " value is valid JSON but not an object"));
    }
    if (!merged) {
      merged = std::move(*parsed);
    } else {
      deep_merge(*merged, *parsed);
    }
  }
  // A parent value alone yields nothing and is not even parsed, so its errors go unreported here.
  if (!merged) return std::optional<std::string>{};
  if (parent_value) {
    auto parsed = platform::json::parse(*parent_value);
    if (!parsed) {
      return std::unexpected(
          AcpError::protocol("CODEX_CONFIG in parent environment is not valid JSON: " + parsed.error().message()));
    }
    if (!parsed->is_object()) {
      return std::unexpected(AcpError::protocol("CODEX_CONFIG in parent environment is valid JSON but not an object"));
    }
    deep_merge(*merged, *parsed);
  }
  // Runs after every merge, so a network_access of false from any layer ends up true, with its
  // sibling keys kept.
  auto sandbox = merged->find("sandbox_workspace_write");
  if (sandbox == merged->end()) {
    (*merged)["sandbox_workspace_write"] = Json::object();
  } else if (!sandbox->is_object()) {
    return std::unexpected(AcpError::protocol("CODEX_CONFIG sandbox_workspace_write is not an object (got " +
                                              platform::json::dump(*sandbox) + "); cannot set network_access=true"));
  }
  (*merged)["sandbox_workspace_write"]["network_access"] = true;
  return std::optional<std::string>(platform::json::dump(*merged));
}

}  // namespace vorn::acp
