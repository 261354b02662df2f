#pragma once
// Private to the git builder sources.

#include <string>
#include <string_view>

#include "vorn-sdk/builders/common.hpp"

namespace vorn::sdk::builders::detail {

// The title of an issue or a pull request: 1 to 256 bytes.
[[nodiscard]] inline Result<void> check_subject(std::string_view subject) {
  if (subject.empty()) return std::unexpected(SdkError::invalid_input("subject must not be empty"));
  if (subject.size() > 256)
    return std::unexpected(
        SdkError::invalid_input("subject exceeds 256 characters (got " + std::to_string(subject.size()) + ")"));
  return {};
}

}  // namespace vorn::sdk::builders::detail
