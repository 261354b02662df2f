// Startup states, verification, conditions, pull failures, classification
// and the collection plan.
#include "vorn-backend-kubernetes/src/observe.hpp"

#include <gtest/gtest.h>

#include "platform/json/lenient.hpp"
#include "vorn-backend-kubernetes/src/classify.hpp"
#include "vorn-backend-kubernetes/src/gc.hpp"

namespace vorn::backend_kubernetes {
namespace {

using platform::json::Json;
using platform::json::text_at;
using Kind = StartupState::Kind;

// The full key of "our" agent in these tests; objects marked with another key belong to someone
// else.
const std::string kKey(64, 'a');

// A pod that passes verify for kKey. The agent is the second container, and its first envFrom
// entry is a configMapRef, so readers that look only at the first element of either array fail the
// tests.
Json pod_with(Json status) {
  Json pod = Json::parse(R"({"metadata":{"name":"vorn-agent-aaaaaaaaaaaa","uid":"u1","resourceVersion":"7",
    "labels":{"app.kubernetes.io/managed-by":"vorn-backend-kubernetes","vorn.dev/binding-version":"1"},
    "annotations":{"vorn.dev/image":"reg:5000/team/agent@sha256:x"}},
    "spec":{"containers":[{"name":"side"},{"name":"agent","envFrom":[{"configMapRef":{"name":"c"}},
      {"secretRef":{"name":"s1"}}]}]}})");
  pod["metadata"]["annotations"]["vorn.dev/agent-pubkey-full"] = kKey;
  // A null status means no status member at all, which differs from an empty status object.
  if (!status.is_null()) pod["status"] = std::move(status);
  return pod;
}

// Puts a running side container in front of the agent's status, so a reader that takes the first
// status, or any status, would report Running.
Json agent_state(Json state) {
  return Json{{"containerStatuses", Json::array({{{"name", "side"}, {"state", {{"running", Json::object()}}}},
                                                 {{"name", "agent"}, {"state", std::move(state)}}})}};
}

// Leaves the message member out when it is empty, so cases without a message also cover the absent
// member.
Json waiting(std::string reason, std::string message = "") {
  Json w{{"reason", reason}};
  if (!message.empty()) w["message"] = message;
  return agent_state(Json{{"waiting", w}});
}

TEST(PodObservation, DecodesTheStartupState) {
  struct Case {
    std::string name;
    Json status;
    StartupState state;
  };
  // Each row pins one branch of decode_startup. "DENIED: Repository Does Not Exist" fits two
  // groups of needles once in lower case, and the earlier one, Unauthorized, wins. In the last row
  // the phase is Running and another container has terminated, yet the agent has no status of its
  // own, so the answer is Pending.
  const std::vector<Case> cases = {
      {"no status", Json(), StartupState::of(Kind::Pending)},
      {"running", agent_state({{"running", Json::object()}}), StartupState::of(Kind::Running)},
      {"terminated", agent_state({{"terminated", {{"exitCode", 1}}}}), StartupState::of(Kind::Exited)},
      {"first group wins, any case", waiting("ImagePullBackOff", "DENIED: Repository Does Not Exist"),
       StartupState{Kind::PullFailed, PullFailure::Unauthorized, {}}},
      {"not found", waiting("ErrImagePull", "manifest unknown"),
       StartupState{Kind::PullFailed, PullFailure::NotFound, {}}},
      {"platform", waiting("ErrImagePull", "no matching manifest for linux/arm64"),
       StartupState{Kind::PullFailed, PullFailure::PlatformMismatch, {}}},
      {"unknown pull failure", waiting("ErrImagePull", "i/o timeout"), StartupState::of(Kind::Pending)},
      {"config error names the secret", waiting("CreateContainerConfigError"),
       StartupState{Kind::MissingSecret, PullFailure::NotFound, "s1"}},
      {"invalid image", waiting("InvalidImageName"), StartupState::of(Kind::Unstartable)},
      {"other waiting", waiting("ContainerCreating"), StartupState::of(Kind::Pending)},
      {"succeeded without statuses", Json{{"phase", "Succeeded"}}, StartupState::of(Kind::Exited)},
      {"failed phase, empty state",
       Json{{"phase", "Failed"}, {"containerStatuses", Json::parse(R"([{"name":"agent","state":{}}])")}},
       StartupState::of(Kind::Exited)},
      {"only another container",
       Json{{"phase", "Running"}, {"containerStatuses", Json::parse(R"([{"name":"x","state":{"terminated":{}}}])")}},
       StartupState::of(Kind::Pending)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_startup(pod_with(c.status)), c.state);
  }
  // Index 1 is the agent container. Without its envFrom the pod references no Secret, so there is
  // no name to report and the state falls back to Pending.
  Json no_secret = pod_with(waiting("CreateContainerConfigError"));
  no_secret["spec"]["containers"][1].erase("envFrom");
  EXPECT_EQ(decode_startup(no_secret), StartupState::of(Kind::Pending));
}

TEST(PodObservation, DescribesTheCondition) {
  struct Case {
    Json status;
    std::optional<std::string> text;
  };
  // The rows follow the order in which condition looks for something to say. The row with phase
  // Pending and an unschedulable pod shows that a false condition is preferred to the phase and
  // that the true one before it is skipped. An empty status gives nothing, just as a missing one
  // does.
  const std::vector<Case> cases = {
      {Json(), std::nullopt},
      {waiting("ErrImagePull"), "the container is waiting, reason ErrImagePull"},
      {agent_state({{"terminated", {{"exitCode", 3}}}}), "the container exited with code 3"},
      {agent_state({{"terminated", {{"exitCode", 137}, {"reason", "OOMKilled"}}}}),
       "the container exited with code 137 (OOMKilled)"},
      {Json::parse(R"({"phase":"Pending","conditions":[{"type":"Ready","status":"True"},
        {"type":"PodScheduled","status":"False","reason":"Unschedulable","message":"0/3 nodes"}]})"),
       "pod condition PodScheduled is false: Unschedulable: 0/3 nodes"},
      {Json::parse(R"({"conditions":[{"type":"Ready","status":"False"}]})"), "pod condition Ready is false"},
      {Json::parse(R"({"conditions":[{"type":"Ready","status":"False","message":"m"}]})"),
       "pod condition Ready is false: m"},
      {Json{{"phase", "Pending"}}, "the pod is Pending"},
      {Json::object(), std::nullopt},
  };
  for (const auto& c : cases) {
    // The rows have no names, so the status itself is the trace text.
    SCOPED_TRACE(c.status.dump());
    EXPECT_EQ(condition(pod_with(c.status)), c.text);
  }
}

TEST(PodObservation, PullFailureTextsNameRegistryAndImage) {
  EXPECT_EQ(pull_failure_message(PullFailure::Unauthorized, "reg:5000/team/agent@sha256:x"),
            "the cluster is not authorized to pull reg:5000/team/agent@sha256:x from reg:5000. This pull retries "
            "indefinitely and will not succeed on its own: grant the cluster's nodes access to that registry.");
  // An image without a slash: the whole text stands in for the registry, hence the repeated name
  // in the sentence.
  EXPECT_EQ(pull_failure_message(PullFailure::NotFound, "agent@sha256:x"),
            "agent@sha256:x has no image at agent@sha256:x. Check the digest and repository.");
  EXPECT_EQ(pull_failure_message(PullFailure::PlatformMismatch, "r/a"),
            "r/a has no variant for the architecture of the nodes it was scheduled on.");
}

// Starts from a pod that verifies, then spoils one mark at a time. A change that still verified
// would show that the mark is not checked.
TEST(PodObservation, VerifiesOnlyTheAgentsOwnObjects) {
  const Json pod = pod_with(Json());
  auto verified = verify(pod, kKey, StartupState::of(Kind::Running));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->uid, "u1");
  EXPECT_EQ(verified->resource_version, "7");
  // The base pod has no create-intent annotation; verify accepts it and leaves the fingerprint
  // unset.
  EXPECT_FALSE(verified->fingerprint);
  EXPECT_FALSE(verified->terminating);
  EXPECT_EQ(verified->image, "reg:5000/team/agent@sha256:x");
  // The pod is intact, but the question is asked for another key.
  EXPECT_FALSE(verify(pod, std::string(64, 'b'), {}));
  // Each path is a JSON pointer, in which "~1" stands for a slash inside a key. A null value means
  // that the member is removed, any other value replaces it.
  for (const auto& [path, value] : std::vector<std::pair<std::string, Json>>{
           {"/metadata/labels/app.kubernetes.io~1managed-by", "helm"},
           {"/metadata/labels/vorn.dev~1binding-version", "2"},
           {"/metadata/labels", nullptr},
           {"/metadata/annotations", nullptr},
           {"/metadata/uid", nullptr},
       }) {
    Json changed = pod;
    if (value.is_null()) {
      // Erasing needs the parent object and the last key: "/metadata/labels" becomes "/metadata"
      // and "labels".
      changed[Json::json_pointer(path).parent_pointer()].erase(Json::json_pointer(path).back());
    } else {
      changed[Json::json_pointer(path)] = value;
    }
    EXPECT_FALSE(verify(changed, kKey, {})) << path;
    // The uid is not one of the marks. A pod without it is refused because verify needs the value,
    // but ownership alone still holds, so this path is left out here.
    if (path != "/metadata/uid") EXPECT_FALSE(secret_is_ours(changed, kKey)) << path;
  }
  Json terminating = pod;
  terminating["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  // One letter is enough: the annotation becomes a fingerprint as it stands, with no check of
  // length or digits.
  terminating["metadata"]["annotations"]["vorn.dev/create-intent"] = "f";
  auto t = verify(terminating, kKey, {});
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->terminating);
  EXPECT_EQ(t->fingerprint, Fingerprint{"f"});
  // Carries the marks and nothing else, not even a name, to show that ownership depends on the
  // marks alone.
  Json secret = Json::parse(R"({"metadata":{"labels":{"app.kubernetes.io/managed-by":"vorn-backend-kubernetes",
    "vorn.dev/binding-version":"1"},"annotations":{}}})");
  secret["metadata"]["annotations"]["vorn.dev/agent-pubkey-full"] = kKey;
  EXPECT_TRUE(secret_is_ours(secret, kKey));
}

TEST(Classify, DecidesWhatToDoWithThePod) {
  const Fingerprint mine{"mine"};
  // Fills a VerifiedPod directly, so classify is tested apart from the JSON readers.
  const auto pod = [&](Kind kind, std::optional<Fingerprint> f, bool terminating = false) {
    VerifiedPod p;
    p.name = "p";
    p.uid = "u";
    p.resource_version = "9";
    p.fingerprint = std::move(f);
    p.terminating = terminating;
    p.state = StartupState::of(kind);
    p.image = "own/image";
    return std::optional<VerifiedPod>(p);
  };
  using A = Action::Kind;
  struct Case {
    std::string name;
    std::optional<VerifiedPod> pod;
    A action;
  };
  // A running pod is adopted even with another intent, while a pending or failed pod is kept only
  // if its intent matches; a missing annotation counts as another intent. Termination outranks the
  // running state: such a pod is awaited, not adopted.
  const std::vector<Case> cases = {
      {"none", std::nullopt, A::Create},
      {"running, another intent", pod(Kind::Running, Fingerprint{"other"}), A::Adopt},
      {"terminating while running", pod(Kind::Running, mine, true), A::AwaitGone},
      {"exited", pod(Kind::Exited, mine), A::Replace},
      {"pending, mine", pod(Kind::Pending, mine), A::Poll},
      {"pending, another", pod(Kind::Pending, Fingerprint{"other"}), A::Replace},
      {"pending, no annotation", pod(Kind::Pending, std::nullopt), A::Replace},
      {"unstartable", pod(Kind::Unstartable, mine), A::Replace},
      {"pull failed, mine", pod(Kind::PullFailed, mine), A::FailPull},
      {"pull failed, another intent", pod(Kind::PullFailed, Fingerprint{"other"}), A::Replace},
      {"pull failed, no annotation", pod(Kind::PullFailed, std::nullopt), A::Replace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Action a = classify(c.pod, mine);
    EXPECT_EQ(a.kind, c.action);
    // A replacement must carry the uid and the version of the pod it was decided on, since a later
    // pod of the same name would have a different uid.
    if (a.kind == A::Replace) {
      EXPECT_EQ(a.uid, "u");
      EXPECT_EQ(a.resource_version, "9");
    }
    // The image comes from the pod that failed, so the failure can be reported for what was really
    // being pulled.
    if (a.kind == A::FailPull) EXPECT_EQ(a.image, "own/image");
  }
}

// Replaces both containers of the base pod with a single agent container that references exactly
// the given Secrets. With ours false, only the full key differs; the labels still fit.
Json gc_pod(std::string name, std::vector<std::string> secrets, bool ours = true) {
  Json pod = pod_with(Json());
  pod["metadata"]["name"] = std::move(name);
  Json env_from = Json::array();
  for (auto& s : secrets) env_from.push_back({{"secretRef", {{"name", s}}}});
  pod["spec"]["containers"] = Json::array({{{"name", "agent"}, {"envFrom", env_from}}});
  if (!ours) pod["metadata"]["annotations"]["vorn.dev/agent-pubkey-full"] = std::string(64, 'f');
  return pod;
}

// Without a creation time the member is absent, which gives a Secret whose age cannot be told.
Json gc_secret(std::string name, std::optional<std::string> created, bool ours = true) {
  Json s = Json::parse(R"({"metadata":{"labels":{"app.kubernetes.io/managed-by":"vorn-backend-kubernetes",
    "vorn.dev/binding-version":"1"},"annotations":{}}})");
  s["metadata"]["annotations"]["vorn.dev/agent-pubkey-full"] = ours ? kKey : std::string(64, 'f');
  s["metadata"]["name"] = std::move(name);
  if (created) s["metadata"]["creationTimestamp"] = *created;
  return s;
}

// Checks two ways for a Secret to be planned: through its exited pod, or by being ours,
// unreferenced and old enough.
TEST(GcPlan, CollectsExitedPodsAndOldUnusedSecrets) {
  // Three pods: one of ours listed as exited, one of ours that is not, and one that belongs to
  // another key.
  const std::vector<Json> pods = {gc_pod("old", {"s-old"}), gc_pod("live", {"s-live"}),
                                  gc_pod("foreign", {"s-foreign"}, false)};
  const std::vector<Json> secrets = {
      gc_secret("s-live", "2026-01-01T00:00:00Z"),    // used by the live pod
      gc_secret("s-old", "2026-01-01T00:00:00Z"),     // planned with its pod
      gc_secret("s-orphan", "2026-01-01T00:00:00Z"),  // 1200 s old
      gc_secret("s-young", "2026-01-01T00:00:01Z"),   // 1199 s old
      gc_secret("s-undated", std::nullopt),          gc_secret("s-theirs", "2020-01-01T00:00:00Z", false),
  };
  // At this time the Secret made at 00:00:00 is exactly 1200 seconds old and the one made a second
  // later 1199. The first is planned and the second is not, so the age limit includes its own
  // value.
  const std::int64_t now = 1767225600 + 1200;  // 2026-01-01T00:20:00Z
  // The foreign pod is named here on purpose: being reported as exited must not be enough to
  // collect it.
  const std::set<std::string> exited{"old", "foreign"};
  const gc::GcPlan timed = gc::plan(kKey, pods, secrets, exited, now);
  EXPECT_EQ(timed.pods, (std::vector<std::string>{"old"}));
  // The undated Secret is spared because its age is unknown, the foreign one although it is years
  // old.
  EXPECT_EQ(timed.secrets, (std::vector<std::string>{"s-old", "s-orphan"}));
  // Without a current time no age can be worked out, so the orphan stays and only the Secret of
  // the exited pod is planned.
  const gc::GcPlan untimed = gc::plan(kKey, pods, secrets, exited, std::nullopt);
  EXPECT_EQ(untimed.pods, (std::vector<std::string>{"old"}));
  EXPECT_EQ(untimed.secrets, (std::vector<std::string>{"s-old"}));
}

// A list is built with only the parts of each object that the readers
// look at; on such an object they must answer as on the whole one.
TEST(ListedObjects, ReadAsTheWholeObjects) {
  // Parts that the list projection must drop. They are kept in one object here and copied to their
  // places in each pod below.
  const Json noise = Json::parse(R"({"managedFields":[{"manager":"kubelet","fieldsV1":{"f:status":{}}}],
    "volumes":[{"name":"w","emptyDir":{}}],"conditions":[{"type":"Ready","status":"False","reason":"r"}]})");
  std::vector<Json> pods;
  // One pod for each branch of decode_startup, plus a containerStatuses that is a string, to see
  // that malformed input reads alike before and after projection.
  for (const Json& status :
       {Json(), agent_state({{"running", {{"startedAt", "t"}}}}), agent_state({{"terminated", {{"exitCode", 3}}}}),
        waiting("ImagePullBackOff", "denied"), waiting("ErrImagePull", "i/o timeout"),
        waiting("CreateContainerConfigError"), waiting("InvalidImageName"), Json{{"phase", "Succeeded"}},
        Json::parse(R"({"phase":"Failed","containerStatuses":[{"name":"agent","state":{}}]})"),
        Json::parse(R"({"phase":"Running","containerStatuses":"none"})")}) {
    Json pod = pod_with(status);
    pod["metadata"]["managedFields"] = noise["managedFields"];
    pod["spec"]["volumes"] = noise["volumes"];
    // Indexing would create a status in the pod that is meant to have none, and that case would be
    // lost.
    if (pod.contains("status")) pod["status"]["conditions"] = noise["conditions"];
    pods.push_back(std::move(pod));
  }
  // Has the optional marks that verify reads, next to a foreign annotation and an extra label, so
  // the projection has to pick single keys out of both maps.
  Json marked = pod_with(agent_state({{"running", Json::object()}}));
  marked["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  marked["metadata"]["annotations"]["vorn.dev/create-intent"] = "f";
  marked["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] = "{}";
  marked["metadata"]["labels"]["extra"] = "x";
  pods.push_back(marked);
  // Without the image annotation verify falls back to the container's image, so this pod fails to
  // match if the projection loses that field.
  Json no_image_mark = pod_with(Json());
  no_image_mark["metadata"]["annotations"].erase("vorn.dev/image");
  no_image_mark["spec"]["containers"][1]["image"] = "reg/agent@sha256:y";
  pods.push_back(no_image_mark);
  Json theirs = pod_with(Json());
  theirs["metadata"]["annotations"]["vorn.dev/agent-pubkey-full"] = std::string(64, 'b');
  pods.push_back(theirs);
  // Wrong types where objects and arrays belong: labels as a string, containers as an object. Both
  // readings must refuse the pod without failing to parse.
  Json odd = pod_with(Json());
  odd["metadata"]["labels"] = "not an object";
  odd["spec"]["containers"] = Json::object({{"name", "agent"}});
  pods.push_back(odd);

  std::set<std::string> exited;
  for (std::size_t i = 0; i < pods.size(); ++i) {
    // The pods share one name so far, and the exited set goes by name, so each gets its own.
    // Marking every second pod as exited is independent of its status and gives the plan both
    // kinds to work on.
    pods[i]["metadata"]["name"] = "pod-" + std::to_string(i);
    if (i % 2 == 0) exited.insert("pod-" + std::to_string(i));
  }

  platform::json::ParseOptions listed;
  // The options hold only a pointer; that is fine because the projection is a static object.
  listed.projection = &listed_pod_fields();
  std::vector<Json> projected;
  for (const Json& pod : pods) {
    SCOPED_TRACE(platform::json::dump(pod));
    // A round trip through text, since the projection is applied while parsing.
    auto p = platform::json::parse(platform::json::dump(pod), listed);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    // Without these three checks a projection that kept everything would pass the test.
    EXPECT_FALSE(p->contains(Json::json_pointer("/metadata/managedFields")));
    EXPECT_FALSE(p->contains(Json::json_pointer("/spec/volumes")));
    EXPECT_FALSE(p->contains(Json::json_pointer("/status/conditions")));
    EXPECT_EQ(decode_startup(*p), decode_startup(pod));
    EXPECT_EQ(referenced_secrets(*p), referenced_secrets(pod));
    EXPECT_EQ(text_at(*p, {"metadata", "name"}), text_at(pod, {"metadata", "name"}));
    const auto whole = verify(pod, kKey, StartupState::of(Kind::Running));
    const auto part = verify(*p, kKey, StartupState::of(Kind::Running));
    // Whether a pod verifies at all must agree first. For the foreign and the malformed pod both
    // results are empty, and there are no fields to compare.
    ASSERT_EQ(part.has_value(), whole.has_value());
    if (whole) {
      EXPECT_EQ(part->name, whole->name);
      EXPECT_EQ(part->uid, whole->uid);
      EXPECT_EQ(part->resource_version, whole->resource_version);
      EXPECT_EQ(part->fingerprint, whole->fingerprint);
      EXPECT_EQ(part->terminating, whole->terminating);
      EXPECT_EQ(part->image, whole->image);
    }
    // Moved only now, after the last comparison that reads it.
    projected.push_back(std::move(*p));
  }

  std::vector<Json> secrets;
  // Crosses ownership with age: at the time used below, one creation time lies 1200 seconds back
  // and the other 600.
  for (bool ours : {true, false}) {
    for (const char* created : {"2026-01-01T00:00:00Z", "2026-01-01T00:10:00Z"}) {
      // The time is part of the name, so the names are distinct and none of them equals "s1", the
      // one the pods reference.
      Json s = gc_secret(std::string("s1") + (ours ? "" : "-theirs") + created, std::string(created), ours);
      // Stands for the content that must not survive the projection.
      s["data"] = {{"NOSTR_PRIVATE_KEY", "bnNlYzE="}};
      secrets.push_back(std::move(s));
    }
  }
  secrets.push_back(gc_secret("s1", "2026-01-01T00:00:00Z"));  // referenced by the pods
  platform::json::ParseOptions listed_secrets;
  listed_secrets.projection = &listed_secret_fields();
  std::vector<Json> projected_secrets;
  for (const Json& secret : secrets) {
    auto p = platform::json::parse(platform::json::dump(secret), listed_secrets);
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_FALSE(p->contains("data")) << "a listed Secret keeps no values";
    EXPECT_EQ(secret_is_ours(*p, kKey), secret_is_ours(secret, kKey));
    projected_secrets.push_back(std::move(*p));
  }
  const std::int64_t now = 1767225600 + 1200;
  const gc::GcPlan whole = gc::plan(kKey, pods, secrets, exited, now);
  // Here the projections are judged by their result: the plan made from reduced objects must equal
  // the plan made from whole ones.
  const gc::GcPlan part = gc::plan(kKey, projected, projected_secrets, exited, now);
  EXPECT_EQ(part.pods, whole.pods);
  EXPECT_EQ(part.secrets, whole.secrets);
  // Two empty plans would be equal as well, so the comparison above proves something only if there
  // was anything to collect.
  EXPECT_FALSE(whole.pods.empty());
  EXPECT_FALSE(whole.secrets.empty());
}

}  // namespace
}  // namespace vorn::backend_kubernetes
