/*
 * Runs the rg code against small fixture files made for each test, mostly as tables of arguments
 * with the expected status and text. The search tests call the built-in search directly and
 * compare what it printed; the hand-off tests put scripts or the installed ripgrep on a search
 * path and look at exit statuses, recorded arguments and surviving processes. Expected paths are
 * relative, so they depend on the fixture directory being the working directory.
 */
#include "vorn-dev-mcp/src/rg/rg.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/testing/env.hpp"
#include "vorn-dev-mcp/src/lib/scratch_dir.hpp"

namespace vorn::dev_mcp::rg {
namespace {

namespace fs = std::filesystem;

// A fixture directory that the test runs in; the old working directory is
// restored afterwards.
class Rg : public ScratchDirTest {
 protected:
  struct Outcome {
    int status;
    std::string out, err;
  };
  // Calls builtin rather than run, so an rg installed on the machine can't answer in its place.
  Outcome search(const std::vector<std::string>& args) {
    Outcome o;
    ProgramOutput output = ProgramOutput::captured(o.out, o.err);
    o.status = builtin(args, output);
    return o;
  }
};

// Makes results comparable when a directory walk may deliver files in any order. Each line gets a
// line feed back, so a missing final one does not show here; a carriage return stays part of its
// line.
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

TEST_F(Rg, BuiltinSearch) {
  file("src/a.txt", "one\ntwo\nhas foo in it\nfour\n");
  // Holds the word only in capitals, so it matches with -i and gives status 1 without it.
  file("src/b.rs", "fn main() {}\n// FOO upper\n");
  file("lib.rs", "no match\n");
  // Each of these would match "foo" and "*.txt", so a walk that entered one of the directories or
  // read a hidden file would add a line to the glob case below.
  for (const char* skipped : {"target/x.txt", "build/x.txt", "dist/x.txt", "node_modules/x.txt", ".git/x.txt",
                              ".hidden.txt", "src/.cache/x.txt"})
    file(skipped, "foo\n");
  file("ctx.txt", "l1\nfoo1\nl3\nl4\nl5\nfoo6\nl7\nl8\n");
  // The byte 0xFF never occurs in UTF-8. The second line would match, so finding nothing shows
  // that reading stopped at the first.
  file("bad.txt", "\xff foo\nfoo again\n");
  file("late-bad.txt", "foo first\n\xff\nfoo later\n");
  file("crlf.txt", "foo\r\n");
  file("nolf.txt", "x\nfoo");
  file("dash.txt", "use -n here\n");
  file("uni.txt", "\xC3\x84PFEL\n");
  // Results found through the link carry the link's name, not that of its target.
  fs::create_symlink(root_ / "src" / "a.txt", root_ / "link");

  // With any_order set the output is sorted before the comparison, so the expected text has to be
  // written in byte order. It is needed where several files of one walk match.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    bool any_order;
  };
  const Case cases[] = {
      {"line numbers", {"-n", "foo", "src"}, 0, "src/a.txt:3:has foo in it\n", false},
      {"nothing found", {"foo", "src/b.rs"}, 1, "", false},
      {"ignore case", {"-i", "foo", "src/b.rs"}, 0, "src/b.rs:// FOO upper\n", false},
      {"ignore case beyond ASCII", {"--ignore-case", "\xC3\xA4pfel", "uni.txt"}, 0, "uni.txt:\xC3\x84PFEL\n", false},
      {"context without separators",
       {"-C", "1", "foo", "ctx.txt"},
       0,
       "ctx.txt:l1\nctx.txt:foo1\nctx.txt:l3\nctx.txt:l5\nctx.txt:foo6\nctx.txt:l7\n",
       false},
      {"overlapping context printed once",
       {"-n", "--context", "2", "foo", "ctx.txt"},
       0,
       "ctx.txt:1:l1\nctx.txt:2:foo1\nctx.txt:3:l3\nctx.txt:4:l4\nctx.txt:5:l5\nctx.txt:6:foo6\nctx.txt:7:l7\n"
       "ctx.txt:8:l8\n",
       false},
      {"context capped at 100",
       {"-C", "+500", "l8", "ctx.txt"},
       0,
       "ctx.txt:l1\nctx.txt:foo1\nctx.txt:l3\nctx.txt:l4\nctx.txt:l5\nctx.txt:foo6\nctx.txt:l7\nctx.txt:l8\n",
       false},
      {"invalid first line ends the file", {"foo", "bad.txt"}, 1, "", false},
      {"invalid later line keeps earlier matches", {"foo", "late-bad.txt"}, 0, "late-bad.txt:foo first\n", false},
      {"carriage return stays", {"foo", "crlf.txt"}, 0, "crlf.txt:foo\r\n", false},
      {"last line without line feed", {"-n", "foo", "nolf.txt"}, 0, "nolf.txt:2:foo\n", false},
      {"files with matches once", {"-l", "foo", "src", "src"}, 0, "src/a.txt\n", false},
      {"a link given as root is searched", {"foo", "link"}, 0, "link:has foo in it\n", false},
      {"pattern after --", {"--", "-n", "dash.txt"}, 0, "dash.txt:use -n here\n", false},
      {"missing root", {"foo", "missing"}, 1, "", false},
      {"walk with a glob",
       {"-g", "*.txt", "foo"},
       0,
       "./crlf.txt:foo\r\n./ctx.txt:foo1\n./ctx.txt:foo6\n./late-bad.txt:foo first\n./nolf.txt:foo\n./src/a.txt:has "
       "foo in it\n",
       true},
      {"files mode with a glob", {"--files", "-g", "*.rs"}, 0, "./lib.rs\n./src/b.rs\n", true},
      {"glob on the whole path", {"--files", "--glob", "*src/*"}, 0, "./src/a.txt\n./src/b.rs\n", true},
      {"files mode, nothing", {"--files", "-g", "*.zip"}, 1, "", false},
  };
  for (const Case& c : cases) {
    const Outcome o = search(c.args);
    // A wrong status prints the captured error text too, since an argument error (2) explains
    // itself there.
    EXPECT_EQ(o.status, c.status) << c.name << ": " << o.err;
    EXPECT_EQ(c.any_order ? sorted_lines(o.out) : o.out, c.out) << c.name;
    EXPECT_EQ(o.err, "") << c.name;
  }
}

TEST_F(Rg, ArgumentErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Short flags can't be joined and values can't be attached to their flag. A context value may
  // have a leading plus, as "+500" above, but needs digits after it, can't be negative and must
  // fit the integer type, which the long run of nines does not.
  const Case cases[] = {
      {{"-ni", "foo"}, "unsupported flag (fallback rg): -ni"},
      {{"-C2", "foo"}, "unsupported flag (fallback rg): -C2"},
      {{"--context=2", "foo"}, "unsupported flag (fallback rg): --context=2"},
      {{"-F", "foo"}, "unsupported flag (fallback rg): -F"},
      {{"foo", "-g"}, "missing value for -g"},
      {{"-C"}, "missing value for -C"},
      {{"-C", "x", "foo"}, "bad -C value: x"},
      {{"-C", "-1", "foo"}, "bad -C value: -1"},
      {{"-C", "+", "foo"}, "bad -C value: +"},
      {{"-C", "99999999999999999999999", "foo"}, "bad -C value: 99999999999999999999999"},
      {{}, "missing PATTERN"},
      {{"-n"}, "missing PATTERN"},
  };
  for (const Case& c : cases) {
    const Outcome o = search(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.out, "") << c.message;
    EXPECT_EQ(o.err, "rg (fallback): " + c.message + "\n");
  }
  // A lone "-" is a positional argument (here the pattern).
  EXPECT_EQ(search({"-", "missing"}).status, 1);
}

TEST_F(Rg, OutputCapsLongLinesAndDepth) {
  std::string many;
  // Each hit prints as "many.txt:hit" and a line feed, 13 bytes, so 2001 of them make 26013 bytes.
  // That is below the byte cap, and the line cap alone drops the last one.
  for (int i = 0; i < 2001; ++i) many += "hit\n";
  file("many.txt", many);
  const Outcome capped = search({"hit", "many.txt"});
  EXPECT_EQ(capped.status, 0);
  EXPECT_EQ(std::count(capped.out.begin(), capped.out.end(), '\n'), 2000);
  EXPECT_EQ(capped.err, "rg (fallback): output capped at 51200 bytes / 2000 lines\n");

  std::string wide;
  // 600 output lines of 109 bytes exceed 51200 bytes but not 2000 lines, so here the byte cap
  // decides. 469 lines take 51121 bytes; one more would make 51230, and a line is not printed in
  // part.
  for (int i = 0; i < 600; ++i) wide += "hit" + std::string(96, 'w') + "\n";
  file("wide.txt", wide);
  const Outcome bytes = search({"hit", "wide.txt"});
  // Each output line is "wide.txt:" + 99 bytes + a line feed: 109 bytes.
  EXPECT_EQ(bytes.out.size(), 469u * 109u);

  file("long.txt", "foo\n" + std::string(kMaxLineBytes + 10, 'x') + "\nfoo\n");
  EXPECT_EQ(search({"-n", "foo", "long.txt"}).out, "long.txt:1:foo\n");

  // Directories are read down to depth 50.
  std::string deep = "deep";
  // Counting the root "deep" as 0, d2 is at depth 1 and d51 at depth 50. So found.txt lies in the
  // last directory that is read and d52 is one too deep.
  for (int i = 2; i <= 51; ++i) deep += "/d" + std::to_string(i);
  file(deep + "/found.txt", "needle\n");
  file(deep + "/d52/lost.txt", "needle\n");
  const Outcome d = search({"-l", "needle", "deep"});
  EXPECT_EQ(d.out, deep + "/found.txt\n");
}

TEST(SimpleGlob, Matches) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // "*" may stand for nothing, while "?" needs exactly one character, which is why "a?c" refuses
  // "ac". A star in the text is an ordinary character.
  const Case cases[] = {
      {"*.rs", "main.rs", true},
      {"*.rs", "./src/main.rs", true},
      {"*.rs", "main.rsx", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*b*c", "aXbYc", true},
      {"*a*", "xyz", false},
      {"a*", "a*", true},
      {"A*", "abc", false},
      {"\xC3\xA9?", "\xC3\xA9x", true},  // characters, not bytes
      {"?", "\xC3\xA9", true},
  };
  for (const Case& c : cases) EXPECT_EQ(simple_glob(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
}

using platform::testing::EnvVar;

// Another rg later on PATH runs with the same arguments, a PATH without the
// shim directory, and gives its status.
TEST_F(Rg, HandsOffToAnotherRg) {
  // The link shim/rg resolves to this same file, which is what marks the shim directory as the
  // program's own.
  const fs::path own = fs::canonical("/proc/self/exe");
  const fs::path shim = root_ / "shim";
  // Its rg is not made executable, so it must be passed over; status 9 would show that it ran. The
  // directory still stays in the filtered path, because only empty and own entries are removed.
  const fs::path not_executable = root_ / "plain";
  const fs::path other = root_ / "other";
  fs::create_directories(shim);
  fs::create_directories(other);
  fs::create_symlink(own, shim / "rg");
  file("plain/rg", "#!/bin/sh\nexit 9\n");
  file("other/rg",
       "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"${0%/*}/args\"\nprintf '%s' \"$PATH\" > \"${0%/*}/path\"\nexit 7\n");
  ASSERT_EQ(::chmod((other / "rg").c_str(), 0755), 0);

  // Has an empty entry between the two colons and the shim directory twice; all three must go
  // while the rest keeps its order.
  const std::string path = shim.string() + "::" + not_executable.string() + ":" + other.string() + ":" + shim.string();
  EXPECT_EQ(filtered_search_path(path, own), not_executable.string() + ":" + other.string());
  EnvVar env("PATH", path);
  // The built-in search would refuse --weird-flag with status 2, so 7 can only come from the
  // script. The argument with a space must arrive as one.
  EXPECT_EQ(run({"-n", "two words", "--weird-flag"}), 7);
  EXPECT_EQ(slurp(other / "args"), "-n\ntwo words\n--weird-flag\n");
  EXPECT_EQ(slurp(other / "path"), not_executable.string() + ":" + other.string());

  // A candidate ended by a signal gives 2.
  file("other/rg", "#!/bin/sh\nkill -9 $$\n");
  EXPECT_EQ(run({"x"}), 2);
  // No other rg: nothing is handed off and the built-in search runs.
  const std::string only_self = filtered_search_path(shim.string(), own);
  EXPECT_EQ(only_self, "");
  // No value is distinct from every exit status, so a caller can tell that nothing was started.
  EXPECT_FALSE(delegate({"x"}, only_self).has_value());
}

// Whether the process has ended (gone, or a zombie nobody reaped yet),
// waiting up to five seconds.
bool ended(pid_t pid) {
  // 500 rounds of 10 ms make the five seconds. The stat file is opened anew each round to get the
  // current state.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The process name stands in parentheses and may itself contain spaces or parentheses, so the
    // last one is looked for. In "123 (rg) Z 1" the state letter is two characters after it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The real ripgrep, blocked on an input that never ends, is not left
// behind: a termination signal is passed on to it (the status stays 2 for
// a search ended by a signal), and it dies with the program when that is
// killed outright.
TEST_F(Rg, ADelegatedSearchEndsWithTheProgram) {
  const fs::path ripgrep = "/usr/bin/rg";
  if (!fs::exists(ripgrep)) GTEST_SKIP() << "ripgrep is not installed";
  struct Case {
    const char* name;
    int signal;
    std::optional<int> status;  // none: the program itself is killed
  };
  // SIGKILL can't be caught and so can't be passed on; that case depends on ripgrep being killed
  // when its parent dies.
  const Case cases[] = {
      {"SIGTERM", SIGTERM, 2}, {"SIGINT", SIGINT, 2}, {"SIGHUP", SIGHUP, 2}, {"SIGKILL", SIGKILL, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test keeps the write end open and writes nothing, so ripgrep, given no path to search,
    // waits on its standard input until a signal ends it.
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      ::dup2(input[0], 0);
      ::close(input[0]);
      ::close(input[1]);
      ::_exit(delegate({"never-there"}, ripgrep.parent_path().string()).value_or(99));
    }
    ::close(input[0]);
    pid_t search = 0;
    for (int i = 0; i < 500 && search == 0; ++i) {
      std::ifstream children("/proc/" + std::to_string(program) + "/task/" + std::to_string(program) + "/children");
      pid_t child = 0;
      std::error_code ec;
      // Until it has called exec, a new child still shows this test's binary as its exe. Waiting
      // for the link to name ripgrep makes sure the signal is not sent before the search has
      // really started.
      if (children >> child &&
          fs::read_symlink("/proc/" + std::to_string(child) + "/exe", ec) == fs::canonical(ripgrep)) {
        search = child;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_GT(search, 0) << "ripgrep did not start";
    // Only the program gets the signal; ripgrep has to end through it.
    ASSERT_EQ(::kill(program, c.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    if (c.status) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), *c.status);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status));
    }
    // Ripgrep is a grandchild, so waitpid can't be used on it and its state is read from /proc.
    EXPECT_TRUE(ended(search)) << "ripgrep outlived the program";
    // Keeps a failed case from leaving a blocked ripgrep on the machine.
    if (!ended(search)) ::kill(search, SIGKILL);
    ::close(input[1]);
  }
}

}  // namespace
}  // namespace vorn::dev_mcp::rg
