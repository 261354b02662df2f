// The reconciler against an in-memory cluster whose clock moves only when
// the reconciler sleeps.
#include "vorn-backend-kubernetes/src/reconcile.hpp"

#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/result/result.hpp"

namespace vorn::backend_kubernetes {
namespace {

using Kind = StartupState::Kind;

// Stands in for the cluster behind the reconciler's Substrate parameter. The operations that
// deploy awaits, apart from sleep, first pass through failure(), which logs the call and may
// answer with an injected error before any state changes. The put_ helpers skip that log, so tests
// can seed objects without disturbing the call counts.
class FakeCluster {
 public:
  std::map<std::string, Json> pods;
  std::map<std::string, Json> secrets;
  // Returned by elapsed() and never reset, so a second deploy on the same cluster starts with the
  // time the first one spent already counted against its budget.
  std::chrono::seconds now{0};
  // The same instant as the creationTimestamp that put_secret writes, so by default every Secret
  // has an age of zero. Moving this forward is how a test makes Secrets old.
  std::optional<std::int64_t> cluster_time = 1767225600;
  std::vector<std::string> warnings;
  std::vector<std::string> calls;
  // Run before each sleep returns: the cluster moving on.
  std::function<void(FakeCluster&)> on_sleep;
  // Status given to a pod when it is created.
  std::function<Json(const Json& pod)> status_on_create = [](const Json&) { return Json{{"phase", "Pending"}}; };
  // Failures and conflicts to answer, by operation, once each.
  std::map<std::string, std::vector<std::string>> fail;
  // Fails the nth call (from 1) of an operation with this text.
  std::map<std::pair<std::string, std::size_t>, std::string> fail_nth;
  // The number of coming deletions to answer with Conflict, whatever uid and version they carry,
  // as long as the pod exists.
  int conflicts_on_delete = 0;
  // Another deploy creates its pod just before this one's create.
  std::function<void(FakeCluster&)> before_create_pod;
  // Both counters are incremented before use: the first pod gets uid-1 and resourceVersion 101.
  // They are never reused, so a successor of the same name can be told from the pod it replaced.
  int version = 100;
  int uid = 0;

  // The call is logged before it is counted, so count(op) is the number of the current call,
  // starting at 1. An entry in fail_nth stays in the map but can match only once, because the
  // count only rises; entries in fail are used up from the front, one per call.
  std::optional<std::string> failure(const std::string& op) {
    calls.push_back(op);
    if (auto nth = fail_nth.find({op, count(op)}); nth != fail_nth.end()) return nth->second;
    auto it = fail.find(op);
    if (it == fail.end() || it->second.empty()) return std::nullopt;
    std::string f = it->second.front();
    it->second.erase(it->second.begin());
    return f;
  }

  Op<void> ensure_namespace() {
    if (auto f = failure("ensure_namespace")) co_return std::unexpected(*f);
    co_return vorn::Result<void, std::string>{};
  }
  // The selector is ignored and every pod is returned, whatever its labels.
  Op<PodList> list_pods(const std::string&) {
    if (auto f = failure("list_pods")) co_return std::unexpected(*f);
    PodList out;
    for (auto& [n, p] : pods) out.items.push_back(p);
    out.cluster_time = cluster_time;
    co_return out;
  }
  Op<std::vector<Json>> list_secrets(const std::string&) {
    if (auto f = failure("list_secrets")) co_return std::unexpected(*f);
    std::vector<Json> out;
    for (auto& [n, s] : secrets) out.push_back(s);
    co_return out;
  }
  Op<bool> secret_exists(const std::string& name) {
    if (auto f = failure("secret_exists")) co_return std::unexpected(*f);
    co_return secrets.contains(name);
  }
  // The fixed timestamp makes a Secret's age depend on cluster_time alone, not on when in the test
  // it was made.
  void put_secret(Json s) {
    s["metadata"]["creationTimestamp"] = "2026-01-01T00:00:00Z";
    const std::string name = s["metadata"]["name"];
    secrets[name] = std::move(s);
  }
  Op<void> create_secret(const Json& secret) {
    if (auto f = failure("create_secret")) co_return std::unexpected(*f);
    put_secret(secret);
    co_return vorn::Result<void, std::string>{};
  }
  // Replaces a pod already under this name, under a new uid, as a successor would. The status is
  // asked for after uid and version are set and overwrites any status in the given manifest.
  void put_pod(Json pod) {
    pod["metadata"]["uid"] = "uid-" + std::to_string(++uid);
    pod["metadata"]["resourceVersion"] = std::to_string(++version);
    pod["status"] = status_on_create(pod);
    const std::string name = pod["metadata"]["name"];
    pods[name] = std::move(pod);
  }
  Op<CreateOutcome> create_pod(const Json& pod) {
    if (auto f = failure("create_pod")) co_return std::unexpected(*f);
    // The hook is taken out before it runs, so it fires for one create only and a retry meets no
    // second rival. It has to run ahead of the name check below, since the pod it puts there is
    // what turns this create into a NameConflict.
    if (before_create_pod) std::exchange(before_create_pod, nullptr)(*this);
    if (pods.contains(pod["metadata"]["name"])) co_return CreateOutcome::NameConflict;
    put_pod(pod);
    co_return CreateOutcome::Created;
  }
  Op<DeleteOutcome> delete_pod(const std::string& name, const std::string& uid_, const std::string& rv) {
    if (auto f = failure("delete_pod")) co_return std::unexpected(*f);
    auto it = pods.find(name);
    if (it == pods.end()) co_return DeleteOutcome::Gone;
    // The version is raised as if the pod had changed in between, so repeating the deletion with
    // the old version would conflict again; the caller has to observe the pod anew.
    if (conflicts_on_delete > 0) {
      --conflicts_on_delete;
      it->second["metadata"]["resourceVersion"] = std::to_string(++version);
      co_return DeleteOutcome::Conflict;
    }
    // Both preconditions must match: the uid guards against deleting a successor of the same name,
    // the version against deleting a pod that changed since it was observed.
    if (it->second["metadata"]["uid"] != uid_ || it->second["metadata"]["resourceVersion"] != rv) {
      co_return DeleteOutcome::Conflict;
    }
    // The pod vanishes at once, with no terminating phase, so the wait that follows a deletion
    // ends on its first read without a sleep. Tests that need a terminating pod set its
    // deletionTimestamp by hand.
    pods.erase(it);
    co_return DeleteOutcome::Deleted;
  }
  // Deleting a Secret that does not exist succeeds.
  Op<void> delete_secret(const std::string& name) {
    if (auto f = failure("delete_secret")) co_return std::unexpected(*f);
    secrets.erase(name);
    co_return vorn::Result<void, std::string>{};
  }
  Op<std::optional<Json>> get_pod(const std::string& name) {
    if (auto f = failure("get_pod")) co_return std::unexpected(*f);
    auto it = pods.find(name);
    if (it == pods.end()) co_return std::nullopt;
    // Hands out a copy, so what the reconciler holds goes stale when the cluster changes, as a
    // real observation does.
    co_return it->second;
  }
  // Time moves before the hook runs, so on_sleep sees the clock as it is when the reconciler
  // wakes. No real time passes: the 600s budget is used up in 300 polls of 2s.
  platform::async::awaitable<void> sleep(std::chrono::seconds d) {
    calls.push_back("sleep");
    now += d;
    if (on_sleep) on_sleep(*this);
    co_return;
  }
  std::chrono::seconds elapsed() { return now; }
  void warn(const std::string& line) { warnings.push_back(line); }

  std::size_t count(std::string_view op) const { return std::count(calls.begin(), calls.end(), op); }
};
// Reports an operation that no longer fits the concept here, rather than inside the instantiation
// of deploy.
static_assert(Substrate<FakeCluster>);

// The key has 64 characters, 12 plus 52 nines, and the pod's name below ends in the first twelve.
const AgentIdentity kId{"abcdef012345" + std::string(52, '9')};
const std::string kPod = "vorn-agent-abcdef012345";

// Passing another image is how the tests get a different intent: the fingerprint is made from this
// configuration and the environment's names.
ProviderConfig reconcile_config(std::string image = "reg/agent@sha256:" + std::string(64, 'b')) {
  ProviderConfig c;
  c.namespace_ = "agents";
  c.image = std::move(image);
  return c;
}

// The value "first" should never reach a created Secret: deploy overwrites this entry with the
// generation of each attempt.
const Env kEnv{{"VORN_MANAGED_AGENT_START_NONCE", "first"}, {"VORN_RELAY_URL", "wss://r"}};

// Has to build its keys as deploy does, or seeded pods would no longer count as the same intent.
// Only names go in, so the nonce, which differs in each attempt, does not change the result.
Fingerprint fingerprint_of(const ProviderConfig& c) {
  std::vector<std::string> keys;
  for (auto& [k, v] : kEnv) keys.push_back(k);
  return IntentTemplate::make(c, keys).fingerprint();
}

Json status_running() {
  return Json::parse(R"({"phase":"Running","containerStatuses":[{"name":"agent","state":{"running":{}}}]})");
}
Json status_waiting(std::string reason, std::string message = "") {
  Json s = Json::parse(R"({"phase":"Pending","containerStatuses":[{"name":"agent","state":{"waiting":{}}}]})");
  s["containerStatuses"][0]["state"]["waiting"]["reason"] = reason;
  if (!message.empty()) s["containerStatuses"][0]["state"]["waiting"]["message"] = message;
  return s;
}
// The phase is Failed for every code, zero included; the tests vary the exit code and, for memory
// kills, the reason added to it.
Json status_exited(int code) {
  Json s = Json::parse(R"({"phase":"Failed","containerStatuses":[{"name":"agent","state":{"terminated":{}}}]})");
  s["containerStatuses"][0]["state"]["terminated"]["exitCode"] = code;
  return s;
}

// A pod an earlier deploy made, with the given intent.
void seed_pod(FakeCluster& k, const ProviderConfig& c, const std::string& generation, Json status) {
  // Stored under the name the pod's envFrom will refer to, so a pod waiting for its Secret finds
  // it unless the test removes it.
  k.put_secret(build_secret(kId, c.namespace_, generation, kEnv));
  // The fingerprint comes from the configuration given here, not from the one the deploy will run
  // with; the caller chooses by it whether the intents match.
  Json pod = build_pod(kId, c, generation, fingerprint_of(c));
  // Put back afterwards, so that pods the deploy itself creates do not inherit the seeded status.
  // The temporary callback refers to the local status and must not outlive this function.
  auto saved = k.status_on_create;
  k.status_on_create = [&](const Json&) { return status; };
  k.put_pod(pod);
  k.status_on_create = saved;
}

// Runs a deploy and notes the pods when the cluster sleeps after creating.
reconcile::Result run(FakeCluster& k, const ProviderConfig& c = reconcile_config()) {
  asio::io_context ctx;
  auto result = platform::async::block_on(ctx, reconcile::deploy(k, kId, c, kEnv));
  return result;
}

// From the given sleep onwards every sleep sets the status of all pods, so a pod created later
// changes too, at the next sleep after its creation. With 3 sleeps the change comes at 6s.
void run_after_sleeps(FakeCluster& k, int sleeps, Json status) {
  k.on_sleep = [sleeps, status, n = 0](FakeCluster& c) mutable {
    if (++n >= sleeps) {
      for (auto& [name, p] : c.pods) p["status"] = status;
    }
  };
}

TEST(Reconciler, CreatesTheSecretAndPodThenReturnsWhenItRuns) {
  FakeCluster k;
  run_after_sleeps(k, 1, status_running());
  auto r = run(k);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kPod);
  ASSERT_EQ(k.pods.size(), 1u);
  ASSERT_EQ(k.secrets.size(), 1u);
  const Json& secret = k.secrets.begin()->second;
  // A Secret is named after the pod, a hyphen and the generation; the extra 1 skips the hyphen.
  const std::string generation = secret["metadata"]["name"].get<std::string>().substr(kPod.size() + 1);
  EXPECT_EQ(secret["stringData"]["VORN_MANAGED_AGENT_START_NONCE"], generation);
  EXPECT_EQ(k.pods[kPod]["spec"]["containers"][0]["envFrom"][0]["secretRef"]["name"], secret["metadata"]["name"]);
  EXPECT_EQ(k.count("create_pod"), 1u);
  // The first observation finds no pod and creates one, the deploy sleeps once, and the second
  // observation finds it running.
  EXPECT_EQ(k.count("sleep"), 1u);
}

TEST(Reconciler, AdoptsARunningPodWhateverItsIntent) {
  FakeCluster k;
  // The other image gives another fingerprint, which would be a reason to replace a pod that is
  // still starting. A running pod is kept all the same.
  seed_pod(k, reconcile_config("other/image@sha256:" + std::string(64, 'c')), "00000001", status_running());
  auto r = run(k);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kPod);
  EXPECT_EQ(k.count("create_secret"), 0u);
  EXPECT_EQ(k.count("create_pod"), 0u);
  EXPECT_EQ(k.count("delete_pod"), 0u);
  EXPECT_EQ(k.count("delete_secret"), 0u);
  // Namespace, the preflight's two lists and one observation.
  EXPECT_EQ(k.count("ensure_namespace") + k.count("list_pods") + k.count("list_secrets") + k.count("get_pod"), 4u);
}

TEST(Reconciler, PollsAStartingPodOfTheSameIntent) {
  FakeCluster k;
  seed_pod(k, reconcile_config(), "00000001", status_waiting("ContainerCreating"));
  run_after_sleeps(k, 3, status_running());
  auto r = run(k);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(k.count("sleep"), 3u);
  // Three polls of 2s each.
  EXPECT_EQ(k.now, std::chrono::seconds(6));
  EXPECT_EQ(k.count("delete_pod"), 0u);
  EXPECT_EQ(k.count("create_pod"), 0u);
}

TEST(Reconciler, ReplacesAStartingPodOfAnotherIntentWithPreconditions) {
  FakeCluster k;
  seed_pod(k, reconcile_config("other/image@sha256:" + std::string(64, 'c')), "00000001",
           status_waiting("ContainerCreating"));
  const std::string old_uid = k.pods[kPod]["metadata"]["uid"];
  k.conflicts_on_delete = 1;  // the pod changed between observation and deletion
  // The first sleep follows the conflict, while the old pod is still there; the second follows the
  // creation. With 1 instead of 2 the old pod would be running after the conflict and would be
  // adopted, and nothing would be replaced.
  run_after_sleeps(k, 2, status_running());
  auto r = run(k);
  ASSERT_TRUE(r) << r.error();
  // One deletion ends in the conflict; the other carries the version observed afresh and succeeds.
  EXPECT_EQ(k.count("delete_pod"), 2u);
  EXPECT_NE(k.pods[kPod]["metadata"]["uid"], old_uid);
  EXPECT_EQ(k.pods[kPod]["metadata"]["annotations"]["vorn.dev/create-intent"], fingerprint_of(reconcile_config()).hex);
  EXPECT_EQ(k.count("create_pod"), 1u);
}

TEST(Reconciler, ASuccessorOfTheSameNameEndsTheWaitForTheOldPod) {
  // The pod this deploy deleted is still terminating; meanwhile another
  // deploy's new pod takes the name. Waiting on the name alone would last
  // the whole budget.
  FakeCluster k;
  seed_pod(k, reconcile_config("other/image@sha256:" + std::string(64, 'c')), "00000001",
           status_waiting("ContainerCreating"));
  k.pods[kPod]["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
  // During the wait's first sleep uid-1 gives way to a running uid-2 of the same name. The next
  // read sees the other uid and ends the wait, and the main loop adopts the successor.
  k.on_sleep = [](FakeCluster& c) {
    c.pods.erase(kPod);
    c.status_on_create = [](const Json&) { return status_running(); };
    c.put_pod(build_pod(kId, reconcile_config(), "0000beef", fingerprint_of(reconcile_config())));
    c.on_sleep = nullptr;
  };
  auto r = run(k);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(k.count("sleep"), 1u);
  EXPECT_EQ(k.count("create_pod"), 0u);
}

TEST(Reconciler, FailsWhenItsOwnPodDoesNotStayRunning) {
  FakeCluster k;
  k.status_on_create = [](const Json&) { return status_exited(3); };
  auto r = run(k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kPod +
                           " was created by this deploy and did not stay running: the container exited with code 3. "
                           "Not retrying in this call \u2014 an immediate exit recurs until its cause is fixed. Check "
                           "the agent's configuration and press Start to try again.");
  // The exited pod is left in place, so its condition can still be looked at after the failure.
  EXPECT_EQ(k.pods.size(), 1u);
  EXPECT_EQ(k.count("delete_pod"), 0u);
  // The next deploy collects the exited pod and its Secret, then creates.
  k.status_on_create = [](const Json&) { return status_running(); };
  auto again = run(k);
  ASSERT_TRUE(again) << again.error();
  // The count shows that the first attempt's Secret is gone, since the second deploy added one of
  // its own.
  EXPECT_EQ(k.secrets.size(), 1u);
}

// Ended by a kill signal, its own pod is no fault of the image's: it is
// deleted and made again within the budget. One the kubelet ended for its
// memory is the image's.
TEST(Reconciler, ItsOwnPodEndedFromOutsideIsMadeAgain) {
  FakeCluster k;
  int creates = 0;
  // The first creation ends with 137, which is 128 plus signal 9 (SIGKILL), and any later one
  // runs. The deploy made the first pod itself, so only its end from outside allows the
  // replacement.
  k.status_on_create = [&creates](const Json&) { return ++creates == 1 ? status_exited(137) : status_running(); };
  auto r = run(k);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(k.count("create_pod"), 2u);
  EXPECT_EQ(k.count("delete_pod"), 1u);

  FakeCluster oom;
  oom.status_on_create = [](const Json&) {
    Json st = status_exited(137);
    // The exit code is the same as above; this reason alone turns the exit into the image's own
    // and stops the deploy after one creation.
    st["containerStatuses"][0]["state"]["terminated"]["reason"] = "OOMKilled";
    return st;
  };
  auto failed = run(oom);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("did not stay running: the container exited with code 137 (OOMKilled)"),
            std::string::npos)
      << failed.error();
  EXPECT_EQ(oom.count("create_pod"), 1u);
}

TEST(Reconciler, ImagePullFailures) {
  const std::string denied = "pull access denied";
  {
    // Its own intent: the failure names the pod's image; the pod stays.
    FakeCluster k;
    k.status_on_create = [&](const Json&) { return status_waiting("ImagePullBackOff", denied); };
    auto r = run(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              kPod + " did not start: the cluster is not authorized to pull reg/agent@sha256:" + std::string(64, 'b') +
                  " from reg. This pull retries indefinitely and will not succeed on its own: grant the "
                  "cluster's nodes access to that registry.");
    EXPECT_EQ(k.pods.size(), 1u);
  }
  {
    // A pod stuck on an image since corrected is replaced.
    FakeCluster k;
    // The image differs from the deploy's, so the failed pull belongs to another intent and leads
    // to a replacement instead of an error.
    seed_pod(k, reconcile_config("typo/image@sha256:" + std::string(64, 'c')), "00000001",
             status_waiting("ErrImagePull", "manifest unknown"));
    run_after_sleeps(k, 1, status_running());
    auto r = run(k);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(k.pods[kPod]["spec"]["containers"][0]["image"], reconcile_config().image);
    // And with the same intent the failure names the pod's own image.
    FakeCluster same;
    seed_pod(same, reconcile_config(), "00000001", status_waiting("ErrImagePull", "manifest unknown"));
    // Differs from both the container's image and the configured one, so the error text below
    // shows that the image is taken from this annotation.
    same.pods[kPod]["metadata"]["annotations"]["vorn.dev/image"] = "as/created@sha256:1";
    auto failed = run(same);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              kPod + " did not start: as has no image at as/created@sha256:1. Check the digest and repository.");
  }
}

TEST(Reconciler, LosesTheCreationRaceAndAdoptsTheWinner) {
  FakeCluster k;
  // Runs after the deploy has created its own Secret but before its pod, so the lost race leaves
  // that Secret without a pod to use it.
  k.before_create_pod = [](FakeCluster& c) {
    c.put_secret(build_secret(kId, "agents", "0000beef", kEnv));
    c.put_pod(build_pod(kId, reconcile_config(), "0000beef", fingerprint_of(reconcile_config())));
  };
  run_after_sleeps(k, 2, status_running());
  auto r = run(k);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, kPod);
  // Only the winner's Secret is left.
  ASSERT_EQ(k.secrets.size(), 1u);
  // The deploy's own Secret is deleted because no listed pod refers to it; the winner's is left
  // alone.
  EXPECT_EQ(k.secrets.begin()->first, kPod + "-0000beef");
}

TEST(Reconciler, RefusesAForeignPodOfTheSameName) {
  FakeCluster k;
  k.before_create_pod = [](FakeCluster& c) {
    // Has neither the management labels nor the key annotation. Because observe_pod reports such a
    // pod as none, the deploy finds out only through the name conflict, and a foreign pod present
    // from the start would take the same path.
    c.put_pod(Json{{"metadata", {{"name", kPod}, {"labels", {{"app", "mine"}}}}}});
  };
  auto r = run(k);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "a pod named " + kPod +
                           " already exists in this namespace but is not managed by this provider for this agent (it "
                           "lacks the management marker or carries a different agent identity). Remove it, or deploy "
                           "this agent to a different namespace.");
  // The deploy's own Secret is removed before the error is returned.
  EXPECT_TRUE(k.secrets.empty());
}

TEST(Reconciler, AdoptWinnerOutcomes) {
  struct Case {
    std::string name;
    Json status;
    bool terminating;
    std::string error;
  };
  // In the first case nothing ever removes the terminating pod, so the wait spends the whole
  // budget and the text advises another try. In the second the exit is the image's own and the
  // deploy fails on its first look.
  const std::vector<Case> cases = {
      {"deleted", status_waiting("ContainerCreating"), true,
       kPod + " was created by another deploy of this agent and is already being deleted; try again"},
      {"exited", status_exited(2), false,
       kPod + " was created by another deploy of this agent and did not start: the container exited with code 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCluster k;
    k.before_create_pod = [&](FakeCluster& f) {
      f.status_on_create = [&](const Json&) { return c.status; };
      f.put_pod(build_pod(kId, reconcile_config(), "0000beef", fingerprint_of(reconcile_config())));
      if (c.terminating) f.pods[kPod]["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
    };
    auto r = run(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// A deploy that lost the creation race to a pod that then ends from
// outside (a kill signal, or deleted by the deploy that replaces it) makes
// or adopts the replacement within its budget; only the image's own exit,
// a failed read or a spent budget ends it.
TEST(Reconciler, ALostRaceOutlivesAnOutsideEndOfTheWinner) {
  struct Case {
    std::string name;
    Json winner;
    bool terminating;
    // Polls after which the winner is gone (0: never).
    int gone_after;
    // The read of get_pod that fails (0: none): the first is the main
    // loop's, the second and third adopt_winner's, the fourth the wait's.
    std::size_t fail_get;
    std::string error;  // empty: the deploy answers
    std::size_t deletes;
  };
  const std::string busy =
      kPod + " was created by another deploy of this agent and is already being deleted; try again";
  // In the killed case the pod is not being deleted, so the main loop has to delete it: the one
  // case with a deletion. When it is both killed and being deleted, termination is looked at first
  // and the deploy just waits. The failed read comes while budget is left, so its own text is
  // returned rather than the advice to try again.
  const std::vector<Case> cases = {
      {"being deleted, gone a poll later: made anew", status_waiting("ContainerCreating"), true, 1, 0, "", 0},
      {"being deleted, gone ten polls later: made anew", status_waiting("ContainerCreating"), true, 10, 0, "", 0},
      {"its container killed (137): replaced", status_exited(137), false, 0, 0, "", 1},
      {"killed and being deleted: made anew", status_exited(137), true, 2, 0, "", 0},
      {"being deleted for the whole budget: try again", status_waiting("ContainerCreating"), true, 0, 0, busy, 0},
      {"being deleted, and the wait's read fails", status_waiting("ContainerCreating"), true, 0, 4,
       "could not read pod x: boom", 0},
      {"exited by its image", status_exited(2), false, 0, 0,
       kPod + " was created by another deploy of this agent and did not start: the container exited with code 2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCluster k;
    std::string winner_uid;
    k.before_create_pod = [&](FakeCluster& f) {
      f.put_secret(build_secret(kId, "agents", "0000beef", kEnv));
      f.put_pod(build_pod(kId, reconcile_config(), "0000beef", fingerprint_of(reconcile_config())));
      Json& pod = f.pods[kPod];
      pod["status"] = c.winner;
      if (c.terminating) pod["metadata"]["deletionTimestamp"] = "2026-01-01T00:00:00Z";
      winner_uid = pod["metadata"]["uid"];
      // Applies to pods created from here on, so the replacement is already running when the
      // deploy first observes it. The winner keeps the status set above.
      f.status_on_create = [](const Json&) { return status_running(); };
    };
    // The uid check keeps the hook from erasing the replacement, which has the same name as the
    // winner.
    k.on_sleep = [&, sleeps = 0](FakeCluster& f) mutable {
      if (c.gone_after > 0 && ++sleeps == c.gone_after && f.pods.contains(kPod) &&
          f.pods[kPod]["metadata"]["uid"] == winner_uid) {
        f.pods.erase(kPod);
      }
    };
    if (c.fail_get > 0) k.fail_nth[{"get_pod", c.fail_get}] = "could not read pod x: boom";
    auto r = run(k);
    EXPECT_EQ(k.count("delete_pod"), c.deletes);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(k.count("create_pod"), 1u);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, kPod);
    // Calls are counted, not successes: the first create lost the race, the second made the
    // replacement.
    EXPECT_EQ(k.count("create_pod"), 2u);
    ASSERT_TRUE(k.pods.contains(kPod));
    EXPECT_NE(k.pods[kPod]["metadata"]["uid"], winner_uid);
    // Even the ten-poll case needs only 22s, 20 for the wait and 2 after the creation, so the
    // deploy went on when the winner was gone and not when a timeout ended.
    EXPECT_LT(k.now, std::chrono::seconds(60));
  }
}

TEST(Reconciler, GivesUpWhenTheBudgetRunsOut) {
  FakeCluster k;
  auto r = run(k);  // the pod stays Pending
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "startup not confirmed within 600s for " + kPod + ": the pod is Pending");
  // The budget is checked at the top of each turn, so a deploy can overrun it by one poll at the
  // most; the upper bound below leaves room for that.
  EXPECT_GE(k.now, std::chrono::seconds(600));
  EXPECT_LE(k.now, std::chrono::seconds(602));
}

// A wait past a few seconds says what it waits for, and again every half
// minute of the deploy's budget; a short one says nothing.
TEST(Reconciler, TellsWhatALongWaitWaitsFor) {
  const auto at = [](const std::string& what, int s) {
    return "waiting for " + what + ": " + std::to_string(s) + "s so far, at most 600s";
  };
  {
    FakeCluster k;
    run_after_sleeps(k, 2, status_running());
    ASSERT_TRUE(run(k));
    // The deploy reports its wait at 0s and 2s and is done at 4s, too early for a first notice.
    EXPECT_EQ(k.warnings, std::vector<std::string>{});
  }
  {
    // Pulling its image for a minute.
    FakeCluster k;
    run_after_sleeps(k, 35, status_running());
    ASSERT_TRUE(run(k));
    const std::string what = "pod " + kPod + " to start";
    // The wait is reported every 2s from 0 to 68. The first notice comes at 6s and the next ones
    // 30s apart; the pod runs at 70s, before a fourth would be due at 96.
    EXPECT_EQ(k.warnings, (std::vector<std::string>{at(what, 6), at(what, 36), at(what, 66)}));
  }
  {
    // Another deploy's pod, still starting.
    FakeCluster k;
    k.before_create_pod = [](FakeCluster& c) {
      c.put_pod(build_pod(kId, reconcile_config(), "00000002", fingerprint_of(reconcile_config())));
    };
    run_after_sleeps(k, 20, status_running());
    ASSERT_TRUE(run(k));
    // The whole list is compared, so this also shows that removing the deploy's own Secret raised
    // no warning.
    EXPECT_EQ(k.warnings, (std::vector<std::string>{
                              at("pod " + kPod + " (created by another deploy of this agent) to start", 6),
                              at("pod " + kPod + " (created by another deploy of this agent) to start", 36)}));
  }
}

TEST(Reconciler, MissingSecretIsALagOrUnstartable) {
  {
    // The Secret exists: the pod is waited for.
    FakeCluster k;
    // The deploy has just created the Secret this pod refers to, so the lookup turns the state
    // into Pending. Without that lookup the pod would count as unable to start.
    k.status_on_create = [](const Json&) { return status_waiting("CreateContainerConfigError"); };
    run_after_sleeps(k, 2, status_running());
    EXPECT_TRUE(run(k));
  }
  {
    // Its Secret is gone: an earlier deploy's pod is replaced.
    FakeCluster k;
    seed_pod(k, reconcile_config(), "00000001", status_waiting("CreateContainerConfigError"));
    // The status is the same kind as above; only the absence of the Secret makes the pod
    // unstartable and gets it replaced.
    k.secrets.clear();
    run_after_sleeps(k, 1, status_running());
    auto r = run(k);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(k.count("delete_pod"), 1u);
  }
}

TEST(Reconciler, FailuresEndTheDeployWithTheirText) {
  struct Case {
    std::string op;
    std::string error;
    // A pod that waits for its Secret, so that the Secret is looked up.
    bool waits_for_secret = false;
  };
  // The texts are returned unchanged, without a prefix from the reconciler. The secret_exists case
  // needs a pod waiting for its Secret, because the lookup is not made for other states.
  const std::vector<Case> cases = {
      {"ensure_namespace", "could not check whether namespace agents exists: boom"},
      {"get_pod", "could not read pod x: boom"},
      {"create_secret", "could not create secret x: boom"},
      {"create_pod", "could not create pod x: boom"},
      {"secret_exists", "could not check whether secret x exists: boom", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    FakeCluster k;
    if (c.waits_for_secret) {
      k.status_on_create = [](const Json&) { return status_waiting("CreateContainerConfigError"); };
    }
    // A single entry fails only the first call. With no pods seeded the preflight pass reads no
    // pod and looks up no Secret, so the failure falls in the deploy's main path.
    k.fail[c.op] = {c.error};
    auto r = run(k);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The preflight pass only warns.
  FakeCluster k;
  k.fail["list_secrets"] = {"could not list secrets: boom"};
  run_after_sleeps(k, 1, status_running());
  EXPECT_TRUE(run(k));
  EXPECT_EQ(k.warnings, (std::vector<std::string>{"gc: preflight pass skipped: could not list secrets: boom"}));
}

TEST(Reconciler, PreflightCollectsWhatEarlierRunsLeft) {
  for (const bool clock_known : {true, false}) {
    SCOPED_TRACE(clock_known);
    FakeCluster k;
    seed_pod(k, reconcile_config(), "00000001", status_exited(0));
    k.put_secret(build_secret(kId, "agents", "0000dead", kEnv));  // an attempt killed before its pod
    // Makes both Secrets 1300s old, which is enough for the abandoned one to be collected. Without
    // a cluster time no age can be worked out.
    k.cluster_time = clock_known ? std::optional<std::int64_t>(1767225600 + 1300) : std::nullopt;
    k.fail["delete_secret"] = {};
    run_after_sleeps(k, 1, status_running());
    auto r = run(k);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(k.secrets.contains(kPod + "-00000001"));
    // The exited pod's Secret goes in both runs, but the abandoned one goes only when its age is
    // known, since it could belong to a deploy that is about to create its pod.
    EXPECT_EQ(k.secrets.contains(kPod + "-0000dead"), !clock_known);
    // The new attempt's Secret is always there; with an unknown clock the abandoned one remains
    // beside it.
    EXPECT_EQ(k.secrets.size(), clock_known ? 1u : 2u);
  }
}

}  // namespace
}  // namespace vorn::backend_kubernetes
