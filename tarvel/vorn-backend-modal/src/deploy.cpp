#include "tarvel/vorn-backend-modal/src/deploy.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "platform/result/result.hpp"
#include "platform/time/time.hpp"

namespace vorn::backend_modal::deploy {

namespace {

using sandbox_connector::DeployWatch;

std::string exited_text(const std::string& id, std::optional<int> code, const config::ProviderConfig& config) {
  const std::string shown = code ? "Some(" + std::to_string(*code) + ")" : "None";
  return "sandbox " + id + " exited during startup (exit code " + shown +
         "); not recreating in this call \u2014 check the harness image " + config.image + " and its logs in Modal";
}

std::string timed_out_text(const std::string& id) {
  return "sandbox " + id + " did not reach Running within " + std::to_string(kStartupBudget.count()) + "s";
}

// The agent's sandboxes as one list shows them: the first live one (kept),
// the live ones after it (each a second harness under the same key), and
// the exited ones before it.
struct Listing {
  std::optional<std::string> kept;
  std::vector<std::string> duplicates;
  std::vector<std::string> exited;
};

vorn::Result<Listing, std::string> read_listing(const std::vector<SidecarInstance>& found,
                                                const std::set<std::string>& gone) {
  Listing out;
  for (const auto& instance : found) {
    if (gone.contains(instance.id)) continue;
    const bool live = instance.state == "provisioning" || instance.state == "running";
    if (out.kept) {
      // Past the kept one only further live sandboxes matter.
      if (live) out.duplicates.push_back(instance.id);
      continue;
    }
    if (live) {
      out.kept = instance.id;
    } else if (instance.state == "exited") {
      out.exited.push_back(instance.id);
    } else {
      return std::unexpected("sandbox " + instance.id +
                             " for this agent is in an undecodable state; refusing to converge past it \u2014 inspect "
                             "it with the Modal CLI");
    }
  }
  return out;
}

vorn::Result<void, std::string> clear(ModalOps& ops, const std::vector<std::string>& ids, const char* what) {
  for (const auto& id : ids) {
    if (auto done = ops.terminate(id); !done) {
      return std::unexpected(std::string("could not clear ") + what + " sandbox " + id + ": " + done.error().message());
    }
  }
  return {};
}

CreateRequest create_request(const std::string& pubkey_hex, const config::ProviderConfig& config, const Env& env) {
  CreateRequest request;
  request.name = sandbox_name(pubkey_hex);
  request.image = config.image;
  request.app = config.app;
  request.environment = config.environment;
  request.region = config.region;
  request.cpu_milli = config.cpu_milli;
  request.memory_mib = config.memory_mib;
  request.timeout_secs = config.sandbox_timeout_seconds;
  request.env = env;
  request.tags = {{"vorn.agent-pubkey", pubkey_hex}, {"vorn.managed-by", "vorn-backend-modal"}};
  return request;
}

}  // namespace

std::string sandbox_name(const std::string& pubkey_hex) { return "vorn-agent-" + pubkey_hex.substr(0, 12); }

vorn::Result<Awaited, std::string> await_running(ModalOps& ops, const std::string& id, DeployWatch& watch) {
  for (;;) {
    auto state = ops.status(id);
    if (!state) return std::unexpected("could not read sandbox " + id + " status: " + state.error().message());
    switch (state->kind) {
      case SandboxState::Kind::Running:
        return Awaited{Awaited::Kind::Running, std::nullopt};
      case SandboxState::Kind::Exited:
        return Awaited{Awaited::Kind::Exited, state->exit_code};
      case SandboxState::Kind::Provisioning:
      case SandboxState::Kind::Unknown:
        break;
    }
    // A status still on its way at the deadline is judged first.
    if (watch.expired()) return Awaited{Awaited::Kind::TimedOut, std::nullopt};
    watch.pause("sandbox " + id + " to reach Running", kPollInterval);
  }
}

vorn::Result<std::string, std::string> deploy(ModalOps& ops, const std::string& pubkey_hex,
                                              const config::ProviderConfig& config, Env env, DeployWatch& watch) {
  // The sandbox this deploy created once it runs, until it is kept or loses
  // to an earlier one.
  std::optional<std::string> own;
  // Why this deploy's own attempt came to nothing (its create failed, its
  // sandbox ended while awaited): the answer unless another deploy's
  // sandbox turns up live.
  std::optional<std::string> attempt_failed;
  // Sandboxes seen ended, not to be followed again.
  std::set<std::string> gone;
  // A failure once this deploy holds a live sandbox of its own, which is
  // then of no use, terminates it.
  auto fail = [&](std::string text) -> vorn::Result<std::string, std::string> {
    if (own) (void)ops.terminate(*own);
    return std::unexpected(std::move(text));
  };
  for (;;) {
    auto found = ops.find(pubkey_hex);
    if (!found) return fail("could not list existing sandboxes: " + found.error().message());
    auto listing = read_listing(*found, gone);
    if (!listing) return fail(std::move(listing.error()));
    if (own && listing->kept != own && std::ranges::find(listing->duplicates, *own) == listing->duplicates.end()) {
      // Ended by a racing deploy that keeps an earlier one.
      attempt_failed = "sandbox " + *own +
                       " was terminated while this deploy brought it up, and no other sandbox of this agent is live; "
                       "deploy again";
      gone.insert(*own);
      own.reset();
    }
    if (!listing->kept) {
      if (attempt_failed) return std::unexpected(std::move(*attempt_failed));
      if (auto cleared = clear(ops, listing->exited, "exited"); !cleared) {
        return std::unexpected(std::move(cleared.error()));
      }
      auto id = ops.create(create_request(pubkey_hex, config, env));
      if (!id) {
        // A racing deploy's sandbox may hold the name: listed again, it is
        // followed.
        attempt_failed = "could not create the sandbox: " + id.error().message();
        continue;
      }
      auto awaited = await_running(ops, *id, watch);
      if (!awaited) return std::unexpected(std::move(awaited.error()));
      switch (awaited->kind) {
        case Awaited::Kind::Running:
          own = *id;
          break;
        case Awaited::Kind::Exited:
          // Left for the next deploy to clear, unless a racing deploy ended
          // it for an earlier one, which is then followed.
          attempt_failed = exited_text(*id, awaited->exit_code, config);
          gone.insert(*id);
          break;
        case Awaited::Kind::TimedOut:
          return std::unexpected(timed_out_text(*id));
      }
      continue;
    }
    const std::string kept = *listing->kept;
    if (kept != own) {
      auto awaited = await_running(ops, kept, watch);
      if (!awaited) return fail(std::move(awaited.error()));
      if (awaited->kind == Awaited::Kind::TimedOut) return fail(timed_out_text(kept));
      if (awaited->kind == Awaited::Kind::Exited) {
        // One found and awaited that exits is reported and left for the next
        // deploy; while this deploy has a live one of its own, the list is
        // read again.
        if (!own) return std::unexpected(exited_text(kept, awaited->exit_code, config));
        gone.insert(kept);
        continue;
      }
    }
    // Own, when it lost, is among the duplicates.
    if (auto cleared = clear(ops, listing->duplicates, "duplicate"); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    return kept;
  }
}

}  // namespace vorn::backend_modal::deploy
