#include "vorn-cli/src/lib/cli.hpp"

#include <openssl/crypto.h>

#include <cstdio>
#include <utility>

#include "platform/json/json.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/error.hpp"
#include "vorn-cli/src/help_tree.hpp"
#include "vorn-cli/src/lib/run.hpp"

namespace vorn::cli {

namespace {

namespace args = platform::args;
namespace text = platform::text;
using args::Arg;
using args::Command;
using args::Matches;

constexpr std::string_view kAbout = "Vorn CLI \xE2\x80\x94 interact with a Vorn relay";
constexpr std::string_view kLongAbout =
    "Vorn CLI \xE2\x80\x94 interact with a Vorn relay\n"
    "\n"
    "Configuration (flags override env vars):\n"
    "  VORN_RELAY_URL     Relay base URL        [default: http://localhost:3000]\n"
    "  VORN_PRIVATE_KEY   Nostr private key (hex or nsec)  [required]\n"
    "  VORN_AUTH_TAG      NIP-OA auth tag JSON  [optional]\n"
    "\n"
    "The 'pack' subcommand runs locally and does not require a relay connection.\n"
    "\n"
    "Exit codes: 0=ok  1=bad input  2=relay/network error  3=auth error  4=other  5=write conflict\n"
    "Errors are JSON on stderr: {\"error\": \"<category>\", \"message\": \"<detail>\"}";
constexpr std::string_view kHelpTemplate =
    "{before-help}{about-with-newline}\n{usage-heading} {usage}{after-help}\n\nOptions:\n{options}";

template <class T, MatchResult<T> (*Read)(const Matches&)>
MatchResult<Cmd> read_as(const Matches& matches) {
  auto value = Read(matches);
  if (!value) return std::unexpected(std::move(value.error()));
  return Cmd(std::in_place_type<T>, std::move(*value));
}

// One top-level command: its word, its help text, its definition (from its
// group) and the reading of its record.
struct TopCommand {
  std::string_view word;
  std::string_view about;
  bool group;
  Command (*define)();
  MatchResult<Cmd> (*read)(const Matches&);
};

namespace c = commands;

// The display order of the command tree.
const TopCommand kCommands[] = {
    {"login", "Sign in to Ivra and cache a provisioning token (#154)", false, c::login::command,
     read_as<c::login::LoginCmd, c::login::from_matches>},
    {"agent", "Self-service agent onboarding \xE2\x80\x94 provision + wire local MCP config (#154)", true,
     c::agent::command, read_as<c::agent::AgentCmd, c::agent::from_matches>},
    {"onboard",
     "Guided one-command onboarding \xE2\x80\x94 create a dedicated folder, provision against production, "
     "and wire the project-local MCP config (#882)",
     false, c::agent::onboard_command, read_as<c::agent::OnboardArgs, c::agent::onboard_from_matches>},
    {"agents", "Draft owner-reviewed agent creation and updates", true, c::agents::command,
     read_as<c::agents::AgentsCmd, c::agents::from_matches>},
    {"messages", "Send, read, search, and manage messages", true, c::messages::command,
     read_as<c::messages::MessagesCmd, c::messages::from_matches>},
    {"channels", "Create, configure, and manage channels", true, c::channels::command,
     read_as<c::channels::ChannelsCmd, c::channels::from_matches>},
    {"canvas", "Get and set channel canvas documents", true, c::channels::canvas_command,
     read_as<c::channels::CanvasCmd, c::channels::canvas_from_matches>},
    {"reactions", "Add, remove, and list emoji reactions", true, c::reactions::command,
     read_as<c::reactions::ReactionsCmd, c::reactions::from_matches>},
    {"emoji", "Manage your custom emoji set (workspace palette is the union of all members' sets)", true,
     c::emoji::command, read_as<c::emoji::EmojiCmd, c::emoji::from_matches>},
    {"gifs", "Search and share GIFs via the relay's KLIPY proxy", true, c::gifs::command,
     read_as<c::gifs::GifsCmd, c::gifs::from_matches>},
    {"dms", "List, open, and manage direct messages", true, c::dms::command,
     read_as<c::dms::DmsCmd, c::dms::from_matches>},
    {"users", "Look up users and manage profiles and presence", true, c::users::command,
     read_as<c::users::UsersCmd, c::users::from_matches>},
    {"workflows", "Create, trigger, and manage workflows", true, c::workflows::command,
     read_as<c::workflows::WorkflowsCmd, c::workflows::from_matches>},
    {"feed", "Read the activity feed", true, c::feed::command,
     read_as<c::feed::FeedCmd, c::feed::from_matches>},
    {"social", "Publish notes and manage the social graph (NIP-01/02)", true, c::social::command,
     read_as<c::social::SocialCmd, c::social::from_matches>},
    {"notes", "Publish and edit long-form NIP-23 notes \xE2\x80\x94 team knowledge base", true,
     c::notes::command, read_as<c::notes::NotesCmd, c::notes::from_matches>},
    {"repos", "Announce and discover git repositories (NIP-34)", true, c::repos::command,
     read_as<c::repos::ReposCmd, c::repos::from_matches>},
    {"projects", "Create and manage multi-repo projects (NIP-MP)", true, c::projects::command,
     read_as<c::projects::ProjectsCmd, c::projects::from_matches>},
    {"patches", "Send, get, list, and set status on git patches (NIP-34)", true, c::patches::command,
     read_as<c::patches::PatchesCmd, c::patches::from_matches>},
    {"issues", "Create, get, list, and set status on git issues (NIP-34)", true, c::issues::command,
     read_as<c::issues::IssuesCmd, c::issues::from_matches>},
    {"pr", "Open, update, list, and set status on git pull requests (NIP-34)", true, c::pr::command,
     read_as<c::pr::PrCmd, c::pr::from_matches>},
    {"media", "Upload and download relay Blossom media", true, c::upload::media_command,
     read_as<c::upload::MediaCmd, c::upload::media_from_matches>},
    {"upload", "Upload files to the relay's Blossom store", true, c::upload::command,
     read_as<c::upload::UploadCmd, c::upload::from_matches>},
    {"mem", "Agent riviru management \xE2\x80\x94 persistent memory per NIP-AE", true, c::mem::command,
     read_as<c::mem::MemCmd, c::mem::from_matches>},
    {"pack", "Persona pack operations (local, no relay connection needed)", true, c::pack::command,
     read_as<c::pack::PackCmd, c::pack::from_matches>},
    {"moderation", "Community moderation \xE2\x80\x94 reports queue, bans, timeouts, audit trail", true,
     c::moderation::command, read_as<c::moderation::ModerationCmd, c::moderation::from_matches>},
};

static_assert(std::size(kCommands) == 26);
static_assert(std::variant_size_v<Cmd> == std::size(kCommands));

Command global_options(Command root) {
  root.arg(Arg("relay")
               .long_name("relay")
               .value_name("RELAY")
               .env("VORN_RELAY_URL")
               .default_value(std::string(kDefaultRelayUrl))
               .global()
               .help("Relay URL (http:// or https://). Overrides VORN_RELAY_URL env var"));
  root.arg(Arg("private_key")
               .long_name("private-key")
               .value_name("PRIVATE_KEY")
               .env("VORN_PRIVATE_KEY")
               .hide_env_values()
               .help("Nostr private key (hex or nsec). This is the CLI's identity"));
  root.arg(Arg("auth_tag")
               .long_name("auth-tag")
               .value_name("AUTH_TAG")
               .env("VORN_AUTH_TAG")
               .hide_env_values()
               .help("NIP-OA auth tag JSON (owner attestation). Injected into every signed event"));
  root.arg(Arg("format")
               .long_name("format")
               .value_name("FORMAT")
               .default_value("json")
               .possible_values(output_format_values())
               .help("Output format: 'json' (default, full fields) or 'compact' (reduced fields)"));
  return root;
}

args::ParseError missing(const Command& root, std::string_view message,
                         std::span<const std::string> path = {}) {
  return args::make_error(args::ErrorKind::missing_required_argument, message, root, path, "vorn");
}

}  // namespace

Command build_command() {
  Command root("vorn");
  root.bin_name("vorn").about(std::string(kAbout)).long_about(std::string(kLongAbout));
  root = global_options(std::move(root));
  for (const TopCommand& top : kCommands) {
    Command cmd = top.define();
    cmd.about(std::string(top.about));
    if (top.group) cmd.subcommand_required().arg_required_else_help();
    root.subcommand(std::move(cmd));
  }
  root.subcommand_required().arg_required_else_help();

  const std::string short_tree = help_tree::render(root, 1);
  const std::string full_tree = help_tree::render(root, help_tree::kNoDepthLimit);
  root.after_help("Commands:\n" + short_tree);
  root.after_long_help("Commands:\n" + full_tree);
  root.help_template(std::string(kHelpTemplate));
  return root;
}

std::expected<Cli, args::ParseError> parse_args(std::span<const std::string> argv,
                                                const args::EnvLookup& env) {
  const Command root = build_command();
  auto matched = args::parse(root, argv, env);
  if (!matched) return std::unexpected(std::move(matched.error()));
  const Matches& m = *matched;

  Cli cli;
  const auto relay = m.get("relay");
  if (!relay)
    return std::unexpected(missing(root, "the following required argument was not provided: relay"));
  cli.relay = std::string(*relay);
  if (const auto key = m.get("private_key")) cli.private_key = std::string(*key);
  if (const auto tag = m.get("auth_tag")) cli.auth_tag = std::string(*tag);
  const auto format = m.get("format");
  const auto parsed_format = format ? parse_output_format(*format) : std::nullopt;
  if (!parsed_format)
    return std::unexpected(missing(root, "the following required argument was not provided: format"));
  cli.format = *parsed_format;

  const auto word = m.subcommand_name();
  const Matches* sub = m.subcommand();
  if (!word || sub == nullptr)
    return std::unexpected(args::make_error(args::ErrorKind::missing_subcommand,
                                            "A subcommand is required but one was not provided.", root, {},
                                            "vorn"));
  for (const TopCommand& top : kCommands) {
    if (top.word != *word) continue;
    auto command = top.read(*sub);
    if (!command) {
      const std::string path[] = {std::string(top.word)};
      return std::unexpected(missing(root, command.error(), path));
    }
    cli.command = std::move(*command);
    return cli;
  }
  return std::unexpected(args::make_error(args::ErrorKind::invalid_subcommand,
                                          "unrecognized subcommand '" + std::string(*word) + "'", root, {},
                                          "vorn"));
}

platform::async::awaitable<int> run_from_args(std::vector<std::string> argv) {
  // The TLS stack (OpenSSL 3) sets up its default provider itself on first
  // use; doing it here would only slow down help pages and parse failures.
  auto cli = parse_args(argv);
  // The key may have come on the command line; keep no copy of it around.
  for (std::string& arg : argv) OPENSSL_cleanse(arg.data(), arg.size());
  if (!cli) {
    const args::ParseError& error = cli.error();
    if (error.is_help_or_version()) {
      std::fwrite(error.text().data(), 1, error.text().size(), stdout);
      std::fflush(stdout);
      co_return 0;
    }
    // The parser writes no colour codes.
    const CliError user_error = CliError::user(error.text());
    print_error(user_error);
    co_return user_error.exit_status();
  }
  const CommandResult result = co_await run(std::move(*cli));
  std::fflush(stdout);
  if (result) co_return 0;
  print_error(result.error());
  co_return result.error().exit_status();
}

std::string normalize_auth_tag_input(std::string_view input) {
  const std::string_view trimmed = text::trim(input);
  if (platform::json::parse(trimmed)) return std::string(trimmed);
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    const std::string_view inner = trimmed.substr(1, trimmed.size() - 2);
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = inner.find(',', start);
      const std::string_view piece =
          inner.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
      pieces.emplace_back(text::trim(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    bool quoted = false;
    for (const auto& piece : pieces) quoted = quoted || piece.find('"') != std::string::npos;
    if (pieces.size() == 4 && !quoted) return platform::json::dump(platform::json::Json(pieces));
  }
  return std::string(trimmed);
}

}  // namespace vorn::cli
