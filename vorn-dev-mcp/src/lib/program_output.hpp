#pragma once
// Where the rg and tree programs write: the process's standard output and
// error, or strings when a test runs them in-process.

#include <cstdio>
#include <string>
#include <string_view>

namespace vorn::dev_mcp {

class ProgramOutput {
 public:
  // Standard output (fully buffered) and standard error.
  static ProgramOutput standard();
  // Appends to the two strings instead.
  static ProgramOutput captured(std::string& out, std::string& err);

  void out(std::string_view bytes);
  void err(std::string_view bytes);
  // Flushes standard output; false when it could not be written.
  bool flush();

 private:
  std::string* out_ = nullptr;
  std::string* err_ = nullptr;
};

}  // namespace vorn::dev_mcp
