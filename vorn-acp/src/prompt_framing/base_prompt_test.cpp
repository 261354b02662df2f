#include "vorn-acp/src/prompt_framing/base_prompt.hpp"

#include <gtest/gtest.h>

#include "platform/text/text.hpp"
#include "vorn-acp/src/config.hpp"

namespace vorn::acp {
namespace {

TEST(BasePrompt, TheBuiltInTextAndTheConfiguredChoice) {
  const auto text = builtin_base_prompt();
  EXPECT_EQ(text.size(), 16745u);
  EXPECT_TRUE(platform::text::is_valid_utf8(text));
  EXPECT_TRUE(text.starts_with("# "));
  EXPECT_NE(text.find("65,535"), std::string_view::npos);

  config::Config config(*platform::nostr::SecretKey::generate());
  EXPECT_EQ(resolve_base_prompt(config), std::string(text));
  config.base_prompt = "team base";
  EXPECT_EQ(resolve_base_prompt(config), "team base");
  config.no_base_prompt = true;
  EXPECT_EQ(resolve_base_prompt(config), std::nullopt);
}

}  // namespace
}  // namespace vorn::acp
