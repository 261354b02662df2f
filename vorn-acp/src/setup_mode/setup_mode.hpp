#pragma once
// Setup mode: the harness started with VORN_ACP_SETUP_PAYLOAD (a JSON
// description of what the agent still lacks) starts no agent. It listens
// under the agent's key to the channels the agent belongs to and answers
// every admitted message that mentions the agent with a threaded nudge that
// says what to configure, carrying the payload again in a fenced block.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/filter/filter.hpp"

namespace boost::asio {
class thread_pool;
}

namespace vorn::platform::async {
class BlockingThreads;
}

namespace vorn::acp::setup_mode {

inline constexpr std::string_view kPayloadVariable = "VORN_ACP_SETUP_PAYLOAD";
inline constexpr std::string_view kTarget = "vorn_acp::setup_mode";

enum class AcpAvailabilityStatus { Available, AdapterMissing, AdapterOutdated, CliMissing, NotInstalled };

struct RequirementPayload {
  enum class Surface { NormalizedField, EnvKey, CliLogin, CliConfigInvalid, GitBash };
  Surface surface = Surface::GitBash;
  std::string field;                                                      // NormalizedField
  std::string key;                                                        // EnvKey
  std::vector<std::string> probe_args;                                    // CliLogin, CliConfigInvalid
  std::string setup_copy;                                                 // CliLogin, CliConfigInvalid
  AcpAvailabilityStatus availability = AcpAvailabilityStatus::Available;  // CliLogin
  std::string diagnostic;                                                 // CliConfigInvalid

  // The one line of instruction shown for it.
  std::string instruction() const;
};

struct SetupPayload {
  std::string agent_name;
  std::string agent_pubkey;  // carried through, not checked
  std::vector<RequirementPayload> requirements;

  // From the value of VORN_ACP_SETUP_PAYLOAD (read with the command line):
  // nothing when it is unset, not text or empty; the error text
  // "malformed VORN_ACP_SETUP_PAYLOAD: …" when it does not read.
  [[nodiscard]] static vorn::Result<std::optional<SetupPayload>, std::string> from_env(
      const std::optional<std::string>& value);
  [[nodiscard]] static vorn::Result<SetupPayload, std::string> parse(std::string_view text);

  // Compact JSON, keys in the order of the payload's definition.
  std::string to_json() const;
  // The nudge's message text, ending in the ```vorn:config-nudge block.
  std::string nudge_body() const;
};

// True when the event is to be answered now: the rules matched and its id is
// new to `nudged`, which then holds it.
bool should_nudge_for_event(const std::string& event_id, bool rules_matched, std::set<std::string>& nudged);
// "setup-mentions": every channel, `kinds`, a mention required.
filter::SubscriptionRule mentions_rule(std::vector<std::uint32_t> kinds);
// The rules file in config mode (a bad one falls back, with a warning),
// else the mentions rule over --kinds or 9 and 46010.
std::vector<filter::SubscriptionRule> build_setup_subscription_rules(const config::Config& config);

// Runs until the relay task is gone. Start-up failures and the loss of the
// relay task are errors.
[[nodiscard]] platform::async::awaitable<vorn::Result<void, std::string>> run_setup_listener(
    config::Config config, SetupPayload payload, boost::asio::thread_pool& pool,
    platform::async::BlockingThreads& requests);

}  // namespace vorn::acp::setup_mode
