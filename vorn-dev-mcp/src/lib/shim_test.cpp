/*
 * Checks the shim directory, the key file and the git configuration variables built from them. The
 * text helpers run over tables of inputs and build_git_env over a fake environment. The
 * installation tests give install_in its parent, executable, PATH and key directly instead of
 * calling install, so the process's own environment stays untouched and the files land below the
 * fixture's temporary parent. Where a key or key file is refused, the warning on standard error is
 * captured and compared too.
 */
#include "vorn-dev-mcp/src/lib/shim.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vorn-dev-mcp/src/lib/session.hpp"
#include "vorn-dev-mcp/src/lib/test_env.hpp"

namespace vorn::dev_mcp {
namespace {

namespace fs = std::filesystem;

// Must parse as a private key: the install test expects a key file from it, and the test with an
// existing file has to get past parsing to reach the open that fails.
constexpr const char* kKeyHex = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";

using test_support::env_of;

// lstat reports on a link itself, not on its target. The mask keeps the setuid, setgid and sticky
// bits, so an unexpected one fails the comparison.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string shim_slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ShimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(TempDir::system_temp_dir(), "shim-test-");
    ASSERT_TRUE(dir.has_value());
    parent_.emplace(std::move(*dir));
  }
  // The shims are locals of the test bodies, so they are gone before this parent is removed with
  // the fixture.
  std::optional<TempDir> parent_;
};

TEST(GitEnv, EmailDomain) {
  struct Case {
    std::optional<std::string> url;
    const char* domain;
  };
  const Case cases[] = {
      {"wss://Relay.Example.com:7443/path", "Relay.Example.com"},
      {"https://relay.example.com", "relay.example.com"},
      {"ws://localhost:8080", "vorn"},
      {"http://127.0.0.1:3000/", "vorn"},
      {"localhost.example.org", "vorn"},
      {"ftp://host/x", "ftp"},  // no known scheme: the text up to the first ":"
      {"wss://", "vorn"},
      {std::nullopt, "vorn"},
  };
  for (const Case& c : cases) EXPECT_EQ(email_domain(c.url), c.domain) << c.url.value_or("(unset)");
}

TEST(GitEnv, UserName) {
  const std::string npub = "npub1test";
  struct Case {
    std::optional<std::string> display;
    std::string name;
  };
  const std::string hundred(100, 'n');
  // 79 letters and a space make exactly 80 characters, so the cut falls right after the space and
  // trimming leaves the 79 letters.
  std::string space_at_80(79, 'a');
  space_at_80 += " bbbbbbbbbb";
  // The escapes are UTF-8 for U+200B, a zero-width space, and U+00AD, a soft hyphen. The first
  // stands alone between two spaces and must vanish without leaving a double space; the second
  // sits inside a word and must not split it.
  const Case cases[] = {
      {"Ada  Lovelace", "Ada Lovelace"},
      {"one \xE2\x80\x8B two <three>", "one two three"},
      {"<<>>", npub},
      {",:;", npub},
      {" \" ' \\ ", npub},
      {"tab\there\nnew", "tab here new"},
      {"ctl\x01x soft\xC2\xAD"
       "hyphen",
       "ctlx softhyphen"},
      {hundred, std::string(80, 'n')},
      {space_at_80, std::string(79, 'a')},
      {"", npub},
      {std::nullopt, npub},
  };
  for (const Case& c : cases) EXPECT_EQ(git_user_name(c.display, npub), c.name) << c.display.value_or("(unset)");
}

TEST(GitEnv, NumberedAfterTheServersOwnEntries) {
  const KeyInfo key{"/tmp/x/.nostr-key", std::string(64, 'a'), "npub1x"};
  auto pairs = [&](std::map<std::string, std::string> vars) { return build_git_env(key, env_of(std::move(vars))); };

  const EnvPairs plain = pairs({{"VORN_RELAY_URL", "wss://relay.example:443/x"}});
  // One count and ten entries of two variables each: 1 + 2 * 10 = 21.
  ASSERT_EQ(plain.size(), 21u);
  EXPECT_EQ(plain[0], (std::pair<std::string, std::string>{"GIT_CONFIG_COUNT", "10"}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"user.name", "npub1x"},
      {"user.email", std::string(64, 'a') + "@relay.example"},
      {"credential.helper", "nostr"},
      {"credential.useHttpPath", "true"},
      {"nostr.keyfile", "/tmp/x/.nostr-key"},
      {"gpg.format", "x509"},
      {"gpg.x509.program", "git-sign-nostr"},
      {"commit.gpgSign", "true"},
      {"tag.gpgSign", "true"},
      {"user.signingkey", std::string(64, 'a')},
  };
  // The count is at index 0, so entry i has its key at 1 + 2i and its value at 2 + 2i; the last, i
  // = 9, ends at index 20.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(plain[1 + 2 * i],
              (std::pair<std::string, std::string>{"GIT_CONFIG_KEY_" + std::to_string(i), expected[i].first}));
    EXPECT_EQ(plain[2 + 2 * i],
              (std::pair<std::string, std::string>{"GIT_CONFIG_VALUE_" + std::to_string(i), expected[i].second}));
  }

  struct Case {
    const char* count;
    const char* total;
    const char* first_key;
  };
  // The first new key carries the server's own count as its number. The twenty nines exceed the
  // 64-bit maximum and, like text and negative numbers, are treated as a count of 0.
  const Case cases[] = {{"2", "12", "GIT_CONFIG_KEY_2"},   {"+3", "13", "GIT_CONFIG_KEY_3"},
                        {"abc", "10", "GIT_CONFIG_KEY_0"}, {"-1", "10", "GIT_CONFIG_KEY_0"},
                        {"", "10", "GIT_CONFIG_KEY_0"},    {"99999999999999999999", "10", "GIT_CONFIG_KEY_0"}};
  for (const Case& c : cases) {
    const EnvPairs p = pairs({{"GIT_CONFIG_COUNT", c.count}});
    EXPECT_EQ(p[0].second, c.total) << c.count;
    EXPECT_EQ(p[1].first, c.first_key) << c.count;
  }
}

TEST_F(ShimTest, InstallLinksAndKeyFile) {
  const fs::path exe = "/bin/true";
  auto shim = Shim::install_in(parent_->path(), exe, "/usr/bin:/bin", std::string(kKeyHex), env_of({}));
  ASSERT_TRUE(shim.has_value()) << shim.error().message();
  // A copy, since the shim is moved away below while the path is still needed to see that the
  // directory is gone.
  const fs::path dir = shim->directory();
  EXPECT_EQ(dir.parent_path(), parent_->path());
  EXPECT_TRUE(dir.filename().string().starts_with("vorn-dev-mcp-"));
  EXPECT_EQ(dir.filename().string().size(), std::string("vorn-dev-mcp-").size() + 6);
  EXPECT_EQ(mode_of(dir), 0700u);
  for (std::string_view link : kShimLinks) {
    EXPECT_TRUE(fs::is_symlink(dir / link)) << link;
    EXPECT_EQ(fs::read_symlink(dir / link), exe) << link;
  }
  EXPECT_EQ(shim->path_value(), dir.string() + ":/usr/bin:/bin");

  const fs::path key_file = dir / ".nostr-key";
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(shim_slurp(key_file), kKeyHex);  // no line end
  ASSERT_EQ(shim->git_env().size(), 21u);
  // Index 10 is 2 + 2 * 4, the value of entry 4, nostr.keyfile.
  EXPECT_EQ(shim->git_env()[10], (std::pair<std::string, std::string>{"GIT_CONFIG_VALUE_4", key_file.string()}));

  // Released: the directory goes with everything in it.
  {
    // The move hands the directory to `gone`, whose scope ends at the next brace. The moved-from
    // shim lives on until the test ends and no longer owns it.
    Shim gone = std::move(*shim);
  }
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(ShimTest, NoUsableKeyMeansNoGitEnvironment) {
  struct Case {
    std::optional<std::string> key;
    const char* warning;
  };
  // An absent key is a normal setup and stays silent; only text that fails to parse earns a
  // warning.
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"not-a-key", "vorn-dev-mcp: warning: NOSTR_PRIVATE_KEY is set but invalid ("},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    auto shim = Shim::install_in(parent_->path(), "/bin/true", std::nullopt, c.key, env_of({}));
    // Fetched before the assertions, because a failing ASSERT returns at once and would leave the
    // capture running.
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A bad key does not fail the installation; only the git part is left out.
    ASSERT_TRUE(shim.has_value());
    EXPECT_TRUE(shim->git_env().empty());
    EXPECT_FALSE(fs::exists(shim->directory() / ".nostr-key"));
    EXPECT_EQ(shim->path_value(), shim->directory().string());  // PATH unset: the shim alone
    if (*c.warning == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.starts_with(c.warning)) << err;
      EXPECT_TRUE(err.ends_with("); git auth/signing will be disabled\n")) << err;
      EXPECT_EQ(err.find("not-a-key"), std::string::npos) << "the key text stays out of messages";
    }
  }
}

TEST_F(ShimTest, KeyFileThatExistsAlreadyIsNotOverwritten) {
  std::ofstream(parent_->path() / ".nostr-key") << "old";
  ::testing::internal::CaptureStderr();
  // The key itself is valid, so the refusal comes from O_EXCL at the open.
  EXPECT_FALSE(write_keyfile(parent_->path(), kKeyHex).has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "vorn-dev-mcp: warning: failed to write nostr keyfile; git auth/signing disabled\n");
  EXPECT_EQ(shim_slurp(parent_->path() / ".nostr-key"), "old");
}

TEST_F(ShimTest, FailuresRemoveWhatWasMade) {
  const fs::path colon = parent_->path() / "a:b";
  fs::create_directories(colon);
  auto refused = Shim::install_in(colon, "/bin/true", std::nullopt, std::nullopt, env_of({}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("invalid input"), std::string::npos) << refused.error().message();
  // The directory and its five links exist by the time the colon is found, so an empty parent
  // shows that the early return cleaned them up.
  EXPECT_TRUE(fs::is_empty(colon));

  auto missing = Shim::install_in(parent_->path() / "nope", "/bin/true", std::nullopt, std::nullopt, env_of({}));
  ASSERT_FALSE(missing.has_value());
  // Error 2 is ENOENT: the parent does not exist, so creating the directory, the first step,
  // already fails.
  EXPECT_NE(missing.error().message().find("(os error 2)"), std::string::npos) << missing.error().message();
}

}  // namespace
}  // namespace vorn::dev_mcp
