#pragma once
// The harness configuration: the validated, immutable `Config` built once at
// start-up from the command line and environment, its error type and its
// one-line start summary.
//
// Rule throughout: a numeric setting with a safe value is corrected with one
// warn record; a setting that would lose events, contradicts another or
// cannot be honoured refuses start-up with a ConfigError.

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/config/cli.hpp"
#include "vorn-acp/src/config/identity.hpp"

namespace vorn::acp::config {

class ConfigError {
 public:
  enum class Kind { KeyParse, Io, ConfigFile };

  // The key library's error text, never the key.
  static ConfigError key_parse(std::string key_error);
  // The operating system's error ("No such file or directory (os error 2)").
  static ConfigError io(std::string os_error);
  static ConfigError config_file(std::string message);

  Kind kind() const { return kind_; }
  // What the variant carries.
  const std::string& detail() const { return detail_; }
  // "failed to parse nostr keys: …", "failed to read file: …",
  // "config file error: …".
  std::string message() const;
  // Names the variant: KeyParse("…"), Io("…"), ConfigFile("…").
  std::string debug() const;

 private:
  ConfigError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

inline constexpr std::uint64_t kDefaultIdleTimeout = 1500;
inline constexpr std::uint64_t kMaxTurnDurationCeiling = 604800;  // 7 days
inline constexpr std::uint64_t kIntervalCap = 86400;              // 24 hours
inline constexpr std::size_t kBasePromptLimit = 1048576;          // bytes

// One per process, owned by the main task; never changed after from_args.
struct Config {
  explicit Config(platform::nostr::SecretKey keys_) : keys(std::move(keys_)) {}

  std::string relay_url{kDefaultRelayUrl};
  // The agent's secret key and its x-only public key. Never logged.
  platform::nostr::SecretKey keys;
  std::optional<std::string> agent_owner;  // hex or npub as given; kept as 64 lowercase hex
  std::string agent_command = "ferlin";
  std::vector<std::string> agent_args{"acp"};  // normalised for the agent
  std::vector<EnvPair> agent_env;              // extra environment for the agent process
  bool codex_network_access = false;           // agent_env holds the CODEX_CONFIG pair
  std::string mcp_command;                     // empty: no MCP server for the agent
  std::string rules_file = "./vorn-acp.toml";
  std::uint64_t idle_timeout = kDefaultIdleTimeout;  // seconds, at least 1
  std::uint64_t max_turn_duration = 7200;            // seconds, greater than idle_timeout
  std::uint64_t heartbeat_interval = 0;              // 0 (off) or 10 to 86400
  std::uint64_t turn_liveness_secs = 10;             // 0 (off) or 5 to 86400
  std::uint64_t exit_after_inactivity = 0;           // 0: never
  std::uint64_t idle_pool_sleep = 0;                 // 0: never
  std::uint32_t agents = 1;
  std::uint32_t context_message_limit = 12;
  std::uint32_t max_turns_per_session = 0;
  std::optional<std::string> system_prompt;
  std::optional<std::string> heartbeat_prompt;
  std::optional<std::string> base_prompt;  // at most 1048576 bytes
  bool no_base_prompt = false;
  std::optional<std::string> team_instructions;  // trimmed, never blank
  std::optional<std::string> initial_message;
  std::optional<std::string> session_title;  // sanitised
  std::optional<std::string> model;          // absent: the agent's own default
  std::optional<std::string> effort_level;
  PermissionMode permission_mode = PermissionMode::BypassPermissions;
  SubscribeMode subscribe = SubscribeMode::Mentions;
  std::optional<std::vector<std::uint32_t>> kinds;
  // As given: entries that are not UUIDs stay (they match nothing).
  std::optional<std::vector<std::string>> channels;
  bool no_mention_filter = false;
  DedupMode dedup = DedupMode::Queue;
  MultipleEventHandling multiple_event_handling = MultipleEventHandling::Steer;
  bool ignore_self = true;
  bool presence = true;
  bool typing = true;
  bool memory = true;
  bool relay_observer = false;
  bool lazy_pool = false;
  RespondTo respond_to = RespondTo::OwnerOnly;
  // In allowlist mode the checked keys (64 lowercase hex); else empty.
  std::set<std::string> respond_to_allowlist;
  std::vector<std::string> allowed_respond_to;  // trimmed, in the given order
  HarnessEnv environment;
  // The attestation of environment.auth_tag for the relay's AUTH answer;
  // absent when the text does not read as one.
  std::optional<platform::nostr::Tag> auth_attestation;

  // Parses the process arguments (program name first) and environment and
  // validates them. A usage error or a help request is printed by the
  // parser and ends the process (status 2, or 0 for help).
  [[nodiscard]] static vorn::Result<Config, ConfigError> from_cli(std::span<const std::string> argv);
  // Validates a parsed command line; wipes its private key text.
  [[nodiscard]] static vorn::Result<Config, ConfigError> from_args(CliArgs args);

  // The start-log line ("relay=… pubkey=… agent_cmd=…"); no secret in it.
  std::string summary() const;
};

// Copies VORN_ACP_PRIVATE_KEY to VORN_PRIVATE_KEY and VORN_ACP_API_TOKEN to
// VORN_API_TOKEN when the new name is unset or not valid text. Call first
// in main, while the process has one thread.
void propagate_legacy_env_vars();

// The allowlist entries, trimmed and lower-cased, each exactly 64 hex
// digits; or the refusal message naming the first bad entry.
[[nodiscard]] vorn::Result<std::set<std::string>, std::string> validate_allowlist(std::span<const std::string> entries);

// steer, interrupt and owner-interrupt need the queueing dedup mode.
[[nodiscard]] vorn::Result<void, std::string> validate_multiple_event_handling(MultipleEventHandling handling,
                                                                               DedupMode dedup);

}  // namespace vorn::acp::config
