// The three local commands against the scripted ACP agent: what they print
// for each shape of answer, their errors and their time limits.
#include "vorn-acp/src/harness/utility.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json.hpp"

namespace vorn::acp::harness {
namespace {

namespace async = platform::async;
namespace json = platform::json;
using json::OrderedJson;
using namespace std::chrono_literals;

// Sets just the two fields that all three argument types have in common; json and method_id are
// left to the test. The script is the JSON that tells the agent how to answer each request.
template <class Args>
Args agent(const std::string& script) {
  Args a;
  a.agent_command = "node";
  a.agent_args = {std::string(VORN_SOURCE_DIR) + "/testing/agent/main.mjs", "--script-json", script};
  return a;
}

// A loaded machine can take many seconds to start node; only the tests of
// the limits themselves use short ones.
UtilityLimits generous() {
  UtilityLimits l;
  l.request = 120s;
  return l;
}

// One io_context serves all commands of a test. block_on drives each to its end before the next
// starts, so they never overlap.
class UtilityTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  UtilityOutcome run(async::awaitable<UtilityOutcome> task) { return async::block_on(ctx, std::move(task)); }
  UtilityOutcome models(const std::string& script, bool as_json = false) {
    auto a = agent<config::ModelsArgs>(script);
    a.json = as_json;
    return run(run_models(a, "/tmp", generous()));
  }
};

// One script covers several choices at once: serverInfo beats agentInfo, the option of category
// "mode" isn't listed, "m-2" has no displayName and shows its value, and an empty description
// leaves no dash.
TEST_F(UtilityTest, ModelsListsOptionsAndModelState) {
  const std::string script = R"({
    "initialize": {"result": {"protocolVersion": 1, "serverInfo": {"name": "srv", "version": "2.1"},
                              "agentInfo": {"name": "ignored", "version": "0"}}},
    "sessionNew": {"result": {"sessionId": "s1",
      "configOptions": [
        {"configId": "model", "category": "model", "displayName": "Model",
         "options": [{"value": "m-1", "displayName": "Fast"}, {"value": "m-2"}]},
        {"configId": "mode", "category": "mode", "displayName": "Mode", "options": []}],
      "models": {"currentModelId": "m-1", "availableModels": [
        {"modelId": "m-1", "name": "Fast", "description": "quick"},
        {"modelId": "m-2", "name": "Slow", "description": ""},
        {"modelId": "m-3"}]}}}})";
  const auto out = models(script);
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out,
            "Agent: srv v2.1\n"
            "\n"
            "Models (stable configOptions):\n"
            "  Model (configId: model)\n"
            "    - Fast (value: m-1)\n"
            "    - m-2 (value: m-2)\n"
            "Models (unstable SessionModelState):\n"
            "  Current: m-1\n"
            "  Available:\n"
            "    - Fast (id: m-1) — quick\n"
            "    - Slow (id: m-2)\n"
            "    - m-3 (id: m-3)\n");

  const auto as_json = models(script, true);
  ASSERT_EQ(as_json.status, 0);
  auto parsed = json::parse(as_json.out);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["agent"], (json::Json{{"name", "srv"}, {"version", "2.1"}}));
  // Two options were sent, but only the one of category "model" is kept.
  EXPECT_EQ((*parsed)["stable"]["configOptions"].size(), 1u);
  EXPECT_EQ((*parsed)["unstable"]["currentModelId"], "m-1");
  // The first 14 characters are the brace, the line break, two spaces, the quoted key with its
  // colon and space, and the inner brace. "agent" comes first because it sorts before "stable" and
  // "unstable".
  EXPECT_EQ(as_json.out.substr(0, 14), "{\n  \"agent\": {") << "pretty-printed, members in order";
}

// Tells apart three kinds of nothing: no models member, which gives a null "unstable"; a models
// member that is null, which still counts as a state and prints its heading; and a state whose
// current model alone is null. The second script also replaces the initialize result with one that
// names no agent, hence the "unknown" texts.
TEST_F(UtilityTest, ModelsWithoutInformation) {
  struct Case {
    const char* script;
    const char* text;
    const char* json_unstable;
  };
  const Case cases[] = {
      {R"({})", "Agent: scripted-agent v1.0.0\n\nNo model information available from this agent.\n", "null"},
      {R"({"initialize": {"result": {"protocolVersion": 1}}, "sessionNew": {"result": {"sessionId": "s", "models": null}}})",
       "Agent: unknown vunknown\n\nModels (unstable SessionModelState):\n  Current: (none)\n",
       R"({"availableModels":null,"currentModelId":null})"},
      {R"({"sessionNew": {"result": {"sessionId": "s", "models": {"currentModelId": null, "availableModels": [{"modelId": "m-1"}]}}}})",
       "Agent: scripted-agent v1.0.0\n\nModels (unstable SessionModelState):\n  Current: (none)\n  Available:\n"
       "    - m-1 (id: m-1)\n",
       R"({"availableModels":[{"modelId":"m-1"}],"currentModelId":null})"},
  };
  for (const auto& c : cases) {
    const auto out = models(c.script);
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_EQ(out.out, c.text) << c.script;
    const auto as_json = models(c.script, true);
    // Parsed and dumped again in compact form, so the comparison doesn't depend on the indentation
    // of the output.
    auto parsed = json::parse(as_json.out);
    ASSERT_TRUE(parsed) << as_json.out;
    EXPECT_EQ(json::dump((*parsed)["unstable"]), c.json_unstable) << c.script;
  }
}

// The three entries are a complete method, one without a name, which repeats its id, and one
// without an id, which shows "unknown".
TEST_F(UtilityTest, AuthMethodsPrintsWhatTheAdapterAdvertises) {
  const std::string script =
      R"({"initialize": {"authMethods": [{"id": "oauth", "name": "Sign in"}, {"id": "key"}, {"name": "nameless"}]}})";
  const auto out = run(run_auth_methods(agent<config::AuthMethodsArgs>(script), generous()));
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "oauth\tSign in\nkey\tkey\nunknown\tnameless\n");

  const auto none = run(run_auth_methods(agent<config::AuthMethodsArgs>("{}"), generous()));
  EXPECT_EQ(none.out, "No auth methods advertised.\n");
  auto a = agent<config::AuthMethodsArgs>("{}");
  a.json = true;
  EXPECT_EQ(run(run_auth_methods(a, generous())).out, "{\n  \"methods\": []\n}\n");
}

// "OAuth" against an advertised "oauth" shows that the match respects case. The err column holds
// only the start of the expected text, because the wording of an agent's error follows it.
TEST_F(UtilityTest, AuthenticateRunsOnlyAnAdvertisedMethod) {
  struct Case {
    const char* script;
    const char* method;
    int status;
    const char* err;
  };
  const Case cases[] = {
      {R"({"initialize": {"authMethods": [{"id": "oauth"}]}})", "oauth", 0, ""},
      {R"({"initialize": {"authMethods": [{"id": "oauth"}]}})", "OAuth", 1,
       "error: auth method 'OAuth' is not advertised by this adapter\n"},
      {R"({"initialize": {"authMethods": [{"id": "oauth"}]}, "authenticate": {"error": {"code": -32000, "message": "denied"}}})",
       "oauth", 1, "error: authenticate failed: "},
      {R"({"initialize": {"error": {"code": -32603, "message": "broken"}}})", "oauth", 1,
       "error: agent initialize failed: "},
  };
  for (const auto& c : cases) {
    auto a = agent<config::AuthenticateArgs>(c.script);
    a.method_id = c.method;
    const auto out = run(run_authenticate(a, generous()));
    EXPECT_EQ(out.status, c.status) << c.script;
    // Holds for success too: this command has nothing to say on stdout.
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err.substr(0, std::string(c.err).size()), c.err) << out.err;
  }
}

// Uses real time with short limits, so each silent request costs about 300ms. For models the text
// is the same whether initialize or the new session used up the limit, so a slow start of node
// doesn't change the result.
TEST_F(UtilityTest, TimeLimitsAndSpawnFailures) {
  UtilityLimits limits;
  limits.request = 300ms;
  limits.authenticate = 300ms;
  const std::string silent = R"({"initialize": {"noAnswer": true}})";
  EXPECT_EQ(run(run_auth_methods(agent<config::AuthMethodsArgs>(silent), limits)).err,
            "error: agent timed out (300ms)\n");
  auto auth = agent<config::AuthenticateArgs>(silent);
  auth.method_id = "x";
  EXPECT_EQ(run(run_authenticate(auth, limits)).err, "error: agent initialize timed out (300ms)\n");
  EXPECT_EQ(run(run_models(agent<config::ModelsArgs>(R"({"sessionNew": {"noAnswer": true}})"), "/tmp", limits)).err,
            "error: agent timed out (300ms)\n");
  auto slow = agent<config::AuthenticateArgs>(
      R"({"initialize": {"authMethods": [{"id": "x"}]}, "authenticate": {"noAnswer": true}})");
  slow.method_id = "x";
  // Only the authentication is short here. With 300ms for initialize as well, a slow start of node
  // would end the command earlier and with the other message, "agent initialize timed out".
  UtilityLimits auth_limits = generous();
  auth_limits.authenticate = 300ms;
  const auto late = run(run_authenticate(slow, auth_limits));
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err, "error: authenticate timed out (300ms)\n");

  // A command that doesn't exist fails at the spawn, before any wait begins, so the limits play no
  // part.
  config::ModelsArgs missing;
  missing.agent_command = "/nonexistent/agent";
  missing.agent_args = {};
  const auto out = run(run_models(missing, "/tmp", limits));
  EXPECT_EQ(out.status, 1);
  EXPECT_TRUE(out.err.starts_with("error: failed to spawn agent: ")) << out.err;
}

// An adapter's login flow has the command's ten minutes: the agent's own
// request limit (a minute for any other request) does not end it first.
// Time passes on a manual clock, one alarm after another as it would.
TEST_F(UtilityTest, AnAuthenticationHasTheCommandsWholeLimit) {
  // The process id keeps test processes running at the same time from reading each other's record.
  const auto record = std::filesystem::temp_directory_path() / ("vorn-utility-auth-" + std::to_string(::getpid()));
  async::ManualClock clock;
  UtilityLimits limits = generous();
  limits.clock = &clock;
  auto a = agent<config::AuthenticateArgs>(
      R"({"initialize": {"authMethods": [{"id": "x"}]}, "authenticate": {"noAnswer": true}})");
  a.agent_args.insert(a.agent_args.end(), {"--record", record.string()});
  a.method_id = "x";
  std::optional<UtilityOutcome> out;
  asio::co_spawn(
      ctx, [&]() -> async::awaitable<void> { out.emplace(co_await run_authenticate(a, limits)); }, asio::detached);
  // In real time (node starts as it can) until the agent has the request
  // and the client waits for its answer.
  const auto asked = [&] {
    // The quotes are searched for with their backslashes because the record holds the received
    // line as a quoted string. The two alarms are the command's limit and the client's request
    // limit, which is the larger of 120s and 600s, so both fall due at 600s.
    std::ifstream in(record);
    std::stringstream text;
    text << in.rdbuf();
    // The line received, quoted in the record.
    return text.str().find(R"(\"method\":\"authenticate\")") != std::string::npos && clock.alarms() >= 2;
  };
  // This bound is real time, apart from the manual clock, which stands still meanwhile. The
  // context is restarted each round because one that ran out of work would otherwise return at
  // once.
  for (const auto until = std::chrono::steady_clock::now() + 60s; !asked() && !out;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the agent was never asked to authenticate";
    ctx.restart();
    ctx.run_for(5ms);
  }
  // An outcome at this point would mean that the command ended before its authentication limit had
  // begun to pass.
  ASSERT_FALSE(out.has_value()) << out->err;
  async::run_for(ctx, clock, limits.authenticate);
  // The clock has done its part, but the command shuts its agent down before it returns, and
  // ending a process takes real time.
  for (const auto until = std::chrono::steady_clock::now() + 30s; !out;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the command did not end";
    ctx.restart();
    ctx.run_for(5ms);
  }
  std::filesystem::remove(record);
  EXPECT_EQ(out->status, 1);
  // The text shows which limit was reported: both passed at the same instant, and the client's own
  // would have read "authenticate failed: ".
  EXPECT_EQ(out->err, "error: authenticate timed out (600s)\n");
}

}  // namespace
}  // namespace vorn::acp::harness
