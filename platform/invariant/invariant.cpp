#include "platform/invariant/invariant.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <sys/uio.h>

namespace vorn::platform::invariant {

void fail(std::string_view what) noexcept {
  // One write call, no allocation: the line stays whole next to other
  // threads' output, and a failure of the allocator can be reported too.
  static constexpr std::string_view kPrefix = "internal error: ";
  iovec parts[] = {{const_cast<char*>(kPrefix.data()), kPrefix.size()},
                   {const_cast<char*>(what.data()), what.size()},
                   {const_cast<char*>("\n"), 1}};
  std::fflush(stderr);
  [[maybe_unused]] const ssize_t written = ::writev(STDERR_FILENO, parts, 3);
  // Results already printed are kept.
  std::fflush(stdout);
  // _Exit, not exit: the invariant may break on any thread (a pool worker, a
  // library callback), and exit would run static destructors and atexit
  // handlers while other threads still use those objects. It would also run
  // the leak checker of the sanitizer build, which replaces the status with
  // its own. After a broken invariant nothing more of the program runs.
  std::_Exit(101);
}

}  // namespace vorn::platform::invariant
