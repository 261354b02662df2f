// Owner control frames: admission (signature, owner, freshness, replay),
// the cancel and model-switch commands against the pool's turn records and
// idle agents, and the announcement events published for the owner.
#include "vorn-acp/src/lib/owner_control.hpp"

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/lib/test_state.hpp"
#include "vorn-core/observer.hpp"

namespace vorn::acp {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace nostr = platform::nostr;
using json::Json;
using testing::channel_uuid;
using testing::test_key;

// Start of the manual clock and default creation time of a test frame, so a frame is exactly on
// time unless a test says otherwise.
constexpr std::int64_t kNow = 1'700'000'000;

// Wires an OwnerControl to a manual clock, a two-agent pool, an in-process observer and a command
// channel whose receiving end the test holds. Tests build a frame, pass it to handle() and then
// look at the replies, the captured logs, the pool or the queued relay commands.
class OwnerControlTest : public testing::TaskTest {
 protected:
  nostr::SecretKey agent_key = test_key(1);
  nostr::SecretKey owner_key = test_key(2);
  platform::time::ManualClock wall{{kNow, 0}};
  // Holds a single command, and the test keeps the receiver, so it can read what would go to the
  // relay and close the link by dropping that receiver.
  std::pair<relay::CommandSender, async::Receiver<relay::RelayCommand>> commands =
      async::bounded<relay::RelayCommand>(1);
  // Members are initialised in the order of declaration, so the keys, the clock and the command
  // channel must stay above this one, which uses them in its constructor.
  OwnerControl control{ctx.get_executor(), agent_key, owner_key.public_key().to_hex(),
                       relay::RelayEventPublisher(commands.first), wall};
  testing::TestHarness h{ctx, 2};
  std::optional<ObserverHandle> observer = ObserverHandle::in_process();
  Uuid c1 = channel_uuid(1);

  // Builds a frame as the owner would send it: the payload is encrypted to the agent's key and the
  // event signed by the sender. Passing another signer changes both the encryption key and the
  // signature, which gives a well-formed frame from the wrong sender.
  nostr::Event frame(const Json& payload, std::int64_t created_at = kNow, const nostr::SecretKey* signer = nullptr) {
    const nostr::SecretKey& by = signer ? *signer : owner_key;
    nostr::UnsignedEvent e;
    e.kind = 24200;
    e.tags = {{"p", agent_key.public_key().to_hex()}};
    e.content = *core::encrypt_observer_payload(by, agent_key.public_key(), payload);
    return *nostr::sign(e, by, created_at);
  }
  void handle(const nostr::Event& e) {
    control.handle_relay_observer_control_event(e, h.pool, observer);
    // Runs the context after the call, because announcements are published by a spawned task that
    // would otherwise not have made progress when the test looks at the result.
    run();
  }
  // Collects the control results emitted since the test began, oldest first. The list is not reset
  // between frames, so later checks index into or count the whole history.
  std::vector<std::string> replies() {
    std::vector<std::string> out;
    for (auto& f : observer->snapshot()) {
      if (f.kind == "control_result") out.push_back(json::dump(*f.payload));
    }
    return out;
  }
  Json cancel_for(const Uuid& c) { return Json{{"type", "cancel_turn"}, {"channelId", c.to_string()}}; }
  // A turn in flight in the channel, with its control receiver.
  async::OneShotReceiver<ControlSignal> turn_in(const Uuid& c) {
    auto [tx, rx] = async::oneshot<ControlSignal>();
    TaskMeta meta;
    meta.channel = c;
    meta.control_tx = std::move(tx);
    // The key is derived from the current size, so it stays unique as long as turns are added and
    // not removed one by one.
    h.pool.in_flight.emplace(h.pool.in_flight.size() + 1, std::move(meta));
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }
};

// Sends one frame for each refusal in the order in which the checks run, then frames at both edges
// of the window. The turn in flight shows whether a refused frame had any effect.
TEST_F(OwnerControlTest, FramesAreCheckedBeforeTheyAct) {
  auto rx = turn_in(c1);
  log::Capture logs;

  auto tampered = frame(cancel_for(c1));
  // Changed after signing, so the signature no longer matches the content.
  tampered.content += "x";
  handle(tampered);
  EXPECT_EQ(logs.find("observer control frame failed signature verification").size(), 1u);

  // The agent's own key gives a valid signature, so the frame gets past the first check and is
  // stopped by the owner comparison.
  const auto agent_self = test_key(1);
  handle(frame(cancel_for(c1), kNow, &agent_self));
  EXPECT_EQ(logs.find("observer control frame from non-owner — dropping").size(), 1u);

  // One second past the window on either side: a gap of 301 against a limit of 300.
  handle(frame(cancel_for(c1), kNow - 301));
  handle(frame(cancel_for(c1), kNow + 301));
  EXPECT_EQ(logs.find("observer control frame outside freshness window — dropping").size(), 2u);
  EXPECT_TRUE(replies().empty());
  // Empty means that no signal was sent and the sender still exists, so the turn was left
  // untouched by the four refused frames.
  EXPECT_EQ(rx.try_recv().error().kind, async::RecvError::Empty);

  // 300 s either way is fresh.
  handle(frame(Json{{"type", "nothing-known"}}, kNow - 300));
  EXPECT_EQ(logs.find("ignoring unknown observer control frame").size(), 1u);
  // The one cancel that is admitted; it reaches the same turn that the refused ones did not, and
  // gives the first reply of the test.
  handle(frame(cancel_for(c1), kNow + 300));
  EXPECT_EQ(rx.try_recv()->kind, ControlSignal::Kind::Cancel);
  EXPECT_EQ(replies(), std::vector<std::string>{R"({"type":"cancel_turn","status":"sent"})"});
}

TEST_F(OwnerControlTest, AReplayedFrameActsOnce) {
  auto first = turn_in(c1);
  const auto f = frame(Json{{"type", "switch_model"}, {"channelId", c1.to_string()}, {"modelId", "m2"}});
  log::Capture logs;
  handle(f);
  // The very same event again. Had it got through, it would have found the turn's signal spent and
  // answered "turn_ending", so a single reply below proves that it was stopped earlier.
  handle(f);
  EXPECT_EQ(logs.find("observer control frame already processed — dropping").size(), 1u);
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(control.remembered_frames(), 1u);
  // Once its time has left the window the id is forgotten; the frame itself
  // is refused as stale.
  wall.advance_seconds(301);
  // The clock now stands 301 s past the first frame, so handling this new frame purges the old id
  // and records its own. The count stays at 1; without the purge it would be 2.
  handle(frame(Json{{"type", "nothing-known"}}, kNow + 301));
  EXPECT_EQ(control.remembered_frames(), 1u);
}

// Walks a channel through its states in sequence: no turn, a turn that can take a signal, a turn
// whose signal is spent, and finally no turn with and without an idle session. The frames build on
// each other, so their order matters.
TEST_F(OwnerControlTest, CancelAndSwitchAnswerByTheChannelsState) {
  handle(frame(cancel_for(c1)));
  auto rx = turn_in(c1);
  const Json switch_m2{{"type", "switch_model"}, {"channelId", c1.to_string()}, {"modelId", "m2"}, {"requestId", "r1"}};
  handle(frame(switch_m2));
  auto again = switch_m2;
  // A different request id lets the checks below tell the refused switch from the accepted one,
  // both in the replies and in the stored channel model.
  again["requestId"] = "r2";
  handle(frame(again));
  handle(frame(cancel_for(c1)));  // the turn's one signal is gone
  EXPECT_EQ(replies(), (std::vector<std::string>{
                           R"({"type":"cancel_turn","status":"no_active_turn"})",
                           R"({"type":"switch_model","status":"sent","modelId":"m2","requestId":"r1"})",
                           R"({"type":"switch_model","status":"turn_ending","modelId":"m2","requestId":"r2"})",
                           R"({"type":"cancel_turn","status":"no_active_turn"})",
                       }));
  auto signal = rx.try_recv();
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->kind, ControlSignal::Kind::SwitchModel);
  EXPECT_EQ(signal->model_id, "m2");
  ASSERT_NE(h.pool.channel_model(c1), nullptr);
  // Still "r1": the second switch was answered "turn_ending" and did not replace the stored
  // request.
  EXPECT_EQ(*h.pool.channel_model(c1), (ChannelModel{"m2", "r1", true}));

  // No turn: the idle agents decide.
  h.pool.in_flight.clear();
  const Uuid c2 = channel_uuid(2);
  handle(frame(Json{{"type", "switch_model"}, {"channelId", c2.to_string()}, {"modelId", "m3"}}));
  // Gives the second agent a session for the channel. That is the one difference between the two
  // identical requests, and it turns "no_active_turn" into "switched".
  h.pool.slots[1]->sessions.channels[c2].session_id = "s";
  handle(frame(Json{{"type", "switch_model"}, {"channelId", c2.to_string()}, {"modelId", "m3"}}));
  auto all = replies();
  // Four replies came from the first half of the test, so these two are at indexes 4 and 5.
  EXPECT_EQ(all[4], R"({"type":"switch_model","status":"no_active_turn","modelId":"m3","requestId":null})");
  EXPECT_EQ(all[5], R"({"type":"switch_model","status":"switched","modelId":"m3","requestId":null})");

  log::Capture logs;
  handle(frame(Json{{"type", "cancel_turn"}, {"channelId", "not-a-uuid"}}));
  handle(frame(Json{{"type", "switch_model"}, {"channelId", c2.to_string()}}));
  EXPECT_EQ(logs.find("observer cancel_turn control frame missing valid channelId").size(), 1u);
  EXPECT_EQ(logs.find("observer switch_model control frame missing modelId").size(), 1u);
  // Still six: the two malformed requests were logged but not answered.
  EXPECT_EQ(replies().size(), 6u);
}

Json announcement(std::uint32_t kind, std::string d = "repo") {
  // The tag is spelled out as an array because a braced pair that starts with a string would be
  // read as an object key and its value.
  return Json{{"kind", kind}, {"content", "c"}, {"tags", Json::array({Json::array({"d", d})})}};
}

// Goes from requests refused by the handler, which leave just a log line, to requests refused
// while building, which get an error reply, and ends with a publish that fails halfway.
TEST_F(OwnerControlTest, AnnouncementRequestsAreCheckedThenSignedAndPublished) {
  const std::string request = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
  log::Capture logs;
  // Three valid announcements are one more than a request may hold, so the count alone causes the
  // refusal.
  handle(frame(Json{{"type", "publish_project_owner_announcements"},
                    {"requestId", request},
                    {"announcements", Json::array({announcement(30617), announcement(30617), announcement(30617)})}}));
  handle(frame(Json{{"type", "publish_project_owner_announcements"},
                    {"requestId", "not-a-uuid"},
                    {"announcements", Json::array({announcement(30617)})}}));
  handle(frame(Json{{"type", "publish_project_owner_announcements"}, {"requestId", request}, {"announcements", 5}}));
  EXPECT_EQ(logs.find("project announcement control frame has invalid request metadata").size(), 2u);
  EXPECT_EQ(logs.find("project announcement control frame has an invalid payload").size(), 1u);
  EXPECT_TRUE(replies().empty());

  // The first announcement is valid and the second has an unsupported kind. Since building comes
  // before sending, neither is published, as the empty event list and the empty command queue
  // below confirm.
  handle(frame(Json{{"type", "publish_project_owner_announcements"},
                    {"requestId", request},
                    {"announcements", Json::array({announcement(30617), announcement(30618)})}}));
  handle(frame(Json{{"type", "publish_project_owner_announcements"},
                    {"requestId", request},
                    {"announcements", Json::array({announcement(30621, "  ")})}}));
  auto r = replies();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0], R"({"type":"publish_project_owner_announcements","requestId":")" + request +
                      R"(","status":"error","events":[],"error":"unsupported project announcement kind"})");
  EXPECT_NE(r[1].find(R"("error":"project announcement is missing its address")"), std::string::npos);
  EXPECT_EQ(commands.second.size(), 0u);

  // Two events; the link closes after taking the first.
  handle(frame(Json{{"type", "publish_project_owner_announcements"},
                    {"requestId", request},
                    {"announcements", Json::array({announcement(30617), announcement(30621)})}}));
  auto first = commands.second.try_recv();
  ASSERT_TRUE(first);
  const auto& published = std::get<relay::command::PublishEvent>(*first).event;
  EXPECT_EQ(published->kind, 30617u);
  // The published event carries the agent's key, not that of the owner who asked for it, and,
  // having no createdAt, the time at which the task started.
  EXPECT_EQ(published->pubkey, agent_key.public_key().to_hex());
  EXPECT_EQ(published->created_at, kNow);
  EXPECT_TRUE(nostr::verify(*published));
  // Replacing the receiver drops the old one and closes the link, so the second publish fails;
  // run() then lets the task finish and report.
  commands.second = {};
  run();
  auto last = json::parse(replies().back());
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["status"], "error");
  // One event went out before the failure, and the error reply still names it.
  EXPECT_EQ((*last)["events"].size(), 1u);
  EXPECT_EQ((*last)["events"][0]["id"], published->id);
  EXPECT_EQ((*last)["error"], "publish project announcement: Connection closed");
}

TEST(AnnouncementEventsTest, CreationTimesAreBoundedAheadOfTheStart) {
  // The limit itself is allowed: a start of 1000000 plus a lead of 300 gives 1000300, and one
  // second more is refused below.
  ProjectOwnerAnnouncementTemplate t{30617, "c", {{"d", "x"}}, 1'000'300};
  auto ok = build_project_owner_announcement_events({t}, test_key(1), 1'000'000);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[0].created_at, 1'000'300);
  t.created_at = 1'000'301;
  EXPECT_EQ(build_project_owner_announcement_events({t}, test_key(1), 1'000'000).error(),
            "project announcement timestamp is too far in the future");
  // With the start at the int64 maximum, the limit is capped there too. The uint64 maximum lies
  // above it and is refused, where a plain cast would have made it -1.
  t.created_at = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(build_project_owner_announcement_events({t}, test_key(1), std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace vorn::acp
