#include "tarvel/vorn-agent-voice/src/stream.hpp"

#include <opus.h>

#include <algorithm>
#include <span>

#include "platform/async/asio.hpp"
#include "platform/async/ticker.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-agent-voice/src/wire.hpp"

namespace vorn::agent_voice::stream {

namespace async = platform::async;
namespace ws = platform::ws;

std::vector<Frame> to_20ms_frames(const Samples& samples) {
  std::vector<Frame> frames((samples.size() + kFrameSamples - 1) / kFrameSamples);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::size_t start = i * kFrameSamples;
    const std::size_t n = std::min(kFrameSamples, samples.size() - start);
    auto end = std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(start), n, frames[i].begin());
    std::fill(end, frames[i].end(), 0.0F);
  }
  return frames;
}

void FrameEncoder::Deleter::operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }

FrameEncoder::FrameEncoder(OpusEncoder* encoder) : encoder_(encoder), buffer_(kMaxPacketBytes) {}
FrameEncoder::FrameEncoder(FrameEncoder&&) noexcept = default;
FrameEncoder& FrameEncoder::operator=(FrameEncoder&&) noexcept = default;
FrameEncoder::~FrameEncoder() = default;

vorn::Result<FrameEncoder, VoiceError> FrameEncoder::create(std::uint16_t first_sequence,
                                                            std::uint32_t first_timestamp) {
  int err = OPUS_OK;
  OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(kSampleRate), 1, OPUS_APPLICATION_VOIP, &err);
  if (err != OPUS_OK || raw == nullptr) {
    return std::unexpected(VoiceError::opus(std::string("encoder init: ") + opus_strerror(err)));
  }
  FrameEncoder encoder(raw);
  encoder.sequence_ = first_sequence;
  encoder.timestamp_ = first_timestamp;
  if (int e = opus_encoder_ctl(raw, OPUS_SET_BITRATE(kBitrate)); e != OPUS_OK) {
    return std::unexpected(VoiceError::opus(std::string("set bitrate: ") + opus_strerror(e)));
  }
  if (int e = opus_encoder_ctl(raw, OPUS_SET_VBR(1)); e != OPUS_OK) {
    return std::unexpected(VoiceError::opus(std::string("set vbr: ") + opus_strerror(e)));
  }
  return encoder;
}

vorn::Result<FrameEncoder::Produced, VoiceError> FrameEncoder::next(const Frame& frame) {
  Produced out;
  out.sequence = sequence_;
  const std::int8_t level = wire::audio_level_dbov(frame);
  const opus_int32 length = opus_encode_float(encoder_.get(), frame.data(), static_cast<int>(kFrameSamples),
                                              buffer_.data(), static_cast<opus_int32>(buffer_.size()));
  if (length < 0) {
    return std::unexpected(
        VoiceError::opus("encode frame " + std::to_string(sequence_) + ": " + opus_strerror(length)));
  }
  if (length > 0) {
    const audio_ws::FrameHeader header{sequence_, timestamp_, level, 0};
    out.payload = audio_ws::encode_frame_payload(
        header, std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(length)));
  }
  // Both wrap: the receiver reads them modulo their width.
  sequence_ = static_cast<std::uint16_t>(sequence_ + 1);
  timestamp_ += static_cast<std::uint32_t>(kFrameSamples);
  return out;
}

namespace {

// Whether the relay's close (or the end of the connection) is waiting to be read.
bool peer_closed(ws::WebSocket& socket) {
  auto waiting = socket.try_next();
  if (!waiting) return false;
  if (!*waiting) return waiting->error().kind == ws::ErrorKind::Closed;
  return std::holds_alternative<ws::Close>(**waiting);
}

// Takes what the relay sent since the last look: its close, the end of the
// stream or a read error ends the speaking; anything else is of no use
// while speaking (pings were answered by the socket as they came).
std::optional<VoiceError> relay_ended_stream(ws::WebSocket& socket) {
  while (auto message = socket.try_next()) {
    if (!*message) {
      if (message->error().kind == ws::ErrorKind::Closed) {
        return VoiceError::websocket("relay closed audio socket while speaking");
      }
      return VoiceError::websocket(message->error().message());
    }
    if (std::holds_alternative<ws::Close>(**message)) {
      return VoiceError::websocket("relay closed audio socket while speaking");
    }
  }
  return std::nullopt;
}

}  // namespace

FrameReader frames_of(const Samples& samples) {
  return [&samples, next = std::size_t{0}](Frame& frame) mutable -> vorn::Result<bool, VoiceError> {
    if (next >= samples.size()) return false;
    const std::size_t n = std::min(kFrameSamples, samples.size() - next);
    auto end = std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(next), n, frame.begin());
    std::fill(end, frame.end(), 0.0F);
    next += n;
    return true;
  };
}

FrameReader frames_of(pcm::WavTo48k& speech) {
  return [&speech](Frame& frame) -> vorn::Result<bool, VoiceError> {
    if (speech.remaining() == 0) return false;
    auto n = speech.read(frame);
    if (!n) return std::unexpected(std::move(n.error()));
    std::fill(frame.begin() + static_cast<std::ptrdiff_t>(*n), frame.end(), 0.0F);
    return *n > 0;
  };
}

namespace {

// Frames encoded ahead of their slots, in order, and the error that ended
// the reading (the reader's or the encoder's), which counts only once every
// frame before it has gone out.
struct EncodedAhead {
  std::vector<FrameEncoder::Produced> ready;
  std::size_t next = 0;
  std::optional<VoiceError> failed;
  // `frame` holds the next frame to encode.
  bool have = true;

  bool empty() const { return next == ready.size(); }

  // At least one frame; more while the burst is short and the slot of the
  // next frame to send has not come yet (so the first frame goes out alone,
  // at once).
  void refill(FrameEncoder& encoder, const FrameReader& frames, Frame& frame, async::Clock& clock,
              async::Clock::time_point next_slot) {
    ready.clear();
    next = 0;
    const async::Clock::time_point started = clock.now();
    const async::Clock::time_point until = std::min(next_slot, started + kEncodeBurstLimit);
    while (have && !failed && ready.size() < kEncodeAhead) {
      if (!ready.empty() && clock.now() >= until) break;
      auto produced = encoder.next(frame);
      if (!produced) {
        failed = std::move(produced.error());
        break;
      }
      ready.push_back(std::move(*produced));
      auto more = frames(frame);
      if (!more) {
        failed = std::move(more.error());
        break;
      }
      have = *more;
    }
  }
};

}  // namespace

async::awaitable<vorn::Result<void, VoiceError>> speak_frames(audio_ws::AudioSession& session, FrameReader frames,
                                                              async::Clock& clock) {
  Frame frame{};
  auto first = frames(frame);
  if (!first) co_return std::unexpected(std::move(first.error()));
  if (!*first) co_return vorn::Result<void, VoiceError>{};
  auto encoder = FrameEncoder::create();
  if (!encoder) co_return std::unexpected(std::move(encoder.error()));

  // The ticks keep to a 20 ms grid from the first frame, so a late wake-up
  // does not slow the stream down; ticks missed in a stall are dropped, not
  // made up, so the frames after it do not rush out back to back. One timer
  // armed for the whole post: nothing is set up per frame.
  async::Ticker ticks(co_await asio::this_coro::executor, clock, kFramePeriod, clock.now(), async::MissedTicks::Skip);
  ws::WebSocket& socket = session.socket();
  EncodedAhead ahead;
  ahead.ready.reserve(kEncodeAhead);
  for (;;) {
    if (ahead.empty()) {
      ahead.refill(*encoder, frames, frame, clock, ticks.next_due());
      if (ahead.empty()) break;
    }
    if (!co_await ticks.tick()) co_return std::unexpected(VoiceError::websocket("streaming cancelled"));
    // The socket is looked at before each frame, not waited on between
    // them: its reader answers pings as they come, and a close is seen at
    // the next slot, before anything more is sent.
    if (auto ended = relay_ended_stream(socket)) co_return std::unexpected(std::move(*ended));
    FrameEncoder::Produced& produced = ahead.ready[ahead.next++];
    if (produced.payload) {
      if (auto sent = co_await socket.send_binary(std::move(*produced.payload)); !sent) {
        // A close that arrives while a frame goes out ends the send first:
        // the close is the reason then, not the send.
        if (sent.error().kind == ws::ErrorKind::Closed || peer_closed(socket)) {
          co_return std::unexpected(VoiceError::websocket("relay closed audio socket while speaking"));
        }
        co_return std::unexpected(
            VoiceError::websocket("send frame " + std::to_string(produced.sequence) + ": " + sent.error().message()));
      }
    }
  }
  if (ahead.failed) co_return std::unexpected(std::move(*ahead.failed));
  co_return vorn::Result<void, VoiceError>{};
}

async::awaitable<vorn::Result<void, VoiceError>> speak_pcm(audio_ws::AudioSession& session, const Samples& samples,
                                                           async::Clock& clock) {
  co_return co_await speak_frames(session, frames_of(samples), clock);
}

async::awaitable<vorn::Result<void, VoiceError>> speak_pcm(audio_ws::AudioSession& session, pcm::WavTo48k& speech,
                                                           async::Clock& clock) {
  co_return co_await speak_frames(session, frames_of(speech), clock);
}

}  // namespace vorn::agent_voice::stream
