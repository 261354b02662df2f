#pragma once
// Internal to platform/ws: the byte stream under the WebSocket, with TCP and
// TLS behind one type. Beast's WebSocket code is instantiated once, for
// AnyStream, instead of once per transport; it is the bulk of the build time.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include "platform/result/result.hpp"
#include "platform/ws/ws.hpp"

namespace vorn::platform::ws::detail {

using error_code = boost::system::error_code;
using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;
// Gathered writes: a write may send less than it is given, so a longer
// sequence is cut to its first pieces.
using WriteBuffers = std::array<boost::asio::const_buffer, 8>;

struct Endpoint {
  std::string host;  // no brackets
  bool host_is_ip = false;
  std::string port;
  std::string display;  // for messages
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Resolves, connects and (for TLS) shakes hands, verifying the
  // certificate for `host`.
  virtual boost::asio::awaitable<std::optional<WsError>> connect(Endpoint endpoint) = 0;
  virtual void read_some(boost::asio::mutable_buffer buffer, IoHandler handler) = 0;
  virtual void write_some(WriteBuffers buffers, IoHandler handler) = 0;
  // The end of a connection after the closing handshake.
  virtual void teardown(boost::beast::role_type role, DoneHandler handler) = 0;
  // Closes the socket and stops a pending name lookup: every pending
  // operation ends at once.
  virtual void close() = 0;
};

std::unique_ptr<Transport> make_tcp_transport(const boost::asio::any_io_executor& ex);
// Trusts `ca_file` when not empty, else the system store.
[[nodiscard]] vorn::Result<std::unique_ptr<Transport>, WsError> make_tls_transport(
    const boost::asio::any_io_executor& ex, const std::string& ca_file, const std::string& display);

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  AnyStream(executor_type ex, std::unique_ptr<Transport> transport)
      : ex_(std::move(ex)), transport_(std::move(transport)) {}

  executor_type get_executor() noexcept { return ex_; }
  Transport& transport() { return *transport_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (boost::asio::mutable_buffer b(*it); b.size() != 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, Transport* t, boost::asio::mutable_buffer b) { t->read_some(b, std::move(handler)); }, token,
        transport_.get(), first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    WriteBuffers gathered{};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < gathered.size(); ++it) {
      if (boost::asio::const_buffer b(*it); b.size() != 0) gathered[n++] = b;
    }
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [](auto handler, AnyStream* s, WriteBuffers b) { s->start_write(std::move(handler), b); }, token, this,
        gathered);
  }

  // The next close frame written through this stream: `done` is told once
  // its last byte has gone out, or why it could not be written. Beast's
  // close does not return before the peer's close has come back; this lets
  // a caller leave as soon as its own close is out.
  void watch_close_frame(std::function<void(error_code)> done) {
    close_watch_ = std::move(done);
    close_left_ = 0;
  }

  // Beast's customisation points, found by argument-dependent lookup.
  friend void teardown(boost::beast::role_type, AnyStream& s, error_code& ec) {
    s.transport_->close();
    ec = {};
  }
  template <class Handler>
  friend void async_teardown(boost::beast::role_type role, AnyStream& s, Handler&& handler) {
    s.transport_->teardown(role, DoneHandler(std::forward<Handler>(handler)));
  }
  friend void beast_close_socket(AnyStream& s) { s.transport_->close(); }

 private:
  template <class Handler>
  void start_write(Handler handler, WriteBuffers b) {
    // Beast writes a close frame on its own, all at once: the first write
    // of it begins with FIN and the close opcode and holds the whole frame.
    if (close_watch_ && close_left_ == 0 && b[0].size() > 0 &&
        *static_cast<const unsigned char*>(b[0].data()) == 0x88) {
      for (const auto& piece : b) close_left_ += piece.size();
    }
    if (close_left_ == 0) {
      transport_->write_some(b, std::move(handler));
      return;
    }
    // This one write is watched: the wrapper keeps the handler's executor
    // (its cancellation goes by the teardown anyway).
    auto ex = boost::asio::get_associated_executor(handler, ex_);
    transport_->write_some(b, IoHandler(boost::asio::bind_executor(
                                  ex, [this, h = std::move(handler)](error_code ec, std::size_t n) mutable {
                                    close_written(ec, n);
                                    std::move(h)(ec, n);
                                  })));
  }

  void close_written(error_code ec, std::size_t n) {
    close_left_ -= std::min(close_left_, n);
    if (!ec && close_left_ > 0) return;
    close_left_ = 0;
    if (auto done = std::exchange(close_watch_, nullptr)) done(ec);
  }

  executor_type ex_;
  std::unique_ptr<Transport> transport_;
  std::function<void(error_code)> close_watch_;
  std::size_t close_left_ = 0;
};

}  // namespace vorn::platform::ws::detail
