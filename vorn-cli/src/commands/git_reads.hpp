#pragma once
// What `issues`, `patches` and `pr` share besides their status events: the
// repository arguments, and the `get` and `list` subcommands that read their
// events back, one by id or a repository's by author and label.

#include <cstdint>
#include <optional>
#include <string>

#include "vorn-cli/src/lib/group.hpp"

namespace vorn::cli::commands::git_reads {

// --repo-owner REPO_OWNER (64-char hex) and --repo-id REPO_ID (d-tag), both
// required.
platform::args::Arg repo_owner_arg();
platform::args::Arg repo_id_arg();

struct Get {
  std::string event;
};

struct List {
  std::string repo_owner;
  std::string repo_id;
  std::optional<std::string> author;
  std::optional<std::string> label;  // never set where `list` has no --label
  std::optional<std::uint32_t> limit;
};

// `get`, with its about text and the help of its event argument.
platform::args::Command get_command(std::string about, std::string event_help);
// `list`: the repository, --author with `author_help`, --label when `labels`,
// then --limit.
platform::args::Command list_command(std::string about, std::string author_help, bool labels);

[[nodiscard]] MatchResult<Get> get_from_matches(const platform::args::Matches& m);
[[nodiscard]] MatchResult<List> list_from_matches(const platform::args::Matches& m, bool labels);

// The event of `kind` with the id, or the repository's events of `kind`, on
// stdout as the relay gave them.
[[nodiscard]] CommandTask print_event(const VornClient& client, std::uint32_t kind, Get args);
[[nodiscard]] CommandTask print_events(const VornClient& client, std::uint32_t kind, List args);

}  // namespace vorn::cli::commands::git_reads
