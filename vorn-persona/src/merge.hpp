#pragma once
// A persona's behavioral settings: its own front matter where it sets them,
// the pack's defaults otherwise, then the built-in values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_fwd.hpp"

namespace vorn::persona {

struct PersonaConfig;
struct BehavioralDefaults;

struct TriggersData {
  bool mentions = true;
  std::vector<std::string> keywords;
  bool all_messages = false;
};

struct MergedBehavior {
  std::optional<std::string> model;
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::optional<std::vector<std::string>> subscribe;
  std::optional<TriggersData> triggers;
  bool thread_replies = true;
  bool broadcast_replies = false;
};

// Key by key: the persona's non-null value whole (objects and lists are
// replaced, never merged inside), else the default's. A persona that is no
// object gives the defaults; defaults that are no object give the persona.
platform::json::Json merge_behavioral_config(const platform::json::Json& persona, const platform::json::Json& defaults);

// The merged settings as typed values; a value of another type counts as
// absent. Never fails.
MergedBehavior resolve_persona_config(const platform::json::Json& persona, const platform::json::Json* defaults);

// The same for a persona as read from its file and the manifest's defaults
// (null when it has none), taken as they are typed rather than through
// their JSON forms: what the loader calls for each persona.
MergedBehavior resolve_persona_config(const PersonaConfig& persona, const BehavioralDefaults* defaults);

}  // namespace vorn::persona
