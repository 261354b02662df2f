/*
 * Fills in the options for the relay's HTTP request threads; only the number kept and the clock
 * are the caller's choice.
 */
#include "vorn-acp/src/relay/runtime.hpp"

namespace vorn::acp::relay {

platform::async::BlockingThreadsOptions request_thread_options(std::size_t kept, platform::async::Clock& clock) {
  platform::async::BlockingThreadsOptions options;
  options.limit = kRequestThreads;
  options.kept = kept;
  options.retire_after = kRequestThreadIdle;
  // Stored by address, so the clock must outlive the threads.
  options.clock = &clock;
  options.no_thread = platform::async::BlockingThreadsOptions::NoThread::drop;
  return options;
}

}  // namespace vorn::acp::relay
