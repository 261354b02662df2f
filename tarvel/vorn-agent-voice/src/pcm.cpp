/*
 * Turns a 16-bit PCM WAV file held in memory into mono 48 kHz floats, all at once or piece by
 * piece. wav_layout() does the checking, and the decoding relies on what it established: a nonzero
 * rate and channel count, and a data range inside the file. In WavTo48k, start() sizes the output
 * and sets up libsoxr where the rate differs; read() then copies from out_, calls produce()
 * whenever out_ is used up, and produce() calls decode_next() for more input. The position lives
 * in the reader's counters, so it only moves forward.
 */
#include "tarvel/vorn-agent-voice/src/pcm.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/result/result.hpp"

namespace vorn::agent_voice::pcm {

namespace {

// Neither this nor u32_at() checks bounds: the caller must know that the bytes from `at` on exist.
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would land
  // in the sign bit.
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// The array of 5 is four characters and the terminating NUL, which is not compared. A tag of
// another length does not compile, so "fmt " needs its space.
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

// A 16-bit little-endian sample, divided by 32768.
float sample_at(const std::uint8_t* b, std::size_t i) {
  // Going through int16_t restores the sign: bytes FF FF are 65535, then -1, then -1/32768. The
  // results run from -1.0 to just under 1.0.
  const auto s = static_cast<std::int16_t>(static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8)));
  return static_cast<float>(s) / 32768.0F;
}

// Input frames decoded at a time, and the room for the converter's output.
constexpr std::size_t kChunkFrames = 1024;
// One decoded chunk can yield more than this: 1024 frames at 8000 Hz make about 6144 samples, but
// at 1000 Hz about 49152. The rest of the input then waits at in_pos_ for the next produce().
constexpr std::size_t kOutChunk = 8192;

struct SoxrDeleter {
  void operator()(soxr_t s) const { soxr_delete(s); }
};

}  // namespace

vorn::Result<WavLayout, VoiceError> wav_layout(std::span<const std::uint8_t> file) {
  const std::size_t len = file.size();
  if (len <= 11 || !tag_at(file, 0, "RIFF") || !tag_at(file, 8, "WAVE")) {
    return std::unexpected(VoiceError::wav_input("not a RIFF/WAVE file"));
  }
  if (len < 20) return std::unexpected(VoiceError::wav_input("missing fmt chunk"));

  std::optional<Format> format;
  std::optional<std::pair<std::size_t, std::size_t>> data;
  // 64 bits wide, so that adding a declared size of up to 0xFFFFFFFF cannot wrap and slip past the
  // end check.
  std::uint64_t p = 12;
  // Fewer than 8 bytes cannot hold a chunk header and are ignored. If the last chunk is odd-sized
  // and its pad byte is absent, p ends one past len, which also just ends the loop.
  while (p + 8 <= len) {
    const std::uint32_t n = u32_at(file, p + 4);
    const std::uint64_t body = p + 8;
    // A declared size is never clipped: a file written before its length
    // was known is refused rather than half read.
    if (body + n > len) return std::unexpected(VoiceError::wav_input("chunk extends past end of file"));
    // A later chunk of the same kind replaces an earlier one, and "data" may come before "fmt ".
    // That is why the format is judged only after the walk.
    if (tag_at(file, p, "data")) {
      data = {body, n};
    } else if (tag_at(file, p, "fmt ")) {
      // The fields read below end at bytes 4, 8 and 16 of the body, so each limit reports the
      // first field that does not fit. Past these checks the reads at body to body + 15 are in
      // range.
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
    return std::unexpected(
        VoiceError::wav_input("unsupported WAV format tag " + hex_tag(format->tag) + "; only 16-bit PCM is supported"));
  }
  if (format->bits != 16) {
    return std::unexpected(VoiceError::wav_input("unsupported bit depth " + std::to_string(format->bits) +
                                                 "; only 16-bit PCM is supported"));
  }
  if (format->channels == 0) return std::unexpected(VoiceError::wav_input("fmt chunk declares zero channels"));
  if (format->sample_rate == 0) return std::unexpected(VoiceError::wav_input("fmt chunk declares zero sample rate"));
  // Clearing the lowest bit drops an odd final byte: 5 data bytes become 4, which is two samples.
  return WavLayout{format->channels, format->sample_rate, data->first, data->second & ~std::size_t{1}};
}

vorn::Result<Wav16, VoiceError> parse_wav_16bit(std::span<const std::uint8_t> file) {
  auto layout = wav_layout(file);
  if (!layout) return std::unexpected(std::move(layout.error()));
  Wav16 out;
  out.channels = layout->channels;
  out.sample_rate = layout->sample_rate;
  out.samples.resize(layout->data_bytes / 2);
  const std::uint8_t* b = file.data() + layout->data_offset;
  for (std::size_t i = 0; i < out.samples.size(); ++i) out.samples[i] = sample_at(b, i);
  return out;
}

Samples downmix(std::vector<float> interleaved, std::uint16_t channels) {
  // Zero channels must return here too, since a step of 0 would keep the loop below from ending.
  if (channels <= 1) return interleaved;
  Samples mono;
  mono.reserve((interleaved.size() + channels - 1) / channels);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    const std::size_t end = std::min(interleaved.size(), i + channels);
    float sum = 0;
    for (std::size_t k = i; k < end; ++k) sum += interleaved[k];
    // Divided by the samples really present: 7 samples in 3 channels give three means, the last of
    // them over one sample.
    mono.push_back(sum / static_cast<float>(end - i));
  }
  return mono;
}

std::size_t expected_length(std::uint32_t input_rate, std::size_t n) {
  // input_rate must not be 0; wav_layout() refuses such files. Taking the ratio first shows in the
  // result: 22050 samples at 22050 Hz give 48001, because the rounded product lies just above
  // 48000.
  const double ratio = static_cast<double>(kSampleRate) / static_cast<double>(input_rate);
  return static_cast<std::size_t>(std::ceil(ratio * static_cast<double>(n)));
}

struct WavTo48k::Converter {
  std::unique_ptr<soxr, SoxrDeleter> soxr;
  std::string rates;
};

// These are defaulted here and not in the header because destroying the unique_ptr needs the
// complete Converter.
WavTo48k::WavTo48k() = default;
WavTo48k::WavTo48k(WavTo48k&&) noexcept = default;
WavTo48k& WavTo48k::operator=(WavTo48k&&) noexcept = default;
WavTo48k::~WavTo48k() = default;

vorn::Result<WavTo48k, VoiceError> WavTo48k::open(std::string file) {
  WavTo48k reader;
  reader.owned_ = std::move(file);
  return start(std::move(reader));
}

vorn::Result<WavTo48k, VoiceError> WavTo48k::open_view(std::span<const std::uint8_t> file) {
  WavTo48k reader;
  reader.view_ = file;
  return start(std::move(reader));
}

// Worked out on each call and not stored, so no pointer into owned_ can go stale when the reader
// is moved. A view with a null pointer falls through to the empty owned_, which wav_layout() then
// refuses.
std::span<const std::uint8_t> WavTo48k::bytes() const {
  if (view_.data() != nullptr) return view_;
  return {reinterpret_cast<const std::uint8_t*>(owned_.data()), owned_.size()};
}

vorn::Result<WavTo48k, VoiceError> WavTo48k::start(WavTo48k reader) {
  auto layout = wav_layout(reader.bytes());
  if (!layout) return std::unexpected(std::move(layout.error()));
  reader.layout_ = *layout;
  const std::uint32_t rate = layout->sample_rate;
  const std::size_t samples = layout->data_bytes / 2;
  // Rounded up, so a short last frame still counts as one input frame.
  reader.input_frames_ = (samples + layout->channels - 1) / layout->channels;
  reader.want_ = expected_length(rate, reader.input_frames_);
  const std::string rates = std::to_string(rate) + "->" + std::to_string(kSampleRate);
  // A tiny declared rate would turn a small file into gigabytes.
  if (reader.want_ > kMaxSamples) {
    return std::unexpected(VoiceError::resample(rates + ": " + std::to_string(reader.want_) +
                                                " output samples exceed the limit of " + std::to_string(kMaxSamples) +
                                                " (10 minutes)"));
  }
  reader.in_.reserve(kChunkFrames);
  // No converter is needed here. With want_ at 0, read() returns 0 without ever calling produce().
  if (rate == kSampleRate || reader.want_ == 0) return reader;

  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  std::unique_ptr<soxr, SoxrDeleter> soxr(
      soxr_create(static_cast<double>(rate), static_cast<double>(kSampleRate), 1, &err, &io, &quality, &runtime));
  // Both are tested because the message needs a text even when there is no handle and no error
  // string.
  if (err != nullptr || !soxr) {
    return std::unexpected(VoiceError::resample("init " + rates + ": " + (err ? err : "could not create converter")));
  }
  reader.converter_ = std::make_unique<Converter>(Converter{std::move(soxr), rates});
  reader.out_.reserve(kOutChunk);
  return reader;
}

// Overwrites in_, so it may be called only when in_pos_ has reached its end, as produce() makes
// sure.
void WavTo48k::decode_next() {
  in_.clear();
  in_pos_ = 0;
  const std::uint16_t c = layout_.channels;
  const std::size_t samples = layout_.data_bytes / 2;
  const std::uint8_t* b = bytes().data() + layout_.data_offset;
  const std::size_t end = std::min(input_frames_, next_frame_ + kChunkFrames);
  for (; next_frame_ < end; ++next_frame_) {
    const std::size_t first = next_frame_ * c;
    const std::size_t last = std::min(samples, first + c);
    // As downmix() does it: each sample divided first, summed in order.
    float sum = 0;
    for (std::size_t k = first; k < last; ++k) sum += sample_at(b, k);
    in_.push_back(c == 1 ? sum : sum / static_cast<float>(last - first));
  }
}

// Overwrites out_, so read() calls it only once all of out_ has been delivered.
vorn::Result<bool, VoiceError> WavTo48k::produce() {
  out_pos_ = 0;
  if (!converter_) {
    // At 48 kHz the decoded samples are the output.
    if (next_frame_ >= input_frames_) return false;
    decode_next();
    // The swap hands the old output buffer back to in_, so two allocations serve the whole file.
    // in_pos_ stays 0.
    out_.swap(in_);
    return true;
  }
  // Back to full size, since the previous call shrank out_ to what the converter had given.
  out_.resize(kOutChunk);
  while (!drained_) {
    if (in_pos_ == in_.size() && next_frame_ < input_frames_) decode_next();
    const bool input_left = in_pos_ < in_.size();
    std::size_t idone = 0;
    std::size_t odone = 0;
    // No input (a null pointer) tells the converter that the end has come:
    // it gives out its tail.
    const soxr_error_t err = soxr_process(converter_->soxr.get(), input_left ? in_.data() + in_pos_ : nullptr,
                                          input_left ? in_.size() - in_pos_ : 0, input_left ? &idone : nullptr,
                                          out_.data(), out_.size(), &odone);
    if (err != nullptr) return std::unexpected(VoiceError::resample("process " + converter_->rates + ": " + err));
    in_pos_ += idone;
    // The end-of-input call is repeated until it yields nothing, because the tail may be longer
    // than one output buffer. With input left, odone == 0 only means that the converter wants
    // more, so the loop goes on.
    if (!input_left && odone == 0) drained_ = true;
    if (odone > 0) {
      out_.resize(odone);
      return true;
    }
  }
  // Past the converted input there is only silence.
  out_.assign(std::min(kOutChunk, want_ - delivered_), 0.0F);
  // read() asks only while delivered_ < want_, so the silence is at least one sample long and the
  // reading goes on.
  return !out_.empty();
}

vorn::Result<std::size_t, VoiceError> WavTo48k::read(std::span<float> out) {
  std::size_t n = 0;
  while (n < out.size() && delivered_ < want_) {
    if (out_pos_ == out_.size()) {
      auto more = produce();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      continue;
    }
    // The limit by want_ is what cuts a converter tail that runs past the expected length.
    const std::size_t take = std::min({out.size() - n, out_.size() - out_pos_, want_ - delivered_});
    std::copy_n(out_.begin() + static_cast<std::ptrdiff_t>(out_pos_), take,
                out.begin() + static_cast<std::ptrdiff_t>(n));
    out_pos_ += take;
    delivered_ += take;
    n += take;
  }
  // Less than out.size() means that the end was reached; 0 means that nothing is left, or that
  // `out` was empty.
  return n;
}

vorn::Result<Samples, VoiceError> wav_to_pcm48k_mono(std::span<const std::uint8_t> file) {
  // A view is enough, as the reader is gone before this function returns and `file` is still
  // there.
  auto reader = WavTo48k::open_view(file);
  if (!reader) return std::unexpected(std::move(reader.error()));
  Samples out(reader->size());
  auto got = reader->read(out);
  if (!got) return std::unexpected(std::move(got.error()));
  out.resize(*got);
  return out;
}

}  // namespace vorn::agent_voice::pcm
