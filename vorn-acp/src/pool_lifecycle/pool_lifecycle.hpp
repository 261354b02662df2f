#pragma once
// The lazy pool's states: asleep, waking with an attempt number, awake with
// its pool, or failed with the time the next wake may start. A wake result
// is taken only for the attempt that is waking; an older one is refused.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <utility>
#include <variant>

#include "platform/async/clock.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp {

namespace pool_lifecycle {

struct Lazy {};
struct Waking {
  std::uint32_t attempt = 1;
};
template <class Pool>
struct Ready {
  Pool pool;
};
struct Failed {
  std::string error;
  platform::async::Clock::time_point retry_at;
  std::uint32_t attempt = 1;
};

// min(5 × 2^(attempt − 1), 300) seconds; attempt 0 counts as 1.
inline std::chrono::seconds wake_retry_delay(std::uint32_t attempt) {
  const std::uint32_t exponent = attempt <= 1 ? 0 : attempt - 1;
  if (exponent >= 7) return std::chrono::seconds(300);
  return std::chrono::seconds(std::min<std::uint64_t>(5ULL << exponent, 300));
}

inline std::uint32_t next_attempt(std::uint32_t attempt) {
  return attempt == std::numeric_limits<std::uint32_t>::max() ? attempt : attempt + 1;
}

}  // namespace pool_lifecycle

template <class Pool>
class PoolLifecycle {
 public:
  using State =
      std::variant<pool_lifecycle::Lazy, pool_lifecycle::Waking, pool_lifecycle::Ready<Pool>, pool_lifecycle::Failed>;
  using WakeResult = vorn::Result<Pool, std::string>;

  PoolLifecycle() = default;

  // The refusal text when the result is not for the waking attempt; the
  // refused pool (or error) is destroyed.
  [[nodiscard]] vorn::Result<void, std::string> complete_wake(std::uint32_t attempt, WakeResult result,
                                                              platform::async::Clock::time_point now) {
    auto* waking = std::get_if<pool_lifecycle::Waking>(&state_);
    if (waking == nullptr) return std::unexpected(std::string("wake completed while lifecycle was not Waking"));
    if (waking->attempt != attempt) {
      return std::unexpected(std::string("wake result attempt did not match Waking attempt"));
    }
    if (result) {
      state_.template emplace<pool_lifecycle::Ready<Pool>>(pool_lifecycle::Ready<Pool>{std::move(*result)});
    } else {
      state_ =
          pool_lifecycle::Failed{std::move(result.error()), now + pool_lifecycle::wake_retry_delay(attempt), attempt};
    }
    return {};
  }

  // Lazy → Waking 1, or Failed → Waking (attempt + 1) once its retry time
  // has passed; the attempt started, or none.
  std::optional<std::uint32_t> begin_wake(platform::async::Clock::time_point now) {
    if (std::holds_alternative<pool_lifecycle::Lazy>(state_)) {
      state_ = pool_lifecycle::Waking{1};
      return 1;
    }
    if (auto* failed = std::get_if<pool_lifecycle::Failed>(&state_); failed && now >= failed->retry_at) {
      const auto attempt = pool_lifecycle::next_attempt(failed->attempt);
      state_ = pool_lifecycle::Waking{attempt};
      return attempt;
    }
    return std::nullopt;
  }

  // Ready → Lazy; the pool that was awake.
  std::optional<Pool> sleep() {
    auto* ready = std::get_if<pool_lifecycle::Ready<Pool>>(&state_);
    if (ready == nullptr) return std::nullopt;
    Pool pool = std::move(ready->pool);
    state_ = pool_lifecycle::Lazy{};
    return pool;
  }

  Pool* pool() {
    auto* ready = std::get_if<pool_lifecycle::Ready<Pool>>(&state_);
    return ready == nullptr ? nullptr : &ready->pool;
  }
  const State& state() const { return state_; }
  State& state() { return state_; }

 private:
  State state_ = pool_lifecycle::Lazy{};
};

}  // namespace vorn::acp
