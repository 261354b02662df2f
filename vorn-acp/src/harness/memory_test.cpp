// The environment of the harness's second start, with the allocator's
// caches off, and the user's environment restored from it; the pages of
// the program's image handed back, and what it wrote kept.
#include "vorn-acp/src/harness/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace vorn::acp::harness {
namespace {

TEST(AllocatorRestartTest, AddsTheTunableToWhatTheUserSet) {
  struct Case {
    std::vector<std::string_view> env;
    std::vector<std::string> restarted;
  };
  const std::vector<Case> cases = {
      {{"PATH=/bin", "HOME=/root"},
       {"PATH=/bin", "HOME=/root", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0",
        "VORN_ACP_ALLOCATOR_RESTARTED=GLIBC_TUNABLES"}},
      // In its place, with what the user had recorded.
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2", "PATH=/bin"},
       {"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0", "PATH=/bin",
        "VORN_ACP_ALLOCATOR_RESTARTED=GLIBC_TUNABLES=glibc.malloc.arena_max=2"}},
      // Set but empty, and ending with its separator.
      {{"GLIBC_TUNABLES="},
       {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0", "VORN_ACP_ALLOCATOR_RESTARTED=GLIBC_TUNABLES="}},
      {{"GLIBC_TUNABLES=a=1:"},
       {"GLIBC_TUNABLES=a=1:glibc.malloc.tcache_count=0", "VORN_ACP_ALLOCATOR_RESTARTED=GLIBC_TUNABLES=a=1:"}},
      // A last tunable set to nothing keeps its own.
      {{"GLIBC_TUNABLES=a="},
       {"GLIBC_TUNABLES=a=:glibc.malloc.tcache_count=0", "VORN_ACP_ALLOCATOR_RESTARTED=GLIBC_TUNABLES=a="}},
      // Names that only begin like the ones looked for, and entries that
      // are no NAME=value.
      {{"GLIBC_TUNABLES_X=1", "VORN_ACP_ALLOCATOR_RESTARTED_X=1", "VORN_ACP_ALLOCATOR_RESTARTED", "GLIBC_TUNABLES",
        "GLIBC_TUNABLES=glibc.malloc.tcache_count_x=1"},
       {"GLIBC_TUNABLES_X=1", "VORN_ACP_ALLOCATOR_RESTARTED_X=1", "VORN_ACP_ALLOCATOR_RESTARTED", "GLIBC_TUNABLES",
        "GLIBC_TUNABLES=glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0",
        "VORN_ACP_ALLOCATOR_RESTARTED=GLIBC_TUNABLES=glibc.malloc.tcache_count_x=1"}},
  };
  for (const auto& c : cases) {
    auto restarted = restart_environment(c.env);
    ASSERT_TRUE(restarted.has_value()) << c.env.front();
    EXPECT_EQ(*restarted, c.restarted);
  }
}

TEST(AllocatorRestartTest, NoSecondStartWhenDoneOrChosen) {
  const std::vector<std::vector<std::string_view>> cases = {
      // This is the second start, whatever the marker holds.
      {"PATH=/bin", "VORN_ACP_ALLOCATOR_RESTARTED=GLIBC_TUNABLES", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"},
      {"VORN_ACP_ALLOCATOR_RESTARTED="},
      // The user chose a cache size, wherever it stands in the list, or
      // ended theirs with the very setting.
      {"GLIBC_TUNABLES=glibc.malloc.tcache_count=3"},
      {"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.tcache_count=7:glibc.malloc.check=0"},
      {"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0"},
      {"GLIBC_TUNABLES=glibc.malloc.tcache_count"},
      // Twice.
      {"GLIBC_TUNABLES=a=1", "PATH=/bin", "GLIBC_TUNABLES=b=2"},
  };
  for (const auto& env : cases) EXPECT_FALSE(restart_environment(env).has_value()) << env.back();
}

// Environments drawn from entries that look like ours, the user's own
// tunables among them.
std::vector<std::vector<std::string>> generated_environments() {
  const std::vector<std::string> pool = {
      "PATH=/bin",
      "HOME=/root",
      "EMPTY=",
      "K=a=b",
      "NOEQUALS",
      "GLIBC_TUNABLES",
      "GLIBC_TUNABLES=",
      "GLIBC_TUNABLES=glibc.malloc.arena_max=2",
      "GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.check=0",
      "GLIBC_TUNABLES=x.glibc.malloc.tcache_count=0",
      "GLIBC_TUNABLES=a=1:",
      "GLIBC_TUNABLES=a=",
      "GLIBC_TUNABLES=glibc.malloc.tcache_count=0",
      "GLIBC_TUNABLES=a=1:glibc.malloc.tcache_count=0",
      "GLIBC_TUNABLES_X=1",
      "VORN_ACP_ALLOCATOR_RESTARTED_X=GLIBC_TUNABLES",
  };
  std::vector<std::vector<std::string>> out;
  std::uint32_t seed = 5;
  const auto next = [&seed] {
    seed = seed * 1664525U + 1013904223U;
    return seed >> 8;
  };
  for (int n = 0; n < 500; ++n) {
    std::vector<std::string> env;
    for (std::uint32_t k = next() % 6; k > 0; --k) env.push_back(pool[next() % pool.size()]);
    out.push_back(std::move(env));
  }
  return out;
}

std::vector<std::string_view> views(const std::vector<std::string>& env) { return {env.begin(), env.end()}; }

// Whatever the user gave, the second start gets it back exactly, in its
// order, with only the tunable added.
TEST(AllocatorRestartTest, TheSecondStartGetsBackTheGivenEnvironment) {
  int restarts = 0;
  for (const auto& env : generated_environments()) {
    const auto restarted = restart_environment(views(env));
    if (!restarted) continue;
    ++restarts;
    EXPECT_EQ(given_environment(views(*restarted)), env) << ::testing::PrintToString(*restarted);
    std::vector<std::string> tuned;
    for (const auto& entry : *restarted) {
      if (entry.starts_with("GLIBC_TUNABLES=")) tuned.push_back(entry);
    }
    ASSERT_EQ(tuned.size(), 1U) << ::testing::PrintToString(env);
    EXPECT_TRUE(tuned[0].ends_with("glibc.malloc.tcache_count=0")) << tuned[0];
  }
  EXPECT_GT(restarts, 100);
  // A marker this program did not write leaves the user's tunables be.
  EXPECT_EQ(given_environment({"GLIBC_TUNABLES=a=1", "VORN_ACP_ALLOCATOR_RESTARTED=1"}),
            std::vector<std::string>{"GLIBC_TUNABLES=a=1"});
}

// What a child of the test writes back: its environment after
// start_with_tuned_allocator, or what a program it started printed.
std::string in_child(const std::vector<std::string>& env, std::vector<std::string> args, const char* program) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // What this process's stdio still holds (the test program's own output)
  // must not reach the child's pipe: a sanitizer's exit flushes it there.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], STDOUT_FILENO);
    std::vector<std::string> copies = env;
    std::vector<char*> envp;
    for (auto& entry : copies) envp.push_back(entry.data());
    envp.push_back(nullptr);
    environ = envp.data();
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    start_with_tuned_allocator(argv.data(), program);
    std::string out;
    for (char** entry = environ; *entry != nullptr; ++entry) (out += *entry) += '\n';
    (void)!::write(STDOUT_FILENO, out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n = 0; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

std::string lines(const std::vector<std::string>& env) {
  std::string out;
  for (const auto& entry : env) (out += entry) += '\n';
  return out;
}

// The process itself: started again with the restarted environment and the
// same arguments; in the second start left with the given one; where the
// program cannot be started, on with the environment untouched.
TEST(AllocatorRestartTest, TheProcessStartsAgainOrRunsOn) {
  const auto envs = generated_environments();
  for (std::size_t n = 0; n < 40; ++n) {
    const auto& env = envs[n];
    const auto restarted = restart_environment(views(env));
    if (restarted) {
      // env -0 prints what it was started with, NUL-separated: its
      // arguments came through.
      std::string printed = in_child(env, {"env", "-0"}, "/usr/bin/env");
      std::ranges::replace(printed, '\0', '\n');
      EXPECT_EQ(printed, lines(*restarted));
      EXPECT_EQ(in_child(*restarted, {"vorn-acp"}, "/nonexistent"), lines(env));
    }
    EXPECT_EQ(in_child(env, {"vorn-acp"}, "/nonexistent"), lines(env)) << ::testing::PrintToString(env);
  }
}

TEST(AllocatorRestartTest, TheProcessNameIsItsProgramFileName) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"/usr/local/bin/vorn-acp", "vorn-acp"},
      {"vorn-acp", "vorn-acp"},
      // A program file removed or replaced since the start.
      {"/opt/vorn/bin/vorn-acp (deleted)", "vorn-acp"},
      // Cut to what the kernel keeps.
      {"/bin/a-program-name-of-twenty", "a-program-name-"},
      {"/", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(process_name(path), name) << path;
}

// Resident kilobytes of this program's mappings of its own file, written
// (private, as relocations and variables leave them) and not.
struct ImageResidence {
  long clean = 0;
  long written = 0;
};

ImageResidence image_residence() {
  std::ifstream maps("/proc/self/smaps");
  std::string line;
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  bool ours = false;
  long rss = 0;
  ImageResidence out;
  while (std::getline(maps, line)) {
    if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find(' ') < 40 &&
        line.find('-') < line.find(' ')) {
      ours = line.ends_with(exe);
      continue;
    }
    if (!ours) continue;
    std::istringstream fields(line);
    std::string name;
    long kb = 0;
    fields >> name >> kb;
    if (name == "Rss:") rss = kb;
    if (name == "Anonymous:") {
      out.written += kb;
      out.clean += rss - kb;
    }
  }
  return out;
}

int twice(int x) { return 2 * x; }
int thrice(int x) { return 3 * x; }
// Relocated at load (read-only after): pointers the release must not
// take back to the file's unrelocated bytes.
int (*const kTable[])(int) = {twice, thrice};
int written_variable = 0;

TEST(ImagePagesTest, DropsTheUnwrittenAndKeepsTheWritten) {
  written_variable = 41;
  const ImageResidence before = image_residence();
  ASSERT_GT(before.clean, 0);
  EXPECT_GT(release_unwritten_image_pages(), 0u);
  const ImageResidence after = image_residence();
  // The code that runs meanwhile (this test, the smaps reading) is mapped
  // again: far less than before, not nothing.
  EXPECT_LT(after.clean, before.clean / 2) << before.clean;
  EXPECT_EQ(after.written, before.written);
  EXPECT_EQ(written_variable, 41);
  volatile int which = 1;
  EXPECT_EQ(kTable[which](5), 15);
  EXPECT_EQ(kTable[0](5), 10);
  // Again, with the code it dropped running meanwhile.
  EXPECT_GT(release_unwritten_image_pages(), 0u);
  EXPECT_EQ(written_variable, 41);
  EXPECT_EQ(kTable[which](7), 21);
}

}  // namespace
}  // namespace vorn::acp::harness
