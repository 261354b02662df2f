/*
 * Turns relay answers into events and user input into the exact text that filters and tags need.
 * Reads send one filter, check the whole answer with parse_events, and then either return the
 * events or print the original body. Keys and UUIDs are validated and normalised before they enter
 * a filter, so bad input fails without a request. Writes are signed, submitted, and their answer
 * is passed through write_refusal before anything is printed. No state is kept between calls;
 * failures travel back as error results.
 */
#include "vorn-cli/src/commands/collab.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::collab {

namespace {

// Gives both stages of reading, the JSON text and the single events, the same error prefix.
CliError unreadable(std::string_view reason) {
  return CliError::other("failed to parse relay response: " + std::string(reason));
}

}  // namespace

// All or nothing: the first value that is not a valid event fails the whole call, so a caller
// never works on a partly read list. An empty input gives an empty list.
Result<std::vector<Event>> events_from_values(const std::vector<Json>& values) {
  std::vector<Event> events;
  events.reserve(values.size());
  for (const Json& value : values) {
    auto event = platform::nostr::event_from_json(value);
    if (!event) return std::unexpected(unreadable(event.error().message()));
    events.push_back(std::move(*event));
  }
  return events;
}

Result<std::vector<Event>> parse_events(std::string_view body) {
  auto parsed = platform::json::parse(body);
  if (!parsed) return std::unexpected(unreadable(parsed.error().message()));
  // Valid JSON is not enough, since an error object from the relay would parse as well. It is
  // refused here with its type named, while an empty array passes and means no matches.
  if (!parsed->is_array())
    return std::unexpected(unreadable("expected a JSON array of events, got " + std::string(parsed->type_name())));
  std::vector<Json> values;
  values.reserve(parsed->size());
  for (auto& value : *parsed) values.push_back(std::move(value));
  return events_from_values(values);
}

Task<Result<std::vector<Event>>> query_events(const VornClient& client, Json filter) {
  std::vector<Json> filters;
  filters.push_back(std::move(filter));
  auto body = co_await client.query_multi(std::move(filters));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return parse_events(*body);
}

Task<Result<void>> query_and_print(const VornClient& client, Json filter) {
  std::vector<Json> filters;
  filters.push_back(std::move(filter));
  auto body = co_await client.query_multi(std::move(filters));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The parsed events are thrown away; parsing serves only as a check. It must precede the print,
  // so that a malformed answer never reaches standard output.
  if (auto events = parse_events(*body); !events) co_return std::unexpected(std::move(events.error()));
  print_line(*body);
  co_return Result<void>{};
}

Task<Result<void>> print_by_id(const VornClient& client, std::uint32_t kind, std::string_view id) {
  auto lower = lower_hex64(id);
  if (!lower) co_return std::unexpected(std::move(lower.error()));
  co_return co_await query_and_print(client,
                                     Json{{"ids", Json::array({std::move(*lower)})}, {"kinds", Json::array({kind})}});
}

// Both required parts are checked before the filter is put together. Owner "AB…" with repository
// "demo" gives the "#a" value "30617:ab…:demo". Fields in a Nostr filter combine with "and", so
// each option given narrows the result, and an absent one is left out entirely.
Result<Json> repo_events_filter(std::uint32_t kind, std::string_view owner, std::string_view repo_id,
                                const std::optional<std::string>& author, const std::optional<std::string>& label,
                                std::optional<std::uint32_t> limit) {
  auto lower = lower_hex64(owner);
  if (!lower) return std::unexpected(std::move(lower.error()));
  if (auto valid = validate::validate_repo_id(repo_id); !valid) return std::unexpected(std::move(valid.error()));
  Json filter{{"#a", Json::array({"30617:" + *lower + ":" + std::string(repo_id)})}, {"kinds", Json::array({kind})}};
  if (author) {
    auto key = lower_hex64(*author);
    if (!key) return std::unexpected(std::move(key.error()));
    filter["authors"] = Json::array({std::move(*key)});
  }
  if (label) filter["#t"] = Json::array({*label});
  if (limit) filter["limit"] = *limit;
  return filter;
}

// The size test is what allows first_value and is_unlisted to read tag[1] without a check of their
// own.
bool tag_named(const Tag& tag, std::string_view name) { return tag.size() >= 2 && tag[0] == name; }

// Skips empty values and keeps looking: with ["d", ""] followed by ["d", "x"] the result for "d"
// is "x".
std::optional<std::string> first_value(const Event& event, std::string_view name) {
  for (const Tag& tag : event.tags) {
    if (tag_named(tag, name) && !tag[1].empty()) return tag[1];
  }
  return std::nullopt;
}

// Looks at every tag instead of using first_value, so an "unlisted" tag counts even when another
// visibility tag comes before it.
bool is_unlisted(const Event& event) {
  for (const Tag& tag : event.tags) {
    if (tag_named(tag, "vorn-visibility") && tag[1] == "unlisted") return true;
  }
  return false;
}

// Validation comes first, so the lower-casing only ever sees 64 hex digits.
Result<std::string> lower_hex64(std::string_view text) {
  if (auto valid = validate::validate_hex64(text); !valid) return std::unexpected(std::move(valid.error()));
  return platform::text::ascii::to_lower(text);
}

Result<std::string> canonical_uuid(std::string_view text) {
  auto uuid = platform::uuid::Uuid::parse(text);
  if (!uuid) return std::unexpected(CliError::user("invalid UUID: " + std::string(text)));
  return uuid->to_string();
}

// Drops the error text, for callers that treat an unusable value as absent.
std::optional<std::string> canonical_uuid_or_none(std::string_view text) {
  auto uuid = platform::uuid::Uuid::parse(text);
  if (!uuid) return std::nullopt;
  return uuid->to_string();
}

std::string quoted(std::string_view text) { return platform::text::quoted(text); }

// A signing failure returns before submission, so nothing is sent. The answer is returned
// unjudged; acceptance is tested later, by print_answer or print_created.
Task<Result<std::string>> sign_and_submit_at(const VornClient& client, UnsignedEvent built,
                                             std::optional<std::int64_t> created_at) {
  auto signed_event = client.sign_event(built, created_at);
  if (!signed_event) co_return std::unexpected(std::move(signed_event.error()));
  co_return co_await client.submit_event(std::move(*signed_event));
}

// The refusal test comes first, so for a refused write the answer appears only through the
// returned error.
Result<void> print_answer(std::string_view answer) {
  if (auto refusal = write_refusal(answer)) return std::unexpected(std::move(*refusal));
  print_line(answer);
  return {};
}

Result<void> print_created(std::string_view answer, std::string_view key, std::string_view value) {
  if (auto refusal = write_refusal(answer)) return std::unexpected(std::move(*refusal));
  client::print_create_response(answer, key, value);
  return {};
}

}  // namespace vorn::cli::commands::collab
