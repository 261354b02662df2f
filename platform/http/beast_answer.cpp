// The Beast client's request as it goes out and the reading of its answer,
// with the request's limits.

#include "platform/http/beast_answer.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/common.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::http::detail {
namespace {

namespace ascii = vorn::platform::text::ascii;

// curl's head limit, which callers were written against: 300 KiB.
constexpr std::uint32_t kHeadLimit = 300 * 1024;

}  // namespace

// Looks at presence alone: a header the caller set to an empty value still counts, so request_head
// adds no default beside it.
bool has_header(const Headers& headers, std::string_view name) { return find_header(headers, name).has_value(); }

// Other 3xx codes, such as 300 and 304, are delivered as ordinary answers with their body.
// on_header_impl also asks for a Location header before it treats an answer as a redirect to
// follow.
bool is_followed(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string request_head(const Hop& hop, const ClientOptions& o, const Route& route, std::size_t body_size) {
  const bool forward = route.proxy && !hop.target.tls();
  const std::string target =
      forward ? hop.target.scheme + "://" + hop.target.authority + hop.target.path_query : hop.target.path_query;
  std::string out = std::string(method_name(hop.method)) + " " + target + " HTTP/1.1\r\n";
  const auto add = [&out](std::string_view name, std::string_view value) {
    out.append(name).append(":");
    // An empty value goes out as "Name:" with no blank after the colon.
    if (!value.empty()) out.append(" ").append(value);
    out.append("\r\n");
  };
  // Each default below is added only when the caller has not set that header, so a name never goes
  // out twice on account of a default.
  if (!has_header(hop.headers, "Host")) add("Host", hop.target.authority);
  // Only a forwarded request carries the proxy's credentials. For https they go out with CONNECT
  // in open_tunnel, and the target must not see them.
  if (forward && !route.proxy->authorization.empty() && !has_header(hop.headers, "Proxy-Authorization")) {
    add("Proxy-Authorization", route.proxy->authorization);
  }
  if (!o.user_agent.empty() && !has_header(hop.headers, "User-Agent")) add("User-Agent", o.user_agent);
  if (!has_header(hop.headers, "Accept")) add("Accept", "*/*");
  for (const auto& h : hop.headers) add(h.name, h.value);
  // With send_body set, an empty body is still declared, as "Content-Length: 0".
  if (hop.send_body && !has_header(hop.headers, "Content-Length")) add("Content-Length", std::to_string(body_size));
  out += "\r\n";
  return out;
}

bool wants_close(const Headers& headers) {
  for (const auto value : find_headers(headers, "Connection")) {
    // The whole trimmed value is compared without regard to case, so "Close" counts too.
    if (ascii::iequals(trim(value), "close")) return true;
  }
  return false;
}

// Returns only once the completion handler has run, because wait drains it even after giving up.
// The handler's references to the locals here, and the caller's memory behind the buffers, need to
// last no longer than this call.
std::optional<Failure> write_all(Connection& c, const std::vector<asio::const_buffer>& buffers, const Bound& b,
                                 ErrorKind kind) {
  bool done = false;
  error_code ec;
  c.with_stream([&](auto& s) {
    asio::async_write(s, buffers, [&](error_code e, std::size_t) {
      ec = e;
      done = true;
    });
  });
  const Waited w = wait(c, done, b.deadline, b.stop_when);
  if (w != Waited::Done) return waited_failure(w, timed_out(b, "sending the request"));
  if (ec) {
    // Tells a peer that has gone away from other write errors. The flag travels in the failure's
    // third field.
    const bool closed = ec == asio::error::broken_pipe || ec == asio::error::connection_reset || is_end(ec);
    return Failure{kind, "sending the request failed: " + ec.message(), closed};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The answer.

namespace {

// Reads an answer's head and body into a Response (or the body sink), with
// the request's body limits. Headers keep their names and order as sent.
class AnswerParser final : public beast::http::basic_parser<false> {
 public:
  // `request` null: an answer to CONNECT, whose body is not wanted.
  AnswerParser(const Request* request, Response& response, bool follow)
      : request_(request), response_(response), follow_(follow), discard_(request == nullptr) {
    header_limit(kHeadLimit);
    // Beast's own body limit is switched off. The request's limit depends on the status, so
    // on_header_impl and deliver apply it once the status is known.
    body_limit(boost::none);
    eager(true);
  }

  // Set by the head of a final answer, never by an interim one. From then on on_field_impl takes
  // further fields for trailers.
  bool head_complete = false;
  // This flag and aborted tell parse_failure why parsing stopped, since both cases hand Beast the
  // same error code.
  bool too_large = false;
  bool aborted = false;
  // Holds a value only when the declared length was over the limit.
  std::optional<std::uint64_t> declared_length;
  std::uint64_t received = 0;

 private:
  void on_request_impl(beast::http::verb, beast::string_view, beast::string_view, int, error_code&) override {}

  void on_response_impl(int code, beast::string_view, int version, error_code&) override {
    response_.status = code;
    response_.http_version = version;
    // read_answer fills the same Response from one message after another, so the headers of an
    // interim answer must go before those of the next are added.
    response_.headers.clear();
  }

  void on_field_impl(beast::http::field, beast::string_view name, beast::string_view value, error_code&) override {
    // Trailers arrive after the body; they are not part of the header list.
    if (head_complete) return;
    response_.headers.push_back(Header{std::string(name), std::string(value)});
  }

  void on_header_impl(error_code& ec) override {
    if (response_.status < 200) return;
    head_complete = true;
    // The body of a redirect to be followed is still parsed to its end, which keeps the connection
    // at a message boundary, but it is neither stored nor counted against the limit.
    if (follow_ && is_followed(response_.status) && has_header(response_.headers, "Location")) discard_ = true;
    // Must stay ahead of the lines below: discard_ is set whenever request_ is null, and they
    // dereference request_.
    if (discard_) return;
    const auto limit = detail::body_limit(*request_, response_.status);
    // An answer to HEAD may declare a large length with no body behind it, so the length is judged
    // only when a body follows.
    if (!limit || !detail::body_follows(*request_, response_.status)) return;
    if (const auto length = find_header(response_.headers, "Content-Length")) {
      declared_length = detail::declared_over_limit(*length, *limit);
      // Refused on the head alone, before any of the body is stored or given to the sink.
      if (declared_length) refuse(ec);
    }
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // Room for a declared body at once instead of growing into it copy by
    // copy (a length past the limit was refused with the head); a large
    // declaration gets room as its bytes arrive.
    constexpr std::uint64_t kMaxReserve = std::uint64_t{16} << 20;
    // discard_ is tested before request_ is used, as request_ may be null. Exactly 16 MiB is still
    // reserved at once.
    if (length && !discard_ && !request_->body_sink && *length <= kMaxReserve)
      response_.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override {
    deliver(body, ec);
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  // Chunked bodies declare no total length, so the count in deliver is what holds them to the
  // limit.
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    deliver(body, ec);
    return body.size();
  }

  void on_finish_impl(error_code&) override {}

  void refuse(error_code& ec) {
    too_large = true;
    ec = beast::http::error::body_limit;
  }

  void deliver(beast::string_view piece, error_code& ec) {
    if (discard_ || piece.empty()) return;
    received += piece.size();
    const auto limit = detail::body_limit(*request_, response_.status);
    // Checked before the piece is passed on. With a limit of 100 and 90 bytes received, a piece of
    // 20 makes 110 and is refused whole; a piece of 10 makes exactly 100 and passes.
    if (limit && received > *limit) {
      refuse(ec);
      return;
    }
    if (request_->body_sink) {
      if (!request_->body_sink(response_, std::string_view(piece.data(), piece.size()))) {
        aborted = true;
        // The code only makes the parser stop; aborted carries the real reason.
        ec = beast::http::error::body_limit;
      }
    } else {
      append_body(response_.body, std::string_view(piece.data(), piece.size()), limit);
    }
  }

  const Request* request_;
  Response& response_;
  bool follow_;
  bool discard_;
};

// A Content-Length too large for a number: the head is whole (Beast reads
// the fields only once the blank line is in) but the parser refused it.
// The rest of the head is still in the buffer.
bool overflowing_length_in(std::string_view head) {
  while (!head.empty()) {
    const auto eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    if (line.empty()) return false;
    if (ascii::istarts_with(line, "content-length:")) {
      // 15 is the length of "content-length:".
      const std::string_view value = trim(line.substr(15));
      return !value.empty() && std::all_of(value.begin(), value.end(), ascii::is_digit);
    }
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  }
  return false;
}

Failure parse_failure(Connection& c, AnswerParser& p, const Request* request, int status, error_code ec) {
  // The flags come first, because the error code alone cannot tell a body over the limit from a
  // sink that stopped.
  if (p.too_large) return Failure{ErrorKind::TooLarge, {}};
  if (p.aborted) return Failure{ErrorKind::Aborted, {}};
  // read_message calls this before it consumes anything from the buffer, so the refused header
  // line can still be found there.
  if (ec == beast::http::error::bad_content_length && request != nullptr && status >= 200 &&
      overflowing_length_in(std::string_view(static_cast<const char*>(c.buffer.data().data()), c.buffer.size()))) {
    if (detail::body_limit(*request, status) && detail::body_follows(*request, status)) {
      // Set by hand, as the parser failed on a field and never reached on_header_impl. The number
      // sent does not fit 64 bits, so the largest value is reported.
      p.head_complete = true;
      p.declared_length = UINT64_MAX;
      return Failure{ErrorKind::TooLarge, {}};
    }
  }
  return Failure{ErrorKind::Receive, std::string(kMalformedAnswer) + ": " + ec.message()};
}

std::optional<Failure> read_end(AnswerParser& p) {
  if (!p.got_some()) return Failure{ErrorKind::Receive, "the server closed the connection without answering", true};
  error_code ec;
  // A body with neither length nor chunks ends when the connection closes, and put_eof accepts
  // that. If 10 bytes were declared and 4 came, it reports an error.
  p.put_eof(ec);
  if (ec && !p.is_header_done()) return Failure{ErrorKind::Receive, "the answer ended inside its headers"};
  if (ec) return Failure{ErrorKind::Receive, "the connection closed before the end of the body"};
  return std::nullopt;
}

// Reads one message: what is in the buffer first, then from the peer.
std::optional<Failure> read_message(Connection& c, AnswerParser& p, const Request* request, Response& response,
                                    const Bound& b) {
  for (;;) {
    if (c.buffer.size() != 0) {
      error_code ec;
      const std::size_t used = p.put(c.buffer.data(), ec);
      // need_more is no failure: the unused bytes stay in the buffer and are parsed again together
      // with the next read.
      if (ec && ec != beast::http::error::need_more) return parse_failure(c, p, request, response.status, ec);
      c.buffer.consume(used);
      // Bytes after the message stay in the buffer, where read_answer finds the final answer that
      // follows an interim one.
      if (p.is_done()) return std::nullopt;
      if (!ec) continue;
    }
    bool done = false;
    error_code ec;
    std::size_t n = 0;
    c.with_stream([&](auto& s) {
      s.async_read_some(c.buffer.prepare(c.read_size), [&](error_code e, std::size_t k) {
        ec = e;
        n = k;
        done = true;
      });
    });
    const Waited w = wait(c, done, b.deadline, b.stop_when);
    if (w != Waited::Done) return waited_failure(w, timed_out(b, "the answer"));
    c.buffer.commit(n);
    // A read that filled its space doubles the next one, up to kReadSize. The size is kept in the
    // connection and so carries over to later messages.
    if (n == c.read_size) c.read_size = std::min(kReadSize, c.read_size * 2);
    if (is_end(ec)) return read_end(p);
    if (ec) {
      // True only if not one byte of this message has arrived.
      const bool nothing = !p.got_some() && c.buffer.size() == 0;
      return Failure{ErrorKind::Receive, "reading the answer failed: " + ec.message(), nothing};
    }
  }
}

}  // namespace

std::optional<Failure> read_answer(Connection& c, const Request* request, bool follow, bool head_only,
                                   Response& response, const Bound& b, bool& head_complete, bool& keep_alive,
                                   std::optional<std::uint64_t>& declared) {
  for (;;) {
    AnswerParser p(request, response, follow);
    // The message then ends at the blank line. Without this the parser would wait for a body that
    // an answer to HEAD or CONNECT does not have.
    if (head_only) p.skip(true);
    auto failure = read_message(c, p, request, response, b);
    // Copied out before the failure is looked at, so the caller can tell a failure in the body
    // from one before the head was whole. keep_alive is written only on success.
    head_complete = p.head_complete;
    declared = p.declared_length;
    if (failure) return failure;
    // 101 is the one answer below 200 that ends the loop, since the connection leaves HTTP/1.1
    // after it.
    if (response.status >= 200 || response.status == 101) {
      keep_alive = p.keep_alive();
      return std::nullopt;
    }
  }
}

}  // namespace vorn::platform::http::detail
