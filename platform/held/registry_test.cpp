#include "platform/held/registry.hpp"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "platform/encoding/base64.hpp"
#include "platform/nostr/keys.hpp"

namespace vorn::platform::held {
namespace {

class Registry : public ::testing::Test {
 protected:
  void SetUp() override { forget_held(); }
  void TearDown() override { forget_held(); }
};

TEST_F(Registry, AKeyHeldByItsTextIsFoundInEveryForm) {
  const auto key = platform::nostr::SecretKey::generate().value();
  EXPECT_FALSE(hold_key_text("not a key"));
  const auto id = hold_key_text("  " + platform::text::ascii::to_upper(key.to_nsec()) + "\n");
  ASSERT_TRUE(id);
  EXPECT_EQ(hold_key(key.secret_bytes()), *id) << "held once";
  EXPECT_EQ(held_id(key.to_hex()), id);
  EXPECT_TRUE(holds_secret("VORN_PRIVATE_KEY: " + platform::encoding::base64_encode(key.to_nsec())));
  EXPECT_FALSE(holds_secret(key.public_key().to_hex()));
  EXPECT_EQ(shown_text("key " + key.to_hex()), "[withheld: 68 bytes that held a secret]");
  EXPECT_EQ(shown_text("nothing here"), "nothing here");
}

TEST_F(Registry, AUrlsCredentials) {
  const std::string url = "ws://user:p%40ss-w0rd-1@relay.example:7777/p/Tq7xL2mR9vK4nB8c?token=abc123def456&x=1#f";
  hold_url_credentials(url);
  EXPECT_TRUE(holds_secret("p@ss-w0rd-1")) << "decoded";
  EXPECT_TRUE(holds_secret("Tq7xL2mR9vK4nB8c"));
  EXPECT_TRUE(holds_secret("abc123def456"));
  EXPECT_FALSE(holds_secret("relay.example"));
  EXPECT_EQ(shown_url(url), "ws://relay.example:7777/p/[redacted]");
  // Its own service may be sent them; another may not, and no URL a key.
  const auto own = url_allowance("WS://relay.example:7777/other");
  EXPECT_FALSE(holds_secret("/p/Tq7xL2mR9vK4nB8c?token=abc123def456", own));
  EXPECT_TRUE(url_allowance("ws://relay.example:7778/").empty());
  // The relay's HTTP API shares its origin; another scheme does not.
  EXPECT_EQ(url_allowance("http://relay.example:7777/query"), own);
  EXPECT_TRUE(url_allowance("https://relay.example:7777/query").empty());
  const auto key = platform::nostr::SecretKey::generate().value();
  (void)hold_key(key.secret_bytes());
  hold_url_credentials("https://relay.example:7777/?pubkey=" + key.to_nsec());
  EXPECT_TRUE(holds_secret(key.to_nsec(), url_allowance("ws://relay.example:7777/")));
  // A segment that holds a held secret in any form is not shown, token
  // shaped or not.
  EXPECT_EQ(shown_url("https://relay.example/a%2E" + platform::encoding::base64_encode(key.to_nsec()) + "/x"),
            "https://relay.example/[redacted]/x");
  EXPECT_EQ(shown_url("wss://relay.vorn.dev/"), "wss://relay.vorn.dev/");
  EXPECT_EQ(shown_url("ws://127.0.0.1:4000/api/channels"), "ws://127.0.0.1:4000/api/channels");
  // Paths name things by ids, which are no tokens.
  for (const char* named : {"ws://h/huddle/5d0c8a3e-7b21-4f6e-9a4d-2c1b0e9f8a7d/audio",
                            "https://h/p/f7234bd4c1394dda46d09f35bd384dd30cc552ad5541990f98844fb06676e9ca"}) {
    EXPECT_EQ(shown_url(named), named);
  }
}

// A path token is one whether or not it is written with escapes or as a
// segment's parameter: each of its forms is held and none is shown.
TEST_F(Registry, APathTokenWrittenWithEscapes) {
  struct Row {
    const char* url;
    const char* shown;
    std::vector<const char*> held;
  };
  const std::vector<Row> rows = {
      {"ws://h/v1/%54ok3nAbcdefGhij1234/ws",
       "ws://h/v1/[redacted]/ws",
       {"Tok3nAbcdefGhij1234", "%54ok3nAbcdefGhij1234"}},
      {"ws://h/v1/Tok3nAbcdefGhij1234/ws", "ws://h/v1/[redacted]/ws", {"Tok3nAbcdefGhij1234"}},
      {"ws://h/v1/%54%6F%6B3nAbcdefGhij1234", "ws://h/v1/[redacted]", {"Tok3nAbcdefGhij1234"}},
      {"ws://h/v1/Tok3n%2DAbcdef%5FGhij12", "ws://h/v1/[redacted]", {"Tok3n-Abcdef_Ghij12"}},
      // Escapes that decode to no token (a blank, a slash) leave the segment shown.
      {"ws://h/v1/caf%C3%A9/menu", "ws://h/v1/caf%C3%A9/menu", {}},
      {"ws://h/a%20b/c", "ws://h/a%20b/c", {}},
      {"ws://h/v1/Tok3n%20Abcdef%20Ghij1234", "ws://h/v1/Tok3n%20Abcdef%20Ghij1234", {}},
      // A segment's parameters are read as segments, and so are the parts
      // an escaped "/" makes.
      {"http://h:1/;token=a8F3kQ9zL2xW7mN5pR1t", "http://h:1/;token=[redacted]", {"a8F3kQ9zL2xW7mN5pR1t"}},
      {"http://h/r/x;jsessionid=a8F3kQ9zL2xW7mN5pR1t/events",
       "http://h/r/x;jsessionid=[redacted]/events",
       {"a8F3kQ9zL2xW7mN5pR1t"}},
      {"http://h/r;a8F3kQ9zL2xW7mN5pR1t;v=1", "http://h/r;[redacted];v=1", {"a8F3kQ9zL2xW7mN5pR1t"}},
      {"http://h/r/a8F3kQ9zL2xW7mN5pR1t%2Fx/events",
       "http://h/r/[redacted]/events",
       {"a8F3kQ9zL2xW7mN5pR1t", "a8F3kQ9zL2xW7mN5pR1t%2Fx", "a8F3kQ9zL2xW7mN5pR1t/x"}},
      {"http://h/r/x%2F%61%38F3kQ9zL2xW7mN5pR1t%3Bv=1", "http://h/r/[redacted]", {"a8F3kQ9zL2xW7mN5pR1t"}},
      {"http://h/r/p;k=a8F3kQ9zL2xW7mN5pR1t%2F", "http://h/r/p;k=[redacted]", {"a8F3kQ9zL2xW7mN5pR1t"}},
      // Parameters that are no tokens, and escaped slashes in plain paths.
      {"http://h/docs;v=2;lang=en/page;jsessionid=short1", "http://h/docs;v=2;lang=en/page;jsessionid=short1", {}},
      {"http://h/p;name=readme-and-more-words;x", "http://h/p;name=readme-and-more-words;x", {}},
      {"http://h/files/src%2Fmain%2Fapp.cpp/raw", "http://h/files/src%2Fmain%2Fapp.cpp/raw", {}},
  };
  for (const Row& row : rows) {
    forget_held();
    hold_url_credentials(row.url);
    EXPECT_EQ(shown_url(row.url), row.shown) << row.url;
    for (const char* secret : row.held) EXPECT_TRUE(holds_secret(secret)) << row.url << " holds " << secret;
    if (row.held.empty()) EXPECT_TRUE(url_allowance(row.url).empty()) << row.url;
  }
}

// A write meant to carry a value (the sandbox's environment) may carry
// every secret in it, and no other.
TEST_F(Registry, AnAllowanceForWhatAValueHolds) {
  const auto key = platform::nostr::SecretKey::generate().value();
  const SecretId key_id = hold_key(key.secret_bytes());
  const SecretId tag_sig = hold_credential(std::string(128, 'c'));
  const SecretId api = hold_credential("e2b_53ae1fed82754c17ad8077fbc8bcdd90");
  const std::string env = R"({"VORN_PRIVATE_KEY":")" + key.to_nsec() + R"(","VORN_AUTH_TAG":"[\"auth\",\")" +
                          std::string(128, 'c') + R"(\"]"})";
  auto allowed = allowance_for(env);
  std::ranges::sort(allowed);
  EXPECT_EQ(allowed, (std::vector<SecretId>{key_id, tag_sig}));
  EXPECT_FALSE(holds_secret(env, allowed));
  EXPECT_EQ(find_held(env + " e2b_53ae1fed82754c17ad8077fbc8bcdd90", allowed), api);
  EXPECT_TRUE(allowance_for("nothing held here").empty());
}

TEST_F(Registry, HeldFromManyThreadsWhileOthersSearch) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        const std::string c = "credential-" + std::to_string(t) + "-" + std::to_string(i) + "-xyz";
        hold_credential(c);
        EXPECT_TRUE(holds_secret("quoted " + c));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(held_finder()->secrets(), 100u);
}

}  // namespace
}  // namespace vorn::platform::held
