#pragma once
// What the harness does so that its resident memory follows what it holds
// now rather than its busiest moment. The program links jemalloc (where no
// sanitizer brings an allocator of its own), with a small per-thread cache
// on the main loop's thread alone: a chunk such a cache keeps for its
// thread after a burst holds its page, so the hand-back empties it, and the
// other threads, which mostly wait, have none. Freed pages go back to the
// system a second after their last use, and the periodic hand-back returns
// what is left.

namespace vorn::acp::harness {

// On the thread that will run the main loop, before the harness starts its
// other threads: under jemalloc, that thread's cache; under glibc's
// allocator, one heap for all of them (they mostly wait, on the relay, the
// agent or a pool job), so that memory a burst freed is in one place the
// hand-back reaches.
void set_up_allocator();

// Gives the allocator's free memory back to the system: the pages a burst
// of events used and freed, which the allocator would otherwise keep for
// the next one, and the chunks the calling thread's cache keeps (called on
// the main loop's thread). Cheap enough for a timer, not for every turn.
void return_free_memory();

}  // namespace vorn::acp::harness
