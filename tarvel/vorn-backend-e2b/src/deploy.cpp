#include "tarvel/vorn-backend-e2b/src/deploy.hpp"

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/text/text.hpp"

namespace vorn::backend_e2b::deploy {

namespace {

using Clock = std::chrono::steady_clock;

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

// Asks at once and then every poll interval until the harness runs or the
// deadline (counted from now) has been reached.
std::expected<void, std::string> await_harness(DataPlane& data, const std::string& id, const std::string& token,
                                               const config::ProviderConfig& config, const Harness& harness,
                                               const Pacing& pacing) {
  std::optional<Clock::time_point> deadline;
  const auto start = pacing.now();
  // A budget the clock cannot hold is no deadline at all.
  if (config.deploy_deadline_seconds < static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - start).count())) {
    deadline = start + std::chrono::seconds(config.deploy_deadline_seconds);
  }
  for (;;) {
    auto running = data.harness_running(id, token, harness.command);
    if (!running) return std::unexpected("could not check harness status in " + id + ": " + running.error().message());
    if (*running) return {};
    if (deadline && pacing.now() >= *deadline) {
      return std::unexpected("harness in sandbox " + id + " did not confirm running within " +
                             std::to_string(config.deploy_deadline_seconds) + "s (template " + config.template_id +
                             ")");
    }
    pacing.sleep(kPollInterval);
  }
}

bool blank(const std::optional<std::string>& token) {
  return !token || platform::text::trim(*token).empty();
}

// A found sandbox is taken as it is, but only once its harness is seen
// running; a harness that is gone is started again. Nothing found is killed.
std::expected<std::string, std::string> converge_found(ControlPlane& control, DataPlane& data,
                                                       const E2bSandbox& kept, const config::ProviderConfig& config,
                                                       const Env& env, const Harness& harness, const Pacing& pacing) {
  auto detail = control.get(kept.id);
  if (!detail) return std::unexpected("could not read sandbox " + kept.id + ": " + detail.error().message());
  if (blank(detail->envd_access_token)) {
    return std::unexpected("sandbox " + kept.id +
                           " has no envd access token, so its harness cannot be checked or started again");
  }
  const std::string& token = *detail->envd_access_token;
  auto running = data.harness_running(kept.id, token, harness.command);
  if (!running) return std::unexpected("could not check harness status in " + kept.id + ": " + running.error().message());
  if (*running) return kept.id;
  auto started = data.start_harness(kept.id, token, harness.command, harness.args, env);
  if (!started) {
    return std::unexpected("could not restart the harness in sandbox " + kept.id + ": " + started.error().message());
  }
  auto up = await_harness(data, kept.id, token, config, harness, pacing);
  if (!up) return std::unexpected(std::move(up.error()));
  return kept.id;
}

}  // namespace

std::expected<std::string, std::string> deploy(ControlPlane& control, DataPlane& data, const std::string& pubkey_hex,
                                               const config::ProviderConfig& config, const Env& env,
                                               const Harness& harness, const Pacing& pacing) {
  auto found = control.find(pubkey_hex);
  if (!found) return std::unexpected("could not list existing sandboxes: " + found.error().message());
  if (!found->empty()) {
    order_by_start(*found);
    for (std::size_t i = 1; i < found->size(); ++i) {
      const std::string& duplicate = (*found)[i].id;
      if (auto killed = control.kill(duplicate); !killed) {
        return std::unexpected("could not clear duplicate sandbox " + duplicate + ": " + killed.error().message());
      }
    }
    return converge_found(control, data, found->front(), config, env, harness, pacing);
  }

  CreateRequest request;
  request.template_id = config.template_id;
  request.timeout = config.sandbox_timeout_seconds;
  request.env_vars = env;
  request.metadata = {{"vorn.agent-pubkey", pubkey_hex}, {"vorn.managed-by", "vorn-backend-e2b"}};
  auto created = control.create(request);
  if (!created) return std::unexpected("could not create the sandbox: " + created.error().message());
  const std::string id = created->id;
  // Every failure from here on kills the new sandbox; the kill's own outcome
  // is not reported.
  auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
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
  if (auto up = await_harness(data, id, token, config, harness, pacing); !up) return fail(std::move(up.error()));
  return id;
}

}  // namespace vorn::backend_e2b::deploy
