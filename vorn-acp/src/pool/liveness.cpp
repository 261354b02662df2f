/*
 * Runs a ping coroutine beside a turn and ties both the end of the pings and the completion frame
 * to destructors. LivenessGuard starts the coroutine and shares one LivenessState with it, which
 * lives until both have let go. The state's mutex covers the session id and the stop flag. The
 * coroutine keeps the clock by reference, so the clock must outlive the ping task.
 */
#include "vorn-acp/src/pool/liveness.hpp"

#include "platform/json/json.hpp"

namespace vorn::acp {

namespace async = platform::async;

namespace {

// Waits until cancelled: the idle ping task of a turn without pings.
async::awaitable<void> idle_until_aborted(async::Clock& clock) {
  for (;;) {
    const bool slept = co_await async::sleep_for(clock, std::chrono::hours(24));
    if (!slept) co_return;
  }
}

}  // namespace

async::awaitable<void> run_turn_liveness(std::optional<ObserverHandle> observer,
                                         std::optional<std::uint64_t> agent_index, async::Clock::duration interval,
                                         std::shared_ptr<LivenessState> state, ObserverContext context,
                                         async::Clock& clock) {
  // A negative interval idles like a zero one, so Interval is only built with a positive period.
  if (!observer || interval <= async::Clock::duration::zero()) {
    co_await idle_until_aborted(clock);
    co_return;
  }
  async::Interval ticks(clock, interval, async::MissedTicks::Skip);
  // Without this extra wait a 10 s interval would ping at 0, 10 and 20 s instead of at 10 and 20
  // s.
  if (!co_await ticks.tick()) co_return;  // the first tick is due at once
  for (;;) {
    const auto due = co_await ticks.tick();
    if (!due) co_return;
    // Taken after the wait and released before the next one, so the guard's calls are never
    // blocked for a whole interval.
    std::lock_guard lock(state->mutex);
    if (state->stopped) co_return;
    context.session_id = state->session_id;
    // Emitting inside the lock: no ping can follow the guard's stop.
    observer->emit("turn_liveness", agent_index, context, OrderedJson::object());
  }
}

LivenessGuard::LivenessGuard(asio::any_io_executor executor, std::optional<ObserverHandle> observer,
                             std::optional<std::uint64_t> agent_index, async::Clock::duration interval,
                             ObserverContext context, async::Clock& clock)
    : state_(std::make_shared<LivenessState>()) {
  task_ = std::make_unique<async::TaskHandle<void>>(
      std::move(executor),
      run_turn_liveness(std::move(observer), agent_index, interval, state_, std::move(context), clock));
}

LivenessGuard::~LivenessGuard() {
  // A moved-from guard has a null state, so only the guard that ends up owning the task stops it.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  if (task_) task_->abort();
}

void LivenessGuard::set_session_id(std::string session_id) {
  std::lock_guard lock(state_->mutex);
  state_->session_id = std::move(session_id);
}

TurnCompletionGuard::TurnCompletionGuard(std::optional<ObserverHandle> observer,
                                         std::optional<std::uint64_t> agent_index, std::string turn_id,
                                         std::optional<std::string> channel)
    : observer_(std::move(observer)),
      agent_index_(agent_index),
      turn_id_(std::move(turn_id)),
      channel_(std::move(channel)) {}

// Moving an optional leaves the source engaged, so the exchange is what keeps the moved-from
// guard's destructor from emitting a second frame.
TurnCompletionGuard::TurnCompletionGuard(TurnCompletionGuard&& other) noexcept
    : observer_(std::exchange(other.observer_, std::nullopt)),
      agent_index_(other.agent_index_),
      turn_id_(std::move(other.turn_id_)),
      channel_(std::move(other.channel_)) {}

TurnCompletionGuard::~TurnCompletionGuard() {
  auto observer = std::exchange(observer_, std::nullopt);
  if (!observer) return;
  observer->emit("turn_completed", agent_index_, context_for(channel_, std::nullopt, turn_id_), OrderedJson::object());
}

}  // namespace vorn::acp
