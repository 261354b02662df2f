#pragma once
// The sidecar's command line: one option, deadline-secs, written with one or
// two leading dashes and its value after "=" or as the next argument.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::modal_sidecar {

inline constexpr std::uint64_t kDefaultDeadlineSecs = 600;

// The run ends here instead: what to print on standard error and the status.
struct CommandLineExit {
  int status = 2;
  std::string text;
};

std::string usage_text();

// `args` without the program name. Help (-h, -help, --help) ends with status
// 0 and the usage; a malformed line with status 2, the reason and the usage.
// The first argument that is not an option ends the options; it and the
// rest are ignored.
[[nodiscard]] vorn::Result<std::uint64_t, CommandLineExit> parse_command_line(const std::vector<std::string>& args);

}  // namespace vorn::modal_sidecar
