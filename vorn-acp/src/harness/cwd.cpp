/*
 * Reads the process's working directory as absolute UTF-8 text, returning a CwdError on failure.
 */
#include "vorn-acp/src/harness/cwd.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::acp::harness {

vorn::Result<std::string, CwdError> current_working_directory() {
  // With an error_code, current_path reports a failed lookup, such as a deleted directory, here
  // instead of throwing a filesystem_error.
  std::error_code ec;
  const auto path = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(CwdError{"failed to resolve current working directory: " + ec.message()});
  if (!path.is_absolute()) {
    return std::unexpected(CwdError{"current working directory is not absolute: " + path.string()});
  }
  return platform::text::to_valid_utf8(path.string());
}

}  // namespace vorn::acp::harness
