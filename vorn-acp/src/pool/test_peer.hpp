#pragma once
// Test support: an ACP agent played by the test over real pipes. A thread
// reads what the client writes and answers each request from a table of
// handlers by method; what was heard stays for the test to inspect.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "vorn-acp/src/acp/client.hpp"

namespace vorn::acp::testing {

class PipePeer {
 public:
  // The "result" (or, with `error`, the error object) answered to a request;
  // nullopt leaves the request unanswered.
  struct Reply {
    std::optional<platform::json::Json> result;
    std::optional<platform::json::Json> error;
  };
  using Handler = std::function<std::optional<Reply>(const platform::json::Json& message)>;

  PipePeer() = default;
  PipePeer(const PipePeer&) = delete;
  ~PipePeer() { stop(); }

  // The client side; call once.
  AcpClient client(asio::io_context& ctx, AcpClientOptions options = {}) {
    int out[2], in[2];
    (void)pipe2(out, O_CLOEXEC);
    (void)pipe2(in, O_CLOEXEC);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    to_client_ = out[1];
    from_client_ = in[0];
    reader_ = std::thread([this] { read_loop(); });
    return AcpClient::from_pipes(platform::process::PipeWriter(ctx.get_executor(), in[1]),
                                 platform::process::PipeReader(ctx.get_executor(), out[0]), std::nullopt,
                                 std::move(options));
  }

  void on(const std::string& method, Handler handler) {
    std::lock_guard lk(m_);
    handlers_[method] = std::move(handler);
  }
  // Called for every notification of the method the client writes.
  void on_notification(const std::string& method, std::function<void(const platform::json::Json&)> handler) {
    std::lock_guard lk(m_);
    notifications_[method] = std::move(handler);
  }
  void answer(const std::string& method, platform::json::Json result) {
    on(method, [result](const platform::json::Json&) { return Reply{result, std::nullopt}; });
  }
  void fail(const std::string& method, std::int64_t code, std::string message) {
    platform::json::Json error{{"code", code}, {"message", message}};
    on(method, [error](const platform::json::Json&) { return Reply{std::nullopt, error}; });
  }
  void say(const std::string& line) {
    std::lock_guard lk(write_m_);
    std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
      const int fd = to_client_.load();
      if (fd < 0) return;
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Every message the client wrote, in order.
  std::vector<platform::json::Json> heard() const {
    std::lock_guard lk(m_);
    return heard_;
  }
  std::vector<platform::json::Json> heard(const std::string& method) const {
    std::vector<platform::json::Json> out;
    for (auto& m : heard()) {
      if (m.contains("method") && m["method"] == method) out.push_back(m);
    }
    return out;
  }
  // The reader thread may be answering as the test hangs up: the descriptor
  // is taken once, so it is never closed twice.
  void hang_up() {
    const int fd = to_client_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  // The client must be gone first: its closed pipe ends the reader.
  void stop() {
    hang_up();
    if (reader_.joinable()) reader_.join();
    if (from_client_ >= 0) ::close(from_client_);
    from_client_ = -1;
  }

 private:
  void read_loop() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      const ssize_t n = ::read(from_client_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        auto parsed = platform::json::parse(std::string_view(buffer).substr(0, nl));
        buffer.erase(0, nl + 1);
        if (parsed) handle(*parsed);
      }
    }
  }
  void handle(const platform::json::Json& message) {
    Handler handler;
    std::function<void(const platform::json::Json&)> notified;
    {
      std::lock_guard lk(m_);
      heard_.push_back(message);
      if (message.contains("method") && !message.contains("id")) {
        auto it = notifications_.find(message["method"].get<std::string>());
        if (it != notifications_.end()) notified = it->second;
      }
    }
    if (notified) {
      notified(message);
      return;
    }
    {
      std::lock_guard lk(m_);
      if (!message.contains("method") || !message.contains("id")) return;
      auto it = handlers_.find(message["method"].get<std::string>());
      if (it == handlers_.end()) return;
      handler = it->second;
    }
    auto reply = handler(message);
    if (!reply) return;
    platform::json::Json out{{"jsonrpc", "2.0"}, {"id", message["id"]}};
    if (reply->error) {
      out["error"] = *reply->error;
    } else {
      out["result"] = reply->result.value_or(platform::json::Json::object());
    }
    say(platform::json::dump(out));
  }

  std::atomic<int> to_client_{-1};
  int from_client_ = -1;
  std::thread reader_;
  mutable std::mutex m_;
  std::mutex write_m_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::function<void(const platform::json::Json&)>> notifications_;
  std::vector<platform::json::Json> heard_;
};

}  // namespace vorn::acp::testing
