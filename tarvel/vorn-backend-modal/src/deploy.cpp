#include "tarvel/vorn-backend-modal/src/deploy.hpp"

#include <vector>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"

namespace vorn::backend_modal::deploy {

std::string sandbox_name(const std::string& pubkey_hex) { return "vorn-agent-" + pubkey_hex.substr(0, 12); }

vorn::Result<std::string, std::string> await_running(ModalOps& ops, const std::string& id,
                                                     const config::ProviderConfig& config, const Clock& clock,
                                                     const sandbox_connector::NoticeSink& notices) {
  sandbox_connector::WaitNotice notice(notices);
  const auto start = clock.steady_now();
  const auto deadline = start + kStartupBudget;
  for (;;) {
    auto state = ops.status(id);
    if (!state) return std::unexpected("could not read sandbox " + id + " status: " + state.error().message());
    switch (state->kind) {
      case SandboxState::Kind::Running:
        return id;
      case SandboxState::Kind::Exited: {
        const std::string code = state->exit_code ? "Some(" + std::to_string(*state->exit_code) + ")" : "None";
        return std::unexpected("sandbox " + id + " exited during startup (exit code " + code +
                               "); not recreating in this call \u2014 check the harness image " + config.image +
                               " and its logs in Modal");
      }
      case SandboxState::Kind::Provisioning:
      case SandboxState::Kind::Unknown:
        break;
    }
    if (clock.steady_now() >= deadline) {
      return std::unexpected("sandbox " + id + " did not reach Running within " +
                             std::to_string(kStartupBudget.count()) + "s");
    }
    notice.update("sandbox " + id + " to reach Running",
                  std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - start), kStartupBudget);
    clock.sleep(kPollInterval);
  }
}

vorn::Result<std::string, std::string> deploy(ModalOps& ops, const std::string& pubkey_hex,
                                              const config::ProviderConfig& config, Env env, const Clock& clock,
                                              const sandbox_connector::NoticeSink& notices) {
  auto found = ops.find(pubkey_hex);
  if (!found) return std::unexpected("could not list existing sandboxes: " + found.error().message());

  std::vector<std::string> exited;
  const SidecarInstance* kept = nullptr;
  std::vector<std::string> extra_live;
  for (const auto& instance : *found) {
    const bool live = instance.state == "provisioning" || instance.state == "running";
    if (kept != nullptr) {
      // Past the kept one only further live sandboxes matter: each would run
      // a second harness under the same key.
      if (live) extra_live.push_back(instance.id);
      continue;
    }
    if (live) {
      kept = &instance;
    } else if (instance.state == "exited") {
      exited.push_back(instance.id);
    } else {
      return std::unexpected("sandbox " + instance.id +
                             " for this agent is in an undecodable state; refusing to converge past it \u2014 inspect "
                             "it with the Modal CLI");
    }
  }
  if (kept != nullptr) {
    for (const auto& id : extra_live) {
      if (auto done = ops.terminate(id); !done) {
        return std::unexpected("could not clear duplicate sandbox " + id + ": " + done.error().message());
      }
    }
    return await_running(ops, kept->id, config, clock, notices);
  }

  for (const auto& id : exited) {
    if (auto done = ops.terminate(id); !done) {
      return std::unexpected("could not clear exited sandbox " + id + ": " + done.error().message());
    }
  }
  CreateRequest request;
  request.name = sandbox_name(pubkey_hex);
  request.image = config.image;
  request.app = config.app;
  request.environment = config.environment;
  request.region = config.region;
  request.cpu_milli = config.cpu_milli;
  request.memory_mib = config.memory_mib;
  request.timeout_secs = config.sandbox_timeout_seconds;
  request.env = std::move(env);
  request.tags = {{"vorn.agent-pubkey", pubkey_hex}, {"vorn.managed-by", "vorn-backend-modal"}};
  auto id = ops.create(request);
  if (!id) return std::unexpected("could not create the sandbox: " + id.error().message());
  return await_running(ops, *id, config, clock, notices);
}

}  // namespace vorn::backend_modal::deploy
