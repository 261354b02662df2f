/*
 * Runs a small tunnelling proxy on threads of its own. The acceptor thread gives each connection a
 * worker, which reads the HTTP or SOCKS5 request, records the target, connects to the requested
 * port on loopback and then relays bytes until one side ends. The loops poll for 20 ms at a time
 * so that they notice stop_, which the destructor sets before it joins the threads. The mutex
 * guards the recorded targets and credentials, which tests may read while workers add to them.
 */
#include "platform/testing/connect_proxy.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/testing/sockets.hpp"

namespace vorn::platform::testing {
namespace {

// Returns a connected socket that the caller must close, or -1. The target's host plays no part.
int connect_local(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A send may take only part of the data, so the rest is sent again until nothing is left; empty
// data succeeds at once. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE.
bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const auto n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads exactly `n` bytes, waiting at most a few seconds in all.
bool recv_exact(int fd, std::string& out, std::size_t n) {
  out.clear();
  // Only polls that bring nothing are counted: 250 of 20 ms make about five seconds. For n = 0,
  // such as an empty user name, the loop is skipped and the read succeeds.
  for (int waits = 0; out.size() < n && waits < 250;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) {
      ++waits;
      continue;
    }
    char buf[512];
    // Never takes more than is still missing, so bytes after this field stay in the socket for the
    // next read or for relay.
    const auto got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return false;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out.size() == n;
}

}  // namespace

ConnectProxy::ConnectProxy(Protocol protocol) : listen_fd_(listen_socket()), protocol_(protocol) {
  ::signal(SIGPIPE, SIG_IGN);
  port_ = port_of(listen_fd_);
  // Started in the body, not in the initialiser list: the thread uses members declared after
  // acceptor_, such as workers_ and protocol_, which must exist first.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  // The acceptor is joined first because it alone adds to workers_; after that the vector can be
  // walked without a lock.
  acceptor_.join();
  for (auto& t : workers_) t.join();
  ::close(listen_fd_);
}

std::string ConnectProxy::url() const {
  return (protocol_ == Protocol::Socks5 ? "socks5://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::targets() {
  std::lock_guard lock(mutex_);
  return targets_;
}

std::vector<std::string> ConnectProxy::credentials() {
  std::lock_guard lock(mutex_);
  return credentials_;
}

std::string ConnectProxy::socks5_target(int fd) {
  std::string in;
  // Greeting: version 5, the methods offered; no authentication (0) or a
  // user name and password (2) is taken.
  if (!recv_exact(fd, in, 2) || in[0] != 5) return {};
  std::string methods;
  if (!recv_exact(fd, methods, static_cast<unsigned char>(in[1]))) return {};
  // The password method wins when both are offered, so that the credentials get recorded.
  const bool password = methods.find('\x02') != std::string::npos;
  if (!password && methods.find('\x00') == std::string::npos) {
    (void)send_all(fd, std::string("\x05\xff", 2));
    return {};
  }
  // The explicit length is needed because the reply may contain a zero byte, at which a plain C
  // string would end.
  if (!send_all(fd, password ? std::string("\x05\x02", 2) : std::string("\x05\x00", 2))) return {};
  if (password) {
    std::string user;
    std::string pass;
    // Each length byte must be read before the field it measures, and && keeps that order. The
    // second read into in replaces the user name's length with the password's.
    if (!recv_exact(fd, in, 2) || !recv_exact(fd, user, static_cast<unsigned char>(in[1])) || !recv_exact(fd, in, 1) ||
        !recv_exact(fd, pass, static_cast<unsigned char>(in[0]))) {
      return {};
    }
    {
      std::lock_guard lock(mutex_);
      credentials_.push_back(user + ":" + pass);
    }
    if (!send_all(fd, std::string("\x01\x00", 2))) return {};
  }
  // Request: version, CONNECT, reserved, the address type and address, port.
  if (!recv_exact(fd, in, 4) || in[0] != 5 || in[1] != 1) return {};
  std::string host;
  std::string address;
  switch (in[3]) {
    case 1: {
      if (!recv_exact(fd, address, 4)) return {};
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, address.data(), text, sizeof text);
      host = text;
      break;
    }
    case 3: {
      if (!recv_exact(fd, in, 1) || !recv_exact(fd, host, static_cast<unsigned char>(in[0]))) return {};
      break;
    }
    case 4: {
      if (!recv_exact(fd, address, 16)) return {};
      char text[INET6_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
      // The brackets keep the address's own colons apart from the one before the port, as in
      // "[::1]:443".
      host = "[" + std::string(text) + "]";
      break;
    }
    default:
      return {};
  }
  std::string port;
  if (!recv_exact(fd, port, 2)) return {};
  // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443. The casts keep bytes above
  // 127 from turning negative.
  const unsigned number = (static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1]);
  return host + ":" + std::to_string(number);
}

void ConnectProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void ConnectProxy::serve(int client) {
  if (protocol_ == Protocol::Socks5) {
    const std::string target = socks5_target(client);
    const auto colon = target.rfind(':');
    int upstream = -1;
    if (colon != std::string::npos) {
      {
        std::lock_guard lock(mutex_);
        // Recorded before the connection is tried, so a refused target is listed too.
        targets_.push_back(target);
      }
      upstream = connect_local(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
    }
    // Succeeded (0) or connection refused (5), with a zero IPv4 address.
    const char reply[] = {5, static_cast<char>(upstream < 0 ? 5 : 0), 0, 1, 0, 0, 0, 0, 0, 0};
    // With an empty target no reply goes out here, as the exchange has already failed. A refused
    // connection is reported to the client before the socket is closed.
    if (target.empty() || !send_all(client, std::string_view(reply, sizeof reply)) || upstream < 0) {
      if (upstream >= 0) ::close(upstream);
      ::close(client);
      return;
    }
    relay(client, upstream);
    return;
  }
  std::string head;
  char buf[16384];
  while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{client, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const auto n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) {
      ::close(client);
      return;
    }
    head.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t end = head.find("\r\n\r\n");
  const std::string line = head.substr(0, head.find("\r\n"));
  // "CONNECT host:port HTTP/1.1"
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  // For "CONNECT a:443 HTTP/1.1" the spaces are at 7 and 13, so five characters from 8 on are
  // taken: "a:443".
  const std::string target = sp1 == std::string::npos ? "" : line.substr(sp1 + 1, sp2 - sp1 - 1);
  const auto colon = target.rfind(':');
  int upstream = -1;
  if (line.starts_with("CONNECT ") && colon != std::string::npos) {
    {
      std::lock_guard lock(mutex_);
      targets_.push_back(target);
    }
    upstream = connect_local(static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1))));
  }
  if (upstream < 0) {
    (void)send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(client);
    return;
  }
  bool open = send_all(client, "HTTP/1.1 200 Connection Established\r\n\r\n");
  // The client may have sent tunnel data right behind its request. What was read past the blank
  // line is passed on first, or relay would never see it.
  if (open && end != std::string::npos && end + 4 < head.size()) open = send_all(upstream, head.substr(end + 4));
  if (open) {
    relay(client, upstream);
    return;
  }
  ::close(upstream);
  ::close(client);
}

// Takes over both sockets and closes them at the end. End of stream or an error on either side
// ends both directions.
void ConnectProxy::relay(int client, int upstream) {
  char buf[16384];
  bool open = true;
  while (open && !stop_) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    if (::poll(p, 2, 20) <= 0) continue;
    for (int i = 0; i < 2 && open; ++i) {
      // Hang-ups and errors count as readable too, so that recv reports the end instead of poll
      // returning at once forever.
      if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
      open = n > 0 && send_all(p[1 - i].fd, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace vorn::platform::testing
