/*
 * Posts filters to the relay's query endpoint and gathers the answers, walking backwards in time
 * page by page. The filter itself carries the position: after a full page its until and before_id
 * are set from the last event, and the next request sends them back. walk_pages runs that loop
 * over VornClient::query and reports a relay that does not move on as a stall; query_pages then
 * warns and keeps what it has, while query_all_bounded fails. The normalising and tag helpers
 * stand apart from the walk and give defaults or empty results instead of errors.
 */
#include "vorn-cli/src/client/query.hpp"

#include <cstdio>
#include <limits>
#include <utility>

#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/nostr/relay_url.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/detail.hpp"

namespace vorn::cli::client {

namespace json = platform::json;
namespace http = platform::http;
namespace nostr = platform::nostr;

namespace {

std::optional<std::uint64_t> created_at_of(const Json& event) { return json::unsigned_member(event, "created_at"); }

std::optional<std::string> cursor_id_of(const Json& event) {
  auto id = json::text_member(event, "id");
  if (!id || !platform::encoding::is_hex(*id, 64)) return std::nullopt;
  return id;
}

const Json* tags_of(const Json& event) {
  if (!event.is_object()) return nullptr;
  const auto it = event.find("tags");
  if (it == event.end() || !it->is_array()) return nullptr;
  return &*it;
}

}  // namespace

// The page must not be empty. Both values are read before either is written, so an error leaves
// the filter as it was. The id goes with the time because several events can share one second.
Result<void> advance_query_cursor(Json& filter, const std::vector<Json>& page) {
  if (page.empty()) unreachable("a full query page always has a last event");
  const Json& last = page.back();
  const auto created_at = created_at_of(last);
  if (!created_at) return std::unexpected(CliError::other("query event missing created_at"));
  const auto id = cursor_id_of(last);
  if (!id) return std::unexpected(CliError::other("query event missing valid id"));
  filter["until"] = *created_at;
  filter["before_id"] = *id;
  return {};
}

// Call it before advance_query_cursor, while the filter still holds the cursor that fetched this
// page. Without a complete cursor, as on a usual first page, the answer is true. With a cursor at
// time 1000 and id X, a last event at 1001, or at 1000 with id X, is no progress; 999, or 1000
// with another id, is.
bool page_made_progress(const Json& filter, const std::vector<Json>& page) {
  if (page.empty() || !filter.is_object()) return true;
  const auto until = filter.find("until");
  const auto before = filter.find("before_id");
  if (until == filter.end() || before == filter.end() || !before->is_string()) return true;
  const auto cursor_time = json::non_negative(*until);
  if (!cursor_time) return true;
  const auto created_at = created_at_of(page.back());
  const auto id = cursor_id_of(page.back());
  if (!created_at || !id) return true;  // advance_query_cursor reports it
  // Walking backwards, the last event can be neither newer than the cursor
  // nor the cursor event itself.
  if (*created_at > *cursor_time) return false;
  return !(*created_at == *cursor_time && *id == before->get<std::string>());
}

// Missing or non-text strings become "" and unusable numbers 0; sig is left out unless it is text,
// tags are copied whatever their type, and other members are dropped.
void append_normalized_event(std::string& out, const Json& event) {
  // Written member by member in name order, as dump() writes the object
  // they make, without building it.
  const auto text = [&](std::string_view key) {
    const Json* value = json::member(event, key);
    if (value != nullptr && value->is_string()) {
      json::dump_to(out, *value);
    } else {
      out += "\"\"";
    }
  };
  const auto count = [&](std::string_view key) {
    out += std::to_string(json::unsigned_member(event, key).value_or(0));
  };
  out += "{\"content\":";
  text("content");
  out += ",\"created_at\":";
  count("created_at");
  out += ",\"id\":";
  text("id");
  out += ",\"kind\":";
  count("kind");
  out += ",\"pubkey\":";
  text("pubkey");
  if (const Json* sig = json::member(event, "sig"); sig != nullptr && sig->is_string()) {
    out += ",\"sig\":";
    json::dump_to(out, *sig);
  }
  out += ",\"tags\":";
  if (const Json* tags = json::member(event, "tags"); tags != nullptr) {
    json::dump_to(out, *tags);
  } else {
    out += "[]";
  }
  out += '}';
}

std::string normalize_events(const std::vector<Json>& events) {
  std::string out = "[";
  for (const Json& event : events) {
    // The opening bracket is one character, so a longer string means an event is already written.
    if (out.size() > 1) out += ',';
    append_normalized_event(out, event);
  }
  out += ']';
  return out;
}

// The first tag with this name decides, even when its value is missing or not text:
// [["d"],["d","x"]] gives an empty string, not x.
std::string extract_tag_value(const Json& event, std::string_view name) {
  const Json* tags = tags_of(event);
  if (tags == nullptr) return {};
  for (const Json& tag : *tags) {
    if (!tag.is_array() || tag.empty() || !tag[0].is_string() || tag[0].get<std::string>() != name) continue;
    if (tag.size() > 1 && tag[1].is_string()) return tag[1].get<std::string>();
    return {};
  }
  return {};
}

std::string extract_d_tag(const Json& event) { return extract_tag_value(event, "d"); }

// Keeps tag order and duplicates. The role is the fourth element: ["p","k","","admin"] gives role
// admin, while ["p"] gives an empty pubkey and role member.
std::vector<Json> extract_p_tags(const Json& event) {
  std::vector<Json> out;
  const Json* tags = tags_of(event);
  if (tags == nullptr) return out;
  for (const Json& tag : *tags) {
    if (!tag.is_array() || tag.empty() || !tag[0].is_string() || tag[0].get<std::string>() != "p") continue;
    Json member = Json::object();
    member["pubkey"] = tag.size() > 1 && tag[1].is_string() ? tag[1].get<std::string>() : std::string();
    const bool has_role = tag.size() > 3 && tag[3].is_string() && !tag[3].get<std::string>().empty();
    member["role"] = has_role ? tag[3].get<std::string>() : std::string("member");
    out.push_back(std::move(member));
  }
  return out;
}

// ---- requests ----

Task<Result<std::string>> VornClient::query(Json filter) const {
  std::vector<Json> filters;
  filters.push_back(std::move(filter));
  co_return co_await query_multi(std::move(filters));
}

Task<Result<std::string>> VornClient::query_multi(std::vector<Json> filters) const {
  const auto impl = impl_;
  const std::string url = nostr::relay_endpoint(impl->base_url, "/query");
  Json array = Json::array();
  for (auto& f : filters) array.push_back(std::move(f));
  const std::string body = json::dump(array);
  // The lambda captures by reference, which holds because impl, url and body stay in this
  // coroutine's frame until the await ends. Each attempt sends the same body.
  co_return co_await with_retry_body<std::string>(impl->pool(), [&](unsigned) {
    return authed_attempt(*impl, http::Method::Post, url, &body, kQueryAnswerMaxBytes);
  });
}

namespace {

struct Walk {
  std::vector<Json> events;
  // The relay answered a cursor with no new events: the set may be cut short.
  bool stalled = false;
};

// Ends at a short page, at max or at a stall. With a page size of P and a max of 2P + 10 it asks
// for P, P and 10, overwriting any limit the caller set.
Task<Result<Walk>> walk_pages(const VornClient& client, Json filter, std::optional<std::uint32_t> max) {
  Walk walk;
  // A page size of 0 would make an empty answer count as full, and advance_query_cursor must not
  // be given an empty page.
  if (max && *max == 0) co_return walk;
  if (!filter.is_object()) filter = Json::object();
  while (true) {
    const std::uint32_t page_size =
        max ? std::min<std::uint32_t>(*max - static_cast<std::uint32_t>(walk.events.size()), kQueryPageSize)
            : kQueryPageSize;
    filter["limit"] = page_size;
    auto body = co_await client.query(filter);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto parsed = json::parse(*body);
    if (!parsed) {
      co_return std::unexpected(CliError::other("failed to parse query response: " + parsed.error().message()));
    }
    if (!parsed->is_array()) {
      co_return std::unexpected(CliError::other("failed to parse query response: invalid type: " +
                                                std::string(parsed->type_name()) + ", expected a sequence"));
    }
    std::vector<Json> page;
    page.reserve(parsed->size());
    for (auto& e : *parsed) page.push_back(std::move(e));
    const bool full = page.size() >= page_size;
    if (full) {
      // A relay that ignores the cursor would hand back the same page for ever.
      if (!page_made_progress(filter, page)) {
        // The page is dropped, so events already gathered are not added again.
        walk.stalled = true;
        break;
      }
      // This must come before the events are moved out of the page below, as it reads the last
      // one.
      if (auto moved = advance_query_cursor(filter, page); !moved) {
        co_return std::unexpected(std::move(moved.error()));
      }
    }
    for (auto& e : page) walk.events.push_back(std::move(e));
    if (!full) break;
    if (max && walk.events.size() >= *max) break;
  }
  co_return walk;
}

}  // namespace

Task<Result<std::vector<Json>>> VornClient::query_pages(Json filter, std::optional<std::uint32_t> max) const {
  auto walk = co_await walk_pages(*this, std::move(filter), max);
  if (!walk) co_return std::unexpected(std::move(walk.error()));
  if (walk->stalled) {
    std::fprintf(stderr,
                 "warning: the relay did not page past the query cursor \xE2\x80\x94 stopping after %zu events\n",
                 walk->events.size());
  }
  co_return std::move(walk->events);
}

Task<Result<std::vector<Json>>> VornClient::query_paginated(Json filter, std::uint32_t max) const {
  co_return co_await query_pages(std::move(filter), max);
}

Task<Result<std::vector<Json>>> VornClient::query_all(Json filter) const {
  co_return co_await query_pages(std::move(filter), std::nullopt);
}

// Asks for one event more than the bound to tell a complete result from a cut one: with a bound of
// 100, 100 events are returned and 101 are an error.
Task<Result<std::vector<Json>>> VornClient::query_all_bounded(Json filter, std::uint32_t bound) const {
  // Adding one would wrap to 0, which walk_pages answers with an empty success.
  if (bound == std::numeric_limits<std::uint32_t>::max()) {
    co_return std::unexpected(CliError::other("query bound is too large"));
  }
  auto walk = co_await walk_pages(*this, std::move(filter), bound + 1);
  if (!walk) co_return std::unexpected(std::move(walk.error()));
  if (walk->stalled) {
    co_return std::unexpected(
        CliError::other("the relay did not page past the query cursor, so the result cannot be proven complete; "
                        "narrow the query or retry"));
  }
  if (walk->events.size() > bound) {
    co_return std::unexpected(CliError::other("query exceeded the exhaustive " + std::to_string(bound) +
                                              "-event bound; narrow the query or retry"));
  }
  co_return std::move(walk->events);
}

}  // namespace vorn::cli::client
