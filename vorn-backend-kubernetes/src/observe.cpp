/*
 * Turns the JSON of pods and Secrets into the few facts the connector acts on. Ownership rests on
 * one shared check of labels and annotations, used by both verify and secret_is_ours. The startup
 * state is read from the status of the container named "agent", with the pod phase as fallback,
 * and the caller hands that state to verify, which stores it without decoding it again. The two
 * projections name the parts these readers need, so a reader that starts using a new field needs
 * it added there as well, or it will miss that field on listed objects.
 */
#include "vorn-backend-kubernetes/src/observe.hpp"

#include <array>

#include "platform/json/lenient.hpp"
#include "platform/text/ascii.hpp"
#include "tarvel/vorn-connector-kit/redact.hpp"
#include "vorn-backend-kubernetes/src/naming.hpp"

namespace vorn::backend_kubernetes {

namespace json = platform::json;
using json::Json;
using json::member_at;
using json::text_at;

namespace {

// The first container status named "agent".
const Json* agent_status(const Json& pod) {
  const Json* statuses = member_at(pod, {"status", "containerStatuses"});
  if (statuses == nullptr || !statuses->is_array()) return nullptr;
  for (const Json& s : *statuses) {
    if (text_at(s, {"name"}) == "agent") return &s;
  }
  return nullptr;
}

// The fallback when the agent container's status says nothing. A "Running" phase still gives
// Pending, because the phase covers the whole pod and does not prove that the agent container
// runs.
StartupState by_phase(const Json& pod) {
  const auto phase = text_at(pod, {"status", "phase"});
  if (phase == "Failed" || phase == "Succeeded") return StartupState::of(StartupState::Kind::Exited);
  return StartupState::of(StartupState::Kind::Pending);
}

// Treats an explicit null or a value of another type like an absent member, so the callers can go
// on without type checks of their own.
bool is_present_object(const Json* v) { return v != nullptr && v->is_object(); }

// The marks every object of this agent carries.
bool carries_marks(const Json& object, std::string_view pubkey) {
  const Json* labels = member_at(object, {"metadata", "labels"});
  const Json* annotations = member_at(object, {"metadata", "annotations"});
  if (!is_present_object(labels) || !is_present_object(annotations)) return false;
  // The short label could be shared by keys with the same first 32 digits, so ownership is decided
  // by the full key in the annotation. An optional without a value never equals a text, so a
  // missing mark fails too.
  return text_at(*labels, {kManagedByKey}) == kManagedByValue &&
         text_at(*labels, {domain_key("binding-version")}) == "1" &&
         text_at(*annotations, {domain_key("agent-pubkey-full")}) == pubkey;
}

}  // namespace

// Collects names from all containers, not only the agent's. Duplicates are kept, and a malformed
// part is skipped without giving up on the rest.
std::vector<std::string> referenced_secrets(const Json& pod) {
  std::vector<std::string> out;
  const Json* containers = member_at(pod, {"spec", "containers"});
  if (containers == nullptr || !containers->is_array()) return out;
  for (const Json& c : *containers) {
    const Json* env_from = member_at(c, {"envFrom"});
    if (env_from == nullptr || !env_from->is_array()) continue;
    for (const Json& entry : *env_from) {
      // An entry may be a configMapRef instead; it has no secretRef name and adds nothing.
      if (auto name = text_at(entry, {"secretRef", "name"})) out.push_back(std::move(*name));
    }
  }
  return out;
}

// The first name in container order, or nothing when no container takes its environment from a
// Secret.
std::optional<std::string> referenced_secret(const Json& pod) {
  auto all = referenced_secrets(pod);
  if (all.empty()) return std::nullopt;
  return std::move(all.front());
}

// Goes from the most specific source to the least: the agent container's state, then the pod
// phase. Whatever cannot be read ends as Pending and not as a failure.
StartupState decode_startup(const Json& pod) {
  using Kind = StartupState::Kind;
  if (!is_present_object(member_at(pod, {"status"}))) return StartupState::of(Kind::Pending);
  const Json* status = agent_status(pod);
  if (status == nullptr) return by_phase(pod);
  const Json* state = member_at(*status, {"state"});
  if (!is_present_object(state)) return by_phase(pod);
  if (is_present_object(member_at(*state, {"running"}))) return StartupState::of(Kind::Running);
  if (is_present_object(member_at(*state, {"terminated"}))) return StartupState::of(Kind::Exited);
  if (is_present_object(member_at(*state, {"waiting"}))) {
    const std::string reason = text_at(*state, {"waiting", "reason"}).value_or("");
    const std::string message = text_at(*state, {"waiting", "message"}).value_or("");
    // The kubelet alternates between these two reasons while it retries a pull, so both are read
    // alike and the message decides.
    if (reason == "ErrImagePull" || reason == "ImagePullBackOff") {
      // A message of no known group, such as "i/o timeout", may describe a passing fault, so the
      // pod counts as Pending and not as failed.
      if (const auto kind = classify_pull_failure(message)) return StartupState{Kind::PullFailed, *kind, {}};
      return StartupState::of(Kind::Pending);
    }
    if (reason == "CreateContainerConfigError") {
      // The state has to name the missing Secret. A pod that references none has some other
      // configuration error and stays Pending.
      if (auto secret = referenced_secret(pod))
        return StartupState{Kind::MissingSecret, PullFailure::NotFound, std::move(*secret)};
      return StartupState::of(Kind::Pending);
    }
    if (reason == "InvalidImageName") return StartupState::of(Kind::Unstartable);
    return StartupState::of(Kind::Pending);
  }
  // Reached for an empty state object, which has none of the three members; the phase then
  // decides.
  return by_phase(pod);
}

std::optional<PullFailure> classify_pull_failure(std::string_view message) {
  // The needles are lower case, so the message must be too: "DENIED" is found as "denied".
  const std::string lower = platform::text::ascii::to_lower(message);
  struct Group {
    PullFailure kind;
    std::array<std::string_view, 5> needles;
  };
  // The order of the groups is the order of precedence. "denied: repository does not exist" fits
  // the first two and comes out as Unauthorized. Empty strings fill the unused places of the
  // fixed-size arrays.
  static constexpr std::array<Group, 3> kGroups{{
      {PullFailure::Unauthorized, {"401", "unauthorized", "403", "denied", "authentication required"}},
      {PullFailure::NotFound, {"manifest unknown", "not found", "manifest_unknown", "repository does not exist", ""}},
      {PullFailure::PlatformMismatch, {"no match for platform", "no matching manifest", "", "", ""}},
  }};
  for (const Group& g : kGroups) {
    for (std::string_view needle : g.needles) {
      // The filler has to be skipped: an empty needle is found in every text, so the second group
      // would claim each message that the first did not match.
      if (!needle.empty() && lower.find(needle) != std::string::npos) return g.kind;
    }
  }
  return std::nullopt;
}

std::string pull_failure_message(PullFailure kind, std::string_view image) {
  // "reg:5000/team/agent" gives "reg:5000". Without a slash find returns npos, and the whole image
  // text serves as the registry.
  const std::string_view registry = image.substr(0, image.find('/'));
  switch (kind) {
    case PullFailure::Unauthorized:
      return "the cluster is not authorized to pull " + std::string(image) + " from " + std::string(registry) +
             ". This pull retries indefinitely and will not succeed on its own: grant the cluster's nodes access to "
             "that registry.";
    case PullFailure::NotFound:
      return std::string(registry) + " has no image at " + std::string(image) + ". Check the digest and repository.";
    case PullFailure::PlatformMismatch:
      return std::string(image) + " has no variant for the architecture of the nodes it was scheduled on.";
  }
  return {};
}

// Gives nothing unless the marks fit and name, uid and resourceVersion are all present as text, so
// a VerifiedPod has these three filled in from the pod.
std::optional<VerifiedPod> verify(const Json& pod, std::string_view pubkey, StartupState state) {
  if (!carries_marks(pod, pubkey)) return std::nullopt;
  auto name = text_at(pod, {"metadata", "name"});
  auto uid = text_at(pod, {"metadata", "uid"});
  auto version = text_at(pod, {"metadata", "resourceVersion"});
  if (!name || !uid || !version) return std::nullopt;
  VerifiedPod out;
  out.name = std::move(*name);
  out.uid = std::move(*uid);
  out.resource_version = std::move(*version);
  // The intent is optional: a pod without the annotation is still verified, only without a
  // fingerprint.
  if (auto intent = text_at(pod, {"metadata", "annotations", domain_key("create-intent")})) {
    out.fingerprint = Fingerprint::from_annotation(std::move(*intent));
  }
  const Json* deletion = member_at(pod, {"metadata", "deletionTimestamp"});
  out.terminating = deletion != nullptr && !deletion->is_null();
  if (const Json* status = agent_status(pod)) {
    if (const Json* terminated = member_at(*status, {"state", "terminated"}); is_present_object(terminated)) {
      const Json* code = member_at(*terminated, {"exitCode"});
      // A process ended by signal n is reported as 128 + n: 143 (SIGTERM) counts as ended from
      // outside, 1 does not, and 137 counts unless the reason is "OOMKilled". The integer check
      // comes before get, which throws on a value that is not a number.
      out.ended_from_outside = code != nullptr && code->is_number_integer() && code->get<long long>() > 128 &&
                               text_at(*terminated, {"reason"}) != "OOMKilled";
    }
  }
  out.state = std::move(state);
  if (auto image = text_at(pod, {"metadata", "annotations", domain_key("image")})) {
    out.image = std::move(*image);
  } else if (const Json* containers = member_at(pod, {"spec", "containers"});
             containers != nullptr && containers->is_array()) {
    for (const Json& c : *containers) {
      if (text_at(c, {"name"}) == "agent") out.image = text_at(c, {"image"}).value_or("");
    }
  }
  return out;
}

bool secret_is_ours(const Json& secret, std::string_view pubkey) { return carries_marks(secret, pubkey); }

namespace {

// The marks `carries_marks` reads, plus the name.
platform::json::Projection marks() {
  platform::json::Projection p;
  p.keep({"metadata", "name"})
      .keep({"metadata", "labels", kManagedByKey})
      .keep({"metadata", "labels", domain_key("binding-version")})
      .keep({"metadata", "annotations", domain_key("agent-pubkey-full")});
  return p;
}

}  // namespace

// Built once, on first use, and kept for the life of the process, so callers may hold a pointer to
// it in their parse options. Paths lead through arrays: "spec", "containers", "name" keeps the
// name of each container.
const platform::json::Projection& listed_pod_fields() {
  static const platform::json::Projection fields = [] {
    platform::json::Projection p = marks();
    p.keep({"metadata", "uid"})
        .keep({"metadata", "resourceVersion"})
        .keep({"metadata", "deletionTimestamp"})
        .keep({"metadata", "annotations", domain_key("create-intent")})
        .keep({"metadata", "annotations", domain_key("image")})
        .keep({"spec", "containers", "name"})
        .keep({"spec", "containers", "image"})
        .keep({"spec", "containers", "envFrom"})
        .keep({"status", "phase"})
        .keep({"status", "containerStatuses", "name"})
        .keep({"status", "containerStatuses", "state"});
    return p;
  }();
  return fields;
}

// Adds only the creation time to the marks. The data member is not named, so the values of listed
// Secrets are dropped during parsing.
const platform::json::Projection& listed_secret_fields() {
  static const platform::json::Projection fields = [] {
    platform::json::Projection p = marks();
    p.keep({"metadata", "creationTimestamp"});
    return p;
  }();
  return fields;
}

// Tries the sources in order and returns the first that speaks: the agent container's waiting
// reason, its exit, the first condition that is "False", then the phase. Status conditions are not
// among the listed fields, so a pod from a list skips that step.
std::optional<std::string> condition(const Json& pod) {
  // The pod's status is the cluster's text, which may quote what the pod
  // was given: each part of it is redacted and bounded.
  const auto peer = [](std::string_view t) { return sandbox_connector::quoted_body(t); };
  if (!is_present_object(member_at(pod, {"status"}))) return std::nullopt;
  if (const Json* status = agent_status(pod)) {
    if (auto reason = text_at(*status, {"state", "waiting", "reason"})) {
      return "the container is waiting, reason " + peer(*reason);
    }
    if (const Json* terminated = member_at(*status, {"state", "terminated"}); is_present_object(terminated)) {
      const Json* code = member_at(*terminated, {"exitCode"});
      // A missing or non-integer exit code is reported as "unknown", so the sentence stays
      // complete.
      const std::string exit = code != nullptr && code->is_number_integer() ? std::to_string(code->get<long long>())
                                                                            : std::string("unknown");
      if (auto reason = text_at(*terminated, {"reason"})) {
        return "the container exited with code " + exit + " (" + peer(*reason) + ")";
      }
      return "the container exited with code " + exit;
    }
  }
  if (const Json* conditions = member_at(pod, {"status", "conditions"});
      conditions != nullptr && conditions->is_array()) {
    for (const Json& c : *conditions) {
      // Conditions that are "True" or "Unknown" are passed over.
      if (text_at(c, {"status"}) != "False") continue;
      const std::string type = peer(text_at(c, {"type"}).value_or(""));
      const auto reason = text_at(c, {"reason"});
      const auto message = text_at(c, {"message"});
      std::string details = reason.value_or("");
      // The separator appears only between two parts: "Unschedulable" and "0/3 nodes" give
      // "Unschedulable: 0/3 nodes", while a message alone stands without a colon in front.
      if (message) details += (details.empty() ? "" : ": ") + *message;
      if (details.empty()) return "pod condition " + type + " is false";
      return "pod condition " + type + " is false: " + peer(details);
    }
  }
  if (auto phase = text_at(pod, {"status", "phase"})) return "the pod is " + peer(*phase);
  return std::nullopt;
}

}  // namespace vorn::backend_kubernetes
