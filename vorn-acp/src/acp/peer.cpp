#include "vorn-acp/src/acp/peer.hpp"

#include <cerrno>

#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"

namespace vorn::acp {

namespace json = platform::json;
using json::member;
namespace log = platform::log;
namespace process = platform::process;
using platform::time::format_duration;

namespace {

constexpr std::string_view kPeerLogTarget = "vorn_acp::acp";
constexpr std::string_view kPeerWire = "acp::wire";
// Reads of 64 KiB after the child's exit: more than a pipe holds of what the
// child wrote before it went.
constexpr int kExitDrainFills = 16;
// Requests given up on whose late answers are still expected: an agent that
// never answers them leaves no more than this many behind.
constexpr std::size_t kAbandonedKept = 16;

AcpError from_process(const process::ProcessError& e) { return AcpError::io(e.message()); }

// A line as the reader gave it: the text, the end of the output (the child
// has gone) or the read failure.
vorn::Result<std::string_view, AcpError> line_of(const process::LineReader::ViewResult& r) {
  if (!r) {
    if (r.error().kind == process::ProcessError::Kind::LineTooLong) {
      return std::unexpected(AcpError::protocol("agent stdout line exceeded 10MB limit"));
    }
    return std::unexpected(from_process(r.error()));
  }
  if (!*r) return std::unexpected(AcpError::agent_exited());
  return **r;
}

vorn::Result<OrderedJson, AcpError> response_value(const OrderedJson& v) {
  if (const OrderedJson* err = member(v, "error")) return std::unexpected(agent_error_from_json(*err));
  const OrderedJson* result = member(v, "result");
  return result != nullptr ? *result : OrderedJson(nullptr);
}

void log_wire_out(std::string_view prefix, const Json& message) {
  if (!log::enabled(log::Level::debug, kPeerWire)) return;
  log::debug(kPeerWire, std::string(prefix) + json::dump(redact_for_log(message)));
}

}  // namespace

// ---- construction --------------------------------------------------------

async::awaitable<vorn::Result<JsonRpcPeer, AcpError>> JsonRpcPeer::spawn(asio::any_io_executor executor,
                                                                         process::SpawnOptions spawn,
                                                                         PeerOptions options) {
  spawn.stdin_mode = process::Stdio::Pipe;
  spawn.stdout_mode = process::Stdio::Pipe;
  auto child = co_await process::Child::start(executor, std::move(spawn));
  if (!child) co_return std::unexpected(AcpError::io(child.error().message()));
  auto in = child->take_stdin();
  if (!in) co_return std::unexpected(AcpError::protocol("failed to open agent stdin"));
  auto out = child->take_stdout();
  if (!out) co_return std::unexpected(AcpError::protocol("failed to open agent stdout"));
  JsonRpcPeer peer = from_pipes(std::move(*in), std::move(*out), std::move(options));
  peer.child_.emplace(std::move(*child));
  co_return peer;
}

JsonRpcPeer JsonRpcPeer::from_pipes(process::PipeWriter input, process::PipeReader output, PeerOptions options) {
  JsonRpcPeer peer;
  peer.options_ = std::move(options);
  peer.stdin_ = std::make_unique<process::PipeWriter>(std::move(input));
  peer.stdout_ = std::make_unique<process::LineReader>(std::move(output), peer.options_.max_line);
  return peer;
}

JsonRpcPeer::JsonRpcPeer(JsonRpcPeer&&) noexcept = default;
JsonRpcPeer& JsonRpcPeer::operator=(JsonRpcPeer&&) noexcept = default;
JsonRpcPeer::~JsonRpcPeer() = default;  // the Child kills and reaps the group

async::Clock& JsonRpcPeer::clock() const { return options_.clock != nullptr ? *options_.clock : async::steady_clock(); }

async::awaitable<void> JsonRpcPeer::shutdown() {
  if (!child_) co_return;
  auto done = co_await child_->shutdown(options_.shutdown_wait);
  if (!done) {
    log::debug(kPeerLogTarget, "child wait error after kill: " + done.error().message());
  } else if (!*done) {
    log::warn(kPeerLogTarget,
              "child did not exit within " + format_duration(options_.shutdown_wait) + " after SIGKILL — abandoning");
  }
}

// ---- writing -------------------------------------------------------------

async::awaitable<vorn::Result<void, AcpError>> JsonRpcPeer::write(const Json& message) {
  if (broken_) {
    co_return std::unexpected(
        AcpError::io("agent stdin is unusable: an earlier write stopped part-way through a message"));
  }
  const std::string text = json::dump(message);
  const std::string_view pieces[] = {text, "\n"};
  auto w = co_await stdin_->write_all(std::span<const std::string_view>(pieces), options_.write_limit);
  if (!w) {
    if (stdin_->is_broken()) broken_ = true;
    if (w.error().kind == process::ProcessError::Kind::TimedOut) {
      co_return std::unexpected(AcpError::timeout(AcpError::Kind::WriteTimeout, options_.write_limit));
    }
    // No reader is left on the agent's input: it has gone, and that is its
    // exit, whether the write or the read of its output finds out first.
    if (w.error().kind == process::ProcessError::Kind::Io && w.error().os_error == EPIPE) {
      co_return std::unexpected(AcpError::agent_exited());
    }
    co_return std::unexpected(from_process(w.error()));
  }
  if (tap_) tap_("acp_write", OrderedJson(redact_for_log(message)));
  co_return vorn::Result<void, AcpError>{};
}

async::awaitable<vorn::Result<void, AcpError>> JsonRpcPeer::write_request(std::uint64_t id, std::string_view method,
                                                                          Json params) {
  Json message = build_request(id, method, std::move(params));
  log_wire_out("→ ", message);
  co_return co_await write(message);
}

// Held in a request's frame from its write until its answer is read.
// A wait can end without the answer by many roads: a time-out, a failure, the
// caller's cancellation seen by the wait, a cancellation that makes the next
// co_await throw and unwinds the frame, or the frame destroyed with its task.
// On every one of them the agent may still owe the answer, and the id is
// recorded so that whichever wait reads the answer drops it.
class JsonRpcPeer::UnansweredRequest {
 public:
  UnansweredRequest(const std::shared_ptr<Abandoned>& abandoned, std::uint64_t id, std::string_view method)
      : abandoned_(abandoned), id_(id), method_(method) {}
  UnansweredRequest(const UnansweredRequest&) = delete;
  UnansweredRequest& operator=(const UnansweredRequest&) = delete;
  ~UnansweredRequest() {
    if (answered_) return;
    const auto abandoned = abandoned_.lock();
    if (!abandoned) return;  // the peer has gone, and its agent with it
    log::debug(kPeerLogTarget,
               "gave up waiting for the answer to " + method_ + " (request " + std::to_string(id_) + ")");
    if (abandoned->ids.size() == kAbandonedKept) abandoned->ids.erase(abandoned->ids.begin());
    abandoned->ids.push_back(id_);
  }
  void answered() { answered_ = true; }

 private:
  std::weak_ptr<Abandoned> abandoned_;
  std::uint64_t id_;
  std::string method_;
  bool answered_ = false;
};

async::awaitable<vorn::Result<OrderedJson, AcpError>> JsonRpcPeer::send_request(std::string_view method, Json params,
                                                                                PeerHandler& handler) {
  const std::uint64_t id = take_request_id();
  auto w = co_await write_request(id, method, std::move(params));
  if (!w) co_return std::unexpected(std::move(w.error()));  // no answer is owed
  UnansweredRequest pending(abandoned_, id, method);
  auto answer = co_await read_until_response(id, handler);
  // An agent's error comes only from its answer: the answer was read.
  if (answer || answer.error().kind == AcpError::Kind::Agent) pending.answered();
  co_return answer;
}

bool JsonRpcPeer::drop_if_abandoned(const OrderedJson& message) {
  auto& ids = abandoned_->ids;
  for (auto it = ids.begin(); it != ids.end(); ++it) {
    if (!is_response_to(message, *it)) continue;
    log::debug(kPeerLogTarget, "dropped the late answer to request " + std::to_string(*it) + ", given up on earlier");
    ids.erase(it);
    return true;
  }
  return false;
}

async::awaitable<vorn::Result<void, AcpError>> JsonRpcPeer::send_notification(std::string_view method, Json params) {
  Json message = build_notification(method, std::move(params));
  log_wire_out("→ (notification) ", message);
  co_return co_await write(message);
}

// ---- reading -------------------------------------------------------------

vorn::Result<bool, process::ProcessError> JsonRpcPeer::fill_now() {
  if (exit_drain_ && *exit_drain_ == 0) return false;
  auto filled = stdout_->try_fill();
  if (filled && *filled && exit_drain_) --*exit_drain_;
  return filled;
}

async::awaitable<void> JsonRpcPeer::child_exit() {
  auto status = co_await child_->wait();
  if (!status) {
    // Cancelled: the read that watched has ended. Any other failure leaves
    // the end of the output to tell.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) watch_exit_ = false;
    co_return;
  }
  if (!exit_drain_) {
    exit_drain_ = kExitDrainFills;
    log::debug(kPeerLogTarget, "agent process exited (" + status->describe() + ")");
  }
}

async::awaitable<std::optional<vorn::Result<std::string_view, AcpError>>> JsonRpcPeer::next_line(
    std::optional<async::Clock::time_point> deadline) {
  using Out = std::optional<vorn::Result<std::string_view, AcpError>>;
  for (;;) {
    if (auto r = stdout_->try_take_line_view()) co_return Out(line_of(*r));
    if (deadline && clock().now() >= *deadline) co_return std::nullopt;
    auto now = fill_now();
    if (!now) co_return Out(std::unexpected(from_process(now.error())));
    if (*now) continue;
    if (exit_drain_) co_return Out(std::unexpected(AcpError::agent_exited()));
    // The end of the output, or the child's own exit when a process it
    // started still holds the output open.
    auto sel = co_await async::select(stdout_->wait_readable(), async::deadline(clock(), deadline),
                                      async::when(child_.has_value() && watch_exit_, child_exit()));
    if (sel.index() == 1) co_return std::nullopt;
    if (sel.index() == 3) co_return Out(std::unexpected(AcpError::io("read cancelled")));
    // Readable, or the exit: the next round's own read takes what came. No
    // read here may block: a wake-up with nothing to read (it happens) must
    // wait again, with the exit still watched.
  }
}

vorn::Result<JsonRpcPeer::Line, AcpError> JsonRpcPeer::parse_line(std::string_view raw) {
  const auto line = platform::text::trim(raw);
  if (line.empty()) return Line{};
  // The observer's tap is handed every message whole.
  if (!tap_) {
    if (auto chunk = chunks_.read(line)) {
      if (log::enabled(log::Level::debug, kPeerWire)) log::debug(kPeerWire, "← " + std::string(line));
      return Line{*chunk};
    }
  }
  // The parser checks the UTF-8 of every string, and any other byte past
  // ASCII fails the parse, so only a line that does not parse needs the
  // check of its own; what trim took off is white space, UTF-8 as well.
  auto parsed = json::parse_ordered(line);
  if (!parsed && !platform::text::is_valid_utf8(raw)) {
    return std::unexpected(AcpError::io("stream did not contain valid UTF-8"));
  }
  if (log::enabled(log::Level::debug, kPeerWire)) log::debug(kPeerWire, "← " + std::string(line));
  if (!parsed) {
    if (tap_) {
      OrderedJson payload = OrderedJson::object();
      payload["error"] = parsed.error().message();
      payload["line"] = std::string(line);
      tap_("acp_parse_error", std::move(payload));
    }
    log::warn(kPeerWire, "failed to parse line as JSON: " + parsed.error().message() + " — skipping");
    return Line{};
  }
  if (tap_) tap_("acp_read", *parsed);
  return Line{std::move(*parsed)};
}

async::awaitable<vorn::Result<OrderedJson, AcpError>> JsonRpcPeer::read_until_response(std::uint64_t id,
                                                                                       PeerHandler& handler) {
  const auto deadline = clock().now() + options_.request_limit;
  for (;;) {
    auto line = co_await next_line(deadline);
    if (!line) co_return std::unexpected(AcpError::timeout(AcpError::Kind::RequestTimeout, options_.request_limit));
    if (!*line) co_return std::unexpected(std::move(line->error()));
    auto parsed = parse_line(**line);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (const auto* chunk = std::get_if<StreamChunk>(&*parsed)) {
      handler.on_stream_chunk(*chunk);
      continue;
    }
    const OrderedJson* message = std::get_if<OrderedJson>(&*parsed);
    if (message == nullptr) continue;
    if (is_response_to(*message, id)) co_return response_value(*message);
    if (!abandoned_->ids.empty() && drop_if_abandoned(*message)) continue;
    const OrderedJson* method = member(*message, "method");
    if (method == nullptr || !method->is_string()) continue;  // stray responses and the like
    auto handled = co_await handler.on_method(*message, method->get_ref<const std::string&>());
    if (!handled) co_return std::unexpected(std::move(handled.error()));
  }
}

async::awaitable<std::optional<JsonRpcPeer::IdleEnd>> JsonRpcPeer::wait_while_idle(async::Clock::time_point deadline,
                                                                                   IdleWaitHandler& handler) {
  auto now_there = fill_now();
  if (!now_there) co_return IdleEnd{from_process(now_there.error())};
  if (*now_there) co_return std::nullopt;
  if (exit_drain_) co_return IdleEnd{AcpError::agent_exited()};
  // The output first, then the handler's input, then the deadline.
  auto sel = co_await async::select(stdout_->wait_readable(), handler.side_input(), async::deadline(clock(), deadline),
                                    async::when(child_.has_value() && watch_exit_, child_exit()));
  switch (sel.index()) {
    case 0: {
      // Never a read that blocks: a wake-up with nothing to read waits again
      // in the next round, with the agent's exit still watched.
      auto filled = fill_now();
      if (!filled) co_return IdleEnd{from_process(filled.error())};
      co_return std::nullopt;
    }
    case 1:
      co_await handler.take_side_input();
      co_return std::nullopt;
    case 2:
    case 3:
      co_return std::nullopt;  // the deadline, or the child's exit: the wait's next round tells
    default:
      co_return IdleEnd{AcpError::io("turn aborted"), false};
  }
}

async::awaitable<vorn::Result<OrderedJson, AcpError>> JsonRpcPeer::read_until_response_with_idle_timeout(
    std::uint64_t id, async::Clock::duration idle_timeout, IdleWaitHandler& handler) {
  using Result = vorn::Result<OrderedJson, AcpError>;
  auto last_activity = clock().now();
  auto idle_deadline = last_activity + idle_timeout;
  auto end = [&](AcpError error, bool finished = true) -> Result {
    if (finished) handler.on_finished();
    return std::unexpected(std::move(error));
  };

  for (;;) {
    // A passed deadline ends the wait even with output waiting; the hard
    // deadline wins a tie.
    const auto now = clock().now();
    const auto hard_deadline = handler.hard_deadline();
    const bool hard_first = hard_deadline <= idle_deadline;
    const auto deadline = hard_first ? hard_deadline : idle_deadline;
    if (now >= deadline) {
      if (hard_first) {
        const auto silence = now - last_activity;
        log::warn(kPeerLogTarget, "hard turn timeout exceeded (silence " + format_duration(silence) + ")");
        co_return end(AcpError::timeout(AcpError::Kind::HardTimeout, silence));
      }
      log::warn(kPeerLogTarget, "idle timeout (" + format_duration(idle_timeout) + ") — no agent activity");
      co_return end(AcpError::timeout(AcpError::Kind::IdleTimeout, idle_timeout));
    }

    // What is buffered first, then what the pipe holds now, then the wait.
    const auto got = stdout_->try_take_line_view();
    if (!got) {
      if (auto ended = co_await wait_while_idle(deadline, handler)) {
        co_return end(std::move(ended->error), ended->finished);
      }
      continue;
    }
    auto line = line_of(*got);
    if (!line) co_return end(std::move(line.error()));
    auto parsed = parse_line(*line);
    if (!parsed) co_return end(std::move(parsed.error()));
    // Blank or unparsable lines are no activity.
    if (std::holds_alternative<std::monostate>(*parsed)) continue;
    last_activity = clock().now();
    idle_deadline = last_activity + idle_timeout;
    if (const auto* chunk = std::get_if<StreamChunk>(&*parsed)) {
      handler.on_stream_chunk(*chunk);
      continue;
    }
    const OrderedJson* message = &std::get<OrderedJson>(*parsed);

    const OrderedJson* method = member(*message, "method");
    if (message->is_object() && method == nullptr && message->contains("id")) {
      if (!is_response_to(*message, id)) {
        if (abandoned_->ids.empty() || !drop_if_abandoned(*message)) handler.on_other_response(*message);
        continue;
      }
      handler.on_finished();
      co_return response_value(*message);
    }
    if (method == nullptr || !method->is_string()) continue;
    auto handled = co_await handler.on_method(*message, method->get_ref<const std::string&>());
    if (!handled) co_return end(std::move(handled.error()), false);
    if (*handled) {
      last_activity = clock().now();
      idle_deadline = last_activity + idle_timeout;
    }
  }
}

}  // namespace vorn::acp
