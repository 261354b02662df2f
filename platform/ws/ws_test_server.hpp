#pragma once
// Test support: a WebSocket server on 127.0.0.1 (Beast, one blocking thread
// per connection), kept out of ws_test.cpp so that file builds quickly.
//
// Paths:
//   /echo            echoes every message with its type, and obeys commands
//                    sent as text: "close:<code>:<reason>", "ping:<payload>",
//                    "pongs" (the pong payloads seen so far), "headers"
//                    (Authorization|X-Test|User-Agent of the upgrade),
//                    "big:<n>" (n bytes), "burst:<n>" (messages m0..m<n-1>)
//   /refuse/<status> answers the upgrade with that status and a text body
//   /drop            accepts, then closes the TCP connection
//   /noread          accepts, then never reads

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace vorn::platform::testing {

int listen_socket(int rcvbuf = 0);
std::uint16_t port_of(int fd);

class WsServer {
 public:
  // TLS when `tls` is given; `rcvbuf` shrinks the sockets' receive buffer.
  explicit WsServer(boost::asio::ssl::context* tls = nullptr, int rcvbuf = 0);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // What the sessions saw, in order: "open:<target>", "ping:<payload>",
  // "closed:<code>:<reason>", "dropped", "server-closed".
  std::vector<std::string> log();
  // Waits (up to 2 s) for a log entry starting with `prefix`; "" if none.
  std::string wait_for(const std::string& prefix);

  void note(std::string entry);
  bool stopping() const { return stop_; }

 private:
  void accept_loop();

  boost::asio::ssl::context* tls_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::string> log_;
};

}  // namespace vorn::platform::testing
