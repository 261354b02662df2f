#pragma once
// Test fixture for the file tools and programs: a fresh directory that the
// test runs in (the old working directory comes back afterwards), and
// helpers to write and read files in it.

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vorn-dev-mcp/src/lib/fs.hpp"

namespace vorn::dev_mcp {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(TempDir::system_temp_dir(), "dev-mcp-test-");
    ASSERT_TRUE(dir.has_value());
    dir_.emplace(std::move(*dir));
    root_ = std::filesystem::canonical(dir_->path());
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(root_);
  }
  void TearDown() override { std::filesystem::current_path(old_cwd_); }

  // Writes `content` to `rel` below the root, creating its directories.
  void file(const std::string& rel, std::string_view content) const {
    const std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  std::optional<TempDir> dir_;
  std::filesystem::path root_, old_cwd_;
};

}  // namespace vorn::dev_mcp
