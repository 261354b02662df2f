#pragma once
// Internal to platform/http: the Beast client's request as it goes out on a
// connection, and the reading of its answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>

#include "platform/http/beast_connection.hpp"
#include "platform/http/http.hpp"

namespace vorn::platform::http::detail {

bool has_header(const Headers& headers, std::string_view name);

// The redirects curl follows.
bool is_followed(int status);

// One request as it goes out: the caller's, or a redirect's.
struct Hop {
  Target target;
  Method method = Method::Get;
  Headers headers;
  bool send_body = false;
};

std::string request_head(const Hop& hop, const ClientOptions& o, const Route& route, std::size_t body_size);

// The request asks for the connection to close after its answer.
bool wants_close(const Headers& headers);

std::optional<Failure> write_all(Connection& c, const std::vector<asio::const_buffer>& buffers, const Bound& b,
                                 ErrorKind kind);

// Reads the final answer: interim (1xx) answers are dropped. With `follow`,
// the body of a redirect that will be followed is skipped. `request` null:
// an answer to CONNECT, whose body is not wanted.
std::optional<Failure> read_answer(Connection& c, const Request* request, bool follow, bool head_only,
                                   Response& response, const Bound& b, bool& head_complete, bool& keep_alive,
                                   std::optional<std::uint64_t>& declared);

}  // namespace vorn::platform::http::detail
