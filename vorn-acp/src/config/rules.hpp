#pragma once
// The rules file of config subscribe mode, and the subscription filter of
// every channel in each subscribe mode.
//
// The file is TOML: an array of tables `rules`, each one subscription rule
// (name, channels, kinds, require_mention, filter, prompt_tag). Channel
// entries that are UUIDs are stored in canonical lowercase form, so the
// subscription filter and the per-event match agree on them.

#include <span>
#include <string>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/config/channel_filter.hpp"
#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/filter/filter.hpp"

namespace vorn::acp::config {

inline constexpr std::size_t kMaxRules = 100;

// The default kinds of mentions mode, in this order.
inline constexpr std::uint32_t kMentionKinds[] = {9, 46010, 40007};

// Reads, parses and checks the rules file; the first bad rule refuses the
// whole file. Zero rules load with a warning.
[[nodiscard]] vorn::Result<std::vector<filter::SubscriptionRule>, ConfigError> load_rules(const std::string& path);
// The same on text already read (`path` only names it in messages).
[[nodiscard]] vorn::Result<std::vector<filter::SubscriptionRule>, ConfigError> parse_rules(std::string_view toml,
                                                                                           const std::string& path);

// The filters of the channels the agent belongs to at start-up.
ChannelFilters resolve_channel_filters(const Config& config, std::span<const platform::uuid::Uuid> channels,
                                       std::span<const filter::SubscriptionRule> rules);

// The filter of a channel the agent joins later; none: do not subscribe.
std::optional<ChannelFilter> resolve_dynamic_channel_filter(const Config& config, const platform::uuid::Uuid& channel,
                                                            std::span<const filter::SubscriptionRule> rules);

}  // namespace vorn::acp::config
