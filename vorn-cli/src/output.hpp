#pragma once
// Standard output and standard error of the command-line client. Every
// result goes through write_stdout, which keeps the first failure (a full
// disk, a reader that went away) so that the runner reports it instead of a
// success: a script must not take a lost result for a delivered one. Every
// line on stderr goes through write_stderr, which leaves out the keys the
// run withholds.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace vorn::cli {

// Writes all of `bytes` to stdout and flushes. False, with the failure
// kept, when they could not all be written.
bool write_stdout(std::string_view bytes);

// Flushes stdout; the errno of the first write that failed, or 0.
int stdout_failure();

// The runner withholds the command line's words (held::withhold_typed), so
// that a key typed in the wrong place is not echoed by the message that
// refuses it, whichever command's check that is; a check that accepts a run
// as the public id it asks for says so (held::accept_public_id), and later
// messages quote it.
class TypedWords {
 public:
  explicit TypedWords(std::span<const std::string> words);
  ~TypedWords();
  TypedWords(const TypedWords&) = delete;
  TypedWords& operator=(const TypedWords&) = delete;
  // The key the run holds, withheld for good.
  void hold(std::string_view key);
};

// `text` as stderr shows it: typed runs not accepted written "[redacted]",
// lines that hold a secret by their size (held::shown_lines).
std::string shown_on_stderr(std::string_view text);

// Writes `text`, as shown_on_stderr gives it, to stderr and flushes.
void write_stderr(std::string_view text);

}  // namespace vorn::cli
