// Reading the identity's own announcement of a repository, building a new
// one, and building and submitting the successor of a head.

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/repos.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/validate.hpp"
#include "vorn-core/git_perms.hpp"
#include "vorn-sdk/builders/git.hpp"

namespace vorn::cli::commands::repos {

namespace {

using platform::json::Json;

// The emptiness test comes first because tag[0] on an empty tag would be undefined behaviour; an
// empty tag matches no name.
bool named(const Tag& tag, std::string_view name) { return !tag.empty() && tag[0] == name; }

bool is_rule_for(const Tag& tag, std::string_view pattern) {
  return tag.size() >= 2 && tag[0] == core::kProtectTagName && tag[1] == pattern;
}

// The tags of the event named `name`, in order.
std::vector<Tag> tags_named(const std::vector<Tag>& tags, std::string_view name) {
  std::vector<Tag> out;
  for (const Tag& tag : tags)
    if (named(tag, name)) out.push_back(tag);
  return out;
}

// Takes the first "d" tag that has a value, and gives an empty string when there is none.
std::string d_of(const UnsignedEvent& built) {
  for (const Tag& tag : built.tags)
    if (tag.size() >= 2 && tag[0] == "d") return tag[1];
  return {};
}

// The pattern whose rules the change replaces or removes.
std::optional<std::string> pattern_of(const RepoTagChange& change) {
  // Reads tag[1] unchecked, so the tag must already hold a pattern;
  // build_updated_repo_announcement tests the size before it calls this.
  if (const auto* set = std::get_if<SetProtection>(&change)) return set->tag[1];
  if (const auto* remove = std::get_if<RemoveProtection>(&change)) return remove->pattern;
  // A channel binding has no pattern, so every protection rule of the head is carried into the
  // successor.
  return std::nullopt;
}

}  // namespace

Json own_announcement_filter(std::string_view own_key, std::string_view repo_id) {
  // Author, kind and identifier together address one replaceable announcement, so a limit of 1 is
  // enough. Both views are copied into the JSON, which then depends on neither argument.
  return Json{{"#d", Json::array({std::string(repo_id)})},
              {"authors", Json::array({std::string(own_key)})},
              {"kinds", Json::array({kRepoAnnouncementKind})},
              {"limit", 1}};
}

// The identifier is taken by value so that the coroutine frame owns it across the suspension; the
// client is only referenced and must outlive the task. Finding no announcement is a success
// holding nullopt, which leaves the caller to decide whether that is an error.
Task<Result<std::optional<Event>>> fetch_own_repo_announcement(const VornClient& client, std::string repo_id) {
  auto events = co_await collab::query_events(client, own_announcement_filter(client.public_key_hex(), repo_id));
  if (!events) co_return std::unexpected(std::move(events.error()));
  co_return verified_head(*events, client.public_key_hex());
}

Task<Result<Event>> current_repo(const VornClient& client, std::string repo_id) {
  if (auto valid = validate::validate_repo_id(repo_id); !valid) co_return std::unexpected(std::move(valid.error()));
  // The identifier is copied here, not moved, because the not-found message below still needs it.
  auto head = co_await fetch_own_repo_announcement(client, repo_id);
  if (!head) co_return std::unexpected(std::move(head.error()));
  if (!*head)
    co_return std::unexpected(
        CliError::not_found("repository " + collab::quoted(repo_id) + " was not found for the current identity"));
  co_return std::move(**head);
}

Result<UnsignedEvent> build_create_announcement(std::string_view repo_id, std::optional<std::string_view> name,
                                                std::optional<std::string_view> description,
                                                const std::vector<std::string>& clone_urls,
                                                std::optional<std::string_view> web_url,
                                                const std::vector<std::string>& relays,
                                                std::optional<std::string_view> channel) {
  if (auto valid = validate::validate_repo_id(repo_id); !valid) return std::unexpected(std::move(valid.error()));
  auto built = sdk::builders::build_repo_announcement(repo_id, name, description, clone_urls, web_url, relays);
  if (!built) return std::unexpected(CliError::other("build_repo_announcement failed: " + built.error().message()));
  if (channel) {
    // A channel that is not a UUID fails the whole build, so no announcement is returned without
    // the binding the caller asked for.
    auto canonical = collab::canonical_uuid(*channel);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    built->tags.push_back({"vorn-channel", std::move(*canonical)});
  }
  return std::move(*built);
}

UnsignedEvent carry_over_from_head(UnsignedEvent built, const Event& head, bool channel_given, std::int64_t now) {
  for (const Tag& tag : head.tags) {
    // When the caller gave a channel, the new announcement already has its own binding; keeping
    // the head's as well would leave two "vorn-channel" tags.
    const bool kept = named(tag, core::kProtectTagName) || named(tag, "maintainers") ||
                      (!channel_given && named(tag, "vorn-channel"));
    if (kept) built.tags.push_back(tag);
  }
  // Adding one to the largest int64 would be signed overflow, so that value is kept as it is.
  // Otherwise the later time wins: with a head at 105, a clock at 100 gives 106 and a clock at 200
  // gives 200.
  const std::int64_t after =
      head.created_at == std::numeric_limits<std::int64_t>::max() ? head.created_at : head.created_at + 1;
  built.created_at = std::max(now, after);
  return built;
}

Result<UnsignedEvent> build_updated_repo_announcement(const Event& head, const RepoTagChange& change) {
  // The identifier comes from the head itself, so the successor replaces the announcement that was
  // read.
  const auto repo_id = collab::first_value(head, "d");
  if (!repo_id) return std::unexpected(CliError::other("repository announcement is missing its d tag"));

  std::optional<Tag> added;
  if (const auto* set = std::get_if<SetProtection>(&change)) {
    // The size test also protects pattern_of, which reads the tag's second element further down.
    if (set->tag.size() < 2 || set->tag[0] != core::kProtectTagName)
      return std::unexpected(CliError::other("replacement is not a protection tag"));
    added = set->tag;
  } else if (const auto* bind = std::get_if<BindChannel>(&change)) {
    auto canonical = collab::canonical_uuid(bind->channel);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    added = Tag{"vorn-channel", std::move(*canonical)};
  }
  // A removal names the rule by its exact text and does not judge the
  // pattern: a rule whose pattern is invalid must stay removable.

  const auto pattern = pattern_of(change);
  const bool binds = std::holds_alternative<BindChannel>(change);
  std::vector<Tag> tags;
  tags.reserve(head.tags.size() + 1);
  // Every rule with the changed pattern is dropped, so duplicates collapse into one: two rules for
  // "refs/heads/main" plus a set for the same pattern leave just the new tag, placed last. Tags
  // that the change does not concern keep their order.
  for (const Tag& tag : head.tags) {
    if (named(tag, "auth")) continue;
    if (binds && named(tag, "vorn-channel")) continue;
    if (pattern && is_rule_for(tag, *pattern)) continue;
    tags.push_back(tag);
  }
  if (added) tags.push_back(std::move(*added));

  // The whole resulting set is checked, not just the new tag, so a set is refused if any rule
  // carried over from the head is invalid.
  if (auto rules = core::parse_protection_tags(tags); !rules) {
    // Taking a rule away cannot make the set worse; refusing it while other
    // bad rules remain would leave the repository locked for good.
    const bool removal = std::holds_alternative<RemoveProtection>(change);
    // A removal passes only if the head's rules already failed to parse; if they parsed before and
    // the result does not, it is refused like any other change.
    if (!removal || core::parse_protection_tags(head.tags).has_value())
      return std::unexpected(
          CliError::other("repository contains invalid protection rules; refusing update: " + rules.error().message()));
  }

  if (head.created_at == std::numeric_limits<std::int64_t>::max())
    return std::unexpected(CliError::other("repository timestamp cannot be advanced"));
  auto built = sdk::builders::build_repo_announcement_with_tags(*repo_id, head.content, std::move(tags));
  if (!built) return std::unexpected(CliError::other("failed to build repository update: " + built.error().message()));
  // The time follows the head and not the clock: a head at 1700000000 gives 1700000001 even if it
  // is days old. It is set after the builder has run, replacing whatever time the builder chose.
  built->created_at = head.created_at + 1;
  return std::move(*built);
}

bool holds_change(const RepoTagChange& change, const Event& head) {
  if (const auto* set = std::get_if<SetProtection>(&change)) {
    // Collecting all rules for the pattern and comparing them with a one-element list makes a
    // missing rule, a duplicate and a rule with different or reordered options all count as not
    // held. Rules for other patterns have no effect.
    std::vector<Tag> rules;
    for (const Tag& tag : head.tags)
      if (is_rule_for(tag, set->tag[1])) rules.push_back(tag);
    return rules == std::vector<Tag>{set->tag};
  }
  if (const auto* remove = std::get_if<RemoveProtection>(&change)) {
    return std::none_of(head.tags.begin(), head.tags.end(),
                        [&](const Tag& tag) { return is_rule_for(tag, remove->pattern); });
  }
  // The binding was written in canonical form, so the requested channel is converted before
  // comparing; one that cannot be converted is never held. A second binding or an extra element in
  // the tag also fails the comparison.
  const auto canonical = collab::canonical_uuid_or_none(std::get<BindChannel>(change).channel);
  return canonical && tags_named(head.tags, "vorn-channel") == std::vector<Tag>{Tag{"vorn-channel", *canonical}};
}

bool holds_announcement(const Event& ours, const Event& head) {
  if (head.content != ours.content) return false;
  // Each name is collected once and its tags are compared as a list. Order therefore matters among
  // tags of the same name but not between names, and a name found only in the later head is
  // ignored.
  std::vector<std::string> names;
  for (const Tag& tag : ours.tags) {
    if (tag.empty() || tag[0] == "auth" || tag[0] == core::kProtectTagName || tag[0] == "maintainers") continue;
    if (std::find(names.begin(), names.end(), tag[0]) == names.end()) names.push_back(tag[0]);
  }
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return tags_named(head.tags, name) == tags_named(ours.tags, name);
  });
}

Result<std::string> validate_write_response(std::string_view answer) {
  return parse_write_response(answer, kConflictMessage);
}

CommandTask submit_repo_update(const VornClient& client, UnsignedEvent built, SteadyClock::time_point read_started,
                               RepoTagChange change) {
  // Must be filled in before the write below, because d_of reads the announcement that is then
  // moved away. The lambda owns the change, so the check does not depend on this function's
  // parameter. The caller must take read_started before reading the head.
  HeadCheck check{.kind = kRepoAnnouncementKind,
                  .d_tag = d_of(built),
                  .write = WriteKind::Replace,
                  .holds = [change = std::move(change)](const Event& head) { return holds_change(change, head); },
                  .conflict = std::string(kConflictMessage)};
  auto written = co_await write_successor(client, std::move(built), read_started, std::move(check));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // Reached only after write_successor has succeeded, so a conflict or refusal prints no answer.
  print_line(client::normalize_write_response(written->answer));
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::repos
