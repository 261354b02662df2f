#pragma once
// The MCP server's log: one full-format record per line on standard error
// (UTC timestamp, level, target, message, then name=value fields), no
// colours. Nothing is written until `install_logger` has run, so the other
// personalities stay silent.

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace vorn::dev_mcp::log {

enum class Level { trace, debug, info, warn, error };

struct Field {
  std::string_view name;
  std::string value;
};

// Records below `min` are dropped. Installed once, before any task starts.
void install_logger(Level min);

// Where records go instead of standard error (tests); empty restores it.
using Sink = std::function<void(const std::string& line)>;
void set_sink(Sink sink);

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// "2025-03-04T05:06:07.123456Z  WARN vorn_dev_mcp::server: text a=1 b=\"x y\""
std::string format_record(std::string_view timestamp, Level level, std::string_view target,
                          std::string_view message, std::initializer_list<Field> fields);

}  // namespace vorn::dev_mcp::log
