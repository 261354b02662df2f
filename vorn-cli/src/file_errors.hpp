#pragma once
// The texts of a failed replacement of a file the user's tools read (the
// MCP client files, the token cache, the codex key file), worded as a
// plain open, chmod and write of that file would be reported.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs/fs.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli {

// "could not open {}: {}" (the file may not be written, is no regular
// file, or no new file can be made in its folder, which is then named),
// "could not secure {}: {}", "could not write {}: {}"; category error.
CliError write_failure(const std::string& path, const platform::fs::WriteError& error);

// A file of the user's read whole, the one reader of onboarding's files:
// nullopt only when nothing is there (ENOENT, a dangling link included).
// Any other failure, an I/O error among them, is "could not read {}: {}"
// and never taken for absence, so nothing is overwritten on its strength.
Result<std::optional<std::string>> read_user_file(const std::string& path, std::uint64_t limit,
                                                  platform::fs::Links links = platform::fs::Links::follow);

// Whether anything is at `path` (with Links::refuse, a link itself, dangling
// or not): false only when nothing is there (ENOENT). Any other failure to
// look, an I/O error among them, is "could not read {}: {}", as a read of
// the file would be reported, and never taken for absence.
Result<bool> user_file_exists(const std::string& path, platform::fs::Links links = platform::fs::Links::follow);

}  // namespace vorn::cli
