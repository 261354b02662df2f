#pragma once
// What a tool of the MCP server sees: the call it is handed, the answers it
// can give, the reader for its arguments and the request's cancellation
// signal. Each tool is one module under vorn-dev-mcp/src/<tool>; the server
// knows it only through its row in the catalogue (lib/catalogue.cpp).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/watch.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"

namespace vorn::dev_mcp {

class SharedState;
class TodoState;

// JSON-RPC error codes a tool answers with when a request stops before it is
// carried out.
inline constexpr int kInvalidParams = -32602;  // cannot be carried out as asked
inline constexpr int kInternalError = -32603;  // the system or the network failed

// A protocol error: the call is answered with a JSON-RPC error, not a result.
struct ToolError {
  int code = kInvalidParams;
  std::string text;
  const std::string& message() const { return text; }
};

// One content block of a call result.
struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;       // base64
  std::string mime_type;  // "image/png", ...
};
using Content = std::variant<TextContent, ImageContent>;

struct CallResult {
  std::vector<Content> content;
  bool is_error = false;

  static CallResult text(std::string text, bool is_error = false);
};

// What a tool gives back: a plain text (one text block, no error flag), a
// complete result, or a protocol error.
using ToolAnswer = std::variant<std::string, CallResult, ToolError>;

// Fired by "notifications/cancelled" for the request. Firing does not stop
// the handler; a tool that cares waits on it beside its own work.
class CancelSignal {
 public:
  CancelSignal();
  void fire();
  bool fired() const;
  // A receiver to wait on, alone or as a select input (async::changed): it
  // sees the next firing. Check fired() first for an earlier one.
  platform::async::WatchReceiver<bool> subscribe() const;
  // Completes when the signal fires (at once when it already has), or when
  // the wait is cancelled; check fired() afterwards.
  platform::async::awaitable<void> wait();

 private:
  platform::async::WatchSender<bool> fired_;
};

// Everything a tool call is handed. The references outlive the call.
struct ToolCall {
  std::shared_ptr<SharedState> state;
  TodoState& todo;
  // The "arguments" object (an empty object when the request had none).
  const platform::json::Json& arguments;
  // JSON Pointers, relative to "arguments", of members the client sent
  // twice (the later one is in `arguments`).
  std::span<const std::string> duplicate_keys;
  CancelSignal& cancelled;
};

// The reason arguments do not fit a tool's parameter record; the server
// answers "failed to deserialize parameters: " and this text.
struct ParamError {
  std::string text;
  const std::string& message() const { return text; }
};

// The error-flagged result for arguments that do not fit.
CallResult unreadable_arguments(const ParamError& error);

// Reads a parameter record out of the arguments, with the reader's usual
// messages ("missing field `command`", "invalid type: integer `5`, expected a
// string", "duplicate field `path`", "unknown field `x`, expected `todos`").
// Keys that are not fields are ignored unless `deny_unknown` is called. A
// null value counts as absent for optional fields. The reader keeps
// references to what it is given.
class ArgReader {
 public:
  // `fields` names every field of the record; it decides which duplicates
  // matter.
  ArgReader(const ToolCall& call, std::span<const std::string_view> fields);
  ArgReader(const platform::json::Json& arguments, std::span<const std::string> duplicate_keys,
            std::span<const std::string_view> fields);

  // First problem found so far (duplicates and a non-object argument are
  // found by the constructor).
  [[nodiscard]] vorn::Result<void, ParamError> status() const;
  [[nodiscard]] vorn::Result<void, ParamError> deny_unknown();

  [[nodiscard]] vorn::Result<std::string, ParamError> required_string(std::string_view field);
  [[nodiscard]] vorn::Result<std::optional<std::string>, ParamError> optional_string(std::string_view field);
  [[nodiscard]] vorn::Result<std::optional<std::uint64_t>, ParamError> optional_u64(std::string_view field);
  [[nodiscard]] vorn::Result<std::optional<std::uint32_t>, ParamError> optional_u32(std::string_view field);
  [[nodiscard]] vorn::Result<bool, ParamError> bool_or(std::string_view field, bool fallback);
  // The member itself (nullptr when absent); for records with nested values.
  const platform::json::Json* member(std::string_view field) const;

  // A record read field by field: `read` puts the field into `out`, read the
  // way the type of `out` says (a string is required; an optional may be
  // absent or null; a bool falls back), and after the first problem reads
  // nothing more. `finish` gives the record, or that first problem.
  void read(std::string_view field, std::string& out);
  void read(std::string_view field, std::optional<std::string>& out);
  void read(std::string_view field, std::optional<std::uint64_t>& out);
  void read(std::string_view field, std::optional<std::uint32_t>& out);
  void read(std::string_view field, bool& out, bool fallback);
  template <class Record>
  [[nodiscard]] vorn::Result<Record, ParamError> finish(Record record) const {
    if (error_) return std::unexpected(*error_);
    return record;
  }

 private:
  template <class T>
  void keep(vorn::Result<T, ParamError> value, T& out) {
    if (value) {
      out = std::move(*value);
    } else if (!error_) {
      error_ = std::move(value.error());
    }
  }

  const platform::json::Json& arguments_;
  std::span<const std::string_view> fields_;
  std::optional<ParamError> error_;
};

// How a reader names a value it did not expect: "integer `5`",
// "string \"x\"", "null", "map", ...
std::string describe_unexpected(const platform::json::Json& value);

// A tool's row in the catalogue: the record that tools/list shows and the
// function that carries a call out.
using ToolHandler = platform::async::awaitable<ToolAnswer> (*)(ToolCall& call);

struct ToolSpec {
  std::string_view name;
  std::string_view description;
  // A JSON Schema (draft 2020-12) literal whose root is an object.
  std::string_view input_schema;
  ToolHandler handler;
};

}  // namespace vorn::dev_mcp
