#include "tarvel/vorn-backend-e2b/src/deploy.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-connector-kit/listing.hpp"

namespace vorn::backend_e2b::deploy {

namespace {

using sandbox_connector::Convergence;
using sandbox_connector::DeployWatch;
using sandbox_connector::Listed;
using TimePoint = Clock::Steady::time_point;

// What one deploy works with.
struct Run {
  ControlPlane& control;
  DataPlane& data;
  const std::string& pubkey;
  const config::ProviderConfig& config;
  const Env& env;
  const Harness& harness;
  DeployWatch& watch;
  Convergence& race;
};

bool blank(const std::optional<std::string>& token) { return !token || platform::text::trim(*token).empty(); }

// The agent's own sandboxes a list shows, one per id.
std::vector<Listed> listed(const std::vector<E2bSandbox>& found, const std::string& pubkey) {
  std::vector<sandbox_connector::ListEntry> entries;
  entries.reserve(found.size());
  for (const auto& s : found) entries.push_back({.id = s.id, .made = s.started_at, .agent = s.agent});
  std::vector<Listed> out;
  for (auto& own : sandbox_connector::agents_own(entries, pubkey)) out.push_back(std::move(own.listed));
  return out;
}

// Whether `id` has ended, once a call to its envd failed with `error`: the
// control plane's read by id says so, or envd's gateway said it was not
// found and that has held against a read by id that lags (a racing deploy
// killed it, or it was ended from outside). A read that fails says nothing.
bool says_not_found(const ConnectorError& error) {
  return error.message().find("The sandbox was not found") != std::string::npos;
}

bool ended_after(Run& run, const std::string& id, const ConnectorError& error) {
  if (says_not_found(error)) run.race.doubt(id);
  auto detail = run.control.get(id);
  const auto by_id = !detail   ? Convergence::Standing::Unsure
                     : *detail ? Convergence::Standing::Stands
                               : Convergence::Standing::Gone;
  return run.race.ended(id, by_id);
}

Convergence::KillCall killer(Run& run) {
  return [&run](const std::string& which) -> vorn::Result<void, std::string> {
    if (auto killed = run.control.kill(which); !killed) return std::unexpected(killed.error().message());
    return {};
  };
}

Convergence::LiveCall liveness(Run& run) {
  return [&run](const std::string& which) -> vorn::Result<bool, std::string> {
    auto detail = run.control.get(which);
    if (!detail) return std::unexpected(detail.error().message());
    return detail->has_value();
  };
}

// Kills `id`, proven of no use while `still` holds (the kit's end_proven:
// made again while it fails, the sandbox stands and the proof holds).
vorn::Result<bool, std::string> kill_sandbox(Run& run, const std::string& id, const Convergence::ProofCall& still) {
  return run.race.end_proven(id, killer(run), liveness(run), still);
}

// A sandbox no harness was ever started in stays of no use.
bool never_started() { return true; }

enum class Seen { Running, NotYet, Gone };

// Asks whether the harness in `id` runs, at once and then every poll
// interval until `until` (none: without end). A check that fails because the
// sandbox is gone says so; any other failure is the deploy's.
vorn::Result<Seen, std::string> await_harness(Run& run, const std::string& id, const std::string& token,
                                              std::optional<TimePoint> until) {
  const Clock& clock = run.watch.clock();
  for (;;) {
    auto running = run.data.harness_running(id, token, run.harness.command);
    if (!running) {
      if (ended_after(run, id, running.error())) return Seen::Gone;
      // Said not found but not yet shown ended: asked again.
      if (!run.race.doubted(id) || run.watch.expired()) {
        return std::unexpected("could not check harness status in " + id + ": " + running.error().message());
      }
    } else if (*running) {
      return Seen::Running;
    }
    if (until && clock.steady_now() >= *until) return Seen::NotYet;
    // The last check comes at `until`, not a pause past it (and past the
    // budget, when that is short).
    Clock::Steady::duration pause = kPollInterval;
    if (until) pause = std::min<Clock::Steady::duration>(pause, *until - clock.steady_now());
    run.watch.pause("the harness in sandbox " + id + " to run", pause);
  }
}

enum class Told { Running, Idle, Silent, Gone };

// Whether the harness in `id` runs, asked again a second later while the
// check fails, for a call's time at most and only while the deploy's own
// work may go on (each ask may take a call's time, which the budget holds
// past that): Silent when it never says, Gone once the sandbox has ended.
Told harness_as_told(Run& run, const std::string& id, const std::string& token) {
  const Clock& clock = run.watch.clock();
  const auto until = clock.steady_now() + run.watch.call_time();
  for (bool first = true;; first = false) {
    if (!first) {
      if (run.watch.expired() || clock.steady_now() >= until) return Told::Silent;
      run.watch.pause("the harness in sandbox " + id + " to answer", std::chrono::seconds(1));
    }
    auto running = run.data.harness_running(id, token, run.harness.command);
    if (running) return *running ? Told::Running : Told::Idle;
    // A check that failed otherwise says nothing of the sandbox.
    if ((says_not_found(running.error()) || run.race.doubted(id)) && ended_after(run, id, running.error())) {
      return Told::Gone;
    }
  }
}

std::string not_confirmed(const Run& run, const std::string& id) {
  return "harness in sandbox " + id + " did not confirm running within " +
         std::to_string(run.config.deploy_deadline_seconds) + "s (template " + run.config.template_id + ")";
}

std::string killed_meanwhile(const std::string& id) {
  return "sandbox " + id +
         " was killed while this deploy brought it up, and no other sandbox of this agent is running; deploy again";
}

// The sandbox this deploy created: its harness runs, or a racing deploy
// killed it while it was brought up.
struct Created {
  E2bSandbox sandbox;
  bool gone = false;
};

// Creates a sandbox, starts the harness in it and waits until it is seen
// running. Every sandbox it created and cannot use is killed again.
vorn::Result<Created, std::string> create_and_start(Run& run) {
  CreateRequest request;
  request.template_id = run.config.template_id;
  request.timeout = run.config.sandbox_timeout_seconds;
  request.env_vars = run.env;
  request.metadata = {{"vorn.agent-pubkey", run.pubkey}, {"vorn.managed-by", "vorn-backend-e2b"}};
  if (!run.race.creating()) return std::unexpected(run.race.no_time_to_create());
  auto created = run.control.create(request);
  if (!created) {
    std::string text = "could not create the sandbox: " + created.error().error.message();
    if (const auto& named = created.error().created) {
      run.watch.clean_up();
      (void)kill_sandbox(run, *named, never_started);
      text += "; the sandbox " + *named + " it named has been killed";
    }
    return std::unexpected(std::move(text));
  }
  const std::string id = created->id;
  run.race.made(id);
  // A failure from here on kills the new sandbox once it is proven of no
  // use, and again only while `still` proves it; the kill's own outcome is
  // not reported.
  auto fail = [&](std::string text, const Convergence::ProofCall& still) -> vorn::Result<Created, std::string> {
    run.watch.clean_up();
    (void)kill_sandbox(run, id, still);
    return std::unexpected(std::move(text));
  };
  if (blank(created->envd_access_token)) {
    return fail("sandbox " + id +
                    " was created with secure:true but E2B returned no envd access token, so the harness could not "
                    "be started; the sandbox has been killed",
                never_started);
  }
  const std::string& token = *created->envd_access_token;
  const auto idle = [&] { return harness_as_told(run, id, token) == Told::Idle; };
  if (auto started = run.data.start_harness(id, token, run.harness.command, run.harness.args, run.env); !started) {
    if (ended_after(run, id, started.error())) return Created{*created, true};
    // The start's answer may be what failed: the harness then runs, perhaps
    // a moment later, and another deploy may answer with this sandbox. Only
    // one seen without it now and a poll later is of no use to any deploy.
    auto running = harness_as_told(run, id, token);
    if (running == Told::Idle && !run.watch.expired()) {
      run.watch.pause("the harness in sandbox " + id + " to run", kPollInterval);
      running = harness_as_told(run, id, token);
    }
    if (running == Told::Running) return Created{*created, false};
    if (running == Told::Gone) return Created{*created, true};
    std::string text = "could not start the harness in sandbox " + id + ": " + started.error().message();
    if (running == Told::Idle) return fail(std::move(text), idle);
    return std::unexpected(std::move(text));
  }
  auto seen = await_harness(run, id, token, run.watch.deadline());
  // A check that failed tells nothing of the harness: the sandbox is left
  // to the deploys that converge on it.
  if (!seen) return std::unexpected(std::move(seen.error()));
  switch (*seen) {
    case Seen::Running:
      return Created{*created, false};
    case Seen::Gone:
      return Created{*created, true};
    case Seen::NotYet:
      break;
  }
  // Never seen running to the deadline: no deploy answers with it.
  return fail(not_confirmed(run, id), idle);
}

enum class Settled { Running, Gone, Replace, TimedOut };

// Waits for the harness of a sandbox this deploy did not create: until it
// runs, until the sandbox is gone, until it counts as abandoned (to be
// replaced), or until this deploy's deadline. A harness is never started
// in it: its creator does that.
vorn::Result<Settled, std::string> settle_found(Run& run, const Listed& kept) {
  auto detail = run.control.get(kept.id);
  if (!detail) return std::unexpected("could not read sandbox " + kept.id + ": " + detail.error().message());
  if (!*detail) return Settled::Gone;
  if (blank((*detail)->envd_access_token)) return Settled::Replace;
  const auto deadline = run.watch.deadline();
  std::optional<TimePoint> until = run.race.abandoned_at(kept);
  const bool abandoned_first = !deadline || *until < *deadline;
  if (!abandoned_first) until = deadline;
  auto seen = await_harness(run, kept.id, *(*detail)->envd_access_token, until);
  if (!seen) return std::unexpected(std::move(seen.error()));
  switch (*seen) {
    case Seen::Running:
      return Settled::Running;
    case Seen::Gone:
      return Settled::Gone;
    case Seen::NotYet:
      break;
  }
  return abandoned_first ? Settled::Replace : Settled::TimedOut;
}

// Whether the harness in `id` runs, as the service says now.
bool runs_harness(Run& run, const std::string& id) {
  auto detail = run.control.get(id);
  if (!detail || !*detail || blank((*detail)->envd_access_token)) return false;
  auto running = run.data.harness_running(id, *(*detail)->envd_access_token, run.harness.command);
  return running && *running;
}

// Whether a found sandbox still runs no harness (gone: nothing to keep).
bool idle_found(Run& run, const std::string& id) {
  auto detail = run.control.get(id);
  if (!detail) return false;
  if (!*detail || blank((*detail)->envd_access_token)) return true;
  auto running = run.data.harness_running(id, *(*detail)->envd_access_token, run.harness.command);
  return running && !*running;
}

// What the service says of `id` now, its harness with it: a harness seen
// running seconds ago may have ended since while the sandbox stays.
Convergence::Standing standing_now(Run& run, const std::string& id) {
  auto detail = run.control.get(id);
  if (!detail) return Convergence::Standing::Unsure;
  if (!*detail) return Convergence::Standing::Gone;
  if (blank((*detail)->envd_access_token)) return Convergence::Standing::Idle;
  auto running = run.data.harness_running(id, *(*detail)->envd_access_token, run.harness.command);
  if (!running) return Convergence::Standing::Unsure;
  return *running ? Convergence::Standing::Stands : Convergence::Standing::Idle;
}

// Whether a sandbox stands, as clearing asks: for `kept`, whether its
// harness runs, since one that ended stands but proves no duplicate (it is
// then no longer counted as seen run, and is replaced once abandoned).
Convergence::LiveCall kept_runs(Run& run, const std::string& kept) {
  return [&run, kept](const std::string& which) -> vorn::Result<bool, std::string> {
    if (which != kept) return liveness(run)(which);
    const auto now = standing_now(run, which);
    if (now == Convergence::Standing::Stands) return true;
    if (now == Convergence::Standing::Gone) return false;
    if (now == Convergence::Standing::Idle) run.race.stopped(which);
    return std::unexpected("the harness in sandbox " + which + " does not answer as running");
  };
}

}  // namespace

vorn::Result<std::string, std::string> deploy(ControlPlane& control, DataPlane& data, const std::string& pubkey_hex,
                                              const config::ProviderConfig& config, const Env& env,
                                              const Harness& harness, DeployWatch& watch) {
  Convergence race(watch, kPollInterval);
  Run run{control, data, pubkey_hex, config, env, harness, watch, race};
  // The sandbox this deploy created once its harness runs, until it is kept
  // or loses to an earlier one.
  std::optional<E2bSandbox> own;
  const auto kill = killer(run);
  const auto live = liveness(run);
  // The sandbox an answer names, asked about by id right before the reply.
  auto standing = [&](const std::string& id) {
    const auto now = standing_now(run, id);
    if (now != Convergence::Standing::Gone) return now;
    if (own && own->id == id) {
      race.lost(killed_meanwhile(id), Convergence::Loss::Recreate);
      own.reset();
    }
    return Convergence::Standing::Gone;
  };
  // A failing deploy kills its own sandbox only when a list shows a
  // better-ranked one: otherwise another deploy may have answered with it,
  // and the deploys that converge on it keep it or replace it.
  auto kill_own_if_outranked = [&]() {
    if (!race.own()) return false;
    watch.clean_up();
    const std::string id = *race.own();
    const bool outranked = race.outranked_now(
        [&]() -> vorn::Result<std::vector<Listed>, std::string> {
          auto found = control.find(pubkey_hex);
          if (!found) return std::unexpected(found.error().message());
          auto mine = listed(*found, pubkey_hex);
          // Not listed: not yet, or gone (a racing deploy killed it).
          if (std::ranges::none_of(mine, [&](const Listed& s) { return s.id == id; })) {
            if (auto gone = live(id); gone && !*gone) race.not_found(id);
          }
          return mine;
        },
        [&run](const std::string& which) { return runs_harness(run, which); });
    return outranked && race.end_own_outranked(kill, live);
  };
  auto fail = [&](std::string text) -> vorn::Result<std::string, std::string> {
    (void)kill_own_if_outranked();
    return std::unexpected(std::move(text));
  };
  // A deploy that cannot tell which sandbox every deploy keeps does not
  // guess: it says so.
  auto cannot_tell = [&](const std::string& lacks) -> vorn::Result<std::string, std::string> {
    std::string text = race.cannot_tell(lacks);
    const std::string id = race.own().value_or("");
    if (kill_own_if_outranked()) text += "; sandbox " + id + ", which this deploy made, has been killed";
    return std::unexpected(std::move(text));
  };
  for (;;) {
    auto found = control.find(pubkey_hex);
    if (!found) return fail("could not list existing sandboxes: " + found.error().message());
    auto reading = race.read(listed(*found, pubkey_hex));
    if (reading.own_missing && race.own()) {
      // Not listed yet, or gone: the control plane tells which, though a
      // read by id that lags may still find one a later list leaves out.
      const std::string id = *race.own();
      auto detail = control.get(id);
      const bool behind = reading.kind == Convergence::Reading::Kind::Behind;
      // A read that failed tells nothing: asked again while there is time.
      if (!detail && behind && !race.read_again("the list of the agent's sandboxes to catch up")) {
        return fail("could not read sandbox " + id + ": " + detail.error().message());
      }
      if (!detail && behind) continue;
      const auto by_id = !detail   ? Convergence::Standing::Unsure
                         : *detail ? Convergence::Standing::Stands
                                   : Convergence::Standing::Gone;
      if (race.ended(id, by_id)) {
        race.lost(killed_meanwhile(id), Convergence::Loss::Recreate);
        own.reset();
        reading = race.read(listed(*found, pubkey_hex));
      }
    }
    if (reading.kind == Convergence::Reading::Kind::Behind) {
      if (!race.read_again("the list of the agent's sandboxes to catch up")) return cannot_tell(reading.lacks);
      continue;
    }
    if (reading.kind == Convergence::Reading::Kind::Empty) {
      if (const auto& why = race.lost_reason()) {
        // The racing deploy that killed this one's keeps a sandbox the list
        // may not show yet.
        if (race.awaiting_racer() && race.read_again("the sandbox a racing deploy keeps to be listed")) continue;
        // Killed from outside, and no deploy keeps another: a new one.
        if (!race.recreates() || watch.expired()) return std::unexpected(*why);
        race.forget_loss();
      }
      auto made = create_and_start(run);
      if (!made) return fail(std::move(made.error()));
      if (made->gone) {
        race.not_found(made->sandbox.id);
        race.lost(killed_meanwhile(made->sandbox.id), Convergence::Loss::Recreate);
      } else {
        race.ran(made->sandbox.id);
        own = std::move(made->sandbox);
      }
      continue;
    }
    const Listed& kept = reading.ranked.front();
    // Own is not seen run again once its harness ended after it ran: it is
    // then replaced as any abandoned one.
    if (!race.has_run(kept.id)) {
      auto settled = settle_found(run, kept);
      // A read that failed says nothing of the sandbox: it is asked about
      // again (its abandonment still counted from when it was first seen),
      // and only a failure at the deadline is the answer.
      if (!settled) {
        if (race.read_again("sandbox " + kept.id + " to answer")) continue;
        return fail(std::move(settled.error()));
      }
      switch (*settled) {
        case Settled::Running:
          // The answer rests on a list read after this check.
          race.ran(kept.id);
          continue;
        case Settled::Gone:
          race.not_found(kept.id);
          continue;
        case Settled::Replace:
          // Killed again only while its harness still does not run.
          if (auto killed = kill_sandbox(run, kept.id, [&] { return idle_found(run, kept.id); }); !killed) {
            return fail("could not kill sandbox " + kept.id + " to replace it: " + killed.error());
          }
          if (own && race.is_gone(own->id)) own.reset();
          continue;
        case Settled::TimedOut:
          return fail(not_confirmed(run, kept.id));
      }
    }
    if (!race.settled(reading)) {
      if (!race.read_again("the list of the agent's sandboxes to settle")) {
        return cannot_tell(Convergence::unsettled(kept.id));
      }
      continue;
    }
    if (reading.ranked.size() == 1) {
      if (auto id = race.answer(reading, standing)) return *id;
      if (!race.read_again("sandbox " + kept.id + " to answer")) return cannot_tell(Convergence::unconfirmed(kept.id));
      continue;
    }
    // Own, when it lost, is among the duplicates. The answer rests on a
    // list read after the kills.
    auto cleared = race.clear_duplicates(reading, kill, kept_runs(run, kept.id));
    if (own && race.is_gone(own->id)) own.reset();
    if (!cleared) return fail(std::move(cleared.error()));
  }
}

}  // namespace vorn::backend_e2b::deploy
