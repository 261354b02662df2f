#pragma once
// The client tag that names this program in its NIP-42 authentication.

#include <optional>
#include <string_view>

#include "platform/nostr/event.hpp"

namespace vorn::ws_client {

inline constexpr std::string_view kClientVersion = "0.1.0";

// ["client", "vorn", version, "agent" | "cli"]; nothing for an empty version.
std::optional<platform::nostr::Tag> build_relay_client_tag(std::string_view version, bool is_agent);

}  // namespace vorn::ws_client
