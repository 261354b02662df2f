/*
 * Serves scripted WebSocket behaviour, chosen by the request path, to clients under test. An
 * acceptor thread polls the listening socket and starts one thread per connection, which does the
 * TLS handshake if a context was given and then runs session() to its end with blocking calls.
 * Sessions report through note() into a log guarded by the mutex, and the test's thread reads it
 * with log() or wait_for(). Destruction stops the acceptor first, then wakes and joins the
 * sessions.
 */
#include "platform/testing/ws_server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <sys/socket.h>

#include "platform/async/asio.hpp"
#include "platform/testing/sockets.hpp"

namespace vorn::platform::testing {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// One body serves plain and TLS connections: next_layer() is the TCP socket or the TLS stream over
// it. The upgrade request is read here rather than by accept(), so that the path can refuse it and
// its headers can be kept.
template <class Ws>
void session(WsServer& server, Ws& ws) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::read(ws.next_layer(), buf, req, ec);
  if (ec) return;
  const std::string target(req.target());
  if (target.rfind("/refuse/", 0) == 0) {
    // The prefix is 8 characters long, so "/refuse/429" yields 429; what follows it must be a
    // number.
    const int status = std::stoi(target.substr(8));
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, "text/plain");
    if (status == 429) res.set(http::field::retry_after, "7");
    res.body() = status == 401 ? "auth required\nsecond line" : "rate limited: retry in 7s";
    res.prepare_payload();
    http::write(ws.next_layer(), res, ec);
    return;
  }
  std::string auth(req[http::field::authorization]);
  std::string xtest(req["X-Test"]);
  std::string agent(req[http::field::user_agent]);
  ws.accept(req, ec);
  if (ec) return;
  // Noted only after the upgrade succeeded, so a refused request leaves no "open:" entry.
  server.note("open:" + target);
  if (target == "/drop") {
    // Closes the TCP socket itself, so the client sees the connection end without a close frame.
    beast::get_lowest_layer(ws).close(ec);
    return;
  }
  // Unread data piles up in the receive buffer until the client's writes stall; the destructor's
  // stop flag ends the wait.
  if (target == "/noread") {
    while (!server.stopping()) std::this_thread::sleep_for(10ms);
    return;
  }
  if (target == "/mute") {
    // Below the WebSocket layer, so nothing answers the client's close.
    char bytes[512];
    for (;;) {
      const std::size_t n = ws.next_layer().read_some(asio::buffer(bytes), ec);
      if (ec) break;
      // 0x88 is the first byte of a close frame: the final-fragment bit plus opcode 8.
      if (n > 0 && static_cast<unsigned char>(bytes[0]) == 0x88) server.note("close-frame");
    }
    server.note("dropped");
    return;
  }
  // An unset greeting tests false. The /drop, /noread and /mute paths have already returned, so
  // none of them gets one.
  if (server.greeting()) {
    for (const auto& frame : server.greeting()(target)) {
      ws.text(true);
      ws.write(asio::buffer(frame), ec);
      if (ec) return;
    }
  }
  if (target == "/record" || target.rfind("/huddle/", 0) == 0) {
    // Noted as it is read: a client that drops the connection once its close
    // is out leaves Beast's answer to it failing ("dropped", not "closed").
    ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) server.note("close-frame");
    });
    for (;;) {
      beast::flat_buffer in;
      ws.read(in, ec);
      if (ec) {
        server.note(ec == websocket::error::closed ? "closed" : "dropped");
        return;
      }
      // Text messages are read and passed over without a log entry.
      if (ws.got_text()) continue;
      static constexpr char kHex[] = "0123456789abcdef";
      std::string entry = "binary:";
      for (const unsigned char b : beast::buffers_to_string(in.data())) {
        // High half first: byte 0xaf gives 10 and 15, so "af".
        entry += kHex[b >> 4];
        entry += kHex[b & 15];
      }
      server.note(std::move(entry));
    }
  }
  std::vector<std::string> pongs;
  // Beast calls this from inside a read on this same thread, so the pongs need no lock. They are
  // seen only while the loop below is reading.
  ws.control_callback([&](websocket::frame_type kind, beast::string_view payload) {
    if (kind == websocket::frame_type::pong) pongs.emplace_back(payload);
    if (kind == websocket::frame_type::ping) server.note("ping:" + std::string(payload));
  });
  for (;;) {
    beast::flat_buffer in;
    ws.read(in, ec);
    if (ec == websocket::error::closed) {
      server.note("closed:" + std::to_string(ws.reason().code) + ":" +
                  std::string(ws.reason().reason.data(), ws.reason().reason.size()));
      return;
    }
    if (ec) {
      server.note("dropped");
      return;
    }
    const bool text = ws.got_text();
    const std::string msg = beast::buffers_to_string(in.data());
    // Write errors land in the shared ec, which is checked once after the whole command chain.
    auto reply = [&](const std::string& m, bool as_text = true) {
      ws.text(as_text);
      ws.write(asio::buffer(m), ec);
    };
    if (text && msg.rfind("close:", 0) == 0) {
      // close:<code>:<reason>
      const auto colon = msg.find(':', 6);
      websocket::close_reason cr;
      // In "close:4001:bye" the second colon is at 10, so the code is the 4 characters from 6 and
      // the reason starts at 11.
      cr.code = static_cast<std::uint16_t>(std::stoi(msg.substr(6, colon - 6)));
      cr.reason = msg.substr(colon + 1);
      ws.close(cr, ec);
      server.note("server-closed");
      return;
    } else if (text && msg.rfind("ping:", 0) == 0) {
      ws.ping(websocket::ping_data(msg.substr(5)), ec);
    } else if (text && msg == "pongs") {
      std::string all;
      for (const auto& p : pongs) all += (all.empty() ? "" : ",") + p;
      reply("pongs:" + all);
    } else if (text && msg == "headers") {
      reply(auth + "|" + xtest + "|" + agent);
    } else if (text && msg.rfind("big:", 0) == 0) {
      reply(std::string(std::stoul(msg.substr(4)), 'x'));
    } else if (text && msg.rfind("burst:", 0) == 0) {
      const int n = std::stoi(msg.substr(6));
      // "burst:3" sends m0, m1 and m2 as separate messages.
      for (int i = 0; i < n; ++i) reply("m" + std::to_string(i));
    } else {
      // Anything that is no command goes back with its own type; binary messages always end up
      // here.
      reply(msg, text);
    }
    if (ec) return;
  }
}

}  // namespace

// The socket listens before the constructor returns, so a client may connect at once. The thread
// starts in the body, not the initializer list, because it uses members declared after acceptor_.
// Ignoring SIGPIPE applies to the whole process.
WsServer::WsServer(ssl::context* tls, int rcvbuf) : tls_(tls), fd_(listen_socket(rcvbuf)) {
  ::signal(SIGPIPE, SIG_IGN);
  acceptor_ = std::thread([this] { accept_loop(); });
}

WsServer::~WsServer() {
  stop_ = true;
  // Once the acceptor is joined, sessions_ and open_fds_ can no longer grow.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Wakes sessions blocked on their sockets. The lock is released before the joins, since a
    // session ending may still need it in note().
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : sessions_) t.join();
  ::close(fd_);
}

std::uint16_t WsServer::port() const { return port_of(fd_); }

std::string WsServer::url(const std::string& path, const std::string& host) const {
  return std::string(tls_ ? "wss://" : "ws://") + host + ":" + std::to_string(port()) + path;
}

std::vector<std::string> WsServer::log() {
  std::lock_guard lock(mutex_);
  return log_;
}

std::string WsServer::wait_for(const std::string& prefix) {
  // 200 rounds of 10 ms make the 2 s. Each round searches a copy of the log from the start, so the
  // oldest match wins and sessions can add entries during the sleep.
  for (int i = 0; i < 200; ++i) {
    for (const auto& e : log())
      if (e.rfind(prefix, 0) == 0) return e;
    std::this_thread::sleep_for(10ms);
  }
  return "";
}

void WsServer::note(std::string entry) {
  std::lock_guard lock(mutex_);
  log_.push_back(std::move(entry));
}

void WsServer::accept_loop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit lets the loop notice the stop flag when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mutex_);
      open_fds_.push_back(fd);
    }
    // sessions_ needs no lock: only this thread touches it until the destructor has joined it.
    sessions_.emplace_back([this, fd] {
      asio::io_context ctx;
      // The socket takes over the descriptor and closes it when the session's thread ends.
      tcp::socket sock(ctx, tcp::v4(), fd);
      if (tls_ != nullptr) {
        websocket::stream<ssl::stream<tcp::socket>> ws(std::move(sock), *tls_);
        beast::error_code ec;
        ws.next_layer().handshake(ssl::stream_base::server, ec);
        // A failed TLS handshake ends the thread with nothing logged.
        if (!ec) session(*this, ws);
      } else {
        websocket::stream<tcp::socket> ws(std::move(sock));
        session(*this, ws);
      }
    });
  }
}

}  // namespace vorn::platform::testing
