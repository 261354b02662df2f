/*
 * Drives the context reads against a scripted relay and a test clock, so time-outs and retry
 * pauses pass only when a test advances the time. A test scripts the replies, starts a coroutine,
 * moves the clock and then checks the result, the requests the relay recorded and the captured log
 * records. Scripted replies are used up in request order, so their order in a test follows the
 * order of the reads. Counting requests is how the tests show that a read was skipped, repeated or
 * served from the cache.
 */
#include "vorn-acp/src/pool/context_fetch.hpp"

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "vorn-acp/src/relay/test_relay_http.hpp"

namespace vorn::acp {
namespace {

using namespace std::chrono_literals;
using platform::json::Json;
using testing::hex_id;
using testing::ScriptedRelay;

const std::string kChannelText = "5a1c0de0-0000-4000-8000-00000000c0de";
const auto kChannel = *Uuid::parse(kChannelText);

// Builds an answer holding one event with a name tag. An empty type_tag adds no further tag, which
// the cases below expect to be an ordinary channel, while "hidden" makes it a DM.
Json metadata(std::string name, std::string type_tag) {
  Json tags = Json::array({Json::array({"name", name})});
  if (!type_tag.empty()) tags.push_back(Json::array({type_tag}));
  return Json::array({Json{{"tags", tags}}});
}

// The author's number is offset by 500, so reply 12 has id hex_id(12) and author hex_id(512), and
// ids are not mistaken for authors.
Json reply(int n, std::uint64_t at) {
  return Json{{"id", hex_id(n)}, {"pubkey", hex_id(500 + n)}, {"created_at", at}, {"content", "r"}};
}

// A batch with a single event, which is therefore also the last one, whose tags choose between
// thread and direct messages.
FlushBatch batch_of(std::vector<platform::nostr::Tag> tags, std::string author = hex_id(77)) {
  platform::nostr::Event e;
  e.id = hex_id(900);
  e.pubkey = std::move(author);
  e.tags = std::move(tags);
  return FlushBatch{{BatchEvent{e, "", {}}}, {}, kChannel, std::nullopt};
}

class ContextFetchTest : public platform::async::testing::AsyncTest {
 protected:
  ScriptedRelay relay;
  platform::log::Capture capture;
  std::optional<RelayHttp> http;
  void SetUp() override {
    // The relay gets the clock before http() is called, so the handle made from it runs on the
    // test's time.
    relay.clock = &clock;
    http = relay.http();
  }
};

TEST_F(ContextFetchTest, TheResolverServesItsCacheAndRemembersOnlySuccesses) {
  const auto seeded = *Uuid::parse("00000000-0000-4000-8000-000000000001");
  ChannelInfoResolver resolver({{seeded, PromptChannelInfo{"seed", "stream", std::nullopt}}}, *http);
  auto hit = start(resolver.resolve(seeded));
  // Ready without advancing the clock, because a cache hit involves no wait.
  EXPECT_EQ(hit->get()->name, "seed");
  EXPECT_TRUE(relay.queries.empty());

  // A channel without metadata: two attempts 500 ms apart, nothing kept.
  relay.query_script = {ScriptedRelay::Reply::silence(), ScriptedRelay::Reply::error("down")};
  auto missing = start(resolver.resolve(kChannel));
  // The silent first reply uses up the whole 3-second limit. The second request waits for the 500
  // ms pause, so only one has been sent by now.
  advance(3s);
  EXPECT_EQ(relay.queries.size(), 1u);
  // The scripted error answers at once, so the resolve ends 3.5 seconds after it began.
  advance(500ms);
  ASSERT_TRUE(missing->done());
  EXPECT_EQ(missing->get(), std::nullopt);
  EXPECT_EQ(relay.queries.size(), 2u);
  EXPECT_EQ(relay.queries[0], Json::parse(R"([{"#d":[")" + kChannelText + R"("],"kinds":[39000]}])"));
  EXPECT_EQ(capture.find("channel info fetch timed out — will retry").size(), 1u);
  EXPECT_EQ(capture.find("channel info fetch failed: HTTP error: down — will retry").size(), 1u);
  EXPECT_EQ(resolver.cached(kChannel), std::nullopt);

  // The next resolve asks again, and keeps what it found for every copy.
  relay.query_script = {ScriptedRelay::Reply::json(metadata("dev", ""))};
  auto found = start(resolver.resolve(kChannel));
  EXPECT_EQ(found->get()->name, "dev");
  const ChannelInfoResolver copy = resolver;
  auto again = start(copy.resolve(kChannel));
  EXPECT_EQ(again->get()->name, "dev");
  // Two failed attempts and one success make three; the copy's resolve came from the shared cache
  // and added none.
  EXPECT_EQ(relay.queries.size(), 3u);
}

TEST_F(ContextFetchTest, ANewSessionReadsDetailsHuddleAndCanvasAsTheChannelCalls) {
  const auto owner = core::testing::owner_key().public_key();
  struct Case {
    std::string name;
    Json details;  // the metadata answer
    bool canvas_held;
    bool is_dm;
    std::optional<std::string> channel_name;
    std::size_t queries;  // details (1 or 2 attempts), huddle, canvas
  };
  // Queries add up as details + huddle + canvas: "stream" is 1+1+1 and "canvas already held"
  // 1+1+0. "No metadata" is 2+1+0, since an empty answer is retried and absent details count as a
  // DM, which has no canvas read.
  const std::vector<Case> cases = {
      {"stream", metadata("dev", ""), false, false, "dev", 3},
      {"canvas already held", metadata("dev", ""), true, false, "dev", 2},
      {"direct messages", metadata("dm-with-ada", "hidden"), false, true, std::nullopt, 2},
      {"unnamed", metadata("unknown", "private"), false, false, std::nullopt, 3},
      {"no metadata", Json::array(), false, true, std::nullopt, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay.queries.clear();
    relay.query_answerer = [&](const Json& filters) {
      // The details read is told apart by its kind, 39000; the huddle and canvas reads get an
      // empty list, which is an answer and not a failure.
      return filters[0]["kinds"][0] == 39000 ? c.details : Json::array();
    };
    ChannelInfoResolver resolver({}, *http);
    auto ctx = start(resolve_new_session_channel_context(resolver, *http, kChannel, owner, c.canvas_held));
    // One second covers the 500 ms pause before the second attempt in the "no metadata" case.
    advance(1s);
    ASSERT_TRUE(ctx->done());
    EXPECT_EQ(ctx->get().is_dm, c.is_dm);
    EXPECT_EQ(ctx->get().channel_name, c.channel_name);
    EXPECT_EQ(relay.queries.size(), c.queries);
  }
  // The answerer refers to the loop's c, which no longer exists after the loop.
  relay.query_answerer = nullptr;
}

// The huddle instructions and the canvas do not wait for each other: a
// relay that never answers the first costs the new session one time limit,
// not two.
TEST_F(ContextFetchTest, ANewSessionAsksForHuddleAndCanvasAtOnce) {
  const auto owner = core::testing::owner_key().public_key();
  // Used in request order: the details, then silence for the huddle read, then an empty list for
  // the canvas.
  relay.query_script = {ScriptedRelay::Reply::json(metadata("dev", "")), ScriptedRelay::Reply::silence(),
                        ScriptedRelay::Reply::json(Json::array())};
  ChannelInfoResolver resolver({}, *http);
  auto ctx = start(resolve_new_session_channel_context(resolver, *http, kChannel, owner, false));
  EXPECT_EQ(relay.queries.size(), 3u) << "both reads are out before any time passes";
  // One limit is enough to finish; reads made one after the other would only have sent the canvas
  // request at this point.
  advance(3s);
  ASSERT_TRUE(ctx->done());
  EXPECT_EQ(ctx->get().channel_name, "dev");
  EXPECT_EQ(ctx->get().huddle_instructions, std::nullopt);
  EXPECT_EQ(capture.find("huddle instructions query timed out").size(), 1u);
}

TEST_F(ContextFetchTest, AThreadReplyGetsItsThreadAndTheRelaysCount) {
  const auto root = hex_id(1);
  // The "e" tag marked "root" selects the thread path, which works without channel details, so the
  // calls below pass none.
  auto batch = batch_of({{"e", root, "", "root"}, {"h", kChannelText}});
  // Three replies against a limit of 2: two messages are kept, the total is 3 and the context
  // counts as truncated, which triggers the count request.
  relay.query_script = {ScriptedRelay::Reply::json(Json::array({reply(12, 30), reply(11, 20), reply(10, 10)}))};
  relay.count_script = {ScriptedRelay::Reply::json(Json{{"count", 40}})};
  auto context = start(fetch_conversation_context(*http, batch, std::nullopt, 2));
  ASSERT_TRUE(context->done());
  ASSERT_TRUE(context->get());
  EXPECT_EQ(context->get()->messages.size(), 2u);
  // The larger of 3 and 40; the root is not among the replies, so nothing is added to the count.
  EXPECT_EQ(context->get()->total, 40u);
  ASSERT_EQ(relay.queries.size(), 1u);
  EXPECT_EQ(relay.queries[0].size(), 3u);  // one request, three filters
  ASSERT_EQ(relay.counts.size(), 1u);
  // A limit of 0 asks for the number alone, without any events.
  EXPECT_EQ(relay.counts[0][0]["limit"], 0);
  EXPECT_EQ(relay.counts[0][0]["#e"], Json::array({root}));

  // A count below what was seen leaves the total; a failed count is noted.
  relay.query_script = {ScriptedRelay::Reply::json(Json::array({reply(12, 30), reply(11, 20), reply(10, 10)}))};
  relay.count_script = {ScriptedRelay::Reply::json(Json{{"count", 1}})};
  context = start(fetch_conversation_context(*http, batch, std::nullopt, 2));
  EXPECT_EQ(context->get()->total, 3u);
  relay.query_script = {ScriptedRelay::Reply::json(Json::array({reply(12, 30), reply(11, 20), reply(10, 10)}))};
  relay.count_script = {ScriptedRelay::Reply::silence()};
  context = start(fetch_conversation_context(*http, batch, std::nullopt, 2));
  // The count has its own limit of 500 ms and is not retried, so this one step ends the fetch.
  advance(500ms);
  EXPECT_EQ(context->get()->total, 3u);
  EXPECT_EQ(capture.find("thread context count timed out; using sentinel minimum").size(), 1u);

  // Not truncated: no count.
  relay.counts.clear();
  // One reply fits within the limit of 2, so the total is already exact.
  relay.query_script = {ScriptedRelay::Reply::json(Json::array({reply(12, 30)}))};
  context = start(fetch_conversation_context(*http, batch, std::nullopt, 2));
  EXPECT_EQ(context->get()->total, 1u);
  EXPECT_TRUE(relay.counts.empty());
}

TEST_F(ContextFetchTest, DirectMessagesNeedDetailsThatSayDm) {
  // There is no "e" tag, so the batch has no thread and the channel's details decide.
  const auto plain = batch_of({{"h", kChannelText}});
  relay.query_script = {ScriptedRelay::Reply::json(Json::array({reply(3, 30), reply(2, 20)}))};
  auto dm = start(fetch_conversation_context(*http, plain, PromptChannelInfo{"x", "dm", std::nullopt}, 5));
  ASSERT_TRUE(dm->get());
  EXPECT_EQ(dm->get()->kind, ConversationContext::Kind::Conversation);
  EXPECT_EQ(relay.queries[0], Json::parse(R"([{"#h":[")" + kChannelText + R"("],"kinds":[9,40002],"limit":5}])"));

  // Cleared so that the empty check further down covers just the three refused cases: absent
  // details, a stream channel and a limit of 0.
  relay.queries.clear();
  for (auto info : {std::optional<PromptChannelInfo>{}, std::optional<PromptChannelInfo>{{"x", "stream", {}}}}) {
    auto none = start(fetch_conversation_context(*http, plain, info, 5));
    EXPECT_EQ(none->get(), std::nullopt);
  }
  auto off = start(fetch_conversation_context(*http, plain, PromptChannelInfo{"x", "dm", std::nullopt}, 0));
  EXPECT_EQ(off->get(), std::nullopt);
  EXPECT_TRUE(relay.queries.empty());

  // Both attempts failing: no context, the turn goes on.
  relay.query_script = {ScriptedRelay::Reply::error("a"), ScriptedRelay::Reply::silence()};
  auto failed = start(fetch_conversation_context(*http, plain, PromptChannelInfo{"x", "dm", std::nullopt}, 5));
  // The error arrives at once, so the first step covers the pause. The second attempt starts only
  // then, and its silence takes the full 3 seconds of the next step.
  advance(500ms);
  advance(3s);
  ASSERT_TRUE(failed->done());
  EXPECT_EQ(failed->get(), std::nullopt);
  EXPECT_EQ(capture.find("DM context fetch failed: HTTP error: a — will retry").size(), 1u);
  EXPECT_EQ(capture.find("DM context fetch timed out — will retry").size(), 1u);
}

TEST_F(ContextFetchTest, ProfilesAreLookedUpOnceForEveryKeyInvolved) {
  const auto author = core::testing::agent_key().public_key().to_hex();
  const auto mentioned = core::testing::owner_key().public_key().to_hex();
  // The second mention is a key that PublicKey::from_hex is expected to reject, so it has to be
  // missing from the request.
  auto batch = batch_of({{"p", mentioned}, {"p", core::testing::off_curve_hex()}}, author);
  relay.query_script = {
      ScriptedRelay::Reply::json(Json::array({Json{{"pubkey", author}, {"content", R"({"name":"A"})"}}}))};
  auto profiles = start(fetch_prompt_profiles(*http, batch, std::nullopt));
  ASSERT_TRUE(profiles->get());
  EXPECT_EQ(profiles->get()->at(author).name, "A");
  ASSERT_EQ(relay.queries.size(), 1u);
  // The request lists its authors in sorted order, so the expected list is sorted before the
  // comparison.
  std::vector<std::string> expected{author, mentioned};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(relay.queries[0][0]["authors"], Json(expected));  // the off-curve key is not asked for
  EXPECT_EQ(relay.queries[0][0]["kinds"], Json::array({0}));

  relay.queries.clear();
  // The author "unknown" does not parse as a key and there are no mentions, so no key is left and
  // no request goes out.
  auto none = start(fetch_prompt_profiles(*http, batch_of({}, "unknown"), std::nullopt));
  EXPECT_EQ(none->get(), std::nullopt);
  EXPECT_TRUE(relay.queries.empty());
}

}  // namespace
}  // namespace vorn::acp
