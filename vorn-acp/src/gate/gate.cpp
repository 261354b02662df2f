/*
 * Decides whether an inbound channel event may go further. An event first brings the relay key up
 * to its connection generation, then its channel type is resolved, its effective author worked
 * out, and the respond-to policy applied. The owner or sibling check comes last, since it may cost
 * a query. The relay key and the generation it was fetched for are kept in the gate and change
 * together when the relay answers.
 */
#include "vorn-acp/src/gate/gate.hpp"

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/ingress/author.hpp"
#include "vorn-acp/src/relay/rest.hpp"

namespace vorn::acp::gate {

namespace async = platform::async;
namespace log = platform::log;

namespace {

// The client is a parameter by value so that the coroutine frame holds its own copy. The lambda
// that calls this may be gone before the task ends.
async::awaitable<vorn::Result<std::optional<std::string>, relay::RelayError>> fetch_self(relay::RestClient rest) {
  co_return co_await rest.relay_self();
}

}  // namespace

GateReads gate_reads(const relay::RestClient& rest,
                     std::function<async::awaitable<std::optional<std::string>>(platform::uuid::Uuid)> channel_type) {
  GateReads reads;
  reads.relay_self = [rest] { return fetch_self(rest); };
  reads.profiles = bounded_query(rest, async::steady_clock(), kSiblingQueryLimit);
  reads.channel_type = std::move(channel_type);
  return reads;
}

bool author_allowed(RespondTo mode, bool is_dm, bool owner_or_sibling, bool allowlisted) {
  // Tested before the DM rule, since otherwise the owner would still get through in a direct
  // message.
  if (mode == RespondTo::Nobody) return false;
  if (is_dm) return owner_or_sibling;
  switch (mode) {
    case RespondTo::OwnerOnly:
      return owner_or_sibling;
    case RespondTo::Allowlist:
      return allowlisted || owner_or_sibling;
    case RespondTo::Anyone:
      return true;
    case RespondTo::Nobody:
      return false;
  }
  return false;
}

async::awaitable<RelaySelfRefresh> refresh_relay_self(std::optional<std::string> previous, const GateReads& reads,
                                                      std::string context) {
  auto fetched = co_await reads.relay_self();
  // Three outcomes: a key replaces the old one, a document without a key clears it, and a failed
  // fetch keeps it. The first two count as answered, the last does not.
  if (fetched && *fetched) co_return RelaySelfRefresh{std::move(*fetched), true};
  if (fetched) {
    log::warn(kTarget, "relay NIP-11 document has no `self` key — workflow attribution remains fail-closed",
              {{"context", context}});
    co_return RelaySelfRefresh{std::nullopt, true};
  }
  log::warn(kTarget, "failed to refresh relay NIP-11 identity",
            {{"context", context},
             {"error", fetched.error().message()},
             {"retaining_previous_identity", previous.has_value()}});
  co_return RelaySelfRefresh{std::move(previous), false};
}

async::awaitable<InboundAuthorGate> InboundAuthorGate::connect(GateReads reads, std::string agent_pubkey,
                                                               std::string context) {
  InboundAuthorGate gate(std::move(reads), std::move(agent_pubkey));
  auto refreshed = co_await refresh_relay_self(std::nullopt, gate.reads_, std::move(context));
  gate.relay_self_ = std::move(refreshed.key);
  // Without an answer the generation stays unset, so even an event of generation 0 triggers
  // another fetch.
  if (refreshed.answered) gate.refreshed_generation_ = 0;
  co_return gate;
}

async::awaitable<void> InboundAuthorGate::refresh_for_generation(std::uint64_t generation, std::string_view context) {
  // With generation 1 on record, events of 0 or 1 return here and an event of 2 fetches. Late
  // events from an older connection thus cause no fetch.
  if (refreshed_generation_ && generation <= *refreshed_generation_) co_return;
  auto refreshed = co_await refresh_relay_self(std::move(relay_self_), reads_, std::string(context));
  relay_self_ = std::move(refreshed.key);
  if (refreshed.answered) refreshed_generation_ = generation;
}

bool InboundAuthorGate::membership_signer_accepted(const platform::nostr::Event& event) {
  if (!relay_self_) {
    if (!warned_unattributed_membership_) {
      warned_unattributed_membership_ = true;
      log::warn(kTarget,
                "relay names no key of its own — membership notifications cannot be attributed and are obeyed "
                "from any signer");
    }
    return true;
  }
  if (event.pubkey == *relay_self_) return true;
  log::warn(kTarget, "membership notification not signed by the relay — dropping",
            {{"event_id", event.id}, {"signer", event.pubkey}});
  return false;
}

async::awaitable<std::optional<AuthorizedListenerEvent>> InboundAuthorGate::authorize_listener_event(
    relay::VornEvent event, RespondTo mode, const std::set<std::string>& allowlist, OwnerCache& owners) {
  // Has to come before the author is worked out below, because workflow attribution compares the
  // signer with the relay key.
  co_await refresh_for_generation(event.link_generation, "listener");

  const std::string channel = event.channel_id.to_string();
  auto type = co_await reads_.channel_type(event.channel_id);
  if (!type) {
    log::warn(kTarget, "channel type unresolved — treating as DM for author gate (fail closed)",
              {{"channel_id", channel}});
  }
  const bool is_dm = !type || *type == "dm";

  std::string author = ingress::effective_prompt_author(*event.event, relay_self_, agent_pubkey_);
  const bool allowlisted = allowlist.contains(author);
  // The sibling check may ask the relay; only ask when the answer matters.
  const bool settled =
      author_allowed(mode, is_dm, false, allowlisted) == author_allowed(mode, is_dm, true, allowlisted);
  bool owner_or_sibling = false;
  if (!settled) owner_or_sibling = co_await is_owner_or_sibling(author, owners, reads_.profiles);
  if (author_allowed(mode, is_dm, owner_or_sibling, allowlisted)) {
    co_return AuthorizedListenerEvent{std::move(event), std::move(author)};
  }
  log::debug(kTarget, "inbound author gate — dropping event",
             {{"channel_id", channel},
              {"raw_author", event.event->pubkey},
              {"effective_author", author},
              {"mode", config::word(mode)},
              {"is_dm", is_dm}});
  co_return std::nullopt;
}

}  // namespace vorn::acp::gate
