#pragma once
// Speech samples to paced audio frames: 20 ms frames, each measured,
// Opus-encoded and sent on the huddle's socket at real-time pace.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/async/clock.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-agent-voice/src/audio_ws.hpp"
#include "tarvel/vorn-agent-voice/src/error.hpp"
#include "tarvel/vorn-agent-voice/src/pcm.hpp"

struct OpusEncoder;

namespace vorn::agent_voice::stream {

inline constexpr std::size_t kFrameSamples = 960;  // 20 ms at 48 kHz
inline constexpr std::chrono::milliseconds kFramePeriod{20};
inline constexpr int kBitrate = 24000;
inline constexpr std::size_t kMaxPacketBytes = 4000;
// Frames encoded in one go while streaming, each still sent at its own
// slot: a frame encoded after a 20 ms sleep finds the encoder's state and
// code gone from the cache. One burst of 25 (half a second of speech, a few
// kilobytes of packets) every 25 slots keeps the encoder warm for all but
// the first of them. A burst ends early once it has run for
// kEncodeBurstLimit, half a frame period, so that a slow encoder never makes
// a frame miss its slot nor holds the loop it runs on for longer.
inline constexpr std::size_t kEncodeAhead = 25;
inline constexpr std::chrono::milliseconds kEncodeBurstLimit{10};

using Frame = std::array<float, kFrameSamples>;

// Consecutive runs of 960 samples, the last one padded with zeros.
std::vector<Frame> to_20ms_frames(const Samples& samples);

// One post's Opus encoder (48 kHz, mono, VOIP, 24 kbit/s, VBR) with its
// frame numbering.
class FrameEncoder {
 public:
  // A post's frames are numbered from 0; a later start resumes a numbering.
  [[nodiscard]] static vorn::Result<FrameEncoder, VoiceError> create(std::uint16_t first_sequence = 0,
                                                                     std::uint32_t first_timestamp = 0);
  FrameEncoder(FrameEncoder&&) noexcept;
  FrameEncoder& operator=(FrameEncoder&&) noexcept;
  ~FrameEncoder();

  struct Produced {
    std::uint16_t sequence = 0;
    // Absent when the encoder gave an empty packet: nothing goes out.
    std::optional<std::string> payload;
  };
  // The next frame in order; sequence and timestamp move on either way.
  [[nodiscard]] vorn::Result<Produced, VoiceError> next(const Frame& frame);

  std::uint16_t sequence() const { return sequence_; }
  std::uint32_t timestamp() const { return timestamp_; }

 private:
  explicit FrameEncoder(OpusEncoder* encoder);
  struct Deleter {
    void operator()(OpusEncoder* e) const;
  };
  std::unique_ptr<OpusEncoder, Deleter> encoder_;
  std::vector<std::uint8_t> buffer_;
  std::uint16_t sequence_ = 0;
  std::uint32_t timestamp_ = 0;
};

// The frames to stream, in order: fills the next one (a short last one
// padded with zeros) and says whether there was one.
using FrameReader = std::function<vorn::Result<bool, VoiceError>(Frame&)>;
// Frames read off the samples or converted as they are read; neither makes
// a copy of the whole. Both must outlive the reader.
FrameReader frames_of(const Samples& samples);
FrameReader frames_of(pcm::WavTo48k& speech);

// Streams the frames into the joined session, one every 20 ms, the first at
// once; after a stall the next frame waits for the next slot of the schedule
// instead of a burst making up the lost time. The relay's pings are
// answered while it runs. Frames are encoded in bursts between two slots:
// the first frame alone, then up to kEncodeAhead at a time once the last
// one encoded has gone out, so at most kEncodeAhead encoded frames and the
// frame being read are held. An error in reading or encoding ends the
// streaming once the frames before it have gone out.
[[nodiscard]] platform::async::awaitable<vorn::Result<void, VoiceError>> speak_frames(
    audio_ws::AudioSession& session, FrameReader frames,
    platform::async::Clock& clock = platform::async::steady_clock());
[[nodiscard]] platform::async::awaitable<vorn::Result<void, VoiceError>> speak_pcm(
    audio_ws::AudioSession& session, const Samples& samples,
    platform::async::Clock& clock = platform::async::steady_clock());
[[nodiscard]] platform::async::awaitable<vorn::Result<void, VoiceError>> speak_pcm(
    audio_ws::AudioSession& session, pcm::WavTo48k& speech,
    platform::async::Clock& clock = platform::async::steady_clock());

}  // namespace vorn::agent_voice::stream
