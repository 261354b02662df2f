#pragma once
// The owner's end of a supervisor's socket: what it sent and was answered,
// the children it runs and how each ended. Shared by the Supervisor and the
// Children it started; used on one thread. Internal to platform/process.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <sys/types.h>

#include "platform/async/asio.hpp"
#include "platform/async/watch.hpp"
#include "platform/process/process.hpp"

namespace vorn::platform::process::detail {

struct Outgoing {
  Outgoing(std::string b, std::vector<int> f) : bytes(std::move(b)), fds(std::move(f)) {}
  Outgoing(Outgoing&& o) noexcept : bytes(std::move(o.bytes)), fds(std::move(o.fds)), sent(o.sent) { o.fds.clear(); }
  Outgoing& operator=(Outgoing&&) = delete;
  Outgoing(const Outgoing&) = delete;
  Outgoing& operator=(const Outgoing&) = delete;
  ~Outgoing();
  void close_fds();

  std::string bytes;
  std::vector<int> fds;  // go with the first byte
  std::size_t sent = 0;
};

// A start is a fork and an exec in the supervisor: a supervisor that has not
// answered by then is taken to be stuck, and the start fails.
inline constexpr auto kStartBound = std::chrono::seconds(10);

// A start sent to the supervisor: its id, and our ends of the child's pipes
// until the Child takes them.
struct OpenStart {
  std::uint64_t id = 0;
  int ours[3] = {-1, -1, -1};
  void close();
};

struct PendingSpawn {
  bool answered = false;
  bool abandoned = false;  // the start that asked gave up waiting
  pid_t pid = -1;
  int error = 0;  // errno of a failed start; 0 with no pid: the supervisor is gone
};

struct SupervisorLink {
  SupervisorLink(asio::any_io_executor ex, int fd, pid_t pid, int pidfd, std::function<void()> lost_callback);

  asio::any_io_executor executor;
  asio::posix::stream_descriptor socket;
  int raw_fd;
  pid_t supervisor_pid;
  int supervisor_pidfd;
  bool alive = true;
  bool closing = false;  // we let it go
  bool writing = false;  // a write_loop waits for room
  std::uint64_t next_id = 1;
  std::uint64_t ticks = 0;
  std::map<std::uint64_t, PendingSpawn> spawns;
  // Started and not yet released, with the exit once it is known.
  std::map<pid_t, std::optional<ExitStatus>> running;
  std::deque<Outgoing> out;
  std::string in;  // received, not yet a whole frame
  async::WatchSender<std::uint64_t> tick;
  std::function<void()> on_lost;
  std::weak_ptr<SupervisorLink> self;

  // Wakes every wait on the link.
  void bump() { tick.send(++ticks); }
  // The supervisor is gone (or we let it go): what it ran is ended here,
  // and every wait learns it.
  void lost();
  // Sends what is queued without waiting; false when the socket is full.
  bool flush();
  void enqueue(Outgoing frame);
  // Reads what the socket holds and handles its frames; false when the
  // link ended.
  bool receive_now();
  bool on_frame(char type, std::string_view payload);
  // The owner signals `pid`'s group no more; the supervisor may reap it.
  void release(pid_t pid);
  // Waits, on this thread, until `spawn` is answered, the link ends or
  // `deadline` passes, serving the socket both ways meanwhile: for the
  // synchronous start alone.
  void pump_until_answered(std::uint64_t spawn, std::chrono::steady_clock::time_point deadline);

  static async::awaitable<void> read_loop(std::shared_ptr<SupervisorLink> link);
  static async::awaitable<void> write_loop(std::shared_ptr<SupervisorLink> link);
};

}  // namespace vorn::platform::process::detail
