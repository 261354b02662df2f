#include "vorn-cli/src/commands/replaceable.hpp"

#include <limits>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"

namespace vorn::cli::commands {

std::int64_t created_at_after(std::int64_t now, std::int64_t head) {
  if (head < now || head == std::numeric_limits<std::int64_t>::max()) return now;
  return head + 1;
}

platform::async::awaitable<std::expected<std::int64_t, CliError>> created_at_after_head(
    const client::VornClient& client, std::uint32_t kind, std::string_view d_tag) {
  auto body = co_await client.query(client::head_filter(kind, client.public_key_hex(), "", d_tag));
  if (!body) co_return std::unexpected(std::move(body.error()));
  std::int64_t head = std::numeric_limits<std::int64_t>::min();
  if (const auto parsed = platform::json::parse(*body); parsed && parsed->is_array()) {
    for (const auto& event : *parsed) {
      if (!event.is_object()) continue;
      const auto it = event.find("created_at");
      if (it != event.end() && it->is_number_integer() && it->get<std::int64_t>() > head)
        head = it->get<std::int64_t>();
    }
  }
  co_return created_at_after(platform::time::now_unix(), head);
}

}  // namespace vorn::cli::commands
