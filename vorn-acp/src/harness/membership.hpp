#pragma once
// What the harness remembers of membership notifications: the ids it has
// handled, in two generations of up to 1000 (so the last 1000 to 1999 are
// known), and per channel the newest time handled, so a repeated or an
// outdated notification is not acted on again.

#include <cstdint>
#include <map>
#include <string>

#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/relay/state.hpp"

namespace vorn::acp::harness {

class MembershipLedger {
 public:
  enum class Verdict { Fresh, Duplicate, Stale };

  MembershipLedger() : seen_(2000) {}

  // Whether the id was handled already.
  bool seen(const std::string& id) const { return seen_.contains(id); }
  // Records the id, then judges the time: older than the newest handled for
  // the channel is stale (an equal time is not). A fresh one becomes the
  // channel's newest.
  Verdict admit(const std::string& id, const platform::uuid::Uuid& channel, std::int64_t created_at);
  std::optional<std::int64_t> newest(const platform::uuid::Uuid& channel) const;

 private:
  relay::TwoGenDedup seen_;
  std::map<platform::uuid::Uuid, std::int64_t> newest_;
};

}  // namespace vorn::acp::harness
