/*
 * Finds the one repository that belongs to a channel, creating it when the caller's project has
 * none yet. resolve_or_ensure_repo_for_channel fetches the channel's projects and announcements
 * once, then tries the authoritative project, the caller's own announcements and the caller's own
 * project in that order, stopping at the first that gives an answer. Creation for an existing
 * project and for one still being made both run through default_repo_protocol, which reads, writes
 * and reads again, so that the stored announcement and its channel binding decide the outcome.
 * Pure helpers turn tags, slugs and names into ids, and nothing is kept between calls.
 */
#include "vorn-cli/src/commands/project_channel.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/project_records.hpp"
#include "vorn-cli/src/commands/repos.hpp"
#include "vorn-cli/src/validate.hpp"

namespace vorn::cli::commands::projects {

namespace {

namespace ascii = platform::text::ascii;
using platform::json::Json;

// Limits the id built in repo_id_from_project_slug; validate_repo_id still judges the result.
constexpr std::size_t kMaxRepoIdBytes = 64;
constexpr std::size_t kMaxRepoNameBytes = 128;

bool is_repo_id_char(char c) { return ascii::is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// Collects the values of all "maintainers" tags, since a tag may carry several keys after its name
// and the tag may be repeated.
std::vector<std::string> maintainers(const Event& announcement) {
  std::vector<std::string> keys;
  for (const auto& tag : announcement.tags) {
    if (!collab::tag_named(tag, "maintainers")) continue;
    keys.insert(keys.end(), tag.begin() + 1, tag.end());
  }
  return keys;
}

// The project's author owns the announcement or maintains it.
bool speaks_for(const Event& project, const Event& announcement) {
  if (ascii::iequals(project.pubkey, announcement.pubkey)) return true;
  const auto keys = maintainers(announcement);
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return ascii::iequals(k, project.pubkey); });
}

// The project's "a" tags are tried in their own order, so when it lists several repositories of
// the channel the first usable one wins. speaks_for is part of the match: merely listing a
// stranger's repository does not make a project authoritative.
std::optional<ChannelProjectRepo> project_repo(const Event& project, const std::vector<Event>& announcements,
                                               std::string_view channel) {
  if (collab::is_unlisted(project)) return std::nullopt;
  for (const auto& tag : project.tags) {
    if (!collab::tag_named(tag, "a")) continue;
    const auto member = parse_repo_a_tag(tag[1]);
    // A member that is not a repository coordinate is passed over, so one odd tag does not hide
    // the ones after it.
    if (!member) continue;
    for (const Event& announcement : announcements) {
      const auto repo = repo_from_announcement(announcement, channel);
      // Owners match in either letter case, while repository ids must match exactly.
      if (repo && ascii::iequals(repo->owner, member->first) && repo->repo_id == member->second &&
          speaks_for(project, announcement))
        return repo;
    }
  }
  return std::nullopt;
}

// Reads, creates when missing, and reads again the caller's repository `id`
// bound to `channel`.
Task<Result<void>> default_repo_protocol(const VornClient& client, std::string id, std::string name,
                                         std::optional<std::string> description, std::string channel) {
  auto existing = co_await repos::fetch_own_repo_announcement(client, id);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  // An announcement that already exists is not rewritten. It passes if it is bound to this channel
  // and is a Conflict otherwise, so a repository is not moved away from another channel.
  if (*existing) co_return require_repo_channel_binding(**existing, channel);

  auto built = repos::build_create_announcement(id, name, description, {}, std::nullopt, {}, channel);
  if (!built) co_return std::unexpected(std::move(built.error()));
  auto answer = co_await collab::sign_and_submit_at(client, std::move(*built), std::nullopt);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // The answer alone does not show which channel the stored announcement is bound to, so it is
  // read back and both go to verify_default_repo_write.
  auto head = co_await repos::fetch_own_repo_announcement(client, id);
  if (!head) co_return std::unexpected(std::move(head.error()));
  co_return verify_default_repo_write(*answer, *head, channel);
}

}  // namespace

// Splits at the first two colons only, so "30617:<owner>:a:b" gives the id "a:b". The owner is
// checked for its length of 64 after trimming, not for being hex.
std::optional<std::pair<std::string, std::string>> parse_repo_a_tag(std::string_view value) {
  const std::size_t first = value.find(':');
  if (first == std::string_view::npos || value.substr(0, first) != "30617") return std::nullopt;
  const std::string_view rest = value.substr(first + 1);
  const std::size_t second = rest.find(':');
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view owner = platform::text::trim(rest.substr(0, second));
  const std::string_view id = platform::text::trim(rest.substr(second + 1));
  if (owner.size() != 64 || id.empty()) return std::nullopt;
  return std::pair{ascii::to_lower(owner), std::string(id)};
}

// The channel is compared byte for byte, so callers pass it in the canonical form.
std::optional<ChannelProjectRepo> repo_from_announcement(const Event& announcement, std::string_view channel) {
  if (announcement.kind != repos::kRepoAnnouncementKind || collab::is_unlisted(announcement)) return std::nullopt;
  const auto binding = collab::first_value(announcement, "vorn-channel");
  if (!binding || *binding != channel) return std::nullopt;
  auto id = collab::first_value(announcement, "d");
  if (!id) return std::nullopt;
  return ChannelProjectRepo{ascii::to_lower(announcement.pubkey), std::move(*id)};
}

// The two refusals differ in their advice: a binding to another channel leaves only the explicit
// options, while a missing binding can also be cured by adding one.
Result<void> require_repo_channel_binding(const Event& announcement, std::string_view channel) {
  const auto binding = collab::first_value(announcement, "vorn-channel");
  if (binding && *binding == channel) return {};
  const std::string id = collab::quoted(collab::first_value(announcement, "d").value_or("<unknown>"));
  if (binding)
    return std::unexpected(CliError::conflict("repository " + id + " is already bound to channel " + *binding +
                                              "; pass --repo-owner and --repo-id"));
  return std::unexpected(CliError::conflict("repository " + id + " has no channel binding; bind it to " +
                                            std::string(channel) + " or pass --repo-owner and --repo-id"));
}

// Allowed characters are kept with their case and each run of others becomes one dash. If the
// validator refuses "My App!!", the loop builds "My-App-" and the trailing dash is then dropped,
// giving "My-App".
Result<std::string> repo_id_from_project_slug(std::string_view slug) {
  if (validate::validate_repo_id(slug)) return std::string(slug);
  std::string id;
  // Each pass adds at most one byte and the size is tested before it, so the id cannot grow beyond
  // the limit.
  for (std::size_t i = 0; i < slug.size() && id.size() < kMaxRepoIdBytes;) {
    const auto decoded = platform::text::decode_utf8(slug.substr(i));
    // Counting at least one byte keeps the loop moving even if decoding reports a length of zero.
    const std::size_t length = std::max<std::size_t>(decoded.length, 1);
    if (length == 1 && is_repo_id_char(slug[i])) {
      id.push_back(slug[i]);
    } else if (!id.empty() && id.back() != '-') {
      // A multi-byte character is replaced as a whole, so it yields one dash and not one per byte.
      // Nothing is added while the id is empty, so replaced characters at the front leave no
      // leading dash.
      id.push_back('-');
    }
    i += length;
  }
  const std::size_t dots = id.find_first_not_of('.');
  // Leading dots go, so "..a b" ends as "a-b"; an id of dots alone becomes empty and is left to
  // the validator below.
  id.erase(0, dots == std::string::npos ? id.size() : dots);
  if (!id.empty() && id.back() == '-') id.pop_back();
  if (auto valid = validate::validate_repo_id(id); !valid) return std::unexpected(std::move(valid.error()));
  return id;
}

std::string truncate_repo_name(std::string_view name) {
  return std::string(platform::text::truncate_bytes(name, kMaxRepoNameBytes));
}

Task<Result<std::vector<Event>>> fetch_channel_repos(const VornClient& client, std::string channel) {
  // The query is a first cut: repo_from_announcement checks kind, listing and binding again before
  // an announcement is used.
  Json filter{{"#vorn-channel", Json::array({channel})}, {"kinds", Json::array({repos::kRepoAnnouncementKind})}};
  auto values = co_await client.query_all_bounded(std::move(filter), collab::kChannelQueryBound);
  if (!values) co_return std::unexpected(std::move(values.error()));
  co_return collab::events_from_values(*values);
}

// Conflicts are counted by project, not by repository, so two projects that lead to the same
// repository still clash. Finding no project is a successful result holding nothing, which lets
// the caller go on to its fallbacks.
Result<std::optional<std::pair<Event, ChannelProjectRepo>>> pick_authoritative_project(
    const std::vector<Event>& projects, const std::vector<Event>& announcements, std::string_view channel) {
  std::optional<std::pair<Event, ChannelProjectRepo>> found;
  for (const Event& project : projects) {
    auto repo = project_repo(project, announcements, channel);
    if (!repo) continue;
    if (found)
      return std::unexpected(CliError::conflict(
          "channel " + std::string(channel) + " has multiple authoritative projects; pass --repo-owner and --repo-id"));
    found.emplace(project, std::move(*repo));
  }
  return found;
}

Task<Result<ChannelProjectRepo>> resolve_or_ensure_repo_for_channel(const VornClient& client,
                                                                    std::string channel_text) {
  // Tags are compared exactly later on, so the canonical text replaces the caller's before any
  // query.
  auto channel = collab::canonical_uuid(channel_text);
  if (!channel) co_return std::unexpected(std::move(channel.error()));
  auto projects = co_await fetch_projects_for_channel(client, *channel);
  if (!projects) co_return std::unexpected(std::move(projects.error()));
  auto announcements = co_await fetch_channel_repos(client, *channel);
  if (!announcements) co_return std::unexpected(std::move(announcements.error()));

  auto picked = pick_authoritative_project(*projects, *announcements, *channel);
  // An ambiguous channel ends here; falling through to the caller's own repository would hide the
  // conflict.
  if (!picked) co_return std::unexpected(std::move(picked.error()));
  if (*picked) co_return std::move((*picked)->second);

  const std::string own = client.public_key_hex();
  // The first of the caller's announcements that is listed and bound wins, and having several is
  // no conflict here.
  for (const Event& announcement : *announcements) {
    if (!ascii::iequals(announcement.pubkey, own)) continue;
    auto repo = repo_from_announcement(announcement, *channel);
    if (!repo) continue;
    // Offering the repository to the caller's project is a courtesy.
    (void)co_await try_add_own_repo_to_channel_project(client, *channel, repo->repo_id);
    co_return std::move(*repo);
  }

  const auto mine = std::find_if(projects->begin(), projects->end(),
                                 [&](const Event& p) { return owned_by(p, own) && !project_is_unlisted(p); });
  // A default repository takes its id and name from a project, so without a listed project of the
  // caller's there is nothing to create it from.
  if (mine == projects->end())
    co_return std::unexpected(CliError::user("this channel is not a project home; pass --repo-owner and --repo-id"));
  co_return co_await ensure_default_repo(client, *channel, *mine);
}

Task<Result<ChannelProjectRepo>> ensure_default_repo(const VornClient& client, std::string channel, Event project) {
  const auto slug = project_slug(project);
  if (!slug) co_return std::unexpected(CliError::other("project announcement is missing its d tag"));
  auto id = repo_id_from_project_slug(*slug);
  if (!id) co_return std::unexpected(std::move(id.error()));
  // The display name falls back to the raw slug, not to the cleaned id, so it keeps characters an
  // id cannot hold.
  const std::string name = truncate_repo_name(collab::first_value(project, "name").value_or(*slug));
  auto made = co_await default_repo_protocol(client, *id, name, std::nullopt, channel);
  if (!made) co_return std::unexpected(std::move(made.error()));
  (void)co_await try_add_own_repo_to_channel_project(client, channel, *id);
  // The caller's key is the owner because default_repo_protocol reads and creates only the
  // caller's own announcement.
  co_return ChannelProjectRepo{client.public_key_hex(), std::move(*id)};
}

// Works from a slug alone and leaves project membership to its caller, unlike ensure_default_repo,
// which also offers the repository to the project.
Task<Result<std::string>> ensure_default_create_repo(const VornClient& client, std::string slug,
                                                     std::optional<std::string> name,
                                                     std::optional<std::string> description, std::string channel) {
  auto id = repo_id_from_project_slug(slug);
  if (!id) co_return std::unexpected(std::move(id.error()));
  const std::string repo_name = truncate_repo_name(name.value_or(slug));
  auto made = co_await default_repo_protocol(client, *id, repo_name, std::move(description), std::move(channel));
  if (!made) co_return std::unexpected(std::move(made.error()));
  co_return std::move(*id);
}

// A Conflict answer with a head bound to the channel succeeds, and with no head it asks for a
// retry. An accepted write whose announcement cannot be read back is refused as well.
Result<void> verify_default_repo_write(std::string_view answer, const std::optional<Event>& head,
                                       std::string_view channel) {
  if (auto written = parse_write_response(answer, "duplicate"); !written) {
    // Errors of other categories are returned before the head is looked at, even if a matching
    // announcement exists.
    if (written.error().category() != CliError::Category::Conflict) return std::unexpected(std::move(written.error()));
  }
  if (head) return require_repo_channel_binding(*head, channel);
  return std::unexpected(CliError::conflict("default repository write was not authoritative; retry project creation"));
}

}  // namespace vorn::cli::commands::projects
