#include "tarvel/vorn-backend-modal/src/deploy.hpp"

#include <deque>

#include <gtest/gtest.h>

#include "platform/result/result.hpp"

namespace vorn::backend_modal::deploy {
namespace {

class FakeOps : public ModalOps {
 public:
  std::vector<std::string> calls;
  vorn::Result<std::vector<SidecarInstance>, ConnectorError> found = std::vector<SidecarInstance>{};
  vorn::Result<std::string, ConnectorError> created = std::string("sb-new");
  std::deque<vorn::Result<SandboxState, ConnectorError>> states{SandboxState{SandboxState::Kind::Running, {}}};
  std::map<std::string, ConnectorError> terminate_fails;
  CreateRequest request;
  std::function<long()> now_s;

  vorn::Result<std::vector<SidecarInstance>, ConnectorError> find(const std::string&) override {
    calls.push_back("find");
    return found;
  }
  vorn::Result<std::string, ConnectorError> create(const CreateRequest& r) override {
    calls.push_back("create");
    request = r;
    return created;
  }
  vorn::Result<SandboxState, ConnectorError> status(const std::string& id) override {
    calls.push_back("status " + id + " at " + std::to_string(now_s()));
    auto s = states.front();
    if (states.size() > 1) states.pop_front();
    return s;
  }
  vorn::Result<void, ConnectorError> terminate(const std::string& id) override {
    calls.push_back("terminate " + id);
    if (auto it = terminate_fails.find(id); it != terminate_fails.end()) return std::unexpected(it->second);
    return {};
  }
};

struct Rig {
  FakeOps ops;
  platform::time::ManualClock clock;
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
    return deploy(ops, key, config, {{"VORN_RELAY_URL", "wss://r"}}, clock,
                  [this](const std::string& line) { notices.push_back(line); });
  }
};

SandboxState state(SandboxState::Kind k, std::optional<int> code = std::nullopt) { return SandboxState{k, code}; }
SidecarInstance inst(const char* id, const char* s) { return SidecarInstance{id, s, std::nullopt}; }
using K = SandboxState::Kind;

// A wait past a few seconds says what it waits for, and again every half
// minute; a short one says nothing.
TEST(ModalDeploy, TellsWhatALongWaitWaitsFor) {
  Rig quick;
  quick.ops.states = {state(SandboxState::Kind::Provisioning), state(SandboxState::Kind::Running)};
  ASSERT_TRUE(quick.run());
  EXPECT_EQ(quick.notices, std::vector<std::string>{});
  Rig slow;
  slow.ops.states = {state(SandboxState::Kind::Provisioning)};
  EXPECT_FALSE(slow.run());
  ASSERT_EQ(slow.notices.size(), 20u);
  EXPECT_EQ(slow.notices[0], "waiting for sandbox sb-new to reach Running: 6s so far, at most 600s");
  EXPECT_EQ(slow.notices[1], "waiting for sandbox sb-new to reach Running: 36s so far, at most 600s");
  EXPECT_EQ(slow.notices.back(), "waiting for sandbox sb-new to reach Running: 576s so far, at most 600s");
}

TEST(ModalDeploy, CreatesWithTheTagsAndWaitsForRunning) {
  Rig rig;
  rig.ops.states = {state(K::Unknown), state(K::Provisioning), state(K::Running)};
  ASSERT_EQ(rig.run().value_or(""), "sb-new");
  EXPECT_EQ(rig.ops.calls, (std::vector<std::string>{"find", "create", "status sb-new at 0", "status sb-new at 2",
                                                     "status sb-new at 4"}));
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
      {"one running", {inst("sb-1", "running")}, {"find", "status sb-1 at 0"}, "sb-1"},
      {"two live: the first kept, the other terminated",
       {inst("sb-1", "provisioning"), inst("sb-2", "running")},
       {"find", "terminate sb-2", "status sb-1 at 0"},
       "sb-1"},
      {"an exited one before a live one stays",
       {inst("sb-x", "exited"), inst("sb-1", "running"), inst("sb-y", "exited"), inst("sb-2", "running")},
       {"find", "terminate sb-2", "status sb-1 at 0"},
       "sb-1"},
      {"an exited one alone is cleared and replaced",
       {inst("sb-x", "exited"), inst("sb-y", "exited")},
       {"find", "terminate sb-x", "terminate sb-y", "create", "status sb-new at 0"},
       "sb-new"},
      {"unknown before a live one", {inst("sb-u", "unknown"), inst("sb-1", "running")}, {"find"}, undecodable},
      {"an unknown one after the kept one is left alone",
       {inst("sb-1", "running"), inst("sb-u", "unknown")},
       {"find", "status sb-1 at 0"},
       "sb-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.ops.found = c.found;
    auto r = rig.run();
    EXPECT_EQ(r ? *r : r.error(), c.result);
    EXPECT_EQ(rig.ops.calls, c.calls);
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
      {"find fails", [&](Rig& r) { r.ops.found = std::unexpected(sub("sidecar exited with exit status: 2")); },
       "could not list existing sandboxes: substrate error: sidecar exited with exit status: 2"},
      {"a duplicate cannot be terminated",
       [&](Rig& r) {
         r.ops.found =
             std::vector<SidecarInstance>{inst("sb-1", "running"), inst("sb-2", "running"), inst("sb-3", "running")};
         r.ops.terminate_fails.emplace("sb-2", sub("could not terminate sandbox sb-2: denied"));
       },
       "could not clear duplicate sandbox sb-2: substrate error: could not terminate sandbox sb-2: denied"},
      {"an exited one cannot be cleared",
       [&](Rig& r) {
         r.ops.found = std::vector<SidecarInstance>{inst("sb-x", "exited")};
         r.ops.terminate_fails.emplace("sb-x", sub("no"));
       },
       "could not clear exited sandbox sb-x: substrate error: no"},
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
      {"never running", [&](Rig& r) { r.ops.states = {state(K::Provisioning)}; },
       "sandbox sb-new did not reach Running within 600s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.setup(rig);
    EXPECT_EQ(rig.run().error(), c.error);
  }
  // The budget: polls 2 s apart, the last one at 600 s, then the refusal.
  Rig slow;
  slow.ops.states = {state(K::Unknown)};
  EXPECT_FALSE(slow.run().has_value());
  EXPECT_EQ(slow.ops.calls.back(), "status sb-new at 600");
  EXPECT_EQ(slow.ops.calls.size(), 2u + 301u);
  // Running at the last poll still counts.
  Rig last;
  last.ops.states.clear();
  for (int i = 0; i < 300; ++i) last.ops.states.push_back(state(K::Provisioning));
  last.ops.states.push_back(state(K::Running));
  EXPECT_EQ(last.run().value_or(""), "sb-new");
}

}  // namespace
}  // namespace vorn::backend_modal::deploy
