#include <array>
#include <cstdio>
#include <ctime>
#include <random>

#include <gtest/gtest.h>

#include "platform/encoding/base64.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/held/finder.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/testing/key_forms.hpp"
#include "platform/testing/peer_forms.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::sandbox_connector {
namespace {

namespace encoding = vorn::platform::encoding;
namespace pt = vorn::platform::testing;

// The credentials of a deploy, each in each form a hostile peer may write it
// in, alone, inside a service's JSON error and past the cut of a quote: no
// shown text lets a reader recover it.
struct Held {
  std::string name;
  std::string secret;
  std::vector<std::uint8_t> bytes;  // what it stands for, when not its text
};

std::string random_base64(std::size_t bytes, std::mt19937& rng) {
  std::string raw;
  for (std::size_t i = 0; i < bytes; ++i) raw += static_cast<char>(rng() & 0xff);
  return encoding::base64_encode(raw);
}

std::vector<Held> a_deploys_credentials(Redactor& r) {
  std::mt19937 rng(58);
  const auto key = platform::nostr::SecretKey::generate().value();
  const std::string nsec = key.to_nsec();
  const auto key_bytes = encoding::hex_decode(key.to_hex()).value();
  std::string sig;
  for (int i = 0; i < 64; ++i) sig += "0123456789abcdef"[rng() % 16] + std::string(1, "0123456789abcdef"[rng() % 16]);
  const auto sig_bytes = encoding::hex_decode(sig).value();
  const std::string der64 = random_base64(121, rng);
  std::string pem = "-----BEGIN EC PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < der64.size(); i += 64) pem += der64.substr(i, 64) + "\n";
  pem += "-----END EC PRIVATE KEY-----\n";
  const auto der = encoding::base64_decode(der64).value();
  r.add_key(nsec);
  r.add_secret(R"(["auth",")" + std::string(64, 'c') + R"(","kind=1",")" + sig + R"("])");
  r.add_secret(sig);
  r.add_secret("e2b_53ae1fed82754c17ad8077fbc8bcdd90");
  r.add_secret("envd-token-7Qx2Lw9ZpR");
  r.add_launch_value("OPENROUTER_API_KEY", "sk-or-v1-0f9d8e7c6b5a49382716");
  r.add_launch_value("DATABASE_URL", "postgres://app:Xq7-s3cret-Zz@db.internal:5432/app");
  r.add_secret("eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZ2VudCJ9.c2lnbmF0dXJlLW9mLWl0");
  r.add_secret(pem);
  r.add_secret("pa55&w<rd>/kube");
  r.add_secret("as-6Hq2vT0mYc8Rk");
  return {
      {"the agent's nsec", nsec, key_bytes},
      {"the agent's key in hex", key.to_hex(), {}},
      {"the auth tag's signature", sig, sig_bytes},
      {"the E2B API key", "e2b_53ae1fed82754c17ad8077fbc8bcdd90", {}},
      {"the envd token", "envd-token-7Qx2Lw9ZpR", {}},
      {"an API key among the launch values", "sk-or-v1-0f9d8e7c6b5a49382716", {}},
      // A connection string's secret is its password: what is left of the
      // string once that is cut out (user, host) may show.
      {"a connection string's password", "Xq7-s3cret-Zz", {}},
      {"a bearer token", "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhZ2VudCJ9.c2lnbmF0dXJlLW9mLWl0", {}},
      {"a client key", pem, std::vector<std::uint8_t>(der.begin(), der.end())},
      {"a password", "pa55&w<rd>/kube", {}},
      {"the Modal token secret", "as-6Hq2vT0mYc8Rk", {}},
  };
}

TEST(PeerText, NoFormOfAHeldCredentialIsShown) {
  Redactor r;
  const std::vector<Held> held = a_deploys_credentials(r);
  const auto embeddings = std::to_array<std::pair<const char*, std::string (*)(const std::string&)>>({
      {"alone", [](const std::string& f) { return f; }},
      {"in a service's error",
       [](const std::string& f) {
         return R"({"code":400,"message":"invalid env value )" + f + R"( for the sandbox"})";
       }},
      {"past the cut", [](const std::string& f) { return std::string(5000, '.') + " value: " + f + " end"; }},
  });
  std::size_t cases = 0;
  for (const Held& h : held) {
    std::vector<pt::PeerForm> forms = pt::hostile_forms(h.secret);
    if (!h.bytes.empty()) {
      for (auto& f : pt::hostile_byte_forms(h.bytes)) forms.push_back(std::move(f));
    }
    for (const pt::PeerForm& form : forms) {
      for (const auto& [where, embed] : embeddings) {
        ++cases;
        const std::string text = embed(form.text);
        const Quote q = r.quote(text, kServiceAnswer);
        EXPECT_FALSE(pt::recoverable(q.text, h.secret, form))
            << h.name << ", " << form.name << ", " << where << ": " << q.text.substr(0, 300);
        EXPECT_FALSE(pt::recoverable(quoted_body(text, r), h.secret, form)) << h.name << ", " << form.name;
      }
    }
  }
  // A connection string: what may show of it is what is left once its
  // password is cut out.
  platform::held::Finder password;
  (void)password.add_credential("Xq7-s3cret-Zz");
  for (const pt::PeerForm& form : pt::hostile_forms("postgres://app:Xq7-s3cret-Zz@db.internal:5432/app")) {
    ++cases;
    const Quote q = r.quote(form.text, kServiceAnswer);
    EXPECT_FALSE(password.found_in(q.text)) << form.name << ": " << q.text;
    EXPECT_FALSE(pt::recoverable(q.text, "Xq7-s3cret-Zz", {"the password", "Xq7-s3cret-Zz", {}})) << form.name;
  }
  std::printf("credential forms judged: %zu\n", cases);
}

// What holds nothing of the run is shown as the peer wrote it: no false
// find in a text's views (its words run together, its hex digits, its
// Base64 at every alignment).
TEST(PeerText, WhatHoldsNoSecretIsShownWhole) {
  Redactor r;
  const std::vector<Held> held = a_deploys_credentials(r);
  std::mt19937 rng(7);
  const auto key = encoding::hex_decode(held[1].secret).value();
  std::vector<std::string> texts = {
      R"({"code":404,"message":"sandbox template \"base\" not found","request_id":"9f2c1e0b-77aa-4c1d-8e3f"})",
      "Error: connect ECONNREFUSED 10.0.0.7:443\n    at TCPConnectWrap.afterConnect (node:net:1555:16)",
      "pods \"vorn-agent-1a2b\" is forbidden: exceeded quota: compute, requested: cpu=2, used: cpu=7, limited: cpu=8",
      "-----BEGIN CERTIFICATE-----\n" + random_base64(600, rng) + "\n-----END CERTIFICATE-----",
      "digest sha256:" + std::string(64, 'e') + " and " + random_base64(3000, rng),
      "&lt;html&gt; 50%25 off =3D deal \\u0041 &#65; \\x41",
  };
  // Base64 one bit away keeps 252 of the key's 256 bits where Base64
  // writes them whole: that one is withheld.
  for (const pt::KeyForm& near : pt::near_key_forms(std::span<const std::uint8_t, 32>(key.data(), 32))) {
    if (!near.text.empty() && near.name != "Base64 one bit away") texts.push_back("value " + near.text);
  }
  for (const std::string& t : texts) {
    const Quote q = r.quote(t, kServiceAnswer);
    EXPECT_TRUE(q.shown) << t << "\n -> " << q.text;
    EXPECT_EQ(q.text, t);
  }
}

TEST(PeerText, TheWordsSaidInsteadOfAText) {
  Redactor r;
  r.add_secret("tok-the-plugin-gives");
  const std::string wrapped = "token tok-the-\nplugin-gives " + std::string(1176, 'x');
  EXPECT_EQ(r.quote(wrapped, kServiceAnswer).text,
            "the service's answer held one of this deploy's secrets and is not shown; 1,204 bytes");
  EXPECT_EQ(quoted_body(wrapped, r),
            "the service's answer held one of this deploy's secrets and is not shown; 1,204 bytes");
  EXPECT_EQ(r.quote(std::string(1204, '\0'), kServiceAnswer).text, "an answer of 1,204 bytes that is not text");
  EXPECT_EQ(quoted_body("bad \xff", r), "bad \u00ff") << "Latin-1, quoted as its UTF-8";
  EXPECT_EQ(quoted_body("bad \x85", r), "an answer of 5 bytes that is not text") << "a C1 control";
  EXPECT_EQ(r.quote("\x01", kPluginStderr).text, "a standard error of 1 byte that is not text");
  EXPECT_EQ(
      quoted_lines("one\n" + wrapped, r, kPluginStderr),
      (std::vector<std::string>{
          "the credential plugin's standard error held one of this deploy's secrets and is not shown; 1,208 bytes"}));
  // Found where it can be cut out, it is replaced and the rest is shown.
  const Quote exact = r.quote("token tok-the-plugin-gives\n  next", kServiceAnswer);
  EXPECT_TRUE(exact.shown);
  EXPECT_EQ(exact.text, "token [redacted]\n  next");
  EXPECT_EQ(quoted_lines("a \n token tok-the-plugin-gives\n\nz", r, kPluginStderr),
            (std::vector<std::string>{"a ", " token [redacted]", "", "z"}));
  // A stack trace keeps its indent, blanks or tabs.
  EXPECT_EQ(quoted_lines("Error: no login\n  at run()\n\tat main()", r, kPluginStderr),
            (std::vector<std::string>{"Error: no login", "  at run()", "\tat main()"}));
  // The two halves of one secret around another are one secret once the
  // other is cut out.
  r.add_secret("another-secret");
  EXPECT_FALSE(r.quote("tok-the-pluanother-secretgin-gives", kServiceAnswer).shown);
}

// A name a peer gives (a sandbox id) is shown in the quoted form: a secret
// that can be cut out is, one that cannot hides the whole name, and a name
// with control characters but no secret is shown escaped.
TEST(PeerText, APeersNameThatHoldsASecret) {
  forget_held_secrets();
  const auto key = platform::nostr::SecretKey::generate().value();
  hold_key(key.to_nsec());
  const auto bytes = encoding::hex_decode(key.to_hex()).value();
  const std::string raw(bytes.begin(), bytes.end());
  const std::string url_safe = encoding::base64url_encode(raw);
  EXPECT_TRUE(holds_held_secret(url_safe));
  EXPECT_EQ(shown_name(url_safe), "\"[redacted]\"");
  EXPECT_TRUE(holds_held_secret("sb-" + key.to_hex()));
  EXPECT_EQ(shown_name("sb-" + key.to_hex()), "\"sb-[redacted]\"");
  EXPECT_TRUE(holds_held_secret(raw)) << "not text, and the key";
  EXPECT_FALSE(holds_held_secret("sb\x01x"));
  EXPECT_EQ(shown_name("sb\x01x"), "\"sb\\u{1}x\"");
  EXPECT_EQ(shown_name(std::string(300, 'a') + key.to_hex()), "\"" + std::string(256, 'a') + "\"")
      << "cut after the secret is";
  forget_held_secrets();
}

// One linear pass per view: a large answer with many secrets stays cheap.
TEST(PeerText, ALargeAnswerWithManySecrets) {
  Redactor r;
  std::vector<std::string> secrets;
  for (int i = 0; i < 40; ++i) {
    secrets.push_back("credential-" + std::to_string(i) + std::string(static_cast<std::size_t>(8 + i), 'k'));
    r.add_secret(secrets.back());
  }
  std::string text;
  std::mt19937 rng(3);
  while (text.size() < (4u << 20)) {
    text += "plain words \\u0026 %41 &amp; " + random_base64(30, rng) + " ";
    if (text.size() % 977 < 80) text += secrets[text.size() % secrets.size()];
  }
  const auto start = std::clock();
  const Quote q = r.quote(text, kServiceAnswer);
  const auto took = (std::clock() - start) * 1000 / CLOCKS_PER_SEC;
  std::printf("4 MiB with 40 credentials: %lld ms\n", static_cast<long long>(took));
  EXPECT_TRUE(q.shown);
  for (const auto& s : secrets) EXPECT_EQ(q.text.find(s), std::string::npos);
}

}  // namespace
}  // namespace vorn::sandbox_connector
