#include "vorn-dev-mcp/src/multicall.hpp"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/invariant/invariant.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "vorn-cli/src/lib/cli.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"
#include "vorn-dev-mcp/src/lib/git_programs.hpp"
#include "vorn-dev-mcp/src/lib/server_main.hpp"
#include "vorn-dev-mcp/src/lib/watcher.hpp"
#include "vorn-dev-mcp/src/rg/rg.hpp"
#include "vorn-dev-mcp/src/tree/tree.hpp"

namespace vorn::dev_mcp {

namespace {

// Runs `task` on `ctx` until it finishes, then stops `ctx` so that tasks it
// left behind (calls abandoned after the drain) are dropped with the
// context rather than waited for.
template <class T>
T run_to_end(asio::io_context& ctx, platform::async::awaitable<T> task) {
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    ctx.stop();
  });
  ctx.run();
  if (error || !result) platform::invariant::fail("the main task did not finish");
  return std::move(*result);
}

[[noreturn]] void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(status);
}

std::vector<std::string> arguments_after_name(int argc, const char* const* argv) {
  if (argc <= 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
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

vorn::Result<void, EntryError> run(int argc, char** argv) {
  // A server's session watcher: this program again, under a reserved name.
  if (const auto status = platform::process::run_as_supervisor(argc, argv, kSessionWatcher)) end_process(*status);
  const std::string stem = program_stem(argc > 0 && argv[0] != nullptr ? argv[0] : "");
  switch (personality_for(stem)) {
    case Personality::search:
      end_process(rg::run(arguments_after_name(argc, argv)));
    case Personality::tree:
      end_process(tree::run(arguments_after_name(argc, argv)));
    case Personality::git_sign:
      end_process(run_git_sign_nostr(arguments_after_name(argc, argv)));
    case Personality::git_credential:
      end_process(run_git_credential_nostr(arguments_after_name(argc, argv)));
    case Personality::cli:
    case Personality::mcp_server:
      break;
  }
  int cli_status = 0;
  vorn::Result<void, EntryError> result;
  {
    std::optional<asio::io_context> runtime;
    try {
      runtime.emplace(1);
    } catch (const std::exception& e) {
      return std::unexpected(EntryError{std::string("cannot build the runtime: ") + e.what()});
    }
    // The TLS stack (OpenSSL 3) sets up its default provider itself on first
    // use; there is nothing to install before either personality runs.
    if (personality_for(stem) == Personality::cli) {
      // The client's few threads only wait on the network: one malloc arena
      // serves them all, instead of a 64 MiB mapping set up for each in every
      // run.
      ::mallopt(M_ARENA_MAX, 1);
      // The key is overwritten in the argument block (what /proc/PID/cmdline
      // shows every local user) once the parser has read it.
      cli_status = run_to_end(*runtime, cli::run_from_args(std::vector<std::string>(argv, argv + argc),
                                                           std::span<char*>(argv, static_cast<std::size_t>(argc))));
    } else {
      auto served = run_to_end(*runtime, serve_mcp());
      if (!served) result = std::unexpected(EntryError{std::move(served.error())});
    }
  }
  // The client ends the process with its own status once the runtime is
  // gone; the server returns to main.
  if (personality_for(stem) == Personality::cli) end_process(cli_status);
  return result;
}

}  // namespace vorn::dev_mcp
