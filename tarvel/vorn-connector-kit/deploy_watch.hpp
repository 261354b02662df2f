#pragma once
// The one deadline of an E2B or Modal deploy, what the operator is told
// while it waits, and the rule by which deploys of one agent that race
// converge on one sandbox.
//
// Every wait of the deploy reports through one watch: the pauses between
// its polls and every call in flight (an HTTP request, a sidecar run), so
// the progress line keeps its pace from the deploy's start to its end,
// whatever the deploy is blocked on, and never starts over. The deadline
// holds the clean-up too: the deploy's own work ends a call's time before
// it, so that the kill of a sandbox it cannot use still fits.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/time/time.hpp"
#include "tarvel/vorn-connector-kit/wait_notice.hpp"

namespace vorn::sandbox_connector {

// What one call may take at most when the budget is large enough: the
// share of the deadline held back for the clean-up, and the time a
// sandbox's start may take before it counts as abandoned.
inline constexpr std::chrono::seconds kCallFloor{30};
// What a clean-up call made at or past the end of the budget still gets.
inline constexpr std::chrono::seconds kCleanupFloor{2};

class DeployWatch {
 public:
  using Clock = platform::time::Clock;
  using Steady = Clock::Steady;

  // The budget runs `budget_secs` from now; a budget the clock cannot hold
  // is no deadline.
  DeployWatch(const Clock& clock, std::uint64_t budget_secs, NoticeSink sink = notice_to_stderr);

  const Clock& clock() const { return clock_; }
  std::uint64_t budget_secs() const { return budget_secs_; }
  // When the deploy's own work must be over: the end of the budget less a
  // call's time, held for the clean-up. None: no deadline.
  std::optional<Steady::time_point> deadline() const { return deadline_; }
  bool expired() const { return deadline_ && clock_.steady_now() >= *deadline_; }
  std::chrono::seconds elapsed() const;
  // One call's time: kCallFloor, or a quarter of a smaller budget.
  std::chrono::milliseconds call_time() const { return call_time_; }

  // The deploy waits for `what` now: writes "waiting for <what>: <elapsed>s
  // so far, at most <budget>s" when a line is due. The bound is the
  // budget, whatever the deploy is doing.
  void waiting_for(std::string_view what);
  // A pause between polls, reported as a wait for `what`.
  void pause(std::string_view what, Steady::duration pause);

  // How long a call made now may take, never more than `own` (the call's
  // own bound): while the deploy works, what is left of its deadline but
  // at least a call's time; once it cleans up, what is left of the budget
  // but at least kCleanupFloor.
  std::chrono::milliseconds call_limit(std::chrono::milliseconds own) const;
  // The deploy has failed and kills what it made: its calls from now on
  // take what the budget has left.
  void clean_up() { cleaning_up_ = true; }

 private:
  const Clock& clock_;
  std::uint64_t budget_secs_;
  Steady::time_point start_;
  std::optional<Steady::time_point> end_;
  std::optional<Steady::time_point> deadline_;
  std::chrono::milliseconds call_time_;
  bool cleaning_up_ = false;
  WaitNotice notice_;
};

// A live sandbox of the agent as one list shows it: its id, and when it
// was made as the service wrote it (none while the list does not say).
struct Listed {
  std::string id;
  std::optional<std::string> made;
};

// The order every deploy of the agent gives its live sandboxes, whatever
// order a list shows them in: by when they were made, compared as instants
// (services write varying numbers of fraction digits) where the time reads
// as RFC 3339 and before those by its text where it does not; then by id.
void rank_sandboxes(std::vector<Listed>& live);
// Whether `a` comes before `b` in that order.
bool ranks_before(const Listed& a, const Listed& b);

// The rule racing deploys of one agent converge by, fed with what one
// deploy sees. A deploy decides only on a list that has caught up with
// what it knows: one that shows its own sandbox (unless that is known
// gone) and says when every sandbox in it was made. Its answer is the
// first by rank once that one is seen running, and only once the list has
// stood long enough that a sandbox a racing deploy made meanwhile would
// show: as long again as the list took to show its own sandbox, and at
// least two polls.
class Convergence {
 public:
  using Steady = DeployWatch::Steady;

  Convergence(DeployWatch& watch, Steady::duration poll);

  // The list is read again after a poll's pause, reported as a wait for
  // `what`; false, and no pause, once the deadline has passed.
  bool read_again(std::string_view what);
  // What a deploy that cannot wait for its list any longer says: "could not
  // tell within <budget>s which sandbox the deploys of this agent keep: the
  // list of its sandboxes <lacks>".
  std::string cannot_tell(std::string_view lacks) const;
  // What a list whose answer with `kept` is not final yet lacks.
  static std::string unsettled(const std::string& kept);

  // This deploy sends the create of its own sandbox now.
  void creating();
  // ... which made `id`.
  void made(std::string id);
  const std::optional<std::string>& own() const { return own_; }

  // `id` no longer exists (a racing deploy killed it, it ended); own
  // included. A list that still shows it skips it.
  void gone(const std::string& id);
  bool is_gone(const std::string& id) const { return gone_.contains(id); }

  // This deploy's own attempt came to nothing, for `why`, though a racing
  // deploy may keep a sandbox of the agent: an empty list is read again
  // for a while, and `why` is the answer if none shows.
  void lost(std::string why);
  const std::optional<std::string>& lost_reason() const { return lost_; }
  // Whether an empty list is still too early to give up on.
  bool awaiting_racer() const;

  struct Reading {
    enum class Kind { Behind, Empty, Kept };
    Kind kind = Kind::Empty;
    // Kept: the live sandboxes not known gone, ranked; the first is kept.
    std::vector<Listed> ranked;
    // Behind: own is not listed (and not known gone).
    bool own_missing = false;
    // Behind: what the list lacks, for the text of a deploy that cannot
    // wait for it any longer.
    std::string lacks;
    // When it was read, by both clocks.
    Steady::time_point at;
    platform::time::Timestamp wall;
  };
  // Judges the live sandboxes one list shows, read now.
  Reading read(std::vector<Listed> live);

  // Whether an answer with the sandbox a Kept reading keeps is final: it
  // was made longer than a call's time and the settling time before the
  // list was read (past any race), or it had shown for the settling time
  // by then.
  bool settled(const Reading& reading) const;
  // How long a list must stand before an answer from it is final.
  Steady::duration settle_time() const;
  // When `found`, a sandbox another deploy made, counts as abandoned if
  // its harness does not run by then: a call's time after it was made (as
  // this deploy's clock tells it), or after this deploy first saw it when
  // its time says later or nothing.
  Steady::time_point abandoned_at(const Listed& found) const;

 private:
  DeployWatch& watch_;
  Steady::duration poll_;
  std::optional<Steady::time_point> creating_at_;
  std::optional<std::string> own_;
  // Whether a list read since the create failed to show own.
  bool own_was_missing_ = false;
  Steady::duration lag_{};
  std::map<std::string, Steady::time_point> first_seen_;
  std::set<std::string> gone_;
  std::optional<std::string> lost_;
  Steady::time_point lost_at_{};

  Steady::time_point first_seen(const std::string& id) const;
};

}  // namespace vorn::sandbox_connector
