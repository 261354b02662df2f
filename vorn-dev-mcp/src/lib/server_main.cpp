#include "vorn-dev-mcp/src/lib/server_main.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <boost/asio/signal_set.hpp>

#include "platform/async/asio.hpp"
#include "platform/held/registry.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "vorn-dev-mcp/src/lib/dev_mcp.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"
#include "vorn-dev-mcp/src/lib/mcp_server.hpp"
#include "vorn-dev-mcp/src/lib/session.hpp"
#include "vorn-dev-mcp/src/lib/shim.hpp"
#include "vorn-dev-mcp/src/lib/watcher.hpp"

namespace vorn::dev_mcp {

namespace {

vorn::Result<std::filesystem::path, IoError> current_directory() {
  std::string buffer(4096, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.data()));
      return std::filesystem::path(buffer);
    }
    if (errno != ERANGE) return std::unexpected(io_error("cannot read the current directory", errno));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

platform::async::awaitable<vorn::Result<void, std::string>> serve_mcp() {
  // Info and above, full records on standard error; no variable changes it.
  platform::log::InitOptions log_options;
  log_options.default_filter = "info";
  log_options.output = platform::log::Output::standard_error;
  platform::log::init(log_options);
  // The key this server gives its shells and git, and the relay's URL, are
  // held before anything is logged: a failing tool's path or a command's
  // words may quote them.
  for (const char* name : {"VORN_PRIVATE_KEY", "NOSTR_PRIVATE_KEY"}) {
    if (const char* value = std::getenv(name)) (void)platform::held::hold_key_text(value);
  }
  if (const char* url = std::getenv("VORN_RELAY_URL")) platform::held::hold_url_credentials(url);
  // A client that goes away must show up as a failed write, not end us by
  // signal; the shell tool restores the default for its commands.
  std::signal(SIGPIPE, SIG_IGN);

  auto cwd = current_directory();
  if (!cwd) co_return std::unexpected(cwd.error().message());
  // Servers killed without the chance to clean up (a harness stop kills the
  // agent's whole process group) left their directories, an agent's key
  // file among them: each is known by a lock no process holds, or by no
  // lock at all once past a start-up's time.
  static constexpr std::string_view kOwnPrefixes[] = {kShimPrefix, kSessionPrefix};
  remove_abandoned_dirs(TempDir::system_temp_dir(), kOwnPrefixes);
  // And file edits killed before their rename left temporaries beside the
  // files, with the new content: each writer that is gone, its records say.
  if (const auto records = records_directory(TempDir::system_temp_dir(), Make::no); !records.empty())
    remove_recorded_temporaries(records);
  auto shim = Shim::install();
  if (!shim) co_return std::unexpected(shim.error().message());
  auto state = SharedState::create(std::move(*cwd), std::move(*shim));
  if (!state) co_return std::unexpected(state.error().message());
  // The commands are started by a watcher that outlives this process just
  // long enough to end them and remove the two directories, however this
  // process ends.
  auto watcher = platform::process::Supervisor::launch(
      co_await asio::this_coro::executor,
      {kSessionWatcher, {(*state)->shim().directory(), (*state)->session_directory()}, [] {
         platform::log::warn("vorn_dev_mcp::watcher",
                             "the session watcher ended; shell commands are started without it from now on");
       }});
  if (watcher) {
    (*state)->set_watcher(std::move(*watcher));
  } else {
    platform::log::warn("vorn_dev_mcp", "cannot start the session watcher: " + watcher.error().message() +
                                            "; shell commands are started without it");
  }
  // A stop by signal removes what the session leaves on disk, then ends
  // the process by that same signal.
  asio::signal_set stops(co_await asio::this_coro::executor, SIGTERM, SIGINT, SIGHUP);
  stops.async_wait([kept = *state](const boost::system::error_code& error, int signo) {
    if (error) return;
    kept->end_for_signal();
    std::signal(signo, SIG_DFL);
    ::raise(signo);
  });
  auto handler = DevMcp::create(std::move(*state));
  if (!handler) co_return std::unexpected(handler.error().message());

  mcp::ServeOptions options;
  auto served = co_await mcp::serve(STDIN_FILENO, STDOUT_FILENO, **handler, options);
  if (!served) co_return std::unexpected(served.error().message());
  co_return vorn::Result<void, std::string>{};
}

}  // namespace vorn::dev_mcp
