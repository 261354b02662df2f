/*
 * Takes an agent into a huddle's audio socket and out again, and packs audio packets into binary
 * message payloads. Joining runs strictly in order: connect, wait for the relay's challenge, sign
 * it into an event, send that event, wait for "joined", then hand the socket to an AudioSession.
 * The first step that fails ends the join, and its VoiceError kind tells which stage it was. Both
 * waits read the same socket one after the other, skip messages of other types, and run against a
 * fixed deadline.
 */
#include "tarvel/vorn-agent-voice/src/audio_ws.hpp"

#include <utility>
#include <variant>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/nip42.hpp"
#include "platform/result/result.hpp"
#include "platform/time/time.hpp"

namespace vorn::agent_voice::audio_ws {

namespace async = platform::async;
namespace json = platform::json;
namespace nostr = platform::nostr;
namespace ws = platform::ws;
using json::Json;
using platform::uuid::Uuid;

std::string encode_frame_payload(const FrameHeader& header, std::span<const std::uint8_t> packet) {
  std::string out;
  out.resize(kFrameHeaderBytes + packet.size());
  auto* b = reinterpret_cast<unsigned char*>(out.data());
  // Shifting instead of copying memory keeps the bytes big-endian on any host. Sequence 0x1234
  // gives 0x12 then 0x34, as each cast keeps only the low eight bits.
  b[0] = static_cast<unsigned char>(header.sequence >> 8);
  b[1] = static_cast<unsigned char>(header.sequence);
  b[2] = static_cast<unsigned char>(header.timestamp >> 24);
  b[3] = static_cast<unsigned char>(header.timestamp >> 16);
  b[4] = static_cast<unsigned char>(header.timestamp >> 8);
  b[5] = static_cast<unsigned char>(header.timestamp);
  // The signed level travels as its two's complement byte: -30 goes out as 226.
  b[6] = static_cast<unsigned char>(header.level);
  b[7] = header.reserved;
  std::copy(packet.begin(), packet.end(), b + kFrameHeaderBytes);
  return out;
}

std::string socket_address(std::string_view relay_url, const Uuid& huddle) {
  return std::string(relay_url) + "/huddle/" + huddle.to_string() + "/audio";
}

vorn::Result<nostr::Event, VoiceError> build_audio_auth_event(const nostr::SecretKey& keys, std::string_view relay_url,
                                                              std::string_view challenge) {
  // This is wall-clock time, because the event carries a Unix timestamp; the Clock passed to join
  // only measures the waits.
  auto event = nostr::nip42::sign_auth_event(keys, relay_url, challenge, platform::time::system_clock().now_unix());
  if (!event) return std::unexpected(VoiceError::signing(event.error().message()));
  return std::move(*event);
}

vorn::Result<std::string, VoiceError> auth_message(const nostr::Event& event, const std::optional<Uuid>& parent) {
  // The event is written out and parsed again so that it nests as a JSON object in the message,
  // not as a quoted string.
  auto as_json = json::parse(nostr::to_json(event));
  if (!as_json) return std::unexpected(VoiceError::handshake("serialize auth event: " + as_json.error().message()));
  // Json keeps its members sorted, at every level.
  Json message = Json::object();
  message["event"] = std::move(*as_json);
  // Without a parent the member is still sent, as null, so the message has the same four members
  // either way.
  message["parent_channel_id"] = parent ? Json(parent->to_string()) : Json(nullptr);
  message["protocol_version"] = kProtocolVersion;
  message["type"] = "auth";
  return json::dump(message);
}

namespace {

// The relay may repeat a member; the last one counts.
vorn::Result<Json, json::JsonError> lenient_parse(std::string_view text) {
  std::vector<std::string> repeated;
  json::ParseOptions options;
  options.duplicate_keys = &repeated;
  return json::parse(text, options);
}

// Gives nullopt for a non-object, a missing type or a type that is not a string. Nullopt equals no
// string, so the callers' comparisons skip such messages without a separate check.
std::optional<std::string> type_of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find("type");
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A read that ends the stream: the relay hung up rather than failed.
bool stream_ended(const ws::WsError& e) { return e.kind == ws::ErrorKind::Closed; }

// The deadline is a point in time, not a duration, so skipped messages do not extend the wait
// however many arrive.
async::awaitable<vorn::Result<std::string, VoiceError>> await_challenge(ws::WebSocket& socket, async::Clock& clock,
                                                                        async::Clock::time_point until) {
  for (;;) {
    auto got = co_await async::select(socket.incoming(), async::deadline(clock, until));
    // Index 0 is the socket read; the other alternative is the deadline.
    if (got.index() != 0) co_return std::unexpected(VoiceError::handshake("timeout waiting for challenge"));
    auto& message = std::get<0>(got);
    if (!message) {
      if (stream_ended(message.error())) {
        co_return std::unexpected(VoiceError::handshake("connection closed before challenge"));
      }
      co_return std::unexpected(VoiceError::websocket(message.error().message()));
    }
    if (std::holds_alternative<ws::Close>(*message)) {
      co_return std::unexpected(VoiceError::handshake("connection closed before challenge"));
    }
    const auto* text = std::get_if<ws::Text>(&*message);
    if (text == nullptr) continue;
    auto parsed = lenient_parse(text->data);
    // Unparsable text ends the wait here, whereas await_joined skips it and reads on.
    if (!parsed) co_return std::unexpected(VoiceError::handshake("bad challenge JSON: " + parsed.error().message()));
    if (type_of(*parsed) != "challenge") continue;
    auto it = parsed->find("challenge");
    if (it == parsed->end() || !it->is_string()) {
      co_return std::unexpected(VoiceError::handshake("missing challenge string"));
    }
    co_return it->get<std::string>();
  }
}

// Works like await_challenge, but by now the authentication has been sent, so a connection that
// closes counts as a rejected join and not as a failed handshake.
async::awaitable<vorn::Result<std::uint8_t, VoiceError>> await_joined(ws::WebSocket& socket, async::Clock& clock,
                                                                      async::Clock::time_point until) {
  for (;;) {
    auto got = co_await async::select(socket.incoming(), async::deadline(clock, until));
    if (got.index() != 0) co_return std::unexpected(VoiceError::handshake("timeout waiting for joined"));
    auto& message = std::get<0>(got);
    if (!message) {
      if (stream_ended(message.error())) {
        co_return std::unexpected(VoiceError::join_rejected("connection closed before joined"));
      }
      co_return std::unexpected(VoiceError::websocket(message.error().message()));
    }
    if (std::holds_alternative<ws::Close>(*message)) {
      co_return std::unexpected(VoiceError::join_rejected("connection closed before joined"));
    }
    const auto* text = std::get_if<ws::Text>(&*message);
    if (text == nullptr) continue;
    auto parsed = lenient_parse(text->data);
    if (!parsed) continue;
    const auto type = type_of(*parsed);
    if (type == "error") {
      auto it = parsed->find("message");
      // The member is dumped as JSON whatever its type, so a string keeps its quotes: "full" is
      // reported as "full" with the quotes, and a missing member as null.
      co_return std::unexpected(VoiceError::join_rejected(it == parsed->end() ? "null" : json::dump(*it)));
    }
    if (type != "joined") continue;
    auto it = parsed->find("peer_index");
    // The range is checked before the cast to eight bits, which would otherwise turn 256 into peer
    // 0. Negative and fractional numbers fail the unsigned test.
    if (it == parsed->end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > 255) {
      co_return std::unexpected(VoiceError::join_rejected("joined message missing peer index"));
    }
    co_return static_cast<std::uint8_t>(it->get<std::uint64_t>());
  }
}

}  // namespace

// The arguments are taken by value because the coroutine uses them after it has suspended, when a
// caller's temporaries may be gone. The clock is a reference and must outlive the join.
async::awaitable<vorn::Result<AudioSession, VoiceError>> join(std::string relay_url, nostr::SecretKey keys, Uuid huddle,
                                                              std::optional<Uuid> parent, JoinLimits limits,
                                                              async::Clock& clock) {
  const std::string address = socket_address(relay_url, huddle);
  ws::ConnectOptions options;
  options.connect_timeout = limits.open;
  auto opened = co_await ws::WebSocket::connect(address, options);
  if (!opened) co_return std::unexpected(VoiceError::connect(address + ": " + opened.error().message()));
  ws::WebSocket socket = std::move(*opened);
  // Every early return below drops the socket without a close message.

  auto challenge = co_await await_challenge(socket, clock, clock.now() + limits.challenge);
  if (!challenge) co_return std::unexpected(std::move(challenge.error()));

  // The signature covers relay_url as configured, not the longer address with the huddle's path
  // that was connected to.
  auto event = build_audio_auth_event(keys, relay_url, *challenge);
  if (!event) co_return std::unexpected(std::move(event.error()));
  auto message = auth_message(*event, parent);
  if (!message) co_return std::unexpected(std::move(message.error()));
  if (auto sent = co_await socket.send_text(std::move(*message)); !sent) {
    co_return std::unexpected(VoiceError::websocket("send auth: " + sent.error().message()));
  }

  // The limit is counted from the end of the send, so time spent sending does not shorten the
  // wait.
  auto peer = co_await await_joined(socket, clock, clock.now() + limits.joined);
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_return AudioSession(std::move(socket), *peer, limits.close);
}

async::awaitable<vorn::Result<void, VoiceError>> AudioSession::leave() {
  // Moving the socket into the coroutine releases it when this returns, on failure too. The
  // session's socket is moved from after that, so leave is the last call to make on a session.
  ws::WebSocket socket = std::move(socket_);
  auto closed = co_await socket.close_without_reply(ws::close_no_status, {}, close_limit_);
  if (!closed) co_return std::unexpected(VoiceError::websocket("close: " + closed.error().message()));
  co_return vorn::Result<void, VoiceError>{};
}

}  // namespace vorn::agent_voice::audio_ws
