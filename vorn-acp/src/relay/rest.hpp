#pragma once
// The harness's client for the relay's HTTP interface: NIP-98 signed POSTs
// with four attempts, and the relay's own key from its information document.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/http/http.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/error.hpp"
#include "vorn-acp/src/relay/runtime.hpp"

namespace vorn::acp::relay {

inline constexpr std::chrono::seconds kHttpRequestLimit{10};
inline constexpr std::chrono::seconds kHttpConnectLimit{5};
inline constexpr int kHttpAttempts = 4;

// Answers larger than these are refused: query pages may be large, the rest
// are small documents.
inline constexpr std::uint64_t kMaxQueryAnswerBytes = 64ULL << 20;
inline constexpr std::uint64_t kMaxSmallAnswerBytes = 1ULL << 20;

// The link's HTTP client: 10 s per request, 5 s to connect.
platform::http::Client make_http_client();

class RestClient {
 public:
  RestClient(std::string base_url, std::optional<std::string> auth_tag_header, platform::http::Client http,
             platform::nostr::SecretKey keys, LinkRuntime runtime);

  // `filters` is a JSON array of NIP-01 filter objects.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<platform::json::Json, RelayError>> query(
      const platform::json::Json& filters) const;
  [[nodiscard]] boost::asio::awaitable<vorn::Result<platform::json::Json, RelayError>> count(
      const platform::json::Json& filters) const;
  // JSON null for an empty answer.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<platform::json::Json, RelayError>> submit_event(
      const platform::nostr::Event& event) const;
  // POST base + path with the retry schedule; the answer once its status is 2xx.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<platform::http::Response, RelayError>> bridge_post(
      std::string path, std::string body, std::uint64_t max_answer_bytes = kMaxSmallAnswerBytes) const;
  // The relay's `self` key (lowercase hex); absent when its document names none.
  [[nodiscard]] boost::asio::awaitable<vorn::Result<std::optional<std::string>, RelayError>> relay_self() const;

  // "Nostr " + Base64 of a kind-27235 event: tags u, method, nonce and, with
  // a body, payload.
  [[nodiscard]] vorn::Result<std::string, RelayError> nip98_header(std::string_view method, std::string_view url,
                                                                   std::optional<std::string_view> body) const;

  const std::string& base_url() const { return base_url_; }
  // The agent's keys, which sign what callers submit through this client.
  const platform::nostr::SecretKey& keys() const { return keys_; }
  const LinkRuntime& runtime() const { return runtime_; }
  const std::optional<std::string>& auth_tag_header() const { return auth_tag_header_; }

 private:
  [[nodiscard]] boost::asio::awaitable<vorn::Result<platform::json::Json, RelayError>> post_for_json(
      std::string path, const platform::json::Json& filters, std::uint64_t max_answer_bytes) const;

  std::string base_url_;
  std::optional<std::string> auth_tag_header_;
  platform::http::Client http_;
  platform::nostr::SecretKey keys_;
  LinkRuntime runtime_;
};

}  // namespace vorn::acp::relay
