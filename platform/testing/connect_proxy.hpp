#pragma once
// Test support: an HTTP proxy on 127.0.0.1 that answers CONNECT and then
// relays bytes between the client and 127.0.0.1 at the requested port, as
// HTTPS_PROXY=http://127.0.0.1:<port> makes clients use it. The host name
// of the CONNECT target is not resolved, so a test can name any host.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorn::platform::testing {

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;
  // The authorities asked for with CONNECT, in order.
  std::vector<std::string> targets();

 private:
  void accept_loop();
  void serve(int fd);

  int listen_fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::vector<std::string> targets_;
};

}  // namespace vorn::platform::testing
