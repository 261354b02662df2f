#pragma once
// A supervisor: the one way to start children whose whole tree is ended
// when their owner goes away, however it goes (its exit, any signal, SIGKILL
// of it or of its process group).
//
//   // first thing in main (and in a test program's start-up):
//   if (auto status = process::run_as_supervisor(argc, argv, kRole)) return *status;
//   ...
//   auto supervisor = process::Supervisor::launch(executor, {kRole, {dir}, on_lost});
//   options.supervisor = *supervisor;
//   auto child = process::Child::spawn(executor, options);  // a Child as any other
//
// The supervisor is this program again under the role's reserved name, in a
// session of its own (a kill of the owner's group or session misses it),
// and a child subreaper: whatever a child leaves behind, in its own group,
// in a new group or session, a daemon that forked twice, is reparented to it
// rather than to init, so it can still be found. The owner holds the only
// other end of their socket; when that end closes the supervisor kills the
// group of every child it started, asks what else is left below it to stop
// (SIGTERM, so that a program of this kind started further down can clean
// up after itself), kills it a second later, removes the directories it was
// given and exits. It holds no key: its environment is PATH alone, and its
// standard streams are /dev/null.
//
// A child it started is a Child whose exit status comes over the socket;
// its leader stays unreaped in the supervisor until the Child is released,
// so the group id is never reused while the owner may signal it. When the
// supervisor cannot be started or dies, Child::spawn starts children itself
// (dying with the calling thread) and `on_lost` says so once.
//
// A Supervisor and the Children it started are used on one thread.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/async/asio.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::process {

// What a program's supervisor is: the name it runs under (its argv[0], shown
// in ps, and how a start of the program knows it is to be the supervisor),
// the prefix of the only directories it removes, and what it does in each
// of them first: `before_removal` gets a path that names the directory that
// was checked (through the descriptor held since), whatever its own path
// names by then.
struct SupervisorRole {
  std::string_view name;
  std::string_view directory_prefix;
  void (*before_removal)(const std::filesystem::path& directory) noexcept = nullptr;
};

struct SupervisorOptions {
  SupervisorRole role;
  // Removed once everything below the supervisor has ended. Each must be a
  // directory (not a link to one) of this user's, of mode 0700, whose name
  // starts with the role's prefix: the supervisor refuses to run otherwise.
  std::vector<std::filesystem::path> remove_directories;
  // Called once, on the supervisor's executor, when it ends while this
  // process still holds it.
  std::function<void()> on_lost;
};

class Supervisor {
 public:
  // Starts the supervisor process. Errors: Spawn.
  [[nodiscard]] static vorn::Result<std::shared_ptr<Supervisor>, ProcessError> launch(asio::any_io_executor executor,
                                                                                      SupervisorOptions options);

  explicit Supervisor(std::shared_ptr<detail::SupervisorLink> link) : link_(std::move(link)) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;
  // Closes the socket: the supervisor ends what it started and exits.
  ~Supervisor();

  // False once the supervisor is gone.
  bool alive() const;
  pid_t pid() const;

 private:
  friend class Child;
  // The start of `options` by the supervisor; nothing when it is gone (the
  // caller then starts the child itself). `start` waits for the answer on
  // this thread; `start_async` waits as a coroutine, the socket served by
  // the link's own reader meanwhile.
  [[nodiscard]] std::optional<vorn::Result<Child, ProcessError>> start(asio::any_io_executor executor,
                                                                       const SpawnOptions& options);
  [[nodiscard]] async::awaitable<std::optional<vorn::Result<Child, ProcessError>>> start_async(
      asio::any_io_executor executor, SpawnOptions options);
  [[nodiscard]] vorn::Result<detail::OpenStart, ProcessError> send_start(const SpawnOptions& options);
  [[nodiscard]] std::optional<vorn::Result<Child, ProcessError>> take_answer(asio::any_io_executor executor,
                                                                             detail::OpenStart& open,
                                                                             const SpawnOptions& options);

  std::shared_ptr<detail::SupervisorLink> link_;
};

// The supervisor's entry. When this process was started as `role`'s
// supervisor (argv[0] is the role's name and fd 3 a socket), serves it until
// its owner's end closes or a stop signal comes (SIGTERM, SIGINT, SIGHUP),
// ends everything and gives the exit status: 0, or 2 when an argument is not
// a directory it may remove (it refuses to run, and says so on stderr).
// Otherwise nothing, at once.
std::optional<int> run_as_supervisor(int argc, char** argv, const SupervisorRole& role);

}  // namespace vorn::platform::process
