#pragma once
// The command line of the relay client `vorn`: global options, the 26
// top-level commands, the top-level help page, and the entry that parses,
// runs one command and gives the process status.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/args/args.hpp"
#include "platform/async/awaitable_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-cli/src/lib/command.hpp"
#include "vorn-cli/src/lib/values.hpp"

namespace vorn::cli {

inline constexpr std::string_view kDefaultRelayUrl = "http://localhost:3000";

// The parsed command line. The key is wiped when the record goes, and by
// `run` as soon as it is parsed.
struct Cli {
  std::string relay;
  bool relay_given = false;                // by --relay or VORN_RELAY_URL, not the default
  std::optional<std::string> private_key;  // hex or nsec
  std::optional<std::string> auth_tag;
  OutputFormat format = OutputFormat::Json;
  Cmd command;  // the chosen command with its record
  // The option, argument or variable whose value holds the private key in
  // some form ("--pubkey", "<TARGET_PUBKEY>"): the run is refused before
  // anything is sent.
  std::optional<std::string> own_key_given_as;

  Cli() = default;
  Cli(Cli&&) = default;
  Cli& operator=(Cli&&) = delete;
  ~Cli();
};

// The complete command definition: the global options, the 26 commands
// with their subtrees and the help pages, whose command listing it renders.
platform::args::Command build_command();

// The definition a parse of `args` (program name first) needs, with the
// given listing (short: the first level, full: every level, as
// build_command renders them): only the top-level commands whose word is
// among the arguments are defined in full, the others by word and help
// text. It parses `args` exactly as build_command does.
platform::args::Command command_for(std::span<const std::string> args, std::string_view short_tree,
                                    std::string_view full_tree);

// Makes every later parse use `command_for` with this listing, rendered when
// the program was built (vorn-cli/src/lib/listing.hpp): a help page then
// defines none of the commands, and a command only its own group. Without
// it a parse uses build_command's tree.
void use_command_listing(std::string_view short_tree, std::string_view full_tree);

// Parses the whole argument list (program name first). Help requests come
// back as errors of the parser's help kind. A key given on the command line
// is overwritten in `arg_block`, the process's own argument words, once it
// is read.
[[nodiscard]] vorn::Result<Cli, platform::args::ParseError> parse_args(
    std::span<const std::string> args, const platform::args::EnvLookup& env = platform::args::process_env(),
    std::span<char*> arg_block = {});

// Holds the relay URLs' credentials the run may read (VORN_RELAY_URL's,
// each "--relay" value of `args`) before the line is parsed: the parser's
// errors quote the words they refuse, and a password or a token may be one.
void hold_launch_secrets(std::span<const std::string> args, const platform::args::EnvLookup& env);

// The whole life of one invocation: parse, run one command, print the help
// page or the error line. Returns the process status (0 to 5); the caller
// ends the process with it at once. `args` are wiped once parsed; see
// `parse_args` for `arg_block`.
platform::async::awaitable<int> run_from_args(std::vector<std::string> args, std::span<char*> arg_block = {});

// Repairs an owner attestation whose quotes a shell removed:
// [auth, <owner>, , <sig>] becomes ["auth","<owner>","","<sig>"]. Anything
// else comes back trimmed.
std::string normalize_auth_tag_input(std::string_view input);

}  // namespace vorn::cli
