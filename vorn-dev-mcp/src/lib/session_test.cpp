/*
 * Checks what the session state derives from its surroundings and what it leaves on disk. The
 * fixture keeps its files below one temporary root, where state() installs a keyless shim and
 * passes it on to SharedState::create. Shell choice, shell names and stack detection are called as
 * free functions, while the instructions, the directory's lifetime, the artifact cap and the call
 * counter are observed through a complete SharedState.
 */
#include "vorn-dev-mcp/src/lib/session.hpp"

#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vorn-dev-mcp/src/lib/test_env.hpp"

namespace vorn::dev_mcp {
namespace {

namespace fs = std::filesystem;

using test_support::env_of;

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = TempDir::create(TempDir::system_temp_dir(), "session-test-");
    ASSERT_TRUE(dir.has_value());
    root_.emplace(std::move(*dir));
  }
  fs::path make_dir(const std::string& name) {
    fs::create_directories(root_->path() / name);
    return root_->path() / name;
  }
  void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  // The shim gets no PATH, no key and an empty environment, so `env` affects only what
  // SharedState::create reads.
  std::shared_ptr<SharedState> state(const fs::path& workdir, std::map<std::string, std::string> env) {
    auto shim = Shim::install_in(root_->path(), "/bin/true", std::nullopt, std::nullopt, env_of({}));
    EXPECT_TRUE(shim.has_value());
    auto s = SharedState::create(workdir, std::move(*shim), env_of(std::move(env)), root_->path());
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  std::optional<TempDir> root_;
};

TEST_F(SessionTest, ShellChoice) {
  const fs::path first = make_dir("first"), second = make_dir("second");
  // These files have no execute permission and must still be chosen, so the lookup cannot ask for
  // it. `first` holds no file named zsh, which makes the search go on to the second PATH entry.
  touch(second / "zsh");
  touch(second / "PWSH");
  fs::create_directories(first / "zsh-dir");
  const std::string path = first.string() + ":" + second.string();
  struct Case {
    std::optional<std::string> vorn_shell;
    fs::path shell;
    const char* name;
  };
  // Only the name is folded: PWSH keeps its case in the path and becomes pwsh as a name.
  const Case cases[] = {
      {std::nullopt, "bash", "bash"},
      {"zsh", second / "zsh", "zsh"},
      {"PWSH", second / "PWSH", "pwsh"},
      {"fish", "bash", "bash"},
      {"zsh-dir", "bash", "bash"},  // a directory is not a shell
      {(second / "zsh").string(), second / "zsh", "zsh"},
      {(second / "missing").string(), "bash", "bash"},
      {"", "bash", "bash"},
  };
  for (const Case& c : cases) {
    const fs::path shell = choose_shell(c.vorn_shell, path);
    EXPECT_EQ(shell, c.shell) << c.vorn_shell.value_or("(unset)");
    EXPECT_EQ(shell_name_from_path(shell), c.name) << c.vorn_shell.value_or("(unset)");
  }
  EXPECT_EQ(choose_shell("zsh", std::nullopt), "bash");  // no PATH, no lookup
}

TEST(Session, ShellNames) {
  struct Case {
    const char* path;
    const char* name;
  };
  // The standard library's stem of ".." is ".." itself, so falling back to bash there needs a rule
  // of its own in folded_stem.
  const Case cases[] = {{"/usr/local/bin/PowerShell.exe", "powershell"},
                        {"/bin/zsh", "zsh"},
                        {"/opt/.hidden", ".hidden"},
                        {"a.b.c", "a.b"},
                        {"/", "bash"},
                        {"..", "bash"},
                        {"", "bash"}};
  for (const Case& c : cases) EXPECT_EQ(shell_name_from_path(c.path), c.name) << c.path;
}

TEST_F(SessionTest, StackDetection) {
  const fs::path node_go = make_dir("node-go"), python = make_dir("python"), empty = make_dir("empty");
  touch(node_go / "package.json");
  touch(node_go / "go.mod");
  touch(python / "pyproject.toml");
  touch(python / "requirements.txt");
  fs::create_symlink(python / "nothing-here", empty / "Cargo.toml");  // dangling: does not count
  // package.json is made first, yet go must be listed first, so the list cannot follow the order
  // of creation.
  EXPECT_EQ(detect_stack(node_go), "go, node");
  EXPECT_EQ(detect_stack(python), "python, python (pyproject)");
  EXPECT_EQ(detect_stack(empty), "unknown");
}

TEST_F(SessionTest, Instructions) {
  const fs::path wd = make_dir("work");
  touch(wd / "Cargo.toml");
  const std::string base =
      "Working directory: " + wd.string() +
      "\nDetected stack: rust (cargo)\nShell: bash (set VORN_SHELL to override) \xE2\x80\x94 write "
      "command strings in that shell's syntax.\nPass `workdir` per call rather than `cd`.\n";
  // The relay URL alone leaves the base text as it is; the relay paragraph comes once
  // VORN_PRIVATE_KEY is in the environment as well.
  EXPECT_EQ(state(wd, {{"VORN_RELAY_URL", "wss://r"}})->instructions(), base);
  EXPECT_EQ(state(wd, {{"VORN_RELAY_URL", ""}, {"VORN_PRIVATE_KEY", ""}})->instructions(),
            base + "\nVorn relay configured. Run `vorn --help` to see available commands.\n");
}

TEST_F(SessionTest, SessionDirectoryIsPrivateAndGoesWithTheState) {
  auto s = state(make_dir("w"), {});
  // Copied, because the getter returns a reference into the state that reset() destroys below.
  const fs::path dir = s->session_directory();
  EXPECT_TRUE(dir.filename().string().starts_with("vorn-dev-mcp-session-"));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path shim_dir = s->shim().directory();
  s.reset();
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists(shim_dir));
}

TEST_F(SessionTest, ArtifactsAreCappedAndCallsCounted) {
  auto s = state(make_dir("w"), {});
  std::vector<fs::path> files;
  // Nine files are one more than kMaxArtifacts: registering a8 deletes a0 and leaves a1 to a8,
  // with a1 at the front.
  for (int i = 0; i < 9; ++i) {
    files.push_back(s->session_directory() / ("a" + std::to_string(i)));
    touch(files.back());
    s->register_artifact(files.back());
  }
  EXPECT_FALSE(fs::exists(files[0]));
  for (int i = 1; i < 9; ++i) EXPECT_TRUE(fs::exists(files[i])) << i;
  EXPECT_EQ(s->artifacts().size(), kMaxArtifacts);
  EXPECT_EQ(s->artifacts().front(), files[1]);
  EXPECT_EQ(s->next_call_number(), 1u);
  EXPECT_EQ(s->next_call_number(), 2u);
}

}  // namespace
}  // namespace vorn::dev_mcp
