/*
 * Carries the WebSocket's bytes over plain TCP or over TLS behind one interface. Both transports
 * share the steps for connecting a socket and for draining it at the end; TLS adds its handshake
 * and host name check after the connect, and its own shutdown before the drain. connect() has to
 * succeed before reads and writes make sense. teardown() is the orderly end and waits for the
 * peer, while close() cuts the socket off at once. The TLS factory prepares the certificate checks
 * before a transport exists, so a bad CA file fails without touching the network.
 */
#include "platform/ws/transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/async/asio.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::ws::detail {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using async::use_nothrow;

WsError make_error(ErrorKind kind, std::string detail, const std::string& url) {
  WsError e;
  e.kind = kind;
  e.detail = std::move(detail);
  e.url = url;
  return e;
}

// Resolves and connects `socket`; the resolver is reachable for close().
asio::awaitable<std::optional<WsError>> connect_socket(tcp::socket& socket, std::optional<tcp::resolver>& resolver,
                                                       const Endpoint& ep) {
  resolver.emplace(socket.get_executor());
  auto [rec, endpoints] = co_await resolver->async_resolve(ep.host, ep.port, use_nothrow);
  // The resolver exists only while a lookup runs, so close() can tell from the optional whether
  // there is one to cancel.
  resolver.reset();
  if (rec) co_return make_error(ErrorKind::Connect, "could not resolve " + ep.host + ": " + rec.message(), ep.display);
  auto [cec, endpoint] = co_await asio::async_connect(socket, endpoints, use_nothrow);
  if (cec) co_return make_error(ErrorKind::Connect, cec.message(), ep.display);
  // Turns off Nagle's delay so that small frames leave at once. The connection works without it,
  // so a failure is ignored.
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

// The end of a connection after the closing handshake: stop sending, read
// until the peer closes (RFC 6455 lets the server close first), then close.
// Our own coroutine rather than Beast's teardown: Beast's cannot complete
// through a type-erased handler.
asio::awaitable<error_code> drain_and_close(tcp::socket& socket) {
  error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // If the send side cannot be shut down there is no point waiting for the peer: the socket is
  // closed and that error returned.
  if (!ec) {
    char buf[4096];
    for (;;) {
      // What arrives is thrown away. Only an error ends the loop: eof is the expected end and
      // leaves ec clear, and a close() from elsewhere ends the wait for a silent peer.
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), use_nothrow);
      if (rec) {
        if (rec != asio::error::eof) ec = rec;
        break;
      }
    }
  }
  error_code ignored;
  socket.close(ignored);
  co_return ec;
}

// Runs a teardown coroutine and completes `handler` from the executor, never
// inside the initiating call.
void complete_teardown(const asio::any_io_executor& ex, asio::awaitable<error_code> work, DoneHandler handler) {
  asio::co_spawn(ex, std::move(work), [ex, h = std::move(handler)](std::exception_ptr, error_code ec) mutable {
    asio::post(ex, [h = std::move(h), ec]() mutable { std::move(h)(ec); });
  });
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(const asio::any_io_executor& ex) : socket_(ex) {}

  asio::awaitable<std::optional<WsError>> connect(Endpoint ep) override {
    co_return co_await connect_socket(socket_, resolver_, ep);
  }
  void read_some(asio::mutable_buffer b, IoHandler h) override { socket_.async_read_some(b, std::move(h)); }
  void write_some(WriteBuffers b, IoHandler h) override { socket_.async_write_some(b, std::move(h)); }
  void teardown(boost::beast::role_type, DoneHandler h) override {
    // The coroutine works on socket_ by reference, so this transport must outlive it.
    complete_teardown(socket_.get_executor(), drain_and_close(socket_), std::move(h));
  }
  void close() override {
    if (resolver_) resolver_->cancel();
    error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  std::optional<tcp::resolver> resolver_;
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(const asio::any_io_executor& ex, std::unique_ptr<ssl::context> ctx)
      : ctx_(std::move(ctx)), stream_(ex, *ctx_) {}

  asio::awaitable<std::optional<WsError>> connect(Endpoint ep) override {
    if (auto err = co_await connect_socket(stream_.next_layer(), resolver_, ep)) co_return err;
    // The host name settings below belong to this connection's SSL handle and must be in place
    // before the handshake, which is when OpenSSL checks the certificate against them.
    SSL* handle = stream_.native_handle();
    // No SNI for address literals (RFC 6066).
    if (!ep.host_is_ip) SSL_set_tlsext_host_name(handle, ep.host.c_str());
    X509_VERIFY_PARAM* param = SSL_get0_param(handle);
    // A wildcard must fill its whole label: "*.example.com" can match "a.example.com", but
    // "a*.example.com" matches nothing.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An address is compared with the certificate's IP entries, a name with its DNS names. The
    // length 0 tells OpenSSL to measure the string itself.
    const int set = ep.host_is_ip ? X509_VERIFY_PARAM_set1_ip_asc(param, ep.host.c_str())
                                  : X509_VERIFY_PARAM_set1_host(param, ep.host.c_str(), 0);
    // Without a name to check, any certificate from a trusted CA would pass, so the connection
    // stops here.
    if (set != 1) co_return make_error(ErrorKind::Tls, "cannot verify host name " + ep.host, ep.display);
    auto [ec] = co_await stream_.async_handshake(ssl::stream_base::client, use_nothrow);
    if (ec) {
      std::string detail = "TLS handshake failed: " + ec.message();
      // The handshake error alone says little more than that verification failed; the verify
      // result adds the cause, such as an expired certificate.
      if (const long verify = SSL_get_verify_result(handle); verify != X509_V_OK) {
        detail += ": " + std::string(X509_verify_cert_error_string(verify));
      }
      co_return make_error(ErrorKind::Tls, std::move(detail), ep.display);
    }
    co_return std::nullopt;
  }
  void read_some(asio::mutable_buffer b, IoHandler h) override { stream_.async_read_some(b, std::move(h)); }
  void write_some(WriteBuffers b, IoHandler h) override { stream_.async_write_some(b, std::move(h)); }
  void teardown(boost::beast::role_type, DoneHandler h) override {
    complete_teardown(stream_.get_executor(), shutdown_and_close(), std::move(h));
  }
  void close() override {
    if (resolver_) resolver_->cancel();
    error_code ignored;
    // Closes the TCP socket underneath without sending close_notify, so nothing here waits for the
    // peer.
    stream_.next_layer().close(ignored);
  }

 private:
  asio::awaitable<error_code> shutdown_and_close() {
    // close_notify, and the peer's; Beast's close timer bounds the wait.
    auto [ec] = co_await stream_.async_shutdown(use_nothrow);
    // The peer ending the stream, with or without its close_notify, is a normal end here: the
    // WebSocket closing handshake is already over.
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = {};
    // Runs even when the TLS shutdown failed, so that the socket is closed either way. The TLS
    // error, being the earlier one, is returned first.
    const error_code tcp_ec = co_await drain_and_close(stream_.next_layer());
    co_return ec ? ec : tcp_ec;
  }

  // Must stay declared before stream_, which is built from *ctx_: members are initialised in
  // declaration order.
  std::unique_ptr<ssl::context> ctx_;
  ssl::stream<tcp::socket> stream_;
  std::optional<tcp::resolver> resolver_;
};

}  // namespace

std::unique_ptr<Transport> make_tcp_transport(const asio::any_io_executor& ex) {
  return std::make_unique<TcpTransport>(ex);
}

vorn::Result<std::unique_ptr<Transport>, WsError> make_tls_transport(const asio::any_io_executor& ex,
                                                                     const std::string& ca_file,
                                                                     const std::string& display) {
  std::unique_ptr<ssl::context> ctx;
  // This constructor reports failure by throwing; the catch turns that into the error value
  // callers expect.
  try {
    ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  } catch (const std::exception& e) {
    return std::unexpected(make_error(ErrorKind::Tls, std::string("cannot set up TLS: ") + e.what(), display));
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  error_code ec;
  ctx->set_verify_mode(ssl::verify_peer, ec);
  // A given CA file replaces the system store rather than adding to it, so a server certified only
  // by a public CA is then refused.
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) {
      return std::unexpected(
          make_error(ErrorKind::Tls, "cannot load CA file " + ca_file + ": " + ec.message(), display));
    }
  } else {
    ctx->set_default_verify_paths(ec);
    if (ec) {
      return std::unexpected(
          make_error(ErrorKind::Tls, "cannot load the system trust store: " + ec.message(), display));
    }
  }
  return std::make_unique<TlsTransport>(ex, std::move(ctx));
}

}  // namespace vorn::platform::ws::detail
