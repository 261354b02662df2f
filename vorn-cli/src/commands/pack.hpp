#pragma once
// The `pack` group: persona packs on the local disk. `validate` prints the
// validator's findings, `inspect` the pack's metadata and each persona's
// effective configuration. Plain text whatever the output format; no relay.

#include <string>
#include <variant>

#include "vorn-cli/src/lib/command.hpp"

namespace vorn::persona {
struct ResolvedPack;
}

namespace vorn::cli::commands::pack {

struct Validate {
  std::string path;
};
struct Inspect {
  std::string path;
};
using PackCmd = std::variant<Validate, Inspect>;

[[gnu::cold]] platform::args::Command command();
[[nodiscard]] MatchResult<PackCmd> from_matches(const platform::args::Matches& matches);
[[nodiscard]] CommandResult dispatch(PackCmd cmd);

[[nodiscard]] CommandResult cmd_validate(const std::string& path);
[[nodiscard]] CommandResult cmd_inspect(const std::string& path);

// What `inspect` prints for a resolved pack.
std::string inspect_text(const persona::ResolvedPack& pack);

}  // namespace vorn::cli::commands::pack
