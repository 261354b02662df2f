#include "tarvel/vorn-backend-e2b/src/deploy.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace vorn::backend_e2b::deploy {

namespace {

using sandbox_connector::DeployWatch;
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
};

auto rank_key(const E2bSandbox& s) {
  using platform::time::Timestamp;
  if (!s.started_at) return std::tuple(0, Timestamp{}, std::string_view(), std::string_view(s.id));
  // Times are compared as instants: E2B writes them with as many fraction
  // digits as they need, so their texts do not sort as the times do.
  if (auto at = platform::time::parse_rfc3339(*s.started_at)) {
    return std::tuple(2, *at, std::string_view(), std::string_view(s.id));
  }
  return std::tuple(1, Timestamp{}, std::string_view(*s.started_at), std::string_view(s.id));
}

bool blank(const std::optional<std::string>& token) { return !token || platform::text::trim(*token).empty(); }

bool listed(const std::vector<E2bSandbox>& found, const std::string& id) {
  return std::ranges::any_of(found, [&](const E2bSandbox& s) { return s.id == id; });
}

// Whether the control plane says the sandbox no longer exists: a racing
// deploy killed it (or it ended). A read that fails says nothing.
bool is_gone(Run& run, const std::string& id) {
  auto detail = run.control.get(id);
  return detail && !*detail;
}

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
      if (is_gone(run, id)) return Seen::Gone;
      return std::unexpected("could not check harness status in " + id + ": " + running.error().message());
    }
    if (*running) return Seen::Running;
    if (until && clock.steady_now() >= *until) return Seen::NotYet;
    run.watch.pause("the harness in sandbox " + id + " to run", kPollInterval);
  }
}

std::string not_confirmed(const Run& run, const std::string& id) {
  return "harness in sandbox " + id + " did not confirm running within " +
         std::to_string(run.config.deploy_deadline_seconds) + "s (template " + run.config.template_id + ")";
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
  auto created = run.control.create(request);
  if (!created) {
    std::string text = "could not create the sandbox: " + created.error().error.message();
    if (const auto& named = created.error().created) {
      (void)run.control.kill(*named);
      text += "; the sandbox " + *named + " it named has been killed";
    }
    return std::unexpected(std::move(text));
  }
  const std::string id = created->id;
  // Every failure from here on kills the new sandbox; the kill's own outcome
  // is not reported.
  auto fail = [&](std::string text) -> vorn::Result<Created, std::string> {
    (void)run.control.kill(id);
    return std::unexpected(std::move(text));
  };
  if (blank(created->envd_access_token)) {
    return fail("sandbox " + id +
                " was created with secure:true but E2B returned no envd access token, so the harness could not be "
                "started; the sandbox has been killed");
  }
  const std::string& token = *created->envd_access_token;
  if (auto started = run.data.start_harness(id, token, run.harness.command, run.harness.args, run.env); !started) {
    if (is_gone(run, id)) return Created{*created, true};
    return fail("could not start the harness in sandbox " + id + ": " + started.error().message());
  }
  auto seen = await_harness(run, id, token, run.watch.deadline());
  if (!seen) return fail(std::move(seen.error()));
  switch (*seen) {
    case Seen::Running:
      return Created{*created, false};
    case Seen::Gone:
      return Created{*created, true};
    case Seen::NotYet:
      break;
  }
  return fail(not_confirmed(run, id));
}

// When the deploy that created `sandbox` has given up on it, if it has not
// seen its harness run by then: its start plus the deadline every deploy of
// the agent has, on this deploy's clock. None when that cannot be told.
std::optional<TimePoint> creator_gives_up(const Run& run, const E2bSandbox& sandbox) {
  if (!sandbox.started_at) return std::nullopt;
  auto started = platform::time::parse_rfc3339(*sandbox.started_at);
  if (!started) return std::nullopt;
  const Clock& clock = run.watch.clock();
  const std::int64_t age = clock.now_unix() - started->seconds;
  if (age < 0) return std::nullopt;
  if (static_cast<std::uint64_t>(age) >= run.config.deploy_deadline_seconds) return clock.steady_now();
  return clock.steady_now() +
         std::chrono::seconds(run.config.deploy_deadline_seconds - static_cast<std::uint64_t>(age));
}

enum class Settled { Running, Gone, Replace, TimedOut };

// Waits for the harness of a sandbox this deploy did not create: until it
// runs, until the sandbox is gone, until its creator has given up on it (to
// be replaced), or until this deploy's deadline. A harness is never started
// in it: its creator does that.
vorn::Result<Settled, std::string> settle_found(Run& run, const E2bSandbox& kept) {
  auto detail = run.control.get(kept.id);
  if (!detail) return std::unexpected("could not read sandbox " + kept.id + ": " + detail.error().message());
  if (!*detail) return Settled::Gone;
  if (blank((*detail)->envd_access_token)) return Settled::Replace;
  const auto deadline = run.watch.deadline();
  auto until = creator_gives_up(run, kept);
  const bool ours_first = until && (!deadline || *until < *deadline);
  if (!ours_first) until = deadline;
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
  return ours_first ? Settled::Replace : Settled::TimedOut;
}

// Kills every ranked sandbox after the kept one. One another deploy killed
// first is gone, as wanted.
vorn::Result<void, std::string> clear_duplicates(Run& run, const std::vector<E2bSandbox>& ranked) {
  for (std::size_t i = 1; i < ranked.size(); ++i) {
    if (auto killed = run.control.kill(ranked[i].id); !killed) {
      return std::unexpected("could not clear duplicate sandbox " + ranked[i].id + ": " + killed.error().message());
    }
  }
  return {};
}

}  // namespace

void rank_sandboxes(std::vector<E2bSandbox>& found) {
  std::ranges::stable_sort(found, [](const E2bSandbox& a, const E2bSandbox& b) { return rank_key(a) < rank_key(b); });
}

vorn::Result<std::string, std::string> deploy(ControlPlane& control, DataPlane& data, const std::string& pubkey_hex,
                                              const config::ProviderConfig& config, const Env& env,
                                              const Harness& harness, DeployWatch& watch) {
  Run run{control, data, pubkey_hex, config, env, harness, watch};
  // The sandbox this deploy created once its harness runs, until it is kept
  // or loses to an earlier one.
  std::optional<E2bSandbox> own;
  std::optional<std::string> lost;  // own's id, once a racing deploy killed it
  // Sandboxes seen gone, so that a list that still shows one is not followed
  // around again.
  std::set<std::string> gone;
  // Every failure of a deploy that holds a running sandbox of its own, which
  // is then of no use, kills it.
  auto fail = [&](std::string text) -> vorn::Result<std::string, std::string> {
    if (own) (void)control.kill(own->id);
    return std::unexpected(std::move(text));
  };
  for (;;) {
    auto found = control.find(pubkey_hex);
    if (!found) return fail("could not list existing sandboxes: " + found.error().message());
    std::erase_if(*found, [&](const E2bSandbox& s) { return gone.contains(s.id); });
    if (own && !listed(*found, own->id)) {
      // Not listed (yet): ranked by its own start time, unless it is gone.
      auto detail = control.get(own->id);
      if (!detail) return fail("could not read sandbox " + own->id + ": " + detail.error().message());
      if (*detail) {
        found->push_back(E2bSandbox{own->id, std::nullopt, (*detail)->started_at});
      } else {
        gone.insert(own->id);
        lost = own->id;
        own.reset();
      }
    }
    rank_sandboxes(*found);
    if (found->empty()) {
      if (lost) {
        return std::unexpected("sandbox " + *lost +
                               " was killed while this deploy brought it up, and no other sandbox of this agent "
                               "is running; deploy again");
      }
      auto made = create_and_start(run);
      if (!made) return std::unexpected(std::move(made.error()));
      if (made->gone) {
        gone.insert(made->sandbox.id);
        lost = made->sandbox.id;
      } else {
        own = std::move(made->sandbox);
      }
      continue;
    }
    const E2bSandbox kept = found->front();
    if (own && kept.id == own->id) {
      if (auto cleared = clear_duplicates(run, *found); !cleared) return std::unexpected(std::move(cleared.error()));
      return kept.id;
    }
    auto settled = settle_found(run, kept);
    if (!settled) return fail(std::move(settled.error()));
    switch (*settled) {
      case Settled::Running:
        // Own, when there is one, is among the duplicates.
        if (auto cleared = clear_duplicates(run, *found); !cleared) return std::unexpected(std::move(cleared.error()));
        return kept.id;
      case Settled::Gone:
        gone.insert(kept.id);
        continue;
      case Settled::Replace:
        if (auto killed = control.kill(kept.id); !killed) {
          return fail("could not kill sandbox " + kept.id + " to replace it: " + killed.error().message());
        }
        gone.insert(kept.id);
        continue;
      case Settled::TimedOut:
        return fail(not_confirmed(run, kept.id));
    }
  }
}

}  // namespace vorn::backend_e2b::deploy
