// Test driver for the URL reader: one JSON string (a URL text) per line on
// stdin, one JSON answer per line on stdout: {"href","host","pathname"} or
// {"error"}.

#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/url/url.hpp"

int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto input = nlohmann::json::parse(line).get<std::string>();
    nlohmann::json out;
    if (auto u = vorn::platform::url::parse(input)) {
      out = {{"href", u->href()}, {"host", u->host_port()}, {"pathname", u->pathname()}};
    } else {
      out = {{"error", u.error().message()}};
    }
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
  }
  return 0;
}
