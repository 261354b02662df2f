/*
 * Supplies what the tools share: building a text result, signalling cancellation, and turning a
 * call's JSON arguments into typed values or a message saying why they do not fit. The ArgReader
 * constructor stores a non-object argument or a repeated field in `error_`, and the typed readers
 * return that stored problem before they look at their own field. A problem such a reader finds
 * itself is just returned; the `read` overloads pass it to `keep`, which stores the first one for
 * `finish`. The reader holds a reference and a span, so the arguments and the field list must
 * outlive it.
 */
#include "vorn-dev-mcp/src/lib/tool.hpp"

#include <algorithm>
#include <limits>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::dev_mcp {

using platform::json::Json;

CallResult CallResult::text(std::string text, bool is_error) {
  CallResult r;
  r.content.emplace_back(TextContent{std::move(text)});
  r.is_error = is_error;
  return r;
}

CancelSignal::CancelSignal() : fired_(platform::async::watch(false).first) {}

void CancelSignal::fire() { fired_.send(true); }

bool CancelSignal::fired() const { return fired_.get(); }

platform::async::WatchReceiver<bool> CancelSignal::subscribe() const { return fired_.subscribe(); }

platform::async::awaitable<void> CancelSignal::wait() {
  // No suspension lies between this test and the subscription, so a firing on the same thread
  // cannot slip in between and leave the wait asleep.
  if (fired()) co_return;
  auto rx = subscribe();
  (void)co_await rx.changed();
}

CallResult unreadable_arguments(const ParamError& error) {
  return CallResult::text("failed to deserialize parameters: " + error.text, true);
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: {
      std::string n = value.dump();
      // A dump with neither a point nor an exponent would read like an integer, so `5` becomes
      // `5.0`, while `1.5` stays as it is.
      if (n.find_first_of(".eE") == std::string::npos) n += ".0";
      return "floating point `" + n + "`";
    }
    case Json::value_t::string:
      return "string " + platform::text::quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

namespace {

ParamError invalid_type(const Json& value, std::string_view expected) {
  return ParamError{"invalid type: " + describe_unexpected(value) + ", expected " + std::string(expected)};
}

// The first reference token of a JSON Pointer, and the last, unescaped.
std::string pointer_token(std::string_view pointer, bool last) {
  if (pointer.starts_with('/')) pointer.remove_prefix(1);
  std::string_view token = pointer;
  if (last) {
    if (const auto slash = pointer.rfind('/'); slash != std::string_view::npos) token = pointer.substr(slash + 1);
  } else {
    token = pointer.substr(0, pointer.find('/'));
  }
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    // Unescapes in a single pass, `~1` to a slash and `~0` to a tilde, so `~01` gives `~1` and is
    // not unescaped twice. A tilde at the very end is copied as it is.
    if (token[i] == '~' && i + 1 < token.size()) {
      out += token[i + 1] == '1' ? '/' : '~';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

const Json& empty_object() {
  static const Json empty = Json::object();
  return empty;
}

}  // namespace

ArgReader::ArgReader(const ToolCall& call, std::span<const std::string_view> fields)
    : ArgReader(call.arguments, call.duplicate_keys, fields) {}

// Null arguments are read as an empty object, so a required field is then reported as missing.
// Another non-object also gets the empty object, but its type error is stored first.
ArgReader::ArgReader(const Json& arguments, std::span<const std::string> duplicate_keys,
                     std::span<const std::string_view> fields)
    : arguments_(arguments.is_object() ? arguments : empty_object()), fields_(fields) {
  if (!arguments.is_object() && !arguments.is_null()) {
    error_ = invalid_type(arguments, "a map");
    return;
  }
  for (const std::string& pointer : duplicate_keys) {
    const std::string first = pointer_token(pointer, false);
    if (std::find(fields_.begin(), fields_.end(), first) == fields_.end()) continue;
    error_ = ParamError{"duplicate field `" + pointer_token(pointer, true) + "`"};
    return;
  }
}

vorn::Result<void, ParamError> ArgReader::status() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

vorn::Result<void, ParamError> ArgReader::deny_unknown() {
  if (error_) return std::unexpected(*error_);
  for (const auto& [key, value] : arguments_.items()) {
    if (std::find(fields_.begin(), fields_.end(), key) != fields_.end()) continue;
    std::string text = "unknown field `" + key + "`";
    auto name = [&](std::size_t i) { return "`" + std::string(fields_[i]) + "`"; };
    if (fields_.empty()) {
      text += ", there are no fields";
    } else if (fields_.size() == 1) {
      text += ", expected " + name(0);
    } else if (fields_.size() == 2) {
      text += ", expected " + name(0) + " or " + name(1);
    } else {
      text += ", expected one of ";
      for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (i > 0) text += ", ";
        text += name(i);
      }
    }
    error_ = ParamError{std::move(text)};
    return std::unexpected(*error_);
  }
  return {};
}

// The pointer leads into the caller's arguments and is valid as long as they are.
const Json* ArgReader::member(std::string_view field) const {
  const auto it = arguments_.find(field);
  return it == arguments_.end() ? nullptr : &*it;
}

vorn::Result<std::string, ParamError> ArgReader::required_string(std::string_view field) {
  if (error_) return std::unexpected(*error_);
  const Json* v = member(field);
  // Only an absent member is missing; an explicit null goes on to the type check and fails as
  // "invalid type: null".
  if (v == nullptr) return std::unexpected(ParamError{"missing field `" + std::string(field) + "`"});
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return v->get<std::string>();
}

vorn::Result<std::optional<std::string>, ParamError> ArgReader::optional_string(std::string_view field) {
  if (error_) return std::unexpected(*error_);
  const Json* v = member(field);
  if (v == nullptr || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(invalid_type(*v, "a string"));
  return std::optional<std::string>{v->get<std::string>()};
}

namespace {

vorn::Result<std::optional<std::uint64_t>, ParamError> unsigned_member(const Json* v, std::uint64_t max,
                                                                       std::string_view type) {
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>{};
  // A non-negative number may be held as signed or unsigned, depending on how the value was made,
  // so both forms are accepted. The signed read comes after the unsigned test and so cannot
  // overflow.
  if (v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    const std::uint64_t n = v->get<std::uint64_t>();
    if (n > max)
      return std::unexpected(ParamError{"invalid value: integer `" + v->dump() + "`, expected " + std::string(type)});
    return std::optional<std::uint64_t>{n};
  }
  // What is left here is a negative integer: the right kind of value but out of range, hence
  // "invalid value". Floats, strings and the rest get "invalid type".
  if (v->is_number_integer())
    return std::unexpected(ParamError{"invalid value: integer `" + v->dump() + "`, expected " + std::string(type)});
  return std::unexpected(invalid_type(*v, type));
}

}  // namespace

vorn::Result<std::optional<std::uint64_t>, ParamError> ArgReader::optional_u64(std::string_view field) {
  if (error_) return std::unexpected(*error_);
  return unsigned_member(member(field), std::numeric_limits<std::uint64_t>::max(), "u64");
}

vorn::Result<std::optional<std::uint32_t>, ParamError> ArgReader::optional_u32(std::string_view field) {
  if (error_) return std::unexpected(*error_);
  auto v = unsigned_member(member(field), std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(**v)};
}

vorn::Result<bool, ParamError> ArgReader::bool_or(std::string_view field, bool fallback) {
  if (error_) return std::unexpected(*error_);
  const Json* v = member(field);
  // The fallback covers an absent member alone; null is refused, unlike in the optional readers.
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) return std::unexpected(invalid_type(*v, "a boolean"));
  return v->get<bool>();
}

// On a problem `keep` leaves `out` untouched. Later reads get the stored error back, and `keep`
// drops it because `error_` is already set, so the first problem survives.
void ArgReader::read(std::string_view field, std::string& out) { keep(required_string(field), out); }

void ArgReader::read(std::string_view field, std::optional<std::string>& out) { keep(optional_string(field), out); }

void ArgReader::read(std::string_view field, std::optional<std::uint64_t>& out) { keep(optional_u64(field), out); }

void ArgReader::read(std::string_view field, std::optional<std::uint32_t>& out) { keep(optional_u32(field), out); }

void ArgReader::read(std::string_view field, bool& out, bool fallback) { keep(bool_or(field, fallback), out); }

}  // namespace vorn::dev_mcp
