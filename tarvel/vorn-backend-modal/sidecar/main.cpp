// vorn-modal-sidecar: one Modal sandbox operation per run, for
// vorn-backend-modal. One JSON request on standard input, one JSON response
// line on standard output; every failure of the operation is an answer with
// "ok" false and status 0.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tarvel/vorn-backend-modal/sidecar/command_line.hpp"
#include "tarvel/vorn-backend-modal/sidecar/http_client.hpp"
#include "tarvel/vorn-backend-modal/sidecar/sidecar.hpp"

namespace ms = vorn::modal_sidecar;

namespace {

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

ms::Deadline deadline_after(std::uint64_t secs) {
  // A budget past what the clock can hold is no limit at all.
  constexpr std::uint64_t kLongest = 100ull * 365 * 24 * 3600;
  return ms::Deadline::after(std::chrono::seconds(secs > kLongest ? kLongest : secs));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto deadline_secs = ms::parse_command_line(args);
  if (!deadline_secs) {
    (void)write_all(2, deadline_secs.error().text);
    return deadline_secs.error().status;
  }
  const ms::Deadline deadline = deadline_after(*deadline_secs);

  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  ms::Response response;
  auto request = ms::parse_request(input);
  if (!request) {
    response = ms::failure(request.error());
  } else if (auto settings = ms::settings_from_environment(); !settings) {
    response = ms::failure("could not create the Modal client (are MODAL_TOKEN_ID/MODAL_TOKEN_SECRET set?): " +
                           settings.error().message());
  } else {
    auto client = ms::make_http_client(std::move(*settings));
    response = ms::dispatch(*client, *request, deadline);
    client->close();
  }
  if (!write_all(1, ms::encode_response(response))) {
    (void)write_all(2, std::string("could not encode the response: ") + std::strerror(errno) + "\n");
    return 1;
  }
  return 0;
}
