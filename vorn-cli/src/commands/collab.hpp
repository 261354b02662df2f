#pragma once
// What the collaboration groups (repos, projects, issues, patches, pr,
// workflows) share: reading events from query answers, the tag readers of
// their records, the canonical forms of keys and UUIDs, and the printing of
// write answers.
//
// Keys and UUIDs are accepted in any letter case and UUID form, then used
// in one canonical form everywhere (filters, tags, comparisons, links): the
// relay matches filter values as exact text, so a key typed in capitals
// would otherwise find nothing, and two spellings of one channel would bind
// two different homes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli::client {
class VornClient;
}

namespace vorn::sdk::builders {
struct SdkError;
}

namespace vorn::cli::commands::collab {

using client::VornClient;
using platform::json::Json;
using platform::nostr::Event;
using platform::nostr::Tag;
using platform::nostr::UnsignedEvent;

template <class T>
using Task = platform::async::awaitable<T>;

// The bound on every exhaustive read of a channel's projects or repositories.
inline constexpr std::uint32_t kChannelQueryBound = 10000;

// ---- events ------------------------------------------------------------------

// A query answer as events; an answer that is not a JSON array of events is
// Other "failed to parse relay response: {reason}", never an empty list.
[[nodiscard]] Result<std::vector<Event>> parse_events(std::string_view body);
// The values query_all_bounded returned, read the same way.
[[nodiscard]] Result<std::vector<Event>> events_from_values(const std::vector<Json>& values);
// One filter through query_multi, read with parse_events.
[[nodiscard]] Task<Result<std::vector<Event>>> query_events(const VornClient& client, Json filter);

// One filter through query_multi; the answer, once it is known to be a list
// of events, printed as it came.
[[nodiscard]] Task<Result<void>> query_and_print(const VornClient& client, Json filter);

// {"ids": [id lower-cased], "kinds": [kind]} through query_and_print.
[[nodiscard]] Task<Result<void>> print_by_id(const VornClient& client, std::uint32_t kind, std::string_view id);

// The filter of the events of one kind about a repository: "#a" its
// coordinate, with "authors", "#t" and "limit" when given; the owner and
// author checked and lower-cased, the repository id checked.
[[nodiscard]] Result<Json> repo_events_filter(std::uint32_t kind, std::string_view owner, std::string_view repo_id,
                                              const std::optional<std::string>& author,
                                              const std::optional<std::string>& label,
                                              std::optional<std::uint32_t> limit);

// The value of the first tag named `name` whose value is not empty.
std::optional<std::string> first_value(const Event& event, std::string_view name);
// Some ["vorn-visibility", "unlisted"] tag (exact text).
bool is_unlisted(const Event& event);
// Whether the tag has the name and at least a value.
bool tag_named(const Tag& tag, std::string_view name);

// ---- canonical forms -----------------------------------------------------------

// 64 hex digits in either case, lower-cased; the refusal is validate_hex64's.
[[nodiscard]] Result<std::string> lower_hex64(std::string_view text);
// A UUID in any accepted form, as 36 lower-case characters; the refusal is
// validate_uuid's ("invalid UUID: {text}").
[[nodiscard]] Result<std::string> canonical_uuid(std::string_view text);
// The same for a value already checked elsewhere (nullopt when it is none).
std::optional<std::string> canonical_uuid_or_none(std::string_view text);

// The text in double quotes with the escapes of a string literal.
std::string quoted(std::string_view text);

// ---- writes ------------------------------------------------------------------

// Signs and submits with the given created_at (the client's clock when
// nullopt): the relay's answer text.
[[nodiscard]] Task<Result<std::string>> sign_and_submit_at(const VornClient& client, UnsignedEvent built,
                                                           std::optional<std::int64_t> created_at);

// The answer printed unchanged, then the refusal of a write the relay did
// not accept (see write_refusal).
[[nodiscard]] Result<void> print_answer(std::string_view answer);
// print_create_response, then the same refusal.
[[nodiscard]] Result<void> print_created(std::string_view answer, std::string_view key, std::string_view value);

}  // namespace vorn::cli::commands::collab
