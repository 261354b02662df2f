#pragma once
// A speech service's WAV answer to the samples the Opus encoder takes:
// 16-bit PCM at any rate and channel count in, mono 32-bit floats at
// 48000 Hz out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/result/result.hpp"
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

// Where a checked file keeps its samples.
struct WavLayout {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  // The "data" chunk's body, cut to whole 16-bit samples.
  std::size_t data_offset = 0;
  std::size_t data_bytes = 0;
};

// Checks the container and the format; every error is WavInput.
[[nodiscard]] vorn::Result<WavLayout, VoiceError> wav_layout(std::span<const std::uint8_t> file);
// The same, with every sample decoded.
[[nodiscard]] vorn::Result<Wav16, VoiceError> parse_wav_16bit(std::span<const std::uint8_t> file);

// Interleaved frames of `channels` samples to their means; a final short
// frame is averaged over what it has.
Samples downmix(std::vector<float> interleaved, std::uint16_t channels);

// ceil((48000 / rate) * n), the ratio taken first, in double precision.
std::size_t expected_length(std::uint32_t input_rate, std::size_t n);

// A WAV file as 48 kHz mono samples, converted a piece at a time as they are
// read: decoding, downmix and rate conversion hold a chunk of the file at a
// time, never a whole copy of it. Output sample 0 is input sample 0, and the
// output is exactly expected_length() long (the converter's tail cut, or
// silence added).
class WavTo48k {
 public:
  // Keeps the file. Errors: WavInput, and Resample for the converter's set-up
  // or an output longer than kMaxSamples.
  [[nodiscard]] static vorn::Result<WavTo48k, VoiceError> open(std::string file);
  // Reads `file` where it is; it must outlive the reader.
  [[nodiscard]] static vorn::Result<WavTo48k, VoiceError> open_view(std::span<const std::uint8_t> file);
  WavTo48k(WavTo48k&&) noexcept;
  WavTo48k& operator=(WavTo48k&&) noexcept;
  ~WavTo48k();

  // Output samples in all, and those not read yet.
  std::size_t size() const { return want_; }
  std::size_t remaining() const { return want_ - delivered_; }
  // The next samples into `out`, as many as fit and remain; how many were
  // written. Errors: Resample.
  [[nodiscard]] vorn::Result<std::size_t, VoiceError> read(std::span<float> out);

  struct Converter;

 private:
  WavTo48k();
  static vorn::Result<WavTo48k, VoiceError> start(WavTo48k reader);
  std::span<const std::uint8_t> bytes() const;
  // Decodes and downmixes the next input frames into in_.
  void decode_next();
  // Refills out_ with what comes next; false at the end.
  vorn::Result<bool, VoiceError> produce();

  std::string owned_;
  std::span<const std::uint8_t> view_;
  WavLayout layout_;
  std::size_t input_frames_ = 0;  // mono samples the file holds
  std::size_t next_frame_ = 0;    // input frames decoded so far
  std::size_t want_ = 0;
  std::size_t delivered_ = 0;
  std::unique_ptr<Converter> converter_;  // none at 48 kHz
  bool drained_ = false;                  // the converter has given everything it will
  std::vector<float> in_;
  std::size_t in_pos_ = 0;
  std::vector<float> out_;
  std::size_t out_pos_ = 0;
};

// The whole conversion at once.
[[nodiscard]] vorn::Result<Samples, VoiceError> wav_to_pcm48k_mono(std::span<const std::uint8_t> file);

}  // namespace vorn::agent_voice::pcm
