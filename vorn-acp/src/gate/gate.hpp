#pragma once
// The gate every inbound channel event passes before rules or the queue see
// it: the respond-to policy applied to the event's effective author, with
// direct messages (and channels whose type is unknown) held to the owner and
// the owner's agents. It also keeps the relay's own key, learnt from its
// information document once per connection generation, which workflow
// attribution and the check of membership notifications need.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/async/awaitable_fwd.hpp"
#include "platform/result/result.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-acp/src/config/modes.hpp"
#include "vorn-acp/src/gate/owner.hpp"
#include "vorn-acp/src/relay/error.hpp"
#include "vorn-acp/src/relay/state.hpp"

namespace vorn::acp::gate {

using config::RespondTo;

// The relay reads the gate makes; from a RestClient in the harness.
struct GateReads {
  // The relay's `self` key, absent when its document names none.
  std::function<platform::async::awaitable<vorn::Result<std::optional<std::string>, relay::RelayError>>()> relay_self;
  ProfileQuery profiles;
  // A channel's type text ("dm", "private", "stream"); nothing when it
  // cannot be learnt.
  std::function<platform::async::awaitable<std::optional<std::string>>(platform::uuid::Uuid)> channel_type;
};

// Reads over `rest`: the information document, profile queries bounded to
// 2 s, and channel types from `channel_type`.
GateReads gate_reads(
    const relay::RestClient& rest,
    std::function<platform::async::awaitable<std::optional<std::string>>(platform::uuid::Uuid)> channel_type);

struct AuthorizedListenerEvent {
  relay::VornEvent event;
  std::string effective_author;
};

// The decision once the channel kind and the author's standing are known.
bool author_allowed(RespondTo mode, bool is_dm, bool owner_or_sibling, bool allowlisted);

// The relay key to keep after a fetch, and whether the relay answered.
struct RelaySelfRefresh {
  std::optional<std::string> key;
  bool answered = false;
};
platform::async::awaitable<RelaySelfRefresh> refresh_relay_self(std::optional<std::string> previous,
                                                                const GateReads& reads, std::string context);

class InboundAuthorGate {
 public:
  static platform::async::awaitable<InboundAuthorGate> connect(GateReads reads, std::string agent_pubkey,
                                                               std::string context);

  // The event with its effective author, or nothing (the reason logged).
  platform::async::awaitable<std::optional<AuthorizedListenerEvent>> authorize_listener_event(
      relay::VornEvent event, RespondTo mode, const std::set<std::string>& allowlist, OwnerCache& owners);

  // Fetches the relay key again unless it was fetched for `generation`.
  platform::async::awaitable<void> refresh_for_generation(std::uint64_t generation, std::string_view context);

  // Membership notifications act only when the relay itself signed them.
  // Without a known relay key they cannot be attributed: accepted, with one
  // warning for the life of the gate.
  bool membership_signer_accepted(const platform::nostr::Event& event);

  const std::optional<std::string>& relay_self() const { return relay_self_; }
  std::optional<std::uint64_t> refreshed_generation() const { return refreshed_generation_; }

 private:
  InboundAuthorGate(GateReads reads, std::string agent_pubkey)
      : reads_(std::move(reads)), agent_pubkey_(std::move(agent_pubkey)) {}

  GateReads reads_;
  std::string agent_pubkey_;
  std::optional<std::string> relay_self_;
  std::optional<std::uint64_t> refreshed_generation_;
  bool warned_unattributed_membership_ = false;
};

}  // namespace vorn::acp::gate
