/*
 * Exercises the key file rules, the order of the key sources, the two git configuration readers,
 * and the sources and shape rules of the attestation. The tests work on real files, real
 * environment variables and a git found on the PATH, since those are what the loaders read. Most
 * expectations compare whole error texts, so a changed message in the loaders has to be changed
 * here as well.
 */
#include "git-sign-nostr/keys.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "git-sign-nostr/test_support.hpp"
#include "vorn-core/test_keys.hpp"

namespace vorn::git_sign {
namespace {

using namespace git_programs_testing;

// The agent's and the owner's keys differ, so the key that comes back tells which source was used.
const std::string kKeyHex = core::testing::agent_key().to_hex();
const std::string kPkHex = core::testing::agent_key().public_key().to_hex();
const std::string kOtherHex = core::testing::owner_key().to_hex();

// Its SetUp runs before the first test, so git's configuration is isolated before a reader starts
// git. The directory is a member because it has to last as long as the tests do.
class Isolated : public ::testing::Environment {
 public:
  void SetUp() override { isolate_git_config(home_.path().string()); }
  TempDir home_;
};
// The variable exists only to make the call during static initialisation, ahead of the test run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new Isolated);

TEST(KeyFile, EachRuleOnItsOwn) {
  TempDir dir;
  // The link's target has an accepted mode and content, so the refusal of the link can only come
  // from the link itself.
  const std::string target = write_file(dir.file("target"), kKeyHex, 0600);
  const std::string link = dir.file("link");
  std::filesystem::create_symlink(target, link);
  std::filesystem::create_directory(dir.file("dir"));
  struct Case {
    std::string path;
    std::string content;
    mode_t mode;
    std::optional<std::string> error;  // nullopt: accepted
  };
  // Each refused file breaks one rule only. "limit" and "over" are a byte apart: 64 hex digits
  // with 960 blanks make 1024 bytes, with 961 they make 1025. The padded files that pass must come
  // back as the bare key.
  const Case cases[] = {
      {dir.file("0600"), "  " + kKeyHex + "\n", 0600, std::nullopt},
      {dir.file("0400"), kKeyHex, 0400, std::nullopt},
      {dir.file("0640"), kKeyHex, 0640, " has insecure permissions 0640 (expected 0600 or 0400)"},
      {dir.file("0700"), kKeyHex, 0700, " has insecure permissions 0700 (expected 0600 or 0400)"},
      {dir.file("0604"), kKeyHex, 0604, " has insecure permissions 0604 (expected 0600 or 0400)"},
      {dir.file("limit"), kKeyHex + std::string(1024 - kKeyHex.size(), ' '), 0600, std::nullopt},
      {dir.file("over"), kKeyHex + std::string(1025 - kKeyHex.size(), ' '), 0600, " exceeds 1024 byte limit"},
      {dir.file("binary"), "\xff\xfe", 0600, ": stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(c.path, c.content, c.mode);
    auto key = read_keyfile(c.path);
    if (!c.error) {
      ASSERT_TRUE(key.has_value()) << c.path << ": " << key.error();
      EXPECT_EQ(*key, kKeyHex);
    } else {
      ASSERT_FALSE(key.has_value()) << c.path;
      // Invalid UTF-8 is worded as a failed read and so has the longer prefix; the table holds
      // just the part after the path.
      const std::string prefix =
          *c.error == ": stream did not contain valid UTF-8" ? "cannot read keyfile " : "keyfile ";
      EXPECT_EQ(key.error(), prefix + c.path + *c.error);
    }
  }
  EXPECT_EQ(read_keyfile(link).error(), "keyfile " + link + " is a symlink (not allowed)");
  EXPECT_EQ(read_keyfile(dir.file("dir")).error(), "keyfile " + dir.file("dir") + " is not a regular file");
  EXPECT_EQ(read_keyfile(dir.file("missing")).error(),
            "cannot open keyfile " + dir.file("missing") + ": No such file or directory (os error 2)");
  // The key text never shows in a refusal.
  for (const auto& c : cases) {
    if (auto key = read_keyfile(c.path); !key) {
      EXPECT_EQ(key.error().find(kKeyHex), std::string::npos);
    }
  }
}

TEST(KeyFile, OwnedBySomeoneElse) {
  TempDir dir;
  const std::string path = write_file(dir.file("key"), kKeyHex, 0600);
  // The group id -1 leaves the group as it is. Once the owner is changed the test is running with
  // root's rights, so the open succeeds in spite of mode 0600 and the owner check is reached.
  if (::chown(path.c_str(), 54321, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "changing a file's owner needs root";
  EXPECT_EQ(read_keyfile(path).error(),
            "keyfile " + path + " is owned by uid 54321 but current uid is " + std::to_string(::getuid()));
}

TEST(SigningKey, EnvironmentComesFirstAndLeavesTheEnvironment) {
  // With no git entries there is no key file to fall back on, so the results below depend on the
  // variables alone.
  GitConfig none({});
  {
    ScopedEnv env{{"NOSTR_PRIVATE_KEY", kKeyHex}, {"VORN_PRIVATE_KEY", kOtherHex}};
    auto key = load_signing_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->public_key().to_hex(), kPkHex);
    EXPECT_EQ(std::getenv("NOSTR_PRIVATE_KEY"), nullptr);
    ASSERT_NE(std::getenv("VORN_PRIVATE_KEY"), nullptr);  // not read, so not removed
    EXPECT_EQ(std::string(std::getenv("VORN_PRIVATE_KEY")), kOtherHex);
  }
  {
    // Blank: removed all the same, and the next source is used.
    ScopedEnv env{{"NOSTR_PRIVATE_KEY", "   "}, {"VORN_PRIVATE_KEY", " " + kOtherHex + "\n"}};
    auto key = load_signing_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->to_hex(), kOtherHex);
    EXPECT_EQ(std::getenv("NOSTR_PRIVATE_KEY"), nullptr);
    EXPECT_EQ(std::getenv("VORN_PRIVATE_KEY"), nullptr);
  }
  {
    // 129 is one byte past the limit. The second variable holds a usable key, yet the error must
    // end the search, and the refused variable must be gone all the same.
    ScopedEnv env{{"NOSTR_PRIVATE_KEY", std::string(129, 'a')}, {"VORN_PRIVATE_KEY", kOtherHex}};
    EXPECT_EQ(load_signing_key().error(), "NOSTR_PRIVATE_KEY exceeds 128-byte size limit");
    EXPECT_EQ(std::getenv("NOSTR_PRIVATE_KEY"), nullptr);
  }
  {
    ScopedEnv env{{"VORN_PRIVATE_KEY", std::string(129, 'b')}};
    EXPECT_EQ(load_signing_key().error(), "VORN_PRIVATE_KEY exceeds 128-byte size limit");
    EXPECT_EQ(std::getenv("VORN_PRIVATE_KEY"), nullptr);
  }
  {
    // The refused text carries 20 digits of a real key, and the message must not repeat them.
    ScopedEnv env{{"NOSTR_PRIVATE_KEY", "not-a-key-" + kKeyHex.substr(0, 20)}};
    auto key = load_signing_key();
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().starts_with("invalid nostr private key: ")) << key.error();
    EXPECT_EQ(key.error().find(kKeyHex.substr(0, 20)), std::string::npos);
  }
  {
    // Not UTF-8: left in place and passed over.
    ScopedEnv env{{"NOSTR_PRIVATE_KEY", "\xff"}, {"VORN_PRIVATE_KEY", kKeyHex}};
    ASSERT_TRUE(load_signing_key().has_value());
    ASSERT_NE(std::getenv("NOSTR_PRIVATE_KEY"), nullptr);
  }
  // Neither variable gives a key and git names no file, so the search runs out of sources.
  EXPECT_EQ(load_signing_key().error(),
            "no key available: set NOSTR_PRIVATE_KEY, VORN_PRIVATE_KEY, or git config nostr.keyfile");
}

TEST(SigningKey, FromTheKeyFileThatGitNames) {
  TempDir dir;
  const std::string path = write_file(dir.file(".nostr-key"), kKeyHex, 0600);
  {
    GitConfig git({{"nostr.keyfile", path}});
    // The path must come from git, as no key variable is set in this test.
    auto key = load_signing_key();
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->public_key().to_hex(), kPkHex);
  }
  {
    ::chmod(path.c_str(), 0644);
    // Once git names a file, its refusal is final and reaches the caller unchanged. 0644 & 0177 is
    // 0044, hence the permissions error.
    GitConfig git({{"nostr.keyfile", path}});
    EXPECT_EQ(load_signing_key().error(), "keyfile " + path + " has insecure permissions 0644 (expected 0600 or 0400)");
  }
}

TEST(GitConfigReaders, TolerantAndStrict) {
  {
    // The second value is blank: even the strict reader treats that as nothing, not as a failure.
    GitConfig git({{"nostr.authtag", "  value \n"}, {"user.signingkey", "   "}});
    EXPECT_EQ(git_config("nostr.authtag"), "value");
    EXPECT_EQ(git_config_strict("nostr.authtag").value(), "value");
    EXPECT_EQ(git_config("user.signingkey"), std::nullopt);
    EXPECT_EQ(git_config_strict("user.signingkey").value(), std::nullopt);
    EXPECT_EQ(git_config("nostr.unset"), std::nullopt);
    EXPECT_EQ(git_config_strict("nostr.unset").value(), std::nullopt);  // status 1
  }
  {
    // 9000 bytes pass the 8192-byte limit on git's output. The tolerant reader hides this, the
    // strict one names the key.
    GitConfig git({{"nostr.authtag", std::string(9000, 'x')}});
    EXPECT_EQ(git_config("nostr.authtag"), std::nullopt);
    EXPECT_EQ(git_config_strict("nostr.authtag").error(), "git config output for nostr.authtag exceeds size limit");
  }
  {
    // A count that is not a number makes git itself stop with status 128, which the strict reader
    // must keep apart from the 1 of an unset key.
    ScopedEnv bogus{{"GIT_CONFIG_COUNT", "bogus"}};
    EXPECT_EQ(git_config("nostr.keyfile"), std::nullopt);
    EXPECT_EQ(git_config_strict("nostr.authtag").error(),
              "git config --get nostr.authtag failed with status exit status 128");
  }
  {
    // No git can be found on this PATH, so the failure comes from the start of the process, before
    // there is a status.
    ScopedEnv no_git{{"PATH", "/nonexistent"}};
    EXPECT_EQ(git_config("nostr.keyfile"), std::nullopt);
    EXPECT_TRUE(git_config_strict("nostr.authtag").error().starts_with("failed to spawn git: "));
  }
}

TEST(AuthTag, SourcesAndShape) {
  // Made-up digits are enough, because the loader checks the shape of the signature and does not
  // verify it.
  const std::string owner(64, 'a');
  const std::string sig(128, 'b');
  const std::string good = R"(["auth",")" + owner + R"(","kind=1",")" + sig + R"("])";
  {
    GitConfig git({});
    // Runs before the variable is set: having no tag at all is a valid answer, not an error.
    EXPECT_EQ(load_auth_tag().value(), std::nullopt);
    ScopedEnv env{{"VORN_AUTH_TAG", good}};
    EXPECT_EQ(load_auth_tag().value(), (Attestation{owner, "kind=1", sig}));
  }
  {
    GitConfig git({{"nostr.authtag", good}});
    EXPECT_EQ(load_auth_tag().value(), (Attestation{owner, "kind=1", sig}));
    ScopedEnv empty{{"VORN_AUTH_TAG", ""}};  // empty: git's value is used
    EXPECT_EQ(load_auth_tag().value(), (Attestation{owner, "kind=1", sig}));
  }
  {
    // Measured after trimming: the padded value passes, the long one does not.
    GitConfig padded({{"nostr.authtag", std::string(1025, ' ') + good}});
    EXPECT_TRUE(load_auth_tag().has_value());
    GitConfig git({{"nostr.authtag", std::string(1025, 'x')}});
    EXPECT_EQ(load_auth_tag().error(), "auth tag exceeds 1024-byte size limit");
  }
  {
    GitConfig git({});
    // The variable is measured untrimmed. The tag is 215 bytes long, so 810 blanks bring it to
    // 1025, one over the limit.
    ScopedEnv env{{"VORN_AUTH_TAG", good + std::string(1025 - good.size(), ' ')}};
    EXPECT_EQ(load_auth_tag().error(), "auth tag exceeds 1024-byte size limit");
  }
  {
    ScopedEnv bogus{{"GIT_CONFIG_COUNT", "bogus"}, {"VORN_AUTH_TAG", std::nullopt}};
    // A failing git must not pass for a missing tag; the loader puts its own words before the
    // strict reader's text.
    EXPECT_EQ(load_auth_tag().error(),
              "failed to read nostr.authtag: git config --get nostr.authtag failed with status exit status 128");
  }
  // The rows follow the order of the checks, and each one passes the checks before its own. The
  // row with "kind=01" also has a bad owner, but conditions are looked at first, so theirs is the
  // message expected.
  const std::pair<std::string, std::string> refused[] = {
      {"[", "VORN_AUTH_TAG is not valid JSON: "},
      {"{}", "VORN_AUTH_TAG must be a JSON array"},
      {R"(["auth","a","b","c","d"])", "VORN_AUTH_TAG must have exactly 4 elements"},
      {R"(["Auth","a","","c"])", "VORN_AUTH_TAG[0] must be \"auth\""},
      {R"([1,"a","","c"])", "VORN_AUTH_TAG[0] must be \"auth\""},
      {R"(["auth",1,"","c"])", "VORN_AUTH_TAG[1] must be a string"},
      {R"(["auth","a",null,"c"])", "VORN_AUTH_TAG[2] must be a string"},
      {R"(["auth","a","",3])", "VORN_AUTH_TAG[3] must be a string"},
      {R"(["auth","x","kind=01",")" + sig + R"("])", "VORN_AUTH_TAG conditions contain invalid characters"},
      {R"(["auth","x","",")" + sig + R"("])", "VORN_AUTH_TAG owner must be 64 lowercase hex chars"},
      {R"(["auth",")" + std::string(64, 'A') + R"(","",")" + sig + R"("])",
       "VORN_AUTH_TAG owner must be 64 lowercase hex chars"},
      {R"(["auth",")" + owner + R"(","","x"])", "VORN_AUTH_TAG signature must be 128 lowercase hex chars"},
  };
  for (const auto& [text, error] : refused) {
    auto tag = parse_auth_tag_text(text);
    ASSERT_FALSE(tag.has_value()) << text;
    EXPECT_TRUE(tag.error().starts_with(error)) << text << " gave " << tag.error();
    // The JSON refusal ends in the parser's own words, so only its beginning is compared; the
    // others must match in full.
    if (!error.ends_with(": ")) {
      EXPECT_EQ(tag.error(), error);
    }
  }
}

}  // namespace
}  // namespace vorn::git_sign
