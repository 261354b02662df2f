#include "platform/encoding/key_shape.hpp"

#include <gtest/gtest.h>

#include "platform/text/ascii.hpp"

namespace vorn::platform::encoding {
namespace {

// The NIP-19 example key pair.
constexpr std::string_view kShapeSecHex = "67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa";
constexpr std::string_view kShapeNsec = "nsec1vl029mgpspedva04g90vltkh6fvh240zqtv9k0t9af8935ke9laqsnlfe5";

TEST(KeyShape, RunsAreRedactedWhereverTheyStand) {
  const std::string hex(kShapeSecHex);
  const std::string nsec(kShapeNsec);
  const std::string git_id(40, 'c');
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {hex, "[redacted]"},
      {text::ascii::to_upper(hex), "[redacted]"},
      {"AbC" + hex.substr(3), "[redacted]"},
      {hex.substr(1), "[redacted]"},   // 63 digits
      {hex + "f", "[redacted]"},       // 65 digits
      {hex.substr(4), "[redacted]"},   // 60 digits
      {hex.substr(5), hex.substr(5)},  // 59 digits: below the rule
      {"key:" + nsec, "key:[redacted]"},
      {" " + nsec + " ", " [redacted] "},
      {"NSEC1" + nsec.substr(5), "[redacted]"},
      {"/tmp/" + nsec + ".sig", "/tmp/[redacted].sig"},  // the letters after the key go with it, the dot stops it
      {"nsec1qqqbio", "[redacted]"},                     // letters outside bech32 (mistyped) go too
      {"id=" + hex + "&x=" + hex.substr(2), "id=[redacted]&x=[redacted]"},
      {"g" + hex + "g", "g[redacted]g"},
      {"commit " + git_id + " ok", "commit " + git_id + " ok"},
      {"7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f", "7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"},
      {"npub1abc nsec", "npub1abc nsec"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_key_shaped(c.text), c.shown) << c.text;
  EXPECT_EQ(key_shaped_runs("xy" + hex + "x" + nsec), (std::vector<KeyRun>{{2, 64}, {67, nsec.size()}}));
}

TEST(KeyShape, AWholeKeyIsWithheldInEveryForm) {
  const std::vector<std::string> forms = key_run_forms(text::ascii::to_upper(kShapeSecHex));
  ASSERT_EQ(forms.size(), 5u);
  EXPECT_EQ(forms[0], kShapeSecHex);
  EXPECT_EQ(forms[2], kShapeNsec);
  EXPECT_TRUE(forms[3].starts_with("npub1"));
  EXPECT_TRUE(forms[4].starts_with("note1"));
  // From the nsec, the hex too.
  const std::vector<std::string> from_nsec = key_run_forms(kShapeNsec);
  ASSERT_EQ(from_nsec.size(), 5u);
  EXPECT_EQ(from_nsec[1], kShapeSecHex);
  // A near-key or a mistyped nsec is withheld as typed, and only so.
  EXPECT_EQ(key_run_forms(kShapeSecHex.substr(1)), std::vector<std::string>{std::string(kShapeSecHex.substr(1))});
  EXPECT_EQ(key_run_forms("NSEC1QQQ"), std::vector<std::string>{"nsec1qqq"});
}

TEST(KeyShape, WithheldTextsAreReplacedInAnyCase) {
  const std::vector<std::string> withheld = {"abcdef", "abcdef0123"};
  EXPECT_EQ(redact_texts("x ABCDEF0123 y abcDEF z", withheld), "x [redacted] y [redacted] z");
  EXPECT_EQ(redact_texts("abcde", withheld), "abcde");
  EXPECT_EQ(redact_texts("anything", {}), "anything");
  EXPECT_EQ(redact_texts("a", {""}), "a");
}

TEST(KeyShape, KeptTextsStayWholeUnlessAsMuchIsWithheldThere) {
  const std::string id(kShapeSecHex);
  const std::vector<std::string> near_keys = {id.substr(1), id + "0"};
  const struct {
    std::string text;
    std::vector<std::string> kept;
    std::string shown;
  } cases[] = {
      // A withheld near-key inside a kept id: the id is shown.
      {"id " + id + ".", {id}, "id " + id + "."},
      {"ID " + text::ascii::to_upper(id), {id}, "ID " + text::ascii::to_upper(id)},
      // A longer withheld run where the kept one starts: withheld.
      {id + "0", {id}, "[redacted]"},
      // Nothing kept: the near-key inside the id goes.
      {id, {}, id.substr(0, 1) + "[redacted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_texts(c.text, near_keys, c.kept), c.shown) << c.text;
  // Kept and withheld alike (a key held for good): withheld.
  EXPECT_EQ(redact_texts("k " + id, {id}, {id}), "k [redacted]");
}

}  // namespace
}  // namespace vorn::platform::encoding
