#include "platform/fs/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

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
  // The target is a directory: the rename fails and the temporary file goes.
  std::filesystem::create_directories(dir.path / "taken");
  std::filesystem::create_directories(dir.path / "taken" / "inner");
  const auto over_dir = vorn::platform::fs::write_file_atomic(dir.file("taken"), "x");
  ASSERT_FALSE(over_dir);
  EXPECT_EQ(over_dir.error().step, vorn::platform::fs::WriteStep::rename);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path)) ++entries;
  EXPECT_EQ(entries, 1u);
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
  for (const auto& c : cases) {
    const auto read = vorn::platform::fs::read_regular_file(dir.file(c.name), c.limit);
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().failure, c.failure) << c.name;
    EXPECT_EQ(read.error().reason(c.limit), c.reason) << c.name;
  }
  // /dev/zero never ends: it is refused without a read.
  const auto device = vorn::platform::fs::read_regular_file("/dev/zero", 100);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().failure, BoundedReadFailure::not_regular);
}
