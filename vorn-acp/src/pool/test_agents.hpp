#pragma once
// Test support: agents whose client talks to nobody, for tests of the pool
// and of what the main loop does with agents and turn records.

#include <optional>
#include <string>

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

}  // namespace vorn::acp::testing
