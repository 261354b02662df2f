// WAV to frames, as the speaking path does it for one post: parse, then
// frame by frame downmix, resample to 48 kHz (libsoxr) and Opus-encode with
// its level and header (libopus). The input is the speech file named by
// VORN_BENCH_SPEECH_WAV (scripts/bench makes 10 s of espeak-ng speech), else
// 10 s of a synthetic voiced sound at 22050 Hz. Each benchmark reports its
// speed as a multiple of real time ("x_realtime").
//
// The two parts run the two halves of that loop on their own, each as the
// whole runs it (one frame's buffer, a new encoder per post, nothing else
// allocated), so that they add up to it. The floor: libopus alone with the
// same settings on the same samples, a new encoder per post as ours, and at
// complexity 5 to show what the encoder's effort costs.

#include <opus.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarvel/vorn-agent-voice/src/pcm.hpp"
#include "tarvel/vorn-agent-voice/src/stream.hpp"

namespace voice = vorn::agent_voice;

namespace {

std::vector<std::uint8_t> synthetic_wav() {
  const std::uint32_t rate = 22050;
  const std::size_t n = rate * 10;
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                                 'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   1,   0};
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  u32(rate);
  u32(rate * 2);
  b.insert(b.end(), {2, 0, 16, 0, 'd', 'a', 't', 'a'});
  u32(static_cast<std::uint32_t>(n * 2));
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    phase += 2 * std::numbers::pi * (140 + 30 * std::sin(i * 1e-4)) / rate;
    double v = 0;
    for (int h = 1; h <= 10; ++h) v += std::sin(h * phase) / h;
    const auto s = static_cast<std::int16_t>(6000 * v * (0.5 + 0.5 * std::sin(i * 3e-4)));
    b.push_back(static_cast<std::uint8_t>(s));
    b.push_back(static_cast<std::uint8_t>(s >> 8));
  }
  return b;
}

const std::vector<std::uint8_t>& speech() {
  static const std::vector<std::uint8_t> file = [] {
    if (const char* path = std::getenv("VORN_BENCH_SPEECH_WAV")) {
      std::ifstream in(path, std::ios::binary);
      std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
      if (!b.empty()) return b;
    }
    return synthetic_wav();
  }();
  return file;
}

double seconds_of(const voice::Samples& s) { return static_cast<double>(s.size()) / voice::kSampleRate; }

void report(benchmark::State& state, double audio_seconds) {
  state.counters["x_realtime"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// As the speaking path goes: each frame converted as it is read, then
// encoded.
void BM_WavToFrames(benchmark::State& state) {
  double audio = 0;
  for (auto _ : state) {
    auto reader = voice::pcm::WavTo48k::open_view(speech());
    auto encoder = voice::stream::FrameEncoder::create();
    if (!reader || !encoder) std::abort();
    audio = static_cast<double>(reader->size()) / voice::kSampleRate;
    auto frames = voice::stream::frames_of(*reader);
    voice::stream::Frame frame{};
    std::size_t bytes = 0;
    for (;;) {
      auto more = frames(frame);
      if (!more) std::abort();
      if (!*more) break;
      auto produced = encoder->next(frame);
      if (!produced) std::abort();
      if (produced->payload) bytes += produced->payload->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  report(state, audio);
}

// The conversion half: the same reader, frame by frame, nothing encoded.
void BM_WavTo48kMono(benchmark::State& state) {
  double audio = 0;
  for (auto _ : state) {
    auto reader = voice::pcm::WavTo48k::open_view(speech());
    if (!reader) std::abort();
    audio = static_cast<double>(reader->size()) / voice::kSampleRate;
    auto frames = voice::stream::frames_of(*reader);
    voice::stream::Frame frame{};
    for (;;) {
      auto more = frames(frame);
      if (!more) std::abort();
      if (!*more) break;
      benchmark::DoNotOptimize(frame.data());
    }
  }
  report(state, audio);
}

// The encoding half: frames read off the converted samples in place.
void BM_FramesAndOpus(benchmark::State& state) {
  auto samples = voice::pcm::wav_to_pcm48k_mono(speech());
  if (!samples) std::abort();
  for (auto _ : state) {
    auto encoder = voice::stream::FrameEncoder::create();
    if (!encoder) std::abort();
    auto frames = voice::stream::frames_of(*samples);
    voice::stream::Frame frame{};
    std::size_t bytes = 0;
    for (;;) {
      auto more = frames(frame);
      if (!more) std::abort();
      if (!*more) break;
      auto produced = encoder->next(frame);
      if (!produced) std::abort();
      if (produced->payload) bytes += produced->payload->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  report(state, seconds_of(*samples));
}

void raw_libopus(benchmark::State& state, int complexity) {
  auto samples = voice::pcm::wav_to_pcm48k_mono(speech());
  if (!samples) std::abort();
  const double audio = seconds_of(*samples);
  // As many frames as ours: the last one padded with zeros.
  samples->resize((samples->size() + 959) / 960 * 960, 0.0F);
  std::vector<unsigned char> out(4000);
  for (auto _ : state) {
    int err = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK) std::abort();
    opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
    opus_encoder_ctl(enc, OPUS_SET_VBR(1));
    if (complexity >= 0) opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(complexity));
    for (std::size_t i = 0; i + 960 <= samples->size(); i += 960) {
      benchmark::DoNotOptimize(opus_encode_float(enc, samples->data() + i, 960, out.data(), 4000));
    }
    opus_encoder_destroy(enc);
  }
  report(state, audio);
}

void BM_LibopusAlone(benchmark::State& state) { raw_libopus(state, -1); }
void BM_LibopusAloneComplexity5(benchmark::State& state) { raw_libopus(state, 5); }

BENCHMARK(BM_WavToFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WavTo48kMono)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FramesAndOpus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibopusAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibopusAloneComplexity5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
