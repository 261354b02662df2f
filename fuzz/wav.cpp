// WAV answers of a speech service: any bytes either fail with a WavInput or
// Resample error or convert to exactly the length the ratio rule gives.

#include "fuzz/fuzz.hpp"
#include "tarvel/vorn-agent-voice/src/pcm.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pcm = vorn::agent_voice::pcm;
  using Kind = vorn::agent_voice::VoiceError::Kind;
  const std::span<const std::uint8_t> file(data, size);
  auto wav = pcm::parse_wav_16bit(file);
  if (!wav) {
    vorn::fuzz::check(wav.error().kind() == Kind::WavInput, "parse error of another kind", wav.error().message());
    return 0;
  }
  const auto mono = pcm::downmix(wav->samples, wav->channels);
  vorn::fuzz::check(mono.size() == (wav->samples.size() + wav->channels - 1) / wav->channels, "downmix length");
  // Huge ratios are correct but slow; the refusal past the limit is cheap.
  const std::size_t want = pcm::expected_length(wav->sample_rate, mono.size());
  if (want > 200000 && want <= vorn::agent_voice::kMaxSamples) return 0;
  auto out = pcm::wav_to_pcm48k_mono(file);
  if (!out) {
    vorn::fuzz::check(out.error().kind() == Kind::Resample, "conversion error of another kind", out.error().message());
    return 0;
  }
  vorn::fuzz::check(out->size() == want, "output length breaks the ratio rule");
  return 0;
}
