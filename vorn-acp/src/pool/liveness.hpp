#pragma once
// While a turn runs, the owner's observer hears at a fixed interval that it
// is still alive ("turn_liveness", the crash backstop), and once, when the
// turn task ends however it ends, that it is over ("turn_completed").
// Destroying the turn's guards is what stops the pings and what emits the
// end. Nothing here touches the agent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/task_set.hpp"
#include "vorn-acp/src/observer/observer.hpp"

namespace vorn::acp {

// Shared between the turn task's guard and its ping task.
struct LivenessState {
  std::mutex mutex;
  std::optional<std::string> session_id;  // absent until the session is resolved
  bool stopped = false;
};

// The ping task's body: nothing without an observer or with a zero interval
// (it idles until aborted); otherwise a "turn_liveness" frame one interval
// after the start and every interval after that, until `stopped` is seen.
platform::async::awaitable<void> run_turn_liveness(std::optional<ObserverHandle> observer,
                                                   std::optional<std::uint64_t> agent_index,
                                                   platform::async::Clock::duration interval,
                                                   std::shared_ptr<LivenessState> state, ObserverContext context,
                                                   platform::async::Clock& clock);

class LivenessGuard {
 public:
  // Starts the ping task on `executor`.
  LivenessGuard(asio::any_io_executor executor, std::optional<ObserverHandle> observer,
                std::optional<std::uint64_t> agent_index, platform::async::Clock::duration interval,
                ObserverContext context, platform::async::Clock& clock = platform::async::steady_clock());
  LivenessGuard(LivenessGuard&&) noexcept = default;
  LivenessGuard& operator=(LivenessGuard&&) = delete;
  // Marks the state stopped, then aborts the ping task.
  ~LivenessGuard();

  // Every later ping carries this session.
  void set_session_id(std::string session_id);

 private:
  std::shared_ptr<LivenessState> state_;
  std::unique_ptr<platform::async::TaskHandle<void>> task_;
};

// Emits "turn_completed" once, when destroyed; nothing without an observer.
class TurnCompletionGuard {
 public:
  TurnCompletionGuard(std::optional<ObserverHandle> observer, std::optional<std::uint64_t> agent_index,
                      std::string turn_id, std::optional<std::string> channel);
  TurnCompletionGuard(TurnCompletionGuard&& other) noexcept;
  TurnCompletionGuard& operator=(TurnCompletionGuard&&) = delete;
  ~TurnCompletionGuard();

 private:
  std::optional<ObserverHandle> observer_;
  std::optional<std::uint64_t> agent_index_;
  std::string turn_id_;
  std::optional<std::string> channel_;
};

}  // namespace vorn::acp
