#include "vorn-acp/src/pool/reactions.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>

#include "platform/async/async.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "vorn-sdk/builders/reactions.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;
using platform::json::Json;

namespace {

constexpr std::string_view kReactionsLogTarget = "vorn_acp::reactions";

// Every record of a reaction operation names its target and reaction.
struct ReactionLog {
  std::string_view target;
  std::string_view emoji;
  void operator()(log::Level level, std::string_view message) const {
    log::emit(level, kReactionsLogTarget, message, {{"event_id", target}, {"emoji", emoji}});
  }
};

vorn::Result<sdk::builders::EventId, std::string> parse_event_id(std::string_view text) {
  auto bytes = platform::encoding::hex_decode_fixed<32>(text);
  if (!bytes) return std::unexpected(bytes.error().message());
  return *bytes;
}

// The agent's own reactions on the target, as one filter list. (Built
// outside the coroutines: braced lists inside them trip the compiler.)
Json own_reactions_filters(const RelayHttp& relay, std::string_view target) {
  Json filter = Json::object();
  filter["kinds"] = Json::array({7});
  filter["authors"] = Json::array({relay.keys.public_key().to_hex()});
  filter["#e"] = Json::array({std::string(target)});
  return Json::array({std::move(filter)});
}

// Signs the built event and submits it under `limit`; `op` ("reaction
// add", "reaction remove") opens every record.
async::awaitable<void> sign_and_submit(const RelayHttp& relay,
                                       sdk::builders::Result<platform::nostr::UnsignedEvent> built,
                                       async::Clock::duration limit, ReactionLog note, std::string op) {
  if (!built) {
    note(log::Level::warn, op + ": build failed: " + built.error().message());
    co_return;
  }
  auto event = platform::nostr::sign(*built, relay.keys, relay.wall->now_unix());
  if (!event) {
    note(log::Level::warn, op + ": sign failed: " + event.error().message());
    co_return;
  }
  auto answer = co_await async::with_timeout(*relay.clock, relay.submit_event(*event), limit);
  if (!answer) {
    note(log::Level::debug, op + " timed out");
  } else if (!*answer) {
    note(log::Level::debug, op + " failed: " + answer->error().message());
  } else if (auto accepted = submission_accepted(**answer); !accepted) {
    note(log::Level::debug, op + " failed: " + accepted.error());
  }
}

// Runs the tasks all at once and waits for every one.
async::awaitable<void> run_all(std::vector<async::awaitable<void>> tasks) {
  async::TaskSet<void> set(co_await asio::this_coro::executor);
  for (auto& task : tasks) set.spawn(std::move(task));
  for (;;) {
    auto ended = co_await set.join_next();
    if (!ended) break;
  }
}

}  // namespace

struct PendingReactionAdds::State {
  struct Queued {
    std::shared_ptr<const RelayHttp> relay;
    std::string target;
    std::string emoji;
  };

  mutable std::mutex mutex;
  // Every target with an addition waiting or being sent, once per addition,
  // and those being sent.
  std::multiset<std::string, std::less<>> ids;
  std::multiset<std::string, std::less<>> sending_ids;
  std::deque<Queued> queue;
  std::size_t senders = 0;  // sending tasks alive, each sending one addition at a time
  std::size_t sending = 0;
  async::WatchSender<std::uint64_t> changes;
  async::WatchReceiver<std::uint64_t> seen;
  std::uint64_t version = 0;
  async::Semaphore removals{kReactionRemovalsInFlight};
  // A turn's reads on their way, when the last one ended, and a watch
  // that moves with them.
  std::size_t reads = 0;
  async::Clock::time_point reads_ended{};
  async::WatchSender<std::uint64_t> reads_changes = async::watch<std::uint64_t>(0).first;
  async::WatchReceiver<std::uint64_t> reads_seen = reads_changes.subscribe();
  std::uint64_t reads_version = 0;

  explicit State(std::pair<async::WatchSender<std::uint64_t>, async::WatchReceiver<std::uint64_t>> w)
      : changes(std::move(w.first)), seen(std::move(w.second)) {}

  // Under the lock: one addition to `target` is no longer on its way.
  void forget_locked(std::string_view target) {
    if (auto it = ids.find(target); it != ids.end()) ids.erase(it);
  }
  void announce(std::uint64_t v) { changes.send(v); }
};

namespace {

using LedgerState = PendingReactionAdds::State;

// Before a reaction request: waits while a turn's read is on its way or
// ended less than kReadsGap ago, kReactionYieldLimit at most.
async::awaitable<void> yield_to_reads(LedgerState& st, async::Clock& clock) {
  auto changes = st.reads_seen;
  const auto until = clock.now() + kReactionYieldLimit;
  for (;;) {
    std::optional<async::Clock::time_point> free_at;
    {
      std::lock_guard lock(st.mutex);
      if (st.reads == 0) free_at = st.reads_ended + kReadsGap;
    }
    const auto now = clock.now();
    if ((free_at && *free_at <= now) || now >= until) co_return;
    const auto wake = free_at ? std::min(*free_at, until) : until;
    // The receiver as a select input of its own, not an awaitable: one
    // started as a task of its own could outlive this frame's receiver
    // when the runtime is torn down, and then reach freed memory.
    (void)co_await async::select(async::changed(changes), async::deadline(clock, wake));
  }
}

// One of a turn's reads, counted while it is on its way.
async::awaitable<RelayHttp::Answer> counted_read(std::shared_ptr<LedgerState> st, RelayHttp::Filters read,
                                                 async::Clock* clock, Json filters) {
  struct Counted {
    LedgerState& st;
    async::Clock& clock;
    explicit Counted(LedgerState& s, async::Clock& c) : st(s), clock(c) { change(1); }
    ~Counted() { change(-1); }
    void change(int by) {
      std::uint64_t v = 0;
      {
        std::lock_guard lock(st.mutex);
        st.reads = by > 0 ? st.reads + 1 : st.reads - 1;
        if (by < 0) st.reads_ended = clock.now();
        v = ++st.reads_version;
      }
      st.reads_changes.send(v);
    }
    Counted(const Counted&) = delete;
    Counted& operator=(const Counted&) = delete;
  } counted(*st, *clock);
  co_return co_await read(filters);
}

// One sender: takes the oldest waiting addition, sends it, and goes on
// until none waits. The ledger starts at most kReactionAddsInFlight of them.
async::awaitable<void> send_waiting_additions(std::shared_ptr<LedgerState> st) {
  // Done with one addition, or gone (the runtime torn down mid-send): the
  // ledger must not count it on its way any more.
  struct Sending {
    LedgerState& st;
    std::optional<std::string> target;
    bool counted = true;  // among the ledger's senders
    void done() {
      std::uint64_t v = 0;
      {
        std::lock_guard lock(st.mutex);
        if (!target) return;
        st.forget_locked(*target);
        if (auto it = st.sending_ids.find(*target); it != st.sending_ids.end()) st.sending_ids.erase(it);
        --st.sending;
        target.reset();
        v = ++st.version;
      }
      st.announce(v);
    }
    ~Sending() {
      done();
      std::lock_guard lock(st.mutex);
      if (counted) --st.senders;
    }
  } sending{*st, std::nullopt};
  for (;;) {
    std::optional<LedgerState::Queued> next;
    {
      std::lock_guard lock(st->mutex);
      // Leaving in the same step as looking: an addition queued meanwhile
      // finds a sender's place free and starts one.
      if (st->queue.empty()) {
        --st->senders;
        sending.counted = false;
        co_return;
      }
      next.emplace(std::move(st->queue.front()));
      st->queue.pop_front();
      sending.target = next->target;
      st->sending_ids.insert(next->target);
      ++st->sending;
    }
    co_await yield_to_reads(*st, *next->relay->clock);
    co_await reaction_add(*next->relay, std::move(next->target), std::move(next->emoji));
    sending.done();
  }
}

}  // namespace

PendingReactionAdds::PendingReactionAdds() : st_(std::make_shared<State>(async::watch<std::uint64_t>(0))) {}

void PendingReactionAdds::add(const asio::any_io_executor& executor, std::shared_ptr<const RelayHttp> relay,
                              std::vector<std::string> ids, std::string_view emoji) const {
  std::size_t start = 0;
  {
    std::lock_guard lock(st_->mutex);
    for (auto& id : ids) {
      st_->ids.insert(id);
      st_->queue.push_back(State::Queued{relay, std::move(id), std::string(emoji)});
    }
    while (st_->senders < kReactionAddsInFlight && start < ids.size()) {
      ++st_->senders;
      ++start;
    }
  }
  // The senders start once the caller's step is over: signing and sending
  // the reactions would otherwise come first, before the prompt's reads of
  // the turn dispatched in the same step (the relay answers those after the
  // reactions) or before the prompt itself.
  for (std::size_t i = 0; i < start; ++i) {
    asio::post(executor,
               [executor, st = st_] { asio::co_spawn(executor, send_waiting_additions(st), asio::detached); });
  }
}

bool PendingReactionAdds::in_flight(std::string_view id) const {
  std::lock_guard lock(st_->mutex);
  return st_->ids.find(id) != st_->ids.end();
}

std::vector<PendingReactionAdds::Withdrawn> PendingReactionAdds::withdraw(const std::vector<std::string>& ids) const {
  std::vector<Withdrawn> taken;
  std::uint64_t v = 0;
  {
    std::lock_guard lock(st_->mutex);
    // How many of the additions to `ids` wait (the rest are being sent):
    // the walk through the queue ends once it has them all, and an event
    // the queue's cap drops has its addition near the front.
    std::set<std::string_view> wanted;
    std::size_t left = 0;
    for (const auto& id : ids) {
      const std::size_t waiting = st_->ids.count(id) - st_->sending_ids.count(id);
      if (waiting > 0 && wanted.insert(id).second) left += waiting;
    }
    for (auto it = st_->queue.begin(); it != st_->queue.end() && left > 0;) {
      if (!wanted.contains(it->target)) {
        ++it;
        continue;
      }
      st_->forget_locked(it->target);
      taken.push_back(Withdrawn{std::move(it->target), std::move(it->emoji)});
      it = st_->queue.erase(it);
      --left;
    }
    if (taken.empty()) return taken;
    v = ++st_->version;
  }
  st_->announce(v);
  return taken;
}

std::size_t PendingReactionAdds::sending() const {
  std::lock_guard lock(st_->mutex);
  return st_->sending;
}

std::size_t PendingReactionAdds::waiting() const {
  std::lock_guard lock(st_->mutex);
  return st_->queue.size();
}

async::awaitable<void> PendingReactionAdds::settled(std::vector<std::string> ids) const {
  auto st = st_;
  // Watching before looking: a change between the two still wakes us.
  auto changes = st->seen;
  for (;;) {
    {
      std::lock_guard lock(st->mutex);
      const bool busy =
          std::any_of(ids.begin(), ids.end(), [&](const std::string& id) { return st->ids.contains(id); });
      if (!busy) co_return;
    }
    auto changed = co_await changes.changed();
    if (!changed) co_return;
  }
}

async::awaitable<void> reaction_add(const RelayHttp& relay, std::string target, std::string emoji) {
  const ReactionLog note{target, emoji};
  auto id = parse_event_id(target);
  if (!id) {
    note(log::Level::debug, "reaction add: invalid event ID: " + id.error());
    co_return;
  }
  co_await sign_and_submit(relay, sdk::builders::build_reaction(*id, emoji), kReactionAddLimit, note, "reaction add");
}

async::awaitable<void> reaction_remove(const RelayHttp& relay, std::string target, std::string emoji) {
  const ReactionLog note{target, emoji};
  auto answer =
      co_await async::with_timeout(*relay.clock, relay.query(own_reactions_filters(relay, target)), kReactionFindLimit);
  if (!answer) {
    note(log::Level::debug, "reaction remove: query timed out");
    co_return;
  }
  if (!*answer) {
    note(log::Level::debug, "reaction remove: query failed: " + answer->error().message());
    co_return;
  }
  const Json& events = **answer;
  const Json* found = nullptr;
  if (events.is_array()) {
    for (const auto& e : events) {
      if (!e.is_object()) continue;
      const auto content = e.find("content");
      const auto reaction_id = e.find("id");
      if (content != e.end() && content->is_string() && *content == emoji && reaction_id != e.end() &&
          reaction_id->is_string()) {
        found = &*reaction_id;
        break;
      }
    }
  }
  if (found == nullptr) {
    note(log::Level::debug, "reaction remove: no reaction event found");
    co_return;
  }
  auto reaction = parse_event_id(found->get_ref<const std::string&>());
  if (!reaction) {
    note(log::Level::debug, "reaction remove: invalid reaction event ID: " + reaction.error());
    co_return;
  }
  co_await sign_and_submit(relay, sdk::builders::build_remove_reaction(*reaction), kReactionDeleteLimit, note,
                           "reaction remove");
}

namespace {

using Withdrawn = PendingReactionAdds::Withdrawn;

bool withdrawn_before(const Withdrawn& a, const Withdrawn& b) {
  return std::tie(a.target, a.emoji) < std::tie(b.target, b.emoji);
}

// Takes back the additions to `ids` that have not gone out and waits for
// those being sent; what was taken back (in order, for lookups) needs no
// removal.
async::awaitable<std::vector<Withdrawn>> settle_additions(const RelayHttp& relay, const std::vector<std::string>& ids,
                                                          const std::optional<PendingReactionAdds>& pending) {
  if (!pending) co_return std::vector<Withdrawn>{};
  auto withdrawn = pending->withdraw(ids);
  std::sort(withdrawn.begin(), withdrawn.end(), withdrawn_before);
  (void)co_await async::with_timeout(*relay.clock, pending->settled(ids), kReactionSettleLimit);
  co_return withdrawn;
}

bool addition_withdrawn(const std::vector<Withdrawn>& withdrawn, const std::string& target, std::string_view emoji) {
  return std::binary_search(withdrawn.begin(), withdrawn.end(), Withdrawn{target, std::string(emoji)},
                            withdrawn_before);
}

// One removal, in its place among the ledger's when there is one (the
// wait for it is the ledger's, not the relay's: the removal's own limits
// start once it goes).
async::awaitable<void> removal_in_turn(const RelayHttp& relay, std::string target, std::string emoji,
                                       std::shared_ptr<PendingReactionAdds::State> ledger) {
  async::SemaphorePermit place;
  if (ledger) {
    auto got = co_await ledger->removals.acquire();
    if (!got) co_return;
    place = std::move(*got);
    co_await yield_to_reads(*ledger, *relay.clock);
  }
  co_await reaction_remove(relay, std::move(target), std::move(emoji));
}

}  // namespace

RelayHttp PendingReactionAdds::reads_first(RelayHttp relay) const {
  const auto counted = [st = st_, clock = relay.clock](RelayHttp::Filters read) -> RelayHttp::Filters {
    return [st, clock, read = std::move(read)](const Json& filters) { return counted_read(st, read, clock, filters); };
  };
  relay.query = counted(std::move(relay.query));
  relay.count = counted(std::move(relay.count));
  return relay;
}

std::size_t PendingReactionAdds::reads() const {
  std::lock_guard lock(st_->mutex);
  return st_->reads;
}

async::awaitable<void> PendingReactionAdds::remove(const RelayHttp& relay, std::string target,
                                                   std::string emoji) const {
  return removal_in_turn(relay, std::move(target), std::move(emoji), st_);
}

async::awaitable<void> clear_reactions(RelayHttp relay, std::vector<std::string> ids,
                                       std::optional<PendingReactionAdds> pending) {
  const auto withdrawn = co_await settle_additions(relay, ids, pending);
  for (std::size_t start = 0; start < ids.size(); start += kReactionChunk) {
    std::vector<async::awaitable<void>> chunk;
    for (std::size_t i = start; i < std::min(ids.size(), start + kReactionChunk); ++i) {
      for (const std::string_view emoji : {kSeenReaction, kWorkingReaction}) {
        if (addition_withdrawn(withdrawn, ids[i], emoji)) continue;
        chunk.push_back(pending ? pending->remove(relay, ids[i], std::string(emoji))
                                : reaction_remove(relay, ids[i], std::string(emoji)));
      }
    }
    if (!chunk.empty()) co_await run_all(std::move(chunk));
  }
}

async::awaitable<void> remove_seen_reactions(RelayHttp relay, std::vector<std::string> ids,
                                             std::optional<PendingReactionAdds> pending) {
  const auto withdrawn = co_await settle_additions(relay, ids, pending);
  for (const auto& id : ids) {
    if (addition_withdrawn(withdrawn, id, kSeenReaction)) continue;
    co_await (pending ? pending->remove(relay, id, std::string(kSeenReaction))
                      : reaction_remove(relay, id, std::string(kSeenReaction)));
  }
}

void spawn_seen_reaction_removal(const asio::any_io_executor& executor, RelayHttp relay, std::vector<std::string> ids,
                                 std::optional<PendingReactionAdds> pending) {
  asio::co_spawn(executor, remove_seen_reactions(std::move(relay), std::move(ids), std::move(pending)), asio::detached);
}

void spawn_reaction_adds(const asio::any_io_executor& executor, RelayHttp relay, std::vector<std::string> ids,
                         std::string emoji, const PendingReactionAdds& pending) {
  pending.add(executor, std::make_shared<const RelayHttp>(std::move(relay)), std::move(ids), emoji);
}

ReactionGuard::ReactionGuard(asio::any_io_executor executor, std::optional<RelayHttp> relay,
                             std::vector<std::string> event_ids, std::optional<PendingReactionAdds> pending)
    : executor_(std::move(executor)),
      relay_(std::move(relay)),
      event_ids_(std::move(event_ids)),
      pending_(std::move(pending)) {}

ReactionGuard::ReactionGuard(ReactionGuard&& other) noexcept
    : executor_(std::move(other.executor_)),
      relay_(std::exchange(other.relay_, std::nullopt)),
      event_ids_(std::move(other.event_ids_)),
      pending_(std::move(other.pending_)) {}

void ReactionGuard::add_event_id(std::string id) {
  if (std::find(event_ids_.begin(), event_ids_.end(), id) == event_ids_.end()) event_ids_.push_back(std::move(id));
}

ReactionGuard::~ReactionGuard() {
  auto relay = std::exchange(relay_, std::nullopt);
  if (!relay || !executor_) return;
  asio::co_spawn(executor_, clear_reactions(std::move(*relay), std::move(event_ids_), std::move(pending_)),
                 asio::detached);
}

}  // namespace vorn::acp
