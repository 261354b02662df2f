#pragma once
// The harness's reactions under the agent's own key: "👀" when an event is
// accepted into a channel's queue, "💬" when a turn starts prompting on it,
// and both taken off by deletions when the turn ends, whatever its outcome.
// All of it runs in detached tasks and never delays a turn; every relay wait
// is bounded, and every failure is logged and given up.
//
// A removal must not overtake the addition it undoes (the reaction would
// stay): additions go through a shared PendingReactionAdds, which sends a
// bounded number at once and keeps the rest waiting in order; a clean-up
// takes back the additions to its events that have not gone out yet (the
// reaction and its removal cancel out) and waits for those being sent.
// Removals through a ledger share its few places too: however many turns
// end at once, a turn's reads, which the relay answers in turn with them,
// wait behind a handful of reaction requests, not behind every clean-up.
// And a turn's reads go first: while one is on its way, and for a moment
// after (the next read of the same turn follows it), reaction requests
// wait to start, for a bounded time so they never wait for good.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/async/asio.hpp"
#include "vorn-acp/src/relay/relay_http.hpp"

namespace vorn::acp {

inline constexpr std::string_view kSeenReaction = "👀";
inline constexpr std::string_view kWorkingReaction = "💬";
inline constexpr std::chrono::milliseconds kReactionAddLimit{500};
inline constexpr std::chrono::seconds kReactionFindLimit{1};
inline constexpr std::chrono::seconds kReactionDeleteLimit{1};
inline constexpr std::size_t kReactionChunk = 10;
// A clean-up gives up waiting for additions after this long and removes
// what it finds.
inline constexpr std::chrono::seconds kReactionSettleLimit{10};
// Additions sent at once by one ledger. A burst of mentions asks for
// thousands at once; beyond these they wait in the ledger, a few hundred
// bytes each instead of a task each, and only while their events wait in a
// channel's queue (an event the queue's cap drops takes its addition with
// it), so memory follows the queues' room rather than the burst, and the
// relay's other requests (a turn's reads) are not queued behind them.
inline constexpr std::size_t kReactionAddsInFlight = 4;
// Removals sent at once through one ledger, whichever clean-ups they are
// of; the others wait their turn, in order.
inline constexpr std::size_t kReactionRemovalsInFlight = 4;
// How long after a turn's read reaction requests still wait, and how long
// one waits for the reads at most.
inline constexpr std::chrono::milliseconds kReadsGap{20};
inline constexpr std::chrono::milliseconds kReactionYieldLimit{250};

// Reaction additions on their way (waiting to be sent, or being sent), by
// target event id. A cheap handle: copies share one ledger (the main loop's
// seen reactions and every turn's); thread-safe.
class PendingReactionAdds {
 public:
  struct State;
  // An addition that was taken back before it went out.
  struct Withdrawn {
    std::string target;
    std::string emoji;
    bool operator==(const Withdrawn&) const = default;
  };

  PendingReactionAdds();

  // Queues `emoji` on every target, in order, and starts senders on
  // `executor` up to the bound; they start once the caller's step is over.
  void add(const asio::any_io_executor& executor, std::shared_ptr<const RelayHttp> relay, std::vector<std::string> ids,
           std::string_view emoji) const;
  bool in_flight(std::string_view id) const;
  // Takes back every addition to `ids` still waiting to be sent.
  std::vector<Withdrawn> withdraw(const std::vector<std::string>& ids) const;
  // Completes once no addition to any of `ids` is on its way.
  platform::async::awaitable<void> settled(std::vector<std::string> ids) const;
  // The same relay side, with its reads (queries and counts) counted as a
  // turn's, which reaction requests let go first.
  RelayHttp reads_first(RelayHttp relay) const;
  // Reads under way through reads_first (for tests).
  std::size_t reads() const;
  // reaction_remove once one of the ledger's places for removals is free.
  platform::async::awaitable<void> remove(const RelayHttp& relay, std::string target, std::string emoji) const;
  // Additions being sent now, and waiting to be.
  std::size_t sending() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> st_;
};

// Adds `emoji` to the target event; nothing when the id is not an event id.
platform::async::awaitable<void> reaction_add(const RelayHttp& relay, std::string target, std::string emoji);
// Removes the agent's first reaction `emoji` on the target the relay lists.
platform::async::awaitable<void> reaction_remove(const RelayHttp& relay, std::string target, std::string emoji);
// Both reactions off every event, ten events (twenty removals) at a time,
// once the additions to these events have settled; an addition taken back
// before it went out needs no removal.
platform::async::awaitable<void> clear_reactions(RelayHttp relay, std::vector<std::string> ids,
                                                 std::optional<PendingReactionAdds> pending);

// The "👀" of events drained from a channel's queue, one event after the
// other, once the additions to them have settled (or been taken back).
platform::async::awaitable<void> remove_seen_reactions(RelayHttp relay, std::vector<std::string> ids,
                                                       std::optional<PendingReactionAdds> pending);
void spawn_seen_reaction_removal(const asio::any_io_executor& executor, RelayHttp relay, std::vector<std::string> ids,
                                 std::optional<PendingReactionAdds> pending);

// Adds `emoji` to every event through the ledger (see
// PendingReactionAdds::add); the additions count as on their way from this
// call on.
void spawn_reaction_adds(const asio::any_io_executor& executor, RelayHttp relay, std::vector<std::string> ids,
                         std::string emoji, const PendingReactionAdds& pending);

// Held by a turn for its batch: destroying it starts the clean-up of both
// reactions on the batch's events and on every event steered into the turn.
// Fires at most once; an empty guard (no client, or no executor to run the
// clean-up on) leaves the reactions in place.
class ReactionGuard {
 public:
  ReactionGuard() = default;
  ReactionGuard(asio::any_io_executor executor, std::optional<RelayHttp> relay, std::vector<std::string> event_ids,
                std::optional<PendingReactionAdds> pending = std::nullopt);
  ReactionGuard(ReactionGuard&& other) noexcept;
  ReactionGuard& operator=(ReactionGuard&&) = delete;
  ~ReactionGuard();

  // A natively steered event: its "👀" comes off with the batch's.
  void add_event_id(std::string id);
  const std::vector<std::string>& event_ids() const { return event_ids_; }
  bool armed() const { return relay_.has_value(); }

 private:
  asio::any_io_executor executor_;
  std::optional<RelayHttp> relay_;
  std::vector<std::string> event_ids_;
  std::optional<PendingReactionAdds> pending_;
};

}  // namespace vorn::acp
