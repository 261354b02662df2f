/*
 * Answers HTTP requests on a loopback port with whatever bytes a handler supplies. An accept
 * thread starts one worker per connection; the worker reads a whole request, records it, asks the
 * handler for an answer and writes it, over plain TCP or TLS. The threads share `stop_`, the
 * counters and the request list, the last guarded by `mutex_`. Socket waits are cut into 20 ms
 * polls so that the threads can notice `stop_` and the destructor can join them.
 */
#include "platform/testing/http_server.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <sys/socket.h>

#include "platform/testing/sockets.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::testing {
namespace {

using namespace std::chrono_literals;

std::string reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// Splits a request head into its request line and headers.
ReceivedRequest parse_head(const std::string& head, int connection) {
  ReceivedRequest req;
  req.connection = connection;
  const size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto sp1 = first.find(' ');
  const auto sp2 = first.find(' ', sp1 + 1);
  req.method = first.substr(0, sp1);
  // For "GET /a HTTP/1.1" the blanks stand at 3 and 6, so the target is the 6 - 3 - 1 = 2
  // characters from 4.
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // serve() cuts the head before its blank line, so the last header has no CRLF of its own.
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(pos, e - pos);
    const auto colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    req.headers.push_back({line.substr(0, colon), value});
    pos = e + 2;
  }
  return req;
}

}  // namespace

std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& h : headers)
    if (text::ascii::iequals(h.name, name)) return h.value;
  return "";
}

// Tells a header sent empty from an absent one, which header() reports alike.
bool ReceivedRequest::has_header(const std::string& name) const {
  for (const auto& h : headers)
    if (text::ascii::iequals(h.name, name)) return true;
  return false;
}

std::string http_response(int status, const std::vector<HttpHeader>& headers, const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) + "\r\n";
  for (const auto& h : headers) out += h.name + ": " + h.value + "\r\n";
  if (status != 204) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

std::string endless_chunked_head(int status) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason_for(status) + "\r\nTransfer-Encoding: chunked\r\n\r\n";
}

// The size goes out in hex: 16384 gives "4000", CRLF, the data and CRLF. `chunk_bytes` must not be
// 0, since "0\r\n\r\n" is the chunk that ends a body.
std::string endless_chunk(std::size_t chunk_bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", chunk_bytes);
  return size + std::string(chunk_bytes, 'x') + "\r\n";
}

struct ScriptedHttpServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
};

ScriptedHttpServer::ScriptedHttpServer(Handler handler, SSL_CTX* tls)
    : handler_(std::move(handler)), tls_(tls), listen_fd_(listen_socket()) {
  // Writes go to sockets the client may already have dropped.
  ::signal(SIGPIPE, SIG_IGN);
  port_ = port_of(listen_fd_);
  // Started in the body, not in the initializer list: `acceptor_` is declared before `workers_`,
  // `mutex_` and `cv_`, which the threads use and which must be constructed first.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ScriptedHttpServer::~ScriptedHttpServer() {
  stop_ = true;
  cv_.notify_all();
  // The acceptor is joined first because it alone adds to `workers_`; after that the list no
  // longer changes under the loop.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

std::string ScriptedHttpServer::url(const std::string& path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> ScriptedHttpServer::requests() {
  // The caller gets a copy, as workers may append while it looks.
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // A blocking accept would never look at `stop_` and would hold up the destructor.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    const int index = ++connections_;
    workers_.emplace_back([this, fd, index] { serve(fd, index); });
  }
}

// Some bytes; 0 at end of stream or error, -1 when nothing came in time
// (the caller checks for a stop and retries).
int ScriptedHttpServer::read_some(Conn& c, char* buf, int n) {
  // OpenSSL may already hold decrypted bytes taken off the socket; a poll would then wait for data
  // that is already here.
  if (c.ssl == nullptr || SSL_pending(c.ssl) == 0) {
    pollfd p{c.fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) return -1;
  }
  if (c.ssl != nullptr) {
    const int r = SSL_read(c.ssl, buf, n);
    if (r > 0) return r;
    // WANT_READ means no application data yet; a close or an error ends the connection.
    return SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_READ ? -1 : 0;
  }
  const auto r = ::recv(c.fd, buf, static_cast<size_t>(n), 0);
  return r > 0 ? static_cast<int>(r) : 0;
}

// False when the client is gone.
bool ScriptedHttpServer::write_all(Conn& c, const std::string& data) {
  if (c.ssl != nullptr) return SSL_write(c.ssl, data.data(), static_cast<int>(data.size())) > 0;
  size_t off = 0;
  while (off < data.size()) {
    // A client that stops reading must not keep the server from stopping.
    pollfd p{c.fd, POLLOUT, 0};
    if (::poll(&p, 1, 20) <= 0) {
      if (stop_) return false;
      continue;
    }
    // The poll promises some room, not room for all that is left. Without MSG_DONTWAIT the call
    // could block on the rest and never look at `stop_`.
    const auto r = ::send(c.fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (r <= 0) return false;
    off += static_cast<size_t>(r);
  }
  return true;
}

// Waits `d` unless the server stops first.
bool ScriptedHttpServer::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  // The predicate is also tested before the wait, so a stop already made returns false at once.
  return !cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void ScriptedHttpServer::stream(Conn& c, const ScriptedAnswer& a) {
  std::uint64_t sent = 0;
  // The limit is checked between pieces, never inside one: 10-byte pieces with a limit of 25 send
  // 30 bytes. A limit of 0 sends none.
  while (!stop_ && sent < a.repeat_limit && write_all(c, a.repeat)) {
    sent += a.repeat.size();
    repeated_ += a.repeat.size();
  }
}

void ScriptedHttpServer::serve(int fd, int index) {
  Conn c{fd, nullptr};
  if (tls_ != nullptr) {
    c.ssl = SSL_new(tls_);
    SSL_set_fd(c.ssl, fd);
    if (SSL_accept(c.ssl) != 1) {
      SSL_free(c.ssl);
      ::close(fd);
      return;
    }
  }
  std::string buf;
  char chunk[16384];
  bool open = true;
  while (open && !stop_) {
    size_t head_end;
    while (open && (head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      const int r = read_some(c, chunk, sizeof chunk);
      // A read result of -1 is only a timeout and goes round again.
      if (r == 0 || stop_) open = false;
      if (r > 0) buf.append(chunk, static_cast<size_t>(r));
    }
    if (!open) break;
    ReceivedRequest req = parse_head(buf.substr(0, head_end), index);
    buf.erase(0, head_end + 4);
    size_t length = 0;
    if (const std::string cl = req.header("Content-Length"); !cl.empty()) length = std::stoul(cl);
    while (open && buf.size() < length) {
      const int r = read_some(c, chunk, sizeof chunk);
      if (r == 0 || stop_) open = false;
      if (r > 0) buf.append(chunk, static_cast<size_t>(r));
    }
    if (!open) break;
    req.body = buf.substr(0, length);
    // Bytes past this body stay in `buf` as the start of the next request, so pipelined requests
    // are answered in order.
    buf.erase(0, length);
    {
      std::lock_guard lock(mutex_);
      // Recorded before the handler runs, so a client that has its answer finds the request in
      // requests().
      requests_.push_back(req);
    }
    const ScriptedAnswer a = handler_(req);
    // The delay comes before the close, so an answer with both set drops the connection late.
    if (a.delay > 0ms && !wait(a.delay)) break;
    if (a.close_without_answer) break;
    if (!write_all(c, a.raw)) break;
    if (!a.repeat.empty()) stream(c, a);
    open = a.keep_alive;
  }
  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::close(fd);
}

}  // namespace vorn::platform::testing
