#pragma once
// Test support: listening sockets on 127.0.0.1 with a port the kernel picks.

#include <cstdint>
#include <string>

namespace vorn::platform::testing {

// A listening TCP socket on 127.0.0.1; `rcvbuf` > 0 shrinks the receive
// buffer of the connections it accepts. Aborts when the kernel refuses.
int listen_socket(int rcvbuf = 0);
std::uint16_t port_of(int fd);
// A port on which nothing listens, for as long as the object lives: a socket
// holds it bound and never listens, so a connection to it is refused, and no
// other socket (ours or another process's) can be bound to it meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;

  std::uint16_t port() const { return port_of(fd_); }
  // "<scheme>://127.0.0.1:<port>/"
  std::string url(const std::string& scheme) const;

 private:
  int fd_;
};

// Listens and never accepts: TCP connects (the kernel completes the
// handshake), and nothing is ever read or answered.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  std::uint16_t port() const { return port_of(fd_); }
  // "<scheme>://127.0.0.1:<port>/"
  std::string url(const std::string& scheme) const;

 private:
  int fd_;
};

}  // namespace vorn::platform::testing
