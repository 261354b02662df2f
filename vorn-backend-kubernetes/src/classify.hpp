#pragma once
// What the reconciler does with the agent's pod as it finds it.

#include <optional>
#include <string>

#include "vorn-backend-kubernetes/src/observe.hpp"

namespace vorn::backend_kubernetes {

struct Action {
  enum class Kind { Create, Adopt, Poll, AwaitGone, Replace, FailPull };
  Kind kind = Kind::Create;
  std::string pod;                           // all but Create
  std::string uid;                           // Replace, AwaitGone
  std::string resource_version;              // Replace
  PullFailure pull = PullFailure::NotFound;  // FailPull
  std::string image;                         // FailPull: the pod's own image
};

// A running pod is adopted whatever its intent; a starting one is waited
// for only when it carries this deploy's fingerprint. A pod stuck on an
// image pull is this deploy's failure only when it is this deploy's
// intent: one made from another intent (say, the wrong image, since
// corrected) is replaced.
Action classify(const std::optional<VerifiedPod>& pod, const Fingerprint& fingerprint);

}  // namespace vorn::backend_kubernetes
