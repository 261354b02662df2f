#pragma once
// Inside the client: its state, the shared retry loop and the single
// attempts that the request kinds are made of. Not for command code.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/async/asio.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/blocking_threads.hpp"
#include "platform/http/http.hpp"
#include "vorn-cli/src/client/client.hpp"

namespace vorn::cli::client {

using platform::async::BlockingThreads;
using platform::async::run_on;

// Threads for blocking HTTP calls: enough for the few parallel queries a
// command joins. A command makes most of its calls one at a time, with
// nothing else on its loop: those run on the command's own thread, so such
// a command starts no thread. With no thread to be had, a call runs there
// too, so that it still ends.
inline platform::async::BlockingThreadsOptions blocking_threads_options() {
  platform::async::BlockingThreadsOptions options;
  options.limit = 4;
  options.no_thread = platform::async::BlockingThreadsOptions::NoThread::run_here;
  options.lone_calls_here = true;
  return options;
}

struct VornClient::Impl {
  Impl(std::string base, platform::nostr::SecretKey signing_keys)
      : base_url(std::move(base)), keys(std::move(signing_keys)) {}

  std::string base_url;
  platform::nostr::SecretKey keys;
  std::optional<sdk::nip_oa::ParsedAuthTag> parsed_auth_tag;
  std::optional<platform::nostr::Tag> auth_tag;
  std::optional<std::string> auth_tag_header;
  std::chrono::milliseconds timeout{};
  std::chrono::milliseconds connect_timeout{};
  platform::http::Client http;

  // Threads for blocking HTTP calls, started as calls need them.
  BlockingThreads& pool() const { return pool_; }

 private:
  mutable BlockingThreads pool_{blocking_threads_options()};
};

// Sleeps on the caller's executor (an interrupted wait just ends early).
Task<void> sleep_for(std::chrono::milliseconds delay);

[[noreturn]] void unreachable(const char* what);

// The retry loop around one request: at most RETRY_MAX_ATTEMPTS runs of
// `attempt(n)` on the blocking pool, with the waits of retry_delay between
// them. `observe` sees every failed attempt.
template <class T, class Attempt, class Observe>
[[nodiscard]] Task<Result<T>> with_retry_body(BlockingThreads& pool, Attempt attempt, Observe observe,
                                              JitterFn jitter = jitter_delay) {
  for (unsigned n = 0; n < RETRY_MAX_ATTEMPTS; ++n) {
    Result<T> result = co_await run_on(pool, [&attempt, n]() { return attempt(n); });
    if (result) co_return result;
    observe(result.error(), n);
    if (n + 1 == RETRY_MAX_ATTEMPTS) co_return result;
    const auto delay = retry_delay(result.error(), n, jitter);
    if (!delay) co_return result;
    co_await sleep_for(*delay);
  }
  unreachable("loop exhausts all RETRY_MAX_ATTEMPTS");
}

template <class T, class Attempt>
[[nodiscard]] Task<Result<T>> with_retry_body(BlockingThreads& pool, Attempt attempt, JitterFn jitter = jitter_delay) {
  co_return co_await with_retry_body<T>(pool, std::move(attempt), [](const CliError&, unsigned) {}, jitter);
}

// One authorised request (NIP-98 over the exact URL, method and body, a
// fresh nonce each time; Content-Type JSON with a body; x-auth-tag) whose
// answer may carry at most `max_body_bytes`. A transport failure is
// Network, a signing failure Other.
[[nodiscard]] Result<platform::http::Response> send_authed(const VornClient::Impl& impl, platform::http::Method method,
                                                           const std::string& url, const std::string* json_body,
                                                           std::uint64_t max_body_bytes);
// send_authed through handle_sent.
[[nodiscard]] Result<std::string> authed_attempt(const VornClient::Impl& impl, platform::http::Method method,
                                                 const std::string& url, const std::string* json_body,
                                                 std::uint64_t max_body_bytes);

}  // namespace vorn::cli::client
