// Test driver: holds a port on which nothing listens (a socket bound and
// never listening) while it runs. Prints the port on a line, then waits for
// its standard input to close.

#include <iostream>
#include <string>

#include "platform/testing/sockets.hpp"

int main() {
  const vorn::platform::testing::ClosedPort closed;
  std::cout << closed.port() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
