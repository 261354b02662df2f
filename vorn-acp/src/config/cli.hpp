#pragma once
// The harness command line: every option with its environment variable and
// default, and the argument records of the utility commands "models",
// "auth-methods" and "authenticate". The value enumerations are in
// modes.hpp.
//
// Parsing checks only what a command-line parser checks (types, ranges,
// words, conflicts, the private key being present); everything else about
// the values is Config::from_args.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/args/args.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/config/modes.hpp"

namespace vorn::acp::config {

inline constexpr std::string_view kDefaultRelayUrl = "ws://localhost:3000";

// Variables of the harness's environment that are no options, read once
// with the command line. A value that is not valid text counts as unset,
// and so does an empty one.
struct HarnessEnv {
  std::optional<std::string> auth_tag;       // VORN_AUTH_TAG: the owner attestation
  std::optional<std::string> display_name;   // VORN_ACP_DISPLAY_NAME
  std::optional<std::string> setup_payload;  // VORN_ACP_SETUP_PAYLOAD
  std::optional<std::string> start_nonce;    // VORN_MANAGED_AGENT_START_NONCE
  std::optional<std::string> event_buffer;   // VORN_ACP_EVENT_BUFFER
  bool pi_command = false;                   // PI_ACP_PI_COMMAND is set, to anything
  bool agent_voice = false;                  // VORN_AGENT_VOICE is on (see voice_switch)
};
HarnessEnv read_harness_env(const platform::args::EnvLookup& env);

// "1", "on", "yes" or "true", surrounding white space and ASCII case aside.
bool voice_switch(std::string_view value);

// One field per option, in option order (which is also the help's order).
// An option, or its variable, whose value holds a held secret; `key` when
// that secret is the run's key.
struct SecretSlot {
  std::string name;
  bool key = false;
};

struct CliArgs {
  std::string relay_url{kDefaultRelayUrl};                                       // 1
  std::string private_key;                                                       // 2, wiped by Config::from_args
  std::optional<std::string> agent_owner;                                        // 3
  std::string agent_command = "ferlin";                                          // 4
  std::vector<std::string> agent_args{"acp"};                                    // 5
  std::string mcp_command;                                                       // 6
  std::optional<std::uint64_t> idle_timeout;                                     // 7
  std::uint64_t max_turn_duration = 7200;                                        // 8
  std::optional<std::uint64_t> turn_timeout;                                     // 9 (deprecated alias of 7)
  std::optional<std::string> system_prompt;                                      // 10
  std::optional<std::string> system_prompt_file;                                 // 11
  std::uint32_t agents = 1;                                                      // 12
  std::uint64_t heartbeat_interval = 0;                                          // 13
  std::uint64_t turn_liveness_secs = 10;                                         // 14
  std::optional<std::string> heartbeat_prompt;                                   // 15
  std::optional<std::string> heartbeat_prompt_file;                              // 16
  std::optional<std::string> initial_message;                                    // 17
  SubscribeMode subscribe = SubscribeMode::Mentions;                             // 18
  std::optional<std::vector<std::uint32_t>> kinds;                               // 19
  std::optional<std::vector<std::string>> channels;                              // 20
  bool no_mention_filter = false;                                                // 21
  std::string config = "./vorn-acp.toml";                                        // 22
  DedupMode dedup = DedupMode::Queue;                                            // 23
  MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;  // 24
  bool no_ignore_self = false;                                                   // 25
  std::uint32_t context_message_limit = 12;                                      // 26
  std::uint32_t max_turns_per_session = 0;                                       // 27
  bool no_presence = false;                                                      // 28
  bool no_typing = false;                                                        // 29
  bool memory = true;                                                            // 30
  bool no_memory = false;                                                        // 31
  bool no_base_prompt = false;                                                   // 32
  std::optional<std::string> base_prompt_file;                                   // 33
  std::optional<std::string> model;                                              // 34
  std::optional<std::string> effort_level;                                       // 35
  std::optional<std::string> session_title;                                      // 36
  PermissionMode permission_mode = PermissionMode::BypassPermissions;            // 37
  RespondTo respond_to = RespondTo::OwnerOnly;                                   // 38
  std::optional<std::vector<std::string>> respond_to_allowlist;                  // 39
  std::optional<std::vector<std::string>> allowed_respond_to;                    // 40
  std::optional<std::string> team_instructions;                                  // 41
  bool relay_observer = false;                                                   // 42
  std::uint64_t exit_after_inactivity = 0;                                       // 43
  bool lazy_pool = false;                                                        // 44
  std::uint64_t idle_pool_sleep = 0;                                             // 45
  HarnessEnv environment;                                                        // not options
  // The first option whose value holds a held secret (the run's key as an
  // owner or a channel): refused before anything is sent.
  std::optional<SecretSlot> secret_given_as;
};

// The agent program shared by the three utility commands.
struct AuthAgentArgs {
  std::string agent_command = "ferlin";
  std::vector<std::string> agent_args{"acp"};
};
struct ModelsArgs : AuthAgentArgs {
  bool json = false;
};
struct AuthMethodsArgs : AuthAgentArgs {
  bool json = false;
};
struct AuthenticateArgs : AuthAgentArgs {
  std::string method_id;
};

// The command definitions (help texts, environment variables, defaults).
platform::args::Command harness_command();
platform::args::Command models_command();
platform::args::Command auth_methods_command();
platform::args::Command authenticate_command();

// Each parses `argv` (the program name first) with its environment
// fallbacks. Help requests come back as errors of the help kind; the caller
// prints `text()` and exits with `exit_status()`.
[[nodiscard]] vorn::Result<CliArgs, platform::args::ParseError> parse_cli(
    std::span<const std::string> argv, const platform::args::EnvLookup& env = platform::args::process_env());
[[nodiscard]] vorn::Result<ModelsArgs, platform::args::ParseError> parse_models(
    std::span<const std::string> argv, const platform::args::EnvLookup& env = platform::args::process_env());
[[nodiscard]] vorn::Result<AuthMethodsArgs, platform::args::ParseError> parse_auth_methods(
    std::span<const std::string> argv, const platform::args::EnvLookup& env = platform::args::process_env());
[[nodiscard]] vorn::Result<AuthenticateArgs, platform::args::ParseError> parse_authenticate(
    std::span<const std::string> argv, const platform::args::EnvLookup& env = platform::args::process_env());

// The utility command named by the first argument after the program name,
// compared byte for byte: "models", "auth-methods" or "authenticate".
std::optional<std::string_view> utility_command(std::span<const std::string> argv);

// Prints a parse error or help page to its stream; returns its exit status.
int report_parse_error(const platform::args::ParseError& error);

}  // namespace vorn::acp::config
