#pragma once
// Test support: a WebSocket server on 127.0.0.1 (Beast, one blocking thread
// per connection), kept in its own file so the tests that use it build
// quickly.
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
//   /mute            accepts, then reads and never writes: a close frame is
//                    noted ("close-frame") and never answered
//   /record          answers nothing; each binary message is noted as
//                    "binary:<its bytes in hex>", a close frame as
//                    "close-frame" once read, then "closed" (or "dropped"
//                    when the client is gone before the answer)
//   /huddle/...      as /record (a huddle's audio socket; its greeting
//                    holds the challenge and the "joined" answer)
// A greeting, when set, is sent on every accepted connection (other than
// /drop and /noread) before anything is read.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace vorn::platform::testing {

class WsServer {
 public:
  // Text frames to send first, given the request target.
  using Greeting = std::function<std::vector<std::string>(const std::string& target)>;

  // TLS when `tls` is given; `rcvbuf` shrinks the sockets' receive buffer.
  explicit WsServer(boost::asio::ssl::context* tls = nullptr, int rcvbuf = 0);
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const;
  // What the sessions saw, in order: "open:<target>", "ping:<payload>",
  // "closed:<code>:<reason>", "dropped", "server-closed", "close-frame".
  std::vector<std::string> log();
  // Waits (up to 2 s) for a log entry starting with `prefix`; "" if none.
  std::string wait_for(const std::string& prefix);

  // Set before the first connection.
  void set_greeting(Greeting greeting) { greeting_ = std::move(greeting); }
  const Greeting& greeting() const { return greeting_; }

  void note(std::string entry);
  bool stopping() const { return stop_; }

 private:
  void accept_loop();

  boost::asio::ssl::context* tls_;
  Greeting greeting_;
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;
  std::mutex mutex_;
  std::vector<int> open_fds_;
  std::vector<std::string> log_;
};

}  // namespace vorn::platform::testing
