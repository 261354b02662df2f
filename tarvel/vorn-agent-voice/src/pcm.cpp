#include "tarvel/vorn-agent-voice/src/pcm.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <soxr.h>

namespace vorn::agent_voice::pcm {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

bool tag_at(std::span<const std::uint8_t> b, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(b.data() + at, tag, 4) == 0;
}

struct Format {
  std::uint16_t tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits = 0;
};

constexpr std::uint16_t kPcm = 1;
constexpr std::uint16_t kExtensible = 0xFFFE;

std::string hex_tag(std::uint16_t tag) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", tag);
  return text;
}

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

}  // namespace

std::expected<Wav16, VoiceError> parse_wav_16bit(std::span<const std::uint8_t> file) {
  const std::size_t len = file.size();
  if (len <= 11 || !tag_at(file, 0, "RIFF") || !tag_at(file, 8, "WAVE")) {
    return std::unexpected(VoiceError::wav_input("not a RIFF/WAVE file"));
  }
  if (len < 20) return std::unexpected(VoiceError::wav_input("missing fmt chunk"));

  std::optional<Format> format;
  std::optional<std::span<const std::uint8_t>> data;
  std::uint64_t p = 12;
  while (p + 8 <= len) {
    const std::uint32_t n = u32_at(file, p + 4);
    const std::uint64_t body = p + 8;
    // A declared size is never clipped: a file written before its length
    // was known is refused rather than half read.
    if (body + n > len) return std::unexpected(VoiceError::wav_input("chunk extends past end of file"));
    if (tag_at(file, p, "data")) {
      data = file.subspan(body, n);
    } else if (tag_at(file, p, "fmt ")) {
      if (n < 4) return std::unexpected(VoiceError::wav_input("truncated field (u16)"));
      if (n < 8) return std::unexpected(VoiceError::wav_input("truncated field (u32)"));
      if (n < 16) return std::unexpected(VoiceError::wav_input("truncated field (u16)"));
      format = Format{u16_at(file, body), u16_at(file, body + 2), u32_at(file, body + 4), u16_at(file, body + 14)};
    }
    // Odd-sized chunks are followed by a pad byte.
    p = body + n + (n & 1U);
  }

  if (!format) return std::unexpected(VoiceError::wav_input("missing fmt chunk"));
  if (!data) return std::unexpected(VoiceError::wav_input("missing data chunk"));
  if (format->tag != kPcm && format->tag != kExtensible) {
    return std::unexpected(VoiceError::wav_input("unsupported WAV format tag " + hex_tag(format->tag) +
                                                 "; only 16-bit PCM is supported"));
  }
  if (format->bits != 16) {
    return std::unexpected(VoiceError::wav_input("unsupported bit depth " + std::to_string(format->bits) +
                                                 "; only 16-bit PCM is supported"));
  }
  if (format->channels == 0) return std::unexpected(VoiceError::wav_input("fmt chunk declares zero channels"));
  if (format->sample_rate == 0) return std::unexpected(VoiceError::wav_input("fmt chunk declares zero sample rate"));

  Wav16 out;
  out.channels = format->channels;
  out.sample_rate = format->sample_rate;
  const std::size_t count = data->size() / 2;
  out.samples.resize(count);
  const std::uint8_t* b = data->data();
  for (std::size_t i = 0; i < count; ++i) {
    const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
    out.samples[i] = static_cast<float>(s) / 32768.0F;
  }
  return out;
}

Samples downmix(std::vector<float> interleaved, std::uint16_t channels) {
  if (channels <= 1) return interleaved;
  Samples mono;
  mono.reserve((interleaved.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    const std::size_t end = std::min(interleaved.size(), i + channels);
    float sum = 0;
    for (std::size_t k = i; k < end; ++k) sum += interleaved[k];
    mono.push_back(sum / static_cast<float>(end - i));
  }
  return mono;
}

std::size_t expected_length(std::uint32_t input_rate, std::size_t n) {
  const double ratio = static_cast<double>(kSampleRate) / static_cast<double>(input_rate);
  return static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(n)));
}

std::expected<Samples, VoiceError> resample_to_48k(Samples mono, std::uint32_t input_rate) {
  const std::string rates = std::to_string(input_rate) + "->" + std::to_string(kSampleRate);
  // A tiny declared rate would turn a small file into gigabytes.
  if (const std::size_t want = expected_length(input_rate, mono.size()); want > kMaxSamples) {
    return std::unexpected(VoiceError::resample(rates + ": " + std::to_string(want) +
                                                " output samples exceed the limit of " +
                                                std::to_string(kMaxSamples) + " (10 minutes)"));
  }
  if (input_rate == kSampleRate) return mono;
  if (mono.empty()) return Samples{};

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  std::unique_ptr<soxr, SoxrDeleter> converter(
      soxr_create(static_cast<double>(input_rate), static_cast<double>(kSampleRate), 1, &err, &io, &quality, &runtime));
  if (err != nullptr || !converter) {
    return std::unexpected(VoiceError::resample("init " + rates + ": " + (err ? err : "could not create converter")));
  }

  const std::size_t want = expected_length(input_rate, mono.size());
  // The converter removes its own delay, so its first output sample is
  // input sample 0; room for a few samples more than the rule asks for.
  Samples out(want + 64);
  std::size_t produced = 0;
  std::size_t consumed = 0;
  while (consumed < mono.size()) {
    std::size_t idone = 0;
    std::size_t odone = 0;
    err = soxr_process(converter.get(), mono.data() + consumed, mono.size() - consumed, &idone,
                       out.data() + produced, out.size() - produced, &odone);
    if (err != nullptr) return std::unexpected(VoiceError::resample("process " + rates + ": " + err));
    consumed += idone;
    produced += odone;
    if (produced == out.size()) out.resize(out.size() * 2);
  }
  // Then the tail held inside the converter.
  for (;;) {
    std::size_t odone = 0;
    err = soxr_process(converter.get(), nullptr, 0, nullptr, out.data() + produced, out.size() - produced, &odone);
    if (err != nullptr) return std::unexpected(VoiceError::resample("process " + rates + ": " + err));
    produced += odone;
    if (odone == 0) break;
    if (produced == out.size()) out.resize(out.size() * 2);
  }
  // Past the converted input there is only silence.
  out.resize(produced);
  out.resize(want, 0.0F);
  return out;
}

std::expected<Samples, VoiceError> wav_to_pcm48k_mono(std::span<const std::uint8_t> file) {
  auto wav = parse_wav_16bit(file);
  if (!wav) return std::unexpected(std::move(wav.error()));
  Samples mono = downmix(std::move(wav->samples), wav->channels);
  return resample_to_48k(std::move(mono), wav->sample_rate);
}

}  // namespace vorn::agent_voice::pcm
