#include "vorn-acp/src/harness/memory.hpp"

#include <malloc.h>

#ifdef VORN_ACP_JEMALLOC
#include <jemalloc/jemalloc.h>

// The allocator's settings, which it reads from this variable as it starts:
// one arena for all the threads (they mostly wait), no per-thread caches by
// default (a cached chunk holds its page), small ones where they are turned
// on (a few chunks of each size up to 4 KiB), freed pages handed back a
// second after they were last used by the allocator's own thread (without
// it the hand-back waits for the next allocations, which do not come once
// a burst is worked off), and the chunks of up to 4 KiB carved
// from single pages: a burst leaves a few long-lived chunks scattered over
// the pages it used, and each of those holds only its own page rather than
// a run of several.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the allocator's own declaration
const char* malloc_conf =
    "narenas:1,tcache:false,tcache_max:4096,tcache_nslots_small_max:16,tcache_nslots_large:1,"
    "dirty_decay_ms:1000,muzzy_decay_ms:0,background_thread:true,slab_sizes:1-4096:1";
#endif

namespace vorn::acp::harness {

void set_up_allocator() {
#ifdef VORN_ACP_JEMALLOC
  // The thread that runs the main loop and the turns makes most of the
  // allocations of a turn: without a cache each takes the arena's lock.
  bool enabled = true;
  (void)::mallctl("thread.tcache.enabled", nullptr, nullptr, &enabled, sizeof enabled);
#elif defined(__GLIBC__)
  // Instead of a 64 MiB mapping set up, and pages touched, for each thread
  // when it first allocates.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void return_free_memory() {
#ifdef VORN_ACP_JEMALLOC
  // The calling thread's cached chunks (it is the one set up with a cache),
  // then every arena's unused pages, whatever their age: the decay hands
  // them back only while the program allocates.
  (void)::mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  (void)::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace vorn::acp::harness
