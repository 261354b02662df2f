/*
 * Opens a relay WebSocket and takes it through the AUTH exchange before handing it over.
 * do_connect drives the sequence: it opens the socket, waits for a challenge, has
 * send_auth_response sign and send the answer, then waits for the OK that names that answer's
 * event id. Both waits read through next_message, which turns frames into relay messages under a
 * fixed deadline. Messages that belong to neither step go into the handshake buffer in arrival
 * order. A failure at any step returns a RelayError, and the messages buffered so far are dropped
 * with it.
 */
#include "vorn-acp/src/relay/connect.hpp"

#include <utility>

#include <boost/url/parse.hpp>

#include "platform/async/asio.hpp"
#include "platform/async/select.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/log.hpp"
#include "vorn-acp/src/relay/subscribe.hpp"

namespace vorn::acp::relay {

namespace async = platform::async;
namespace nostr = platform::nostr;
namespace ws = platform::ws;

namespace {

RelayError invalid_url(std::string reason) { return RelayError::http("invalid relay URL: " + reason); }

// Closed and Cancelled become the same error as a Close frame, so callers see one outcome for a
// link that ended; other kinds keep their WsError.
RelayError read_error(ws::WsError e) {
  if (e.kind == ws::ErrorKind::Closed || e.kind == ws::ErrorKind::Cancelled) return RelayError::connection_closed();
  return RelayError::websocket(std::move(e));
}

// The next message of the handshake, before `deadline`; control frames the
// WebSocket layer answers itself (pings) and data that is no text are
// skipped. Close and the end of the stream are ConnectionClosed.
asio::awaitable<vorn::Result<RelayMessage, RelayError>> next_message(ws::WebSocket& socket, async::Clock& clock,
                                                                     Instant deadline, RelayError on_deadline) {
  // The deadline is a point in time, not a duration, so skipped frames do not extend the wait.
  for (;;) {
    auto r = co_await async::select(socket.next(), async::deadline(clock, deadline));
    // The caller picks the deadline error: no_auth_challenge while waiting for the challenge,
    // timeout while waiting for the OK. It can be moved inside the loop because this path returns.
    if (r.index() == 1) co_return std::unexpected(std::move(on_deadline));
    if (r.index() == 2) co_return std::unexpected(RelayError::connection_closed());
    auto frame = std::move(std::get<0>(r));
    if (!frame) co_return std::unexpected(read_error(std::move(frame.error())));
    if (std::holds_alternative<ws::Close>(*frame)) co_return std::unexpected(RelayError::connection_closed());
    auto* text = std::get_if<ws::Text>(&*frame);
    if (text == nullptr) continue;  // ping (already answered), pong, binary
    // The parser's result is passed on as it is, so an error from it ends the handshake instead of
    // being skipped like a binary frame.
    co_return parse_relay_message(text->data);
  }
}

}  // namespace

vorn::Result<nostr::Event, RelayError> build_auth_response(std::string_view relay_url, const nostr::SecretKey& keys,
                                                           const std::optional<nostr::Tag>& auth_tag,
                                                           std::string_view challenge, std::int64_t now) {
  auto normal = nostr::normalize_relay_url(relay_url);
  if (!normal) return std::unexpected(invalid_url(normal.error().message()));
  nostr::UnsignedEvent draft;
  draft.kind = kAuthEventKind;
  // The relay's own URL goes back to it, tokens and all.
  draft.allowed_secrets = platform::held::url_allowance(relay_url);
  if (auth_tag) {
    draft.tags.push_back({"relay", std::string(relay_url)});
    draft.tags.push_back({"challenge", std::string(challenge)});
    draft.tags.push_back(*auth_tag);
  } else {
    draft.tags.push_back({"challenge", std::string(challenge)});
    draft.tags.push_back({"relay", std::move(*normal)});
  }
  auto event = nostr::sign(draft, keys, now);
  if (!event) return std::unexpected(RelayError::auth_failed(event.error().message()));
  return std::move(*event);
}

asio::awaitable<vorn::Result<std::string, RelayError>> send_auth_response(
    ws::WebSocket& socket, std::string_view relay_url, const nostr::SecretKey& keys,
    const std::optional<nostr::Tag>& auth_tag, std::string_view challenge, const LinkRuntime& runtime) {
  // The event is stamped with wall-clock time, while the handshake deadlines run on runtime.clock.
  auto event = build_auth_response(relay_url, keys, auth_tag, challenge, runtime.wall->now_unix());
  if (!event) co_return std::unexpected(std::move(event.error()));
  std::string frame = "[\"AUTH\"," + nostr::to_json(*event) + "]";
  // The signed event inside the frame carries the relay URL, so the outgoing text needs the same
  // allowance as the draft had.
  OutMessage message = OutText{std::move(frame), platform::held::url_allowance(relay_url)};
  auto sent = co_await ws_send_timeout(socket, std::move(message));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  log::debug("sent AUTH response for challenge");
  // The id goes back to the caller, which needs it to recognise the relay's verdict.
  co_return std::move(event->id);
}

asio::awaitable<vorn::Result<Connected, RelayError>> do_connect(const std::string& relay_url,
                                                                const nostr::SecretKey& keys,
                                                                const std::optional<nostr::Tag>& auth_tag,
                                                                const LinkRuntime& runtime) {
  // A URL that does not parse fails here, before any connection is tried.
  if (auto parsed = boost::urls::parse_uri(relay_url); !parsed) {
    co_return std::unexpected(invalid_url(parsed.error().message()));
  }
  ws::ConnectOptions options;
  options.connect_timeout = kOpenLimit;
  auto opened = co_await ws::WebSocket::connect(relay_url, options);
  if (!opened) {
    // Running out of time while opening is reported as a closed connection, not as a timeout.
    if (opened.error().kind == ws::ErrorKind::Timeout) co_return std::unexpected(RelayError::connection_closed());
    co_return std::unexpected(RelayError::websocket(std::move(opened.error())));
  }
  auto socket = std::make_shared<ws::WebSocket>(std::move(*opened));
  log::debug("connected to relay at " + platform::held::shown_url(relay_url));
  async::Clock& clock = *runtime.clock;
  Connected out{socket, {}};

  std::string challenge;
  // Set once, outside the loop: if other messages arrive after 5 and 15 seconds, 5 of the 20
  // seconds remain for the challenge.
  const Instant challenge_deadline = clock.now() + kChallengeLimit;
  for (;;) {
    auto message = co_await next_message(*socket, clock, challenge_deadline, RelayError::no_auth_challenge());
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (const auto* auth = message->get_if<RelayMessage::Auth>()) {
      // Copied out because auth points into message, which is destroyed when this iteration ends.
      challenge = auth->challenge;
      break;
    }
    out.handshake.push_back(std::move(*message));
  }

  auto sent = co_await send_auth_response(*socket, relay_url, keys, auth_tag, challenge, runtime);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  const std::string& auth_id = *sent;

  // The wait for the OK gets its own 20 seconds, counted from when the answer has been sent,
  // whatever the challenge took.
  const Instant ok_deadline = clock.now() + kAuthOkLimit;
  for (;;) {
    auto message = co_await next_message(*socket, clock, ok_deadline, RelayError::timeout());
    if (!message) co_return std::unexpected(std::move(message.error()));
    const auto* ok = message->get_if<RelayMessage::Ok>();
    // Only the relay's verdict on our own AUTH event decides; an OK for
    // another event belongs to whoever sent that event.
    if (ok == nullptr || ok->event_id != auth_id) {
      // A further AUTH message lands here too: it is buffered, not answered in this loop.
      out.handshake.push_back(std::move(*message));
      continue;
    }
    // A refusal carries the relay's own text into the error.
    if (!ok->accepted) co_return std::unexpected(RelayError::auth_failed(ok->message));
    log::debug("NIP-42 authentication successful (event " + ok->event_id + ")");
    co_return out;
  }
}

}  // namespace vorn::acp::relay
