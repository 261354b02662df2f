// A channel's stored answer on its way from the relay to the main loop's
// queue, through the link's frame handler: a relay that answers newest first,
// a queue smaller than the answer, and a consumer that takes a few events at
// a time.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/keys.hpp"
#include "vorn-acp/src/relay/inbound.hpp"

namespace vorn::acp::relay::stored_answer_test {
namespace {

namespace async = platform::async;
namespace nostr = platform::nostr;
namespace log = platform::log;

const Uuid kA = *Uuid::parse("0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b");
const Uuid kB = *Uuid::parse("1f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b");
constexpr UnixTime kT0 = 1700000000;

const nostr::SecretKey& author() {
  static const auto key =
      *nostr::SecretKey::from_hex("7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a");
  return key;
}

// Three messages a second: publish order has ties of created_at.
nostr::Event message(const Uuid& channel, int n) {
  nostr::UnsignedEvent draft{.kind = 9, .tags = {{"h", channel.to_string()}}, .content = "m" + std::to_string(n)};
  return *nostr::sign(draft, author(), kT0 + n / 3);
}

// The link as the relay task owns it, without a socket: only frames that
// send nothing are fed to it.
struct LinkUnderTest {
  explicit LinkUnderTest(std::size_t capacity) {
    auto [command_tx, command_rx] = async::bounded<RelayCommand>(4);
    auto [event_tx, event_rx] = async::bounded<std::optional<VornEvent>>(capacity);
    auto [control_tx, control_rx] = async::bounded<EventPtr>(4);
    commands = std::move(command_tx);
    events = std::move(event_rx);
    controls = std::move(control_rx);
    link = std::make_unique<Link>("wss://relay.invalid", author(), std::nullopt, "", LinkRuntime{.pool = &pool},
                                  std::move(command_rx), std::move(event_tx), std::move(control_tx));
    for (const auto& channel : {kA, kB}) {
      link->state.subscriptions[channel] = channel_sub_id(channel);
      link->state.channel_filters[channel] = {};
    }
  }

  // Whether the link stays up.
  bool handle(const std::string& text) {
    auto message = parse_relay_message(text);
    EXPECT_TRUE(message.has_value()) << text;
    return message && async::block_on(ctx, handle_ws_message(*link, frame_of(std::move(*message))));
  }
  void feed(const std::string& text) { EXPECT_TRUE(handle(text)) << text; }
  void feed_event(const Uuid& channel, const nostr::Event& event) {
    feed("[\"EVENT\",\"" + channel_sub_id(channel) + "\"," + nostr::to_json(event) + "]");
  }
  // A REQ went out and the relay answers it: its stored events newest first
  // (a tie in the reverse of publish order), then EOSE.
  void answer(const Uuid& channel, std::vector<nostr::Event> stored) {
    link->state.note_channel_request(channel);
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) feed_event(channel, *it);
    feed("[\"EOSE\",\"" + channel_sub_id(channel) + "\"]");
  }
  // The main loop takes up to `n` events.
  std::vector<std::string> take(std::size_t n) {
    std::vector<std::string> taken;
    while (taken.size() < n) {
      auto next = events.try_recv();
      if (!next) break;
      taken.push_back((*next)->event->content);
    }
    return taken;
  }
  // What the relay task does when the queue has room again.
  void room_again() { EXPECT_TRUE(hand_on_held(*link)); }

  asio::io_context ctx;
  asio::thread_pool pool{1};
  async::Sender<RelayCommand> commands;
  EventReceiver events;
  ControlReceiver controls;
  std::unique_ptr<Link> link;
};

std::vector<std::string> contents(const std::vector<nostr::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.content);
  return out;
}

// Events dropped for a replay, for a full queue or past the link's bound.
std::size_t drops(const log::Capture& capture) {
  const auto records = capture.records();
  return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const log::Record& r) {
    return r.message.find(" — dropping event for channel ") != std::string::npos;
  }));
}

// An answer larger than the queue's room reaches it whole, in publish order,
// as the consumer makes room: nothing is dropped, so nothing has to be asked
// for again. (Each replay would bring back only the queue's room's worth.)
TEST(StoredAnswer, LargerThanTheQueueArrivesWholeWithoutAReplay) {
  struct Case {
    std::size_t capacity;
    int stored;
    std::size_t taken_per_step;
  };
  const Case cases[] = {{1, 7, 1}, {4, 40, 3}, {32, 500, 16}, {32, 100, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE("capacity " + std::to_string(c.capacity) + ", " + std::to_string(c.stored) + " stored");
    log::Capture capture(log::Level::warn);
    LinkUnderTest t(c.capacity);
    std::vector<nostr::Event> stored;
    for (int n = 0; n < c.stored; ++n) stored.push_back(message(kA, n));
    t.answer(kA, stored);

    std::vector<std::string> got;
    int replays = 0;
    for (int step = 0; got.size() < stored.size() && step < c.stored * 2; ++step) {
      for (auto& content : t.take(c.taken_per_step)) got.push_back(std::move(content));
      t.room_again();
      // What a targeted replay would do: ask again from the replay mark.
      if (const auto since = t.link->state.channel_since(kA); t.link->state.channel_replay_from.contains(kA)) {
        ++replays;
        t.link->state.note_replay_requested(kA);
        std::vector<nostr::Event> again;
        std::copy_if(stored.begin(), stored.end(), std::back_inserter(again),
                     [&](const nostr::Event& e) { return e.created_at >= *since - 5; });
        t.answer(kA, std::move(again));
      }
    }
    EXPECT_EQ(got, contents(stored));
    EXPECT_EQ(replays, 0);
    EXPECT_EQ(drops(capture), 0U);
    EXPECT_TRUE(t.take(1).empty()) << "each event once";
  }
}

// While a channel's answer waits for room, its live events wait behind it;
// another channel's pass at once; a channel left forgets what it held.
TEST(StoredAnswer, LiveEventsWaitBehindTheirChannelsHeldAnswer) {
  LinkUnderTest t(2);
  std::vector<nostr::Event> stored;
  for (int n = 0; n < 5; ++n) stored.push_back(message(kA, n));
  t.answer(kA, stored);
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m0", "m1"}));

  t.feed_event(kB, message(kB, 100));
  t.feed_event(kA, message(kA, 5));
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m100", "m2"}));
  t.room_again();
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m3", "m4"}));
  t.room_again();
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m5"}));
  EXPECT_FALSE(t.link->state.holds_for_room(kA));
  t.feed_event(kA, message(kA, 6));
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m6"})) << "nothing held: live events pass at once";

  t.answer(kA, {message(kA, 7), message(kA, 8), message(kA, 9)});
  t.link->state.clear_channel_state(kA);
  t.room_again();
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m7", "m8"}));
  t.room_again();
  EXPECT_TRUE(t.take(9).empty());
  EXPECT_TRUE(t.link->state.awaiting_room.empty());
}

// Past the bound on held events a channel's live event is dropped for a
// replay, and so is every later one until the replay: its answer brings them
// back behind what was held, in publish order.
TEST(StoredAnswer, PastTheBoundLiveEventsComeBackByReplayInOrder) {
  log::Capture capture(log::Level::warn);
  LinkUnderTest t(2);
  t.link->state.awaiting_room_limit = 3;
  std::vector<nostr::Event> all;
  for (int n = 0; n < 8; ++n) all.push_back(message(kA, n));
  t.answer(kA, {all.begin(), all.begin() + 5});
  t.feed_event(kA, all[5]);
  EXPECT_EQ(drops(capture), 1U) << "three held: at the bound";
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m0", "m1"}));
  t.room_again();
  t.feed_event(kA, all[6]);
  EXPECT_EQ(drops(capture), 2U) << "one held, but an earlier one waits for its replay";
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m2", "m3"}));

  ASSERT_TRUE(t.link->state.channel_replay_from.contains(kA));
  const UnixTime since = *t.link->state.channel_since(kA);
  EXPECT_EQ(since, all[5].created_at);
  t.link->state.note_replay_requested(kA);
  t.answer(kA, {all.begin(), all.begin() + 7});
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m4", "m5"}));
  t.room_again();
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m6"}));
  t.feed_event(kA, all[7]);
  EXPECT_EQ(t.take(9), (std::vector<std::string>{"m7"}));
  EXPECT_EQ(drops(capture), 2U);
}

// A live event that met a full queue waits for its replay, and so does every
// later one of its channel, even once the queue has room again: the replay's
// answer brings them back behind it, in publish order, each once. Another
// channel's events pass at once meanwhile.
TEST(StoredAnswer, LiveEventsAfterOneDroppedWaitForItsReplay) {
  struct Case {
    const char* name;
    std::size_t capacity;
    // Whose events fill the queue before the drop.
    Uuid filler;
    // Live events of the channel after the dropped one, each with room.
    int later;
    bool other_between;
  };
  const Case cases[] = {
      {"one later event, a queue of one", 1, kB, 1, false},
      {"later events a second apart and tied, another channel's between", 1, kB, 4, true},
      {"the queue filled by the channel itself", 4, kA, 2, true},
      {"more later events than the queue's room", 2, kB, 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture(log::Level::warn);
    LinkUnderTest t(c.capacity);
    const std::size_t dropped = c.filler == kA ? c.capacity : 0;
    std::vector<nostr::Event> a;
    for (std::size_t n = 0; n <= dropped + static_cast<std::size_t>(c.later); ++n) {
      a.push_back(message(kA, static_cast<int>(n)));
    }
    std::vector<std::string> got_a;
    std::vector<std::string> got_b;
    const auto take_all = [&] {
      while (auto next = t.events.try_recv()) {
        ((*next)->channel_id == kA ? got_a : got_b).push_back((*next)->event->content);
      }
    };
    for (std::size_t n = 0; n < c.capacity; ++n) {
      t.feed_event(c.filler, c.filler == kA ? a[n] : message(kB, 100 + static_cast<int>(n)));
    }
    t.feed_event(kA, a[dropped]);
    ASSERT_EQ(drops(capture), 1U) << "the queue was full";
    take_all();
    const std::size_t before_replay = got_a.size();
    for (int i = 1; i <= c.later; ++i) {
      t.feed_event(kA, a[dropped + static_cast<std::size_t>(i)]);
      if (c.other_between) {
        t.feed_event(kB, message(kB, 200 + i));
        take_all();
        EXPECT_EQ(got_b.back(), "m" + std::to_string(200 + i)) << "another channel's event passes at once";
      }
      take_all();
    }
    EXPECT_EQ(got_a.size(), before_replay) << "nothing of the channel before its replay";
    EXPECT_EQ(drops(capture), 1U + static_cast<std::size_t>(c.later));

    // What the targeted replay does: ask again from the replay mark.
    ASSERT_TRUE(t.link->state.channel_replay_from.contains(kA));
    const UnixTime since = *t.link->state.channel_since(kA);
    EXPECT_LE(since, a[dropped].created_at);
    t.link->state.note_replay_requested(kA);
    std::vector<nostr::Event> again;
    std::copy_if(a.begin(), a.end(), std::back_inserter(again),
                 [&](const nostr::Event& e) { return e.created_at >= since - 5; });
    t.answer(kA, std::move(again));
    for (std::size_t step = 0; step < a.size() && !t.link->state.awaiting_room.empty(); ++step) {
      take_all();
      t.room_again();
    }
    take_all();
    EXPECT_EQ(got_a, contents(a)) << "publish order, each once";

    t.feed_event(kA, message(kA, 50));
    EXPECT_EQ(t.take(9), (std::vector<std::string>{"m50"})) << "replayed: live events pass at once again";
    EXPECT_EQ(drops(capture), 1U + static_cast<std::size_t>(c.later));
  }
}

// Live events the relay sent on the subscription before it took the REQ
// come ahead of the answer, oldest first, and again within it (unless it is
// cut short by a limit): the answer still reaches the queue in publish order.
TEST(StoredAnswer, LiveEventsAheadOfTheAnswerTakeTheirPlaceInIt) {
  struct Case {
    const char* name;
    // Indices of the messages sent live before the answer, in that order.
    std::vector<int> live_first;
    // Indices the answer holds, in publish order (it sends them reversed).
    std::vector<int> stored;
  };
  // m0..m2 share a second, m3..m5 the next one, m6 the one after.
  const Case cases[] = {
      {"one second, all again in the answer", {3, 4, 5}, {2, 3, 4, 5}},
      {"over two seconds", {2, 3, 4}, {1, 2, 3, 4}},
      {"an older one not again in the answer (a limit)", {2, 3}, {3, 4, 5, 6}},
      {"none live", {}, {1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkUnderTest t(16);
    std::vector<nostr::Event> a;
    for (int n = 0; n < 7; ++n) a.push_back(message(kA, n));
    t.answer(kA, {a[0]});
    EXPECT_EQ(t.take(9), (std::vector<std::string>{"m0"}));

    t.link->state.note_channel_request(kA);
    for (const int n : c.live_first) t.feed_event(kA, a[static_cast<std::size_t>(n)]);
    EXPECT_TRUE(t.take(9).empty()) << "held with the answer under way";
    std::vector<nostr::Event> stored;
    for (const int n : c.stored) stored.push_back(a[static_cast<std::size_t>(n)]);
    for (auto it = stored.rbegin(); it != stored.rend(); ++it) t.feed_event(kA, *it);
    t.feed("[\"EOSE\",\"" + channel_sub_id(kA) + "\"]");

    std::vector<int> all = c.live_first;
    all.insert(all.end(), c.stored.begin(), c.stored.end());
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    std::vector<std::string> want;
    for (const int n : all) want.push_back("m" + std::to_string(n));
    EXPECT_EQ(t.take(9), want);
  }
}

// An answer that ends without EOSE brought only its newest part: none of it
// is handed on, the marks stay where they were, and asking again from them
// brings the whole answer, oldest first, each event once. A replay mark the
// answer held goes back to the candidates.
TEST(StoredAnswer, CutOffAnswerIsAskedForAgainNotHandedOn) {
  struct Case {
    const char* name;
    // The relay's last frame of the answer; empty: the socket goes.
    std::string closed;
    bool link_stays;
    bool from_replay_mark;
  };
  const Case cases[] = {
      {"rate-limited", "rate-limited: slow down", true, false},
      {"auth required", "auth-required: who are you", false, false},
      {"socket lost", "", false, false},
      {"a replay's answer, rate-limited", "rate-limited: slow down", true, true},
      {"a replay's answer, socket lost", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkUnderTest t(16);
    std::vector<nostr::Event> a;
    for (int n = 0; n < 7; ++n) a.push_back(message(kA, n));
    t.answer(kA, {a.begin(), a.begin() + 2});
    EXPECT_EQ(t.take(9), (std::vector<std::string>{"m0", "m1"}));
    BgState& state = t.link->state;
    if (c.from_replay_mark) state.channel_replay_from[kA] = a[1].created_at;
    const auto since = state.channel_since(kA);
    ASSERT_TRUE(since.has_value());

    state.note_channel_request(kA);
    state.note_replay_requested(kA);
    for (int n = 6; n >= 4; --n) t.feed_event(kA, a[static_cast<std::size_t>(n)]);
    if (c.closed.empty()) {
      state.forget_open_requests();
    } else {
      EXPECT_EQ(t.handle("[\"CLOSED\",\"" + channel_sub_id(kA) + "\",\"" + c.closed + "\"]"), c.link_stays);
    }
    EXPECT_TRUE(t.take(9).empty()) << "the newest part is not handed on";
    EXPECT_EQ(state.channel_since(kA), since);
    EXPECT_EQ(state.channel_replay_from.contains(kA), c.from_replay_mark);

    state.note_replay_requested(kA);
    t.answer(kA, {a.begin() + 1, a.end()});
    EXPECT_EQ(t.take(9), (std::vector<std::string>{"m2", "m3", "m4", "m5", "m6"}));
    EXPECT_EQ(state.channel_since(kA), a[6].created_at);
    EXPECT_FALSE(state.channel_replay_from.contains(kA));
  }
}

}  // namespace
}  // namespace vorn::acp::relay::stored_answer_test
