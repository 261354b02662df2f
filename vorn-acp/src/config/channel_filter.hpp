#pragma once
// The relay subscription filter of one channel.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/uuid/uuid.hpp"

namespace vorn::acp::config {

struct ChannelFilter {
  // The kinds to ask the relay for; absent: every kind (the request names
  // no kinds).
  std::optional<std::vector<std::uint32_t>> kinds;
  // Whether the channel's events must mention the agent; travels with the
  // channel's subscription.
  bool require_mention = false;

  bool operator==(const ChannelFilter&) const = default;
};

// Channel UUID to filter, one entry per channel, in the order the channels
// were resolved.
using ChannelFilters = std::vector<std::pair<platform::uuid::Uuid, ChannelFilter>>;

inline const ChannelFilter* find_filter(const ChannelFilters& filters, const platform::uuid::Uuid& channel) {
  for (const auto& [id, filter] : filters) {
    if (id == channel) return &filter;
  }
  return nullptr;
}

}  // namespace vorn::acp::config
