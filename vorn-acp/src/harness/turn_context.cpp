/*
 * Fills one PromptContext field by field and returns it as a pointer to const, so the holders
 * share a single object they can't alter through that pointer. The discovered channels become the
 * seed of the channel lookup, and the relay's HTTP side goes in with them for the channels left
 * out of the seed. The session part gets its own copies of the settings, and the rest clock is
 * given to both the context and the session.
 */
#include "vorn-acp/src/harness/turn_context.hpp"

#include "vorn-acp/src/config/identity.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/relay/rest.hpp"

namespace vorn::acp::harness {

std::shared_ptr<const PromptContext> build_prompt_context(const config::Config& config,
                                                          std::optional<std::string> base_prompt,
                                                          std::string working_directory, const relay::RestClient& rest,
                                                          const relay::DiscoveredChannels& channels,
                                                          const std::optional<std::string>& owner_hex) {
  auto ctx = std::make_shared<PromptContext>(config.keys);
  const RelayHttp http = RelayHttp::from(rest);
  std::map<Uuid, PromptChannelInfo> seed;
  for (const auto& [id, info] : channels) {
    if (!info) continue;  // unknown details are fetched when a turn needs them
    seed.emplace(id, PromptChannelInfo{info->name, info->channel_type, info->about});
  }
  ctx->relay = http;
  ctx->channel_info.emplace(std::move(seed), http);
  ctx->pending_reactions.emplace();
  // A missing or malformed owner_hex isn't an error here: the owner is left as the context was
  // made with it and the build goes on.
  if (owner_hex) {
    if (auto key = platform::nostr::PublicKey::from_hex(*owner_hex)) ctx->owner = *key;
  }
  ctx->harness = config::normalize_agent_command_identity(config.agent_command);

  ctx->session.working_directory = std::move(working_directory);
  ctx->session.base_prompt = std::move(base_prompt);
  ctx->session.system_prompt = config.system_prompt;
  ctx->session.team_instructions = config.team_instructions;
  ctx->session.session_title = config.session_title;
  ctx->session.mcp_servers = build_mcp_servers(config);
  ctx->session.relay_url = config.relay_url;
  ctx->session.permission_mode = config.permission_mode;

  ctx->initial_message = config.initial_message;
  ctx->heartbeat_prompt = config.heartbeat_prompt;
  // The configuration counts these limits in plain seconds; the unit is attached here.
  ctx->idle_timeout = std::chrono::seconds(config.idle_timeout);
  ctx->max_turn_duration = std::chrono::seconds(config.max_turn_duration);
  ctx->turn_liveness = std::chrono::seconds(config.turn_liveness_secs);
  ctx->context_message_limit = config.context_message_limit;
  ctx->max_turns_per_session = config.max_turns_per_session;
  // True for Queue alone; every other mode gives false.
  ctx->dedup_queue = config.dedup == config::DedupMode::Queue;
  ctx->memory_enabled = config.memory;
  ctx->clock = rest.runtime().clock;
  ctx->wall = rest.runtime().wall;
  // Turn and session must read the same clock, or their times could not be compared once a test
  // moves a manual one.
  ctx->session.clock = ctx->clock;
  return ctx;
}

}  // namespace vorn::acp::harness
