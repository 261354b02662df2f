/*
 * Table-driven checks of the two steps that choose a personality: reducing a program name to its
 * stem, then looking that stem up. The second table is fed stems directly, so a mixed-case name
 * there falls through to the MCP server. No personality is started.
 */
#include "vorn-dev-mcp/src/multicall.hpp"

#include <gtest/gtest.h>

namespace vorn::dev_mcp {
namespace {

TEST(Multicall, ProgramStem) {
  struct Case {
    const char* program;
    const char* stem;
  };
  // Trailing slashes and a trailing "." are ignored, so "bin/vorn/." still gives vorn, while ".."
  // names no program and gives an empty stem.
  const Case cases[] = {
      {"vorn", "vorn"},
      {"/usr/local/bin/vorn", "vorn"},
      {"VORN", "vorn"},
      {"/opt/tools/RG", "rg"},
      {"rg.exe", "rg"},
      {"Tree.bin", "tree"},
      {"tree.", "tree"},
      {"a.b.c", "a.b"},
      {".rg", ".rg"},
      {".rg.x", ".rg"},
      {"/shim/git-sign-nostr", "git-sign-nostr"},
      {"bin/vorn/", "vorn"},
      {"bin/vorn/.", "vorn"},
      {"./vorn", "vorn"},
      {"", ""},
      {"/", ""},
      {".", ""},
      {"bin/..", ""},
      {"..", ""},
      {"/x/\xff\xfe", ""},
      {"Ärger", "Ärger"},  // only ASCII is folded
      {"vorn-dev-mcp", "vorn-dev-mcp"},
  };
  for (const Case& c : cases) EXPECT_EQ(program_stem(c.program), c.stem) << c.program;
}

TEST(Multicall, DispatchTable) {
  struct Case {
    const char* stem;
    Personality personality;
  };
  const Case cases[] = {
      {"rg", Personality::search},
      {"tree", Personality::tree},
      {"git-sign-nostr", Personality::git_sign},
      {"git-credential-nostr", Personality::git_credential},
      {"vorn", Personality::cli},
      {"", Personality::mcp_server},
      {".rg", Personality::mcp_server},
      {"vorn-dev-mcp", Personality::mcp_server},
      {"vorn2", Personality::mcp_server},
      {"Vorn", Personality::mcp_server},  // the table sees folded stems only
  };
  for (const Case& c : cases) EXPECT_EQ(personality_for(c.stem), c.personality) << c.stem;
  // The flag must agree with the personality in each row: cli needs the runtime, the four others
  // do not.
  for (const DispatchRow& row : kDispatchTable) EXPECT_EQ(row.synchronous, row.personality != Personality::cli);
}

}  // namespace
}  // namespace vorn::dev_mcp
