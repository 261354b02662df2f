#pragma once
// Standard output of the command-line client. Every result goes through
// write_stdout, which keeps the first failure (a full disk, a reader that
// went away) so that the runner reports it instead of a success: a script
// must not take a lost result for a delivered one.

#include <string_view>

namespace vorn::cli {

// Writes all of `bytes` to stdout and flushes. False, with the failure
// kept, when they could not all be written.
bool write_stdout(std::string_view bytes);

// Flushes stdout; the errno of the first write that failed, or 0.
int stdout_failure();

}  // namespace vorn::cli
