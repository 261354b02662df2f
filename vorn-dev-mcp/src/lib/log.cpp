/*
 * Builds log records as single lines of text and hands each one to a sink or to standard error.
 * One process-wide state, guarded by a mutex, holds the minimum level, the sink and whether
 * logging is on. A record passes the level check first, so a dropped one costs no formatting, and
 * is then formatted and delivered under the same lock, which keeps records from different threads
 * in order.
 */
#include "vorn-dev-mcp/src/lib/log.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace vorn::dev_mcp::log {

namespace {

struct Logger {
  std::mutex lock;
  bool installed = false;
  Level min = Level::info;
  Sink sink;
};

// Built on first use, so logging works during static initialisation of other files too.
Logger& logger() {
  static Logger instance;
  return instance;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return " INFO";
    case Level::warn:
      return " WARN";
    case Level::error:
      return "ERROR";
  }
  return "";
}

std::string now_utc() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  // The remainder within the current second: 7.123456 s since the epoch leaves 123456.
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(micros));
  return buffer;
}

// A backslash alone does not force quotes: a\b is written bare, while an empty value becomes "" so
// that the field still shows a value.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value)
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) return true;
  return false;
}

void append_value(std::string& out, std::string_view value) {
  if (!needs_quotes(value)) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        // Line ends are escaped here, so a field value cannot break the one-line rule that
        // format_record keeps for the message.
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

}  // namespace

void install_logger(Level min) {
  Logger& l = logger();
  std::lock_guard guard(l.lock);
  l.installed = true;
  l.min = min;
}

void set_sink(Sink sink) {
  Logger& l = logger();
  std::lock_guard guard(l.lock);
  l.sink = std::move(sink);
}

std::string format_record(std::string_view timestamp, Level level, std::string_view target,
                          std::string_view message, std::initializer_list<Field> fields) {
  std::string line(timestamp);
  line += ' ';
  line += level_name(level);
  line += ' ';
  line += target;
  line += ": ";
  // A record is one line, whatever the message holds.
  for (char c : message) line += (c == '\n' || c == '\r') ? ' ' : c;
  for (const Field& f : fields) {
    line += ' ';
    line += f.name;
    line += '=';
    append_value(line, f.value);
  }
  line += '\n';
  return line;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  Logger& l = logger();
  std::lock_guard guard(l.lock);
  if (!l.installed || level < l.min) return;
  const std::string line = format_record(now_utc(), level, target, message, fields);
  // The sink runs with the lock held, and the mutex is not recursive: a sink must not log or call
  // set_sink itself.
  if (l.sink) {
    l.sink(line);
    return;
  }
  // One write per record keeps lines whole beside other writers of stderr.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // The rest of the record is dropped; callers are not told.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace vorn::dev_mcp::log
