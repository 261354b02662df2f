#pragma once
// The time stamp of a new head of a replaceable or addressable slot.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::cli::commands {

// Now, or one second past the author's current head of the slot when that
// is not older: a relay keeps the newer of two heads, and of two within one
// second the one with the lower id, so a quick second change could be lost.
// The head's read failure is returned.
[[nodiscard]] platform::async::awaitable<Result<std::int64_t>> created_at_after_head(const client::VornClient& client,
                                                                                     std::uint32_t kind,
                                                                                     std::string_view d_tag = {});

// The rule itself: `now`, or one past `head` when head >= now.
std::int64_t created_at_after(std::int64_t now, std::int64_t head);
// The rule for a head read with a query answer (see newest_created_at).
std::int64_t created_at_after(std::int64_t now, std::optional<std::int64_t> head);

// The newest integer created_at among the events of a query answer (a JSON
// array); nullopt when there is none.
std::optional<std::int64_t> newest_created_at(const platform::json::Json& events);

}  // namespace vorn::cli::commands
