#pragma once
// Subscription requests: the three REQ frames the link sends, their start
// times, and the timed send every frame of the link goes through.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/held/finder.hpp"
#include "platform/result/result.hpp"
#include "platform/ws/ws.hpp"
#include "vorn-acp/src/relay/error.hpp"
#include "vorn-acp/src/relay/state.hpp"

namespace vorn::acp::relay {

inline constexpr std::chrono::seconds kSendLimit{10};
// Re-reads the edge of a channel's history; duplicates are filtered.
inline constexpr UnixTime kSinceOverlapSecs = 5;

// t - 5 (0 below 5) for a known start t, never later than now - 5; else now
// (0 before 1970).
UnixTime request_since(std::optional<UnixTime> start, UnixTime now);
// The membership subscription's start: the replay mark (or the newest
// notification if older), else the newest, else the startup watermark.
std::optional<UnixTime> membership_start(const BgState& state);

// Compact JSON, filter keys in byte order ("#h" < "#p" < "kinds" < "since").
std::string channel_req_frame(const Uuid& channel, const ChannelFilter& filter, UnixTime since,
                              std::string_view own_pubkey);
std::string membership_req_frame(UnixTime since, std::string_view own_pubkey);
std::string observer_control_req_frame(UnixTime since, std::string_view own_pubkey);

// One frame to send.
struct OutText {
  std::string text;
  // Held secrets this frame may carry (the relay's own URL credentials).
  std::vector<platform::held::SecretId> allowed;
};
struct OutPing {
  std::string payload;
};
struct OutClose {
  std::uint16_t code = platform::ws::close_no_status;  // no code and no reason
  std::string reason;
};
using OutMessage = std::variant<OutText, OutPing, OutClose>;

// Sends within `limit`: Timeout when it runs out, WebSocket on a failed send.
[[nodiscard]] boost::asio::awaitable<vorn::Result<void, RelayError>> ws_send_timeout(
    platform::ws::WebSocket& ws, OutMessage message, std::chrono::seconds limit = kSendLimit);

// True when the REQ was sent; each logs its own outcome. `now` is the wall
// clock's Unix seconds.
boost::asio::awaitable<bool> send_subscribe(platform::ws::WebSocket& ws, const Uuid& channel,
                                            const ChannelFilter& filter, std::optional<UnixTime> start,
                                            std::string_view own_pubkey, UnixTime now);
boost::asio::awaitable<bool> send_membership_subscribe(platform::ws::WebSocket& ws, std::optional<UnixTime> start,
                                                       std::string_view own_pubkey, UnixTime now);
boost::asio::awaitable<bool> send_observer_control_subscribe(platform::ws::WebSocket& ws, std::string_view own_pubkey,
                                                             UnixTime now);

}  // namespace vorn::acp::relay
