#pragma once
// The level byte of an audio frame: its RMS in dB relative to full scale.

#include <cstdint>
#include <span>

namespace vorn::agent_voice::wire {

inline constexpr std::int8_t kSilence = -127;

// -127 (silence) to 0 (full scale), rounded half away from zero.
std::int8_t audio_level_dbov(std::span<const float> frame);

}  // namespace vorn::agent_voice::wire
