/*
 * Starts the supervisor process and lets its owner start children through it over a Unix stream
 * socket. A start goes out as one frame carrying the child's descriptors, and started, failed and
 * exited frames come back and update the maps in the shared link. Frames are read by a coroutine,
 * or by a poll loop on the calling thread while a synchronous start waits. Losing the socket and
 * letting the supervisor go take the same path, which ends the running groups, settles pending
 * starts and wakes the waiters. Nothing here locks, so all of it must stay on one thread.
 */
#include "platform/process/supervisor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/detached.hpp>
#include <sys/socket.h>
#include <sys/wait.h>

#include "platform/async/clock.hpp"
#include "platform/async/select.hpp"
#include "platform/process/frames.hpp"
#include "platform/process/start.hpp"
#include "platform/process/supervisor_link.hpp"
#include "platform/secret/secret.hpp"
#include "platform/time/deadline.hpp"

namespace vorn::platform::process {

namespace detail {

// Slots already handed to a Child hold -1 and are skipped, and calling it twice does no harm. The
// struct has no destructor, so a path that drops a start has to call this.
void OpenStart::close() {
  for (int& fd : ours) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

// Descriptors of a frame that was never sent are closed here. The move constructor empties the
// source's list, so a moved frame does not close them twice.
Outgoing::~Outgoing() {
  close_fds();
  // A spawn frame carries the child's environment, keys included.
  platform::secret::secure_wipe(bytes);
}

void Outgoing::close_fds() {
  for (const int fd : fds) ::close(fd);
  fds.clear();
}

// `raw_fd` is the same descriptor that `socket` owns, kept for direct recv, poll and send calls,
// and must not be closed on its own.
SupervisorLink::SupervisorLink(asio::any_io_executor ex, int fd, pid_t pid, int pidfd,
                               std::function<void()> lost_callback)
    : executor(ex),
      socket(ex, fd),
      raw_fd(fd),
      supervisor_pid(pid),
      supervisor_pidfd(pidfd),
      tick(async::watch<std::uint64_t>(0).first),
      on_lost(std::move(lost_callback)) {}

// Runs its body once: `alive` is cleared first, so a later call, such as the one from ~Supervisor,
// returns at once.
void SupervisorLink::lost() {
  if (!alive) return;
  alive = false;
  // The negative pid signals the whole group the child leads. Children whose exit is already known
  // are skipped.
  for (auto& [pid, status] : running) {
    if (!status) ::kill(-pid, SIGKILL);
  }
  // Answered with error 0 and no pid is the mark for "supervisor gone": take_answer turns it into
  // nullopt, and the caller can start the child itself.
  for (auto& [id, s] : spawns) {
    if (!s.answered) {
      s.answered = true;
      s.error = 0;
    }
  }
  out.clear();
  // It ends within moments of its socket closing, or has ended: reaped
  // without holding anyone up.
  if (supervisor_pidfd >= 0) {
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 when the process is still running. Only a non-zero
    // si_pid, in a struct zeroed beforehand, shows that it was reaped.
    if (::waitid(P_PIDFD, static_cast<id_t>(supervisor_pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0) {
      ::close(supervisor_pidfd);
    } else {
      reap_in_background(supervisor_pidfd);
    }
    supervisor_pidfd = -1;
  }
  // Comes after the state above is settled, so that woken waiters see the link as dead and their
  // starts as answered.
  bump();
  if (!closing && on_lost) on_lost();
}

// True means there is nothing left to wait for: the queue is empty or the link has ended. A frame
// sent in part stays at the front; if 4096 of 10000 bytes went, `sent` is 4096 and the next call
// goes on from there.
bool SupervisorLink::flush() {
  while (alive && !out.empty()) {
    Outgoing& o = out.front();
    const long n = send_some(raw_fd, o.bytes, o.sent, o.fds);
    if (n == 0) return false;
    if (n < 0) {
      // This empties `out` and destroys the frame `o` refers to, so `o` must not be touched
      // afterwards.
      lost();
      return true;
    }
    o.sent += static_cast<std::size_t>(n);
    o.close_fds();  // they went with the first part
    if (o.sent == o.bytes.size()) out.pop_front();
  }
  return true;
}

void SupervisorLink::enqueue(Outgoing frame) {
  if (!alive) return;
  out.push_back(std::move(frame));
  // While a write_loop is waiting, the new frame just joins the queue, which keeps the frames in
  // order and the writers to one.
  if (writing || flush()) return;
  writing = true;
  asio::co_spawn(executor, write_loop(self.lock()), asio::detached);
}

bool SupervisorLink::receive_now() {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(raw_fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      in.append(chunk, static_cast<std::size_t>(n));
      if (!take_frames(in, [this](char type, std::string_view payload) { return on_frame(type, payload); }))
        return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full drain ends with EAGAIN and gives true. A read of 0 bytes is the peer's end closing
    // and gives false, as other errors do.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

// False, for a payload cut short or an unknown type, makes the callers give up the link.
bool SupervisorLink::on_frame(char type, std::string_view payload) {
  FrameReader in(payload);
  if (type == kStarted || type == kFailed) {
    const auto id = in.get<std::uint64_t>();
    const auto value = in.get<std::int32_t>();
    if (!in.ok()) return false;
    auto it = spawns.find(id);
    if (type == kStarted) {
      // Recorded before the waiter wakes, so an exit frame handled in the same read finds its
      // entry.
      running[value] = std::nullopt;
      if (it == spawns.end() || it->second.abandoned) {
        // Asked for by a start that gave up: ended at once.
        ::kill(-value, SIGKILL);
        if (it != spawns.end()) spawns.erase(it);
        release(value);
        return true;
      }
      it->second.pid = value;
    } else {
      if (it == spawns.end()) return true;
      if (it->second.abandoned) {
        spawns.erase(it);
        return true;
      }
      // Error 0 is kept for a lost supervisor, so a failure reported without an errno becomes EIO.
      it->second.error = value != 0 ? value : EIO;
    }
    it->second.answered = true;
    bump();
    return true;
  }
  if (type == kExited) {
    const auto pid = in.get<std::int32_t>();
    const auto kind = in.get<std::int32_t>();
    const auto value = in.get<std::int32_t>();
    const auto core = in.get<std::uint8_t>();
    if (!in.ok()) return false;
    auto it = running.find(pid);
    if (it == running.end()) return true;
    ExitStatus status;
    // An exit with code 3 arrives as kind 0, value 3; a death by SIGKILL as kind 1, value 9, with
    // `core` 0.
    if (kind == 0) {
      status.code = value;
    } else {
      status.signal = value;
      status.core_dumped = core != 0;
    }
    it->second = status;
    bump();
    return true;
  }
  return false;
}

void SupervisorLink::release(pid_t pid) {
  // Forgotten before the supervisor may reap it: from then on the pid can be reused, and lost()
  // must not signal it.
  running.erase(pid);
  FrameWriter f(kRelease);
  f.put<std::int32_t>(pid);
  // Called from destructors: no coroutine of its own unless the socket is full.
  if (alive) enqueue(Outgoing(std::move(f).finish(), {}));
}

// The calling thread is blocked here, so a read_loop on it cannot run; this loop reads and writes
// the socket in its place.
void SupervisorLink::pump_until_answered(std::uint64_t spawn, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto it = spawns.find(spawn);
    if (!alive || it == spawns.end() || it->second.answered) return;
    // Rounded up: a remainder cut to whole milliseconds gave up with up to
    // one left, and the start reported a bound that had not passed.
    const auto left = time::limit_until(deadline, std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // POLLOUT is asked for only with frames queued; a writable socket would otherwise end each
    // poll at once and spin the loop.
    pollfd polled{raw_fd, static_cast<short>(POLLIN | (out.empty() ? 0 : POLLOUT)), 0};
    // Waits in slices of at most a second: with 10000 ms left it polls for 1000 and looks again,
    // with 250 left for 250.
    const int ready = ::poll(&polled, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      lost();
      return;
    }
    if (ready <= 0) continue;
    if ((polled.revents & POLLOUT) != 0) flush();
    // A hang-up is read too, so frames sent before the supervisor went are still handled.
    if ((polled.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !receive_now()) {
      lost();
      return;
    }
  }
}

// Holds the link by shared_ptr across its waits. It drains before each wait, and a wake whose data
// pump_until_answered already took just finds EAGAIN.
async::awaitable<void> SupervisorLink::read_loop(std::shared_ptr<SupervisorLink> link) {
  for (;;) {
    if (link->closing || !link->alive) co_return;
    if (!link->receive_now()) break;
    auto [ec] = co_await link->socket.async_wait(asio::posix::stream_descriptor::wait_read, async::use_nothrow);
    if (ec) break;
  }
  if (!link->closing) link->lost();
}

async::awaitable<void> SupervisorLink::write_loop(std::shared_ptr<SupervisorLink> link) {
  for (;;) {
    auto [ec] = co_await link->socket.async_wait(asio::posix::stream_descriptor::wait_write, async::use_nothrow);
    if (ec || !link->alive || link->flush()) break;
  }
  // Lets the next enqueue that finds the socket full start a new loop.
  link->writing = false;
}

}  // namespace detail

using detail::SupervisorLink;

namespace {

// The owner's end of a fresh socket pair, the supervisor's end moved above
// the standard streams (the child places it at 3).
struct SocketPair {
  int ours = -1;
  int theirs = -1;
};

// Both ends are close-on-exec: a copy of the owner's end left in another program would keep the
// supervisor from seeing it close.
vorn::Result<SocketPair, ProcessError> socket_pair() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
    return std::unexpected(detail::os_error(ProcessError::Kind::Spawn, "socketpair failed", errno));
  return SocketPair{ends[0], ends[1]};
}

}  // namespace

vorn::Result<std::shared_ptr<Supervisor>, ProcessError> Supervisor::launch(asio::any_io_executor executor,
                                                                           SupervisorOptions options) {
  auto pair = socket_pair();
  if (!pair) return std::unexpected(std::move(pair.error()));
  // The role's name goes first, as argv[0], which run_as_supervisor compares to know its part.
  std::vector<std::string> args{std::string(options.role.name)};
  for (const auto& d : options.remove_directories) args.push_back(d.string());
  // Only the search path for the children's programs: no key, nothing else
  // of the owner's environment (each child gets its own with its start).
  std::vector<std::string> env;
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  // Nothing of the owner's streams: a peer reading the owner's output must
  // see its end when the owner goes. A session of its own: a kill of the
  // owner's group or session misses it.
  pid_t pid = -1;
  const int rc = detail::start_self(std::move(args), std::move(env),
                                    {detail::kDevNull, detail::kDevNull, detail::kDevNull, pair->theirs},
                                    detail::Grouping::NewSession, pid);
  ::close(pair->theirs);
  if (rc != 0) {
    ::close(pair->ours);
    return std::unexpected(detail::os_error(ProcessError::Kind::Spawn, "cannot start the supervisor", rc));
  }
  // Our own child, not yet reaped: the pid is still the supervisor's.
  const int pidfd = detail::open_pidfd(pid);
  if (pidfd >= 0) ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  detail::set_nonblocking(pair->ours);
  auto link = std::make_shared<SupervisorLink>(executor, pair->ours, pid, pidfd, std::move(options.on_lost));
  // Can be set only once the shared_ptr exists. It is weak so that the link does not keep itself
  // alive; enqueue locks it for write_loop.
  link->self = link;
  asio::co_spawn(executor, SupervisorLink::read_loop(link), asio::detached);
  return std::make_shared<Supervisor>(std::move(link));
}

// `closing` is set before lost() so that on_lost is not called for a deliberate end. Children may
// still share the link, so the socket is closed here rather than left to the link's destructor.
Supervisor::~Supervisor() {
  link_->closing = true;
  link_->lost();
  boost::system::error_code ignored;
  link_->socket.close(ignored);
}

bool Supervisor::alive() const { return link_->alive; }
pid_t Supervisor::pid() const { return link_->supervisor_pid; }

namespace {

// This process's own standard stream, for a child that inherits it.
int own_stream(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 3); }

}  // namespace

vorn::Result<detail::OpenStart, ProcessError> Supervisor::send_start(const SpawnOptions& options) {
  auto link = link_;
  detail::OpenStart open;
  // Per stream: what goes to the supervisor, and our end of a pipe.
  std::vector<int> attached;
  std::uint8_t modes[3] = {detail::kNull, detail::kNull, detail::kNull};
  const Stdio wanted[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int slot = 0; slot < 3; ++slot) {
    if (wanted[slot] == Stdio::Null) continue;
    int theirs = -1;
    if (wanted[slot] == Stdio::Pipe) {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int e = errno;
        open.close();
        for (const int fd : attached) ::close(fd);
        return std::unexpected(detail::os_error(ProcessError::Kind::Spawn, "failed to create pipe", e));
      }
      // The child reads its stdin, so we keep the write end there; for stdout and stderr we keep
      // the read end.
      open.ours[slot] = slot == 0 ? ends[1] : ends[0];
      theirs = slot == 0 ? ends[0] : ends[1];
    } else if ((theirs = own_stream(slot)) < 0) {
      continue;  // a stream this process does not have: /dev/null
    }
    // Slot order matters: the supervisor takes one descriptor per attached slot from the front of
    // its queue. Stdin null with stdout and stderr piped sends two, for slots 1 and 2.
    attached.push_back(theirs);
    modes[slot] = detail::kAttached;
  }
  open.id = link->next_id++;
  // The fields must go in the order the supervisor's on_frame reads them: id, program, directory,
  // argv, environment, modes.
  detail::FrameWriter f(detail::kSpawn);
  f.put<std::uint64_t>(open.id);
  f.str(options.program);
  // The supervisor's own directory is "/": the child's is always given.
  std::error_code ec;
  f.str(std::filesystem::absolute(options.cwd.value_or(std::filesystem::current_path(ec)), ec).string());
  std::vector<std::string> argv{options.program};
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  f.strs(argv);
  std::vector<std::string> env = environment_for(options);
  f.strs(env);
  for (auto& e : env) platform::secret::secure_wipe(e);
  for (const auto m : modes) f.put<std::uint8_t>(m);
  // Registered before sending: enqueue may find the socket dead and call lost(), which can settle
  // only the starts it finds in the map.
  link->spawns[open.id] = detail::PendingSpawn{};
  link->enqueue(detail::Outgoing(std::move(f).finish(), std::move(attached)));
  return open;
}

// Turns the state of the start into its result: nullopt when the supervisor is gone, an error when
// it failed or was not answered, else a Child that owns our pipe ends.
std::optional<vorn::Result<Child, ProcessError>> Supervisor::take_answer(asio::any_io_executor executor,
                                                                         detail::OpenStart& open,
                                                                         const SpawnOptions& options) {
  auto link = link_;
  const auto it = link->spawns.find(open.id);
  // The unanswered entry stays in the map, marked, so that on_frame can kill the child if it
  // starts late.
  if (it == link->spawns.end() || !it->second.answered) {
    // Ended on arrival, should it still come.
    if (it != link->spawns.end()) it->second.abandoned = true;
    open.close();
    return vorn::Result<Child, ProcessError>(std::unexpected(
        ProcessError{ProcessError::Kind::Spawn,
                     "failed to start `" + options.program + "`: the supervisor did not answer within 10s", 0}));
  }
  const detail::PendingSpawn answer = it->second;
  link->spawns.erase(it);
  if (answer.pid <= 0) {
    open.close();
    if (answer.error == 0) return std::nullopt;  // gone meanwhile
    return vorn::Result<Child, ProcessError>(std::unexpected(
        detail::os_error(ProcessError::Kind::Spawn, "failed to start `" + options.program + "`", answer.error)));
  }
  Child child;
  child.pid_ = answer.pid;
  child.executor_ = executor;
  child.supervisor_ = link;
  if (open.ours[0] >= 0) {
    // Affects our end alone; the child's end of the pipe is a separate open file and stays
    // blocking.
    detail::set_nonblocking(open.ours[0]);
    child.stdin_.emplace(executor, std::exchange(open.ours[0], -1));
  }
  if (open.ours[1] >= 0) {
    detail::set_nonblocking(open.ours[1]);
    child.stdout_.emplace(executor, std::exchange(open.ours[1], -1));
  }
  if (open.ours[2] >= 0) {
    detail::set_nonblocking(open.ours[2]);
    child.stderr_.emplace(executor, std::exchange(open.ours[2], -1));
  }
  return vorn::Result<Child, ProcessError>(std::move(child));
}

std::optional<vorn::Result<Child, ProcessError>> Supervisor::start(asio::any_io_executor executor,
                                                                   const SpawnOptions& options) {
  if (!link_->alive) return std::nullopt;
  auto open = send_start(options);
  if (!open) return vorn::Result<Child, ProcessError>(std::unexpected(std::move(open.error())));
  link_->pump_until_answered(open->id, std::chrono::steady_clock::now() + detail::kStartBound);
  return take_answer(std::move(executor), *open, options);
}

// Takes the options by value, since the coroutine still reads them after its waits.
async::awaitable<std::optional<vorn::Result<Child, ProcessError>>> Supervisor::start_async(
    asio::any_io_executor executor, SpawnOptions options) {
  auto link = link_;
  if (!link->alive) co_return std::nullopt;
  // Subscribed before the request goes: no answer can slip past the wait.
  auto changes = link->tick.subscribe();
  auto open = send_start(options);
  if (!open) co_return vorn::Result<Child, ProcessError>(std::unexpected(std::move(open.error())));
  const auto deadline = async::steady_clock().now() + detail::kStartBound;
  for (;;) {
    // Looked up again each round: a tick tells of any change on the link, not just this start's
    // answer.
    const auto it = link->spawns.find(open->id);
    if (!link->alive || it == link->spawns.end() || it->second.answered) break;
    auto woke = co_await async::select(async::changed(changes), async::deadline(async::steady_clock(), deadline));
    if (woke.index() != 0 || !std::get<0>(woke)) break;
  }
  // Judges by the recorded state, not by what ended the wait, so an answer that arrived right at
  // the deadline still counts.
  co_return take_answer(std::move(executor), *open, options);
}

}  // namespace vorn::platform::process
