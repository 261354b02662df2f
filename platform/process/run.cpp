/*
 * Runs a child process on a private event loop and hands its output to callers that are not
 * coroutines; also lists the live members of a process group. One path reads only stdout, up to a
 * cap; the other feeds stdin while it drains both output streams, with an optional deadline and an
 * optional callback each second. Both block the calling thread in block_on, and their lambdas
 * capture the enclosing locals by reference, so the coroutines must finish before those locals go
 * away.
 */
#include <dirent.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <string>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/async/block_on.hpp"
#include "platform/async/timeout.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::process {

using async::use_nothrow;

// ---- synchronous runs ------------------------------------------------------

vorn::Result<Collected, CollectError> run_collect(SpawnOptions options, std::size_t max_stdout) {
  using Stage = CollectError::Stage;
  options.stdout_mode = Stdio::Pipe;
  // Nothing here writes stdin or reads stderr; left as a pipe, stderr could fill and block the
  // child while the loop waits for stdout to end.
  if (options.stdin_mode == Stdio::Pipe) options.stdin_mode = Stdio::Null;
  if (options.stderr_mode == Stdio::Pipe) options.stderr_mode = Stdio::Null;
  asio::io_context ctx;
  auto child = Child::spawn(ctx.get_executor(), options);
  if (!child) return std::unexpected(CollectError{Stage::Start, std::move(child.error())});
  auto out = std::move(*child->take_stdout());
  return async::block_on(ctx, [&]() -> async::awaitable<vorn::Result<Collected, CollectError>> {
    Collected collected;
    std::array<char, 4096> buffer;
    while (collected.out.size() < max_stdout) {
      // Keeps the total from passing the cap: with max_stdout at 5000, a full first read of 4096
      // leaves at most 904 for the next.
      const std::size_t want = std::min(buffer.size(), max_stdout - collected.out.size());
      auto n = co_await out.read_some(std::span(buffer.data(), want));
      if (!n) co_return std::unexpected(CollectError{Stage::Read, std::move(n.error())});
      if (*n == 0) break;
      collected.out.append(buffer.data(), *n);
    }
    // Output of exactly max_stdout bytes counts as over the limit too, because the loop stops
    // before it could see the end of the stream.
    if (collected.out.size() >= max_stdout) {
      collected.over_limit = true;
      (void)co_await child->shutdown(std::chrono::seconds(5));
      // No exit status is filled in on this path, so over_limit has to be checked first.
      co_return collected;
    }
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(CollectError{Stage::Wait, std::move(status.error())});
    collected.status = *status;
    co_return collected;
  }());
}

namespace {

// Reads until a zero-length read marks the end; an error discards what was gathered. The reader is
// held by reference and must outlive the coroutine.
async::awaitable<vorn::Result<std::string, ProcessError>> drain(PipeReader& reader) {
  std::string out;
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = co_await reader.read_some(std::span(buffer.data(), buffer.size()));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return out;
    out.append(buffer.data(), *n);
  }
}

}  // namespace

// Nests its coroutines: run moves the data and waits for the child, watched races run against the
// ticks, and the last lambda races watched against the deadline. The callback runs on the loop's
// own thread, so a slow one delays the pipes and the deadline as well.
vorn::Result<Captured, CaptureError> run_capture(SpawnOptions options, std::string_view input,
                                                 std::optional<std::chrono::steady_clock::duration> limit,
                                                 const std::function<void()>& every_second) {
  using Stage = CaptureError::Stage;
  using namespace asio::experimental::awaitable_operators;
  options.stdin_mode = Stdio::Pipe;
  options.stdout_mode = Stdio::Pipe;
  options.stderr_mode = Stdio::Pipe;
  asio::io_context ctx;
  auto child = Child::spawn(ctx.get_executor(), options);
  if (!child) return std::unexpected(CaptureError{Stage::Start, std::move(child.error())});
  auto in = std::move(*child->take_stdin());
  auto out = std::move(*child->take_stdout());
  auto err = std::move(*child->take_stderr());
  auto run = [&]() -> async::awaitable<vorn::Result<Captured, CaptureError>> {
    auto feed = [&]() -> async::awaitable<vorn::Result<void, ProcessError>> {
      // No limit of our own: the child bounds its own work.
      auto written = co_await in.write_all(input, std::chrono::hours(24 * 365));
      // Gives the child its end of file; one that reads stdin to the end would otherwise never
      // exit, and the drains would never finish.
      in.close();
      // A child that took less than all of its input is not waited for: its
      // group is ended so that the output streams close.
      if (!written) (void)child->kill_group();
      co_return written;
    };
    // All three run at once because a child may write before it has read everything: with feeding
    // first and draining later, a large input to cat would fill the stdout pipe and leave both
    // sides waiting. Errors come back as values, not exceptions, so && does not cancel the others.
    auto [written, collected_out, collected_err] = co_await (feed() && drain(out) && drain(err));
    if (!written) co_return std::unexpected(CaptureError{Stage::Write, std::move(written.error())});
    if (!collected_out) co_return std::unexpected(CaptureError{Stage::Wait, std::move(collected_out.error())});
    if (!collected_err) co_return std::unexpected(CaptureError{Stage::Wait, std::move(collected_err.error())});
    auto status = co_await child->wait();
    if (!status) co_return std::unexpected(CaptureError{Stage::Wait, std::move(status.error())});
    co_return Captured{*status, std::move(*collected_out), std::move(*collected_err)};
  };
  auto watched = [&]() -> async::awaitable<vorn::Result<Captured, CaptureError>> {
    if (!every_second) co_return co_await run();
    // Ends only when the run is done and cancels it.
    auto ticks = [&]() -> async::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      for (;;) {
        // Rearmed after each callback, so one that takes 0.3 s is called about every 1.3 s.
        timer.expires_after(std::chrono::seconds(1));
        auto [ec] = co_await timer.async_wait(use_nothrow);
        if (ec) co_return;
        every_second();
      }
    };
    auto first = co_await (run() || ticks());
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::unexpected(
        CaptureError{Stage::Wait, ProcessError{ProcessError::Kind::Io, "the wait for the child was cut short"}});
  };
  if (!limit) return async::block_on(ctx, watched());
  return async::block_on(ctx, [&]() -> async::awaitable<vorn::Result<Captured, CaptureError>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, *limit);
    auto expire = [&]() -> async::awaitable<void> {
      auto [ec] = co_await timer.async_wait(use_nothrow);
      (void)ec;
      // Ends the group's hold on the pipes, so the run stops whether or not
      // each of its waits takes the cancellation.
      (void)child->kill_group();
    };
    // The || cancels the loser but resumes only once both sides have ended; the index tells which
    // one won.
    auto first = co_await (watched() || expire());
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    (void)co_await child->shutdown(std::chrono::seconds(5));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit);
    co_return std::unexpected(CaptureError{
        Stage::Wait, ProcessError{ProcessError::Kind::TimedOut, "still running after " + async::format_duration(ms) +
                                                                    ", so its process group was killed"}});
  }());
}

// ---- /proc ---------------------------------------------------------------

std::vector<pid_t> live_group_members(pid_t pgid) {
  // The result is a snapshot, as processes may come and go during the scan. It is also empty when
  // /proc cannot be opened.
  std::vector<pid_t> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (name[0] < '0' || name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 1 40" this leaves " S 1 40": state S, parent 1, group 40.
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (!(rest >> state >> ppid >> pgrp)) continue;
    // Zombies keep their group number until reaped but run no code, so they do not count as live.
    if (pgrp == pgid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(std::atol(name)));
  }
  closedir(dir);
  return out;
}

}  // namespace vorn::platform::process
