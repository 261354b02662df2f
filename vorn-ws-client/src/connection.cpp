/*
 * Holds one conversation with a relay as coroutines over a single WebSocket. publish_event runs
 * the steps in order under one deadline and aborts the socket if authenticating or sending fails.
 * Both waits read through read_message, which turns frames into relay messages; what a wait does
 * not want goes to pending_, and wait_for_ok searches there before reading on. Waits on one
 * connection must not overlap, since one would queue the message the other is reading for.
 */
#include "vorn-ws-client/src/connection.hpp"

#include <algorithm>
#include <utility>

#include <boost/url/parse.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/time/deadline.hpp"

namespace vorn::ws_client {

namespace ws = platform::ws;
namespace nostr = platform::nostr;
namespace json = platform::json;
using Clock = NostrWsConnection::Clock;

namespace {

// Without a deadline the step's own time stands, so callers need no separate case for an unbounded
// connection.
Clock::time_point earlier(Clock::time_point a, std::optional<Clock::time_point> b) { return b && *b < a ? *b : a; }

// The type goes in unescaped, so it must be plain text such as EVENT, which gives ["EVENT",{...}].
std::string event_message(std::string_view type, const nostr::Event& event) {
  return "[\"" + std::string(type) + "\"," + nostr::to_json(event) + "]";
}

}  // namespace

Task<WsResult<NostrWsConnection>> NostrWsConnection::connect(std::string url, std::optional<Clock::time_point> deadline,
                                                             DebugSink debug) {
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    co_return std::unexpected(WsClientError::url(parsed.error().message()));
  }
  ws::ConnectOptions options;
  // The publish's own limit bounds connecting; the layer's default would cut it shorter.
  options.connect_timeout = std::chrono::milliseconds(0);
  if (deadline) {
    // Rounded up, so the layer's limit ends at or after the deadline and the
    // check below tells the publish's own time-out.
    const auto left = platform::time::limit_until(*deadline, Clock::now());
    // A spent deadline has to return here: passing on zero would select the same setting as having
    // no deadline at all.
    if (left.count() <= 0) co_return std::unexpected(WsClientError::timeout());
    options.connect_timeout = left;
  }
  auto socket = co_await ws::WebSocket::connect(url, options);
  if (!socket) {
    // The layer's time-out becomes the publish's Timeout only once the deadline has really passed;
    // otherwise it stays a WebSocket error with its cause.
    if (socket.error().kind == ws::ErrorKind::Timeout && deadline && Clock::now() >= *deadline) {
      co_return std::unexpected(WsClientError::timeout());
    }
    co_return std::unexpected(WsClientError::websocket(std::move(socket.error())));
  }
  NostrWsConnection connection(std::move(*socket), std::move(url), deadline, std::move(debug));
  // Uses the stored copy because url was moved from on the line above.
  connection.debug("connected to relay at " + connection.relay_url_);
  co_return std::move(connection);
}

void NostrWsConnection::debug(std::string_view record) const {
  if (debug_) debug_(record);
}

// Adds first and evicts afterwards, keeping pending_bytes_ equal to the sum of the queued frame
// sizes. Ten frames of 102,400 bytes fit; an eleventh makes 1,126,400, over the 1,048,576 bound,
// so the oldest goes. A single frame above the bound empties the queue, itself included.
void NostrWsConnection::keep_pending(PendingMessage m) {
  pending_bytes_ += m.frame_bytes;
  pending_.push_back(std::move(m));
  std::size_t dropped = 0;
  while (!pending_.empty() && (pending_.size() > kMaxPendingMessages || pending_bytes_ > kMaxPendingBytes)) {
    pending_bytes_ -= pending_.front().frame_bytes;
    pending_.pop_front();
    ++dropped;
  }
  if (dropped > 0) {
    debug("relay message queue full \xE2\x80\x94 dropped the oldest " + std::to_string(dropped) + " (" +
          std::to_string(pending_.size()) + " kept)");
  }
}

Task<WsResult<PendingMessage>> NostrWsConnection::read_message(Clock::time_point until, WsClientError expired) {
  const auto limit = earlier(until, deadline_);
  const auto on_expiry = [&]() {
    // The deadline is blamed only when it falls strictly before the step's limit. With a step
    // ending at 20 s, a deadline at 12 s gives Timeout, while one at 30 s gives the caller's own
    // error.
    return deadline_ && limit == *deadline_ && *deadline_ < until ? WsClientError::timeout() : expired;
  };
  while (true) {
    // Checked on every pass, so a steady run of skipped frames cannot carry the wait past its
    // limit.
    if (Clock::now() >= limit) co_return std::unexpected(on_expiry());
    auto read =
        co_await platform::async::select(ws_.next(), platform::async::deadline(platform::async::steady_clock(), limit));
    // Index 0 is the frame; the other outcome means the timer finished first.
    if (read.index() != 0) co_return std::unexpected(on_expiry());
    auto& frame = std::get<0>(read);
    if (!frame) {
      const auto& error = frame.error();
      if (error.kind == ws::ErrorKind::Closed) co_return std::unexpected(WsClientError::connection_closed());
      co_return std::unexpected(WsClientError::websocket(error));
    }
    const ws::Message& m = *frame;
    if (const auto* text = std::get_if<ws::Text>(&m)) {
      auto parsed = parse_relay_message(text->data);
      // Text that does not parse ends the wait with an error instead of being skipped.
      if (!parsed) co_return std::unexpected(std::move(parsed.error()));
      co_return PendingMessage{std::move(*parsed), text->data.size()};
    }
    if (std::holds_alternative<ws::Close>(m)) co_return std::unexpected(WsClientError::connection_closed());
    // Pings are answered by the layer itself; binary frames and pongs mean nothing here.
  }
}

Task<WsResult<std::string>> NostrWsConnection::wait_for_auth_challenge() {
  // Fixed once before the loop, so unrelated messages do not extend the wait.
  const auto until = Clock::now() + kAuthChallengeTimeout;
  while (true) {
    auto m = co_await read_message(until, WsClientError::no_auth_challenge());
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (const auto* auth = m->message.get_if<RelayMessage::Auth>()) {
      // Refused before it can be copied into a signed event; exactly 1024 bytes still passes.
      if (auth->challenge.size() > kMaxChallengeBytes) {
        co_return std::unexpected(WsClientError::auth_failed("challenge exceeds 1024 bytes"));
      }
      co_return auth->challenge;
    }
    keep_pending(std::move(*m));
  }
}

// Searches the queue first, because the OK may have arrived while an earlier wait was reading. The
// id is taken by value so that the coroutine owns it across suspensions.
Task<WsResult<RelayMessage::Ok>> NostrWsConnection::wait_for_ok(std::string event_id, std::chrono::milliseconds limit) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    const auto* ok = it->message.get_if<RelayMessage::Ok>();
    if (ok != nullptr && ok->event_id == event_id) {
      // Copied out before the erase, which destroys the element ok points into.
      RelayMessage::Ok found = *ok;
      pending_bytes_ -= it->frame_bytes;
      pending_.erase(it);
      co_return found;
    }
  }
  const auto until = Clock::now() + limit;
  while (true) {
    auto m = co_await read_message(until, WsClientError::timeout());
    if (!m) co_return std::unexpected(std::move(m.error()));
    if (const auto* ok = m->message.get_if<RelayMessage::Ok>(); ok != nullptr && ok->event_id == event_id) {
      co_return *ok;
    }
    keep_pending(std::move(*m));
  }
}

Task<WsResult<void>> NostrWsConnection::send_raw(std::string json_text) {
  // Recorded before the send because the text is moved away next; the record therefore appears
  // even when sending fails.
  debug("\xE2\x86\x92 relay: " + json_text);
  auto sent = co_await ws_.send_text(std::move(json_text));
  if (!sent) co_return std::unexpected(WsClientError::websocket(std::move(sent.error())));
  co_return WsResult<void>{};
}

Task<WsResult<void>> NostrWsConnection::authenticate(const nostr::SecretKey& keys,
                                                     const std::optional<nostr::Tag>& auth_tag,
                                                     std::optional<bool> is_agent) {
  auto challenge = co_await wait_for_auth_challenge();
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));
  auto event = build_auth_event(*challenge, relay_url_, keys, auth_tag, is_agent);
  if (!event) co_return std::unexpected(std::move(event.error()));
  if (auto sent = co_await send_raw(event_message("AUTH", *event)); !sent) co_return sent;
  // Matching on the id of the event just signed keeps an OK for some other event from counting as
  // this login.
  auto ok = co_await wait_for_ok(event->id, kAuthOkTimeout);
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  // A refusal is an error here, whereas send_event hands a refused OK back as a value for its
  // caller to inspect.
  if (!ok->accepted) co_return std::unexpected(WsClientError::auth_failed(ok->message));
  debug("NIP-42 authentication successful");
  co_return WsResult<void>{};
}

Task<WsResult<RelayMessage::Ok>> NostrWsConnection::send_event(const nostr::Event& event) {
  if (auto sent = co_await send_raw(event_message("EVENT", event)); !sent) {
    co_return std::unexpected(std::move(sent.error()));
  }
  co_return co_await wait_for_ok(event.id, kEventOkTimeout);
}

Task<void> NostrWsConnection::disconnect() {
  auto limit = kCloseTimeout;
  // The close gets two seconds or what is left of the deadline, whichever is less; with nothing
  // left the socket is dropped at once.
  if (deadline_) limit = std::min(limit, platform::time::limit_until(*deadline_, Clock::now()));
  if (limit.count() <= 0) {
    ws_.abort();
    co_return;
  }
  (void)co_await ws_.close(ws::close_no_status, {}, limit);
}

void NostrWsConnection::abort() { ws_.abort(); }

Task<WsResult<RelayMessage::Ok>> publish_event(std::string url, nostr::Event event, const nostr::SecretKey& keys,
                                               std::optional<nostr::Tag> auth_tag, std::optional<bool> is_agent,
                                               std::chrono::milliseconds limit) {
  // Taken once, so every step draws on the same budget. At the default 75 s, the limits after
  // connecting add up to 20 + 20 + 30 + 2 = 72 s, so the deadline can cut them short once
  // connecting takes more than 3 s.
  const auto deadline = Clock::now() + limit;
  auto connection = co_await NostrWsConnection::connect(std::move(url), deadline);
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  if (auto authed = co_await connection->authenticate(keys, auth_tag, is_agent); !authed) {
    connection->abort();
    co_return std::unexpected(std::move(authed.error()));
  }
  auto ack = co_await connection->send_event(event);
  if (!ack) {
    connection->abort();
    co_return ack;
  }
  // Reached for a refused event too; how the close goes does not change the acknowledgement
  // returned.
  co_await connection->disconnect();
  co_return ack;
}

}  // namespace vorn::ws_client
