#pragma once
// The exchange every sandbox connector answers: the host starts it once per
// request, writes one JSON request on standard input ("op" "info" or
// "deploy") and reads one JSON line from standard output.
//
//   int main() {
//     sandbox_connector::Connector c;
//     c.info = {"e2b", "0.1.0", 1, "Runs agents on E2B sandboxes (e2b.dev)", "control_plane"};
//     c.relay_mesh_refusal = "deploy refused: ...";
//     c.config_schema = [] { return my_schema(); };
//     c.deploy = [](DeployRequest r) { return my_deploy(std::move(r)); };
//     return sandbox_connector::run(c);
//   }
//
// run() reads standard input, parses it, refuses relay-mesh agents, decodes
// the request and writes exactly one reply line; the connector supplies only
// its values, its schema and its deploy.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/result/result.hpp"

namespace vorn::sandbox_connector {

using StringMap = std::map<std::string, std::string>;

// How the harness launches the agent; every member optional.
struct LaunchBlock {
  std::optional<std::string> command;
  std::vector<std::string> args;
  StringMap env;
  StringMap policy_env;  // applied before `env`
  std::optional<std::string> owner_pubkey;
};

// The agent to run. Strings are as received (not trimmed).
struct AgentPayload {
  std::string relay_url;
  std::string private_key_nsec;
  std::optional<std::string> auth_tag;
  std::optional<std::string> respond_to;
  std::optional<std::vector<std::string>> respond_to_allowlist;
  StringMap env_vars;  // used only without a launch block
  std::optional<LaunchBlock> launch;
};

struct DeployRequest {
  AgentPayload agent;
  // JSON null when the request has none; each connector validates its own.
  platform::json::Json provider_config;
};

struct InfoRequest {};

using Request = std::variant<InfoRequest, DeployRequest>;

// The connector's own values of the info reply.
struct ConnectorInfo {
  std::string name;
  std::string version;
  std::uint32_t protocol_version = 1;
  std::string description;
  // "control_plane" or "in_guest"; the key is left out when absent.
  std::optional<std::string> identity_source;
};

// The most of a request that is read: eight times the cap on the harness
// environment it carries, room for JSON escapes and the rest of the request.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{8} << 20;

// `fd` read to its end as UTF-8 text; refused (with the reason) as soon as
// more than `limit` bytes have come, or when it is not UTF-8.
[[nodiscard]] vorn::Result<std::string, std::string> read_input(int fd, std::size_t limit);

// Steps after the input was read: JSON parse ("request is not valid JSON:
// ..."), the relay-mesh refusal (an "agent" object whose "provider" string
// is "relay-mesh" once trimmed, checked before "op", so "info" is refused
// too), then the typed read ("could not understand the request: ..."). The
// error is the text of the error reply. A key repeated in the input keeps
// its last value.
[[nodiscard]] vorn::Result<Request, std::string> read_request(std::string_view input,
                                                              std::string_view relay_mesh_refusal);

// Reply lines, compact JSON with the keys in protocol order, each ending in
// "\n". The schema's objects are written with their keys in ascending order.
std::string info_reply(const ConnectorInfo& info, const platform::json::Json& config_schema);
std::string deployed_reply(std::string_view agent_id);
std::string error_reply(std::string_view error);

// "deploy refused: this agent is configured for shared compute (relay-mesh),
// which runs on the relay rather than in <runs_in>. Switch the agent to a
// local runtime before deploying it to <provider>."
std::string relay_mesh_refusal(std::string_view runs_in, std::string_view provider);

struct Connector {
  ConnectorInfo info;
  std::string relay_mesh_refusal;
  // Built anew for each info reply.
  std::function<platform::json::Json()> config_schema;
  // Gives the "agent_id" or the error reply's text, passed on unchanged.
  std::function<vorn::Result<std::string, std::string>(DeployRequest)> deploy;
};

// Holds the agent's secrets in the run's redaction: its key and its auth tag
// with the tag's signature as credentials, the values of its environment
// maps (env_vars, launch env and policy_env) as launch values.
void hold_agent(const AgentPayload& agent);

// The reply line for one input text (all steps after reading standard
// input). A deploy's failure text is the connector's own, with what it
// quotes of a peer already redacted: the reply keeps the credentials out.
std::string answer(const Connector& connector, std::string_view input);

// The whole run: standard input read to its end (an unreadable, non-UTF-8
// or longer than kMaxRequestBytes input writes "could not read the request from stdin: ..." to standard
// error and gives 1, with nothing on standard output), one reply line on
// standard output, 0.
int run(const Connector& connector);

}  // namespace vorn::sandbox_connector
