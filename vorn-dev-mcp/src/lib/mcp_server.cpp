/*
 * Serves JSON-RPC messages, one per line, between an input and an output descriptor. A reader cuts
 * the input into bounded lines, and the session first completes the initialize handshake, then
 * starts each request as its own coroutine, so answers can leave in another order than their
 * requests came. Answers are queued and written by a single writer coroutine. When the input ends,
 * the session waits a limited time for running requests and unwritten answers. An output failure
 * cancels the pending read, which brings the main loop to its end.
 */
#include "vorn-dev-mcp/src/lib/mcp_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>

#include "platform/invariant/invariant.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"

namespace vorn::dev_mcp::mcp {

namespace {

namespace log = platform::log;

using platform::async::awaitable;
using platform::async::use_nothrow;
using platform::json::Json;

constexpr std::string_view kTarget = "vorn_dev_mcp::server";
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;

// Reads the input line by line; a read error counts as its end.
class LineReader {
 public:
  // When too_long is set the text is empty: the content was dropped and only the fact that a line
  // was there is reported.
  struct Line {
    std::string text;
    bool too_long = false;
  };

  LineReader(asio::any_io_executor executor, int fd, std::size_t max_line)
      : in_(executor, ::fcntl(fd, F_DUPFD_CLOEXEC, 0)), max_line_(max_line) {}

  // The pending read completes with an error, which next() takes as the end of the input.
  void cancel() {
    boost::system::error_code ignored;
    in_.cancel(ignored);
  }

  // Hands out buffered lines before it reads again, so one chunk holding three lines serves three
  // calls with a single read. After the end of the input it gives nullopt on every further call.
  awaitable<std::optional<Line>> next() {
    for (;;) {
      if (auto line = take_line()) co_return line;
      if (eof_) {
        // Input that ends in a line end yields no extra empty line. An over-long line cut off by
        // the end of the input is still reported, through discarding_.
        if (buffer_.empty() && !discarding_) co_return std::nullopt;
        // The last line had no line end.
        Line last{std::move(buffer_), discarding_};
        buffer_.clear();
        discarding_ = false;
        co_return last;
      }
      char chunk[65536];
      auto [ec, n] = co_await in_.async_read_some(asio::buffer(chunk), use_nothrow);
      if (ec || n == 0) {
        eof_ = true;
        continue;
      }
      if (discarding_) {
        // Inside an over-long line: keep only what follows its end.
        const std::string_view got(chunk, n);
        const auto nl = got.find('\n');
        if (nl == std::string_view::npos) continue;
        discarding_ = false;
        // The over-long line is reported by the next take_line call, before anything that followed
        // it in this chunk, so lines keep their order.
        pending_too_long_ = true;
        buffer_.assign(got.substr(nl + 1));
        scanned_ = 0;
        continue;
      }
      // Grown by hand: doubling would hold twice the bound.
      if (buffer_.capacity() < buffer_.size() + n)
        buffer_.reserve(std::min(std::max(buffer_.capacity() * 2, buffer_.size() + n), max_line_ + sizeof chunk));
      // take_line left at most max_line_ bytes in the buffer and n is at most 65536, so the capped
      // reservation still has room for the whole chunk.
      buffer_.append(chunk, n);
    }
  }

 private:
  // Gives the next complete line, or nullopt when more input is needed. A line over the bound
  // without its end in the buffer switches the reader to discarding.
  std::optional<Line> take_line() {
    if (pending_too_long_) {
      pending_too_long_ = false;
      return Line{{}, true};
    }
    const auto nl = buffer_.find('\n', scanned_);
    if (nl == std::string::npos) {
      // The next search starts at the new bytes; searching from the front each time would make a
      // long line cost quadratic time.
      scanned_ = buffer_.size();
      // With a bound of 10, ten bytes without a line end are kept and eleven are dropped. A
      // carriage return counts towards the bound.
      if (buffer_.size() > max_line_) {
        // Swapping with an empty string gives the memory back, where clear() would keep the
        // capacity.
        std::string().swap(buffer_);
        scanned_ = 0;
        discarding_ = true;
      }
      return std::nullopt;
    }
    // The end of an over-long line can already be in the buffer, since a chunk may carry it past
    // the bound; then nothing is left to discard from later reads.
    if (nl > max_line_) {
      buffer_.erase(0, nl + 1);
      buffer_.shrink_to_fit();
      scanned_ = 0;
      return Line{{}, true};
    }
    Line line{buffer_.substr(0, nl), false};
    buffer_.erase(0, nl + 1);
    scanned_ = 0;
    // Accepts lines ended by "\r\n" as well as "\n".
    if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
    return line;
  }

  asio::posix::stream_descriptor in_;
  std::size_t max_line_;
  std::string buffer_;
  // No line end lies before this offset in buffer_. It goes back to 0 whenever the front of the
  // buffer is removed.
  std::size_t scanned_ = 0;
  bool eof_ = false;
  // Set while the reader is inside an over-long line; buffer_ is empty for that time.
  bool discarding_ = false;
  bool pending_too_long_ = false;
};

// Writes whole lines, blocking: only where the output cannot be written
// asynchronously. Waits when the descriptor is non-blocking and full.
vorn::Result<void, std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Sleeps without a time limit until the descriptor takes data again, instead of spinning on
      // the write.
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // A write that returns 0 sets no errno, so it is reported as EIO.
    return std::unexpected(std::string(std::strerror(n < 0 ? errno : EIO)));
  }
  return {};
}

// The kind stays invalid until parsing has passed every check, so each early return of
// parse_message reports an invalid message. Other members may already be filled then and must not
// be relied on.
struct Message {
  enum class Kind { request, notification, response, invalid } kind = Kind::invalid;
  Json id;
  std::string method;
  Json params;
  std::vector<std::string> duplicates;  // pointers into the whole message
};

// A null or fractional id is refused, which makes the whole message invalid.
bool valid_id(const Json& id) { return id.is_string() || id.is_number_integer(); }

Message parse_message(std::string_view line) {
  Message m;
  platform::json::ParseOptions options;
  options.duplicate_keys = &m.duplicates;
  auto parsed = platform::json::parse(line, options);
  if (!parsed || !parsed->is_object()) return m;
  Json& v = *parsed;
  const auto version = v.find("jsonrpc");
  if (version == v.end() || *version != "2.0") return m;
  const auto method = v.find("method");
  const auto id = v.find("id");
  // The method decides first: a message with both a method and a result is a request or a
  // notification, never a response.
  if (method != v.end()) {
    if (!method->is_string()) return m;
    m.method = method->get<std::string>();
    if (const auto params = v.find("params"); params != v.end()) m.params = std::move(*params);
    if (id == v.end()) {
      m.kind = Message::Kind::notification;
      return m;
    }
    if (!valid_id(*id)) return m;
    m.id = *id;
    m.kind = Message::Kind::request;
    return m;
  }
  if (id != v.end() && (v.contains("result") || v.contains("error"))) m.kind = Message::Kind::response;
  return m;
}

Json result_answer(const Json& id, Json result) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["result"] = std::move(result);
  return answer;
}

Json error_answer(const Json& id, int code, std::string_view message) {
  Json answer = Json::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = id;
  answer["error"] = Json{{"code", code}, {"message", message}};
  return answer;
}

// The members sent twice inside "arguments", relative to it.
std::vector<std::string> argument_duplicates(const std::vector<std::string>& all) {
  constexpr std::string_view prefix = "/params/arguments";
  std::vector<std::string> out;
  for (const std::string& p : all) {
    // "/params/arguments/path" becomes "/path". The check for the slash keeps out a sibling such
    // as "/params/argumentsX", and a duplicate of "arguments" itself is not listed.
    if (p.size() > prefix.size() && p.starts_with(prefix) && p[prefix.size()] == '/')
      out.push_back(p.substr(prefix.size()));
  }
  return out;
}

// The serialised form keeps the number 1 and the string "1" apart, as the string carries its
// quotes.
std::string id_key(const Json& id) { return platform::json::dump(id); }

// Ends once the reading end of `fd` is closed (a pipe's reader gone, a
// socket's peer gone); never for an output that cannot tell (a file).
awaitable<void> output_reader_gone(asio::any_io_executor executor, int fd) {
  // poll reports POLLERR and POLLHUP even when no events are asked for, and the zero timeout makes
  // this a check without waiting.
  const auto gone = [fd] {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  };
  // Ends only by cancellation, which lets the other side of the drain's wait decide.
  const auto forever = [executor]() -> awaitable<void> {
    asio::steady_timer never(executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(use_nothrow);
  };
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    co_await forever();
    co_return;
  }
  asio::posix::stream_descriptor watched(executor, copy);
  for (;;) {
    // Checked before each wait, so an end closed earlier is noticed at once, and a wake-up without
    // a real hang-up just leads to another wait.
    if (gone()) co_return;
    auto [ec] = co_await watched.async_wait(asio::posix::stream_descriptor::wait_error, use_nothrow);
    if (ec == asio::error::operation_aborted) co_return;
    // A descriptor the event loop cannot watch (a file): the timer alone
    // ends the drain.
    if (ec) {
      co_await forever();
      co_return;
    }
  }
}

// Shared by the session's map and the request's coroutine, so the signal stays valid for the
// request even after its map entry has been replaced.
struct InFlight {
  CancelSignal cancelled;
};

// Must be owned by a shared_ptr, because its coroutines keep it alive through shared_from_this. No
// lock guards its state, so the executor must not run its tasks in parallel.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(asio::any_io_executor executor, int output_fd, ServerHandler& handler, ServeOptions options)
      : executor_(executor),
        output_fd_(output_fd),
        out_(executor),
        handler_(handler),
        options_(options),
        drained_(executor) {
    // Written asynchronously, so that a client that stops reading holds no
    // more than the answers queued for it: the drain's bound still holds.
    if (const int copy = ::fcntl(output_fd, F_DUPFD_CLOEXEC, 0); copy >= 0) {
      boost::system::error_code ec;
      out_.assign(copy, ec);
      // Only a successful assign takes over the copy. After a failure out_ stays closed, and
      // write() then uses the blocking path.
      if (ec) ::close(copy);
    }
  }

  // Queues the answer for the client; false once the output has failed or
  // the session has ended.
  bool write(const Json& answer) {
    if (closed_ || write_error_) return false;
    std::string line = platform::json::dump(answer);
    line += '\n';
    if (!out_.is_open()) {
      if (auto written = write_all(output_fd_, line); !written) {
        output_failed(written.error());
        return false;
      }
      return true;
    }
    pending_.push_back(std::move(line));
    // A single writer runs at a time; a second one could mix the bytes of two answers.
    if (!writing_) {
      writing_ = true;
      asio::co_spawn(executor_, write_out(shared_from_this()), [](std::exception_ptr e) {
        if (e) platform::invariant::fail("the output writer threw");
      });
    }
    return true;
  }

  Json initialize_result(const Json& params) {
    std::string requested;
    if (params.is_object()) {
      if (const auto v = params.find("protocolVersion"); v != params.end() && v->is_string())
        requested = v->get<std::string>();
    }
    const std::string version = negotiate_version(requested);
    // A missing or non-string version counts as an empty request and gets the same fallback and
    // warning.
    if (version != requested)
      log::warn(kTarget, "client requested unsupported protocol version; falling back to server default",
                {{"requested", requested}, {"answered", version}});
    Json result = handler_.get_info();
    result["protocolVersion"] = version;
    return result;
  }

  awaitable<vorn::Result<void, ServeError>> run(LineReader& reader) {
    // Lets output_failed interrupt a read that would otherwise wait for the client's next line.
    reader_ = &reader;
    if (auto shaken = co_await handshake(reader); !shaken) co_return shaken;
    while (auto line = co_await reader.next()) {
      if (write_error_) break;
      handle_line(*line);
    }
    co_await drain();
    // Requests abandoned by the drain may finish later: their answers are then refused, and the
    // reader, which belongs to the caller, is no longer reachable through the session.
    closed_ = true;
    reader_ = nullptr;
    if (write_error_) co_return std::unexpected(ServeError{"cannot write to the client: " + *write_error_});
    co_return vorn::Result<void, ServeError>{};
  }

 private:
  // Loops until initialize has been answered. Blank lines are skipped, invalid input gets an error
  // answer and a ping is served; any other message ends the session. Each answer is fully written
  // before the next line is read.
  awaitable<vorn::Result<void, ServeError>> handshake(LineReader& reader) {
    for (;;) {
      auto line = co_await reader.next();
      auto fail = [](std::string why) { return std::unexpected(ServeError{"handshake failed: " + why}); };
      if (!line) co_return fail("the input ended before the initialize request");
      if (!line->too_long && line->text.empty()) continue;
      // An over-long line becomes a default Message, whose invalid kind leads to the parse error
      // answer with a null id, as its own id is unknown.
      const Message m = line->too_long ? Message{} : parse_message(line->text);
      if (m.kind == Message::Kind::invalid) {
        if (!co_await send_now(error_answer(nullptr, kParseError, "Parse error")))
          co_return fail("cannot write the parse error answer: " + write_error_.value_or(""));
        continue;
      }
      if (m.kind == Message::Kind::request && m.method == "ping") {
        if (!co_await send_now(result_answer(m.id, Json::object())))
          co_return fail("cannot write the ping answer: " + write_error_.value_or(""));
        continue;
      }
      if (m.kind != Message::Kind::request || m.method != "initialize") {
        const char* what = m.kind == Message::Kind::request        ? "request"
                           : m.kind == Message::Kind::notification ? "notification"
                                                                   : "response";
        co_return fail(std::string("expected the initialize request, got a ") + what +
                       (m.method.empty() ? std::string() : " \"" + m.method + "\""));
      }
      if (!co_await send_now(result_answer(m.id, initialize_result(m.params))))
        co_return fail("cannot write the initialize answer: " + write_error_.value_or(""));
      co_return vorn::Result<void, ServeError>{};
    }
  }

  // Never waits: a slow tool call holds up neither the reading of further lines nor a cancellation
  // meant for it.
  void handle_line(const LineReader::Line& line) {
    if (!line.too_long && line.text.empty()) return;
    Message m = line.too_long ? Message{} : parse_message(line.text);
    switch (m.kind) {
      case Message::Kind::invalid:
        write(error_answer(nullptr, kParseError, "Parse error"));
        return;
      case Message::Kind::response:
        log::debug(kTarget, "ignoring a response to no request of ours");
        return;
      case Message::Kind::notification:
        notification(m);
        return;
      case Message::Kind::request:
        start_request(std::move(m));
        return;
    }
  }

  void notification(const Message& m) {
    if (m.method == "notifications/cancelled" && m.params.is_object()) {
      if (const auto id = m.params.find("requestId"); id != m.params.end() && valid_id(*id)) {
        // Only fires the signal. The request still finishes by itself, is answered and removes its
        // own entry; an id that is not in flight is ignored.
        if (const auto it = in_flight_.find(id_key(*id)); it != in_flight_.end()) it->second->cancelled.fire();
      }
      return;
    }
    log::debug(kTarget, "notification", {{"method", m.method}});
  }

  void start_request(Message m) {
    auto entry = std::make_shared<InFlight>();
    const std::string key = id_key(m.id);
    // A reused id replaces the earlier entry: the earlier request runs on, but a cancellation now
    // reaches only the newer one.
    in_flight_[key] = entry;
    ++running_;
    asio::co_spawn(executor_, request_task(shared_from_this(), std::move(m), key, entry), [](std::exception_ptr e) {
      if (e) platform::invariant::fail("a request handler threw");
    });
  }

  // The coroutine owns the session pointer, message and entry by value, so the references handed
  // to dispatch stay valid across every suspension.
  static awaitable<void> request_task(std::shared_ptr<Session> self, Message m, std::string key,
                                      std::shared_ptr<InFlight> entry) {
    Json answer = co_await self->dispatch(m, entry->cancelled);
    self->write(answer);
    // Comparing the entry as well as the key keeps an earlier request from erasing a newer one
    // that reused its id.
    if (const auto it = self->in_flight_.find(key); it != self->in_flight_.end() && it->second == entry)
      self->in_flight_.erase(it);
    --self->running_;
    self->wake();
  }

  // Writes the queued answers in order, until none is left or one fails.
  static awaitable<void> write_out(std::shared_ptr<Session> self) {
    while (!self->pending_.empty() && !self->write_error_) {
      // The line stays at the front of the queue while it is written. Answers appended meanwhile
      // do not move it, as push_back on a deque leaves references to elements intact.
      auto [ec, n] = co_await asio::async_write(self->out_, asio::buffer(self->pending_.front()), use_nothrow);
      if (ec) {
        self->output_failed(ec.message());
        break;
      }
      self->pending_.pop_front();
    }
    // Cleared before wake(), so that a woken waiter finds the output idle. Nothing suspends
    // between the last queue check and this line, so no answer is left without a writer.
    self->writing_ = false;
    self->wake();
  }

  void output_failed(std::string why) {
    write_error_ = std::move(why);
    if (reader_ != nullptr) reader_->cancel();
  }

  // After a failed write the queue keeps its lines and this stays false, so waiters must test
  // write_error_ too.
  bool output_idle() const { return pending_.empty() && !writing_; }

  // Ends a wait on drained_: a request finished or the output moved on.
  void wake() { drained_.cancel(); }

  // The answer, written: false when the output failed.
  awaitable<bool> send_now(const Json& answer) {
    if (!write(answer)) co_return false;
    while (!output_idle() && !write_error_) {
      // Only wake() ends this wait. Setting the expiry cancels earlier waits on the timer, so it
      // serves one waiter at a time: the handshake first, the drain later.
      drained_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await drained_.async_wait(use_nothrow);
    }
    co_return !write_error_;
  }

  awaitable<Json> dispatch(const Message& m, CancelSignal& cancelled) {
    const Json& id = m.id;
    if (m.method == "ping") co_return result_answer(id, Json::object());
    if (m.method == "initialize") co_return result_answer(id, initialize_result(m.params));
    if (m.method == "tools/list") co_return result_answer(id, handler_.list_tools());
    if (m.method == "tools/call") co_return co_await call_tool(m, cancelled);
    // Prompts, resources, templates and completions are answered with empty lists instead of an
    // unknown-method error.
    if (m.method == "prompts/list") co_return result_answer(id, Json{{"prompts", Json::array()}});
    if (m.method == "resources/list") co_return result_answer(id, Json{{"resources", Json::array()}});
    if (m.method == "resources/templates/list") co_return result_answer(id, Json{{"resourceTemplates", Json::array()}});
    if (m.method == "completion/complete")
      co_return result_answer(id, Json{{"completion", Json{{"values", Json::array()}}}});
    co_return error_answer(id, kMethodNotFound, m.method);
  }

  awaitable<Json> call_tool(const Message& m, CancelSignal& cancelled) {
    const Json& id = m.id;
    if (!m.params.is_object()) co_return error_answer(id, kInvalidParams, "missing field `name`");
    const auto name = m.params.find("name");
    if (name == m.params.end() || !name->is_string())
      co_return error_answer(id, kInvalidParams, "missing field `name`");
    const bool known = handler_.has_tool(name->get_ref<const std::string&>());
    // A null task counts as absent. For a real one, has_tool only selects which error is sent;
    // without a task, an unknown name goes on to the handler.
    if (const auto task = m.params.find("task"); task != m.params.end() && !task->is_null()) {
      if (known) co_return error_answer(id, kInvalidParams, "Tool does not support task-based invocation");
      co_return error_answer(id, kInternalError, "Task processing not implemented");
    }
    const std::vector<std::string> duplicates = argument_duplicates(m.duplicates);
    auto outcome = co_await handler_.call_tool(m.params, duplicates, cancelled);
    if (!outcome) co_return error_answer(id, outcome.error().code, outcome.error().text);
    co_return result_answer(id, std::move(*outcome));
  }

  // Waits, at most options_.drain in all, for the requests still running
  // and for their answers to be written, whatever the client does with its
  // end of the output meanwhile; not at all once that end is closed.
  awaitable<void> drain() {
    using namespace asio::experimental::awaitable_operators;
    const auto settled = [this] { return (running_ == 0 && output_idle()) || write_error_.has_value(); };
    if (settled()) co_return;
    // Fixed once, so requests that finish during the drain do not extend it.
    const auto deadline = asio::steady_timer::clock_type::now() + options_.drain;
    // One side of the race below: index 0 means a wake-up or the deadline, index 1 that the reader
    // is gone. The side that loses is cancelled.
    auto drained = [this]() -> awaitable<void> { (void)co_await drained_.async_wait(use_nothrow); };
    bool reader_gone = false;
    while (!settled() && asio::steady_timer::clock_type::now() < deadline) {
      drained_.expires_at(deadline);
      // Answers nobody can read are not waited for: a client gone with its
      // end of our output (an agent that exited) gets none.
      reader_gone = (co_await (drained() || output_reader_gone(executor_, output_fd_))).index() == 1;
      if (reader_gone) break;
    }
    // The last work may have finished just as the deadline passed; then there is nothing to
    // report.
    if (settled()) co_return;
    if (reader_gone) {
      log::info(kTarget, "the client's end of the output is closed; not waiting for the answers in flight",
                {{"abandoned", running_}});
    } else {
      log::warn(kTarget, "timed out draining in-flight responses",
                {{"abandoned", running_}, {"unwritten", pending_.size()}});
    }
  }

  asio::any_io_executor executor_;
  int output_fd_;
  asio::posix::stream_descriptor out_;
  std::deque<std::string> pending_;
  bool writing_ = false;
  // Not owned. It must outlive every request coroutine, and after a drain that gave up these can
  // run on past the end of run().
  ServerHandler& handler_;
  ServeOptions options_;
  LineReader* reader_ = nullptr;
  std::map<std::string, std::shared_ptr<InFlight>> in_flight_;
  // Counted apart from in_flight_, whose size falls short when two running requests share an id.
  std::size_t running_ = 0;
  asio::steady_timer drained_;
  // The first failure ends all output: once set it is not cleared, and write() refuses further
  // answers.
  std::optional<std::string> write_error_;
  bool closed_ = false;
};

}  // namespace

// Echoes a version from kProtocolVersions and answers anything else, the empty string included,
// with the default.
std::string negotiate_version(std::string_view requested) {
  for (std::string_view v : kProtocolVersions)
    if (v == requested) return std::string(v);
  return std::string(kDefaultProtocolVersion);
}

awaitable<vorn::Result<void, ServeError>> serve(int input_fd, int output_fd, ServerHandler& handler,
                                                ServeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  // Lives in this coroutine's frame until run() is done, while the session is shared because
  // request coroutines may outlast it.
  LineReader reader(executor, input_fd, options.max_line);
  auto session = std::make_shared<Session>(executor, output_fd, handler, options);
  co_return co_await session->run(reader);
}

}  // namespace vorn::dev_mcp::mcp
