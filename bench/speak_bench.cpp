// One post spoken into a huddle as the harness speaks it: the WAV answer
// converted as the frames go out, each frame Opus-encoded and sent at
// real-time pace on the huddle's audio socket of a relay (the dev relay,
// started by bench/speak_bench.py). Prints one JSON line with the CPU time
// the streaming took, so the driver can set it beside sox + opusenc on the
// same file.
//   speak_bench RELAY_URL WAV_FILE

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/resource.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/uuid/uuid.hpp"
#include "tarvel/vorn-agent-voice/voice.hpp"

namespace voice = vorn::agent_voice;
namespace async = vorn::platform::async;
namespace json = vorn::platform::json;

namespace {

struct Usage {
  double user_s = 0;
  double system_s = 0;
  long wakeups = 0;  // context switches, voluntary or not
  std::chrono::steady_clock::time_point at;
};

Usage usage_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(u.ru_utime), seconds(u.ru_stime), u.ru_nvcsw + u.ru_nivcsw, std::chrono::steady_clock::now()};
}

int fail(const std::string& what) {
  std::fprintf(stderr, "speak_bench: %s\n", what.c_str());
  return 1;
}

async::awaitable<int> speak(std::string relay_url, std::string wav) {
  auto speech = voice::pcm::WavTo48k::open(std::move(wav));
  if (!speech) co_return fail("WAV: " + speech.error().message());
  auto keys = vorn::platform::nostr::SecretKey::generate();
  if (!keys) co_return fail("key: " + keys.error().message());
  auto session = co_await voice::audio_ws::join(relay_url, *keys, vorn::platform::uuid::Uuid::v4(), std::nullopt);
  if (!session) co_return fail("join: " + session.error().message());

  const double seconds = static_cast<double>(speech->size()) / voice::kSampleRate;
  const Usage before = usage_now();
  auto spoken = co_await voice::stream::speak_pcm(*session, *speech);
  const Usage after = usage_now();
  if (!spoken) co_return fail("streaming: " + spoken.error().message());
  if (auto left = co_await session->leave(); !left) co_return fail("leave: " + left.error().message());

  const double user = after.user_s - before.user_s;
  const double system = after.system_s - before.system_s;
  const double cpu = user + system;
  const json::Json report{
      {"speech_seconds", seconds},
      {"frames", (speech->size() + voice::stream::kFrameSamples - 1) / voice::stream::kFrameSamples},
      {"stream_wall_seconds", std::chrono::duration<double>(after.at - before.at).count()},
      {"stream_cpu_ms", cpu * 1000},
      {"stream_user_ms", user * 1000},
      {"stream_system_ms", system * 1000},
      {"cpu_ms_per_speech_second", cpu * 1000 / seconds},
      {"wakeups", after.wakeups - before.wakeups},
  };
  std::printf("%s\n", json::dump(report).c_str());
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: speak_bench RELAY_URL WAV_FILE");
  std::ifstream in(argv[2], std::ios::binary);
  std::string wav((std::istreambuf_iterator<char>(in)), {});
  if (wav.empty()) return fail(std::string("cannot read ") + argv[2]);
  vorn::asio::io_context ctx;
  return async::block_on(ctx, speak(argv[1], std::move(wav)));
}
