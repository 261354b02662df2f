#pragma once
// The harness proper: start-up in its fixed order, the main loop that alone
// owns the working state, and the orderly shutdown.

#include <string>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/process/supervisor.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace vorn::platform::async {
template <class T>
class TaskSet;
}

namespace vorn::agent_voice {
class SpeechThreads;
}

namespace vorn::acp::relay {
class RelayEventPublisher;
}  // namespace vorn::acp::relay

namespace vorn::platform::async {
class BlockingThreads;
}  // namespace vorn::platform::async

namespace vorn::acp::harness {

inline constexpr std::uint32_t kPresenceKind = 20001;

// The agent watcher: the harness's supervisor, which starts the agents and
// ends everything they started once the harness is gone, however it went.
// It removes no directory.
inline constexpr platform::process::SupervisorRole kAgentWatcher{"vorn-acp (agent watcher)", ""};

// A start-up failure: the message and its causes, printed after "Error: ".
struct StartupError {
  // Not an aggregate: GCC 12 mishandles aggregate temporaries in coroutines.
  StartupError(std::string t, std::vector<std::string> c = {}) : text(std::move(t)), causes(std::move(c)) {}
  std::string text;
  std::vector<std::string> causes;
  std::string message() const;
};

// Kind 20001 with the status as content and no tags, signed, handed to the
// relay task (waiting for room in its queue).
[[nodiscard]] platform::async::awaitable<vorn::Result<void, relay::RelayError>> publish_presence(
    std::string status, relay::RelayEventPublisher publisher, platform::nostr::SecretKey keys);

// The main task: setup mode or start-up, the loop and the shutdown. The
// speech requests of the agent's own posts wait on `speech`; own posts
// created before `started_at` (Unix seconds) are not spoken. The tasks that
// live as long as the process (the signal listeners, the memory return) go
// into `process_tasks`.
[[nodiscard]] platform::async::awaitable<vorn::Result<void, StartupError>> run_main_task(
    std::vector<std::string> args, boost::asio::thread_pool& pool, platform::async::BlockingThreads& requests,
    vorn::agent_voice::SpeechThreads& speech, std::int64_t started_at, platform::async::TaskSet<void>& process_tasks);

// The process entry after the utility commands: logging, the runtime, the
// main task; the exit status.
int run(std::vector<std::string> args);

}  // namespace vorn::acp::harness
