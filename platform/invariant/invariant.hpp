#pragma once
// A broken internal invariant is a bug, never a user error: the program says
// what broke on stderr and ends with status 101.

#include <string_view>

namespace vorn::platform::invariant {

// Writes "internal error: <what>" and a newline to stderr, flushes what the
// program already wrote to stdout and ends the process with status 101.
[[noreturn]] void fail(std::string_view what) noexcept;

}  // namespace vorn::platform::invariant
