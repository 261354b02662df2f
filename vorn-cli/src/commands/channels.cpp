/*
 * Declares the command-line grammar of the channels and canvas groups and turns parsed matches
 * into the typed commands of the header. Each group has a builder for the parser and a reader for
 * what the parser accepted. The two sides are tied only by strings: a subcommand word or option id
 * changed in one must be changed in the other, and the compiler will not notice a mismatch. Most
 * limits on values are set in the grammar, so the readers convert without checking again. The
 * resulting variant holds what was typed, and nothing is sent from here.
 */
#include "vorn-cli/src/commands/channels.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "vorn-cli/src/commands/arg_helpers.hpp"
#include "vorn-cli/src/lib/values.hpp"

namespace vorn::cli::commands::channels {

namespace {

namespace args = platform::args;

using namespace arg_helpers;

// Shared so that the id stays the same wherever a channel is taken, since from_matches reads it
// once for all of them. The UUID form is only stated in the help; the text is passed on as typed.
args::Arg channel_arg() { return required("channel", "CHANNEL", "Channel UUID"); }

args::Arg pubkey_arg() { return required("pubkey", "PUBKEY", "Member pubkey (64-char hex)"); }

// The help text varies because the option is a filter in list and a setting in create and update.
// Limiting the words here is what lets visibility_of convert without an error path.
args::Arg visibility_arg(std::string help) {
  return option("visibility", "VISIBILITY", std::move(help)).possible_values(channel_visibility_values());
}

// The limit has no parser default: when it is left out, the command receives an empty optional,
// and the 500 appears here only as help text. The u32 bound must stay in step with the
// number<std::uint32_t> that reads it back.
args::Command list_command() {
  return args::Command("list")
      .about("List channels the current identity is a member of (default), or the full directory with --all")
      .arg(visibility_arg("Filter by visibility"))
      .arg(flag("member",
                "Only show channels the current identity is a member of. This is the default; kept for "
                "explicitness and to force member scope alongside a --visibility filter")
               .conflicts_with("all"))
      .arg(flag("all",
                "Browse the full channel directory instead of the member-only default. Needed to discover open "
                "channels you haven't joined"))
      .arg(option("limit", "LIMIT", "Maximum number of channels to return [default: 500]").value_u32())
      .after_help(
          "Examples:\n"
          "  vorn channels list                      # channels you're a member of (default)\n"
          "  vorn channels list --all                # browse the full channel directory\n"
          "  vorn channels list --visibility open    # browse open channels in the directory");
}

// The default of 1000 is also written in from_matches and in the Search struct, so a change has to
// reach all three places.
args::Command search_command() {
  return args::Command("search")
      .about("Search channels by human-readable name")
      .arg(required("query", "QUERY", "Search query (case-insensitive substring of channel name)"))
      .arg(flag("exact", "Require an exact case-insensitive match instead of substring"))
      .arg(flag("include_archived", "Include archived channels in results"))
      .arg(option("limit", "LIMIT", "Maximum number of channel-metadata events to fetch from the relay")
               .value_u32()
               .default_value("1000"))
      .after_help(
          "Examples:\n"
          "  vorn channels search --query design\n"
          "  vorn channels search --query project-x --exact\n"
          "  vorn channels search --query standup --include-archived");
}

// The two groups are required but allow several members, so each needs at least one of its pair
// and accepts both. A lone --template satisfies both groups, --type with --visibility does too,
// and --type alone is refused because the visibility group stays empty. The groups list ids and
// not long names, which is why they say channel_type although the user types --type.
args::Command create_command() {
  return args::Command("create")
      .about("Create a new channel")
      .arg(required("name", "NAME", "Channel name"))
      .arg(option("channel_type", "CHANNEL_TYPE", "Channel type. Required unless --template supplies one")
               .long_name("type")
               .possible_values(channel_type_values()))
      .arg(visibility_arg("Channel visibility. Required unless --template supplies one"))
      .arg(option("description", "DESCRIPTION", "Channel description"))
      .arg(option("ttl", "SECONDS",
                  "Make the channel temporary/ephemeral: idle lifetime in seconds. If omitted, the channel is "
                  "permanent. The relay archives it once this many seconds pass without a new message")
               .value_u64())
      .arg(option("template", "TEMPLATE",
                  "Apply a desktop-local channel template by name (case-insensitive): supplies default "
                  "type/visibility/description/canvas, and resolves its agent roster against the relay to add as "
                  "members"))
      .arg(option("templates_file", "TEMPLATES_FILE",
                  "Override the channel-templates.json path (default: the desktop app's prod app-data dir). "
                  "Mainly for the dev store or testing")
               .value_path())
      .group(args::ArgGroup("type_or_template").args({"channel_type", "template"}).required().multiple())
      .group(args::ArgGroup("visibility_or_template").args({"visibility", "template"}).required().multiple())
      .after_help(
          "Examples:\n"
          "  vorn channels create --name general --type stream --visibility open\n"
          "  vorn channels create --name design --type forum --visibility open --description \"Design discussions\"\n"
          "  vorn channels create --name standup --type stream --visibility open --ttl 3600  "
          "# ephemeral, archived after 1h idle\n"
          "  vorn channels create --name project-x --template \"Vorn Team\"  "
          "# type/visibility/canvas/roster from the template; explicit flags override");
}

// The ttl is signed and may be negative so that -5 is taken as a value and not mistaken for an
// option; the permitted range is not enforced by this grammar. Setting and clearing the lifetime
// exclude each other, so at most one of the two reaches the Update.
args::Command update_command() {
  return args::Command("update")
      .about("Update channel name, description, visibility, or ephemeral TTL")
      .arg(channel_arg())
      .arg(option("name", "NAME", "New channel name"))
      .arg(option("description", "DESCRIPTION", "New channel description"))
      .arg(visibility_arg("New channel visibility"))
      .arg(option("ttl", "SECONDS",
                  "Make the channel ephemeral (or change its lifetime): seconds until the relay archives it after "
                  "the last message. Conflicts with --no-ttl")
               .value_i64()
               .allow_negative_numbers()
               .conflicts_with("no_ttl"))
      .arg(flag("no_ttl", "Clear an existing TTL, making the channel permanent"))
      .after_help(
          "Examples:\n"
          "  vorn channels update --channel <uuid> --name general\n"
          "  vorn channels update --channel <uuid> --visibility open\n"
          "  vorn channels update --channel <uuid> --visibility private");
}

// For subcommands whose sole option is the channel. Sharing the grammar does not mean sharing a
// result type: get and members have their own structs, the others become a ChannelOnly.
args::Command channel_only(std::string name, std::string about) {
  return args::Command(std::move(name)).about(std::move(about)).arg(channel_arg());
}

// An empty result would stand both for an option not given and for a word that does not parse. The
// possible values set in visibility_arg rule out the second, so callers may read it as not given.
std::optional<ChannelVisibility> visibility_of(const args::Matches& m) {
  const auto value = m.get("visibility");
  return value ? parse_channel_visibility(*value) : std::nullopt;
}

}  // namespace

// Every word defined here needs a branch of the same spelling in from_matches. Role and policy are
// plain text to the parser, so a misspelled one passes this stage.
args::Command command() {
  return args::Command("channels")
      .subcommand(list_command())
      .subcommand(channel_only("get", "Get details for a single channel"))
      .subcommand(search_command())
      .subcommand(create_command())
      .subcommand(update_command())
      .subcommand(args::Command("topic")
                      .about("Set the channel topic")
                      .arg(channel_arg())
                      .arg(required("topic", "TOPIC", "New topic text")))
      .subcommand(args::Command("purpose")
                      .about("Set the channel purpose")
                      .arg(channel_arg())
                      .arg(required("purpose", "PURPOSE", "New purpose text")))
      .subcommand(channel_only("join", "Join a channel"))
      .subcommand(channel_only("leave", "Leave a channel"))
      .subcommand(channel_only("archive", "Archive a channel"))
      .subcommand(channel_only("unarchive", "Unarchive a channel"))
      .subcommand(channel_only("delete", "Delete a channel permanently"))
      .subcommand(channel_only("members", "List members of a channel"))
      .subcommand(args::Command("add-member")
                      .about("Add a member to a channel")
                      .arg(channel_arg())
                      .arg(pubkey_arg())
                      .arg(option("role", "ROLE", "Member role (owner, admin, member, guest, bot)")))
      .subcommand(
          args::Command("remove-member").about("Remove a member from a channel").arg(channel_arg()).arg(pubkey_arg()))
      .subcommand(args::Command("set-add-policy")
                      .about("Set your channel addition policy")
                      .arg(required("policy", "POLICY", "Policy: anyone | owner_only | nobody")));
}

// Maps the chosen word to its struct by comparing in turn. The structs are filled by position, so
// the order of the arguments must follow the order of the fields in the header.
MatchResult<ChannelsCmd> from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  // The name is a view and m a reference into the parsed matches, so neither may be kept after
  // them. The commands built below hold their own strings and can outlive both.
  const auto& [name, m] = *chosen;
  // Read before the word is known to save repeating it. The branches for list, search, create and
  // set-add-policy define no such option and leave the value unused.
  const std::string channel = required_text(m, "channel");
  if (name == "list") {
    // Member and all are neighbouring bools, so swapping them would compile and silently reverse
    // the scope.
    return List{visibility_of(m), m.flag("member"), m.flag("all"), number<std::uint32_t>(m, "limit")};
  }
  if (name == "get") return Get{channel};
  if (name == "search") {
    return Search{required_text(m, "query"), m.flag("exact"), m.flag("include_archived"),
                  number<std::uint32_t>(m, "limit").value_or(1000)};
  }
  if (name == "create") {
    // Stays empty when no type was typed, which keeps an explicit choice distinguishable from one
    // left to the template.
    std::optional<ChannelType> type;
    if (const auto value = m.get("channel_type")) type = parse_channel_type(*value);
    // The lifetime is read as unsigned here and as signed in update, matching value_u64 and
    // value_i64 in the two grammars.
    return Create{
        required_text(m, "name"), type, visibility_of(m), text(m, "description"), m.get_u64("ttl"), text(m, "template"),
        text(m, "templates_file")};
  }
  if (name == "update") {
    // Name and description have the same type and are told apart only by their position.
    return Update{channel,          text(m, "name"),  text(m, "description"),
                  visibility_of(m), m.get_i64("ttl"), m.flag("no_ttl")};
  }
  if (name == "topic") return Topic{channel, required_text(m, "topic")};
  if (name == "purpose") return Purpose{channel, required_text(m, "purpose")};
  if (name == "join") return ChannelOnly{ChannelOnly::Op::join, channel};
  if (name == "leave") return ChannelOnly{ChannelOnly::Op::leave, channel};
  if (name == "archive") return ChannelOnly{ChannelOnly::Op::archive, channel};
  if (name == "unarchive") return ChannelOnly{ChannelOnly::Op::unarchive, channel};
  // The enumerator is called remove because delete is a reserved word in C++.
  if (name == "delete") return ChannelOnly{ChannelOnly::Op::remove, channel};
  if (name == "members") return Members{channel};
  if (name == "add-member") return AddMember{channel, required_text(m, "pubkey"), text(m, "role")};
  if (name == "remove-member") return RemoveMember{channel, required_text(m, "pubkey")};
  if (name == "set-add-policy") return SetAddPolicy{required_text(m, "policy")};
  // Reached when a word was added to the grammar without a branch above, so the user gets an error
  // naming it instead of a wrong command.
  return unknown_subcommand("channels", name);
}

// The subcommand words may repeat those of the channels group, since each group has its own
// reader.
args::Command canvas_command() {
  return args::Command("canvas")
      .subcommand(args::Command("get").about("Get the canvas document for a channel").arg(channel_arg()))
      .subcommand(args::Command("set")
                      .about("Set (replace) the canvas document for a channel")
                      .arg(channel_arg())
                      .arg(required("content", "CONTENT", "Canvas content (markdown; use '-' to read from stdin)")));
}

// Content is handed on as typed, so a lone "-" is still a dash in the CanvasSet and standard input
// has not been read at this point.
MatchResult<CanvasCmd> canvas_from_matches(const args::Matches& matches) {
  const auto chosen = subcommand(matches);
  if (!chosen) return std::unexpected(chosen.error());
  const auto& [name, m] = *chosen;
  if (name == "get") return CanvasGet{required_text(m, "channel")};
  if (name == "set") return CanvasSet{required_text(m, "channel"), required_text(m, "content")};
  return unknown_subcommand("canvas", name);
}

}  // namespace vorn::cli::commands::channels
