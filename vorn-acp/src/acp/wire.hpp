#pragma once
// The JSON shapes of the ACP session, built and read without I/O. Objects we
// build are `Json` (keys in ascending byte order on the wire); what the agent
// sends is read as `OrderedJson` and passed on in the order it came.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.hpp"
#include "vorn-acp/src/acp/error.hpp"

namespace vorn::acp {

using platform::json::Json;
using platform::json::OrderedJson;

struct EnvVar {
  std::string name;
  std::string value;
};

// One MCP server offered to the agent in "session/new".
struct McpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<EnvVar> env;

  // {"args","command","env":[{"name","value"}],"name"}
  Json to_json() const;
};

// ---- requests and answers of the transport --------------------------------

inline constexpr std::size_t kMaxLineBytes = 10'000'000;

Json build_request(std::uint64_t id, std::string_view method, Json params);
Json build_notification(std::string_view method, Json params);

// {"protocolVersion":2,"clientCapabilities":{...},"clientInfo":{...}}
Json build_initialize_params();
Json permission_response_selected(const Json& request_id, std::string_view option_id);
Json permission_response_cancelled(const Json& request_id);
Json method_not_found_response(const Json& request_id, std::string_view method);
// A response to `id`: a non-negative integer "id" equal to it and no
// "method".
bool is_response_to(const OrderedJson& message, std::uint64_t id);
// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> signed_code(const OrderedJson& value);
// An agent's JSON-RPC error object as AcpError::Agent: the integer "code"
// (else -32000) and the "message" text (else the object's compact JSON).
AcpError agent_error_from_json(const OrderedJson& error);

// The wire copy for logs and observer frames: in a "session/new" request
// every MCP server "env" value becomes "[redacted]" (the names stay).
Json redact_for_log(const Json& message);

// ---- prompt turn ----------------------------------------------------------

// The blocks move into the parameters.
Json build_prompt_params(std::string_view session_id, std::vector<Json> blocks, std::optional<bool> require_reply);
Json build_acp_steer_params(std::string_view session_id, const std::vector<std::string>& texts);
Json build_ferlin_steer_params(std::string_view session_id, std::string_view run_id,
                               const std::vector<std::string>& texts);

// ---- session methods and the model catalog --------------------------------

struct SessionNewResponse {
  std::string session_id;
  OrderedJson result;
};

enum class SystemPromptPlacement { Direct, Append, None };

Json build_session_new_params(std::string_view cwd, const std::vector<McpServer>& servers,
                              const std::optional<std::string>& system_prompt, SystemPromptPlacement placement,
                              const std::optional<std::string>& title);

struct ModelSwitchMethod {
  enum class Kind { ConfigOption, SetModel };
  Kind kind = Kind::SetModel;
  std::string config_id;  // ConfigOption only
  std::string value;      // the model id

  // "configOption (configId={})" or "set_model".
  std::string display() const;
  bool operator==(const ModelSwitchMethod&) const = default;
};

std::vector<OrderedJson> extract_model_config_options(const OrderedJson& result);
std::optional<OrderedJson> extract_model_state(const OrderedJson& result);
std::optional<std::string> extract_thought_level_config_id(const OrderedJson& result);
std::optional<ModelSwitchMethod> resolve_model_switch_method(const OrderedJson& result, std::string_view model_id);
bool model_in_catalog(const std::vector<OrderedJson>& options, const std::optional<OrderedJson>& model_state,
                      std::string_view model_id);

}  // namespace vorn::acp
