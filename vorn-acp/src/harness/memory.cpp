#include "vorn-acp/src/harness/memory.hpp"

#include <malloc.h>

namespace vorn::acp::harness {

void set_up_allocator() {
#ifdef __GLIBC__
  // Instead of a 64 MiB mapping set up, and pages touched, for each thread
  // when it first allocates.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void return_free_memory() {
#ifdef __GLIBC__
  (void)::malloc_trim(0);
#endif
}

}  // namespace vorn::acp::harness
