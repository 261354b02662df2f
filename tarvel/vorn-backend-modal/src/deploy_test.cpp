#include "tarvel/vorn-backend-modal/src/deploy.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/testing/deploy_cases.hpp"

namespace vorn::backend_modal::deploy {
namespace {

using K = SandboxState::Kind;
SandboxState state(K k, std::optional<int> code = std::nullopt) { return SandboxState{k, code}; }

// 2023-11-14T22:13:20Z, the wall-clock time at which each rig starts.
constexpr std::int64_t kUnixStart = 1700000000;
std::string made_at(std::int64_t seconds_after_start) {
  return platform::time::format_rfc3339(kUnixStart + seconds_after_start);
}
// Made an hour before the rig starts, a second apart in the order given.
int made_count = 0;
SidecarInstance inst(const char* id, const char* s) {
  return SidecarInstance{id, s, std::nullopt, made_at(-3600 + made_count++)};
}
SidecarInstance inst_made(const char* id, const char* s, std::int64_t seconds_after_start) {
  return SidecarInstance{id, s, std::nullopt, made_at(seconds_after_start)};
}

// Modal as the sidecar shows it: the agent's sandboxes with when they were
// made (a create adds one, running, made now; a terminate ends one, which is
// then no longer listed). Scripted answers come first where a case gives
// them.
class FakeOps : public ModalOps {
 public:
  explicit FakeOps(const platform::time::Clock& clock) : clock_(clock) {}
  std::vector<std::string> calls;
  std::vector<SidecarInstance> world;
  std::deque<vorn::Result<std::vector<SidecarInstance>, ConnectorError>> find_script;
  vorn::Result<std::string, ConnectorError> created = std::string("sb-new");
  // Answers to status calls, one per call, the last repeating: by sandbox,
  // else the default; a terminated sandbox has exited with 137.
  std::deque<vorn::Result<SandboxState, ConnectorError>> states{state(K::Running)};
  std::map<std::string, std::deque<vorn::Result<SandboxState, ConnectorError>>> states_of;
  std::map<std::string, ConnectorError> terminate_fails;
  std::set<std::string> terminated;
  // A list shows a sandbox only once it is this old; without when it was
  // made (an older sidecar) when timeless.
  std::chrono::seconds list_lag{0};
  bool timeless = false;
  // Each entry listed twice, as pages that overlap show it.
  bool twice = false;
  // Called at each call, before it answers: what racing deploys do meanwhile.
  std::function<void(const std::string& call)> meanwhile = [](const std::string&) {};
  CreateRequest request;
  std::function<long()> now_s;

  vorn::Result<std::vector<SidecarInstance>, ConnectorError> find(const std::string&) override {
    calls.push_back("find");
    meanwhile(calls.back());
    if (!find_script.empty()) {
      auto r = find_script.front();
      find_script.pop_front();
      return r;
    }
    std::vector<SidecarInstance> out;
    for (const auto& i : world) {
      const auto made = platform::time::parse_rfc3339(*i.created_at)->seconds;
      if (list_lag.count() > 0 && clock_.now_unix() - made < list_lag.count()) continue;
      out.push_back(i);
      if (timeless) out.back().created_at.reset();
      if (twice) out.push_back(out.back());
    }
    return out;
  }
  vorn::Result<std::string, ConnectorError> create(const CreateRequest& r) override {
    calls.push_back("create");
    meanwhile(calls.back());
    request = r;
    if (created) {
      world.push_back(SidecarInstance{*created, "running", std::nullopt, platform::time::format_rfc3339(clock_.now())});
    }
    return created;
  }
  vorn::Result<SandboxState, ConnectorError> status(const std::string& id) override {
    calls.push_back("status " + id + " at " + std::to_string(now_s()));
    meanwhile(calls.back());
    if (terminated.contains(id)) return state(K::Exited, 137);
    auto& answers = states_of.contains(id) ? states_of[id] : states;
    auto s = answers.front();
    if (answers.size() > 1) answers.pop_front();
    return s;
  }
  vorn::Result<void, ConnectorError> terminate(const std::string& id) override {
    calls.push_back("terminate " + id);
    meanwhile(calls.back());
    if (auto it = terminate_fails.find(id); it != terminate_fails.end()) return std::unexpected(it->second);
    terminated.insert(id);
    std::erase_if(world, [&](const SidecarInstance& i) { return i.id == id; });
    return {};
  }

 private:
  const platform::time::Clock& clock_;
};

struct Rig {
  platform::time::ManualClock clock{{kUnixStart, 0}};
  FakeOps ops{clock};
  const Clock::Steady::time_point t0 = clock.steady_now();
  config::ProviderConfig config;
  std::string key = "0123456789abcdef" + std::string(48, 'f');
  Rig() {
    config.image = "reg/harness@sha256:1";
    config.environment = "dev";
    ops.now_s = [this] {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - t0).count());
    };
  }
  std::vector<std::string> notices;
  vorn::Result<std::string, std::string> run() {
    sandbox_connector::DeployWatch watch(clock, kStartupBudget.count(),
                                         [this](const std::string& line) { notices.push_back(line); });
    return deploy(ops, key, config, {{"VORN_RELAY_URL", "wss://r"}}, watch);
  }
  const std::vector<std::string>& calls() const { return ops.calls; }
  std::string answer_check(const std::string& id) const {
    return "status " + id + " at " + std::to_string(ops.now_s());
  }
  // The sandboxes not ended, sorted.
  std::vector<std::string> live() const {
    std::vector<SidecarInstance> standing;
    std::ranges::copy_if(ops.world, std::back_inserter(standing), [](const auto& i) { return i.state != "exited"; });
    return sandbox_connector::testing::sorted_ids(standing);
  }
};

// A wait past a few seconds says what it waits for, and again every half
// minute; a short one says nothing.
TEST(ModalDeploy, TellsWhatALongWaitWaitsFor) {
  Rig quick;
  quick.ops.states = {state(K::Provisioning), state(K::Running)};
  ASSERT_TRUE(quick.run());
  EXPECT_EQ(quick.notices, std::vector<std::string>{});
  Rig slow;
  slow.ops.states = {state(K::Provisioning)};
  EXPECT_FALSE(slow.run());
  ASSERT_EQ(slow.notices.size(), 19u);
  EXPECT_EQ(slow.notices[0], "waiting for sandbox sb-new to reach Running: 6s so far, at most 600s");
  EXPECT_EQ(slow.notices[1], "waiting for sandbox sb-new to reach Running: 36s so far, at most 600s");
  EXPECT_EQ(slow.notices.back(), "waiting for sandbox sb-new to reach Running: 546s so far, at most 600s");
}

TEST(ModalDeploy, CreatesWithTheTagsAndWaitsForRunning) {
  Rig rig;
  rig.ops.states = {state(K::Unknown), state(K::Provisioning), state(K::Running)};
  ASSERT_EQ(rig.run().value_or(""), "sb-new");
  EXPECT_EQ(rig.ops.calls, (std::vector<std::string>{"find", "create", "status sb-new at 0", "status sb-new at 2",
                                                     "status sb-new at 4", "find", "status sb-new at 4"}))
      << "listed again once it runs; a poll has passed since the create; asked about by id";
  const CreateRequest& r = rig.ops.request;
  EXPECT_EQ(r.name, "vorn-agent-0123456789ab");
  EXPECT_EQ(r.image, "reg/harness@sha256:1");
  EXPECT_EQ(r.app, "vorn-agents");
  EXPECT_EQ(r.environment, "dev");
  EXPECT_EQ(r.cpu_milli, 1000u);
  EXPECT_EQ(r.timeout_secs, 86400u);
  EXPECT_EQ(r.env, (Env{{"VORN_RELAY_URL", "wss://r"}}));
  EXPECT_EQ(r.tags, (std::map<std::string, std::string>{{"vorn.agent-pubkey", rig.key},
                                                        {"vorn.managed-by", "vorn-backend-modal"}}));
  EXPECT_EQ(sandbox_name("abc"), "vorn-agent-abc");
}

// A list that answered past the deploy's own deadline leads to no create.
TEST(ModalDeploy, NoCreateAfterTheDeadline) {
  Rig rig;
  rig.ops.meanwhile = [&rig](const std::string& call) {
    if (call == "find") rig.clock.sleep(std::chrono::seconds(571));
  };
  auto id = rig.run();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "no sandbox of this agent runs, and the 600s budget left no time to create one");
  EXPECT_EQ(rig.ops.calls, (std::vector<std::string>{"find"}));
}

// A lone deploy answers on its first two lists after the create, whether
// or not the list says when its sandbox was made: alone, it needs no rank.
TEST(ModalDeploy, ALoneDeployAnswersWithOrWithoutTheTimeMade) {
  for (const bool timeless : {false, true}) {
    SCOPED_TRACE(timeless ? "without created_at" : "with created_at");
    Rig rig;
    rig.ops.timeless = timeless;
    ASSERT_EQ(rig.run().value_or(""), "sb-new");
    EXPECT_EQ(rig.ops.calls,
              (std::vector<std::string>{"find", "create", "status sb-new at 0", "find", "find", "status sb-new at 2"}));
    Rig booting;
    booting.ops.timeless = timeless;
    booting.ops.states = {state(K::Provisioning), state(K::Running)};
    ASSERT_EQ(booting.run().value_or(""), "sb-new");
    EXPECT_EQ(booting.ops.calls, (std::vector<std::string>{"find", "create", "status sb-new at 0", "status sb-new at 2",
                                                           "find", "status sb-new at 2"}));
  }
  // Two of them without a time: waited on for the settling time (the time
  // may come), then ranked by id.
  Rig two;
  two.ops.timeless = true;
  two.ops.world = {inst("sb-2", "running"), inst("sb-1", "running")};
  ASSERT_EQ(two.run().value_or(""), "sb-1");
  EXPECT_EQ(two.ops.calls, (std::vector<std::string>{"find", "find", "find", "status sb-1 at 4", "find", "find",
                                                     "terminate sb-2", "find", "status sb-1 at 4"}));
}

// A list that shows one sandbox twice shows one sandbox: a lone deploy
// answers as it does from a list that shows it once, and of found ones only
// a duplicate of another id is terminated. Where two entries of one differ,
// the exit one saw holds.
TEST(ModalDeploy, AnEntryListedTwiceIsOneSandbox) {
  for (const bool timeless : {false, true}) {
    SCOPED_TRACE(timeless ? "without created_at" : "with created_at");
    Rig rig;
    rig.ops.twice = true;
    rig.ops.timeless = timeless;
    ASSERT_EQ(rig.run().value_or(""), "sb-new");
    EXPECT_EQ(rig.ops.calls,
              (std::vector<std::string>{"find", "create", "status sb-new at 0", "find", "find", "status sb-new at 2"}));
  }
  Rig found;
  found.ops.twice = true;
  found.ops.world = {inst("sb-1", "running"), inst("sb-2", "running")};
  ASSERT_EQ(found.run().value_or(""), "sb-1");
  EXPECT_EQ(found.ops.calls, (std::vector<std::string>{"find", "status sb-1 at 0", "find", "find", "terminate sb-2",
                                                       "find", found.answer_check("sb-1")}));

  Rig ended;
  SidecarInstance exited = inst("sb-x", "exited");
  exited.exit_code = 1;
  SidecarInstance seen_running = exited;
  seen_running.state = "running";
  seen_running.exit_code.reset();
  ended.ops.find_script = {std::vector<SidecarInstance>{seen_running, exited}};
  ended.ops.states_of["sb-x"] = {state(K::Exited, 1)};
  ASSERT_EQ(ended.run().value_or(""), "sb-new");
  EXPECT_EQ(ended.ops.calls[1], "terminate sb-x") << "cleared as exited, not awaited";
}

// What a deploy finds, made long before it: the first by when it was made
// is kept whatever order the list gives, the later live ones terminated
// once it runs.
TEST(ModalDeploy, ConvergesOnWhatItFinds) {
  struct Case {
    std::string name;
    std::vector<SidecarInstance> found;
    std::vector<std::string> calls;
    std::string result;  // an id, or the error
  };
  const std::string undecodable =
      "sandbox sb-u for this agent is in an undecodable state; refusing to converge past it \u2014 inspect it with "
      "the Modal CLI";
  const std::vector<Case> cases = {
      // The answer rests on a list read after the wait and the terminates.
      {"one running", {inst("sb-1", "running")}, {"find", "status sb-1 at 0", "find"}, "sb-1"},
      {"two live: the first made kept, the other terminated once it runs",
       {inst("sb-1", "provisioning"), inst("sb-2", "running")},
       {"find", "status sb-1 at 0", "find", "find", "terminate sb-2", "find"},
       "sb-1"},
      {"listed in an order of its own: the first made is kept",
       {inst_made("sb-c", "running", -100), inst_made("sb-a", "running", -300), inst_made("sb-b", "running", -200)},
       {"find", "status sb-a at 0", "find", "find", "terminate sb-b", "terminate sb-c", "find"},
       "sb-a"},
      {"an exited one before a live one stays",
       {inst("sb-x", "exited"), inst("sb-1", "running"), inst("sb-y", "exited"), inst("sb-2", "running")},
       {"find", "status sb-1 at 0", "find", "find", "terminate sb-2", "find"},
       "sb-1"},
      {"an exited one alone is cleared and replaced",
       {inst("sb-x", "exited"), inst("sb-y", "exited")},
       {"find", "terminate sb-x", "terminate sb-y", "create", "status sb-new at 0", "find", "find"},
       "sb-new"},
      {"an unknown one after the kept one is left alone",
       {inst("sb-1", "running"), inst("sb-u", "unknown")},
       {"find", "status sb-1 at 0", "find"},
       "sb-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ops.world = c.found;
    auto r = rig.run();
    EXPECT_EQ(r ? *r : r.error(), c.result);
    EXPECT_EQ(rig.ops.calls, sandbox_connector::testing::with_answer_check(rig, r, c.calls));
  }
}

// A first-ranked sandbox whose state the service could not tell is asked
// about again: once it reads, the deploy converges on it; one that never
// reads stops the deploy at its deadline, not at the first list.
TEST(ModalDeploy, AnUnreadableStateIsAskedAgainUntilTheDeadline) {
  const std::string undecodable =
      "sandbox sb-u for this agent is in an undecodable state; refusing to converge past it \u2014 inspect it with "
      "the Modal CLI";
  for (const bool beside_live : {false, true}) {
    SCOPED_TRACE(beside_live ? "before a live one" : "nothing live");
    Rig never;
    never.ops.world = {inst("sb-u", "unknown")};
    if (beside_live) never.ops.world.push_back(inst("sb-1", "running"));
    auto r = never.run();
    EXPECT_EQ(r ? *r : r.error(), undecodable);
    EXPECT_GT(never.ops.calls.size(), 2u);
    EXPECT_TRUE(std::ranges::all_of(never.ops.calls, [](const std::string& c) { return c == "find"; }));

    Rig reads;
    reads.ops.world = never.ops.world;
    int finds = 0;
    reads.ops.meanwhile = [&](const std::string& call) {
      if (call == "find" && ++finds == 2) reads.ops.world[0].state = "running";
    };
    EXPECT_EQ(reads.run().value_or(""), "sb-u");
  }
}

TEST(ModalDeploy, FailuresAndTheirTexts) {
  auto sub = [](const char* t) { return ConnectorError::substrate(t); };
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"find fails", [&](Rig& r) { r.ops.find_script = {std::unexpected(sub("sidecar exited with exit status: 2"))}; },
       "could not list existing sandboxes: substrate error: sidecar exited with exit status: 2"},
      {"a duplicate cannot be terminated",
       [&](Rig& r) {
         r.ops.world = {inst("sb-1", "running"), inst("sb-2", "running"), inst("sb-3", "running")};
         r.ops.terminate_fails.emplace("sb-2", sub("could not terminate sandbox sb-2: denied"));
       },
       "could not clear duplicate sandbox sb-2: substrate error: could not terminate sandbox sb-2: denied"},
      {"a duplicate another deploy ended first: done, the rest cleared",
       [&](Rig& r) {
         r.ops.world = {inst("sb-1", "running"), inst("sb-2", "running"), inst("sb-3", "running")};
         r.ops.terminate_fails.emplace("sb-2", sub("could not load sandbox sb-2: not_found: sandbox sb-2 not found"));
         r.ops.meanwhile = [&r](const std::string& call) {
           if (call == "terminate sb-2") std::erase_if(r.ops.world, [](const auto& i) { return i.id == "sb-2"; });
         };
       },
       "sb-1"},
      {"an exited one cannot be cleared",
       [&](Rig& r) {
         r.ops.world = {inst("sb-x", "exited")};
         r.ops.terminate_fails.emplace("sb-x", sub("no"));
       },
       "could not clear exited sandbox sb-x: substrate error: no"},
      {"an exited one the service forgot before it was cleared: a new one",
       [&](Rig& r) {
         r.ops.world = {inst("sb-x", "exited")};
         r.ops.terminate_fails.emplace("sb-x", sub("could not load sandbox sb-x: sandboxes/get: 404 Not Found"));
         r.ops.states_of["sb-x"] = {SandboxState{K::Gone, std::nullopt}};
       },
       "sb-new"},
      // The read after the failed terminate proves nothing when it fails:
      // the clearing is tried again, and only the deadline ends it.
      {"an exited one the service forgot, the state read after failing once: a new one",
       [&](Rig& r) {
         r.ops.world = {inst("sb-x", "exited")};
         r.ops.terminate_fails.emplace("sb-x", sub("could not load sandbox sb-x: sandboxes/get: 404 Not Found"));
         r.ops.states_of["sb-x"] = {std::unexpected(sub("could not load sandbox sb-x: sandboxes/get: 504")),
                                    SandboxState{K::Gone, std::nullopt}};
       },
       "sb-new"},
      {"an exited one whose state never reads after a failed terminate",
       [&](Rig& r) {
         r.ops.world = {inst("sb-x", "exited")};
         r.ops.terminate_fails.emplace("sb-x", sub("could not load sandbox sb-x: sandboxes/get: 404 Not Found"));
         r.ops.states_of["sb-x"] = {std::unexpected(sub("could not load sandbox sb-x: sandboxes/get: 504"))};
       },
       "could not clear exited sandbox sb-x: substrate error: could not load sandbox sb-x: sandboxes/get: 404 Not "
       "Found; reading its state then failed: substrate error: could not load sandbox sb-x: sandboxes/get: 504"},
      {"create fails", [&](Rig& r) { r.ops.created = std::unexpected(sub("sidecar create returned no id")); },
       "could not create the sandbox: substrate error: sidecar create returned no id"},
      {"status fails", [&](Rig& r) { r.ops.states = {std::unexpected(sub("could not poll sandbox sb-new: x"))}; },
       "could not read sandbox sb-new status: substrate error: could not poll sandbox sb-new: x"},
      {"exits with a code", [&](Rig& r) { r.ops.states = {state(K::Exited, 1)}; },
       "sandbox sb-new exited during startup (exit code Some(1)); not recreating in this call \u2014 check the harness "
       "image reg/harness@sha256:1 and its logs in Modal"},
      {"exits without a code", [&](Rig& r) { r.ops.states = {state(K::Exited)}; },
       "sandbox sb-new exited during startup (exit code None); not recreating in this call \u2014 check the harness "
       "image reg/harness@sha256:1 and its logs in Modal"},
      {"a found one exits while awaited",
       [&](Rig& r) {
         r.ops.world = {inst("sb-1", "running")};
         r.ops.states = {state(K::Exited, 2)};
       },
       "sandbox sb-1 exited during startup (exit code Some(2)); not recreating in this call \u2014 check the harness "
       "image reg/harness@sha256:1 and its logs in Modal"},
      {"never running", [&](Rig& r) { r.ops.states = {state(K::Provisioning)}; },
       "sandbox sb-new did not reach Running within 600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    auto r = rig.run();
    EXPECT_EQ(r ? *r : r.error(), c.error);
  }
  {
    // A sandbox whose state cannot be read while a list shows it live is
    // left: a racing deploy may have answered with it.
    Rig rig;
    rig.ops.states = {std::unexpected(sub("x"))};
    EXPECT_EQ(rig.run().error(), "could not read sandbox sb-new status: substrate error: x");
    EXPECT_EQ(rig.ops.calls,
              (std::vector<std::string>{"find", "create", "status sb-new at 0", "find", "find", "find", "find"}))
        << "read on until the list has stood: it may be outranked";
    EXPECT_EQ(rig.live(), std::vector<std::string>{"sb-new"});
  }
  {
    // A failure after a list showed a better-ranked one: own is a proven
    // duplicate, and terminated.
    Rig rig;
    rig.ops.meanwhile = [&rig](const std::string& call) {
      if (call == "create") rig.ops.world.push_back(inst_made("sb-racer", "running", -1));
    };
    rig.ops.find_script = {
        std::vector<SidecarInstance>{},
        std::vector<SidecarInstance>{inst_made("sb-new", "running", 0), inst_made("sb-racer", "running", -1)},
        std::unexpected(sub("z"))};
    EXPECT_EQ(rig.run().error(), "could not list existing sandboxes: substrate error: z");
    EXPECT_EQ(rig.ops.calls, (std::vector<std::string>{"find", "create", "status sb-new at 0", "find",
                                                       "status sb-racer at 0", "find", "find", "terminate sb-new"}))
        << "the better one is asked about once more before own is terminated";
  }
  // The budget: polls 2 s apart, the last one at 570 s (the rest is the
  // clean-up's, which reads the list once), then the refusal.
  Rig slow;
  slow.ops.states = {state(K::Unknown)};
  EXPECT_FALSE(slow.run().has_value());
  EXPECT_EQ(slow.ops.calls[slow.ops.calls.size() - 2], "status sb-new at 570");
  EXPECT_EQ(slow.ops.calls.back(), "find");
  EXPECT_EQ(slow.ops.calls.size(), 2u + 286u + 1u);
  // Running at the last poll still counts: made so long before, the
  // sandbox is past any race, and the list that shows it is final.
  Rig last;
  last.ops.states.clear();
  for (int i = 0; i < 285; ++i) last.ops.states.push_back(state(K::Provisioning));
  last.ops.states.push_back(state(K::Running));
  EXPECT_EQ(last.run().value_or(""), "sb-new");
  EXPECT_EQ(last.ops.calls.back(), "status sb-new at 570") << "asked about by id after the last list";
  EXPECT_EQ(last.ops.calls[last.ops.calls.size() - 2], "find");
}

// Deploys that race each create a sandbox; once its own runs, each lists
// again and all keep the first made. The one whose sandbox lost terminates
// it and answers with the kept one once that one runs; one whose create
// failed (the name was taken), whose sandbox a racing deploy terminated
// (exit 137, or one the service no longer knows), follows the one that
// deploy kept; a status that merely fails proves nothing. The budget is one
// for the whole deploy.
// A name that stays taken while no list ever shows its holder: the create
// is made again, a call's time apart at most once the waits have grown, to
// the deadline; then the refusal is the answer, within the budget.
TEST(ModalDeploy, ANameThatStaysTakenIsTriedToTheDeadline) {
  Rig rig;
  rig.ops.created = std::unexpected(ConnectorError::substrate("already_exists: a running sandbox named x exists"));
  std::vector<long> creates;
  rig.ops.meanwhile = [&](const std::string& call) {
    if (call == "create") creates.push_back(rig.ops.now_s());
  };
  EXPECT_EQ(rig.run().error(),
            "could not create the sandbox: substrate error: already_exists: a running sandbox named "
            "x exists");
  ASSERT_GE(creates.size(), 5U);
  EXPECT_EQ(creates.front(), 0);
  for (std::size_t i = 1; i < creates.size(); ++i) {
    SCOPED_TRACE(i);
    const long gap = creates[i] - creates[i - 1];
    EXPECT_LE(gap, 32);
    if (i > 1) EXPECT_GE(gap, std::min<long>(creates[i - 1] - creates[i - 2], 30));
  }
  EXPECT_GE(creates.back(), 540) << "tried until the deadline, not given up on early";
  EXPECT_LE(rig.ops.now_s(), static_cast<long>(kStartupBudget.count()));
  EXPECT_EQ(rig.live(), std::vector<std::string>{});
}

// A read by id that lags behind the create far longer than a call's time
// (30 s here): while every list shows it, the deploy's new sandbox is its
// own, followed until its status catches up, and never made again.
TEST(ModalDeploy, ItsOwnListedOutlastsALongNotFoundById) {
  Rig r;
  r.ops.states_of["sb-new"] = std::deque<vorn::Result<SandboxState, ConnectorError>>(30, state(K::Gone));
  r.ops.states_of["sb-new"].push_back(state(K::Running));
  r.ops.meanwhile = [&r, creates = 0](const std::string& call) mutable {
    if (call != "create" || ++creates == 1) return;
    r.ops.created =
        std::unexpected(ConnectorError::substrate("could not create the sandbox: already_exists: a running sandbox "
                                                  "named vorn-agent-0123456789ab already exists"));
  };
  auto result = r.run();
  EXPECT_EQ(result ? *result : result.error(), "sb-new");
  EXPECT_EQ(std::ranges::count(r.calls(), std::string("create")), 1);
  EXPECT_EQ(r.live(), std::vector<std::string>{"sb-new"});
  EXPECT_GE(r.ops.now_s(), 40) << "followed until its status caught up";
}

TEST(ModalDeploy, RacingDeploysConvergeOnTheEarliest) {
  auto sub = [](const char* t) { return ConnectorError::substrate(t); };
  // The name's holder, seen by no list, ends: the `n`th create goes through.
  const auto free_on_create = [](Rig& r, int n) {
    r.ops.meanwhile = [&r, n, creates = 0](const std::string& call) mutable {
      if (call == "create" && ++creates == n) r.ops.created = std::string("sb-new");
    };
  };
  // A racing deploy's sandbox, made a second before this one's own.
  const auto racer_first = [](Rig& r, const std::string& at) {
    r.ops.meanwhile = [&r, at, made = false](const std::string& call) mutable {
      if (call != at || made) return;
      r.ops.world.push_back(inst_made("sb-racer", "running", -1));
      made = true;
    };
  };
  const std::vector<sandbox_connector::testing::DeployCase<Rig>> cases = {
      {"an earlier one runs: its own is terminated",
       [&](Rig& r) { racer_first(r, "create"); },
       "sb-racer",
       {"find", "create", "status sb-new at 0", "find", "status sb-racer at 0", "find", "find", "find", "find",
        "terminate sb-new", "find"},
       {"sb-racer"}},
      {"the earlier one is not running yet: awaited, then its own is terminated",
       [&](Rig& r) {
         racer_first(r, "create");
         r.ops.states_of["sb-racer"] = {state(K::Provisioning), state(K::Running)};
       },
       "sb-racer",
       {"find", "create", "status sb-new at 0", "find", "status sb-racer at 0", "status sb-racer at 2", "find", "find",
        "find", "terminate sb-new", "find"},
       {"sb-racer"}},
      {"a later one: its own is kept and the later one terminated",
       [](Rig& r) {
         r.ops.meanwhile = [&r](const std::string& call) {
           if (call == "status sb-new at 0") r.ops.world.push_back(inst_made("sb-late", "running", 1));
         };
       },
       "sb-new",
       {"find", "create", "status sb-new at 0", "find", "find", "find", "terminate sb-late", "find"},
       {"sb-new"}},
      {"the create fails, the name taken by a racing deploy's: that one is followed",
       [&](Rig& r) {
         racer_first(r, "create");
         r.ops.created =
             std::unexpected(sub("could not create the sandbox: already_exists: a running sandbox named "
                                 "vorn-agent-0123456789ab already exists"));
       },
       "sb-racer",
       {"find", "create", "find", "status sb-racer at 0", "find", "find", "find"},
       {"sb-racer"}},
      // The name is held by a sandbox a lagging list shows late: the
      // create is made again after a wait, refused again, and the holder
      // shows.
      {"the create fails, the name taken by a racing deploy's that a list lagging 8 s shows late: followed",
       [&](Rig& r) {
         racer_first(r, "create");
         r.ops.list_lag = std::chrono::seconds(8);
         r.ops.created =
             std::unexpected(sub("could not create the sandbox: already_exists: a running sandbox named "
                                 "vorn-agent-0123456789ab already exists"));
       },
       "sb-racer",
       {"find", "create", "find", "find", "find", "create", "find", "find", "find", "status sb-racer at 8", "find",
        "find", "find"},
       {"sb-racer"}},
      // The holder that refused the create was seen; once it is gone (ended
      // from outside: no list shows it for the settling time) nothing holds
      // the name, and a new one is made.
      {"the name's holder shows, then is killed from outside: a new one is made",
       [&](Rig& r) {
         r.ops.created =
             std::unexpected(sub("could not create the sandbox: already_exists: a running sandbox named "
                                 "vorn-agent-0123456789ab already exists"));
         r.ops.meanwhile = [&r, seen = false](const std::string& call) mutable {
           if (call == "create" && r.ops.world.empty() && !r.ops.created) {
             r.ops.world.push_back(inst_made("sb-racer", "running", -1));
           } else if (call == "status sb-racer at 0") {
             seen = true;
           } else if (call == "find" && seen) {
             std::erase_if(r.ops.world, [](const auto& i) { return i.id == "sb-racer"; });
             r.ops.terminated.insert("sb-racer");
             r.ops.created = std::string("sb-new");
             seen = false;
           }
         };
       },
       "sb-new",
       {"find", "create", "find", "status sb-racer at 0", "find", "find", "find", "create", "status sb-new at 4",
        "find", "find"},
       {"sb-new"}},
      // The sidecar asks each listed sandbox about its state by id: the
      // holder may show only as ended, never live in any list.
      {"the create fails, the name's holder never listed live and then listed ended (137): a new one is made",
       [&](Rig& r) {
         r.ops.created =
             std::unexpected(sub("could not create the sandbox: already_exists: a running sandbox named "
                                 "vorn-agent-0123456789ab already exists"));
         r.ops.meanwhile = [&r, finds = 0](const std::string& call) mutable {
           if (call != "find" || ++finds != 4) return;
           r.ops.world.push_back(SidecarInstance{"sb-holder", "exited", 137, made_at(-1)});
           r.ops.created = std::string("sb-new");
         };
       },
       "sb-new",
       {"find", "create", "find", "find", "find", "terminate sb-holder", "create", "status sb-new at 4", "find",
        "find"},
       {"sb-new"}},
      // One this deploy cleared before its create, which a lagging list
      // still shows, is not taken for the holder.
      {"the create fails, the name taken, and a lagging list still shows the one cleared before it: made again",
       [&](Rig& r) {
         const std::vector<SidecarInstance> old{SidecarInstance{"sb-old", "exited", 0, made_at(-60)}};
         r.ops.find_script = {old, old, old};
         r.ops.created = std::unexpected(sub("already_exists: a running sandbox named x already exists"));
         free_on_create(r, 2);
       },
       "sb-new",
       {"find", "terminate sb-old", "create", "find", "find", "find", "create", "status sb-new at 4", "find", "find"},
       {"sb-new"}},
      // Its holder ended from outside before any list showed it, and the
      // service forgot it: the name is free again.
      {"the name is taken, nothing shows, and the name frees: made again, the waits growing",
       [&](Rig& r) {
         r.ops.created = std::unexpected(sub("already_exists: a running sandbox named x already exists"));
         free_on_create(r, 3);
       },
       "sb-new",
       {"find", "create", "find", "find", "find", "create", "find", "find", "find", "find", "find", "create",
        "status sb-new at 12", "find", "find"},
       {"sb-new"}},
      // Not a name taken: a racer's sandbox is waited for as long as a list
      // takes to stand, not a call's time.
      {"the create fails otherwise, and nothing shows: the create's failure once the list has stood",
       [&](Rig& r) { r.ops.created = std::unexpected(sub("quota exceeded")); },
       "could not create the sandbox: substrate error: quota exceeded",
       {"find", "create", "find", "find", "find"},
       {}},
      // One status read failing while a lagging list does not show own yet
      // is no proof that it is gone: own is kept, not dropped for a create
      // that then finds its own name taken.
      {"a list lagging 3 s and a status read that fails once: its own is kept",
       [&](Rig& r) {
         r.ops.list_lag = std::chrono::seconds(3);
         r.ops.states_of["sb-new"] = {state(K::Running), std::unexpected(sub("could not poll sandbox sb-new: 500")),
                                      state(K::Running)};
         r.ops.meanwhile = [&r, sub](const std::string& call) {
           if (call == "create" && !r.ops.world.empty()) {
             r.ops.created =
                 std::unexpected(sub("could not create the sandbox: already_exists: a running sandbox "
                                     "named vorn-agent-0123456789ab already exists (sb-new)"));
           }
         };
       },
       "sb-new",
       {"find", "create", "status sb-new at 0", "find", "status sb-new at 0", "find", "status sb-new at 2", "find",
        "find", "find"},
       {"sb-new"}},
      {"terminated by the winner while awaited: follows the winner",
       [](Rig& r) {
         r.ops.states_of["sb-new"] = {state(K::Provisioning)};
         r.ops.meanwhile = [&r](const std::string& call) {
           if (call != "status sb-new at 2") return;
           r.ops.world.push_back(inst_made("sb-racer", "running", -1));
           (void)r.ops.terminate("sb-new");
         };
       },
       "sb-racer",
       {"find", "create", "status sb-new at 0", "status sb-new at 2", "terminate sb-new", "find",
        "status sb-racer at 2", "find", "find", "find"},
       {"sb-racer"}},
      {"the service no longer knows it once a racer terminated it: no list shows it, the winner is followed",
       [&](Rig& r) {
         r.ops.states_of["sb-new"] = {state(K::Provisioning), state(K::Gone)};
         r.ops.meanwhile = [&r](const std::string& call) {
           if (call != "status sb-new at 2") return;
           r.ops.world = {inst_made("sb-racer", "running", -1)};
         };
       },
       "sb-racer",
       {"find", "create", "status sb-new at 0", "status sb-new at 2", "find", "status sb-racer at 2", "find", "find",
        "find"},
       {"sb-racer"}},
      {"terminated once it ran, before the list: the kept one is followed",
       [](Rig& r) {
         r.ops.meanwhile = [&r](const std::string& call) {
           if (call != "find" || r.ops.world.empty()) return;
           r.ops.world = {inst_made("sb-racer", "running", -1)};
           r.ops.terminated.insert("sb-new");
         };
       },
       "sb-racer",
       {"find", "create", "status sb-new at 0", "find", "status sb-new at 0", "status sb-racer at 0", "find", "find",
        "find"},
       {"sb-racer"}},
      // Nothing explains the exit as the image's: a new sandbox is made.
      {"terminated from outside, and nothing else shows while the list settles: made anew",
       [](Rig& r) {
         r.ops.meanwhile = [&r](const std::string& call) {
           if (call != "status sb-new at 0") return;
           (void)r.ops.terminate("sb-new");
           r.ops.created = std::string("sb-next");
         };
       },
       "sb-next",
       {"find", "create", "status sb-new at 0", "terminate sb-new", "find", "find", "find", "create",
        "status sb-next at 4", "find", "find"},
       {"sb-next"}},
      // A list that lags behind the end still shows it: the answer's own
      // check by id tells.
      {"terminated from outside after its last list, which still shows it: made anew",
       [](Rig& r) {
         const std::vector<SidecarInstance> shown{inst_made("sb-new", "running", 0)};
         r.ops.find_script = {std::vector<SidecarInstance>{}, shown, shown};
         int finds = 0;
         r.ops.meanwhile = [&r, finds](const std::string& call) mutable {
           if (call != "find" || ++finds != 3) return;
           (void)r.ops.terminate("sb-new");
           r.ops.created = std::string("sb-next");
         };
       },
       "sb-next",
       {"find", "create", "status sb-new at 0", "find", "find", "terminate sb-new", "status sb-new at 2", "find",
        "find", "create", "status sb-next at 6", "find", "find"},
       {"sb-next"}},
      // Ended from outside after a list showed it running, while every read
      // by id still says running (a store that lags): the lists that leave
      // it out outweigh them, and no reply names it.
      {"ended from outside, read by id as running still: the lists that leave it out win",
       [](Rig& r) {
         r.ops.meanwhile = [&r, finds = 0](const std::string& call) mutable {
           if (call != "find" || ++finds != 3) return;
           std::erase_if(r.ops.world, [](const auto& i) { return i.id == "sb-new"; });
           r.ops.created = std::string("sb-next");
         };
       },
       "sb-next",
       {"find", "create", "status sb-new at 0", "find", "find", "status sb-new at 2", "find", "status sb-new at 4",
        "find", "status sb-new at 6", "find", "find", "create", "status sb-next at 10", "find", "find"},
       {"sb-next"}},
      // A read by id that lags behind the create does not find it at first,
      // while every list shows it: it is its own, asked about again and
      // taken, and no create is refused for the name it holds.
      {"its own new one not found by id at first, listed running: taken",
       [&](Rig& r) {
         r.ops.states_of["sb-new"] = {state(K::Gone), state(K::Gone), state(K::Running)};
         r.ops.meanwhile = [&r, sub, creates = 0](const std::string& call) mutable {
           if (call != "create" || ++creates == 1) return;
           r.ops.created =
               std::unexpected(sub("could not create the sandbox: already_exists: a running sandbox "
                                   "named vorn-agent-0123456789ab already exists"));
         };
       },
       "sb-new",
       {"find", "create", "status sb-new at 0", "find", "find", "status sb-new at 2", "find"},
       {"sb-new"}},
      {"ended after it ran: made anew",
       [](Rig& r) {
         r.ops.meanwhile = [&r](const std::string& call) {
           if (call != "status sb-new at 0") return;
           r.ops.world.front().state = "exited";
           r.ops.world.front().exit_code = 0;
           r.ops.created = std::string("sb-next");
         };
       },
       "sb-next",
       {"find", "create", "status sb-new at 0", "find", "find", "find", "create", "status sb-next at 4", "find",
        "find"},
       {"sb-next"}},
      {"terminated each time it is made: made anew until the deadline, then said",
       [](Rig& r) {
         r.ops.meanwhile = [&r](const std::string& call) {
           if (call.starts_with("status sb-new")) (void)r.ops.terminate("sb-new");
           if (call == "create") r.ops.terminated.erase("sb-new");
         };
       },
       "sandbox sb-new was ended from outside (exit code Some(137)) while this deploy brought it up, and no other "
       "sandbox of this agent is live; deploy again",
       {},
       {}},
      {"the earlier one exits while awaited: its own is kept",
       [&](Rig& r) {
         racer_first(r, "create");
         r.ops.states_of["sb-racer"] = {state(K::Provisioning), state(K::Exited, 1)};
       },
       "sb-new",
       {"find", "create", "status sb-new at 0", "find", "status sb-racer at 0", "status sb-racer at 2", "find"},
       {"sb-new", "sb-racer"}},
      {"a find that lags 3 s: its own is read again until it shows, its status saying it runs",
       [](Rig& r) { r.ops.list_lag = std::chrono::seconds(3); },
       "sb-new",
       {"find", "create", "status sb-new at 0", "find", "status sb-new at 0", "find", "status sb-new at 2", "find",
        "find", "find"},
       {"sb-new"}},
      {"the earlier one never runs: one budget for both waits; its own, which ran, is left",
       [&](Rig& r) {
         racer_first(r, "create");
         r.ops.states_of["sb-new"] = {state(K::Provisioning), state(K::Provisioning), state(K::Running)};
         r.ops.states_of["sb-racer"] = {state(K::Provisioning)};
       },
       "sandbox sb-racer did not reach Running within 600s",
       {},
       {"sb-new", "sb-racer"}},
  };
  // A case without calls ran out of its budget: only how it ended is checked.
  sandbox_connector::testing::run_deploy_cases<Rig>(cases, [](const Rig& rig, const auto& c, const auto& calls) {
    if (!c.calls.empty()) {
      EXPECT_EQ(rig.calls(), calls);
      return;
    }
    if (c.result.starts_with("sandbox sb-new was ended")) {
      EXPECT_EQ(std::ranges::count(rig.calls(), std::string("create")), 143) << "every 4 s until 570 s";
      return;
    }
    EXPECT_EQ(std::ranges::count(rig.calls(), std::string("terminate sb-new")), 0);
    EXPECT_GE(std::ranges::count(rig.calls(), std::string("status sb-racer at 570")), 1)
        << "one deadline from the start";
  });
}

}  // namespace
}  // namespace vorn::backend_modal::deploy
