/*
 * Builds the tag that identifies this client to a relay, or nothing when no version is given.
 */
#include "vorn-ws-client/src/client_tag.hpp"

#include <string>

namespace vorn::ws_client {

std::optional<platform::nostr::Tag> build_relay_client_tag(std::string_view version, bool is_agent) {
  if (version.empty()) return std::nullopt;
  return platform::nostr::Tag{"client", "vorn", std::string(version), is_agent ? "agent" : "cli"};
}

}  // namespace vorn::ws_client
