#include "vorn-dev-mcp/src/multicall.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/lib/cli.hpp"

namespace vorn::dev_mcp {

namespace {

// The last component the way a path library sees it: empty pieces (repeated
// or trailing slashes) and "." pieces are not components.
std::string_view final_component(std::string_view path) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") last = piece;
    start = end + 1;
  }
  if (last == "..") return {};
  return last;
}

std::string_view unavailable_name(Personality p) {
  switch (p) {
    case Personality::search:
      return "the search program (rg)";
    case Personality::tree:
      return "the tree program (tree)";
    case Personality::git_sign:
      return "the git signing program (git-sign-nostr)";
    case Personality::git_credential:
      return "the git credential helper (git-credential-nostr)";
    case Personality::mcp_server:
      return "the developer-tools MCP server";
    case Personality::cli:
      break;
  }
  return "this personality";
}

std::expected<void, EntryError> not_available(Personality p) {
  return std::unexpected(EntryError{std::string(unavailable_name(p)) + " is not available in this build"});
}

[[noreturn]] void run_cli(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  int status = 0;
  {
    asio::io_context runtime(1);
    status = platform::async::block_on(runtime, cli::run_from_args(std::move(args)));
  }
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace

std::string program_stem(std::string_view program) {
  std::string_view name = final_component(program);
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  if (!platform::text::is_valid_utf8(name)) return {};
  return platform::text::ascii::to_lower(name);
}

Personality personality_for(std::string_view stem) {
  for (const DispatchRow& row : kDispatchTable)
    if (row.stem == stem) return row.personality;
  return Personality::mcp_server;
}

std::expected<void, EntryError> run(int argc, const char* const* argv) {
  const std::string stem = program_stem(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  const Personality personality = personality_for(stem);
  switch (personality) {
    case Personality::cli:
      run_cli(argc, argv);
    case Personality::search:
    case Personality::tree:
    case Personality::git_sign:
    case Personality::git_credential:
    case Personality::mcp_server:
      return not_available(personality);
  }
  return not_available(personality);
}

}  // namespace vorn::dev_mcp
