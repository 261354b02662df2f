/*
 * Measures how loud an audio frame is as a whole number of decibels: RMS 1.0 gives 0 and RMS 0.5
 * gives about -6.02, so -6.
 */
#include "tarvel/vorn-agent-voice/src/wire.hpp"

#include <cmath>

namespace vorn::agent_voice::wire {

std::int8_t audio_level_dbov(std::span<const float> frame) {
  if (frame.empty()) return kSilence;
  double sum = 0;
  for (float x : frame) sum += static_cast<double>(x) * static_cast<double>(x);
  const double mean = sum / static_cast<double>(frame.size());
  // Written as a negation so that a NaN mean counts as silence too.
  if (!(mean > 0)) return kSilence;
  const double d = 20.0 * std::log10(std::sqrt(mean));
  if (!std::isfinite(d) || d <= -127.0) return kSilence;
  // Samples beyond full scale would give a positive level; it is held at 0.
  if (d >= 0) return 0;
  // std::round takes halves away from zero.
  return static_cast<std::int8_t>(std::round(d));
}

}  // namespace vorn::agent_voice::wire
