#pragma once
// The harness's working directory: the "cwd" of every session it opens and
// the base of the skills directory.

#include <string>

#include "platform/result/result.hpp"

namespace vorn::acp::harness {

struct CwdError {
  std::string text;
  const std::string& message() const { return text; }
};

// As text (bytes that are not UTF-8 replaced); fails when the directory
// cannot be read or is not absolute.
[[nodiscard]] vorn::Result<std::string, CwdError> current_working_directory();

}  // namespace vorn::acp::harness
