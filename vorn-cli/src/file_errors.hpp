#pragma once
// The texts of a failed replacement of a file the user's tools read (the
// MCP client files, the token cache, the codex key file), worded as a
// plain open, chmod and write of that file would be reported.

#include <string>

#include "platform/fs/fs.hpp"
#include "vorn-cli/src/error.hpp"

namespace vorn::cli {

// "could not open {}: {}" (the file may not be written, is no regular
// file, or no new file can be made in its folder, which is then named),
// "could not secure {}: {}", "could not write {}: {}"; category error.
CliError write_failure(const std::string& path, const platform::fs::WriteError& error);

}  // namespace vorn::cli
