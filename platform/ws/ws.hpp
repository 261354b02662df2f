#pragma once
// WebSocket client (ws:// and wss://) on Boost.Beast, for coroutines.
//
// A WebSocket owns one connection. All its operations must run on one
// executor: the one that was current in `connect` (an io_context run by one
// thread, or a strand). A reader inside the object keeps reading frames as
// they come, so pings and pongs are seen when they arrive, pings are
// answered at once, and `next()` may be abandoned (cancelled, or raced
// against a timer or a queue) without losing a message. Sends may overlap:
// they go out one after another in call order.
//
// Time-outs end the connection: a frame cut off half way cannot be resumed,
// so after any Timeout the socket is closed and `is_open()` is false. The
// same holds when a send or close is cancelled from outside.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/held/finder.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::async {
template <class R>
class Branch;
}

namespace vorn::platform::ws {

struct Text {
  std::string data;
  bool operator==(const Text&) const = default;
};
struct Binary {
  std::string data;
  bool operator==(const Binary&) const = default;
};
// Already answered with a pong carrying the same payload.
struct Ping {
  std::string payload;
  bool operator==(const Ping&) const = default;
};
struct Pong {
  std::string payload;
  bool operator==(const Pong&) const = default;
};
// The peer's close frame; the connection is finished once this is read.
struct Close {
  std::uint16_t code = 1005;  // close_no_status when the frame had no code
  std::string reason;
  bool operator==(const Close&) const = default;
};

using Message = std::variant<Text, Binary, Ping, Pong, Close>;

// The code reported for a close frame without a status code, and accepted by
// close() to send a close frame without one (1005 never goes on the wire).
inline constexpr std::uint16_t close_no_status = 1005;

enum class ErrorKind {
  InvalidUrl,      // not ws:// or wss://, no host, bad port
  InvalidRequest,  // a header with a line break, a bad close code, misuse
  Connect,         // name resolution, TCP connect
  Tls,             // TLS handshake, certificate or host-name verification
  Timeout,
  UpgradeRefused,  // the server answered the upgrade with another status
  Handshake,       // the upgrade answer was not a valid WebSocket accept
  Closed,          // the connection is closed or was dropped without a close frame
  Protocol,        // the peer broke the protocol, or a message was too large
  Io,              // another read or write failure (reset, ...)
  Cancelled,       // the operation was cancelled from outside
};

struct Header {
  std::string name;
  std::string value;
};

struct WsError {
  ErrorKind kind = ErrorKind::Io;
  std::string detail;
  // The URL without query or user information (may be empty).
  std::string url;
  // For UpgradeRefused: the answer's status, headers and body (at most 64 KiB).
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // One line for the user; never contains request header values.
  std::string message() const;
};

std::string_view kind_name(ErrorKind kind);

struct ConnectOptions {
  // Not an aggregate on purpose: GCC 12 miscompiles an aggregate temporary
  // inside a co_await expression (`co_await connect(url, {})`), copying it
  // into the coroutine frame bit by bit and freeing its memory twice.
  ConnectOptions() = default;

  // Added to the upgrade request in this order (e.g. Authorization).
  std::vector<Header> headers;
  // Name resolution, TCP, TLS and the upgrade together; zero means no limit.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // A PEM file of trusted certificates used instead of the system store.
  std::string ca_file;
  // Larger incoming messages fail the connection with a Protocol error.
  std::size_t max_message_bytes = 16 * 1024 * 1024;
  // Data messages read ahead of next(); past this the reader waits.
  std::size_t max_queued_messages = 256;
  // Replaces Beast's default User-Agent when not empty.
  std::string user_agent;
  // Limit on the closing handshake when the peer starts it.
  std::chrono::milliseconds close_timeout{std::chrono::seconds(10)};
};

class WebSocket {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration default_send_timeout = std::chrono::seconds(10);

  // Opens the connection on the current executor.
  [[nodiscard]] static boost::asio::awaitable<vorn::Result<WebSocket, WsError>> connect(std::string url,
                                                                                        ConnectOptions options = {});

  // Not connected: every operation fails with Closed.
  WebSocket();
  // Tears the connection down (as abort()) if it is still open; must run on
  // the connection's executor.
  ~WebSocket();
  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // One frame each; a zero timeout means no limit. A frame that holds one of
  // the process's secrets is refused unsent, but those `allowed` for this
  // write alone (the relay's own URL credentials in its AUTH answer).
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, WsError>> send_text(std::string data,
                                                                              Duration timeout = default_send_timeout);
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, WsError>> send_text(std::string data,
                                                                              std::vector<held::SecretId> allowed,
                                                                              Duration timeout = default_send_timeout);
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, WsError>> send_binary(
      std::string data, Duration timeout = default_send_timeout);
  // Payload at most 125 bytes.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, WsError>> ping(std::string payload = {},
                                                                         Duration timeout = default_send_timeout);

  // The next frame or event, in arrival order. After a Close (or an error)
  // it fails with Closed. Only one next() may wait at a time.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<Message, WsError>> next();
  // next() as an input of async::select (platform/async/select.hpp): yields
  // what next() would. When the wait takes another input, the message stays
  // for the next call. Do not wait in next() at the same time.
  [[nodiscard]] async::Branch<vorn::Result<Message, WsError>> incoming();
  // What next() would give at once, if it has arrived; nothing while a
  // next() waits. Lets a reader take several messages per wake-up.
  [[nodiscard]] std::optional<vorn::Result<Message, WsError>> try_next();

  // Sends a close frame (code close_no_status: one without code or reason;
  // reason at most 123 bytes) and waits for the peer's, within `timeout`.
  // The peer's close frame is then also delivered by next(). Closing a
  // connection that is no longer open succeeds.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, WsError>> close(std::uint16_t code = 1000,
                                                                          std::string reason = {},
                                                                          Duration timeout = default_send_timeout);

  // Sends a close frame and, once it has been written out, drops the
  // connection without waiting for the peer's answer. Fails only when the
  // frame cannot be written within `timeout` (counted from the call, so the
  // wait behind an earlier send is part of it). A connection no longer open
  // is dropped and counts as closed.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<void, WsError>> close_without_reply(
      std::uint16_t code = 1000, std::string reason = {}, Duration timeout = default_send_timeout);

  // Drops the connection at once, without a close frame. Pending operations
  // end with Closed.
  void abort();

  bool is_open() const;
  // The URL given to connect.
  const std::string& url() const;

  struct Impl;

 private:
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace vorn::platform::ws
