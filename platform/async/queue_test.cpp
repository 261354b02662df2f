/*
 * Exercises the bounded and unbounded queues from both ends: filling, closing, waiting in turn,
 * reserving slots and cancelling. A test begins a waiting operation with start(), which runs it as
 * far as its first wait, then changes the queue from the other end and calls run() or advance() so
 * that a woken coroutine can go on before its result is checked. An end is dropped by moving it
 * into a local of an inner block, so it goes away at the closing brace.
 */
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/test_support.hpp"

namespace vorn::platform::async::testing {
namespace {

using Queue = AsyncTest;

// Non-copyable items prove that values move through the queue intact and
// come back on failure.
using Item = std::unique_ptr<int>;
Item item(int v) { return std::make_unique<int>(v); }

TEST_F(Queue, TrySendFillsTheSlotsThenReportsFullAndHandsTheValueBack) {
  auto [tx, rx] = bounded<Item>(2);
  EXPECT_EQ(tx.capacity(), 2u);
  EXPECT_EQ(tx.free_slots(), 2u);
  ASSERT_TRUE(tx.try_send(item(1)));
  ASSERT_TRUE(tx.try_send(item(2)));
  EXPECT_EQ(tx.free_slots(), 0u);
  // The refused value comes back inside the error. Without that, a move-only item would be lost on
  // a full queue.
  auto full = tx.try_send(item(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().reason, SendFailure::Full);
  EXPECT_EQ(*full.error().value, 3);
  EXPECT_EQ(full.error().message(), "queue full");

  // The first star opens the result, the second follows the unique_ptr. Each take frees a slot at
  // once, so free_slots() goes from 0 to 1.
  EXPECT_EQ(**rx.try_recv(), 1);
  EXPECT_EQ(tx.free_slots(), 1u);
  EXPECT_EQ(**rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
}

TEST_F(Queue, EndsAsSeenFromEachSide) {
  struct Case {
    const char* name;
    bool drop_receiver;  // else close()
  };
  for (const Case c : {Case{"receiver dropped", true}, Case{"receiver closed", false}}) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = bounded<Item>(4);
    ASSERT_TRUE(tx.try_send(item(1)));
    if (c.drop_receiver) {
      Receiver<Item> gone = std::move(rx);
    } else {
      rx.close();
      // What was queued before the close can still be taken.
      EXPECT_EQ(**rx.try_recv(), 1);
    }
    EXPECT_TRUE(tx.is_closed());
    // Only one of the four slots was ever used, yet a closed queue reports none free, since no
    // send could succeed.
    EXPECT_EQ(tx.free_slots(), 0u);
    auto r = tx.try_send(item(2));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().reason, SendFailure::Closed);
    EXPECT_EQ(*r.error().value, 2);
    // A waiting send on a closed queue must end at once, so done() is checked without run() in
    // between.
    auto sent = start(tx.send(item(3)));
    ASSERT_TRUE(sent->done());
    EXPECT_EQ(sent->get().error().reason, SendFailure::Closed);
    EXPECT_EQ(*sent->get().error().value, 3);
  }
}

TEST_F(Queue, ReceiverSeesTheEndOnlyAfterTheLastSenderAndTheBufferedItems) {
  auto [tx, rx] = bounded<int>(4);
  // A copied sender counts as a sender of its own, so dropping tx alone must not close the queue.
  auto tx2 = tx;
  ASSERT_TRUE(tx.try_send(1));
  {
    auto gone = std::move(tx);
  }
  auto got = start(rx.recv());
  EXPECT_EQ(got->get(), 1);
  auto next = start(rx.recv());
  EXPECT_FALSE(next->done());  // tx2 still open
  {
    auto gone = std::move(tx2);
  }
  // Dropping the last sender only wakes the waiting receive; run() lets it go on and see Closed.
  run();
  ASSERT_TRUE(next->done());
  EXPECT_EQ(next->get().error().kind, RecvError::Closed);
}

TEST_F(Queue, SendWaitsForRoomAndWaitingSendersGoInTurn) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  // The value 0 fills the only slot, so both sends wait, a ahead of b.
  auto a = start(tx.send(1));
  auto b = start(tx.send(2));
  EXPECT_FALSE(a->done());
  EXPECT_FALSE(b->done());
  std::vector<int> seen;
  for (int i = 0; i < 3; ++i) {
    auto r = start(rx.recv());
    ASSERT_TRUE(r->done());
    seen.push_back(*r->get());
    // Lets the next waiting sender move its value into the freed slot. Without it the following
    // receive would find the queue empty and not be done at once.
    run();
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(a->done() && b->done());
}

TEST_F(Queue, ReservationWaitsUntilEnoughSlotsAreFreeAtOnce) {
  // Capacity and the reservation of half of it, rounded up.
  for (std::size_t cap : {1u, 5u, 256u}) {
    SCOPED_TRACE(cap);
    auto [tx, rx] = bounded<int>(cap);
    for (std::size_t i = 0; i < cap; ++i) ASSERT_TRUE(tx.try_send(0));
    // Capacity 1 gives 1, 5 gives 5 - 2 = 3, and 256 gives 128.
    const std::size_t want = cap - cap / 2;
    auto room = start(tx.reserve(want));
    // Frees one slot fewer than wanted. For capacity 5 that is two receives with the reservation
    // still waiting; the receive after the loop frees the third. For capacity 1 the loop does not
    // run.
    for (std::size_t i = 1; i < want; ++i) {
      ASSERT_TRUE(rx.try_recv());
      run();
      EXPECT_FALSE(room->done()) << i << " free";
    }
    ASSERT_TRUE(rx.try_recv());
    run();
    ASSERT_TRUE(room->done());
    ASSERT_TRUE(room->get());
    EXPECT_EQ(room->get()->size(), want);
    // Held slots are not free; giving them back frees them again.
    EXPECT_EQ(tx.free_slots(), 0u);
    // Moving the reservation hands over the held slots without freeing them; they return only when
    // its last holder is destroyed.
    auto r = std::move(*room->get());
    EXPECT_EQ(tx.free_slots(), 0u);
    {
      auto released = std::move(r);
    }
    EXPECT_EQ(tx.free_slots(), want);
  }
}

TEST_F(Queue, ReservedSlotsCarrySendsAndTheRestIsGivenBack) {
  auto [tx, rx] = bounded<int>(3);
  auto r = tx.try_reserve(2);
  ASSERT_TRUE(r);
  EXPECT_EQ(tx.free_slots(), 1u);
  // Only one slot is left, and a reservation is all or nothing: it fails without holding that one.
  EXPECT_EQ(tx.try_reserve(2).error(), SendFailure::Full);
  // The send uses one of the two held slots. Receiving the 7 frees it, and dropping the
  // reservation returns the other: 1 + 1 + 1 = 3.
  ASSERT_TRUE(r->send(7));
  EXPECT_EQ(*rx.try_recv(), 7);
  {
    auto done = std::move(*r);
  }
  EXPECT_EQ(tx.free_slots(), 3u);
}

TEST_F(Queue, ReservationWaitingAheadKeepsLaterSendersWaitingButNotTrySend) {
  auto [tx, rx] = bounded<int>(2);
  ASSERT_TRUE(tx.try_send(0));
  ASSERT_TRUE(tx.try_send(0));
  auto big = start(tx.reserve(2));
  auto small = start(tx.send(5));
  ASSERT_TRUE(rx.try_recv());
  run();
  // One slot is free: the reservation of two waits, the send behind it too,
  // but a non-waiting send may take the free slot.
  EXPECT_FALSE(big->done());
  EXPECT_FALSE(small->done());
  EXPECT_EQ(tx.free_slots(), 1u);
  // This fills the queue again with one old 0 and the 9, so two receives are needed before the
  // reservation of two can be met.
  ASSERT_TRUE(tx.try_send(9));
  ASSERT_TRUE(rx.try_recv());
  ASSERT_TRUE(rx.try_recv());
  run();
  ASSERT_TRUE(big->done());
  // The buffer is empty now, but the reservation holds both slots, so the send behind it goes on
  // waiting.
  EXPECT_FALSE(small->done());
  {
    auto given_back = std::move(*big->get());
  }
  run();
  EXPECT_TRUE(small->done());
  EXPECT_EQ(*rx.try_recv(), 5);
}

TEST_F(Queue, ReservationEndsWithClosedWhenTheReceiverGoes) {
  auto [tx, rx] = bounded<int>(1);
  ASSERT_TRUE(tx.try_send(0));
  auto room = start(tx.reserve(1));
  {
    auto gone = std::move(rx);
  }
  run();
  ASSERT_TRUE(room->done());
  EXPECT_EQ(room->get().error(), SendFailure::Closed);
}

TEST_F(Queue, CancelledWaitsTakeNothingAndLeaveNoTrace) {
  auto [tx, rx] = bounded<Item>(1);
  // A receive that loses against a time limit.
  auto lost = start(with_timeout(clock, rx.recv(), 1s));
  // The time limit ends the receive. The item sent afterwards must still be there for try_recv(),
  // which shows that the abandoned wait did not claim it.
  advance(1s);
  ASSERT_TRUE(lost->done());
  EXPECT_FALSE(lost->get());
  ASSERT_TRUE(tx.try_send(item(1)));
  EXPECT_EQ(**rx.try_recv(), 1);

  // A send that loses hands nothing in, and the sender behind it is served.
  ASSERT_TRUE(tx.try_send(item(2)));
  auto cancelled = start(with_timeout(clock, tx.send(item(3)), 1s));
  auto behind = start(tx.send(item(4)));
  advance(1s);
  ASSERT_TRUE(cancelled->done());
  EXPECT_FALSE(cancelled->get());
  // Item 2 frees the slot. The abandoned send stood first in line, so item 4 arriving next, with
  // nothing after it, shows that item 3 never entered the queue.
  EXPECT_EQ(**rx.try_recv(), 2);
  run();
  ASSERT_TRUE(behind->done());
  EXPECT_EQ(**rx.try_recv(), 4);
  EXPECT_EQ(rx.try_recv().error().kind, RecvError::Empty);
  EXPECT_EQ(clock.alarms(), 0u);
}

TEST_F(Queue, UnboundedSendsNeverWait) {
  auto [tx, rx] = unbounded<int>();
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
  EXPECT_EQ(rx.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(*rx.try_recv(), i);
  rx.close();
  EXPECT_TRUE(tx.is_closed());
  auto r = tx.send(1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().reason, SendFailure::Closed);
}

TEST_F(Queue, SendersOnOtherThreadsWakeTheReceiver) {
  auto [tx, rx] = unbounded<int>();
  constexpr int per_thread = 500;
  // The receiver is a parameter, not a capture, so the coroutine refers to the test's own rx. The
  // loop ends when recv() yields an error, here once all senders are gone.
  auto sum_body = [](Receiver<int>& rx) -> awaitable<long> {
    long total = 0;
    while (auto v = co_await rx.recv()) total += *v;
    co_return total;
  };
  auto sum = start(sum_body(rx));
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      // Each thread owns a copy of the sender. With the original dropped below, the queue closes
      // when the last thread lets go of its copy.
      threads.emplace_back([tx = tx]() mutable {
        for (int i = 1; i <= per_thread; ++i) (void)tx.send(i);
      });
    }
    {
      auto gone = std::move(tx);
    }
    for (auto& t : threads) t.join();
  }
  // An io_context that ran out of work stays stopped until restart(), and run() would return at
  // once without it.
  ctx.restart();
  ctx.run();
  ASSERT_TRUE(sum->done());
  // Each thread adds 500 * 501 / 2 = 125250, so four give 501000.
  EXPECT_EQ(sum->get(), 4L * per_thread * (per_thread + 1) / 2);
}

}  // namespace
}  // namespace vorn::platform::async::testing
