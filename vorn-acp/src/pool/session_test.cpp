// Session creation against an agent played over pipes: how the system
// prompt travels per agent, the MCP servers' git-origin variable, the
// ferlin extension, the model, effort and permission settings and the
// frames they report.
#include "vorn-acp/src/pool/session.hpp"

#include <gtest/gtest.h>

#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"
#include "vorn-acp/src/pool/test_agents.hpp"
#include "vorn-acp/src/pool/test_peer.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;
namespace log = platform::log;
using json::Json;
using testing::channel_uuid;

TEST(SystemPromptTest, FramesInOrderAndOnlyWhatIsThere) {
  EXPECT_EQ(framed_system_prompt("/w", std::nullopt, std::nullopt), std::nullopt);
  // The spaces and newline after "Base" go, and the workspace section comes along with the base
  // prompt.
  EXPECT_EQ(framed_system_prompt("/w", "Base  \n", std::nullopt),
            "<base>\nBase\n</base>\n\n<workspace>\nCurrent working directory: /w\n</workspace>");
  // Without a base prompt the working directory "/w" does not appear at all.
  EXPECT_EQ(framed_system_prompt("/w", std::nullopt, "Persona"), "<system>\nPersona\n</system>");
  auto all = framed_system_prompt("/w", "B", "S");
  all = with_team(std::move(all), "  team  ");
  // The old bracketed heading is replaced by the core-memory frame rather than kept inside it.
  all = with_core(std::move(all), "[Agent Memory — core]\nremember");
  all = with_huddle_instructions(std::move(all), "   ");  // blank: nothing
  // A canvas that already has its frame must not get a second one.
  all = with_canvas(std::move(all), "<channel-canvas>\nc\n</channel-canvas>");
  EXPECT_EQ(all,
            "<base>\nB\n</base>\n\n<workspace>\nCurrent working directory: /w\n</workspace>\n\n<system>\nS\n</system>"
            "\n\n<team-instructions>\nteam\n</team-instructions>\n\n<core-memory>\nremember\n</core-memory>"
            "\n\n<channel-canvas>\nc\n</channel-canvas>");
  // A later section may also be the first: it starts the prompt with no blank line before it.
  EXPECT_EQ(with_team(std::nullopt, "t"), "<team-instructions>\nt\n</team-instructions>");
}

TEST(SystemPromptTest, PlacementByAgent) {
  struct Case {
    std::string name;
    std::uint32_t generation;
    bool prompt;
    SystemPromptPlacement expected;
  };
  // The rows pin the precedence: the adapter gets Append even at generation 1, ferlin gets None
  // even at generation 2, and a missing prompt gives None even for the adapter.
  const Case cases[] = {
      {"@agentclientprotocol/claude-agent-acp", 1, true, SystemPromptPlacement::Append},
      {"codex-acp", 2, true, SystemPromptPlacement::Direct},
      {"codex-acp", 1, true, SystemPromptPlacement::None},
      {"ferlin", 2, true, SystemPromptPlacement::None},
      {"@agentclientprotocol/claude-agent-acp", 2, false, SystemPromptPlacement::None},
  };
  for (const auto& c : cases) {
    auto agent = testing::idle_agent(0, c.name);
    agent.protocol_generation = c.generation;
    EXPECT_EQ(system_prompt_placement(agent, c.prompt), c.expected) << c.name << " " << c.generation;
  }
}

TEST(SystemPromptTest, GitOriginVariablePerChannelType) {
  // The server starts with one variable, so a size of 2 below means the origin was added and a
  // size of 1 that it was not.
  const std::vector<McpServer> servers{{"vorn-dev-mcp", "vorn-dev-mcp", {}, {{"VORN_RELAY_URL", "ws://r"}}}};
  const Uuid c = channel_uuid(7);
  struct Case {
    std::optional<Uuid> channel;
    std::optional<std::string> type;
    std::optional<std::string> title;
    std::optional<EnvVar> expected;
  };
  // The stream row has a usable title too, which shows that the channel ID wins. The row without a
  // type falls back to the title, the blank title yields nothing, and without a channel even
  // "stream" adds nothing.
  const Case cases[] = {
      {c, "stream", " Bot ", EnvVar{"VORN_GIT_ORIGIN_CHANNEL_ID", c.to_string()}},
      {c, "private", "  Bot  ", EnvVar{"VORN_GIT_ORIGIN_AGENT_NAME", "Bot"}},
      {c, std::nullopt, "Bot", EnvVar{"VORN_GIT_ORIGIN_AGENT_NAME", "Bot"}},
      {c, "dm", "   ", std::nullopt},
      {std::nullopt, "stream", "Bot", std::nullopt},
  };
  for (const auto& k : cases) {
    auto out = mcp_servers_with_git_origin(servers, k.channel, k.type, k.title);
    ASSERT_EQ(out.size(), 1u);
    if (k.expected) {
      ASSERT_EQ(out[0].env.size(), 2u);
      // The origin is appended, so the server's own variable keeps index 0.
      EXPECT_EQ(out[0].env[1].name, k.expected->name);
      EXPECT_EQ(out[0].env[1].value, k.expected->value);
    } else {
      EXPECT_EQ(out[0].env.size(), 1u) << k.type.value_or("-");
    }
  }
}

TEST(SystemPromptTest, ConfigOptionPatchAndModes) {
  // The first option uses "id" and must be passed over; the second matches through "configId".
  auto options = OrderedJson::parse(R"([{"id":"a"},{"configId":"effort","currentValue":"low"}])");
  patch_config_option_current_value(options, "effort", "high");
  EXPECT_EQ(options[1]["currentValue"], "high");
  auto answer = OrderedJson::parse(R"({"modes":{"availableModes":[{"id":"default"},{"id":"bypassPermissions"}]}})");
  EXPECT_TRUE(agent_supports_mode(answer, "bypassPermissions"));
  EXPECT_FALSE(agent_supports_mode(answer, "plan"));
  // An answer without "modes" counts as not supporting the mode.
  EXPECT_FALSE(agent_supports_mode(OrderedJson::object(), "plan"));

  StandingContext standing;
  standing.base = "B";
  // From mode 2 on the text stays bare, since the standing context reaches the agent by another
  // way.
  EXPECT_EQ(prepend_standing_for_legacy(2, standing, "hi"), "hi");
  EXPECT_EQ(prepend_standing_for_legacy(1, standing, "hi"), "<base>\nB\n</base>\n\nhi");
  // Empty standing context adds nothing, not even a blank line.
  EXPECT_EQ(prepend_standing_for_legacy(1, StandingContext{}, "hi"), "hi");
}

// Runs whole creations against a scripted peer, with an in-process observer that collects the
// reported frames. The agent survives between create() calls, so tests can check what one session
// leaves behind for the next.
class SessionTest : public testing::TaskTest {
 protected:
  testing::PipePeer peer;
  // Optional because the client can only be made from the peer in SetUp, and because TearDown must
  // drop it before the peer stops.
  std::optional<OwnedAgent> agent;
  SessionSettings settings;
  ObserverHandle observer = ObserverHandle::in_process();

  void SetUp() override {
    agent.emplace(OwnedAgent{peer.client(ctx)});
    agent->client.set_observer(observer, 0);
    settings.working_directory = "/work";
    settings.relay_url = "ws://relay";
    settings.permission_mode = config::PermissionMode::Default;
  }
  void TearDown() override {
    // The order matters: the agent and its client go first, then the context runs what that leaves
    // behind, and the peer stops last.
    agent.reset();
    run();
    peer.stop();
  }
  // Default inputs mean a session without a channel, so no git-origin variable and no channel name
  // in the title.
  vorn::Result<std::string, AcpError> create(NewSessionInputs inputs = {}) {
    return finish(start(create_session_and_apply_model(*agent, settings, std::move(inputs))));
  }
  // Picks one kind out of the observer's snapshot and keeps the order, so back() is the latest
  // frame of that kind.
  std::vector<ObserverEvent> frames(std::string_view kind) {
    std::vector<ObserverEvent> out;
    for (auto& f : observer.snapshot()) {
      if (f.kind == kind) out.push_back(f);
    }
    return out;
  }
};

TEST_F(SessionTest, SystemPromptTravelsInTheAgentsOwnWay) {
  settings.system_prompt = "Persona";
  settings.session_title = "Helper";
  // This one scripted answer serves all three creations in the test.
  peer.answer("session/new", Json{{"sessionId", "s1"}});
  agent->agent_name = "@agentclientprotocol/claude-agent-acp";
  NewSessionInputs in;
  in.channel = channel_uuid(1);
  in.channel_name = "general";
  ASSERT_EQ(create(in), "s1");
  auto sent = peer.heard("session/new").back()["params"];
  EXPECT_EQ(sent["_meta"]["systemPrompt"]["append"], "<system>\nPersona\n</system>");
  EXPECT_EQ(sent["_meta"]["sessionTitle"], "Helper · #general");
  // The adapter reads the prompt from "_meta", so it must not be sent a second time at the top
  // level.
  EXPECT_FALSE(sent.contains("systemPrompt"));
  EXPECT_EQ(sent["cwd"], "/work");

  // At generation 1 an agent of another name gets the prompt in neither place.
  agent->agent_name = "other";
  agent->protocol_generation = 1;
  ASSERT_TRUE(create());
  sent = peer.heard("session/new").back()["params"];
  EXPECT_FALSE(sent.contains("systemPrompt"));
  EXPECT_FALSE(sent["_meta"].contains("systemPrompt"));

  // The same agent at generation 2 receives the prompt directly in the params.
  agent->protocol_generation = 2;
  ASSERT_TRUE(create());
  EXPECT_EQ(peer.heard("session/new").back()["params"]["systemPrompt"], "<system>\nPersona\n</system>");
}

TEST_F(SessionTest, FerlinWithoutItsExtensionIsAskedOnce) {
  settings.system_prompt = "Persona";
  agent->agent_name = "ferlin";
  peer.answer("session/new", Json{{"sessionId", "s1"}});
  // Code -32601 is the one answer that marks the extension as missing instead of failing the
  // creation.
  peer.fail("_ferlin/unstable/session/system-prompt/set", -32601, "Method not found");
  log::Capture logs;
  ASSERT_EQ(create(), "s1");
  EXPECT_EQ(agent->ferlin_prompt_extension, false);
  EXPECT_EQ(logs.find("Ferlin does not support its system-prompt extension; using user-message framing").size(), 1u);
  ASSERT_TRUE(create());
  // The second creation saw the recorded false, so the count of requests stays at 1.
  EXPECT_EQ(peer.heard("_ferlin/unstable/session/system-prompt/set").size(), 1u);

  // Another error ends the creation.
  agent->ferlin_prompt_extension.reset();
  // The flag was reset, so the request goes out again. An agent error with a different code now
  // ends the creation, although the same kind would only skip a model or effort setting.
  peer.fail("_ferlin/unstable/session/system-prompt/set", -32000, "boom");
  auto r = create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AcpError::Kind::Agent);
}

TEST_F(SessionTest, ModelMissingFromTheCatalogIsReportedAndTheSessionGoesOn) {
  agent->model = "m-missing";
  // The catalog offers only "m1", so the wanted model cannot be resolved and no switch request is
  // built.
  peer.answer("session/new", Json{{"sessionId", "s1"}, {"models", {{"availableModels", {{{"modelId", "m1"}}}}}}});
  log::Capture logs;
  ASSERT_EQ(create(), "s1");
  EXPECT_EQ(
      logs.find("desired model m-missing not found in agent's available models — proceeding with agent default").size(),
      1u);
  auto reports = frames("control_result");
  ASSERT_EQ(reports.size(), 1u);
  // Comparing the dumped text also pins the key order and the explicit null for a switch without a
  // request ID.
  EXPECT_EQ(json::dump(*reports[0].payload),
            R"({"type":"switch_model","status":"unsupported_model","modelId":"m-missing","requestId":null})");
  EXPECT_EQ(reports[0].agent_index, std::nullopt);
  // No switch took place, so the catalog from session/new stays cached.
  EXPECT_TRUE(agent->capabilities);
}

TEST_F(SessionTest, SetModelAnsweringEmptyClearsTheCatalogAndReportsAPendingSwitch) {
  // The last value marks a report as pending, which is what makes the successful switch below emit
  // a frame.
  agent->channel_model = ChannelModel{"m1", "req-1", true};
  peer.answer("session/new", Json{{"sessionId", "s1"}, {"models", {{"availableModels", {{{"modelId", "m1"}}}}}}});
  peer.answer("session/set_model", Json::object());
  ASSERT_EQ(create(), "s1");
  EXPECT_EQ(peer.heard("session/set_model").back()["params"], (Json{{"modelId", "m1"}, {"sessionId", "s1"}}));
  // The answer {} has no "configOptions", so the catalog just read from session/new is dropped
  // again.
  EXPECT_FALSE(agent->capabilities);
  EXPECT_FALSE(agent->channel_model->report_pending);
  auto reports = frames("control_result");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(json::dump(*reports[0].payload),
            R"({"type":"switch_model","status":"switched","modelId":"m1","requestId":"req-1"})");
  auto captured = frames("session_config_captured");
  ASSERT_EQ(captured.size(), 1u);
  // The frame is built from the switch's answer, not from session/new, so an empty answer gives
  // nulls even though the session listed models. The channel's choice counts as an override, and
  // it was applied.
  EXPECT_EQ(json::dump(*captured[0].payload),
            R"({"configOptions":null,"modelOverridden":true,"models":null,"modes":null,"relayUrl":"ws://relay"})");

  // A non-fatal refusal is reported as a failure and the session goes on.
  peer.fail("session/set_model", -32000, "nope");
  ASSERT_TRUE(create());
  EXPECT_EQ((*frames("control_result").back().payload)["status"], "failure");
}

TEST_F(SessionTest, EffortAndPermissionMode) {
  agent->effort_level = "high";
  settings.permission_mode = config::PermissionMode::BypassPermissions;
  // The effort option names itself by "id" and is found by its category "thought_level"; the
  // current value "low" is what the captured frame must no longer show.
  peer.answer("session/new",
              Json{{"sessionId", "s1"},
                   {"configOptions", {{{"id", "effort"}, {"category", "thought_level"}, {"currentValue", "low"}}}},
                   {"modes", {{"availableModes", {{{"id", "bypassPermissions"}}}}}}});
  peer.answer("session/set_config_option", Json::object());
  log::Capture logs;
  ASSERT_EQ(create(), "s1");
  auto sets = peer.heard("session/set_config_option");
  // Two requests in a fixed order: the effort first, then the permission mode.
  ASSERT_EQ(sets.size(), 2u);
  EXPECT_EQ(sets[0]["params"], (Json{{"configId", "effort"}, {"sessionId", "s1"}, {"value", "high"}}));
  EXPECT_EQ(sets[1]["params"], (Json{{"configId", "mode"}, {"sessionId", "s1"}, {"value", "bypassPermissions"}}));
  EXPECT_EQ(logs.find("applied permission mode bypassPermissions on session s1").size(), 1u);
  auto captured = frames("session_config_captured");
  ASSERT_EQ(captured.size(), 1u);
  // The agent's answer to the setting was empty, so "high" can only come from patching the options
  // of session/new.
  EXPECT_EQ((*captured[0].payload)["configOptions"][0]["currentValue"], "high");
  // No model was wanted, so there was no switch and nothing was overridden.
  EXPECT_EQ((*captured[0].payload)["modelOverridden"], false);

  // A mode the agent lacks sends nothing.
  settings.permission_mode = config::PermissionMode::Plan;
  // With the effort removed as well, no setting is left to send, and the running count of 2 must
  // not grow.
  agent->effort_level.reset();
  ASSERT_TRUE(create());
  EXPECT_EQ(peer.heard("session/set_config_option").size(), 2u);
}

TEST_F(SessionTest, MissingSessionIdIsAProtocolError) {
  // A session ID of the wrong type, here the number 5, is treated like a missing one.
  peer.answer("session/new", Json{{"sessionId", 5}});
  auto r = create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Protocol error: session/new response missing sessionId");
}

}  // namespace
}  // namespace vorn::acp
