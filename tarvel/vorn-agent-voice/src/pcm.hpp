#pragma once
// A speech service's WAV answer to the samples the Opus encoder takes:
// 16-bit PCM at any rate and channel count in, mono 32-bit floats at
// 48000 Hz out.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tarvel/vorn-agent-voice/src/error.hpp"

namespace vorn::agent_voice {

// Mono, 48000 samples per second; a 16-bit sample s is s / 32768.
using Samples = std::vector<float>;

inline constexpr std::uint32_t kSampleRate = 48000;
// Ten minutes at 48 kHz: several times the longest post, and a bound on what
// a speech service's answer can make the conversion allocate.
inline constexpr std::size_t kMaxSamples = 10 * 60 * kSampleRate;

}  // namespace vorn::agent_voice

namespace vorn::agent_voice::pcm {

struct Wav16 {
  // Interleaved, each 16-bit sample divided by 32768.
  std::vector<float> samples;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// Checks the container and the format; every error is WavInput.
[[nodiscard]] std::expected<Wav16, VoiceError> parse_wav_16bit(std::span<const std::uint8_t> file);

// Interleaved frames of `channels` samples to their means; a final short
// frame is averaged over what it has.
Samples downmix(std::vector<float> interleaved, std::uint16_t channels);

// ceil((48000 / rate) * n), the ratio taken first, in double precision.
std::size_t expected_length(std::uint32_t input_rate, std::size_t n);

// Mono samples at `input_rate` to 48000 Hz, output sample 0 at input
// sample 0, exactly expected_length() long. Errors are Resample, also for an
// output longer than kMaxSamples.
[[nodiscard]] std::expected<Samples, VoiceError> resample_to_48k(Samples mono, std::uint32_t input_rate);

// The whole conversion.
[[nodiscard]] std::expected<Samples, VoiceError> wav_to_pcm48k_mono(std::span<const std::uint8_t> file);

}  // namespace vorn::agent_voice::pcm
