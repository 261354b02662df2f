/*
 * Checks the close codes, reasons and names of the shutdown causes, then what each command leaves
 * behind in a BgState when it is only recorded. No link or socket is involved: the tests apply
 * commands to a plain state and compare its fields.
 */
#include "vorn-acp/src/relay/command.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/event.hpp"

namespace vorn::acp::relay::command_test {
namespace {

namespace nostr = platform::nostr;

const Uuid kA = *Uuid::parse("0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b");

// Each event gets the same id of 64 letters, so events from here differ only in kind.
EventPtr event_of_kind(std::uint32_t kind) {
  auto e = std::make_shared<nostr::Event>();
  e->id = std::string(64, 'a');
  e->kind = kind;
  return e;
}

TEST(ShutdownClose, CodesAndReasons) {
  const std::tuple<ShutdownCause, std::uint16_t, const char*, const char*> cases[] = {
      {ShutdownCause::Terminated, 4902, "agent_terminated", "Terminated"},
      {ShutdownCause::Retired, 4900, "agent_retired", "Retired"},
      {ShutdownCause::TtlExpired, 4901, "agent_ttl_expired", "TtlExpired"},
      {ShutdownCause::Unknown, platform::ws::close_no_status, "", "Unknown"},
  };
  for (const auto& [cause, code, reason, name] : cases) {
    EXPECT_EQ(shutdown_close(cause).code, code);
    EXPECT_EQ(shutdown_close(cause).reason, reason);
    EXPECT_EQ(cause_name(cause), name);
  }
}

TEST(RecordedIntent, SubscribeKeepsTheFirstStartAndReplacesTheFilter) {
  BgState s;
  apply_command_to_state(s, command::Subscribe{kA, ChannelFilter{std::vector<std::uint32_t>{9}, true}, 700}, 1000);
  apply_command_to_state(s, command::Subscribe{kA, ChannelFilter{}, 800}, 1000);
  EXPECT_EQ(s.subscriptions.at(kA), "ch-0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b");
  // The second Subscribe carries a default filter, which replaces the first one whole rather than
  // being merged with it.
  EXPECT_EQ(s.channel_filters.at(kA), ChannelFilter{});
  EXPECT_EQ(s.channel_first_since.at(kA), 700);

  // Without a start: the watermark, else now.
  const std::tuple<std::optional<UnixTime>, UnixTime, UnixTime> starts[] = {
      {50, 1000, 50}, {std::nullopt, 1000, 1000}, {std::nullopt, -5, 0}};
  // The three rows take the fallbacks in turn: watermark 50 wins over a clock of 1000, the clock
  // counts when there is no watermark, and a clock of -5 becomes 0.
  for (const auto& [watermark, now, want] : starts) {
    BgState t;
    t.startup_watermark = watermark;
    apply_command_to_state(t, command::Subscribe{kA, {}, std::nullopt}, now);
    EXPECT_EQ(t.channel_first_since.at(kA), want);
  }
}

TEST(RecordedIntent, OtherCommands) {
  BgState s;
  apply_command_to_state(s, command::Subscribe{kA, {}, 5}, 1000);
  // Subscribe alone never fills channel_newest, so without a recorded event the check that
  // Unsubscribe empties it would prove nothing.
  s.record_event(kA, *event_of_kind(9));
  apply_command_to_state(s, command::Unsubscribe{kA}, 1000);
  EXPECT_TRUE(s.subscriptions.empty() && s.channel_filters.empty() && s.channel_first_since.empty() &&
              s.channel_newest.empty());

  apply_command_to_state(s, command::SetStartupWatermark{100}, 1000);
  apply_command_to_state(s, command::SetStartupWatermark{200}, 1000);
  EXPECT_EQ(s.startup_watermark, 200);
  EXPECT_EQ(s.membership_newest, 100) << "the first watermark seeds the membership mark";

  apply_command_to_state(s, command::SubscribeMembership{}, 1000);
  apply_command_to_state(s, command::SubscribeObserverControl{}, 1000);
  EXPECT_TRUE(s.membership_wanted && s.observer_control_wanted);

  // An observer frame waits for the next link; any other event is lost.
  retain_failed_command_intent(s, command::PublishEvent{event_of_kind(kObserverFrameKind)}, 1000);
  // Kind 20002 is not the observer frame kind, so it is dropped and the parked count stays at 1.
  retain_failed_command_intent(s, command::PublishEvent{event_of_kind(20002)}, 1000);
  ASSERT_EQ(s.gated_observer_pending.size(), 1u);
  EXPECT_EQ(s.gated_observer_pending.front()->kind, kObserverFrameKind);

  // A copy to compare with, as Reconnect and Shutdown carry nothing to remember and must change
  // neither the subscriptions nor the parked frame.
  const BgState before = s;
  apply_command_to_state(s, command::Reconnect{}, 1000);
  apply_command_to_state(s, command::Shutdown{ShutdownCause::Retired}, 1000);
  EXPECT_EQ(s.subscriptions, before.subscriptions);
  EXPECT_EQ(s.gated_observer_pending.size(), 1u);
}

}  // namespace
}  // namespace vorn::acp::relay::command_test
