#pragma once
// Ignore files in git's syntax (.gitignore, .ignore, info/exclude, the
// global excludes file) and git's wildcard matching, case-sensitive.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform::walk {

// git's wildmatch: "*" and "?" and "[...]" (ranges, "!" or "^" negation,
// [:alpha:] classes), "\" escapes. With `pathname`, wildcards other than
// "**" never match "/", and "**" between slashes (or at either end) matches
// any number of directories, none included.
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

enum class Verdict { none, ignore, include };

// The rules of one ignore file. Paths given to `match` are relative to the
// directory the file lies in, with "/" between components.
class IgnoreRules {
 public:
  IgnoreRules() = default;
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return patterns_.empty(); }
  // The verdict of the last pattern that matches, or none.
  Verdict match(std::string_view relative_path, bool is_dir) const;

 private:
  struct Pattern {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool basename_only = false;  // no "/" inside: matches the last component
    bool literal = false;        // no wildcard: compared byte for byte
  };
  std::vector<Pattern> patterns_;
};

}  // namespace vorn::platform::walk
