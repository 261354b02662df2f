/*
 * Drives the link state by calling its methods in the order a relay session would, or by planting
 * fields directly, then reads back the marks, queues and maps. Time goes in as plain arguments:
 * steady instants counted from a default one for the gates, Unix seconds for event times. The
 * order of calls matters: a request must be noted before its events are recorded, and the end of
 * the answer comes last, because that is what decides whether pending marks count. The later tests
 * feed the text and tag helpers tables of input and wanted result, and check the jitter with
 * manual clocks.
 */
#include "vorn-acp/src/relay/state.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "vorn-acp/src/config/cli.hpp"
#include "vorn-acp/src/relay/subscribe.hpp"

namespace vorn::acp::relay::state_test {
namespace {

namespace nostr = platform::nostr;
using platform::json::Json;
using namespace std::chrono_literals;

// Parsed during static initialisation and dereferenced unchecked, so the text has to stay a valid
// UUID.
const Uuid kChannel = *Uuid::parse("5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10");

// Pads the decimal number with zeros to 64 characters, the length of a Nostr event id in hex: 44
// becomes 62 zeros and "44". Different numbers give different ids, which is what the duplicate
// check goes by. The number must not be negative, or a minus sign lands inside the id.
std::string id_of(int n) {
  std::string hex = std::to_string(n);
  return std::string(64 - hex.size(), '0') + hex;
}

// Sets only id, time and tags. The event carries no signature, so it suits code that runs after
// verification.
nostr::Event event_at(int n, std::int64_t created_at, std::vector<nostr::Tag> tags = {}) {
  nostr::Event e;
  e.id = id_of(n);
  e.created_at = created_at;
  e.tags = std::move(tags);
  return e;
}

// All frames share the time 0, so the queue tests can tell order only by id.
EventPtr frame(int n) {
  auto e = std::make_shared<nostr::Event>(event_at(n, 0));
  e->kind = kObserverFrameKind;
  return e;
}

TEST(BgState, RecordEventMovesNewestForwardOnlyForNewEvents) {
  BgState s;
  EXPECT_TRUE(s.record_event(kChannel, event_at(1, 150)));
  // An older event is new by id and so accepted, but the mark stays at 150.
  EXPECT_TRUE(s.record_event(kChannel, event_at(2, 100)));
  // Same id with a later time: if the time were applied before the duplicate check, the mark would
  // jump to 900.
  EXPECT_FALSE(s.record_event(kChannel, event_at(1, 900))) << "a duplicate changes nothing";
  EXPECT_EQ(s.channel_newest.at(kChannel), 150);
}

TEST(BgState, StartMarksMoveOnlyWithACompleteAnswer) {
  BgState s;
  // No request is under way yet, so this time becomes the start mark at once.
  s.record_event(kChannel, event_at(1, 100));
  s.note_channel_request(kChannel);
  // The answer comes newest first; the link drops before its EOSE.
  s.record_event(kChannel, event_at(2, 900));
  // The mark still reads 100 afterwards: 900 and 500 are only pending, and asking from 900 after a
  // drop would skip whatever lies between 100 and 500.
  s.record_event(kChannel, event_at(3, 500));
  EXPECT_EQ(s.channel_since(kChannel), 100);
  // Ends the open request without completing it. The pending 900 has to outlast this, since event
  // 2 is a duplicate when it comes again and adds no time, yet the completed answer below must
  // bring the mark to 900.
  s.forget_open_requests();
  s.note_channel_request(kChannel);
  // Nothing was put into stored_answers here, so giving up the answer releases no ids and event 2
  // is still known.
  EXPECT_FALSE(s.record_event(kChannel, event_at(2, 900)));
  s.record_event(kChannel, event_at(4, 300));
  s.note_end_of_stored(channel_sub_id(kChannel));
  EXPECT_EQ(s.channel_since(kChannel), 900) << "the complete answer counts, with what came before it";
  s.record_event(kChannel, event_at(5, 950));
  EXPECT_EQ(s.channel_since(kChannel), 950) << "live events count at once";

  // Two requests under way: only the second EOSE completes them.
  s.note_channel_request(kChannel);
  // The open count is now two. The first EOSE leaves one request open, so 990 stays pending and
  // the mark stays at 950.
  s.note_channel_request(kChannel);
  s.record_event(kChannel, event_at(6, 990));
  s.note_end_of_stored(channel_sub_id(kChannel));
  EXPECT_EQ(s.channel_since(kChannel), 950);
  s.note_end_of_stored(channel_sub_id(kChannel));
  EXPECT_EQ(s.channel_since(kChannel), 990);

  s.note_membership_request();
  s.note_membership_delivered(700);
  EXPECT_EQ(s.membership_newest, std::nullopt);
  // Drops the pending 700 as well. Were it kept, the next complete answer, which brings only 600,
  // would set the mark to 700.
  s.forget_open_request("membership-notif");
  EXPECT_EQ(s.membership_pending_newest, std::nullopt) << "a closed subscription's answer never completes";
  s.note_membership_request();
  s.note_membership_delivered(600);
  s.note_end_of_stored("membership-notif");
  EXPECT_EQ(s.membership_newest, 600);
}

// A stored answer is held while it comes (newest first) and given back in
// the order it was published; a channel with no answer under way holds
// nothing, and a channel cleared forgets what it held.
TEST(BgState, AStoredAnswerIsGivenBackOldestFirst) {
  BgState s;
  EXPECT_FALSE(s.answering(kChannel));
  s.note_channel_request(kChannel);
  EXPECT_TRUE(s.answering(kChannel));
  // Each event's time equals its number, so pushing 3, 2, 1 imitates the newest-first order of a
  // relay.
  for (int n : {3, 2, 1}) s.stored_answers[kChannel].push_back(std::make_shared<nostr::Event>(event_at(n, n)));
  // EOSE ends the answer but hands nothing out: the events stay held until take_stored_answer is
  // called, which sorts and empties them.
  s.note_end_of_stored(channel_sub_id(kChannel));
  EXPECT_FALSE(s.answering(kChannel));
  std::vector<std::string> ids;
  for (const auto& e : s.take_stored_answer(kChannel)) ids.push_back(e->id);
  EXPECT_EQ(ids, (std::vector<std::string>{id_of(1), id_of(2), id_of(3)}));
  EXPECT_TRUE(s.take_stored_answer(kChannel).empty());

  s.stored_answers[kChannel].push_back(std::make_shared<nostr::Event>(event_at(4, 4)));
  s.clear_channel_state(kChannel);
  EXPECT_TRUE(s.take_stored_answer(kChannel).empty());
}

// A replay mark leaves the candidates when a REQ is asked from it, and
// stays with that REQ's answer until the answer is complete: an answer lost
// on the way (a dropped socket, a CLOSED) gives the mark back, so the events
// it stands for are asked for again; events that overflow while the answer
// comes make a mark of their own.
TEST(BgState, AReplayMarkIsGivenUpOnlyWithACompleteAnswer) {
  const std::string sub = channel_sub_id(kChannel);
  // Socket and Closed both lose the answer and must leave the same state; only Eose may spend the
  // marks.
  enum class End { Socket, Closed, Eose };
  for (const End end : {End::Socket, End::Closed, End::Eose}) {
    SCOPED_TRACE(static_cast<int>(end));
    BgState s;
    // Newest lies after the replay mark, so channel_since gives 100 while the mark is known and
    // 900 once it is gone.
    s.channel_newest[kChannel] = 900;
    s.channel_replay_from[kChannel] = 100;
    s.membership_newest = 900;
    s.membership_replay_from = 200;
    s.note_channel_request(kChannel);
    // Moves 100 from the candidates to the mark held with the open answer. channel_since must look
    // in both places, or a REQ sent meanwhile would start at 900.
    s.note_replay_requested(kChannel);
    s.note_membership_request();
    s.note_membership_replay_requested();
    EXPECT_FALSE(s.channel_replay_from.contains(kChannel)) << "no longer a replay candidate";
    EXPECT_FALSE(s.membership_replay_from);
    EXPECT_EQ(s.channel_since(kChannel), 100) << "a REQ meanwhile still asks from the mark";
    EXPECT_EQ(membership_start(s), 200);
    // An event of the answer overflows the queue.
    s.channel_replay_from[kChannel] = 500;
    // A lost socket ends the answers of all subscriptions in one call, while CLOSED and EOSE name
    // one subscription and so are needed for the channel and for membership.
    switch (end) {
      case End::Socket:
        s.forget_open_requests();
        break;
      case End::Closed:
        s.forget_open_request(sub);
        s.forget_open_request(kMembershipSubId);
        break;
      case End::Eose:
        s.note_end_of_stored(sub);
        s.note_end_of_stored(kMembershipSubId);
        break;
    }
    if (end == End::Eose) {
      // The held 100 is spent, but the 500 set during the answer is a separate mark and must
      // survive. Membership had no overflow, so it falls back to its newest time, 900.
      EXPECT_EQ(s.channel_replay_from.at(kChannel), 500) << "only the overflow of the answer is left";
      EXPECT_EQ(s.channel_since(kChannel), 500);
      EXPECT_FALSE(s.membership_replay_from);
      EXPECT_EQ(membership_start(s), 900);
    } else {
      // Two marks meet here, the returned 100 and the overflow's 500, and the older one wins.
      // Keeping 500 would lose the events between them.
      EXPECT_EQ(s.channel_replay_from.at(kChannel), 100) << "the lost answer's mark is a candidate again";
      EXPECT_EQ(s.channel_since(kChannel), 100);
      EXPECT_EQ(s.membership_replay_from, 200);
      EXPECT_EQ(membership_start(s), 200);
    }
  }

  // Two answers under way: the mark stays until the last is complete.
  BgState s;
  // No newest time, first start or watermark is set in this state, so once the mark is spent
  // channel_since has nothing left to return.
  s.channel_replay_from[kChannel] = 100;
  s.note_channel_request(kChannel);
  s.note_replay_requested(kChannel);
  s.note_channel_request(kChannel);
  s.note_end_of_stored(sub);
  EXPECT_EQ(s.channel_since(kChannel), 100);
  s.note_end_of_stored(sub);
  EXPECT_EQ(s.channel_since(kChannel), std::nullopt);
  // Unsubscribing forgets it.
  s.channel_replay_from[kChannel] = 100;
  s.note_channel_request(kChannel);
  s.note_replay_requested(kChannel);
  // Clearing has to drop the held mark too: forget_open_requests gives held marks back, and would
  // otherwise revive one for a channel that was left.
  s.clear_channel_state(kChannel);
  s.forget_open_requests();
  EXPECT_FALSE(s.channel_replay_from.contains(kChannel));
}

TEST(BgState, ChannelSincePreference) {
  struct Case {
    std::optional<UnixTime> replay, newest, first, watermark, want;
  };
  // The replay mark is compared only with the newest time: 200 against 150 gives 150, but 200
  // against a first start of 50 stays 200. The remaining rows remove one source at a time to show
  // the fallback order.
  const Case cases[] = {
      {100, 150, std::nullopt, std::nullopt, 100},
      {200, 150, std::nullopt, std::nullopt, 150},
      {200, std::nullopt, 50, std::nullopt, 200},
      {std::nullopt, 150, 50, 10, 150},
      {std::nullopt, std::nullopt, 50, 10, 50},
      {std::nullopt, std::nullopt, std::nullopt, 10, 10},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    BgState s;
    // Only given values are stored, because a missing key, not a zero, means that there is no
    // mark.
    if (c.replay) s.channel_replay_from[kChannel] = *c.replay;
    if (c.newest) s.channel_newest[kChannel] = *c.newest;
    if (c.first) s.channel_first_since[kChannel] = *c.first;
    s.startup_watermark = c.watermark;
    EXPECT_EQ(s.channel_since(kChannel), c.want);
  }
}

TEST(BgState, RateLimitGateNeverMovesEarlierAndClearsWhenPassed) {
  BgState s;
  const Instant t0{};
  // A hint of 1 s and no hint both mean 5 s; the factor scales it.
  EXPECT_EQ(s.set_rate_limit_gate(1, t0, 1.0), t0 + 5s);
  // Without this reset the 5 s gate would still be in force and the 4 s one below would not
  // replace it.
  s.rate_limit_gate.reset();
  EXPECT_EQ(s.set_rate_limit_gate(0, t0, 0.8), t0 + 4s);
  EXPECT_EQ(s.set_rate_limit_gate(30, t0, 1.0), t0 + 30s);
  // A hint of exactly 2 s is taken as it is, so this asks for t0 + 3 s, earlier than the gate in
  // force.
  EXPECT_EQ(s.set_rate_limit_gate(2, t0 + 1s, 1.0), t0 + 30s) << "a shorter gate never shortens one in force";
  EXPECT_EQ(s.check_rate_gate(t0 + 29s), t0 + 30s);
  // A gate equal to now counts as passed, and the check itself clears it.
  EXPECT_EQ(s.check_rate_gate(t0 + 30s), std::nullopt);
  EXPECT_FALSE(s.rate_limit_gate.has_value());
  // The largest hint is capped at 365 days; added uncapped, it would overflow the clock's signed
  // count. The gate was cleared just before, so the result shows the cap alone.
  EXPECT_EQ(s.set_rate_limit_gate(~0ULL, t0, 1.0), t0 + std::chrono::seconds(365LL * 86400));
}

// After a CLOSED a channel is asked for again at once, but not twice within
// the pause: a relay that closes every request is not asked in a tight loop.
TEST(BgState, AChannelClosedAgainSoonWaitsForTheDrain) {
  BgState s;
  const Instant t0{};
  const Uuid other = *Uuid::parse("6f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10");
  EXPECT_TRUE(s.reopen_at_once(kChannel, t0));
  // A refusal is not noted. If it were, the pause would restart at 1 s and the request at exactly
  // 5 s below would be refused too.
  EXPECT_FALSE(s.reopen_at_once(kChannel, t0 + 1s));
  EXPECT_TRUE(s.reopen_at_once(other, t0 + 1s)) << "each channel on its own";
  EXPECT_FALSE(s.reopen_at_once(kChannel, t0 + kReopenAfterClose - 1ns)) << "the pause counts from the last at once";
  EXPECT_TRUE(s.reopen_at_once(kChannel, t0 + kReopenAfterClose));
  // The reopening at 5 s was noted and starts a new pause, so 6 s is only one second into it.
  EXPECT_FALSE(s.reopen_at_once(kChannel, t0 + kReopenAfterClose + 1s));
  s.clear_channel_state(kChannel);
  EXPECT_TRUE(s.reopen_at_once(kChannel, t0 + kReopenAfterClose + 2s)) << "a channel left and joined again starts anew";
}

TEST(BgState, ObserverQueuesAreBoundedAndRequeueKeepsOrder) {
  // Has to exist before the frames are parked, or the record of the drop would not be captured.
  platform::log::Capture logs;
  BgState s;
  // One frame over the limit of 256: frame 0 is dropped to make room, so frame 1 leads.
  for (int i = 0; i < 257; ++i) s.park_gated_observer_frame(frame(i));
  EXPECT_EQ(s.gated_observer_pending.size(), 256u);
  EXPECT_EQ(s.gated_observer_pending.front()->id, id_of(1));
  EXPECT_EQ(s.observer_frames_dropped, 1u);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "gated observer queue full — dropped oldest frame");
  EXPECT_EQ(records[0].field("dropped_total"), "1");

  BgState r;
  // Numbers from 1000 keep the parked frames apart from the in-flight ones, which are 0 to 99.
  for (int i = 0; i < 200; ++i) r.park_gated_observer_frame(frame(1000 + i));
  for (int i = 0; i < 100; ++i) r.track_observer_in_flight(frame(i));
  // 100 in-flight and 200 parked frames make 300, which is 44 over the limit. In-flight frames
  // were sent earlier and go in front, so 44 to 99 fill places 0 to 55 and the first parked frame
  // follows at 56.
  r.requeue_observer_in_flight();
  EXPECT_TRUE(r.observer_in_flight.empty());
  ASSERT_EQ(r.gated_observer_pending.size(), 256u);
  // The 44 oldest in-flight frames are gone; the rest lead, in order.
  EXPECT_EQ(r.gated_observer_pending.front()->id, id_of(44));
  EXPECT_EQ(r.gated_observer_pending[55]->id, id_of(99));
  EXPECT_EQ(r.gated_observer_pending[56]->id, id_of(1000));
  EXPECT_EQ(r.observer_frames_dropped, 44u);

  r.track_observer_in_flight(frame(7));
  r.track_observer_in_flight(frame(8));
  r.acknowledge_observer_frame(id_of(8));
  // An unknown id must leave the queue as it is; id_of yields only decimal digits, so this one
  // matches no frame.
  r.acknowledge_observer_frame(std::string(64, 'f'));
  ASSERT_EQ(r.observer_in_flight.size(), 1u);
  EXPECT_EQ(r.observer_in_flight.front()->id, id_of(7));
}

TEST(BgState, ClearChannelStateLeavesSubscriptionsAndDedup) {
  BgState s;
  s.subscriptions[kChannel] = channel_sub_id(kChannel);
  s.record_event(kChannel, event_at(1, 10));
  s.channel_first_since[kChannel] = 1;
  s.channel_replay_from[kChannel] = 2;
  s.channel_filters[kChannel] = {};
  s.rate_limited_pending[kChannel] = Instant{};
  s.resubscribe_retry.insert(kChannel);
  // Keyed by the subscription id text, unlike the other maps here, so clearing a channel has to
  // build that text to find the entry.
  s.last_recovery_attempt[channel_sub_id(kChannel)] = Instant{};
  s.clear_channel_state(kChannel);
  EXPECT_TRUE(s.channel_newest.empty() && s.channel_first_since.empty() && s.channel_replay_from.empty() &&
              s.channel_filters.empty() && s.rate_limited_pending.empty() && s.resubscribe_retry.empty() &&
              s.last_recovery_attempt.empty());
  EXPECT_EQ(s.subscriptions.size(), 1u);
  // The insert reports a known id: after leaving and rejoining a channel, an event already seen
  // there is still a duplicate.
  EXPECT_FALSE(s.dedup.insert(id_of(1)));
}

TEST(BgState, AccessDeniedDropsOnlyChannelSubscriptionsWithTheExactTexts) {
  struct Case {
    std::string sub_id;
    std::string message;
    bool dropped;
  };
  const std::string sub = channel_sub_id(kChannel);
  // The whole text must match: a single full stop at the end is enough to keep the channel. The
  // membership id names no channel, so even the exact texts drop nothing.
  const Case cases[] = {
      {sub, "restricted: channel access revoked", true},
      {sub, "restricted: not a channel member", true},
      {sub, "restricted: channel access revoked.", false},
      {sub, "restricted: other", false},
      {"membership-notif", "restricted: not a channel member", false},
      {"membership-notif", "restricted: channel access revoked", false},
  };
  for (const auto& c : cases) {
    BgState s;
    s.subscriptions[kChannel] = sub;
    s.channel_filters[kChannel] = {};
    // Goes further than clear_channel_state, which leaves the subscription entry in place: here
    // both the subscription and the filter must go.
    EXPECT_EQ(drop_channel_on_access_denied(s, c.sub_id, c.message), c.dropped) << c.sub_id << " " << c.message;
    EXPECT_EQ(s.subscriptions.empty(), c.dropped);
    EXPECT_EQ(s.channel_filters.empty(), c.dropped);
  }
}

TEST(RelayHelpers, HTagAndSubscriptionIds) {
  const std::string id = kChannel.to_string();
  // The first tag has a value that does not parse, the second has none to read, and the third has
  // the wrong name. The search has to pass over all three instead of stopping at the first "h".
  EXPECT_EQ(extract_h_tag_uuid(event_at(1, 0, {{"h", "nope"}, {"h"}, {"e", id}, {"h", id}})), kChannel);
  EXPECT_EQ(extract_h_tag_uuid(event_at(1, 0, {{"h", "not-a-uuid"}})), std::nullopt);
  EXPECT_EQ(extract_h_tag_uuid(event_at(1, 0, {})), std::nullopt);

  // The UUID part may be written without hyphens, in upper case, in braces or as a URN, but the
  // prefix is matched by case. "ch" is shorter than the prefix and must not be cut.
  const std::pair<std::string, bool> subs[] = {
      {"ch-" + id, true},
      {"ch-5F0C1A9E2B7D4C3A9E1F0A6B2C4D8E10", true},
      {"ch-{" + id + "}", true},
      {"ch-urn:uuid:" + id, true},
      {"ch-", false},
      {"ch", false},
      {"membership-notif", false},
      {"CH-" + id, false},
  };
  for (const auto& [text, ok] : subs) EXPECT_EQ(channel_id_from_sub_id(text).has_value(), ok) << text;
}

TEST(RelayHelpers, ChannelTypeFromTags) {
  // "hidden" outranks a private type. A later "t" tag replaces an earlier one, even when it has no
  // value, so dm followed by a bare "t" ends as stream. Empty tags, entries that are not arrays
  // and values that are not strings are tolerated.
  const std::pair<const char*, const char*> cases[] = {
      {R"([["t","dm"]])", "dm"},
      {R"([["hidden"],["t","private"]])", "dm"},
      {R"([["private"]])", "private"},
      {R"([["t","private"]])", "private"},
      {R"([["t","dm"],["t"]])", "stream"},
      {R"([["t","dm"],["t","stream"]])", "stream"},
      {R"([[],[1,"dm"],"x",["t",5]])", "stream"},
      {R"([])", "stream"},
  };
  for (const auto& [tags, want] : cases) EXPECT_EQ(channel_type_from_tags(*platform::json::parse(tags)), want) << tags;
}

TEST(RelayHelpers, EventChannelCapacity) {
  // The whole text must be a number that fits, with one leading plus allowed; a space, a minus
  // sign, a trailing letter or an overflow gives the default 256. "0" is valid but raised to 1.
  const std::pair<std::optional<std::string_view>, std::size_t> cases[] = {
      {std::nullopt, 256}, {"0", 1},    {"+8", 8}, {"8", 8},   {"-1", 256},
      {" 8", 256},         {"8 ", 256}, {"", 256}, {"+", 256}, {"99999999999999999999999", 256},
      {"1x", 256},
  };
  for (const auto& [value, want] : cases)
    EXPECT_EQ(event_channel_capacity_from(value), want) << value.value_or("unset");
  // The value is read with the harness's command line.
  const auto env = config::read_harness_env([](const std::string& name) -> std::optional<std::string> {
    // Answers for this one name only, so the rest of the environment is read as unset.
    if (name == "VORN_ACP_EVENT_BUFFER") return std::string("12");
    return std::nullopt;
  });
  EXPECT_EQ(event_channel_capacity_from(env.event_buffer), 12u);
  EXPECT_EQ(event_channel_capacity_from(
                config::read_harness_env([](const std::string&) { return std::optional<std::string>(); }).event_buffer),
            256u);
}

TEST(RelayHelpers, RateLimitRetryHint) {
  // Digits must follow the first "retry in " directly: a second space or a minus sign gives no
  // hint, and the search does not go on to a later match. Twenty nines exceed 64 bits and give no
  // hint either, not a wrapped number.
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"rate-limited: slow down, retry in 12s", 12},
      {"retry in 7", 7},
      {"rate-limited: slow down", std::nullopt},
      {"retry in  12s", std::nullopt},
      {"retry in -3s", std::nullopt},
      {"retry in 3s then retry in 9s", 3},
      {"retry in retry in 9s", std::nullopt},
      {"retry in 99999999999999999999s", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_rate_limit_retry_secs(text), want) << text;
}

TEST(RelayHelpers, JitterFactorAndDuration) {
  // The fraction 0.9 would give 1.16, but a time before 1970 stays at the lower bound.
  EXPECT_DOUBLE_EQ(jitter_factor({-5, 900'000'000}), 0.8);
  EXPECT_DOUBLE_EQ(jitter_factor({100, 0}), 0.8);
  EXPECT_DOUBLE_EQ(jitter_factor({100, 500'000'000}), 1.0);
  EXPECT_NEAR(jitter_factor({100, 999'999'999}), 1.2, 1e-9);

  platform::time::ManualClock before_epoch({-1, 0});
  EXPECT_EQ(jittered_duration(1s, before_epoch), 800ms);
  platform::time::ManualClock wall({1700000000, 250'000'000});
  // A fraction of 0.25 gives 0.8 + 0.4 x 0.25 = 0.9, and 0.9 x 2 s is 1800 ms.
  EXPECT_EQ(jittered_duration(2s, wall), 1800ms);
  for (int i = 0; i < 20; ++i) {
    // Uses the default system clock, whose fraction is not known here, so only the range can be
    // checked.
    const auto d = jittered_duration(1s);
    EXPECT_GE(d, 800ms);
    EXPECT_LE(d, 1200ms);
  }
}

}  // namespace
}  // namespace vorn::acp::relay::state_test
