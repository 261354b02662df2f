#pragma once
// Channel discovery from the relay's channel records: kind 39002 member lists
// naming the agent, then kind 39000 metadata of those channels.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json_fwd.hpp"
#include "platform/uuid/uuid.hpp"

namespace vorn::acp::relay {

inline constexpr std::uint32_t kChannelMetadataKind = 39000;
inline constexpr std::uint32_t kChannelMembersKind = 39002;

struct ChannelInfo {
  std::string name;          // the "name" tag, or "unknown"
  std::string channel_type;  // "dm", "private" or "stream"
  std::optional<std::string> about;
  bool operator==(const ChannelInfo&) const = default;
};

// Member channels; a channel the relay had no metadata for maps to nothing
// (its type is unresolved, not "unknown").
using DiscoveredChannels = std::map<platform::uuid::Uuid, std::optional<ChannelInfo>>;

// The elements of a /query answer that count as the relay's own records:
// with `relay_key`, only events of that author whose id and signature check;
// without one, every element. Not an array: an empty array. `left_out`, when
// given, counts the elements not kept.
platform::json::Json attributed_records(const platform::json::Json& answer, const std::optional<std::string>& relay_key,
                                        std::size_t* left_out = nullptr);
// The "d" values of member lists that parse as UUIDs, in answer order.
std::vector<platform::uuid::Uuid> member_channels(const platform::json::Json& members);
DiscoveredChannels merge_discovered_channels(const std::vector<platform::uuid::Uuid>& collected,
                                             const platform::json::Json& metadata);

}  // namespace vorn::acp::relay
