#include "tarvel/vorn-agent-voice/voice.hpp"

#include "platform/async/asio.hpp"
#include "platform/async/blocking.hpp"

namespace vorn::agent_voice {

platform::async::awaitable<std::expected<Samples, VoiceError>> synthesize(boost::asio::thread_pool& pool,
                                                                          std::string text,
                                                                          std::chrono::milliseconds limit) {
  co_return co_await platform::async::run_blocking(
      pool, [text = std::move(text), limit] { return tts::synth_inner(text, std::nullopt, limit); });
}

}  // namespace vorn::agent_voice
