/*
 * Brings a lost link back by repeating one cycle: connect, attach the new socket, handle the
 * frames buffered during the handshake, then resubscribe. A failure at one of these steps leads to
 * a jittered wait and another try; commands that arrive during the wait are recorded in the link
 * state, ahead of the next resubscribe. One routine gives up after a fixed number of tries, the
 * other goes on until it succeeds or is told to stop.
 */
#include "vorn-acp/src/relay/reconnect.hpp"

#include <limits>

#include "platform/async/asio.hpp"
#include "platform/async/select.hpp"
#include "platform/held/registry.hpp"
#include "vorn-acp/src/relay/connect.hpp"
#include "vorn-acp/src/relay/inbound.hpp"
#include "vorn-acp/src/relay/log.hpp"

namespace vorn::acp::relay {

namespace async = platform::async;

namespace {

// Stops at the maximum instead of wrapping to 0, so a later link never gets a smaller number than
// an earlier one.
void raise_generation(BgState& state) {
  if (state.link_generation < std::numeric_limits<std::uint64_t>::max()) ++state.link_generation;
}

}  // namespace

asio::awaitable<bool> wait_recording_intent(Link& link, Duration delay) {
  async::Clock& clock = *link.runtime.clock;
  // One absolute deadline for the whole wait: a command arriving 3 s into an 8 s delay leaves 5 s,
  // not a fresh 8.
  const Instant until = clock.now() + delay;
  for (;;) {
    auto r = co_await async::select(async::recv(link.commands), async::deadline(clock, until));
    if (r.index() == 1) co_return true;
    if (r.index() == 2) co_return false;
    auto next = std::move(std::get<0>(r));
    if (!next || std::holds_alternative<command::Shutdown>(*next)) co_return false;
    apply_command_to_state(link.state, *next, link.wall_now());
  }
}

asio::awaitable<bool> dns_flat_sleep(Link& link, Duration d) {
  // Jitter is applied here, so callers pass the plain delay.
  co_return co_await wait_recording_intent(link, jittered_duration(d, *link.runtime.wall));
}

asio::awaitable<DrainOutcome> drain_post_reconnect(Link& link) { co_return co_await drain_commands(link, {}); }

asio::awaitable<ReconnectOutcome> try_autonomous_reconnect(Link& link) {
  link.state.requeue_observer_in_flight();
  std::uint64_t attempt = 0;
  std::uint64_t dns_failures = 0;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    if (attempt >= kAutonomousAttempts) co_return ReconnectOutcome::Exhausted;
    log::info("autonomous reconnect attempt " + std::to_string(attempt + 1) + "/" +
              std::to_string(kAutonomousAttempts) + " to " + platform::held::shown_url(link.relay_url) + "…");
    auto connected = co_await do_connect(link.relay_url, link.keys, link.auth_tag, link.runtime);
    bool failed = false;
    if (!connected) {
      // Name failures have their own budget, counted over the whole call and not reset. With
      // lookups failing throughout, ten flat retries come first, then further failures use up the
      // five tries: 15 connects before Exhausted.
      if (is_dns_error(connected.error()) && dns_failures < kDnsRetriesPerBurst) {
        ++dns_failures;
        log::warn("autonomous reconnect DNS failure (" + std::to_string(dns_failures) + "/" +
                  std::to_string(kDnsRetriesPerBurst) + "), flat retry in 2.0s: " + connected.error().message());
        if (!co_await dns_flat_sleep(link, kDnsFlatDelay)) co_return ReconnectOutcome::Stopped;
        continue;
      }
      log::warn("autonomous reconnect attempt " + std::to_string(attempt + 1) +
                " failed: " + connected.error().message());
      failed = true;
    } else {
      // attach also drops the socket of an earlier try that got this far and then failed, so the
      // failure paths below need no detach of their own.
      link.attach(ex, std::move(connected->socket));
      raise_generation(link.state);
      log::info("autonomous reconnect succeeded (attempt " + std::to_string(attempt + 1) + ")");
      // These frames came in during the handshake, before the new reader started, so they are
      // handled ahead of the resubscribe.
      if (!co_await process_handshake_buffer(link, std::move(connected->handshake))) {
        log::warn("handshake buffer drop signal after autonomous reconnect (attempt " + std::to_string(attempt + 1) +
                  ")");
        failed = true;
      } else {
        const DrainOutcome resubscribed = co_await resubscribe_after_reconnect(link);
        if (resubscribed == DrainOutcome::Stop) co_return ReconnectOutcome::Stopped;
        if (resubscribed == DrainOutcome::Failed) {
          log::warn("resubscribe failed after autonomous reconnect — treating as failed attempt");
          failed = true;
        } else {
          co_return ReconnectOutcome::Reconnected;
        }
      }
    }
    if (!failed) continue;
    // No wait after the last try: the count goes to 5 and the check at the top of the loop returns
    // Exhausted.
    if (attempt + 1 >= kAutonomousAttempts) {
      ++attempt;
      continue;
    }
    const Duration delay = jittered_duration(autonomous_retry_delay(attempt), *link.runtime.wall);
    log::info("retrying autonomous reconnect in " + log::seconds_1(delay));
    if (!co_await wait_recording_intent(link, delay)) co_return ReconnectOutcome::Stopped;
    ++attempt;
  }
}

asio::awaitable<ReconnectOutcome> wait_for_reconnect(Link& link) {
  link.state.requeue_observer_in_flight();
  // Starts from the stored step: with 3 stored, the first try is immediate, a failure then waits 8
  // s before jitter, and the next failure 16 s.
  std::uint64_t rung = link.state.reconnect_step;
  const auto ex = co_await asio::this_coro::executor;
  for (;;) {
    log::info("attempting relay reconnect to " + platform::held::shown_url(link.relay_url) + "…");
    auto connected = co_await do_connect(link.relay_url, link.keys, link.auth_tag, link.runtime);
    if (!connected) {
      // Unlike the quick tries, there is no limit on these flat retries; neither the rung nor the
      // stored step moves.
      if (is_dns_error(connected.error())) {
        log::warn("relay reconnect DNS failure (not consuming ladder rung): " + connected.error().message());
        if (!co_await dns_flat_sleep(link, kDnsFlatDelay)) co_return ReconnectOutcome::Stopped;
        continue;
      }
      log::warn("relay reconnect failed: " + connected.error().message());
    } else {
      link.attach(ex, std::move(connected->socket));
      raise_generation(link.state);
      log::info("relay reconnected to " + platform::held::shown_url(link.relay_url));
      if (!co_await process_handshake_buffer(link, std::move(connected->handshake))) {
        log::warn("handshake buffer contained a drop signal after reconnect — will retry with backoff");
      } else {
        const DrainOutcome resubscribed = co_await resubscribe_after_reconnect(link);
        if (resubscribed == DrainOutcome::Stop) co_return ReconnectOutcome::Stopped;
        if (resubscribed == DrainOutcome::Failed) {
          log::warn("resubscribe failed after reconnect — will retry with backoff");
        } else {
          if (co_await drain_post_reconnect(link) == DrainOutcome::Stop) co_return ReconnectOutcome::Stopped;
          co_return ReconnectOutcome::Reconnected;
        }
      }
    }
    // Stored before rung goes up, so the state holds the rung now being waited out, and a later
    // call begins there.
    link.state.reconnect_step = rung;
    const Duration delay = jittered_duration(ladder_delay(rung), *link.runtime.wall);
    log::warn("retrying reconnect in " + log::seconds_1(delay));
    if (!co_await wait_recording_intent(link, delay)) co_return ReconnectOutcome::Stopped;
    if (rung < std::numeric_limits<std::uint64_t>::max()) ++rung;
  }
}

}  // namespace vorn::acp::relay
