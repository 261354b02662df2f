/*
 * Holds the parts of the task set that do not depend on the result type: failure texts and the
 * launch of a coroutine.
 */
#include "platform/async/task_set.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

namespace vorn::platform::async {

std::string TaskFailure::message() const {
  if (kind == Cancelled) return "task " + std::to_string(id) + " was cancelled";
  return "task " + std::to_string(id) + " panicked: " + text;
}

namespace detail {

void spawn_task(const asio::any_io_executor& ex, awaitable<void> body, asio::cancellation_slot slot,
                std::function<void(std::exception_ptr)> done) {
  // The slot's signal must outlive the task, since emitting it is what cancels the task's current
  // wait.
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(slot, std::move(done)));
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace detail
}  // namespace vorn::platform::async
