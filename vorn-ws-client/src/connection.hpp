#pragma once
// One-shot authenticated publish over the relay WebSocket: connect, answer
// the NIP-42 challenge, send one event, wait for its OK, close. Every wait
// has a fixed limit, and the whole publish one more.
//
// Certificates of wss relays are checked against the system trust store
// (the platform WebSocket layer's TLS setup).

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/ws/ws.hpp"
#include "vorn-ws-client/src/error.hpp"
#include "vorn-ws-client/src/message.hpp"

namespace vorn::ws_client {

template <class T>
using Task = boost::asio::awaitable<T>;
template <class T>
using WsResult = vorn::Result<T, WsClientError>;

inline constexpr std::chrono::milliseconds kPublishTimeout = std::chrono::seconds(75);
inline constexpr std::chrono::milliseconds kAuthChallengeTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kAuthOkTimeout = std::chrono::seconds(20);
inline constexpr std::chrono::milliseconds kEventOkTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kCloseTimeout = std::chrono::seconds(2);
inline constexpr std::size_t kMaxChallengeBytes = 1024;
// Relay messages kept while waiting for something else: a relay may send
// any number of them, so past either bound the oldest are dropped.
inline constexpr std::size_t kMaxPendingMessages = 256;
inline constexpr std::size_t kMaxPendingBytes = 1024 * 1024;  // of their frames' text

// Receives the connection's debug records; the command line installs none.
using DebugSink = std::function<void(std::string_view record)>;

// A relay message kept for later, with the size of the frame it came in.
struct PendingMessage {
  RelayMessage message;
  std::size_t frame_bytes = 0;
};

class NostrWsConnection {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the WebSocket. `deadline` bounds the whole connection's life (the
  // publish's overall limit); a wait cut short by it fails with Timeout.
  [[nodiscard]] static Task<WsResult<NostrWsConnection>> connect(
      std::string url, std::optional<Clock::time_point> deadline = std::nullopt, DebugSink debug = {});

  NostrWsConnection(NostrWsConnection&&) noexcept = default;
  NostrWsConnection& operator=(NostrWsConnection&&) noexcept = default;

  // NIP-42: waits for the challenge, answers it and waits for the OK.
  // The references must stay valid until the call has finished.
  [[nodiscard]] Task<WsResult<void>> authenticate(const platform::nostr::SecretKey& keys,
                                                  const std::optional<platform::nostr::Tag>& auth_tag,
                                                  std::optional<bool> is_agent);
  [[nodiscard]] Task<WsResult<std::string>> wait_for_auth_challenge();
  // Sends ["EVENT", event] and returns the relay's OK for it (accepted or not).
  [[nodiscard]] Task<WsResult<RelayMessage::Ok>> send_event(const platform::nostr::Event& event);
  // The first OK whose event id is exactly `event_id`; other messages are
  // kept in `pending`.
  [[nodiscard]] Task<WsResult<RelayMessage::Ok>> wait_for_ok(std::string event_id, std::chrono::milliseconds limit);
  // One JSON text frame (the text must be compact JSON).
  [[nodiscard]] Task<WsResult<void>> send_raw(std::string json_text);
  // A close frame without code or reason; the outcome does not matter.
  Task<void> disconnect();
  // Drops the connection without a close frame.
  void abort();

  const std::string& relay_url() const { return relay_url_; }
  // Oldest first; at most kMaxPendingMessages and kMaxPendingBytes.
  const std::deque<PendingMessage>& pending() const { return pending_; }
  std::size_t pending_bytes() const { return pending_bytes_; }

 private:
  NostrWsConnection(platform::ws::WebSocket ws, std::string relay_url, std::optional<Clock::time_point> deadline,
                    DebugSink debug)
      : ws_(std::move(ws)), relay_url_(std::move(relay_url)), deadline_(deadline), debug_(std::move(debug)) {}

  // The next relay message before `until`; on time running out, `expired`
  // (or Timeout when the overall deadline came first).
  [[nodiscard]] Task<WsResult<PendingMessage>> read_message(Clock::time_point until, WsClientError expired);
  void keep_pending(PendingMessage m);
  void debug(std::string_view record) const;

  platform::ws::WebSocket ws_;
  std::string relay_url_;
  std::optional<Clock::time_point> deadline_;
  DebugSink debug_;
  std::deque<PendingMessage> pending_;
  std::size_t pending_bytes_ = 0;
};

// connect, authenticate, send_event, disconnect, all within `limit`.
// `keys` must stay valid until the call has finished.
[[nodiscard]] Task<WsResult<RelayMessage::Ok>> publish_event(std::string url, platform::nostr::Event event,
                                                             const platform::nostr::SecretKey& keys,
                                                             std::optional<platform::nostr::Tag> auth_tag,
                                                             std::optional<bool> is_agent,
                                                             std::chrono::milliseconds limit = kPublishTimeout);

}  // namespace vorn::ws_client
