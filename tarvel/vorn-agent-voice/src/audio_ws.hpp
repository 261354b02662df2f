#pragma once
// The huddle's audio socket: joining it as the agent (challenge, signed
// authentication, "joined"), the binary frame format it carries, and
// leaving it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/async/clock.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"
#include "platform/ws/ws.hpp"
#include "tarvel/vorn-agent-voice/src/error.hpp"

namespace vorn::agent_voice::audio_ws {

inline constexpr int kProtocolVersion = 3;

struct FrameHeader {
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;  // in 48 kHz samples
  std::int8_t level = 0;        // dBov
  std::uint8_t reserved = 0;
};

inline constexpr std::size_t kFrameHeaderBytes = 8;

// Big-endian sequence and timestamp, the level, the reserved byte, then the
// packet: exactly 8 + packet.size() bytes, ready to go out as one binary
// message.
std::string encode_frame_payload(const FrameHeader& header, std::span<const std::uint8_t> packet);

struct JoinLimits {
  // Name resolution, TCP, TLS and the upgrade. A socket that never opens
  // must not hold its task for good.
  std::chrono::milliseconds open{std::chrono::seconds(30)};
  // From the open socket to the challenge, and from the sent authentication
  // to "joined".
  std::chrono::milliseconds challenge{std::chrono::seconds(5)};
  std::chrono::milliseconds joined{std::chrono::seconds(5)};
  // Leaving: the close message must be written out within this long. The
  // relay's answer to it is not waited for.
  std::chrono::milliseconds close{std::chrono::seconds(5)};
};

// "{relay_url}/huddle/{huddle}/audio", the URL exactly as configured.
std::string socket_address(std::string_view relay_url, const platform::uuid::Uuid& huddle);

// Kind 22242 with ["relay", relay_url] and ["challenge", challenge], signed now.
[[nodiscard]] vorn::Result<platform::nostr::Event, VoiceError> build_audio_auth_event(
    const platform::nostr::SecretKey& keys, std::string_view relay_url, std::string_view challenge);

// The authentication message: every object's members in key order.
[[nodiscard]] vorn::Result<std::string, VoiceError> auth_message(const platform::nostr::Event& event,
                                                                 const std::optional<platform::uuid::Uuid>& parent);

// One joined socket; belongs to the task that speaks one post.
class AudioSession {
 public:
  AudioSession(platform::ws::WebSocket socket, std::uint8_t peer_index, std::chrono::milliseconds close_limit)
      : socket_(std::move(socket)), peer_index_(peer_index), close_limit_(close_limit) {}
  AudioSession(AudioSession&&) noexcept = default;
  AudioSession& operator=(AudioSession&&) noexcept = default;

  std::uint8_t peer_index() const { return peer_index_; }
  platform::ws::WebSocket& socket() { return socket_; }

  // Sends a close message without code or reason and releases the socket
  // once it is written out, without waiting for the relay's close. A relay
  // that has already closed it counts as left.
  [[nodiscard]] platform::async::awaitable<vorn::Result<void, VoiceError>> leave();

 private:
  platform::ws::WebSocket socket_;
  std::uint8_t peer_index_ = 0;
  std::chrono::milliseconds close_limit_;
};

// Opens the huddle's socket and joins it. Any failure drops the socket at
// once, without a close message.
[[nodiscard]] platform::async::awaitable<vorn::Result<AudioSession, VoiceError>> join(
    std::string relay_url, platform::nostr::SecretKey keys, platform::uuid::Uuid huddle,
    std::optional<platform::uuid::Uuid> parent, JoinLimits limits = {},
    platform::async::Clock& clock = platform::async::steady_clock());

}  // namespace vorn::agent_voice::audio_ws
