#pragma once
// The effective configuration of each persona of a pack, ready to launch an
// agent from: merged settings, the model split into provider and model, the
// pack's and the persona's MCP servers, hooks and the environment that
// carries model settings to the agent program.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/result/result.hpp"
#include "vorn-persona/src/pack.hpp"

namespace vorn::persona {

struct ResolvedTriggers {
  bool mentions = true;
  std::vector<std::string> keywords;
  bool all_messages = false;
};

struct ResolvedMcpServer {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;  // key order
};

struct ResolvedHooks {
  std::optional<std::string> on_start;
  std::optional<std::string> on_stop;
  std::optional<std::string> on_message;
};

struct ResolvedPersona {
  std::optional<double> temperature;
  std::optional<std::uint64_t> max_context_tokens;
  std::string name;
  std::string display_name;
  std::string description;
  std::string pack_version;
  std::string system_prompt;
  std::vector<std::string> subscribe;
  ResolvedTriggers triggers;
  std::vector<ResolvedMcpServer> mcp_servers;  // by name
  std::vector<std::string> skills;
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> avatar;
  std::optional<std::string> instructions;  // trimmed; none when blank
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> runtime;
  std::optional<ResolvedHooks> hooks;
  bool thread_replies = true;
  bool broadcast_replies = false;
};

struct ResolvedPack {
  std::string id;
  std::string name;
  std::string version;
  std::optional<std::string> description;
  std::vector<ResolvedPersona> personas;
};

[[nodiscard]] vorn::Result<ResolvedPack, PackError> resolve_pack(const std::filesystem::path& dir);

// What resolve_pack_each hands on with each persona: the pack (its personas
// aside) and the persona.
using ResolvedVisitor = std::function<void(const ResolvedPack& pack, ResolvedPersona&& persona)>;

// resolve_pack, handing each persona to `visit` as soon as it is resolved,
// in load order, and keeping none (load_pack_each). The checks across
// personas (their names) come after the last visit, so the visits of a
// pack that fails are no result: keep what they give until this returns.
[[nodiscard]] vorn::Result<ResolvedPack, PackError> resolve_pack_each(const std::filesystem::path& dir,
                                                                      const ResolvedVisitor& visit);
[[nodiscard]] vorn::Result<ResolvedPack, PackError> resolve_loaded_pack(const LoadedPack& pack);
// An entry with a text "command"; other entries give nothing.
std::optional<ResolvedMcpServer> parse_mcp_server_config(const std::string& name, const platform::json::Json& value);

// The shortest decimal that reads back as `v`, never with an exponent and
// without a fraction when whole (0.7, 1, 200000).
std::string plain_number(double v);

// The persona name rules shared with validation; the reason texts.
bool has_invalid_name_chars(std::string_view name);
inline constexpr std::size_t kMaxPersonaNameBytes = 64;

}  // namespace vorn::persona
