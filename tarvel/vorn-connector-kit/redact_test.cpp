#include "tarvel/vorn-connector-kit/redact.hpp"

#include <gtest/gtest.h>

#include "platform/encoding/base64.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/text/ascii.hpp"
#include "tarvel/vorn-connector-kit/protocol.hpp"

namespace vorn::sandbox_connector {
namespace {

namespace encoding = vorn::platform::encoding;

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

std::string unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Every form in which a peer may hand a secret back: as sent, in the other
// case (bech32 and hex read alike in both), and as a JSON string quotes it.
TEST(Redaction, EveryFormOfTheAgentsSecretsAndTheLaunchValues) {
  forget_held_secrets();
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
  hold_agent(agent);
  hold_secret("ak-1");  // a credential counts whatever its length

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
      "ak-1",
  };
  for (const auto& s : secrets) {
    EXPECT_EQ(redact("<" + s + ">"), "<[redacted]>") << s;
  }
  EXPECT_EQ(redact("SHORT=12345 MODEL=m"), "SHORT=12345 MODEL=m") << "values under six characters stay";
  // A launch value whose name does not say it is a credential is none.
  EXPECT_EQ(redact("<registry-token-99>"), "<registry-token-99>");
  EXPECT_EQ(redact(R"({"VORN_AUTH_TAG":")" + escaped(a.tag) + R"("})"), R"({"VORN_AUTH_TAG":"[redacted]"})");
  forget_held_secrets();
}

// The escapes that real peers write: Go's JSON writer (\u0026 \u003c
// \u003e), Python's (\uXXXX for everything past ASCII, surrogate pairs past
// the BMP), "\/", a JSON text quoted inside a JSON string, and
// percent-encoding in either case.
// Ordinary service texts come back as the service wrote them: launch values
// that are no credential, request ids, digests, a stack trace in colour; a
// Latin-1 body as its UTF-8. The run's credentials in the same deploy are
// still held.
TEST(Redaction, OrdinaryServiceTextsComeBackAsWritten) {
  forget_held_secrets();
  const Agent a = new_agent();
  AgentPayload agent;
  agent.private_key_nsec = a.nsec;
  agent.auth_tag = a.tag;
  agent.env_vars = {{"REGION", "eu-west-1"},
                    {"TEAM", "platform"},
                    {"LEVEL", "unavailable"},
                    {"OPENROUTER_API_KEY", "sk-or-v1-0f9d8e7c6b5a49382716"}};
  hold_agent(agent);
  const std::string digest = "sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  struct Case {
    const char* name;
    std::string body;
    std::string shown;
  };
  const Case cases[] = {
      {"a region", "region eu-west-1 is full", "region eu-west-1 is full"},
      {"a team", "the platform is under maintenance", "the platform is under maintenance"},
      {"a level", "service is unavailable, retry later", "service is unavailable, retry later"},
      {"a request id and a digest",
       R"({"request_id":"9f2c1e0b-77aa-4c1d-8e3f-0a1b2c3d4e5f","image":")" + digest + "\"}",
       R"({"request_id":"9f2c1e0b-77aa-4c1d-8e3f-0a1b2c3d4e5f","image":")" + digest + "\"}"},
      {"a stack trace in colour",
       "\x1b[31mError:\x1b[0m pull failed\n    at \x1b[2mpull (/app/registry.js:88:13)\x1b[22m",
       "Error: pull failed\n    at pull (/app/registry.js:88:13)"},
      {"a stack trace in 8-bit colour",
       "\xc2\x9b"
       "31mError:\xc2\x9b"
       "0m pull failed\n    at \xc2\x9b"
       "2mpull (/app/registry.js:88:13)\xc2\x9b"
       "22m",
       "Error: pull failed\n    at pull (/app/registry.js:88:13)"},
      {"Latin-1", "r\xe9gion pleine", "r\u00e9gion pleine"},
      {"the API key is still cut out", "bad key sk-or-v1-0f9d8e7c6b5a49382716", "bad key [redacted]"},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_body(c.body), c.shown) << c.name;
  forget_held_secrets();
}

// A name says its value is a credential by a word of its own, not by a
// word that merely holds one.
TEST(Redaction, ANameSaysCredentialByItsWords) {
  const char* credentials[] = {"OPENAI_API_KEY",
                               "VORN_PRIVATE_KEY",
                               "DB_PASSWORD",
                               "PGPASSWORD",
                               "SMTP_PASS",
                               "GITHUB_TOKEN",
                               "GHTOKEN",
                               "APIKEY",
                               "apiKey",
                               "accessToken",
                               "CLIENT_SECRET",
                               "AWS_SECRET_ACCESS_KEY",
                               "SENTRY_DSN",
                               "GITHUB_PAT",
                               "SLACK_WEBHOOK_URL",
                               "AUTH_TOKEN",
                               "GOOGLE_APPLICATION_CREDENTIALS",
                               "SESSION_COOKIE",
                               "JWT",
                               "MODAL_TOKEN_ID",
                               "SESSION_SECRET",
                               "X-Api-Key"};
  const char* ordinary[] = {
      "MONKEY",        "AUTHOR_NAME", "KEYBOARD_LAYOUT", "TOKENIZER", "SECRETARY",      "PATH",       "REGION",
      "TEAM",          "LEVEL",       "DONKEY_COUNT",    "TURKEY",    "AUTHORITY_HOST", "MAX_TOKENS", "SESSION_TIMEOUT",
      "AUTH_PROVIDER", "TOKEN_TTL",   "KEY_TYPE",        "numTokens"};
  for (const char* name : credentials) EXPECT_TRUE(is_credential(name, "value")) << name;
  for (const char* name : ordinary) EXPECT_FALSE(is_credential(name, "value")) << name;
  // The form still tells, whatever the name.
  EXPECT_TRUE(is_credential("MONKEY", "postgres://u:hunter22@db/x"));
}

TEST(Redaction, TheEscapesOfRealPeers) {
  struct Case {
    const char* name;
    std::string secret;
    std::string shown;  // how the peer writes it
  };
  const Case cases[] = {
      {"Go escapes & < >", "Pa55&w<rd>", R"(Pa55\u0026w\u003crd\u003e)"},
      {"upper-case hex digits", "Pa55&w<rd>", R"(Pa55\u0026w\u003Crd\u003E)"},
      {"Python's ASCII-only writer", "p\u00e4ssw\u00f6rd", R"(p\u00e4ssw\u00f6rd)"},
      {"a surrogate pair", "key-\U0001F511-42", R"(key-\ud83d\udd11-42)"},
      {"an escaped slash", "https://hooks.example/T0/B0", R"(https:\/\/hooks.example\/T0\/B0)"},
      {"JSON inside a JSON string", "pa\"ss&word", R"(pa\\\"ss\\u0026word)"},
      {"percent-encoded", "Pa55&w<rd>", "Pa55%26w%3Crd%3E"},
      {"percent-encoded, lower-case hex", "Pa55&w<rd>", "Pa55%26w%3crd%3e"},
      {"percent-encoded inside an escaped URL", "p@ss/w:rd", R"(https:\/\/u:p%40ss%2Fw%3Ard@db\/x)"},
      {"a form's blank", "two words here", "two+words+here"},
  };
  for (const auto& c : cases) {
    Redactor r;
    r.add_value(c.secret);
    const std::string out = r.apply("before " + c.shown + " after");
    EXPECT_EQ(out.find("before "), 0u) << c.name;
    EXPECT_NE(out.find("[redacted]"), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.substr(out.size() - 6), " after") << c.name;
    // Nothing of the secret's middle is left.
    const std::string middle = c.secret.substr(2, c.secret.size() - 4);
    EXPECT_EQ(out.find(middle), std::string::npos) << c.name << ": " << out;
  }
}

// A Kubernetes Secret stores its values in Base64, and a peer that quotes
// the object (or a Base64 text holding a secret at any offset) shows them so.
TEST(Redaction, Base64AtEveryOffset) {
  const std::string secret = "postgres://app:s3cr3t@db.internal:5432/app";
  Redactor r;
  r.add_value(secret);
  const std::string std_b64 = encoding::base64_encode(secret);
  const std::string url_b64 = encoding::base64url_encode(secret);
  for (const std::string& alone : {std_b64, unpadded(std_b64), url_b64}) {
    EXPECT_EQ(r.apply(R"({"data":{"DATABASE_URL":")" + alone + R"("}})"), R"({"data":{"DATABASE_URL":"[redacted]"}})")
        << alone;
  }
  // Embedded behind 0 to 5 other bytes and before some more: the Base64
  // characters that only the secret decides are all gone.
  for (std::size_t before = 0; before < 6; ++before) {
    const std::string whole = encoding::base64_encode(std::string(before, 'x') + secret + "tail-bytes");
    const std::string out = r.apply(whole);
    ASSERT_NE(out, whole) << before;
    const std::size_t first = (8 * before + 5) / 6;
    const std::size_t end = (8 * (before + secret.size())) / 6;
    EXPECT_EQ(out.find(whole.substr(first + 4, end - first - 8)), std::string::npos) << before << ": " << out;
  }
  // The agent's key too, as the Secret of its pod holds it.
  const Agent a = new_agent();
  Redactor key;
  key.add_key(a.nsec);
  EXPECT_EQ(key.apply(encoding::base64_encode(a.nsec)), "[redacted]");
  EXPECT_EQ(key.apply(encoding::base64_encode(a.hex)), "[redacted]");
  // A short credential is not looked for in Base64, which it would garble.
  Redactor short_one;
  short_one.add_secret("ak-1");
  EXPECT_EQ(short_one.apply(encoding::base64_encode("ak-1")), encoding::base64_encode("ak-1"));
}

TEST(Redaction, OverlappingFindsLeaveNothingOfEither) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"each occurrence", {"secret1"}, "a secret1 b secret1", "a [redacted] b [redacted]"},
      {"a longer secret holding a shorter one", {"abcdef", "abcdefghi"}, "abcdefghi abcdef", "[redacted] [redacted]"},
      {"a later secret overlapping an earlier one", {"abcdef", "defghijk"}, "xabcdefghijkx", "x[redacted]x"},
      {"a replacement is not searched again", {"redacted", "acted]"}, "redacted", "[redacted]"},
      {"empty is skipped", {""}, "plain", "plain"},
      {"nothing held", {}, "plain", "plain"},
      {"a secret at the very end", {"tail-secret"}, "x tail-secret", "x [redacted]"},
      {"an escape cut short at the end", {"abc&def"}, "abc\\u002", "abc\\u002"},
  };
  for (const auto& c : cases) {
    Redactor r;
    for (const auto& s : c.secrets) r.add_secret(s);
    EXPECT_EQ(r.apply(c.text), c.shown) << c.name;
  }
}

// The program's own words stand: a launch value is looked for only in what
// a peer wrote; a credential of six characters on also in the program's
// own text, where a message may quote it.
TEST(Redaction, TheProgramsOwnWordsStand) {
  forget_held_secrets();
  hold_value("sandbox");
  hold_value("OpenRouter");
  hold_secret("api-key-123456");
  hold_secret("tab");  // a short credential
  const Agent a = new_agent();
  hold_key(a.nsec);
  EXPECT_EQ(redact_credentials("could not list existing sandboxes: [redacted]"),
            "could not list existing sandboxes: [redacted]");
  EXPECT_EQ(redact_credentials("OPENROUTER_API_KEY is required for VORN_AGENT_PROVIDER=OpenRouter"),
            "OPENROUTER_API_KEY is required for VORN_AGENT_PROVIDER=OpenRouter");
  EXPECT_EQ(redact_credentials("a table"), "a table");
  EXPECT_EQ(redact_credentials("provider_config.image \"" + a.nsec + "\" and api-key-123456"),
            "provider_config.image \"[redacted]\" and [redacted]");
  EXPECT_EQ(redact("the peer said: sandbox OpenRouter tab"), "the peer said: [redacted] [redacted] [redacted]");
  forget_held_secrets();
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
  EXPECT_EQ(quoted_body("bad \xff"), "bad \u00ff") << "Latin-1, quoted as its UTF-8";
}

// A secret that straddles the cut is redacted whole, not cut into a part
// that no longer matches.
TEST(Redaction, ASecretAcrossTheCut) {
  forget_held_secrets();
  const Agent a = new_agent();
  hold_key(a.nsec);
  const std::string body = std::string(4050, ' ') + "x" + a.nsec;
  const std::string quoted = quoted_body("message " + body);
  EXPECT_EQ(quoted.find(a.nsec.substr(0, 20)), std::string::npos);
  EXPECT_NE(quoted.find("x[redacted]"), std::string::npos) << quoted;
  // A cut that would fall inside the replacement falls before it.
  const std::string past = quoted_body(std::string(4090, '.') + a.nsec);
  EXPECT_EQ(past, std::string(4090, '.') + "\u2026 (4100 bytes in all)");
  forget_held_secrets();
}

// A long text with many escapes and many secrets is redacted in one linear
// pass per view, not one comparison per secret at each place.
TEST(Redaction, ALargeText) {
  Redactor r;
  std::vector<std::string> secrets;
  for (int i = 0; i < 64; ++i) {
    secrets.push_back("secret-value-" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 'q'));
    r.add_value(secrets.back());
  }
  std::string text;
  while (text.size() < (4u << 20)) {
    text += "plain words \\u0026 %41 ";
    if (text.size() % 977 < 24) text += secrets[text.size() % secrets.size()];
  }
  const std::string out = r.apply(text);
  for (const auto& s : secrets) EXPECT_EQ(out.find(s), std::string::npos);
}

}  // namespace
}  // namespace vorn::sandbox_connector

namespace vorn::sandbox_connector {
namespace {

// The reply of a deploy whose failure quotes what a peer echoed, redacted
// where it came in, and a credential that the connector's own text quotes.
TEST(Redaction, AnErrorReplyCarriesNoSecretOfTheRequest) {
  forget_held_secrets();
  const Agent a = new_agent();
  Connector c;
  c.deploy = [&](DeployRequest r) -> vorn::Result<std::string, std::string> {
    hold_secret("held-credential");
    const std::string peer = platform::json::dump(platform::json::Json(r.agent.private_key_nsec)) + " " + a.hex + " " +
                             escaped(*r.agent.auth_tag) + " held-credential " + r.agent.env_vars.at("GITHUB_PAT");
    return std::unexpected("could not list existing sandboxes: peer said: " + redact(peer) + "; quoted " + a.nsec +
                           " and " + r.agent.env_vars.at("RUNTIME"));
  };
  const std::string input = R"({"op":"deploy","agent":{"relay_url":"wss://r","private_key_nsec":")" + a.nsec +
                            R"(","auth_tag":)" + platform::json::dump(platform::json::Json(a.tag)) +
                            R"(,"env_vars":{"GITHUB_PAT":"ghp_123456","RUNTIME":"sandbox"}}})";
  EXPECT_EQ(answer(c, input),
            R"({"ok":false,"error":"could not list existing sandboxes: peer said: \"[redacted]\" [redacted] )"
            R"([redacted] [redacted] [redacted]; quoted [redacted] and sandbox"})"
            "\n");
  forget_held_secrets();
}

}  // namespace
}  // namespace vorn::sandbox_connector
