#pragma once
// VornClient: the command-line client's connection to the relay's HTTP
// interface, made once per command run. It signs events (with the owner
// attestation), authorises every request with NIP-98, retries what may
// succeed on a second try, and turns every answer into a body or a CliError.
//
// Requests are coroutines on the caller's executor; the blocking HTTP calls
// run on a small pool of the client's own, so several requests of one
// command may be in flight at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/http.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "vorn-cli/src/client/media.hpp"
#include "vorn-cli/src/client/query.hpp"
#include "vorn-cli/src/client/submit.hpp"
#include "vorn-cli/src/error.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::cli::client {

template <class T>
using Task = boost::asio::awaitable<T>;
using platform::json::Json;

// Attempts of one request, in the general retry loop and in the moderation
// submission.
inline constexpr unsigned RETRY_MAX_ATTEMPTS = 3;
// The longest wait taken from a relay's "retry in Ns" hint.
inline constexpr std::chrono::seconds kRetryHintCap{30};
inline constexpr std::uint64_t kDefaultTimeoutSecs = 30;
inline constexpr std::uint64_t kDefaultConnectTimeoutSecs = 15;
inline constexpr std::uint16_t kNip98Kind = 27235;

// The most body bytes read from each kind of answer; a relay that sends more
// is cut off with the HTTP layer's too-large error, so a broken or hostile
// relay cannot grow the process without end. Media downloads are bounded by
// the largest upload the relay accepts (kMaxUploadBytes).
// Any answer outside 200-299: an error text, of which at most
// kRelayErrorTextMaxBytes is shown.
inline constexpr std::uint64_t kErrorAnswerMaxBytes = 1024 * 1024;
// A write answer ({"event_id","accepted","message"}).
inline constexpr std::uint64_t kWriteAnswerMaxBytes = 64 * 1024;
// The public GET (the relay information document) and upload descriptors.
inline constexpr std::uint64_t kDocumentMaxBytes = 1024 * 1024;
// Authorised GETs and JSON POSTs (moderation lists, GIF search).
inline constexpr std::uint64_t kReadAnswerMaxBytes = 16 * 1024 * 1024;
// One /query answer: a page of up to 500 events, with room for large ones.
inline constexpr std::uint64_t kQueryAnswerMaxBytes = 64 * 1024 * 1024;

// Reads the record before a later attempt of a write. Its error ends the
// write: a Conflict when another version now stands at or after the
// write's created_at (sent again, the write could replace a version that
// its writer has already seen stand), or the failure of the read.
using ResendCheck = std::function<Task<Result<Resend>>()>;

class VornClient {
 public:
  // The relay's HTTP base URL (as platform::nostr::http_base_url gives it), the signing
  // keys and, always together, the parsed owner attestation and its header
  // text. Time-outs come from VORN_TIMEOUT_SECS and VORN_CONNECT_TIMEOUT_SECS.
  [[nodiscard]] static Result<VornClient> create(std::string base_url, platform::nostr::SecretKey keys,
                                                 std::optional<sdk::nip_oa::ParsedAuthTag> auth_tag = std::nullopt,
                                                 std::optional<std::string> auth_tag_header = std::nullopt);

  VornClient(VornClient&&) noexcept;
  VornClient& operator=(VornClient&&) noexcept;
  VornClient(const VornClient&) = delete;
  VornClient& operator=(const VornClient&) = delete;
  ~VornClient();

  const platform::nostr::SecretKey& keys() const;
  const platform::nostr::PublicKey& public_key() const;
  // 64 lowercase hex.
  std::string public_key_hex() const;
  // No trailing "/"; every request URL is this followed by a path.
  const std::string& base_url() const;
  const std::optional<sdk::nip_oa::ParsedAuthTag>& parsed_auth_tag() const;
  // ["auth", owner hex, conditions, signature hex] when configured.
  const std::optional<platform::nostr::Tag>& auth_tag() const;
  // The "x-auth-tag" header value when configured.
  const std::optional<std::string>& auth_tag_header() const;
  // The owner's public key hex (second element of the attestation tag).
  std::optional<std::string> auth_tag_owner_hex() const;
  // The request time-outs the client was built with.
  std::chrono::milliseconds request_timeout() const;
  std::chrono::milliseconds connect_timeout() const;

  // Appends the attestation tag when configured, signs (created_at as given,
  // else the builder's own, else now) and refuses an event whose "auth" tag
  // count is not the expected one, so command bodies never add "auth" tags
  // themselves.
  [[nodiscard]] Result<platform::nostr::Event> sign_event(const platform::nostr::UnsignedEvent& event,
                                                          std::optional<std::int64_t> created_at = std::nullopt) const;
  // Signs the event as it is: no attestation, no count check.
  [[nodiscard]] Result<platform::nostr::Event> sign_event_unchecked(
      const platform::nostr::UnsignedEvent& event, std::optional<std::int64_t> created_at = std::nullopt) const;
  // Adds "x-auth-tag" when an attestation is configured.
  platform::http::Request with_auth_tag(platform::http::Request request) const;

  // Authorised GET of base URL + path, retried.
  [[nodiscard]] Task<Result<std::string>> get_authed(std::string path) const;
  // Unauthenticated GET with "Accept: application/nostr+json", one attempt.
  [[nodiscard]] Task<Result<std::string>> get_public(std::string path) const;
  // Authorised POST of the value as JSON, retried.
  [[nodiscard]] Task<Result<std::string>> post_json_authed(std::string path, Json value) const;

  // ---- queries (POST /query) ----
  [[nodiscard]] Task<Result<std::string>> query(Json filter) const;
  [[nodiscard]] Task<Result<std::string>> query_multi(std::vector<Json> filters) const;
  // Walks one filter backwards in pages of at most 500 until a short page
  // or `max` events. A relay that does not move past the cursor ends the
  // walk (with a warning on stderr) instead of repeating pages for ever.
  [[nodiscard]] Task<Result<std::vector<Json>>> query_pages(Json filter, std::optional<std::uint32_t> max) const;
  [[nodiscard]] Task<Result<std::vector<Json>>> query_paginated(Json filter, std::uint32_t max) const;
  [[nodiscard]] Task<Result<std::vector<Json>>> query_all(Json filter) const;
  // Every event of the filter, or an error when there are more than `bound`
  // (or when the relay's paging cannot prove the set complete).
  [[nodiscard]] Task<Result<std::vector<Json>>> query_all_bounded(Json filter, std::uint32_t bound) const;

  // ---- writes (POST /events) ----
  // The relay's write answer text (2xx). Moderation kinds 9040-9044 are sent
  // again only when they cannot have reached the relay or were rate limited;
  // other events are retried, and an open outcome is DeliveryUnknown. With
  // `before_resend`, every later attempt first asks it (see ResendCheck).
  [[nodiscard]] Task<Result<std::string>> submit_event(platform::nostr::Event event,
                                                       ResendCheck before_resend = {}) const;

  // ---- WebSocket publish ----
  // One authenticated WebSocket publish; {"accepted":true,"event_id","message"}.
  [[nodiscard]] Task<Result<std::string>> publish_ephemeral_event(platform::nostr::Event event) const;

  // ---- media ----
  [[nodiscard]] Task<Result<BlobDescriptor>> upload_file(std::string path) const;
  // A media URL on the relay or a bare sha256[.ext] segment; the bytes.
  [[nodiscard]] Task<Result<std::string>> download_media(std::string input) const;

  struct Impl;

 private:
  explicit VornClient(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// ---- pure helpers of the HTTP client ----

// Whole seconds from the environment: an optional "+" and ASCII digits that
// fit 64 bits; unset, zero, not UTF-8 or anything else gives the default.
std::chrono::seconds env_duration_secs(const char* name, std::uint64_t default_secs);
// The same rule applied to a value already read (nullptr when unset).
std::chrono::seconds duration_secs_from(const char* value, std::uint64_t default_secs);

// A signing failure as the client reports it: an event or request that
// would carry the signing key out is the user's mistake (User, the
// library's refusal as it stands); any other is Other, "<what>: <text>".
CliError signing_failure(std::string_view what, const platform::nostr::EventError& error);

// The NIP-98 "Authorization" value: kind 27235 with ["u", url],
// ["method", method], ["nonce", fresh UUID v4] and, with a body,
// ["payload", sha256 hex]; "Nostr " + standard Base64 of the event JSON.
[[nodiscard]] Result<std::string> sign_nip98(const platform::nostr::SecretKey& keys, std::string_view method,
                                             std::string_view url, std::optional<std::string_view> body);

// The back-off after attempt 0 (below 0.5 s) or 1 (below 1.5 s).
std::chrono::milliseconds jitter_delay(unsigned attempt);
// The number N of the first "retry in Ns" in the text.
std::optional<std::uint64_t> parse_retry_hint_text(std::string_view text);
// The seconds of an answer's Retry-After header when it is a number of
// them (not a date).
std::optional<std::uint64_t> parse_retry_after(const platform::http::Response& response);
// The wait a rate-limited answer asks for, at most kRetryHintCap: the
// "retry in Ns" hint of its text, else its Retry-After seconds; none when
// it names neither.
std::optional<std::chrono::seconds> rate_limit_wait(std::string_view text, std::optional<std::uint64_t> retry_after);

std::string to_ws_url(std::string_view url);

bool resp_was_success(int status);
// The body of a 2xx answer, else Relay with the status and the relay's
// "error" or "message" text (or the whole body).
[[nodiscard]] Result<std::string> handle_response(platform::http::Response&& response);
// handle_response for a request that may have failed: a non-2xx answer
// whose body was lost is still that answer, with an empty body; any other
// failure is returned as it is.
[[nodiscard]] Result<std::string> handle_sent(Result<platform::http::Response> sent);
// The error text handle_response takes from a non-2xx body.
std::string relay_error_text(std::string_view body);
// The most bytes of a redirect's Location that an error quotes.
inline constexpr std::size_t kRedirectTargetMaxBytes = 512;
// `text` of an answer that redirects (3xx with a Location), led by where it
// points, which the client does not follow: redirect to "<Location>" (not
// followed), then ": " and `text` when there is one. The Location is in the
// quoted form (control characters escaped), cut to kRedirectTargetMaxBytes
// with " … [N more bytes]"; a 3xx without one is "redirect with no Location
// (not followed)". Any other answer's `text` is returned as it is.
std::string with_redirect_target(const platform::http::Response& answer, std::string text);
std::string with_stale_auth_tag_hint(std::string_view text);

// The wait before the next attempt after `error` ended attempt `attempt`, or
// nothing when the error is final. `jitter` gives the back-off.
using JitterFn = std::chrono::milliseconds (*)(unsigned attempt);
std::optional<std::chrono::milliseconds> retry_delay(const CliError& error, unsigned attempt,
                                                     JitterFn jitter = jitter_delay);

}  // namespace vorn::cli::client
