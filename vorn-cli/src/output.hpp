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
#include <vector>

namespace vorn::cli {

// Writes all of `bytes` to stdout and flushes. False, with the failure
// kept, when they could not all be written.
bool write_stdout(std::string_view bytes);

// Flushes stdout; the errno of the first write that failed, or 0.
int stdout_failure();

// While it lives, no text on stderr shows the key-shaped runs
// (platform/encoding/key_shape.hpp) of the words it was given, in any form
// they may be quoted in (hex in either case, nsec, npub, note): each is
// written "[redacted]". The runner holds one for the command line's words,
// so that a key typed in the wrong place is not echoed by the message that
// refuses it, whichever command's check that is. A run the command accepts
// as the public id it asks for (an event id, a pubkey, a digest) is released
// by the check that accepts it, so that later messages quote it; a run no
// check accepted (a near-key, a key inside a path) stays withheld. Its
// copies are wiped when it ends. One at a time; made and ended on the
// runner's thread.
class StderrWithholding {
 public:
  explicit StderrWithholding(std::span<const std::string> words);
  ~StderrWithholding();
  StderrWithholding(const StderrWithholding&) = delete;
  StderrWithholding& operator=(const StderrWithholding&) = delete;

  // Withholds the runs of the key the run holds, in all their forms, for
  // good: no release lets them out, even when that key is typed where a
  // public id is asked for.
  void hold(std::string_view key);
  // `value` (compared without regard to ASCII case) was accepted as a public
  // id: every run withheld from the command line that it is one form of is
  // shown again, in all its forms; those of the held key stay withheld. On
  // the withholding that lives now; nothing when none does.
  static void release(std::string_view value);
  // What is withheld now; a released form is left empty in its place.
  const std::vector<std::string>& withheld() const { return forms_; }
  // The forms released, which stderr shows whole even where a withheld run
  // is part of one.
  const std::vector<std::string>& released() const { return released_; }

 private:
  // The forms of one key-shaped run: forms_[first, first + count).
  struct Run {
    std::size_t first = 0;
    std::size_t count = 0;
    bool held = false;
  };

  void add(std::string_view word, bool held);
  void let_out(std::string_view value);

  std::vector<std::string> forms_;
  std::vector<Run> runs_;
  std::vector<std::string> released_;
  StderrWithholding* outer_ = nullptr;
};

// `text` as stderr shows it: with what is withheld now written "[redacted]".
std::string shown_on_stderr(std::string_view text);

// Writes `text`, as shown_on_stderr gives it, to stderr and flushes.
void write_stderr(std::string_view text);

}  // namespace vorn::cli
