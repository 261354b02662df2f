/*
 * Runs outline() on scratch directory trees and checks status, output and error text exactly. The
 * fixture captures both streams in strings, so no process is started. The tests cover the normal
 * outline, the depth cap, refused arguments, and the two limits that end in a truncation notice.
 * Relative roots such as "src/nested" rely on the scratch directory being the working directory.
 */
#include "vorn-dev-mcp/src/tree/tree.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "vorn-dev-mcp/src/lib/scratch_dir.hpp"

namespace vorn::dev_mcp::tree {
namespace {

namespace fs = std::filesystem;

class Tree : public ScratchDirTest {
 protected:
  static std::string lines(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "line\n";
    return s;
  }
  struct Outcome {
    int status;
    std::string out, err;
  };
  // The captured output writes into o's strings, so o is declared first and outlives it.
  Outcome tree(const std::vector<std::string>& args) {
    Outcome o;
    ProgramOutput output = ProgramOutput::captured(o.out, o.err);
    o.status = outline(args, output);
    return o;
  }
};

TEST_F(Tree, Outline) {
  file("README.md", lines(20));
  file("src/lib.rs", lines(60));
  file("src/main.rs", lines(40));
  file("src/nested/empty.txt", "");
  file("src/nested/nolf.txt", "a\nb");
  // 20 << 20 is 20 MiB, twice kMaxCountedFile, so the file is listed with a count of 0.
  file("big.bin", std::string(20 << 20, 'x'));
  file(".hidden/x", "x\n");
  file("ignored.log", "x\n");
  file("Zeta.txt", "z\n");
  file(".gitignore", "*.log\n");
  // Neither link appears in the expected text, and the totals do not count their targets a second
  // time.
  fs::create_symlink(root_ / "src", root_ / "link-to-src");
  fs::create_symlink(root_ / "README.md", root_ / "link-to-readme");

  // The totals add up from below: nested is 0 + 2 = 2, src is 60 + 40 + 2 = 102, and the root is
  // 20 + 1 + 0 + 102 = 123. Zeta.txt comes before big.bin because capitals sort first by byte
  // value.
  const Outcome all = tree({});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.out,
            "./  [123]\n"
            "README.md  [20]\n"
            "Zeta.txt  [1]\n"
            "big.bin  [0]\n"
            "src/  [102]\n"
            "  lib.rs  [60]\n"
            "  main.rs  [40]\n"
            "  nested/  [2]\n"
            "    empty.txt  [0]\n"
            "    nolf.txt  [2]\n");

  // At the depth limit a directory shows no total and nothing below it;
  // the root's total counts only what was seen.
  EXPECT_EQ(tree({"-d", "1", "."}).out, "./  [21]\nREADME.md  [20]\nZeta.txt  [1]\nbig.bin  [0]\nsrc/\n");
  EXPECT_EQ(tree({"--depth", "0"}).out, "./  [0]\n");
  // The root's own name is shown; "--" takes the next argument as the path.
  EXPECT_EQ(tree({"--", "src/nested", "ignored"}).out, "nested/  [2]\nempty.txt  [0]\nnolf.txt  [2]\n");
  EXPECT_EQ(tree({root_.string() + "/src/nested/"}).out, "nested/  [2]\nempty.txt  [0]\nnolf.txt  [2]\n");
}

TEST_F(Tree, DepthCap) {
  std::string deep = "d1";
  // Builds 55 nested directories, five more than the cap. The 51 lines expected below are the root
  // and d1 to d50; f.txt lies too deep to be seen.
  for (int i = 2; i <= 55; ++i) deep += "/d" + std::to_string(i);
  file(deep + "/f.txt", "x\n");
  const Outcome capped = tree({"-d", "80"});
  EXPECT_EQ(capped.out, tree({"-d", "50"}).out);
  EXPECT_EQ(std::count(capped.out.begin(), capped.out.end(), '\n'), 51);
  EXPECT_EQ(capped.out, tree({}).out);
}

TEST_F(Tree, UsageErrors) {
  file("file.txt", "x\n");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The value after -d is taken whatever it looks like, so "-1" is a bad depth and not an unknown
  // flag. Two paths are refused during parsing, before it matters that neither exists.
  const Case cases[] = {
      {{"-d"}, "missing value for --depth"},
      {{"-d", "-1"}, "bad depth: -1"},
      {{"--depth", "x"}, "bad depth: x"},
      {{"-d", "+"}, "bad depth: +"},
      {{"-d", ""}, "bad depth: "},
      {{"-d", "99999999999999999999999"}, "bad depth: 99999999999999999999999"},
      {{"-x"}, "unknown flag: -x"},
      {{"-"}, "unknown flag: -"},
      {{"a", "b"}, "multiple paths not supported"},
      {{"a", "--", "b"}, "multiple paths not supported"},
      {{"--", "-d"}, "not a directory: -d"},
      {{"missing"}, "not a directory: missing"},
      {{"file.txt"}, "not a directory: file.txt"},
      {{""}, "not a directory: "},
  };
  for (const Case& c : cases) {
    const Outcome o = tree(c.args);
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_EQ(o.out, "") << c.message;
    EXPECT_EQ(o.err, "tree: " + c.message + "\n");
  }
  EXPECT_EQ(tree({"-d", "+2", "."}).status, 0);
}

TEST_F(Tree, Truncation) {
  for (int i = 0; i < 5000; ++i) {
    char name[32];
    // Four padded digits make name order equal number order, which puts f1998 at place 1999, the
    // last one listed.
    std::snprintf(name, sizeof name, "many/f%04d", i);
    file(name, "x\n");
  }
  const Outcome o = tree({"many"});
  EXPECT_EQ(o.status, 0);
  // The root line, 1999 entries, and the notice.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 2001);
  EXPECT_TRUE(o.out.starts_with("many/  [1999]\nf0000  [1]\n")) << o.out.substr(0, 40);
  EXPECT_TRUE(o.out.ends_with("f1998  [1]\n[truncated]\n"));

  // Long names reach the byte limit first.
  for (int i = 0; i < 300; ++i) file("wide/" + std::string(200, 'n') + std::to_string(1000 + i), "");
  // 243 lines take 51030 bytes; one more would make 51240, above the limit of 51200. The count
  // expected below adds the root line and the notice.
  const Outcome w = tree({"wide"});
  // Each line: 204 name bytes, "  [0]" and a line feed = 210 bytes.
  EXPECT_EQ(std::count(w.out.begin(), w.out.end(), '\n'), 1 + 243 + 1);
  EXPECT_TRUE(w.out.ends_with("[0]\n[truncated]\n"));
}

}  // namespace
}  // namespace vorn::dev_mcp::tree
