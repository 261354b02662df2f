// The client against an agent played by the test over real pipes (the
// peer's own framing and matching are peer_test's): the agent's requests and
// the permission answers, the observer's copy of the wire, session methods,
// the prompt turn's deadlines (on a manual clock), steering and
// cancellation.
#include "vorn-acp/src/acp/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;
namespace log = platform::log;
namespace process = platform::process;

using testing::Slot;

// Plays the agent on the far end of two pipes. The first request of a new client has id 0 and
// later ones count up from there, so a test can queue an answer with say() before the request that
// it answers is sent. The client then finds that answer as soon as it starts to read.
class ClientTest : public testing::TaskTest {
 protected:
  // The idle and hard limits of a prompt follow this clock, which moves when a test advances it,
  // so a test can stop one second short of a deadline and check both sides of it.
  async::ManualClock clock;
  int to_client = -1;    // what the "agent" writes
  int from_client = -1;  // what the client wrote
  // Optional so that make_client can replace the client in the middle of a test and TearDown can
  // destroy it at a chosen moment.
  std::optional<AcpClient> client;
  std::string heard_buffer;

  void SetUp() override { make_client(std::nullopt); }
  void TearDown() override {
    // The order matters: the client goes first, which drops its pipe ends, then the context is
    // restarted and polled so that handlers left over from the client run while the fixture still
    // exists. The test's own descriptors are closed last.
    client.reset();
    ctx.restart();
    ctx.poll();
    // A descriptor is still -1 when creating the pipes failed, and then there is nothing to close.
    if (to_client >= 0) ::close(to_client);
    if (from_client >= 0) ::close(from_client);
  }

  // Builds a client over two fresh pipes, named from the agent's side: "out" carries what the
  // agent says and "in" what it hears. The client gets out[0] and in[1], the test keeps out[1] and
  // in[0]. Request ids start again at 0 with the new client, which the tests that loop over cases
  // rely on.
  void make_client(std::optional<StandardAdapterKind> style, AcpTimings timings = {}) {
    int out[2], in[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    // Only the client's two ends are made non-blocking, because its reader and writer share one
    // thread with the test and must not stall it. The test's writing end stays blocking.
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    to_client = out[1];
    from_client = in[0];
    AcpClientOptions o;
    o.clock = &clock;
    o.timings = timings;
    // emplace destroys a client from an earlier call before it builds the new one.
    client.emplace(AcpClient::from_pipes(process::PipeWriter(ctx.get_executor(), in[1]),
                                         process::PipeReader(ctx.get_executor(), out[0]), style, o));
  }

  // Writes raw bytes to the client and adds no newline, so callers end their messages with one
  // themselves. The loop is there because write may accept only part of the text.
  void say(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(to_client, text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void hang_up() {
    ::close(to_client);
    to_client = -1;
  }

  // Moving the clock alone resumes nothing; run() then lets the tasks whose deadline has passed go
  // on. A test that says something after advancing calls run() once more so that the client reads
  // it.
  void advance(async::Clock::duration d) {
    clock.advance(d);
    run();
  }

  // The lines the client has written so far.
  std::vector<std::string> heard() { return testing::read_lines(from_client, heard_buffer); }

  // Sends a request with a made-up method and waits for its result. Messages queued ahead of the
  // answer are handled during that wait, which is how tests reach the handling of the agent's own
  // requests.
  vorn::Result<OrderedJson, AcpError> request(std::string_view method, Json params = Json::object()) {
    return finish(start(client->send_request(method, std::move(params))));
  }
};

// Takes the parsed value without checking for failure, so the text has to be valid JSON.
OrderedJson ordered(std::string_view t) { return *json::parse_ordered(t); }

TEST_F(ClientTest, PermissionRequestsAreAnswered) {
  // The cases pin the choice: allow_once wins even when reject_once is listed first, and a
  // reject_once without an optionId is answered with the id "reject". An option of kind
  // allow_always alone is not accepted, and an allow_once whose optionId is a number counts as
  // having none.
  struct Case {
    const char* options;
    std::string answer;  // the line written, or the error of the wait
  } cases[] = {
      {R"([{"kind":"reject_once","optionId":"no"},{"kind":"allow_once","optionId":"yes"}])",
       R"({"id":"p","jsonrpc":"2.0","result":{"outcome":{"optionId":"yes","outcome":"selected"}}})"},
      {R"([{"kind":"reject_once"}])",
       R"({"id":"p","jsonrpc":"2.0","result":{"outcome":{"optionId":"reject","outcome":"selected"}}})"},
      {R"([{"kind":"allow_always","optionId":"a"}])",
       "Protocol error: no suitable permission option found (neither allow_once nor reject_once)"},
      {R"([{"kind":"allow_once","optionId":3}])", "Protocol error: allow_once option missing optionId"},
      {R"({})", "Protocol error: permission request missing options"},
  };
  // A new client for each case makes the request below id 0 again, matching the queued answer, and
  // keeps a failed case from affecting the next one.
  for (const auto& c : cases) {
    make_client(std::nullopt);
    say(std::string(R"({"jsonrpc":"2.0","id":"p","method":"session/request_permission","params":{"options":)") +
        c.options + "}}\n" +
        R"({"id":0,"result":"done"})"
        "\n");
    // The permission request comes first in the pipe, so it is dealt with while the client waits
    // for answer 0. If no option can be chosen, this wait itself fails with the protocol error and
    // "done" is not returned.
    auto r = request("m");
    auto lines = heard();
    if (r) {
      ASSERT_EQ(lines.size(), 2u) << c.options;
      EXPECT_EQ(lines[1], c.answer);
      EXPECT_TRUE(client->permission_answered());
      // Once answered, the id no longer counts as pending, though permission_answered() still
      // reports that an answer was given.
      EXPECT_FALSE(client->pending_permission_id().has_value());
    } else {
      EXPECT_EQ(r.error().message(), c.answer);
    }
  }
}

TEST_F(ClientTest, UnknownRequestsGetMethodNotFoundAndNotificationsNothing) {
  log::Capture logs;
  // The first message has an id, so it is owed a reply, and the client refuses it with the
  // JSON-RPC code -32601 under the same id 7. The second has no id and must not be answered, so it
  // leaves just a log line. Neither ends the wait for answer 0.
  say(R"({"jsonrpc":"2.0","id":7,"method":"fs/read_text_file","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"x/notice","params":{}})"
      "\n"
      R"({"id":0,"result":null})"
      "\n");
  ASSERT_TRUE(request("m").has_value());
  auto lines = heard();
  // Two lines are the request "m" and the refusal; a third would mean that the notification had
  // been answered.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            R"({"error":{"code":-32601,"message":"Method not found: fs/read_text_file"},"id":7,"jsonrpc":"2.0"})");
  EXPECT_EQ(logs.find("ignoring unknown method: x/notice").size(), 1u);
}

TEST_F(ClientTest, ObserverMirrorsLinesWithSecretsRedacted) {
  auto observer = ObserverHandle::in_process();
  client->set_observer(observer, 2);
  client->set_observer_context(context_for(std::nullopt, "s", std::nullopt));
  // A blank line and a line that is not JSON come before the real answer. Both have to be passed
  // over without failing the request.
  say("   \n"
      "{broken\n"
      R"({"id":0,"result":{"sessionId":"s-1"}})"
      "\n");
  McpServer server{"vorn-dev-mcp", "vorn-dev-mcp", {}, {{"VORN_PRIVATE_KEY", "nsec1secret"}}};
  auto r =
      finish(start(client->session_new_full("/w", {server}, std::nullopt, SystemPromptPlacement::None, std::nullopt)));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->session_id, "s-1");
  // The agent must receive the real value, since the server it starts needs it; redaction applies
  // to the observer's copy alone, checked below.
  EXPECT_NE(heard().at(0).find("nsec1secret"), std::string::npos);
  auto frames = observer.snapshot();
  ASSERT_EQ(frames.size(), 3u);  // the blank line makes none
  EXPECT_EQ(frames[0].kind, "acp_write");
  EXPECT_EQ(json::dump(*frames[0].payload).find("nsec1secret"), std::string::npos);
  EXPECT_EQ(frames[1].kind, "acp_parse_error");
  EXPECT_EQ((*frames[1].payload)["line"], "{broken");
  EXPECT_EQ(frames[2].kind, "acp_read");
  EXPECT_EQ(frames[2].agent_index, 2u);
  // The frame's session comes from the observer context set above, not from the "s-1" inside the
  // message.
  EXPECT_EQ(frames[2].session_id, "s");
  EXPECT_LT(frames[1].seq, frames[2].seq);
}

TEST_F(ClientTest, SessionNewNeedsATextSessionId) {
  // The field is there but holds a number, and that is reported just as if it were missing.
  say(R"({"id":0,"result":{"sessionId":5}})"
      "\n");
  auto r = finish(start(client->session_new_full("/w", {}, std::nullopt, SystemPromptPlacement::None, std::nullopt)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Protocol error: session/new response missing sessionId");
}

TEST_F(ClientTest, SteeringSupportComesFromInitialize) {
  // Steering counts as supported only for the JSON value true. The string "yes" and an absent
  // _meta both give false, and neither makes initialize fail.
  struct Case {
    const char* result;
    bool supported;
  } cases[] = {{R"({"_meta":{"steering":{"supported":true}}})", true},
               {R"({"_meta":{"steering":{"supported":"yes"}}})", false},
               {R"({})", false}};
  for (const auto& c : cases) {
    make_client(std::nullopt);
    say(std::string(R"({"id":0,"result":)") + c.result + "}\n");
    ASSERT_TRUE(finish(start(client->initialize())).has_value());
    EXPECT_EQ(client->steering_supported(), c.supported) << c.result;
  }
}

// The turn's native-steer flag tells the main loop whether a native steer
// can reach the agent: steering advertised in its initialize answer, or a run
// id of its running turn.
TEST_F(ClientTest, TheTurnLearnsWhetherANativeSteerCanReachTheAgent) {
  // The value is pasted in as raw JSON, so a caller passes a quoted string for a run id or the
  // bare word null to take it away.
  const auto run_id = [](const char* value) {
    return ordered(std::string(R"({"params":{"update":{"sessionUpdate":"session_info_update","_meta":{"ferlin":)") +
                   R"({"activeRunId":)" + value + "}}}}}");
  };
  // Without advertised steering the flag goes false, true, false, false through the four checks,
  // following the run id. With it the flag stays true throughout, because losing the run id does
  // not take away the other way to steer.
  for (const bool advertised : {false, true}) {
    make_client(std::nullopt);
    say(std::string(R"({"id":0,"result":)") + (advertised ? R"({"_meta":{"steering":{"supported":true}}})" : "{}") +
        "}\n");
    ASSERT_TRUE(finish(start(client->initialize())).has_value());
    // The flag is shared between the test and the client: the client updates it when session
    // updates arrive, and the test just reads it.
    auto native = std::make_shared<NativeSteer>();
    auto [tx, rx] = async::bounded<SteerRequest>(1);
    client->install_steer_rx(std::move(rx), native);
    EXPECT_EQ(native->available(), advertised);
    client->handle_session_update(run_id(R"("run-1")"));
    EXPECT_TRUE(native->available());
    client->handle_session_update(run_id("null"));
    EXPECT_EQ(native->available(), advertised);
    // Cuts the link between client and flag. In the round without advertised steering, run-2 would
    // otherwise turn the flag true again.
    client->clear_steer_rx();
    client->handle_session_update(run_id(R"("run-2")"));  // the turn is over: its flag is no longer told
    EXPECT_EQ(native->available(), advertised);
  }
}

// A request whose wait was given up (a turn cancelled while the agent opened
// its session) still gets its answer; whichever wait reads it next drops it.
TEST_F(ClientTest, TheLateAnswerToARequestGivenUpIsDropped) {
  log::Capture logs{log::Level::debug};
  auto [signal_tx, signal_rx] = async::oneshot<int>();
  // Waits for whichever finishes first and returns its position: 0 for the session request, 1 for
  // the signal. The client and the receiver are passed by reference, so both have to outlive the
  // coroutine.
  auto race = [](AcpClient& c, async::OneShotReceiver<int>& rx) -> async::awaitable<std::size_t> {
    auto r = co_await async::select(
        c.session_new_full("/w", {}, std::nullopt, SystemPromptPlacement::None, std::nullopt), async::recv(rx));
    co_return r.index();
  };
  auto raced = start(race(*client, signal_rx));
  // The agent has said nothing yet, so only the signal can win the race.
  ASSERT_TRUE(signal_tx.send(1));
  EXPECT_EQ(finish(raced), 1u);
  // Giving up on an answer does not break the connection, unlike a write that stops part-way.
  EXPECT_FALSE(client->is_broken());
  // The late answer, then the answer to the next request.
  say(R"({"jsonrpc":"2.0","id":0,"result":{"sessionId":"late"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"result":{"sessionId":"s2"}})"
      "\n");
  // The abandoned request used up id 0, so this one is id 1. The client has to step over the
  // answer with "late" and return "s2"; taking the first answer to arrive would hand this caller
  // the wrong session.
  auto next =
      finish(start(client->session_new_full("/w", {}, std::nullopt, SystemPromptPlacement::None, std::nullopt)));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->session_id, "s2");
  EXPECT_EQ(logs.find("gave up waiting for the answer to session/new (request 0)").size(), 1u);
  EXPECT_EQ(logs.find("dropped the late answer to request 0, given up on earlier").size(), 1u);
}

// ---- prompt turns ----

std::vector<Json> hello() { return {Json{{"type", "text"}, {"text", "hello"}}}; }

TEST_F(ClientTest, PromptTurnReadsUpdatesUntilItsResponse) {
  make_client(StandardAdapterKind::Codex);
  // Set before the prompt because it changes the next prompt that is sent: the first one below
  // carries requireReply and the second does not.
  client->set_require_reply(true);
  client->notify_session_spawned("s");
  // Both updates are queued ahead of the response, so the same wait has to process them before it
  // returns. The second one supplies the run id checked below.
  say(R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"session_info_update","_meta":{"ferlin":{"activeRunId":"run-9"}}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":0,"result":{"stopReason":"end_turn","usage":{"inputTokens":5,"outputTokens":6,"totalTokens":11}}})"
      "\n");
  auto r = finish(start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 30s, 600s)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, StopReason::EndTurn);
  EXPECT_EQ(
      heard().at(0),
      R"({"id":0,"jsonrpc":"2.0","method":"session/prompt","params":{"prompt":[{"text":"hello","type":"text"}],"requireReply":true,"sessionId":"s"}})");
  // The run id outlasts the response that ended the turn, whereas the prompt id is cleared by it,
  // as there is nothing left to cancel.
  EXPECT_EQ(client->active_run_id(), "run-9");
  EXPECT_FALSE(client->current_prompt_id().has_value());
  auto usage = client->take_turn_usage();
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ(usage->turn.total_tokens, 11u);
  // The require-reply request was used up by that prompt.
  say(R"({"id":1,"result":{"stopReason":"end_turn"}})"
      "\n");
  ASSERT_TRUE(finish(start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 30s, 600s))).has_value());
  EXPECT_EQ(heard().at(0).find("requireReply"), std::string::npos);
}

// Calls the parser directly, with no prompt sent. A stopReason that is not text is reported as
// missing, while unknown text is quoted back in the error.
TEST_F(ClientTest, PromptResponseErrors) {
  struct Case {
    const char* result;
    std::string error;
  } cases[] = {
      {R"({})", "Protocol error: session/prompt response missing stopReason"},
      {R"({"stopReason":7})", "Protocol error: session/prompt response missing stopReason"},
      {R"({"stopReason":"done"})", R"(Protocol error: unknown stopReason: "done")"},
  };
  for (const auto& c : cases) {
    auto r = client->parse_prompt_response("s", ordered(c.result));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST_F(ClientTest, IdleDeadlineIgnoresBlankAndBrokenLines) {
  auto slot = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 10s, 600s));
  // Three rounds of 4s put the clock at 12s, past the limit of 10s. If the noise written at 4s and
  // 8s counted as activity, the deadline would have moved to 18s and the turn would still be
  // running.
  for (int i = 0; i < 3; ++i) {
    advance(4s);
    say("\n   \nnot json\n");
    run();
  }
  ASSERT_TRUE(slot->has_value());
  ASSERT_FALSE(slot->value().has_value());
  // The message gives the configured limit of 10s, although the clock already stands at 12s.
  EXPECT_EQ(slot->value().error().message(), "Idle timeout — no agent activity for 10s");
  // The cancellation path needs both.
  EXPECT_EQ(client->current_prompt_id(), 0u);
  EXPECT_TRUE(client->current_hard_deadline().has_value());
}

TEST_F(ClientTest, ActivityKeepsTheTurnAliveUntilTheHardDeadline) {
  auto slot = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 10s, 30s));
  // An update every 5s keeps the idle limit of 10s from passing, and the sixth step reaches the
  // hard limit of 30s.
  for (int i = 0; i < 6 && !slot->has_value(); ++i) {
    advance(5s);
    say(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"keepalive"}}})"
        "\n");
    run();
  }
  ASSERT_TRUE(slot->has_value());
  ASSERT_FALSE(slot->value().has_value());
  EXPECT_EQ(slot->value().error().kind, AcpError::Kind::HardTimeout);
  // A hard timeout carries the length of the silence before it, not the limit. The last update
  // came one 5s step earlier, so the value must stay below the idle limit.
  EXPECT_LT(slot->value().error().duration, 10s);
}

TEST_F(ClientTest, IdleAndHardDeadlinesOnTheSameInstantEndAsHard) {
  auto slot = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 20s, 20s));
  advance(20s);
  ASSERT_TRUE(slot->has_value());
  // Both limits fall on 20s, and the hard one has to win because callers tell the two apart by the
  // error's kind.
  EXPECT_EQ(slot->value().error().message(), "Hard turn timeout exceeded (silence 20s)");
}

TEST_F(ClientTest, AToolCallRestartsTheIdleClock) {
  auto slot = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 10s, 600s));
  // The tool call arrives at 9s and moves the idle deadline from 10s to 19s. At 18s the turn must
  // still be running, and at 19s it ends.
  advance(9s);
  say(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"tool_call"}}})"
      "\n");
  run();
  advance(9s);
  EXPECT_FALSE(slot->has_value());
  advance(1s);
  ASSERT_TRUE(slot->has_value());
  EXPECT_EQ(slot->value().error().kind, AcpError::Kind::IdleTimeout);
}

// A steer sent into a running turn and the acknowledgement it gets.
struct SteerCase {
  const char* name;
  bool supported;
  std::optional<std::string> run_id;
  std::string answer;  // "" for no answer before the prompt's own response
  std::string expected_method;
  SteerAck ack;
  // What the client tells the turn: injected into the running prompt
  // (true), did not reach it (false), or nothing (no answer in time).
  std::optional<bool> noted = false;
};

class SteerTest : public ClientTest, public ::testing::WithParamInterface<SteerCase> {};

TEST_P(SteerTest, AcknowledgesByTheRule) {
  const auto& c = GetParam();
  // The ids in this test are fixed by order: initialize is 0, the prompt 1 and the steer 2. The
  // answers below name them directly.
  say(std::string(R"({"id":0,"result":{)") + (c.supported ? R"("_meta":{"steering":{"supported":true}})" : "") +
      "}}\n");
  ASSERT_TRUE(finish(start(client->initialize())).has_value());
  if (c.run_id) {
    client->handle_session_update(
        ordered(R"({"params":{"update":{"sessionUpdate":"session_info_update","_meta":{"ferlin":{"activeRunId":")" +
                *c.run_id + R"("}}}}})"));
  }
  auto [tx, rx] = async::bounded<SteerRequest>(1);
  // Installed before the prompt starts, so that the turn has the queue to read from while it
  // waits.
  client->install_steer_rx(std::move(rx));
  auto slot = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 100s, 100s));
  // Halfway to both limits of 100s, so the steer meets a turn that is well under way and neither
  // deadline interferes.
  advance(50s);
  auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
  // Left empty to tell "never called" apart from a call with false, which the last case depends
  // on.
  std::optional<bool> noted;
  ASSERT_TRUE(
      tx.try_send(SteerRequest{{"more", "context"}, std::move(ack_tx), [&noted](bool injected) { noted = injected; }})
          .has_value());
  run();
  auto lines = heard();
  // An empty method marks the case where the steer cannot be sent; its acknowledgement has to come
  // without any answer from the agent.
  if (!c.expected_method.empty()) {
    ASSERT_EQ(lines.size(), 3u) << c.name;
    auto steer = ordered(lines[2]);
    EXPECT_EQ(steer["method"], c.expected_method);
    EXPECT_EQ(steer["id"], 2);
    // Each text of the steer becomes a prompt block of its own, in order, so "context" is the
    // second.
    EXPECT_EQ(steer["params"]["prompt"][1]["text"], "context");
    if (c.run_id) {
      EXPECT_EQ(steer["params"]["expectedRunId"], *c.run_id);
    }
  }
  if (!c.answer.empty()) say(R"({"jsonrpc":"2.0","id":2,)" + c.answer + "}\n");
  run();
  // Ends the prompt in every case. Where the agent gave no answer to the steer, this is what
  // settles it, with the neutral acknowledgement.
  say(R"({"id":1,"result":{"stopReason":"end_turn"}})"
      "\n");
  auto r = finish(slot);
  EXPECT_TRUE(r.has_value()) << c.name;
  auto got = ack_rx.try_recv();
  ASSERT_TRUE(got.has_value()) << c.name;
  EXPECT_EQ(*got, c.ack) << c.name;
  EXPECT_EQ(noted, c.noted) << c.name;
}

// With advertised steering the outcome decides: "injected" and "startedNewTurn" both succeed, but
// the second is noted as false because the text did not enter the running prompt. Other outcomes
// are rejected, and a missing one is reported as "<absent>". With a run id, an empty result is
// enough for success. An error code that is not a whole number, such as 1.5, turns into -1 while
// the error's text is kept in full.
INSTANTIATE_TEST_SUITE_P(
    Cases, SteerTest,
    ::testing::Values(
        SteerCase{"acp_injected", true, std::nullopt, R"("result":{"outcome":"injected"})", "_session/steering",
                  SteerAck::success("s"), true},
        SteerCase{"acp_new_turn", true, std::nullopt, R"("result":{"outcome":"startedNewTurn"})", "_session/steering",
                  SteerAck::success("s")},
        SteerCase{"acp_other", true, std::nullopt, R"("result":{"outcome":"queued"})", "_session/steering",
                  SteerAck::err({SteerError::Kind::OutcomeRejected, 0, "queued"})},
        SteerCase{"acp_absent", true, std::nullopt, R"("result":{})", "_session/steering",
                  SteerAck::err({SteerError::Kind::OutcomeRejected, 0, "<absent>"})},
        SteerCase{"ferlin", false, "run-1", R"("result":{})", "_ferlin/unstable/session/steer", SteerAck::success("s"),
                  true},
        SteerCase{
            "agent_error", false, "run-1", R"("error":{"code":-32601,"message":"Method not found"})",
            "_ferlin/unstable/session/steer",
            SteerAck::err({SteerError::Kind::AgentError, -32601, R"({"code":-32601,"message":"Method not found"})"})},
        SteerCase{"fractional_code", false, "run-1", R"("error":{"code":1.5})", "_ferlin/unstable/session/steer",
                  SteerAck::err({SteerError::Kind::AgentError, -1, R"({"code":1.5})"})},
        SteerCase{"no_transport", false, std::nullopt, "", "",
                  SteerAck::err({SteerError::Kind::ExpectedRunIdMissing, 0, ""})},
        SteerCase{"prompt_ends_first", true, std::nullopt, "", "_session/steering",
                  SteerAck::prompt_completed_neutral(), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClientTest, ASuccessfulSteerRenewsTheHardDeadlineOnlyForward) {
  say(R"({"id":0,"result":{"_meta":{"steering":{"supported":true}}}})"
      "\n");
  ASSERT_TRUE(finish(start(client->initialize())).has_value());
  auto [tx, rx] = async::bounded<SteerRequest>(1);
  client->install_steer_rx(std::move(rx));
  auto slot = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 100s, 100s));
  // Read after the prompt has started, since the deadline belongs to the running turn.
  const auto first = *client->current_hard_deadline();
  // Sends one steer and has the agent accept it. The id must be the one the client hands out next:
  // initialize and the prompt took 0 and 1, so the calls use 2 and 3.
  auto steer_once = [&](std::uint64_t id) {
    auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
    ASSERT_TRUE(tx.try_send(SteerRequest{{"x"}, std::move(ack_tx)}).has_value());
    run();
    say(R"({"id":)" + std::to_string(id) +
        R"(,"result":{"outcome":"injected"}})"
        "\n");
    run();
    EXPECT_EQ(ack_rx.try_recv()->kind, SteerAck::Kind::Success);
  };
  steer_once(2);  // at the start: now + cap equals the deadline, nothing moves
  EXPECT_EQ(*client->current_hard_deadline(), first);
  advance(40s);
  steer_once(3);
  // The new deadline is the time of the steer plus the cap: 40s + 100s = 140s, which is 40s later
  // than the first.
  EXPECT_EQ(*client->current_hard_deadline(), first + 40s);
  say(R"({"id":1,"result":{"stopReason":"end_turn"}})"
      "\n");
  EXPECT_TRUE(finish(slot).has_value());
}

TEST_F(ClientTest, ASecondSteerWaitsForTheFirstAnswer) {
  say(R"({"id":0,"result":{"_meta":{"steering":{"supported":true}}}})"
      "\n");
  ASSERT_TRUE(finish(start(client->initialize())).has_value());
  // Room for two, so both steers can be queued at once and it is the client, not the queue, that
  // holds the second back.
  auto [tx, rx] = async::bounded<SteerRequest>(2);
  client->install_steer_rx(std::move(rx));
  auto slot = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 100s, 100s));
  auto [a_tx, a_rx] = async::oneshot<SteerAck>();
  auto [b_tx, b_rx] = async::oneshot<SteerAck>();
  ASSERT_TRUE(tx.try_send(SteerRequest{{"a"}, std::move(a_tx)}).has_value());
  ASSERT_TRUE(tx.try_send(SteerRequest{{"b"}, std::move(b_tx)}).has_value());
  run();
  EXPECT_EQ(heard().size(), 3u);  // initialize, prompt, the first steer only
  say(R"({"id":2,"result":{"outcome":"injected"}})"
      "\n");
  run();
  EXPECT_EQ(heard().size(), 1u);  // now the second
  say(R"({"id":1,"result":{"stopReason":"end_turn"}})"
      "\n");
  EXPECT_TRUE(finish(slot).has_value());
  EXPECT_EQ(a_rx.try_recv()->kind, SteerAck::Kind::Success);
  // The second steer had been sent but not answered when the prompt finished, so its fate is
  // unknown and it is reported as neither success nor failure.
  EXPECT_EQ(b_rx.try_recv()->kind, SteerAck::Kind::PromptCompletedNeutral);
}

// A steer the agent has not answered when the prompt's idle limit passes
// is still its to answer while the cancel drains the prompt: an answer there
// counts, and the drain's end without one tells the turn so.
TEST_F(ClientTest, ASteerPendingAtTheIdleLimitIsAnsweredInTheDrain) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered in the drain" : "never answered");
    make_client(std::nullopt);
    heard_buffer.clear();
    say(R"({"id":0,"result":{"_meta":{"steering":{"supported":true}}}})"
        "\n");
    ASSERT_TRUE(finish(start(client->initialize())).has_value());
    auto [tx, rx] = async::bounded<SteerRequest>(1);
    client->install_steer_rx(std::move(rx));
    auto prompt = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 10s, 600s));
    auto [ack_tx, ack_rx] = async::oneshot<SteerAck>();
    std::optional<bool> noted;
    ASSERT_TRUE(tx.try_send(SteerRequest{{"more"}, std::move(ack_tx), [&noted](bool injected) { noted = injected; }})
                    .has_value());
    run();
    // One second past the idle limit of 10s and far from the hard limit of 600s.
    advance(11s);
    auto timed_out = finish(prompt);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, AcpError::Kind::IdleTimeout);
    EXPECT_FALSE(ack_rx.try_recv().has_value());  // still the agent's to answer
    auto cancel = start(client->cancel_with_cleanup("s"));
    if (answered) {
      // The steer is answered before the prompt's own response, so the drain has to recognise id 2
      // as well as the prompt's id 1.
      say(R"({"id":2,"result":{"outcome":"injected"}})"
          "\n");
      run();
      EXPECT_EQ(noted, true);
      say(R"({"id":1,"result":{"stopReason":"end_turn"}})"
          "\n");
      auto r = finish(cancel);
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, StopReason::EndTurn);
      EXPECT_EQ(ack_rx.try_recv()->kind, SteerAck::Kind::Success);
      // The drain's deadline is its own: the steer did not move it.
      EXPECT_FALSE(client->current_hard_deadline().has_value());
    } else {
      // The prompt's response ends the drain with the steer still open. The callback is then not
      // called at all, because nobody knows whether the text was taken in.
      say(R"({"id":1,"result":{"stopReason":"cancelled"}})"
          "\n");
      ASSERT_TRUE(finish(cancel).has_value());
      EXPECT_FALSE(noted.has_value());
      EXPECT_EQ(ack_rx.try_recv()->kind, SteerAck::Kind::PromptCompletedNeutral);
    }
  }
}

TEST_F(ClientTest, CancelWithCleanupChoosesItsDeadline) {
  struct Case {
    async::Clock::duration turn_cap;
    async::Clock::duration waits;
  } cases[] = {{20s, 30s}, {600s, 590s}};
  // The prompt goes idle at 10s, which leaves 10s of a 20s cap and 590s of a 600s cap. The cleanup
  // keeps the turn's own deadline but allows at least 30s, hence waits of 30s and 590s.
  for (const auto& c : cases) {
    make_client(std::nullopt);
    auto prompt = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 10s, c.turn_cap));
    advance(10s);
    ASSERT_EQ(finish(prompt).error().kind, AcpError::Kind::IdleTimeout);
    auto cancel = start(client->cancel_with_cleanup("s"));
    // The agent keeps talking, so the cleanup's own idle limit never ends it.
    auto left = c.waits;
    // Steps of 20s stay under the cleanup's idle limit of 30s. With 30s to wait there is one step
    // and with 590s there are 29; both leave 10s, split below into 9s and 1s to hit the deadline
    // exactly.
    while (left > 20s) {
      advance(20s);
      say(R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"keepalive"}}})"
          "\n");
      run();
      left -= 20s;
    }
    advance(left - 1s);
    EXPECT_FALSE(cancel->has_value());
    advance(1s);
    auto r = finish(cancel);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, AcpError::Kind::HardTimeout);
    auto lines = heard();
    // The cancel goes out as a notification without an id, and nothing is written after it.
    EXPECT_EQ(lines.back(), R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s"}})");
  }
}

TEST_F(ClientTest, CancelTakesTheCancelledResponseOnce) {
  log::Capture logs;
  auto prompt = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 10s, 600s));
  advance(10s);
  ASSERT_FALSE(finish(prompt).has_value());
  ASSERT_EQ(client->current_prompt_id(), 0u);
  // The response is already waiting when the cancel starts. The notification is still sent, as the
  // log line below shows, and the response is then taken as the result.
  say(R"({"id":0,"result":{"stopReason":"cancelled"}})"
      "\n");
  auto r = finish(start(client->cancel_with_cleanup("s")));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, StopReason::Cancelled);
  EXPECT_EQ(logs.find("sent session/cancel for s").size(), 1u);
  // The first cancel used up both the prompt id and the hard deadline. The second therefore logs
  // the fallback deadline and fails instead of waiting for a response that cannot come.
  auto again = finish(start(client->cancel_with_cleanup("s")));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Protocol error: cancel_with_cleanup called with no in-flight prompt");
  EXPECT_EQ(logs.find("cancel_with_cleanup called without current_hard_deadline — using 30s fallback").size(), 1u);
}

TEST_F(ClientTest, APromptWaitGivenUpForAControlSignalLeavesThePromptToCancel) {
  auto [signal_tx, signal_rx] = async::oneshot<int>();
  auto race = [](AcpClient& c, async::OneShotReceiver<int>& rx) -> async::awaitable<std::size_t> {
    auto r =
        co_await async::select(c.session_prompt_blocks_with_idle_timeout("s", hello(), 10s, 600s), async::recv(rx));
    co_return r.index();
  };
  auto raced = start(race(*client, signal_rx));
  ASSERT_TRUE(signal_tx.send(1));
  EXPECT_EQ(finish(raced), 1u);
  // Dropping the wait must not forget the prompt: the agent is still working on it, and the cancel
  // below needs the id to recognise its response.
  ASSERT_EQ(client->current_prompt_id(), 0u);
  EXPECT_TRUE(client->current_hard_deadline());
  say(R"({"id":0,"result":{"stopReason":"cancelled"}})"
      "\n");
  // This variant takes its deadline from the caller, here 5s from now, instead of deriving it from
  // the turn.
  auto r = finish(start(client->cancel_with_cleanup_until("s", clock.now() + 5s)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, StopReason::Cancelled);
}

TEST_F(ClientTest, CleanupEndsWhenTheAgentStaysSilent) {
  auto prompt = start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 10s, 600s));
  advance(10s);
  ASSERT_FALSE(finish(prompt).has_value());
  auto cancel = start(client->cancel_with_cleanup("s"));
  // The turn's cap still has 590s left, so it is the cleanup's idle limit of 30s that ends the
  // wait.
  advance(30s);
  auto r = finish(cancel);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Idle timeout — no agent activity for 30s");
}

TEST_F(ClientTest, AWriteStoppedPartWayBreaksTheClient) {
  // Nobody reads the client's input: a message larger than the pipe stalls
  // after part of it went out.
  AcpTimings t;
  t.write_limit = 50ms;
  make_client(std::nullopt, t);
  // 1 << 20 is 1,048,576 bytes, well above the 65,536 that a Linux pipe holds by default, so the
  // write cannot complete while nobody reads.
  const std::string big(1 << 20, 'x');
  auto first = finish(start(client->send_request("big", Json{{"blob", big}})));
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "Write timeout — agent stopped reading stdin (blocked for 50ms)");
  EXPECT_TRUE(client->is_broken());
  // Drain the fragment: nothing more may follow it.
  heard();
  // A new message would be glued to the cut-off one and the agent could not tell them apart. The
  // client therefore refuses before writing, and no prompt is recorded as in flight.
  auto next = finish(start(client->session_prompt_blocks_with_idle_timeout("s", hello(), 10s, 600s)));
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, AcpError::Kind::Io);
  EXPECT_EQ(next.error().message(),
            "IO error: agent stdin is unusable: an earlier write stopped part-way through a message");
  EXPECT_TRUE(heard().empty());
  EXPECT_FALSE(client->current_prompt_id().has_value());
}

}  // namespace
}  // namespace vorn::acp
