/*
 * Signs events and HTTP requests with the client's key, sends them to the relay and turns the
 * answers into a body or a CliError. Authenticated calls resolve the URL and hand an attempt to
 * the retry helper, which runs on the client's blocking threads; an attempt signs, sends and
 * classifies the answer. retry_delay reads that classification, so the error category and status
 * chosen in handle_response and handle_sent decide whether a request may be repeated. The settings
 * and keys sit in one shared Impl, which calls in progress copy a pointer to. Ephemeral events
 * take a separate path over a WebSocket.
 */
#include "vorn-cli/src/client/client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <random>

#include "platform/invariant/invariant.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/nip98.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/client/detail.hpp"
#include "vorn-ws-client/src/connection.hpp"

namespace vorn::cli::client {

namespace http = platform::http;
namespace nostr = platform::nostr;
namespace json = platform::json;

// ---- construction and accessors ----

namespace {

// Converting to milliseconds multiplies by 1000, which would overflow for the largest values
// duration_secs_from can return. The cap of 2147483647 s becomes 2147483647000 ms, well inside 64
// bits.
std::chrono::milliseconds to_millis(std::chrono::seconds s) {
  // Far beyond any useful limit, and safe to multiply by 1000.
  constexpr std::int64_t kMaxSecs = std::numeric_limits<std::int32_t>::max();
  return std::chrono::seconds(std::min<std::int64_t>(s.count(), kMaxSecs));
}

}  // namespace

Result<VornClient> VornClient::create(std::string base_url, nostr::SecretKey keys,
                                      std::optional<sdk::nip_oa::ParsedAuthTag> auth_tag,
                                      std::optional<std::string> auth_tag_header) {
  auto impl = std::make_shared<Impl>(std::move(base_url), std::move(keys));
  // The tag is kept in two forms: the plain one is appended to signed events, the parsed one
  // serves the accessor. The plain form has to be taken before the parsed one is moved away. The
  // header text is separate and goes on HTTP requests.
  if (auth_tag) {
    impl->auth_tag = auth_tag->tag();
    impl->parsed_auth_tag = std::move(auth_tag);
  }
  impl->auth_tag_header = std::move(auth_tag_header);
  impl->timeout = to_millis(env_duration_secs("VORN_TIMEOUT_SECS", kDefaultTimeoutSecs));
  impl->connect_timeout = to_millis(env_duration_secs("VORN_CONNECT_TIMEOUT_SECS", kDefaultConnectTimeoutSecs));
  http::ClientOptions options;
  options.timeout = impl->timeout;
  options.connect_timeout = impl->connect_timeout;
  // Every send is one of the request's attempts, with its own authorisation.
  options.resend_on_closed_connection = false;
  impl->http = http::Client(options);
  return VornClient(std::move(impl));
}

// From here on Impl is const and shared, so calls running at the same time can read it while its
// owner is moved or destroyed.
VornClient::VornClient(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
// Moving leaves the source with a null impl_, which the accessors dereference unchecked; a
// moved-from client may be assigned to or destroyed, but not used.
VornClient::VornClient(VornClient&&) noexcept = default;
VornClient& VornClient::operator=(VornClient&&) noexcept = default;
VornClient::~VornClient() = default;

const nostr::SecretKey& VornClient::keys() const { return impl_->keys; }
const nostr::PublicKey& VornClient::public_key() const { return impl_->keys.public_key(); }
std::string VornClient::public_key_hex() const { return impl_->keys.public_key().to_hex(); }
const std::string& VornClient::base_url() const { return impl_->base_url; }
const std::optional<sdk::nip_oa::ParsedAuthTag>& VornClient::parsed_auth_tag() const { return impl_->parsed_auth_tag; }
const std::optional<nostr::Tag>& VornClient::auth_tag() const { return impl_->auth_tag; }
const std::optional<std::string>& VornClient::auth_tag_header() const { return impl_->auth_tag_header; }
std::chrono::milliseconds VornClient::request_timeout() const { return impl_->timeout; }
std::chrono::milliseconds VornClient::connect_timeout() const { return impl_->connect_timeout; }

// The owner is the second element of the tag. It is returned as stored, without checking that it
// is a valid key; a tag with fewer than two elements counts as having no owner.
std::optional<std::string> VornClient::auth_tag_owner_hex() const {
  if (!impl_->auth_tag || impl_->auth_tag->size() < 2) return std::nullopt;
  return (*impl_->auth_tag)[1];
}

// ---- signing ----

namespace {

constexpr std::string_view kEmDash = "\xE2\x80\x94";

// Shared by the checked and unchecked signing methods, so both choose the time and report failures
// in the same way.
Result<nostr::Event> sign_with(const nostr::SecretKey& keys, const nostr::UnsignedEvent& event,
                               std::optional<std::int64_t> created_at) {
  // A time given here wins over the builder's own; the current time is the fallback.
  const std::int64_t when = created_at.value_or(event.created_at.value_or(platform::time::now_unix()));
  auto signed_event = nostr::sign(event, keys, when);
  if (!signed_event) return std::unexpected(signing_failure("signing failed", signed_event.error()));
  return std::move(*signed_event);
}

}  // namespace

// Appends the client's auth tag to a copy, signs it, then counts the auth tags in the result. If
// the caller had added one too, the count is 2 against 1; without a client tag, a caller's own
// gives 1 against 0. Both end as an error, and the signed event is discarded.
Result<nostr::Event> VornClient::sign_event(const nostr::UnsignedEvent& event,
                                            std::optional<std::int64_t> created_at) const {
  nostr::UnsignedEvent with_tag = event;
  if (impl_->auth_tag) with_tag.tags.push_back(*impl_->auth_tag);
  auto signed_event = sign_with(impl_->keys, with_tag, created_at);
  if (!signed_event) return signed_event;
  const auto count =
      std::ranges::count_if(signed_event->tags, [](const nostr::Tag& t) { return !t.empty() && t[0] == "auth"; });
  const int expected = impl_->auth_tag ? 1 : 0;
  if (count != expected) {
    return std::unexpected(CliError::other("event has " + std::to_string(count) + " auth tags " + std::string(kEmDash) +
                                           " expected " + std::to_string(expected) +
                                           "; callers must not add auth tags manually"));
  }
  return signed_event;
}

// Neither adds the client's auth tag nor counts those present, so the caller answers for the tags
// on the event.
Result<nostr::Event> VornClient::sign_event_unchecked(const nostr::UnsignedEvent& event,
                                                      std::optional<std::int64_t> created_at) const {
  return sign_with(impl_->keys, event, created_at);
}

// Takes the request by value and appends the header to that copy; without a configured header it
// comes back unchanged.
http::Request VornClient::with_auth_tag(http::Request request) const {
  if (impl_->auth_tag_header) request.headers.push_back({"x-auth-tag", *impl_->auth_tag_header});
  return request;
}

// An event that holds the signing key is reported as a user error with its message as it stands;
// other failures become Other errors prefixed with `what`. Neither category is retried by
// retry_delay.
CliError signing_failure(std::string_view what, const nostr::EventError& error) {
  if (error.kind == nostr::EventErrorKind::holds_signing_key) return CliError::user(error.message());
  return CliError::other(std::string(what) + ": " + error.message());
}

// Signs for one exact method, URL and body, so these must be the ones later sent. An absent body
// leaves the field unset, which differs from passing an empty one.
Result<std::string> sign_nip98(const nostr::SecretKey& keys, std::string_view method, std::string_view url,
                               std::optional<std::string_view> body) {
  nostr::nip98::HttpAuthRequest request;
  request.url = std::string(url);
  request.method = std::string(method);
  if (body) request.body = std::string(*body);
  // An event id is a hash over its content, tags and time in whole seconds. Without the random
  // nonce, two identical requests in the same second would carry the same id.
  request.extra_tags.push_back({"nonce", platform::uuid::Uuid::v4().to_string()});
  auto header = nostr::nip98::authorization_header(keys, request, platform::time::now_unix());
  if (!header) return std::unexpected(signing_failure("NIP-98 signing failed", header.error()));
  return std::move(*header);
}

// ---- time-outs, back-off, hints ----

std::chrono::seconds duration_secs_from(const char* value, std::uint64_t default_secs) {
  // Limited before the cast, as a larger unsigned value would turn negative.
  const auto fallback = std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(default_secs, std::numeric_limits<std::int64_t>::max())));
  if (value == nullptr) return fallback;
  std::string_view text(value);
  if (!platform::text::is_valid_utf8(text)) return fallback;
  // One leading plus is accepted: "+30" gives 30 s, while "++30", "-5", "30s" and " 30" fall back
  // to the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return fallback;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  // Zero is treated like an unreadable value, so a limit can't be switched off by setting 0. A
  // number beyond 64 bits fails to parse and also gives the default, not the maximum.
  if (ec != std::errc() || end != text.data() + text.size() || secs == 0) return fallback;
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::min<std::uint64_t>(secs, std::numeric_limits<std::int64_t>::max())));
}

std::chrono::seconds env_duration_secs(const char* name, std::uint64_t default_secs) {
  return duration_secs_from(std::getenv(name), default_secs);
}

void unreachable(const char* what) { platform::invariant::fail(std::string("entered unreachable code: ") + what); }

// Picks a random delay below a ceiling that grows with the attempt: under 500 ms after attempt 0
// and under 1500 ms after attempt 1. A fraction of 0.25 gives 125 ms and 375 ms. Spreading the
// delays keeps clients that failed together from returning together.
std::chrono::milliseconds jitter_delay(unsigned attempt) {
  if (attempt > 1) unreachable("jitter_delay is only asked after attempts 0 and 1");
  // One generator per thread, so threads that draw at the same time share no state and need no
  // lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> fraction(0.0, 1.0);
  const double base_ms = attempt == 0 ? 500.0 : 1500.0;
  return std::chrono::milliseconds(static_cast<std::int64_t>(base_ms * fraction(rng)));
}

// Reads whole seconds after the first "retry in ": "retry in 30s" gives 30. The "s" must follow
// the digits directly, so "retry in 30 s", "retry in 30" and "retry in 5m" give nothing. Later
// occurrences of the marker aren't tried.
std::optional<std::uint64_t> parse_retry_hint_text(std::string_view text) {
  constexpr std::string_view kMarker = "retry in ";
  const auto at = text.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + kMarker.size());
  std::size_t digits = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits >= rest.size() || rest[digits] != 's') return std::nullopt;
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + digits, secs);
  if (ec != std::errc() || end != rest.data() + digits) return std::nullopt;
  return secs;
}

// Accepts the form in seconds. The date form that HTTP also allows contains other characters and
// is treated as no hint, as is a number too large for 64 bits.
std::optional<std::uint64_t> parse_retry_after(const http::Response& response) {
  const auto value = response.header("Retry-After");
  if (!value || value->empty() || !std::ranges::all_of(*value, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t secs = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), secs);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return secs;
}

std::optional<std::chrono::seconds> rate_limit_wait(std::string_view text, std::optional<std::uint64_t> retry_after) {
  // The hint in the text wins over the header: "retry in 5s" with a header of 60 waits 5 s, or
  // less if the cap is lower. A hint of 0 is still a hint and means no wait, unlike nullopt.
  const auto asked = parse_retry_hint_text(text).or_else([&] { return retry_after; });
  if (!asked) return std::nullopt;
  return std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(*asked, kRetryHintCap.count())));
}

// Nullopt means the request must not be repeated; a value is how long to wait first. `attempt` is
// passed on to `jitter`, so it must stay in the range that function accepts.
std::optional<std::chrono::milliseconds> retry_delay(const CliError& error, unsigned attempt, JitterFn jitter) {
  switch (error.category()) {
    case CliError::Category::Network:
      if (error.network_error()->is_retryable()) return jitter(attempt);
      return std::nullopt;
    case CliError::Category::Relay: {
      const auto status = error.status();
      // A 429 is retried even without a hint. With one, the relay's own figure replaces the
      // jitter.
      if (status == 429) {
        if (const auto wait = rate_limit_wait(error.text(), error.retry_after())) return *wait;
        return jitter(attempt);
      }
      // 502, 503 and 504 are retried; other statuses such as 500 or 403 end the request at once.
      if (status >= 502 && status <= 504) return jitter(attempt);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// ---- URLs ----

namespace {

// Scans left to right and doesn't look again at inserted text. `from` must not be empty, since
// `pos` would then stop advancing and the loop would not end.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto at = text.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string to_ws_url(std::string_view url) {
  return replace_all(replace_all(url, "https://", "wss://"), "http://", "ws://");
}

// ---- answers ----

bool resp_was_success(int status) { return status >= 200 && status <= 299; }

std::string relay_error_text(std::string_view body) {
  const auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::string(body);
  // An "error" key decides the result even when it isn't a string: {"error":5,"message":"x"}
  // returns the whole body, and "message" is not consulted.
  if (const auto it = parsed->find("error"); it != parsed->end()) {
    return it->is_string() ? it->get<std::string>() : std::string(body);
  }
  if (const auto it = parsed->find("message"); it != parsed->end() && it->is_string()) return it->get<std::string>();
  return std::string(body);
}

std::string with_redirect_target(const http::Response& answer, std::string text) {
  if (answer.status < 300 || answer.status > 399) return text;
  const auto location = answer.header("Location");
  // A redirect that names no target still says what it was.
  if (!location || location->empty())
    return "redirect with no Location (not followed)" + (text.empty() ? std::string() : ": " + text);
  // Converted before truncating, so the count of hidden bytes refers to the converted text: with
  // 300 of 340 bytes shown, the note says 40 more bytes.
  const std::string valid = platform::text::to_valid_utf8(*location);
  const std::string_view shown = platform::text::truncate_bytes(valid, kRedirectTargetMaxBytes);
  std::string out = "redirect to " + platform::text::quoted(shown);
  if (shown.size() < valid.size())
    out += " \xE2\x80\xA6 [" + std::to_string(valid.size() - shown.size()) + " more bytes]";
  out += " (not followed)";
  if (!text.empty()) out += ": " + text;
  return out;
}

std::string with_stale_auth_tag_hint(std::string_view text) {
  return std::string(text) + " (VORN_AUTH_TAG is read once at launch, so this process cannot pick up a refreshed one " +
         std::string(kEmDash) +
         " restart with a new attestation. If the owner revoked it, it must be re-issued first; unsetting the "
         "variable drops the delegation rather than refreshing it.)";
}

namespace {

// Clamps where a bare cast would wrap: 70000 becomes 65535 and not 4464, and a negative status
// becomes 0.
std::uint16_t status_u16(int status) { return static_cast<std::uint16_t>(std::clamp(status, 0, 65535)); }

}  // namespace

Result<std::string> handle_response(http::Response&& response) {
  if (resp_was_success(response.status)) return std::move(response.body);
  // The relay's text is cut first; the redirect target and the auth tag hint are added afterwards,
  // so a long answer can't push them out.
  std::string text = with_redirect_target(response, cut_relay_error_text(relay_error_text(response.body)));
  // Tests the environment variable, not the client's own tag, because the hint is about restarting
  // with a new value of that variable.
  if (response.status == 403 && std::getenv("VORN_AUTH_TAG") != nullptr) text = with_stale_auth_tag_hint(text);
  return std::unexpected(CliError::relay(status_u16(response.status), std::move(text), parse_retry_after(response)));
}

// Covers failures where the status arrived but the body was lost. A lost 503 becomes a relay error
// with that status, so retry_delay judges it as a 503. A lost body on a success stays a network
// error, as the caller needs that body. Status 0 stands for none received.
Result<std::string> handle_sent(Result<http::Response> sent) {
  if (sent) return handle_response(std::move(*sent));
  const NetworkError* network = sent.error().network_error();
  const int status = network != nullptr ? network->lost_body_status() : 0;
  if (status == 0 || resp_was_success(status)) return std::unexpected(std::move(sent.error()));
  // Carries no headers or body, so no Retry-After reaches the error, and a 429 rebuilt here is
  // retried after jitter.
  http::Response head;
  head.status = status;
  return handle_response(std::move(head));
}

// ---- requests ----

Task<void> sleep_for(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  // The outcome of the wait is dropped, so the return alone doesn't tell the caller whether the
  // full delay passed.
  co_await timer.async_wait(platform::async::use_nothrow);
}

// Makes one blocking send and belongs on a pool thread. It signs on each call, giving a repeated
// request a new time and nonce. A null `json_body` means no body and no Content-Type. A refused
// signature returns before anything is sent.
Result<http::Response> send_authed(const VornClient::Impl& impl, http::Method method, const std::string& url,
                                   const std::string* json_body, std::uint64_t max_body_bytes) {
  auto authorization = sign_nip98(impl.keys, http::method_name(method), url,
                                  json_body ? std::optional<std::string_view>(*json_body) : std::nullopt);
  if (!authorization) return std::unexpected(std::move(authorization.error()));
  http::Request request;
  request.method = method;
  request.url = url;
  request.headers.push_back({"Authorization", std::move(*authorization)});
  if (json_body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *json_body;
  }
  if (impl.auth_tag_header) request.headers.push_back({"x-auth-tag", *impl.auth_tag_header});
  request.max_body_bytes = max_body_bytes;
  request.max_error_body_bytes = kErrorAnswerMaxBytes;
  auto response = impl.http.send(request);
  // A failed send becomes a Network error here, the category for which retry_delay asks whether
  // the failure is retryable.
  if (!response) return std::unexpected(CliError::network(std::move(response.error())));
  return std::move(*response);
}

Result<std::string> authed_attempt(const VornClient::Impl& impl, http::Method method, const std::string& url,
                                   const std::string* json_body, std::uint64_t max_body_bytes) {
  return handle_sent(send_authed(impl, method, url, json_body, max_body_bytes));
}

Task<Result<std::string>> VornClient::get_authed(std::string path) const {
  // The local pointer keeps the keys, HTTP client and threads alive while this coroutine is
  // suspended, even if the VornClient goes away meanwhile. The lambda below refers to this frame.
  const auto impl = impl_;
  const std::string url = nostr::relay_endpoint(impl->base_url, path);
  co_return co_await with_retry_body<std::string>(impl->pool(), [&](unsigned) {
    return authed_attempt(*impl, http::Method::Get, url, nullptr, kReadAnswerMaxBytes);
  });
}

Task<Result<std::string>> VornClient::get_public(std::string path) const {
  const auto impl = impl_;
  const std::string url = nostr::relay_endpoint(impl->base_url, path);
  // Runs a single attempt directly on the pool, without the retry helper, and sends neither an
  // Authorization nor an auth tag header.
  co_return co_await run_on(impl->pool(), [&]() -> Result<std::string> {
    http::Request request;
    request.url = url;
    request.headers.push_back({"Accept", "application/nostr+json"});
    request.max_body_bytes = kDocumentMaxBytes;
    request.max_error_body_bytes = kErrorAnswerMaxBytes;
    auto response = impl->http.send(request);
    // Passing the failure through handle_sent gives a status with a lost body the same treatment
    // as in authenticated calls.
    if (!response) return handle_sent(std::unexpected(CliError::network(std::move(response.error()))));
    return handle_response(std::move(*response));
  });
}

Task<Result<std::string>> VornClient::post_json_authed(std::string path, Json value) const {
  const auto impl = impl_;
  const std::string url = nostr::relay_endpoint(impl->base_url, path);
  // Serialised once outside the lambda, so repeated attempts send identical bytes while the
  // authorisation over them is signed anew.
  const std::string body = json::dump(value);
  co_return co_await with_retry_body<std::string>(impl->pool(), [&](unsigned) {
    return authed_attempt(*impl, http::Method::Post, url, &body, kReadAnswerMaxBytes);
  });
}

// ---- WebSocket publish ----

Task<Result<std::string>> VornClient::publish_ephemeral_event(nostr::Event event) const {
  const auto impl = impl_;
  auto ack = co_await ws_client::publish_event(to_ws_url(impl->base_url), event, impl->keys, impl->auth_tag, false,
                                               ws_client::kPublishTimeout);
  // A relay's text can be as long as a WebSocket message.
  if (!ack) co_return std::unexpected(CliError::other(cut_relay_error_text(ack.error().message())));
  // A refusal over the WebSocket has no HTTP status, so it is reported as a relay error with 400,
  // which retry_delay does not repeat.
  if (!ack->accepted) co_return std::unexpected(CliError::relay(400, cut_relay_error_text(ack->message)));
  // The ordered type keeps insertion order, so the output lists accepted, event_id and message in
  // that sequence.
  json::OrderedJson answer = json::OrderedJson::object();
  answer["accepted"] = true;
  answer["event_id"] = ack->event_id;
  answer["message"] = ack->message;
  co_return json::dump(answer);
}

}  // namespace vorn::cli::client
