// Every way a channel turn ends, against every answer a steer into its
// prompt can get, on the real turn task with an agent played over pipes,
// fed by ingress and settled as the main loop does. Each event's fate is the
// rule's: delivered when the prompt that carried it, or into which its steer
// was injected, was finished; given up with the batch on the owner's
// cancel; otherwise back before the channel's next turn, once, in publish
// order, and never passed by a newer one meanwhile.
#include <atomic>

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/ingress/ingress.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/lib/results.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/lib/test_state.hpp"
#include "vorn-acp/src/pool/test_peer.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;
namespace log = platform::log;
using json::Json;
using namespace std::chrono_literals;

enum class Ending { Finished, Failed, Cancelled, IdleEndTurnInDrain, Crash, Rotate };
enum class SteerAnswer {
  InjectedBefore,  // answered "injected" before the turn ends
  InjectedAfter,   // answered "injected" after the ending began (in the drain, or after the response)
  JsonRpcError,
  StartedNewTurn,
  Queued,
  NoCapacity,  // not handed over: another request held the turn's steering queue
  NeverAnswered,
};
enum class Fate { Delivered, GivenUp, Back };

std::string_view ending_name(Ending e) {
  switch (e) {
    case Ending::Finished:
      return "finished";
    case Ending::Failed:
      return "failed";
    case Ending::Cancelled:
      return "cancelled by the owner";
    case Ending::IdleEndTurnInDrain:
      return "idle time-out, end_turn in the drain";
    case Ending::Crash:
      return "agent crash";
    case Ending::Rotate:
      return "rotate";
  }
  return "";
}

std::string_view answer_name(SteerAnswer a) {
  switch (a) {
    case SteerAnswer::InjectedBefore:
      return "injected before the ending";
    case SteerAnswer::InjectedAfter:
      return "injected after the ending began";
    case SteerAnswer::JsonRpcError:
      return "refused with a JSON-RPC error";
    case SteerAnswer::StartedNewTurn:
      return "answered startedNewTurn";
    case SteerAnswer::Queued:
      return "answered queued";
    case SteerAnswer::NoCapacity:
      return "no available capacity";
    case SteerAnswer::NeverAnswered:
      return "never answered";
  }
  return "";
}

// The rule, written out.
Fate batch_fate(Ending e) {
  switch (e) {
    case Ending::Finished:
    case Ending::IdleEndTurnInDrain:
      return Fate::Delivered;
    case Ending::Cancelled:
      return Fate::GivenUp;
    default:
      return Fate::Back;
  }
}

Fate steer_fate(Ending e, SteerAnswer a) {
  const bool drains = e == Ending::Cancelled || e == Ending::Rotate || e == Ending::IdleEndTurnInDrain;
  if (a == SteerAnswer::InjectedBefore || (a == SteerAnswer::InjectedAfter && drains)) return batch_fate(e);
  return Fate::Back;
}

// A harness of one agent played over pipes, on the manual clock, that takes
// native steers. The first prompt runs until the case ends it; later ones
// are not run (their batch is read off the queue).
struct FateRoad {
  explicit FateRoad(asio::io_context& ctx) : h(ctx, 1) {
    AcpClientOptions options;
    options.clock = &h.clock;
    OwnedAgent agent{peer.client(ctx, options)};
    agent.index = 0;
    agent.agent_name = "codex-acp";
    agent.protocol_generation = 2;
    h.pool.slots[0].emplace(std::move(agent));
    auto context = std::make_shared<PromptContext>(testing::test_key(1));
    context->turn_liveness = 0s;
    context->session.working_directory = "/work";
    context->clock = &h.clock;
    context->idle_timeout = 10s;
    h.state.context = context;
    peer.answer("initialize", Json{{"_meta", {{"steering", {{"supported", true}}}}}});
    peer.answer("session/new", Json{{"sessionId", "s1"}});
    peer.on("session/prompt", [this](const Json& m) -> std::optional<testing::PipePeer::Reply> {
      prompt_id = m["id"].get<std::int64_t>();
      return std::nullopt;
    });
    peer.on("_session/steering", [](const Json&) -> std::optional<testing::PipePeer::Reply> { return std::nullopt; });
  }

  // A response line to request `id`.
  void answer(std::int64_t id, const Json& body) {
    Json line = body;
    line["jsonrpc"] = "2.0";
    line["id"] = id;
    peer.say(json::dump(line));
  }
  void end_prompt(const std::string& stop) { answer(prompt_id.load(), Json{{"result", {{"stopReason", stop}}}}); }

  testing::PipePeer peer;
  testing::TestHarness h;
  Uuid c1 = testing::channel_uuid(1);
  std::atomic<std::int64_t> prompt_id{-1};
};

class TurnFateTest : public testing::TaskTest {
 protected:
  log::Capture logs{log::Level::debug};

  template <class F>
  bool run_until(F done) {
    for (int i = 0; i < 5000 && !done(); ++i) {
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  void follow_up(FateRoad& road, std::size_t n) {
    auto e = testing::event_in(road.c1, n);
    std::string author = e.pubkey;
    auto queued = NormalListenerIngress{std::move(e), road.c1, std::move(author), "mention"}.push(road.h.queue,
                                                                                                  road.h.clock.now());
    std::move(queued).steer_or_interrupt(road.h.state.background, config::MultipleEventHandling::Steer, std::nullopt,
                                         road.h.pool, road.h.queue, acks.first);
    run();
  }
  // The ids of the steers the agent heard for message `n`.
  static std::vector<std::int64_t> steers_for(const FateRoad& road, std::size_t n) {
    std::vector<std::int64_t> ids;
    const std::string needle = "Content: message " + std::to_string(n) + "\n";
    for (const auto& m : road.peer.heard("_session/steering")) {
      if (m["params"]["prompt"][0]["text"].get<std::string>().find(needle) != std::string::npos) {
        ids.push_back(m["id"].get<std::int64_t>());
      }
    }
    return ids;
  }
  void finish_road(FateRoad& road) {
    road.h.pool.tasks.abort_all();
    road.h.state.respawn_tasks.abort_all();
    road.h.state.background.abort_all();
    for (int i = 0; i < 20; ++i) {
      ctx.restart();
      ctx.run_for(std::chrono::milliseconds(5));
    }
  }

  std::pair<SteerAckSender, platform::async::Receiver<SteerAckEvent>> acks =
      platform::async::unbounded<SteerAckEvent>();
};

TEST_F(TurnFateTest, EveryEndingAgainstEverySteerAnswerGivesEachEventItsFate) {
  const Ending endings[] = {Ending::Finished,           Ending::Failed, Ending::Cancelled,
                            Ending::IdleEndTurnInDrain, Ending::Crash,  Ending::Rotate};
  const SteerAnswer answers[] = {SteerAnswer::InjectedBefore, SteerAnswer::InjectedAfter, SteerAnswer::JsonRpcError,
                                 SteerAnswer::StartedNewTurn, SteerAnswer::Queued,        SteerAnswer::NoCapacity,
                                 SteerAnswer::NeverAnswered};
  for (const Ending ending : endings) {
    for (const SteerAnswer answer : answers) {
      SCOPED_TRACE(std::string(ending_name(ending)) + ", the steer " + std::string(answer_name(answer)));
      logs.clear();
      acks = platform::async::unbounded<SteerAckEvent>();
      FateRoad road(ctx);
      ASSERT_TRUE(finish(start(road.h.pool.slots[0]->client.initialize())).has_value());
      road.h.queue.push(QueuedEvent{testing::event_in(road.c1, 0), "mention", road.h.clock.now(), road.c1});
      ASSERT_EQ(dispatch_pending(road.h.state).size(), 1u);
      const std::shared_ptr<CarriedEvents> record = road.h.pool.in_flight_for(road.c1)->carried;
      ASSERT_TRUE(run_until([&] { return road.prompt_id.load() >= 0; })) << logs.text();

      // Message 1 is steered into the running prompt.
      const std::string one = testing::event_in(road.c1, 1).id;
      if (answer == SteerAnswer::NoCapacity) {
        ASSERT_TRUE(road.h.pool.send_steer(road.c1, SteerRequest{{"other"}, platform::async::oneshot<SteerAck>().first})
                        .has_value());
      }
      follow_up(road, 1);
      ASSERT_EQ(record->state_of(one),
                answer == SteerAnswer::NoCapacity ? CarriedState::SteerRefused : CarriedState::SteerSent);
      std::int64_t steer_id = -1;
      if (answer != SteerAnswer::NoCapacity) {
        ASSERT_TRUE(run_until([&] { return !steers_for(road, 1).empty(); })) << logs.text();
        steer_id = steers_for(road, 1).at(0);
      }
      switch (answer) {
        case SteerAnswer::InjectedBefore:
          road.answer(steer_id, Json{{"result", {{"outcome", "injected"}}}});
          break;
        case SteerAnswer::JsonRpcError:
          road.answer(steer_id, Json{{"error", {{"code", -32603}, {"message", "busy"}}}});
          break;
        case SteerAnswer::StartedNewTurn:
          road.answer(steer_id, Json{{"result", {{"outcome", "startedNewTurn"}}}});
          break;
        case SteerAnswer::Queued:
          road.answer(steer_id, Json{{"result", {{"outcome", "queued"}}}});
          break;
        default:
          break;
      }
      const bool refused = answer == SteerAnswer::JsonRpcError || answer == SteerAnswer::StartedNewTurn ||
                           answer == SteerAnswer::Queued || answer == SteerAnswer::NoCapacity;
      if (answer == SteerAnswer::InjectedBefore) {
        ASSERT_TRUE(run_until([&] { return record->state_of(one) == CarriedState::SteerInjected; })) << logs.text();
      } else if (refused) {
        ASSERT_TRUE(run_until([&] { return record->state_of(one) == CarriedState::SteerRefused; })) << logs.text();
      }

      // Message 2 comes while message 1 is not in the prompt: it is not
      // steered past it.
      const bool second = answer != SteerAnswer::InjectedBefore;
      if (second) {
        follow_up(road, 2);
        EXPECT_TRUE(steers_for(road, 2).empty());
        EXPECT_EQ(road.h.queue.queued_len(road.c1), 1u);
      }

      // The ending; a steer "injected after" is answered as it begins.
      const auto injected_after = [&] {
        if (answer == SteerAnswer::InjectedAfter) road.answer(steer_id, Json{{"result", {{"outcome", "injected"}}}});
      };
      const auto drain_with = [&](std::string stop) {
        road.peer.on_notification("session/cancel", [&road, injected_after, stop](const Json&) {
          injected_after();
          road.end_prompt(stop);
        });
      };
      switch (ending) {
        case Ending::Finished:
          road.end_prompt("end_turn");
          injected_after();
          break;
        case Ending::Failed:
          road.answer(road.prompt_id.load(), Json{{"error", {{"code", -32000}, {"message", "overloaded"}}}});
          injected_after();
          break;
        case Ending::Cancelled:
        case Ending::Rotate:
          drain_with("cancelled");
          ASSERT_TRUE(signal_in_flight_task(
              road.h.pool, road.c1,
              ControlSignal{ending == Ending::Cancelled ? ControlSignal::Kind::Cancel : ControlSignal::Kind::Rotate}));
          break;
        case Ending::IdleEndTurnInDrain:
          drain_with("end_turn");
          ASSERT_TRUE(run_until([&] {
            if (!road.peer.heard("session/cancel").empty()) return true;
            road.h.clock.advance(1s);
            return false;
          })) << logs.text();
          break;
        case Ending::Crash:
          road.peer.hang_up();
          break;
      }
      std::optional<PromptResult> result;
      ASSERT_TRUE(run_until([&] {
        if (auto r = road.h.pool.result_rx_try_recv()) result.emplace(std::move(*r));
        return result.has_value();
      })) << logs.text();
      (void)handle_prompt_result(road.h.state, std::move(*result));
      road.h.state.respawn_tasks.abort_all();

      // What the channel's next turn would get: everything that came back,
      // in publish order.
      std::vector<std::string> expected;
      const Fate fates[] = {batch_fate(ending), steer_fate(ending, answer), Fate::Back};
      for (std::size_t n = 0; n < (second ? 3u : 2u); ++n) {
        if (fates[n] == Fate::Back) expected.push_back("message " + std::to_string(n));
      }
      road.h.clock.advance(400s);  // past any back-off
      std::vector<std::string> next;
      if (auto again = road.h.queue.flush_next()) {
        for (const auto& e : again->cancelled_events) next.push_back(e.event.content);
        for (const auto& e : again->events) next.push_back(e.event.content);
        road.h.queue.mark_complete(road.c1);
      }
      EXPECT_EQ(next, expected) << logs.text();
      EXPECT_FALSE(road.h.queue.flush_next());
      // A delivered steer was injected into the prompt the agent finished.
      if (fates[1] == Fate::Delivered) EXPECT_EQ(steers_for(road, 1).size(), 1u);
      finish_road(road);
    }
  }
}

}  // namespace
}  // namespace vorn::acp
