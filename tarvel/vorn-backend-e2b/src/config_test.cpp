#include "tarvel/vorn-backend-e2b/src/config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::backend_e2b::config {
namespace {

using platform::json::Json;

TEST(E2bConfig, ParsesDefaultsAndRefusals) {
  const std::string required =
      "provider_config.template_id is required (a pre-published E2B template \u2014 not an OCI image; see "
      "tarvel/vorn-backend-e2b/README.md)";
  struct Case {
    const char* config;
    const char* error;  // empty: parses
  };
  const Case cases[] = {
      {"null", required.c_str()},
      {"\"text\"", required.c_str()},
      {"[1]", required.c_str()},
      {R"({"template_id":"   "})", required.c_str()},
      {R"({"template_id":7})", "provider_config.template_id must be a string, got 7"},
      {R"({"template_id":"t","domain":false})", "provider_config.domain must be a string, got false"},
      {R"({"template_id":"t","inactivity_seconds":0})",
       "provider_config.inactivity_seconds: 0 (indefinite) is refused \u2014 remote agents bound their own lifetime"},
      {R"({"template_id":"t","inactivity_seconds":"5"})",
       "provider_config.inactivity_seconds must be a non-negative integer"},
      {R"({"template_id":"t","sandbox_timeout_seconds":0})",
       "provider_config.sandbox_timeout_seconds must be positive"},
      {R"({"template_id":"t","sandbox_timeout_seconds":1.5})",
       "provider_config.sandbox_timeout_seconds must be a non-negative integer"},
      {R"({"template_id":"t","deploy_deadline_seconds":-5})",
       "provider_config.deploy_deadline_seconds must be a non-negative integer"},
      {R"({"template_id":"t","deploy_deadline_seconds":"600"})",
       "provider_config.deploy_deadline_seconds must be a non-negative integer"},
      {R"({"template_id":1,"zToken":"x","apiKey":"y"})",
       "provider_config key \"apiKey\" looks like a credential; E2B credentials must come from the ambient "
       "E2B_API_KEY, never from provider configuration"},
      {R"({"template_id":"t","E2B_API_KEY":"y"})",
       "provider_config key \"E2B_API_KEY\" looks like a credential; E2B credentials must come from the ambient "
       "E2B_API_KEY, never from provider configuration"},
  };
  for (const auto& c : cases) {
    auto parsed = parse(platform::json::parse(c.config).value());
    ASSERT_FALSE(parsed.has_value()) << c.config;
    EXPECT_EQ(parsed.error(), c.error) << c.config;
  }

  auto defaults = parse(platform::json::parse(R"({"template_id":" tpl ","domain":" ","envd_domain":"",
    "deploy_deadline_seconds":0,"sandbox_timeout_seconds":86400,"APIKEY":1,"other":true})")
                            .value());
  ASSERT_TRUE(defaults.has_value()) << defaults.error();
  EXPECT_EQ(defaults->template_id, "tpl");
  EXPECT_EQ(defaults->domain, kDefaultDomain);
  EXPECT_EQ(defaults->envd_domain, kDefaultEnvdDomain);
  EXPECT_EQ(defaults->inactivity_seconds, 7200u);
  EXPECT_EQ(defaults->sandbox_timeout_seconds, 86400u);
  EXPECT_EQ(defaults->deploy_deadline_seconds, 600u);

  auto set = parse(platform::json::parse(R"({"template_id":"t","domain":" api.example ","envd_domain":"envd.example",
    "inactivity_seconds":60,"deploy_deadline_seconds":5})")
                       .value());
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->domain, "api.example");
  EXPECT_EQ(set->envd_domain, "envd.example");
  EXPECT_EQ(set->inactivity_seconds, 60u);
  EXPECT_EQ(set->deploy_deadline_seconds, 5u);
}

TEST(E2bConfig, SchemaKeysInByteOrder) {
  EXPECT_EQ(
      platform::json::dump(config_schema()),
      R"x({"properties":{"deploy_deadline_seconds":{"description":"How long to wait for the harness to confirm running before giving up and killing the sandbox","type":"integer"},)x"
      R"x("domain":{"default":"api.e2b.app","description":"E2B control-plane API domain","type":"string"},)x"
      R"x("envd_domain":{"default":"e2b.app","description":"E2B envd data-plane domain","type":"string"},)x"
      R"x("inactivity_seconds":{"default":7200,"description":"Harness self-exit after this many idle seconds (0 is refused)","type":"integer"},)x"
      R"x("sandbox_timeout_seconds":{"default":3600,"description":"E2B sandbox continuous-runtime timeout — E2B's own plan cap (1h Hobby / 24h Pro) is the true ceiling","type":"integer"},)x"
      R"x("template_id":{"description":"Pre-published E2B template id running the harness image — NOT an OCI image reference; publish via the E2B template build pipeline first","type":"string"}},)x"
      R"x("required":["template_id"],"type":"object"})x");
}

}  // namespace
}  // namespace vorn::backend_e2b::config
