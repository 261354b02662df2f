#pragma once
// A directory walker for the search and outline programs: hidden entries
// skipped, symbolic links never followed, a depth limit, and optionally the
// ignore files of the project (.ignore, .gitignore, git's per-repository
// exclude file and its global excludes file), read in the walked
// directories and in the parent directories of the root. The git rules
// apply whether or not a repository is found.

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace vorn::platform::walk {

enum class EntryKind { file, directory, symlink, other };

struct Entry {
  // The root and the names below it, joined with "/".
  const std::string& path;
  std::string_view name;
  // 1 for the entries of the root.
  std::size_t depth;
  EntryKind kind;
};

enum class Visit {
  go_on,
  skip,  // for a directory: do not enter it
  stop,  // end the walk
};

enum class Order {
  // Depth first, every directory's entries sorted by name byte by byte, a
  // directory's contents right after it.
  by_name,
  // Every directory's entries in the order the system lists them; the
  // directories met are entered after the listing, the last one met first.
  as_listed,
};

struct Options {
  Order order = Order::by_name;
  bool skip_hidden = true;
  bool ignore_files = false;
  // Entries deeper than this are not visited; directories at this depth
  // are visited but not entered.
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
};

using Visitor = std::function<Visit(const Entry&)>;

// Visits every entry below `root` (the root itself is not visited).
// Directories that cannot be read and entries whose type cannot be read are
// passed over.
void walk(const std::string& root, const Options& options, const Visitor& visit);

}  // namespace vorn::platform::walk
