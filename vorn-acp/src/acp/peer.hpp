#pragma once
// A JSON-RPC 2.0 peer over the standard streams of a child process, one
// object per line: the child in a process group of its own, the framing of
// lines, request ids, the waits for a response (bounded by the request
// limit, or by an idle timeout and a hard deadline), and the hand-off of the
// peer's own requests and notifications to the caller's handler. What the
// messages mean is the caller's business.
//
// A peer is owned by one task at a time and never shared; nothing here takes
// a lock. Destroying it kills the child's process group.
//
// A write that stopped part-way leaves a fragment in the child's input that
// would corrupt every later message, so the peer is then broken: every later
// write fails with an Io error, and its owner must replace the child
// (is_broken()) instead of reusing it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/acp/error.hpp"
#include "vorn-acp/src/acp/stream_chunk.hpp"
#include "vorn-acp/src/acp/wire.hpp"

namespace vorn::acp {

namespace async = platform::async;
using namespace std::chrono_literals;

struct PeerOptions {
  // Response deadlines read this clock (the write limit is the pipe's own
  // real-time limit).
  async::Clock* clock = nullptr;  // nullptr: async::steady_clock()
  async::Clock::duration write_limit = 30s;
  async::Clock::duration request_limit = 60s;
  async::Clock::duration shutdown_wait = 5s;
  std::size_t max_line = kMaxLineBytes;

  PeerOptions() = default;
};

// Where a wait hands the messages that are not its response.
class PeerHandler {
 public:
  virtual ~PeerHandler() = default;
  // A request or notification of the peer's ("method" is a string). true
  // when it counts as activity that restarts an idle clock; an error ends
  // the wait.
  [[nodiscard]] virtual async::awaitable<vorn::Result<bool, AcpError>> on_method(const OrderedJson& message,
                                                                                 std::string_view method) = 0;
  // A chunk of the agent's message or thought: a "session/update" the peer
  // read without building the message (never when a tap is set). It is
  // activity, and never a tool call's start.
  virtual void on_stream_chunk(const StreamChunk& chunk) = 0;

 protected:
  PeerHandler() = default;
  PeerHandler(const PeerHandler&) = default;
  PeerHandler& operator=(const PeerHandler&) = default;
};

// A wait with an idle timeout also ends at a hard deadline the handler may
// move, hands it the responses to the caller's other requests, and waits on
// an input of the caller's besides the peer's output.
class IdleWaitHandler : public PeerHandler {
 public:
  // Read before every wait.
  virtual async::Clock::time_point hard_deadline() const = 0;
  // A response (an object with an "id" and no "method") to something other
  // than the awaited request.
  virtual void on_other_response(const OrderedJson& message) = 0;
  // The caller's input, waited on while the peer has nothing to read; a
  // quiet input when there is none now. What it yields is kept by the
  // handler for take_side_input().
  virtual async::Branch<std::monostate> side_input() = 0;
  [[nodiscard]] virtual async::awaitable<void> take_side_input() = 0;
  // The wait ended by the response, a time-out, the end of the output or a
  // read failure (not by cancellation or a handler's error).
  virtual void on_finished() = 0;
};

class JsonRpcPeer {
 public:
  // Every line read and written (after redaction), and every line that did
  // not parse, by kind ("acp_read", "acp_write", "acp_parse_error").
  using WireTap = std::function<void(std::string_view kind, OrderedJson payload)>;

  // Starts the child with its standard input and output as pipes.
  [[nodiscard]] static async::awaitable<vorn::Result<JsonRpcPeer, AcpError>> spawn(
      asio::any_io_executor executor, platform::process::SpawnOptions spawn, PeerOptions options = {});
  // A peer over pipes of a process started elsewhere (or none): tests and
  // benchmarks.
  static JsonRpcPeer from_pipes(platform::process::PipeWriter input, platform::process::PipeReader output,
                                PeerOptions options = {});

  JsonRpcPeer(JsonRpcPeer&&) noexcept;
  JsonRpcPeer& operator=(JsonRpcPeer&&) noexcept;
  ~JsonRpcPeer();

  async::Clock& clock() const;
  const PeerOptions& options() const { return options_; }

  // One message and its newline, within the write limit.
  [[nodiscard]] async::awaitable<vorn::Result<void, AcpError>> write(const Json& message);
  // The id of the next request; each is used once, whatever became of it.
  std::uint64_t take_request_id() { return next_id_++; }
  [[nodiscard]] async::awaitable<vorn::Result<void, AcpError>> write_request(std::uint64_t id, std::string_view method,
                                                                             Json params);
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> send_request(std::string_view method, Json params,
                                                                                   PeerHandler& handler);
  [[nodiscard]] async::awaitable<vorn::Result<void, AcpError>> send_notification(std::string_view method, Json params);

  // The result of the response to `id` (its error as AcpError::Agent),
  // within the request limit.
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> read_until_response(std::uint64_t id,
                                                                                          PeerHandler& handler);
  // The result of the response to `id`, unless the peer stays silent for
  // `idle_timeout` (IdleTimeout) or the handler's hard deadline passes
  // first (HardTimeout; it wins a tie). Any line that parses is activity.
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> read_until_response_with_idle_timeout(
      std::uint64_t id, async::Clock::duration idle_timeout, IdleWaitHandler& handler);

  // SIGKILL to the group, then up to the shutdown wait for the child to
  // exit.
  async::awaitable<void> shutdown();

  void set_tap(WireTap tap) { tap_ = std::move(tap); }
  bool is_broken() const { return broken_; }
  std::uint64_t next_id() const { return next_id_; }
  // The child (none for from_pipes peers).
  const platform::process::Child* child() const { return child_ ? &*child_ : nullptr; }

 private:
  JsonRpcPeer() = default;

  // Reads what the child's output holds now; false when it holds nothing.
  // Once the child has exited only a bounded amount more is read: a process
  // it left behind may hold the output open and go on writing.
  [[nodiscard]] vorn::Result<bool, platform::process::ProcessError> fill_now();
  // Ends when the child process itself exits; never started for peers
  // without a process.
  async::awaitable<void> child_exit();
  // Takes one line from the child's output, waiting until `deadline`;
  // nullopt when the deadline came first. The line holds until the next
  // read of the output.
  [[nodiscard]] async::awaitable<std::optional<vorn::Result<std::string_view, AcpError>>> next_line(
      std::optional<async::Clock::time_point> deadline);
  // What a line held: nothing to act on (blank or unparsable), a message,
  // or a chunk of the agent's stream.
  using Line = std::variant<std::monostate, OrderedJson, StreamChunk>;
  // Trim, log, parse, tap; a line that is not UTF-8 is an error.
  vorn::Result<Line, AcpError> parse_line(std::string_view line);
  // How an idle wait ended without its response; `finished` when the
  // handler hears of it.
  struct IdleEnd {
    AcpError error;
    bool finished = true;
  };
  // An idle wait's wait while no line is buffered: on the output, the
  // handler's input, `deadline` and the child's exit. nullopt when the wait
  // goes on.
  [[nodiscard]] async::awaitable<std::optional<IdleEnd>> wait_while_idle(async::Clock::time_point deadline,
                                                                         IdleWaitHandler& handler);

  std::optional<platform::process::Child> child_;
  // Set when the child was seen to exit: the reads of its output still
  // allowed then.
  std::optional<int> exit_drain_;
  bool watch_exit_ = true;
  std::unique_ptr<platform::process::PipeWriter> stdin_;
  std::unique_ptr<platform::process::LineReader> stdout_;
  PeerOptions options_;
  // Requests whose waits ended without their answers (a time-out, an error,
  // the caller's cancellation, the frame unwound or destroyed), oldest
  // first. Shared with the frames of the requests in flight, which record
  // themselves here however they end, even after the peer has gone.
  struct Abandoned {
    std::vector<std::uint64_t> ids;
  };
  class UnansweredRequest;
  // A response to one of the abandoned requests is read and dropped with a
  // record of it.
  [[nodiscard]] bool drop_if_abandoned(const OrderedJson& message);

  std::uint64_t next_id_ = 0;
  bool broken_ = false;
  WireTap tap_;
  StreamChunkReader chunks_;
  std::shared_ptr<Abandoned> abandoned_ = std::make_shared<Abandoned>();
};

}  // namespace vorn::acp
