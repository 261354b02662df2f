#pragma once
// The async primitives, on Asio coroutines (awaitable<T>, one io_context).
// Include this header, or only the one you need.
//
// What each is for
//   Clock (clock.hpp)         steady_clock() in programs, ManualClock in
//                             tests; every timer below takes a Clock&.
//                             sleep_for/sleep_until, Interval (periodic
//                             ticks: Burst / Delay / Skip for late ticks),
//                             run_for(ctx, manual, d) moves test time on.
//                             wait_until(cv, lock, at) is a thread's timed
//                             wait on a condition variable by that clock.
//   Ticker (ticker.hpp)       periodic ticks from one alarm armed for the
//                             ticker's life (no timer set per tick).
//   bounded<T>(n) (queue.hpp) Sender (copyable; send waits for room,
//                             try_send, reserve(k) for k slots at once,
//                             free_slots) and Receiver (recv, try_recv,
//                             close). Closed when every sender is gone.
//   unbounded<T>()            the same without a bound; send never waits.
//   oneshot<T>() (oneshot.hpp) one value; a sender dropped unsent gives the
//                             receiver RecvError::Closed.
//   watch(v) (watch.hpp)      latest value plus "wait for a change".
//   broadcast<T>(n)           every receiver gets every value; one that
//   (broadcast.hpp)           falls n behind gets RecvError::Lagged{lost}.
//   Semaphore (semaphore.hpp) permits; acquire_for(clock, limit).
//   TaskSet<T> (task_set.hpp) spawn / abort / join_next, reporting tasks
//                             that ended by an escaped exception
//                             (Panicked) or by abort (Cancelled);
//                             TaskHandle<T> for a single task.
//   select / select_rotating  take the first ready of several inputs, in
//   (select.hpp)              argument order or from a rotating start.
//                             Inputs: recv(rx) for any receiving end (also
//                             an optional one: quiet while absent),
//                             changed(watch), tick(interval), deadline /
//                             after(clock, ...), join_next(set),
//                             failed_task(set), ws.incoming(), or any
//                             awaitable; adapters when(cond, x), values(x),
//                             map(x, f), Branch<R> to pass inputs around.
//   with_timeout (timeout.hpp) a time limit around any awaitable.
//   wait_signal (signal.hpp)  one SIGTERM/SIGINT, to put into a watch.
//   run_blocking (blocking.hpp) waits for a pool call; spawn_blocking hands
//                             its result over a one-shot, so a caller may
//                             stop waiting (a time limit) while it runs on.
//   block_on (block_on.hpp)   runs a coroutine from synchronous code.
//   BlockingThreads           threads for calls that wait on a peer, started
//   (blocking_threads.hpp)    as calls need them; run_on awaits one. Options:
//                             threads kept, idle ones retired after a time
//                             (on any Clock), lone calls on the caller's
//                             thread, what a call does with no thread.
//
// Rules
//   - Errors are values: receives return vorn::Result<T, RecvError>,
//     sends hand the value back in SendError<T>, nothing throws.
//   - Every wait is cancellation-safe: a cancelled wait (an aborted task, a
//     lost race in select or with_timeout) takes nothing and reports
//     Cancelled; an item that arrived stays in its queue.
//   - Aborting a task (TaskSet::abort, TaskHandle::abort) ends its current
//     wait at once; the task unwinds at its next co_await. Blocking calls
//     (run_blocking) run to their end first.
//   - Queues, watches, one-shots, broadcasts and semaphores are thread-safe
//     (a permit may be released on a pool thread, a broadcast fed from
//     several threads). Waits, task sets and select run on their
//     coroutine's executor: an io_context run by one thread, or a strand.
//   - No busy polling: a waiting coroutine is woken by the change it waits
//     for, or by its clock's alarm.
//   - GCC 12: see asio.hpp; never pass an aggregate temporary into a
//     co_await expression (every input and error type here has a
//     constructor for that reason).

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/blocking.hpp"
#include "platform/async/blocking_threads.hpp"
#include "platform/async/broadcast.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/errors.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/queue.hpp"
#include "platform/async/select.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/signal.hpp"
#include "platform/async/task_set.hpp"
#include "platform/async/ticker.hpp"
#include "platform/async/timeout.hpp"
#include "platform/async/watch.hpp"
