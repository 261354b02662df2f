/*
 * Exercises load_pack and safe_resolve through real directories on disk, comparing whole error
 * messages so that both the kind of failure and the path it names are pinned. One test reads a
 * prepared fixture; the others build scratch packs and change them step by step, loading again
 * after each change. Steps therefore depend on what earlier ones left behind: a leftover default
 * file or a rewritten manifest decides which failure the next load meets first.
 */
#include "vorn-persona/src/pack.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "vorn-persona/src/test_pack.hpp"

namespace vorn::persona {
namespace {

namespace fs = std::filesystem;
using testing::ScratchPack;

// Names one persona and neither instructions nor an MCP config, so tests using it reach the
// default instructions.md and .mcp.json lookups.
const std::string kManifest = R"({"id":"p","name":"P","version":"1","personas":["a.md"]})";

// Folds success into the text "loaded", so a single string comparison covers both outcomes and an
// unexpected success shows up as a readable mismatch.
std::string load_error(const ScratchPack& pack) {
  const auto loaded = load_pack(pack.dir);
  if (loaded) return "loaded";
  return loaded.error().message();
}

TEST(LoadPack, LoadsTheFixturePackWithItsFilesAndMergedSettings) {
  const auto pack = load_pack(testing::fixture("full"));
  ASSERT_TRUE(pack) << pack.error().message();
  EXPECT_EQ(pack->manifest.id, "acme.review");
  ASSERT_EQ(pack->personas.size(), 2u);
  const auto& reviewer = pack->personas[0];
  EXPECT_EQ(reviewer.path, fs::canonical(testing::fixture("full/personas/reviewer.md")));
  EXPECT_EQ(reviewer.model, "gpt-5");
  EXPECT_EQ(reviewer.temperature, 1.0);
  EXPECT_EQ(reviewer.max_context_tokens, 200000u);
  EXPECT_FALSE(reviewer.thread_replies);
  EXPECT_TRUE(reviewer.broadcast_replies);
  EXPECT_EQ(reviewer.mcp_servers.size(), 2u);
  const auto& helper = pack->personas[1];
  // The body keeps its CRLF ending: prompts are compared byte for byte, not normalised.
  EXPECT_EQ(helper.prompt, "Short prompt.\r\n");
  EXPECT_TRUE(helper.subscribe.empty());
  EXPECT_EQ(helper.model, "anthropic:claude-sonnet");
  EXPECT_EQ(pack->instructions, "  Follow the house style.\n\n");
  EXPECT_TRUE(pack->mcp_config && pack->mcp_config->is_object());
  EXPECT_EQ(pack->skills_dir, fs::canonical(testing::fixture("full")) / "skills");
}

// Each step repairs the failure just checked and uncovers the next. The same missing gone.md is
// reported with no personas listed, hidden while a.md is missing or malformed, and reported again
// once a.md parses, which fixes the order as personas before instructions.
TEST(LoadPack, ReportsTheFirstFailureInStepOrder) {
  ScratchPack pack;
  EXPECT_EQ(load_error(pack), "manifest not found at " + pack.path(".plugin/plugin.json"));
  pack.manifest(R"({"id":"p","name":"P","version":" "})");
  EXPECT_EQ(load_error(pack), "failed to parse manifest: missing required field: version (empty)");
  pack.manifest(R"({"id":"p","name":"P","version":"1","personas":[],"pack_instructions":"gone.md"})");
  EXPECT_EQ(load_error(pack), "invalid file " + pack.path("gone.md") + ": pack_instructions file not found: gone.md");
  pack.manifest(R"({"id":"p","name":"P","version":"1","personas":["a.md"],"pack_instructions":"gone.md"})");
  EXPECT_EQ(load_error(pack), "persona file not found: " + pack.path("a.md"));
  pack.write("a.md", "---\nname: a\n---\n");
  EXPECT_EQ(load_error(pack), "invalid file " + pack.path("a.md") + ": missing required field: display_name");
  pack.persona("a.md", "a");
  EXPECT_EQ(load_error(pack), "invalid file " + pack.path("gone.md") + ": pack_instructions file not found: gone.md");
  pack.manifest(R"({"id":"p","name":"P","version":"1","personas":["a.md"],"mcp_config":"m.json"})");
  EXPECT_EQ(load_error(pack), "invalid file " + pack.path("m.json") + ": mcp_config file not found: m.json");
  // An array is enough here: the MCP config has to be valid JSON, but loading does not insist on
  // an object.
  pack.write("m.json", "[1, 2]");
  EXPECT_EQ(load_error(pack), "loaded");
  pack.write("m.json", "{oops");
  EXPECT_TRUE(load_error(pack).starts_with("failed to parse .mcp.json at " + pack.path("m.json") + ": syntax error"));
  // This manifest has no mcp_config key, so the broken .mcp.json written next is found by its
  // default name.
  pack.manifest(kManifest);
  pack.write(".mcp.json", "{");
  EXPECT_TRUE(load_error(pack).starts_with("failed to parse .mcp.json at " + pack.path(".mcp.json") + ": "));
  EXPECT_EQ(load_pack(pack.dir / "missing").error().message(),
            "failed to read " + pack.path("missing") + ": No such file or directory (os error 2)");
  // The broken .mcp.json is still in place, so a pack without personas has its default config read
  // all the same. The 29 characters compared are exactly the message's fixed prefix, before the
  // path.
  pack.manifest(R"({"id":"p","name":"P","version":"1","personas":[]})");
  EXPECT_EQ(load_error(pack).substr(0, 29), "failed to parse .mcp.json at ");
  // With the last default gone, absent optional parts must load as empty values rather than as
  // errors.
  fs::remove(pack.dir / ".mcp.json");
  const auto empty = load_pack(pack.dir);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->personas.empty());
  EXPECT_FALSE(empty->instructions);
  EXPECT_FALSE(empty->skills_dir);
}

TEST(LoadPack, KeepsEveryPathInsideThePack) {
  ScratchPack outside;
  outside.persona("secret.md", "secret");
  outside.write("passwd", "root:x:0:0\n");
  ScratchPack pack;
  pack.persona("a.md", "a");
  // This link leaves the pack, while sub/inner.md below links to a file within it. Only the first
  // may be refused, so links as such are allowed and it is their target that counts.
  fs::create_symlink(outside.path("secret.md"), pack.dir / "link.md");
  fs::create_directories(pack.dir / "sub");
  fs::create_symlink(pack.path("a.md"), pack.dir / "sub" / "inner.md");
  struct Case {
    std::string personas;
    std::string message;
  };
  const Case cases[] = {
      {R"(["../x.md"])", "path traversal rejected: ../x.md"},
      {R"(["sub/../../x.md"])", "path traversal rejected: sub/../../x.md"},
      {R"(["/etc/passwd"])", "path traversal rejected: /etc/passwd"},
      {R"(["link.md"])", "path escapes pack root: " + outside.path("secret.md")},
      {R"(["./sub/inner.md"])", "loaded"},
  };
  // The traversal cases name an x.md that the test never creates, yet they report traversal and
  // not a missing persona, so the path's form is judged before the lookup. For link.md the message
  // names the link's target, not the link.
  for (const auto& c : cases) {
    pack.manifest(R"({"id":"p","name":"P","version":"1","personas":)" + c.personas + "}");
    EXPECT_EQ(load_error(pack), c.message) << c.personas;
  }
  // The default files are contained too, not only the ones the manifest names.
  pack.manifest(kManifest);
  fs::create_symlink(outside.path("passwd"), pack.dir / "instructions.md");
  EXPECT_EQ(load_error(pack), "path escapes pack root: " + outside.path("passwd"));
  // Has to go before the next step: both links point at the same target and give the same message,
  // so a leftover instructions.md would satisfy the .mcp.json check without testing it.
  fs::remove(pack.dir / "instructions.md");
  fs::create_symlink(outside.path("passwd"), pack.dir / ".mcp.json");
  EXPECT_EQ(load_error(pack), "path escapes pack root: " + outside.path("passwd"));
  fs::remove(pack.dir / ".mcp.json");
  // So is the manifest's own folder.
  fs::rename(pack.dir / ".plugin", outside.dir / ".plugin");
  fs::create_symlink(outside.dir / ".plugin", pack.dir / ".plugin");
  EXPECT_EQ(load_error(pack), "path escapes pack root: " + outside.path(".plugin/plugin.json"));
}

TEST(LoadPack, ReadsRegularFilesOnlyAndNeverPastTheBound) {
  ScratchPack pack;
  pack.manifest(kManifest);
  const std::string head = "---\nname: a\ndisplay_name: A\ndescription: d\n---\n";
  // The head is 47 bytes, so 1310873 filler bytes bring the file to exactly 1310920, the largest
  // size accepted. The failure then has to come from the parser's body limit.
  pack.write("a.md", head + std::string(kMaxPackFileBytes - head.size(), 'x'));
  // Within the file bound, but the body is over its own limit.
  EXPECT_EQ(load_error(pack), "invalid file " + pack.path("a.md") + ": body exceeds 262144 bytes");
  // One byte more, and the size refusal replaces the body refusal: the file's size is checked
  // before its content is parsed.
  pack.write("a.md", head + std::string(kMaxPackFileBytes + 1 - head.size(), 'x'));
  EXPECT_EQ(load_error(pack), "invalid file " + pack.path("a.md") + ": file too large: 1310921 bytes (max 1310920)");
  fs::remove(pack.dir / "a.md");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened it
  // that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(pack.path("a.md").c_str(), 0600), 0);
  EXPECT_EQ(load_error(pack), "invalid file " + pack.path("a.md") + ": not a regular file");
  fs::remove(pack.dir / "a.md");
  pack.persona("a.md", "a");
  // Devices stand in for a default file: refused, not read for ever.
  fs::create_symlink("/dev/zero", pack.dir / "instructions.md");
  // The link resolves outside the pack, so containment answers before the kind of file is
  // considered.
  EXPECT_EQ(load_error(pack), "path escapes pack root: /dev/zero");
  fs::remove(pack.dir / "instructions.md");
  ASSERT_EQ(::mkfifo(pack.path("instructions.md").c_str(), 0600), 0);
  EXPECT_EQ(load_error(pack), "invalid file " + pack.path("instructions.md") + ": not a regular file");
  fs::remove(pack.dir / "instructions.md");
  // A directory is reported as a read failure with the system's error text, unlike the FIFO, which
  // is refused as not a regular file.
  fs::create_directories(pack.dir / "instructions.md");
  EXPECT_EQ(load_error(pack), "failed to read " + pack.path("instructions.md") + ": Is a directory (os error 21)");
  fs::remove(pack.dir / "instructions.md");
  // The byte E9 opens a three-byte UTF-8 sequence, and the text ends before the two bytes that
  // should follow.
  pack.write("instructions.md", "caf\xE9");
  EXPECT_EQ(load_error(pack),
            "failed to read " + pack.path("instructions.md") + ": stream did not contain valid UTF-8");
  fs::remove(pack.dir / "instructions.md");
  // The manifest is bounded as well.
  pack.manifest(kManifest + std::string(kMaxPackFileBytes, ' '));
  // Trailing spaces leave the JSON valid, so size alone can cause this failure: 55 bytes of
  // manifest plus 1310920 spaces make 1310975.
  EXPECT_EQ(load_error(pack), "failed to read " + pack.path(".plugin/plugin.json") + ": file too large: " +
                                  std::to_string(kManifest.size() + kMaxPackFileBytes) + " bytes (max 1310920)");
}

TEST(SafeResolve, JoinsMissingPathsAndCanonicalisesPresentOnes) {
  ScratchPack pack;
  pack.write("dir/f.md", "x");
  // A missing path is no error here; it comes back joined to the root, and reporting the absence
  // is left to the caller. These comparisons rely on pack.dir being canonical already.
  EXPECT_EQ(*safe_resolve(pack.dir, "missing/f.md"), pack.dir / "missing/f.md");
  EXPECT_EQ(*safe_resolve(pack.dir, "./dir/./f.md"), pack.dir / "dir/f.md");
  EXPECT_EQ(*safe_resolve(pack.dir, ""), pack.dir);
  // Links are followed wherever they stand on the path; a path without one
  // is canonical as joined, and one through a file does not exist.
  pack.write("outside/o.md", "x");
  fs::create_symlink(pack.dir / "dir", pack.dir / "linked-dir");
  // A relative target, resolved from the folder that holds the link, so dir/link.md leads to
  // dir/f.md.
  fs::create_symlink("f.md", pack.dir / "dir/link.md");
  fs::create_symlink(pack.dir / "outside", pack.dir / "dir/out");
  const struct {
    std::string relative;
    fs::path resolved;
  } cases[] = {
      {"dir/f.md", pack.dir / "dir/f.md"},
      {"dir//f.md", pack.dir / "dir/f.md"},
      {"dir/", pack.dir / "dir"},
      {"linked-dir/f.md", pack.dir / "dir/f.md"},
      {"dir/link.md", pack.dir / "dir/f.md"},
      {"linked-dir/link.md", pack.dir / "dir/f.md"},
      {"dir/out/o.md", pack.dir / "outside/o.md"},
      {"dir/f.md/x", pack.dir / "dir/f.md/x"},
      {"linked-dir/missing.md", pack.dir / "linked-dir/missing.md"},
  };
  // In the last case linked-dir stays in the result although it is a link: when the end of the
  // path is missing, the joined path is returned without resolving any part of it.
  for (const auto& c : cases) {
    auto resolved = safe_resolve(pack.dir, c.relative);
    ASSERT_TRUE(resolved) << c.relative << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, c.resolved) << c.relative;
  }
  fs::create_symlink(pack.dir.parent_path(), pack.dir / "up");
  // The path climbs to the parent and comes back by the pack's own folder name, so only where it
  // ends may decide, not where it passes.
  auto escaped = safe_resolve(pack.dir, "up/" + pack.dir.filename().string() + "/dir/f.md");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(*escaped, pack.dir / "dir/f.md") << "a link out and back in stays inside";
  auto out = safe_resolve(pack.dir, "up");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "path escapes pack root: " + pack.dir.parent_path().string());
  EXPECT_TRUE(is_within(pack.dir / "a", pack.dir));
  // The sibling's name is the pack's name plus an "x". A plain string prefix test would accept it,
  // so the comparison has to work on whole path components.
  EXPECT_FALSE(is_within(pack.dir.parent_path() / (pack.dir.filename().string() + "x"), pack.dir));
}

}  // namespace
}  // namespace vorn::persona
