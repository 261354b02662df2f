/*
 * Writes and flushes the client's output, keeping the first stdout failure in one process-wide
 * variable and passing stderr text through the held registry.
 */
#include "vorn-cli/src/output.hpp"

#include <cerrno>
#include <cstdio>

#include "platform/held/registry.hpp"

namespace vorn::cli {

namespace {

// One command runs per process, on one thread.
int first_failure = 0;

// A failure without an errno is kept as EIO, because 0 means that nothing failed. Later errors do
// not replace the first.
void keep(int err) {
  if (first_failure == 0) first_failure = err != 0 ? err : EIO;
}

}  // namespace

bool write_stdout(std::string_view bytes) {
  // Cleared so that keep does not pick up an older error.
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
  if (!written) {
    keep(errno);
    return false;
  }
  if (std::fflush(stdout) != 0) {
    keep(errno);
    return false;
  }
  return true;
}

int stdout_failure() {
  errno = 0;
  // ferror also catches an earlier failed write whose flush now succeeds.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) keep(errno);
  return first_failure;
}

TypedWords::TypedWords(std::span<const std::string> words) {
  for (const std::string& word : words) platform::held::withhold_typed(word);
}

TypedWords::~TypedWords() { platform::held::forget_typed(); }

void TypedWords::hold(std::string_view key) { platform::held::withhold_typed(key, true); }

std::string shown_on_stderr(std::string_view text) { return platform::held::shown_lines(text); }

void write_stderr(std::string_view text) {
  const std::string shown = shown_on_stderr(text);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vorn::cli
