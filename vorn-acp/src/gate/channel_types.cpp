/*
 * Answers a channel's type from a map filled with the discovered channels, and asks the relay on a
 * miss. The returned function and the lookups it starts share that map through a shared pointer.
 * Discovered channels without details are not entered, so they are asked for like unknown ones.
 */
#include "vorn-acp/src/gate/channel_types.hpp"

#include <map>
#include <memory>
#include <mutex>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json.hpp"
#include "vorn-acp/src/gate/owner.hpp"
#include "vorn-acp/src/relay/rest.hpp"

namespace vorn::acp::gate {

namespace async = platform::async;
using platform::json::Json;
using platform::uuid::Uuid;

namespace {

constexpr auto kAttemptLimit = std::chrono::seconds(3);
constexpr auto kRetryPause = std::chrono::milliseconds(500);

struct Cache {
  std::mutex m;
  std::map<Uuid, std::string> types;
};

// The parameters are taken by value because the coroutine frame must own them across its
// suspensions.
async::awaitable<std::optional<std::string>> lookup(std::shared_ptr<Cache> cache, ProfileQuery query, Uuid channel) {
  {
    // The lock is released before the first co_await, so the mutex is not held during a query. Two
    // lookups may therefore miss together and both ask.
    std::lock_guard lk(cache->m);
    if (auto it = cache->types.find(channel); it != cache->types.end()) co_return it->second;
  }
  const Json filters = Json::array({Json{{"kinds", {relay::kChannelMetadataKind}}, {"#d", {channel.to_string()}}}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) co_await async::sleep_for(async::steady_clock(), kRetryPause);
    auto answer = co_await query(filters);
    if (!answer) continue;
    const auto found = relay::merge_discovered_channels({channel}, *answer);
    auto it = found.find(channel);
    if (it == found.end() || !it->second) continue;
    std::lock_guard lk(cache->m);
    cache->types[channel] = it->second->channel_type;
    co_return it->second->channel_type;
  }
  co_return std::nullopt;
}

}  // namespace

ChannelTypeLookup channel_type_lookup(const relay::DiscoveredChannels& discovered, const relay::RestClient& rest) {
  auto cache = std::make_shared<Cache>();
  for (const auto& [id, info] : discovered) {
    if (info) cache->types[id] = info->channel_type;
  }
  auto query = bounded_query(rest, async::steady_clock(), kAttemptLimit);
  return [cache, query](Uuid channel) { return lookup(cache, query, channel); };
}

}  // namespace vorn::acp::gate
