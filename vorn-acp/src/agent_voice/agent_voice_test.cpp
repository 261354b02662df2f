#include "vorn-acp/src/agent_voice/agent_voice.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/test_support.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/testing/env.hpp"
#include "platform/testing/http_server.hpp"
#include "platform/testing/ws_server.hpp"
#include "tarvel/vorn-agent-voice/src/test_wav.hpp"
#include "vorn-acp/src/relay/runtime.hpp"

namespace vorn::acp::agent_voice {
namespace {

namespace async = platform::async;
namespace log = platform::log;
using namespace std::chrono_literals;
using platform::json::Json;
using platform::uuid::Uuid;

const Uuid kChannel = *Uuid::parse("0b6a4a8e-2c39-4d58-9f0e-5a1d7c3e2b10");
const std::string kA = "11111111-1111-4111-8111-111111111111";
const std::string kB = "22222222-2222-4222-8222-222222222222";

TEST(SpokenText, KindsBlankPostsAndTheCharacterLimit) {
  log::Capture capture(log::Level::debug);
  std::string long_post;
  for (int i = 0; i < 2001; ++i) long_post += "é";
  struct Case {
    const char* name;
    std::uint32_t kind;
    std::string content;
    std::optional<std::string> want;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {"channel message", 9, "  Hello there \n", "Hello there", false},
      {"kind 40002", 40002, "spoken", "spoken", false},
      {"reaction", 7, "+", std::nullopt, false},
      {"deletion", 5, "gone", std::nullopt, false},
      {"only white space", 9, " \t\n\u3000", std::nullopt, false},
      {"empty", 9, "", std::nullopt, false},
      {"2000 characters whole", 9, long_post.substr(0, 4000), long_post.substr(0, 4000), false},
      {"2001 characters cut to 2000", 9, long_post, long_post.substr(0, 4000), true},
  };
  for (const Case& c : cases) {
    capture.clear();
    EXPECT_EQ(spoken_text(c.kind, c.content, kChannel), c.want) << c.name;
    const auto records = capture.find("agent-voice: truncating spoken text to 2000 chars");
    ASSERT_EQ(records.size(), c.truncated ? 1U : 0U) << c.name;
    if (c.truncated) {
      EXPECT_EQ(records[0].level, log::Level::debug);
      EXPECT_EQ(records[0].target, "vorn_acp::agent_voice");
      EXPECT_EQ(records[0].field("channel_id"), kChannel.to_string());
    }
  }
}

TEST(HuddleLookup, AsksForStartsAndEndsOfTheChannel) {
  EXPECT_EQ(platform::json::dump(huddle_filters(kChannel)),
            R"([{"#h":["0b6a4a8e-2c39-4d58-9f0e-5a1d7c3e2b10"],"kinds":[48100],"limit":16},)"
            R"({"#h":["0b6a4a8e-2c39-4d58-9f0e-5a1d7c3e2b10"],"kinds":[48103],"limit":64}])");
}

Json huddle_event(std::uint32_t kind, Json created_at, const std::string& huddle) {
  return Json{{"kind", kind},
              {"created_at", std::move(created_at)},
              {"content", platform::json::dump(Json{{"ephemeral_channel_id", huddle}})}};
}

TEST(HuddleLookup, TheNewestStartThatNoEndNames) {
  const auto start = [](Json at, const std::string& h) { return huddle_event(48100, std::move(at), h); };
  const auto end = [](const std::string& h) { return huddle_event(48103, 300, h); };
  Json not_json = start(500, kB);
  not_json["content"] = "{not json";
  Json not_uuid = start(500, kB);
  not_uuid["content"] = R"({"ephemeral_channel_id":"not-a-uuid"})";
  Json number_id = start(500, kB);
  number_id["content"] = R"({"ephemeral_channel_id":7})";
  Json negative_kind = start(500, kB);
  negative_kind["kind"] = -48100;
  Json string_kind = start(500, kB);
  string_kind["kind"] = "48100";
  struct Case {
    const char* name;
    Json events;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"none", Json::array(), std::nullopt},
      {"one start", Json::array({start(100, kA)}), kA},
      {"the end of the newer one", Json::array({start(100, kA), start(200, kB), end(kB)}), kA},
      {"both ended", Json::array({start(100, kA), start(200, kB), end(kB), end(kA)}), std::nullopt},
      {"end listed before its start", Json::array({end(kA), start(100, kA)}), std::nullopt},
      {"newest first whatever the order", Json::array({start(100, kA), start(200, kB)}), kB},
      {"equal times: the relay's order", Json::array({start(100, kB), start(100, kA)}), kB},
      {"equal times, other order", Json::array({start(100, kA), start(100, kB)}), kA},
      {"content not JSON is ignored", Json::array({start(100, kA), not_json}), kA},
      {"id not a UUID is ignored", Json::array({start(100, kA), not_uuid}), kA},
      {"id not a string is ignored", Json::array({start(100, kA), number_id}), kA},
      {"negative kind is ignored", Json::array({start(100, kA), negative_kind}), kA},
      {"kind as text is ignored", Json::array({start(100, kA), string_kind}), kA},
      {"no time counts as 0", Json::array({start(Json(), kA), start(1, kB)}), kB},
      {"negative time counts as 0", Json::array({start(-5, kA), start(0, kB)}), kA},
      {"other kinds and non-objects", Json::array({huddle_event(9, 900, kB), 7, "x", start(1, kA)}), kA},
      {"uppercase id", Json::array({start(1, "AAAAAAAA-1111-4111-8111-111111111111")}),
       "aaaaaaaa-1111-4111-8111-111111111111"},
  };
  for (const Case& c : cases) {
    const auto got = resolve_active_ephemeral(c.events);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) EXPECT_EQ(got->to_string(), *c.want) << c.name;
  }
}

class ActiveHuddle : public async::testing::AsyncTest {
 protected:
  // Answers after `delay` on the manual clock; never when absent.
  relay::QueryFn answering(std::optional<async::Clock::duration> delay, relay::QueryAnswer answer) {
    return [this, delay, answer](const Json& filters) -> async::awaitable<relay::QueryAnswer> {
      asked.push_back(filters);
      if (!delay) {
        co_await async::sleep_for(clock, 24h);
      } else {
        co_await async::sleep_for(clock, *delay);
      }
      co_return answer;
    };
  }
  std::vector<Json> asked;
};

TEST_F(ActiveHuddle, GivesTheLookupFiveSecondsAndNamesEachFailure) {
  const Json one = Json::array({huddle_event(48100, 1, kA)});
  struct Case {
    const char* name;
    std::optional<async::Clock::duration> delay;
    relay::QueryAnswer answer;
    vorn::Result<std::optional<std::string>, std::string> want;
  };
  const std::vector<Case> cases = {
      {"at once", 0ms, one, kA},
      {"just under the bound", 4900ms, one, kA},
      {"just over the bound", 5100ms, one, std::unexpected(std::string("huddle-state query timed out"))},
      {"never", std::nullopt, one, std::unexpected(std::string("huddle-state query timed out"))},
      {"relay error", 0ms, std::unexpected(relay::RelayError::http("POST /query returned HTTP 500")),
       std::unexpected(std::string("huddle-state query failed: HTTP error: POST /query returned HTTP 500"))},
      {"not an array", 0ms, Json{{"events", Json::array()}},
       std::unexpected(std::string("huddle-state query returned a non-array response"))},
      {"no huddle", 0ms, Json::array(), std::optional<std::string>()},
  };
  for (const Case& c : cases) {
    asked.clear();
    auto out = start(active_huddle_channel(answering(c.delay, c.answer), clock, kChannel));
    advance(6s);
    ASSERT_TRUE(out->done()) << c.name;
    auto& got = out->get();
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) {
      EXPECT_EQ(got.error(), c.want.error()) << c.name;
    } else {
      ASSERT_EQ(got->has_value(), c.want->has_value()) << c.name;
      if (*got) EXPECT_EQ((*got)->to_string(), **c.want) << c.name;
    }
    ASSERT_EQ(asked.size(), 1U) << c.name;
    EXPECT_EQ(asked[0], huddle_filters(kChannel)) << c.name;
    advance(24h);  // lets a query left running past its bound end
  }
}

// What a speaking post needs of the harness: its one pool thread, the
// threads of its relay requests and a REST client of the relay.
struct VoiceHarnessRig {
  static relay::LinkRuntime linked(asio::thread_pool& pool, platform::async::BlockingThreads& requests) {
    relay::LinkRuntime r;
    r.pool = &pool;
    r.requests = &requests;
    return r;
  }
  explicit VoiceHarnessRig(const std::string& relay_url)
      : rest(relay_url, std::nullopt, relay::make_http_client(), keys, runtime) {}
  asio::thread_pool pool{1};
  platform::async::BlockingThreads requests{relay::request_thread_options(0)};
  relay::LinkRuntime runtime = linked(pool, requests);
  platform::nostr::SecretKey keys = *platform::nostr::SecretKey::generate();
  relay::RestClient rest;
};

async::awaitable<void> voice_pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(async::use_nothrow);
}

// Speech requests that hang hold no thread of the harness's pool and none
// waits behind another: every post asks at once, up to the bound, past which
// a post is not spoken. Abandoning ends the speaking tasks at once and tells
// their requests to stop.
TEST(Speakers, HungSpeechHoldsNoHarnessThreadAndPostsDoNotQueue) {
  namespace testing = platform::testing;
  log::Capture capture(log::Level::warn);
  const std::string started = platform::json::dump(Json::array({huddle_event(48100, 1, kA)}));
  testing::ScriptedHttpServer relay_http([&](const testing::ReceivedRequest&) {
    return testing::ScriptedAnswer{testing::http_response(200, {{"Content-Type", "application/json"}}, started)};
  });
  testing::ScriptedHttpServer speech([](const testing::ReceivedRequest&) {
    return testing::ScriptedAnswer{testing::http_response(200, {}, ""), 60s};
  });
  testing::EnvVar url("VORN_TTS_KX_URL", speech.url("/v1/audio/speech"));
  testing::EnvVar token("VORN_TTS_KX_TOKEN", "t");
  VoiceHarnessRig rig(relay_http.url(""));
  const auto& keys = rig.keys;
  const auto& rest = rig.rest;
  vorn::agent_voice::SpeechThreads threads;
  asio::io_context ctx;
  Speakers speakers(ctx.get_executor(), threads, 3);
  const auto pause = voice_pause;
  const auto asked = [&] { return speech.requests().size(); };
  async::block_on(ctx, [&]() -> async::awaitable<void> {
    for (int i = 0; i < 4; ++i) speakers.speak("ws://127.0.0.1:9", keys, rest, kChannel, "post " + std::to_string(i));
    for (int i = 0; i < 200 && asked() < 3; ++i) co_await pause(50ms);
    EXPECT_EQ(asked(), 3U) << "each admitted post asked at once";
    EXPECT_EQ(speakers.speaking(), 3U);
    EXPECT_EQ(threads.running(), 3U);
    // The harness's one pool thread is free for its own work.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await async::run_blocking(rig.pool, [] { return 7; }), 7);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    co_await speakers.abandon();
    EXPECT_EQ(speakers.speaking(), 0U);
    speakers.speak("ws://127.0.0.1:9", keys, rest, kChannel, "after the end");
    EXPECT_EQ(speakers.speaking(), 0U) << "no post is taken once abandoned";
  }());
  // The pool thread that ran the blocking call still lets go of its hold on
  // the context after handing the result back: it is done before the
  // context goes; so does the request thread that read the huddle.
  rig.pool.join();
  rig.requests.stop();
  // The abandoned requests stop at their next check, long before the service's 60 s.
  for (int i = 0; i < 100 && threads.running() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(threads.running(), 0U);
  EXPECT_EQ(asked(), 3U);
  const auto refused = capture.find(
      "agent-voice: could not speak own post (ignored): 3 posts are being spoken already — not speaking this one");
  ASSERT_EQ(refused.size(), 1U) << capture.text();
  EXPECT_EQ(refused[0].field("channel_id"), kChannel.to_string());
}

// Where a post is when the harness stops.
enum class StopAt {
  Lookup,       // the huddle query unanswered
  Speech,       // the speech request unanswered
  Challenge,    // the socket open, no challenge yet
  Slot,         // streaming: the first frame out, the next one's slot to come
  SlotJustDue,  // streaming: the next slot has come, its wake-up not yet taken
  SlotWithStop  // streaming: the next slot comes in the same turn, just after the stop
};

// A post stopped wherever it is: its task ends at once, a joined socket is
// left with its close frame, no more frames go out, and nothing is warned.
// The relay, the speech service and the huddle's socket run on this
// machine; the frames keep to a manual clock, so the stop can come at an
// exact point of the schedule.
TEST(Speakers, AStopEndsThePostWhereverItIs) {
  namespace testing = platform::testing;
  namespace wav = vorn::agent_voice::testing;
  using Steady = std::chrono::steady_clock;
  struct Case {
    const char* name;
    StopAt at;
    std::size_t frames_after = 0;  // may go out after the stop
  };
  const std::vector<Case> cases = {
      {"during the huddle lookup", StopAt::Lookup},
      {"during the speech request", StopAt::Speech},
      {"waiting for the challenge", StopAt::Challenge},
      {"between two frames", StopAt::Slot},
      // The frame whose slot came before the stop was seen may still go.
      {"as a frame's slot comes", StopAt::SlotJustDue, 1},
      {"just before a frame's slot comes", StopAt::SlotWithStop},
  };
  const wav::Bytes file = wav::wav16(1, 48000, wav::voiced(48000, 1, 2.0));
  const std::string speech_body(file.begin(), file.end());
  const std::string started = platform::json::dump(Json::array({huddle_event(48100, 1, kA)}));
  const auto frames_of = [](testing::WsServer& server) {
    std::size_t n = 0;
    for (const std::string& entry : server.log()) n += entry.rfind("binary:", 0) == 0 ? 1 : 0;
    return n;
  };
  const auto logged = [](testing::WsServer& server, const std::string& prefix) {
    const auto log = server.log();
    return std::any_of(log.begin(), log.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture(log::Level::warn);
    testing::ScriptedHttpServer relay_http([&](const testing::ReceivedRequest&) {
      return testing::ScriptedAnswer{testing::http_response(200, {{"Content-Type", "application/json"}}, started),
                                     c.at == StopAt::Lookup ? 60s : 0s};
    });
    testing::ScriptedHttpServer speech([&](const testing::ReceivedRequest&) {
      return testing::ScriptedAnswer{testing::http_response(200, {{"Content-Type", "audio/wav"}}, speech_body),
                                     c.at == StopAt::Speech ? 60s : 0s};
    });
    testing::WsServer huddle;
    if (c.at != StopAt::Challenge) {
      huddle.set_greeting([](const std::string&) {
        return std::vector<std::string>{R"({"type":"challenge","challenge":"c-1"})",
                                        R"({"type":"joined","peer_index":3})"};
      });
    }
    testing::EnvVar url("VORN_TTS_KX_URL", speech.url("/v1/audio/speech"));
    testing::EnvVar token("VORN_TTS_KX_TOKEN", "t");
    VoiceHarnessRig rig(relay_http.url(""));
    const auto& keys = rig.keys;
    const auto& rest = rig.rest;
    vorn::agent_voice::SpeechThreads threads;
    async::ManualClock clock;
    asio::io_context ctx;
    Speakers speakers(ctx.get_executor(), threads, kMaxSpeakers, clock);
    const auto pause = voice_pause;
    const auto reached = [&] {
      switch (c.at) {
        case StopAt::Lookup:
          return !relay_http.requests().empty();
        case StopAt::Speech:
          return !speech.requests().empty();
        case StopAt::Challenge:
          return logged(huddle, "open:/huddle/");
        case StopAt::Slot:
        case StopAt::SlotJustDue:
        case StopAt::SlotWithStop:
          return frames_of(huddle) >= 1;
      }
      return false;
    };
    bool stopped = false;
    std::size_t frames_at_stop = 0;
    async::TaskSet<void> watchdog(ctx.get_executor());
    async::block_on(ctx, [&]() -> async::awaitable<void> {
      speakers.speak(huddle.url(""), keys, rest, kChannel, "The whole report, read out in full.");
      for (int i = 0; i < 400 && !reached(); ++i) co_await pause(25ms);
      EXPECT_TRUE(reached()) << capture.text();
      // A stop that does not end the post would hold the case for the rest
      // of the post: past the bound the frames are let run out.
      watchdog.spawn([](bool& done, async::ManualClock& frames, auto wait) -> async::awaitable<void> {
        const auto until = Steady::now() + 5s;
        while (!done && Steady::now() < until) co_await wait(10ms);
        if (done) co_return;
        ADD_FAILURE() << "the stop did not end the post within 5 s";
        while (!done) {
          frames.advance(vorn::agent_voice::stream::kFramePeriod);
          co_await wait(1ms);
        }
      }(stopped, clock, pause));
      frames_at_stop = frames_of(huddle);
      // In the same turn of the loop as the stop: the stream's wake-up for
      // the slot waits to run when the stop comes, or comes right after it.
      if (c.at == StopAt::SlotJustDue) clock.advance(vorn::agent_voice::stream::kFramePeriod);
      if (c.at == StopAt::SlotWithStop) {
        asio::post(ctx, [&clock] { clock.advance(vorn::agent_voice::stream::kFramePeriod); });
      }
      co_await speakers.abandon();
      stopped = true;
      EXPECT_EQ(speakers.speaking(), 0U);
      co_await watchdog.shutdown();
    }());
    rig.pool.join();
    rig.requests.stop();
    if (c.at == StopAt::Slot || c.at == StopAt::SlotJustDue || c.at == StopAt::SlotWithStop) {
      const auto until = Steady::now() + 5s;
      while (!logged(huddle, "closed") && !logged(huddle, "dropped") && Steady::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_TRUE(logged(huddle, "close-frame")) << "left with a close frame, not dropped";
      EXPECT_LE(frames_of(huddle), frames_at_stop + c.frames_after);
    }
    EXPECT_EQ(capture.find("agent-voice: could not speak own post (ignored): ").size(), 0U) << capture.text();
    for (int i = 0; i < 100 && threads.running() > 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(threads.running(), 0U) << "the speech request was told to stop";
  }
}

}  // namespace
}  // namespace vorn::acp::agent_voice
