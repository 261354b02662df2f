/*
 * Checks how one event is matched against an ordered list of subscription rules, and the limits
 * set on filter evaluation. The fixture owns a thread pool and a set of permits and hands both,
 * with the test clock, to the matcher through one runtime struct. Tests starve an evaluation by
 * pointing that struct at a semaphore without permits or at a blocked pool. Two kinds of time are
 * in play: the limits run on the test clock, which is moved by hand, while pool jobs need real
 * time to finish.
 */
#include "vorn-acp/src/filter/filter.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"
#include "platform/log/log.hpp"

namespace vorn::acp::filter {
namespace {

namespace async = platform::async;
namespace expr = platform::expr;
namespace log = platform::log;
using platform::nostr::Event;
using platform::uuid::Uuid;

// kOwn goes to the matcher as the agent's key and kOther writes the events, so no test event comes
// from the agent itself.
const std::string kOwn(64, 'a');
const std::string kOther(64, 'b');
const Uuid kChannel = *Uuid::parse("0b1c2d3e-4f50-4617-8293-a4b5c6d7e8f9");
const Uuid kElsewhere = *Uuid::parse("11111111-2222-4333-8444-555555555555");

Event event_of(std::uint32_t kind, std::string content = "hello", std::vector<platform::nostr::Tag> tags = {}) {
  Event e;
  e.id = std::string(64, '1');
  e.pubkey = kOther;
  e.created_at = 1700000000;
  e.kind = kind;
  e.content = std::move(content);
  e.tags = std::move(tags);
  return e;
}

// The rule keeps the filter text beside its compiled form. A text that does not compile fails the
// test but still yields a rule, with the text and no compiled form.
SubscriptionRule rule_of(std::string name, std::optional<std::string> filter = std::nullopt) {
  SubscriptionRule r;
  r.name = std::move(name);
  if (filter) {
    auto compiled = expr::Expression::compile(*filter);
    EXPECT_TRUE(compiled) << *filter;
    if (compiled) r.compiled = std::make_shared<const expr::Expression>(std::move(*compiled));
    // Moved last, because the compilation and its failure message read the text.
    r.filter = std::move(filter);
  }
  return r;
}

class MatchEvent : public async::testing::AsyncTest {
 protected:
  asio::thread_pool pool{2};
  async::Semaphore permits{kMaxConcurrentEvals};
  EvalRuntime runtime{&pool, &clock, &permits};

  // Members are destroyed in reverse order, so the permits would go before the pool's own
  // destructor joined its threads. Joining here lets jobs finish while the permits they give back
  // still exist.
  ~MatchEvent() override { pool.join(); }

  // Runs a match to its end; pool jobs finish on their own threads, so the
  // test's executor is polled until the result is in. The bound is in real
  // time, not in polls: on a loaded machine a pool thread may not run for a
  // while, and a match left running would outlive the rules it reads.
  std::optional<RuleMatch> match(const Event& e, const std::vector<SubscriptionRule>& rules,
                                 const Uuid& channel = kChannel) {
    auto out = start(match_event(e, rules, kOwn, channel, runtime));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out->done() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      run();
    }
    EXPECT_TRUE(out->done());
    // A match that never ended also yields nothing, which several tests expect as a result. The
    // check above keeps the two apart.
    return out->done() ? out->get() : std::nullopt;
  }
};

TEST_F(MatchEvent, FirstAdmittingRuleWins) {
  auto tagged = rule_of("tagged");
  tagged.prompt_tag = "deploys";
  auto empty_tag = rule_of("empty-tag");
  empty_tag.prompt_tag = "";
  auto only_9 = rule_of("only-9");
  only_9.kinds = {9};
  auto mention = rule_of("mention");
  mention.require_mention = true;
  auto upper = rule_of("upper");
  upper.channels = ChannelScope::list({"0B1C2D3E-4F50-4617-8293-A4B5C6D7E8F9"});
  auto listed = rule_of("listed");
  listed.channels = ChannelScope::list({kChannel.to_string()});
  auto no = rule_of("no", "kind == 1");
  auto yes = rule_of("yes", "kind == 7 && str_contains(content, \"ship\")");

  struct Case {
    const char* what;
    Event event;
    std::vector<SubscriptionRule> rules;
    // The number in a RuleMatch is the rule's index in the list. With kind 7 and "ship it", rule 0
    // wants kind 1 and is false, rule 1 holds, and the match is {"yes", 1}.
    std::optional<RuleMatch> want;
    Uuid channel = kChannel;
  };
  const Case cases[] = {
      {"two match: the first, by its name", event_of(9), {rule_of("a"), rule_of("b")}, RuleMatch{"a", 0}},
      {"the prompt tag stands in for the name", event_of(9), {tagged}, RuleMatch{"deploys", 0}},
      {"an empty prompt tag is kept", event_of(9), {empty_tag}, RuleMatch{"", 0}},
      {"kinds [9] pass over a reaction", event_of(7), {only_9, rule_of("any")}, RuleMatch{"any", 1}},
      {"a mention of another key is no mention", event_of(9, "x", {{"p", kOther}, {"e", kOwn}}), {mention}, {}},
      {"a mention as the first value", event_of(9, "x", {{"p", kOwn, "wss://r"}}), {mention}, RuleMatch{"mention", 0}},
      {"a list entry in capitals is not the channel", event_of(9), {upper}, {}},
      {"a list entry in canonical form is", event_of(9), {upper, listed}, RuleMatch{"listed", 1}},
      {"another channel", event_of(9), {listed}, {}, kElsewhere},
      {"a false filter passes to the next rule", event_of(7, "ship it"), {no, yes}, RuleMatch{"yes", 1}},
      {"no rules", event_of(9), {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.event, c.rules, c.channel), c.want) << c.what;
}

TEST_F(MatchEvent, AFilterWithoutAVerdictRejectsTheEventForEveryRule) {
  log::Capture cap;
  // A number is no verdict; the rule after it would have admitted the event.
  auto rules = std::vector{rule_of("length", "str_len(content)"), rule_of("any")};
  EXPECT_EQ(match(event_of(9), rules), std::nullopt);
  auto recs = cap.find("filter expression error; failing closed (no match for any rule)");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, log::Level::warn);
  EXPECT_NE(cap.text().find("rule=length"), std::string::npos) << cap.text();
  // An evaluation error is not a timeout and does not bring the rule closer to being disabled.
  EXPECT_EQ(rules[0].timeouts->load(), 0u);

  // A filter without its compiled form is compiled for the evaluation.
  auto uncompiled = rule_of("uncompiled");
  uncompiled.filter = "str_len(content) == 4";
  // The content is one character in four UTF-8 bytes, so a match with 4 shows that str_len counts
  // bytes, not characters.
  EXPECT_EQ(match(event_of(9, "\xF0\x9F\x9A\x80"), {uncompiled}), (RuleMatch{"uncompiled", 0}));
}

TEST_F(MatchEvent, FiveTimeoutsDisableTheRule) {
  log::Capture cap;
  // No permit to be had: every evaluation times out after 100 ms.
  async::Semaphore none(0);
  runtime.permits = &none;
  auto rules = std::vector{rule_of("slow", "kind == 9"), rule_of("any")};
  // The match refers to the event while it waits: the event outlives it.
  const Event event = event_of(9);
  for (int i = 1; i <= 5; ++i) {
    auto out = start(match_event(event, rules, kOwn, kChannel, runtime));
    // 99 ms leave the match pending and one more ends it, which pins the limit at exactly 100 ms.
    advance(std::chrono::milliseconds(99));
    EXPECT_FALSE(out->done());
    advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(out->done());
    EXPECT_EQ(out->get(), std::nullopt);
    EXPECT_EQ(rules[0].timeouts->load(), static_cast<std::uint32_t>(i));
  }
  // The fifth evaluation is still reported as a timeout. Disabling shows from the sixth match on.
  EXPECT_EQ(cap.find("filter expression timed out; failing closed (no match for any rule)").size(), 5u);
  EXPECT_NE(cap.text().find("consecutive_timeouts=5"), std::string::npos) << cap.text();

  // From now on: rejected at once, without evaluation, even with permits.
  runtime.permits = &permits;
  EXPECT_EQ(match(event_of(9), rules), std::nullopt);
  auto disabled =
      cap.find("filter rule disabled after too many consecutive timeouts; failing closed (no match for any rule)");
  ASSERT_EQ(disabled.size(), 1u);
  EXPECT_EQ(disabled[0].level, log::Level::error);
  // The count stays at five: a disabled rule is no longer evaluated, so it neither times out again
  // nor gets a verdict that would reset it.
  EXPECT_EQ(rules[0].timeouts->load(), 5u);
}

TEST_F(MatchEvent, AVerdictResetsTheTimeoutCount) {
  auto rules = std::vector{rule_of("f", "kind == 1"), rule_of("any")};
  rules[0].timeouts->store(3);
  // False is a verdict too. Kind 9 fails "kind == 1", the next rule admits the event, and the
  // count drops from 3 to 0.
  EXPECT_EQ(match(event_of(9), rules), (RuleMatch{"any", 1}));
  EXPECT_EQ(rules[0].timeouts->load(), 0u);
}

TEST_F(MatchEvent, AnEvaluationThatRunsTooLongTimesOutAndKeepsItsPermit) {
  // One pool thread, held: the evaluation waits behind it past its limit.
  asio::thread_pool busy(1);
  std::promise<void> release;
  auto held = release.get_future().share();
  asio::post(busy, [held] { held.wait(); });
  runtime.pool = &busy;
  auto rules = std::vector{rule_of("f", "kind == 9")};
  const Event event = event_of(9);
  auto out = start(match_event(event, rules, kOwn, kChannel, runtime));
  advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(out->done());
  EXPECT_EQ(out->get(), std::nullopt);
  EXPECT_EQ(rules[0].timeouts->load(), 1u);
  // The match has given up, but its job is still queued and holds the permit. Permits thus count
  // work left on the pool, not matches being waited for.
  EXPECT_EQ(permits.available(), kMaxConcurrentEvals - 1);
  release.set_value();
  // The join returns once the late evaluation has run as well, so the permit must be back by then.
  busy.join();
  EXPECT_EQ(permits.available(), kMaxConcurrentEvals);
}

TEST_F(MatchEvent, AnOverlongFilterIsNotEvaluated) {
  // "kind == 9" is 9 bytes long, and 9 + 4096 - 8 = 4097, one byte over the limit. The padding is
  // blank, so length is the one thing wrong with it.
  const std::string text = "kind == 9" + std::string(kMaxFilterBytes - 8, ' ');
  auto out = start(evaluate_filter(text, nullptr, FilterContext::from_event(event_of(9), kChannel), runtime));
  // Done without a poll or a clock step: the length is checked before any work goes to the pool.
  ASSERT_TRUE(out->done());
  ASSERT_FALSE(out->get());
  EXPECT_EQ(out->get().error().message(), "expression too long (4097 bytes, max 4096)");
}

}  // namespace
}  // namespace vorn::acp::filter
