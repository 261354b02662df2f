/*
 * Writes to the caller's two strings, which must outlive the object, or to the process's streams
 * when the pointers are null.
 */
#include "vorn-dev-mcp/src/lib/program_output.hpp"

namespace vorn::dev_mcp {

ProgramOutput ProgramOutput::standard() {
  // Output goes out in large blocks; a line-buffered terminal would cost a
  // write per line.
  static char buffer[1 << 16];
  static const bool once = std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer) == 0;
  (void)once;
  return ProgramOutput();
}

ProgramOutput ProgramOutput::captured(std::string& out, std::string& err) {
  ProgramOutput o;
  o.out_ = &out;
  o.err_ = &err;
  return o;
}

void ProgramOutput::out(std::string_view bytes) {
  if (out_ != nullptr) {
    out_->append(bytes);
  } else {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  }
}

void ProgramOutput::err(std::string_view bytes) {
  if (err_ != nullptr) {
    err_->append(bytes);
  } else {
    // Buffered output goes first, so an error message appears after the output written before it.
    std::fflush(stdout);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  }
}

// ferror() also catches an earlier failed write that this flush would not report.
bool ProgramOutput::flush() { return out_ != nullptr || (std::fflush(stdout) == 0 && !std::ferror(stdout)); }

}  // namespace vorn::dev_mcp
