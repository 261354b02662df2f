#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/result/result.hpp"
#include "platform/testing/unprivileged.hpp"

namespace vorn::platform::fs {
namespace {

TEST(ReadTextFile, GivesContentOrTheSystemsReason) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-fs-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, std::string_view bytes) {
    const auto p = (dir / name).string();
    std::FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    return p;
  };
  EXPECT_EQ(read_text_file(write("ok", "héllo\n")), "héllo\n");
  EXPECT_EQ(read_text_file(write("empty", "")), "");
  EXPECT_EQ(read_text_file(write("bad", "\xff\xfe")).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file((dir / "missing").string()).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_text_file(dir.string()).error(), "Is a directory (os error 21)");
  std::filesystem::remove_all(dir);
}

TEST(ReadUpTo, StopsWhenFullOrAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abc", 3), 3);
  ASSERT_EQ(::write(fds[1], "def", 3), 3);  // two writes, read as one
  char small[4];
  EXPECT_EQ(read_up_to(fds[0], small).value(), 4u);
  EXPECT_EQ(std::string_view(small, 4), "abcd");
  ::close(fds[1]);
  char rest[8];
  EXPECT_EQ(read_up_to(fds[0], rest).value(), 2u);
  EXPECT_EQ(std::string_view(rest, 2), "ef");
  ::close(fds[0]);
  EXPECT_EQ(read_up_to(fds[0], rest).error(), EBADF);
}

TEST(WriteFile, CreatesOrReplacesTheWholeContent) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-fs-write-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = (dir / "out.bin").string();
  const std::string bytes("a\0b\xff", 4);
  ASSERT_TRUE(write_file(path, bytes));
  EXPECT_EQ(std::filesystem::file_size(path), 4u);
  ASSERT_TRUE(write_file(path, "z"));  // shorter: nothing of the old content stays
  EXPECT_EQ(read_text_file(path).value(), "z");
  EXPECT_EQ(write_file((dir / "missing" / "out.bin").string(), "x").error(), ENOENT);
  EXPECT_EQ(write_file(dir.string(), "x").error(), EISDIR);
  std::filesystem::remove_all(dir);
}

TEST(WriteAll, ReportsTheFailedWrite) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_EQ(write_all(full, "x").error(), ENOSPC);
  ::close(full);
  EXPECT_EQ(write_all(full, "x").error(), EBADF);
  EXPECT_TRUE(write_all(full, ""));  // nothing to write touches nothing
}

std::vector<std::string> entries_of(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A tmpfs of `kib` KiB at a new folder, unmounted when destroyed; not
// mounted (mounted() false) where mounting needs privileges this run lacks.
class SmallFs {
 public:
  explicit SmallFs(int kib)
      : dir_(std::filesystem::temp_directory_path() / ("vorn-fs-small-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
    const std::string options = "size=" + std::to_string(kib) + "k";
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallFs() {
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir_);
  }
  bool mounted() const { return mounted_; }
  std::string path(const char* name) const { return (dir_ / name).string(); }
  std::string dir() const { return dir_.string(); }
  std::vector<std::string> entries() const { return entries_of(dir_); }
  // Writes zeros into a file of its own until no byte more fits.
  void fill() const {
    const int fd = ::open(path("filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(4096, '\0');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
};

std::string content_of(const std::string& path) { return read_text_file(path).value_or("(unreadable)"); }

// The room is taken when the reservation is made: a disk that fills after
// it still takes the content, and a disk already full refuses it before
// any content exists.
TEST(Reservation, TheRoomTakenHoldsTheContentOnAFullDisk) {
  SmallFs small(256);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges";
  const std::string target = small.path("key.json");
  auto room = reserve_replacement(target, 64 * 1024, 0640);
  ASSERT_TRUE(room) << room.error().reason();
  small.fill();
  const std::string content(60 * 1024, 'k');
  ASSERT_TRUE(room->commit(content)) << "the room taken was enough";
  EXPECT_EQ(content_of(target), content);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(small.entries(), (std::vector<std::string>{"filler", "key.json"}));

  auto refused = reserve_replacement(small.path("other.json"), 64 * 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WriteStep::write);
  EXPECT_EQ(refused.error().err, ENOSPC);
  EXPECT_EQ(small.entries(), (std::vector<std::string>{"filler", "key.json"})) << "nothing left of the refusal";
}

// Content past the room needs more, which a full disk refuses: the target
// stays as it was, and nothing of the reservation stays once it is gone.
TEST(Reservation, WhatDoesNotFitIsRefusedAndTheTargetStays) {
  SmallFs small(256);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges";
  const std::string target = small.path("config.json");
  ASSERT_TRUE(write_file(target, "old"));
  {
    auto room = reserve_replacement(target, 1024);
    ASSERT_TRUE(room) << room.error().reason();
    small.fill();
    const auto grown = room->commit(std::string(512 * 1024, 'x'));
    ASSERT_FALSE(grown);
    EXPECT_EQ(grown.error().step, WriteStep::write);
    EXPECT_EQ(grown.error().err, ENOSPC);
  }
  EXPECT_EQ(content_of(target), "old");
  EXPECT_EQ(small.entries(), (std::vector<std::string>{"config.json", "filler"}));
}

// A kept file takes its room, its name and its flush before the content
// exists: on a disk that filled since, content that fits goes in all the
// same (no write can fail, as none is made), and content past the room is
// refused with the file holding what it held.
TEST(KeptFile, HoldsContentThatFitsOnADiskFullSinceItWasMade) {
  SmallFs small(256);
  if (!small.mounted()) GTEST_SKIP() << "mounting a tmpfs needs privileges";
  auto kept = make_kept_file(small.dir(), "key.json", 4096);
  ASSERT_TRUE(kept) << kept.error().reason();
  const std::string path = small.path("key.json");
  EXPECT_EQ(kept->path(), path);
  EXPECT_EQ(content_of(path), std::string(4096, ' ')) << "padding until there is content";
  small.fill();
  ASSERT_TRUE(kept->put(R"({"key": "k1"})"));
  EXPECT_EQ(content_of(path), R"({"key": "k1"})" + std::string(4096 - 13, ' ')) << "readable before any flush";
  const auto grown = kept->put(std::string(512 * 1024, 'x'));
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error(), ENOSPC);
  EXPECT_EQ(content_of(path), R"({"key": "k1"})" + std::string(4096 - 13, ' ')) << "what it held, and padding";
  ASSERT_TRUE(kept->flush());
  EXPECT_EQ(content_of(path), R"({"key": "k1"})") << "the padding cut off";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A disk full already refuses a new one, leaving nothing.
  const auto refused = make_kept_file(small.dir(), "other.json", 64 * 1024);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WriteStep::write);
  EXPECT_EQ(refused.error().err, ENOSPC);
  EXPECT_EQ(small.entries(), (std::vector<std::string>{"filler", "key.json"}));
}

// Content past the room is put where there is room for it; a second put
// replaces the first whole.
TEST(KeptFile, GrowsForContentPastItsRoomWhereThereIsRoom) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-fs-kept-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    auto kept = make_kept_file(dir.string(), "big.json", 16);
    ASSERT_TRUE(kept);
    const std::string big(100000, 'b');
    ASSERT_TRUE(kept->put(big));
    EXPECT_EQ(kept->room(), big.size());
    EXPECT_EQ(content_of(kept->path()), big) << "grown by padding, which the content covers";
    ASSERT_TRUE(kept->put("short"));
    ASSERT_TRUE(kept->flush());
    EXPECT_EQ(content_of(kept->path()), "short");
  }
  EXPECT_EQ(content_of((dir / "big.json").string()), "short") << "content stays after the holder";
  std::filesystem::remove_all(dir);
}

// The name is never another file's: a file there is passed over ("-2",
// ...) unless it is a killed holder's leftover (padding alone, nobody's
// lock on it), whose place is taken. A file with nothing put in it is gone
// with its holder, a discarded one at once.
TEST(KeptFile, TakesOnlyTheNamesOfLeftoversAndLeavesNothingUnlessItHoldsContent) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-fs-names-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto at = [&](const char* name) { return (dir / name).string(); };
  ASSERT_TRUE(write_file(at("a.json"), "someone's key"));
  ASSERT_TRUE(write_file(at("a-2.json"), "    "));  // a killed holder's
  {
    auto first = make_kept_file(dir.string(), "a.json", 8);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), at("a-2.json"));
    auto second = make_kept_file(dir.string(), "a.json", 8);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path(), at("a-3.json")) << "a held one is no leftover, though it is padding alone";
    ASSERT_TRUE(second->put("kept"));
  }
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"a-3.json", "a.json"}));
  EXPECT_EQ(content_of(at("a.json")), "someone's key");
  EXPECT_EQ(content_of(at("a-3.json")).substr(0, 4), "kept");
  {
    auto done = make_kept_file(dir.string(), "b.json", 8);
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->put("elsewhere now"));
    ASSERT_TRUE(done->discard());
    EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"a-3.json", "a.json"}));
  }
  const auto refused = make_kept_file((dir / "missing").string(), "c.json", 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WriteStep::create);
  EXPECT_EQ(refused.error().err, ENOENT);
  std::filesystem::remove_all(dir);
}

// Without a commit, nothing of the reservation stays; a
// reservation goes as write_file_atomic goes (links followed, refusals
// before anything is made).
TEST(Reservation, LeavesNothingUnlessCommitted) {
  const auto dir = std::filesystem::temp_directory_path() / ("vorn-fs-reserve-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "real");
  {
    auto room = reserve_replacement((dir / "a.json").string(), 4096);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->room(), 4096u);
  }
  EXPECT_EQ(entries_of(dir), (std::vector<std::string>{"real"}));
  std::filesystem::create_symlink("real/b.json", dir / "b.json");
  {
    auto room = reserve_replacement((dir / "b.json").string(), 16);
    ASSERT_TRUE(room);
    EXPECT_EQ(room->target(), (dir / "real" / "b.json").string());
    ASSERT_TRUE(room->commit("through the link"));
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "b.json"));
  EXPECT_EQ(content_of((dir / "real" / "b.json").string()), "through the link");
  EXPECT_EQ(entries_of(dir / "real"), (std::vector<std::string>{"b.json"}));
  const auto refused = reserve_replacement((dir / "real").string(), 16);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WriteStep::open);
  EXPECT_EQ(refused.error().err, EISDIR);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vorn::platform::fs

namespace {

struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-fs-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

mode_t mode_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace

TEST(WriteFileAtomic, ReplacesTheFileWithTheGivenModeAndLeavesNoTemporaryFile) {
  ScratchDir dir;
  const std::string target = dir.file("config.json");
  ASSERT_TRUE(vorn::platform::fs::write_file(target, "old"));
  ::chmod(target.c_str(), 0644);
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(vorn::platform::fs::write_file_atomic(target, "new content", 0600));
  ::umask(old_umask);
  EXPECT_EQ(*vorn::platform::fs::read_text_file(target), "new content");
  EXPECT_EQ(mode_of(target), 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomic, AFailedWriteLeavesTheOldFileWhole) {
  ScratchDir dir;
  const std::string target = dir.file("sub/config.json");
  // The directory is missing: nothing is created and the step is named.
  const auto missing = vorn::platform::fs::write_file_atomic(target, "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, vorn::platform::fs::WriteStep::create);
  EXPECT_EQ(missing.error().err, ENOENT);
  // The target is a directory: refused as its open would be, nothing made.
  std::filesystem::create_directories(dir.path / "taken");
  std::filesystem::create_directories(dir.path / "taken" / "inner");
  const auto over_dir = vorn::platform::fs::write_file_atomic(dir.file("taken"), "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().step, vorn::platform::fs::WriteStep::open);
  EXPECT_EQ(over_dir.error().err, EISDIR);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);
}

namespace {

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// A writer killed while it writes (here by its file-size limit: SIGXFSZ in
// the middle of the write) leaves the old file and nothing else: the new
// bytes went into a file that no name reached.
TEST(WriteFileAtomic, AWriterKilledMidWriteLeavesNothingBehind) {
  ScratchDir dir;
  const std::string target = dir.file("config.json");
  ASSERT_TRUE(vorn::platform::fs::write_file(target, "old"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    const rlimit small{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::signal(SIGXFSZ, SIG_DFL);
    [[maybe_unused]] auto ignored = vorn::platform::fs::write_file_atomic(target, std::string(1 << 20, 'k'), 0600);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"config.json"});
  EXPECT_EQ(*vorn::platform::fs::read_text_file(target), "old");
}

// Two writers racing on one file: every write succeeds, the file is always
// one of them whole, and neither removes the other's file in flight.
TEST(WriteFileAtomic, WritersRacingOnOneFileEachLandWhole) {
  ScratchDir dir;
  const std::string target = dir.file("shared.json");
  const std::string contents[2] = {std::string(64 * 1024, 'a'), std::string(96 * 1024, 'b')};
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    writers[w] = ::fork();
    ASSERT_GE(writers[w], 0);
    if (writers[w] == 0) {
      for (int i = 0; i < 200; ++i)
        if (!vorn::platform::fs::write_file_atomic(target, contents[w], 0600)) ::_exit(1);
      ::_exit(0);
    }
  }
  for (const pid_t w : writers) {
    int status = 0;
    ASSERT_EQ(::waitpid(w, &status, 0), w);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  const auto text = vorn::platform::fs::read_text_file(target);
  ASSERT_TRUE(text);
  EXPECT_TRUE(*text == contents[0] || *text == contents[1]);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"shared.json"});
}

// Where a named temporary was left (a file system without unnamed files, or
// a kill between naming and renaming), the next write of the file removes
// it: of a writer that is gone, or without a pid, a minute old.
TEST(WriteFileAtomic, RemovesTheTemporariesKilledWritersLeft) {
  ScratchDir dir;
  const std::string target = dir.file("config.json");
  ASSERT_TRUE(vorn::platform::fs::write_file(target, "old"));
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone), live = std::to_string(::getpid());
  const std::vector<std::string> removed = {".config.json." + dead + ".abcdefghij.tmp", ".config.json.abcdefghij.tmp"};
  const std::vector<std::string> kept = {
      ".config.json." + live + ".abcdefghij.tmp",  // a writer still at work
      ".config.json.klmnopqrst.tmp",               // no pid, and fresh
      ".other.json." + dead + ".abcdefghij.tmp",   // another file's
      ".config.json." + dead + ".abc.tmp",         // not a name we make
      "config.json.bak",
  };
  for (const auto& name : removed) ASSERT_TRUE(vorn::platform::fs::write_file(dir.file(name), "secret"));
  for (const auto& name : kept) ASSERT_TRUE(vorn::platform::fs::write_file(dir.file(name), "x"));
  const timespec old_times[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.file(".config.json.abcdefghij.tmp").c_str(), old_times, 0), 0);
  ASSERT_TRUE(vorn::platform::fs::write_file_atomic(target, "new"));
  std::vector<std::string> expected = kept;
  expected.push_back("config.json");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(dir.path), expected);
  EXPECT_EQ(*vorn::platform::fs::read_text_file(target), "new");
}

// What the modes and links say is what a plain open for writing would say;
// check_replaceable gives the same verdict and leaves everything as it was.
TEST(WriteFileAtomic, GoesAsAPlainOpenForWritingWould) {
  ScratchDir dir;
  std::filesystem::create_directories(dir.path / "locked");
  ASSERT_TRUE(vorn::platform::fs::write_file(dir.file("locked/file.json"), "old"));
  ASSERT_TRUE(vorn::platform::fs::write_file(dir.file("read-only.json"), "old"));
  ASSERT_EQ(::mkfifo(dir.file("fifo.json").c_str(), 0600), 0);
  std::filesystem::create_symlink("made/by/link.json", dir.file("dangling-far.json"));
  std::filesystem::create_directories(dir.path / "made");
  std::filesystem::create_symlink("made/target.json", dir.file("dangling.json"));
  std::filesystem::create_symlink("loop-b.json", dir.file("loop-a.json"));
  std::filesystem::create_symlink("loop-a.json", dir.file("loop-b.json"));
  vorn::platform::testing::hand_to_unprivileged(dir.path);
  ::chmod(dir.file("read-only.json").c_str(), 0444);
  ::chmod(dir.file("locked").c_str(), 0555);
  const auto report = vorn::platform::testing::run_unprivileged([&] {
    std::string out;
    for (const char* name :
         {"read-only.json", "locked/file.json", "fifo.json", "loop-a.json", "dangling-far.json", "dangling.json"}) {
      const auto checked = vorn::platform::fs::check_replaceable(dir.file(name));
      const auto written = vorn::platform::fs::write_file_atomic(dir.file(name), "new", 0600);
      const auto verdict = [&](const vorn::Result<void, vorn::platform::fs::WriteError>& r) {
        if (r) return std::string("ok");
        return std::to_string(static_cast<int>(r.error().step)) + " " + r.error().reason() + " in " + r.error().dir;
      };
      out += std::string(name) + ": " + verdict(checked) + " / " + verdict(written) + "\n";
    }
    return out;
  });
  const std::string open = std::to_string(static_cast<int>(vorn::platform::fs::WriteStep::open));
  const std::string create = std::to_string(static_cast<int>(vorn::platform::fs::WriteStep::create));
  const std::string denied = "Permission denied (os error 13)";
  const auto both = [](const std::string& v) { return v + " / " + v; };
  EXPECT_EQ(
      report,
      "read-only.json: " + both(open + " " + denied + " in " + dir.path.string()) + "\n" +
          "locked/file.json: " + both(create + " " + denied + " in " + dir.file("locked")) + "\n" +
          "fifo.json: " + both(open + " not a regular file in " + dir.path.string()) + "\n" + "loop-a.json: " +
          both(open + " Too many levels of symbolic links (os error 40) in " + dir.path.string()) + "\n" +
          "dangling-far.json: " + both(create + " No such file or directory (os error 2) in " + dir.file("made/by")) +
          "\n" + "dangling.json: ok / ok\n");
  // Refused files are as they were; the dangling link made its target.
  EXPECT_EQ(*vorn::platform::fs::read_text_file(dir.file("read-only.json")), "old");
  EXPECT_EQ(mode_of(dir.file("read-only.json")), 0444u);
  EXPECT_EQ(*vorn::platform::fs::read_text_file(dir.file("locked/file.json")), "old");
  EXPECT_EQ(names_in(dir.path / "locked"), std::vector<std::string>{"file.json"});
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling.json")));
  EXPECT_EQ(*vorn::platform::fs::read_text_file(dir.file("made/target.json")), "new");
  EXPECT_EQ(mode_of(dir.file("made/target.json")), 0600u);
  struct stat st{};
  ASSERT_EQ(::lstat(dir.file("fifo.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  ::chmod(dir.file("locked").c_str(), 0755);
}

TEST(CreateDirectories, NewDirectoriesGetTheModeExistingOnesKeepTheirs) {
  ScratchDir dir;
  ::chmod(dir.path.c_str(), 0755);
  const mode_t old_umask = ::umask(0);
  ASSERT_TRUE(vorn::platform::fs::create_directories(dir.file("a/b/c"), 0700));
  ::umask(old_umask);
  EXPECT_EQ(mode_of(dir.path.string()), 0755u);
  EXPECT_EQ(mode_of(dir.file("a")), 0700u);
  EXPECT_EQ(mode_of(dir.file("a/b/c")), 0700u);
  ASSERT_TRUE(vorn::platform::fs::create_directories(dir.file("a/b/c"), 0700));
  ASSERT_TRUE(vorn::platform::fs::write_file(dir.file("plain"), "x"));
  const auto blocked = vorn::platform::fs::create_directories(dir.file("plain/d"), 0700);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().dir, dir.file("plain"));
  EXPECT_EQ(blocked.error().err, ENOTDIR);
}

TEST(ReadRegularFile, ReadsRegularFilesWithinTheBoundAndRefusesEverythingElse) {
  using vorn::platform::fs::BoundedReadFailure;
  ScratchDir dir;
  ASSERT_TRUE(vorn::platform::fs::write_file(dir.file("ten"), "0123456789"));
  ASSERT_TRUE(vorn::platform::fs::write_file(dir.file("latin1"), "caf\xE9"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(dir.file("ten"), dir.file("link"));
  std::filesystem::create_directories(dir.path / "folder");

  EXPECT_EQ(*vorn::platform::fs::read_regular_file(dir.file("ten"), 10), "0123456789");
  struct Case {
    std::string name;
    std::uint64_t limit;
    BoundedReadFailure failure;
    std::string reason;
  };
  const Case cases[] = {
      {"ten", 9, BoundedReadFailure::too_large, "file too large: 10 bytes (max 9)"},
      {"fifo", 100, BoundedReadFailure::not_regular, "not a regular file"},
      {"folder", 100, BoundedReadFailure::not_regular, "not a regular file"},
      {"link", 100, BoundedReadFailure::open, "Too many levels of symbolic links (os error 40)"},
      {"missing", 100, BoundedReadFailure::open, "No such file or directory (os error 2)"},
      {"latin1", 100, BoundedReadFailure::not_utf8, "stream did not contain valid UTF-8"},
  };
  // A caller that has looked already gets the same answers from what is
  // opened (it looks at no device first: those it must not name).
  using vorn::platform::fs::Links;
  using vorn::platform::fs::Look;
  EXPECT_EQ(*vorn::platform::fs::read_regular_file(dir.file("ten"), 10, Links::refuse, Look::done), "0123456789");
  for (const Look look : {Look::first, Look::done}) {
    for (const auto& c : cases) {
      const auto read = vorn::platform::fs::read_regular_file(dir.file(c.name), c.limit, Links::refuse, look);
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().failure, c.failure) << c.name;
      EXPECT_EQ(read.error().reason(c.limit), c.reason) << c.name;
    }
  }
  // /dev/zero never ends: it is refused without a read.
  const auto device = vorn::platform::fs::read_regular_file("/dev/zero", 100);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().failure, BoundedReadFailure::not_regular);

  // Following links, the file named must still be a regular one.
  std::filesystem::create_symlink(dir.file("fifo"), dir.file("to-fifo"));
  std::filesystem::create_symlink(dir.file("gone"), dir.file("dangling"));
  EXPECT_EQ(*vorn::platform::fs::read_regular_file(dir.file("link"), 10, Links::follow), "0123456789");
  EXPECT_EQ(vorn::platform::fs::read_regular_file(dir.file("to-fifo"), 10, Links::follow).error().failure,
            BoundedReadFailure::not_regular);
  EXPECT_EQ(vorn::platform::fs::read_regular_file(dir.file("dangling"), 10, Links::follow).error().err, ENOENT);
  EXPECT_EQ(vorn::platform::fs::read_regular_file("/dev/zero", 100, Links::follow).error().failure,
            BoundedReadFailure::not_regular);
}
