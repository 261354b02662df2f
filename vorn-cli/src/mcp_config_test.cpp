#include "vorn-cli/src/mcp_config.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace vorn::cli::mcp_config {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  fs::path dir;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vorn-mcp-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
unsigned mode(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

const std::string kKey1(64, '1');
const std::string kKey2(64, '2');
McpServerEntry entry(const std::string& key, std::optional<std::string> tag = std::nullopt) {
  return {"vorn-mcp", "https://relay.example", key, "ann", std::string(64, 'a'), std::move(tag)};
}

TEST(WriteMcpJson, CreatesTheFileWithOnlyTheEntry) {
  TempDir t;
  const std::string file = t.path("sub/dir/.mcp.json");
  const auto replaced = write_mcp_json(file, entry(kKey1, R"(["auth","o","","s"])"), false);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_FALSE(*replaced);
  EXPECT_EQ(read(file), "{\n  \"mcpServers\": {\n    \"vorn\": {\n      \"args\": [],\n      \"command\": \"vorn-mcp\",\n"
                        "      \"env\": {\n        \"VORN_AUTH_TAG\": \"[\\\"auth\\\",\\\"o\\\",\\\"\\\",\\\"s\\\"]\",\n"
                        "        \"VORN_EXPECTED_PUBKEY\": \"" + std::string(64, 'a') + "\",\n"
                        "        \"VORN_NAME\": \"ann\",\n        \"VORN_PRIVATE_KEY\": \"" + kKey1 + "\",\n"
                        "        \"VORN_RELAY_HTTP\": \"https://relay.example\"\n      }\n    }\n  }\n}");
  EXPECT_EQ(mode(file), 0600u);
  const auto back = read_wired_identity(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relay_http, "https://relay.example");
  EXPECT_EQ(back->secret, kKey1);
  EXPECT_EQ(back->auth_tag, R"(["auth","o","","s"])");
}

TEST(WriteMcpJson, KeepsOtherMembersSortsKeysAndGuardsAnotherAgentsKey) {
  TempDir t;
  const std::string file = t.path(".mcp.json");
  write(file, R"({"z": 1.0, "mcpServers": {"x": {"b": 1e2, "a": 9007199254740993}}, "a": "\u00e9"})");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_mcp_json(file, entry(kKey1), false));
  const std::string first = read(file);
  EXPECT_TRUE(first.starts_with("{\n  \"a\": \"\\u00e9\",\n  \"mcpServers\": {\n    \"vorn\": {")) << first;
  EXPECT_NE(first.find("\"x\": {\n      \"a\": 9007199254740993,\n      \"b\": 1e2\n    }"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("  \"z\": 1.0\n}"));
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(read_wired_identity(file)->auth_tag, std::nullopt);

  const auto refused = write_mcp_json(file, entry(kKey2), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category(), CliError::Category::User);
  EXPECT_EQ(read(file), first);
  const auto replaced = write_mcp_json(file, entry(kKey2), true);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(*replaced);
  EXPECT_EQ(read_wired_identity(file)->secret, kKey2);
  // An entry without a key is no identity to lose.
  for (const char* old : {R"({"mcpServers":{"vorn":"text"}})", R"({"mcpServers":{"vorn":5}})",
                          R"({"mcpServers":{"vorn":{"env":{"VORN_NAME":"x"}}}})"}) {
    write(file, old);
    EXPECT_TRUE(write_mcp_json(file, entry(kKey1), false).value_or(false)) << old;
  }
}

TEST(WriteMcpJson, RefusesFilesItCannotMergeAndLeavesThemUntouched) {
  TempDir t;
  const std::string file = t.path(".mcp.json");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", file + " exists and is not a JSON object \xE2\x80\x94 refusing to overwrite it blindly"},
      {"[1]", file + " exists and is not a JSON object \xE2\x80\x94 refusing to overwrite it blindly"},
      {"{\"a\":1,\"a\":2}", file + " exists and is not a JSON object \xE2\x80\x94 refusing to overwrite it blindly"},
      {R"({"mcpServers":null})", file + ": mcpServers is not an object"},
      {R"({"mcpServers":[]})", file + ": mcpServers is not an object"},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    const auto r = write_mcp_json(file, entry(kKey1), false);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().category(), CliError::Category::Other);
    EXPECT_EQ(read(file), c.text);
  }
  // A link to the file stays a link; the file it names is replaced.
  write(t.path("real.json"), "{}");
  fs::create_symlink(t.path("real.json"), t.path("link.json"));
  ASSERT_TRUE(write_mcp_json(t.path("link.json"), entry(kKey1), false));
  EXPECT_TRUE(fs::is_symlink(t.path("link.json")));
  EXPECT_EQ(read_wired_identity(t.path("real.json"))->secret, kKey1);
}

TEST(ReadWiredIdentity, NamesWhatIsMissing) {
  TempDir t;
  const std::string file = t.path("f.json");
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"nope", file + " is not valid JSON: "},
      {R"({"mcpServers":{}})", file + " has no mcpServers.vorn.env block"},
      {R"({"mcpServers":{"vorn":[]}})", file + " has no mcpServers.vorn.env block"},
      {R"({"mcpServers":{"vorn":{"env":"x"}}})", file + " has no VORN_RELAY_HTTP"},
      {R"({"mcpServers":{"vorn":{"env":{"VORN_RELAY_HTTP":"r"}}}})", file + " has no VORN_PRIVATE_KEY"},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    const auto r = read_wired_identity(file);
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  write(file, R"({"mcpServers":{"vorn":{"env":{"VORN_RELAY_HTTP":"r","VORN_PRIVATE_KEY":"k","VORN_AUTH_TAG":3}}}})");
  EXPECT_EQ(read_wired_identity(file)->auth_tag, std::nullopt);
  EXPECT_EQ(read_wired_identity(t.path("missing")).error().message(),
            "could not read " + t.path("missing") + ": No such file or directory (os error 2)");
}

TEST(IsHomeDir, CanonicalPathsCompare) {
  TempDir t;
  fs::create_directories(t.dir / "home");
  fs::create_symlink(t.dir / "home", t.dir / "alias");
  EXPECT_TRUE(is_home_dir(t.path("alias"), t.path("home")));
  EXPECT_TRUE(is_home_dir(t.path("home/."), t.path("home")));
  EXPECT_FALSE(is_home_dir(t.path("home/new"), t.path("home")));
  EXPECT_FALSE(is_home_dir(t.path("other"), t.path("other")));
  const std::string refusal = home_refusal_message("/home/u");
  EXPECT_TRUE(refusal.starts_with("refusing to write .mcp.json into your home directory (/home/u).\n\n"));
  EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 13);
}

}  // namespace
}  // namespace vorn::cli::mcp_config
