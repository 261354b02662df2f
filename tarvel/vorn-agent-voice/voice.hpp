#pragma once
// The voice library: the agent's speech into a huddle. Synthesise a text
// (speech service, WAV answer checked, its conversion to 48 kHz mono set
// up), join the huddle's audio socket, stream the speech as paced Opus
// frames converted as they go, leave.
//
//   auto speech = co_await agent_voice::synthesize(threads, text);
//   auto session = co_await agent_voice::audio_ws::join(relay_url, keys, huddle, parent);
//   auto spoken = co_await agent_voice::stream::speak_pcm(*session, *speech);
//   (void)co_await session->leave();

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-agent-voice/src/audio_ws.hpp"
#include "tarvel/vorn-agent-voice/src/error.hpp"
#include "tarvel/vorn-agent-voice/src/pcm.hpp"
#include "tarvel/vorn-agent-voice/src/stream.hpp"
#include "tarvel/vorn-agent-voice/src/tts.hpp"

namespace vorn::agent_voice {

// The threads the speech requests wait on. Each request gets a thread of
// its own, started for it and ended with it: a service that never answers
// holds only threads of its own, never one that other work needs, and no
// request waits for another to end. Copies share the same threads.
class SpeechThreads {
 public:
  SpeechThreads();

  // A request, given what tells it to stop.
  using Request = std::move_only_function<void(const std::function<bool()>& stopping)>;
  // Runs `request` on a thread of its own; `stopping` turns true once
  // abandon() has been called. A Tts error, and nothing runs, when the
  // threads are abandoned already or no thread can be started.
  [[nodiscard]] vorn::Result<void, VoiceError> start(Request request);
  // Requests under way are told to stop, new ones are refused. Nothing waits
  // for them: the process may end while they still run.
  void abandon();
  // Requests whose thread has not ended yet.
  std::size_t running() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// One synthesis without a cache directive, its request on a thread of
// `threads`; the caller's coroutine resumes with the speech ready to be
// streamed. A caller that stops waiting (cancelled) abandons the request.
[[nodiscard]] platform::async::awaitable<vorn::Result<pcm::WavTo48k, VoiceError>> synthesize(
    SpeechThreads threads, std::string text, std::chrono::milliseconds limit = tts::kRequestLimit);

}  // namespace vorn::agent_voice
