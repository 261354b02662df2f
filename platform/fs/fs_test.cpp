#include "platform/fs/fs.hpp"

#include <fcntl.h>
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
