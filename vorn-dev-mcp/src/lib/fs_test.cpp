#include "vorn-dev-mcp/src/lib/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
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

// A writer killed between renaming its file into place (at 0600) and
// setting the file's mode leaves a record of the mode: the sweep sets it,
// only on a file still ours at 0600, and only once its writer is gone.
TEST_F(RecordedTemporaryTest, AModeAKilledWriterDidNotSetIsSetByTheSweep) {
  const std::string dead = std::to_string(gone_pid());
  const std::string alive = std::to_string(::getppid());
  struct Case {
    const char* name;
    std::string record;  // its name in the records
    fs::perms now;       // the file's mode when the sweep comes
    fs::perms after;
    bool record_stays;
  };
  const Case cases[] = {
      {"renamed in, killed before its mode", ".mode-755-" + dead + ".0.aaaa", fs::perms(0600), fs::perms(0755), false},
      {"group-readable", ".mode-640-" + dead + ".0.bbbb", fs::perms(0600), fs::perms(0640), false},
      {"its mode changed since", ".mode-755-" + dead + ".0.cccc", fs::perms(0644), fs::perms(0644), false},
      {"its writer alive", ".mode-755-" + alive + ".0.dddd", fs::perms(0600), fs::perms(0600), true},
      {"a mode that is not octal", ".mode-9x9-" + dead + ".0.eeee", fs::perms(0600), fs::perms(0600), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = work_ / "run.sh";
    fs::remove(file);
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, c.now);
    fs::create_symlink(file, records_ / c.record);
    remove_recorded_temporaries(records_);
    EXPECT_EQ(fs::status(file).permissions(), c.after);
    EXPECT_EQ(fs::exists(fs::symlink_status(records_ / c.record)), c.record_stays);
    fs::remove(records_ / c.record);
  }
}

// A write whose mode is not 0600 leaves no record once it has set it.
TEST_F(RecordedTemporaryTest, AWriteThatSetsItsModeLeavesNoModeRecord) {
  const fs::path file = work_ / "run.sh";
  ASSERT_TRUE(write_file_atomically(file, "#!/bin/sh\n", 0755, records_));
  EXPECT_EQ(fs::status(file).permissions(), fs::perms(0755));
  EXPECT_TRUE(entries_of(records_).empty());
}

// A child that sleeps until killed, and one that has exited but is not yet
// reaped (a zombie); both reaped when the fixture goes.
struct Children {
  pid_t sleeping = -1;
  pid_t zombie = -1;
  Children() {
    sleeping = ::fork();
    if (sleeping == 0) {
      ::pause();
      ::_exit(0);
    }
    zombie = ::fork();
    if (zombie == 0) ::_exit(0);
    // Until it is a zombie, bounded.
    for (int i = 0; i < 2000 && !is_zombie(zombie); ++i) ::usleep(1000);
  }
  ~Children() {
    ::kill(sleeping, SIGKILL);
    int status = 0;
    ::waitpid(sleeping, &status, 0);
    ::waitpid(zombie, &status, 0);
  }
  static std::vector<std::string> stat_of(pid_t pid) {
    const std::string text = content_of("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    return fields;
  }
  static bool is_zombie(pid_t pid) {
    const auto fields = stat_of(pid);
    return !fields.empty() && fields[0] == "Z";
  }
  static std::uint64_t started(pid_t pid) { return std::stoull(stat_of(pid).at(19)); }
};

TEST(WriterGone, AZombieAndAPidTakenByAnotherProcessAreGone) {
  Children children;
  ASSERT_TRUE(Children::is_zombie(children.zombie));
  const std::uint64_t started = Children::started(children.sleeping);
  const struct {
    const char* what;
    pid_t pid;
    std::optional<std::uint64_t> started;
    bool gone;
  } cases[] = {
      {"this process", ::getpid(), std::nullopt, false},
      {"a live child", children.sleeping, std::nullopt, false},
      {"a live child that started when recorded", children.sleeping, started, false},
      {"another process with the recorded pid", children.sleeping, started + 1, true},
      {"a zombie", children.zombie, std::nullopt, true},
      {"a reaped child", gone_pid(), std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(writer_gone(c.pid, c.started), c.gone) << c.what;
}

// The records go beside the session directory, so its removal leaves the
// record of a temporary that could not go yet (its writer alive), and a
// later sweep removes it once the writer is gone; a zombie writer's goes at
// once.
TEST_F(RecordedTemporaryTest, RecordsBesideTheSessionOutliveItUntilTheTemporaryIsGone) {
  Children children;
  const fs::path shared = records_directory(root_->path());
  ASSERT_FALSE(shared.empty());
  struct stat st{};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(records_directory(root_->path()), shared) << "made once, then used";
  const auto record = [&](pid_t pid, const std::string& file) {
    const fs::path temp = work_ / ("." + file + "." + std::to_string(pid) + ".AbCdEfGh.tmp");
    std::ofstream(temp) << "the new content";
    const std::string name =
        ".write-" + std::to_string(pid) + "." + std::to_string(Children::started(pid)) + ".r" + file;
    fs::create_symlink(temp, shared / name);
    return temp;
  };
  const fs::path of_zombie = record(children.zombie, "a.env");
  const fs::path of_live = record(children.sleeping, "b.env");
  // What the watcher does before it removes a session directory there,
  // which it names through a descriptor.
  fs::create_directory(root_->path() / "vorn-dev-mcp-session-x");
  const int session = ::open((root_->path() / "vorn-dev-mcp-session-x").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(session, 0);
  remove_temporaries_recorded_for("/proc/self/fd/" + std::to_string(session));
  ::close(session);
  EXPECT_FALSE(fs::exists(of_zombie)) << "a zombie is no writer";
  EXPECT_TRUE(fs::exists(of_live));
  EXPECT_EQ(entries_of(shared).size(), 1u) << "the live writer's record stays";
  ::kill(children.sleeping, SIGKILL);
  int status = 0;
  ::waitpid(children.sleeping, &status, 0);
  remove_recorded_temporaries(shared);
  EXPECT_FALSE(fs::exists(of_live));
  EXPECT_TRUE(entries_of(shared).empty());
  EXPECT_EQ(entries_of(work_), std::vector<std::string>{});
}

// Another user's directory in its place is not used.
TEST(RecordsDirectory, RefusesADirectoryOthersMayEnter) {
  auto dir = TempDir::create(TempDir::system_temp_dir(), "fs-records-");
  ASSERT_TRUE(dir.has_value());
  const fs::path named = dir->path() / (".vorn-dev-mcp-writes-" + std::to_string(::geteuid()));
  fs::create_directory(named);
  ::chmod(named.c_str(), 0755);
  EXPECT_TRUE(records_directory(dir->path()).empty());
  fs::remove(named);
  fs::create_symlink(dir->path(), named);
  EXPECT_TRUE(records_directory(dir->path()).empty());
}

// What a start's sweep takes for left behind: a directory of ours whose lock
// nobody holds, or with no lock in place and older than a start-up (a
// server killed before locking it, a watcher killed before removing it);
// never one locked by a live process, one just made, one not of our names.
TEST(RemoveAbandonedDirs, TakesOursThatNoLiveLockHoldsPastTheGrace) {
  auto root = TempDir::create(TempDir::system_temp_dir(), "fs-sweep-");
  ASSERT_TRUE(root.has_value());
  const fs::path parent = root->path() / "tmp";
  fs::create_directory(parent);
  enum class Lock { held_elsewhere, unheld, none, being_made };
  const struct {
    const char* name;
    Lock lock;
    const char* also;  // another file in it, or nothing
    bool old;
    bool removed;
  } cases[] = {
      {"vorn-dev-mcp-aaaaa1", Lock::unheld, ".nostr-key", false, true},
      {"vorn-dev-mcp-session-aaaaa2", Lock::unheld, nullptr, false, true},
      {"vorn-dev-mcp-aaaaa3", Lock::none, nullptr, true, true},
      {"vorn-dev-mcp-aaaaa4", Lock::none, ".nostr-key", true, true},
      {"vorn-dev-mcp-session-aaaaa5", Lock::being_made, nullptr, true, true},
      {"vorn-dev-mcp-aaaaa6", Lock::none, nullptr, false, false},
      {"vorn-dev-mcp-aaaaa7", Lock::being_made, nullptr, false, false},
      {"vorn-dev-mcp-notes", Lock::none, nullptr, true, false},
      {"vorn-dev-mcp-aaaaaaa", Lock::unheld, nullptr, true, false},
      {"vorn-dev-mcp-aa.aa8", Lock::none, nullptr, true, false},
      {"other-aaaaa9", Lock::none, nullptr, true, false},
  };
  for (const auto& c : cases) {
    const fs::path dir = parent / c.name;
    fs::create_directory(dir);
    if (c.lock == Lock::unheld) std::ofstream(dir / ".live.lock") << "";
    if (c.lock == Lock::being_made) std::ofstream(dir / ".live.lock.new") << "";
    if (c.also != nullptr) std::ofstream(dir / c.also) << "secret";
    if (c.old) {
      const timespec times[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    }
  }
  // Held by a live process (this one), old or not; and a file of our name.
  auto held = TempDir::create_held(parent, "vorn-dev-mcp-");
  ASSERT_TRUE(held.has_value());
  std::ofstream(parent / "vorn-dev-mcp-aaaa10") << "";
  static constexpr std::string_view kPrefixes[] = {"vorn-dev-mcp-", "vorn-dev-mcp-session-"};
  remove_abandoned_dirs(parent, kPrefixes);
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(parent / c.name), c.removed) << c.name;
  EXPECT_TRUE(fs::exists(held->path() / ".live.lock"));
  EXPECT_TRUE(fs::exists(parent / "vorn-dev-mcp-aaaa10"));
}

}  // namespace
}  // namespace vorn::dev_mcp
