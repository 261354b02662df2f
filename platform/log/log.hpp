#pragma once
// Structured logging: one line per record, a message and named fields,
// filtered by a list of directives such as "vorn_acp=info,acp::wire=debug".
//
// This header is deliberately light (no spdlog, no fmt); records are laid
// out and written in log.cpp. Until `init` runs, records go only to test
// captures.
//
//   log::warn(kTarget, "heartbeat interval exceeds 24h — capping at 86400s",
//             {{"interval", given}});
//
// Secrets: a field takes only texts, numbers and flags, never a key object.
// Name a secret with `Field::redacted` when its presence matters; never
// pass its text.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::log {

enum class Level : std::uint8_t { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// One named value of a record. The value is rendered when the field is
// made; a field lives only for the call it is passed to.
class Field {
 public:
  Field(std::string_view name, std::string_view value) : name_(name), text_(value), quote_(true) {}
  Field(std::string_view name, const std::string& value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, const char* value) : Field(name, std::string_view(value)) {}
  Field(std::string_view name, bool value) : name_(name), text_(value ? "true" : "false") {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  Field(std::string_view name, T value) : name_(name) {
    if constexpr (std::is_signed_v<T>) {
      owned_ = std::to_string(static_cast<long long>(value));
    } else {
      owned_ = std::to_string(static_cast<unsigned long long>(value));
    }
    text_ = owned_;
  }
  Field(std::string_view name, double value);

  // A field whose value is withheld: "name=[redacted]".
  static Field redacted(std::string_view name);

  Field(const Field& other);
  Field& operator=(const Field&) = delete;

  std::string_view name() const { return name_; }
  std::string_view value() const { return text_; }
  // Texts are quoted in the line when they would otherwise be ambiguous.
  bool is_text() const { return quote_; }

 private:
  Field() = default;
  std::string_view name_;
  std::string_view text_;
  std::string owned_;
  bool quote_ = false;
};

using Fields = std::initializer_list<Field>;

// A parsed directive list. Each directive is "target=level", "target" (every
// level) or "level" (the default for records no target directive names).
// Level words: trace, debug, info, warn, error, off (any letter case). A
// directive's target covers a record's target when it equals it or is a
// leading run of its "::"-separated segments ("vorn_acp" covers
// "vorn_acp::relay" but not "vorn_acpx"); the longest covering target
// decides. A record that no directive covers is dropped.
class Filter {
 public:
  struct ParseError {
    std::string text;
    const std::string& message() const { return text; }
  };

  [[nodiscard]] static vorn::Result<Filter, ParseError> parse(std::string_view directives);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;        // empty: the default
    std::optional<Level> max;  // nullopt: off
  };
  std::vector<Directive> directives_;  // longest target first
};

enum class Output { standard_output, standard_error };

struct InitOptions {
  // The environment variable holding the directives; empty: none, the
  // default filter alone decides.
  std::string filter_variable;
  // Used when the variable is unset, empty or cannot be parsed.
  std::string default_filter;
  Output output = Output::standard_output;
};

// Installs the process logger. Call once, early in `main`; later calls
// replace the filter and output.
void init(const InitOptions& options);
// Replaces the filter of an installed logger (tests, tools).
void set_filter(Filter filter);

// True when a record of this level and target would be written or captured;
// lets a caller skip building an expensive message.
bool enabled(Level level, std::string_view target);

void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::trace, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::debug, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::info, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::warn, target, message, fields);
}
inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  emit(Level::error, target, message, fields);
}

// A record as a capture sees it.
struct Record {
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;  // values unquoted
  // The line as written, without the leading time stamp.
  std::string line;

  std::optional<std::string> field(std::string_view name) const;
};

// For tests: while a Capture lives, every record of at least `min` level is
// copied into it, whatever the process filter says and whether or not a
// logger is installed. Captures may nest; each sees every record.
class Capture {
 public:
  explicit Capture(Level min = Level::trace);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // The records whose message equals `message`.
  std::vector<Record> find(std::string_view message) const;
  // Every captured line joined with line feeds.
  std::string text() const;
  void clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vorn::platform::log
