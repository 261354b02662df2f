#pragma once
// The relay's HTTP side as a turn's optional reads and writes use it:
// queries, counts and event submission, the agent keys that sign what is
// submitted, and the clocks behind every time limit. Made from the relay
// link's RestClient (copies share its HTTP client); tests script the answers.

#include <functional>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/relay/error.hpp"

namespace vorn::acp {

namespace relay {
class RestClient;
}

struct RelayHttp {
  using Answer = vorn::Result<platform::json::Json, relay::RelayError>;
  // Each takes a JSON array of NIP-01 filters.
  using Filters = std::function<platform::async::awaitable<Answer>(const platform::json::Json&)>;
  using Submit = std::function<platform::async::awaitable<Answer>(const platform::nostr::Event&)>;

  Filters query;
  Filters count;
  Submit submit_event;
  platform::nostr::SecretKey keys;  // signs reactions, deletions and metrics
  platform::async::Clock* clock = &platform::async::steady_clock();
  const platform::time::Clock* wall = &platform::time::system_clock();

  static RelayHttp from(const relay::RestClient& client);
};

// What a submission's answer says: a refusal ("accepted": false) is a
// failure with the relay's message, never taken for success.
[[nodiscard]] vorn::Result<void, std::string> submission_accepted(const platform::json::Json& answer);

}  // namespace vorn::acp
