/*
 * Decides whether an event's author is the agent's owner or another agent of that owner. The owner
 * comes from resolve_agent_owner and is held in an OwnerCache; is_owner_or_sibling compares the
 * author with it, then consults the cache, and only then fetches the author's profile through a
 * ProfileQuery. sibling_verdict judges the fetched answer, and the result goes back into the
 * cache. The mutex guards the sibling table alone, since the owner does not change after
 * construction and is read without the lock.
 */
#include "vorn-acp/src/gate/owner.hpp"

#include "platform/async/asio.hpp"
#include "platform/async/timeout.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-acp/src/relay/bounded_query.hpp"
#include "vorn-acp/src/relay/rest.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::acp::gate {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace nostr = platform::nostr;
namespace nip_oa = sdk::nip_oa;
using json::Json;

std::optional<std::string> resolve_agent_owner(const nostr::PublicKey& agent,
                                               const std::optional<std::string>& auth_tag,
                                               const std::optional<std::string>& configured) {
  // A tag that fails verification is not fatal: it is logged and `configured` decides, which may
  // itself be empty and leave the agent without an owner.
  if (auth_tag && !auth_tag->empty()) {
    auto owner = nip_oa::verify_auth_tag(*auth_tag, agent);
    if (owner) {
      const std::string hex = owner->to_hex();
      log::info(kTarget, "owner resolved from VORN_AUTH_TAG: " + hex);
      return hex;
    }
    log::warn(kTarget, "VORN_AUTH_TAG verification failed: " + owner.error().message() + " — falling back");
  }
  return configured;
}

// nullopt means no verdict is held, so the caller has to ask; false is a remembered "no".
std::optional<bool> OwnerCache::is_known_sibling(const std::string& author) const {
  std::lock_guard lk(m_);
  auto it = siblings_.find(author);
  if (it == siblings_.end()) return std::nullopt;
  return it->second;
}

void OwnerCache::cache_sibling(const std::string& author, bool verdict) {
  std::lock_guard lk(m_);
  // The contains check lets a known author be updated in place when the table is full. With 256
  // entries, a 257th distinct author clears them and leaves a size of 1.
  if (siblings_.size() >= kSiblingCacheLimit && !siblings_.contains(author)) siblings_.clear();
  siblings_[author] = verdict;
}

std::size_t OwnerCache::size() const {
  std::lock_guard lk(m_);
  return siblings_.size();
}

namespace {

// `rest` and `filters` are taken by value so that the coroutine frame owns them across the
// suspension; `clock` is only pointed to and must outlive the query.
async::awaitable<vorn::Result<Json, std::string>> query_within(relay::RestClient rest, async::Clock* clock,
                                                               async::Clock::duration limit, Json filters) {
  auto answer = co_await relay::query_within(std::move(rest), *clock, limit, std::move(filters));
  if (answer) co_return std::move(*answer);
  if (answer.error().kind == relay::RelayError::Kind::Timeout) {
    co_return std::unexpected(
        async::TimeoutError(std::chrono::duration_cast<std::chrono::milliseconds>(limit)).message());
  }
  co_return std::unexpected(answer.error().message());
}

}  // namespace

ProfileQuery bounded_query(const relay::RestClient& rest, async::Clock& clock, async::Clock::duration limit) {
  // The lambda is a plain function that passes copies of its captures on, so the running coroutine
  // does not depend on the ProfileQuery object staying alive.
  return [rest, clock = &clock, limit](Json filters) { return query_within(rest, clock, limit, std::move(filters)); };
}

// Only the first element is judged, and a malformed answer gives false rather than an error.
bool sibling_verdict(const Json& answer, const std::string& author, const std::string& owner) {
  if (!answer.is_array() || answer.empty()) return false;
  const Json& profile = answer[0];
  if (!profile.is_object()) return false;
  auto tags = profile.find("tags");
  if (tags == profile.end() || !tags->is_array()) return false;
  auto author_key = nostr::PublicKey::from_hex(author);
  if (!author_key) return false;
  // The attestation's conditions bound the events it covers; the profile
  // that carries it must be one of them.
  const auto kind = profile.contains("kind") && profile["kind"].is_number_integer()
                        ? std::optional<std::int64_t>(profile["kind"].get<std::int64_t>())
                        : std::nullopt;
  const auto created_at = profile.contains("created_at") && profile["created_at"].is_number_integer()
                              ? std::optional<std::int64_t>(profile["created_at"].get<std::int64_t>())
                              : std::nullopt;
  const std::string owner_lower = platform::text::ascii::to_lower(owner);
  for (const Json& tag : *tags) {
    if (!tag.is_array() || tag.size() < 4 || !tag[0].is_string() || tag[0].get<std::string>() != "auth") continue;
    if (!tag[1].is_string()) continue;
    const auto& named = tag[1].get_ref<const std::string&>();
    // Hex case is ignored on both sides; the length test skips plain mismatches before lowering.
    if (named.size() != owner.size() || platform::text::ascii::to_lower(named) != owner_lower) continue;
    const std::string text = json::dump(tag);
    auto verified = nip_oa::verify_auth_tag(text, *author_key);
    if (!verified) {
      log::debug(kTarget, "NIP-OA auth tag verification failed: " + verified.error().message(), {{"author", author}});
      // One failing tag does not settle the matter, as a later one may still verify.
      continue;
    }
    const auto& conditions = tag[2].get_ref<const std::string&>();
    // The range is checked before the cast, which would turn a kind of -1 into 4294967295. A
    // missing kind or created_at counts as not covered.
    if (!kind || !created_at || *kind < 0 || *kind > 65535 ||
        !nip_oa::conditions_allow(conditions, static_cast<std::uint32_t>(*kind), *created_at)) {
      log::debug(kTarget, "NIP-OA auth tag conditions do not cover the profile event",
                 {{"author", author}, {"conditions", conditions}});
      continue;
    }
    log::debug(kTarget, "sibling verified via NIP-OA", {{"author", author}, {"expected_owner", owner}});
    return true;
  }
  return false;
}

// The arguments are references used after the co_await, so they must outlive the returned
// awaitable.
async::awaitable<bool> is_owner_or_sibling(const std::string& author, OwnerCache& cache, const ProfileQuery& query) {
  const auto& owner = cache.owner();
  if (!owner) co_return false;
  if (author == *owner) co_return true;
  if (auto known = cache.is_known_sibling(author)) co_return *known;
  // A malformed key can never become valid, so this "no" is cached without a query.
  if (!nostr::PublicKey::from_hex(author)) {
    cache.cache_sibling(author, false);
    co_return false;
  }
  Json filters = Json::array({Json{{"kinds", {0}}, {"authors", {author}}, {"limit", 1}}});
  auto answer = co_await query(std::move(filters));
  if (!answer) {
    // Not a verdict: the relay could not be asked. Counted as "no" now,
    // asked again with the author's next event.
    log::debug(kTarget, "sibling check failed: " + answer.error(), {{"author", author}});
    co_return false;
  }
  const bool verdict = sibling_verdict(*answer, author, *owner);
  // A "no" is kept too, and the author is not queried again until the table is emptied.
  cache.cache_sibling(author, verdict);
  co_return verdict;
}

}  // namespace vorn::acp::gate
