#pragma once
// `vorn agent add`: provision a governed agent identity with the identity
// service for the signed-in user and wire it into a local MCP client
// configuration (or, for codex, print the configuration to add by hand).
// `onboard` drives the same core with safer defaults.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vorn-cli/src/ivra_provision.hpp"
#include "vorn-cli/src/lib/command.hpp"

namespace vorn::cli::commands::agent {

// The production relay, for the local-relay refusal and for `onboard`.
inline constexpr std::string_view kProdRelay = "wss://relay.vorn.chat";
// The connector's install script.
inline constexpr std::string_view kConnectorInstallUrl = "https://vorn.chat/install/vorn-mcp.sh";
inline constexpr std::string_view kDefaultMcpCommand = "vorn-mcp";

enum class Platform { ClaudeCode, Codex };
std::string_view to_string(Platform platform);

struct AddArgs {
  std::string name;
  Platform platform = Platform::ClaudeCode;
  std::optional<std::string> owner;
  std::optional<std::string> budget_ref;
  std::string mcp_command = std::string(kDefaultMcpCommand);
  bool global = false;
  bool dry_run = false;
  bool skip_connector_check = false;
  bool allow_local_relay = false;
  std::optional<std::string> token_path;
  // Overwrite a "vorn" entry that holds another agent's key.
  bool replace = false;
};

struct Add {
  AddArgs args;
};
using AgentCmd = std::variant<Add>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<AgentCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandTask dispatch(AgentCmd cmd, std::string relay_url);

// The options of `agent add`, shared with `onboard`.
platform::args::Arg platform_arg(std::string help);
std::optional<Platform> parse_platform(std::string_view word);

struct Wired {
  std::string name, owner;
  std::optional<std::string> named_pubkey;
  std::string config_path, relay;
  bool replaced = false;
};
struct CodexManual {
  std::string name, owner;
  std::optional<std::string> named_pubkey;
  std::string relay;
  // The 0600 file holding the agent's key and attestation.
  std::string key_file;
};
struct DryRun {
  ivra_provision::ProvisionRequest request;
  std::string config_path;
};
using AddOutcome = std::variant<Wired, CodexManual, DryRun>;

[[nodiscard]] CommandResult cmd_add(AddArgs args, const std::string& relay_url);
[[nodiscard]] Result<AddOutcome> run_add(const std::string& config_path, const AddArgs& args,
                                         const std::string& relay_url, const std::string& token_path,
                                         const std::string& base, const platform::http::Client& client);
void print_outcome(const AddOutcome& outcome);

// Whether the relay is on this machine, decided on the parsed host: a
// loopback host (platform::url::is_loopback_host) or 0.0.0.0.
bool is_loopback_relay(std::string_view url);
bool connector_is_resolvable(const std::string& command);
std::string connector_missing_message(std::string_view command);
std::string local_relay_refusal(std::string_view relay);

}  // namespace vorn::cli::commands::agent
