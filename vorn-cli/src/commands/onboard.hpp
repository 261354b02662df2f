#pragma once
// `vorn onboard <name>`: the guided path from nothing to a live agent. It
// composes `agent add` and removes its traps: a loopback default relay
// becomes the production one (only when no relay was given), every agent
// gets a folder of its own for its project-local configuration, and a
// missing sign-in is done on the way. Then it checks, as the new agent,
// that the relay answers.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vorn-cli/src/commands/agent.hpp"
#include "vorn-cli/src/lib/command.hpp"
#include "vorn-cli/src/mcp_config.hpp"

namespace vorn::cli::commands::onboard {

struct OnboardArgs {
  std::string name;
  std::optional<std::string> dir;
  agent::Platform platform = agent::Platform::ClaudeCode;
  std::optional<std::string> owner;
  std::optional<std::string> budget_ref;
  std::string mcp_command = std::string(agent::kDefaultMcpCommand);
  bool dry_run = false;
  bool skip_connector_check = false;
  bool allow_local_relay = false;
  bool no_login = false;
  std::optional<std::string> token_path;
  bool replace = false;
};

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<OnboardArgs> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(OnboardArgs args, RelayChoice relay);

[[nodiscard]] CommandTask cmd_onboard(OnboardArgs args, RelayChoice relay);

// The relay to use and whether it was replaced by the production relay:
// only a loopback relay that nobody chose is replaced.
std::pair<std::string, bool> resolve_onboard_relay(const RelayChoice& relay, bool allow_local_relay);
// Why onboarding may not go to `relay_url`, if it may not: its check that
// the relay answers signs a request as the new agent, so the relay must be
// reached over wss or https, or over plain ws or http only to a loopback
// address (platform::url::is_plain_http_to_loopback). A user error.
std::optional<CliError> refuse_relay_transport(std::string_view relay_url);
[[nodiscard]] Result<std::string> resolve_onboard_dir(const std::optional<std::string>& dir, const std::string& name);

struct Verified {};
struct NotVerified {
  std::string reason;
};
struct Skipped {
  std::string reason;
};
using VerifyOutcome = std::variant<Verified, NotVerified, Skipped>;
std::string summary(const VerifyOutcome& outcome);

platform::async::awaitable<VerifyOutcome> probe_agent_reachable(mcp_config::WiredIdentity identity);
VerifyOutcome verify_outcome_from(const Result<void>& probe);
void print_onboard_next_steps(const std::string& name, const std::string& folder, const agent::AddOutcome& outcome,
                              const VerifyOutcome& verify);

}  // namespace vorn::cli::commands::onboard
