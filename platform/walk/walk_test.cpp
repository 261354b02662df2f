/*
 * Runs the walker on real directory trees built in temporary directories and compares what it
 * visits with fixed lists or with git's own answers. Scratch owns such a tree, visited collects
 * the paths of one walk, and relative cuts the root off for comparison. The tests cover order,
 * depth and visitor control, then agreement with git in a real repository, then ignore files
 * without one. The tests that read ignore files also set environment variables, since the global
 * excludes file depends on them.
 */
#include "platform/walk/walk.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/env.hpp"

namespace vorn::platform::walk {
namespace {

namespace fs = std::filesystem;

class Scratch {
 public:
  // mkdtemp fills in the X characters in place, so it needs a writable string, and tmpl then holds
  // the final name.
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "walk-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : fs::path();
  }
  ~Scratch() {
    // The overload with an error code reports a failed removal instead of throwing, which in a
    // destructor would end the program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }
  void file(const std::string& rel, const std::string& content = "x\n") const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void dir(const std::string& rel) const { fs::create_directories(root_ / rel); }

 private:
  fs::path root_;
};

using platform::testing::EnvVar;

// The path is recorded before extra decides, so an entry answered with skip or stop is still in
// the result.
std::vector<std::string> visited(const std::string& root, Options options, Visitor extra = nullptr) {
  std::vector<std::string> out;
  walk(root, options, [&](const Entry& e) {
    out.push_back(e.path);
    return extra ? extra(e) : Visit::go_on;
  });
  return out;
}

// root must be given without an end slash: the extra 1 drops the slash that joins it to the rest.
std::string relative(const std::string& path, const std::string& root) { return path.substr(root.size() + 1); }

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(Walk, OrderDepthHiddenAndLinks) {
  Scratch s;
  s.file("b.txt");
  s.file("A.txt");
  s.file("sub/z.txt");
  s.file("sub/deeper/y.txt");
  s.file(".hidden/h.txt");
  s.file(".dotfile");
  fs::create_symlink(s.root() / "sub", s.root() / "link");
  const std::string root = s.root().string();

  std::vector<std::string> by_name;
  std::map<std::string, EntryKind> kinds;
  walk(root, Options{}, [&](const Entry& e) {
    by_name.push_back(relative(e.path, root) + ":" + std::to_string(e.depth));
    kinds[std::string(e.name)] = e.kind;
    return Visit::go_on;
  });
  // Byte order puts "A" before "b". link is listed but nothing below it, although it points to a
  // directory, and the two dot names are absent.
  EXPECT_EQ(by_name, (std::vector<std::string>{"A.txt:1", "b.txt:1", "link:1", "sub:1", "sub/deeper:2",
                                               "sub/deeper/y.txt:3", "sub/z.txt:2"}));
  EXPECT_EQ(kinds["link"], EntryKind::symlink);
  EXPECT_EQ(kinds["sub"], EntryKind::directory);
  EXPECT_EQ(kinds["A.txt"], EntryKind::file);

  // A directory at the depth limit is visited, not entered.
  Options shallow;
  shallow.max_depth = 1;
  EXPECT_EQ(visited(root, shallow).size(), 4u);

  // As listed: the files of a directory come before what its
  // subdirectories hold.
  Options listed;
  listed.order = Order::as_listed;
  const auto order = visited(root, listed);
  ASSERT_EQ(order.size(), 7u);
  const auto pos = [&](const std::string& rel) {
    return std::find(order.begin(), order.end(), root + "/" + rel) - order.begin();
  };
  // The system's listing order is not known, so only relations that hold for every listing order
  // are tested.
  EXPECT_LT(pos("A.txt"), pos("sub/z.txt"));
  EXPECT_LT(pos("b.txt"), pos("sub/deeper"));
  EXPECT_LT(pos("sub/z.txt"), pos("sub/deeper/y.txt"));

  // skip keeps the walk out of a directory; stop ends it.
  const auto skipped =
      visited(root, Options{}, [](const Entry& e) { return e.name == "sub" ? Visit::skip : Visit::go_on; });
  // sub itself still counts; the three entries below it are missing.
  EXPECT_EQ(skipped.size(), 4u);
  const auto stopped =
      visited(root, Options{}, [](const Entry& e) { return e.name == "b.txt" ? Visit::stop : Visit::go_on; });
  EXPECT_EQ(stopped.size(), 2u);

  // Paths keep the root as written.
  const fs::path cwd = fs::current_path();
  ASSERT_EQ(::chdir(root.c_str()), 0);
  // "." gets a slash added and "sub/" already has one, so neither result has a doubled or missing
  // slash.
  EXPECT_EQ(visited(".", shallow).front(), "./A.txt");
  EXPECT_EQ(visited("sub/", shallow).front(), "sub/deeper");
  fs::current_path(cwd);
  // A root that cannot be read yields nothing.
  EXPECT_TRUE(visited(root + "/missing", Options{}).empty());
}

// Every decision of the walker agrees with git's own on a tree with nested
// ignore files, the repository's exclude file and the global excludes file.
TEST(Walk, IgnoreDecisionsAgreeWithGit) {
  if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
  Scratch s;
  const fs::path home = s.root() / "home";
  const fs::path work = s.root() / "work";
  fs::create_directories(home / ".config" / "git");
  // With core.excludesFile unset, git reads its global patterns from git/ignore under
  // XDG_CONFIG_HOME.
  std::ofstream(home / ".config" / "git" / "ignore") << "*.global\n";
  const EnvVar env_home("HOME", home.string());
  const EnvVar env_xdg("XDG_CONFIG_HOME", (home / ".config").string());
  const EnvVar env_nosystem("GIT_CONFIG_NOSYSTEM", "1");
  // Values inherited from the caller, such as a git hook running the tests, could point git at
  // another configuration or repository.
  const EnvVar env_global("GIT_CONFIG_GLOBAL", nullptr);
  const EnvVar env_dir("GIT_DIR", nullptr);
  const EnvVar env_tree("GIT_WORK_TREE", nullptr);
  ASSERT_EQ(std::system(("git init -q '" + work.string() + "'").c_str()), 0);
  std::ofstream(work / ".git" / "info" / "exclude") << "excluded-by-info\n";

  auto file = [&](const std::string& rel, const std::string& content = "x\n") {
    const fs::path p = work / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  };
  file(".gitignore",
       "*.log\n!important.log\n/anchored.txt\nbuild/\ndoc/**/*.tmp\n**/cache\nnested/*.c\n# a comment\n"
       "trailing-space  \nwin\r\n[Tt]emp*\n");
  for (const char* rel : {"a.txt",
                          "b.log",
                          "important.log",
                          "anchored.txt",
                          "sub/anchored.txt",
                          "build/x.txt",
                          "sub/build",
                          "doc/a.tmp",
                          "doc/x/y/b.tmp",
                          "doc/keep.txt",
                          "deep/cache/f",
                          "cache",
                          "nested/m.c",
                          "nested/deeper/m.c",
                          "excluded-by-info",
                          "sub/excluded-by-info",
                          "z.global",
                          "trailing-space",
                          "win",
                          "Temp1",
                          "temp2",
                          "TEMP3",
                          "sub/keep.txt",
                          "sub/other.txt",
                          "sub/only-here",
                          "sub/inner/only-here",
                          "sub/inner/other.txt",
                          "sub/inner/x.log",
                          "neg/wanted",
                          "neg/unwanted",
                          "neg/dir/wanted"})
    file(rel);
  // /only-here is tied to sub, so sub/inner/only-here stays visible.
  file("sub/.gitignore", "*.txt\n!keep.txt\n/only-here\n");
  file("sub/inner/.gitignore", "!other.txt\n!x.log\n");
  // Without the last line neg/dir would be ignored by "*" and never entered, which would hide
  // neg/dir/wanted.
  file("neg/.gitignore", "*\n!wanted\n!*/\n");

  // Every path below the work tree that is not hidden.
  std::vector<std::string> all;
  // Uses the standard library's iterator so that the candidates do not depend on the walker under
  // test. Recursion is switched off for hidden directories, which keeps .git out.
  for (auto it = fs::recursive_directory_iterator(work); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    all.push_back(relative(it->path().string(), work.string()));
  }

  // The roots sub and neg lie below the top of the work tree, so the walker must find the rules
  // above them by itself.
  for (const std::string sub : {"", "sub", "neg"}) {
    SCOPED_TRACE("root " + (sub.empty() ? std::string(".") : sub));
    const fs::path root = sub.empty() ? work : work / sub;
    std::string list;
    std::vector<std::string> candidates;
    for (const std::string& rel : all) {
      if (!sub.empty() && !rel.starts_with(sub + "/")) continue;
      candidates.push_back(sub.empty() ? rel : rel.substr(sub.size() + 1));
      list += candidates.back() + "\n";
    }
    const fs::path list_file = s.root() / "paths.txt";
    std::ofstream(list_file) << list;
    // git check-ignore prints the input paths that are ignored, including those inside an ignored
    // directory such as build/x.txt; --no-index leaves the index out of the decision.
    const std::string ignored_text =
        run("cd '" + root.string() + "' && git check-ignore --no-index --stdin < '" + list_file.string() + "'");
    std::set<std::string> ignored;
    for (std::size_t at = 0; at < ignored_text.size();) {
      const auto nl = ignored_text.find('\n', at);
      ignored.insert(ignored_text.substr(at, nl - at));
      at = nl + 1;
    }
    // A failed git command would also give an empty answer, which must not pass for a tree without
    // ignored paths.
    ASSERT_FALSE(ignored.empty());
    std::set<std::string> expected;
    for (const std::string& rel : candidates)
      if (!ignored.contains(rel)) expected.insert(rel);

    Options options;
    options.ignore_files = true;
    std::set<std::string> got;
    for (const std::string& path : visited(root.string(), options)) got.insert(relative(path, root.string()));
    EXPECT_EQ(got, expected);
  }
}

TEST(Walk, IgnoreFilesWithoutRepository) {
  Scratch s;
  // nohome is never created, so no global excludes file is found through these two variables.
  const EnvVar env_home("HOME", (s.root() / "nohome").string());
  const EnvVar env_xdg("XDG_CONFIG_HOME", (s.root() / "nohome").string());
  const EnvVar env_nosystem("GIT_CONFIG_NOSYSTEM", "1");
  s.file("top/.gitignore", "*.md\ngen/\n");
  // Outranks the "*.md" beside it, so README.md returns while notes.md stays ignored.
  s.file("top/.ignore", "!README.md\n");
  s.file("top/README.md");
  s.file("top/notes.md");
  s.file("top/gen/out.txt");
  s.file("top/src/main.c");
  s.file("top/src/more.md");
  Options options;
  options.ignore_files = true;
  std::set<std::string> got;
  const std::string root = (s.root() / "top").string();
  for (const std::string& path : visited(root, options)) got.insert(relative(path, root));
  EXPECT_EQ(got, (std::set<std::string>{"README.md", "src", "src/main.c"}));
  // The rules of the parent apply below a root inside it.
  std::set<std::string> inner;
  const std::string src = (s.root() / "top" / "src").string();
  for (const std::string& path : visited(src, options)) inner.insert(relative(path, src));
  // more.md falls to the "*.md" of top/.gitignore, which lies above this root.
  EXPECT_EQ(inner, (std::set<std::string>{"main.c"}));
  // Without ignore files everything not hidden is visited.
  EXPECT_EQ(visited(root, Options{}).size(), 7u);
}

}  // namespace
}  // namespace vorn::platform::walk
