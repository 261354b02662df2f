// The JSON-RPC peer against a child played by the test over real pipes:
// request ids and response matching, response shapes, the line limit, the
// end of the output; and its side of a wait with an idle timeout, against a
// handler that records what it is handed: responses to other requests,
// methods, the caller's second input, the hard deadline it moves, and which
// endings it hears of.
#include "vorn-acp/src/acp/peer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include "platform/async/clock.hpp"
#include "platform/async/queue.hpp"
#include "platform/json/json.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/acp/test_tasks.hpp"

namespace vorn::acp {
namespace {

namespace json = platform::json;
namespace process = platform::process;

// Records what the wait hands it; a response to 9 moves the hard deadline
// by `extend`.
struct Recorder final : IdleWaitHandler {
  async::Clock::time_point hard;
  async::Clock::duration extend{};
  bool fail_methods = false;
  std::vector<std::string> methods;
  std::vector<std::string> others;
  std::vector<std::string> chunks;
  std::optional<async::Receiver<int>> side;
  std::optional<vorn::Result<int, async::RecvError>> received;
  std::vector<int> taken;
  int finished = 0;

  async::awaitable<vorn::Result<bool, AcpError>> on_method(const OrderedJson&, std::string_view method) override {
    methods.emplace_back(method);
    if (fail_methods) co_return std::unexpected(AcpError::protocol("refused " + std::string(method)));
    co_return false;
  }
  void on_stream_chunk(const StreamChunk& chunk) override {
    chunks.push_back((chunk.thought ? "thought:" : "message:") + std::string(chunk.text.value_or("<none>")));
  }
  async::Clock::time_point hard_deadline() const override { return hard; }
  void on_other_response(const OrderedJson& message) override {
    others.push_back(json::dump(message));
    if (is_response_to(message, 9)) hard += extend;
  }
  async::Branch<std::monostate> side_input() override {
    return async::map(async::recv(side), [this](vorn::Result<int, async::RecvError> r) {
      received.emplace(std::move(r));
      return std::monostate{};
    });
  }
  async::awaitable<void> take_side_input() override {
    auto r = std::exchange(received, std::nullopt);
    if (r && *r) {
      taken.push_back(**r);
    } else {
      side.reset();  // closed
    }
    co_return;
  }
  void on_finished() override { ++finished; }
};

class PeerTest : public testing::TaskTest {
 protected:
  async::ManualClock clock;
  int to_peer = -1;
  int from_peer = -1;
  std::optional<JsonRpcPeer> peer;
  Recorder handler;
  std::string heard_buffer;

  void SetUp() override {
    int out[2], in[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    to_peer = out[1];
    from_peer = in[0];
    PeerOptions o;
    o.clock = &clock;
    peer.emplace(JsonRpcPeer::from_pipes(process::PipeWriter(ctx.get_executor(), in[1]),
                                         process::PipeReader(ctx.get_executor(), out[0]), o));
    handler.hard = clock.now() + 600s;
  }
  void TearDown() override {
    peer.reset();
    ctx.restart();
    ctx.poll();
    if (to_peer >= 0) ::close(to_peer);
    if (from_peer >= 0) ::close(from_peer);
  }

  void say(std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(to_peer, text.data(), text.size());
      ASSERT_GT(n, 0);
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void hang_up() {
    ::close(to_peer);
    to_peer = -1;
  }
  void advance(async::Clock::duration d) {
    clock.advance(d);
    run();
  }
  // A fresh peer, handler and pipes.
  void reset() {
    TearDown();
    handler = Recorder{};
    heard_buffer.clear();
    SetUp();
  }
  // The lines the peer has written so far.
  std::vector<std::string> heard() { return testing::read_lines(from_peer, heard_buffer); }
  vorn::Result<OrderedJson, AcpError> request(std::string_view method, Json params = Json::object()) {
    return finish(start(peer->send_request(method, std::move(params), handler)));
  }
  testing::Slot<vorn::Result<OrderedJson, AcpError>> wait_for(std::uint64_t id) {
    return start(peer->read_until_response_with_idle_timeout(id, 30s, handler));
  }
};

TEST_F(PeerTest, RequestIdsCountUpAndOnlyTheAwaitedResponseMatches) {
  say(R"({"jsonrpc":"2.0","id":0,"result":{"a":1}})"
      "\n");
  auto first = request("one");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(json::dump(*first), R"({"a":1})");
  // A stray answer to 0 and one whose id is the text "1" are passed over.
  say(R"({"jsonrpc":"2.0","id":0,"result":"late"})"
      "\n"
      R"({"jsonrpc":"2.0","id":"1","result":"text id"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"result":"right"})"
      "\n");
  auto second = request("two", Json{{"k", 1}});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, "right");
  auto lines = heard();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"id":0,"jsonrpc":"2.0","method":"one","params":{}})");
  EXPECT_EQ(lines[1], R"({"id":1,"jsonrpc":"2.0","method":"two","params":{"k":1}})");
}

TEST_F(PeerTest, ATimedOutRequestStillUsedItsId) {
  auto slot = start(peer->send_request("slow", Json::object(), handler));
  advance(60s);
  auto r = finish(slot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Request timeout — agent did not respond within 60s");
  say(R"({"id":0,"result":"late"})"
      "\n"
      R"({"id":1,"result":"next"})"
      "\n");
  auto next = request("next");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, "next");
}

// However a request's wait ends without its answer, the agent may still
// owe it, and the next wait drops it when it comes instead of handing it on
// as the answer to something else. A cancellation that lands between the
// write and the wait unwinds the request's frame by an exception at its
// next co_await, a road no check after the wait sees.
TEST_F(PeerTest, ARequestWhoseWaitEndedWithoutItsAnswerHasTheLateAnswerDropped) {
  enum class End { TimeOut, HandlersError, CancelledWaiting, CancelledBeforeTheWait, AnsweredWithAnError };
  struct Case {
    const char* name;
    End end;
    bool dropped;
  } cases[] = {
      {"its time-out", End::TimeOut, true},
      {"the handler's error", End::HandlersError, true},
      {"cancelled while it waits", End::CancelledWaiting, true},
      {"cancelled after the write, before the wait", End::CancelledBeforeTheWait, true},
      {"answered, with the agent's error", End::AnsweredWithAnError, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    asio::cancellation_signal stop;
    bool ended = false;
    asio::co_spawn(
        ctx, [this]() -> async::awaitable<void> { (void)co_await peer->send_request("slow", Json::object(), handler); },
        asio::bind_cancellation_slot(stop.slot(), [&ended](const std::exception_ptr&) { ended = true; }));
    switch (c.end) {
      case End::TimeOut:
        run();
        advance(60s);
        break;
      case End::HandlersError:
        handler.fail_methods = true;
        say("{\"id\":\"p\",\"method\":\"x/ask\"}\n");
        run();
        break;
      case End::CancelledWaiting:
        run();
        stop.emit(asio::cancellation_type::terminal);
        run();
        break;
      case End::CancelledBeforeTheWait: {
        bool written = false;
        // One handler at a time, until the request is in the pipe and the
        // write's completion has yet to resume the frame.
        for (int i = 0; i < 100 && !written; ++i) {
          ctx.restart();
          ctx.poll_one();
          written = !heard().empty();
        }
        ASSERT_TRUE(written);
        ASSERT_FALSE(ended);
        stop.emit(asio::cancellation_type::terminal);
        run();
        break;
      }
      case End::AnsweredWithAnError:
        say("{\"id\":0,\"error\":{\"code\":5,\"message\":\"no\"}}\n");
        run();
        break;
    }
    ASSERT_TRUE(ended);
    handler.fail_methods = false;
    // The late (or repeated) answer to 0 comes before the next wait's own.
    say("{\"id\":0,\"result\":\"late\"}\n{\"id\":1,\"result\":\"mine\"}\n");
    auto r = finish(wait_for(1));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "mine");
    EXPECT_EQ(handler.others,
              c.dropped ? std::vector<std::string>{} : std::vector<std::string>{R"({"id":0,"result":"late"})"});
  }
}

TEST_F(PeerTest, ResponseShapes) {
  struct Case {
    std::string line;
    std::string outcome;
  } cases[] = {
      {"   \n  \t \n  {\"id\":0,\"result\":5}\r\n", "5"},
      {R"({"id":0,"result":1,"error":{"code":3,"message":"m"}})"
       "\n",
       "Agent reported error (code 3): m"},
      {R"({"id":0})"
       "\n",
       "null"},
      {R"({"id":0,"error":null})"
       "\n",
       "Agent reported error (code -32000): null"},
      {"not json\n{\"id\":0,\"result\":true}\n", "true"},
      {"{\"id\":0,\"result\":\"\xff\"}\n", "IO error: stream did not contain valid UTF-8"},
      // Only a line that fails to parse has its UTF-8 checked apart: every
      // fault must fail the parse, inside a string or out of one.
      {"{\"id\":0,\"result\":\"\xc0\xaf\"}\n", "IO error: stream did not contain valid UTF-8"},      // overlong
      {"{\"id\":0,\"result\":\"\xed\xa0\x80\"}\n", "IO error: stream did not contain valid UTF-8"},  // surrogate
      {"{\"id\":0,\"result\":\"\xf4\x90\x80\x80\"}\n", "IO error: stream did not contain valid UTF-8"},
      {"{\"id\":0,\"result\":\"\xe2\x82\"}\n", "IO error: stream did not contain valid UTF-8"},  // cut short
      {"{\"id\":0,\"result\":\"\x80\"}\n", "IO error: stream did not contain valid UTF-8"},      // lone continuation
      {"{\"id\":0,\"result\":1}\xff\n", "IO error: stream did not contain valid UTF-8"},
      {"{\"id\":0,\"result\":1,\"\xff\":2}\n", "IO error: stream did not contain valid UTF-8"},
      {"not json \xfe\n{\"id\":0,\"result\":true}\n", "IO error: stream did not contain valid UTF-8"},
      {"{\"id\":0,\"result\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}\n", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\x83{\"id\":0,\"result\":5}\xc2\xa0\n", "5"},  // white space past ASCII around it
  };
  for (const auto& c : cases) {
    reset();
    say(c.line);
    auto r = request("m");
    EXPECT_EQ(r ? json::dump(*r) : r.error().message(), c.outcome) << c.line;
  }
}

TEST_F(PeerTest, TheEndOfOutputIsAnExitedAgent) {
  hang_up();
  auto r = request("m");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Agent process exited unexpectedly");
}

// An agent gone before it read anything: the write finds no reader, and
// that is the agent's exit, as the end of its output would be, whether the
// output is closed too or a process it started still holds it open.
TEST_F(PeerTest, AWriteThatFindsNoReaderIsAnExitedAgent) {
  ::signal(SIGPIPE, SIG_IGN);  // as a spawned agent's writer has it
  for (const bool output_held : {false, true}) {
    SCOPED_TRACE(output_held ? "output held open" : "output closed");
    reset();
    ::close(from_peer);
    from_peer = -1;
    if (!output_held) hang_up();
    auto r = request("initialize");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Agent process exited unexpectedly");
    auto n = finish(start(peer->send_notification("session/cancel", Json::object())));
    ASSERT_FALSE(n.has_value());
    EXPECT_EQ(n.error().message(), "Agent process exited unexpectedly");
  }
}

TEST_F(PeerTest, LinesUpToTheLimitPassAndLongerOnesAreDiscardedWhole) {
  // Exactly 10,000,000 bytes before the feed, then 10,000,001: the first is
  // read (a JSON text of no interest), the second fails that wait, and the
  // next wait starts after it.
  const std::string exact = "\"" + std::string(kMaxLineBytes - 2, 'a') + "\"";
  const std::string over = std::string(kMaxLineBytes + 1, 'b');
  std::thread writer([&] {
    say(exact + "\n" +
        R"({"id":0,"result":"after exact"})"
        "\n" +
        over + "\n" +
        R"({"id":1,"result":"after over"})"
        "\n");
  });
  auto first = request("a");
  auto second = request("b");
  writer.join();
  auto third_slot = start(peer->send_request("c", Json::object(), handler));
  for (int i = 0; i < 50; ++i) run();
  advance(60s);
  auto third = finish(third_slot);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, "after exact");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Protocol error: agent stdout line exceeded 10MB limit");
  ASSERT_FALSE(third.has_value());  // the answer to 1 went past; 2 is awaited now
  EXPECT_EQ(third.error().kind, AcpError::Kind::RequestTimeout);
}

TEST_F(PeerTest, AnIdleWaitHandsOnWhatIsNotItsResponse) {
  say(R"({"id":4,"result":"other"})"
      "\n"
      R"({"method":"x/note","params":{}})"
      "\n"
      R"({"id":"3","result":"text id"})"
      "\n"
      R"({"method":7})"
      "\n"
      R"({"id":3,"result":"mine"})"
      "\n");
  auto r = finish(wait_for(3));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "mine");
  EXPECT_EQ(handler.others,
            (std::vector<std::string>{R"({"id":4,"result":"other"})", R"({"id":"3","result":"text id"})"}));
  EXPECT_EQ(handler.methods, std::vector<std::string>{"x/note"});  // a method that is no text is passed over
  EXPECT_EQ(handler.finished, 1);
}

// A chunk of the agent's stream reaches the handler as a chunk, in order
// with the messages around it, and keeps an idle wait alive; a line the
// full parse refuses is no chunk, and with a tap set every line is handed
// on whole.
TEST_F(PeerTest, StreamChunksReachTheHandlerInOrder) {
  const std::string chunk =
      R"({"jsonrpc":"2.0","method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"hi"}}}})"
      "\n";
  const std::string thought =
      R"({"method":"session/update","params":{"update":{"content":{"text":"hm"},"sessionUpdate":"agent_thought_chunk"}}})"
      "\n";
  const std::string refused =
      R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"text":"a","text":"b"}}}})"
      "\n";
  say(chunk +
      R"({"method":"x/note","params":{}})"
      "\n" +
      refused + thought +
      R"({"id":0,"result":1})"
      "\n");
  auto r = request("m");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(handler.chunks, (std::vector<std::string>{"message:hi", "thought:hm"}));
  EXPECT_EQ(handler.methods, std::vector<std::string>{"x/note"});

  // Chunks alone keep the idle wait going.
  reset();
  auto waiting = wait_for(3);
  for (std::size_t i = 1; i <= 3; ++i) {
    advance(20s);
    say(chunk);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (handler.chunks.size() < i && std::chrono::steady_clock::now() < until) run();
  }
  ASSERT_FALSE(waiting->has_value());
  say(R"({"id":3,"result":"mine"})"
      "\n");
  auto mine = finish(waiting);
  ASSERT_TRUE(mine.has_value()) << mine.error().message();
  EXPECT_EQ(handler.chunks.size(), 3U);

  reset();
  std::vector<std::string> tapped;
  peer->set_tap([&tapped](std::string_view kind, OrderedJson) { tapped.emplace_back(kind); });
  say(chunk + R"({"id":0,"result":1})"
              "\n");
  ASSERT_TRUE(request("m").has_value());
  EXPECT_TRUE(handler.chunks.empty());
  EXPECT_EQ(handler.methods, std::vector<std::string>{"session/update"});
  EXPECT_EQ(tapped, (std::vector<std::string>{"acp_write", "acp_read", "acp_read"}));
}

// The handler hears of the endings a pending request of its own must learn
// of; a handler's own error and a wait given up are not among them.
TEST_F(PeerTest, TheHandlerHearsOfTheEndingsThatAreNotItsOwn) {
  struct Case {
    const char* name;
    std::string lines;
    bool hang_up;
    async::Clock::duration wait;
    bool fail_methods;
    std::string outcome;
    int finished;
  } cases[] = {
      {"response",
       "{\"id\":0,\"error\":{\"code\":5,\"message\":\"no\"}}\n",
       false,
       {},
       false,
       "Agent reported error (code 5): no",
       1},
      {"idle timeout", "", false, 30s, false, "Idle timeout — no agent activity for 30s", 1},
      {"end of output", "", true, {}, false, "Agent process exited unexpectedly", 1},
      {"invalid text",
       "{\"id\":0,\"result\":\"\xff\"}\n",
       false,
       {},
       false,
       "IO error: stream did not contain valid UTF-8",
       1},
      {"handler's error", "{\"id\":\"p\",\"method\":\"x/ask\"}\n", false, {}, true, "Protocol error: refused x/ask", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    handler.fail_methods = c.fail_methods;
    say(c.lines);
    if (c.hang_up) hang_up();
    auto slot = wait_for(0);
    if (c.wait > async::Clock::duration{}) advance(c.wait);
    auto r = finish(slot);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.outcome);
    EXPECT_EQ(handler.finished, c.finished);
  }
}

TEST_F(PeerTest, AWaitGivenUpIsNoEndingTheHandlerHearsOf) {
  asio::cancellation_signal stop;
  auto slot = std::make_shared<std::optional<vorn::Result<OrderedJson, AcpError>>>();
  asio::co_spawn(
      ctx,
      [this, slot]() -> async::awaitable<void> {
        slot->emplace(co_await peer->read_until_response_with_idle_timeout(0, 30s, handler));
      },
      asio::bind_cancellation_slot(stop.slot(), asio::detached));
  run();
  stop.emit(asio::cancellation_type::terminal);
  run();
  ASSERT_TRUE(slot->has_value());
  ASSERT_FALSE(slot->value().has_value());
  EXPECT_EQ(slot->value().error().message(), "IO error: turn aborted");
  EXPECT_EQ(handler.finished, 0);
}

TEST_F(PeerTest, TheHardDeadlineIsTheHandlersAtEveryRound) {
  handler.hard = clock.now() + 50s;
  handler.extend = 40s;
  auto slot = wait_for(0);
  advance(20s);
  say(R"({"id":9,"result":"moves it"})"
      "\n");
  run();
  for (int i = 0; i < 2; ++i) {  // activity keeps the idle clock away
    advance(25s);
    say(R"({"method":"x/note"})"
        "\n");
    run();
  }
  EXPECT_FALSE(slot->has_value());  // past the first deadline, short of the moved one
  advance(20s);
  auto r = finish(slot);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AcpError::Kind::HardTimeout);
  EXPECT_EQ(handler.finished, 1);
}

TEST_F(PeerTest, TheHandlersInputIsTakenWhileThePeerIsSilent) {
  auto [tx, rx] = async::bounded<int>(4);
  handler.side.emplace(std::move(rx));
  auto slot = wait_for(0);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  run();
  EXPECT_EQ(handler.taken, (std::vector<int>{1, 2}));
  tx = {};  // closed: the input goes quiet, the wait goes on
  run();
  EXPECT_FALSE(handler.side.has_value());
  EXPECT_FALSE(slot->has_value());
  say(R"({"id":0,"result":null})"
      "\n");
  auto r = finish(slot);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(handler.taken.size(), 2u);
}

}  // namespace
}  // namespace vorn::acp
