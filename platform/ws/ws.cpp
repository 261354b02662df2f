#include "platform/ws/ws.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/url/parse.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/select.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/timeout.hpp"
#include "platform/held/registry.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/ws/stream.hpp"
#include "platform/ws/transport.hpp"

namespace vorn::platform::ws {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using error_code = boost::system::error_code;
using async::use_nothrow;
using Duration = WebSocket::Duration;

namespace ascii = vorn::platform::text::ascii;

WsError make_error(ErrorKind kind, std::string detail, std::string url = {}) {
  WsError e;
  e.kind = kind;
  e.detail = std::move(detail);
  e.url = std::move(url);
  return e;
}

struct Target {
  bool secure = false;
  std::string host;  // for resolving and TLS: no brackets
  bool host_is_ip = false;
  std::string port;
  std::string host_header;
  std::string path;     // path and query
  std::string display;  // for messages: no user information, no query
};

vorn::Result<Target, WsError> parse_target(const std::string& url) {
  auto fail = [&](std::string why) {
    // The raw text may hold credentials (user information, a token in the
    // query): show it only without those parts.
    std::string shown;
    if (url.find('@') == std::string::npos) shown = url.substr(0, std::min<size_t>(url.find_first_of("?#"), 200));
    return std::unexpected(make_error(ErrorKind::InvalidUrl, std::move(why), std::move(shown)));
  };
  auto parsed = urls::parse_uri(url);
  if (!parsed) return fail("not an absolute URL");
  const urls::url_view& u = *parsed;
  Target t;
  const std::string scheme(u.scheme());
  if (ascii::iequals(scheme, "wss")) {
    t.secure = true;
  } else if (!ascii::iequals(scheme, "ws")) {
    return fail("unsupported scheme \"" + scheme + "\" (expected ws or wss)");
  }
  switch (u.host_type()) {
    case urls::host_type::ipv4:
      t.host = std::string(u.encoded_host());
      t.host_is_ip = true;
      break;
    case urls::host_type::ipv6:
      t.host = u.host_address();
      t.host_is_ip = true;
      break;
    case urls::host_type::name:
      t.host = u.host();
      break;
    default:
      return fail("no host");
  }
  if (t.host.empty()) return fail("no host");
  const char* default_port = t.secure ? "443" : "80";
  std::string port = u.has_port() ? std::string(u.port()) : std::string();
  if (port.empty()) {
    port = default_port;
  } else {
    unsigned long n = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || n > 65535) return fail("invalid port");
      n = n * 10 + static_cast<unsigned long>(c - '0');
    }
    if (n == 0 || n > 65535) return fail("invalid port");
    port = std::to_string(n);
  }
  t.port = port;
  t.host_header = std::string(u.encoded_host());
  if (port != default_port) t.host_header += ":" + port;
  t.path = std::string(u.encoded_path());
  if (t.path.empty()) t.path = "/";
  if (u.has_query()) t.path += "?" + std::string(u.encoded_query());
  t.display = (t.secure ? "wss://" : "ws://") + std::string(u.encoded_host());
  if (u.has_port()) t.display += ":" + port;
  t.display += u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
  // A path segment that reads as a token is not shown.
  t.display = held::shown_url(t.display);
  return t;
}

bool valid_close_code(std::uint16_t c) {
  return (c >= 1000 && c <= 1003) || (c >= 1007 && c <= 1014) || (c >= 3000 && c <= 4999);
}

bool is_tls_error(const error_code& ec) {
  return ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category();
}

std::string body_excerpt(std::string_view body) {
  // The first line, short: enough to see "rate limited" or "auth required".
  auto nl = body.find_first_of("\r\n");
  std::string_view line = body.substr(0, nl);
  if (line.size() > 200) line = line.substr(0, 200);
  std::string out;
  for (char c : line) out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------

struct WebSocket::Impl {
  Impl(asio::any_io_executor executor, std::string raw_url, std::string shown,
       std::unique_ptr<detail::Transport> transport, const ConnectOptions& options)
      : ex(executor),
        url(std::move(raw_url)),
        display(std::move(shown)),
        max_queued(std::max<std::size_t>(1, options.max_queued_messages)),
        max_message(options.max_message_bytes),
        stream(detail::make_stream(executor, std::move(transport))),
        data_slots(max_queued) {
    auto [tx, rx] = async::unbounded<Item>();
    inbox_tx = std::move(tx);
    inbox_rx = std::move(rx);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void kill() { detail::transport_of(*stream).close(); }

  // A data message carries the slot it holds until next() hands it out.
  void push(vorn::Result<Message, WsError> item, async::SemaphorePermit slot = {}) {
    (void)inbox_tx.send(Item(std::move(item), std::move(slot)));
  }

  // The peer's close frame as an event, once. Usually the control callback
  // delivers it; when our own close() read the frame, Beast does not call
  // the callback.
  void deliver_peer_close() {
    if (close_seen) return;
    close_seen = true;
    open = false;
    auto cr = detail::peer_close(*stream);
    push(Close{cr.code == 0 ? close_no_status : cr.code, std::move(cr.reason)});
  }

  WsError closed_error() const {
    if (teardown_cause) return *teardown_cause;
    return make_error(ErrorKind::Closed, "the connection is closed", display);
  }

  void teardown(WsError cause) {
    if (torn_down) return;
    torn_down = true;
    open = false;
    teardown_cause = std::move(cause);
    stop_send_watch();
    kill();
    // A reader waiting for room stops waiting.
    data_slots.close();
  }

  WsError map_error(const error_code& ec, std::string_view doing) const {
    if (torn_down && teardown_cause) return *teardown_cause;
    if (ec == websocket::error::closed) return make_error(ErrorKind::Closed, "the connection is closed", display);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream) {
      return make_error(ErrorKind::Closed, "the peer closed the connection without a close frame", display);
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return make_error(ErrorKind::Protocol, "incoming message exceeds " + std::to_string(max_message) + " bytes",
                        display);
    }
    if (ec == websocket::condition::protocol_violation) {
      return make_error(ErrorKind::Protocol, std::string(doing) + ": " + ec.message(), display);
    }
    if (ec == beast::error::timeout) {
      return make_error(ErrorKind::Timeout, "the closing handshake timed out", display);
    }
    if (is_tls_error(ec)) return make_error(ErrorKind::Tls, std::string(doing) + ": " + ec.message(), display);
    return make_error(ErrorKind::Io, std::string(doing) + ": " + ec.message(), display);
  }

  asio::any_io_executor ex;
  std::string url;
  std::string display;
  std::size_t max_queued;
  std::size_t max_message;
  detail::StreamPtr stream;

  bool open = false;
  bool torn_down = false;
  bool close_sent = false;
  bool close_seen = false;
  bool end_delivered = false;
  bool reader_done = false;
  std::optional<WsError> teardown_cause;

  struct Item {
    Item(vorn::Result<Message, WsError> m, async::SemaphorePermit s) : message(std::move(m)), slot(std::move(s)) {}
    vorn::Result<Message, WsError> message;
    async::SemaphorePermit slot;
  };
  async::UnboundedSender<Item> inbox_tx;
  async::Receiver<Item> inbox_rx;
  // One per data message read ahead of next().
  async::Semaphore data_slots;
  bool next_waiting = false;

  // Sends go out one after another, in the order they asked.
  async::Semaphore write_lock{1};

  // One timer watches the sends' limits. It is set for the running send's
  // limit and left alone when that send ends in time: a stream of small
  // frames (speech, 50 a second) sets no timer per frame. When it fires it
  // tears the connection down for a send past its limit, moves on to the
  // limit of the send running then, or stops when none runs.
  asio::steady_timer send_watch{ex};
  std::optional<asio::steady_timer::time_point> send_watch_at;
  std::uint64_t sends = 0;  // the number of the latest send
  bool send_running = false;
  asio::steady_timer::time_point send_due;
  std::uint64_t send_late = 0;  // the send the watch found past its limit

  void stop_send_watch() {
    send_watch_at.reset();
    send_watch.cancel();
  }
};

namespace {

using Impl = WebSocket::Impl;

// Arms a timer that tears the connection down if `limit` passes before
// finish(); zero means no limit.
class Deadline {
 public:
  Deadline(const std::shared_ptr<Impl>& self, Duration limit, std::string what)
      : timer_(self->ex), state_(std::make_shared<State>()) {
    if (limit.count() <= 0) return;
    timer_.expires_after(limit);
    timer_.async_wait([self, state = state_, what = std::move(what)](const error_code& ec) {
      if (ec || state->done) return;
      state->fired = true;
      self->teardown(
          make_error(ErrorKind::Closed, "the connection was closed after " + what + " timed out", self->display));
    });
  }
  ~Deadline() { finish(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void finish() {
    if (state_->done) return;
    state_->done = true;
    timer_.cancel();
  }
  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool done = false;
    bool fired = false;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

void arm_send_watch(const std::shared_ptr<Impl>& self, asio::steady_timer::time_point at) {
  self->send_watch_at = at;
  self->send_watch.expires_at(at);  // a wait set before ends as cancelled
  self->send_watch.async_wait([weak = std::weak_ptr<Impl>(self)](const error_code& ec) {
    auto s = weak.lock();
    if (ec || !s || s->torn_down) return;
    s->send_watch_at.reset();
    if (!s->send_running) return;
    if (asio::steady_timer::clock_type::now() < s->send_due) {
      arm_send_watch(s, s->send_due);
      return;
    }
    s->send_late = s->sends;
    s->teardown(make_error(ErrorKind::Closed, "the connection was closed after a send timed out", s->display));
  });
}

// A send's limit on the connection's send watch; zero means no limit. Sends
// run one at a time, under the write lock.
class SendDeadline {
 public:
  SendDeadline(const std::shared_ptr<Impl>& self, Duration limit) : self_(self), number_(++self->sends) {
    if (limit.count() <= 0) return;
    self->send_running = true;
    self->send_due = asio::steady_timer::clock_type::now() + limit;
    if (!self->send_watch_at || *self->send_watch_at > self->send_due) arm_send_watch(self, self->send_due);
  }
  ~SendDeadline() { finish(); }
  SendDeadline(const SendDeadline&) = delete;
  SendDeadline& operator=(const SendDeadline&) = delete;

  void finish() {
    if (done_) return;
    done_ = true;
    self_->send_running = false;
    // Past the connection's end no send follows: nothing is left to watch
    // and the timer must not hold the executor's work.
    if (self_->reader_done) self_->stop_send_watch();
  }
  bool fired() const { return self_->send_late == number_; }

 private:
  std::shared_ptr<Impl> self_;
  std::uint64_t number_;
  bool done_ = false;
};

WsError timeout_error(const Impl& self, const std::string& what, Duration limit) {
  return make_error(ErrorKind::Timeout, what + " timed out after " + async::format_duration(limit), self.display);
}

// TCP, TLS and the upgrade, under one deadline.
asio::awaitable<std::optional<WsError>> establish(std::shared_ptr<Impl> self, Target t, ConnectOptions options) {
  Deadline deadline(self, options.connect_timeout, "connecting");
  auto timed_out = [&]() -> std::optional<WsError> {
    if (!deadline.fired()) return std::nullopt;
    return timeout_error(*self, "connecting to " + self->display, options.connect_timeout);
  };
  detail::WsStream& stream = *self->stream;

  // Named: GCC 12 copies an aggregate temporary inside a co_await
  // expression into the frame bit by bit, and frees it twice.
  detail::Endpoint endpoint{t.host, t.host_is_ip, t.port, self->display};
  auto err = co_await detail::transport_of(stream).connect(std::move(endpoint));
  if (auto e = timed_out()) co_return e;
  if (err) co_return err;

  detail::configure(stream, detail::StreamSettings{options.headers, options.user_agent, options.max_message_bytes});
  detail::UpgradeAnswer answer;
  const error_code ec = co_await detail::handshake(stream, t.host_header, t.path, answer);
  if (auto e = timed_out()) co_return e;
  if (ec == websocket::error::upgrade_declined) {
    WsError e = make_error(ErrorKind::UpgradeRefused, {}, self->display);
    e.status = answer.status;
    e.headers = std::move(answer.headers);
    e.body = std::move(answer.body);
    co_return e;
  }
  if (ec) {
    if (is_tls_error(ec)) co_return make_error(ErrorKind::Tls, ec.message(), self->display);
    if (ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) {
      co_return make_error(ErrorKind::Handshake, "the server closed the connection during the upgrade", self->display);
    }
    co_return make_error(ErrorKind::Handshake, ec.message(), self->display);
  }
  deadline.finish();

  detail::set_close_timeout(stream, options.close_timeout);
  Impl* impl = self.get();
  detail::set_control_callback(stream, [impl](detail::ControlKind kind, std::string_view payload) {
    switch (kind) {
      case detail::ControlKind::Ping:
        impl->push(Ping{std::string(payload)});
        break;
      case detail::ControlKind::Pong:
        impl->push(Pong{std::string(payload)});
        break;
      case detail::ControlKind::Close:
        // Delivered now: the reply and the teardown may still take a while
        // on a TLS link.
        impl->deliver_peer_close();
        break;
    }
  });
  self->open = true;
  co_return std::nullopt;
}

// Keeps reading frames for the life of the connection, so control frames are
// seen (and pings answered) while the caller does something else.
asio::awaitable<void> run_reader(std::shared_ptr<Impl> self) {
  for (;;) {
    auto slot = co_await self->data_slots.acquire();
    if (!slot || self->torn_down) break;
    std::string data;
    bool text = false;
    const error_code ec = co_await detail::read_message(*self->stream, data, text);
    if (!ec) {
      if (text) {
        self->push(Text{std::move(data)}, std::move(*slot));
      } else {
        self->push(Binary{std::move(data)}, std::move(*slot));
      }
      continue;
    }
    self->open = false;
    if (ec == websocket::error::closed) {
      self->deliver_peer_close();
    } else if (!self->close_seen) {
      self->push(std::unexpected(self->map_error(ec, "reading")));
    }
    self->reader_done = true;
    if (!self->send_running) self->stop_send_watch();
    co_return;
  }
  // Torn down while waiting for room: tell next() why the stream ended.
  if (!self->close_seen) self->push(std::unexpected(self->closed_error()));
  self->reader_done = true;
  if (!self->send_running) self->stop_send_watch();
}

// Our coroutines report cancellation as a value instead of letting Asio
// throw at the next co_await. The setting belongs to the caller's whole
// coroutine chain, so it is restored on the way out.
template <class T>
asio::awaitable<T> guarded(asio::awaitable<T> inner) {
  const bool throw_before = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T result = co_await std::move(inner);
  co_await asio::this_coro::throw_if_cancelled(throw_before);
  co_return result;
}

enum class FrameKind { Text, Binary, Ping };

asio::awaitable<bool> cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

asio::awaitable<vorn::Result<void, WsError>> send_frame(std::shared_ptr<Impl> self, FrameKind kind, std::string data,
                                                        Duration timeout) {
  if (kind == FrameKind::Ping && data.size() > 125) {
    co_return std::unexpected(make_error(ErrorKind::InvalidRequest, "ping payload exceeds 125 bytes", self->display));
  }
  if (!self->open) co_return std::unexpected(self->closed_error());
  // Most sends find the writer free (a stream of frames, one every 20 ms):
  // taken at once, with no wait set up.
  auto hold = self->write_lock.try_acquire();
  if (!hold && hold.error() == async::AcquireError::NoPermit) hold = co_await self->write_lock.acquire();
  if (!hold) co_return std::unexpected(make_error(ErrorKind::Cancelled, "send cancelled", self->display));
  if (!self->open) co_return std::unexpected(self->closed_error());

  error_code ec;
  bool fired = false;
  {
    SendDeadline deadline(self, timeout);
    // Not a ?: of two co_awaits: GCC 12 runs the wrong branch.
    if (kind == FrameKind::Ping) {
      ec = co_await detail::write_ping(*self->stream, data);
    } else {
      ec = co_await detail::write_message(*self->stream, kind == FrameKind::Text, data);
    }
    deadline.finish();
    fired = deadline.fired();
  }
  if (fired) co_return std::unexpected(timeout_error(*self, "sending a frame", timeout));
  if (!ec) co_return vorn::Result<void, WsError>{};
  if (co_await cancelled()) {
    self->teardown(make_error(ErrorKind::Closed, "the connection was closed after a cancelled send", self->display));
    co_return std::unexpected(make_error(ErrorKind::Cancelled, "send cancelled", self->display));
  }
  WsError err = self->map_error(ec, "sending");
  // A failed write leaves a half-sent frame: the stream cannot go on. A
  // closed stream (closing handshake under way) is left to finish.
  if (ec != websocket::error::closed) self->teardown(err);
  co_return std::unexpected(std::move(err));
}

// The next message without waiting: nullopt while nothing has arrived and
// the stream goes on.
std::optional<vorn::Result<Message, WsError>> try_next(Impl& self) {
  auto item = self.inbox_rx.try_recv();
  if (item) {
    auto& m = item->message;
    if (!m || std::holds_alternative<Close>(*m)) self.end_delivered = true;
    // The data slot goes back with the item.
    return std::move(m);
  }
  if (self.end_delivered || self.reader_done) return std::unexpected(self.closed_error());
  return std::nullopt;
}

// next() as a receiving end of platform/async.
struct Incoming {
  Impl* impl;
  vorn::Result<vorn::Result<Message, WsError>, async::RecvError> try_recv() {
    auto m = try_next(*impl);
    if (!m) return std::unexpected(async::RecvError(async::RecvError::Empty));
    return std::move(*m);
  }
  void watch(async::detail::WaitNode& n) { impl->inbox_rx.watch(n); }
  void unwatch(async::detail::WaitNode& n) { impl->inbox_rx.unwatch(n); }
};

asio::awaitable<vorn::Result<Message, WsError>> next_message(std::shared_ptr<Impl> self) {
  if (self->next_waiting) {
    co_return std::unexpected(
        make_error(ErrorKind::InvalidRequest, "next() is already waiting on this connection", self->display));
  }
  self->next_waiting = true;
  Incoming in{self.get()};
  auto r = co_await async::detail::receive(in);
  self->next_waiting = false;
  // Abandoned (raced against something else): the inbox is left untouched.
  if (!r) co_return std::unexpected(make_error(ErrorKind::Cancelled, "receive cancelled", self->display));
  co_return std::move(*r);
}

// The select input behind WebSocket::incoming(); it keeps the connection
// alive while it exists.
class IncomingBranch final : public async::detail::BranchCore {
 public:
  using value_type = vorn::Result<Message, WsError>;
  explicit IncomingBranch(std::shared_ptr<Impl> impl) : impl_(std::move(impl)), in_{impl_.get()} {}
  IncomingBranch(IncomingBranch&& o) noexcept
      : impl_(std::move(o.impl_)), in_{impl_.get()}, value_(std::move(o.value_)) {}
  async::detail::PollState poll() override {
    auto m = try_next(*impl_);
    if (!m) return async::detail::PollState::Pending;
    value_.emplace(std::move(*m));
    return async::detail::PollState::Ready;
  }
  void arm(async::detail::Waiter& w) override {
    node_.waiter = &w;
    in_.watch(node_);
  }
  void disarm() override { in_.unwatch(node_); }
  value_type take() { return std::move(*value_); }

 private:
  std::shared_ptr<Impl> impl_;
  Incoming in_;
  async::detail::WaitNode node_;
  std::optional<value_type> value_;
};

// Why a close frame with this code and reason may not be sent, if it may not.
std::optional<WsError> close_request_error(std::uint16_t code, const std::string& reason, const std::string& display) {
  if (code == close_no_status) {
    if (!reason.empty()) return make_error(ErrorKind::InvalidRequest, "a close reason needs a close code", display);
  } else if (!valid_close_code(code)) {
    return make_error(ErrorKind::InvalidRequest, "invalid close code " + std::to_string(code), display);
  }
  if (reason.size() > 123) return make_error(ErrorKind::InvalidRequest, "close reason exceeds 123 bytes", display);
  return std::nullopt;
}

asio::awaitable<vorn::Result<void, WsError>> close_connection(std::shared_ptr<Impl> self, std::uint16_t code,
                                                              std::string reason, Duration timeout) {
  if (auto refused = close_request_error(code, reason, self->display)) co_return std::unexpected(std::move(*refused));
  if (!self->open || self->close_sent) co_return vorn::Result<void, WsError>{};
  auto hold = co_await self->write_lock.acquire();
  if (!hold) co_return std::unexpected(make_error(ErrorKind::Cancelled, "close cancelled", self->display));
  if (!self->open || self->close_sent) co_return vorn::Result<void, WsError>{};
  self->close_sent = true;

  error_code ec;
  bool fired = false;
  {
    Deadline deadline(self, timeout, "the closing handshake");
    ec = co_await detail::write_close(*self->stream, code, reason);
    deadline.finish();
    fired = deadline.fired();
  }
  self->open = false;
  if (fired) co_return std::unexpected(timeout_error(*self, "closing the connection", timeout));
  // The peer hanging up instead of answering still leaves it closed.
  if (!ec) {
    self->deliver_peer_close();
    co_return vorn::Result<void, WsError>{};
  }
  if (ec == websocket::error::closed || ec == asio::error::eof || ec == ssl::error::stream_truncated) {
    co_return vorn::Result<void, WsError>{};
  }
  if (co_await cancelled()) {
    self->teardown(make_error(ErrorKind::Closed, "the connection was closed after a cancelled close", self->display));
    co_return std::unexpected(make_error(ErrorKind::Cancelled, "close cancelled", self->display));
  }
  WsError err = self->map_error(ec, "closing");
  self->teardown(err);
  co_return std::unexpected(std::move(err));
}

// Our close frame, then the connection dropped once it is out. The closing
// handshake runs on by itself until the teardown ends it; `self` keeps the
// stream alive for it.
asio::awaitable<vorn::Result<void, WsError>> close_unanswered(std::shared_ptr<Impl> self, std::uint16_t code,
                                                              std::string reason, Duration timeout) {
  if (auto refused = close_request_error(code, reason, self->display)) co_return std::unexpected(std::move(*refused));
  if (!self->open || self->close_sent) {
    self->teardown(make_error(ErrorKind::Closed, "the connection is closed", self->display));
    co_return vorn::Result<void, WsError>{};
  }
  // The limit covers the wait for a send before ours as well: a frame
  // stuck behind one that cannot leave cannot leave either.
  Deadline deadline(self, timeout, "the close frame");
  auto hold = co_await self->write_lock.acquire();
  if (!hold) co_return std::unexpected(make_error(ErrorKind::Cancelled, "close cancelled", self->display));
  if (deadline.fired()) co_return std::unexpected(timeout_error(*self, "sending the close frame", timeout));
  if (!self->open || self->close_sent) {
    self->teardown(make_error(ErrorKind::Closed, "the connection is closed", self->display));
    co_return vorn::Result<void, WsError>{};
  }
  self->close_sent = true;

  // Whichever comes first: the frame written, or the closing handshake over
  // (it ends early when the connection fails before the frame goes out).
  auto [tx, rx] = async::oneshot<error_code>();
  auto first = std::make_shared<async::OneShotSender<error_code>>(std::move(tx));
  detail::watch_close_frame(*self->stream, [first](error_code ec) { (void)first->send(ec); });
  asio::co_spawn(
      self->ex,
      [](std::shared_ptr<Impl> s, std::uint16_t c, std::string r,
         std::shared_ptr<async::OneShotSender<error_code>> f) -> asio::awaitable<void> {
        const error_code ec = co_await detail::write_close(*s->stream, c, r);
        (void)f->send(ec);
      }(self, code, std::move(reason), first),
      asio::detached);
  auto written = co_await rx.recv();
  deadline.finish();
  const bool fired = deadline.fired();
  self->open = false;
  self->teardown(make_error(ErrorKind::Closed, "the connection was closed after our close frame", self->display));
  if (fired) co_return std::unexpected(timeout_error(*self, "sending the close frame", timeout));
  if (!written) co_return std::unexpected(make_error(ErrorKind::Cancelled, "close cancelled", self->display));
  const error_code ec = *written;
  if (!ec || ec == websocket::error::closed) co_return vorn::Result<void, WsError>{};
  co_return std::unexpected(make_error(ErrorKind::Io, "writing the close frame: " + ec.message(), self->display));
}

asio::awaitable<vorn::Result<std::shared_ptr<Impl>, WsError>> open_connection(std::string url, ConnectOptions options) {
  auto target = parse_target(url);
  if (!target) co_return std::unexpected(std::move(target.error()));
  // The request line leaves the process as a frame does: of the secrets
  // held, only the URL's own credentials may go to its origin.
  const std::vector<held::SecretId> own = held::url_allowance(url);
  if (held::holds_secret(target->path, own) || held::holds_secret(target->host_header, own)) {
    co_return std::unexpected(make_error(ErrorKind::InvalidRequest,
                                         "the request line holds one of this run's secrets; nothing was sent",
                                         held::shown_url(url)));
  }
  for (const auto& h : options.headers) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), ascii::is_token_char)) {
      co_return std::unexpected(make_error(ErrorKind::InvalidRequest, "invalid request header name", target->display));
    }
    if (h.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      // Never echo the value: it may be a credential.
      co_return std::unexpected(make_error(
          ErrorKind::InvalidRequest, "request header " + h.name + " contains a line break or NUL", target->display));
    }
  }
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<detail::Transport> transport;
  if (target->secure) {
    auto tls = detail::make_tls_transport(ex, options.ca_file, target->display);
    if (!tls) co_return std::unexpected(std::move(tls.error()));
    transport = std::move(*tls);
  } else {
    transport = detail::make_tcp_transport(ex);
  }
  auto impl = std::make_shared<Impl>(ex, url, target->display, std::move(transport), options);
  if (auto err = co_await establish(impl, *target, options)) {
    impl->teardown(*err);
    co_return std::unexpected(std::move(*err));
  }
  asio::co_spawn(ex, run_reader(impl), asio::detached);
  co_return impl;
}

asio::awaitable<vorn::Result<void, WsError>> not_connected() {
  co_return std::unexpected(make_error(ErrorKind::Closed, "not connected"));
}

// No frame carries a secret the process holds, in any form: a relay
// frame (a REQ's or COUNT's filter, an event) that would is not sent.
asio::awaitable<vorn::Result<void, WsError>> carries_held_secret() {
  co_return std::unexpected(
      make_error(ErrorKind::InvalidRequest, "the frame holds one of this run's secrets; nothing was sent"));
}

asio::awaitable<vorn::Result<Message, WsError>> not_connected_message() {
  co_return std::unexpected(make_error(ErrorKind::Closed, "not connected"));
}

// The one gate of every data frame: nothing here sends around it.
asio::awaitable<vorn::Result<void, WsError>> send_gated(const std::shared_ptr<Impl>& impl, FrameKind kind,
                                                        std::string data, std::span<const held::SecretId> allowed,
                                                        WebSocket::Duration timeout) {
  if (!impl) return not_connected();
  if (held::holds_secret(data, allowed)) return carries_held_secret();
  return guarded(send_frame(impl, kind, std::move(data), timeout));
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidUrl:
      return "invalid_url";
    case ErrorKind::InvalidRequest:
      return "invalid_request";
    case ErrorKind::Connect:
      return "connect";
    case ErrorKind::Tls:
      return "tls";
    case ErrorKind::Timeout:
      return "timeout";
    case ErrorKind::UpgradeRefused:
      return "upgrade_refused";
    case ErrorKind::Handshake:
      return "handshake";
    case ErrorKind::Closed:
      return "closed";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Io:
      return "io";
    case ErrorKind::Cancelled:
      return "cancelled";
  }
  return "io";
}

std::string WsError::message() const {
  const std::string at = url.empty() ? std::string() : " (" + url + ")";
  switch (kind) {
    case ErrorKind::InvalidUrl:
      return "invalid WebSocket URL" + (url.empty() ? std::string() : " \"" + url + "\"") + ": " + detail;
    case ErrorKind::Connect:
      return "could not connect to " + (url.empty() ? std::string("server") : url) + ": " + detail;
    case ErrorKind::Tls:
      return "TLS error with " + (url.empty() ? std::string("server") : url) + ": " + detail;
    case ErrorKind::UpgradeRefused: {
      std::string m = "server refused the WebSocket upgrade with HTTP " + std::to_string(status) + at;
      if (const std::string b = body_excerpt(body); !b.empty()) m += ": " + b;
      return m;
    }
    case ErrorKind::Handshake:
      return "WebSocket upgrade failed" + at + ": " + detail;
    case ErrorKind::Protocol:
      return "WebSocket protocol error" + at + ": " + detail;
    case ErrorKind::Io:
      return "WebSocket I/O error" + at + ": " + detail;
    case ErrorKind::InvalidRequest:
    case ErrorKind::Timeout:
    case ErrorKind::Closed:
    case ErrorKind::Cancelled:
      return detail;
  }
  return detail;
}

WebSocket::WebSocket() = default;
WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    abort();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

WebSocket::~WebSocket() { abort(); }

asio::awaitable<vorn::Result<WebSocket, WsError>> WebSocket::connect(std::string url, ConnectOptions options) {
  auto impl = co_await guarded(open_connection(std::move(url), std::move(options)));
  if (!impl) co_return std::unexpected(std::move(impl.error()));
  co_return WebSocket(std::move(*impl));
}

asio::awaitable<vorn::Result<void, WsError>> WebSocket::send_text(std::string data, Duration timeout) {
  return send_gated(impl_, FrameKind::Text, std::move(data), {}, timeout);
}

asio::awaitable<vorn::Result<void, WsError>> WebSocket::send_text(std::string data, std::vector<held::SecretId> allowed,
                                                                  Duration timeout) {
  return send_gated(impl_, FrameKind::Text, std::move(data), allowed, timeout);
}

asio::awaitable<vorn::Result<void, WsError>> WebSocket::send_binary(std::string data, Duration timeout) {
  return send_gated(impl_, FrameKind::Binary, std::move(data), {}, timeout);
}

asio::awaitable<vorn::Result<void, WsError>> WebSocket::ping(std::string payload, Duration timeout) {
  if (!impl_) return not_connected();
  return guarded(send_frame(impl_, FrameKind::Ping, std::move(payload), timeout));
}

asio::awaitable<vorn::Result<Message, WsError>> WebSocket::next() {
  if (!impl_) return not_connected_message();
  return guarded(next_message(impl_));
}

async::Branch<vorn::Result<Message, WsError>> WebSocket::incoming() {
  if (!impl_) return async::AwaitBranch<vorn::Result<Message, WsError>>(not_connected_message());
  return IncomingBranch(impl_);
}

std::optional<vorn::Result<Message, WsError>> WebSocket::try_next() {
  if (!impl_ || impl_->next_waiting) return std::nullopt;
  return vorn::platform::ws::try_next(*impl_);
}

asio::awaitable<vorn::Result<void, WsError>> WebSocket::close(std::uint16_t code, std::string reason,
                                                              Duration timeout) {
  if (!impl_) return not_connected();
  return guarded(close_connection(impl_, code, std::move(reason), timeout));
}

asio::awaitable<vorn::Result<void, WsError>> WebSocket::close_without_reply(std::uint16_t code, std::string reason,
                                                                            Duration timeout) {
  if (!impl_) return not_connected();
  return guarded(close_unanswered(impl_, code, std::move(reason), timeout));
}

void WebSocket::abort() {
  if (!impl_ || impl_->torn_down) return;
  impl_->teardown(make_error(ErrorKind::Closed, "the connection was aborted", impl_->display));
}

bool WebSocket::is_open() const { return impl_ && impl_->open; }

const std::string& WebSocket::url() const {
  static const std::string none;
  return impl_ ? impl_->url : none;
}

}  // namespace vorn::platform::ws
