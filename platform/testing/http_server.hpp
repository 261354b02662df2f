#pragma once
// Test support: a scripted HTTP/1.1 server on 127.0.0.1, one thread per
// connection. A handler picks the raw bytes of each answer, so tests can
// send what no well-behaved server would: answers cut off in their head or
// body, bodies that never end, garbage.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

namespace vorn::platform::testing {

struct HttpHeader {
  std::string name;
  std::string value;
  bool operator==(const HttpHeader&) const = default;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::vector<HttpHeader> headers;
  std::string body;
  // 1 for the server's first connection, 2 for the next ...
  int connection = 0;

  // The first header of that name, ignoring ASCII case; "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

struct ScriptedAnswer {
  std::string raw;  // the bytes to send
  std::chrono::milliseconds delay{0};
  bool close_without_answer = false;
  bool keep_alive = true;
  // After `raw`, `repeat` goes out again and again until the client stops
  // reading or `repeat_limit` bytes of it have been sent: a body without end.
  std::string repeat;
  std::uint64_t repeat_limit = 0;
};

// "HTTP/1.1 <status> <reason>", the headers, Content-Length (except for
// 204) and the body.
std::string http_response(int status, const std::vector<HttpHeader>& headers, const std::string& body);
// A chunked 200 head whose chunks of `chunk_bytes` never end: pair with
// ScriptedAnswer::repeat = endless_chunk(chunk_bytes).
std::string endless_chunked_head(int status = 200);
std::string endless_chunk(std::size_t chunk_bytes);

class ScriptedHttpServer {
 public:
  using Handler = std::function<ScriptedAnswer(const ReceivedRequest&)>;

  // TLS with `tls` (the caller keeps it alive and frees it).
  explicit ScriptedHttpServer(Handler handler, SSL_CTX* tls = nullptr);
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http(s)://127.0.0.1:<port><path>"
  std::string url(const std::string& path) const;
  int connections() const { return connections_; }
  std::vector<ReceivedRequest> requests();
  // Bytes of ScriptedAnswer::repeat sent so far, over all connections.
  std::uint64_t repeated_bytes() const { return repeated_; }

 private:
  struct Conn;
  void accept_loop();
  int read_some(Conn& c, char* buf, int n);
  bool write_all(Conn& c, const std::string& data);
  bool wait(std::chrono::milliseconds d);
  void stream(Conn& c, const ScriptedAnswer& a);
  void serve(int fd, int index);

  Handler handler_;
  SSL_CTX* tls_;
  int listen_fd_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<std::uint64_t> repeated_{0};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ReceivedRequest> requests_;
};

}  // namespace vorn::platform::testing
