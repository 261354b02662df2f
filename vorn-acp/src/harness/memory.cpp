#include "vorn-acp/src/harness/memory.hpp"

#include <malloc.h>

#ifdef VORN_ACP_JEMALLOC
#include <jemalloc/jemalloc.h>

// The allocator's settings, which it reads from this variable as it starts:
// one arena for all the threads (they mostly wait), no per-thread caches (a
// cached chunk holds its page), and freed pages handed back a second after
// they were last used.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables): the allocator's own declaration
const char* malloc_conf = "narenas:1,tcache:false,dirty_decay_ms:1000,muzzy_decay_ms:0";
#endif

namespace vorn::acp::harness {

void set_up_allocator() {
#if defined(__GLIBC__) && !defined(VORN_ACP_JEMALLOC)
  // Instead of a 64 MiB mapping set up, and pages touched, for each thread
  // when it first allocates.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void return_free_memory() {
#ifdef VORN_ACP_JEMALLOC
  // Every arena's unused pages, whatever their age: the decay hands them
  // back only while the program allocates.
  (void)::mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
#elif defined(__GLIBC__)
  (void)::malloc_trim(0);
#endif
}

}  // namespace vorn::acp::harness
