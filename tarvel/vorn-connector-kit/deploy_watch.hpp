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
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-connector-kit/wait_notice.hpp"

namespace vorn::sandbox_connector {

// What one call may take at most when the budget is large enough: the
// share of the deadline held back for the clean-up, and the time a
// sandbox's start may take before it counts as abandoned.
inline constexpr std::chrono::seconds kCallFloor{30};
// What a failing deploy holds back at the end of the budget for the kill
// of its own sandbox after its last read of the list.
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
  // When the whole budget, the clean-up's share with it, is spent. None: no
  // deadline.
  std::optional<Steady::time_point> end() const { return end_; }
  // Whether the whole budget, the clean-up's share with it, is spent.
  bool spent() const { return end_ && clock_.steady_now() >= *end_; }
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
  // at least a call's time; once it cleans up or its deadline has passed,
  // what is left of the budget. Zero once the budget is spent: no call
  // starts then, and each transport refuses it with no_time_left().
  std::chrono::milliseconds call_limit(std::chrono::milliseconds own) const;
  // What a call refused so says: "no time was left in the <budget>s budget".
  std::string no_time_left() const;
  // What is left of the whole budget, at most `own`.
  std::chrono::milliseconds left(std::chrono::milliseconds own) const;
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
// A list that does not say when one of them was made is ranked by id
// alone, an order every deploy sees the same.
void rank_sandboxes(std::vector<Listed>& live);
// Whether `a` comes before `b` in that order (by id when either lacks its
// time).
bool ranks_before(const Listed& a, const Listed& b);

// The rule racing deploys of one agent converge by, fed with what one
// deploy sees. A deploy decides only on a list that has caught up with
// what it knows: one that shows its own sandbox (unless that is known
// gone), and says when every sandbox in it was made or has shown it without
// for the settling time (then it is ranked by id). Its answer is the first
// by rank once that one is seen running, only once the list has stood long
// enough that a sandbox a racing deploy made meanwhile would show (as long
// again as the list took to show its own sandbox, at least two polls for
// a found one and one for its own),
// and only from a list read after the last kill and the last harness check
// the deploy made. It kills only what it can prove: a sandbox ranked after
// another that runs, and its own on a failure only when a list read since
// it was made showed a better-ranked one.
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
  // What a list whose answer with `kept` the service did not confirm lacks.
  static std::string unconfirmed(const std::string& kept);

  // This deploy sends the create of its own sandbox now: false, and no
  // create, once its deadline has passed (a list that answered late): a
  // sandbox made then could be neither brought up nor cleared in the budget.
  [[nodiscard]] bool creating();
  // What such a deploy says: "no sandbox of this agent runs, and the <budget>s
  // budget left no time to create one".
  std::string no_time_to_create() const;
  // ... which made `id`.
  void made(std::string id);
  const std::optional<std::string>& own() const { return own_; }

  // `id` no longer exists (this deploy killed it, it ended); own included.
  // A list that still shows it skips it.
  void gone(const std::string& id);
  // A read by id did not find `id`: gone as above, unless a list read later
  // shows it. A store that lags may answer so for a sandbox that stands, so
  // one a list shows again is asked about again, for a call's time from
  // the first such answer; after that the answer stands. A list read less
  // than a poll after the latest such answer that shows it is Behind: the
  // deploy pauses before it asks again. One this deploy
  // made is asked about again, and is its own again, whenever a list shows
  // it, however long: only a list that leaves it out, or its end, ends it.
  void not_found(const std::string& id);
  bool is_gone(const std::string& id) const { return gone_.contains(id); }
  // Gone, and not to be asked about again should a list show it.
  bool known_gone(const std::string& id) const;
  // Something that a read by id may contradict while it lags says `id` has
  // ended: its own agent answered that it was not found. A list read since
  // one showed it that leaves it out says the same (see read).
  void doubt(const std::string& id);
  bool doubted(const std::string& id) const { return doubted_.contains(id); }

  // What the service says of one sandbox asked about by id, not by a list:
  // it stands, it is gone, or nothing sure (the call failed, or it does not
  // answer as running).
  enum class Standing { Stands, Gone, Unsure };
  // Whether `id` has ended, with what a read by id said of it just now: at
  // once when that read did not find it; and when it did, once a doubt has
  // held for the settling time with no list showing it again, since a store
  // that lags still answers "alive" for one ended a moment ago. Noted not
  // found when so (a later list that shows it has it asked about again).
  bool ended(const std::string& id, Standing by_id);

  // How a lost attempt ends when no racing deploy's sandbox shows: with
  // its reason (the image's own failure), with a new sandbox (its sandbox
  // was killed or terminated from outside), or with a create tried again
  // after a wait that grows (a create refused for a name another sandbox
  // holds: a lagging list may show its holder late, and a holder ended
  // from outside frees the name again).
  enum class Loss { Final, Held, Recreate };
  // This deploy's own attempt came to nothing, for `why`, though a racing
  // deploy may keep a sandbox of the agent: an empty list is read again
  // for the settling time (Held: the settling time, doubled with each
  // refusal in a row up to a call's time), and then `why` is the answer,
  // or a new create is made.
  void lost(std::string why, Loss loss = Loss::Final);
  const std::optional<std::string>& lost_reason() const { return lost_; }
  bool recreates() const { return loss_ != Loss::Final; }
  // The loss was a create refused for a name another sandbox holds.
  bool name_held() const { return lost_ && loss_ == Loss::Held; }
  // The deploy makes a new sandbox after a Recreate loss.
  void forget_loss() { lost_.reset(); }
  // Whether an empty list is still too early to give up on.
  bool awaiting_racer() const;

  // This deploy has seen `id` run (its harness, or the sandbox itself).
  void ran(const std::string& id) { ran_.insert(id); }
  bool has_run(const std::string& id) const { return ran_.contains(id); }

  // Whether a list read since own was made showed a sandbox ranked before
  // it that this deploy has seen run and that is not known gone (not only
  // the first: one ranked first that never runs, left by a deploy killed
  // before it started its harness, must not make every failing deploy keep
  // its own): only then may a failing deploy kill its own (no deploy
  // answers with a sandbox ranked after one that runs, and one that never
  // runs is replaced).
  bool outranked() const;
  // A live sandbox of the agent as a list shows it now, or the error's
  // display text.
  using ListCall = std::function<vorn::Result<std::vector<Listed>, std::string>()>;
  // Whether `id` runs, as the service says now (false when it cannot say).
  using RunsCall = std::function<bool(const std::string& id)>;
  // Whether own is outranked, as a list read now tells when none has yet:
  // a failing deploy reads it (again a second later when the read fails or
  // the list has not caught up or, showing own first, has not stood, for
  // three calls' time at most, and no read begun later than a pause and a
  // clean-up call's time before the end of the budget, so that the kill of
  // own and the reply still fit) before it leaves its own
  // sandbox, so that deploys that all
  // fail do not leave one each. A list that cannot tell (one whose state
  // is unknown ranks before own) is a read that failed. Better-ranked ones
  // not yet seen run are asked about with `runs`, in rank order, until one
  // runs.
  bool outranked_now(const ListCall& list, const RunsCall& runs);

  struct Reading {
    enum class Kind { Behind, Empty, Kept };
    Kind kind = Kind::Empty;
    // Kept: the live sandboxes not known gone, ranked; the first is kept.
    std::vector<Listed> ranked;
    // Own is not listed (and not known gone): Behind when no list has shown
    // it yet, else Kept on what earlier lists showed; either way it is asked
    // about by id.
    bool own_missing = false;
    // The sandboxes this list itself shows, not known gone.
    std::set<std::string> shown;
    // Behind: what the list lacks, for the text of a deploy that cannot
    // wait for it any longer.
    std::string lacks;
    // When it was read, by both clocks.
    Steady::time_point at;
    platform::time::Timestamp wall;
  };
  // Judges the live sandboxes one list shows, read now, together with every
  // one an earlier list showed that this deploy has not seen gone since: a
  // list that lags behind one read before it does not take back what that
  // one showed. But one it leaves out is doubted (see ended): a found one
  // the lists leave out for the settling time is noted not found.
  Reading read(std::vector<Listed> live);

  // Whether an answer with the sandbox a Kept reading keeps is final: it
  // was made longer than a call's time and the settling time before the
  // list was read (past any race), or it had shown for the settling time
  // by then; own, once a poll (twice the lag the list showed it with) has
  // passed since its create, so that a lone deploy answers on the second
  // list after it.
  bool settled(const Reading& reading) const;
  // How long a list must stand before an answer from it is final.
  Steady::duration settle_time() const;
  // When `found`, a sandbox another deploy made, counts as abandoned if
  // its harness does not run by then: a call's time after this deploy
  // first saw it. The time the service wrote ranks it but does not age it:
  // that clock may be skewed, and a fresh sandbox killed as old would
  // leave the deploy that is starting its harness with nothing.
  Steady::time_point abandoned_at(const Listed& found) const;

  using StandingCall = std::function<Standing(const std::string& id)>;
  // The last gate before an ok reply, with the one sandbox a settled Kept
  // reading shows: its id once `standing`, asked right before the reply,
  // says it stands (a list that lags may still show one a racer ended), and
  // only from a reading whose list itself shows it (one an earlier list
  // showed and this one leaves out may have ended, whatever a read by id
  // says) and no older than the last sandbox this deploy knew gone. Gone: noted gone. None: the deploy reads the list
  // again.
  std::optional<std::string> answer(const Reading& reading, const StandingCall& standing);

  // Ends one sandbox: nothing, or the error's display text.
  using KillCall = std::function<vorn::Result<void, std::string>(const std::string& id)>;
  // Whether a sandbox is still live, as the service says now (a list read
  // after the kill, or a lookup by id); or the error's display text.
  using LiveCall = std::function<vorn::Result<bool, std::string>(const std::string& id)>;
  // Whether what proved a sandbox of no use still holds, as the service
  // says now: asked again before a kill that failed is made again, since a
  // failed kill may have come before the proof lapsed (a harness came up,
  // the better-ranked one ended).
  using ProofCall = std::function<bool()>;
  // Kills every sandbox a Kept reading ranks after the first, in rank
  // order (each with end_proven, proven while the first is still live), and
  // notes them gone. One that cannot be ended ends the clearing with "could
  // not clear duplicate sandbox <id>: <kill's error>", the rest left as they
  // are; so does a first that is no longer live, without an error (the
  // deploy reads the list again), asked before the first kill too; and the
  // deadline, passed before a kill: "could not clear duplicate sandbox <id>:
  // no time was left in the <budget>s budget".
  [[nodiscard]] vorn::Result<void, std::string> clear_duplicates(const Reading& reading, const KillCall& kill,
                                                                 const LiveCall& live);
  // Kills `id`, proven a duplicate or of no use to any deploy. A kill that
  // fails is done when the service then no longer has the sandbox live (a
  // racing deploy ended it first); else, while `still` proves it again, it
  // is made again a second later, kKillAttempts times at most within the
  // budget, since a duplicate left running is a second harness under one
  // key, and a useless one ranked first holds every deploy up. Notes it gone
  // once it is (true); false when the proof lapsed and it was left; the last
  // kill's error when it is not ended.
  static constexpr int kKillAttempts = 5;
  [[nodiscard]] vorn::Result<bool, std::string> end_proven(const std::string& id, const KillCall& kill,
                                                           const LiveCall& live, const ProofCall& still);
  // Kills own on a failure when it is outranked (see outranked), proven
  // again before a retry by the better-ranked one being still live; whether
  // it was ended.
  bool end_own_outranked(const KillCall& kill, const LiveCall& live);

 private:
  DeployWatch& watch_;
  Steady::duration poll_;
  std::optional<Steady::time_point> creating_at_;
  std::optional<std::string> own_;
  // Every sandbox this deploy created.
  std::set<std::string> made_;
  // Whether a list read since the create failed to show own.
  bool own_was_missing_ = false;
  Steady::duration lag_{};
  std::map<std::string, Steady::time_point> first_seen_;
  std::set<std::string> gone_;
  // Gone only as a read by id said, since when.
  std::map<std::string, Steady::time_point> not_found_;
  // When a read by id last said so.
  std::map<std::string, Steady::time_point> said_not_found_;
  // Said to have ended by what a read by id may contradict, since when.
  std::map<std::string, Steady::time_point> doubted_;
  // Every sandbox a list has shown, with the last time one said it was made.
  std::map<std::string, Listed> seen_;
  // Creates refused for a held name in a row.
  int held_ = 0;
  std::optional<Steady::time_point> last_gone_;
  std::set<std::string> ran_;
  std::optional<std::string> lost_;
  Loss loss_ = Loss::Final;
  Steady::time_point lost_at_{};
  // The sandboxes the latest list showing own ranked before it, in rank
  // order.
  std::vector<std::string> ahead_of_own_;
  // The first of them not known gone that this deploy has seen run.
  std::optional<std::string> running_ahead() const;

  Steady::time_point first_seen(const std::string& id) const;
};

}  // namespace vorn::sandbox_connector
