#include "vorn-dev-mcp/src/lib/fs.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace vorn::dev_mcp {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> entries_of(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

std::string content_of(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A pid that no process has now: a child that has exited and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

class RecordedTemporaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(TempDir::system_temp_dir(), "fs-test-");
    ASSERT_TRUE(dir.has_value());
    root_.emplace(std::move(*dir));
    work_ = root_->path() / "work";
    records_ = root_->path() / "session";
    fs::create_directories(work_);
    fs::create_directories(records_);
  }
  // What a writer killed between linking its temporary and the rename
  // leaves: the temporary beside the file, and its record.
  fs::path left_behind(const std::string& temp_name, int record) {
    const fs::path temp = work_ / temp_name;
    std::ofstream(temp) << "the new content, a secret among it";
    fs::create_symlink(temp, records_ / (".write-" + std::to_string(record)));
    return temp;
  }
  std::optional<TempDir> root_;
  fs::path work_;
  fs::path records_;
};

TEST_F(RecordedTemporaryTest, AWriteLeavesNoRecordAndNoTemporary) {
  const fs::path file = work_ / "secret.env";
  std::ofstream(file) << "A=1\n";
  ASSERT_TRUE(write_file_atomically(file, "A=2\n", 0600, records_));
  EXPECT_EQ(content_of(file), "A=2\n");
  EXPECT_EQ(entries_of(work_), std::vector<std::string>{"secret.env"});
  EXPECT_TRUE(entries_of(records_).empty());
}

TEST_F(RecordedTemporaryTest, RemovingTheRecordsRemovesWhatAKilledWriterLeftAndOnlyThat) {
  const std::string dead = std::to_string(gone_pid());
  const std::string alive = std::to_string(::getppid());
  const std::string own = std::to_string(::getpid());
  // Removed: the temporaries of a writer that is gone, and our own.
  left_behind(".secret.env." + dead + ".AbCdEfGh.tmp", 1);
  left_behind(".notes.txt." + own + ".AbCdEfGh.tmp", 2);
  // Kept: a live writer's, names of another shape, what is not a regular file.
  left_behind(".secret.env." + alive + ".AbCdEfGh.tmp", 3);
  left_behind(".secret.env." + dead + ".short.tmp", 4);
  left_behind("secret.env." + dead + ".AbCdEfGh.tmp", 5);
  left_behind(".secret.env.tmp", 6);
  std::ofstream(work_ / "elsewhere") << "not ours to remove";
  fs::create_symlink(work_ / "elsewhere", work_ / (".link.env." + dead + ".AbCdEfGh.tmp"));
  fs::create_symlink(work_ / (".link.env." + dead + ".AbCdEfGh.tmp"), records_ / ".write-7");
  fs::create_directory(work_ / (".dir.env." + dead + ".AbCdEfGh.tmp"));
  fs::create_symlink(work_ / (".dir.env." + dead + ".AbCdEfGh.tmp"), records_ / ".write-8");
  // A link that is no record is not followed.
  std::ofstream(work_ / (".other.env." + dead + ".AbCdEfGh.tmp")) << "x";
  fs::create_symlink(work_ / (".other.env." + dead + ".AbCdEfGh.tmp"), records_ / "unrelated");

  remove_directory(records_);
  EXPECT_FALSE(fs::exists(records_));
  // The pids decide where the names sort, so the expected list is sorted too.
  std::vector<std::string> kept{
      ".dir.env." + dead + ".AbCdEfGh.tmp",
      ".link.env." + dead + ".AbCdEfGh.tmp",
      ".other.env." + dead + ".AbCdEfGh.tmp",
      ".secret.env." + alive + ".AbCdEfGh.tmp",
      ".secret.env." + dead + ".short.tmp",
      ".secret.env.tmp",
      "elsewhere",
      "secret.env." + dead + ".AbCdEfGh.tmp",
  };
  std::ranges::sort(kept);
  EXPECT_EQ(entries_of(work_), kept);
  EXPECT_EQ(content_of(work_ / "elsewhere"), "not ours to remove");
}

}  // namespace
}  // namespace vorn::dev_mcp
