#include "platform/secret/secret.hpp"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

using vorn::platform::secret::secure_wipe;

bool all_zero(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return c == 0; });
}

TEST(SecureWipe, ClearsTheWholeAllocationOfAString) {
  // A shortened string and a moved-from short string both still hold the
  // old bytes past their length.
  std::string shortened(100, 'k');
  shortened.resize(10);
  std::string small = "short-secret";
  std::string taken = std::move(small);
  for (std::string* s : {&shortened, &small, &taken}) {
    const char* buffer = s->data();
    const std::size_t capacity = s->capacity();
    secure_wipe(*s);
    EXPECT_TRUE(s->empty());
    EXPECT_EQ(s->data(), buffer) << "wiped in place, not reallocated";
    EXPECT_TRUE(all_zero(buffer, capacity));
  }
}

TEST(SecureWipe, ClearsBytesAndVectors) {
  std::vector<std::uint8_t> bytes(40, 0xAB);
  bytes.resize(8);
  const auto* buffer = bytes.data();
  const std::size_t capacity = bytes.capacity();
  secure_wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](std::uint8_t b) { return b == 0; }));

  std::vector<std::string> texts = {std::string(70, 'a'), "b"};
  secure_wipe(texts);
  EXPECT_TRUE(texts.empty());

  char raw[] = "in-place";
  secure_wipe(std::span<char>(raw, sizeof raw - 1));
  EXPECT_TRUE(all_zero(raw, sizeof raw - 1));
}

TEST(SecureWipe, TakesBuffersThatHaveNoStorage) {
  // An empty vector or span has no storage (a null pointer), which the C
  // library's wipe must not be handed.
  std::vector<std::uint8_t> bytes;
  secure_wipe(bytes);
  EXPECT_TRUE(bytes.empty());
  std::vector<std::string> texts;
  secure_wipe(texts);
  secure_wipe(std::span<std::uint8_t>());
  secure_wipe(std::span<char>());
}

}  // namespace
