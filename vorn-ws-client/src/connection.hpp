#pragma once
// One-shot authenticated publish over the relay WebSocket: connect, answer
// the NIP-42 challenge, send one event, wait for its OK, close. Every wait
// has a fixed limit, and the whole publish one more.
//
// Certificates of wss relays are checked against the system trust store
// (the platform WebSocket layer's TLS setup).

#include <chrono>
#include <deque>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/ws/ws.hpp"
#include "vorn-ws-client/src/error.hpp"
#include "vorn-ws-client/src/message.hpp"

namespace vorn::ws_client {

template <class T>
using Task = boost::asio::awaitable<T>;
template <class T>
using WsResult = std::expected<T, WsClientError>;

inline constexpr std::chrono::milliseconds kPublishTimeout = std::chrono::seconds(75);
inline constexpr std::chrono::milliseconds kAuthChallengeTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kAuthOkTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kEventOkTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kCloseTimeout = std::chrono::seconds(2);
inline constexpr std::size_t kMaxChallengeBytes = 1024;

class NostrWsConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the WebSocket. `deadline` bounds the whole connection's life (the
  // publish's overall limit); a wait cut short by it fails with Timeout.
  static Task<WsResult<NostrWsConnection>> connect(std::string url,
                                                   std::optional<Clock::time_point> deadline = std::nullopt);

  NostrWsConnection(NostrWsConnection&&) noexcept = default;
  NostrWsConnection& operator=(NostrWsConnection&&) noexcept = default;

  // NIP-42: waits for the challenge, answers it and waits for the OK.
  // The references must stay valid until the call has finished.
  Task<WsResult<void>> authenticate(const platform::nostr::SecretKey& keys,
                                    const std::optional<platform::nostr::Tag>& auth_tag,
                                    std::optional<bool> is_agent);
  Task<WsResult<std::string>> wait_for_auth_challenge();
  // Sends ["EVENT", event] and returns the relay's OK for it (accepted or not).
  Task<WsResult<RelayMessage::Ok>> send_event(const platform::nostr::Event& event);
  // The first OK whose event id is exactly `event_id`; other messages are
  // kept in `pending`.
  Task<WsResult<RelayMessage::Ok>> wait_for_ok(std::string event_id, std::chrono::milliseconds limit);
  // One JSON text frame (the text must be compact JSON).
  Task<WsResult<void>> send_raw(std::string json_text);
  // A close frame without code or reason; the outcome does not matter.
  Task<void> disconnect();
  // Drops the connection without a close frame.
  void abort();

  const std::string& relay_url() const { return relay_url_; }
  const std::deque<RelayMessage>& pending() const { return pending_; }

 private:
  NostrWsConnection(platform::ws::WebSocket ws, std::string relay_url, std::optional<Clock::time_point> deadline)
      : ws_(std::move(ws)), relay_url_(std::move(relay_url)), deadline_(deadline) {}

  // The next relay message before `until`; on time running out, `expired`
  // (or Timeout when the overall deadline came first).
  Task<WsResult<RelayMessage>> read_message(Clock::time_point until, WsClientError expired);

  platform::ws::WebSocket ws_;
  std::string relay_url_;
  std::optional<Clock::time_point> deadline_;
  std::deque<RelayMessage> pending_;
};

// connect, authenticate, send_event, disconnect, all within `limit`.
// `keys` must stay valid until the call has finished.
Task<WsResult<RelayMessage::Ok>> publish_event(std::string url, platform::nostr::Event event,
                                               const platform::nostr::SecretKey& keys,
                                               std::optional<platform::nostr::Tag> auth_tag,
                                               std::optional<bool> is_agent,
                                               std::chrono::milliseconds limit = kPublishTimeout);

}  // namespace vorn::ws_client
