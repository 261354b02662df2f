#include "platform/log/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "platform/held/registry.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::log {

namespace {

std::string_view ascii_trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return s;
}

// nullopt inside: "off"; outer nullopt: not a level word.
std::optional<std::optional<Level>> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, Level> kWords[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
      {"warn", Level::warn},   {"error", Level::error},
  };
  for (const auto& [name, level] : kWords) {
    if (text::ascii::iequals(word, name)) return std::optional<Level>(level);
  }
  if (text::ascii::iequals(word, "off")) return std::optional<Level>();
  return std::nullopt;
}

bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// A text field is written bare when that cannot be misread, else in the
// quoted form.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  while (!value.empty()) {
    const auto d = text::decode_utf8(value);
    if (!d.valid || !text::is_printable(d.value)) return true;
    if (d.value == ' ' || d.value == '"' || d.value == '\\' || d.value == '=') return true;
    value.remove_prefix(d.length);
  }
  return false;
}

// Keeps a record on one line: control characters in a message (which may
// carry outside text) are written as escapes.
void append_message(std::string& out, std::string_view message) {
  const std::string valid = text::to_valid_utf8(message);
  for (const char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c != 0x7f) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u{";
        if (c >= 0x10) out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
        out.push_back('}');
      }
    }
  }
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
  }
  return spdlog::level::info;
}

}  // namespace

struct Capture::State {
  Level min = Level::trace;
  std::vector<Record> records;
};

namespace {

// Process-wide logging state. Installed filters and loggers are kept for
// the life of the process so that a record being written on another thread
// never sees one freed under it.
struct Global {
  std::mutex mu;
  std::vector<std::unique_ptr<Filter>> filters;
  std::vector<std::shared_ptr<spdlog::logger>> loggers;
  std::vector<std::shared_ptr<Capture::State>> captures;
  std::atomic<const Filter*> filter{nullptr};
  std::atomic<spdlog::logger*> logger{nullptr};
  std::atomic<int> capture_count{0};
};

Global& global() {
  static Global* g = new Global;  // never destroyed: threads may log during exit
  return *g;
}

void install_filter(Global& g, Filter filter) {
  auto owned = std::make_unique<Filter>(std::move(filter));
  std::lock_guard lock(g.mu);
  g.filter.store(owned.get(), std::memory_order_release);
  g.filters.push_back(std::move(owned));
}

// A record's message and field values are cut to this many bytes: they
// quote peers (a relay's NOTICE, an HTTP error body, an agent's output),
// and a peer must not be able to fill the log with one line.
constexpr std::size_t kMaxLoggedTextBytes = 4096;

// `s`, or its head marked as cut (kept in `storage`).
std::string_view cut_to_bound(std::string_view s, std::string& storage) {
  if (s.size() <= kMaxLoggedTextBytes) return s;
  storage = text::truncate_bytes(s, kMaxLoggedTextBytes);
  storage += "\xE2\x80\xA6 [cut: " + std::to_string(s.size()) + " bytes in all]";
  return storage;
}

std::string render_body(Level level, std::string_view target, std::string_view message, Fields fields) {
  std::string line;
  line.reserve(32 + target.size() + message.size() + 24 * fields.size());
  const auto name = level_name(level);
  line.append(5 - name.size(), ' ');
  line += name;
  line += ' ';
  line += target;
  line += ": ";
  append_message(line, message);
  for (const Field& f : fields) {
    line += ' ';
    line += f.name();
    line += '=';
    std::string storage;
    const std::string_view value = cut_to_bound(f.value(), storage);
    if (f.is_text() && needs_quotes(value)) {
      line += text::quoted(value);
    } else {
      line += value;
    }
  }
  return line;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "INFO";
}

Field::Field(std::string_view name, double value) : name_(name) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  owned_.assign(buf, ec == std::errc() ? end : buf);
  text_ = owned_;
}

Field Field::redacted(std::string_view name) {
  Field f;
  f.name_ = name;
  f.text_ = "[redacted]";
  return f;
}

Field::Field(const Field& other) : name_(other.name_), text_(other.text_), owned_(other.owned_), quote_(other.quote_) {
  if (!owned_.empty()) text_ = owned_;
}

vorn::Result<Filter, Filter::ParseError> Filter::parse(std::string_view directives) {
  Filter filter;
  std::string_view rest = directives;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = ascii_trim(rest.substr(0, comma));
    if (!piece.empty()) {
      if (piece.find_first_of("[]{}\"") != std::string_view::npos) {
        return std::unexpected(ParseError{"unsupported log directive: " + text::quoted(piece)});
      }
      Directive d;
      if (const auto eq = piece.find('='); eq != std::string_view::npos) {
        const auto target = ascii_trim(piece.substr(0, eq));
        const auto word = ascii_trim(piece.substr(eq + 1));
        const auto level = parse_level(word);
        if (target.empty() || target.find_first_of(" \t") != std::string_view::npos || !level) {
          return std::unexpected(ParseError{"invalid log directive: " + text::quoted(piece)});
        }
        d.target = std::string(target);
        d.max = *level;
      } else if (const auto level = parse_level(piece)) {
        d.max = *level;
      } else {
        if (piece.find_first_of(" \t") != std::string_view::npos) {
          return std::unexpected(ParseError{"invalid log directive: " + text::quoted(piece)});
        }
        d.target = std::string(piece);
        d.max = Level::trace;
      }
      // A later directive for the same target replaces the earlier one.
      std::erase_if(filter.directives_, [&](const Directive& o) { return o.target == d.target; });
      filter.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::ranges::stable_sort(filter.directives_,
                           [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const Directive& d : directives_) {
    if (d.target.empty() || covers(d.target, target)) return d.max && level >= *d.max;
  }
  return false;
}

void init(const InitOptions& options) {
  Global& g = global();
  std::optional<Filter> filter;
  if (const char* value = options.filter_variable.empty() ? nullptr : std::getenv(options.filter_variable.c_str());
      value != nullptr && *value != '\0') {
    if (auto parsed = Filter::parse(value)) filter = std::move(*parsed);
  }
  if (!filter) {
    auto fallback = Filter::parse(options.default_filter);
    filter = fallback ? std::move(*fallback) : Filter();
  }

  spdlog::sink_ptr sink;
  if (options.output == Output::standard_error) {
    sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  } else {
    sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  }
  auto logger = std::make_shared<spdlog::logger>("vorn", std::move(sink));
  logger->set_formatter(
      std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %v", spdlog::pattern_time_type::utc, "\n"));
  logger->set_level(spdlog::level::trace);  // the directive filter decides
  logger->flush_on(spdlog::level::trace);   // a line is visible as soon as it is logged
  logger->set_error_handler([](const std::string&) {});

  install_filter(g, std::move(*filter));
  std::lock_guard lock(g.mu);
  g.logger.store(logger.get(), std::memory_order_release);
  g.loggers.push_back(std::move(logger));
}

void set_filter(Filter filter) { install_filter(global(), std::move(filter)); }

bool enabled(Level level, std::string_view target) {
  Global& g = global();
  if (g.capture_count.load(std::memory_order_acquire) > 0) return true;
  const Filter* f = g.filter.load(std::memory_order_acquire);
  return f != nullptr && g.logger.load(std::memory_order_acquire) != nullptr && f->enabled(level, target);
}

namespace {

// Records found clean lately, for the finder they were judged by: a flood
// of one warning (a queue dropping its oldest event, say) repeats the same
// record thousands of times, and each search for a held secret in it would
// give the same answer until a secret is added, which makes a new finder.
// Per thread, so no lock; only clean records are kept, so no secret is.
class CleanRecords {
 public:
  bool holds_secret(const std::string& body) {
    std::shared_ptr<const held::Finder> finder = held::held_finder();
    if (finder != finder_) {
      finder_ = std::move(finder);
      for (std::string& kept : kept_) kept.clear();
    }
    if (!body.empty() && std::ranges::find(kept_, body) != kept_.end()) return false;
    if (finder_->find(body).has_value()) return true;
    kept_[next_] = body;
    next_ = (next_ + 1) % kept_.size();
    return false;
  }

 private:
  std::shared_ptr<const held::Finder> finder_;
  std::array<std::string, 8> kept_;
  std::size_t next_ = 0;
};

}  // namespace

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
  Global& g = global();
  spdlog::logger* logger = g.logger.load(std::memory_order_acquire);
  const Filter* f = g.filter.load(std::memory_order_acquire);
  const bool write = logger != nullptr && f != nullptr && f->enabled(level, target);
  const bool capture = g.capture_count.load(std::memory_order_acquire) > 0;
  if (!write && !capture) return;

  std::string message_storage;
  message = cut_to_bound(message, message_storage);
  std::string body = render_body(level, target, message, fields);
  // A record that holds a secret the process holds, in any form, is
  // withheld whole: a part of it could still spell the secret.
  std::string withheld;
  thread_local CleanRecords clean;
  if (clean.holds_secret(body)) {
    withheld = "[withheld: " + held::size_text(body.size()) + " that held a secret]";
    message = withheld;
    fields = {};
    body = render_body(level, target, message, fields);
  }
  if (write) {
    try {
      logger->log(to_spdlog(level), spdlog::string_view_t(body.data(), body.size()));
    } catch (...) {
      // A log line that cannot be written is lost; the program goes on.
    }
  }
  if (capture) {
    std::lock_guard lock(g.mu);
    for (const auto& state : g.captures) {
      if (level < state->min) continue;
      Record r;
      r.level = level;
      r.target = std::string(target);
      r.message = std::string(message);
      for (const Field& field : fields) {
        std::string storage;
        r.fields.emplace_back(field.name(), cut_to_bound(field.value(), storage));
      }
      r.line = body;
      state->records.push_back(std::move(r));
    }
  }
}

std::optional<std::string> Record::field(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Capture::Capture(Level min) : state_(std::make_shared<State>()) {
  state_->min = min;
  Global& g = global();
  std::lock_guard lock(g.mu);
  g.captures.push_back(state_);
  g.capture_count.fetch_add(1, std::memory_order_release);
}

Capture::~Capture() {
  Global& g = global();
  std::lock_guard lock(g.mu);
  std::erase(g.captures, state_);
  g.capture_count.fetch_sub(1, std::memory_order_release);
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(global().mu);
  return state_->records;
}

std::vector<Record> Capture::find(std::string_view message) const {
  std::vector<Record> out;
  std::lock_guard lock(global().mu);
  for (const Record& r : state_->records) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}

std::string Capture::text() const {
  std::string out;
  std::lock_guard lock(global().mu);
  for (const Record& r : state_->records) {
    out += r.line;
    out += '\n';
  }
  return out;
}

void Capture::clear() {
  std::lock_guard lock(global().mu);
  state_->records.clear();
}

}  // namespace vorn::platform::log
