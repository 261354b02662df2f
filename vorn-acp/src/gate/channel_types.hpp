#pragma once
// Channel types for the author gate: the channels discovery returned, then
// the relay's kind-39000 record of a channel met later, in at most two
// attempts 500 ms apart; a learnt type is kept, a failure is not.

#include <functional>
#include <optional>
#include <string>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/relay/discovery.hpp"

namespace vorn::acp::relay {
class RestClient;
}

namespace vorn::acp::gate {

using ChannelTypeLookup = std::function<platform::async::awaitable<std::optional<std::string>>(platform::uuid::Uuid)>;

ChannelTypeLookup channel_type_lookup(const relay::DiscoveredChannels& discovered, const relay::RestClient& rest);

}  // namespace vorn::acp::gate
