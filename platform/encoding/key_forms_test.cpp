#include "platform/encoding/key_forms.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "platform/testing/key_forms.hpp"

namespace vorn::platform::encoding {
namespace {

// Keys whose forms test the edges: all ones (every Base64 and bech32 digit
// the same, so a search that restarts wrongly misses it), a repeated
// prefix (the pattern matches itself), and an ordinary one.
std::array<std::uint8_t, 32> key_of(std::string_view hex) {
  std::array<std::uint8_t, 32> key{};
  EXPECT_TRUE(hex_decode_into(hex, key));
  return key;
}

const std::string_view kKeys[] = {
    "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa",
    "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff01",
    "abababababababababababababababababababababababababababababababac",
};

TEST(KeyForms, EveryFormIsFoundWhereverItStands) {
  for (const std::string_view hex : kKeys) {
    const auto key = key_of(hex);
    for (const auto& form : testing::key_forms(key)) {
      EXPECT_TRUE(holds_key(form.text, key)) << hex << ": " << form.name << ": " << form.text;
      // After text of the same alphabets, which a search must not get lost in.
      EXPECT_TRUE(holds_key(std::string(hex.substr(0, 40)) + form.text, key)) << hex << ": " << form.name;
      EXPECT_TRUE(holds_key(std::string(hex.substr(0, 63)) + form.text, key)) << hex << ": " << form.name;
    }
  }
}

TEST(KeyForms, NearFormsAndOtherTextAreNoKey) {
  for (const std::string_view hex : kKeys) {
    const auto key = key_of(hex);
    for (const auto& form : testing::near_key_forms(key))
      EXPECT_FALSE(holds_key(form.text, key)) << hex << ": " << form.name << ": " << form.text;
  }
  // Another key's forms, and ids and keys of public shape beside each other.
  const auto key = key_of(kKeys[0]);
  for (const auto& form : testing::key_forms(key_of(kKeys[1]))) EXPECT_FALSE(holds_key(form.text, key)) << form.name;
  const std::string ids = "[\"e\",\"" + std::string(64, 'e') + "\"],[\"p\",\"" + std::string(kKeys[2]) + "\"]";
  EXPECT_FALSE(holds_key(ids, key));
}

}  // namespace
}  // namespace vorn::platform::encoding
