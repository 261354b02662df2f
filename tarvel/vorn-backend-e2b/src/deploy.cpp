#include "tarvel/vorn-backend-e2b/src/deploy.hpp"

#include <algorithm>
#include <optional>

#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"

namespace vorn::backend_e2b::deploy {

namespace {

using TimePoint = Clock::Steady::time_point;

// Earliest start first; a sandbox without a start time before all others;
// the listed order among equals.
void order_by_start(std::vector<E2bSandbox>& found) {
  std::vector<std::size_t> order(found.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t x, std::size_t y) {
    const auto& a = found[x].started_at;
    const auto& b = found[y].started_at;
    if (a.has_value() != b.has_value()) return !a.has_value();
    if (a && *a != *b) return *a < *b;
    return x < y;
  });
  std::vector<E2bSandbox> sorted;
  sorted.reserve(found.size());
  for (std::size_t i : order) sorted.push_back(std::move(found[i]));
  found = std::move(sorted);
}

// `deploy_deadline_seconds` from now; none when the clock cannot hold it.
std::optional<TimePoint> deadline_from_now(const config::ProviderConfig& config, const Clock& clock) {
  const auto start = clock.steady_now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(TimePoint::max() - start).count();
  if (config.deploy_deadline_seconds >= static_cast<std::uint64_t>(room)) return std::nullopt;
  return start + std::chrono::seconds(config.deploy_deadline_seconds);
}

// Asks at once and then every poll interval: true once the harness runs,
// false when the deadline has been reached without it.
vorn::Result<bool, std::string> poll_running(DataPlane& data, const std::string& id, const std::string& token,
                                             const Harness& harness, std::optional<TimePoint> deadline,
                                             const config::ProviderConfig& config, const Clock& clock,
                                             const sandbox_connector::NoticeSink& notices) {
  sandbox_connector::WaitNotice notice(notices);
  const auto start = clock.steady_now();
  for (;;) {
    auto running = data.harness_running(id, token, harness.command);
    if (!running) return std::unexpected("could not check harness status in " + id + ": " + running.error().message());
    if (*running) return true;
    if (deadline && clock.steady_now() >= *deadline) return false;
    notice.update("the harness in sandbox " + id + " to run",
                  std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start),
                  std::chrono::seconds(config.deploy_deadline_seconds));
    clock.sleep(kPollInterval);
  }
}

bool blank(const std::optional<std::string>& token) { return !token || platform::text::trim(*token).empty(); }

// A sandbox younger than the deploy deadline may be another deploy's, whose
// start of the harness is still on its way; one without a readable start
// time is taken for young.
bool young(const E2bSandbox& sandbox, const config::ProviderConfig& config, const Clock& clock) {
  if (!sandbox.started_at) return true;
  auto started = platform::time::parse_rfc3339(*sandbox.started_at);
  if (!started) return true;
  const std::int64_t age = clock.now_unix() - started->seconds;
  return age < 0 || static_cast<std::uint64_t>(age) < config.deploy_deadline_seconds;
}

// What a found sandbox is to this deploy: its harness runs (its id), or it
// is to be replaced (nullopt): it has gone, it has no token to reach its
// harness with, or its harness is not running and no other deploy can still
// be starting it. A deploy starts a harness only in a sandbox it created
// itself, so two deploys never start one each in the same sandbox.
vorn::Result<std::optional<std::string>, std::string> settle_found(ControlPlane& control, DataPlane& data,
                                                                   const E2bSandbox& kept,
                                                                   const config::ProviderConfig& config,
                                                                   const Harness& harness, const Clock& clock,
                                                                   const sandbox_connector::NoticeSink& notices) {
  auto detail = control.get(kept.id);
  if (!detail) return std::unexpected("could not read sandbox " + kept.id + ": " + detail.error().message());
  if (!*detail || blank((*detail)->envd_access_token)) return std::optional<std::string>{};
  const std::string& token = *(*detail)->envd_access_token;
  const auto deadline = young(kept, config, clock) ? deadline_from_now(config, clock) : clock.steady_now();
  auto running = poll_running(data, kept.id, token, harness, deadline, config, clock, notices);
  if (!running) {
    // Killed meanwhile (a deploy that gave up on it, or cleared it as a
    // duplicate): gone, like one that was never found.
    auto still = control.get(kept.id);
    if (still && !*still) return std::optional<std::string>{};
    return std::unexpected(std::move(running.error()));
  }
  if (*running) return std::optional<std::string>{kept.id};
  return std::optional<std::string>{};
}

// Creates a sandbox, starts the harness in it and waits until it is seen
// running. Every sandbox it created and cannot use is killed again.
vorn::Result<std::string, std::string> create_and_start(ControlPlane& control, DataPlane& data,
                                                        const std::string& pubkey_hex,
                                                        const config::ProviderConfig& config, const Env& env,
                                                        const Harness& harness, const Clock& clock,
                                                        const sandbox_connector::NoticeSink& notices) {
  CreateRequest request;
  request.template_id = config.template_id;
  request.timeout = config.sandbox_timeout_seconds;
  request.env_vars = env;
  request.metadata = {{"vorn.agent-pubkey", pubkey_hex}, {"vorn.managed-by", "vorn-backend-e2b"}};
  auto created = control.create(request);
  if (!created) {
    std::string text = "could not create the sandbox: " + created.error().error.message();
    if (const auto& named = created.error().created) {
      (void)control.kill(*named);
      text += "; the sandbox " + *named + " it named has been killed";
    }
    return std::unexpected(std::move(text));
  }
  const std::string id = created->id;
  // Every failure from here on kills the new sandbox; the kill's own outcome
  // is not reported.
  auto fail = [&](std::string text) -> vorn::Result<std::string, std::string> {
    (void)control.kill(id);
    return std::unexpected(std::move(text));
  };
  if (blank(created->envd_access_token)) {
    return fail("sandbox " + id +
                " was created with secure:true but E2B returned no envd access token, so the harness could not be "
                "started; the sandbox has been killed");
  }
  const std::string& token = *created->envd_access_token;
  if (auto started = data.start_harness(id, token, harness.command, harness.args, env); !started) {
    return fail("could not start the harness in sandbox " + id + ": " + started.error().message());
  }
  auto up = poll_running(data, id, token, harness, deadline_from_now(config, clock), config, clock, notices);
  if (!up) return fail(std::move(up.error()));
  if (!*up) {
    return fail("harness in sandbox " + id + " did not confirm running within " +
                std::to_string(config.deploy_deadline_seconds) + "s (template " + config.template_id + ")");
  }
  return id;
}

}  // namespace

vorn::Result<std::string, std::string> deploy(ControlPlane& control, DataPlane& data, const std::string& pubkey_hex,
                                              const config::ProviderConfig& config, const Env& env,
                                              const Harness& harness, const Clock& clock,
                                              const sandbox_connector::NoticeSink& notices) {
  auto found = control.find(pubkey_hex);
  if (!found) return std::unexpected("could not list existing sandboxes: " + found.error().message());
  if (!found->empty()) {
    order_by_start(*found);
    for (std::size_t i = 1; i < found->size(); ++i) {
      const std::string& duplicate = (*found)[i].id;
      // One another run killed already is gone, as wanted.
      if (auto killed = control.kill(duplicate); !killed) {
        return std::unexpected("could not clear duplicate sandbox " + duplicate + ": " + killed.error().message());
      }
    }
    const E2bSandbox& kept = found->front();
    auto settled = settle_found(control, data, kept, config, harness, clock, notices);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) return std::move(**settled);
    if (auto killed = control.kill(kept.id); !killed) {
      return std::unexpected("could not kill sandbox " + kept.id + " to replace it: " + killed.error().message());
    }
  }
  return create_and_start(control, data, pubkey_hex, config, env, harness, clock, notices);
}

}  // namespace vorn::backend_e2b::deploy
