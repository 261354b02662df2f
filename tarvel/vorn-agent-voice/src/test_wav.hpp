#pragma once
// Test support: WAV files built chunk by chunk, so a test can write what no
// well-behaved encoder would (short fmt chunks, sizes past the end, ...).

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace vorn::agent_voice::testing {

using Bytes = std::vector<std::uint8_t>;

inline void put_u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

inline void put_u32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

struct Chunk {
  std::string id;
  Bytes body;
  // Written instead of the body's size when set.
  std::optional<std::uint32_t> declared_size;
};

// A "fmt " body: tag, channels, rate, byte rate, block align, bits, then
// `extension` bytes (the extensible form's 24 are zeros here).
inline Bytes fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      std::size_t extension = 0) {
  Bytes b;
  put_u16(b, tag);
  put_u16(b, channels);
  put_u32(b, rate);
  put_u32(b, rate * channels * (bits / 8));
  put_u16(b, static_cast<std::uint16_t>(channels * (bits / 8)));
  put_u16(b, bits);
  if (extension > 0) {
    put_u16(b, static_cast<std::uint16_t>(extension - 2));
    b.resize(b.size() + extension - 2, 0);
  }
  return b;
}

inline Bytes pcm16(const std::vector<std::int16_t>& samples) {
  Bytes b;
  for (std::int16_t s : samples) put_u16(b, static_cast<std::uint16_t>(s));
  return b;
}

// "RIFF", size, "WAVE", then each chunk with its pad byte when odd.
inline Bytes riff(const std::vector<Chunk>& chunks) {
  Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  for (const Chunk& c : chunks) {
    b.insert(b.end(), c.id.begin(), c.id.end());
    put_u32(b, c.declared_size.value_or(static_cast<std::uint32_t>(c.body.size())));
    b.insert(b.end(), c.body.begin(), c.body.end());
    if (c.body.size() % 2 == 1) b.push_back(0);
  }
  const auto size = static_cast<std::uint32_t>(b.size() - 8);
  for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return b;
}

// A voiced sound, `seconds` long, interleaved, each channel a little
// different.
inline std::vector<std::int16_t> voiced(std::uint32_t rate, std::uint16_t channels, double seconds) {
  const auto frames = static_cast<std::size_t>(rate * seconds);
  std::vector<std::int16_t> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    for (std::uint16_t c = 0; c < channels; ++c) {
      out[i * channels + c] = static_cast<std::int16_t>(std::lround(9000 * v * (1.0 - 0.2 * c) * std::sin(3 * t)));
    }
  }
  return out;
}

// A plain 16-bit PCM file.
inline Bytes wav16(std::uint16_t channels, std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  return riff({{"fmt ", fmt_body(1, channels, rate, 16)}, {"data", pcm16(samples)}});
}

}  // namespace vorn::agent_voice::testing
