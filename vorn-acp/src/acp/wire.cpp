/*
 * Builds the JSON-RPC messages and parameter objects sent to the agent, and reads ids, errors and
 * model lists out of what it sends back. Each function works only on its arguments and returns a
 * new value, so no state is shared between calls. The parameter builders produce the `params` that
 * a caller wraps with the request or notification builder. The readers treat a missing or wrongly
 * typed field as "not there" rather than as an error. For models, an option's "options" list and
 * the "models" object are two separate sources, and both the switch resolver and the catalog check
 * look at the options first.
 */
#include "vorn-acp/src/acp/wire.hpp"

#include <limits>

#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"

namespace vorn::acp {

namespace json = platform::json;
using json::member;

Json McpServer::to_json() const {
  // Starts as an explicit array, since a default `Json` is null: a server without variables must
  // give "env":[] and not "env":null.
  Json env_list = Json::array();
  for (const auto& e : env) env_list.push_back(Json{{"name", e.name}, {"value", e.value}});
  return Json{{"name", name}, {"command", command}, {"args", args}, {"env", std::move(env_list)}};
}

// The caller picks `id` and later hands the same number to is_response_to to recognise the answer.
Json build_request(std::uint64_t id, std::string_view method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
}

// Carries no "id", which in JSON-RPC means that no answer will follow.
Json build_notification(std::string_view method, Json params) {
  return Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}

Json build_initialize_params() {
  return Json{
      {"protocolVersion", 2},
      {"clientCapabilities",
       Json{{"auth", Json{{"terminal", true}}},
            {"_meta", Json{{"ferlin", Json{{"customNotifications", true}}}, {"terminal-auth", true}}}}},
      {"clientInfo", Json{{"name", "vorn-acp"}, {"version", "0.1.0"}}},
  };
}

// The id is taken as JSON and not as a number, because the agent chose it: a string id such as
// "p-1" has to go back as a string.
Json permission_response_selected(const Json& request_id, std::string_view option_id) {
  return Json{{"jsonrpc", "2.0"},
              {"id", request_id},
              {"result", Json{{"outcome", Json{{"outcome", "selected"}, {"optionId", option_id}}}}}};
}

Json permission_response_cancelled(const Json& request_id) {
  return Json{{"jsonrpc", "2.0"}, {"id", request_id}, {"result", Json{{"outcome", Json{{"outcome", "cancelled"}}}}}};
}

Json method_not_found_response(const Json& request_id, std::string_view method) {
  return Json{{"jsonrpc", "2.0"},
              {"id", request_id},
              {"error", Json{{"code", -32601}, {"message", "Method not found: " + std::string(method)}}}};
}

bool is_response_to(const OrderedJson& v, std::uint64_t id) {
  // A message with "method" is the agent's own request or notification. Its ids are numbered by
  // the agent and may equal one of ours, so the id alone does not make it a response.
  if (!v.is_object() || v.contains("method")) return false;
  const OrderedJson* got = member(v, "id");
  if (got == nullptr) return false;
  // Tested before the signed case because is_number_integer() is true for unsigned numbers as
  // well, and ids above the signed range would be misread there.
  if (got->is_number_unsigned()) return got->get<std::uint64_t>() == id;
  if (got->is_number_integer()) {
    const auto n = got->get<std::int64_t>();
    // The sign is checked before the cast: -1 would otherwise turn into 18446744073709551615 and
    // match that id.
    return n >= 0 && static_cast<std::uint64_t>(n) == id;
  }
  return false;
}

std::optional<std::int64_t> signed_code(const OrderedJson& value) {
  // nlohmann counts unsigned numbers as integers too; those past the signed
  // range are no code.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 9223372036854775807 is the last value to pass; 9223372036854775808 gives none instead of
    // wrapping to a negative code.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  // Negative integers end up here. A fraction such as 1.5 is not an integer to nlohmann and falls
  // through to none.
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

AcpError agent_error_from_json(const OrderedJson& error) {
  // Stays in force when "code" is missing, not an integer or out of range, and when `error` is not
  // an object at all.
  std::int64_t code = -32000;
  if (error.is_object()) {
    auto it = error.find("code");
    if (it != error.end()) {
      if (auto c = signed_code(*it)) code = *c;
    }
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return AcpError::agent(code, m->get<std::string>());
  }
  // Without a text message the whole value is kept as the text, so {"code":3,"message":{"x":1}}
  // still shows its details and a bare null reads "null".
  return AcpError::agent(code, json::dump(error));
}

Json redact_for_log(const Json& message) {
  auto method = message.find("method");
  if (method == message.end() || !method->is_string() || *method != "session/new") return message;
  // The masking works on a copy, because the caller still needs the original with the real values
  // to send to the agent.
  Json copy = message;
  auto params = copy.find("params");
  if (params == copy.end() || !params->is_object()) return copy;
  auto servers = params->find("mcpServers");
  if (servers == params->end() || !servers->is_array()) return copy;
  for (auto& server : *servers) {
    if (!server.is_object()) continue;
    auto env = server.find("env");
    if (env == server.end() || !env->is_array()) continue;
    for (auto& entry : *env) {
      // The "value" key is looked for first, since operator[] would add it to an entry that has
      // none.
      if (entry.is_object() && entry.contains("value")) entry["value"] = "[redacted]";
    }
  }
  return copy;
}

Json build_prompt_params(std::string_view session_id, std::vector<Json> blocks, std::optional<bool> require_reply) {
  Json params{{"sessionId", session_id}, {"prompt", std::move(blocks)}};
  // Three states: unset leaves the key out, while false is written out as false.
  if (require_reply) params["requireReply"] = *require_reply;
  return params;
}

namespace {
// One text block per string, in order; no strings give an empty array.
Json text_blocks(const std::vector<std::string>& texts) {
  Json blocks = Json::array();
  for (const auto& t : texts) blocks.push_back(Json{{"type", "text"}, {"text", t}});
  return blocks;
}
}  // namespace

Json build_acp_steer_params(std::string_view session_id, const std::vector<std::string>& texts) {
  return Json{{"sessionId", session_id}, {"prompt", text_blocks(texts)}};
}

// The same parameters as the ACP form plus "expectedRunId", the run the caller believes to be
// active.
Json build_ferlin_steer_params(std::string_view session_id, std::string_view run_id,
                               const std::vector<std::string>& texts) {
  return Json{{"sessionId", session_id}, {"expectedRunId", run_id}, {"prompt", text_blocks(texts)}};
}

Json build_session_new_params(std::string_view cwd, const std::vector<McpServer>& servers,
                              const std::optional<std::string>& system_prompt, SystemPromptPlacement placement,
                              const std::optional<std::string>& title) {
  Json list = Json::array();
  for (const auto& s : servers) list.push_back(s.to_json());
  Json params{{"cwd", cwd}, {"mcpServers", std::move(list)}};
  // With placement None a given prompt is left out altogether, without an error.
  if (system_prompt) {
    if (placement == SystemPromptPlacement::Direct) {
      params["systemPrompt"] = *system_prompt;
    } else if (placement == SystemPromptPlacement::Append) {
      // operator[] creates "_meta" on first use. It therefore exists only with an appended prompt
      // or a title, and the two share one object without overwriting each other.
      params["_meta"]["systemPrompt"] = Json{{"append", *system_prompt}};
    }
  }
  if (title) params["_meta"]["sessionTitle"] = *title;
  return params;
}

std::string ModelSwitchMethod::display() const {
  if (kind == Kind::ConfigOption) return "configOption (configId=" + config_id + ")";
  return "set_model";
}

namespace {

// Takes the pointer that member() returns, null included, so callers need no check of their own.
// The comparison is exact and case-sensitive: "Model" is not "model".
bool is_text(const OrderedJson* v, std::string_view expected) {
  return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// "configId", or "id" when "configId" is absent; none unless that is text.
std::optional<std::string> option_config_id(const OrderedJson& option) {
  const OrderedJson* id = member(option, "configId");
  if (id == nullptr) id = member(option, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// A missing "options", or one that is not an array, counts as not listing the model.
bool choices_list(const OrderedJson& option, std::string_view model_id) {
  const OrderedJson* choices = member(option, "options");
  if (choices == nullptr || !choices->is_array()) return false;
  for (const auto& c : *choices) {
    if (is_text(member(c, "value"), model_id)) return true;
  }
  return false;
}

bool state_lists(const OrderedJson& state, std::string_view model_id) {
  const OrderedJson* models = member(state, "availableModels");
  if (models == nullptr || !models->is_array()) return false;
  for (const auto& m : *models) {
    if (is_text(member(m, "modelId"), model_id)) return true;
  }
  return false;
}

}  // namespace

// Filters by category alone and copies the matches in their order. An option without a usable id
// is kept here although resolve_model_switch_method skips it.
std::vector<OrderedJson> extract_model_config_options(const OrderedJson& result) {
  std::vector<OrderedJson> out;
  const OrderedJson* options = member(result, "configOptions");
  if (options == nullptr || !options->is_array()) return out;
  for (const auto& o : *options) {
    if (is_text(member(o, "category"), "model")) out.push_back(o);
  }
  return out;
}

// Copies "models" whatever its type; state_lists checks the shape when the value is used.
std::optional<OrderedJson> extract_model_state(const OrderedJson& result) {
  const OrderedJson* models = member(result, "models");
  if (models == nullptr) return std::nullopt;
  return *models;
}

std::optional<std::string> extract_thought_level_config_id(const OrderedJson& result) {
  const OrderedJson* options = member(result, "configOptions");
  if (options == nullptr || !options->is_array()) return std::nullopt;
  for (const auto& o : *options) {
    // The first thought-level option decides. If it has no usable id the result is none, even when
    // a later one has.
    if (is_text(member(o, "category"), "thought_level")) return option_config_id(o);
  }
  return std::nullopt;
}

// A config option that lists the model wins over "models", so a model found in both is switched
// through the option.
std::optional<ModelSwitchMethod> resolve_model_switch_method(const OrderedJson& result, std::string_view model_id) {
  const OrderedJson* options = member(result, "configOptions");
  if (options != nullptr && options->is_array()) {
    for (const auto& o : *options) {
      if (!is_text(member(o, "category"), "model")) continue;
      auto id = option_config_id(o);
      const OrderedJson* choices = member(o, "options");
      // An unusable option is skipped and the search goes on, so a later option can still match.
      if (!id || choices == nullptr || !choices->is_array() || choices->empty()) continue;
      if (choices_list(o, model_id)) {
        return ModelSwitchMethod{ModelSwitchMethod::Kind::ConfigOption, *id, std::string(model_id)};
      }
    }
  }
  // Reached only when no usable option lists the model; `config_id` stays empty for this kind.
  const OrderedJson* state = member(result, "models");
  if (state != nullptr && state_lists(*state, model_id)) {
    return ModelSwitchMethod{ModelSwitchMethod::Kind::SetModel, {}, std::string(model_id)};
  }
  return std::nullopt;
}

// Asks only whether the model is listed, without needing a config id. A model listed solely by an
// option with no usable id is in the catalog, yet resolve_model_switch_method finds no way to
// switch to it.
bool model_in_catalog(const std::vector<OrderedJson>& options, const std::optional<OrderedJson>& model_state,
                      std::string_view model_id) {
  for (const auto& o : options) {
    if (choices_list(o, model_id)) return true;
  }
  return model_state && state_lists(*model_state, model_id);
}

}  // namespace vorn::acp
