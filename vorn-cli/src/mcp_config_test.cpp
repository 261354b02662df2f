/*
 * Tests the merge, check, lock and read-back of the JSON file that carries an agent's `vorn`
 * server entry. Each test works in its own TempDir, calls the functions there and compares what is
 * left: bytes, mode bits, links or exact error texts. The texts are compared in full nearly
 * everywhere, so a reworded message needs its test changed with it. The order under test is
 * check_mcp_json or lock_config first, then write_mcp_json, then read_wired_identity on the
 * result. The tests share only the constant keys and the helpers at the top.
 */
#include "vorn-cli/src/mcp_config.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "platform/testing/unprivileged.hpp"

namespace vorn::cli::mcp_config {
namespace {

namespace fs = std::filesystem;

// A scratch folder for one test. The destructor also runs when an ASSERT returns early, so a
// failing test leaves nothing behind.
struct TempDir {
  fs::path dir;
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so it needs a buffer of its own that may be
    // changed.
    std::string tmpl = (fs::temp_directory_path() / "vorn-mcp-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  // remove_all removes a link itself and does not follow it, so the links some tests make cannot
  // lead it out of the folder.
  ~TempDir() { fs::remove_all(dir); }
  std::string path(const std::string& name) const { return (dir / name).string(); }
};

// Returns the bytes as they are, with no newline added or removed, so the comparisons also cover
// how the file ends.
std::string read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// next call reads it. An existing file is truncated in place and keeps its mode; the folder must
// already be there.
void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
unsigned mode(const std::string& path) {
  // Zeroed, so a failed stat gives mode 0, which matches none of the modes expected here.
  struct stat st{};
  ::stat(path.c_str(), &st);
  // Drops the file type and keeps the nine permission bits: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// Two keys of the right length that differ, so a test can tell which agent's entry the file holds.
const std::string kKey1(64, '1');
const std::string kKey2(64, '2');
// The values are positional: command, relay, private key, name, expected public key, tag. Without
// a tag the entry reads back with no auth_tag.
McpServerEntry entry(const std::string& key, std::optional<std::string> tag = std::nullopt) {
  return {"vorn-mcp", "https://relay.example", key, "ann", std::string(64, 'a'), std::move(tag)};
}

TEST(WriteMcpJson, CreatesTheFileWithOnlyTheEntry) {
  TempDir t;
  const std::string file = t.path("sub/dir/.mcp.json");
  // The result is an error or a bool that says whether an earlier `vorn` entry was replaced. Here
  // there was no file, so it is false. The folders sub/dir do not exist yet either; the write
  // makes them.
  const auto replaced = write_mcp_json(file, entry(kKey1, R"(["auth","o","","s"])"), false);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_FALSE(*replaced);
  // Pins the whole layout: two spaces per level, keys in sorted order, no newline at the end. The
  // tag is JSON text stored as a string, so its quotes appear escaped in the file.
  EXPECT_EQ(read(file),
            "{\n  \"mcpServers\": {\n    \"vorn\": {\n      \"args\": [],\n      \"command\": \"vorn-mcp\",\n"
            "      \"env\": {\n        \"VORN_AUTH_TAG\": \"[\\\"auth\\\",\\\"o\\\",\\\"\\\",\\\"s\\\"]\",\n"
            "        \"VORN_EXPECTED_PUBKEY\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "        \"VORN_NAME\": \"ann\",\n        \"VORN_PRIVATE_KEY\": \"" +
                kKey1 +
                "\",\n"
                "        \"VORN_RELAY_HTTP\": \"https://relay.example\"\n      }\n    }\n  }\n}");
  // The file holds a private key, so only its owner may read it.
  EXPECT_EQ(mode(file), 0600u);
  // Reading back undoes the escaping: the tag comes out as the text that went in.
  const auto back = read_wired_identity(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->relay_http, "https://relay.example");
  EXPECT_EQ(back->secret, kKey1);
  EXPECT_EQ(back->auth_tag, R"(["auth","o","","s"])");
}

TEST(WriteMcpJson, KeepsOtherMembersSortsKeysAndGuardsAnotherAgentsKey) {
  TempDir t;
  const std::string file = t.path(".mcp.json");
  // Each value would change if it went through a double and back: 9007199254740993 is 2^53 + 1 and
  // would round to ...992, while 1.0 and 1e2 could lose their spelling. The members are out of
  // order on purpose, at both levels.
  write(file, R"({"z": 1.0, "mcpServers": {"x": {"b": 1e2, "a": 9007199254740993}}, "a": "\u00e9"})");
  ::chmod(file.c_str(), 0644);
  // The mode was opened to 0644 just before, so the 0600 checked below shows that the write
  // tightens an existing file too.
  ASSERT_TRUE(write_mcp_json(file, entry(kKey1), false));
  const std::string first = read(file);
  EXPECT_TRUE(first.starts_with("{\n  \"a\": \"\\u00e9\",\n  \"mcpServers\": {\n    \"vorn\": {")) << first;
  // The neighbour entry is sorted inside as well, a before b, and its numbers keep their digits.
  EXPECT_NE(first.find("\"x\": {\n      \"a\": 9007199254740993,\n      \"b\": 1e2\n    }"), std::string::npos)
      << first;
  EXPECT_TRUE(first.ends_with("  \"z\": 1.0\n}"));
  EXPECT_EQ(mode(file), 0600u);
  EXPECT_EQ(read_wired_identity(file)->auth_tag, std::nullopt);

  // The file now holds kKey1. Writing kKey2 without the replace flag would lose that key, so it is
  // refused as a User error and the bytes stay the same.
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
    // value_or(false) turns a refusal into a failure as well: the write must succeed without the
    // flag and still report that it replaced something.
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
  // The empty text, the array and the object with a repeated key share one message; a repeated key
  // counts as unreadable, because merging would have to drop one of the values. The \xE2\x80\x94
  // bytes are a dash in UTF-8.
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
    // A file that cannot be merged is Other, whereas the refusal to drop an agent's key is User.
    EXPECT_EQ(r.error().category(), CliError::Category::Other);
    EXPECT_EQ(read(file), c.text);
  }
  // A link to the file stays a link; the file it names is replaced.
  write(t.path("real.json"), "{}");
  // Replacing the link itself would leave real.json stale and cut the two names apart, so the
  // write has to go to the file behind it.
  fs::create_symlink(t.path("real.json"), t.path("link.json"));
  ASSERT_TRUE(write_mcp_json(t.path("link.json"), entry(kKey1), false));
  EXPECT_TRUE(fs::is_symlink(t.path("link.json")));
  EXPECT_EQ(read_wired_identity(t.path("real.json"))->secret, kKey1);
}

// The checks write_mcp_json makes are made by check_mcp_json first (so an
// identity is never minted for a file that refuses it), with the same texts.
TEST(CheckMcpJson, RefusesWhatTheWriteWouldRefuseAndChangesNothing) {
  TempDir t;
  const std::string file = t.path(".mcp.json");
  const std::string not_object =
      file + " exists and is not a JSON object \xE2\x80\x94 refusing to overwrite it blindly";
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  // Refused cases come first, then two that pass. A comment is not JSON, 600 nested arrays go past
  // the depth limit even when they sit inside a member, and 1e400 is accepted although no double
  // holds it.
  const Case cases[] = {
      {"{\n  // a comment\n  \"mcpServers\": {}\n}", not_object},
      {std::string(600, '[') + std::string(600, ']'), not_object},  // deeper than the reader goes
      {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}", not_object},
      {R"({"mcpServers":null})", file + ": mcpServers is not an object"},
      {R"({"mcpServers":{"vorn":{"env":{"VORN_PRIVATE_KEY":")" + kKey1 + R"(","VORN_NAME":"first"}}}})",
       "refusing to replace the `vorn` MCP entry in " + file +
           ": it holds the private key of agent \"first\", and that "
           "file may be the only copy of it. Move the file aside or keep the key somewhere safe, then run again with "
           "--replace to overwrite the entry."},
      {R"({"big": 1e400, "mcpServers": {}})", ""},
      {R"({"mcpServers":{"vorn":{"env":{"VORN_NAME":"keyless"}}}})", ""},
  };
  for (const auto& c : cases) {
    write(file, c.text);
    const auto checked = check_mcp_json(file, false);
    // An accepted check becomes the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.message) << c.text;
    EXPECT_EQ(read(file), c.text);
    // Accepted cases stop here, since the write would succeed and change the file.
    if (c.message.empty()) continue;
    // Uses kKey2 because the file of the guarded case holds kKey1: the write then meets another
    // agent's key and must refuse with the same text as the check.
    const auto refused = write_mcp_json(file, entry(kKey2), false);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(read(file), c.text);
  }
  // Neither the folder nor the file exists, which is fine: there is nothing to lose, and the write
  // can make both.
  EXPECT_TRUE(check_mcp_json(t.path("missing/.mcp.json"), false));
  // --replace lets another agent's key go; nothing else.
  write(file, R"({"mcpServers":{"vorn":{"env":{"VORN_PRIVATE_KEY":")" + kKey1 + R"("}}}})");
  EXPECT_TRUE(check_mcp_json(file, true));
}

// A number past the range of a double is kept as written, like the others.
TEST(WriteMcpJson, KeepsNumbersNoDoubleHolds) {
  TempDir t;
  const std::string file = t.path(".mcp.json");
  // 1e400 overflows a double to infinity and 1e-400 underflows to zero, 1e308 still fits, and the
  // 30 digits of "wide" exceed a 64-bit integer.
  write(file, R"({"big": 1e400, "small": 1e-400, "max": 1e308, "wide": 123456789012345678901234567890})");
  ASSERT_TRUE(write_mcp_json(file, entry(kKey1), false));
  const std::string text = read(file);
  EXPECT_TRUE(text.starts_with("{\n  \"big\": 1e400,\n  \"max\": 1e308,\n  \"mcpServers\": {")) << text;
  EXPECT_TRUE(text.ends_with("  \"small\": 1e-400,\n  \"wide\": 123456789012345678901234567890\n}")) << text;
  // The rewritten file must also be readable again with these numbers in it, or the identity would
  // be lost to later runs.
  const auto back = read_wired_identity(file);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->secret, kKey1);
}

// A FIFO (or device) in the file's place is refused at once, never opened
// for a read that would wait for a writer.
TEST(WriteMcpJson, RefusesAFifoWithoutWaiting) {
  TempDir t;
  const std::string file = t.path(".mcp.json");
  // Nothing ever opens the other end, so a blocking open for reading would hang the test instead
  // of failing it.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  fs::create_symlink(file, t.path("link.json"));
  const std::string refusal = "could not read " + file + ": not a regular file";
  EXPECT_EQ(check_mcp_json(file, false).error().message(), refusal);
  EXPECT_EQ(write_mcp_json(file, entry(kKey1), false).error().message(), refusal);
  EXPECT_EQ(read_wired_identity(file).error().message(), refusal);
  // The link is followed to find the file's type, but the message names the path the caller gave.
  EXPECT_EQ(check_mcp_json(t.path("link.json"), false).error().message(),
            "could not read " + t.path("link.json") + ": not a regular file");
  struct stat st{};
  // lstat looks at the path itself: the FIFO must still be there, not a regular file renamed over
  // it.
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// As a plain open for writing would: a read-only file is refused and stays
// as it is, a read-only folder is named, a dangling link makes its target.
TEST(WriteMcpJson, HonoursTheModesAndLinksOfTheFileAndItsFolder) {
  TempDir t;
  fs::create_directories(t.dir / "locked");
  fs::create_directories(t.dir / "real");
  write(t.path("read-only.json"), "{}");
  write(t.path("locked/.mcp.json"), "{}");
  // A relative target counts from the link's own folder, so this names real/target.json. The
  // folder exists, the file does not.
  fs::create_symlink("real/target.json", t.dir / "dangling.json");
  platform::testing::hand_to_unprivileged(t.dir);
  ::chmod(t.path("read-only.json").c_str(), 0444);
  ::chmod(t.path("locked").c_str(), 0555);
  // Root passes over permission bits, so the modes only mean something when the calls run without
  // privileges. The outcomes come back as text, one line per file with the check before the write,
  // and are compared outside.
  const std::string report = platform::testing::run_unprivileged([&] {
    std::string out;
    for (const char* name : {"read-only.json", "locked/.mcp.json", "dangling.json"}) {
      const auto checked = check_mcp_json(t.path(name), false);
      const auto written = write_mcp_json(t.path(name), entry(kKey1), false);
      out += std::string(checked ? "ok" : checked.error().message()) + " / " +
             (written ? "ok" : written.error().message()) + "\n";
    }
    return out;
  });
  const std::string denied = "Permission denied (os error 13)";
  const std::string read_only = "could not open " + t.path("read-only.json") + ": " + denied;
  // The file itself is writable; what fails is making the new file beside it, because the folder
  // is 0555. The message names the folder for that reason.
  const std::string locked = "could not open " + t.path("locked/.mcp.json") +
                             ": it is replaced through a new file in " + t.path("locked") +
                             ", which that folder refuses: " + denied;
  EXPECT_EQ(report, read_only + " / " + read_only + "\n" + locked + " / " + locked + "\nok / ok\n");
  EXPECT_EQ(read(t.path("read-only.json")), "{}");
  EXPECT_EQ(mode(t.path("read-only.json")), 0444u);
  EXPECT_EQ(read(t.path("locked/.mcp.json")), "{}");
  EXPECT_TRUE(fs::is_symlink(t.dir / "dangling.json"));
  // The write went through the dangling link: the link is still one, and its target now exists
  // with the key in it.
  EXPECT_EQ(read_wired_identity(t.path("real/target.json"))->secret, kKey1);
  EXPECT_EQ(mode(t.path("real/target.json")), 0600u);
  ::chmod(t.path("locked").c_str(), 0755);
}

TEST(ReadWiredIdentity, NamesWhatIsMissing) {
  TempDir t;
  const std::string file = t.path("f.json");
  struct Case {
    std::string text;
    std::string message;
  };
  // The cases go one step deeper each time. An env that is a string passes as a block but has no
  // members, so the first lookup fails; the relay is looked up before the key, which decides the
  // name in the message.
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
    // Only the start is compared, since the invalid JSON message goes on with the parser's own
    // detail.
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
  }
  // A tag that is not a string reads as no tag, not as an error. The relay "r" and the key "k"
  // pass too, so reading does not check their form.
  write(file, R"({"mcpServers":{"vorn":{"env":{"VORN_RELAY_HTTP":"r","VORN_PRIVATE_KEY":"k","VORN_AUTH_TAG":3}}}})");
  EXPECT_EQ(read_wired_identity(file)->auth_tag, std::nullopt);
  EXPECT_EQ(read_wired_identity(t.path("missing")).error().message(),
            "could not read " + t.path("missing") + ": No such file or directory (os error 2)");
}

// Whether another open of the folder could take its lock now.
bool folder_lock_free(const fs::path& folder) {
  // An flock belongs to the open file description, so a fresh open competes with the lock even
  // inside the same process.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB answers at once instead of waiting. If the lock was taken, closing the descriptor
  // gives it back, so the probe leaves no trace.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

TEST(LockConfig, HoldsTheFolderAcrossTheWriteAndLeavesNothingBehind) {
  TempDir t;
  const std::string file = (t.dir / "agent" / ".mcp.json").string();
  {
    // The folder still to be made is made, and locked.
    auto lock = lock_config(file);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(folder_lock_free(t.dir / "agent"));
    // The file is replaced through a rename; the lock holds on.
    ASSERT_TRUE(write_mcp_json(file, entry(kKey1), false));
    ASSERT_TRUE(write_mcp_json(file, entry(kKey2), true));
    EXPECT_FALSE(folder_lock_free(t.dir / "agent"));
    // Moved, it is still the one lock.
    ConfigLock moved = std::move(*lock);
    // Both the moved-from and the new object end with this block; only the new one may hold the
    // lock, and the moved-from one must not release it early.
    EXPECT_FALSE(folder_lock_free(t.dir / "agent"));
  }
  EXPECT_TRUE(folder_lock_free(t.dir / "agent"));
  // The listing must show the config alone: the lock is on the folder, so it needs no file of its
  // own, and the writes leave no temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(t.dir / "agent")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{".mcp.json"});

  // A folder that cannot be made is the write's own error.
  write(t.path("plain"), "x");
  // "plain" is a regular file used as a folder, which gives ENOTDIR, number 20 on Linux.
  const auto refused = lock_config(t.path("plain") + "/.mcp.json");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "could not create " + t.path("plain") + ": Not a directory (os error 20)");
}

TEST(LockConfig, TakesTheLockOfTheFileALinkNamesAndWaitsABoundedTime) {
  TempDir t;
  fs::create_directories(t.dir / "shared");
  fs::create_directories(t.dir / "a");
  fs::create_directories(t.dir / "b");
  write(t.path("shared/config.json"), "{}");
  // One link relative, one absolute to the other.
  fs::create_symlink("../shared/config.json", t.dir / "a" / ".mcp.json");
  fs::create_symlink(t.dir / "a" / ".mcp.json", t.dir / "b" / ".mcp.json");
  // Follows b to a to shared. The relative target is joined to the link's folder as text and ".."
  // is not folded, so the result keeps a/../shared; the messages below show that same form.
  EXPECT_EQ(written_file(t.path("b/.mcp.json")), t.path("a/../shared/config.json"));
  EXPECT_EQ(written_file(t.path("shared/config.json")), t.path("shared/config.json"));
  {
    auto lock = lock_config(t.path("b/.mcp.json"));
    ASSERT_TRUE(lock) << lock.error().message();
    // The lock is on the folder of the file that is finally written, not on the folder of the
    // link. Two agents whose links share one file therefore meet at one lock.
    EXPECT_FALSE(folder_lock_free(t.dir / "shared"));
    EXPECT_TRUE(folder_lock_free(t.dir / "b"));
    // The other folder's run waits for the same lock, says so once, and
    // gives up after its bound.
    std::vector<std::string> told;
    const auto started = std::chrono::steady_clock::now();
    auto second = lock_config(t.path("a/.mcp.json"), std::chrono::milliseconds(300),
                              [&](const std::string& folder) { told.push_back(folder); });
    // Only the lower bound is checked, since an upper one would depend on how busy the machine is.
    // The steady clock is not moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
    ASSERT_FALSE(second);
    EXPECT_EQ(told, std::vector<std::string>{t.path("a/../shared")});
    // The 300 ms bound is shown in seconds, as 0.3 s.
    EXPECT_EQ(second.error().message(), "could not lock " + t.path("a/../shared") +
                                            ": another program has held its lock for 0.3 s (another `vorn agent add` "
                                            "or `vorn onboard` writing " +
                                            t.path("a/../shared/config.json") +
                                            "?); nothing was provisioned. Run again once it has finished.");
  }
  // Free again: taken at once, nobody told.
  bool waited = false;
  auto again =
      lock_config(t.path("a/.mcp.json"), std::chrono::milliseconds(300), [&](const std::string&) { waited = true; });
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(waited);
}

TEST(IsHomeDir, CanonicalPathsCompare) {
  TempDir t;
  fs::create_directories(t.dir / "home");
  fs::create_symlink(t.dir / "home", t.dir / "alias");
  EXPECT_TRUE(is_home_dir(t.path("alias"), t.path("home")));
  EXPECT_TRUE(is_home_dir(t.path("home/."), t.path("home")));
  // A folder below home is allowed, even one that does not exist yet.
  EXPECT_FALSE(is_home_dir(t.path("home/new"), t.path("home")));
  // Equal texts are not enough: a path that does not exist is not taken for the home folder.
  EXPECT_FALSE(is_home_dir(t.path("other"), t.path("other")));
  const std::string refusal = home_refusal_message("/home/u");
  EXPECT_TRUE(refusal.starts_with("refusing to write .mcp.json into your home directory (/home/u).\n\n"));
  // Pins the number of lines, so an added or dropped line shows up here.
  EXPECT_EQ(std::count(refusal.begin(), refusal.end(), '\n'), 13);
}

}  // namespace
}  // namespace vorn::cli::mcp_config
