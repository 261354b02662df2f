/*
 * Moves bytes through a child's pipes on an asio executor, with errors returned as values.
 * PipeReader offers non-blocking and awaiting reads, both giving 0 at end of file. PipeWriter
 * sends a whole message against a time limit and refuses further writes once a message was cut
 * part-way. LineReader sits on a PipeReader: it fills a buffer in chunks, cuts lines from its
 * front and skips the rest of a line that exceeds the limit.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "platform/async/timeout.hpp"
#include "platform/process/process.hpp"
#include "platform/process/start.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::process {

using async::use_nothrow;
using detail::asio_error;
using detail::os_error;

// ---- PipeReader ----------------------------------------------------------

PipeReader::PipeReader() = default;
PipeReader::PipeReader(asio::any_io_executor executor, int fd) : fd_(std::make_unique<Descriptor>(executor, fd)) {}
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

bool PipeReader::is_open() const { return fd_ && fd_->is_open(); }

void PipeReader::close() {
  if (fd_) {
    boost::system::error_code ignored;
    fd_->close(ignored);
  }
}

// Three outcomes: a count of bytes, 0 for end of file, or an empty optional when nothing is there
// yet. The descriptor must be non-blocking, as spawn_here makes it, or the read would stall the
// event loop. Pass a non-empty buffer, since a count of 0 is taken as the end.
vorn::Result<std::optional<std::size_t>, ProcessError> PipeReader::try_read_some(std::span<char> buffer) {
  if (!is_open()) return std::unexpected(ProcessError{ProcessError::Kind::Closed, "pipe is closed"});
  for (;;) {
    const ssize_t n = ::read(fd_->native_handle(), buffer.data(), buffer.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>{};
    return std::unexpected(os_error(ProcessError::Kind::Io, "read failed", errno));
  }
}

// Consumes nothing. End of file also counts as readable, so a read must follow to tell data from
// the end.
async::awaitable<vorn::Result<void, ProcessError>> PipeReader::wait_readable() {
  if (!is_open()) co_return std::unexpected(ProcessError{ProcessError::Kind::Closed, "pipe is closed"});
  auto [ec] = co_await fd_->async_wait(Descriptor::wait_read, use_nothrow);
  if (ec) co_return std::unexpected(asio_error(ProcessError::Kind::Io, "wait failed", ec));
  co_return vorn::Result<void, ProcessError>{};
}

async::awaitable<vorn::Result<std::size_t, ProcessError>> PipeReader::read_some(std::span<char> buffer) {
  if (!is_open()) co_return std::unexpected(ProcessError{ProcessError::Kind::Closed, "pipe is closed"});
  auto [ec, n] = co_await fd_->async_read_some(asio::buffer(buffer.data(), buffer.size()), use_nothrow);
  // Asio reports the end as an error; turning it into 0 matches try_read_some, so LineReader can
  // treat both reads alike.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return std::unexpected(asio_error(ProcessError::Kind::Io, "read failed", ec));
  co_return n;
}

// ---- PipeWriter ----------------------------------------------------------

PipeWriter::PipeWriter() = default;
PipeWriter::PipeWriter(asio::any_io_executor executor, int fd) : fd_(std::make_unique<Descriptor>(executor, fd)) {}
// The broken mark moves along with the descriptor, so a writer that stopped part-way cannot be
// made usable by moving it.
PipeWriter::PipeWriter(PipeWriter&& other) noexcept : fd_(std::move(other.fd_)), broken_(other.broken_) {}
PipeWriter& PipeWriter::operator=(PipeWriter&& other) noexcept {
  fd_ = std::move(other.fd_);
  broken_ = other.broken_;
  return *this;
}
PipeWriter::~PipeWriter() = default;

bool PipeWriter::is_open() const { return fd_ && fd_->is_open(); }

void PipeWriter::close() {
  if (fd_) {
    boost::system::error_code ignored;
    fd_->close(ignored);
  }
}

async::awaitable<vorn::Result<void, ProcessError>> PipeWriter::write_all(std::string_view data,
                                                                         std::chrono::steady_clock::duration limit) {
  // The array lives in this coroutine's frame and outlasts the await; the text it points to
  // belongs to the caller and must stay alive until the write ends.
  const std::string_view one[] = {data};
  co_return co_await write_all(std::span<const std::string_view>(one), limit);
}

async::awaitable<vorn::Result<void, ProcessError>> PipeWriter::write_all(std::span<const std::string_view> pieces,
                                                                         std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // Once part of a message is out, more bytes would be read as its continuation, so the refusal is
  // permanent for this descriptor.
  if (broken_) {
    co_return std::unexpected(
        ProcessError{ProcessError::Kind::Broken, "pipe writer is broken: an earlier write stopped part-way"});
  }
  if (!is_open()) co_return std::unexpected(ProcessError{ProcessError::Kind::Closed, "pipe is closed"});

  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  std::size_t written = 0;
  std::optional<ProcessError> failure;

  // The pieces go out together (one writev while the pipe has room), so a
  // reader wakes once for a whole message rather than once for each piece.
  std::vector<asio::const_buffer> left;
  left.reserve(pieces.size());
  for (auto p : pieces) {
    // Empty pieces are dropped, so a message with no bytes succeeds without a write and a count of
    // 0 below can be treated as a failure.
    if (!p.empty()) left.emplace_back(p.data(), p.size());
  }
  // The writing loop races a timer; `written` survives the loop's
  // cancellation, so a stop part-way is known either way.
  auto loop = [&]() -> async::awaitable<void> {
    std::size_t first = 0;  // the first buffer of `left` not yet all written
    while (first < left.size()) {
      auto [ec, n] =
          co_await fd_->async_write_some(std::span<const asio::const_buffer>(left).subspan(first), use_nothrow);
      if (ec) {
        failure = asio_error(ProcessError::Kind::Io, "write failed", ec);
        co_return;
      }
      if (n == 0) {
        failure = ProcessError{ProcessError::Kind::WriteZero, "failed to write whole buffer", 0};
        co_return;
      }
      written += n;
      // Steps over what was accepted, which may end inside a piece: with pieces of 3 and 5 bytes
      // and n = 4, the first is used up and the second has 4 bytes left.
      while (n > 0 && first < left.size()) {
        const std::size_t here = std::min(n, left[first].size());
        left[first] += here;
        n -= here;
        if (left[first].size() == 0) ++first;
      }
    }
  };

  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto wait_timer = [&]() -> async::awaitable<void> {
    auto [ec] = co_await timer.async_wait(use_nothrow);
    (void)ec;
  };
  // Whichever side finishes first cancels the other. When the timer wins, the cancelled write may
  // have set `failure` to an aborted-operation error, which the timeout below replaces. If the
  // last byte went out just as the timer fired, `written` equals `total` and the call still
  // succeeds.
  auto result = co_await (loop() || wait_timer());
  if (result.index() == 1 && written < total) {
    failure = ProcessError{
        ProcessError::Kind::TimedOut,
        "write timed out after " + async::format_duration(std::chrono::duration_cast<std::chrono::milliseconds>(limit)),
        0};
  }
  if (failure) {
    // A failure before the first byte leaves the writer usable: 0 of 100 bytes written can be
    // tried again, 40 of 100 cannot.
    if (written > 0 && written < total) broken_ = true;
    co_return std::unexpected(std::move(*failure));
  }
  co_return vorn::Result<void, ProcessError>{};
}

// ---- LineReader ----------------------------------------------------------

LineReader::LineReader(PipeReader reader, std::size_t max_line) : reader_(std::move(reader)), max_line_(max_line) {}

// Copies the line out of the buffer, so unlike the view it survives later reads. The outer
// optional is empty when more input is needed, the inner one at end of file.
std::optional<LineReader::Result> LineReader::try_take_line() {
  auto view = try_take_line_view();
  if (!view) return std::nullopt;
  if (!*view) return Result(std::unexpected(std::move(view->error())));
  if (!**view) return Result(std::optional<std::string>{});
  return Result(std::optional<std::string>(std::string(***view)));
}

// Cuts the next line from the buffer without reading the pipe. `start_` is the offset of the first
// byte not yet taken, and `scanned_` counts the bytes after it known to hold no newline, so a line
// arriving in pieces is not searched from its beginning again. The returned view lasts until the
// buffer is next changed, by a fill or a later take.
std::optional<LineReader::ViewResult> LineReader::try_take_line_view() {
  for (;;) {
    const char* base = buffer_.data() + start_;
    const std::size_t avail = buffer_.size() - start_;
    if (scanned_ < avail) {
      const void* nl = std::memchr(base + scanned_, '\n', avail - scanned_);
      if (nl != nullptr) {
        const std::size_t len = static_cast<const char*>(nl) - base;
        const bool was_discarding = std::exchange(discarding_, false);
        // Steps past the newline too: for "ab\ncd" the length is 2 and `start_` moves by 3, to the
        // 'c'.
        start_ += len + 1;
        scanned_ = 0;
        if (was_discarding) continue;  // the tail of an over-long line
        // The newline is already consumed here, so the over-long line is gone and `discarding_`
        // can stay false. A line of exactly `max_line_` bytes passes.
        if (len > max_line_) return ViewResult(std::unexpected(too_long()));
        return ViewResult(std::string_view(base, len));
      }
      scanned_ = avail;
    }
    if (discarding_) {
      // Nothing of an over-long line is kept.
      buffer_.clear();
      start_ = scanned_ = 0;
    } else if (avail > max_line_) {
      // The line is too long before its newline has come. The error is reported once, now, and
      // later calls drop bytes silently until that newline turns up.
      discarding_ = true;
      buffer_.clear();
      start_ = scanned_ = 0;
      return ViewResult(std::unexpected(too_long()));
    }
    if (!eof_) return std::nullopt;
    // At end of file an unfinished over-long line yields the end, not a last line, since its error
    // was already given.
    if (buffer_.size() == start_ || discarding_) {
      buffer_.clear();
      start_ = scanned_ = 0;
      discarding_ = false;
      return ViewResult(std::optional<std::string_view>{});
    }
    // The last line, with no newline after it: the next call finds the
    // buffer used up.
    const std::string_view last(base, avail);
    start_ = buffer_.size();
    scanned_ = 0;
    return ViewResult(last);
  }
}

ProcessError LineReader::too_long() const {
  return ProcessError{ProcessError::Kind::LineTooLong, "line exceeds " + std::to_string(max_line_) + " bytes"};
}

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}  // namespace

// Returns the offset where new bytes go. The caller must shrink the buffer to what was really
// read, or the zero bytes added by resize would be taken for input. Erasing keeps `scanned_` valid
// because it is counted from `start_`.
std::size_t LineReader::make_room() {
  // Compact first so the buffer holds at most one line plus a chunk.
  if (start_ > 0) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  const std::size_t old = buffer_.size();
  buffer_.resize(old + kChunk);
  return old;
}

// True means the state moved on, by new bytes or by end of file, and try_take_line is worth
// another call; false means the pipe is empty for now.
vorn::Result<bool, ProcessError> LineReader::try_fill() {
  if (eof_) return true;
  const std::size_t old = make_room();
  auto n = reader_.try_read_some(std::span<char>(buffer_.data() + old, kChunk));
  if (!n || !*n) {
    buffer_.resize(old);
    if (!n) return std::unexpected(std::move(n.error()));
    return false;
  }
  buffer_.resize(old + **n);
  // The chunk has a fixed nonzero size, so a count of 0 can mean nothing but the end.
  if (**n == 0) eof_ = true;
  return true;
}

// Suspends until bytes or the end arrive. The buffer must not be touched meanwhile, since the
// pending read writes straight into it.
async::awaitable<vorn::Result<void, ProcessError>> LineReader::fill() {
  if (eof_) co_return vorn::Result<void, ProcessError>{};
  const std::size_t old = make_room();
  auto n = co_await reader_.read_some(std::span<char>(buffer_.data() + old, kChunk));
  if (!n) {
    buffer_.resize(old);
    co_return std::unexpected(std::move(n.error()));
  }
  buffer_.resize(old + *n);
  if (*n == 0) eof_ = true;
  co_return vorn::Result<void, ProcessError>{};
}

// Tries the cheapest source first: a line already buffered, then bytes waiting in the pipe, and
// suspends only when both are lacking. At end of file try_take_line yields a result, so the loop
// ends.
async::awaitable<LineReader::Result> LineReader::read_line() {
  for (;;) {
    if (auto r = try_take_line()) co_return std::move(*r);
    auto now = try_fill();
    if (!now) co_return std::unexpected(std::move(now.error()));
    if (*now) continue;
    auto filled = co_await fill();
    if (!filled) co_return std::unexpected(std::move(filled.error()));
  }
}
}  // namespace vorn::platform::process
