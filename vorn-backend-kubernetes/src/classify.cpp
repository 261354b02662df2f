/*
 * Turns what was observed of a pod into one action for the reconciler. Checks run in order: no
 * pod, a pod being deleted, then its state, with the fingerprint deciding whether a pod that is
 * not yet running is kept or replaced.
 */
#include "vorn-backend-kubernetes/src/classify.hpp"

namespace vorn::backend_kubernetes {

Action classify(const std::optional<VerifiedPod>& pod, const Fingerprint& fingerprint) {
  using Kind = StartupState::Kind;
  if (!pod) return Action{};
  Action a;
  a.pod = pod->name;
  a.uid = pod->uid;
  // Tested before the state, so a pod that still runs while being deleted is not adopted.
  if (pod->terminating) {
    a.kind = Action::Kind::AwaitGone;
    return a;
  }
  // A pod without a fingerprint counts as another intent, so a pending one is replaced and not
  // polled.
  const bool same_intent = pod->fingerprint && *pod->fingerprint == fingerprint;
  auto replace = [&] {
    a.kind = Action::Kind::Replace;
    a.resource_version = pod->resource_version;
    return a;
  };
  switch (pod->state.kind) {
    case Kind::Running:
      a.kind = Action::Kind::Adopt;
      return a;
    case Kind::Pending:
    case Kind::MissingSecret:  // never reaches here: settle resolves it
      if (same_intent) {
        a.kind = Action::Kind::Poll;
        return a;
      }
      return replace();
    case Kind::Exited:
    case Kind::Unstartable:
      return replace();
    case Kind::PullFailed:
      if (!same_intent) return replace();
      a.kind = Action::Kind::FailPull;
      a.pull = pod->state.pull;
      a.image = pod->image;
      return a;
  }
  return a;
}

}  // namespace vorn::backend_kubernetes
