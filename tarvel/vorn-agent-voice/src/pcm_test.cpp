/*
 * Checks the WAV conversion on files built in memory. The WavToPcm tests go through
 * wav_to_pcm48k_mono(): tables of refused and accepted files, the output length, the ten-minute
 * limit and the alignment of a converted tone. The WavTo48k tests read in pieces, comparing the
 * result with a single libsoxr call on the downmixed file, and then measure how much heap the
 * reader holds while it is read. In the table tests each case carries what it expects, and a name
 * or its numbers identify it in a failure.
 */
#include "tarvel/vorn-agent-voice/src/pcm.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "platform/testing/heap_watch.hpp"
#include "tarvel/vorn-agent-voice/src/stream.hpp"
#include "tarvel/vorn-agent-voice/src/test_wav.hpp"

namespace vorn::agent_voice {
namespace {

using testing::Bytes;
using testing::Chunk;
using testing::fmt_body;
using testing::pcm16;
using testing::riff;
using testing::voiced;
using testing::wav16;

using namespace std::literals;

// Takes a string_view because the literals contain NUL bytes: with the sv suffix the length comes
// from the literal, where a char pointer would stop at the first NUL.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(WavToPcm, RefusesEachMalformedFileWithItsText) {
  const Bytes pcm = pcm16({1, 2, 3, 4});
  struct Case {
    const char* name;
    Bytes file;
    const char* text;
  };
  // Sixteen bytes pass the RIFF/WAVE check, which needs 12, but leave 4 where a chunk header needs
  // 8. The eleven-byte file below falls one short of the first check.
  Bytes sixteen = bytes_of("RIFF\0\0\0\0WAVEabcd"sv);
  sixteen.resize(16);
  Bytes eleven = bytes_of("RIFF\0\0\0\0WAV"sv);
  eleven.resize(11);
  // The fmt bodies of 2, 6 and 14 bytes fall below the limits of 4, 8 and 16 in wav_layout(), one
  // for each. The last case is wrong in tag, channels, rate and depth at once, so its text pins
  // down which check comes first.
  const std::vector<Case> cases = {
      {"ten bytes", bytes_of("RIFF\0\0\0\0WA"sv), "not a RIFF/WAVE file"},
      {"eleven bytes", eleven, "not a RIFF/WAVE file"},
      {"RIFX", bytes_of("RIFX\x10\0\0\0WAVEfmt \0\0\0\0"sv), "not a RIFF/WAVE file"},
      {"AVI", bytes_of("RIFF\x10\0\0\0AVI fmt \0\0\0\0"sv), "not a RIFF/WAVE file"},
      {"sixteen bytes", sixteen, "missing fmt chunk"},
      {"data only", riff({{"data", pcm}}), "missing fmt chunk"},
      {"fmt only", riff({{"fmt ", fmt_body(1, 1, 24000, 16)}}), "missing data chunk"},
      {"data past the end", riff({{"fmt ", fmt_body(1, 1, 24000, 16)}, {"data", pcm, 1000}}),
       "chunk extends past end of file"},
      {"data size of a stream written before its length was known",
       riff({{"fmt ", fmt_body(1, 1, 24000, 16)}, {"data", pcm, 0xFFFFFFFF}}), "chunk extends past end of file"},
      {"other chunk past the end", riff({{"LIST", bytes_of("ab"), 0xFFFFFFF0}}), "chunk extends past end of file"},
      {"fmt of 2 bytes", riff({{"fmt ", Bytes(2)}, {"data", pcm}}), "truncated field (u16)"},
      {"fmt of 6 bytes", riff({{"fmt ", Bytes(6)}, {"data", pcm}}), "truncated field (u32)"},
      {"fmt of 14 bytes", riff({{"fmt ", Bytes(14)}, {"data", pcm}}), "truncated field (u16)"},
      {"IEEE float", riff({{"fmt ", fmt_body(3, 1, 24000, 32)}, {"data", pcm}}),
       "unsupported WAV format tag 0x0003; only 16-bit PCM is supported"},
      {"A-law", riff({{"fmt ", fmt_body(6, 1, 8000, 8)}, {"data", pcm}}),
       "unsupported WAV format tag 0x0006; only 16-bit PCM is supported"},
      {"8-bit", riff({{"fmt ", fmt_body(1, 1, 24000, 8)}, {"data", pcm}}),
       "unsupported bit depth 8; only 16-bit PCM is supported"},
      {"24-bit extensible", riff({{"fmt ", fmt_body(0xFFFE, 2, 44100, 24, 24)}, {"data", pcm}}),
       "unsupported bit depth 24; only 16-bit PCM is supported"},
      {"no channels", riff({{"fmt ", fmt_body(1, 0, 24000, 16)}, {"data", pcm}}), "fmt chunk declares zero channels"},
      {"no rate", riff({{"fmt ", fmt_body(1, 1, 0, 16)}, {"data", pcm}}), "fmt chunk declares zero sample rate"},
      {"tag checked before depth", riff({{"fmt ", fmt_body(3, 0, 0, 32)}, {"data", pcm}}),
       "unsupported WAV format tag 0x0003; only 16-bit PCM is supported"},
  };
  for (const Case& c : cases) {
    auto got = pcm::wav_to_pcm48k_mono(c.file);
    // Must end the test on an unexpected success, because error() may be read only from a failed
    // result.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), VoiceError::Kind::WavInput) << c.name;
    // The prefix is added by VoiceError; wav_layout() passes only the text after it.
    EXPECT_EQ(got.error().message(), std::string("invalid wav input: ") + c.text) << c.name;
  }
}

TEST(WavToPcm, DecodesWhatTheChunkWalkFinds) {
  struct Case {
    const char* name;
    Bytes file;
    std::vector<float> want;
  };
  const auto s = [](int v) { return static_cast<float>(v) / 32768.0F; };
  // Five bytes: two samples and half of a third, which must be dropped.
  Bytes odd_data = pcm16({100, -200});
  odd_data.push_back(0x7F);
  // Seven bytes follow the last chunk, one too few for a chunk header, so the walk must stop
  // without an error.
  Bytes trailing = wav16(1, 48000, {5});
  trailing.insert(trailing.end(), {'j', 'u', 'n', 'k', 1, 2, 3});
  // Everything here is at 48 kHz, so no converter runs and the values show the chunk walk,
  // decoding and downmix alone. In "later fmt wins" the first fmt chunk has an unsupported tag,
  // which would fail the file if chunks were judged as they are met. In the three-channel case 7
  // samples make the means 6, 60 and 21, the last over one sample.
  const std::vector<Case> cases = {
      {"mono 48 kHz unchanged", wav16(1, 48000, {0, 1, -1, 32767, -32768}), {0, s(1), s(-1), s(32767), -1.0F}},
      {"odd chunk with its pad byte, then data",
       riff({{"fmt ", fmt_body(1, 1, 48000, 16)}, {"LIST", bytes_of("odd")}, {"data", pcm16({7})}}),
       {s(7)}},
      {"second data chunk wins",
       riff({{"fmt ", fmt_body(1, 1, 48000, 16)}, {"data", pcm16({1, 1})}, {"data", pcm16({9})}}),
       {s(9)}},
      {"fmt after data", riff({{"data", pcm16({3})}, {"fmt ", fmt_body(1, 1, 48000, 16)}}), {s(3)}},
      {"later fmt wins",
       riff({{"fmt ", fmt_body(3, 1, 48000, 32)}, {"fmt ", fmt_body(1, 1, 48000, 16)}, {"data", pcm16({4})}}),
       {s(4)}},
      {"extensible 16-bit as plain PCM",
       riff({{"fmt ", fmt_body(0xFFFE, 1, 48000, 16, 24)}, {"data", pcm16({-5})}}),
       {s(-5)}},
      {"stereo frames to their mean", wav16(2, 48000, {1000, 3000, -10, 10}), {s(2000), 0}},
      {"three channels, last frame short", wav16(3, 48000, {3, 6, 9, 30, 60, 90, 21}), {s(6), s(60), s(21)}},
      {"final odd data byte dropped",
       riff({{"fmt ", fmt_body(1, 1, 48000, 16)}, {"data", odd_data}}),
       {s(100), s(-200)}},
      {"fewer than 8 trailing bytes ignored", trailing, {s(5)}},
  };
  for (const Case& c : cases) {
    auto got = pcm::wav_to_pcm48k_mono(c.file);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // Asserted before the loop, which indexes both vectors by the expected size.
    ASSERT_EQ(got->size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < c.want.size(); ++i) EXPECT_FLOAT_EQ((*got)[i], c.want[i]) << c.name << " at " << i;
  }
}

TEST(WavToPcm, OutputLengthFollowsTheRatioRule) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
    std::size_t want;
  };
  // 22050 and 44100 Hz give one sample more than the exact 48000, since the rounded ratio times n
  // lies just above it and is rounded up. 96000 Hz with 3 samples makes 1.5, so 2. At 4294967295
  // Hz the product is far below 1 and still gives one sample. No input gives no output.
  const std::vector<Case> cases = {
      {24000, 1000, 2000},     {24000, 1, 2}, {16000, 16000, 48000}, {22050, 22050, 48001}, {44100, 44100, 48001},
      {44100, 441000, 480001}, {8000, 3, 18}, {96000, 3, 2},         {100, 100, 48000},     {1000000, 1000, 48},
      {4294967295U, 10, 1},    {24000, 0, 0}, {22050, 0, 0},
  };
  for (const Case& c : cases) {
    // The rule is checked on its own first and then, below, through a real conversion, where the
    // converter's output has to be cut or padded to reach that length.
    EXPECT_EQ(pcm::expected_length(c.rate, c.n), c.want) << c.rate << " Hz, " << c.n;
    std::vector<std::int16_t> samples(c.n);
    for (std::size_t i = 0; i < c.n; ++i) samples[i] = static_cast<std::int16_t>((i * 37) % 2000);
    auto got = pcm::wav_to_pcm48k_mono(wav16(1, c.rate, samples));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), c.want) << c.rate << " Hz, " << c.n;
  }
}

// A declared rate of a few Hz would make a small answer allocate gigabytes.
TEST(WavToPcm, RefusesAnOutputPastTenMinutes) {
  struct Case {
    std::uint32_t rate;
    std::size_t n;
    bool ok;
  };
  // One second at 1000 Hz is 48000 samples and passes. 601 samples at 1 Hz make 28848000, just
  // over the limit of 28800000, and 100000 samples at 2 Hz make 2400000000. The refusal comes
  // before any output is allocated, so the last case stays cheap.
  for (const Case c : {Case{1000, 1000, true}, Case{1, 601, false}, Case{2, 100000, false}}) {
    auto got = pcm::wav_to_pcm48k_mono(wav16(1, c.rate, std::vector<std::int16_t>(c.n, 100)));
    ASSERT_EQ(got.has_value(), c.ok) << c.rate << " Hz, " << c.n;
    if (c.ok) continue;
    EXPECT_EQ(got.error().kind(), VoiceError::Kind::Resample);
    EXPECT_EQ(got.error().message(), "resample error: " + std::to_string(c.rate) +
                                         "->48000: " + std::to_string(pcm::expected_length(c.rate, c.n)) +
                                         " output samples exceed the limit of 28800000 (10 minutes)");
  }
}

// A tone converted to 48 kHz lies on the same tone sampled at 48 kHz: the
// converter's delay is gone, sample 0 is input sample 0.
TEST(WavToPcm, ConvertedToneStaysAlignedWithTheInput) {
  for (std::uint32_t rate : {8000U, 16000U, 22050U, 24000U, 44100U}) {
    const double hz = 440;
    const std::size_t n = rate;  // one second
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) {
      // The peak of 16000 is about half of full scale, so overshoot in the conversion has room.
      samples[i] = static_cast<std::int16_t>(std::lround(16000 * std::sin(2 * std::numbers::pi * hz * i / rate)));
    }
    auto got = pcm::wav_to_pcm48k_mono(wav16(1, rate, samples));
    ASSERT_TRUE(got) << got.error().message();
    double worst = 0;
    // The edges ring: the input starts and stops abruptly.
    for (std::size_t j = 2000; j + 2000 < got->size(); ++j) {
      // Output sample j stands for the time j / 48000 s, whatever the input rate was.
      const double want = 16000.0 / 32768.0 * std::sin(2 * std::numbers::pi * hz * j / 48000.0);
      worst = std::max(worst, std::abs((*got)[j] - want));
    }
    // Tight enough to catch a shift: one output sample of delay would put a 440 Hz tone of this
    // height off by up to 0.028, fourteen times the limit.
    EXPECT_LT(worst, 0.002) << rate << " Hz";
  }
}

// Read in pieces of any size, the converted speech is what libsoxr gives in
// one call for the downmixed file, cut or padded to the length rule.
TEST(WavTo48k, ReadInAnyPiecesIsTheOneShotConversion) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    double seconds;
  };
  // Covers mono, stereo and three channels, a file at 48 kHz that needs no converter, and a
  // millisecond of sound that is over within a single input chunk.
  for (const Case c :
       {Case{22050, 1, 2.5}, Case{44100, 2, 3}, Case{24000, 3, 1.01}, Case{48000, 2, 1.5}, Case{8000, 1, 0.001}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
    const Bytes file = wav16(c.channels, c.rate, voiced(c.rate, c.channels, c.seconds));
    auto wav = pcm::parse_wav_16bit(file);
    ASSERT_TRUE(wav);
    const Samples mono = pcm::downmix(wav->samples, c.channels);
    // Starts as silence, so wherever libsoxr gives fewer samples than the rule asks, the rest
    // already holds the expected padding. Passing want.size() as the room for output does the
    // cutting.
    Samples want(pcm::expected_length(c.rate, mono.size()), 0.0F);
    if (c.rate == 48000) {
      want = mono;
    } else {
      // These settings must stay the same as in WavTo48k::start(); another quality or sample
      // format would give other values and fail the comparison.
      const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
      const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
      const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
      std::size_t odone = 0;
      ASSERT_EQ(soxr_oneshot(c.rate, 48000, 1, mono.data(), mono.size(), nullptr, want.data(), want.size(), &odone, &io,
                             &quality, &runtime),
                nullptr);
    }
    // From single samples through sizes that do not divide the reader's buffers, to more than the
    // whole output, where one read must return short. 960 samples are 20 ms.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{960}, std::size_t{4099}, want.size() + 5}) {
      // A new reader for each size, since a reader cannot be rewound. It reads `file` in place,
      // which outlives it.
      auto reader = pcm::WavTo48k::open_view(file);
      ASSERT_TRUE(reader) << reader.error().message();
      ASSERT_EQ(reader->size(), want.size());
      Samples got;
      std::vector<float> buf(piece);
      for (;;) {
        auto n = reader->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        // The buffer is never empty here, so 0 can only mean the end.
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      EXPECT_EQ(reader->remaining(), 0U);
      ASSERT_EQ(got.size(), want.size()) << piece;
      float worst = 0;
      for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
      // About a thirtieth of one 16-bit step (1/32768, or 0.00003), which leaves room for float
      // rounding but not for a lost or repeated sample.
      EXPECT_LT(worst, 1e-6F) << "pieces of " << piece;
    }
  }
}

// The reader holds the file it was given and a chunk's worth besides, read
// as slowly as the speaking loop reads it.
TEST(WavTo48k, HoldsTheFileAndAChunkNotACopy) {
  if (!platform::testing::HeapWatch::available()) GTEST_SKIP() << "counts heap bytes in sanitizer builds only";
  // Twenty seconds of stereo at 44100 Hz are about 3.5 MB of samples. A second copy of the file,
  // its samples as floats or the whole output (3.84 MB) would each break the 2 MiB limit below.
  const Bytes bytes = wav16(2, 44100, voiced(44100, 2, 20));
  std::string file(bytes.begin(), bytes.end());
  // Created after `file` is filled, so that the file's own bytes stay out of the count.
  platform::testing::HeapWatch heap;
  // Moved in, because copying the string would itself go over the limit.
  auto reader = pcm::WavTo48k::open(std::move(file));
  ASSERT_TRUE(reader) << reader.error().message();
  stream::Frame frame{};
  std::vector<std::int64_t> held;
  for (std::size_t k = 0; reader->remaining() > 0; ++k) {
    auto n = reader->read(frame);
    ASSERT_TRUE(n);
    // Twenty seconds are about a thousand frames of 20 ms, so this takes some ten measurements.
    // The first is at k = 0, so `held` has an element for the minimum and maximum below.
    if (k % 100 == 0) held.push_back(heap.now());
  }
  EXPECT_LT(heap.peak(), 2 << 20) << "bytes held beyond the file";
  const auto [low, high] = std::minmax_element(held.begin(), held.end());
  // The peak alone would miss slow growth that stays under 2 MiB; this spread between the
  // measurements catches it.
  EXPECT_LT(*high - *low, 64 << 10) << "the reader's holding grew while it was read";
}

}  // namespace
}  // namespace vorn::agent_voice
