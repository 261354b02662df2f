#pragma once
// What the harness does so that its resident memory follows what it holds
// now rather than its busiest moment: the allocator's set-up, first thing,
// and the periodic hand-back of what it has freed.

namespace vorn::acp::harness {

// Before the harness starts its threads: one heap for all of them (they
// mostly wait, on the relay, the agent or a pool job), so that memory a
// burst freed is in one place the hand-back reaches.
void set_up_allocator();

// Gives the allocator's free memory back to the system: the pages a burst
// of events used and freed, which the allocator would otherwise keep for
// the next one. Cheap enough for a timer, not for every turn.
void return_free_memory();

}  // namespace vorn::acp::harness
