#pragma once
// Checking a pack more thoroughly than loading does, collecting every
// finding: errors that make it unusable, warnings about keys nothing reads
// and skills whose declared name differs from their folder.

#include <filesystem>
#include <string>
#include <vector>

namespace vorn::persona {

enum class Severity { Error, Warning };

struct ValidationIssue {
  Severity severity;
  std::string message;
};

struct ValidationReport {
  std::vector<ValidationIssue> issues;  // in the order found
  bool has_errors() const;
  bool has_warnings() const;
};

// Never fails: every problem is an issue.
ValidationReport validate_pack(const std::filesystem::path& dir);

}  // namespace vorn::persona
