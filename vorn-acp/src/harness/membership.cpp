/*
 * Judges a notification by its id first and by its channel's time second, so a repeated or
 * outdated one leaves the newest time as it was.
 */
#include "vorn-acp/src/harness/membership.hpp"

namespace vorn::acp::harness {

MembershipLedger::Verdict MembershipLedger::admit(const std::string& id, const platform::uuid::Uuid& channel,
                                                  std::int64_t created_at) {
  if (!seen_.insert(id)) return Verdict::Duplicate;
  auto it = newest_.find(channel);
  // The id is already recorded here, so a stale notification that comes again is a Duplicate.
  if (it != newest_.end() && created_at < it->second) return Verdict::Stale;
  newest_[channel] = created_at;
  return Verdict::Fresh;
}

std::optional<std::int64_t> MembershipLedger::newest(const platform::uuid::Uuid& channel) const {
  auto it = newest_.find(channel);
  if (it == newest_.end()) return std::nullopt;
  return it->second;
}

}  // namespace vorn::acp::harness
