#include "platform/invariant/invariant.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace vorn::platform::invariant {
namespace {

TEST(InvariantDeathTest, WritesTheMessageAndExits101) {
  EXPECT_EXIT(fail("the OS random source is unavailable"), testing::ExitedWithCode(101),
              "^internal error: the OS random source is unavailable\n$");
  EXPECT_EXIT(fail(""), testing::ExitedWithCode(101), "^internal error: \n$");
}

TEST(InvariantDeathTest, KeepsWhatWasAlreadyPrinted) {
  const std::string path = testing::TempDir() + "invariant_stdout_" + std::to_string(::getpid());
  // Written to a file, stdout is fully buffered: without the flush the line
  // would be lost with the process.
  EXPECT_EXIT(
      {
        if (std::freopen(path.c_str(), "w", stdout) == nullptr) std::_Exit(1);
        std::fputs("partial results\n", stdout);
        fail("x");
      },
      testing::ExitedWithCode(101), "internal error: x\n");
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "partial results\n");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace vorn::platform::invariant
