#pragma once
// The voice library: the agent's speech into a huddle. Synthesise a text
// (speech service, WAV to 48 kHz mono), join the huddle's audio socket,
// stream the samples as paced Opus frames, leave.
//
//   auto samples = co_await agent_voice::synthesize(pool, text);
//   auto session = co_await agent_voice::audio_ws::join(relay_url, keys, huddle, parent);
//   auto spoken = co_await agent_voice::stream::speak_pcm(*session, *samples);
//   (void)co_await session->leave();

#include <chrono>
#include <expected>
#include <string>

#include "platform/async/awaitable_fwd.hpp"
#include "tarvel/vorn-agent-voice/src/audio_ws.hpp"
#include "tarvel/vorn-agent-voice/src/error.hpp"
#include "tarvel/vorn-agent-voice/src/pcm.hpp"
#include "tarvel/vorn-agent-voice/src/stream.hpp"
#include "tarvel/vorn-agent-voice/src/tts.hpp"

namespace boost::asio {
class thread_pool;
}

namespace vorn::agent_voice {

// One synthesis without a cache directive, run on `pool` (the request
// blocks); the caller's coroutine resumes with the samples.
[[nodiscard]] platform::async::awaitable<std::expected<Samples, VoiceError>> synthesize(
    boost::asio::thread_pool& pool, std::string text, std::chrono::milliseconds limit = tts::kRequestLimit);

}  // namespace vorn::agent_voice
