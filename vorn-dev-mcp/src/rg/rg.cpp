/*
 * Answers an rg command line in one of two ways. run first looks along PATH, without the entries
 * that lead back to this program, for another rg to start, and returns its exit status. If none
 * can be started, builtin parses the arguments and a Searcher goes through the named files and
 * walked directories. Everything found is written through one CappedSink, whose byte and line
 * counts span the whole run. A false from on_line or on_block ends the current file; a false from
 * on_file ends the walk.
 */
#include "vorn-dev-mcp/src/rg/rg.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <set>

#include <sys/stat.h>
#include <unicode/ucasemap.h>

#include "platform/async/block_on.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/walk/walk.hpp"

namespace vorn::dev_mcp::rg {

namespace {

namespace process = platform::process;
namespace text = platform::text;
namespace walk = platform::walk;

// The size of one read, not a bound on lines: an unfinished line is carried over in window_.
constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kPrefix = "rg (fallback): ";

struct RgArgs {
  bool line_numbers = false;
  bool ignore_case = false;
  bool files_with_matches = false;
  bool files = false;
  std::optional<std::string> glob;
  std::size_t context = 0;
  std::string pattern;
  std::vector<std::string> paths;
};

struct ArgError {
  std::string text;
};

// Decimal digits with an optional leading plus: "+5" gives 5, while "+", "-1" and "5x" give
// nothing.
std::optional<std::size_t> parse_count(std::string_view v) {
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::size_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Checked before multiplying: at this bound n * 10 + 9 still fits. A few values just below
    // SIZE_MAX are refused as well.
    if (n > (SIZE_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

// Flags and positional arguments may be mixed until "--". Short flags cannot be joined, so "-in"
// is refused as unsupported. When -g or -C is repeated, the last value counts.
vorn::Result<RgArgs, ArgError> parse(const std::vector<std::string>& args) {
  RgArgs a;
  std::vector<std::string> positional;
  bool rest_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (rest_positional) {
      positional.push_back(arg);
    } else if (arg == "-n" || arg == "--line-number") {
      a.line_numbers = true;
    } else if (arg == "-i" || arg == "--ignore-case") {
      a.ignore_case = true;
    } else if (arg == "-l" || arg == "--files-with-matches") {
      a.files_with_matches = true;
    } else if (arg == "--files") {
      a.files = true;
    } else if (arg == "-g" || arg == "--glob") {
      // The increment steps onto the value, which is then taken as it is, even when it starts with
      // a dash.
      if (++i == args.size()) return std::unexpected(ArgError{"missing value for -g"});
      a.glob = args[i];
    } else if (arg == "-C" || arg == "--context") {
      if (++i == args.size()) return std::unexpected(ArgError{"missing value for -C"});
      const auto n = parse_count(args[i]);
      if (!n) return std::unexpected(ArgError{"bad -C value: " + args[i]});
      // A large value is lowered, not refused; it bounds how many lines the ring holds.
      a.context = std::min(*n, kMaxContext);
    } else if (arg == "--") {
      rest_positional = true;
    } else if (arg.size() > 1 && arg.starts_with('-')) {
      // A lone "-" is too short for this branch and becomes a positional argument.
      return std::unexpected(ArgError{"unsupported flag (fallback rg): " + arg});
    } else {
      positional.push_back(arg);
    }
  }
  // With --files there is no pattern, so the first positional argument is already a path.
  if (a.files) {
    a.paths = std::move(positional);
  } else {
    if (positional.empty()) return std::unexpected(ArgError{"missing PATTERN"});
    a.pattern = std::move(positional.front());
    a.paths.assign(std::make_move_iterator(positional.begin() + 1), std::make_move_iterator(positional.end()));
  }
  if (a.paths.empty()) a.paths.push_back(".");
  return a;
}

std::vector<char32_t> chars_of(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto d = text::decode_utf8(s);
    out.push_back(d.value);
    // At least one byte is removed each time, so the loop ends whatever length the decoder
    // reports.
    s.remove_prefix(std::max<std::size_t>(d.length, 1));
  }
  return out;
}

// Lower case by the full Unicode mapping (final sigma included); ASCII
// takes the short road.
class Lowercaser {
 public:
  Lowercaser() {
    UErrorCode status = U_ZERO_ERROR;
    map_ = ucasemap_open("", 0, &status);
    // Without a case map, lower still works but folds ASCII letters alone.
    if (U_FAILURE(status)) map_ = nullptr;
  }
  ~Lowercaser() {
    if (map_ != nullptr) ucasemap_close(map_);
  }
  Lowercaser(const Lowercaser&) = delete;
  Lowercaser& operator=(const Lowercaser&) = delete;

  void lower(std::string_view in, std::string& out) {
    out.clear();
    if (std::all_of(in.begin(), in.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }) ||
        map_ == nullptr) {
      out.resize(in.size());
      std::transform(in.begin(), in.end(), out.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
      return;
    }
    // Lower case can take more bytes than the input, so this is a generous first guess. If it is
    // too small, ICU reports the length it needs and the second call uses that.
    out.resize(in.size() * 3 + 8);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = ucasemap_utf8ToLower(map_, out.data(), static_cast<int32_t>(out.size()), in.data(),
                                     static_cast<int32_t>(in.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      status = U_ZERO_ERROR;
      n = ucasemap_utf8ToLower(map_, out.data(), n, in.data(), static_cast<int32_t>(in.size()), &status);
    }
    // A result that fills the buffer exactly has no room for a terminator; ICU gives a warning for
    // that, which still counts as success. A real failure leaves the output empty.
    out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(n) : 0);
  }

 private:
  UCaseMap* map_ = nullptr;
};

// Passes on whole lines until one would break a limit, then reports the cap once and drops
// everything after it. The state is not reset between files.
class CappedSink {
 public:
  explicit CappedSink(ProgramOutput& output) : output_(output) {}

  void writeln(std::string_view line) {
    if (capped_) return;
    // The 1 is the line feed. The test comes before the write, so a line that reaches the byte
    // limit exactly still goes out and one that would pass it is not written in part.
    if (bytes_ + line.size() + 1 > kMaxOutputBytes || lines_ >= kMaxOutputLines) {
      capped_ = true;
      output_.err(std::string(kPrefix) + "output capped at " + std::to_string(kMaxOutputBytes) + " bytes / " +
                  std::to_string(kMaxOutputLines) + " lines\n");
      return;
    }
    // The buffer is kept between calls, so line and line feed go out in one piece without a new
    // allocation each time.
    scratch_.assign(line);
    scratch_ += '\n';
    output_.out(scratch_);
    bytes_ += line.size() + 1;
    ++lines_;
  }
  bool capped() const { return capped_; }

 private:
  ProgramOutput& output_;
  std::size_t bytes_ = 0;
  std::size_t lines_ = 0;
  bool capped_ = false;
  std::string scratch_;
};

// Tests eight bytes at once by their top bits, then the remaining bytes singly. With 19 bytes the
// first loop covers 16 and the second 3.
bool is_ascii_run(const char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    // Copied because p + i need not be aligned for a 64-bit read.
    std::memcpy(&w, p + i, 8);
    if ((w & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < n; ++i)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

// Offset of the first byte of the first invalid UTF-8 sequence, or npos.
std::size_t first_invalid(std::string_view s) {
  if (is_ascii_run(s.data(), s.size())) return std::string_view::npos;
  return text::first_invalid_utf8(s).value_or(std::string_view::npos);
}

// Holds the prepared pattern and glob for the whole run and the line state of the file being read.
// The arguments and the sink are held by reference and must outlive it.
class Searcher {
 public:
  Searcher(const RgArgs& args, CappedSink& sink) : args_(args), sink_(sink) {
    if (args_.ignore_case) {
      // The pattern is folded once here and each line in line_matches; both must go through the
      // same mapping to compare equal.
      lower_.lower(args_.pattern, pattern_);
    } else {
      pattern_ = args_.pattern;
    }
    // A line never holds a line feed, so such a pattern matches nothing.
    impossible_ = pattern_.find('\n') != std::string::npos;
    // Chooses between the two matchers: on_block for exact matches without context, on_line for
    // the rest.
    plain_ = !args_.ignore_case && args_.context == 0;
    // The glob keeps its case: --ignore-case applies to the pattern alone.
    if (args_.glob) glob_ = chars_of(*args_.glob);
  }

  bool found() const { return found_; }

  bool accept(const std::string& path, std::string_view name) const {
    if (!args_.glob) return true;
    const std::string file_name = text::is_valid_utf8(name) ? std::string(name) : std::string();
    return glob_matches(file_name) || glob_matches(text::to_valid_utf8(path));
  }

  // False once the output is capped.
  bool on_file(const std::string& path) {
    if (sink_.capped()) return false;
    if (args_.files) {
      sink_.writeln(path);
      // Listing a file counts as a find, so --files ends with status 0 when it lists something.
      found_ = true;
    } else {
      search_file(path);
    }
    return !sink_.capped();
  }

 private:
  bool glob_matches(std::string_view s) const;

  // The index is 0-based and printed as a 1-based number.
  void emit(const std::string& path, std::size_t index, std::string_view line) {
    out_.clear();
    out_ += path;
    out_ += ':';
    if (args_.line_numbers) {
      out_ += std::to_string(index + 1);
      out_ += ':';
    }
    out_ += line;
    sink_.writeln(out_);
  }

  bool line_matches(std::string_view line) {
    if (!args_.ignore_case) return line.find(pattern_) != std::string_view::npos;
    lower_.lower(line, lowered_);
    return lowered_.find(pattern_) != std::string::npos;
  }

  // Matching in file order with the context ring; false ends the file.
  bool on_line(const std::string& path, std::size_t index, std::string_view line) {
    // An overlong line or invalid UTF-8 gives up the rest of the file; lines already written stay
    // written. The 1 counts the line feed.
    if (line.size() + 1 > kMaxLineBytes || first_invalid(line) != std::string_view::npos) return false;
    if (!impossible_ && line_matches(line)) {
      found_ = true;
      if (args_.files_with_matches) {
        // The set spans all roots, so a file reached twice under the same path is listed once.
        if (printed_.insert(path).second) sink_.writeln(path);
        return false;
      }
      const std::size_t first = index - ring_.size();
      for (std::size_t k = 0; k < ring_.size(); ++k)
        if (!written_any_ || first + k > last_written_) emit(path, first + k, ring_[k]);
      ring_.clear();
      emit(path, index, line);
      last_written_ = index;
      written_any_ = true;
      // Set afresh by each match, so a match inside the trailing context of another extends it and
      // no line is written twice.
      after_ = args_.context;
    } else if (after_ > 0) {
      emit(path, index, line);
      last_written_ = index;
      written_any_ = true;
      --after_;
    } else if (args_.context > 0) {
      // The ring needs its own copy, as the view points into window_, which is erased after each
      // batch of lines.
      ring_.emplace_back(line);
      if (ring_.size() > args_.context) ring_.pop_front();
    }
    return !sink_.capped();
  }

  // Without case folding or context, whole blocks of lines are skipped
  // with one substring search; only matching lines are looked at one by
  // one. False ends the file.
  bool on_block(const std::string& path, std::string_view block) {
    // The block must end with a line feed: the search for the end of the matching line relies on
    // finding one.
    while (!block.empty()) {
      const std::size_t hit = impossible_ ? std::string_view::npos : block.find(pattern_);
      // The bytes skipped on the way to the hit are checked too, so invalid data ends the file
      // here just as it does in on_line.
      const std::size_t bad = first_invalid(block.substr(0, hit == std::string_view::npos ? block.size() : hit));
      if (bad != std::string_view::npos) return false;
      if (hit == std::string_view::npos) {
        if (args_.line_numbers) line_index_ += text::count_byte(block, '\n');
        return true;
      }
      // On the first line rfind finds nothing, and npos + 1 wraps to 0. In "ab\ncd\n" a search for
      // "d" hits 4, the line feed before it is at 2, and the line runs from 3 to 5. A hit at 0 is
      // set apart because hit - 1 would wrap.
      const std::size_t start = hit == 0 ? 0 : block.rfind('\n', hit - 1) + 1;
      const std::size_t end = block.find('\n', hit);
      // Skipped lines are counted just when numbers are printed, which saves a pass over the data
      // otherwise.
      if (args_.line_numbers) line_index_ += text::count_byte(block.substr(0, start), '\n');
      const std::string_view line = block.substr(start, end - start);
      if (first_invalid(line) != std::string_view::npos) return false;
      found_ = true;
      if (args_.files_with_matches) {
        if (printed_.insert(path).second) sink_.writeln(path);
        return false;
      }
      emit(path, line_index_, line);
      if (sink_.capped()) return false;
      ++line_index_;
      // Goes on after the whole line, so a line with several hits is written once.
      block.remove_prefix(end + 1);
    }
    return true;
  }

  void search_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened is passed over without a message, and the search goes on.
    if (fd < 0) return;
    // State left from the previous file would give wrong line numbers or stray context.
    ring_.clear();
    after_ = 0;
    written_any_ = false;
    line_index_ = 0;
    window_.clear();
    char chunk[kReadBuffer];
    bool go_on = true;
    while (go_on) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      if (n == 0) {
        // A last line without a line feed.
        if (!window_.empty() && window_.size() <= kMaxLineBytes) {
          if (plain_) {
            // on_block needs the closing line feed that the file lacks.
            window_ += '\n';
            on_block(path, window_);
          } else {
            on_line(path, line_index_, window_);
          }
        }
        break;
      }
      // What the window held before holds no line feed: it is the start of
      // a line that the earlier reads did not finish.
      const std::size_t held = window_.size();
      window_.append(chunk, static_cast<std::size_t>(n));
      // Searching the new chunk is enough, since the held part has no line feed. With 5 bytes held
      // and the last one at 10 in the chunk, the complete lines end at 15 in the window.
      const std::size_t nl_in_chunk = std::string_view(chunk, static_cast<std::size_t>(n)).rfind('\n');
      if (nl_in_chunk == std::string_view::npos) {
        // Stops a file without line feeds from growing the window without bound.
        if (window_.size() + 1 > kMaxLineBytes) break;
        continue;
      }
      const std::size_t last_nl = held + nl_in_chunk;
      // This view is valid until the erase below, so both matchers must be done with it by then.
      const std::string_view complete(window_.data(), last_nl + 1);
      if (plain_) {
        // Only the first line of the block can be longer than one read.
        if (complete.find('\n') + 1 > kMaxLineBytes) break;
        go_on = on_block(path, complete);
      } else {
        std::string_view rest = complete;
        while (go_on && !rest.empty()) {
          const std::size_t nl = rest.find('\n');
          go_on = on_line(path, line_index_++, rest.substr(0, nl));
          rest.remove_prefix(nl + 1);
        }
      }
      // What remains is the start of the next line, to be completed by later reads.
      window_.erase(0, last_nl + 1);
      if (window_.size() + 1 > kMaxLineBytes) break;
    }
    ::close(fd);
  }

  const RgArgs& args_;
  CappedSink& sink_;
  Lowercaser lower_;
  std::string pattern_;
  bool impossible_ = false;
  bool plain_ = false;
  std::vector<char32_t> glob_;
  bool found_ = false;
  std::set<std::string> printed_;
  // Per file.
  std::deque<std::string> ring_;
  std::size_t after_ = 0;
  std::size_t last_written_ = 0;
  bool written_any_ = false;
  std::size_t line_index_ = 0;
  std::string window_;
  std::string out_, lowered_;
};

// Matches the whole text without recursion by remembering the last star. For "*ab" against "aab"
// the star first takes nothing, "b" fails against the second "a", and the retry with one character
// taken succeeds.
bool glob_chars(const std::vector<char32_t>& p, const std::vector<char32_t>& t) {
  std::size_t pi = 0, ti = 0, mark = 0;
  std::optional<std::size_t> star;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi, ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi++;
      mark = ti;
    } else if (star) {
      // Goes back to just after the star and lets it take one character more than in the last
      // attempt.
      pi = *star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  return pi == p.size();
}

bool Searcher::glob_matches(std::string_view s) const { return glob_chars(glob_, chars_of(s)); }

// stat follows symbolic links, so a link to a regular file counts as one.
bool names_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& p) {
  char resolved[PATH_MAX];
  if (::realpath(p.c_str(), resolved) == nullptr) return std::nullopt;
  return std::filesystem::path(resolved);
}

}  // namespace

bool simple_glob(std::string_view pattern, std::string_view text) {
  return glob_chars(chars_of(pattern), chars_of(text));
}

// Drops empty entries and those whose rg resolves to `own`; otherwise delegation could start this
// program again and again. If /shim/rg is a link to `own`, "/shim:/usr/bin" becomes "/usr/bin".
// Entries without an rg stay, as the child gets this PATH too.
std::string filtered_search_path(std::string_view path, const std::filesystem::path& own) {
  std::string out;
  while (true) {
    const auto colon = path.find(':');
    const std::string_view entry = path.substr(0, colon);
    if (!entry.empty()) {
      const auto target = real_path(std::filesystem::path(entry) / "rg");
      if (!target || *target != own) {
        if (!out.empty()) out += ':';
        out += entry;
      }
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return out;
}

namespace {

// The termination signals passed on to a delegated rg.
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// The pid of the running child, or 0 for none. This is the type that a signal handler may share
// with ordinary code.
volatile sig_atomic_t g_delegated = 0;

void pass_on(int signal) {
  // The check matters: kill with pid 0 would signal our whole process group.
  if (g_delegated > 0) ::kill(static_cast<pid_t>(g_delegated), signal);
}

// Runs the candidate with the termination signals passed on to it; its exit
// status (2 when a signal ended it), nothing when it could not be started.
// It stays in our process group, as the program it stands for would be, and
// dies with us should we be killed without the chance to pass a signal on.
std::optional<int> run_delegated(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& search_path) {
  sigset_t forwarded;
  sigemptyset(&forwarded);
  for (const int sig : kForwarded) sigaddset(&forwarded, sig);
  sigset_t before;
  // Held back until the child's pid is known, so none is lost.
  ::sigprocmask(SIG_BLOCK, &forwarded, &before);
  struct sigaction handler{};
  handler.sa_handler = pass_on;
  sigemptyset(&handler.sa_mask);
  struct sigaction saved[std::size(kForwarded)];
  // The previous actions are saved one by one, to be put back when the child has ended.
  for (std::size_t i = 0; i < std::size(kForwarded); ++i) ::sigaction(kForwarded[i], &handler, &saved[i]);
  process::SpawnOptions options;
  options.program = program;
  options.args = args;
  // Our environment with PATH replaced.
  options.set_env.emplace_back("PATH", search_path);
  options.own_group = false;
  options.die_with_parent = true;
  asio::io_context ctx;
  auto child = process::Child::spawn(ctx.get_executor(), options);
  // Stored while the signals are still blocked; one that arrived meanwhile is delivered after the
  // unblocking and finds the pid.
  if (child) g_delegated = child->pid();
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  std::optional<int> result;
  if (child) {
    const auto status = platform::async::block_on(ctx, child->wait());
    result = !status || !status->code ? 2 : *status->code;
  }
  ::sigprocmask(SIG_BLOCK, &forwarded, nullptr);
  // Cleared and the old handlers restored with the signals blocked, so one that arrives in between
  // is held for the caller's own handling.
  g_delegated = 0;
  for (std::size_t i = 0; i < std::size(kForwarded); ++i) ::sigaction(kForwarded[i], &saved[i], nullptr);
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  return result;
}

}  // namespace

// Tries the entries in order until one starts. A candidate that cannot be started yields to the
// next, while one that ran settles the result whatever its status.
std::optional<int> delegate(const std::vector<std::string>& args, const std::string& search_path) {
  std::string_view rest = search_path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string entry(rest.substr(0, colon));
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
    if (entry.empty()) continue;
    std::string candidate = entry + "/rg";
    struct stat st{};
    // Any execute bit will do here; whether we may really run it shows when it is started.
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) continue;
    // The child writes to the same standard output, so text still buffered here has to go out
    // first to keep the order.
    std::fflush(stdout);
    if (const auto status = run_delegated(candidate, args, search_path)) return status;
  }
  return std::nullopt;
}

// Returns 2 for bad arguments, 0 when something was found and 1 when nothing was. Reaching the cap
// does not change the status.
int builtin(const std::vector<std::string>& raw_args, ProgramOutput& output) {
  auto args = parse(raw_args);
  if (!args) {
    output.err(std::string(kPrefix) + args.error().text + "\n");
    return 2;
  }
  CappedSink sink(output);
  Searcher searcher(*args, sink);
  walk::Options options;
  options.order = walk::Order::as_listed;
  options.skip_hidden = true;
  // Directories down to depth 50 are read, so files down to depth 51 are
  // seen.
  options.max_depth = 51;
  for (const std::string& root : args->paths) {
    if (sink.capped()) break;
    if (names_regular_file(root)) {
      // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole root is the name.
      const std::string_view name = std::string_view(root).substr(root.rfind('/') + 1);
      // A file named outright bypasses the walk, so the hidden-file and directory-name rules do
      // not apply to it; the glob still does.
      if (searcher.accept(root, name)) searcher.on_file(root);
      continue;
    }
    walk::walk(root, options, [&](const walk::Entry& e) {
      if (!text::is_valid_utf8(e.name)) return walk::Visit::skip;
      switch (e.kind) {
        case walk::EntryKind::directory:
          if (e.name == "dist" || e.name == "build" || e.name == "target" || e.name == "node_modules")
            return walk::Visit::skip;
          return walk::Visit::go_on;
        case walk::EntryKind::file:
          if (!searcher.accept(e.path, e.name)) return walk::Visit::go_on;
          // Stopping ends this walk, and the check at the top of the loop then keeps the remaining
          // roots from being started.
          return searcher.on_file(e.path) ? walk::Visit::go_on : walk::Visit::stop;
        default:
          return walk::Visit::skip;
      }
    });
  }
  output.flush();
  return searcher.found() ? 0 : 1;
}

int run(std::vector<std::string> args) {
  char self[PATH_MAX];
  // readlink adds no terminator, so one byte is kept free for it.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    // Without our own resolved path the shim could not be told from another rg, so delegation is
    // skipped and the built-in search answers.
    if (const auto own = real_path(self)) {
      const char* path = std::getenv("PATH");
      const std::string search_path =
          filtered_search_path(path != nullptr && text::is_valid_utf8(path) ? path : "", *own);
      if (const auto status = delegate(args, search_path)) return *status;
    }
  }
  ProgramOutput output = ProgramOutput::standard();
  return builtin(args, output);
}

}  // namespace vorn::dev_mcp::rg
