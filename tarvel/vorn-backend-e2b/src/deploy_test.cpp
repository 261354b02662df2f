#include "tarvel/vorn-backend-e2b/src/deploy.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <gtest/gtest.h>

#include "platform/result/result.hpp"
#include "tarvel/vorn-connector-kit/testing/deploy_cases.hpp"

namespace vorn::backend_e2b::deploy {
namespace {

// Planes that note every call in one journal. The control plane keeps the
// running sandboxes (the world): a list shows them, a create adds one
// started at the clock's time, a kill removes one. Scripted answers come
// first where a case gives them.
struct Journal {
  std::vector<std::string> calls;
};

template <class T>
T take(std::deque<T>& script) {
  T first = script.front();
  script.pop_front();
  return first;
}

class FakeControl : public ControlPlane {
 public:
  FakeControl(Journal& j, const platform::time::Clock& clock) : j_(j), clock_(clock) {}
  std::vector<E2bSandbox> world;
  std::deque<vorn::Result<std::vector<E2bSandbox>, ConnectorError>> find_script;
  std::deque<vorn::Result<std::optional<E2bSandbox>, ConnectorError>> get_script;
  // What a create makes (started now), or its failure.
  vorn::Result<E2bSandbox, CreateFailure> create_result = E2bSandbox{"sb-new", "tok", std::nullopt};
  std::map<std::string, ConnectorError> kill_fails;
  CreateRequest created;
  // A list shows a sandbox only once it is this old, and without its start
  // time until it is that old.
  std::chrono::seconds list_lag{0};
  std::chrono::seconds time_lag{0};
  // Called at each list with the number of lists so far, before it answers.
  std::function<void(int)> on_find = [](int) {};
  int finds = 0;
  // A list that names each one's agent, as E2B's metadata does; that shows
  // each entry twice (pages that overlap); that also shows these sandboxes
  // of others (a service that ignores the filter).
  bool marks = false;
  bool twice = false;
  std::vector<E2bSandbox> strangers;

  vorn::Result<std::vector<E2bSandbox>, ConnectorError> find(const std::string& key) override {
    j_.calls.push_back("find " + key.substr(0, 4));
    on_find(++finds);
    if (!find_script.empty()) return take(find_script);
    std::vector<E2bSandbox> out;
    for (const auto& s : world) {
      const auto age =
          s.started_at ? std::chrono::seconds(clock_.now_unix() - platform::time::parse_rfc3339(*s.started_at)->seconds)
                       : std::chrono::seconds(0);
      if (list_lag.count() > 0 && age < list_lag) continue;
      const bool timeless = time_lag.count() > 0 && age < time_lag;
      E2bSandbox entry{s.id, std::nullopt, timeless ? std::nullopt : s.started_at};
      if (marks) entry.agent = key;
      out.push_back(entry);
      if (twice) out.push_back(entry);
    }
    out.insert(out.begin(), strangers.begin(), strangers.end());
    return out;
  }
  vorn::Result<E2bSandbox, CreateFailure> create(const CreateRequest& r) override {
    j_.calls.push_back("create");
    created = r;
    if (create_result) {
      E2bSandbox made = *create_result;
      made.started_at = platform::time::format_rfc3339(clock_.now());
      world.push_back(made);
    }
    return create_result;
  }
  vorn::Result<KillOutcome, ConnectorError> kill(const std::string& id) override {
    j_.calls.push_back("kill " + id);
    if (auto it = kill_fails.find(id); it != kill_fails.end()) return std::unexpected(it->second);
    return std::erase_if(world, [&](const E2bSandbox& s) { return s.id == id; }) ? KillOutcome::Killed
                                                                                 : KillOutcome::Gone;
  }
  vorn::Result<std::optional<E2bSandbox>, ConnectorError> get(const std::string& id) override {
    j_.calls.push_back("get " + id);
    if (!get_script.empty()) return take(get_script);
    for (const auto& s : world)
      if (s.id == id) return std::optional<E2bSandbox>(s);
    return std::optional<E2bSandbox>{};
  }

 private:
  Journal& j_;
  const platform::time::Clock& clock_;
};

class FakeData : public DataPlane {
 public:
  explicit FakeData(Journal& j) : j_(j) {}
  vorn::Result<void, ConnectorError> start_result;
  // Answers to running checks, one per check, the last repeating: by
  // sandbox, else the default.
  std::deque<vorn::Result<bool, ConnectorError>> running{true};
  std::map<std::string, std::deque<vorn::Result<bool, ConnectorError>>> running_of;
  // Called at each call, before it answers: what racing deploys do meanwhile.
  std::function<void(const std::string& call)> meanwhile = [](const std::string&) {};
  std::vector<std::string> started_args;
  Env started_env;

  vorn::Result<void, ConnectorError> start_harness(const std::string& id, const std::string& token,
                                                   const std::string& cmd, const std::vector<std::string>& args,
                                                   const Env& env) override {
    j_.calls.push_back("start " + id + " " + token + " " + cmd);
    meanwhile(j_.calls.back());
    started_args = args;
    started_env = env;
    return start_result;
  }
  vorn::Result<bool, ConnectorError> harness_running(const std::string& id, const std::string& token,
                                                     const std::string& cmd) override {
    j_.calls.push_back("running? " + id + " " + token + " " + cmd + " at " + std::to_string(now_s()));
    meanwhile(j_.calls.back());
    auto& answers = running_of.contains(id) ? running_of[id] : running;
    auto r = answers.front();
    if (answers.size() > 1) answers.pop_front();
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
  platform::time::ManualClock clock{{kUnixStart, 0}};
  FakeControl control{j, clock};
  FakeData data{j};
  const Clock::Steady::time_point t0 = clock.steady_now();
  config::ProviderConfig config;
  Env env{{"VORN_ACP_AGENT_ARGS", "--model,x"}, {"VORN_RELAY_URL", "wss://r"}};
  Harness harness{"vorn-acp", {}};
  Rig() {
    config.template_id = "tpl";
    data.now_s = [this] { return seconds(); };
  }
  long seconds() const {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(clock.steady_now() - t0).count());
  }
  std::vector<std::string> notices;
  vorn::Result<std::string, std::string> run() {
    sandbox_connector::DeployWatch watch(clock, config.deploy_deadline_seconds,
                                         [this](const std::string& line) { notices.push_back(line); });
    return deploy(control, data, std::string(64, 'a'), config, env, harness, watch);
  }
  void seed(const char* id, const char* started, const char* token = "tok-old") {
    std::optional<std::string> at;
    if (started != nullptr) at = started;
    control.world.push_back(E2bSandbox{id, token, at});
  }
  bool alive(const std::string& id) const {
    return std::ranges::any_of(control.world, [&](const E2bSandbox& s) { return s.id == id; });
  }
  const std::vector<std::string>& calls() const { return j.calls; }
  std::string answer_check(const std::string& id) const { return "get " + id; }
  std::vector<std::string> live() const { return sandbox_connector::testing::sorted_ids(control.world); }
};

ConnectorError sub(const char* text) { return ConnectorError::substrate(text); }

// Started an hour before the rig's clock (old), 10 s before it (young for
// the default deadline) or 1 s before it.
const char* kOld = "2023-11-14T21:13:20Z";
const char* kYoung = "2023-11-14T22:13:10.5Z";
const char* kJustMade = "2023-11-14T22:13:19Z";
// Made by a racing deploy one second before this one's.
const char* kEarlier = "2023-11-14T22:13:19Z";

// A wait past a few seconds says what it waits for, and again every half
// minute, counted from the deploy's start whatever it waits for, with the
// budget as its bound; a short one says nothing.
TEST(E2bDeploy, TellsWhatALongWaitWaitsFor) {
  const auto at = [](const char* id, int s, int bound) {
    return "waiting for the harness in sandbox " + std::string(id) + " to run: " + std::to_string(s) +
           "s so far, at most " + std::to_string(bound) + "s";
  };
  {
    Rig rig;
    rig.data.running = {false, true};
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
    // A sandbox another deploy made 20 s ago whose harness never comes up
    // is waited for until a call's time after it was made, then replaced;
    // the lines keep one pace, and the replacement has what is left of the
    // one deadline, the clean-up's share held back.
    Rig rig;
    rig.seed("sb-old", "2023-11-14T22:13:00Z");
    rig.data.running = {false};
    EXPECT_EQ(rig.run().error(), "harness in sandbox sb-new did not confirm running within 600s (template tpl)");
    EXPECT_EQ(rig.seconds(), 570);
    ASSERT_EQ(rig.notices.size(), 19u);
    EXPECT_EQ(rig.notices[0], at("sb-old", 6, 600));
    EXPECT_EQ(rig.notices[1], at("sb-new", 36, 600));
    EXPECT_EQ(rig.notices[18], at("sb-new", 546, 600));
    EXPECT_FALSE(rig.alive("sb-new"));
    EXPECT_FALSE(rig.alive("sb-old"));
  }
}

TEST(E2bDeploy, CreatesStartsAndWaitsForTheHarness) {
  Rig rig;
  rig.data.running = {false, false, true};
  auto id = rig.run();
  ASSERT_TRUE(id.has_value()) << id.error();
  EXPECT_EQ(*id, "sb-new");
  EXPECT_EQ(rig.j.calls,
            (std::vector<std::string>{"find aaaa", "create", "start sb-new tok vorn-acp",
                                      "running? sb-new tok vorn-acp at 0", "running? sb-new tok vorn-acp at 2",
                                      "running? sb-new tok vorn-acp at 4", "find aaaa", "get sb-new"}))
      << "listed again once it runs; the list has stood two polls since the create; asked about by id";
  EXPECT_EQ(rig.seconds(), 4);
  EXPECT_EQ(rig.control.created.template_id, "tpl");
  EXPECT_EQ(rig.control.created.timeout, 3600u);
  EXPECT_EQ(rig.control.created.env_vars, rig.env);
  EXPECT_EQ(rig.control.created.metadata,
            (std::map<std::string, std::string>{{"vorn.agent-pubkey", std::string(64, 'a')},
                                                {"vorn.managed-by", "vorn-backend-e2b"}}));
  EXPECT_EQ(rig.data.started_env, rig.env) << "the harness process gets the harness environment";
  EXPECT_TRUE(rig.data.started_args.empty());
}

// A list that hung and answered past the deploy's own deadline (an empty
// one) leads to no create: a sandbox made then could not be brought up or
// cleared within the budget.
TEST(E2bDeploy, NoCreateAfterTheDeadline) {
  Rig rig;
  rig.config.deploy_deadline_seconds = 34;
  rig.control.on_find = [&rig](int) { rig.clock.sleep(std::chrono::seconds(26)); };
  auto id = rig.run();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "no sandbox of this agent runs, and the 34s budget left no time to create one");
  EXPECT_EQ(rig.j.calls, (std::vector<std::string>{"find aaaa"}));
  EXPECT_TRUE(rig.live().empty());
}

// Found duplicates: the first by rank is kept once its harness runs, then
// the others are killed in rank order; a failed kill ends the deploy.
TEST(E2bDeploy, DuplicatesAreClearedOnceTheKeptOneRuns) {
  Rig rig;
  rig.seed("C", "2023-03-01T00:00:00Z");
  rig.seed("A", "2023-01-01T00:00:00Z", "tok-a");
  rig.seed("B", "2023-02-01T00:00:00Z");
  EXPECT_EQ(rig.run().value_or(""), "A");
  EXPECT_EQ(rig.j.calls, (std::vector<std::string>{"find aaaa", "get A", "running? A tok-a vorn-acp at 0", "find aaaa",
                                                   "get A", "kill B", "kill C", "find aaaa", "get A"}))
      << "the answer rests on a list read after the check and after the kills";

  Rig failing;
  failing.seed("A", "2023-01-01T00:00:00Z");
  failing.seed("B", "2023-02-01T00:00:00Z");
  failing.seed("C", "2023-03-01T00:00:00Z");
  failing.control.kill_fails.emplace("B", sub("E2B kill returned 500 Internal Server Error: boom"));
  EXPECT_EQ(failing.run().error(),
            "could not clear duplicate sandbox B: substrate error: E2B kill returned 500 Internal Server Error: boom");
  EXPECT_EQ(failing.j.calls.back(), "get B") << "B still stands; C is left as it is";
  EXPECT_TRUE(failing.alive("A"));
  EXPECT_TRUE(failing.alive("C"));

  // A duplicate another run killed first is gone, not a failure, also
  // when its kill fails for it.
  for (const bool kill_fails : {false, true}) {
    SCOPED_TRACE(kill_fails ? "the kill fails" : "the kill finds it gone");
    Rig raced;
    const std::vector<E2bSandbox> stale{{"A", {}, "2023-01-01T00:00:00Z"}, {"B", {}, "2023-02-01T00:00:00Z"}};
    raced.control.find_script = {stale, stale};
    raced.seed("A", "2023-01-01T00:00:00Z", "tok-a");
    if (kill_fails) raced.control.kill_fails.emplace("B", sub("E2B kill returned 404 Not Found: no sandbox B"));
    EXPECT_EQ(raced.run().value_or(""), "A");
    std::vector<std::string> calls = {"find aaaa", "get A", "running? A tok-a vorn-acp at 0",
                                      "find aaaa", "get A", "kill B"};
    if (kill_fails) calls.emplace_back("get B");
    calls.insert(calls.end(), {"find aaaa", "get A"});
    EXPECT_EQ(raced.j.calls, calls);
  }
}

// A list that shows one sandbox twice shows one sandbox: a lone deploy
// answers with its own and kills nothing, and of found ones only the
// duplicate of another id is killed, once.
TEST(E2bDeploy, AnEntryListedTwiceIsOneSandbox) {
  Rig lone;
  lone.control.marks = true;
  lone.control.twice = true;
  EXPECT_EQ(lone.run().value_or(""), "sb-new");
  EXPECT_EQ(std::ranges::count_if(lone.calls(), [](const std::string& c) { return c.starts_with("kill"); }), 0);
  EXPECT_TRUE(lone.alive("sb-new"));

  Rig found;
  found.control.twice = true;
  found.seed("B", "2023-02-01T00:00:00Z");
  found.seed("A", "2023-01-01T00:00:00Z", "tok-a");
  EXPECT_EQ(found.run().value_or(""), "A");
  EXPECT_EQ(found.j.calls, (std::vector<std::string>{"find aaaa", "get A", "running? A tok-a vorn-acp at 0",
                                                     "find aaaa", "get A", "kill B", "find aaaa", "get A"}));
}

// Sandboxes a list shows whose metadata names another agent, or none, are
// not this agent's: never answered with, asked about or killed, however
// early they started.
TEST(E2bDeploy, SandboxesOfOthersInTheListAreLeftAlone) {
  for (const bool found : {false, true}) {
    SCOPED_TRACE(found ? "beside a found one" : "beside none");
    Rig rig;
    rig.control.marks = true;
    E2bSandbox other{"sb-other", "tok-x", kOld};
    other.agent = std::string(64, 'b');
    E2bSandbox unmarked{"sb-unmarked", "tok-y", "2023-01-01T00:00:00Z"};
    unmarked.agent = "";
    rig.control.strangers = {other, unmarked};
    if (found) rig.seed("A", "2023-06-01T00:00:00Z", "tok-a");
    EXPECT_EQ(rig.run().value_or(""), found ? "A" : "sb-new");
    for (const auto& call : rig.calls())
      EXPECT_FALSE(call.contains("sb-other") || call.contains("sb-unmarked")) << call;
  }
}

const std::vector<std::string> kReplacedByNew = {"create", "start sb-new tok vorn-acp",
                                                 "running? sb-new tok vorn-acp at 0", "find aaaa", "find aaaa"};

std::vector<std::string> then(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The checks of sb-old's harness a deploy that waits for it makes, one a
// poll, from second `from` to `to`.
std::vector<std::string> old_checks(int from, int to) {
  std::vector<std::string> out;
  for (int at = from; at <= to; at += 2) out.push_back("running? sb-old tok-old vorn-acp at " + std::to_string(at));
  return out;
}

// A found sandbox is returned once its harness is seen running; a harness
// is never started in it. One whose harness does not run a call's time
// after this deploy first saw it, however old its start time says it is
// (its creator was killed before it started it), is killed and replaced by
// a sandbox of this deploy's own, as is one that cannot be used.
TEST(E2bDeploy, AFoundSandboxIsTakenWaitedForOrReplaced) {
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
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "find aaaa"}},
      {"young, its creator's harness comes up: answered once the list has stood",
       kYoung,
       [](Rig& r) { r.data.running = {false, false, true}; },
       "sb-old",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "running? sb-old tok-old vorn-acp at 2",
        "running? sb-old tok-old vorn-acp at 4", "find aaaa"}},
      // Alone, it needs no rank.
      {"listed without a start time: taken all the same",
       kOld,
       [](Rig& r) {
         r.control.find_script = {std::vector<E2bSandbox>{{"sb-old", std::nullopt, std::nullopt}},
                                  std::vector<E2bSandbox>{{"sb-old", std::nullopt, std::nullopt}}};
       },
       "sb-old",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "find aaaa", "find aaaa"}},
      {"old, its harness is gone: replaced a call's time after it was first seen", kOld,
       [](Rig& r) { r.data.running_of["sb-old"] = {false}; }, "sb-new",
       then(then(then({"find aaaa", "get sb-old"}, old_checks(0, 30)),
                 {"kill sb-old", "find aaaa", "create", "start sb-new tok vorn-acp"}),
            {"running? sb-new tok vorn-acp at 30", "find aaaa", "find aaaa"})},
      {"young, never up: replaced a call's time after it was first seen", kJustMade,
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 20;
         r.data.running_of["sb-old"] = {false};
         r.data.running = {true};
       },
       "sb-new",
       then(then({"find aaaa", "get sb-old"}, old_checks(0, 4)),
            {"running? sb-old tok-old vorn-acp at 5", "kill sb-old", "find aaaa", "create", "start sb-new tok vorn-acp",
             "running? sb-new tok vorn-acp at 5", "find aaaa", "find aaaa"})},
      // Its start time says it is a minute old, from a clock that runs
      // ahead: it is waited for all the same, and its creator's harness
      // comes up.
      {"made a moment ago, its start time skewed a minute early: waited for, taken", "2023-11-14T22:12:20Z",
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 24;
         r.data.running_of["sb-old"] = {false, false, true};
       },
       "sb-old", then(then({"find aaaa", "get sb-old"}, old_checks(0, 4)), {"find aaaa"})},
      {"no envd access token", kOld,
       [](Rig& r) { r.control.get_script = {std::optional<E2bSandbox>(E2bSandbox{"sb-old", " ", std::nullopt})}; },
       "sb-new", then({"find aaaa", "get sb-old", "kill sb-old", "find aaaa"}, kReplacedByNew)},
      {"gone before it was read", kOld,
       [](Rig& r) {
         r.control.get_script = {std::optional<E2bSandbox>{}};
         r.control.on_find = [&r](int n) {
           if (n == 2) r.control.world.clear();
         };
       },
       "sb-new", then({"find aaaa", "get sb-old", "find aaaa"}, kReplacedByNew)},
      // A read by id may lag behind the list: not found once, but listed
      // still, it is asked about again.
      {"not found once by id while the list still shows it: asked again a poll later, taken",
       kOld,
       [](Rig& r) { r.control.get_script = {std::optional<E2bSandbox>{}}; },
       "sb-old",
       {"find aaaa", "get sb-old", "find aaaa", "find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 2",
        "find aaaa"}},
      {"killed while waited for",
       kYoung,
       [](Rig& r) {
         r.data.running_of["sb-old"] = {false, std::unexpected(sub("envd /process.Process/List returned 502 Bad "
                                                                   "Gateway: The sandbox was not found"))};
         r.data.meanwhile = [&r](const std::string& call) {
           if (call == "running? sb-old tok-old vorn-acp at 2")
             std::erase_if(r.control.world, [](auto&) { return true; });
         };
       },
       "sb-new",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "running? sb-old tok-old vorn-acp at 2",
        "get sb-old", "find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 2",
        "find aaaa", "find aaaa"}},
      // A failed read says nothing of the sandbox: asked about again, and
      // only the failure at the deadline, the last one, is the answer.
      {"the read fails once: asked again, taken",
       kOld,
       [](Rig& r) { r.control.get_script = {std::unexpected(sub("E2B get returned 504 Gateway Timeout: x"))}; },
       "sb-old",
       {"find aaaa", "get sb-old", "find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 2", "find aaaa"}},
      {"the read fails to the deadline: the last failure is said",
       kOld,
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 8;
         r.control.get_script = {std::unexpected(sub("E2B get returned 504 Gateway Timeout: x"))};
         for (int i = 0; i < 8; ++i) {
           r.control.get_script.emplace_back(std::unexpected(sub("E2B get returned 500 Internal Server Error: y")));
         }
       },
       "could not read sandbox sb-old: substrate error: E2B get returned 500 Internal Server Error: y",
       {"find aaaa", "get sb-old", "find aaaa", "get sb-old", "find aaaa", "get sb-old", "find aaaa", "get sb-old"}},
      {"the check fails once while it stands: asked again, taken",
       kOld,
       [](Rig& r) { r.data.running = {std::unexpected(sub("envd down")), true}; },
       "sb-old",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "get sb-old", "find aaaa", "get sb-old",
        "running? sb-old tok-old vorn-acp at 2", "find aaaa"}},
      // Made again while its harness still does not run.
      {"it cannot be killed to be replaced", kOld,
       [](Rig& r) {
         r.data.running = {false};
         r.control.kill_fails.emplace("sb-old", sub("E2B kill returned 403 Forbidden: no"));
       },
       "could not kill sandbox sb-old to replace it: substrate error: E2B kill returned 403 Forbidden: no",
       then(then({"find aaaa", "get sb-old"}, old_checks(0, 30)),
            {"kill sb-old", "get sb-old", "get sb-old", "running? sb-old tok-old vorn-acp at 31", "kill sb-old",
             "get sb-old", "get sb-old", "running? sb-old tok-old vorn-acp at 32", "kill sb-old", "get sb-old",
             "get sb-old", "running? sb-old tok-old vorn-acp at 33", "kill sb-old", "get sb-old", "get sb-old",
             "running? sb-old tok-old vorn-acp at 34", "kill sb-old", "get sb-old"})},
      // A list that lags behind a kill still shows it: the answer's own
      // check by id finds it gone, and a new one is made.
      {"killed once its harness was seen, a lagging list still showing it",
       kOld,
       [](Rig& r) {
         const std::vector<E2bSandbox> stale{{"sb-old", std::nullopt, kOld}};
         r.control.find_script = {stale, stale};
         r.data.meanwhile = [&r](const std::string& call) {
           if (call == "running? sb-old tok-old vorn-acp at 0")
             std::erase_if(r.control.world, [](auto&) { return true; });
         };
       },
       "sb-new",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "find aaaa", "get sb-old", "find aaaa",
        "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 2", "find aaaa", "find aaaa"}},
      {"the answer's check by id fails once: the list is read again",
       kOld,
       [](Rig& r) {
         r.control.get_script = {std::optional<E2bSandbox>(E2bSandbox{"sb-old", "tok-old", kOld}),
                                 std::unexpected(sub("E2B get returned 503 Service Unavailable: x"))};
       },
       "sb-old",
       {"find aaaa", "get sb-old", "running? sb-old tok-old vorn-acp at 0", "find aaaa", "get sb-old", "find aaaa"}},
      // A kill made again is proven again: its harness came up meanwhile.
      {"its kill fails, and its harness runs by the next try: taken", kOld,
       [](Rig& r) {
         r.data.running = std::deque<vorn::Result<bool, ConnectorError>>(16, false);
         r.data.running.emplace_back(true);
         r.control.kill_fails.emplace("sb-old", sub("E2B kill returned 503 Service Unavailable: x"));
       },
       "sb-old",
       then(then({"find aaaa", "get sb-old"}, old_checks(0, 30)),
            {"kill sb-old", "get sb-old", "get sb-old", "running? sb-old tok-old vorn-acp at 31", "find aaaa",
             "get sb-old", "running? sb-old tok-old vorn-acp at 31", "find aaaa"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.seed("sb-old", c.started);
    c.setup(rig);
    auto r = rig.run();
    EXPECT_EQ(r ? *r : r.error(), c.result);
    EXPECT_EQ(rig.j.calls, sandbox_connector::testing::with_answer_check(rig, r, c.calls));
    for (const auto& call : rig.j.calls) EXPECT_NE(call.rfind("start sb-old", 0), 0u) << "never started in a found one";
  }
}

// A sandbox the deploy made and cannot use is killed only when it is proven
// of no use to any deploy: it never got a harness, or a list showed one
// ranked before it. Otherwise a racing deploy may have answered with it,
// and it is left to the deploys that converge on it.
TEST(E2bDeploy, ASandboxItCouldNotBringUpIsKilledOnlyWhenProvenUseless) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setup;
    std::string error;
    std::vector<std::string> calls;
    std::vector<std::string> live;
  };
  const std::vector<Case> cases = {
      {"list fails",
       [](Rig& r) { r.control.find_script = {std::unexpected(sub("could not list sandboxes: refused"))}; },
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
      // Seen without a harness: of no use to any deploy.
      {"harness exits at once",
       [](Rig& r) {
         r.data.start_result = std::unexpected(sub("harness exited immediately: exit status 1"));
         r.data.running = {false};
       },
       "could not start the harness in sandbox sb-new: substrate error: harness exited immediately: exit status 1",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 2", "kill sb-new"}},
      // What failed may be the answer only, and a racing deploy may have
      // answered with the sandbox: it is left to the deploys that converge.
      {"start fails, and the check says on its third try that nothing runs",
       [](Rig& r) {
         r.data.start_result = std::unexpected(sub("envd /process.Process/Start returned 503 Service Unavailable: x"));
         r.data.running = {std::unexpected(sub("envd /process.Process/List returned 429 Too Many Requests: y")),
                           std::unexpected(sub("envd /process.Process/List returned 429 Too Many Requests: y")), false};
       },
       "could not start the harness in sandbox sb-new: substrate error: envd /process.Process/Start returned 503 "
       "Service Unavailable: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 1", "running? sb-new tok vorn-acp at 2", "running? sb-new tok vorn-acp at 4",
        "kill sb-new"},
       {}},
      // The start did its work and answered 503, and the first kill failed
      // too: before the kill is made again the harness is asked about, and
      // it runs now, so the sandbox is left (a racing deploy may have
      // answered with it).
      {"start answers 503 after its work, the kill fails once, the harness is up by the retry",
       [](Rig& r) {
         r.data.start_result = std::unexpected(sub("envd /process.Process/Start returned 503 Service Unavailable: x"));
         r.data.running = {false, false, true};
         r.control.kill_fails.emplace("sb-new", sub("E2B kill returned 503 Service Unavailable: y"));
         r.data.meanwhile = [&r](const std::string& call) {
           if (call == "running? sb-new tok vorn-acp at 3") r.control.kill_fails.clear();
         };
       },
       "could not start the harness in sandbox sb-new: substrate error: envd /process.Process/Start returned 503 "
       "Service Unavailable: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 2", "kill sb-new", "get sb-new", "running? sb-new tok vorn-acp at 3",
        "find aaaa"},
       {"sb-new"}},
      // The start took the deploy's own time: the harness is asked once,
      // so the deploy ends within its budget.
      {"start fails at the deploy's own deadline and the check does not say",
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 8;
         r.data.start_result = std::unexpected(sub("envd /process.Process/Start returned 503 Service Unavailable: x"));
         r.data.running = {std::unexpected(sub("envd /process.Process/List returned 502 Bad Gateway: y"))};
         r.data.meanwhile = [&r](const std::string& call) {
           if (call.starts_with("start ")) r.clock.sleep(std::chrono::seconds(6));
         };
       },
       "could not start the harness in sandbox sb-new: substrate error: envd /process.Process/Start returned 503 "
       "Service Unavailable: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new", "running? sb-new tok vorn-acp at 6",
        "find aaaa"},
       {"sb-new"}},
      {"start fails and the check never says (for a call's time: 2 s of an 8 s budget)",
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 8;
         r.data.start_result = std::unexpected(sub("envd /process.Process/Start returned 503 Service Unavailable: x"));
         r.data.running = {std::unexpected(sub("envd /process.Process/List returned 429 Too Many Requests: y"))};
       },
       "could not start the harness in sandbox sb-new: substrate error: envd /process.Process/Start returned 503 "
       "Service Unavailable: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 1", "running? sb-new tok vorn-acp at 2", "find aaaa"},
       {"sb-new"}},
      {"check fails once",
       [](Rig& r) {
         r.data.running = {std::unexpected(sub("envd /process.Process/List returned 502 Bad Gateway: x")), true};
       },
       "could not check harness status in sb-new: substrate error: envd /process.Process/List returned 502 Bad "
       "Gateway: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "get sb-new",
        "find aaaa", "find aaaa", "find aaaa"},
       {"sb-new"}},
      {"deadline of 1 s: asked at once and again at the end of its work",
       [](Rig& r) {
         r.data.running = {false};
         r.config.deploy_deadline_seconds = 1;
       },
       "harness in sandbox sb-new did not confirm running within 1s (template tpl)",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 0", "kill sb-new"}},
      // Made again only while the budget lasts.
      {"the kill's own failure is not reported",
       [](Rig& r) {
         r.data.running = {false};
         r.config.deploy_deadline_seconds = 2;
         r.control.kill_fails.emplace("sb-new", sub("E2B kill returned 500 Internal Server Error: no"));
       },
       "harness in sandbox sb-new did not confirm running within 2s (template tpl)",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 1", "kill sb-new", "get sb-new", "find aaaa"},
       {"sb-new"}},
      // Its harness runs, and another deploy may have answered with it: a
      // list read then tells whether another ranks before it, once it has
      // stood (read a second apart, for a call's time at most).
      {"the list once it runs fails",
       [](Rig& r) {
         r.control.find_script = {std::vector<E2bSandbox>{}, std::unexpected(sub("could not list sandboxes: x"))};
       },
       "could not list existing sandboxes: substrate error: could not list sandboxes: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "find aaaa", "find aaaa", "find aaaa"},
       {"sb-new"}},
      {"the list once it runs fails, and the next shows an earlier one that runs",
       [](Rig& r) {
         r.data.meanwhile = [&r](const std::string& call) {
           if (call == "start sb-new tok vorn-acp") r.seed("sb-first", kEarlier, "tok-f");
         };
         r.control.find_script = {std::vector<E2bSandbox>{},
                                  std::unexpected(sub("E2B list returned 429 Too Many Requests: x"))};
       },
       "could not list existing sandboxes: substrate error: E2B list returned 429 Too Many Requests: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "find aaaa", "get sb-first", "running? sb-first tok-f vorn-acp at 0", "get sb-first", "kill sb-new"},
       {"sb-first"}},
      {"the list once it runs fails, and so do the next five: read until one answers",
       [](Rig& r) {
         const vorn::Result<std::vector<E2bSandbox>, ConnectorError> down =
             std::unexpected(sub("E2B list returned 503 Service Unavailable: x"));
         r.control.find_script = {std::vector<E2bSandbox>{}, down, down, down, down, down, down};
       },
       "could not list existing sandboxes: substrate error: E2B list returned 503 Service Unavailable: x",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "find aaaa", "find aaaa", "find aaaa", "find aaaa", "find aaaa", "find aaaa"},
       {"sb-new"}},
      // A list since showed a better-ranked one: own is a proven duplicate.
      {"a list fails after one showed an earlier sandbox",
       [](Rig& r) {
         r.control.find_script = {
             std::vector<E2bSandbox>{},
             std::vector<E2bSandbox>{{"sb-new", {}, "2023-11-14T22:13:20Z"}, {"sb-first", {}, kEarlier}},
             std::unexpected(sub("E2B list returned 503 Service Unavailable: z"))};
         r.seed("sb-first", kEarlier, "tok-f");
       },
       "could not list existing sandboxes: substrate error: E2B list returned 503 Service Unavailable: z",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-first", "running? sb-first tok-f vorn-acp at 0", "find aaaa", "get sb-first", "kill sb-new"},
       {"sb-first"}},
      // Known from an earlier list only: it must stand when own is killed.
      {"a list fails after one showed an earlier sandbox, which has ended since",
       [](Rig& r) {
         r.control.find_script = {
             std::vector<E2bSandbox>{},
             std::vector<E2bSandbox>{{"sb-new", {}, "2023-11-14T22:13:20Z"}, {"sb-first", {}, kEarlier}},
             std::unexpected(sub("E2B list returned 503 Service Unavailable: z"))};
         r.control.get_script = {std::optional<E2bSandbox>(E2bSandbox{"sb-first", "tok-f", kEarlier})};
       },
       "could not list existing sandboxes: substrate error: E2B list returned 503 Service Unavailable: z",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-first", "running? sb-first tok-f vorn-acp at 0", "find aaaa", "get sb-first"},
       {"sb-new"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    auto r = rig.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(rig.j.calls, c.calls);
    EXPECT_EQ(rig.live(), c.live);
  }

  // Confirmed just before the deadline: the answer at 2 s of a 3 s budget counts.
  Rig late;
  late.data.running = {false, true};
  late.config.deploy_deadline_seconds = 3;
  EXPECT_EQ(late.run().value_or(""), "sb-new");
  // The start's answer was lost, yet the harness runs: the sandbox is used.
  Rig answer_lost;
  answer_lost.data.start_result = std::unexpected(sub("envd /process.Process/Start: the stream was cut"));
  EXPECT_EQ(answer_lost.run().value_or(""), "sb-new");
  // The start did its work and answered 503, and the harness shows a
  // moment later: asked again a poll later, it runs, and is kept.
  Rig shows_late;
  shows_late.data.start_result =
      std::unexpected(sub("envd /process.Process/Start returned 503 Service Unavailable: x"));
  shows_late.data.running = {false, true};
  EXPECT_EQ(shows_late.run().value_or(""), "sb-new");
  EXPECT_EQ(shows_late.j.calls,
            (std::vector<std::string>{"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new",
                                      "running? sb-new tok vorn-acp at 0", "running? sb-new tok vorn-acp at 2",
                                      "find aaaa", "get sb-new"}));
  // A deadline the clock cannot hold is no deadline.
  Rig unbounded;
  unbounded.data.running = {false, false, false, true};
  unbounded.config.deploy_deadline_seconds = UINT64_MAX;
  EXPECT_EQ(unbounded.run().value_or(""), "sb-new");
}

using Case = sandbox_connector::testing::DeployCase<Rig>;

// Deploys that race each create a sandbox; once its own runs, each lists
// again and all keep the earliest. The one whose sandbox lost kills it and
// answers with the kept one, once that one's harness runs; one whose
// sandbox a racing deploy killed follows the one that deploy kept.
TEST(E2bDeploy, RacingDeploysConvergeOnTheEarliest) {
  const auto racer_killed_ours = [](Rig& r, const std::string& at) {
    r.data.meanwhile = [&r, at](const std::string& call) {
      if (call != at) return;
      r.seed("sb-racer", kEarlier, "tok-r");
      std::erase_if(r.control.world, [](const E2bSandbox& s) { return s.id == "sb-new"; });
    };
  };
  const auto racer_at_start = [](Rig& r, const char* id, const char* started) {
    r.data.meanwhile = [&r, id, started](const std::string& call) {
      if (call == "start sb-new tok vorn-acp") r.seed(id, started, "tok-r");
    };
  };
  const std::vector<Case> cases = {
      {"an earlier one runs: its own is killed",
       [&](Rig& r) { racer_at_start(r, "sb-racer", kEarlier); },
       "sb-racer",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-racer", "running? sb-racer tok-r vorn-acp at 0", "find aaaa", "find aaaa", "find aaaa", "get sb-racer",
        "kill sb-new", "find aaaa"},
       {"sb-racer"}},
      {"the earlier one's harness is not up yet: waited for, then its own is killed",
       [&](Rig& r) {
         r.data.running_of["sb-racer"] = {false, false, true};
         racer_at_start(r, "sb-racer", kEarlier);
       },
       "sb-racer",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-racer", "running? sb-racer tok-r vorn-acp at 0", "running? sb-racer tok-r vorn-acp at 2",
        "running? sb-racer tok-r vorn-acp at 4", "find aaaa", "get sb-racer", "kill sb-new", "find aaaa"},
       {"sb-racer"}},
      {"a later one: its own is kept and the later one killed",
       [&](Rig& r) { racer_at_start(r, "sb-late", "2023-11-14T22:13:21Z"); },
       "sb-new",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "find aaaa", "get sb-new", "kill sb-late", "find aaaa"},
       {"sb-new"}},
      {"an earlier one shows only as the list settles: followed",
       [](Rig& r) {
         // Made before this deploy's own by the control plane's clock, it
         // shows only at the third list.
         r.control.on_find = [&r](int n) {
           if (n == 3) r.seed("sb-skewed", kEarlier, "tok-r");
         };
       },
       "sb-skewed",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "find aaaa", "get sb-skewed", "running? sb-skewed tok-r vorn-acp at 2", "find aaaa", "find aaaa", "find aaaa",
        "get sb-skewed", "kill sb-new", "find aaaa"},
       {"sb-skewed"}},
      {"killed by the winner while its harness started: follows the winner",
       [&](Rig& r) {
         racer_killed_ours(r, "start sb-new tok vorn-acp");
         r.data.start_result =
             std::unexpected(sub("envd /process.Process/Start returned 502 Bad Gateway: The "
                                 "sandbox was not found"));
       },
       "sb-racer",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new", "find aaaa", "get sb-racer",
        "running? sb-racer tok-r vorn-acp at 0", "find aaaa", "find aaaa", "find aaaa"},
       {"sb-racer"}},
      {"killed by the winner while its harness was checked: follows the winner",
       [&](Rig& r) {
         racer_killed_ours(r, "running? sb-new tok vorn-acp at 2");
         r.data.running_of["sb-new"] = {false, std::unexpected(sub("envd /process.Process/List returned 502 Bad "
                                                                   "Gateway: The sandbox was not found"))};
       },
       "sb-racer",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0",
        "running? sb-new tok vorn-acp at 2", "get sb-new", "find aaaa", "get sb-racer",
        "running? sb-racer tok-r vorn-acp at 2", "find aaaa", "find aaaa", "find aaaa"},
       {"sb-racer"}},
      {"killed once it ran, before the list: the kept one is followed",
       [](Rig& r) {
         r.data.meanwhile = [&r](const std::string& call) {
           if (call == "running? sb-new tok vorn-acp at 0") {
             r.seed("sb-racer", kEarlier, "tok-r");
             std::erase_if(r.control.world, [](const E2bSandbox& s) { return s.id == "sb-new"; });
           }
         };
       },
       "sb-racer",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-new", "get sb-racer", "running? sb-racer tok-r vorn-acp at 0", "find aaaa", "find aaaa", "find aaaa"},
       {"sb-racer"}},
      // Nothing explains the kill as the harness's: a new sandbox is made.
      {"killed, and nothing else shows: read again for the settling time, then made anew",
       [](Rig& r) {
         r.data.meanwhile = [&r](const std::string& call) {
           if (call == "start sb-new tok vorn-acp") {
             r.control.world.clear();
             r.control.create_result = E2bSandbox{"sb-next", "tok", std::nullopt};
           }
           if (call == "start sb-next tok vorn-acp") r.data.start_result = vorn::Result<void, ConnectorError>{};
         };
         r.data.start_result = std::unexpected(sub("envd /process.Process/Start returned 502 Bad Gateway: gone"));
       },
       "sb-next",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new", "find aaaa", "find aaaa", "find aaaa",
        "create", "start sb-next tok vorn-acp", "running? sb-next tok vorn-acp at 4", "find aaaa", "find aaaa"},
       {"sb-next"}},
      // Killed from outside at once, while the read by id lags and still
      // finds it: envd's gateway not finding it outweighs that once it has
      // held, and a new sandbox is made well within the deadline.
      {"killed as its harness starts, found by id for a while: made anew",
       [](Rig& r) {
         const auto not_found = sub("envd /process.Process/Start returned 502 Bad Gateway: The sandbox was not found");
         r.data.meanwhile = [&r, not_found](const std::string& call) {
           if (call == "start sb-new tok vorn-acp") {
             const std::optional<E2bSandbox> stale(E2bSandbox{"sb-new", "tok", kJustMade});
             r.control.get_script = {stale, stale, stale, stale, stale, stale};
             r.control.world.clear();
             r.data.running_of["sb-new"] = {std::unexpected(not_found)};
             r.control.create_result = E2bSandbox{"sb-next", "tok", std::nullopt};
           }
           if (call == "start sb-next tok vorn-acp") r.data.start_result = vorn::Result<void, ConnectorError>{};
         };
         r.data.start_result = std::unexpected(not_found);
       },
       "sb-next",
       {"find aaaa",
        "create",
        "start sb-new tok vorn-acp",
        "get sb-new",
        "running? sb-new tok vorn-acp at 0",
        "get sb-new",
        "running? sb-new tok vorn-acp at 1",
        "get sb-new",
        "running? sb-new tok vorn-acp at 2",
        "get sb-new",
        "running? sb-new tok vorn-acp at 3",
        "get sb-new",
        "running? sb-new tok vorn-acp at 4",
        "get sb-new",
        "find aaaa",
        "find aaaa",
        "find aaaa",
        "create",
        "start sb-next tok vorn-acp",
        "running? sb-next tok vorn-acp at 8",
        "find aaaa",
        "find aaaa"},
       {"sb-next"}},
      {"killed once its harness started, found by id for a while: made anew",
       [](Rig& r) {
         const auto not_found = sub("envd /process.Process/List returned 502 Bad Gateway: The sandbox was not found");
         r.data.running_of["sb-new"] = {false};
         r.data.meanwhile = [&r, not_found](const std::string& call) {
           if (call == "running? sb-new tok vorn-acp at 0") {
             const std::optional<E2bSandbox> stale(E2bSandbox{"sb-new", "tok", kJustMade});
             r.control.get_script = {stale, stale, stale, stale};
             r.control.world.clear();
             r.data.running_of["sb-new"] = {std::unexpected(not_found)};
             r.control.create_result = E2bSandbox{"sb-next", "tok", std::nullopt};
           }
         };
       },
       "sb-next",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "get sb-new",
        "running? sb-new tok vorn-acp at 2", "get sb-new", "running? sb-new tok vorn-acp at 4", "get sb-new",
        "find aaaa", "find aaaa", "find aaaa", "create", "start sb-next tok vorn-acp",
        "running? sb-next tok vorn-acp at 8", "find aaaa", "find aaaa"},
       {"sb-next"}},
      {"killed each time it is made: made anew until the deadline, then said",
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 16;
         r.data.meanwhile = [&r](const std::string& call) {
           if (call.starts_with("start ")) r.control.world.clear();
         };
         r.data.start_result = std::unexpected(sub("envd /process.Process/Start returned 502 Bad Gateway: gone"));
       },
       "sandbox sb-new was killed while this deploy brought it up, and no other sandbox of this agent is running; "
       "deploy again",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "get sb-new", "find aaaa", "find aaaa", "find aaaa",
        "create", "start sb-new tok vorn-acp", "get sb-new", "find aaaa", "find aaaa", "find aaaa", "create",
        "start sb-new tok vorn-acp", "get sb-new", "find aaaa", "find aaaa", "find aaaa"},
       {}},
      {"the earlier one is abandoned first: replaced, its own kept",
       [&](Rig& r) {
         r.config.deploy_deadline_seconds = 16;
         r.data.running_of["sb-racer"] = {false};
         racer_at_start(r, "sb-racer", kEarlier);
       },
       "sb-new",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-racer", "running? sb-racer tok-r vorn-acp at 0", "running? sb-racer tok-r vorn-acp at 2",
        "running? sb-racer tok-r vorn-acp at 4", "kill sb-racer", "find aaaa"},
       {"sb-new"}},
      // A failed read is no verdict on the sandbox, nor does it stop the
      // count towards its abandonment.
      {"the earlier one never runs, its first read fails: replaced all the same, its own kept",
       [&](Rig& r) {
         r.config.deploy_deadline_seconds = 16;
         r.data.running_of["sb-racer"] = {false};
         racer_at_start(r, "sb-racer", kEarlier);
         r.control.on_find = [&r](int n) {
           if (n == 2) r.control.get_script = {std::unexpected(sub("E2B get returned 504 Gateway Timeout: x"))};
         };
       },
       "sb-new",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-racer", "find aaaa", "get sb-racer", "running? sb-racer tok-r vorn-acp at 2",
        "running? sb-racer tok-r vorn-acp at 4", "kill sb-racer", "find aaaa"},
       {"sb-new"}},
      {"the earlier one goes while waited for: its own is kept",
       [&](Rig& r) {
         r.data.running_of["sb-racer"] = {false, std::unexpected(sub("envd unreachable"))};
         racer_at_start(r, "sb-racer", kEarlier);
         auto first = r.data.meanwhile;
         r.data.meanwhile = [&r, first](const std::string& call) {
           first(call);
           if (call == "running? sb-racer tok-r vorn-acp at 2") {
             std::erase_if(r.control.world, [](const E2bSandbox& s) { return s.id == "sb-racer"; });
           }
         };
       },
       "sb-new",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-racer", "running? sb-racer tok-r vorn-acp at 0", "running? sb-racer tok-r vorn-acp at 2",
        "get sb-racer", "find aaaa"},
       {"sb-new"}},
  };
  sandbox_connector::testing::run_deploy_cases(cases);
}

// A list that lags behind a kill keeps showing a sandbox its lookup by id
// no longer finds: the lookup is made again at the polls' pace, not once a
// moment until the list catches up (6 s here).
TEST(E2bDeploy, AGoneSandboxALaggingListShowsIsAskedAboutAtThePollsPace) {
  Rig rig;
  rig.control.on_find = [&rig](int finds) {
    if (rig.seconds() < 6 && finds < 100) {
      rig.control.find_script = {std::vector<E2bSandbox>{{"sb-gone", std::nullopt, kOld}}};
    }
  };
  auto r = rig.run();
  EXPECT_EQ(r ? *r : r.error(), "sb-new");
  EXPECT_EQ(std::ranges::count(rig.calls(), std::string("get sb-gone")), 3) << "at 0, 2 and 4 s";
  EXPECT_LE(rig.control.finds, 10);
}

// A list that lags: the deploy decides only once it shows its own sandbox
// with its start time, and answers only with a sandbox seen running in such
// a list; one that never catches up within the deadline gets no guess: the
// deploy says so, and leaves its own, which no list showed outranked.
TEST(E2bDeploy, ALaggingListIsReadAgainUntilItShowsItsOwn) {
  const std::vector<Case> cases = {
      {"shown 4 s after its create (lists 2 s apart): answered once twice that has passed since the create",
       [](Rig& r) { r.control.list_lag = std::chrono::seconds(3); },
       "sb-new",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-new", "find aaaa", "get sb-new", "find aaaa", "find aaaa", "find aaaa"},
       {"sb-new"}},
      {"its own read by id fails once while the list lags: read again, answered",
       [](Rig& r) {
         r.control.list_lag = std::chrono::seconds(3);
         r.control.get_script = {std::unexpected(sub("E2B get returned 504 Gateway Timeout: x"))};
       },
       "sb-new",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-new", "find aaaa", "get sb-new", "find aaaa", "find aaaa", "find aaaa"},
       {"sb-new"}},
      {"shown without its start time at first: alone, it needs no rank",
       [](Rig& r) { r.control.time_lag = std::chrono::seconds(1); },
       "sb-new",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "find aaaa"},
       {"sb-new"}},
      {"never shown within the deadline",
       [](Rig& r) {
         r.config.deploy_deadline_seconds = 8;
         r.control.list_lag = std::chrono::seconds(100);
       },
       "could not tell within 8s which sandbox the deploys of this agent keep: the list of its sandboxes does not "
       "show sandbox sb-new",
       // The clean-up reads once at the deadline (6 s): no read begins
       // after 5 s, a pause and a clean-up call before the end.
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-new", "find aaaa", "get sb-new", "find aaaa", "get sb-new", "find aaaa", "get sb-new", "find aaaa",
        "get sb-new"},
       {"sb-new"}},
      {"a racer's earlier one shows once the list catches up: followed",
       [](Rig& r) {
         r.control.list_lag = std::chrono::seconds(3);
         r.seed("sb-racer", kEarlier, "tok-r");
       },
       "sb-racer",
       {"find aaaa", "create", "start sb-new tok vorn-acp", "running? sb-new tok vorn-acp at 0", "find aaaa",
        "get sb-new", "find aaaa", "get sb-new", "find aaaa", "get sb-racer", "running? sb-racer tok-r vorn-acp at 4",
        "find aaaa", "find aaaa", "find aaaa", "find aaaa", "get sb-racer", "kill sb-new", "find aaaa"},
       {"sb-racer"}},
  };
  sandbox_connector::testing::run_deploy_cases(cases);
}

}  // namespace
}  // namespace vorn::backend_e2b::deploy
