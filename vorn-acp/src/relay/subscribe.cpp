/*
 * Builds REQ frames as compact JSON text and sends them, like every other outgoing frame, through
 * one timed send. The channel and membership senders turn an optional start into a since value
 * with request_since, build the frame, await ws_send_timeout, log the outcome and return it as a
 * bool. True means only that the frame was sent, not that the relay accepted it. Nothing here
 * changes BgState: membership_start only reads it to pick a start.
 */
#include "vorn-acp/src/relay/subscribe.hpp"

#include <utility>

#include "platform/async/asio.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/log.hpp"

namespace vorn::acp::relay {

namespace json = platform::json;
namespace ws = platform::ws;

// With now at 1700000000, a start of 1000 gives 995, 3 gives 0, and 1700000100 is cut to now and
// gives 1699999995. Without a start there is no overlap to re-read, so now is used as it is.
UnixTime request_since(std::optional<UnixTime> start, UnixTime now) {
  if (now < 0) now = 0;
  if (!start) return now;
  // A start taken from an event dated in the future would skip whatever is
  // written between now and then: it never passes the local clock.
  const UnixTime mark = std::min(*start, now);
  // Comparing before subtracting keeps the result from going negative, also for a negative start.
  return mark < kSinceOverlapSecs ? 0 : mark - kSinceOverlapSecs;
}

std::optional<UnixTime> membership_start(const BgState& state) {
  // The replay mark of a candidate or of an answer under way, the older.
  std::optional<UnixTime> replay = state.membership_replay_from;
  // Either mark may be set alone; with both, the older wins so that neither range is skipped.
  if (const auto& held = state.membership_pending_replay) replay = replay ? std::min(*replay, *held) : *held;
  if (replay) {
    // With a replay mark of 900 and a newest notification of 700, starting at 900 would skip what
    // lies between, so 700 is used.
    if (state.membership_newest) return std::min(*replay, *state.membership_newest);
    return replay;
  }
  if (state.membership_newest) return state.membership_newest;
  // This may be empty too; request_since then starts from now.
  return state.startup_watermark;
}

namespace {

std::string req_frame(std::string_view sub_id, json::Json filter) {
  return json::dump(json::Json::array({"REQ", std::string(sub_id), std::move(filter)}));
}

}  // namespace

std::string channel_req_frame(const Uuid& channel, const ChannelFilter& filter, UnixTime since,
                              std::string_view own_pubkey) {
  json::Json f = json::Json::object();
  f["#h"] = json::Json::array({channel.to_string()});
  if (filter.require_mention) f["#p"] = json::Json::array({std::string(own_pubkey)});
  // An empty list is still written as "kinds":[], while an unset one leaves the key out: two
  // different filters.
  if (filter.kinds) f["kinds"] = *filter.kinds;
  f["since"] = since;
  return req_frame(channel_sub_id(channel), std::move(f));
}

std::string membership_req_frame(UnixTime since, std::string_view own_pubkey) {
  json::Json f = json::Json::object();
  f["#p"] = json::Json::array({std::string(own_pubkey)});
  f["kinds"] = json::Json::array({44100, 44101});
  f["since"] = since;
  return req_frame(kMembershipSubId, std::move(f));
}

std::string observer_control_req_frame(UnixTime since, std::string_view own_pubkey) {
  json::Json f = json::Json::object();
  f["#p"] = json::Json::array({std::string(own_pubkey)});
  f["kinds"] = json::Json::array({kObserverFrameKind});
  f["since"] = since;
  return req_frame(kObserverControlSubId, std::move(f));
}

// The message is taken by value so that its text or payload can be moved into the socket call. The
// socket is held by reference and must outlive the await.
asio::awaitable<vorn::Result<void, RelayError>> ws_send_timeout(ws::WebSocket& socket, OutMessage message,
                                                                std::chrono::seconds limit) {
  const auto timeout = std::chrono::duration_cast<ws::WebSocket::Duration>(limit);
  vorn::Result<void, ws::WsError> sent;
  if (auto* text = std::get_if<OutText>(&message)) {
    sent = co_await socket.send_text(std::move(text->text), std::move(text->allowed), timeout);
  } else if (auto* ping = std::get_if<OutPing>(&message)) {
    sent = co_await socket.ping(std::move(ping->payload), timeout);
  } else {
    // OutClose is the only alternative left here; a new one in OutMessage needs its own branch
    // above, or std::get throws.
    auto& close = std::get<OutClose>(message);
    sent = co_await socket.close(close.code, std::move(close.reason), timeout);
  }
  if (sent) co_return vorn::Result<void, RelayError>{};
  // A timeout gets its own error so that callers can tell it from a failed socket; other errors
  // keep the socket's details.
  if (sent.error().kind == ws::ErrorKind::Timeout) co_return std::unexpected(RelayError::timeout());
  co_return std::unexpected(RelayError::websocket(std::move(sent.error())));
}

asio::awaitable<bool> send_subscribe(ws::WebSocket& socket, const Uuid& channel, const ChannelFilter& filter,
                                     std::optional<UnixTime> start, std::string_view own_pubkey, UnixTime now) {
  std::string frame = channel_req_frame(channel, filter, request_since(start, now), own_pubkey);
  // Copied before the await, so the log lines below don't depend on the caller's channel
  // reference.
  const std::string id = channel.to_string();
  OutMessage message = OutText{std::move(frame)};
  auto sent = co_await ws_send_timeout(socket, std::move(message));
  if (!sent) {
    log::warn("failed to send REQ for channel " + id + ": " + sent.error().message());
    co_return false;
  }
  log::debug("subscribed to channel " + id + (start ? " (with since filter)" : " (since=now)"));
  co_return true;
}

asio::awaitable<bool> send_membership_subscribe(ws::WebSocket& socket, std::optional<UnixTime> start,
                                                std::string_view own_pubkey, UnixTime now) {
  // Kept in a variable so that the log shows the value sent, after the overlap and the clock
  // limit.
  const UnixTime since = request_since(start, now);
  OutMessage message = OutText{membership_req_frame(since, own_pubkey)};
  auto sent = co_await ws_send_timeout(socket, std::move(message));
  if (!sent) {
    log::warn("failed to send membership notification REQ: " + sent.error().message());
    co_return false;
  }
  log::debug("subscribed to membership notifications (since=" + std::to_string(since) + ")");
  co_return true;
}

asio::awaitable<bool> send_observer_control_subscribe(ws::WebSocket& socket, std::string_view own_pubkey,
                                                      UnixTime now) {
  // No start is taken and no overlap subtracted: stored frames dated before now are not asked for.
  OutMessage message = OutText{observer_control_req_frame(now < 0 ? 0 : now, own_pubkey)};
  auto sent = co_await ws_send_timeout(socket, std::move(message));
  if (!sent) {
    log::warn("failed to send observer control REQ: " + sent.error().message());
    co_return false;
  }
  log::debug("subscribed to observer control frames");
  co_return true;
}

}  // namespace vorn::acp::relay
