#include "vorn-acp/src/relay/bounded_query.hpp"

#include <memory>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/timeout.hpp"
#include "platform/json/json.hpp"

namespace vorn::acp::relay {

namespace async = platform::async;
using platform::json::Json;

namespace {

// The signal outlives the task it stops: the task holds it.
async::awaitable<void> run_query(QueryFn query, Json filters, async::OneShotSender<QueryAnswer> tx,
                                 std::shared_ptr<asio::cancellation_signal> /*stop*/) {
  auto answer = co_await query(filters);
  (void)tx.send(std::move(answer));
}

}  // namespace

async::awaitable<QueryAnswer> query_within(QueryFn query, async::Clock& clock, async::Clock::duration limit,
                                           Json filters) {
  auto [tx, rx] = async::oneshot<QueryAnswer>();
  auto stop = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_query(std::move(query), std::move(filters), std::move(tx), stop),
                 asio::bind_cancellation_slot(stop->slot(), asio::detached));
  auto got = co_await async::with_timeout(clock, rx.recv(), limit);
  if (!got) {
    // Past the limit the answer is not wanted: the request is abandoned
    // (stopped on its thread, not retried) rather than left to run on.
    stop->emit(asio::cancellation_type::terminal);
    co_return std::unexpected(RelayError::timeout());
  }
  if (!*got) co_return std::unexpected(RelayError::http("query task ended without an answer"));
  co_return std::move(**got);
}

async::awaitable<QueryAnswer> query_within(RestClient rest, async::Clock& clock, async::Clock::duration limit,
                                           Json filters) {
  QueryFn query = [rest = std::move(rest)](const Json& f) { return rest.query(f); };
  return query_within(std::move(query), clock, limit, std::move(filters));
}

}  // namespace vorn::acp::relay
