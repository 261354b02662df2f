#pragma once
// The reconciler: converges the namespace on exactly one running harness
// pod for the agent and returns its name. Reruns and concurrent runs of the
// same agent meet at the pod's fixed name: creation is where one run wins,
// the others adopt its pod; deletions carry the observed uid and resource
// version, so a run never deletes a pod another run has just replaced.
// Before it starts, it collects what earlier runs left (exited pods, old
// per-attempt Secrets).

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "platform/async/asio.hpp"
#include "platform/json/lenient.hpp"
#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/wait_notice.hpp"
#include "vorn-backend-kubernetes/src/classify.hpp"
#include "vorn-backend-kubernetes/src/config.hpp"
#include "vorn-backend-kubernetes/src/env.hpp"
#include "vorn-backend-kubernetes/src/gc.hpp"
#include "vorn-backend-kubernetes/src/intent.hpp"
#include "vorn-backend-kubernetes/src/naming.hpp"
#include "vorn-backend-kubernetes/src/observe.hpp"
#include "vorn-backend-kubernetes/src/pod.hpp"
#include "vorn-backend-kubernetes/src/substrate.hpp"

namespace vorn::backend_kubernetes::reconcile {

namespace async = vorn::platform::async;
using Result = vorn::Result<std::string, std::string>;

inline constexpr std::chrono::seconds kPollInterval{2};
inline constexpr std::chrono::seconds kBudget{600};

// Tells the operator through the substrate's warnings what the deploy waits
// for, timed from the deploy's start, as its budget is.
template <Substrate S>
sandbox_connector::WaitNotice wait_notice(S& s) {
  return sandbox_connector::WaitNotice([&s](const std::string& line) { s.warn(line); });
}

template <Substrate S>
void waiting(S& s, sandbox_connector::WaitNotice& notice, std::string_view what) {
  notice.update(what, s.elapsed(), kBudget);
}

template <Substrate S>
bool budget_exhausted(S& s) {
  return s.elapsed() >= kBudget;
}

// The pod's final startup state: a missing Secret is only a lag when the
// Secret exists.
template <Substrate S>
[[nodiscard]] async::awaitable<vorn::Result<StartupState, std::string>> settle(S& s, const Json& pod) {
  StartupState state = decode_startup(pod);
  if (state.kind != StartupState::Kind::MissingSecret) co_return state;
  auto exists = co_await s.secret_exists(state.secret);
  // The substrate's text names the Secret already.
  if (!exists) co_return std::unexpected(std::move(exists.error()));
  co_return StartupState::of(*exists ? StartupState::Kind::Pending : StartupState::Kind::Unstartable);
}

// The agent's pod, or nothing when there is none or it is not the agent's.
template <Substrate S>
[[nodiscard]] async::awaitable<vorn::Result<std::optional<VerifiedPod>, std::string>> observe_pod(
    S& s, const AgentIdentity& identity) {
  auto pod = co_await s.get_pod(identity.pod_name());
  if (!pod) co_return std::unexpected(std::move(pod.error()));
  if (!*pod) co_return std::nullopt;
  auto state = co_await settle(s, **pod);
  if (!state) co_return std::unexpected(std::move(state.error()));
  co_return verify(**pod, identity.pubkey, std::move(*state));
}

template <Substrate S>
async::awaitable<std::string> latest_condition(S& s, const AgentIdentity& identity) {
  auto pod = co_await s.get_pod(identity.pod_name());
  if (!pod) co_return "the pod's condition could not be read: " + pod.error();
  if (!*pod) co_return std::string("the pod no longer exists");
  co_return condition(**pod).value_or("no condition reported by the cluster");
}

// Waits until the pod with this uid is gone. A pod of the same name with
// another uid is a successor a concurrent deploy made: the one waited for is
// gone, and waiting on the name would last as long as the successor.
template <Substrate S>
[[nodiscard]] async::awaitable<vorn::Result<void, std::string>> await_disappearance(
    S& s, const std::string& pod_name, const std::string& uid, sandbox_connector::WaitNotice& notice) {
  for (;;) {
    if (budget_exhausted(s)) {
      co_return std::unexpected("timed out after " + std::to_string(kBudget.count()) + "s waiting for " + pod_name +
                                " to finish terminating");
    }
    auto pod = co_await s.get_pod(pod_name);
    if (!pod) co_return std::unexpected(std::move(pod.error()));
    if (!*pod || platform::json::text_at(**pod, {"metadata", "uid"}) != uid)
      co_return vorn::Result<void, std::string>{};
    waiting(s, notice, "pod " + pod_name + " to finish terminating");
    co_await s.sleep(kPollInterval);
  }
}

template <Substrate S>
[[nodiscard]] async::awaitable<vorn::Result<bool, std::string>> secret_is_referenced(S& s,
                                                                                     const AgentIdentity& identity,
                                                                                     const std::string& secret) {
  auto pods = co_await s.list_pods(identity.selector());
  if (!pods) co_return std::unexpected(std::move(pods.error()));
  for (const Json& pod : pods->items) {
    for (const auto& name : referenced_secrets(pod)) {
      if (name == secret) co_return true;
    }
  }
  co_return false;
}

// Removes the Secret of an attempt whose pod was never created.
template <Substrate S>
async::awaitable<void> drop_own_secret(S& s, const AgentIdentity& identity, const std::string& secret) {
  auto referenced = co_await secret_is_referenced(s, identity, secret);
  if (!referenced) {
    s.warn("could not check whether " + secret + " is still referenced: " + referenced.error());
    co_return;
  }
  if (*referenced) co_return;
  if (auto deleted = co_await s.delete_secret(secret); !deleted) {
    s.warn("could not clean up own unreferenced secret " + secret + ": " + deleted.error());
  }
}

template <Substrate S>
[[nodiscard]] async::awaitable<vorn::Result<void, std::string>> preflight_gc(S& s, const AgentIdentity& identity) {
  auto pods = co_await s.list_pods(identity.selector());
  if (!pods) co_return std::unexpected(std::move(pods.error()));
  auto secrets = co_await s.list_secrets(identity.selector());
  if (!secrets) co_return std::unexpected(std::move(secrets.error()));
  std::set<std::string> exited;
  for (const Json& pod : pods->items) {
    auto state = co_await settle(s, pod);
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (state->kind == StartupState::Kind::Exited)
      exited.insert(platform::json::text_at(pod, {"metadata", "name"}).value_or(""));
  }
  const gc::GcPlan plan = gc::plan(identity.pubkey, pods->items, *secrets, exited, pods->cluster_time);
  for (const std::string& name : plan.pods) {
    auto pod = co_await s.get_pod(name);
    if (!pod) co_return std::unexpected(std::move(pod.error()));
    if (!*pod) continue;
    const auto uid = platform::json::text_at(**pod, {"metadata", "uid"});
    const auto version = platform::json::text_at(**pod, {"metadata", "resourceVersion"});
    if (!uid || !version) continue;
    auto state = co_await settle(s, **pod);
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (state->kind != StartupState::Kind::Exited) continue;
    auto deleted = co_await s.delete_pod(name, *uid, *version);
    if (!deleted) s.warn("gc: could not delete terminated pod " + name + ": " + deleted.error());
  }
  for (const std::string& name : plan.secrets) {
    if (auto deleted = co_await s.delete_secret(name); !deleted) {
      s.warn("gc: could not delete secret " + name + ": " + deleted.error());
    }
  }
  co_return vorn::Result<void, std::string>{};
}

template <Substrate S>
async::awaitable<void> try_preflight_gc(S& s, const AgentIdentity& identity) {
  if (auto done = co_await preflight_gc(s, identity); !done) s.warn("gc: preflight pass skipped: " + done.error());
}

// Follows the pod that a concurrent deploy of the same agent created: its
// name once it runs, or none once it is gone or ended from outside, when
// the deploy reconciles again (a replacement is made or adopted).
template <Substrate S>
[[nodiscard]] async::awaitable<vorn::Result<std::optional<std::string>, std::string>> adopt_winner(
    S& s, const AgentIdentity& identity, const std::string& secret, sandbox_connector::WaitNotice& notice) {
  const std::string name = identity.pod_name();
  auto pod = co_await s.get_pod(name);
  if (!pod) co_return std::unexpected(std::move(pod.error()));
  if (*pod) {
    auto state = co_await settle(s, **pod);
    if (!state) co_return std::unexpected(std::move(state.error()));
    if (!verify(**pod, identity.pubkey, *state)) {
      co_await drop_own_secret(s, identity, secret);
      co_return std::unexpected("a pod named " + name +
                                " already exists in this namespace but is not managed by this provider for this "
                                "agent (it lacks the management marker or carries a different agent identity). "
                                "Remove it, or deploy this agent to a different namespace.");
    }
  }
  co_await drop_own_secret(s, identity, secret);
  const std::string what = "pod " + name + " (created by another deploy of this agent) to start";
  for (;;) {
    if (budget_exhausted(s)) {
      co_return std::unexpected(
          "startup not confirmed within " + std::to_string(kBudget.count()) + "s for " + name +
          " (another deploy of this agent created it): " + co_await latest_condition(s, identity));
    }
    auto seen = co_await observe_pod(s, identity);
    if (!seen) co_return std::unexpected(std::move(seen.error()));
    if (!*seen) {
      waiting(s, notice, what);
      co_await s.sleep(kPollInterval);
      continue;
    }
    const VerifiedPod& p = **seen;
    using Kind = StartupState::Kind;
    if (p.state.kind == Kind::Running) co_return p.name;
    if (p.terminating) {
      // Deleted by a deploy that replaces it, or from outside: once it is
      // gone a replacement can be made within the budget.
      if (auto gone = co_await await_disappearance(s, name, p.uid, notice); !gone) {
        if (!budget_exhausted(s)) co_return std::unexpected(std::move(gone.error()));
        co_return std::unexpected(
            name + " was created by another deploy of this agent and is already being deleted; try again");
      }
      co_return std::nullopt;
    }
    if (p.state.kind == Kind::Pending || p.state.kind == Kind::PullFailed) {
      waiting(s, notice, what);
      co_await s.sleep(kPollInterval);
      continue;
    }
    // Ended from outside, it is no fault of its image's: it is replaced.
    if (p.state.kind == Kind::Exited && p.ended_from_outside) co_return std::nullopt;
    co_return std::unexpected(name + " was created by another deploy of this agent and did not start: " +
                              co_await latest_condition(s, identity));
  }
}

template <Substrate S>
[[nodiscard]] async::awaitable<Result> deploy(S& s, const AgentIdentity& identity, const ProviderConfig& config,
                                              Env environment) {
  if (auto ns = co_await s.ensure_namespace(); !ns) co_return std::unexpected(std::move(ns.error()));
  co_await try_preflight_gc(s, identity);

  std::vector<std::string> keys;
  for (const auto& [name, value] : environment) keys.push_back(name);
  const Fingerprint fingerprint = IntentTemplate::make(config, std::move(keys)).fingerprint();
  const std::string pod_name = identity.pod_name();
  bool created_here = false;
  auto notice = wait_notice(s);
  const std::string starting = "pod " + pod_name + " to start";

  for (;;) {
    if (budget_exhausted(s)) {
      co_return std::unexpected("startup not confirmed within " + std::to_string(kBudget.count()) + "s for " +
                                pod_name + ": " + co_await latest_condition(s, identity));
    }
    auto seen = co_await observe_pod(s, identity);
    if (!seen) co_return std::unexpected(std::move(seen.error()));
    const Action action = classify(*seen, fingerprint);
    switch (action.kind) {
      case Action::Kind::Adopt:
        co_return action.pod;
      case Action::Kind::Poll:
        waiting(s, notice, starting);
        co_await s.sleep(kPollInterval);
        break;
      case Action::Kind::AwaitGone:
        if (auto gone = co_await await_disappearance(s, action.pod, action.uid, notice); !gone) {
          co_return std::unexpected(gone.error());
        }
        break;
      case Action::Kind::FailPull:
        co_return std::unexpected(action.pod + " did not start: " + pull_failure_message(action.pull, action.image));
      case Action::Kind::Replace: {
        // An exit of the pod's own is its image's; one from outside (a kill
        // signal) is replaced like any other.
        if (created_here && !(*seen)->ended_from_outside) {
          co_return std::unexpected(
              action.pod +
              " was created by this deploy and did not stay running: " + co_await latest_condition(s, identity) +
              ". Not retrying in this call \u2014 an immediate exit recurs until its cause is fixed. Check the "
              "agent's configuration and press Start to try again.");
        }
        auto deleted = co_await s.delete_pod(action.pod, action.uid, action.resource_version);
        if (!deleted) co_return std::unexpected(std::move(deleted.error()));
        if (*deleted == DeleteOutcome::Conflict) {
          co_await s.sleep(kPollInterval);
          break;
        }
        if (auto gone = co_await await_disappearance(s, action.pod, action.uid, notice); !gone) {
          co_return std::unexpected(gone.error());
        }
        break;
      }
      case Action::Kind::Create: {
        const std::string generation = new_generation();
        const std::string secret_name = identity.secret_name(generation);
        Env attempt = environment;
        attempt["VORN_MANAGED_AGENT_START_NONCE"] = generation;
        const Json secret = build_secret(identity, config.namespace_, generation, std::move(attempt));
        // The substrate's texts name the object already ("could not create
        // secret ...: ..."). A Secret whose pod could not be made stays until
        // a later preflight pass finds it old enough.
        if (auto made = co_await s.create_secret(secret); !made) co_return std::unexpected(std::move(made.error()));
        const Json pod = build_pod(identity, config, generation, fingerprint);
        auto made = co_await s.create_pod(pod);
        if (!made) co_return std::unexpected(std::move(made.error()));
        if (*made == CreateOutcome::NameConflict) {
          // Whatever pod holds the name now is another deploy's.
          created_here = false;
          auto adopted = co_await adopt_winner(s, identity, secret_name, notice);
          if (!adopted) co_return std::unexpected(std::move(adopted.error()));
          if (*adopted) co_return std::move(**adopted);
          break;
        }
        created_here = true;
        waiting(s, notice, starting);
        co_await s.sleep(kPollInterval);
        break;
      }
    }
  }
}

}  // namespace vorn::backend_kubernetes::reconcile
