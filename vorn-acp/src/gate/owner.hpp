#pragma once
// The agent's owner and the owner's other agents (siblings): which key the
// owner is, settled once at start-up, and a bounded cache of sibling
// verdicts, each learnt from the author's profile attestation.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json_fwd.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/relay/error.hpp"

namespace vorn::acp::relay {
class RestClient;
}

namespace vorn::acp::gate {

inline constexpr std::string_view kTarget = "vorn_acp";
inline constexpr std::size_t kSiblingCacheLimit = 256;
inline constexpr std::chrono::seconds kSiblingQueryLimit{2};

// The owner from a verified `auth_tag` attestation of `agent` (an empty
// text counts as none), else `configured` (already lowercase hex).
std::optional<std::string> resolve_agent_owner(const platform::nostr::PublicKey& agent,
                                               const std::optional<std::string>& auth_tag,
                                               const std::optional<std::string>& configured);

class OwnerCache {
 public:
  explicit OwnerCache(std::optional<std::string> owner) : owner_(std::move(owner)) {}
  OwnerCache(const OwnerCache&) = delete;
  OwnerCache& operator=(const OwnerCache&) = delete;

  const std::optional<std::string>& owner() const { return owner_; }
  std::optional<bool> is_known_sibling(const std::string& author) const;
  // Inserting into a full table empties it first.
  void cache_sibling(const std::string& author, bool verdict);
  std::size_t size() const;

 private:
  std::optional<std::string> owner_;
  mutable std::mutex m_;
  std::unordered_map<std::string, bool> siblings_;
};

// A relay query as the sibling check makes it: the answer, or why there is
// none (a relay error or the time limit).
using ProfileQuery = std::function<platform::async::awaitable<vorn::Result<platform::json::Json, std::string>>(
    platform::json::Json filters)>;

// `rest.query` bounded to `limit` on `clock`. The request runs on in the
// background when the limit passes; its answer is then dropped.
ProfileQuery bounded_query(const relay::RestClient& rest, platform::async::Clock& clock,
                           platform::async::Clock::duration limit);

// The verdict of a profile answer: the author's newest kind-0 event carries
// an "auth" tag naming `owner` whose attestation verifies for the author and
// whose conditions admit that very profile event.
bool sibling_verdict(const platform::json::Json& answer, const std::string& author, const std::string& owner);

// The owner itself, or a sibling. Only verdicts drawn from an answer are
// cached: a failed or timed-out query counts as "no" for this event and is
// asked again next time.
platform::async::awaitable<bool> is_owner_or_sibling(const std::string& author, OwnerCache& cache,
                                                     const ProfileQuery& query);

}  // namespace vorn::acp::gate
