/*
 * Pins down the observable contract of parse and config_schema: which settings are accepted, which
 * defaults fill gaps, and the exact refusal text for the rest. Configs reach parse either as JSON
 * text or as a Json object built in place, and the outcome is compared with a table row or with
 * the default constants. Refusals are compared as whole strings, so rewording a message in the
 * parser means changing it here too. The tests share no state and can run in any order.
 */
#include "tarvel/vorn-backend-e2b/src/config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::backend_e2b::config {
namespace {

using platform::json::Json;

TEST(E2bConfig, ParsesDefaultsAndRefusals) {
  // The table below stores pointers into this string through c_str(), so it has to outlive the
  // table and stay unmodified. Configs that are not objects get this same text, as does a
  // template_id of blanks only.
  const std::string required =
      "provider_config.template_id is required (a pre-published E2B template \u2014 not an OCI image; see "
      "tarvel/vorn-backend-e2b/README.md)";
  struct Case {
    const char* config;
    const char* error;  // empty: parses
  };
  // The row with zToken and apiKey also fixes precedence: its template_id has the wrong type, yet
  // the expected refusal is about the credential key, and it names apiKey although zToken is
  // written first. Zero is refused for inactivity_seconds and sandbox_timeout_seconds with
  // different texts, while negative, fractional and quoted numbers share one.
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
    // ASSERT ends the whole test at the first config that parses, so error() is not read from a
    // success; the streamed config tells which row it was.
    ASSERT_FALSE(parsed.has_value()) << c.config;
    EXPECT_EQ(parsed.error(), c.error) << c.config;
  }

  // Blank or empty domains and a zero deadline count as unset here, so 0 gives 600 rather than a
  // refusal. The upper-case key APIKEY passes, as does the unknown key other, which shows that the
  // credential check does not match every spelling.
  auto defaults = parse(platform::json::parse(R"({"template_id":" tpl ","domain":" ","envd_domain":"",
    "deploy_deadline_seconds":0,"sandbox_timeout_seconds":86400,"APIKEY":1,"other":true})")
                            .value());
  ASSERT_TRUE(defaults.has_value()) << defaults.error();
  EXPECT_EQ(defaults->template_id, "tpl");
  EXPECT_EQ(defaults->domain, kDefaultDomain);
  EXPECT_EQ(defaults->envd_domain, kDefaultEnvdDomain);
  // The field is an optional: compared with a plain number, an empty one is unequal, so this also
  // checks that a value is present.
  EXPECT_EQ(defaults->inactivity_seconds, 7200u);
  EXPECT_EQ(defaults->sandbox_timeout_seconds, 86400u);
  EXPECT_EQ(defaults->deploy_deadline_seconds, 600u);

  // Blanks around a domain are trimmed before it is stored, and a deadline as short as 5 is kept
  // as given.
  auto set = parse(platform::json::parse(R"({"template_id":"t","domain":" api.example ","envd_domain":"envd.example",
    "inactivity_seconds":60,"deploy_deadline_seconds":5})")
                       .value());
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->domain, "api.example");
  EXPECT_EQ(set->envd_domain, "envd.example");
  EXPECT_EQ(set->inactivity_seconds, 60u);
  EXPECT_EQ(set->deploy_deadline_seconds, 5u);
}

// The two hosts decide where the API key, the access token and the agent's
// key go: anything that would make a URL name another host is refused.
TEST(E2bConfig, DomainsAreHostsOnly) {
  const std::string domain_form =
      "provider_config.domain must be a host name or address with an optional port (such as api.e2b.app or "
      "10.0.0.5:8443), got ";
  // Unlike the text for domain, this one offers no address, in line with the rows below:
  // [::1]:8443 passes as domain, but [::1] is refused as envd_domain.
  const std::string envd_form =
      "provider_config.envd_domain must be a host name with an optional port (such as e2b.app or "
      "envd.example:8443), got ";
  struct Case {
    const char* key;
    const char* value;
    bool passes;
  };
  // The port rows probe the edges of 1-65535: 0 and 65536 fail, as do a bare colon and a signed
  // +80. An IPv6 address needs its brackets, and nothing but a port may follow them.
  const Case cases[] = {
      {"domain", "api.e2b.test", true},
      {"domain", "api.e2b.test:17800", true},
      {"domain", "127.0.0.1:8443", true},
      {"domain", "[::1]:8443", true},
      {"domain", "[fe80::1]", true},
      {"domain", "API-1.Example", true},
      {"domain", "api.e2b.test@other.example:17800", false},
      {"domain", "other.example:17800/x?", false},
      {"domain", "other.example#", false},
      {"domain", "other.example?a", false},
      {"domain", "user:pw@other.example", false},
      {"domain", "other.example\\x", false},
      {"domain", "a b", false},
      {"domain", "api.e2b.test.", false},
      {"domain", ".api", false},
      {"domain", "-api.example", false},
      {"domain", "api.example:0", false},
      {"domain", "api.example:65536", false},
      {"domain", "api.example:", false},
      {"domain", "api.example:+80", false},
      {"domain", "[::1", false},
      {"domain", "[::1]x", false},
      {"domain", "::1", false},
      {"domain", "https://api.example", false},
      {"envd_domain", "e2b.test:17800", true},
      {"envd_domain", "evil.example/#", false},
      {"envd_domain", "x@evil.example", false},
      {"envd_domain", "[::1]", false},
  };
  for (const auto& c : cases) {
    Json config{{"template_id", "t"}, {c.key, c.value}};
    auto parsed = parse(config);
    if (c.passes) {
      ASSERT_TRUE(parsed.has_value()) << c.value << ": " << parsed.error();
      // Accepted values must come back unchanged, so API-1.Example keeps its capitals. The key is
      // wrapped in a string_view because comparing two char pointers would compare addresses, not
      // text.
      EXPECT_EQ(std::string_view(c.key) == "domain" ? parsed->domain : parsed->envd_domain, c.value);
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.value;
      // The refusal quotes the value as JSON, so it is dumped here as well: the single backslash
      // in other.example\x appears doubled in the message.
      EXPECT_EQ(parsed.error(),
                (std::string_view(c.key) == "domain" ? domain_form : envd_form) + platform::json::dump(Json(c.value)));
    }
  }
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
