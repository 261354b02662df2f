#pragma once
// The multi-call entry of vorn-dev-mcp: the personality is chosen by the
// name the program was started under (the shim directory holds links named
// vorn, rg, tree, git-sign-nostr and git-credential-nostr to this program).

#include <array>
#include <string>
#include <string_view>

#include "platform/result/result.hpp"

namespace vorn::dev_mcp {

enum class Personality {
  search,          // rg
  tree,            // tree
  git_sign,        // git-sign-nostr
  git_credential,  // git-credential-nostr
  cli,             // vorn, the relay command-line client
  mcp_server,      // every other name
};

struct DispatchRow {
  std::string_view stem;
  Personality personality;
  // Runs without an asynchronous runtime, TLS set-up or logger.
  bool synchronous;
};

// Compared byte for byte with the folded stem; no match means the MCP server.
inline constexpr std::array<DispatchRow, 5> kDispatchTable{{
    {"rg", Personality::search, true},
    {"tree", Personality::tree, true},
    {"git-sign-nostr", Personality::git_sign, true},
    {"git-credential-nostr", Personality::git_credential, true},
    {"vorn", Personality::cli, false},
}};

// The final path component of `program` without its last extension
// (rg.exe gives rg, .rg stays .rg), folded to lower case in ASCII only.
// Empty when there is no final component or it is not valid UTF-8.
std::string program_stem(std::string_view program);

Personality personality_for(std::string_view stem);

// What `main` prints after "Error: " before it exits with status 1.
struct EntryError {
  std::string text;
  const std::string& message() const { return text; }
};

// The whole process: derives the stem from argv[0] and hands over to the
// chosen personality. The command-line client ends the process itself with
// its own status.
[[nodiscard]] vorn::Result<void, EntryError> run(int argc, char** argv);

}  // namespace vorn::dev_mcp
