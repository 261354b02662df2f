/*
 * Chooses a time stamp that lets a new version of a replaceable event win over the one it follows.
 * The head is queried from the relay, its newest time extracted, and the rule applied to that and
 * the clock.
 */
#include "vorn-cli/src/commands/replaceable.hpp"

#include <limits>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"

namespace vorn::cli::commands {

std::int64_t created_at_after(std::int64_t now, std::int64_t head) {
  // With now = 100, a head at 99 gives 100, and heads at 100 or 105 give 101 and 106. The largest
  // value is excluded because adding one would overflow.
  if (head < now || head == std::numeric_limits<std::int64_t>::max()) return now;
  return head + 1;
}

std::int64_t created_at_after(std::int64_t now, std::optional<std::int64_t> head) {
  return head ? created_at_after(now, *head) : now;
}

std::optional<std::int64_t> newest_created_at(const platform::json::Json& events) {
  std::optional<std::int64_t> newest;
  if (!events.is_array()) return newest;
  for (const auto& event : events) {
    if (!event.is_object()) continue;
    const auto it = event.find("created_at");
    if (it == event.end() || !it->is_number_integer()) continue;
    const auto at = it->get<std::int64_t>();
    if (!newest || at > *newest) newest = at;
  }
  return newest;
}

platform::async::awaitable<Result<std::int64_t>> created_at_after_head(const client::VornClient& client,
                                                                       std::uint32_t kind, std::string_view d_tag) {
  auto body = co_await client.query(client::head_filter(kind, client.public_key_hex(), "", d_tag));
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::optional<std::int64_t> head;
  // An answer that does not parse counts as no head, so the result is the current time.
  if (const auto parsed = platform::json::parse(*body)) head = newest_created_at(*parsed);
  co_return created_at_after(platform::time::now_unix(), head);
}

}  // namespace vorn::cli::commands
