#pragma once
// The shared context of every turn: built once at start-up from the
// configuration, the relay's HTTP side, the channel-details cache and the
// resolved owner, then read by dispatch and every turn task and never
// changed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/async/clock.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/pool/context_fetch.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/pool/session.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"

namespace vorn::acp {

struct PromptContext {
  explicit PromptContext(platform::nostr::SecretKey agent_keys) : keys(std::move(agent_keys)) {}

  // The relay's HTTP side and the channel-details cache; absent, a turn
  // reads no context and publishes no reaction or metric.
  std::optional<RelayHttp> relay;
  std::optional<ChannelInfoResolver> channel_info;
  std::optional<PendingReactionAdds> pending_reactions;
  platform::nostr::SecretKey keys;
  std::optional<platform::nostr::PublicKey> owner;
  // The normalized agent command identity, the turn metric's "harness".
  std::string harness;

  SessionSettings session;  // base, system and team prompts, title, MCP servers, ...
  std::optional<std::string> initial_message;
  std::optional<std::string> heartbeat_prompt;
  std::chrono::seconds idle_timeout{1500};
  std::chrono::seconds max_turn_duration{7200};
  std::chrono::seconds turn_liveness{10};
  std::uint32_t context_message_limit = 12;
  std::uint32_t max_turns_per_session = 0;
  bool dedup_queue = true;
  bool memory_enabled = true;

  platform::async::Clock* clock = &platform::async::steady_clock();
  const platform::time::Clock* wall = &platform::time::system_clock();
};

}  // namespace vorn::acp
