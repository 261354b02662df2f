#pragma once
// The pure side of relay queries: the paging cursor and the readers that
// turn events (JSON values as the relay sent them) into what commands print.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {

// Events per page of query_pages.
inline constexpr std::uint32_t kQueryPageSize = 500;

// Sets the filter's "until" and "before_id" to the created_at and id of the
// page's last event (the page must not be empty).
[[nodiscard]] Result<void> advance_query_cursor(platform::json::Json& filter,
                                                const std::vector<platform::json::Json>& page);

// Whether a full page moved the walk on: false when the relay answered the
// cursor with its own cursor event again, or with events newer than it.
bool page_made_progress(const platform::json::Json& filter, const std::vector<platform::json::Json>& page);

// The events as a compact JSON array of {content, created_at, id, kind,
// pubkey, sig (only when present), tags}; unusable members become empty.
std::string normalize_events(const std::vector<platform::json::Json>& events);
// One element of that array, appended to `out`.
void append_normalized_event(std::string& out, const platform::json::Json& event);

// The second element of the first tag named `name`, when it is text.
std::string extract_tag_value(const platform::json::Json& event, std::string_view name);
std::string extract_d_tag(const platform::json::Json& event);
// {"pubkey", "role"} per "p" tag; the role defaults to "member".
std::vector<platform::json::Json> extract_p_tags(const platform::json::Json& event);

}  // namespace vorn::cli::client
