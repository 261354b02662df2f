#include "vorn-acp/src/lib/dispatch.hpp"

#include <cstdlib>
#include <filesystem>

#include "platform/log/log.hpp"
#include "platform/text/text.hpp"
#include "vorn-acp/src/lib/state.hpp"

namespace vorn::acp {

namespace log = platform::log;

namespace {

constexpr std::string_view kTarget = "vorn_acp::dispatch";

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string control_signal_mode(const ControlSignal& signal) {
  switch (signal.kind) {
    case ControlSignal::Kind::Cancel:
      return "Cancel";
    case ControlSignal::Kind::Interrupt:
      return "Interrupt";
    case ControlSignal::Kind::Steer:
      return "Steer";
    case ControlSignal::Kind::Rotate:
      return "Rotate";
    case ControlSignal::Kind::SwitchModel:
      return "SwitchModel { model_id: \"" + signal.model_id + "\", request_id: " +
             (signal.request_id ? "\"" + *signal.request_id + "\"" : std::string("None")) + " }";
  }
  return "Cancel";
}

bool signal_in_flight_task(AgentPool& pool, const Uuid& channel, ControlSignal signal) {
  TaskMeta* meta = pool.in_flight_for(channel);
  if (meta == nullptr || !meta->control_tx) return false;
  auto tx = std::move(*meta->control_tx);
  meta->control_tx.reset();
  log::info(kTarget, "control signal sent to in-flight task",
            {{"channel", channel.to_string()}, {"mode", control_signal_mode(signal)}});
  (void)tx.send(std::move(signal));  // a turn that has just ended drops it
  return true;
}

std::vector<McpServer> build_mcp_servers(const config::Config& config) { return build_mcp_servers(config, process_env); }

std::vector<McpServer> build_mcp_servers(const config::Config& config,
                                         const std::function<std::optional<std::string>(const char*)>& environment) {
  if (config.mcp_command.empty()) return {};
  McpServer server;
  const std::string stem = std::filesystem::path(config.mcp_command).stem().string();
  server.name = !stem.empty() && platform::text::is_valid_utf8(stem) ? stem : "mcp";
  server.command = config.mcp_command;
  server.env.push_back({"VORN_RELAY_URL", config.relay_url});
  server.env.push_back({"VORN_PRIVATE_KEY", config.keys.to_nsec()});
  for (const char* name : {"VORN_AUTH_TAG", "VORN_ACP_DISPLAY_NAME"}) {
    auto value = environment(name);
    if (value && !value->empty() && platform::text::is_valid_utf8(*value)) server.env.push_back({name, *value});
  }
  return {std::move(server)};
}

}  // namespace vorn::acp
