// The client on Boost.Beast's HTTP/1.1 parser, Asio sockets and OpenSSL.
// A request runs on the calling thread: each connection has an io_context
// of its own, which the thread that holds the connection drives one step at
// a time until the step is done, its time limit passes or the caller's
// stop_when says to stop. Idle connections wait in the client's pool.
// Here: the pool, one request's exchanges with its resends and redirects;
// where a request goes and the opening of its connection are in
// beast_connection.cpp, the request as sent and its answer's reading in
// beast_answer.cpp.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/http/beast_answer.hpp"
#include "platform/http/beast_connection.hpp"
#include "platform/http/common.hpp"
#include "platform/http/http.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::http {
namespace {

using namespace detail;
namespace ascii = vorn::platform::text::ascii;
using namespace std::chrono_literals;

// curl's limits, which callers were written against: a connection given
// 300 s when the caller sets none, and at most 10 redirects.
constexpr std::chrono::milliseconds kDefaultConnectLimit = 300s;
constexpr int kMaxRedirects = 10;

Clock::time_point after(Clock::time_point from, std::chrono::milliseconds limit) {
  if (limit.count() <= 0 || limit > std::chrono::hours(24 * 365)) return Clock::time_point::max();
  return from + limit;
}

}  // namespace

// ---------------------------------------------------------------------------
// The client.

struct Client::Impl {
  explicit Impl(ClientOptions o) : options(std::move(o)), overrides(parse_overrides(options.resolve)) {}

  // An idle connection for `key`, if one is still usable.
  std::unique_ptr<Connection> take_idle(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> dead;
    std::unique_ptr<Connection> found;
    {
      std::lock_guard lock(mutex);
      for (auto it = idle.begin(); it != idle.end();) {
        if ((*it)->key != key) {
          ++it;
          continue;
        }
        std::unique_ptr<Connection> c = std::move(*it);
        it = idle.erase(it);
        if (c->still_idle()) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
    }
    return found;
  }

  void give_back(std::unique_ptr<Connection> c) {
    // An idle connection holds no read buffer.
    c->buffer.shrink_to_fit();
    c->read_size = kFirstReadSize;
    std::unique_ptr<Connection> dropped;
    {
      std::lock_guard lock(mutex);
      if (options.max_idle_handles == 0) return;
      if (idle.size() >= options.max_idle_handles) {
        dropped = std::move(idle.back());
        idle.pop_back();
      }
      idle.push_front(std::move(c));
    }
  }

  vorn::Result<std::shared_ptr<ssl::context>, std::string> tls_context() {
    std::call_once(tls_once, [this] {
      auto made = make_tls_context(options);
      if (made) {
        tls = std::move(*made);
      } else {
        tls_error = std::move(made.error());
      }
    });
    if (!tls) return std::unexpected(tls_error);
    return tls;
  }

  // The target of a URL, parsed once: a client sends to a few URLs over and
  // over (a relay's /query and /events).
  vorn::Result<Target, HttpError> target_of(const std::string& raw) {
    {
      std::lock_guard lock(targets_mutex);
      for (const auto& [url, target] : targets) {
        if (url == raw) return target;
      }
    }
    auto parsed = parse_target(raw);
    if (parsed) {
      std::lock_guard lock(targets_mutex);
      if (targets.size() >= kKnownTargets) targets.pop_back();
      targets.emplace_front(raw, *parsed);
    }
    return parsed;
  }

  ClientOptions options;
  std::vector<Override> overrides;
  static constexpr std::size_t kKnownTargets = 8;
  std::mutex targets_mutex;
  std::list<std::pair<std::string, Target>> targets;  // the most recently parsed first
  std::mutex mutex;
  std::list<std::unique_ptr<Connection>> idle;  // the most recently used first
  std::once_flag tls_once;
  std::shared_ptr<ssl::context> tls;
  std::string tls_error;
};

namespace {

// One request on one call: connections, resends, the answer.
class Transfer {
 public:
  Transfer(Client::Impl& impl, const Request& request)
      : impl_(impl),
        request_(request),
        start_(Clock::now()),
        total_limit_(request.timeout.value_or(impl.options.timeout)),
        deadline_(after(start_, total_limit_)) {}

  vorn::Result<Response, HttpError> run(Target first);

 private:
  vorn::Result<Response, HttpError> exchange(const Hop& hop, bool discard_body);
  std::optional<Failure> connect(Connection& c, const Target& t, const Route& route);
  std::optional<Failure> talk(Connection& c, const Hop& hop, const Route& route, bool discard_body, bool& keep);
  HttpError error(const Failure& f, const Target& t, const Route& route) const;

  Bound connect_bound() const {
    const auto limit = request_.connect_timeout.value_or(impl_.options.connect_timeout);
    const auto own = limit.count() > 0 ? limit : kDefaultConnectLimit;
    const auto deadline = std::min(deadline_, after(Clock::now(), own));
    return Bound{deadline, request_.stop_when, deadline == deadline_ ? total_limit_ : own};
  }
  Bound total_bound() const { return Bound{deadline_, request_.stop_when, total_limit_}; }

  Client::Impl& impl_;
  const Request& request_;
  Clock::time_point start_;
  std::chrono::milliseconds total_limit_;
  Clock::time_point deadline_;
  // Per exchange: the state an error reports.
  Response response_;
  bool connected_ = false;
  bool head_complete_ = false;
  std::optional<std::uint64_t> declared_;
};

HttpError Transfer::error(const Failure& f, const Target& t, const Route& route) const {
  HttpError e = make_error(f.kind, f.detail, t.display);
  if (route.proxy && !impl_.options.proxy.empty()) e.proxy = route.proxy->display;
  if (f.kind == ErrorKind::Timeout) e.while_connecting = !connected_;
  if (f.kind == ErrorKind::TooLarge) {
    e.limit = detail::body_limit(request_, response_.status).value_or(0);
    e.declared_length = declared_;
  }
  detail::keep_status_of_lost_body(e, head_complete_, response_.status);
  return e;
}

std::optional<Failure> Transfer::connect(Connection& c, const Target& t, const Route& route) {
  const Bound b = connect_bound();
  const std::string host = route.proxy ? route.proxy->host : bare_host(t.host);
  const std::uint16_t port = route.proxy ? route.proxy->port : t.port;
  if (auto f = open_tcp(c, host, port, impl_.overrides, b)) return f;
  if (!t.tls()) return std::nullopt;
  if (route.tunnel()) {
    if (auto f = open_tunnel(c, t, *route.proxy, impl_.options, b)) return f;
  }
  auto ctx = impl_.tls_context();
  if (!ctx) return Failure{ErrorKind::Connect, ctx.error()};
  const std::string& server_name = impl_.options.tls_server_name;
  const std::string name = server_name.empty() ? bare_host(t.host) : bare_host(server_name);
  return start_tls(c, **ctx, name, impl_.options.insecure_skip_verify, b);
}

std::optional<Failure> Transfer::talk(Connection& c, const Hop& hop, const Route& route, bool discard_body,
                                      bool& keep) {
  const Bound b = total_bound();
  const std::string& body = detail::request_body(request_);
  const std::string head = request_head(hop, impl_.options, route, body.size());
  std::vector<asio::const_buffer> buffers{asio::buffer(head)};
  if (hop.send_body && !body.empty()) buffers.push_back(asio::buffer(body));
  if (auto f = write_all(c, buffers, b, ErrorKind::Send)) return f;
  response_.effective_url = hop.target.href;
  bool keep_alive = false;
  auto failure = read_answer(c, &request_, discard_body, hop.method == Method::Head, response_, b, head_complete_,
                             keep_alive, declared_);
  keep = !failure && keep_alive && !wants_close(hop.headers);
  return failure;
}

vorn::Result<Response, HttpError> Transfer::exchange(const Hop& hop, bool discard_body) {
  auto proxy = proxy_for(hop.target, impl_.options.proxy, impl_.options.proxy_from_environment);
  // A setting that cannot be used fails the request before anything is
  // sent, the same on every attempt: no connection failure to retry.
  if (!proxy) {
    const ErrorKind kind = impl_.options.proxy.empty() ? ErrorKind::Other : ErrorKind::InvalidUrl;
    return std::unexpected(make_error(kind, proxy.error(), hop.target.display));
  }
  const Route route{std::move(*proxy)};
  const std::string key = pool_key(hop.target, route.proxy);
  for (int sends = 0;;) {
    response_ = Response{};
    head_complete_ = false;
    declared_.reset();
    connected_ = false;
    std::unique_ptr<Connection> c = sends == 0 ? impl_.take_idle(key) : nullptr;
    const bool reused = c != nullptr;
    if (!c) {
      c = std::make_unique<Connection>(key);
      if (auto f = connect(*c, hop.target, route)) return std::unexpected(error(*f, hop.target, route));
    }
    connected_ = true;
    ++sends;
    bool keep = false;
    auto failure = talk(*c, hop, route, discard_body, keep);
    if (!failure) {
      if (keep) impl_.give_back(std::move(c));
      return std::move(response_);
    }
    if (failure->closed_unanswered && reused) {
      if (impl_.options.resend_on_closed_connection && sends == 1) continue;
      failure = Failure{ErrorKind::Receive, std::string(detail::kClosedWithoutAnswer)};
    }
    return std::unexpected(error(*failure, hop.target, route));
  }
}

// The next hop of a followed redirect, as curl takes it: 301, 302 and 303
// drop the body and turn POST into GET, while another method keeps its name
// (curl's custom method stays); credentials of the caller's go only to the
// host they were given for.
vorn::Result<Hop, HttpError> redirected(const Hop& from, const Response& r, std::string_view location,
                                        const Target& first) {
  const auto fail = [&](ErrorKind kind, std::string why) {
    return std::unexpected(make_error(kind, std::move(why), from.target.display));
  };
  auto base = boost::urls::parse_uri(from.target.href);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return fail(ErrorKind::Other, "the redirect's Location is not a URL");
  boost::urls::url next;
  if (auto rc = boost::urls::resolve(*base, *ref, next); !rc) {
    return fail(ErrorKind::Other, "the redirect's Location is not a URL");
  }
  auto target = parse_target(std::string(next.buffer()));
  if (!target) return fail(ErrorKind::Other, "redirect to an unsupported or invalid URL");
  Hop hop{std::move(*target), from.method, from.headers, from.send_body};
  if ((r.status == 301 || r.status == 302 || r.status == 303) && hop.send_body) {
    if (hop.method == Method::Post) hop.method = Method::Get;
    hop.send_body = false;
  }
  if (hop.target.scheme != first.scheme || hop.target.host != first.host || hop.target.port != first.port) {
    std::erase_if(hop.headers, [](const Header& h) {
      return ascii::iequals(h.name, "Authorization") || ascii::iequals(h.name, "Cookie");
    });
  }
  return hop;
}

vorn::Result<Response, HttpError> Transfer::run(Target first) {
  Hop hop{first, request_.method, request_.headers, detail::sends_body(request_)};
  for (int redirects = 0;; ++redirects) {
    auto r = exchange(hop, request_.follow_redirects);
    if (!r || !request_.follow_redirects || !is_followed(r->status)) return r;
    const auto location = r->header("Location");
    if (!location) return r;
    if (redirects == kMaxRedirects) {
      return std::unexpected(make_error(
          ErrorKind::Other, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed", hop.target.display));
    }
    auto next = redirected(hop, *r, *location, first);
    if (!next) return std::unexpected(std::move(next.error()));
    hop = std::move(*next);
  }
}

}  // namespace

Client::Client(ClientOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}

const ClientOptions& Client::options() const {
  static const ClientOptions defaults;
  return impl_ ? impl_->options : defaults;
}

vorn::Result<Response, HttpError> Client::send(const Request& request) const {
  std::shared_ptr<Impl> impl = impl_;
  auto target = impl ? impl->target_of(request.url) : parse_target(request.url);
  if (!target) return std::unexpected(std::move(target.error()));
  const auto fail = [&](std::string why) {
    return std::unexpected(make_error(ErrorKind::Other, std::move(why), target->display));
  };
  if (auto invalid = detail::invalid_request_headers(request.headers)) return fail(std::move(*invalid));
  if (auto carried = detail::carries_held_secret(request)) return fail(std::move(*carried));
  if (!impl) return fail("HTTP client used after being moved from");
  // Asio reports a failure to set up a socket or an io_context by throwing.
  try {
    return Transfer(*impl, request).run(std::move(*target));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Nothing to load: the sockets and OpenSSL are linked.
void preload_single_threaded() {}

}  // namespace vorn::platform::http
