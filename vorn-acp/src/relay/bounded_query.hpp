#pragma once
// A relay query with a time limit that holds whether or not the query
// honours cancellation.

#include <functional>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/error.hpp"
#include "vorn-acp/src/relay/rest.hpp"

namespace vorn::acp::relay {

using QueryAnswer = vorn::Result<platform::json::Json, RelayError>;
// A query as RestClient::query makes it (tests stand in their own).
using QueryFn = std::function<platform::async::awaitable<QueryAnswer>(const platform::json::Json& filters)>;

// `query(filters)`, retries included, given at most `limit` on `clock`;
// past it the error is RelayError::timeout(), and the query's task of its
// own is cancelled (the link's requests are then abandoned) and its answer
// dropped.
[[nodiscard]] platform::async::awaitable<QueryAnswer> query_within(QueryFn query, platform::async::Clock& clock,
                                                                   platform::async::Clock::duration limit,
                                                                   platform::json::Json filters);
// The same for the link's client.
[[nodiscard]] platform::async::awaitable<QueryAnswer> query_within(RestClient rest, platform::async::Clock& clock,
                                                                   platform::async::Clock::duration limit,
                                                                   platform::json::Json filters);

}  // namespace vorn::acp::relay
