#include "platform/testing/sockets.hpp"

#include <unistd.h>

#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vorn::platform::testing {

int listen_socket(int rcvbuf) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Accepted sockets inherit it; set before listen so the window starts small.
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  if (::listen(fd, 16) != 0) std::abort();
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Without SO_REUSEADDR: Linux lets a second socket bind a port only when
// both asked for reuse, so this one keeps the port to itself.
ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (fd_ < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
}
ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port()) + "/";
}

SilentListener::SilentListener() : fd_(listen_socket()) {}
SilentListener::~SilentListener() { ::close(fd_); }

std::string SilentListener::url(const std::string& scheme) const {
  return scheme + "://127.0.0.1:" + std::to_string(port()) + "/";
}

}  // namespace vorn::platform::testing
