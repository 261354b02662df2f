#include "tarvel/vorn-connector-kit/deploy_watch.hpp"

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "platform/time/deadline.hpp"

namespace vorn::sandbox_connector {

namespace {

using std::chrono::milliseconds;

}  // namespace

DeployWatch::DeployWatch(const Clock& clock, std::uint64_t budget_secs, NoticeSink sink)
    : clock_(clock),
      budget_secs_(budget_secs),
      start_(clock.steady_now()),
      call_time_(kCallFloor),
      notice_(std::move(sink)) {
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Steady::time_point::max() - start_).count();
  if (budget_secs < static_cast<std::uint64_t>(room)) {
    const auto budget = std::chrono::seconds(static_cast<std::int64_t>(budget_secs));
    call_time_ = std::min<milliseconds>(kCallFloor, std::chrono::duration_cast<milliseconds>(budget) / 4);
    end_ = start_ + budget;
    deadline_ = *end_ - call_time_;
  }
}

std::chrono::seconds DeployWatch::elapsed() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_.steady_now() - start_);
}

void DeployWatch::waiting_for(std::string_view what) {
  const auto budget = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
      std::min<std::uint64_t>(budget_secs_, static_cast<std::uint64_t>(INT64_MAX))));
  notice_.update(what, elapsed(), budget);
}

void DeployWatch::pause(std::string_view what, Steady::duration pause) {
  waiting_for(what);
  clock_.sleep(pause);
}

std::string DeployWatch::no_time_left() const {
  return "no time was left in the " + std::to_string(budget_secs_) + "s budget";
}

milliseconds DeployWatch::left(milliseconds own) const {
  if (!end_) return own;
  if (spent()) return milliseconds::zero();
  return std::min(own, platform::time::limit_until(*end_, clock_.steady_now()));
}

milliseconds DeployWatch::call_limit(milliseconds own) const {
  if (!deadline_) return own;
  // Past the deadline every call is given what the clean-up is: work that
  // goes on then (a kill that hung to it, a list after it) must still end
  // with the budget.
  if (spent()) return milliseconds::zero();
  const bool cleaning = cleaning_up_ || expired();
  const auto until = cleaning ? *end_ : *deadline_;
  const milliseconds floor = cleaning ? milliseconds::zero() : std::min<milliseconds>(own, call_time_);
  // Rounded up: a call given the rest ends with the deadline, not a hair before.
  const auto left = platform::time::limit_until(until, clock_.steady_now());
  return std::clamp(left, floor, own);
}

namespace {

auto rank_key(const Listed& s) {
  using platform::time::Timestamp;
  const std::string_view text = s.made ? std::string_view(*s.made) : std::string_view();
  if (auto at = platform::time::parse_rfc3339(text))
    return std::tuple(1, *at, std::string_view(), std::string_view(s.id));
  return std::tuple(0, Timestamp{}, text, std::string_view(s.id));
}

}  // namespace

bool ranks_before(const Listed& a, const Listed& b) {
  if (!a.made || !b.made) return a.id < b.id;
  return rank_key(a) < rank_key(b);
}

void rank_sandboxes(std::vector<Listed>& live) {
  const bool timed = std::ranges::all_of(live, [](const Listed& s) { return s.made.has_value(); });
  if (timed) {
    std::ranges::sort(live, [](const Listed& a, const Listed& b) { return rank_key(a) < rank_key(b); });
  } else {
    std::ranges::sort(live, {}, &Listed::id);
  }
}

Convergence::Convergence(DeployWatch& watch, Steady::duration poll) : watch_(watch), poll_(poll) {}

bool Convergence::read_again(std::string_view what) {
  if (watch_.expired()) return false;
  watch_.pause(what, poll_);
  return true;
}

std::string Convergence::cannot_tell(std::string_view lacks) const {
  return "could not tell within " + std::to_string(watch_.budget_secs()) +
         "s which sandbox the deploys of this agent keep: the list of its sandboxes " + std::string(lacks);
}

std::string Convergence::unsettled(const std::string& kept) {
  return "had not stood long enough to show every sandbox racing deploys made before sandbox " + kept;
}

std::string Convergence::unconfirmed(const std::string& kept) {
  return "shows sandbox " + kept + ", which the service did not confirm live when asked about it";
}

bool Convergence::creating() {
  if (watch_.expired()) return false;
  creating_at_ = watch_.clock().steady_now();
  return true;
}

std::string Convergence::no_time_to_create() const {
  return "no sandbox of this agent runs, and the " + std::to_string(watch_.budget_secs()) +
         "s budget left no time to create one";
}

void Convergence::made(std::string id) {
  made_.insert(id);
  own_ = std::move(id);
  own_was_missing_ = false;
  ahead_of_own_.clear();
  held_ = 0;
}

void Convergence::gone(const std::string& id) {
  gone_.insert(id);
  not_found_.erase(id);
  last_gone_ = watch_.clock().steady_now();
  if (own_ == id) own_.reset();
}

void Convergence::not_found(const std::string& id) {
  if (gone_.contains(id) && !not_found_.contains(id)) return;
  gone_.insert(id);
  not_found_.try_emplace(id, watch_.clock().steady_now());
  said_not_found_[id] = watch_.clock().steady_now();
  last_gone_ = watch_.clock().steady_now();
  if (own_ == id) own_.reset();
}

bool Convergence::known_gone(const std::string& id) const {
  if (!gone_.contains(id)) return false;
  const auto it = not_found_.find(id);
  if (it == not_found_.end()) return true;
  // This deploy made it: a list that shows it outweighs a read by id that
  // lags behind the create, however long.
  if (made_.contains(id)) return false;
  return watch_.clock().steady_now() >= it->second + watch_.call_time();
}

void Convergence::doubt(const std::string& id) { doubted_.try_emplace(id, watch_.clock().steady_now()); }

bool Convergence::ended(const std::string& id, Standing by_id) {
  if (gone_.contains(id)) return true;
  const auto since = doubted_.find(id);
  const bool outlasted = since != doubted_.end() && watch_.clock().steady_now() >= since->second + settle_time();
  if (by_id != Standing::Gone && !outlasted) return false;
  not_found(id);
  return true;
}

void Convergence::lost(std::string why, Loss loss) {
  lost_ = std::move(why);
  loss_ = loss;
  lost_at_ = watch_.clock().steady_now();
  held_ = loss == Loss::Held ? held_ + 1 : 0;
}

std::optional<std::string> Convergence::running_ahead() const {
  for (const auto& id : ahead_of_own_) {
    if (!gone_.contains(id) && ran_.contains(id)) return id;
  }
  return std::nullopt;
}

bool Convergence::outranked() const { return own_ && running_ahead(); }

bool Convergence::outranked_now(const ListCall& list, const RunsCall& runs) {
  if (!own_ || outranked()) return outranked();
  // Three calls' time, within what the budget has left: under transient
  // failures on every call a proof takes some reads.
  constexpr std::chrono::seconds kReadPause{1};
  auto until = watch_.clock().steady_now() + 3 * watch_.call_time();
  if (const auto end = watch_.end()) until = std::min<Steady::time_point>(until, *end - kReadPause - kCleanupFloor);
  for (bool first = true; first || watch_.clock().steady_now() < until; first = false) {
    if (!first) watch_.pause("the list of the agent's sandboxes", kReadPause);
    auto live = list();
    if (!live) continue;
    // One that has not caught up proves nothing either way; one that shows
    // own first, only once it has stood (a better one may not show yet); a
    // better one not seen to run is asked about again.
    const auto reading = read(std::move(*live));
    if (reading.kind == Reading::Kind::Behind) continue;
    for (const auto& id : ahead_of_own_) {
      if (gone_.contains(id) || ran_.contains(id)) continue;
      if (runs(id)) {
        ran(id);
        break;
      }
    }
    if (outranked() || !own_ || (ahead_of_own_.empty() && settled(reading))) return outranked();
  }
  return false;
}

bool Convergence::awaiting_racer() const {
  Steady::duration wait = settle_time();
  if (loss_ == Loss::Held) {
    const Steady::duration most = watch_.call_time();
    for (int i = 1; i < held_ && wait < most; ++i) wait *= 2;
    wait = std::min(wait, most);
  }
  return lost_ && watch_.clock().steady_now() < lost_at_ + wait;
}

Convergence::Steady::time_point Convergence::first_seen(const std::string& id) const {
  auto it = first_seen_.find(id);
  return it == first_seen_.end() ? watch_.clock().steady_now() : it->second;
}

Convergence::Reading Convergence::read(std::vector<Listed> live) {
  const auto now = watch_.clock().steady_now();
  Reading out;
  out.at = now;
  out.wall = watch_.clock().now();
  // One a read by id did not find that this list shows may stand: it is
  // asked about again, but only a poll after that read, so that a list
  // that lags behind the store does not drive a list and a read by id per
  // moment (a rate limit on a real service) until it catches up.
  for (const auto& s : live) {
    if (gone_.contains(s.id) && not_found_.contains(s.id) && !known_gone(s.id)) {
      if (now < said_not_found_[s.id] + poll_) {
        out.kind = Reading::Kind::Behind;
        out.lacks = "shows sandbox " + s.id + ", which the service had just said was not found";
        return out;
      }
      gone_.erase(s.id);
      // Own again, unless a newer one of its own has taken its place.
      if (!own_ && made_.contains(s.id)) own_ = s.id;
    }
  }
  std::erase_if(live, [&](const Listed& s) { return gone_.contains(s.id); });
  for (const auto& s : live) {
    out.shown.insert(s.id);
    doubted_.erase(s.id);
  }
  // One an earlier list showed that this one leaves out may have ended: a
  // found one is left out once that has held (own is asked about by id).
  for (const auto& [id, s] : seen_) {
    if (gone_.contains(id) || out.shown.contains(id)) continue;
    doubted_.try_emplace(id, now);
    if (id != own_) (void)ended(id, Standing::Unsure);
  }
  for (auto& s : live) {
    first_seen_.try_emplace(s.id, now);
    auto& known = seen_.try_emplace(s.id, s).first->second;
    if (s.made) {
      known.made = s.made;
    } else {
      s.made = known.made;
    }
  }
  for (const auto& [id, s] : seen_) {
    if (gone_.contains(id) || out.shown.contains(id)) continue;
    live.push_back(s);
  }
  if (own_) {
    out.own_missing = !out.shown.contains(*own_);
    const bool shown = std::ranges::any_of(live, [&](const Listed& s) { return s.id == *own_; });
    if (!shown) {
      own_was_missing_ = true;
      out.kind = Reading::Kind::Behind;
      out.own_missing = true;
      out.lacks = "does not show sandbox " + *own_;
      return out;
    }
    // The list took this long to show own: one a racing deploy made
    // meanwhile may take as long.
    if (own_was_missing_ && creating_at_ && lag_ == Steady::duration::zero()) lag_ = first_seen(*own_) - *creating_at_;
  }
  // A time a list leaves out may show in the next one: it is waited for
  // while it may still come, as ranking by id instead would put the
  // sandboxes in another order than a deploy that sees it.
  if (live.size() > 1) {
    for (const auto& s : live) {
      if (!s.made && now < first_seen(s.id) + settle_time()) {
        out.kind = Reading::Kind::Behind;
        out.lacks = "shows sandbox " + s.id + " without the time it was made, so it cannot be ranked";
        return out;
      }
    }
  }
  if (live.empty()) return out;
  rank_sandboxes(live);
  if (own_) {
    ahead_of_own_.clear();
    for (const auto& s : live) {
      if (s.id == *own_) break;
      ahead_of_own_.push_back(s.id);
    }
  }
  out.kind = Reading::Kind::Kept;
  out.ranked = std::move(live);
  return out;
}

Convergence::Steady::duration Convergence::settle_time() const {
  const Steady::duration wanted = std::max<Steady::duration>(2 * poll_, 2 * lag_);
  return std::min<Steady::duration>(wanted, watch_.call_time());
}

namespace {

// How long before `now` `made` was; none when it does not read or lies
// ahead.
std::optional<std::chrono::nanoseconds> age(platform::time::Timestamp now, const std::optional<std::string>& made) {
  if (!made) return std::nullopt;
  auto at = platform::time::parse_rfc3339(*made);
  if (!at) return std::nullopt;
  const auto ns = [](const platform::time::Timestamp& t) {
    return std::chrono::seconds(t.seconds) + std::chrono::nanoseconds(t.nanos);
  };
  const auto since = ns(now) - ns(*at);
  if (since < std::chrono::nanoseconds::zero()) return std::nullopt;
  return since;
}

}  // namespace

bool Convergence::settled(const Reading& reading) const {
  if (reading.ranked.empty()) return false;
  const Listed& kept = reading.ranked.front();
  if (auto since = age(reading.wall, kept.made); since && *since >= watch_.call_time() + settle_time()) return true;
  // Own: a sandbox a racing deploy made meanwhile shows no later than own
  // did, so the list has stood once a poll (twice the lag it showed) has
  // passed since the create.
  if (own_ == kept.id && creating_at_) {
    const Steady::duration own_wait =
        std::min<Steady::duration>(std::max<Steady::duration>(poll_, 2 * lag_), watch_.call_time());
    return reading.at >= *creating_at_ + own_wait;
  }
  return reading.at >= first_seen(kept.id) + settle_time();
}

Convergence::Steady::time_point Convergence::abandoned_at(const Listed& found) const {
  return first_seen(found.id) + watch_.call_time();
}

vorn::Result<void, std::string> Convergence::clear_duplicates(const Reading& reading, const KillCall& kill,
                                                              const LiveCall& live) {
  if (reading.ranked.empty()) return {};
  const std::string& first = reading.ranked.front().id;
  // A duplicate is one only while the first stands: a racer may end it.
  const auto first_stands = [&] {
    auto stands = live(first);
    return stands && *stands;
  };
  // The list may lag behind a kill of the first.
  if (reading.ranked.size() > 1) {
    auto stands = live(first);
    if (stands && !*stands) not_found(first);
    if (!stands || !*stands) return {};
  }
  for (std::size_t i = 1; i < reading.ranked.size(); ++i) {
    const std::string& id = reading.ranked[i].id;
    if (watch_.expired()) {
      return std::unexpected("could not clear duplicate sandbox " + id + ": no time was left in the " +
                             std::to_string(watch_.budget_secs()) + "s budget");
    }
    auto ended = end_proven(id, kill, live, first_stands);
    if (!ended) return std::unexpected("could not clear duplicate sandbox " + id + ": " + ended.error());
    if (!*ended) return {};
  }
  return {};
}

std::optional<std::string> Convergence::answer(const Reading& reading, const StandingCall& standing) {
  if (reading.kind != Reading::Kind::Kept || reading.ranked.size() != 1) return std::nullopt;
  if (last_gone_ && reading.at < *last_gone_) return std::nullopt;
  const std::string& id = reading.ranked.front().id;
  if (!reading.shown.contains(id)) return std::nullopt;
  switch (standing(id)) {
    case Standing::Stands:
      return id;
    case Standing::Gone:
      not_found(id);
      return std::nullopt;
    case Standing::Unsure:
      break;
  }
  return std::nullopt;
}

vorn::Result<bool, std::string> Convergence::end_proven(const std::string& id, const KillCall& kill,
                                                        const LiveCall& live, const ProofCall& still) {
  std::string error;
  for (int attempt = 0; attempt < kKillAttempts; ++attempt) {
    if (attempt > 0) {
      if (watch_.spent()) break;
      watch_.pause("duplicate sandbox " + id + " to end", std::chrono::seconds(1));
      if (watch_.spent()) break;
      if (!still()) return false;
    }
    auto killed = kill(id);
    if (killed) {
      gone(id);
      return true;
    }
    error = killed.error();
    if (auto stands = live(id); stands && !*stands) {
      not_found(id);
      return true;
    }
  }
  return std::unexpected(std::move(error));
}

bool Convergence::end_own_outranked(const KillCall& kill, const LiveCall& live) {
  if (!outranked()) return false;
  const std::string id = *own_;
  const std::string better = *running_ahead();
  const auto better_stands = [&] {
    auto stands = live(better);
    return stands && *stands;
  };
  // The better one may be known only from an earlier list: one the service
  // says has ended proves nothing (a read that fails leaves the list's word).
  if (auto stands = live(better); stands && !*stands) {
    not_found(better);
    return false;
  }
  auto ended = end_proven(id, kill, live, better_stands);
  return ended && *ended;
}

}  // namespace vorn::sandbox_connector
