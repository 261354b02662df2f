/*
 * Drives the speech request end to end against a scripted HTTP server in the same process. A test
 * points the service's environment variables at that server, makes a blocking call, then checks
 * the samples or the error returned and, where it matters, what the server received. The settings
 * are read at every request, so a SpeechEnv must be built before the call and stay alive through
 * it. Two tests skip the server and check the settings, the request body and the rule for sending
 * the token directly.
 */
#include "tarvel/vorn-agent-voice/src/tts.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "platform/testing/env.hpp"
#include "platform/testing/heap_watch.hpp"
#include "platform/testing/http_server.hpp"
#include "platform/testing/sockets.hpp"
#include "tarvel/vorn-agent-voice/src/stream.hpp"
#include "tarvel/vorn-agent-voice/src/test_wav.hpp"

namespace vorn::agent_voice {
namespace {

using namespace std::chrono_literals;
using platform::testing::EnvVar;
using platform::testing::ScriptedAnswer;
using platform::testing::ScriptedHttpServer;

// Copies byte for byte, so zero bytes inside a WAV survive; going through a C string would cut the
// body at the first one.
std::string as_text(const testing::Bytes& b) { return std::string(b.begin(), b.end()); }

// A whole HTTP answer with its status line and headers. The WAV content type is sent whatever the
// body holds, so a body that is not WAV has to be caught by its bytes.
ScriptedAnswer answer(int status, const std::string& body, std::chrono::milliseconds delay = 0ms) {
  ScriptedAnswer a;
  a.raw = platform::testing::http_response(status, {{"Content-Type", "audio/wav"}}, body);
  a.delay = delay;
  return a;
}

// The three settings for one test; a null value unsets one.
struct SpeechEnv {
  // The model is unset unless a test names one, so those tests also run with the default model.
  SpeechEnv(const char* url, const char* token, const char* model = nullptr)
      : url_("VORN_TTS_KX_URL", url), token_("VORN_TTS_KX_TOKEN", token), model_("VORN_TTS_KX_MODEL", model) {}
  EnvVar url_, token_, model_;
};

TEST(SpeechSettings, FallBackToTheDefaultEndpointAndModel) {
  SpeechEnv env(nullptr, "tok");
  const auto s = tts::read_settings();
  EXPECT_EQ(s.url, "https://api.kx.ai/v1/audio/speech");
  EXPECT_EQ(s.model, "kokoro");
  EXPECT_EQ(s.token, "tok");
  // Set over the first environment while that one is still in scope. A lone 0xff or 0xfe byte is
  // not valid UTF-8, and such a value counts as unset: the URL falls back to its default and the
  // token is absent. The empty model is valid text and is therefore kept.
  SpeechEnv bad("\xff", "\xfe", "");
  const auto invalid = tts::read_settings();
  EXPECT_EQ(invalid.url, "https://api.kx.ai/v1/audio/speech");
  EXPECT_EQ(invalid.model, "") << "an empty setting is used as it is";
  EXPECT_EQ(invalid.token, std::nullopt);
}

TEST(SpeechRequest, BodyHasItsKeysInOrderAndCacheOnlyWhenGiven) {
  // The body is compared as text rather than as parsed JSON, because the order of the keys is part
  // of what is checked. The quotes in the input must come out escaped.
  EXPECT_EQ(tts::request_body("kokoro", "Hi \"there\"", std::nullopt),
            R"({"model":"kokoro","input":"Hi \"there\"","response_format":"wav"})");
  // 4294967295 is the largest 32-bit unsigned value; passing through a signed 32-bit type would
  // turn it into -1.
  EXPECT_EQ(tts::request_body("m", "x", tts::CacheDirective{"reuse", 4294967295U}),
            R"({"model":"m","input":"x","response_format":"wav","cache":{"mode":"reuse","ttl_seconds":4294967295}})");
}

TEST(SpeechRequest, MissingTokenSendsNothing) {
  // Had the request gone out, this empty 200 answer would have ended in a WavInput error, so the
  // Configuration kind below also tells that the token was looked at first.
  ScriptedHttpServer server([](const auto&) { return answer(200, ""); });
  SpeechEnv env(server.url("/v1/audio/speech").c_str(), nullptr);
  auto got = tts::synth_inner("hello", std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), VoiceError::Kind::Configuration);
  EXPECT_EQ(got.error().message(), "configuration error: VORN_TTS_KX_TOKEN is not set");
  EXPECT_EQ(server.connections(), 0);
}

TEST(SpeechRequest, PostsTheTextWithTheBearerTokenAndConvertsTheAnswer) {
  const auto wav = testing::wav16(1, 24000, {100, 200, 300});
  ScriptedHttpServer server([&](const auto&) { return answer(200, as_text(wav)); });
  SpeechEnv env(server.url("/v1/audio/speech").c_str(), "secret-token", "voice-2");
  auto got = tts::synth_inner("Hello there", std::nullopt);
  ASSERT_TRUE(got) << got.error().message();
  // Three samples at 24 kHz become six at 48 kHz, two for each one read.
  EXPECT_EQ(got->size(), 6U);
  const auto requests = server.requests();
  // Exactly one request: a synthesis does not post its text twice.
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/audio/speech");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"model":"voice-2","input":"Hello there","response_format":"wav"})");
}

// A loopback host written as a name (a number form with a trailing dot) is
// reached at the address it was judged to be: the resolver, which could
// answer with another machine, is never asked.
TEST(SpeechRequest, ALoopbackHostWrittenAsANameIsReachedAtItsAddress) {
  const auto wav = as_text(testing::wav16(1, 24000, {100, 200, 300}));
  ScriptedHttpServer server([&](const auto&) { return answer(200, wav); });
  const std::string port = std::to_string(server.port());
  // Four spellings of the same loopback address. 2130706433 is 127 × 2^24 + 1, 0x7f000001 is that
  // number in hexadecimal, and in "127.1" the last part fills the three remaining bytes. The
  // trailing dot makes each look like a name to a resolver.
  for (const char* host : {"127.0.0.1.", "2130706433.", "127.1.", "0x7f000001."}) {
    const std::string url = "http://" + std::string(host) + ":" + port + "/speak";
    SpeechEnv env(url.c_str(), "secret-token");
    auto got = tts::synth_inner("hi", std::nullopt);
    ASSERT_TRUE(got) << url << ": " << got.error().message();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4U);
  // The Host header carries the address in its usual dotted form, not the spelling in the URL,
  // which shows that the request was made to the parsed host.
  for (const auto& r : requests) EXPECT_EQ(r.header("Host"), "127.0.0.1:" + port);
}

TEST(SpeechRequest, EachFailureEndsInItsError) {
  struct Case {
    const char* name;
    ScriptedAnswer answer;
    VoiceError::Kind kind;
    std::string text;  // after the URL, or the whole text
  };
  // Stands for a service that accepts the connection and closes it without sending a status line.
  ScriptedAnswer dropped;
  dropped.close_without_answer = true;
  // A status outside the 2xx range is a Tts error that quotes the body, with outer white space
  // trimmed and invalid UTF-8 replaced by U+FFFD (the bytes EF BF BD). A 2xx status passes on to
  // the WAV check, so the empty 204 ends in the same message as the HTML page.
  const std::vector<Case> cases = {
      {"401 with a padded body", answer(401, "  bad token \r\n"), VoiceError::Kind::Tts,
       " returned 401 Unauthorized: bad token"},
      {"500 with invalid UTF-8", answer(500, "oops \xff!"), VoiceError::Kind::Tts,
       " returned 500 Internal Server Error: oops \xEF\xBF\xBD!"},
      {"200 that is not WAV", answer(200, "<html>busy</html>"), VoiceError::Kind::WavInput,
       "invalid wav input: not a RIFF/WAVE file"},
      {"204 without a body", answer(204, ""), VoiceError::Kind::WavInput, "invalid wav input: not a RIFF/WAVE file"},
      {"200 with 8-bit WAV",
       answer(200, as_text(testing::riff({{"fmt ", testing::fmt_body(1, 1, 8000, 8)}, {"data", {1, 2}}}))),
       VoiceError::Kind::WavInput, "invalid wav input: unsupported bit depth 8; only 16-bit PCM is supported"},
      {"connection closed without an answer", dropped, VoiceError::Kind::Tts, " failed: "},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server([&](const auto&) { return c.answer; });
    const std::string url = server.url("/speak");
    SpeechEnv env(url.c_str(), "t");
    auto got = tts::synth_inner("hi", std::nullopt);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name;
    if (c.kind == VoiceError::Kind::Tts) {
      // A request that got no answer reads "request to <url> failed: ", while an answer with an
      // error status reads "KX TTS <url> returned ...". Only the start is compared, since what
      // follows "failed: " is the transport's own wording.
      const std::string head =
          c.text.starts_with(" failed") ? "tts request failed: request to " + url : "tts request failed: KX TTS " + url;
      EXPECT_TRUE(got.error().message().starts_with(head + c.text)) << c.name << ": " << got.error().message();
    } else {
      // Errors about the WAV do not mention the URL, so the whole message can be compared.
      EXPECT_EQ(got.error().message(), c.text) << c.name;
    }
  }
}

// A six-minute stereo answer at 44.1 kHz (63.5 MB) is held once: its body
// in one buffer of the declared size, then a chunk at a time beside it as it
// is converted and read frame by frame, as the speaking loop reads it.
TEST(SpeechRequest, ALongAnswerIsHeldOnceWhileItIsConvertedAndRead) {
  if (!platform::testing::HeapWatch::available()) GTEST_SKIP() << "counts heap bytes in sanitizer builds only";
  const std::uint32_t rate = 44100;
  // 44100 frames × 4 bytes (two 16-bit channels) × 360 seconds = 63,504,000 bytes, which still
  // fits under kMaxAnswerBytes (67,108,864).
  const std::uint64_t data = std::uint64_t{rate} * 4 * 360;
  // Only the header is built here: the data chunk declares its full size but is given no bytes.
  // The server supplies the samples by repeating a short stretch, so the test need not build the
  // long body itself.
  const auto header = as_text(
      testing::riff({{"fmt ", testing::fmt_body(1, 2, rate, 16)}, {"data", {}, static_cast<std::uint32_t>(data)}}));
  // Content-Length must count the header as well as the samples, because the answer's buffer is
  // sized from it.
  const std::uint64_t body = header.size() + data;
  ScriptedAnswer a;
  a.raw = "HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\nContent-Length: " + std::to_string(body) + "\r\n\r\n" + header;
  a.repeat = as_text(testing::pcm16(testing::voiced(rate, 2, 1)));
  a.repeat_limit = data;
  ScriptedHttpServer server([&](const auto&) { return a; });
  SpeechEnv env(server.url("/v1/audio/speech").c_str(), "t");

  platform::testing::HeapWatch heap;
  // Given 120 seconds instead of the default 30, as a sanitizer build moves this much data slowly.
  auto speech = tts::synth_speech("the whole report", std::nullopt, 120s);
  ASSERT_TRUE(speech) << speech.error().message();
  // Counted in mono samples at the output rate: 48000 × 360 = 17,280,000, whatever the rate and
  // channels of the answer.
  EXPECT_EQ(speech->size(), 48000U * 360);
  // 4 MiB for everything besides the body. A second copy of the body would add some 63.5 MB and go
  // far past it.
  const auto slack = std::int64_t{4} << 20;
  EXPECT_LT(heap.peak(), static_cast<std::int64_t>(body) + slack) << "the answer was held more than once";
  const std::int64_t opened = heap.now();
  stream::Frame frame{};
  std::int64_t low = opened;
  std::int64_t high = opened;
  // Reads to the end and samples the heap at every 500th frame. The spread between the lowest and
  // highest reading must stay below 1 MiB; keeping the 17,280,000 converted samples would exceed
  // that many times over.
  for (std::size_t k = 0; speech->remaining() > 0; ++k) {
    ASSERT_TRUE(speech->read(frame));
    if (k % 500 == 0) {
      low = std::min(low, heap.now());
      high = std::max(high, heap.now());
    }
  }
  EXPECT_LT(high - low, std::int64_t{1} << 20) << "reading grew the holding";
  EXPECT_LT(heap.peak(), static_cast<std::int64_t>(body) + slack);
}

// A service that answers late, or never, is given the limit and no more.
TEST(SpeechRequest, IsBoundedByItsTimeLimit) {
  const auto wav = as_text(testing::wav16(1, 48000, {1, 2}));
  // With a limit of 1200 ms, an answer after 300 ms arrives in time and one after 2500 ms does
  // not. The gaps on both sides leave room for a slow machine.
  for (auto [delay, ok] : {std::pair{300ms, true}, std::pair{2500ms, false}}) {
    ScriptedHttpServer server([&](const auto&) { return answer(200, wav, delay); });
    SpeechEnv env(server.url("/speak").c_str(), "t");
    const auto start = std::chrono::steady_clock::now();
    auto got = tts::synth_inner("hi", std::nullopt, 1200ms);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.has_value(), ok) << delay.count() << " ms";
    if (!ok) {
      EXPECT_EQ(got.error().kind(), VoiceError::Kind::Tts);
      EXPECT_TRUE(got.error().text().starts_with("request to " + server.url("/speak") + " failed: "))
          << got.error().text();
      EXPECT_NE(got.error().text().find("timed out"), std::string::npos) << got.error().text();
      // The limit ended it (the answer would have come whole): not before it.
      EXPECT_GE(took, 1200ms);
    }
  }
  // The second way to overrun the limit: no answer comes at all, so nothing but the limit can end
  // the call.
  platform::testing::SilentListener silent;
  SpeechEnv env(silent.url("http").c_str(), "t");
  const auto start = std::chrono::steady_clock::now();
  auto never = tts::synth_inner("hi", std::nullopt, 800ms);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind(), VoiceError::Kind::Tts);
  EXPECT_NE(never.error().text().find("timed out"), std::string::npos) << never.error().text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

TEST(SpeechRequest, UnreachableOrUnparsableUrlIsARequestError) {
  const platform::testing::ClosedPort closed;
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed.port()) + "/speak";
  // A URL that does not parse passes the token check, which has nothing to say about it, and then
  // fails as the request. That is why all three give a Tts error and none a Configuration error.
  for (const std::string& url : {refused, std::string(), std::string("not a url")}) {
    SpeechEnv env(url.c_str(), "t");
    auto got = tts::synth_inner("hi", std::nullopt);
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().kind(), VoiceError::Kind::Tts) << url;
    EXPECT_TRUE(got.error().text().starts_with("request to " + url + " failed: ")) << got.error().text();
  }
}

// The bearer token goes in clear text to this machine only.
TEST(SpeechRequest, PlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    const char* refused_host;  // null: accepted
  };
  // What counts is the parsed host. A loopback name used as the first labels of a longer name, or
  // as the user part before "@", does not make the host loopback. Any address starting with 127 is
  // accepted, but the IPv4-mapped IPv6 form is refused. With https every host passes, because the
  // token is then encrypted.
  const std::vector<Case> cases = {
      {"http://example.com/v1/audio/speech", "example.com"},
      {"HTTP://Example.COM:80/x", "example.com"},  // the host as parsed
      {"http://10.0.0.1:8880/x", "10.0.0.1"},
      {"http://localhost.example.com/x", "localhost.example.com"},
      {"http://127.0.0.1.example.com/x", "127.0.0.1.example.com"},
      {"http://localhost@example.com/x", "example.com"},
      {"http://user:pw@example.com", "example.com"},
      {"http://[::ffff:127.0.0.1]/x", "[::ffff:7f00:1]"},  // as the URL Standard writes it
      {"http://127.0.0.1@ip6-localhost:9/x", "ip6-localhost"},
      {"http://127.0.0.1.nip.invalid:9/x", "127.0.0.1.nip.invalid"},
      // curl reads the authority up to the "/", so it would go to evil.example.
      {"http://127.0.0.1\\@evil.example/x", "http://127.0.0.1\\@evil.example/x"},
      {"http://2130706433/x", nullptr},  // 127.0.0.1 as one number
      {"https://example.com/x", nullptr},
      {"http://127.0.0.1:8880/x", nullptr},
      {"http://127.9.9.9/x", nullptr},
      {"http://localhost:8880/x", nullptr},
      {"http://LocalHost?x=1", nullptr},
      {"http://example.com@localhost/x", nullptr},
      {"http://[::1]:8880/x", nullptr},
      {"", nullptr},
      {"not a url", nullptr},
  };
  for (const Case& c : cases) {
    auto refused = tts::check_token_transport(c.url);
    EXPECT_EQ(refused.has_value(), c.refused_host != nullptr) << c.url;
    // Accepted URLs have no message to compare, and a null refused_host must not reach the string
    // concatenation below.
    if (!refused || c.refused_host == nullptr) continue;
    EXPECT_EQ(refused->kind(), VoiceError::Kind::Configuration);
    EXPECT_EQ(refused->message(), std::string("configuration error: VORN_TTS_KX_URL would send the bearer token "
                                              "unencrypted to ") +
                                      c.refused_host +
                                      ", which is not this machine; use https (plain http is accepted only for "
                                      "loopback hosts)")
        << c.url;
  }
  // This address is reserved for documentation, so no service is expected there. Trying it would
  // end in a Tts error, which makes the error kind enough to show that the check came first.
  SpeechEnv env("http://192.0.2.1:1/speak", "t");
  auto got = tts::synth_inner("hi", std::nullopt, 200ms);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), VoiceError::Kind::Configuration) << "refused before any connection is tried";
}

}  // namespace
}  // namespace vorn::agent_voice
