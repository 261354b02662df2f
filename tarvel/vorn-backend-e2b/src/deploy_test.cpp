#include "tarvel/vorn-backend-e2b/src/deploy.hpp"

#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "platform/result/result.hpp"

namespace vorn::backend_e2b::deploy {
namespace {

// Planes that note every call in one journal and answer from a script.
struct Journal {
  std::vector<std::string> calls;
};

class FakeControl : public ControlPlane {
 public:
  explicit FakeControl(Journal& j) : j_(j) {}
  vorn::Result<std::vector<E2bSandbox>, ConnectorError> find_result = std::vector<E2bSandbox>{};
  vorn::Result<E2bSandbox, CreateFailure> create_result = E2bSandbox{"sb-new", "tok", std::nullopt};
  // One answer per read; the last repeats.
  std::deque<vorn::Result<std::optional<E2bSandbox>, ConnectorError>> get_results{
      std::optional<E2bSandbox>(E2bSandbox{"sb-old", "tok-old", std::nullopt})};
  std::map<std::string, ConnectorError> kill_fails;
  std::set<std::string> kill_gone;
  CreateRequest created;

  vorn::Result<std::vector<E2bSandbox>, ConnectorError> find(const std::string& key) override {
    j_.calls.push_back("find " + key.substr(0, 4));
    return find_result;
  }
  vorn::Result<E2bSandbox, CreateFailure> create(const CreateRequest& r) override {
    j_.calls.push_back("create");
    created = r;
    return create_result;
  }
  vorn::Result<KillOutcome, ConnectorError> kill(const std::string& id) override {
    j_.calls.push_back("kill " + id);
    if (auto it = kill_fails.find(id); it != kill_fails.end()) return std::unexpected(it->second);
    return kill_gone.contains(id) ? KillOutcome::Gone : KillOutcome::Killed;
  }
  vorn::Result<std::optional<E2bSandbox>, ConnectorError> get(const std::string& id) override {
    j_.calls.push_back("get " + id);
    auto r = get_results.front();
    if (get_results.size() > 1) get_results.pop_front();
    return r;
  }

 private:
  Journal& j_;
};

class FakeData : public DataPlane {
 public:
  explicit FakeData(Journal& j) : j_(j) {}
  vorn::Result<void, ConnectorError> start_result;
  // One answer per running check; the last repeats.
  std::deque<vorn::Result<bool, ConnectorError>> running{true};
  std::vector<std::string> started_args;
  Env started_env;

  vorn::Result<void, ConnectorError> start_harness(const std::string& id, const std::string& token,
                                                   const std::string& cmd, const std::vector<std::string>& args,
                                                   const Env& env) override {
    j_.calls.push_back("start " + id + " " + token + " " + cmd);
    started_args = args;
    started_env = env;
    return start_result;
  }
  vorn::Result<bool, ConnectorError> harness_running(const std::string& id, const std::string& token,
                                                     const std::string& cmd) override {
    j_.calls.push_back("running? " + id + " " + token + " " + cmd + " at " + std::to_string(now_s()));
    auto r = running.front();
    if (running.size() > 1) running.pop_front();
    return r;
  }
  std::function<long()> now_s;

 private:
  Journal& j_;
};

// 2023-11-14T22:13:20Z, the wall-clock time at which each rig starts.
constexpr std::int64_t kUnixStart = 1700000000;

struct Rig {
  Journal j;
  FakeControl control{j};
  FakeData data{j};
  platform::time::ManualClock clock{{kUnixStart, 0}};
  const Clock::Steady::time_point t0 = clock.steady_now();
  config::ProviderConfig config;
  Env env{{"VORN_ACP_AGENT_ARGS", "--model,x"}, {"VORN_RELAY_URL", "wss://r"}};
  Harness harness{"vorn-acp", {}};
  Rig() {
    config.template_id = "tpl";
    data.now_s = [this] {
      return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - t0).count());
    };
  }
  std::vector<std::string> notices;
  vorn::Result<std::string, std::string> run() {
    return deploy(control, data, std::string(64, 'a'), config, env, harness, clock,
                  [this](const std::string& line) { notices.push_back(line); });
  }
};

// A wait past a few seconds says what it waits for, and again every half
// minute; a short one says nothing.
TEST(E2bDeploy, TellsWhatALongWaitWaitsFor) {
  const auto at = [](const char* id, int s, int bound) {
    return "waiting for the harness in sandbox " + std::string(id) + " to run: " + std::to_string(s) +
           "s so far, at most " + std::to_string(bound) + "s";
  };
  {
    Rig rig;
    rig.data.running = {false, false, true};
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.notices, std::vector<std::string>{});
  }
  {
    Rig rig;
    rig.data.running = std::deque<vorn::Result<bool, ConnectorError>>(36, false);
    rig.data.running.push_back(true);
    ASSERT_TRUE(rig.run());
    EXPECT_EQ(rig.notices,
              (std::vector<std::string>{at("sb-new", 6, 600), at("sb-new", 36, 600), at("sb-new", 66, 600)}));
  }
  {
    // A young sandbox whose harness never comes up is waited for to the
    // deadline, then its replacement is; the operator is told all along.
    Rig rig;
    rig.control.find_result = std::vector<E2bSandbox>{{"sb-old", std::nullopt, "2023-11-14T22:13:19Z"}};
    rig.data.running = {false};
    EXPECT_FALSE(rig.run());
    ASSERT_EQ(rig.notices.size(), 40u);
    EXPECT_EQ(rig.notices[0], at("sb-old", 6, 600));
    EXPECT_EQ(rig.notices[1], at("sb-old", 36, 600));
    EXPECT_EQ(rig.notices[19], at("sb-old", 576, 600));
    EXPECT_EQ(rig.notices[20], at("sb-new", 6, 600));
    EXPECT_EQ(rig.notices[39], at("sb-new", 576, 600));
  }
}

ConnectorError sub(const char* text) { return ConnectorError::substrate(text); }

// Started an hour before the rig's clock (old), 10 s before it (young for
// the default deadline) or 1 s before it.
const char* kOld = "2023-11-14T21:13:20Z";
const char* kYoung = "2023-11-14T22:13:10.5Z";
const char* kJustMade = "2023-11-14T22:13:19Z";

TEST(E2bDeploy, CreatesStartsAndWaitsForTheHarness) {
  Rig rig;
  rig.data.running = {false, false, true};
  auto id = rig.run();
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, "sb-new");
  EXPECT_EQ(rig.j.calls, (std::vector<std::string>{
                             "find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0",
                             "running? sb-new tok vorn-acp at 2", "running? sb-new tok vorn-acp at 4"}));
  EXPECT_EQ(rig.control.created.template_id, "tpl");
  EXPECT_EQ(rig.control.created.timeout, 3600u);
  EXPECT_EQ(rig.control.created.env_vars, rig.env);
  EXPECT_EQ(rig.control.created.metadata,
            (std::map<std::string, std::string>{{"vorn.agent-pubkey", std::string(64, 'a')},
                                                {"vorn.managed-by", "vorn-backend-e2b"}}));
  EXPECT_EQ(rig.data.started_env, rig.env) << "the harness process gets the harness environment";
  EXPECT_TRUE(rig.data.started_args.empty());
}

TEST(E2bDeploy, DuplicatesAreClearedLatestLast) {
  struct Case {
    std::string name;
    std::vector<E2bSandbox> found;
    std::vector<std::string> kills;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"one without start time comes first",
       {{"sb-1", std::nullopt, "2024-01-01T00:00:00Z"}, {"sb-2", std::nullopt, std::nullopt}},
       {"kill sb-1"},
       "sb-2"},
      {"C, A, B by start time",
       {{"C", std::nullopt, "2024-03"}, {"A", std::nullopt, "2024-01"}, {"B", std::nullopt, "2024-02"}},
       {"kill B", "kill C"},
       "A"},
      {"equal times keep the listed order",
       {{"X", std::nullopt, "2024-01"}, {"Y", std::nullopt, "2024-01"}},
       {"kill Y"},
       "X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.control.find_result = c.found;
    rig.control.get_results = {std::optional<E2bSandbox>(E2bSandbox{c.kept, "tok-old", std::nullopt})};
    auto id = rig.run();
    ASSERT_TRUE(id.has_value()) << id.error();
    EXPECT_EQ(*id, c.kept);
    std::vector<std::string> kills;
    for (const auto& call : rig.j.calls)
      if (call.rfind("kill", 0) == 0) kills.push_back(call);
    EXPECT_EQ(kills, c.kills);
  }

  Rig rig;
  rig.control.find_result = std::vector<E2bSandbox>{{"A", {}, "1"}, {"B", {}, "2"}, {"C", {}, "3"}};
  rig.control.kill_fails.emplace("B", sub("E2B kill returned 500 Internal Server Error: boom"));
  EXPECT_EQ(rig.run().error(),
            "could not clear duplicate sandbox B: substrate error: E2B kill returned 500 Internal Server Error: boom");
  EXPECT_EQ(rig.j.calls, (std::vector<std::string>{"find aaaa", "kill B"})) << "C is left as it is";

  // A duplicate another run killed first is gone, not a failure.
  Rig raced;
  raced.control.find_result = std::vector<E2bSandbox>{{"A", {}, "1"}, {"B", {}, "2"}, {"C", {}, "3"}};
  raced.control.get_results = {std::optional<E2bSandbox>(E2bSandbox{"A", "tok-a", std::nullopt})};
  raced.control.kill_gone = {"B"};
  EXPECT_EQ(raced.run().value_or(""), "A");
  EXPECT_EQ(raced.j.calls,
            (std::vector<std::string>{"find aaaa", "kill B", "kill C", "get A", "running? A tok-a vorn-acp at 0"}));
}

// A found sandbox is returned once its harness is seen running; a harness
// is never started in it. One that another deploy may still be bringing up
// (younger than the deadline) is waited for; one that cannot be used is
// killed and replaced by a sandbox of this deploy's own.
TEST(E2bDeploy, AFoundSandboxIsTakenWaitedForOrReplaced) {
  const auto found = [](const char* started) {
    std::optional<std::string> at;
    if (started) at = started;
    return std::vector<E2bSandbox>{{"sb-old", std::nullopt, at}};
  };
  struct Case {
    std::string name;
    const char* started;
    std::function<void(Rig&)> setup;
    std::string result;  // the id, or the error
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"its harness runs",
       kOld,
       [](Rig&) {},
       "sb-old",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0"}},
      {"young, its creator's harness comes up",
       kYoung,
       [](Rig& r) { r.data.running = {false, false, true}; },
       "sb-old",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "running? sb-old tok-old vorn-acp at 2",
        "running? sb-old tok-old vorn-acp at 4"}},
      {"no start time counts as young",
       nullptr,
       [](Rig& r) { r.data.running = {false, true}; },
       "sb-old",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "running? sb-old tok-old vorn-acp at 2"}},
      {"old, its harness is gone: replaced at once",
       kOld,
       [](Rig& r) { r.data.running = {false, true}; },
       "sb-new",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "kill sb-old", "create",
        "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0"}},
      {"young, but nothing comes up within the deadline",
       kJustMade,
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 3;
         r.data.running = {false, false, false, true};
       },
       "sb-new",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "running? sb-old tok-old vorn-acp at 2",
        "running? sb-old tok-old vorn-acp at 4", "kill sb-old", "create", "start sb-new tok vorn-acp",
        "running? sb-new tok vorn-acp at 4"}},
      {"older than a short deadline",
       kYoung,
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 3;
         r.data.running = {false, true};
       },
       "sb-new",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "kill sb-old", "create",
        "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0"}},
      {"no envd access token",
       kOld,
       [](Rig& r) { r.control.get_results = {std::optional<E2bSandbox>(E2bSandbox{"sb-old", " ", std::nullopt})}; },
       "sb-new",
       {"find aaaa", "get sb-old", "kill sb-old", "create", "start sb-new tok vorn-acp",
        "running? sb-new tok vorn-acp at 0"}},
      {"gone before it was read",
       kOld,
       [](Rig& r) { r.control.get_results = {std::optional<E2bSandbox>{}}; },
       "sb-new",
       {"find aaaa", "get sb-old", "kill sb-old", "create", "start sb-new tok vorn-acp",
        "running? sb-new tok vorn-acp at 0"}},
      {"killed while waited for",
       kYoung,
       [](Rig& r) {
         r.data.running = {false, std::unexpected(sub("envd /process.Process/List returned 502 Bad Gateway: gone")),
                           true};
         r.control.get_results = {std::optional<E2bSandbox>(E2bSandbox{"sb-old", "tok-old", std::nullopt}),
                                  std::optional<E2bSandbox>{}};
         r.control.kill_gone = {"sb-old"};
       },
       "sb-new",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "running? sb-old tok-old vorn-acp at 2",
        "get sb-old", "kill sb-old", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 2"}},
      {"the read fails",
       kOld,
       [](Rig& r) { r.control.get_results = {std::unexpected(sub("E2B get returned 500 Internal Server Error: x"))}; },
       "could not read sandbox sb-old: substrate error: E2B get returned 500 Internal Server Error: x",
       {"find aaaa", "get sb-old"}},
      {"the check fails while it stands",
       kOld,
       [](Rig& r) { r.data.running = {std::unexpected(sub("envd down"))}; },
       "could not check harness status in sb-old: substrate error: envd down",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "get sb-old"}},
      {"it cannot be killed to be replaced",
       kOld,
       [](Rig& r) {
         r.data.running = {false};
         r.control.kill_fails.emplace("sb-old", sub("E2B kill returned 403 Forbidden: no"));
       },
       "could not kill sandbox sb-old to replace it: substrate error: E2B kill returned 403 Forbidden: no",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "kill sb-old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.control.find_result = found(c.started);
    c.setup(rig);
    auto r = rig.run();
    EXPECT_EQ(r ? *r : r.error(), c.result);
    EXPECT_EQ(rig.j.calls, c.calls);
    for (const auto& call : rig.j.calls) EXPECT_NE(call.rfind("start sb-old", 0), 0u) << "never started in a found one";
  }
}

TEST(E2bDeploy, ASandboxItCouldNotBringUpIsKilled) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"list fails",
       [](Rig& r) { r.control.find_result = std::unexpected(sub("could not list sandboxes: refused")); },
       "could not list existing sandboxes: substrate error: could not list sandboxes: refused",
       {"find aaaa"}},
      {"create fails",
       [](Rig& r) {
         r.control.create_result =
             std::unexpected(CreateFailure{sub("E2B create returned 429 Too Many Requests: slow"), std::nullopt});
       },
       "could not create the sandbox: substrate error: E2B create returned 429 Too Many Requests: slow",
       {"find aaaa", "create"}},
      {"create names a sandbox it cannot read whole",
       [](Rig& r) {
         r.control.create_result = std::unexpected(CreateFailure{
             sub("create response was not valid JSON: invalid type: integer, expected a string"), "sb-half"});
       },
       "could not create the sandbox: substrate error: create response was not valid JSON: invalid type: integer, "
       "expected a string; the sandbox sb-half it named has been killed",
       {"find aaaa", "create", "kill sb-half"}},
      {"no access token",
       [](Rig& r) { r.control.create_result = E2bSandbox{"sb-new", std::nullopt, std::nullopt}; },
       "sandbox sb-new was created with secure:true but E2B returned no envd access token, so the harness could not "
       "be started; the sandbox has been killed",
       {"find aaaa", "create", "kill sb-new"}},
      {"blank access token",
       [](Rig& r) { r.control.create_result = E2bSandbox{"sb-new", " \t", std::nullopt}; },
       "sandbox sb-new was created with secure:true but E2B returned no envd access token, so the harness could not "
       "be started; the sandbox has been killed",
       {"find aaaa", "create", "kill sb-new"}},
      {"harness exits at once",
       [](Rig& r) { r.data.start_result = std::unexpected(sub("harness exited immediately: exit status 1")); },
       "could not start the harness in sandbox sb-new: substrate error: harness exited immediately: exit status 1",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "kill sb-new"}},
      {"check fails once",
       [](Rig& r) {
         r.data.running = {std::unexpected(sub("envd /process.Process/List returned 502 Bad Gateway: x")), true};
       },
       "could not check harness status in sb-new: substrate error: envd /process.Process/List returned 502 Bad "
       "Gateway: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "kill sb-new"}},
      {"deadline of 1 s: asked at once and after 2 s",
       [](Rig& r) {
         r.data.running = {false};
         r.config.deploy_deadline_seconds = 1;
       },
       "harness in sandbox sb-new did not confirm running within 1s (template tpl)",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 2", "kill sb-new"}},
      {"the kill's own failure is not reported",
       [](Rig& r) {
         r.data.running = {false};
         r.config.deploy_deadline_seconds = 2;
         r.control.kill_fails.emplace("sb-new", sub("E2B kill returned 500 Internal Server Error: no"));
       },
       "harness in sandbox sb-new did not confirm running within 2s (template tpl)",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 2", "kill sb-new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    EXPECT_EQ(rig.run().error(), c.error);
    EXPECT_EQ(rig.j.calls, c.calls);
  }

  // Confirmed just before the deadline: the answer at 2 s of a 3 s budget counts.
  Rig late;
  late.data.running = {false, true};
  late.config.deploy_deadline_seconds = 3;
  EXPECT_EQ(late.run().value_or(""), "sb-new");
  // A deadline the clock cannot hold is no deadline.
  Rig unbounded;
  unbounded.data.running = {false, false, false, true};
  unbounded.config.deploy_deadline_seconds = UINT64_MAX;
  EXPECT_EQ(unbounded.run().value_or(""), "sb-new");
}

}  // namespace
}  // namespace vorn::backend_e2b::deploy
