/*
 * Prints an indented outline of a directory with line counts. The arguments are parsed first, then
 * a single walk in name order builds the output lines while a stack of open directories gathers
 * their totals. A directory's line is stored before its contents are known and gets its total when
 * the walk leaves it, so nothing can be written until the walk is over. The entry limit stops the
 * walk itself, whereas the byte limit only cuts what is printed.
 */
#include "vorn-dev-mcp/src/tree/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>

#include <sys/stat.h>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/walk/walk.hpp"
#include "vorn-dev-mcp/src/lib/fs.hpp"

namespace vorn::dev_mcp::tree {

namespace {

namespace walk = platform::walk;

struct Options {
  std::string root = ".";
  std::size_t depth = kMaxDepth;
};

// Accepts decimal digits with one optional leading plus: "+2" gives 2, while "+", "" and "-1" give
// nothing.
std::optional<std::size_t> parse_depth(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before the multiplication, so that n * 10 + 9 still fits whichever digit comes next.
    // Without it a long number would wrap round to a small, valid-looking depth.
    if (n > (std::numeric_limits<std::size_t>::max() - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// A repeated depth flag overrides the earlier one, but a second path is an error. Depths above
// kMaxDepth are lowered to it without a message.
vorn::Result<Options, std::string> parse(const std::vector<std::string>& args) {
  Options o;
  bool have_path = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-d" || arg == "--depth") {
      if (++i == args.size()) return std::unexpected("missing value for --depth");
      const auto d = parse_depth(args[i]);
      if (!d) return std::unexpected("bad depth: " + args[i]);
      o.depth = std::min(*d, kMaxDepth);
    } else if (arg == "--") {
      // A trailing "--" with nothing after it keeps the root found so far. Otherwise the next
      // argument is the path even if it starts with a dash, and whatever follows that is ignored.
      if (i + 1 < args.size()) {
        if (have_path) return std::unexpected("multiple paths not supported");
        o.root = args[i + 1];
        have_path = true;
      }
      break;
    } else if (arg.starts_with('-')) {
      return std::unexpected("unknown flag: " + arg);
    } else {
      if (have_path) return std::unexpected("multiple paths not supported");
      o.root = arg;
      have_path = true;
    }
  }
  return o;
}

// Line feeds, plus one for a last line without one; 0 for what cannot be
// read or is too large to count.
std::uint64_t count_lines(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st{};
  // The check is made on the open descriptor, so it describes the very file that is read below,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxCountedFile) {
    ::close(fd);
    return 0;
  }
  std::uint64_t lines = 0;
  std::uint64_t bytes = 0;
  char last = '\n';
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    // The file may have grown since fstat; what is past the limit is not
    // counted.
    bytes += static_cast<std::uint64_t>(n);
    if (bytes > kMaxCountedFile) {
      ::close(fd);
      return 0;
    }
    lines += static_cast<std::uint64_t>(std::count(buf, buf + n, '\n'));
    last = buf[n - 1];
  }
  ::close(fd);
  // "a\nb" has one line feed and ends in 'b', giving 2. An empty file gives 0.
  return bytes > 0 && last != '\n' ? lines + 1 : lines;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// A directory whose contents are still being visited, or the root at the bottom of the stack. With
// at_limit set the directory's line gets no total, since its contents are not walked.
struct Open {
  std::size_t depth;
  std::size_t line;  // index in the output; unused for the root
  std::uint64_t total;
  bool at_limit;
};

}  // namespace

int outline(const std::vector<std::string>& args, ProgramOutput& output) {
  auto options = parse(args);
  if (!options) {
    output.err("tree: " + options.error() + "\n");
    return 2;
  }
  struct stat st{};
  if (::stat(options->root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    output.err("tree: not a directory: " + options->root + "\n");
    return 2;
  }

  std::vector<std::string> lines;
  std::vector<Open> stack{{0, 0, 0, false}};
  bool truncated = false;
  // Adds the finished directory's total to its parent, so it must not be called when only the root
  // is left. The line is found by index because lines may reallocate as it grows.
  auto close_one = [&] {
    const Open done = stack.back();
    stack.pop_back();
    stack.back().total = saturating_add(stack.back().total, done.total);
    if (!done.at_limit) lines[done.line] += "  [" + std::to_string(done.total) + "]";
  };

  walk::Options walk_options;
  walk_options.order = walk::Order::by_name;
  walk_options.skip_hidden = true;
  walk_options.ignore_files = true;
  walk_options.max_depth = options->depth;
  // Before an entry is handled, directories at its depth or deeper are closed. After a file at
  // depth 3 in src/nested, an entry at depth 1 closes nested into src and then src into the root,
  // so the stack's top is the entry's parent.
  walk::walk(options->root, walk_options, [&](const walk::Entry& e) {
    while (stack.size() > 1 && stack.back().depth >= e.depth) close_one();
    // Only an entry beyond the limit sets the flag, so a tree of exactly kMaxEntryLines entries is
    // not reported as truncated.
    if (lines.size() >= kMaxEntryLines) {
      truncated = true;
      return walk::Visit::stop;
    }
    // Entries directly below the root have depth 1 and no indent. A depth of 0 would wrap round in
    // this unsigned subtraction.
    std::string line(2 * (e.depth - 1), ' ');
    line += platform::text::to_valid_utf8(e.name);
    if (e.kind == walk::EntryKind::directory) {
      line += '/';
      stack.push_back(Open{e.depth, lines.size(), 0, e.depth == options->depth});
      lines.push_back(std::move(line));
    } else if (e.kind == walk::EntryKind::file) {
      const std::uint64_t count = count_lines(e.path);
      stack.back().total = saturating_add(stack.back().total, count);
      lines.push_back(line + "  [" + std::to_string(count) + "]");
    }
    return walk::Visit::go_on;
  });
  while (stack.size() > 1) close_one();

  const std::string_view name = final_component(options->root);
  output.out(platform::text::to_valid_utf8(name.empty() ? std::string_view(options->root) : name) + "/  [" +
             std::to_string(stack.front().total) + "]\n");
  std::size_t written = 0;
  bool cut = false;
  for (const std::string& line : lines) {
    // The budget covers the entry lines with their line feeds, not the root line or the notice.
    // Lines are kept whole: the first that does not fit ends the output.
    if (written + line.size() + 1 > kMaxOutputBytes) {
      cut = true;
      break;
    }
    output.out(line);
    output.out("\n");
    written += line.size() + 1;
  }
  if (cut || truncated) output.out("[truncated]\n");
  output.flush();
  return 0;
}

int run(std::vector<std::string> args) {
  ProgramOutput output = ProgramOutput::standard();
  return outline(args, output);
}

}  // namespace vorn::dev_mcp::tree
