// Test driver for the voice library. One job per run, one JSON line of
// result on stdout (and progress lines while speaking).
//
//   voice-driver convert <in.wav> <out.f32>
//       WAV to 48 kHz mono; the samples as raw little-endian float32.
//       {"samples":n} | {"error":{"kind":...,"message":...}}
//   voice-driver synth <text> [<out.f32>]
//       the speech request as configured by VORN_TTS_KX_URL/_MODEL/_TOKEN.
//       {"samples":n} | {"error":...}
//   voice-driver speak <relay-url> <huddle-uuid> <parent-uuid|-> (<in.wav> | --silence <ms>)
//        [--challenge-ms N] [--joined-ms N] [--open-ms N]
//       joins as VORN_PRIVATE_KEY, streams (a WAV file converted as it goes), leaves.
//       Lines: {"joined":peer_index}, {"spoken":true} | {"error":...,"step":"join"|"speak"},
//       then {"left":true} | {"error":...,"step":"leave"}.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/uuid/uuid.hpp"
#include "tarvel/vorn-agent-voice/voice.hpp"

namespace asio = vorn::asio;
namespace async = vorn::platform::async;
namespace json = vorn::platform::json;
namespace nostr = vorn::platform::nostr;
namespace voice = vorn::agent_voice;
using json::Json;
using vorn::platform::uuid::Uuid;

namespace {

void emit(const Json& line) {
  const std::string text = json::dump(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Json error_of(const voice::VoiceError& e) {
  static const char* const kinds[] = {"Connect", "Handshake", "JoinRejected", "WebSocket", "Opus",
                                      "Signing", "WavInput",  "Resample",     "Tts",       "Configuration"};
  return Json{{"kind", kinds[static_cast<int>(e.kind())]}, {"message", e.message()}, {"text", e.text()}};
}

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_samples(const std::string& path, const voice::Samples& s) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * sizeof(float)));
}

int convert(int argc, char** argv) {
  if (argc < 4) return 2;
  auto got = voice::pcm::wav_to_pcm48k_mono(read_file(argv[2]));
  if (!got) {
    emit(Json{{"error", error_of(got.error())}});
    return 0;
  }
  write_samples(argv[3], *got);
  emit(Json{{"samples", got->size()}});
  return 0;
}

int synth(int argc, char** argv) {
  if (argc < 3) return 2;
  asio::io_context io;
  voice::SpeechThreads threads;
  auto got = async::block_on(io, voice::synthesize(threads, argv[2]));
  // The answer is handed over before the request's thread has ended; the
  // leak check at exit must not catch it half-way through.
  for (int i = 0; i < 200 && threads.running() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!got) {
    emit(Json{{"error", error_of(got.error())}});
    return 0;
  }
  voice::Samples samples(got->size());
  if (auto read = got->read(samples); !read) {
    emit(Json{{"error", error_of(read.error())}});
    return 0;
  }
  if (argc > 3) write_samples(argv[3], samples);
  emit(Json{{"samples", samples.size()}});
  return 0;
}

// Silence given in samples, or a WAV file converted as it is streamed.
using Audio = std::variant<voice::Samples, voice::pcm::WavTo48k>;

async::awaitable<void> speak_job(std::string relay, nostr::SecretKey keys, Uuid huddle, std::optional<Uuid> parent,
                                 Audio audio, voice::audio_ws::JoinLimits limits) {
  auto session = co_await voice::audio_ws::join(relay, keys, huddle, parent, limits);
  if (!session) {
    emit(Json{{"error", error_of(session.error())}, {"step", "join"}});
    co_return;
  }
  emit(Json{{"joined", session->peer_index()}});
  auto frames = std::visit([](auto& a) { return voice::stream::frames_of(a); }, audio);
  auto spoken = co_await voice::stream::speak_frames(*session, std::move(frames));
  if (spoken) {
    emit(Json{{"spoken", true}});
  } else {
    emit(Json{{"error", error_of(spoken.error())}, {"step", "speak"}});
  }
  auto left = co_await session->leave();
  if (left) {
    emit(Json{{"left", true}});
  } else {
    emit(Json{{"error", error_of(left.error())}, {"step", "leave"}});
  }
}

int speak(int argc, char** argv) {
  if (argc < 6) return 2;
  const char* key_text = std::getenv("VORN_PRIVATE_KEY");
  auto keys = nostr::SecretKey::parse(key_text ? key_text : "");
  auto huddle = Uuid::parse(argv[3]);
  if (!keys || !huddle) return 2;
  std::optional<Uuid> parent;
  if (std::string(argv[4]) != "-") parent = *Uuid::parse(argv[4]);
  Audio audio;
  int i = 5;
  if (std::string(argv[i]) == "--silence") {
    audio = voice::Samples(static_cast<std::size_t>(std::atoi(argv[i + 1])) * 48, 0.0F);
    i += 2;
  } else {
    const auto file = read_file(argv[i]);
    auto got = voice::pcm::WavTo48k::open(std::string(file.begin(), file.end()));
    if (!got) {
      emit(Json{{"error", error_of(got.error())}, {"step", "convert"}});
      return 0;
    }
    audio = std::move(*got);
    i += 1;
  }
  voice::audio_ws::JoinLimits limits;
  for (; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const std::chrono::milliseconds ms(std::atoll(argv[i + 1]));
    if (flag == "--challenge-ms") limits.challenge = ms;
    if (flag == "--joined-ms") limits.joined = ms;
    if (flag == "--open-ms") limits.open = ms;
  }
  asio::io_context io;
  async::block_on(io, speak_job(argv[2], *keys, *huddle, parent, std::move(audio), limits));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string job = argc > 1 ? argv[1] : "";
  int rc = 2;
  if (job == "convert") rc = convert(argc, argv);
  if (job == "synth") rc = synth(argc, argv);
  if (job == "speak") rc = speak(argc, argv);
  if (rc == 2) std::cerr << "usage: voice-driver convert|synth|speak ... (see the source)\n";
  return rc;
}
