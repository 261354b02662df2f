#include "tarvel/vorn-connector-kit/redact.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::sandbox_connector {
namespace {

struct Agent {
  std::string nsec;
  std::string hex;
  std::string sig = std::string(128, 'e');
  std::string tag;
};

Agent new_agent() {
  auto key = platform::nostr::SecretKey::generate().value();
  Agent a{key.to_nsec(), key.to_hex()};
  a.tag = R"(["auth",")" + std::string(64, 'c') + R"(","kind=1",")" + a.sig + R"("])";
  return a;
}

std::string escaped(std::string_view s) {
  std::string out = platform::json::dump(platform::json::Json(std::string(s)));
  return out.substr(1, out.size() - 2);
}

// Every form in which a peer may hand a secret back: as sent, in the other
// case (bech32 and hex read alike in both), and as a JSON string quotes it.
TEST(Redaction, EveryFormOfTheAgentsSecretsAndTheLaunchValues) {
  const Agent a = new_agent();
  AgentPayload agent;
  agent.private_key_nsec = " " + a.nsec + "\n";
  agent.auth_tag = a.tag;
  agent.env_vars = {{"GITHUB_PAT", "ghp_abcdef123"}};
  agent.launch = LaunchBlock{};
  agent.launch->env = {{"DATABASE_URL", "postgres://app:pa\"ss@db/x"},
                       {"SLACK_WEBHOOK_URL", "https://hooks.slack.example/T0/B0/xyz"},
                       {"SHORT", "12345"},
                       {"MODEL", "m"}};
  agent.launch->policy_env = {{"NPM_CONFIG", "registry-token-99"}};
  Redactor r;
  r.add_agent(agent);
  r.add_secret("ak-1");  // a credential counts whatever its length

  const std::string upper_nsec = platform::text::ascii::to_upper(a.nsec);
  const std::string upper_hex = platform::text::ascii::to_upper(a.hex);
  const std::string mixed_hex = upper_hex.substr(0, 32) + a.hex.substr(32);
  const std::vector<std::string> secrets = {
      a.nsec,
      upper_nsec,
      a.hex,
      upper_hex,
      mixed_hex,
      a.tag,
      escaped(a.tag),
      a.sig,
      "ghp_abcdef123",
      "postgres://app:pa\"ss@db/x",
      escaped("postgres://app:pa\"ss@db/x"),
      "https://hooks.slack.example/T0/B0/xyz",
      escaped("https://hooks.slack.example/T0/B0/xyz"),
      "registry-token-99",
      "ak-1",
  };
  for (const auto& s : secrets) {
    EXPECT_EQ(r.apply("<" + s + ">"), "<[redacted]>") << s;
  }
  EXPECT_EQ(r.apply("SHORT=12345 MODEL=m"), "SHORT=12345 MODEL=m") << "values under six characters stay";
  EXPECT_EQ(r.apply(R"({"VORN_AUTH_TAG":")" + escaped(a.tag) + R"("})"), R"({"VORN_AUTH_TAG":"[redacted]"})");
}

TEST(Redaction, LongestFirstInOnePass) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"each occurrence", {"secret1"}, "a secret1 b secret1", "a [redacted] b [redacted]"},
      {"a longer secret holding a shorter one", {"abcdef", "abcdefghi"}, "abcdefghi abcdef", "[redacted] [redacted]"},
      {"a replacement is not searched again", {"redacted", "acted]"}, "redacted", "[redacted]"},
      {"empty is skipped", {""}, "plain", "plain"},
      {"nothing held", {}, "plain", "plain"},
  };
  for (const auto& c : cases) {
    Redactor r;
    for (const auto& s : c.secrets) r.add_secret(s);
    EXPECT_EQ(r.apply(c.text), c.shown) << c.name;
  }
}

TEST(Redaction, HeldSecretsAndTheBoundOfAQuotedBody) {
  forget_held_secrets();
  hold_secret("tok-123456");
  EXPECT_EQ(redact("Bearer tok-123456"), "Bearer [redacted]");
  Redactor more = held_secrets();
  more.add_secret("other-secret");
  EXPECT_EQ(more.apply("tok-123456 other-secret"), "[redacted] [redacted]");
  EXPECT_EQ(redact("other-secret"), "other-secret") << "a copy's additions are its own";
  forget_held_secrets();
  EXPECT_EQ(redact("tok-123456"), "tok-123456");

  EXPECT_EQ(quoted_body("  short body \n"), "short body");
  const std::string big(10000, 'b');
  EXPECT_EQ(quoted_body(big), std::string(kMostQuotedBytes, 'b') + "\u2026 (10000 bytes in all)");
  EXPECT_EQ(quoted_body(std::string(4095, 'a') + "\xc3\xa9" + "zz"),
            std::string(4095, 'a') + "\u2026 (4099 bytes in all)")
      << "cut at a character boundary";
  EXPECT_EQ(quoted_body("bad \xff"), "bad \xef\xbf\xbd");
}

}  // namespace
}  // namespace vorn::sandbox_connector

namespace vorn::sandbox_connector {
namespace {

// The reply of a deploy whose failure quotes what a peer echoed.
TEST(Redaction, AnErrorReplyCarriesNoSecretOfTheRequest) {
  forget_held_secrets();
  const Agent a = new_agent();
  Connector c;
  c.deploy = [&](DeployRequest r) -> vorn::Result<std::string, std::string> {
    hold_secret("held-credential");
    return std::unexpected("peer said: " + platform::json::dump(platform::json::Json(r.agent.private_key_nsec)) + " " +
                           a.hex + " " + escaped(*r.agent.auth_tag) + " held-credential " +
                           r.agent.env_vars.at("GITHUB_PAT"));
  };
  const std::string input = R"({"op":"deploy","agent":{"relay_url":"wss://r","private_key_nsec":")" + a.nsec +
                            R"(","auth_tag":)" + platform::json::dump(platform::json::Json(a.tag)) +
                            R"(,"env_vars":{"GITHUB_PAT":"ghp_123456"}}})";
  EXPECT_EQ(answer(c, input),
            R"({"ok":false,"error":"peer said: \"[redacted]\" [redacted] [redacted] [redacted] [redacted]"})"
            "\n");
  forget_held_secrets();
}

}  // namespace
}  // namespace vorn::sandbox_connector
