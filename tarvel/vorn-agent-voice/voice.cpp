/*
 * Runs each blocking speech request on a detached thread and brings its result back to a waiting
 * coroutine. synthesize hands SpeechThreads::start a closure that makes the request and sends the
 * answer through a oneshot channel, then awaits the other end. The threads hold the shared State
 * themselves, so it outlives the SpeechThreads objects that started them.
 */
#include "tarvel/vorn-agent-voice/voice.hpp"

#include <atomic>
#include <system_error>
#include <thread>
#include <utility>

#include <openssl/crypto.h>

#include "platform/async/asio.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/result/result.hpp"

namespace vorn::agent_voice {

namespace async = platform::async;

struct SpeechThreads::State {
  std::atomic<bool> abandoned = false;
  std::atomic<std::size_t> running = 0;
};

SpeechThreads::SpeechThreads() : st_(std::make_shared<State>()) {}

vorn::Result<void, VoiceError> SpeechThreads::start(Request request) {
  // abandon() may still come between this check and the thread's start; that request then runs,
  // but finds `stopping` already true.
  if (st_->abandoned.load(std::memory_order_acquire)) {
    return std::unexpected(VoiceError::tts("speech requests are no longer taken (shutting down)"));
  }
  // Counted before the thread exists, so its own decrement can never come first; a failed start
  // takes the count back.
  st_->running.fetch_add(1, std::memory_order_acq_rel);
  try {
    // Detached: the process's end never waits for a speech service.
    std::thread([st = st_, request = std::move(request)]() mutable {
      const std::function<bool()> stopping = [&st] { return st->abandoned.load(std::memory_order_acquire); };
      request(stopping);
      // Destroys the closure and all it captured before the OpenSSL cleanup and the countdown, so
      // a request no longer counted has nothing left to release.
      request = nullptr;
      // The request's OpenSSL state (its error queue) is freed here, not by
      // the thread-exit handlers, which may still run while the process ends.
      OPENSSL_thread_stop();
      st->running.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (const std::system_error& e) {
    st_->running.fetch_sub(1, std::memory_order_acq_rel);
    return std::unexpected(VoiceError::tts(std::string("could not start a thread for the request: ") + e.what()));
  }
  return {};
}

void SpeechThreads::abandon() { st_->abandoned.store(true, std::memory_order_release); }

std::size_t SpeechThreads::running() const { return st_->running.load(std::memory_order_acquire); }

platform::async::awaitable<vorn::Result<pcm::WavTo48k, VoiceError>> synthesize(SpeechThreads threads, std::string text,
                                                                               std::chrono::milliseconds limit) {
  using Answer = vorn::Result<pcm::WavTo48k, VoiceError>;
  auto [tx, rx] = async::oneshot<Answer>();
  auto started =
      threads.start([tx = std::move(tx), text = std::move(text), limit](const std::function<bool()>& stopping) mutable {
        // A caller that no longer waits abandons the request as well.
        auto answer = tts::synth_speech(text, std::nullopt, limit, [&] { return stopping() || tx.is_closed(); });
        (void)tx.send(std::move(answer));
      });
  if (!started) co_return std::unexpected(std::move(started.error()));
  auto got = co_await rx.recv();
  if (!got) co_return std::unexpected(VoiceError::tts("the speech request ended without an answer"));
  co_return std::move(*got);
}

}  // namespace vorn::agent_voice
