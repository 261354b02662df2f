#pragma once
// The `workflows` group: channel-scoped workflow definitions (kind 30620,
// a YAML text the relay runs), manual triggers (46020), approvals of a
// step (46030 approve, 46031 deny), deletions, and the run history (46001
// to 46003). The client never reads a definition or a run: it passes them
// through; running workflows is the relay's business, so a run counts only
// when the relay's own key signed it, whenever the relay names its key.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/commands/collab.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::workflows {

using collab::Json;

struct List {
  std::string channel;
};
struct Get {
  std::string workflow;
};
struct Create {
  std::string channel;
  std::string yaml;
};
struct Update {
  std::string channel;
  std::string workflow;
  std::string yaml;
};
struct Delete {
  std::string workflow;
};
struct Trigger {
  std::string workflow;
  std::optional<std::string> inputs;
};
struct Runs {
  std::string workflow;
  std::optional<std::uint32_t> limit;
};
struct Approve {
  std::string token;
  bool approved = true;
  std::optional<std::string> note;
};

using WorkflowsCmd = std::variant<List, Get, Create, Update, Delete, Trigger, Runs, Approve>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<WorkflowsCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(WorkflowsCmd cmd, VornClient& client);

[[nodiscard]] CommandTask cmd_create_workflow(const VornClient& client, Create args);
[[nodiscard]] CommandTask cmd_update_workflow(const VornClient& client, Update args);
[[nodiscard]] CommandTask cmd_delete_workflow(const VornClient& client, Delete args);
[[nodiscard]] CommandTask cmd_trigger_workflow(const VornClient& client, Trigger args);
[[nodiscard]] CommandTask cmd_get_workflow_runs(const VornClient& client, Runs args);

inline constexpr std::uint32_t kDefinitionKind = 30620;

// {"content", "created_at", "event_id", "kind", "tags"} of a definition.
Json list_item(const Json& event);
// {"content", "created_at", "pubkey", "workflow_id"} of a definition or run.
Json run_item(const Json& event);
// The limit of a runs query: 20 by default, at most 100.
std::uint32_t runs_limit(std::optional<std::uint32_t> limit);
// The trigger's content: the inputs object written again compactly, keys in
// byte order at every depth.
[[nodiscard]] Result<std::string> trigger_content(std::string_view inputs);
// SHA-256 of the token in its canonical form, 64 lower-case hex.
[[nodiscard]] Result<std::string> approval_token_hash(std::string_view token);

}  // namespace vorn::cli::commands::workflows
