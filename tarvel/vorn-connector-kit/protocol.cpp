#include "tarvel/vorn-connector-kit/protocol.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/json/lenient.hpp"
#include "platform/json/write.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"

namespace vorn::sandbox_connector {
namespace {

namespace json = vorn::platform::json;
namespace text = vorn::platform::text;
using json::Json;
using json::member;

// What a decoding fault says, in the manner of a typed JSON reader: the
// type found (never the text of a string, which may be a key) and the type
// expected, with where it was found.
std::string found(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number `" + json::dump(v) + "`";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::string at(std::string_view path) { return path.empty() ? std::string() : " at `" + std::string(path) + "`"; }

std::unexpected<std::string> type_fault(const Json& v, std::string_view expected, std::string_view path) {
  return std::unexpected("invalid type: " + found(v) + ", expected " + std::string(expected) + at(path));
}

std::unexpected<std::string> missing(std::string_view field, std::string_view path) {
  return std::unexpected("missing field `" + std::string(field) + "`" + at(path));
}

std::string child(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

vorn::Result<std::string, std::string> string_value(const Json& v, std::string_view path) {
  if (!v.is_string()) return type_fault(v, "a string", path);
  return v.get<std::string>();
}

vorn::Result<std::string, std::string> required_string(const Json& object, std::string_view key,
                                                       std::string_view path) {
  const Json* v = member(object, key);
  if (v == nullptr) return missing(key, path);
  return string_value(*v, child(path, key));
}

// Single optional values: absent and null are the same.
vorn::Result<std::optional<std::string>, std::string> optional_string(const Json& object, std::string_view key,
                                                                      std::string_view path) {
  const Json* v = member(object, key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  auto s = string_value(*v, child(path, key));
  if (!s) return std::unexpected(std::move(s.error()));
  return std::move(*s);
}

vorn::Result<std::vector<std::string>, std::string> string_list(const Json& v, std::string_view path) {
  if (!v.is_array()) return type_fault(v, "an array of strings", path);
  std::vector<std::string> out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto s = string_value(v[i], std::string(path) + "[" + std::to_string(i) + "]");
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
  }
  return out;
}

vorn::Result<StringMap, std::string> string_map(const Json& v, std::string_view path) {
  if (!v.is_object()) return type_fault(v, "an object of strings", path);
  StringMap out;
  for (const auto& [key, value] : v.items()) {
    auto s = string_value(value, child(path, key));
    if (!s) return std::unexpected(std::move(s.error()));
    out.emplace(key, std::move(*s));
  }
  return out;
}

// Defaulted collections: absent is empty, null is a fault.
vorn::Result<StringMap, std::string> defaulted_map(const Json& object, std::string_view key, std::string_view path) {
  const Json* v = member(object, key);
  if (v == nullptr) return StringMap{};
  return string_map(*v, child(path, key));
}

vorn::Result<LaunchBlock, std::string> read_launch(const Json& v, std::string_view path) {
  if (!v.is_object()) return type_fault(v, "an object", path);
  LaunchBlock launch;
  auto command = optional_string(v, "command", path);
  if (!command) return std::unexpected(std::move(command.error()));
  launch.command = std::move(*command);
  if (const Json* args = member(v, "args")) {
    auto list = string_list(*args, child(path, "args"));
    if (!list) return std::unexpected(std::move(list.error()));
    launch.args = std::move(*list);
  }
  auto env = defaulted_map(v, "env", path);
  if (!env) return std::unexpected(std::move(env.error()));
  launch.env = std::move(*env);
  auto policy_env = defaulted_map(v, "policy_env", path);
  if (!policy_env) return std::unexpected(std::move(policy_env.error()));
  launch.policy_env = std::move(*policy_env);
  auto owner = optional_string(v, "owner_pubkey", path);
  if (!owner) return std::unexpected(std::move(owner.error()));
  launch.owner_pubkey = std::move(*owner);
  return launch;
}

vorn::Result<AgentPayload, std::string> read_agent(const Json& v, std::string_view path) {
  if (!v.is_object()) return type_fault(v, "an object", path);
  AgentPayload agent;
  auto relay_url = required_string(v, "relay_url", path);
  if (!relay_url) return std::unexpected(std::move(relay_url.error()));
  agent.relay_url = std::move(*relay_url);
  auto nsec = required_string(v, "private_key_nsec", path);
  if (!nsec) return std::unexpected(std::move(nsec.error()));
  agent.private_key_nsec = std::move(*nsec);
  auto auth_tag = optional_string(v, "auth_tag", path);
  if (!auth_tag) return std::unexpected(std::move(auth_tag.error()));
  agent.auth_tag = std::move(*auth_tag);
  auto respond_to = optional_string(v, "respond_to", path);
  if (!respond_to) return std::unexpected(std::move(respond_to.error()));
  agent.respond_to = std::move(*respond_to);
  if (const Json* list = member(v, "respond_to_allowlist"); list != nullptr && !list->is_null()) {
    auto entries = string_list(*list, child(path, "respond_to_allowlist"));
    if (!entries) return std::unexpected(std::move(entries.error()));
    agent.respond_to_allowlist = std::move(*entries);
  }
  auto env_vars = defaulted_map(v, "env_vars", path);
  if (!env_vars) return std::unexpected(std::move(env_vars.error()));
  agent.env_vars = std::move(*env_vars);
  if (const Json* launch = member(v, "launch"); launch != nullptr && !launch->is_null()) {
    auto block = read_launch(*launch, child(path, "launch"));
    if (!block) return std::unexpected(std::move(block.error()));
    agent.launch = std::move(*block);
  }
  return agent;
}

vorn::Result<Request, std::string> decode(const Json& v) {
  if (!v.is_object()) return type_fault(v, "an object", "");
  const Json* op = member(v, "op");
  if (op == nullptr) return missing("op", "");
  if (!op->is_string()) return type_fault(*op, "one of `info`, `deploy`", "op");
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "info") return InfoRequest{};
  if (name != "deploy") {
    return std::unexpected("unknown variant " + text::quoted(name) + ", expected `info` or `deploy` at `op`");
  }
  const Json* agent = member(v, "agent");
  if (agent == nullptr) return missing("agent", "");
  auto payload = read_agent(*agent, "agent");
  if (!payload) return std::unexpected(std::move(payload.error()));
  DeployRequest deploy;
  deploy.agent = std::move(*payload);
  if (const Json* config = member(v, "provider_config")) deploy.provider_config = *config;
  return deploy;
}

bool is_relay_mesh(const Json& v) {
  if (!v.is_object()) return false;
  const Json* agent = member(v, "agent");
  if (agent == nullptr || !agent->is_object()) return false;
  const Json* provider = member(*agent, "provider");
  return provider != nullptr && provider->is_string() &&
         text::trim(provider->get_ref<const std::string&>()) == "relay-mesh";
}

void add_key(std::string& out, std::string_view key) {
  json::append_string(out, key);
  out += ':';
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

vorn::Result<std::string, std::string> read_input(int fd, std::size_t limit) {
  std::string input;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(std::string(std::strerror(errno)));
    if (n == 0) break;
    // Refused as the bound is passed, not once all of it is held.
    if (static_cast<std::size_t>(n) > limit - input.size()) {
      return std::unexpected("the request is larger than " + std::to_string(limit) + " bytes");
    }
    input.append(buffer, static_cast<std::size_t>(n));
  }
  if (const auto bad = text::first_invalid_utf8(input)) {
    return std::unexpected("stream did not contain valid UTF-8 (invalid byte at offset " + std::to_string(*bad) + ")");
  }
  return input;
}

vorn::Result<Request, std::string> read_request(std::string_view input, std::string_view relay_mesh_refusal) {
  // Only white space may stand around the value; the JSON reader would take
  // a byte-order mark before it.
  if (input.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string(
        "request is not valid JSON: syntax error: a byte-order mark (U+FEFF) before the value at line 1, column 1"));
  }
  // Repeated keys are not refused: the last occurrence is the value.
  std::vector<std::string> duplicates;
  json::ParseOptions options;
  options.duplicate_keys = &duplicates;
  auto value = json::parse(input, options);
  if (!value) return std::unexpected("request is not valid JSON: " + value.error().message());
  if (is_relay_mesh(*value)) return std::unexpected(std::string(relay_mesh_refusal));
  auto request = decode(*value);
  if (!request) return std::unexpected("could not understand the request: " + request.error());
  return std::move(*request);
}

std::string info_reply(const ConnectorInfo& info, const Json& config_schema) {
  std::string out = "{\"ok\":true,";
  add_key(out, "name");
  json::append_string(out, info.name);
  out += ',';
  add_key(out, "version");
  json::append_string(out, info.version);
  out += ',';
  add_key(out, "protocol_version");
  out += std::to_string(info.protocol_version);
  out += ',';
  add_key(out, "description");
  json::append_string(out, info.description);
  out += ',';
  add_key(out, "config_schema");
  out += json::dump(config_schema);
  if (info.identity_source) {
    out += ',';
    add_key(out, "identity_source");
    json::append_string(out, *info.identity_source);
  }
  out += "}\n";
  return out;
}

std::string deployed_reply(std::string_view agent_id) {
  std::string out = "{\"ok\":true,\"agent_id\":";
  json::append_string(out, text::to_valid_utf8(agent_id));
  out += "}\n";
  return out;
}

std::string relay_mesh_refusal(std::string_view runs_in, std::string_view provider) {
  return "deploy refused: this agent is configured for shared compute (relay-mesh), which runs on the relay rather "
         "than in " +
         std::string(runs_in) + ". Switch the agent to a local runtime before deploying it to " +
         std::string(provider) + ".";
}

std::string error_reply(std::string_view error) {
  std::string out = "{\"ok\":false,\"error\":";
  json::append_string(out, text::to_valid_utf8(error));
  out += "}\n";
  return out;
}

void hold_agent(const AgentPayload& agent) {
  hold_key(agent.private_key_nsec);
  hold_url(agent.relay_url);
  if (agent.auth_tag) {
    hold_secret(*agent.auth_tag);
    hold_secret(text::trim(*agent.auth_tag));
    // The signature is what makes the tag an attestation: it alone is
    // enough to hand the owner's grant to another key of the same pubkey.
    if (auto tag = json::parse(text::trim(*agent.auth_tag)); tag && tag->is_array() && tag->size() == 4) {
      if (const auto& sig = (*tag)[3]; sig.is_string()) hold_secret(sig.get<std::string>());
    }
  }
  for (const auto& [name, v] : agent.env_vars) hold_launch_value(name, v);
  if (agent.launch) {
    for (const auto& [name, v] : agent.launch->env) hold_launch_value(name, v);
    for (const auto& [name, v] : agent.launch->policy_env) hold_launch_value(name, v);
  }
}

std::string answer(const Connector& connector, std::string_view input) {
  auto request = read_request(input, connector.relay_mesh_refusal);
  if (!request) return error_reply(request.error());
  if (std::holds_alternative<InfoRequest>(*request)) {
    return info_reply(connector.info, connector.config_schema ? connector.config_schema() : Json::object());
  }
  if (!connector.deploy) return error_reply("this connector cannot deploy");
  // Held before the deploy starts, so that every peer's text it quotes is
  // redacted as it comes in.
  auto& deploy = std::get<DeployRequest>(*request);
  hold_agent(deploy.agent);
  auto deployed = connector.deploy(std::move(deploy));
  return deployed ? deployed_reply(*deployed) : error_reply(redact_credentials(deployed.error()));
}

int run(const Connector& connector) {
  auto input = read_input(STDIN_FILENO, kMaxRequestBytes);
  if (!input) {
    const std::string line = "could not read the request from stdin: " + input.error() + "\n";
    (void)write_all(STDERR_FILENO, line);
    return 1;
  }
  const std::string reply = answer(connector, *input);
  (void)write_all(STDOUT_FILENO, reply);
  return 0;
}

}  // namespace vorn::sandbox_connector
