#pragma once
// Test support: a proxy on 127.0.0.1 that opens a tunnel and then relays
// bytes between the client and 127.0.0.1 at the requested port: an HTTP
// proxy that answers CONNECT, as HTTPS_PROXY=http://127.0.0.1:<port> makes
// clients use it, or a SOCKS5 proxy (RFC 1928, without authentication or
// with a user name and password, RFC 1929). The host name of the target is
// not resolved, so a test can name any host.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::platform::testing {

class ConnectProxy {
 public:
  enum class Protocol { HttpConnect, Socks5 };

  explicit ConnectProxy(Protocol protocol = Protocol::HttpConnect);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "socks5://127.0.0.1:<port>"
  std::string url() const;
  // The authorities asked for, in order ("host:port"; an IPv6 address in
  // brackets).
  std::vector<std::string> targets();
  // The SOCKS5 credentials given, "user:password", in order.
  std::vector<std::string> credentials();

 private:
  void accept_loop();
  void serve(int fd);
  // The target the client asks for after the SOCKS5 greeting, or empty when
  // the exchange fails.
  std::string socks5_target(int fd);
  void relay(int client, int upstream);

  int listen_fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
  std::vector<std::string> credentials_;
  Protocol protocol_;
};

}  // namespace vorn::platform::testing
