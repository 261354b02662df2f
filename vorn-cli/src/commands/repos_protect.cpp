// Protection rules of a repository: the tag this client writes, the report
// of an announcement's rules, and the `protect` subcommands.

#include <span>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/repos.hpp"
#include "vorn-core/git_perms.hpp"

namespace vorn::cli::commands::repos {

namespace {

using platform::json::Json;

// Uses the same exact-text test that the successor's builder applies, so a match here means the
// removal will drop at least one tag.
bool has_rule_for(const Event& head, std::string_view pattern) {
  for (const Tag& tag : head.tags) {
    if (tag.size() >= 2 && tag[0] == core::kProtectTagName && tag[1] == pattern) return true;
  }
  return false;
}

}  // namespace

Result<Tag> build_protection_tag(std::string_view pattern, std::optional<std::string_view> role, bool no_force_push,
                                 bool no_delete, bool require_patch) {
  // The options follow in a fixed order, so equal arguments give equal tags; holds_change relies
  // on this when it compares whole tags. For example, no_force_push with require_patch gives the
  // pattern, "no-force-push", "require-patch".
  Tag tag{std::string(core::kProtectTagName), std::string(pattern)};
  if (role) tag.push_back("push:" + std::string(*role));
  if (no_force_push) tag.emplace_back("no-force-push");
  if (no_delete) tag.emplace_back("no-delete");
  if (require_patch) tag.emplace_back("require-patch");
  // The finished tag is read back by the core parser, without its name element, so a bad pattern
  // or rule is reported as the user's error before anything is sent.
  if (auto parsed = core::parse_protection_tag(std::span<const std::string>(tag).subspan(1)); !parsed)
    return std::unexpected(CliError::user("invalid protection rule: " + parsed.error().message()));
  return tag;
}

Result<Json> protection_rules_json(const Event& announcement) {
  Json out = Json::object();
  Json protections = Json::array();
  // Lists the tags as they stand, without parsing, so invalid rules show up in the report too.
  for (const Tag& tag : announcement.tags) {
    if (tag.empty() || tag[0] != core::kProtectTagName) continue;
    Json rules = Json::array();
    // Elements 0 and 1 are the tag name and the pattern; rules start at 2. A tag holding only its
    // name is reported with an empty "ref" and no rules.
    for (std::size_t i = 2; i < tag.size(); ++i) rules.push_back(tag[i]);
    protections.push_back(Json{{"ref", tag.size() >= 2 ? tag[1] : std::string()}, {"rules", std::move(rules)}});
  }
  out["protections"] = std::move(protections);
  std::optional<std::string> repo_id;
  for (const Tag& tag : announcement.tags) {
    if (tag.size() >= 2 && tag[0] == "d") {
      repo_id = tag[1];
      break;
    }
  }
  if (!repo_id) return std::unexpected(CliError::other("repository announcement is missing its d tag"));
  out["repo_id"] = *repo_id;
  // A parse failure becomes part of the report instead of failing the command, so the user can see
  // which rules to repair. In that case "unknown_rules" is empty because nothing was parsed, not
  // because every rule is known.
  auto parsed = core::parse_protection_tags(announcement.tags);
  out["unknown_rules"] = parsed ? Json(parsed->warnings) : Json::array();
  out["validation_error"] = parsed ? Json(nullptr) : Json(parsed.error().message());
  return out;
}

CommandTask cmd_protect_list(const VornClient& client, ProtectList args) {
  auto head = co_await current_repo(client, std::move(args.id));
  if (!head) co_return std::unexpected(std::move(head.error()));
  auto report = protection_rules_json(*head);
  if (!report) co_return std::unexpected(std::move(report.error()));
  print_line(platform::json::dump(*report));
  co_return CommandResult{};
}

CommandTask cmd_protect_set(const VornClient& client, ProtectSet args) {
  std::optional<std::string_view> role;
  if (args.push) role = to_string(*args.push);
  // Built before the head is read, so invalid arguments end the command without a relay request.
  auto tag = build_protection_tag(args.ref_pattern, role, args.no_force_push, args.no_delete, args.require_patch);
  if (!tag) co_return std::unexpected(std::move(tag.error()));
  // Taken before the read, since the confirmation after the write needs the time at which reading
  // the head began.
  const auto read_started = SteadyClock::now();
  auto head = co_await current_repo(client, std::move(args.id));
  if (!head) co_return std::unexpected(std::move(head.error()));
  SetProtection change{std::move(*tag)};
  // The change is copied here and moved only in the submit below, which needs it again to check
  // that the rule stands.
  auto built = build_updated_repo_announcement(*head, change);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return co_await submit_repo_update(client, std::move(*built), read_started, std::move(change));
}

CommandTask cmd_protect_remove(const VornClient& client, ProtectRemove args) {
  // The pattern is matched by its exact text, so a rule another client
  // wrote with a pattern this client would refuse can still be removed.
  const auto read_started = SteadyClock::now();
  auto head = co_await current_repo(client, args.id);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // Without a matching rule no successor is written. Only then is the pattern parsed, to choose
  // the error: an invalid pattern is a user error, a valid one without a rule is not found.
  if (!has_rule_for(*head, args.ref_pattern)) {
    if (auto pattern = core::RefPattern::parse(args.ref_pattern); !pattern)
      co_return std::unexpected(CliError::user("invalid ref pattern: " + pattern.error().message()));
    co_return std::unexpected(CliError::not_found("repository " + collab::quoted(args.id) +
                                                  " has no protection rule for " + collab::quoted(args.ref_pattern)));
  }
  // The pattern can be moved now because the error messages above were its last other use.
  RemoveProtection change{std::move(args.ref_pattern)};
  auto built = build_updated_repo_announcement(*head, change);
  if (!built) co_return std::unexpected(std::move(built.error()));
  co_return co_await submit_repo_update(client, std::move(*built), read_started, std::move(change));
}

}  // namespace vorn::cli::commands::repos
