#include "vorn-cli/src/commands/pending.hpp"

#include "platform/async/asio.hpp"

namespace vorn::cli::commands::pending {

namespace {

namespace args = platform::args;

struct Unavailable final : Cmd::Holding<Chosen> {
  using Holding::Holding;
  CommandTask run(RunContext& /*context*/) override {
    co_return std::unexpected(CliError::other("vorn " + value.path + " is not available in this build"));
  }
};

}  // namespace

args::Command command(const TopCommand& row) {
  args::Command cmd{std::string(row.word)};
  std::string_view rest = row.unbuilt;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(' '), rest.size());
    std::string_view word = rest.substr(0, end);
    // Skips the blank as well. The clamp matters at the last word, where end + 1 would lie past
    // the end.
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (word.empty()) continue;
    if (word.starts_with("--")) {
      std::string name(word.substr(2));
      std::string id = name;
      // "--dry-run" gets the id dry_run and the long name dry-run.
      for (char& c : id)
        if (c == '-') c = '_';
      cmd.arg(args::Arg(std::move(id)).long_name(std::move(name)).flag());
    } else if (word.ends_with('/')) {
      word.remove_suffix(1);
      cmd.subcommand(args::Command(std::string(word)).subcommand_required().arg_required_else_help());
    } else {
      cmd.subcommand(args::Command(std::string(word)));
    }
  }
  return cmd;
}

MatchResult<Cmd> read(const TopCommand& row, const args::Matches& matches) {
  Chosen chosen;
  for (const std::string& name : matches.command_path()) {
    if (!chosen.path.empty()) chosen.path += ' ';
    chosen.path += name;
  }
  return Cmd(row, std::make_unique<Unavailable>(std::move(chosen)));
}

}  // namespace vorn::cli::commands::pending
