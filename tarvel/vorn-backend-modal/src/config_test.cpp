/*
 * Pins down the exact error texts, defaults and limits of the config parse, and the serialized
 * form of the schema. Refusals run from a table of JSON texts and expected messages, followed by
 * one config that leans on defaults and one that sets every key. The schema is compared as dumped
 * text, so a changed description, default or key order fails here.
 */
#include "tarvel/vorn-backend-modal/src/config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::backend_modal::config {
namespace {

TEST(ModalConfig, ParsesDefaultsAndRefusals) {
  const char* required = "provider_config.image is required (the harness OCI image)";
  // Spells out 86400 instead of using kMaxSandboxTimeout, so a change of the constant shows up as
  // a failure.
  const char* timeout =
      "provider_config.sandbox_timeout_seconds must be 1..=86400 (Modal caps sandbox lifetime at 24h)";
  struct Case {
    const char* config;
    const char* error;
  };
  // Each row has one expected message, and rows with several faults also fix which is reported
  // first. In the last one image is a number too, yet the credential key wins, and api_key is
  // named although modalPassword is written before it.
  const Case cases[] = {
      {"null", required},
      {"[]", required},
      {R"({"image":"  "})", required},
      {R"({"image":5})", "provider_config.image must be a string, got 5"},
      {R"({"image":"i","cpu_milli":0})", "provider_config.cpu_milli must be positive"},
      {R"({"image":"i","cpu_milli":1.5})", "provider_config.cpu_milli must be a non-negative integer"},
      {R"({"image":"i","cpu_milli":-1})", "provider_config.cpu_milli must be a non-negative integer"},
      {R"({"image":"i","cpu_milli":4294967296})", "provider_config.cpu_milli is too large"},
      {R"({"image":"i","memory_mib":0})", "provider_config.memory_mib must be positive"},
      {R"({"image":"i","memory_mib":4294967296})", "provider_config.memory_mib is too large"},
      {R"({"image":"i","inactivity_seconds":0})",
       "provider_config.inactivity_seconds: 0 (indefinite) is refused \u2014 remote agents bound their own lifetime"},
      {R"({"image":"i","sandbox_timeout_seconds":0})", timeout},
      {R"({"image":"i","sandbox_timeout_seconds":86401})", timeout},
      {R"({"image":"i","sandbox_timeout_seconds":"1"})",
       "provider_config.sandbox_timeout_seconds must be a non-negative integer"},
      {R"({"modalPassword":1,"api_key":2,"image":3})",
       "provider_config key \"api_key\" looks like a credential; Modal credentials must come from the ambient "
       "MODAL_TOKEN_ID / MODAL_TOKEN_SECRET, never from provider configuration"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(platform::json::parse(c.config).value());
    // Has to be an ASSERT: error() may be read only when there is no value. The text comparison
    // after it is an EXPECT, so later rows still run.
    ASSERT_FALSE(parsed.has_value()) << c.config;
    EXPECT_EQ(parsed.error(), c.error) << c.config;
  }
  // Surrounding spaces are trimmed from image, an empty app and a blank region count as not set,
  // and null acts like an absent key. The aws2Secret key is let through, which marks a limit of
  // the credential check.
  auto d = parse(
      platform::json::parse(R"({"image":" img ","app":"","region":" ","cpu_milli":null,"aws2Secret":1})").value());
  ASSERT_TRUE(d.has_value()) << d.error();
  EXPECT_EQ(d->image, "img");
  EXPECT_EQ(d->app, "vorn-agents");
  EXPECT_EQ(d->environment, std::nullopt);
  EXPECT_EQ(d->region, std::nullopt);
  EXPECT_EQ(d->cpu_milli, 1000u);
  EXPECT_EQ(d->memory_mib, 2048u);
  EXPECT_EQ(d->inactivity_seconds, 7200u);
  EXPECT_EQ(d->sandbox_timeout_seconds, 86400u);
  // Takes values at the edges: 4294967295 is the largest cpu_milli that fits 32 bits, 1 the
  // smallest memory_mib, and 86400 the longest timeout allowed.
  auto s = parse(platform::json::parse(R"({"image":"i","app":"a","environment":"dev","region":"ap-south",
    "cpu_milli":4294967295,"memory_mib":1,"inactivity_seconds":5,"sandbox_timeout_seconds":86400})")
                     .value());
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->environment, "dev");
  EXPECT_EQ(s->region, "ap-south");
  EXPECT_EQ(s->cpu_milli, 4294967295u);
}

TEST(ModalConfig, SchemaKeysInByteOrder) {
  const std::string schema = platform::json::dump(config_schema());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(
      schema.rfind(
          R"x({"properties":{"app":{"default":"vorn-agents","description":"Modal app name grouping the agent sandboxes","type":"string"},"cpu_milli":)x",
          0),
      0u)
      << schema;
  // The closing braces in the text also prove that sandbox_timeout_seconds is the last property
  // and that required and type follow it.
  EXPECT_NE(
      schema.find(
          R"x("sandbox_timeout_seconds":{"default":86400,"description":"Modal sandbox timeout; capped at 86400 (Modal's 24h limit)","type":"integer"}},"required":["image"],"type":"object"})x"),
      std::string::npos)
      << schema;
  // The closing brace right after type shows that environment carries no default.
  EXPECT_NE(schema.find(
                R"x("environment":{"description":"Modal environment; empty = the token's default","type":"string"})x"),
            std::string::npos);
}

}  // namespace
}  // namespace vorn::backend_modal::config
