/*
 * Reads JSON into a tree that keeps the source text of scalars and keys, and writes it back with
 * that text unchanged. parse_preserving() first has parse() check the syntax, on a copy if some
 * number is too large for a double; RawParser then walks the original text and relies on that
 * check instead of repeating it. Members sit in a vector, so they keep source order until
 * sort_keys() is called, and lookups scan them one by one.
 */
#include "platform/json/preserve.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/invariant/invariant.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::json {

// The text is written out verbatim by dump(), so it must already be one valid JSON token; a string
// needs its quotes and escapes.
RawValue RawValue::scalar(std::string text) {
  RawValue v;
  v.text_ = std::move(text);
  return v;
}

RawValue RawValue::array() {
  RawValue v;
  v.kind_ = Kind::array;
  v.text_.clear();
  return v;
}

RawValue RawValue::object() {
  RawValue v;
  v.kind_ = Kind::object;
  v.text_.clear();
  return v;
}

// Scalars get the text dump() gives them, so the number spelling of an earlier source is not
// recovered here.
RawValue RawValue::from(const Json& value) {
  if (value.is_object()) {
    RawValue out = object();
    for (const auto& [key, member] : value.items()) out.set(key, from(member));
    return out;
  }
  if (value.is_array()) {
    RawValue out = array();
    for (const auto& item : value) out.items_.push_back(from(item));
    return out;
  }
  return scalar(dump(value));
}

RawValue* RawValue::find(std::string_view key) {
  for (auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

const RawValue* RawValue::find(std::string_view key) const {
  for (const auto& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Returns true when a member was replaced, which keeps its position and key spelling, and false
// when a new one was appended at the end.
bool RawValue::set(std::string_view key, RawValue value) {
  if (RawValue* existing = find(key)) {
    *existing = std::move(value);
    return true;
  }
  // The key is stored twice: plain for lookups, and as a quoted, escaped token for output. A key
  // a"b has the token "a\"b".
  members_.push_back(Member{std::string(key), dump(Json(std::string(key))), std::move(value)});
  return false;
}

void RawValue::sort_keys() {
  // Names are unique (parse refuses duplicates, set() replaces), so any
  // sort gives the one order.
  std::sort(members_.begin(), members_.end(), [](const Member& a, const Member& b) { return a.key < b.key; });
  // Array items keep their order; only the objects inside them are sorted.
  for (auto& m : members_) m.value.sort_keys();
  for (auto& item : items_) item.sort_keys();
}

// Walks text that parse() has already accepted, so it only has to find
// where each token ends.
class RawParser {
 public:
  explicit RawParser(std::string_view text) : text_(text) {}

  // Leaves at_ just past the value without skipping the space after it, so callers skip space
  // before they look for a comma or a closing bracket.
  RawValue value() {
    skip_space();
    const char c = text_[at_];
    if (c == '{') return object();
    if (c == '[') return array();
    // The slice is kept as written: in [1.50, 2] the first item's text is 1.50, not 1.5.
    const std::size_t start = at_;
    if (c == '"') {
      skip_string();
    } else {
      while (at_ < text_.size() && !is_delimiter(text_[at_])) ++at_;
    }
    return RawValue::scalar(std::string(text_.substr(start, at_ - start)));
  }

 private:
  static bool is_delimiter(char c) {
    return c == ',' || c == ']' || c == '}' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  void skip_space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  void skip_string() {
    ++at_;  // the opening quote
    while (text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
  }

  RawValue object() {
    RawValue out = RawValue::object();
    ++at_;
    skip_space();
    if (text_[at_] == '}') {
      ++at_;
      return out;
    }
    while (true) {
      skip_space();
      const std::size_t start = at_;
      skip_string();
      std::string key_text(text_.substr(start, at_ - start));
      auto key = parse(key_text);
      if (!key || !key->is_string()) invariant::fail("a key of accepted JSON did not read as a string");
      skip_space();
      ++at_;  // ':'
      RawValue member = value();
      out.members_.push_back(RawValue::Member{key->get<std::string>(), std::move(key_text), std::move(member)});
      skip_space();
      // In accepted text this character is either a comma or the closing brace; both are consumed,
      // and a comma leads to the next member.
      if (text_[at_++] == '}') return out;
    }
  }

  RawValue array() {
    RawValue out = RawValue::array();
    ++at_;
    skip_space();
    if (text_[at_] == ']') {
      ++at_;
      return out;
    }
    while (true) {
      out.items_.push_back(value());
      skip_space();
      if (text_[at_++] == ']') return out;
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

namespace {

// A JSON number token, by the grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool is_number_token(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  // A leading zero must stand alone: for "01" the scan stops after the 0 and the final length test
  // fails.
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// parse() refuses a number no double can hold ("1e400": number overflow),
// but this reading keeps every number's text and never needs its value.
// The check runs on a copy where each such number reads "0" and blanks,
// so what else is wrong is reported where it is. Nothing to do (nullopt)
// when the text has none.
std::optional<std::string> without_huge_numbers(std::string_view text) {
  std::optional<std::string> out;
  // Digits inside strings are text, so a string "1e400" must stay untouched.
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t end = i;
    while (end < text.size() && std::string_view("+-.eE0123456789").find(text[end]) != std::string_view::npos) ++end;
    const std::string token(text.substr(i, end - i));
    // The grammar test comes first because strtod also accepts spellings JSON forbids, such as
    // 01e400; those stay in place for parse() to refuse. Overflow gives infinity of either sign.
    // The token is a std::string because strtod needs a terminator.
    if (is_number_token(token) && std::isinf(std::strtod(token.c_str(), nullptr))) {
      if (!out) out.emplace(text);
      // Keeps the length, so later offsets still match the original: 1e400 becomes 0 and four
      // blanks.
      out->replace(i, token.size(), "0" + std::string(token.size() - 1, ' '));
    }
    // The loop's own increment then moves to the first character after the run.
    i = end - 1;
  }
  return out;
}

}  // namespace

vorn::Result<RawValue, JsonError> parse_preserving(std::string_view text) {
  const auto checkable = without_huge_numbers(text);
  if (auto checked = parse(checkable ? std::string_view(*checkable) : text); !checked)
    return std::unexpected(std::move(checked.error()));
  // Walks the original text, not the checked copy, so a number like 1e400 keeps its spelling.
  return RawParser(text).value();
}

namespace {

// A negative indent writes everything on one line without spaces; 0 still breaks lines but adds no
// indentation. With indent 2, the 1 in {"a":[1]} is at depth 2 and gets four spaces, and its
// closing bracket, at depth 1, gets two.
void write(std::string& out, const RawValue& v, int indent, int depth) {
  const bool pretty = indent >= 0;
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<std::size_t>(indent * level), ' ');
  };
  switch (v.kind()) {
    case RawValue::Kind::scalar:
      out += v.text();
      return;
    case RawValue::Kind::array:
      if (v.items().empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (std::size_t i = 0; i < v.items().size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        write(out, v.items()[i], indent, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    case RawValue::Kind::object:
      if (v.members().empty()) {
        out += "{}";
        return;
      }
      out += '{';
      for (std::size_t i = 0; i < v.members().size(); ++i) {
        if (i > 0) out += ',';
        newline(depth + 1);
        // Already quoted and escaped, so it goes out as it is.
        out += v.members()[i].key_text;
        out += pretty ? ": " : ":";
        write(out, v.members()[i].value, indent, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
  }
}

}  // namespace

std::string dump(const RawValue& value, int indent) {
  std::string out;
  write(out, value, indent, 0);
  return out;
}

}  // namespace vorn::platform::json
