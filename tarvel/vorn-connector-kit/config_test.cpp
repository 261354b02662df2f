#include "tarvel/vorn-connector-kit/config.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::sandbox_connector {
namespace {

using platform::json::Json;

Json parsed(const char* text) { return platform::json::parse(text).value(); }

TEST(ProviderConfigReaders, CredentialLikeKeys) {
  for (const char* key : {"E2B_API_KEY", "apiKey", "e2bApiKey", "access-token", "Secret", "api_key", "auth-token",
                          "modalPassword", "my.credential"}) {
    Json config{{key, 1}};
    EXPECT_EQ(credential_like_key(config), std::optional<std::string>(key)) << key;
  }
  for (const char* key : {"APIKEY", "keys", "tokens", "credentials", "e2bapikey", "aws2Secret", "template_id"}) {
    Json config{{key, 1}};
    EXPECT_EQ(credential_like_key(config), std::nullopt) << key;
  }
  // The first in byte order wins.
  EXPECT_EQ(credential_like_key(parsed(R"({"zToken":1,"a_secret":2,"Key":3})")), "Key");
  EXPECT_EQ(credential_like_key(Json::array({"token"})), std::nullopt);
}

TEST(ProviderConfigReaders, TextsAndNumbers) {
  const Json config = parsed(R"({"s":"  v ","blank":"  ","n":5,"num":7,"neg":-5,"frac":1.5,"exp":1e3,
    "text":"600","bool":true,"null":null,"big":18446744073709551615,"huge":18446744073709551616})");
  EXPECT_EQ(optional_string(config, "s").value(), "v");
  EXPECT_EQ(optional_string(config, "blank").value(), std::nullopt);
  EXPECT_EQ(optional_string(config, "null").value(), std::nullopt);
  EXPECT_EQ(optional_string(config, "absent").value(), std::nullopt);
  EXPECT_EQ(optional_string(config, "n").error(), "provider_config.n must be a string, got 5");
  EXPECT_EQ(optional_string(Json("text"), "s").value(), std::nullopt);

  EXPECT_EQ(optional_u64(config, "num").value(), 7u);
  EXPECT_EQ(optional_u64(config, "big").value(), UINT64_MAX);
  EXPECT_EQ(optional_u64(config, "null").value(), std::nullopt);
  for (const char* key : {"neg", "frac", "exp", "text", "bool", "huge", "s"}) {
    EXPECT_EQ(optional_u64(config, key).error(),
              std::string("provider_config.") + key + " must be a non-negative integer");
  }
}

TEST(ProviderConfigReaders, CredentialRefusalAndInactivity) {
  EXPECT_EQ(credential_refusal(parsed(R"({"apiKey":1})"), "E2B", "E2B_API_KEY"),
            "provider_config key \"apiKey\" looks like a credential; E2B credentials must come from the ambient "
            "E2B_API_KEY, never from provider configuration");
  EXPECT_EQ(credential_refusal(parsed(R"({"image":"x"})"), "E2B", "E2B_API_KEY"), std::nullopt);

  struct Case {
    const char* config;
    vorn::Result<std::uint64_t, std::string> expected;
  };
  const Case cases[] = {
      {"{}", kDefaultInactivitySeconds},
      {R"({"inactivity_seconds":null})", kDefaultInactivitySeconds},
      {R"({"inactivity_seconds":60})", 60},
      {R"({"inactivity_seconds":0})",
       std::unexpected("provider_config.inactivity_seconds: 0 (indefinite) is refused \u2014 remote agents bound their "
                       "own lifetime")},
      {R"({"inactivity_seconds":"60"})",
       std::unexpected("provider_config.inactivity_seconds must be a non-negative integer")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EXPECT_EQ(inactivity_seconds(parsed(c.config)), c.expected);
  }
  EXPECT_EQ(platform::json::dump(inactivity_schema_property()),
            R"j({"default":7200,"description":"Harness self-exit after this many idle seconds (0 is refused)",)j"
            R"j("type":"integer"})j");
}

}  // namespace
}  // namespace vorn::sandbox_connector
