#pragma once
// Test support: agents whose client talks to nobody, for tests of the pool
// and of what the main loop does with agents and turn records, and signed
// events of a channel to hand them.

#include <optional>
#include <string>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/process/process.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/pool/pool.hpp"

namespace vorn::acp::testing {

inline OwnedAgent idle_agent(std::size_t index, std::string name = "test-agent") {
  OwnedAgent agent{AcpClient::from_pipes(platform::process::PipeWriter(), platform::process::PipeReader())};
  agent.index = index;
  agent.agent_name = std::move(name);
  return agent;
}

inline Uuid channel_uuid(int n) {
  char text[37];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return *Uuid::parse(text);
}

inline platform::nostr::SecretKey test_key(std::uint8_t n) {
  std::array<std::uint8_t, 32> bytes{};
  bytes[31] = n;
  return *platform::nostr::SecretKey::from_bytes(bytes);
}

// A signed kind-9 event of the channel; `n` makes it distinct and orders it.
inline platform::nostr::Event event_in(const Uuid& channel, std::size_t n, std::uint8_t author = 7,
                                       std::vector<platform::nostr::Tag> extra = {}) {
  platform::nostr::UnsignedEvent e;
  e.kind = 9;
  e.content = "message " + std::to_string(n);
  e.tags.push_back({"h", channel.to_string()});
  for (auto& t : extra) e.tags.push_back(std::move(t));
  return *platform::nostr::sign(e, test_key(author), 1'700'000'000 + static_cast<std::int64_t>(n));
}

}  // namespace vorn::acp::testing
