#pragma once
// The harness's end of one ACP session, built on the JSON-RPC peer of the
// agent's process (peer.hpp): initialize, session/new and the session
// methods, the prompt turn with its idle and hard deadlines, steering and
// cancellation, the answers to the agent's permission requests, session
// updates and usage, and the observer's frames.
//
// A client is owned by one task at a time and never shared; nothing here
// takes a lock. Destroying it kills the agent's process group. A client
// whose peer is broken (is_broken()) must be replaced, not reused.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/queue.hpp"
#include "platform/json/json.hpp"
#include "platform/process/process.hpp"
#include "platform/process/supervisor.hpp"
#include "platform/result/result.hpp"
#include "vorn-acp/src/acp/error.hpp"
#include "vorn-acp/src/acp/peer.hpp"
#include "vorn-acp/src/acp/turn_messages.hpp"
#include "vorn-acp/src/acp/wire.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/usage/usage.hpp"

namespace vorn::acp {

namespace async = platform::async;
using namespace std::chrono_literals;

// The protocol's fixed limits; tests shorten them.
struct AcpTimings {
  async::Clock::duration write_limit = 30s;
  async::Clock::duration request_limit = 60s;
  async::Clock::duration cancel_grace = 30s;
  async::Clock::duration cancel_idle = 30s;
  async::Clock::duration shutdown_wait = 5s;

  AcpTimings() = default;
};

struct AcpClientOptions {
  // Deadlines of turns and requests read this clock (the write limit is
  // the pipe's own real-time limit).
  async::Clock* clock = nullptr;  // nullptr: async::steady_clock()
  AcpTimings timings;
  std::size_t max_line = kMaxLineBytes;
  // Starts the agent while it runs, so that nothing the agent starts
  // outlives the harness, however the harness ends; without it the agent
  // still dies with the harness's thread.
  std::shared_ptr<platform::process::Supervisor> supervisor;

  AcpClientOptions() = default;
};

enum class SteerTransport { Ferlin, Acp };

class AcpClient {
 public:
  using EnvPairs = std::vector<std::pair<std::string, std::string>>;

  // Starts the agent with the harness's environment plus the launch rules
  // (default variables, pairs the harness lacks, CODEX_CONFIG merge).
  // A start by the options' supervisor is waited for as a coroutine.
  [[nodiscard]] static async::awaitable<vorn::Result<AcpClient, AcpError>> spawn(asio::any_io_executor executor,
                                                                                 std::string command,
                                                                                 std::vector<std::string> args,
                                                                                 EnvPairs pairs, bool codex_network,
                                                                                 AcpClientOptions options = {});
  // A client over pipes of a process started elsewhere (or none): tests and
  // benchmarks.
  static AcpClient from_pipes(platform::process::PipeWriter input, platform::process::PipeReader output,
                              std::optional<StandardAdapterKind> style = std::nullopt, AcpClientOptions options = {});

  AcpClient(AcpClient&&) noexcept;
  AcpClient& operator=(AcpClient&&) noexcept;
  ~AcpClient();

  // ---- the peer's requests ----
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> initialize();
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> send_request(std::string_view method,
                                                                                   Json params);
  [[nodiscard]] async::awaitable<vorn::Result<void, AcpError>> send_notification(std::string_view method, Json params);
  [[nodiscard]] async::awaitable<vorn::Result<void, AcpError>> write_ndjson(const Json& message);
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> read_until_response(std::uint64_t id);
  // SIGKILL to the group, then up to 5 s for the agent to exit.
  async::awaitable<void> shutdown();

  // ---- session methods ----
  [[nodiscard]] async::awaitable<vorn::Result<SessionNewResponse, AcpError>> session_new_full(
      std::string_view cwd, const std::vector<McpServer>& servers, std::optional<std::string> system_prompt,
      SystemPromptPlacement placement, std::optional<std::string> title);
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> session_set_config_option(
      std::string_view session_id, std::string_view config_id, std::string_view value);
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> authenticate(std::string_view method_id);

  // ---- prompt turn ----
  [[nodiscard]] async::awaitable<vorn::Result<StopReason, AcpError>> session_prompt_blocks_with_idle_timeout(
      std::string session_id, std::vector<Json> blocks, async::Clock::duration idle_timeout,
      async::Clock::duration max_turn_duration);
  [[nodiscard]] vorn::Result<StopReason, AcpError> parse_prompt_response(std::string_view session_id,
                                                                         const OrderedJson& result);
  [[nodiscard]] async::awaitable<vorn::Result<StopReason, AcpError>> cancel_with_cleanup(std::string session_id);
  [[nodiscard]] async::awaitable<vorn::Result<StopReason, AcpError>> cancel_with_cleanup_until(
      std::string session_id, async::Clock::time_point cleanup_deadline);
  // Holding a receiver already is a broken invariant (exit 101). The
  // turn's `native_steer`, when given, learns from this client whether a
  // native steer can reach the agent, now and whenever its run id changes.
  void install_steer_rx(async::Receiver<SteerRequest> rx, std::shared_ptr<NativeSteer> native_steer = nullptr);
  // Drops a receiver no read loop took, the turn's native-steer flag and a
  // steer still waiting for its answer (told that the turn is over), so an
  // agent goes back to its slot without any of them.
  void clear_steer_rx() {
    steer_rx_.reset();
    native_steer_.reset();
    end_pending_steer();
  }
  void clear_current_hard_deadline() { current_hard_deadline_.reset(); }
  void set_require_reply(std::optional<bool> require) { require_reply_ = require; }

  // ---- updates, usage, observer ----
  // True exactly when the update reports that a tool call started.
  bool handle_session_update(const OrderedJson& message);
  void handle_stream_chunk(const StreamChunk& chunk);
  void handle_ferlin_usage_update(const OrderedJson& message);
  std::optional<TurnUsage> take_turn_usage();
  void notify_session_spawned(std::string_view session_id);
  void set_observer(std::optional<ObserverHandle> observer, std::optional<std::uint64_t> agent_index);
  void set_observer_context(ObserverContext context);
  void observe(std::string_view kind, OrderedJson payload) const;
  const std::optional<ObserverHandle>& observer() const { return observer_; }
  std::optional<std::uint64_t> agent_index() const { return agent_index_; }
  const ObserverContext& observer_context() const { return observer_context_; }

  // ---- state ----
  bool steering_supported() const { return steering_supported_; }
  bool is_broken() const { return peer_.is_broken(); }
  std::uint64_t next_id() const { return peer_.next_id(); }
  const std::optional<std::string>& active_run_id() const { return active_run_id_; }
  std::optional<std::uint64_t> current_prompt_id() const { return current_prompt_id_; }
  std::optional<async::Clock::time_point> current_hard_deadline() const { return current_hard_deadline_; }
  std::optional<StandardAdapterKind> standard_usage_style() const { return style_; }
  const std::optional<Json>& pending_permission_id() const { return pending_permission_id_; }
  bool permission_answered() const { return permission_answered_; }
  // The agent's process (none for from_pipes clients).
  const platform::process::Child* child() const { return peer_.child(); }

 private:
  AcpClient(JsonRpcPeer peer, std::optional<StandardAdapterKind> style, const AcpTimings& timings);

  async::Clock& clock() const { return peer_.clock(); }
  // The observer's copy of the wire, with this client's agent index and
  // context, or none.
  void update_wire_tap();
  // Tells the turn whether a native steer can reach the agent.
  void update_native_steer() const {
    if (native_steer_) native_steer_->set(steering_supported_ || active_run_id_.has_value());
  }
  // The agent's requests and notifications common to every read loop.
  // true when a tool call started; an error ends the wait.
  [[nodiscard]] async::awaitable<vorn::Result<bool, AcpError>> handle_agent_method(const OrderedJson& message,
                                                                                   std::string_view method);
  [[nodiscard]] async::awaitable<vorn::Result<void, AcpError>> handle_permission_request(const OrderedJson& message);
  struct Methods;
  // A prompt turn's wait for its response and its steering steps.
  struct TurnRead;
  [[nodiscard]] async::awaitable<vorn::Result<OrderedJson, AcpError>> read_turn(
      std::uint64_t request_id, std::string session_id, async::Clock::duration idle_timeout,
      async::Clock::time_point hard_deadline, async::Clock::duration turn_cap, bool drain);
  void answer_steer(TurnRead& turn, const OrderedJson& message);
  async::awaitable<void> take_steer(TurnRead& turn, SteerRequest req);
  // A steer still waiting for its answer learns that the prompt is over.
  void end_pending_steer();

  // A steer written and not answered yet. It outlives the prompt's read
  // loop when a time-out or a control signal ends that loop: the agent may
  // still answer it while the cancel drains the prompt.
  struct PendingSteer {
    std::uint64_t id;
    SteerTransport transport;
    async::OneShotSender<SteerAck> ack;
    std::function<void(bool injected)> noted;
  };

  JsonRpcPeer peer_;
  async::Clock::duration cancel_grace_;
  async::Clock::duration cancel_idle_;

  bool steering_supported_ = false;
  std::optional<StandardAdapterKind> style_;
  std::optional<Json> pending_permission_id_;
  bool permission_answered_ = false;
  std::optional<ObserverHandle> observer_;
  std::optional<std::uint64_t> agent_index_;
  ObserverContext observer_context_;
  UsageTracker usage_;
  StandardUsageTracker standard_usage_;
  std::optional<std::string> active_run_id_;
  std::optional<async::Clock::time_point> current_hard_deadline_;
  std::optional<std::uint64_t> current_prompt_id_;
  std::optional<bool> require_reply_;
  std::optional<async::Receiver<SteerRequest>> steer_rx_;
  std::shared_ptr<NativeSteer> native_steer_;
  std::optional<PendingSteer> pending_steer_;
};

}  // namespace vorn::acp
