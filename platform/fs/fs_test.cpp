#include "platform/fs/fs.hpp"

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

}  // namespace
}  // namespace vorn::platform::fs
