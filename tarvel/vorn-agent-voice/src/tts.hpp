#pragma once
// The speech request: one POST of the text to the speech service, whose WAV
// answer becomes 48 kHz mono samples.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"
#include "tarvel/vorn-agent-voice/src/error.hpp"
#include "tarvel/vorn-agent-voice/src/pcm.hpp"

namespace vorn::agent_voice::tts {

inline constexpr std::string_view kDefaultUrl = "https://api.kx.ai/v1/audio/speech";
inline constexpr std::string_view kDefaultModel = "kokoro";
// A service that never answers must not hold its task for good.
inline constexpr std::chrono::milliseconds kRequestLimit{std::chrono::seconds(30)};
// Minutes of speech fit many times over (six of 48 kHz stereo).
inline constexpr std::uint64_t kMaxAnswerBytes = 64ULL << 20;

struct CacheDirective {
  std::string mode;
  std::uint32_t ttl_seconds = 0;
};

// Read from the environment at every request.
struct Settings {
  std::string url;
  std::string model;
  std::optional<std::string> token;
};
Settings read_settings();

// {"model","input","response_format":"wav"[,"cache"]} in that order.
std::string request_body(std::string_view model, std::string_view input, const std::optional<CacheDirective>& cache);

// The bearer token may travel in clear text only to this machine: a plain
// http URL must name a loopback host. Nothing to say for other URLs (one
// that does not parse fails as the request).
std::optional<VoiceError> check_token_transport(std::string_view url);

// The speech service's WAV answer to the text, as it came. Blocking. The
// request is abandoned (a Tts error) once `stop_when`, asked while it runs,
// turns true.
[[nodiscard]] vorn::Result<std::string, VoiceError> fetch_wav(std::string_view text,
                                                              const std::optional<CacheDirective>& cache,
                                                              std::chrono::milliseconds limit = kRequestLimit,
                                                              std::function<bool()> stop_when = {});

// One complete synthesis, ready to be read as 48 kHz mono: the answer
// checked and its converter set up. Blocking.
[[nodiscard]] vorn::Result<pcm::WavTo48k, VoiceError> synth_speech(std::string_view text,
                                                                   const std::optional<CacheDirective>& cache,
                                                                   std::chrono::milliseconds limit = kRequestLimit,
                                                                   std::function<bool()> stop_when = {});

// One complete synthesis, converted whole: blocking, so run it off the
// event loop.
[[nodiscard]] vorn::Result<Samples, VoiceError> synth_inner(std::string_view text,
                                                            const std::optional<CacheDirective>& cache,
                                                            std::chrono::milliseconds limit = kRequestLimit);

}  // namespace vorn::agent_voice::tts
