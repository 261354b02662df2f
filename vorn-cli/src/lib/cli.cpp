#include "vorn-cli/src/lib/cli.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/encoding/key_forms.hpp"
#include "platform/fs/fs.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/error.hpp"
#include "vorn-cli/src/help_tree.hpp"
#include "vorn-cli/src/lib/run.hpp"
#include "vorn-cli/src/output.hpp"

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
    "Errors are JSON on stderr: {\"error\": \"<category>\", \"message\": \"<detail>\", \"retryable\": true|false}";
constexpr std::string_view kHelpTemplate =
    "{before-help}{about-with-newline}\n{usage-heading} {usage}{after-help}\n\nOptions:\n{options}";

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
               .secret()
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

// How a refusal names where a value came from: the variable it was read
// from, else the option, else the argument's value name.
std::string slot_name(const Command& level, const Command& root, const args::MatchedArg& matched) {
  const Arg* arg = level.find_arg(matched.id);
  if (arg == nullptr) arg = root.find_arg(matched.id);
  if (arg == nullptr) return matched.id;
  if (matched.source == args::ValueSource::env && arg->get_env()) return *arg->get_env();
  if (!arg->get_long().empty()) return "--" + arg->get_long();
  const std::vector<std::string> names = arg->get_value_names();
  return "<" + (names.empty() ? text::ascii::to_upper(matched.id) : names.front()) + ">";
}

// The first value given on the line or by a variable, but the key's own,
// that holds the key in any written form: a pubkey, an id, a coordinate, a
// path or a text that would carry it to the relay or another service.
std::optional<std::string> own_key_slot(const Command& root, const Matches& matches, std::string_view key_text) {
  auto key = platform::nostr::SecretKey::parse(key_text);
  if (!key) return std::nullopt;  // the run reports that unreadable key itself
  // A key from the variable is held before the line is read: the held
  // secrets' finder judges then, with no second finder built for its forms.
  std::string hex = key->to_hex();
  const auto key_id = platform::held::held_id(hex);
  platform::secret::secure_wipe(hex);
  std::shared_ptr<const platform::held::Finder> finder;
  if (key_id) {
    finder = platform::held::held_finder();
  } else {
    auto own = std::make_shared<platform::held::Finder>();
    (void)own->add_key(key->secret_bytes());
    finder = std::move(own);
  }
  const auto holds_key = [&](std::string_view value) {
    std::vector<platform::held::SecretId> others;
    while (const auto found = finder->find(value, others)) {
      if (!key_id || *found == *key_id || *found == platform::held::kUnsearched) return true;
      others.push_back(*found);
    }
    return false;
  };
  const Command* level = &root;
  for (const Matches* at = &matches; at != nullptr && level != nullptr; at = at->subcommand()) {
    for (const args::MatchedArg& matched : at->all()) {
      const bool given = matched.source == args::ValueSource::command_line || matched.source == args::ValueSource::env;
      if (matched.secret || !given) continue;
      if (std::ranges::any_of(matched.values, holds_key)) return slot_name(*level, root, matched);
    }
    if (const auto word = at->subcommand_name()) level = level->find_subcommand(*word);
  }
  return std::nullopt;
}

args::ParseError missing(const Command& root, std::string_view message, std::span<const std::string> path = {}) {
  return args::make_error(args::ErrorKind::missing_required_argument, message, root, path, "vorn");
}

}  // namespace

Cli::~Cli() {
  if (private_key) platform::secret::secure_wipe(*private_key);
}

namespace {

Command top_level_command(const TopCommand& top, bool defined) {
  Command cmd = defined ? top.define(top) : Command(std::string(top.word));
  cmd.about(std::string(top.about));
  if (top.group) cmd.subcommand_required().arg_required_else_help();
  return cmd;
}

// The root with every top-level command that `defined` picks in full and
// the others by their word and help text alone: all that a parse reads of
// a command it does not enter, and all that the listing's first level shows.
template <class Pick>
Command root_command(const Pick& defined) {
  Command root("vorn");
  root.bin_name("vorn").about(std::string(kAbout)).long_about(std::string(kLongAbout));
  root = global_options(std::move(root));
  for (const TopCommand& top : top_commands()) root.subcommand(top_level_command(top, defined(top)));
  root.subcommand_required().arg_required_else_help();
  root.help_template(std::string(kHelpTemplate));
  return root;
}

void add_listing(Command& root, std::string_view short_tree, std::string_view full_tree) {
  root.after_help("Commands:\n" + std::string(short_tree));
  root.after_long_help("Commands:\n" + std::string(full_tree));
}

struct Listing {
  std::string_view short_tree;
  std::string_view full_tree;
};
std::optional<Listing>& built_in_listing() {
  static std::optional<Listing> listing;
  return listing;
}

// Without a listing built in, the whole tree: built on first use and never
// destroyed, since freeing its thousands of strings at the end of a run cost
// a quarter of a help page.
const Command& whole_tree() {
  static const Command& root = *new Command(build_command());
  return root;
}

}  // namespace

Command build_command() {
  Command root = root_command([](const TopCommand&) { return true; });
  const std::string short_tree = help_tree::render(root, 1);
  const std::string full_tree = help_tree::render(root, help_tree::kNoDepthLimit);
  add_listing(root, short_tree, full_tree);
  return root;
}

Command command_for(std::span<const std::string> args, std::string_view short_tree, std::string_view full_tree) {
  // A word of the line that is a command's word: the parse may enter that
  // command, or name it in a hint ("'messages --limit' exists").
  const auto named = [&](const TopCommand& top) {
    return std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), top.word) != args.end();
  };
  Command root = root_command(named);
  add_listing(root, short_tree, full_tree);
  return root;
}

void use_command_listing(std::string_view short_tree, std::string_view full_tree) {
  built_in_listing() = Listing{short_tree, full_tree};
}

vorn::Result<Cli, args::ParseError> parse_args(std::span<const std::string> argv, const args::EnvLookup& env,
                                               std::span<char*> arg_block) {
  std::optional<Command> own;
  if (const auto& listing = built_in_listing()) own = command_for(argv, listing->short_tree, listing->full_tree);
  const Command& root = own ? *own : whole_tree();
  auto matched = args::parse(root, argv, env);
  if (!matched) {
    args::scrub_secret_shaped_words(arg_block);
    return std::unexpected(std::move(matched.error()));
  }
  const Matches& m = *matched;
  args::scrub_secrets(m, arg_block);

  Cli cli;
  const auto relay = m.get("relay");
  if (!relay) return std::unexpected(missing(root, "the following required argument was not provided: relay"));
  cli.relay = std::string(*relay);
  platform::held::hold_url_credentials(cli.relay);
  cli.relay_given = m.source("relay") != args::ValueSource::default_value;
  if (const auto key = m.get("private_key")) {
    cli.private_key = std::string(*key);
    cli.own_key_given_as = own_key_slot(root, m, *cli.private_key);
  }
  if (const auto tag = m.get("auth_tag")) cli.auth_tag = std::string(*tag);
  const auto format = m.get("format");
  const auto parsed_format = format ? parse_output_format(*format) : std::nullopt;
  if (!parsed_format) return std::unexpected(missing(root, "the following required argument was not provided: format"));
  cli.format = *parsed_format;

  const auto word = m.subcommand_name();
  const Matches* sub = m.subcommand();
  if (!word || sub == nullptr)
    return std::unexpected(args::make_error(args::ErrorKind::missing_subcommand,
                                            "A subcommand is required but one was not provided.", root, {}, "vorn"));
  for (const TopCommand& top : top_commands()) {
    if (top.word != *word) continue;
    auto command = top.read(top, *sub);
    if (!command) {
      const std::string path[] = {std::string(top.word)};
      return std::unexpected(missing(root, command.error(), path));
    }
    cli.command = std::move(*command);
    return cli;
  }
  return std::unexpected(args::make_error(args::ErrorKind::invalid_subcommand,
                                          "unrecognized subcommand '" + std::string(*word) + "'", root, {}, "vorn"));
}

void hold_launch_secrets(std::span<const std::string> args, const args::EnvLookup& env) {
  if (const auto url = env("VORN_RELAY_URL")) platform::held::hold_url_credentials(*url);
  constexpr std::string_view option = "--relay";
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == option && i + 1 < args.size()) platform::held::hold_url_credentials(args[i + 1]);
    if (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=')
      platform::held::hold_url_credentials(word.substr(option.size() + 1));
  }
}

namespace {

// A command that succeeded but whose output did not all get out has failed:
// the error line says why, with the system's text.
int finish(const CommandResult& result) {
  const int lost = stdout_failure();
  if (!result) {
    print_error(result.error());
    return result.error().exit_status();
  }
  if (lost == 0) return 0;
  const CliError error = CliError::other("could not write stdout: " + platform::fs::os_error_reason(lost));
  print_error(error);
  return error.exit_status();
}

}  // namespace

platform::async::awaitable<int> run_from_args(std::vector<std::string> argv, std::span<char*> arg_block) {
  // A reader that goes away (`vorn ... | head -c0`) must end the run with an
  // error line, not kill it without one.
  std::signal(SIGPIPE, SIG_IGN);
  // The TLS stack (OpenSSL 3) sets up its default provider itself on first
  // use; doing it here would only slow down help pages and parse failures.
  // A key typed in the wrong place, and the key the run holds, are left out
  // of every line on stderr, whichever check quotes them.
  TypedWords withheld(std::span<const std::string>(argv).subspan(argv.empty() ? 0 : 1));
  const args::EnvLookup env = args::process_env();
  // The parser's own errors quote the words they refuse: the key of the
  // variable is held before the line is read, not only once it parses.
  if (auto key = env("VORN_PRIVATE_KEY")) {
    withheld.hold(*key);
    platform::secret::secure_wipe(*key);
  }
  hold_launch_secrets(argv, env);
  auto cli = parse_args(argv, env, arg_block);
  // The key may have come on the command line; keep no copy of it around.
  platform::secret::secure_wipe(argv);
  if (cli && cli->private_key) withheld.hold(*cli->private_key);
  if (!cli) {
    const args::ParseError& error = cli.error();
    if (error.is_help_or_version()) {
      write_stdout(error.text());
      co_return finish(CommandResult{});
    }
    // The parser writes no colour codes.
    const CliError user_error = CliError::user(error.text());
    print_error(user_error);
    co_return user_error.exit_status();
  }
  co_return finish(co_await run(std::move(*cli)));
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
