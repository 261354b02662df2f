/*
 * Reads project records and writes their successors. A project is changed by replacing it whole:
 * the current head is fetched, its content and tags are carried into a new event with a later
 * timestamp, and write_successor submits that along with a HeadCheck whose predicate tells whether
 * a later head still contains the change. add_repos_to_own_project runs this whole path for
 * members, while submit_project does the last step for events built elsewhere and prints the
 * outcome. The channel queries and the ownership and listing tests serve callers that start from a
 * channel and not from a slug.
 */
#include "vorn-cli/src/commands/project_records.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/links.hpp"
#include "vorn-cli/src/output.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::cli::commands::projects {

namespace {

using platform::json::Json;
namespace ascii = platform::text::ascii;
namespace builders = sdk::builders;

constexpr std::size_t kMaxSlugBytes = 1024;

// A builder refusal as its own words: the bare text of invalid input.
std::string builder_text(const builders::SdkError& error) {
  return error.kind == builders::SdkError::Kind::InvalidInput ? error.text : error.message();
}

// A colon is not among the allowed characters, so a full coordinate can never be taken for a bare
// id.
bool is_bare_id(std::string_view value) {
  return !value.empty() && value.size() <= 64 && std::all_of(value.begin(), value.end(), [](char c) {
    return ascii::is_alnum(c) || c == '.' || c == '_' || c == '-';
  });
}

// Any "vorn-channel" tag may match, not just the first, so a project that names several channels
// is found from each of them.
bool binds_channel(const Event& project, std::string_view channel) {
  return std::any_of(project.tags.begin(), project.tags.end(),
                     [&](const Tag& tag) { return collab::tag_named(tag, "vorn-channel") && tag[1] == channel; });
}

CliError not_found(std::string_view slug) {
  return CliError::not_found("project " + collab::quoted(slug) + " not found");
}

}  // namespace

std::optional<std::string> project_slug(const Event& project) { return collab::first_value(project, "d"); }

bool project_is_unlisted(const Event& project) { return collab::is_unlisted(project); }

// Keeps tag order and repeats, and takes the values as they stand without checking that they are
// repository coordinates.
std::vector<std::string> member_set(const Event& project) {
  std::vector<std::string> members;
  for (const Tag& tag : project.tags) {
    if (collab::tag_named(tag, "a")) members.push_back(tag[1]);
  }
  return members;
}

// Keys are hex text, so letter case makes no difference to ownership.
bool owned_by(const Event& event, std::string_view own_key) { return ascii::iequals(event.pubkey, own_key); }

Result<void> validate_project_slug(std::string_view slug) {
  if (slug.empty()) return std::unexpected(CliError::user("project slug must not be empty"));
  // The limit counts bytes, not characters: 600 two-byte characters make 1200 bytes and are
  // refused.
  if (slug.size() > kMaxSlugBytes)
    return std::unexpected(CliError::user("project slug must not exceed " + std::to_string(kMaxSlugBytes) +
                                          " bytes (got " + std::to_string(slug.size()) + ")"));
  return {};
}

Result<void> validate_visibility(std::string_view value) {
  if (value == "listed" || value == "unlisted") return {};
  return std::unexpected(
      CliError::user("visibility must be 'listed' or 'unlisted' (got " + collab::quoted(value) + ")"));
}

// The bare id "tools" becomes "30617:<owner_hex>:tools", while anything else goes to parse_full
// unchanged. A full coordinate may therefore name another owner, and owner_hex plays no part in
// it.
Result<ProjectMemberCoord> expand_repo_coord(std::string_view value, std::string_view owner_hex) {
  const std::string full =
      is_bare_id(value) ? "30617:" + std::string(owner_hex) + ":" + std::string(value) : std::string(value);
  auto member = ProjectMemberCoord::parse_full(full);
  if (!member) return std::unexpected(CliError::user("invalid repo coordinate: " + builder_text(member.error())));
  // "30617:" + the owner's 64 hex digits + ":" + the repository id.
  platform::held::accept_public_id(std::string_view(member->coordinate).substr(6, 64));
  return std::move(*member);
}

Result<Tag> make_tag(std::vector<std::string> parts) {
  auto tag = builders::tag(std::move(parts));
  if (!tag) return std::unexpected(CliError::other("tag construction failed: " + builder_text(tag.error())));
  return std::move(*tag);
}

// The new stamp must be later than the head's for the new event to replace it, even when the local
// clock is behind. With a head at 1000, a clock at 990 gives 1001 and a clock at 1005 gives 1005.
Result<std::int64_t> next_timestamp(std::int64_t head, std::int64_t now) {
  // At the largest value head + 1 would overflow, which is undefined for signed integers, so this
  // is refused first.
  if (head == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(CliError::other("project timestamp cannot be advanced"));
  return std::max(now, head + 1);
}

Result<UnsignedEvent> rebuild_project(std::string_view content, std::vector<Tag> tags, std::int64_t created_at) {
  auto built = builders::build_project_with_tags(content, std::move(tags));
  if (!built) return std::unexpected(CliError::other("envelope validation failed: " + builder_text(built.error())));
  // The time is set while the event is still unsigned; a signature covers created_at, so it could
  // not be changed afterwards.
  built->created_at = created_at;
  return std::move(*built);
}

// Without an owner the caller's own key is used. A project that does not exist is a successful
// result holding nothing, so callers must test both the Result and the optional inside it.
Task<Result<std::optional<Event>>> fetch_project(const VornClient& client, std::optional<std::string> owner,
                                                 std::string slug) {
  std::string author = client.public_key_hex();
  if (owner) {
    // A given owner is checked and lower-cased before it goes into the filter, so a malformed key
    // fails here without a query.
    auto lower = collab::lower_hex64(*owner);
    if (!lower) co_return std::unexpected(std::move(lower.error()));
    author = std::move(*lower);
  }
  Json filter{{"#d", Json::array({slug})},
              {"authors", Json::array({author})},
              {"kinds", Json::array({kProjectKind})},
              {"limit", 1}};
  auto events = co_await collab::query_events(client, std::move(filter));
  if (!events) co_return std::unexpected(std::move(events.error()));
  co_return verified_head(*events, author);
}

// Turns the empty result of fetch_project into a not-found error, so callers that get a value
// always have a head to build on.
Task<Result<Event>> require_own_project(const VornClient& client, std::string slug) {
  auto head = co_await fetch_project(client, std::nullopt, slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  if (!*head) co_return std::unexpected(not_found(slug));
  co_return std::move(**head);
}

// With link_slug the output is a create response with a link to the project; without it, only the
// normalized answer is printed. The holds predicate comes from the caller, since only the caller
// knows which part of the event is its change.
CommandTask submit_project(const VornClient& client, UnsignedEvent built, std::optional<std::string> link_slug,
                           SteadyClock::time_point read_started, HoldsChange holds) {
  std::string slug;
  // The first non-empty "d" value identifies the project for the head check. It is copied out now
  // because built is moved into write_successor below.
  for (const Tag& tag : built.tags) {
    if (collab::tag_named(tag, "d") && !tag[1].empty()) {
      slug = tag[1];
      break;
    }
  }
  HeadCheck check{.kind = kProjectKind,
                  .d_tag = std::move(slug),
                  .write = WriteKind::Replace,
                  .holds = std::move(holds),
                  .conflict = std::string(kProjectConflict)};
  auto written = co_await write_successor(client, std::move(built), read_started, std::move(check));
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (link_slug) {
    // The link uses the key of the event actually written, so it names the author under which the
    // project can be found.
    client::print_create_response(written->answer, "link", links::project_link(written->event.pubkey, *link_slug));
  } else {
    print_line(client::normalize_write_response(written->answer));
  }
  co_return CommandResult{};
}

// True when all the coordinates are present, whatever else the head lists, so members added by
// others do not count against it. An empty list is held by any head.
bool holds_members(const Event& head, const std::vector<std::string>& coordinates) {
  const auto present = member_set(head);
  return std::all_of(coordinates.begin(), coordinates.end(), [&](const std::string& c) {
    return std::find(present.begin(), present.end(), c) != present.end();
  });
}

// This is not the opposite of holds_members: for a and b against a head listing only a, both
// functions return false.
bool lacks_members(const Event& head, const std::vector<std::string>& coordinates) {
  const auto present = member_set(head);
  return std::none_of(coordinates.begin(), coordinates.end(), [&](const std::string& c) {
    return std::find(present.begin(), present.end(), c) != present.end();
  });
}

// For each name, the tags must be equal in full, in number and in order: "t" tags x, y do not
// match y, x. A name missing on both sides agrees, and tags under other names are ignored, so
// unrelated changes to the head do no harm.
bool holds_tags(const Event& head, const UnsignedEvent& ours, const std::vector<std::string>& names) {
  const auto named = [](const std::vector<Tag>& tags, std::string_view name) {
    std::vector<Tag> out;
    for (const Tag& tag : tags)
      if (!tag.empty() && tag[0] == name) out.push_back(tag);
    return out;
  };
  return std::all_of(names.begin(), names.end(),
                     [&](const std::string& name) { return named(head.tags, name) == named(ours.tags, name); });
}

Task<Result<std::vector<Event>>> fetch_projects_for_channel_bounded(const VornClient& client, std::string channel,
                                                                    std::uint32_t bound) {
  Json filter{{"#vorn-channel", Json::array({channel})}, {"kinds", Json::array({kProjectKind})}};
  auto values = co_await client.query_all_bounded(std::move(filter), bound);
  if (!values) co_return std::unexpected(std::move(values.error()));
  auto events = collab::events_from_values(*values);
  if (!events) co_return std::unexpected(std::move(events.error()));
  // The query's answer is checked again here, so callers get only projects that carry exactly this
  // channel text.
  std::erase_if(*events, [&](const Event& project) { return !binds_channel(project, channel); });
  co_return std::move(*events);
}

Task<Result<std::vector<Event>>> fetch_projects_for_channel(const VornClient& client, std::string channel) {
  co_return co_await fetch_projects_for_channel_bounded(client, std::move(channel), collab::kChannelQueryBound);
}

// All input is checked before the head is read, so a bad slug, coordinate or repeat costs no
// query. The result is the raw answer to the write; unlike submit_project, nothing is printed.
Task<Result<std::string>> add_repos_to_own_project(const VornClient& client, std::string slug,
                                                   std::vector<std::string> values) {
  if (auto valid = validate_project_slug(slug); !valid) co_return std::unexpected(std::move(valid.error()));
  const std::string own = client.public_key_hex();
  std::vector<ProjectMemberCoord> members;
  for (const std::string& value : values) {
    auto member = expand_repo_coord(value, own);
    if (!member) co_return std::unexpected(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  // Repeats are looked for after expansion, so "tools" and the full coordinate of the caller's own
  // "tools" count as the same repository.
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[i].coordinate == members[j].coordinate)
        co_return std::unexpected(
            CliError::user("duplicate --repo coordinate in this invocation: " + collab::quoted(members[i].coordinate)));
    }
  }
  // The clock is read before the head is fetched, so the time handed to write_successor covers the
  // fetch as well as the rebuilding.
  const auto read_started = SteadyClock::now();
  auto head = co_await require_own_project(client, slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  auto created_at = next_timestamp(head->created_at, platform::time::now_unix());
  if (!created_at) co_return std::unexpected(std::move(created_at.error()));

  std::vector<Tag> tags;
  // The new event replaces the old one entirely, so a tag not copied here would be lost. Only
  // "auth" tags are left behind on purpose; the rest keep their order.
  for (const Tag& tag : head->tags) {
    if (!tag.empty() && tag[0] == "auth") continue;
    tags.push_back(tag);
  }
  const std::vector<std::string> present = member_set(*head);
  std::vector<std::string> added;
  for (const ProjectMemberCoord& member : members) {
    // Members already present are skipped without an error: asking for a and b when a is listed
    // adds just b.
    if (std::find(present.begin(), present.end(), member.coordinate) != present.end()) continue;
    auto tag = builders::tag(member.to_tag_parts());
    if (!tag)
      co_return std::unexpected(CliError::other("member tag construction failed: " + builder_text(tag.error())));
    tags.push_back(std::move(*tag));
    added.push_back(member.coordinate);
  }
  // With nothing new to add no event is written. try_add_own_repo_to_channel_project recognises
  // this case by the opening words of the message, so the two texts must change together.
  if (added.empty())
    co_return std::unexpected(
        CliError::conflict("all requested repositories are already members of project " + collab::quoted(slug)));
  auto built = rebuild_project(head->content, std::move(tags), *created_at);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // The predicate asks only for the coordinates added by this call, so a later head with other
  // edits still counts as holding the change.
  HeadCheck check{.kind = kProjectKind,
                  .d_tag = slug,
                  .write = WriteKind::Replace,
                  .holds = [added = std::move(added)](const Event& later) { return holds_members(later, added); },
                  .conflict = std::string(kProjectConflict)};
  auto written = co_await write_successor(client, std::move(*built), read_started, std::move(check));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return std::move(written->answer);
}

// Having no listed project of one's own in the channel is a success with nothing done, as is a
// repository that is already a member. Other failures are returned, and callers that treat the
// step as optional discard them.
Task<Result<void>> try_add_own_repo_to_channel_project(const VornClient& client, std::string channel,
                                                       std::string value) {
  auto projects = co_await fetch_projects_for_channel(client, channel);
  if (!projects) co_return std::unexpected(std::move(projects.error()));
  const std::string own = client.public_key_hex();
  // Only the first matching project is offered the repository, even if the caller has several in
  // the channel.
  const auto mine = std::find_if(projects->begin(), projects->end(),
                                 [&](const Event& p) { return owned_by(p, own) && !project_is_unlisted(p); });
  if (mine == projects->end()) co_return Result<void>{};
  const auto slug = project_slug(*mine);
  if (!slug) co_return Result<void>{};
  std::vector<std::string> values{std::move(value)};
  auto answer = co_await add_repos_to_own_project(client, *slug, std::move(values));
  if (!answer) {
    // The category alone would also let other conflicts through as success, so the text is
    // compared too.
    const bool already = answer.error().category() == CliError::Category::Conflict &&
                         answer.error().text().starts_with("all requested repositories are already members");
    if (already) co_return Result<void>{};
    co_return std::unexpected(std::move(answer.error()));
  }
  co_return Result<void>{};
}

}  // namespace vorn::cli::commands::projects
