/*
 * Sends the relay's HTTP requests on blocking threads and hands the answers back to the waiting
 * coroutines. query, count and submit_event go through bridge_post, which signs each attempt and
 * repeats those that fail in a passing way; relay_self asks two paths in turn, unsigned and
 * without repeats. Both end in send_request, which moves one request to a thread and waits for its
 * answer on a oneshot channel. An abandoned request ends the whole call and is not tried again.
 */
#include "vorn-acp/src/relay/rest.hpp"

#include <array>
#include <optional>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/blocking_threads.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/held/registry.hpp"
#include "platform/http/status.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/nip98.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/relay/log.hpp"
#include "vorn-acp/src/relay/state.hpp"

namespace vorn::acp::relay {

namespace http = platform::http;
namespace json = platform::json;
namespace nostr = platform::nostr;
using json::Json;

namespace {

// A 500 is final, like any 4xx status other than 429.
bool retriable_status(int status) { return status == 429 || (status >= 502 && status <= 504); }

// Before attempts 1, 2 and 3: 0.5 s, 1 s, 2 s (jittered by the caller).
Duration retry_delay(int attempt) { return std::chrono::milliseconds(500) * (1 << (attempt - 1)); }

// One request with its own copies of the client and request. A caller that
// stops waiting (its time limit passed) abandons it: one still waiting for a
// thread is not sent, one under way is stopped, and its answer is dropped;
// so are requests cut off by the threads' stop. Nothing when the wait was
// given up.
asio::awaitable<std::optional<vorn::Result<http::Response, http::HttpError>>> send_request(const LinkRuntime& runtime,
                                                                                           http::Client client,
                                                                                           http::Request request) {
  using Answer = vorn::Result<http::Response, http::HttpError>;
  // The receiver lives in this coroutine's frame. When a caller gives up and the frame is
  // destroyed, the sender sees its channel closed, which is how the job learns that nobody waits.
  auto [tx, rx] = platform::async::oneshot<Answer>();
  platform::async::BlockingThreads* threads = runtime.requests;
  // The answer is sent once the request's thread counts itself free, so a
  // caller that answers with its next request finds that thread free.
  auto job = [threads, tx = std::move(tx), client = std::move(client),
              request = std::move(request)]() mutable -> platform::async::BlockingThreads::Answer {
    // Refers to the job's own `tx` and `threads`, so it is valid only while the job runs. On the
    // shared pool `threads` is null and only the closed channel counts.
    const auto abandoned = [&] { return tx.is_closed() || (threads != nullptr && threads->stopping()); };
    if (abandoned()) return {};
    request.stop_when = abandoned;
    std::optional<Answer> got;
    try {
      // If the send throws, `got` stays empty, the job returns no answer and the caller sees an
      // abandoned request rather than an HTTP error.
      got.emplace(client.send(request));
    } catch (...) {
      // The dropped sender tells the caller.
    }
    if (!got) return {};
    return [tx = std::move(tx), got = std::move(*got)]() mutable { (void)tx.send(std::move(got)); };
  };
  if (threads != nullptr) {
    threads->post(std::move(job));
  } else {
    // Without request threads the pool is dereferenced unchecked, so the runtime must then have
    // one. The answer is sent from the pool thread itself, straight after the job.
    asio::post(*runtime.pool, [job = std::move(job)]() mutable {
      if (auto answer = job()) answer();
    });
  }
  // Yields nothing when the sender was destroyed unused: the job returned early, its send threw,
  // or it was dropped before it ran.
  auto got = co_await rx.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace

http::Client make_http_client() {
  http::ClientOptions options;
  options.timeout = kHttpRequestLimit;
  options.connect_timeout = kHttpConnectLimit;
  return http::Client(options);
}

// Copies the runtime's pointers, not what they point to: the pool, the request threads and both
// clocks must outlive this client and every copy of it.
RestClient::RestClient(std::string base_url, std::optional<std::string> auth_tag_header, http::Client http,
                       nostr::SecretKey keys, LinkRuntime runtime)
    : base_url_(std::move(base_url)),
      auth_tag_header_(std::move(auth_tag_header)),
      http_(std::move(http)),
      keys_(std::move(keys)),
      runtime_(runtime) {}

vorn::Result<std::string, RelayError> RestClient::nip98_header(std::string_view method, std::string_view url,
                                                               std::optional<std::string_view> body) const {
  nostr::nip98::HttpAuthRequest request;
  request.url = std::string(url);
  request.method = std::string(method);
  if (body) request.body = std::string(*body);
  // Two requests with the same URL, method and body in the same second would otherwise sign
  // identical events with the same id. The random nonce keeps each header distinct.
  request.extra_tags.push_back({"nonce", platform::uuid::Uuid::v4().to_string()});
  auto header = nostr::nip98::authorization_header(keys_, request, runtime_.wall->now_unix());
  if (!header) return std::unexpected(RelayError::http("NIP-98 sign error: " + header.error().message()));
  return std::move(*header);
}

// Timeouts, failed connections and retriable statuses are remembered and tried again; any other
// outcome ends the call at once. If all four attempts run to the 10 s limit, the call takes 40 s
// plus up to 4.2 s of jittered pauses, not counting waits for a thread, so a caller that needs an
// earlier answer must set its own bound.
asio::awaitable<vorn::Result<http::Response, RelayError>> RestClient::bridge_post(
    std::string path, std::string body, std::uint64_t max_answer_bytes) const {
  const std::string url = nostr::relay_endpoint(base_url_, path);
  // What messages name: the URL without its credentials.
  const std::string shown = platform::held::shown_url(url);
  std::optional<RelayError> remembered;
  for (int attempt = 0; attempt < kHttpAttempts; ++attempt) {
    if (attempt > 0) {
      // The jitter factor runs from 0.8 to 1.2. For attempt 3 the base is 500 ms * 4 = 2 s, so the
      // pause lies between 1.6 and 2.4 s.
      const Duration delay = jittered_duration(retry_delay(attempt), *runtime_.wall);
      log::debug("retrying POST " + shown + " (attempt " + std::to_string(attempt) + ") in " + log::seconds_1(delay));
      co_await platform::async::sleep_for(*runtime_.clock, delay);
    }
    // Built afresh for each attempt: the previous one was moved away, and the signed header needs
    // the current time and a new nonce.
    http::Request request;
    request.method = http::Method::Post;
    request.url = url;
    // A header that cannot be built still lets the request go: the relay's
    // refusal is then what the caller sees.
    auto auth = nip98_header("POST", url, body);
    request.headers.push_back({"Authorization", auth ? std::move(*auth) : std::string()});
    request.headers.push_back({"Content-Type", "application/json"});
    if (auth_tag_header_) request.headers.push_back({"x-auth-tag", *auth_tag_header_});
    request.body = body;
    request.max_body_bytes = max_answer_bytes;
    auto sent = co_await send_request(runtime_, http_, std::move(request));
    // No retry here: either the caller is gone or the request could not be run to its end, as when
    // the threads are stopping.
    if (!sent) co_return std::unexpected(RelayError::http("POST " + shown + " abandoned"));
    auto& answer = *sent;
    if (!answer) {
      const auto& err = answer.error();
      // A request that timed out may still have reached the relay, so the same body can arrive
      // twice. A repeated event submission then carries the same event id.
      if (err.is_timeout() || err.is_connect()) {
        log::warn("POST " + shown + " network error: " + err.message());
        remembered = RelayError::http(err.message());
        continue;
      }
      co_return std::unexpected(RelayError::http(err.message()));
    }
    const int status = answer->status;
    if (status >= 200 && status <= 299) co_return std::move(*answer);
    const std::string status_text = http::status_text(status);
    if (retriable_status(status)) {
      log::warn("POST " + shown + " returned retriable HTTP " + status_text);
      remembered = RelayError::http("POST " + shown + " returned HTTP " + status_text);
      continue;
    }
    co_return std::unexpected(RelayError::http("POST " + shown + " returned HTTP " + status_text));
  }
  // Every `continue` above stores its failure first, so this reports the last one. The line after
  // it would be reached only if kHttpAttempts were 0.
  if (remembered) co_return std::unexpected(std::move(*remembered));
  co_return std::unexpected(RelayError::http("POST " + shown + " failed after retries"));
}

// `filters` is held by reference and dumped when the coroutine starts to run, which in Asio is
// when it is awaited, so the JSON must still be alive then.
asio::awaitable<vorn::Result<Json, RelayError>> RestClient::post_for_json(std::string path, const Json& filters,
                                                                          std::uint64_t max_answer_bytes) const {
  auto answer = co_await bridge_post(std::move(path), json::dump(filters), max_answer_bytes);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto parsed = json::parse(answer->body);
  if (!parsed) co_return std::unexpected(RelayError::http(parsed.error().message()));
  co_return std::move(*parsed);
}

asio::awaitable<vorn::Result<Json, RelayError>> RestClient::query(const Json& filters) const {
  return post_for_json("/query", filters, kMaxQueryAnswerBytes);
}

asio::awaitable<vorn::Result<Json, RelayError>> RestClient::count(const Json& filters) const {
  return post_for_json("/count", filters, kMaxSmallAnswerBytes);
}

asio::awaitable<vorn::Result<Json, RelayError>> RestClient::submit_event(const nostr::Event& event) const {
  auto answer = co_await bridge_post("/events", nostr::to_json(event));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const std::string text = platform::text::to_valid_utf8(answer->body);
  // An empty body with a 2xx status is no parse error. The null is not an object, though, so
  // submission_accepted does not take it for an acceptance.
  if (text.empty()) co_return Json(nullptr);
  auto parsed = json::parse(text);
  if (!parsed) co_return std::unexpected(RelayError::http(parsed.error().message()));
  co_return std::move(*parsed);
}

// The first path with a valid key wins. Otherwise a document that names no key gives an empty
// optional, and only when neither path gave a document does the caller get an error, with the
// noted failures joined by "; ".
asio::awaitable<vorn::Result<std::optional<std::string>, RelayError>> RestClient::relay_self() const {
  std::string failures;
  bool saw_document_without_self = false;
  for (const std::string_view path : {std::string_view("/"), std::string_view("/info")}) {
    const std::string url = nostr::relay_endpoint(base_url_, path);
    const std::string shown = platform::held::shown_url(url);
    auto note = [&](std::string text) {
      if (!failures.empty()) failures += "; ";
      failures += text;
    };
    http::Request request;
    request.url = url;
    request.headers.push_back({"Accept", "application/nostr+json"});
    request.max_body_bytes = kMaxSmallAnswerBytes;
    auto sent = co_await send_request(runtime_, http_, std::move(request));
    if (!sent) co_return std::unexpected(RelayError::http("GET " + shown + " abandoned"));
    auto& answer = *sent;
    if (!answer) {
      note("GET " + shown + " failed: " + answer.error().message());
      continue;
    }
    if (answer->status < 200 || answer->status > 299) {
      note("GET " + shown + " returned HTTP " + http::status_text(answer->status));
      continue;
    }
    auto doc = json::parse(answer->body);
    if (!doc) {
      note("GET " + shown + " returned invalid NIP-11 JSON: " + doc.error().message());
      continue;
    }
    const Json* self = doc->is_object() && doc->contains("self") ? &(*doc)["self"] : nullptr;
    if (self == nullptr || self->is_null()) {
      // The search goes on, since the other path may still name a key.
      saw_document_without_self = true;
      continue;
    }
    if (!self->is_string()) {
      note("GET " + shown + " returned a non-string NIP-11 self key");
      continue;
    }
    auto key = nostr::PublicKey::from_hex(self->get_ref<const std::string&>());
    if (!key) {
      note("GET " + shown + " returned an invalid NIP-11 self key: " + key.error().message());
      continue;
    }
    // Going through PublicKey and back gives one spelling of the key, whatever case the relay
    // wrote it in.
    co_return std::optional<std::string>(key->to_hex());
  }
  // Outranks failures on the other path: if "/" names no key and "/info" returns 404, the result
  // is an absent key and the noted 404 is dropped.
  if (saw_document_without_self) co_return std::optional<std::string>();
  co_return std::unexpected(RelayError::http("failed to fetch a usable NIP-11 document: " + failures));
}

}  // namespace vorn::acp::relay
