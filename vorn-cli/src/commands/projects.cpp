/*
 * Declares the projects subcommands, turns parsed arguments into a typed ProjectsCmd and runs it
 * against the relay. The argument ids declared by command() are the keys from_matches() reads
 * back, and dispatch() passes the resulting value to its handler. Update, remove-repo and delete
 * read the caller's current head, date their write after it and then confirm the outcome; create
 * refuses when a head already exists. Get and list only read, add-repo leaves the work to the
 * shared records code, and add-channel sends a draft to the owner instead of writing a project. A
 * step that fails ends the handler with its error.
 */
#include "vorn-cli/src/commands/projects.hpp"

#include <algorithm>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/time/time.hpp"
#include "vorn-cli/src/agent_management.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/commands/commands.hpp"
#include "vorn-cli/src/commands/project_channel.hpp"
#include "vorn-cli/src/commands/project_records.hpp"
#include "vorn-cli/src/commands/write_flow.hpp"
#include "vorn-cli/src/links.hpp"
#include "vorn-sdk/builders/workflows.hpp"

namespace vorn::cli::commands::projects {

namespace {

namespace args = platform::args;
namespace builders = sdk::builders;
using namespace arg_helpers;
using platform::json::Json;

// Counted in bytes of the UTF-8 text, not in characters: 256 bytes pass and 257 fail, so 100
// characters of four bytes each (400 bytes) are too long.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::string_view kDraftMessage =
    "Project channel draft sent to Vorn Desktop for owner review. The channel is not created until the owner "
    "approves it.";
constexpr std::string_view kNothingToUpdate =
    "vorn projects update requires at least one of: --name, --clear-name, --description, --clear-description, "
    "--channel, --clear-channel, --visibility, --clear-visibility";

args::Arg slug_arg(std::string help = "Project slug") {
  return args::Arg("slug").value_name("SLUG").required().help(std::move(help));
}

// Required for add-repo and remove-repo, which have nothing to do without a repository. Optional
// for create, where an empty list selects the default repository.
args::Arg repo_arg(std::string help, bool required_) {
  args::Arg arg = repeated("repo", "repo", "REPO", std::move(help));
  if (required_) arg.required();
  return arg;
}

args::Arg owner_arg() {
  return option("owner", "OWNER", "Owner pubkey (64-char hex). Defaults to the current identity");
}

// The parser accepts only the words listed by project_visibility_values(), so visibility_of()
// later meets a word from that list or no word.
args::Arg visibility_arg(std::string help) {
  return option("visibility", "VISIBILITY", std::move(help)).possible_values(project_visibility_values());
}

// The parser does not tie --repo to --channel; that one of them is present is checked in
// cmd_create(). The help literals are split after the last hex escape on purpose: a hex escape
// takes in every hex digit that follows, so joining the pieces would make the 2 of "256" or "2048"
// part of the escape.
args::Command create_command() {
  const std::string about = "Create a new multi-repo project (NIP-MP kind:30621)";
  return args::Command("create")
      .about(about)
      .long_about(about +
                  "\n\nWith no `--repo`, creates a default repository bound to `--channel`. Fails with Conflict if the "
                  "project already exists.")
      .arg(slug_arg("Project identifier (slug), up to 1024 bytes"))
      .arg(repo_arg("Member repository coordinate: bare Vorn repo id (e.g. `vorn`) or full "
                    "`30617:<owner-hex>:<repo-d>` for cross-owner or colon-bearing repo ids. Omit to create a "
                    "default repository named after the slug (requires `--channel`)",
                    false))
      .arg(option("name", "NAME",
                  "Display name (\xE2\x89\xA4"
                  "256 bytes)"))
      .arg(option("description", "DESCRIPTION",
                  "Description (\xE2\x89\xA4"
                  "2048 bytes)"))
      .arg(option("channel", "CHANNEL", "Associated Vorn channel UUID"))
      .arg(visibility_arg("Visibility: `listed` (default) or `unlisted`"));
}

// Takes the home channel rather than a project slug, which is why from_matches() handles this
// subcommand before it asks for a slug. The default "open" gives visibility a value even when the
// option is left out, as need() there expects.
args::Command add_channel_command() {
  return args::Command("add-channel")
      .about("Draft a project-linked channel for owner review in Vorn Desktop")
      .arg(required("home_channel", "HOME_CHANNEL", "Project home channel UUID from the current ACP [Context]"))
      .arg(required("name", "NAME", "New channel name"))
      .arg(option("description", "DESCRIPTION", "Optional channel description"))
      .arg(option("visibility", "VISIBILITY", "Channel visibility")
               .possible_values(channel_visibility_values())
               .default_value("open"))
      .arg(option("ttl", "TTL", "Optional temporary-channel lifetime in seconds").value_u64())
      .arg(option("template", "TEMPLATE", "Optional Desktop channel-template name"));
}

// A setter and its clearer: each excludes the other.
void setter_pair(args::Command& cmd, std::string id, std::string value_name, std::string set_help,
                 std::string clear_help, std::optional<std::vector<args::PossibleValue>> values = std::nullopt) {
  // The id of the clearer is derived from that of the setter: "name" gives "clear_name".
  // update_command() and from_matches() spell these ids out, so a change of the prefix has to
  // reach both.
  const std::string clear = "clear_" + id;
  args::Arg setter = option(id, std::move(value_name), std::move(set_help)).conflicts_with(clear);
  // Passed for visibility alone; the other setters take free text at this stage, and a channel is
  // checked later in cmd_update().
  if (values) setter.possible_values(std::move(*values));
  cmd.arg(std::move(setter)).arg(flag(clear, std::move(clear_help)).conflicts_with(id));
}

args::Command update_command() {
  args::Command cmd = args::Command("update")
                          .about("Update project metadata (at least one setter or clearer required)")
                          .arg(slug_arg());
  setter_pair(cmd, "name", "NAME", "Set the display name", "Remove the display name");
  setter_pair(cmd, "description", "DESCRIPTION", "Set the description", "Remove the description");
  setter_pair(cmd, "channel", "CHANNEL", "Set the associated Vorn channel UUID", "Remove the associated channel");
  setter_pair(cmd, "visibility", "VISIBILITY", "Set visibility: `listed` or `unlisted`",
              "Remove the visibility tag (absence defaults to `listed`)", project_visibility_values());
  // Required and multiple together mean at least one, with several allowed: "--name X
  // --clear-channel" is accepted, while "--name X --clear-name" is still refused by the conflict
  // within the pair. A new field has to be added here, in from_matches(), in the check at the top
  // of cmd_update(), in touched_names() and in updated_tags().
  return cmd.group(args::ArgGroup("mutation")
                       .args({"name", "clear_name", "description", "clear_description", "channel", "clear_channel",
                              "visibility", "clear_visibility"})
                       .required()
                       .multiple());
}

// None when the option is absent, and also when the word does not parse, so callers cannot tell
// the two apart.
std::optional<ProjectVisibility> visibility_of(const args::Matches& m) {
  const auto word = m.get("visibility");
  return word ? parse_project_visibility(*word) : std::nullopt;
}

// Gives the text form that goes into a tag. None stays none, so updated_tags() adds no visibility
// tag for it instead of writing out a default.
std::optional<std::string> visibility_text(const std::optional<ProjectVisibility>& v) {
  if (!v) return std::nullopt;
  return std::string(to_string(*v));
}

// Copies the tags of a head for its successor in their order, leaving out every "auth" tag. The
// emptiness test comes first because tag[0] on an empty tag would be undefined behaviour; empty
// tags are themselves kept.
std::vector<collab::Tag> without_auth(const std::vector<collab::Tag>& tags) {
  std::vector<collab::Tag> kept;
  for (const auto& tag : tags) {
    if (!tag.empty() && tag[0] == "auth") continue;
    kept.push_back(tag);
  }
  return kept;
}

// Keeps the order and any repeats, and stops at the first value that does not expand, so one bad
// value fails the whole command. With own key K, the bare id "vorn" becomes "30617:K:vorn". No
// values give an empty list, which is a success; cmd_create() relies on that for its default
// repository.
Result<std::vector<ProjectMemberCoord>> expand_all(const std::vector<std::string>& values, std::string_view own) {
  std::vector<ProjectMemberCoord> members;
  for (const std::string& value : values) {
    auto member = expand_repo_coord(value, own);
    if (!member) return std::unexpected(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  return members;
}

// Compares expanded coordinates, so a bare id and the full coordinate of the same repository count
// as a repeat even though they were typed differently. For A, B, A the third entry (i = 2) matches
// the first (j = 0) and A is returned. The pairwise search is quadratic, which suits a list typed
// on a command line.
std::optional<std::string> duplicate_of(const std::vector<ProjectMemberCoord>& members) {
  for (std::size_t i = 0; i < members.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (members[i].coordinate == members[j].coordinate) return members[i].coordinate;
    }
  }
  return std::nullopt;
}

// The arguments are taken by value so that the coroutine's frame owns them across each co_await.
// The client is only referenced and has to outlive the task; the same holds for the other
// handlers.
CommandTask cmd_get(const VornClient& client, Get args) {
  if (auto valid = validate_project_slug(args.slug); !valid) co_return std::unexpected(std::move(valid.error()));
  std::optional<std::string> owner;
  if (args.owner) {
    // fetch_project() expects the owner in lower-case hex, so a key typed in upper case is folded
    // first. Without --owner the value stays none, which stands for the caller.
    auto lower = collab::lower_hex64(*args.owner);
    if (!lower) co_return std::unexpected(std::move(lower.error()));
    owner = std::move(*lower);
  }
  auto head = co_await fetch_project(client, owner, args.slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // The outer result says whether the read worked, the inner optional whether a project was found.
  // Both have to be tested before the double dereference below.
  if (!*head)
    co_return std::unexpected(CliError::not_found("project " + collab::quoted(args.slug) + " not found for " +
                                                  owner.value_or("current identity")));
  const collab::Event& e = **head;
  Json tags = Json::array();
  for (const auto& tag : e.tags) tags.push_back(tag);
  print_line(platform::json::dump(Json{{"content", e.content},
                                       {"created_at", e.created_at},
                                       {"event_id", e.id},
                                       {"kind", e.kind},
                                       {"pubkey", e.pubkey},
                                       {"tags", std::move(tags)}}));
  co_return CommandResult{};
}

// The shared helper has already added the members and confirmed that they stand when it returns.
// What is left is to normalise the relay's answer, with the projects conflict text for a write
// that lost, and print it.
CommandTask cmd_add_repo(const VornClient& client, AddRepo args) {
  auto answer = co_await add_repos_to_own_project(client, std::move(args.slug), std::move(args.repo));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto normalized = parse_write_response(*answer, kProjectConflict);
  if (!normalized) co_return std::unexpected(std::move(normalized.error()));
  print_line(*normalized);
  co_return CommandResult{};
}

}  // namespace

// The subcommand names are matched again as plain strings in from_matches(). A subcommand declared
// here without a branch there would parse and then be reported as unrecognized.
args::Command command() {
  return args::Command("projects")
      .subcommand(create_command())
      .subcommand(args::Command("get").about("Get a project by slug").arg(slug_arg()).arg(owner_arg()))
      .subcommand(args::Command("list")
                      .about("List projects")
                      .arg(owner_arg())
                      .arg(option("limit", "LIMIT", "Maximum number of results").value_u32()))
      .subcommand(
          args::Command("add-repo")
              .about("Add one or more member repositories to a project")
              .arg(slug_arg())
              .arg(repo_arg("Member repository coordinate (bare id or full `30617:<owner-hex>:<repo-d>`)", true)))
      .subcommand(add_channel_command())
      .subcommand(
          args::Command("remove-repo")
              .about("Remove one or more member repositories from a project")
              .arg(slug_arg())
              .arg(repo_arg("Member repository coordinate to remove (bare id or full `30617:<owner-hex>:<repo-d>`)",
                            true)))
      .subcommand(update_command())
      .subcommand(args::Command("delete")
                      .about("Delete a project (head-based tombstone; verified after submit)")
                      .arg(slug_arg()));
}

MatchResult<ProjectsCmd> from_matches(const args::Matches& matches) {
  const auto chosen = chosen_subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "list") return List{text(m, "owner"), number<std::uint32_t>(m, "limit")};
  if (name == "add-channel") {
    auto home = need(m, "home_channel");
    if (!home) return std::unexpected(home.error());
    auto channel_name = need(m, "name");
    if (!channel_name) return std::unexpected(channel_name.error());
    auto visibility = need(m, "visibility");
    if (!visibility) return std::unexpected(visibility.error());
    // The parser has already limited the word to the channel visibilities, so Open is only a
    // fallback for a word that does not parse.
    return AddChannel{std::move(*home),       std::move(*channel_name),
                      text(m, "description"), parse_channel_visibility(*visibility).value_or(ChannelVisibility::Open),
                      m.get_u64("ttl"),       text(m, "template")};
  }
  // Read once for the branches below, but its error is held back until one of them needs it. An
  // unknown subcommand therefore ends at unrecognized_subcommand() and not with a complaint about
  // a missing slug.
  auto slug = need(m, "slug");
  if (name == "create") {
    if (!slug) return std::unexpected(slug.error());
    return Create{std::move(*slug),       all(m, "repo"),     text(m, "name"),
                  text(m, "description"), text(m, "channel"), visibility_of(m)};
  }
  if (name == "get") {
    if (!slug) return std::unexpected(slug.error());
    return Get{std::move(*slug), text(m, "owner")};
  }
  if (name == "add-repo" || name == "remove-repo") {
    if (!slug) return std::unexpected(slug.error());
    if (name == "add-repo") return AddRepo{std::move(*slug), all(m, "repo")};
    return RemoveRepo{std::move(*slug), all(m, "repo")};
  }
  if (name == "update") {
    if (!slug) return std::unexpected(slug.error());
    return Update{std::move(*slug),
                  text(m, "name"),
                  m.flag("clear_name"),
                  text(m, "description"),
                  m.flag("clear_description"),
                  text(m, "channel"),
                  m.flag("clear_channel"),
                  visibility_of(m),
                  m.flag("clear_visibility")};
  }
  if (name == "delete") {
    if (!slug) return std::unexpected(slug.error());
    return Delete{std::move(*slug)};
  }
  return unrecognized_subcommand(name);
}

// Tries the alternatives one by one and moves the arguments of the match into its handler. Delete
// is what remains at the end: an alternative added to ProjectsCmd without a branch here would
// reach std::get and throw std::bad_variant_access.
CommandTask dispatch(ProjectsCmd cmd, VornClient& client) {
  if (auto* create = std::get_if<Create>(&cmd)) co_return co_await cmd_create(client, std::move(*create));
  if (auto* get = std::get_if<Get>(&cmd)) co_return co_await cmd_get(client, std::move(*get));
  if (auto* list = std::get_if<List>(&cmd)) co_return co_await cmd_list(client, std::move(*list));
  if (auto* add = std::get_if<AddRepo>(&cmd)) co_return co_await cmd_add_repo(client, std::move(*add));
  if (auto* draft = std::get_if<AddChannel>(&cmd)) co_return co_await cmd_add_channel_draft(client, std::move(*draft));
  if (auto* remove = std::get_if<RemoveRepo>(&cmd)) co_return co_await cmd_remove_repo(client, std::move(*remove));
  if (auto* update = std::get_if<Update>(&cmd)) co_return co_await cmd_update(client, std::move(*update));
  co_return co_await cmd_delete(client, std::get<Delete>(std::move(cmd)));
}

// The checks on the arguments come before the first read, and both conflict checks come before the
// default repository is ensured, so a create refused by any of them leaves no repository behind.
CommandTask cmd_create(const VornClient& client, Create args) {
  if (auto valid = validate_project_slug(args.slug); !valid) co_return std::unexpected(std::move(valid.error()));
  const std::string own = client.public_key_hex();
  auto members = expand_all(args.repo, own);
  if (!members) co_return std::unexpected(std::move(members.error()));
  // Past this point an empty --repo list implies that a channel was given. The dereference of the
  // channel in the default repository step below depends on it.
  if (args.repo.empty() && !args.channel)
    co_return std::unexpected(
        CliError::user("pass --channel to create a default repository, or --repo to attach an existing one"));
  if (const auto twice = duplicate_of(*members))
    co_return std::unexpected(
        CliError::user("duplicate --repo coordinate in this invocation: " + collab::quoted(*twice)));
  std::optional<std::string> channel;
  if (args.channel) {
    // The canonical spelling is used from here on, both for looking up the channel's projects and
    // for the tag that is written, so that differently typed forms of one UUID agree.
    auto canonical = collab::canonical_uuid(*args.channel);
    if (!canonical) co_return std::unexpected(std::move(canonical.error()));
    channel = std::move(*canonical);
  }
  if (args.name && args.name->size() > kMaxNameBytes)
    co_return std::unexpected(
        CliError::user("project name must not exceed 256 bytes (got " + std::to_string(args.name->size()) + ")"));

  // Taken before the read and not after it: the later confirmation measures from this moment, and
  // a time taken after the reply would misstate when the head was read.
  const auto read_started = SteadyClock::now();
  auto existing = co_await fetch_project(client, std::nullopt, args.slug);
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (*existing)
    co_return std::unexpected(CliError::conflict("project " + collab::quoted(args.slug) +
                                                 " already exists; use 'vorn projects update' to modify it"));
  if (channel) {
    auto projects = co_await fetch_projects_for_channel(client, *channel);
    if (!projects) co_return std::unexpected(std::move(projects.error()));
    // Projects of other owners and the caller's own unlisted ones do not stand in the way. Only a
    // listed project of the caller on this channel blocks the create, and the message names it so
    // that it can be updated instead.
    const auto mine = std::find_if(projects->begin(), projects->end(),
                                   [&](const collab::Event& p) { return owned_by(p, own) && !project_is_unlisted(p); });
    if (mine != projects->end())
      co_return std::unexpected(CliError::conflict("you already own project " +
                                                   collab::quoted(project_slug(*mine).value_or(args.slug)) +
                                                   " for channel " + *channel + "; update that project instead"));
  }
  // The id that comes back is expanded like a typed one, so the default repository joins the
  // member list in the same full form and is covered by the holds check below.
  if (args.repo.empty()) {
    auto id = co_await ensure_default_create_repo(client, args.slug, args.name, args.description, *channel);
    if (!id) co_return std::unexpected(std::move(id.error()));
    auto member = expand_repo_coord(*id, own);
    if (!member) co_return std::unexpected(std::move(member.error()));
    members->push_back(std::move(*member));
  }

  const auto visibility = visibility_text(args.visibility);
  auto built = builders::build_project(args.slug, args.name, args.description, *members, channel, visibility);
  if (!built) {
    // Invalid input carries a text fit to be shown alone; the other kinds use their full message.
    // Both are reported as user errors.
    const auto& e = built.error();
    co_return std::unexpected(CliError::user(e.kind == builders::SdkError::Kind::InvalidInput ? e.text : e.message()));
  }
  std::optional<std::string> link_slug;
  // The slug rules are wider than what a link can carry, so a slug that cannot be linked still
  // creates the project and the answer is printed without a link.
  if (links::is_linkable_dtag(args.slug)) link_slug = args.slug;
  std::vector<std::string> coordinates;
  for (const auto& member : *members) coordinates.push_back(member.coordinate);
  // A later head keeps the project made here when a writer built on it.
  auto holds = [ours = *built, coordinates = std::move(coordinates)](const collab::Event& later) {
    return holds_tags(later, ours, {"name", "description", "vorn-channel", "vorn-visibility"}) &&
           holds_members(later, coordinates);
  };
  co_return co_await submit_project(client, std::move(*built), std::move(link_slug), read_started, std::move(holds));
}

// Passes the relay's matches on through the shared query and does not go through fetch_project().
// For owner K and limit 5 the filter is authors [K], kinds [30621], limit 5. Without --limit the
// key is left out, which leaves the number of results to the relay.
CommandTask cmd_list(const VornClient& client, List args) {
  std::string owner = client.public_key_hex();
  if (args.owner) {
    auto lower = collab::lower_hex64(*args.owner);
    if (!lower) co_return std::unexpected(std::move(lower.error()));
    owner = std::move(*lower);
  }
  Json filter{{"authors", Json::array({owner})}, {"kinds", Json::array({kProjectKind})}};
  if (args.limit) filter["limit"] = *args.limit;
  co_return co_await collab::query_and_print(client, std::move(filter));
}

// All or nothing: each named member has to be in the head, or nothing is written. With members A
// and B, removing A and C fails with NotFound for C and leaves A in place.
CommandTask cmd_remove_repo(const VornClient& client, RemoveRepo args) {
  if (auto valid = validate_project_slug(args.slug); !valid) co_return std::unexpected(std::move(valid.error()));
  auto members = expand_all(args.repo, client.public_key_hex());
  if (!members) co_return std::unexpected(std::move(members.error()));
  const auto read_started = SteadyClock::now();
  auto head = co_await require_own_project(client, args.slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // A head dated 1000 with the clock at 990 gives 1001, and with the clock at 1500 gives 1500. A
  // successor dated 990 would lose to the head it replaces.
  auto created_at = next_timestamp(head->created_at, platform::time::now_unix());
  if (!created_at) co_return std::unexpected(std::move(created_at.error()));
  const auto present = member_set(*head);
  std::vector<std::string> gone;
  // The list of present members is not shortened while it is checked, so naming the same
  // repository twice is accepted here and has the effect of naming it once.
  for (const auto& member : *members) {
    if (std::find(present.begin(), present.end(), member.coordinate) == present.end())
      co_return std::unexpected(CliError::not_found("project " + collab::quoted(args.slug) +
                                                    " does not contain member " + collab::quoted(member.coordinate)));
    gone.push_back(member.coordinate);
  }
  std::vector<collab::Tag> tags = without_auth(head->tags);
  // Drops each "a" tag whose value is among the removed coordinates, so a member the head lists
  // twice goes completely. The other tags, including those this program does not know, keep their
  // place and go into the successor.
  std::erase_if(tags, [&](const collab::Tag& tag) {
    return collab::tag_named(tag, "a") && std::find(gone.begin(), gone.end(), tag[1]) != gone.end();
  });
  auto built = rebuild_project(head->content, std::move(tags), *created_at);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Only the absence of the removed members is asked for. A later head in which another writer
  // added different repositories or changed the name still counts as keeping this removal.
  auto holds = [gone = std::move(gone)](const collab::Event& later) { return lacks_members(later, gone); };
  co_return co_await submit_project(client, std::move(*built), std::nullopt, read_started, std::move(holds));
}

// The tag names an update sets or clears.
std::vector<std::string> touched_names(const Update& args) {
  std::vector<std::string> names;
  if (args.name || args.clear_name) names.emplace_back("name");
  if (args.description || args.clear_description) names.emplace_back("description");
  if (args.channel || args.clear_channel) names.emplace_back("vorn-channel");
  if (args.visibility || args.clear_visibility) names.emplace_back("vorn-visibility");
  return names;
}

// Erases each touched field and then appends the fields that have a value, so a changed field
// moves to the end. Setting the name to New on [d p] [name Old] [a x] gives [d p] [a x] [name
// New]; clearing it gives [d p] [a x]. Untouched fields keep both value and place. An empty string
// counts as a value here and yields a tag with empty text, not a removal.
std::vector<collab::Tag> updated_tags(const std::vector<collab::Tag>& head, const Update& args) {
  struct Field {
    std::string_view name;
    const std::optional<std::string>* value;
    bool clear;
  };
  // The table below stores pointers, so this text needs a named local that outlives both loops.
  const auto visibility = visibility_text(args.visibility);
  const Field fields[] = {{"name", &args.name, args.clear_name},
                          {"description", &args.description, args.clear_description},
                          {"vorn-channel", &args.channel, args.clear_channel},
                          {"vorn-visibility", &visibility, args.clear_visibility}};
  std::vector<collab::Tag> tags = without_auth(head);
  for (const Field& field : fields) {
    if (!*field.value && !field.clear) continue;
    // Removes every tag of that name and not just the first, so a head with repeated names does
    // not leave an old value beside the new one.
    std::erase_if(tags, [&](const collab::Tag& tag) { return !tag.empty() && tag[0] == field.name; });
  }
  for (const Field& field : fields) {
    if (*field.value) tags.push_back({std::string(field.name), **field.value});
  }
  return tags;
}

CommandTask cmd_update(const VornClient& client, Update args) {
  // The argument group already demands this on the command line. The test here keeps the rule for
  // an Update built in another way, which would otherwise replace the head with one that changes
  // nothing.
  const bool any = args.name || args.clear_name || args.description || args.clear_description || args.channel ||
                   args.clear_channel || args.visibility || args.clear_visibility;
  if (!any) co_return std::unexpected(CliError::user(std::string(kNothingToUpdate)));
  if (auto valid = validate_project_slug(args.slug); !valid) co_return std::unexpected(std::move(valid.error()));
  if (args.channel) {
    auto canonical = collab::canonical_uuid(*args.channel);
    if (!canonical) co_return std::unexpected(std::move(canonical.error()));
    // Written back into the arguments because updated_tags() reads the channel from there, so the
    // tag gets the canonical spelling.
    args.channel = std::move(*canonical);
  }
  const auto read_started = SteadyClock::now();
  auto head = co_await require_own_project(client, args.slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  auto created_at = next_timestamp(head->created_at, platform::time::now_unix());
  if (!created_at) co_return std::unexpected(std::move(created_at.error()));
  auto built = rebuild_project(head->content, updated_tags(head->tags, args), *created_at);
  if (!built) co_return std::unexpected(std::move(built.error()));
  // Only the touched names are compared. If this update sets the name and another writer then adds
  // a repository on top of it, the later head still holds the change and the update succeeds. The
  // event is copied into the check because the original is moved into the submission.
  auto holds = [ours = *built, names = touched_names(args)](const collab::Event& later) {
    return holds_tags(later, ours, names);
  };
  co_return co_await submit_project(client, std::move(*built), std::nullopt, read_started, std::move(holds));
}

// Success is decided by reading the project again and finding none, not by the relay's acceptance
// of the deletion.
CommandTask cmd_delete(const VornClient& client, Delete args) {
  if (auto valid = validate_project_slug(args.slug); !valid) co_return std::unexpected(std::move(valid.error()));
  const auto read_started = SteadyClock::now();
  auto head = co_await require_own_project(client, args.slug);
  if (!head) co_return std::unexpected(std::move(head.error()));
  // The deletion is dated after the head as well: a deletion of an addressable event covers only
  // versions up to its own time, so with a lagging clock an earlier date would miss the head.
  auto created_at = next_timestamp(head->created_at, platform::time::now_unix());
  if (!created_at) co_return std::unexpected(std::move(created_at.error()));
  auto built = builders::build_delete_addressable(kProjectKind, client.public_key_hex(), args.slug);
  if (!built) co_return std::unexpected(CliError::other("failed to build delete event: " + built.error().message()));
  const HeadCheck check{.kind = kProjectKind,
                        .d_tag = args.slug,
                        .write = WriteKind::Delete,
                        .holds = {},
                        .conflict = std::string(kProjectConflict)};
  auto submitted = co_await sign_and_submit_successor(client, *built, check, *created_at);
  if (!submitted) co_return std::unexpected(std::move(submitted.error()));
  if (auto written = parse_write_response(submitted->answer, "delete event was dominated; a newer head exists");
      !written)
    co_return std::unexpected(std::move(written.error()));
  // Read once every writer that read the same head has arrived: a successor
  // of it that lands after the deletion brings the project back.
  co_await settle_after(read_started);
  auto after = co_await fetch_project(client, std::nullopt, args.slug);
  // The deletion has already been submitted at this point, so a failed read leaves its outcome
  // unknown. The error is built from the submitted event to keep this apart from a delete that was
  // never sent.
  if (!after) co_return std::unexpected(read_back_failed(submitted->event, after.error()));
  // Any project found now is a conflict, whoever's write produced it, and its time is given so
  // that the caller can see which head survived.
  if (*after)
    co_return std::unexpected(CliError::conflict("project " + collab::quoted(args.slug) + " still exists (head at " +
                                                 std::to_string((*after)->created_at) +
                                                 "); a concurrent write raced the delete"));
  print_line(platform::json::dump(Json{{"deleted", args.slug}, {"status", "ok"}}));
  co_return CommandResult{};
}

// Adds the request id, the action, the saved state and the message to the relay's answer,
// overwriting fields of the same names. Saved is true only for a boolean true in "accepted": a
// missing field or the string "true" gives false. Valid JSON that is not an object is printed back
// without additions, and text that is not JSON is an error.
Result<std::string> draft_answer_line(std::string_view answer, std::string_view request_id) {
  auto parsed = platform::json::parse(answer);
  if (!parsed) return std::unexpected(CliError::other("invalid relay response: " + parsed.error().message()));
  if (parsed->is_object()) {
    const auto accepted = parsed->find("accepted");
    const bool saved = accepted != parsed->end() && accepted->is_boolean() && accepted->get<bool>();
    (*parsed)["request_id"] = request_id;
    (*parsed)["action"] = "add-channel";
    (*parsed)["saved"] = saved;
    (*parsed)["message"] = kDraftMessage;
  }
  return platform::json::dump(*parsed);
}

CommandTask cmd_add_channel_draft(const VornClient& client, AddChannel args) {
  // The draft is meant for the owner named in the auth tag, so without that tag there is nobody to
  // address it to, and the command fails before anything is sent.
  const auto owner_hex = client.auth_tag_owner_hex();
  if (!owner_hex) co_return std::unexpected(CliError::auth("project channel requests require VORN_AUTH_TAG"));
  auto owner = platform::nostr::PublicKey::from_hex(*owner_hex);
  if (!owner) co_return std::unexpected(CliError::auth("invalid owner attestation: " + owner.error().message()));
  agent_management::ProjectChannelFields fields{std::move(args.home_channel),
                                                std::move(args.name),
                                                std::string(to_string(args.visibility)),
                                                std::move(args.description),
                                                args.ttl,
                                                std::move(args.template_name)};
  auto frame = agent_management::build_project_channel(client.keys(), *owner, fields);
  if (!frame) co_return std::unexpected(std::move(frame.error()));
  auto answer = co_await client.publish_ephemeral_event(frame->event);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto line = draft_answer_line(*answer, frame->request_id);
  if (!line) co_return std::unexpected(std::move(line.error()));
  // Printed before the refusal is checked, so the caller sees the request id and the relay's own
  // answer even when the command then ends with an error.
  print_line(*line);
  // A draft the relay did not take reaches no owner: say so, as every write does.
  if (auto refusal = write_refusal(*answer)) co_return std::unexpected(std::move(*refusal));
  co_return CommandResult{};
}

}  // namespace vorn::cli::commands::projects
