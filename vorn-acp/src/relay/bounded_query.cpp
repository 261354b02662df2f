#include "vorn-acp/src/relay/bounded_query.hpp"

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/timeout.hpp"
#include "platform/json/json.hpp"

namespace vorn::acp::relay {

namespace async = platform::async;
using platform::json::Json;

namespace {

async::awaitable<void> run_query(QueryFn query, Json filters, async::OneShotSender<QueryAnswer> tx) {
  auto answer = co_await query(filters);
  (void)tx.send(std::move(answer));
}

}  // namespace

async::awaitable<QueryAnswer> query_within(QueryFn query, async::Clock& clock, async::Clock::duration limit,
                                           Json filters) {
  auto [tx, rx] = async::oneshot<QueryAnswer>();
  // The query's own task. Past the limit the answer is not wanted: leaving
  // the set aborts the task, so the request is abandoned (stopped on its
  // thread, not retried) rather than left to run on.
  async::TaskSet<void> task(co_await asio::this_coro::executor);
  (void)task.spawn_background(run_query(std::move(query), std::move(filters), std::move(tx)));
  auto got = co_await async::with_timeout(clock, rx.recv(), limit);
  if (!got) co_return std::unexpected(RelayError::timeout());
  if (!*got) co_return std::unexpected(RelayError::http("query task ended without an answer"));
  co_return std::move(**got);
}

async::awaitable<QueryAnswer> query_within(RestClient rest, async::Clock& clock, async::Clock::duration limit,
                                           Json filters) {
  QueryFn query = [rest = std::move(rest)](const Json& f) { return rest.query(f); };
  return query_within(std::move(query), clock, limit, std::move(filters));
}

}  // namespace vorn::acp::relay
