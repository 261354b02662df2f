/*
 * Checks the token cache loader, the owner claim reader, the provisioning answer and request, and
 * the base URL rules against fixed inputs. The loader tests build a cache inside a temporary
 * folder of their own, load it for a given base URL, and compare exact error texts, so a reworded
 * message fails here. Two of them flatten success and failure into one string, which lets a single
 * table hold both outcomes. The remaining tests touch no files and run on literals, or on an
 * environment variable set for one block.
 */
#include "vorn-cli/src/ivra_provision.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/encoding/base64.hpp"
#include "platform/testing/env.hpp"
#include "platform/time/time.hpp"

namespace vorn::cli::ivra_provision {
namespace {

using platform::json::Json;

// Owns a new folder and the cache path inside it. The path names nothing until a test creates
// something there, so the state at the start is "no cache".
struct TempFile {
  std::string dir, path;
  TempFile() {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string
    // that lives through the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorn-ivra-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    path = dir + "/token.json";
  }
  ~TempFile() { std::filesystem::remove_all(dir); }
  // The temporary stream closes at the end of the statement, so the text is flushed before a
  // loader opens the file. Opening it this way truncates, so an earlier case's text does not
  // survive.
  void write(const std::string& text) const { std::ofstream(path) << text; }
};

// Builds three dot-separated parts of which only the middle one varies. The last is no real
// signature, and owners are still expected from such tokens: the claim is read without verifying
// it.
std::string jwt(const std::string& payload_json) {
  return "e30." + platform::encoding::base64url_encode(payload_json) + ".sig";
}

TEST(LoadCachedToken, ChecksInOrderAndReturnsTheTokenAsStored) {
  TempFile f;
  // 1,700,000,000 is 2023-11-14T22:13:20Z. The case written as 23:13:19+01:00 is 22:13:19Z, one
  // second earlier, so it is expired only if the offset is applied.
  const std::int64_t now = 1'700'000'000;
  const std::string tok = "abcdefghijklmnopqrstuvwxyz";
  const std::string past = platform::time::format_rfc3339(now - 1);
  struct Case {
    std::optional<std::string> text;
    std::string result;  // the token, or "!" and the message
  };
  // An expiry equal to now still passes, one second less does not, and a date that cannot be
  // parsed does not refuse the token. Length is judged without the surrounding blanks: 25 spaces
  // are malformed like the 19 digits, while a padded 26-letter token passes and comes back with
  // its blanks.
  const Case cases[] = {
      {std::nullopt, "!not signed in \xE2\x80\x94 no token at " + f.path + " (run `vorn login` first)"},
      {R"({"access_token":")" + tok + R"("})", tok},
      {R"({"expires_at":null,"other":1,"access_token":"  )" + tok + R"(  "})", "  " + tok + "  "},
      {R"({"access_token":")" + tok + R"(","expires_at":")" + platform::time::format_rfc3339(now) + R"("})", tok},
      {R"({"access_token":")" + tok + R"(","expires_at":"next tuesday"})", tok},
      {R"({"access_token":")" + tok + R"(","expires_at":")" + past + R"("})",
       "!signed-in session expired (" + past + ") \xE2\x80\x94 run `vorn login` again"},
      {R"({"access_token":")" + tok + R"(","expires_at":"2023-11-14T23:13:19+01:00"})",
       "!signed-in session expired (2023-11-14T23:13:19+01:00) \xE2\x80\x94 run `vorn login` again"},
      {R"({"access_token":"1234567890123456789"})",
       "!cached token looks malformed \xE2\x80\x94 run `vorn login` again"},
      {R"({"access_token":")" + std::string(25, ' ') + R"("})",
       "!cached token looks malformed \xE2\x80\x94 run `vorn login` again"},
      {"[]", "!token cache at " + f.path +
                 " is malformed: invalid type: sequence, expected struct CachedToken (run `vorn login` again)"},
      {"{}", "!token cache at " + f.path + " is malformed: missing field `access_token` (run `vorn login` again)"},
      {"{\"access_token\":", "!token cache at " + f.path +
                                 " is malformed: syntax error: unexpected end of input (expected a value) at line 1, "
                                 "column 17 (run `vorn login` again)"},
  };
  for (const auto& c : cases) {
    // Removing a missing file is no error, so the first pass works too. Without this, a case with
    // no text would read a leftover cache.
    std::filesystem::remove(f.path);
    if (c.text) f.write(*c.text);
    const auto got = load_cached_token(f.path, kDefaultIvraBase, now);
    const std::string text = got ? *got : "!" + got.error().text();
    EXPECT_EQ(text, c.result) << c.text.value_or("(no file)");
    // Even a malformed cache is an Auth error, since its message also sends the user to sign in
    // again.
    if (!got) EXPECT_EQ(got.error().category(), CliError::Category::Auth);
  }
}

// Only a cache that is not there is "not signed in": one that cannot be
// read is an error naming it and why, so that nobody signs in over it.
TEST(LoadCachedToken, ACacheThatCannotBeReadIsNoAbsence) {
  TempFile f;
  namespace fs = std::filesystem;
  const std::string absent = "not signed in \xE2\x80\x94 no token at ";
  struct Case {
    const char* what;
    // Runs in the loop, after the path has been cleared, because symlinks and FIFOs cannot be
    // created over an existing name.
    std::function<void()> make;
    std::string path;
    std::string result;  // "absent", or the message of the error
  };
  // Treats token.json as a folder. Once that name is a regular file, the lookup fails with "Not a
  // directory" rather than "no such file", and so must not pass for absence.
  const std::string in_file = f.path + "/token.json";
  const Case cases[] = {
      {"a dangling link", [&] { fs::create_symlink(f.dir + "/gone", f.path); }, f.path, "absent"},
      // Not waited on, nor taken for absence.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0); }, f.path,
       "could not read " + f.path + ": not a regular file"},
      {"a folder", [&] { fs::create_directory(f.path); }, f.path, "could not read " + f.path + ": not a regular file"},
      {"a file on the way", [&] { std::ofstream(f.path) << "x"; }, in_file,
       "could not read " + in_file + ": Not a directory (os error 20)"},
      {"a link loop", [&] { fs::create_symlink(f.path, f.path); }, f.path,
       "could not read " + f.path + ": Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    // Removes whatever the previous case left, folders included. Links are removed themselves and
    // not followed, so the dangling one and the loop go too.
    fs::remove_all(f.path);
    c.make();
    // The overload without a clock will do, because no case here gets as far as a token whose
    // expiry could matter.
    const auto got = load_cached_token(c.path, kDefaultIvraBase);
    ASSERT_FALSE(got) << c.what;
    if (c.result == "absent") {
      EXPECT_EQ(got.error().text(), absent + c.path + " (run `vorn login` first)") << c.what;
      EXPECT_EQ(got.error().category(), CliError::Category::Auth) << c.what;
    } else {
      EXPECT_EQ(got.error().text(), c.result) << c.what;
      // Other, not Auth, keeps an unreadable cache apart from a missing sign-in.
      EXPECT_EQ(got.error().category(), CliError::Category::Other) << c.what;
    }
  }
}

TEST(LoadCachedToken, IsGivenOnlyToTheServiceThatIssuedIt) {
  TempFile f;
  const std::int64_t now = 1'700'000'000;
  const std::string tok = "abcdefghijklmnopqrstuvwxyz";
  const std::string a = "http://127.0.0.1:4001";
  const std::string b = "http://127.0.0.1:4002";
  const std::string def(kDefaultIvraBase);
  // The message names both services, so a cache without an issuer is reported under the default
  // URL.
  const auto refusal = [](const std::string& issuer, const std::string& base) {
    return "!the cached sign-in is for " + issuer + ", not " + base + " \xE2\x80\x94 run `vorn login` to sign in there";
  };
  struct Case {
    std::string text;
    std::string base;
    std::string result;  // the token, or "!" and the message
  };
  // Scheme case and a trailing slash make no difference, but port and path do: 4001 against 4002
  // is refused, and so is an added /v2. A null issuer counts as missing, while a number or a text
  // that is no URL makes the cache malformed.
  const Case cases[] = {
      {R"({"access_token":")" + tok + R"(","issuer":")" + a + R"("})", a, tok},
      {R"({"access_token":")" + tok + R"(","issuer":")" + a + R"("})", a + "/", tok},
      {R"({"access_token":")" + tok + R"(","issuer":")" + a + R"(/"})", "HTTP://127.0.0.1:4001", tok},
      {R"({"access_token":")" + tok + R"(","issuer":")" + a + R"("})", b, refusal(a, b)},
      {R"({"access_token":")" + tok + R"(","issuer":")" + a + R"("})", a + "/v2", refusal(a, a + "/v2")},
      {R"({"access_token":")" + tok + R"(","issuer":")" + a + R"("})", def, refusal(a, def)},
      // A cache written before the issuer was kept is the default service's.
      {R"({"access_token":")" + tok + R"("})", def, tok},
      {R"({"access_token":")" + tok + R"(","issuer":null})", def + "/", tok},
      {R"({"access_token":")" + tok + R"("})", a, refusal(def, a)},
      // Nothing says where such a token may go.
      {R"({"access_token":")" + tok + R"(","issuer":""})", def,
       "!token cache at " + f.path +
           " is malformed: \"issuer\" is \"\", not the URL of the service that issued the token (run `vorn login` "
           "again)"},
      {R"({"access_token":")" + tok + R"(","issuer":"ivra"})", def,
       "!token cache at " + f.path +
           " is malformed: \"issuer\" is \"ivra\", not the URL of the service that issued the token (run `vorn "
           "login` again)"},
      {R"({"access_token":")" + tok + R"(","issuer":7})", def,
       "!token cache at " + f.path +
           " is malformed: invalid type: integer `7`, expected a string (run `vorn login` "
           "again)"},
  };
  for (const auto& c : cases) {
    f.write(c.text);
    // No case carries an expiry, so the outcome rests on issuer and base alone.
    const auto got = load_cached_token(f.path, c.base, now);
    const std::string text = got ? *got : "!" + got.error().text();
    EXPECT_EQ(text, c.result) << c.text << " at " << c.base;
    if (!got) EXPECT_EQ(got.error().category(), CliError::Category::Auth);
  }
}

TEST(OwnerFromToken, TheFirstPresentClaimDecides) {
  struct Case {
    std::string token;
    std::optional<std::string> owner;
  };
  // An owner of 42 yields nothing although sub is usable: presence decides, not type. The 11-byte
  // payload encodes to 15 characters, so one "=" is the correct padding count, yet the padded form
  // is refused. A missing third part is accepted.
  const Case cases[] = {
      {jwt(R"({"sub":"s"})"), "s"},
      {jwt(R"({"owner":42,"sub":"s"})"), std::nullopt},
      {jwt(R"({"owner_id":"o","sub":"s"})"), "o"},
      {jwt(R"({"owner":"a","owner_id":"b"})"), "a"},
      {"e30." + platform::encoding::base64url_encode(std::string(R"({"sub":"s"})")) + "=.x", std::nullopt},
      {"e30.eyJzdWIiOiJzIn0", "s"},
      {"no-dots-at-all", std::nullopt},
      {jwt("not json"), std::nullopt},
      {jwt("[]"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owner_from_token(c.token), c.owner) << c.token;
}

TEST(ProvisionResponse, AccessorsTryTheirCandidatesInOrder) {
  // The parse result is dereferenced unchecked, so the literals passed in must be valid JSON.
  const auto r = [](const char* text) { return ProvisionResponse(*platform::json::parse(text)); };
  // A null counts as present and stops the search, so the nested agent key is not reached.
  EXPECT_EQ(r(R"({"nsec":null,"agent":{"nsec":"x"}})").nsec(), std::nullopt);
  EXPECT_EQ(r(R"({"key":{"nsec":"k"}})").nsec(), "k");
  // The accessor's own order decides, not the order in the text: secret wins though private_key is
  // written first.
  EXPECT_EQ(r(R"({"private_key":"p","secret":"s"})").nsec(), "s");
  EXPECT_EQ(r(R"({"nhi":{"nostr_pub":"n","auth_tag":"t"}})").pubkey(), "n");
  EXPECT_EQ(r(R"({"nhi":{"nostr_pub":"n","auth_tag":"t"}})").auth_tag(), "t");
  EXPECT_EQ(*r(R"({"nip_oa_auth_tag":["auth","a"]})").nip_oa_auth_tag(), Json::parse(R"(["auth","a"])"));
  // This accessor hands back the raw JSON value, so even a number passes through unchanged.
  EXPECT_EQ(*r(R"({"nhi":{"nip_oa_auth_tag":7}})").nip_oa_auth_tag(), Json(7));
  // An answer that is not an object gives absence, not an exception.
  EXPECT_EQ(r(R"(["nsec"])").nsec(), std::nullopt);
  EXPECT_EQ(r(R"("x")").pubkey(), std::nullopt);
}

TEST(ProvisionRequest, WritesItsKeysInOrderWithTheNotionalBudget) {
  // Compared as text, which pins the key order as well as the values. The relay audience appears
  // twice, alone and as the single entry of audiences; with no budget given, owner "o" becomes
  // "notional:o".
  EXPECT_EQ(
      platform::json::dump(ProvisionRequest::make("a", "codex", "o", std::nullopt, "https://r").to_json()),
      R"({"agent_name":"a","platform":"codex","owner":"o","budget_ref":"notional:o","relay_audience":"https://r","audiences":["https://r"]})");
  EXPECT_EQ(ProvisionRequest::make("a", "codex", "o", "b-1", "r").budget_ref, "b-1");
}

TEST(IvraBase, UsedAsGivenAndRefusedOverPlainHttpToAnotherHost) {
  {
    // The block limits the override's lifetime, so it is gone before the unset case begins. The
    // trailing slash must come back untouched.
    platform::testing::EnvVar set("IVRA_BASE", "https://id.example/");
    EXPECT_EQ(ivra_base(), "https://id.example/");
  }
  {
    platform::testing::EnvVar unset("IVRA_BASE", nullptr);
    EXPECT_EQ(ivra_base(), kDefaultIvraBase);
  }
  // Decided on the host of the parsed URL, never on the user-info or a
  // prefix of the text.
  for (const char* ok :
       {"https://id.example", "HTTPS://id.example", "http://127.0.0.1:8080", "http://localhost", "http://LOCALHOST",
        "http://[::1]:9/x", "http://127.0.0.1@2130706433:9", "http://id.example@127.0.0.1:9"})
    EXPECT_TRUE(check_ivra_base(ok)) << ok;
  for (const char* bad : {"http://id.example", "http://localhost.example", "ftp://127.0.0.1", "id.example",
                          "http://127.0.0.1@id.example:9", "http://127.0.0.1.nip.invalid:9",
                          "http://127.0.0.1@ip6-localhost:9", "http://127.0.0.1\\@id.example/", "http://0.0.0.0:9"}) {
    const auto refused = check_ivra_base(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().category(), CliError::Category::User);
  }
}

}  // namespace
}  // namespace vorn::cli::ivra_provision
