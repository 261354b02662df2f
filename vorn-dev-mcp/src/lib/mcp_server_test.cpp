/*
 * Runs serve() on real pipes against a fake handler and checks its three outputs: the result it
 * returns, the JSON lines it writes and the records it logs. Most tests go through run_session(),
 * which feeds the whole input from one thread, collects the output on another and runs the
 * server's io_context on the calling thread. Two tests set up their own pipes, because their
 * client must leave or stop reading at a chosen moment. Answers to concurrent requests may leave
 * in any order, so the tests look them up by id unless timing fixes the order.
 */
#include "vorn-dev-mcp/src/lib/mcp_server.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"

namespace vorn::dev_mcp::mcp {
namespace {

using platform::json::Json;

// Tools of the fake handler: "wait" sleeps `ms` and answers its own id;
// "cancellable" answers once its request is cancelled; "forever" never
// answers; "big" answers with `bytes` bytes of text; "dups" reports the
// duplicated argument members.
class FakeHandler : public ServerHandler {
 public:
  // No "protocolVersion" here: the negotiation test finds it in the same result object as these
  // "instructions", so the server has to add it.
  Json get_info() const override {
    return Json{{"capabilities", Json{{"tools", Json::object()}}},
                {"serverInfo", Json{{"name", "fake"}, {"version", "1"}}},
                {"instructions", "hi"}};
  }
  Json list_tools() const override { return Json{{"tools", Json::array()}}; }
  bool has_tool(std::string_view name) const override {
    return name == "wait" || name == "cancellable" || name == "forever" || name == "big" || name == "dups";
  }
  platform::async::awaitable<vorn::Result<Json, ToolError>> call_tool(const Json& params,
                                                                      std::span<const std::string> dups,
                                                                      CancelSignal& cancelled) override {
    const std::string name = params.at("name");
    auto executor = co_await asio::this_coro::executor;
    if (name == "wait") {
      // Without "ms" the timer expires at once, but the coroutine still suspends and resumes
      // through the executor.
      asio::steady_timer t(executor, std::chrono::milliseconds(params["arguments"].value("ms", 0)));
      co_await t.async_wait(platform::async::use_nothrow);
      co_return Json{{"done", params["arguments"].value("tag", "")}};
    }
    if (name == "cancellable") {
      co_await cancelled.wait();
      co_return Json{{"cancelled", cancelled.fired()}};
    }
    if (name == "forever") {
      // A timer set to the largest time point does not expire, so this coroutine stays suspended
      // until its frame is destroyed along with the io_context.
      asio::steady_timer t(executor, asio::steady_timer::time_point::max());
      co_await t.async_wait(platform::async::use_nothrow);
      co_return Json::object();
    }
    if (name == "big") co_return Json{{"text", std::string(params["arguments"].value("bytes", 0), 'b')}};
    // "dups" is the remaining tool. It returns the span it was given unchanged, so a test sees
    // exactly what the server passed on.
    co_return Json{{"dups", std::vector<std::string>(dups.begin(), dups.end())}};
  }
};

// What one finished session left behind. raw[i] is the text that answers[i] was parsed from, in
// the order written; logs holds the captured records at info level and above.
struct Outcome {
  vorn::Result<void, ServeError> result;
  std::vector<Json> answers;  // parsed output lines
  std::vector<std::string> raw;
  std::vector<std::string> logs;
};

std::string request(int id, std::string_view method, const Json& params = Json::object()) {
  return platform::json::dump(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
}
// Takes id 0, which leaves the ids from 1 up for the requests of the tests.
std::string initialize(std::string_view version = "2025-06-18") {
  return request(0, "initialize",
                 Json{{"protocolVersion", version},
                      {"capabilities", Json::object()},
                      {"clientInfo", Json{{"name", "t"}, {"version", "1"}}}});
}
std::string call(int id, std::string_view tool, const Json& args = Json::object()) {
  return request(id, "tools/call", Json{{"name", tool}, {"arguments", args}});
}

// Feeds `input` (all at once, then end of input) and collects what the
// server wrote.
Outcome run_session(const std::string& input, ServeOptions options = {}) {
  // Writing to a pipe whose reading end is closed would otherwise kill the test process. Ignored,
  // the signal turns into a failed write, which ends the writer's loop.
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Pipes hold 64 KiB: the client's two ends are served by threads.
  std::thread writer([&] {
    // A write may take just part of the data, so the view is advanced by the count written, until
    // nothing is left or a write fails.
    std::string_view rest = input;
    while (!rest.empty()) {
      const ssize_t n = ::write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in[1]);
  });
  std::string text;
  std::thread reader([&] {
    char buf[65536];
    // Ends when read() returns 0, which needs the server's end of the output closed. That is why
    // out[1] is closed before the reader is joined.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  });
  Outcome o;
  // Installed before the server starts and alive until its records are copied below, so that it
  // sees the records of the whole session.
  platform::log::Capture capture(platform::log::Level::info);
  {
    FakeHandler handler;
    asio::io_context ctx(1);
    std::optional<vorn::Result<void, ServeError>> result;
    // stop() makes run() return as soon as serve() completes. Without it the pending timer of a
    // "forever" call would keep run() going, and the test would hang.
    asio::co_spawn(ctx, serve(in[0], out[1], handler, options), [&](std::exception_ptr, auto r) {
      result = std::move(r);
      ctx.stop();
    });
    ctx.run();
    o.result = std::move(*result);
  }  // tasks left running are dropped with the context
  for (const auto& record : capture.records()) o.logs.push_back(record.line);
  ::close(in[0]);  // a writer still blocked gets EPIPE
  // The text may be parsed only after both joins: until the reader thread has ended it may still
  // be appending to it.
  writer.join();
  ::close(out[1]);
  reader.join();
  ::close(out[0]);
  std::size_t start = 0;
  // Splits at newlines. A newline that ends the text leaves start equal to text.size(), which ends
  // the loop without adding an empty line.
  while (start < text.size()) {
    const auto nl = text.find('\n', start);
    o.raw.push_back(text.substr(start, nl - start));
    o.answers.push_back(*platform::json::parse(o.raw.back()));
    start = nl + 1;
  }
  return o;
}

// The ping case expects the same error as empty input: a ping is allowed before the handshake but
// does not count as its start. Any other first message is named in the error, along with whether
// it was a request or a notification.
TEST(McpServer, HandshakeFailures) {
  struct Case {
    const char* name;
    std::string input;
    const char* error;
  };
  const Case cases[] = {
      {"input closed at once", "", "handshake failed: the input ended before the initialize request"},
      {"only a ping", request(1, "ping") + "\n", "handshake failed: the input ended before the initialize request"},
      {"a request first", request(1, "tools/list") + "\n",
       "handshake failed: expected the initialize request, got a request \"tools/list\""},
      {"a notification first",
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
       "\n",
       "handshake failed: expected the initialize request, got a notification \"notifications/initialized\""},
  };
  for (const Case& c : cases) {
    const Outcome o = run_session(c.input);
    ASSERT_FALSE(o.result.has_value()) << c.name;
    EXPECT_EQ(o.result.error().message(), c.error) << c.name;
  }
}

TEST(McpServer, PingBeforeInitializeAndVersionNegotiation) {
  // Three lines but two answers: the empty line between the ping and the initialize request is
  // skipped. The version 2099-01-01 is not in the list, so the default comes back and one warning
  // is logged.
  const Outcome o = run_session(request(7, "ping") + "\n\n" + initialize("2099-01-01") + "\n");
  ASSERT_TRUE(o.result.has_value()) << o.result.error().message();
  ASSERT_EQ(o.answers.size(), 2u);
  EXPECT_EQ(o.answers[0], (Json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", Json::object()}}));
  const Json& init = o.answers[1]["result"];
  EXPECT_EQ(init["protocolVersion"], "2025-11-25");
  EXPECT_EQ(init["instructions"], "hi");
  ASSERT_EQ(o.logs.size(), 1u);
  EXPECT_NE(o.logs[0].find(" WARN vorn_dev_mcp::server: client requested unsupported protocol version; "
                           "falling back to server default requested=2099-01-01"),
            std::string::npos)
      << o.logs[0];

  // Listed versions come back unchanged, even 2026-07-28, which is later than the default. An
  // empty or older unlisted one, such as 2024-10-07, gets the default.
  for (std::string_view v : kProtocolVersions) EXPECT_EQ(negotiate_version(v), v);
  EXPECT_EQ(negotiate_version(""), "2025-11-25");
  EXPECT_EQ(negotiate_version("2024-10-07"), "2025-11-25");
}

TEST(McpServer, UnreadableLinesAreAnsweredAndTheSessionGoesOn) {
  ServeOptions small;
  // Room enough for the initialize line and the ping, while the line of 100000 characters goes far
  // over it.
  small.max_line = 180;
  // Five lines that cannot be accepted: no JSON, a wrong "jsonrpc" value, an object as id, a batch
  // array and an overlong line. The bare "\r\n" counts as empty and gets no answer, and the last
  // ping shows that a trailing "\r" is tolerated. With the initialize answer that makes 1 + 5 + 1
  // = 7.
  const std::string input = initialize() + "\n" + "this is not json\n" + R"({"jsonrpc":"1.0","id":1,"method":"ping"})" +
                            "\n" + R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})" + "\n" + "[1,2]\n" +
                            std::string(100000, 'x') + "\n" + "\r\n" + request(2, "ping") + "\r\n";
  const Outcome o = run_session(input, small);
  ASSERT_TRUE(o.result.has_value());
  ASSERT_EQ(o.answers.size(), 7u);
  // The id is null in all five, even for the line that carried "id":1 with the wrong "jsonrpc"
  // value.
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_EQ(
        o.answers[i],
        (Json{{"jsonrpc", "2.0"}, {"id", nullptr}, {"error", Json{{"code", -32700}, {"message", "Parse error"}}}}))
        << i;
  }
  EXPECT_EQ(o.answers[6]["id"], 2);
  EXPECT_EQ(o.answers[6]["result"], Json::object());
}

TEST(McpServer, DefaultAnswers) {
  const std::string input = initialize() + "\n" + request(1, "prompts/list") + "\n" + request(2, "resources/list") +
                            "\n" + request(3, "resources/templates/list") + "\n" + request(4, "completion/complete") +
                            "\n" + request(5, "resources/read") + "\n" + request(6, "logging/setLevel") + "\n" +
                            request(7, "tasks/list") + "\n" + request(8, "no/such") + "\n" + request(9, "tools/list") +
                            "\n" + R"({"jsonrpc":"2.0","method":"notifications/initialized"})" + "\n" +
                            R"({"jsonrpc":"2.0","id":99,"result":{}})" + "\n";
  const Outcome o = run_session(input);
  ASSERT_TRUE(o.result.has_value());
  ASSERT_EQ(o.answers.size(), 10u);  // the notification and the response get none
  std::map<int, Json> by_id;
  // Keyed by id because these requests run as separate tasks, so their positions in the output are
  // not fixed.
  for (const Json& a : o.answers) by_id[a["id"].get<int>()] = a;
  EXPECT_EQ(by_id[1]["result"], (Json{{"prompts", Json::array()}}));
  EXPECT_EQ(by_id[2]["result"], (Json{{"resources", Json::array()}}));
  EXPECT_EQ(by_id[3]["result"], (Json{{"resourceTemplates", Json::array()}}));
  EXPECT_EQ(by_id[4]["result"], (Json{{"completion", Json{{"values", Json::array()}}}}));
  // For methods that are not offered, the error message is the bare method name. The list requests
  // above get empty lists instead, so a client that asks for them does not see a failure.
  for (auto [id, method] : {std::pair{5, "resources/read"}, {6, "logging/setLevel"}, {7, "tasks/list"}, {8, "no/such"}})
    EXPECT_EQ(by_id[id]["error"], (Json{{"code", -32601}, {"message", method}})) << method;
  EXPECT_EQ(by_id[9]["result"], (Json{{"tools", Json::array()}}));
}

TEST(McpServer, ToolCallRefusalsBeforeTheHandler) {
  // A call with a "task" member, which asks for task-based invocation; an empty object is enough
  // to trigger it.
  auto with_task = [](int id, std::string_view tool) {
    return request(id, "tools/call", Json{{"name", tool}, {"arguments", Json::object()}, {"task", Json::object()}});
  };
  const std::string input = initialize() + "\n" + with_task(1, "wait") + "\n" + with_task(2, "nope") + "\n" +
                            request(3, "tools/call", Json{{"arguments", Json::object()}}) + "\n";
  const Outcome o = run_session(input);
  ASSERT_EQ(o.answers.size(), 4u);
  std::map<int, Json> by_id;
  for (const Json& a : o.answers) by_id[a["id"].get<int>()] = a;
  // The same "task" member gives two different errors: -32602 when the tool exists ("wait") and
  // -32603 when it does not ("nope"). Call 3 has no "name" at all, and just its code is checked,
  // not its wording.
  EXPECT_EQ(by_id[1]["error"], (Json{{"code", -32602}, {"message", "Tool does not support task-based invocation"}}));
  EXPECT_EQ(by_id[2]["error"], (Json{{"code", -32603}, {"message", "Task processing not implemented"}}));
  EXPECT_EQ(by_id[3]["error"]["code"], -32602);
}

TEST(McpServer, AnswersLeaveWhenTheirHandlersFinish) {
  // Calls 2 and 3 are both ready at once and may leave in either order, so they are compared as a
  // set. The 150 ms of call 1 put it behind them.
  const std::string input = initialize() + "\n" + call(1, "wait", Json{{"ms", 150}, {"tag", "slow"}}) + "\n" +
                            call(2, "wait", Json{{"ms", 0}, {"tag", "fast"}}) + "\n" + request(3, "ping") + "\n";
  const Outcome o = run_session(input);
  ASSERT_TRUE(o.result.has_value());
  ASSERT_EQ(o.answers.size(), 4u);
  // The slow call came first and leaves last.
  EXPECT_EQ((std::set<int>{o.answers[1]["id"].get<int>(), o.answers[2]["id"].get<int>()}), (std::set<int>{2, 3}));
  EXPECT_EQ(o.answers[3]["id"], 1);
  EXPECT_EQ(o.answers[3]["result"]["done"], "slow");
}

TEST(McpServer, CancelledNotificationFiresTheRequestsSignal) {
  // The first notification names request 6, which does not exist, and must have no effect. The
  // second names the running request 5 and fires its signal.
  const std::string input =
      initialize() + "\n" + call(5, "cancellable") + "\n" +
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":6}})" + "\n" +
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":5,"reason":"x"}})" + "\n";
  const Outcome o = run_session(input);
  ASSERT_TRUE(o.result.has_value());
  // Notifications get no answer themselves, but the cancelled call still does: the handler
  // finishes normally and its result is sent.
  ASSERT_EQ(o.answers.size(), 2u);
  EXPECT_EQ(o.answers[1]["id"], 5);
  EXPECT_EQ(o.answers[1]["result"]["cancelled"], true);
}

TEST(McpServer, DrainIsBounded) {
  ServeOptions quick;
  // Long enough for call 2 (10 ms) to answer after the input has ended, while call 1 can never
  // finish and is given up at the bound.
  quick.drain = std::chrono::milliseconds(50);
  const auto started = std::chrono::steady_clock::now();
  const Outcome o =
      run_session(initialize() + "\n" + call(1, "forever") + "\n" + call(2, "wait", Json{{"ms", 10}}) + "\n", quick);
  // Not the default drain: the time tells them apart at any load.
  EXPECT_LT(std::chrono::steady_clock::now() - started, ServeOptions{}.drain);
  ASSERT_TRUE(o.result.has_value());
  ASSERT_EQ(o.answers.size(), 2u);  // the initialize answer and call 2
  EXPECT_EQ(o.answers[1]["id"], 2);
  ASSERT_EQ(o.logs.size(), 1u);
  EXPECT_NE(o.logs[0].find("timed out draining in-flight responses"), std::string::npos);
}

// A client that goes with both ends (an agent that exits) reads no answer:
// the calls still running are not waited for.
TEST(McpServer, NoDrainOnceTheClientsEndOfTheOutputIsClosed) {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string input = initialize() + "\n" + call(1, "forever") + "\n";
  // The input is far smaller than a pipe's capacity, so this one write completes although nothing
  // reads the pipe yet.
  ASSERT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  // The client reads the initialize answer, then goes.
  std::thread client([&] {
    char buf[4096];
    std::string got;
    // Stops at the first newline, with the initialize answer complete. The output is then closed
    // before the input: when the server sees its input end, the reader is already gone. The other
    // order could let the drain begin with a reader still there.
    for (ssize_t n; got.find('\n') == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::close(in[1]);
  });
  platform::log::Capture capture(platform::log::Level::info);
  const auto started = std::chrono::steady_clock::now();
  std::optional<vorn::Result<void, ServeError>> result;
  // A drain long enough that having waited for it shows at any load.
  ServeOptions slow_drain;
  slow_drain.drain = std::chrono::seconds(60);
  {
    FakeHandler handler;
    asio::io_context ctx(1);
    asio::co_spawn(ctx, serve(in[0], out[1], handler, slow_drain), [&](std::exception_ptr, auto r) {
      result = std::move(r);
      ctx.stop();
    });
    ctx.run();
  }
  client.join();
  ::close(in[0]);
  ::close(out[1]);
  EXPECT_LT(std::chrono::steady_clock::now() - started, slow_drain.drain);
  // A client that has left is no error: serve() still reports success although call 1 was never
  // answered.
  ASSERT_TRUE(result.has_value() && result->has_value());
  std::vector<std::string> logs;
  for (const auto& record : capture.records()) logs.push_back(record.line);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("the client's end of the output is closed; not waiting for the answers in flight"),
            std::string::npos)
      << logs[0];
}

// A client that stops reading while answers are due (one larger than the
// pipe holds, so its write cannot finish) holds the server no longer than
// the drain's bound once its input ends: the answers are abandoned.
TEST(McpServer, AStalledReaderDoesNotHoldTheDrainPastItsBound) {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // 4 << 20 is 4194304 bytes of text against the 64 KiB a pipe holds, so the answer to call 1 gets
  // stuck halfway. Call 3 comes due after 10 ms, and "forever" keeps a handler running as well.
  const std::string input = initialize() + "\n" + call(1, "big", Json{{"bytes", 4 << 20}}) + "\n" + call(2, "forever") +
                            "\n" + call(3, "wait", Json{{"ms", 10}}) + "\n";
  // The client reads the initialize answer and nothing after it, sends the
  // rest and ends its input.
  std::thread client([&] {
    // The length of the initialize line with its newline. The rest is sent once the answer to that
    // line has been read.
    const std::size_t first = input.find('\n') + 1;
    EXPECT_EQ(::write(in[1], input.data(), first), static_cast<ssize_t>(first));
    char c = 0;
    // Reads byte by byte so that nothing after the newline is taken; a larger read could free
    // space in the pipe for the next answer.
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
    }
    EXPECT_EQ(::write(in[1], input.data() + first, input.size() - first), static_cast<ssize_t>(input.size() - first));
    ::close(in[1]);
  });
  platform::log::Capture capture(platform::log::Level::info);
  ServeOptions quick;
  quick.drain = std::chrono::milliseconds(300);
  std::optional<vorn::Result<void, ServeError>> result;
  std::chrono::steady_clock::duration took{};
  {
    FakeHandler handler;
    asio::io_context ctx(1);
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(ctx, serve(in[0], out[1], handler, quick), [&](std::exception_ptr, auto r) {
      result = std::move(r);
      ctx.stop();
    });
    ctx.run();
    // Taken before the context is destroyed and the client joined, so it covers the service alone.
    took = std::chrono::steady_clock::now() - started;
  }
  // out[0] stays open until serve() has returned. Closing it earlier would look like a client that
  // left, which is the case of the test above and logs a different message.
  client.join();
  ::close(in[0]);
  ::close(out[1]);
  ::close(out[0]);
  // Held to the bound given, not the default one: the time tells them apart
  // at any load (a reader that held it would hold it for ever).
  EXPECT_LT(took, ServeOptions{}.drain);
  ASSERT_TRUE(result.has_value() && result->has_value());
  std::vector<std::string> logs;
  for (const auto& record : capture.records()) logs.push_back(record.line);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("timed out draining in-flight responses"), std::string::npos) << logs[0];
}

TEST(McpServer, DuplicateArgumentMembersReachTheHandler) {
  // Written as raw text because a Json object cannot hold the same key twice. The paths start
  // below "arguments": the repeated "a" gives "/a" and the "c" inside "b" gives "/b/c". The "name"
  // repeated beside "arguments" is not reported.
  const std::string input =
      initialize() + "\n" +
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"dups","arguments":{"a":1,"a":2,"b":{"c":1,"c":2}},"name":"dups"}})" +
      "\n";
  const Outcome o = run_session(input);
  ASSERT_EQ(o.answers.size(), 2u);
  EXPECT_EQ(o.answers[1]["result"]["dups"], (Json{"/a", "/b/c"}));
}

}  // namespace
}  // namespace vorn::dev_mcp::mcp
