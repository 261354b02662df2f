#pragma once
// The failures the E2B and Modal connectors share, each with its fixed
// display text, and the check that refuses an agent which would exit at
// start-up for want of a model provider. The Kubernetes connector reports
// plain texts and does not use these.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::sandbox_connector {

// A harness environment: variable name to value, names in ascending byte
// order.
using Env = std::map<std::string, std::string>;

// The most bytes an assembled environment may hold.
inline constexpr std::uint64_t kEnvCapBytes = 1048576;

struct ConnectorError {
  enum class Kind {
    InvalidEnvKey,     // `text`: the offending name
    ForbiddenEnvKey,   // nothing carried
    EnvTooLarge,       // `size`: the measured size
    SubstrateFailure,  // `text`: the substrate operation's own failure text
    Refused,           // `text`: the reason
  };
  Kind kind = Kind::SubstrateFailure;
  std::string text;
  std::uint64_t size = 0;

  static ConnectorError invalid_env_key(std::string name);
  static ConnectorError forbidden_env_key();
  static ConnectorError env_too_large(std::uint64_t size);
  static ConnectorError substrate(std::string failure);
  static ConnectorError refused(std::string reason);

  // What the host is shown:
  //   invalid env key "a-b": must match [A-Za-z_][A-Za-z0-9_]*
  //   forbidden env key VORN_ACP_NO_PRESENCE: suppressing presence is non-conforming
  //   assembled env is 1048577 bytes, exceeding the 1048576-byte cap
  //   substrate error: <failure>
  //   deploy refused: <reason> — the agent would exit at startup
  std::string message() const;

  bool operator==(const ConnectorError&) const = default;
};

// Refuses a deploy whose agent ("vorn-agent" or "wisp", or no command at
// all) would stop at once: the finished environment must name a supported
// VORN_AGENT_PROVIDER and hold that provider's API key. `command` is the
// launch block's command as received (nullopt without one). Other agent
// commands are not checked.
[[nodiscard]] vorn::Result<void, ConnectorError> refuse_unstartable_provider(const Env& env,
                                                                             const std::optional<std::string>& command);

}  // namespace vorn::sandbox_connector
