#pragma once
// Reading what the cluster holds: a pod's startup state, whether a pod or
// Secret is this agent's, a pod's condition in one line, and what an image
// pull failure means. Pure functions over the API's own objects.

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.hpp"
#include "vorn-backend-kubernetes/src/intent.hpp"

namespace vorn::backend_kubernetes {

enum class PullFailure { Unauthorized, NotFound, PlatformMismatch };

struct StartupState {
  enum class Kind { PullFailed, Running, Exited, Pending, Unstartable, MissingSecret };
  Kind kind = Kind::Pending;
  PullFailure pull = PullFailure::NotFound;  // for PullFailed
  std::string secret;                        // for MissingSecret

  static StartupState of(Kind kind) { return StartupState{kind, PullFailure::NotFound, {}}; }
  bool operator==(const StartupState&) const = default;
};

// A pod proved to be this agent's.
struct VerifiedPod {
  std::string name;
  std::string uid;
  std::string resource_version;
  std::optional<Fingerprint> fingerprint;  // the create-intent annotation
  bool terminating = false;
  StartupState state;
  // The image the pod runs: its image annotation, else its agent
  // container's image (empty when neither is there).
  std::string image;
  // Its agent container was ended by a signal (exit code past 128) that the
  // kubelet does not lay at the image's door (not "OOMKilled"): something
  // outside the pod ended it.
  bool ended_from_outside = false;
};

StartupState decode_startup(const platform::json::Json& pod);
std::optional<std::string> referenced_secret(const platform::json::Json& pod);
// Every Secret named by an envFrom of any container, in order.
std::vector<std::string> referenced_secrets(const platform::json::Json& pod);
std::optional<PullFailure> classify_pull_failure(std::string_view message);
std::string pull_failure_message(PullFailure kind, std::string_view image);
std::optional<VerifiedPod> verify(const platform::json::Json& pod, std::string_view pubkey, StartupState state);
bool secret_is_ours(const platform::json::Json& secret, std::string_view pubkey);
std::optional<std::string> condition(const platform::json::Json& pod);

// What the functions above read of a pod or Secret in a list: a list is
// built with only these parts (a pod list can run to tens of megabytes),
// and every function but `condition` answers on such a pod as on the whole.
const platform::json::Projection& listed_pod_fields();
const platform::json::Projection& listed_secret_fields();

}  // namespace vorn::backend_kubernetes
