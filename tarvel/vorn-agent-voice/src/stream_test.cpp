#include "tarvel/vorn-agent-voice/src/stream.hpp"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numbers>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/select.hpp"
#include "platform/testing/ws_server.hpp"
#include "platform/ws/ws.hpp"
#include "tarvel/vorn-agent-voice/src/audio_ws.hpp"
#include "tarvel/vorn-agent-voice/src/wire.hpp"

namespace vorn::agent_voice {
namespace {

using stream::Frame;
using stream::kFrameSamples;

TEST(AudioLevel, IsRmsInDbovRoundedAwayFromZero) {
  struct Case {
    const char* name;
    std::vector<float> frame;
    int want;
  };
  const auto constant = [](float v, std::size_t n = kFrameSamples) { return std::vector<float>(n, v); };
  std::vector<float> sine(kFrameSamples);
  for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(std::sin(2 * std::numbers::pi * i / 48));
  const std::vector<Case> cases = {
      {"empty", {}, -127},
      {"zeros", constant(0), -127},
      {"constant 0.5", constant(0.5F), -6},
      {"constant -0.5", constant(-0.5F), -6},
      {"full scale", constant(1.0F), 0},
      {"alternating full scale",
       [] {
         std::vector<float> v(kFrameSamples);
         for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % 2 ? -1.0F : 1.0F;
         return v;
       }(),
       0},
      {"above full scale", constant(2.0F), 0},
      {"full-scale sine", sine, -3},
      {"-0.4 dB rounds to 0", constant(static_cast<float>(std::pow(10.0, -0.4 / 20))), 0},
      {"-126.6 dB rounds to -127", constant(static_cast<float>(std::pow(10.0, -126.6 / 20))), -127},
      {"-20.51 dB", constant(static_cast<float>(std::pow(10.0, -20.51 / 20))), -21},
      {"-20.49 dB", constant(static_cast<float>(std::pow(10.0, -20.49 / 20))), -20},
      {"below -127 dB", constant(1e-7F), -127},
      {"not a number", constant(std::nanf("")), -127},
      {"infinite", constant(INFINITY), -127},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::audio_level_dbov(c.frame), c.want) << c.name;
}

TEST(Frames, CutsIntoRunsOf960PaddedWithZeros) {
  struct Case {
    std::size_t n;
    std::size_t frames;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{959, 1}, Case{960, 1}, Case{961, 2}, Case{48000, 50}}) {
    Samples samples(c.n);
    for (std::size_t i = 0; i < c.n; ++i) samples[i] = static_cast<float>(i + 1);
    const auto frames = stream::to_20ms_frames(samples);
    ASSERT_EQ(frames.size(), c.frames) << c.n;
    for (std::size_t i = 0; i < c.frames * kFrameSamples; ++i) {
      const float want = i < c.n ? static_cast<float>(i + 1) : 0.0F;
      ASSERT_EQ(frames[i / kFrameSamples][i % kFrameSamples], want) << c.n << " at " << i;
    }
  }
}

TEST(FramePayload, IsTheEightByteHeaderThenThePacket) {
  const std::vector<std::uint8_t> packet = {0xAA, 0xBB, 0xCC};
  const std::string got = audio_ws::encode_frame_payload({1, 960, -20, 0}, packet);
  EXPECT_EQ(got, std::string("\x00\x01\x00\x00\x03\xC0\xEC\x00\xAA\xBB\xCC", 11));
  const std::string high = audio_ws::encode_frame_payload({0xFFFE, 0xFFFFFC40, -127, 0}, {});
  EXPECT_EQ(high, std::string("\xFF\xFE\xFF\xFF\xFC\x40\x81\x00", 8));
}

// A voiced sound: a falling pitch with harmonics, its loudness swelling.
Samples vowel(std::size_t n) {
  Samples s(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 48000;
    const double pitch = 180 - 40 * t;
    phase += 2 * std::numbers::pi * pitch / 48000;
    double v = 0;
    for (int h = 1; h <= 12; ++h) v += std::sin(h * phase) / h;
    s[i] = static_cast<float>(0.25 * v * (0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t)));
  }
  return s;
}

struct Decoder {
  Decoder() {
    int err = 0;
    d = opus_decoder_create(48000, 1, &err);
  }
  ~Decoder() { opus_decoder_destroy(d); }
  OpusDecoder* d;
};

// libopus as the settings name it: 48 kHz, mono, 24 kbit/s, VBR, and the
// application given.
struct Reference {
  explicit Reference(int application) {
    int err = 0;
    e = opus_encoder_create(48000, 1, application, &err);
    opus_encoder_ctl(e, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(e, OPUS_SET_VBR(1));
  }
  ~Reference() { opus_encoder_destroy(e); }
  std::string encode(const Frame& f) {
    unsigned char out[4000];
    const int n = opus_encode_float(e, f.data(), 960, out, sizeof out);
    return std::string(reinterpret_cast<const char*>(out), n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  OpusEncoder* e;
};

// The packets are what the huddle expects: one 20 ms Opus frame each, the same
// bytes as libopus gives with the settings, near 24 kbit/s on average and varying in size.
TEST(FrameEncoder, EncodesOneOpusVoiceFramePerPayload) {
  const auto frames = stream::to_20ms_frames(vowel(48000 * 2));
  auto encoder = stream::FrameEncoder::create();
  ASSERT_TRUE(encoder) << encoder.error().message();
  Decoder decoder;
  Reference reference(OPUS_APPLICATION_VOIP);
  Reference audio(OPUS_APPLICATION_AUDIO);
  int differs_from_audio_mode = 0;
  std::set<std::size_t> sizes;
  std::size_t packet_bytes = 0;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    auto produced = encoder->next(frames[k]);
    ASSERT_TRUE(produced) << produced.error().message();
    ASSERT_TRUE(produced->payload);
    const std::string& p = *produced->payload;
    ASSERT_GT(p.size(), audio_ws::kFrameHeaderBytes);
    const auto* b = reinterpret_cast<const unsigned char*>(p.data());
    EXPECT_EQ(produced->sequence, k);
    EXPECT_EQ((b[0] << 8) | b[1], static_cast<int>(k));
    const std::uint32_t ts =
        (std::uint32_t{b[2]} << 24) | (std::uint32_t{b[3]} << 16) | (std::uint32_t{b[4]} << 8) | b[5];
    EXPECT_EQ(ts, 960 * k);
    EXPECT_EQ(static_cast<std::int8_t>(b[6]), wire::audio_level_dbov(frames[k]));
    EXPECT_EQ(b[7], 0);
    const unsigned char* packet = b + audio_ws::kFrameHeaderBytes;
    const auto len = static_cast<opus_int32>(p.size() - audio_ws::kFrameHeaderBytes);
    EXPECT_EQ(opus_packet_get_nb_frames(packet, len), 1);
    EXPECT_EQ(opus_packet_get_samples_per_frame(packet, 48000), 960);
    EXPECT_EQ(opus_packet_get_nb_channels(packet), 1);
    const auto want = reference.encode(frames[k]);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet), static_cast<std::size_t>(len)), want) << "frame " << k;
    if (audio.encode(frames[k]) != want) ++differs_from_audio_mode;
    std::vector<float> pcm(960 * 6);
    EXPECT_EQ(opus_decode_float(decoder.d, packet, len, pcm.data(), static_cast<int>(pcm.size()), 0), 960);
    sizes.insert(static_cast<std::size_t>(len));
    packet_bytes += static_cast<std::size_t>(len);
  }
  const double kbits = packet_bytes * 8.0 / (frames.size() * 0.02) / 1000;
  EXPECT_GT(kbits, 15);
  EXPECT_LT(kbits, 30);
  EXPECT_GT(sizes.size(), 3U) << "variable bit rate";
  EXPECT_GT(differs_from_audio_mode, 0) << "the reference tells the applications apart";
  EXPECT_EQ(encoder->sequence(), frames.size());
  EXPECT_EQ(encoder->timestamp(), 960 * frames.size());
}

TEST(FrameEncoder, SequenceAndTimestampWrap) {
  auto encoder = stream::FrameEncoder::create(65534, 0xFFFFFFFFU - 959 - 960);
  ASSERT_TRUE(encoder);
  const Frame silence{};
  std::vector<std::pair<std::uint16_t, std::uint32_t>> seen;
  for (int i = 0; i < 3; ++i) {
    const std::uint32_t ts = encoder->timestamp();
    auto produced = encoder->next(silence);
    ASSERT_TRUE(produced);
    seen.emplace_back(produced->sequence, ts);
  }
  EXPECT_EQ(seen[0], std::make_pair(std::uint16_t{65534}, 0xFFFFFFFFU - 1919));
  EXPECT_EQ(seen[1], std::make_pair(std::uint16_t{65535}, 0xFFFFFFFFU - 959));
  EXPECT_EQ(seen[2], std::make_pair(std::uint16_t{0}, 0U));
}

// The sequence numbers of the binary messages the /record server received,
// in order.
std::vector<int> recorded_sequences(platform::testing::WsServer& server) {
  std::vector<int> sequences;
  for (const std::string& entry : server.log()) {
    if (entry.rfind("binary:", 0) == 0) sequences.push_back(std::stoi(entry.substr(7, 4), nullptr, 16));
  }
  return sequences;
}

// Waits for the /record session to end: its close read, or the connection
// dropped once the leave has released it. Every frame before either is in
// the log. A session that does not end within the bound fails the test.
void wait_for_end(platform::testing::WsServer& server) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto log = server.log();
    if (std::any_of(log.begin(), log.end(), [](const std::string& e) { return e == "closed" || e == "dropped"; })) {
      return;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ADD_FAILURE() << "the /record session did not end within 10 s (" << log.size() << " entries logged)";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<int> first_n(std::size_t n) {
  std::vector<int> want(n);
  for (std::size_t i = 0; i < n; ++i) want[i] = static_cast<int>(i);
  return want;
}

// Frames go out encoded in bursts ahead of their slots; what the socket
// carries must not show it. Every frame read before the end, or before a
// reading error, goes out in order, and the error counts only after them.
// The bursts: the first frame alone, then up to kEncodeAhead at a time.
TEST(SpeakFrames, SendsEveryFrameBeforeTheEndOrTheReadersError) {
  struct Case {
    const char* name;
    std::size_t frames;  // read before the end or the error
    bool fails;
  };
  const std::vector<Case> cases = {
      {"shorter than one burst", 3, false},
      {"the error right after the first frame", 1, true},
      {"the end right after a whole burst", 1 + stream::kEncodeAhead, false},
      {"the error right after a whole burst", 1 + stream::kEncodeAhead, true},
      {"the error inside the third burst", 1 + stream::kEncodeAhead + 3, true},
  };
  const Samples speech = vowel(kFrameSamples * (2 * stream::kEncodeAhead));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::WsServer server;
    asio::io_context ctx;
    auto spoken = platform::async::block_on(ctx, [&]() -> platform::async::awaitable<vorn::Result<void, VoiceError>> {
      auto socket = co_await platform::ws::WebSocket::connect(server.url("/record"));
      EXPECT_TRUE(socket) << socket.error().message();
      audio_ws::AudioSession session(std::move(*socket), 0, std::chrono::seconds(1));
      std::size_t read = 0;
      stream::FrameReader frames = [&](Frame& frame) -> vorn::Result<bool, VoiceError> {
        if (read == c.frames) {
          if (c.fails) return std::unexpected(VoiceError::resample("cut short"));
          return false;
        }
        std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(read * kFrameSamples), kFrameSamples, frame.begin());
        ++read;
        return true;
      };
      auto result = co_await stream::speak_frames(session, std::move(frames));
      (void)co_await session.leave();
      co_return result;
    }());
    wait_for_end(server);
    EXPECT_EQ(recorded_sequences(server), first_n(c.frames));
    if (c.fails) {
      ASSERT_FALSE(spoken);
      EXPECT_EQ(spoken.error().kind(), VoiceError::Kind::Resample);
    } else {
      EXPECT_TRUE(spoken) << spoken.error().message();
    }
  }
}

// How far ahead the frames are encoded, seen from the reader: when frame r
// is read, frames 0 to r-1 are encoded, and all but the last kEncodeAhead of
// them have gone out; the first goes out before any other is encoded, so
// the stream starts at once. A stop mid-post sends none of the frames
// encoded ahead: what went out is what the slots up to the stop allowed,
// in order.
TEST(SpeakFrames, EncodesABoundedBurstAheadAndAStopSendsNoneOfIt) {
  const std::size_t total = 3 * stream::kEncodeAhead;
  const Samples speech = vowel(kFrameSamples * total);
  platform::testing::WsServer server;
  asio::io_context ctx;
  std::vector<std::string> short_of;  // reads that found too few frames sent
  std::size_t read = 0;
  using Steady = std::chrono::steady_clock;
  Steady::time_point started;
  Steady::time_point stopped;
  auto spoken = platform::async::block_on(ctx, [&]() -> platform::async::awaitable<vorn::Result<void, VoiceError>> {
    auto socket = co_await platform::ws::WebSocket::connect(server.url("/record"));
    EXPECT_TRUE(socket) << socket.error().message();
    audio_ws::AudioSession session(std::move(*socket), 0, std::chrono::seconds(1));
    stream::FrameReader frames = [&](Frame& frame) -> vorn::Result<bool, VoiceError> {
      if (read == total) return false;
      // What must have gone out by now; a frame written to the socket
      // reaches the server's log shortly after.
      const std::size_t need =
          std::max<std::size_t>(read >= 2 ? 1 : 0, read > stream::kEncodeAhead ? read - stream::kEncodeAhead : 0);
      const auto until = Steady::now() + std::chrono::seconds(2);
      while (recorded_sequences(server).size() < need && Steady::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      if (const std::size_t sent = recorded_sequences(server).size(); sent < need) {
        short_of.push_back("frame " + std::to_string(read) + " read with " + std::to_string(sent) + " sent");
      }
      std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(read * kFrameSamples), kFrameSamples, frame.begin());
      ++read;
      return true;
    };
    started = Steady::now();
    // Stopped in the middle of the second burst.
    auto raced = co_await platform::async::select(
        stream::speak_frames(session, std::move(frames)),
        platform::async::sleep_for(platform::async::steady_clock(), stream::kFramePeriod * (stream::kEncodeAhead + 5)));
    stopped = Steady::now();
    (void)co_await session.leave();
    if (raced.index() == 0) co_return std::get<0>(std::move(raced));
    co_return vorn::Result<void, VoiceError>{};
  }());
  EXPECT_TRUE(spoken) << "the stream ended before the stop: " << spoken.error().message();
  EXPECT_EQ(short_of, std::vector<std::string>{});
  EXPECT_GT(read, stream::kEncodeAhead + 1) << "the second burst was encoded ahead before the stop";
  wait_for_end(server);
  const std::vector<int> sent = recorded_sequences(server);
  const auto slots = static_cast<std::size_t>((stopped - started) / stream::kFramePeriod) + 1;
  EXPECT_EQ(sent, first_n(sent.size()));
  EXPECT_LE(sent.size(), slots) << "frames went out after the stop or before their slots";
  EXPECT_LT(sent.size(), read) << "every frame encoded went out: nothing was ahead at the stop";
}

// The process's clock, counting the timers asked of it.
class CountingClock final : public platform::async::Clock {
 public:
  time_point now() const override { return platform::async::steady_clock().now(); }
  std::unique_ptr<platform::async::Alarm> set_alarm(const asio::any_io_executor& ex, time_point at,
                                                    platform::async::detail::Waiter& target) override {
    ++alarms;
    return platform::async::steady_clock().set_alarm(ex, at, target);
  }
  std::unique_ptr<platform::async::PeriodicAlarm> set_periodic(const asio::any_io_executor& ex, time_point first,
                                                               duration period) override {
    ++periodic;
    return platform::async::steady_clock().set_periodic(ex, first, period);
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, time_point at) override {
    return platform::async::steady_clock().wait_until(cv, lock, at);
  }
  int alarms = 0;
  int periodic = 0;
};

// A post's frames are paced by one timer armed once for the whole post, not
// one set up for every frame; they still go out a period apart, the first
// at once, all of them in order.
TEST(SpeakFrames, PacesAPostWithOneTimerArmedOnce) {
  const std::size_t total = 2 * stream::kEncodeAhead + 3;
  const Samples speech = vowel(kFrameSamples * total);
  platform::testing::WsServer server;
  asio::io_context ctx;
  CountingClock clock;
  using Steady = std::chrono::steady_clock;
  Steady::time_point started;
  Steady::time_point ended;
  auto spoken = platform::async::block_on(ctx, [&]() -> platform::async::awaitable<vorn::Result<void, VoiceError>> {
    auto socket = co_await platform::ws::WebSocket::connect(server.url("/record"));
    EXPECT_TRUE(socket) << socket.error().message();
    audio_ws::AudioSession session(std::move(*socket), 0, std::chrono::seconds(1));
    started = Steady::now();
    auto result = co_await stream::speak_pcm(session, speech, clock);
    ended = Steady::now();
    (void)co_await session.leave();
    co_return result;
  }());
  ASSERT_TRUE(spoken) << spoken.error().message();
  wait_for_end(server);
  EXPECT_EQ(recorded_sequences(server), first_n(total));
  EXPECT_EQ(clock.periodic, 1);
  EXPECT_EQ(clock.alarms, 0);
  EXPECT_GE(ended - started, stream::kFramePeriod * (total - 1)) << "the frames keep their pace";
}

}  // namespace
}  // namespace vorn::agent_voice
