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
  asio::thread_pool harness_pool(1);
  platform::async::BlockingThreads requests(relay::request_thread_options(0));
  relay::LinkRuntime runtime;
  runtime.pool = &harness_pool;
  runtime.requests = &requests;
  const auto keys = *platform::nostr::SecretKey::generate();
  const relay::RestClient rest(relay_http.url(""), std::nullopt, relay::make_http_client(), keys, runtime);
  vorn::agent_voice::SpeechThreads threads;
  asio::io_context ctx;
  Speakers speakers(ctx.get_executor(), threads, 3);
  const auto pause = [](std::chrono::milliseconds d) -> async::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(async::use_nothrow);
  };
  const auto asked = [&] { return speech.requests().size(); };
  async::block_on(ctx, [&]() -> async::awaitable<void> {
    for (int i = 0; i < 4; ++i) speakers.speak("ws://127.0.0.1:9", keys, rest, kChannel, "post " + std::to_string(i));
    for (int i = 0; i < 200 && asked() < 3; ++i) co_await pause(50ms);
    EXPECT_EQ(asked(), 3U) << "each admitted post asked at once";
    EXPECT_EQ(speakers.speaking(), 3U);
    EXPECT_EQ(threads.running(), 3U);
    // The harness's one pool thread is free for its own work.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await async::run_blocking(harness_pool, [] { return 7; }), 7);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    co_await speakers.abandon();
    EXPECT_EQ(speakers.speaking(), 0U);
    speakers.speak("ws://127.0.0.1:9", keys, rest, kChannel, "after the end");
    EXPECT_EQ(speakers.speaking(), 0U) << "no post is taken once abandoned";
  }());
  // The pool thread that ran the blocking call still lets go of its hold on
  // the context after handing the result back: it is done before the
  // context goes; so does the request thread that read the huddle.
  harness_pool.join();
  requests.stop();
  // The abandoned requests stop at their next check, long before the service's 60 s.
  for (int i = 0; i < 100 && threads.running() > 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(threads.running(), 0U);
  EXPECT_EQ(asked(), 3U);
  const auto refused = capture.find(
      "agent-voice: could not speak own post (ignored): 3 posts are being spoken already — not speaking this one");
  ASSERT_EQ(refused.size(), 1U) << capture.text();
  EXPECT_EQ(refused[0].field("channel_id"), kChannel.to_string());
}

}  // namespace
}  // namespace vorn::acp::agent_voice
