// The environment of the harness's second start, with the allocator's
// caches off, and the user's environment restored from it; the pages of
// the program's image handed back, and what it wrote kept.
#include "vorn-acp/src/harness/memory.hpp"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vorn::acp::harness {
namespace {

TEST(AllocatorRestartTest, AddsTheTunableToWhatTheUserSet) {
  struct Case {
    std::vector<std::string_view> env;
    std::vector<std::string> restarted;
  };
  const std::vector<Case> cases = {
      {{"PATH=/bin", "HOME=/root"},
       {"PATH=/bin", "HOME=/root", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0", "VORN_ACP_ALLOCATOR_RESTARTED=1"}},
      {{"GLIBC_TUNABLES=glibc.malloc.arena_max=2", "PATH=/bin"},
       {"PATH=/bin", "GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.tcache_count=0",
        "VORN_ACP_ALLOCATOR_RESTARTED=1"}},
      // Set but empty: as if unset.
      {{"GLIBC_TUNABLES="}, {"GLIBC_TUNABLES=glibc.malloc.tcache_count=0", "VORN_ACP_ALLOCATOR_RESTARTED=1"}},
      // Names that only begin like the ones looked for.
      {{"GLIBC_TUNABLES_X=1", "VORN_ACP_ALLOCATOR_RESTARTED_X=1", "GLIBC_TUNABLES=glibc.malloc.tcache_count_x=1"},
       {"GLIBC_TUNABLES_X=1", "VORN_ACP_ALLOCATOR_RESTARTED_X=1",
        "GLIBC_TUNABLES=glibc.malloc.tcache_count_x=1:glibc.malloc.tcache_count=0", "VORN_ACP_ALLOCATOR_RESTARTED=1"}},
      {{"SECRET=a=b", "EMPTY="},
       {"SECRET=a=b", "EMPTY=", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0", "VORN_ACP_ALLOCATOR_RESTARTED=1"}},
  };
  for (const auto& c : cases) {
    auto restarted = restart_environment(c.env);
    ASSERT_TRUE(restarted.has_value()) << c.env.front();
    EXPECT_EQ(*restarted, c.restarted);
  }
}

TEST(AllocatorRestartTest, NoSecondStartWhenDoneOrChosen) {
  const std::vector<std::vector<std::string_view>> cases = {
      // This is the second start.
      {"PATH=/bin", "VORN_ACP_ALLOCATOR_RESTARTED=1", "GLIBC_TUNABLES=glibc.malloc.tcache_count=0"},
      {"VORN_ACP_ALLOCATOR_RESTARTED="},
      // The user chose a cache size, wherever it stands in the list.
      {"GLIBC_TUNABLES=glibc.malloc.tcache_count=3"},
      {"GLIBC_TUNABLES=glibc.malloc.arena_max=2:glibc.malloc.tcache_count=7:glibc.malloc.check=0"},
      {"GLIBC_TUNABLES=glibc.malloc.tcache_count"},
  };
  for (const auto& env : cases) EXPECT_FALSE(restart_environment(env).has_value()) << env.back();
}

// What the user had comes back as it was, whatever the second start added.
TEST(AllocatorRestartTest, RestoresTheUsersTunables) {
  const std::vector<std::optional<std::string>> users = {std::nullopt, "glibc.malloc.arena_max=2",
                                                         "glibc.malloc.arena_max=2:glibc.malloc.check=0",
                                                         "x.glibc.malloc.tcache_count=0"};
  for (const auto& user : users) {
    std::vector<std::string> env = {"PATH=/bin"};
    if (user) env.push_back("GLIBC_TUNABLES=" + *user);
    auto restarted = restart_environment(std::vector<std::string_view>(env.begin(), env.end()));
    ASSERT_TRUE(restarted.has_value());
    std::optional<std::string> tunables;
    for (const auto& entry : *restarted) {
      if (entry.starts_with("GLIBC_TUNABLES=")) tunables = entry.substr(std::string_view("GLIBC_TUNABLES=").size());
    }
    ASSERT_TRUE(tunables.has_value());
    EXPECT_EQ(tunables_before_restart(*tunables), user) << *tunables;
  }
  // A value the second start did not write is left alone.
  EXPECT_EQ(tunables_before_restart("glibc.malloc.arena_max=2"), "glibc.malloc.arena_max=2");
  EXPECT_EQ(tunables_before_restart("x.glibc.malloc.tcache_count=0"), "x.glibc.malloc.tcache_count=0");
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
