// The client against the scripted ACP agent of the test kit (a real agent
// on the official ACP SDK, testing/agent): what reaches the agent, what
// comes back, deadlines, steering, and that no process of the agent's group
// outlives the client.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/async/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/acp/client.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;
namespace log = platform::log;
namespace process = platform::process;

using testing::Slot;

// Pairs one client with one scripted agent process. Tests call start_agent, then init, new_session
// and prompt, and some rely on the request ids this order gives: initialize is 0, session/new is 1
// and the first prompt is 2.
class AgentTest : public testing::TaskTest {
 protected:
  // The client's options hold this clock's address. It is declared before the client, so it is
  // destroyed after it.
  async::ManualClock manual;
  std::filesystem::path dir;
  // Empty until start_agent fills it, because the launch needs the test's script.
  std::optional<AcpClient> client;

  void SetUp() override {
    // The pid and the test name keep runs in parallel apart. A parameterized test's name holds a
    // slash, as in SteersARunningTurn/acp, which is why the directories are made with
    // create_directories.
    dir = std::filesystem::temp_directory_path() / ("vorn-acp-agent-test-" + std::to_string(::getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    // The client goes first, since its agent writes its record into the directory. run() then
    // gives the executor a turn before the directory is removed.
    client.reset();
    run();
    std::filesystem::remove_all(dir);
  }

  // Starts the agent with `script`; `use_manual` puts the turn deadlines on
  // the test's clock.
  void start_agent(std::string_view script, bool use_manual = false, AcpTimings timings = {}) {
    AcpClientOptions o;
    if (use_manual) o.clock = &manual;
    o.timings = timings;
    // block_on drives the context until the launch is over, so the tests can use the client from
    // plain, synchronous code.
    auto c = vorn::platform::async::block_on(
        ctx, AcpClient::spawn(ctx.get_executor(), "node",
                              {std::string(VORN_SOURCE_DIR) + "/testing/agent/main.mjs", "--script-json",
                               std::string(script), "--record", (dir / "record.jsonl").string()},
                              {}, false, o));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    client.emplace(std::move(*c));
  }

  // What the agent received (its "in" records) and the rest of its notes.
  std::vector<OrderedJson> record() {
    std::vector<OrderedJson> out;
    std::ifstream in(dir / "record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // A line that does not parse is skipped, so a record read while the agent is still writing
      // its last line does no harm.
      if (auto v = json::parse_ordered(line)) out.push_back(std::move(*v));
    }
    return out;
  }
  // Gives the lines as the text the agent read, so a test can compare them byte for byte.
  std::vector<std::string> received() {
    std::vector<std::string> lines;
    for (auto& r : record()) {
      if (r.contains("in")) lines.push_back(r["in"].get<std::string>());
    }
    return lines;
  }
  // Waits (in real time) until the agent has received `n` lines.
  bool wait_received(std::size_t n, std::chrono::milliseconds within = 10s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < until) {
      if (received().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
      // The client's coroutines make no progress while this thread sleeps, so each round gives
      // them a turn. Without it a request that was just started might never reach the agent.
      run();
    }
    return false;
  }
  // Wraps shutdown, which yields nothing, so that the slot has a value to finish with. The client
  // is passed as a parameter and not captured: the coroutine keeps its parameters, while the
  // lambda object is gone after the call.
  void stop_agent() {
    auto done = start([](AcpClient& c) -> async::awaitable<bool> {
      co_await c.shutdown();
      co_return true;
    }(*client));
    finish(done);
  }
  void init() {
    auto r = finish(start(client->initialize()));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // Reports a failure with ADD_FAILURE and an empty id, because gtest's ASSERT macros need a
  // function that returns void.
  std::string new_session() {
    auto r = finish(
        start(client->session_new_full(dir.string(), {}, std::nullopt, SystemPromptPlacement::None, std::nullopt)));
    if (!r.has_value()) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    // Gives the new session a zero usage baseline, so that the agent's running totals count in
    // full for the first turn: 1200 accumulated input tokens are then 1200 for the turn.
    client->notify_session_spawned(r->session_id);
    return r->session_id;
  }
  // Hands the error back instead of asserting, since several tests expect the turn to fail. The
  // limits run in real time unless the agent was started with use_manual.
  vorn::Result<StopReason, AcpError> prompt(const std::string& session, async::Clock::duration idle = 30s,
                                            async::Clock::duration cap = 600s) {
    std::vector<Json> blocks{Json{{"type", "text"}, {"text", "go"}}};
    return finish(start(client->session_prompt_blocks_with_idle_timeout(session, blocks, idle, cap)));
  }
  // Polls, because processes that were told to end need a moment to go. The caller must read the
  // group id while it still has the client.
  bool group_gone(pid_t pgid) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      if (process::live_group_members(pgid).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // The file is written by another process, so it may be missing or empty at first. Zero means
  // that no pid came within ten seconds, and callers assert against it.
  pid_t read_pid(const std::filesystem::path& file) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) return pid;
      std::this_thread::sleep_for(10ms);
    }
    return 0;
  }
};

TEST_F(AgentTest, InitializeAndSessionWithMcpServers) {
  // Capturing starts before the launch so that the session/new request, which carries the key,
  // falls inside it.
  log::Capture logs;
  start_agent(R"({"initialize":{"steering":true,"agentInfo":{"name":"Scripted","version":"2.0.0"}}})");
  auto r = finish(start(client->initialize()));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(client->steering_supported());
  EXPECT_EQ((*r)["agentInfo"]["name"], "Scripted");
  McpServer server{
      "vorn-dev-mcp", "vorn-dev-mcp", {}, {{"VORN_PRIVATE_KEY", "nsec1topsecret"}, {"VORN_RELAY_URL", "ws://r"}}};
  auto s =
      finish(start(client->session_new_full("/work", {server}, "persona", SystemPromptPlacement::Append, "Agent")));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->session_id, "session-1");

  auto lines = received();
  ASSERT_EQ(lines.size(), 2u);
  // Keys are written in alphabetical order, which is what makes comparing a whole line possible.
  EXPECT_EQ(lines[0], R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"clientCapabilities":{"_meta":)"
                      R"({"ferlin":{"customNotifications":true},"terminal-auth":true},"auth":{"terminal":true}},)"
                      R"("clientInfo":{"name":"vorn-acp","version":"0.1.0"},"protocolVersion":2}})");
  // The environment pairs travel as name and value objects in their given order, empty args stay
  // as an empty list, and the Append placement wraps the prompt in an append object.
  EXPECT_EQ(
      lines[1],
      R"({"id":1,"jsonrpc":"2.0","method":"session/new","params":{"_meta":{"sessionTitle":"Agent",)"
      R"("systemPrompt":{"append":"persona"}},"cwd":"/work","mcpServers":[{"args":[],"command":"vorn-dev-mcp",)"
      R"("env":[{"name":"VORN_PRIVATE_KEY","value":"nsec1topsecret"},{"name":"VORN_RELAY_URL","value":"ws://r"}],)"
      R"("name":"vorn-dev-mcp"}]}})");
  // The agent got the key in full, but the log must not show it. The second check proves that the
  // request was logged at all; without it the first would also pass on an empty log.
  EXPECT_EQ(logs.text().find("nsec1topsecret"), std::string::npos);
  EXPECT_NE(logs.text().find(R"({"name":"VORN_PRIVATE_KEY","value":"[redacted]"})"), std::string::npos);
}

TEST_F(AgentTest, AFullTurnStreamsUpdatesAndCapturesUsage) {
  log::Capture logs;
  // Eight steps, each of which reaches the client as one line. One of the three commands has no
  // name, so that the log line further down can show it is left out of the count.
  start_agent(R"({"prompts":[{"steps":[
      {"thought":"thinking"},{"message":"Hello "},{"message":"there"},
      {"toolCall":{"title":"Run tests","kind":"execute"}},{"toolCallUpdate":{"status":"completed"}},
      {"plan":[{"content":"step","priority":"high","status":"pending"}]},
      {"commands":[{"name":"build","description":"b"},{"description":"nameless"},{"name":"test","description":"t"}]},
      {"ferlinUsage":{"accumulatedInputTokens":1200,"accumulatedOutputTokens":300,"accumulatedCost":0.5}}
    ],"stopReason":"max_tokens"}]})");
  auto observer = ObserverHandle::in_process();
  // Set before init, so that the initialize exchange is counted too.
  client->set_observer(observer, 0);
  init();
  const auto session = new_session();
  auto r = prompt(session);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, StopReason::MaxTokens);
  auto usage = client->take_turn_usage();
  ASSERT_TRUE(usage.has_value());
  EXPECT_TRUE(usage->known);
  EXPECT_EQ(usage->turn.input_tokens, 1200u);
  EXPECT_EQ(usage->turn.output_tokens, 300u);
  EXPECT_EQ(usage->turn.cost_usd, 0.5);
  EXPECT_EQ(usage->turn_seq, 1u);

  EXPECT_EQ(logs.find("Hello ").size(), 1u);
  EXPECT_EQ(logs.find("tool_call: Run tests (execute)").size(), 1u);
  EXPECT_EQ(logs.find("tool_call_update: call-1 → completed").size(), 1u);
  EXPECT_EQ(logs.find("plan update received").size(), 1u);
  EXPECT_EQ(logs.find("available_commands_update: 2 commands [build, test]").size(), 1u);
  // Every line in both directions went to the observer.
  std::size_t reads = 0, writes = 0;
  for (const auto& f : observer.snapshot()) {
    if (f.kind == "acp_read") ++reads;
    if (f.kind == "acp_write") ++writes;
  }
  // The writes are initialize, session/new and session/prompt. The reads are the answers to those
  // three plus one line for each of the eight steps.
  EXPECT_EQ(writes, 3u);
  EXPECT_EQ(reads, 3u + 8u);
}

TEST_F(AgentTest, PermissionAnswersReachTheAgent) {
  // One turn for each outcome: allow_once wins although it is listed second, a lone reject_once is
  // the fallback, and a lone allow_always is not accepted.
  start_agent(R"({"prompts":[
      {"steps":[{"permission":{"options":[{"kind":"reject_once","optionId":"r1","name":"No"},
                                          {"kind":"allow_once","optionId":"a1","name":"Yes"}]}}]},
      {"steps":[{"permission":{"options":[{"kind":"reject_once","optionId":"r2","name":"No"}]}}]},
      {"steps":[{"permission":{"options":[{"kind":"allow_always","optionId":"x","name":"Always"}]}}]}]})");
  init();
  const auto session = new_session();
  ASSERT_TRUE(prompt(session).has_value());
  ASSERT_TRUE(prompt(session).has_value());
  auto third = prompt(session);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().message(),
            "Protocol error: no suitable permission option found (neither allow_once nor reject_once)");
  std::vector<std::string> answers;
  for (auto& r : record()) {
    if (r.contains("permission")) answers.push_back(json::dump(r["permission"]));
  }
  // The third turn failed before an answer was written, so two answers are on record for three
  // requests.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], R"({"outcome":{"optionId":"a1","outcome":"selected"}})");
  EXPECT_EQ(answers[1], R"({"outcome":{"optionId":"r2","outcome":"selected"}})");
}

TEST_F(AgentTest, UnknownAgentRequestsAreRefusedAndNotificationsLeftAlone) {
  start_agent(R"({"prompts":[{"steps":[
      {"notify":{"method":"x/heads_up","params":{}}},
      {"request":{"method":"x/unknown_thing","params":{"a":1}}}]}]})");
  init();
  const auto session = new_session();
  ASSERT_TRUE(prompt(session).has_value());
  bool refused = false;
  for (auto& r : record()) {
    if (r.contains("requestError")) {
      // This is JSON-RPC's code for a method that was not found.
      EXPECT_EQ(r["requestError"]["code"], -32601);
      refused = true;
    }
  }
  EXPECT_TRUE(refused);
  // initialize, session/new, prompt, and the one error reply; nothing for
  // the notification.
  auto lines = received();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[3].find(R"("message":"Method not found: x/unknown_thing")"), std::string::npos);
}

TEST_F(AgentTest, IdleDeadlineThenCancelWithCleanup) {
  start_agent(R"({"prompts":[{"steps":[{"waitForCancel":true}],"stopReason":"cancelled"}]})", true);
  init();
  const auto session = new_session();
  std::vector<Json> blocks{Json{{"type", "text"}, {"text", "go"}}};
  auto slot = start(client->session_prompt_blocks_with_idle_timeout(session, blocks, 10s, 600s));
  // The prompt is the third line, after initialize and session/new. The clock moves once the agent
  // has it, so the deadline that passes belongs to a turn in progress.
  ASSERT_TRUE(wait_received(3));
  manual.advance(10s);
  auto r = finish(slot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AcpError::Kind::IdleTimeout);
  // A timed-out prompt stays in flight, which is what lets the cancel find it. The manual clock
  // stands still from here on, so this wait ends by the agent's answer and not by a deadline.
  auto cancelled = finish(start(client->cancel_with_cleanup(session)));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_EQ(*cancelled, StopReason::Cancelled);
  // The cancel is a notification, so it carries no id.
  EXPECT_EQ(received().back(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"session-1"}})");
}

TEST_F(AgentTest, HardDeadlineOfAChattyAgentLeavesNoProcessBehind) {
  std::string steps;
  // A hundred messages 50 ms apart make about five seconds of talk, well past the cap of one
  // second, while the gaps stay far below the idle limit of two.
  for (int i = 0; i < 100; ++i) steps += R"({"message":"tick"},{"sleepMs":50},)";
  start_agent(R"({"prompts":[{"steps":[{"grandchild":{"pidFile":")" + (dir / "gc.pid").string() + R"("}},)" + steps +
              R"({"sleepMs":1}]}]})");
  init();
  const auto session = new_session();
  // Read up front, because the group is still checked after the agent has been stopped.
  const pid_t pgid = client->child()->pgid();
  auto r = prompt(session, 2s, 1s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AcpError::Kind::HardTimeout);
  EXPECT_LT(r.error().duration, 2s);  // it kept talking: silence below the idle limit
  const pid_t grandchild = read_pid(dir / "gc.pid");
  ASSERT_GT(grandchild, 0);
  // Sharing the agent's group is what makes the grandchild reachable when the whole group is
  // ended.
  EXPECT_EQ(::getpgid(grandchild), pgid);
  stop_agent();
  EXPECT_TRUE(group_gone(pgid));
}

TEST_F(AgentTest, ACrashMidTurnAndItsGrandchildAreCleanedUp) {
  start_agent(R"({"prompts":[{"steps":[{"grandchild":{"pidFile":")" + (dir / "gc.pid").string() +
              R"("}},{"message":"about to fail"},{"crash":3}]}]})");
  init();
  const auto session = new_session();
  const pid_t pgid = client->child()->pgid();
  auto r = prompt(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Agent process exited unexpectedly");
  const pid_t grandchild = read_pid(dir / "gc.pid");
  ASSERT_GT(grandchild, 0);
  // Signal 0 delivers nothing; the call just tells whether the process exists.
  EXPECT_EQ(::kill(grandchild, 0), 0);  // the crash alone left it running
  client.reset();                       // the owner goes away
  EXPECT_TRUE(group_gone(pgid));
}

// An agent that exits while a process it started still holds its output
// open: the output never ends, so only the agent's own exit can tell.
TEST_F(AgentTest, AnAgentThatExitsWhileItsChildHoldsItsOutputIsNoticedAtOnce) {
  const std::string gc = R"({"pidFile":")" + (dir / "gc.pid").string() + R"(","holdOutput":true})";
  struct Case {
    const char* name;
    std::string script;
    bool in_turn;
  };
  const Case cases[] = {
      {"during initialize", R"({"initialize":{"grandchild":)" + gc + R"(,"exit":0}})", false},
      {"mid-turn", R"({"prompts":[{"steps":[{"grandchild":)" + gc + R"(},{"message":"half done"},{"crash":3}]}]})",
       true},
  };
  AcpTimings timings;
  // This limit and the idle limit of the turn below are both 15 seconds. An error caused by either
  // would therefore miss the ten-second bound checked further down.
  timings.request_limit = 15s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case could read the pid that the first one left behind.
    std::filesystem::remove(dir / "gc.pid");
    start_agent(c.script, false, timings);
    const pid_t pgid = client->child()->pgid();
    std::optional<AcpError> error;
    const auto began = std::chrono::steady_clock::now();
    if (c.in_turn) {
      init();
      const auto session = new_session();
      auto r = prompt(session, 15s);
      ASSERT_FALSE(r.has_value());
      error = r.error();
    } else {
      auto r = finish(start(client->initialize()));
      ASSERT_FALSE(r.has_value());
      error = r.error();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s) << "noticed at the exit, not at a time limit";
    EXPECT_EQ(error->message(), "Agent process exited unexpectedly");
    const pid_t grandchild = read_pid(dir / "gc.pid");
    ASSERT_GT(grandchild, 0);
    EXPECT_EQ(::kill(grandchild, 0), 0) << "the process holding the output still runs";
    client.reset();
    EXPECT_TRUE(group_gone(pgid));
  }
}

TEST_F(AgentTest, ShutdownEndsTheWholeGroup) {
  start_agent(R"({"initialize":{}})");
  init();
  const pid_t pgid = client->child()->pgid();
  // The client object is still alive here, so it is shutdown, and not the destructor, that has to
  // end the group.
  stop_agent();
  EXPECT_TRUE(group_gone(pgid));
}

TEST_F(AgentTest, AnOverLongLineIsDiscardedAndLaterLinesStayFramed) {
  // The long line goes beyond the limit that the error message names. The short message after it
  // shows whether reading finds the next line's start again.
  start_agent(R"({"prompts":[{"steps":[{"longLine":10000001},{"message":"still framed"}],"stopReason":"end_turn"}]})");
  init();
  const auto session = new_session();
  auto r = prompt(session);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Protocol error: agent stdout line exceeded 10MB limit");
  // The prompt's own answer comes after the discarded line, intact.
  auto answer = finish(start(client->read_until_response(2)));
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(json::dump(*answer), R"({"stopReason":"end_turn"})");
}

// One way a steer can end. The error and code fields are compared just for an Err ack; the success
// rows leave them empty.
struct NativeSteerCase {
  const char* name;
  // Whether the script names a run, which the test then waits for before it steers.
  bool run_id;
  const char* script;
  SteerAck::Kind ack;
  SteerError::Kind error;
  std::int64_t code;
};

class AgentSteerTest : public AgentTest, public ::testing::WithParamInterface<NativeSteerCase> {};

TEST_P(AgentSteerTest, SteersARunningTurn) {
  const auto& c = GetParam();
  start_agent(c.script);
  init();
  const auto session = new_session();
  auto [tx, rx] = async::bounded<SteerRequest>(1);
  // Must come before the prompt, whose wait takes the receiver out of the client when it begins.
  client->install_steer_rx(std::move(rx));
  std::vector<Json> blocks{Json{{"type", "text"}, {"text", "go"}}};
  auto turn = start(client->session_prompt_blocks_with_idle_timeout(session, blocks, 30s, 600s));
  if (c.run_id) {
    // Steer once the agent has named its run, as a steer of a real turn would.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!client->active_run_id() && std::chrono::steady_clock::now() < until) {
      // An io_context that has run out of work stays stopped until it is restarted, and run_for
      // would then return at once.
      ctx.restart();
      ctx.run_for(5ms);
    }
    ASSERT_EQ(client->active_run_id(), "run-7");
  }
  auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
  ASSERT_TRUE(tx.try_send(SteerRequest{{"also this"}, std::move(ack_tx)}).has_value());
  // The ack arrives through the turn's own wait, so the turn has to be running while this one is
  // awaited.
  auto ack = finish(start(ack_rx.recv()));
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->kind, c.ack) << c.name;
  if (c.ack == SteerAck::Kind::Err) {
    EXPECT_EQ(ack->error.kind, c.error);
    EXPECT_EQ(ack->error.code, c.code);
  } else {
    EXPECT_EQ(ack->session_id, session);
  }
  // A steer that was refused must not harm the turn: it still ends with a stop reason.
  auto r = finish(turn);
  EXPECT_TRUE(r.has_value()) << c.name;
}

// The first row has advertised steering and no run, so it takes the standard request. The next two
// name a run and take the other transport, one of them being refused with the agent's code. The
// last has neither and fails before anything is written, hence code 0.
INSTANTIATE_TEST_SUITE_P(Cases, AgentSteerTest,
                         ::testing::Values(NativeSteerCase{"acp",
                                                           false,
                                                           R"({"initialize":{"steering":true},"steer":{"mode":"acp"},
                        "prompts":[{"steps":[{"waitForSteer":true},{"message":"steered"}]}]})",
                                                           SteerAck::Kind::Success,
                                                           {},
                                                           0},
                                           NativeSteerCase{"ferlin",
                                                           true,
                                                           R"({"steer":{"mode":"ferlin"},
                        "prompts":[{"steps":[{"runId":"run-7"},{"waitForSteer":true}]}]})",
                                                           SteerAck::Kind::Success,
                                                           {},
                                                           0},
                                           NativeSteerCase{"refused", true, R"({"steer":{"mode":"refuse"},
                        "prompts":[{"steps":[{"runId":"run-7"},{"sleepMs":300}]}]})",
                                                           SteerAck::Kind::Err, SteerError::Kind::AgentError, -32601},
                                           NativeSteerCase{
                                               "unsupported", false, R"({"prompts":[{"steps":[{"sleepMs":200}]}]})",
                                               SteerAck::Kind::Err, SteerError::Kind::ExpectedRunIdMissing, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentTest, CodexConfigIsMergedIntoTheChildEnvironment) {
  setenv("CODEX_CONFIG", R"({"sandbox_workspace_write":{"network_access":false,"writable_roots":["/w"]}})", 1);
  auto observer = ObserverHandle::in_process();
  auto c = vorn::platform::async::block_on(
      ctx,
      AcpClient::spawn(ctx.get_executor(), "sh", {"-c", R"(printf '%s\n' "$CODEX_CONFIG")"},
                       {{"CODEX_CONFIG", R"({"model":"m","sandbox_workspace_write":{"network_access":true}})"}}, true));
  // Cleared before the assertion, which could leave the test early and let the variable leak into
  // later ones.
  unsetenv("CODEX_CONFIG");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  client.emplace(std::move(*c));
  client->set_observer(observer, std::nullopt);
  auto r = finish(start(client->read_until_response(0)));
  ASSERT_FALSE(r.has_value());  // the output ended after the one line
  auto frames = observer.snapshot();
  ASSERT_EQ(frames.size(), 1u);
  // The caller's pair wins where both set a value, so network_access is true, while writable_roots
  // survives from the harness's own configuration.
  EXPECT_EQ(json::dump(*frames[0].payload),
            R"({"model":"m","sandbox_workspace_write":{"network_access":true,"writable_roots":["/w"]}})");

  // Now the inherited value holds a string where the merge needs an object. The launch is refused
  // with an error instead of the string being overwritten.
  setenv("CODEX_CONFIG", R"({"sandbox_workspace_write":"off"})", 1);
  auto refused = vorn::platform::async::block_on(
      ctx, AcpClient::spawn(ctx.get_executor(), "sh", {"-c", "true"},
                            {{"CODEX_CONFIG", R"({"sandbox_workspace_write":{"network_access":true}})"}}, true));
  unsetenv("CODEX_CONFIG");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "Protocol error: CODEX_CONFIG sandbox_workspace_write is not an object (got \"off\"); cannot set "
            "network_access=true");
}

}  // namespace
}  // namespace vorn::acp
