/*
 * Drives one ACP agent over its input and output: it launches the process, sends JSON-RPC requests
 * and serves what the agent sends while an answer is awaited. The order is initialize,
 * session_new_full, then prompt turns; a turn that timed out or was given up is drained by
 * cancel_with_cleanup. The prompt's id, its hard deadline, an open permission request and an
 * unanswered steer are kept in the client and not in the wait, so that the drain can take them
 * over. Waits refer back to the client, so it must stay in place while one runs.
 */
#include "vorn-acp/src/acp/client.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/async/select.hpp"
#include "platform/invariant/invariant.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"
#include "vorn-acp/src/acp/launch_env.hpp"
#include "vorn-acp/src/config/identity.hpp"

namespace vorn::acp {

namespace json = platform::json;
using json::member;
namespace log = platform::log;
namespace process = platform::process;
using platform::time::format_duration;

namespace {

// Separate log targets by kind of traffic, so that a filter can show tool calls, say, without the
// streamed text.
constexpr std::string_view kClientLogTarget = "vorn_acp::acp";
constexpr std::string_view kWire = "acp::wire";
constexpr std::string_view kInit = "acp::init";
constexpr std::string_view kSession = "acp::session";
constexpr std::string_view kPermission = "acp::permission";
constexpr std::string_view kCancel = "acp::cancel";
constexpr std::string_view kUsage = "acp::usage";
constexpr std::string_view kUpdate = "acp::update";
constexpr std::string_view kTool = "acp::tool";
constexpr std::string_view kPlan = "acp::plan";
constexpr std::string_view kStream = "acp::stream";
constexpr std::string_view kThought = "acp::thought";

// Carries over what the peer enforces itself. The two cancel timings are left out because the
// client applies them in cancel_with_cleanup.
PeerOptions peer_options(const AcpClientOptions& options) {
  PeerOptions o;
  o.clock = options.clock;
  o.write_limit = options.timings.write_limit;
  o.request_limit = options.timings.request_limit;
  o.shutdown_wait = options.timings.shutdown_wait;
  o.max_line = options.max_line;
  return o;
}

// Chooses how the standard usage figures of this agent are read. With nullopt,
// parse_prompt_response and the usage_update branch record nothing for it.
std::optional<StandardAdapterKind> style_for(std::string_view command) {
  const auto id = config::normalize_agent_command_identity(command);
  if (id == "codex" || id == "codex-acp") return StandardAdapterKind::Codex;
  if (id == "claudecode" || id == "claude-code" || id == "claude-code-acp" || id == "claude-agent-acp") {
    return StandardAdapterKind::Claude;
  }
  return std::nullopt;
}

// A variable that is set but empty counts as present, so neither a default nor a pair replaces it.
bool has_env(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

}  // namespace

// ---- construction --------------------------------------------------------

namespace {

// How the agent is started: the harness's environment plus the launch rules
// (default variables, pairs the harness lacks, CODEX_CONFIG merge).
vorn::Result<process::SpawnOptions, AcpError> launch_options(std::string_view command,
                                                             const std::vector<std::string>& args,
                                                             const AcpClient::EnvPairs& pairs, bool codex_network,
                                                             const AcpClientOptions& options) {
  process::SpawnOptions so;
  so.program = std::string(command);
  so.args = args;
  so.supervisor = options.supervisor;
  so.die_with_parent = true;

  std::optional<std::string> merged;
  if (codex_network) {
    // The harness's own CODEX_CONFIG takes part in the merge just when the caller's pairs bring
    // one as well. A value that is not valid UTF-8 is treated as if there were none.
    const bool has_pair =
        std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "CODEX_CONFIG"; });
    std::optional<std::string> parent;
    if (has_pair) {
      if (const char* v = std::getenv("CODEX_CONFIG"); v != nullptr && platform::text::is_valid_utf8(v)) {
        parent = std::string(v);
      }
    }
    // A configuration that cannot be merged stops the launch here, before any process exists.
    auto built = build_codex_config_env(pairs, parent, codex_network);
    if (!built) return std::unexpected(std::move(built.error()));
    merged = std::move(*built);
  }
  // These are additions to the harness's environment, so a name that is already set there keeps
  // its value.
  for (auto& [name, value] : config::default_agent_env(command)) {
    if (!has_env(name)) so.set_env.emplace_back(name, value);
  }
  // The check is against the harness's environment and not against the defaults added above. A
  // name found in both lists is therefore appended twice, with the pair last.
  for (const auto& [name, value] : pairs) {
    // The merged value already contains this pair; adding it again would put a second, unmerged
    // value beside it.
    if (merged && name == "CODEX_CONFIG") continue;
    if (!has_env(name)) so.set_env.emplace_back(name, value);
  }
  // Added without the has_env check, because it has to replace the inherited value it was merged
  // from.
  if (merged) so.set_env.emplace_back("CODEX_CONFIG", *merged);
  return so;
}

}  // namespace

// The arguments are taken by value because the coroutine still needs them after it has waited: the
// command decides the usage style once the process runs. A failure in either step is returned and
// no client is made.
async::awaitable<vorn::Result<AcpClient, AcpError>> AcpClient::spawn(asio::any_io_executor executor,
                                                                     std::string command, std::vector<std::string> args,
                                                                     EnvPairs pairs, bool codex_network,
                                                                     AcpClientOptions options) {
  auto so = launch_options(command, args, pairs, codex_network, options);
  if (!so) co_return std::unexpected(std::move(so.error()));
  auto peer = co_await JsonRpcPeer::spawn(std::move(executor), std::move(*so), peer_options(options));
  if (!peer) co_return std::unexpected(std::move(peer.error()));
  co_return AcpClient(std::move(*peer), style_for(command), options.timings);
}

// Builds a client on pipes that are already open. No command is known here, so the caller has to
// name the usage style.
AcpClient AcpClient::from_pipes(process::PipeWriter input, process::PipeReader output,
                                std::optional<StandardAdapterKind> style, AcpClientOptions options) {
  return AcpClient(JsonRpcPeer::from_pipes(std::move(input), std::move(output), peer_options(options)), style,
                   options.timings);
}

AcpClient::AcpClient(JsonRpcPeer peer, std::optional<StandardAdapterKind> style, const AcpTimings& timings)
    : peer_(std::move(peer)), cancel_grace_(timings.cancel_grace), cancel_idle_(timings.cancel_idle), style_(style) {}

// Move a client just when it is at rest. A wait in progress holds a reference to the object it was
// started on and would go on using the one that was moved from.
AcpClient::AcpClient(AcpClient&&) noexcept = default;
AcpClient& AcpClient::operator=(AcpClient&&) noexcept = default;
AcpClient::~AcpClient() = default;  // the peer's Child kills and reaps the group

// ---- the agent's requests --------------------------------------------------

// What a plain request's wait hands on: the agent's requests and
// notifications.
struct AcpClient::Methods final : PeerHandler {
  explicit Methods(AcpClient& c) : client(c) {}
  async::awaitable<vorn::Result<bool, AcpError>> on_method(const OrderedJson& message,
                                                           std::string_view method) override {
    co_return co_await client.handle_agent_method(message, method);
  }
  void on_stream_chunk(const StreamChunk& chunk) override { client.handle_stream_chunk(chunk); }
  AcpClient& client;
};

// Sends a message as it stands, without taking a request id. The answers to the agent's own
// requests go out this way, since they carry the agent's id.
async::awaitable<vorn::Result<void, AcpError>> AcpClient::write_ndjson(const Json& message) {
  co_return co_await peer_.write(message);
}

// For a caller that already knows the id, for instance to pick up an answer after an earlier wait
// has failed. What the agent sends before that answer is handled as usual.
async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::read_until_response(std::uint64_t id) {
  Methods methods(*this);
  co_return co_await peer_.read_until_response(id, methods);
}

// The result tells an idle-limited wait whether to restart its idle clock, which happens for the
// start of a tool call. An error ends the wait that is being served.
async::awaitable<vorn::Result<bool, AcpError>> AcpClient::handle_agent_method(const OrderedJson& message,
                                                                              std::string_view method) {
  if (method == "session/update") co_return handle_session_update(message);
  if (method == "_ferlin/unstable/session/update") {
    handle_ferlin_usage_update(message);
    co_return false;
  }
  if (method == "session/request_permission") {
    auto answered = co_await handle_permission_request(message);
    if (!answered) co_return std::unexpected(std::move(answered.error()));
    co_return false;
  }
  // An id marks a request, whose sender waits for a reply, so it gets an error answer. Without an
  // id it is a notification, which JSON-RPC forbids answering; it is just logged.
  if (const OrderedJson* id = member(message, "id")) {
    auto w = co_await write_ndjson(method_not_found_response(Json(*id), method));
    if (!w) co_return std::unexpected(std::move(w.error()));
  }
  log::debug(kWire, "ignoring unknown method: " + std::string(method));
  co_return false;
}

async::awaitable<vorn::Result<void, AcpError>> AcpClient::handle_permission_request(const OrderedJson& message) {
  const OrderedJson* id = member(message, "id");
  // Without an id there is nothing to address an answer to.
  if (id == nullptr) co_return std::unexpected(AcpError::protocol("permission request missing id"));
  const Json request_id(*id);
  // Noted before anything is written. If the caller gives up the wait before the answer is out,
  // the cancel path finds the id here and answers the request as cancelled.
  pending_permission_id_ = request_id;
  permission_answered_ = false;
  const OrderedJson* params = member(message, "params");
  const OrderedJson* options = params != nullptr ? member(*params, "options") : nullptr;
  if (options == nullptr || !options->is_array()) {
    co_return std::unexpected(AcpError::protocol("permission request missing options"));
  }
  const std::string id_text = json::dump(request_id);
  log::debug(kPermission,
             "session/request_permission id=" + id_text + ", " + std::to_string(options->size()) + " options");
  // Finds the first option of a kind in the agent's order. The pointer leads into the message, so
  // it is valid for as long as the message is.
  auto first_of_kind = [&](std::string_view kind) -> const OrderedJson* {
    for (const auto& o : *options) {
      const OrderedJson* k = member(o, "kind");
      if (k != nullptr && k->is_string() && k->get_ref<const std::string&>() == kind) return &o;
    }
    return nullptr;
  };
  std::string option_id;
  // The kind decides, not the position: from reject_once r1 followed by allow_once a1, a1 is
  // chosen. An allow_always option is never picked, even when it is the only one.
  if (const OrderedJson* allow = first_of_kind("allow_once")) {
    const OrderedJson* oid = member(*allow, "optionId");
    // A broken allow_once option is an error and does not fall through to reject_once.
    if (oid == nullptr || !oid->is_string()) {
      co_return std::unexpected(AcpError::protocol("allow_once option missing optionId"));
    }
    option_id = oid->get<std::string>();
    log::info(kPermission, "auto-approving permission id=" + id_text + " with allow_once optionId=" + option_id);
  } else {
    log::warn(kPermission,
              "no allow_once option found in permission request id=" + id_text + ", falling back to reject_once");
    const OrderedJson* reject = first_of_kind("reject_once");
    if (reject == nullptr) {
      co_return std::unexpected(
          AcpError::protocol("no suitable permission option found (neither allow_once nor reject_once)"));
    }
    // A reject_once option without a usable optionId is answered with the id "reject", which is
    // more lenient than the allow_once case above.
    option_id = json::text_or(*reject, "optionId", "reject");
  }
  auto w = co_await write_ndjson(permission_response_selected(request_id, option_id));
  if (!w) co_return std::unexpected(std::move(w.error()));
  // Set once the write has succeeded, so that a later cancel does not answer the same request a
  // second time.
  permission_answered_ = true;
  pending_permission_id_.reset();
  co_return vorn::Result<void, AcpError>{};
}

// ---- requests ------------------------------------------------------------

async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::send_request(std::string_view method, Json params) {
  // The handler lives in this coroutine's frame, so it stays valid until the answer has arrived.
  Methods methods(*this);
  co_return co_await peer_.send_request(method, std::move(params), methods);
}

async::awaitable<vorn::Result<void, AcpError>> AcpClient::send_notification(std::string_view method, Json params) {
  co_return co_await peer_.send_notification(method, std::move(params));
}

async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::initialize() {
  auto result = co_await send_request("initialize", build_initialize_params());
  if (!result) co_return result;
  const OrderedJson* meta = member(*result, "_meta");
  const OrderedJson* steering = meta != nullptr ? member(*meta, "steering") : nullptr;
  const OrderedJson* supported = steering != nullptr ? member(*steering, "supported") : nullptr;
  // Just a boolean true counts as support. A missing member or a value such as the text "true"
  // leaves steering off, and take_steer then needs an active run.
  steering_supported_ = supported != nullptr && supported->is_boolean() && supported->get<bool>();
  // The level is checked first so that the response is not turned into text when nobody will see
  // it.
  if (log::enabled(log::Level::debug, kInit)) log::debug(kInit, "initialize response: " + json::dump(*result));
  co_return result;
}

async::awaitable<void> AcpClient::shutdown() { co_await peer_.shutdown(); }

// ---- session methods -----------------------------------------------------

async::awaitable<vorn::Result<SessionNewResponse, AcpError>> AcpClient::session_new_full(
    std::string_view cwd, const std::vector<McpServer>& servers, std::optional<std::string> system_prompt,
    SystemPromptPlacement placement, std::optional<std::string> title) {
  auto result =
      co_await send_request("session/new", build_session_new_params(cwd, servers, system_prompt, placement, title));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const OrderedJson* id = member(*result, "sessionId");
  if (id == nullptr || !id->is_string()) {
    co_return std::unexpected(AcpError::protocol("session/new response missing sessionId"));
  }
  // Braced initializers are evaluated from left to right, so the id is copied out before the
  // response it points into is moved.
  SessionNewResponse r{id->get<std::string>(), std::move(*result)};
  log::info(kSession, "session created: " + r.session_id);
  co_return r;
}

// The body starts running when the result is awaited and copies the views then, so the caller's
// text must live until that point. The agent's answer is returned unchecked.
async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::session_set_config_option(std::string_view session_id,
                                                                                           std::string_view config_id,
                                                                                           std::string_view value) {
  Json params{{"sessionId", session_id}, {"configId", config_id}, {"value", value}};
  co_return co_await send_request("session/set_config_option", std::move(params));
}

async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::authenticate(std::string_view method_id) {
  Json params{{"methodId", method_id}};
  co_return co_await send_request("authenticate", std::move(params));
}

// ---- prompt turn ---------------------------------------------------------

void AcpClient::install_steer_rx(async::Receiver<SteerRequest> rx, std::shared_ptr<NativeSteer> native_steer) {
  // The wait of a turn takes the receiver out when it begins, so one that is still here belongs to
  // a turn that never got that far. A wait already in progress does not look here again, so
  // install the receiver before the prompt.
  if (steer_rx_) {
    platform::invariant::fail(
        "install_steer_rx: previous turn's receiver was not consumed — stacking receivers would misroute "
        "steer requests across turns");
  }
  steer_rx_.emplace(std::move(rx));
  native_steer_ = std::move(native_steer);
  update_native_steer();
}

async::awaitable<vorn::Result<StopReason, AcpError>> AcpClient::session_prompt_blocks_with_idle_timeout(
    std::string session_id, std::vector<Json> blocks, async::Clock::duration idle_timeout,
    async::Clock::duration max_turn_duration) {
  // require_reply_ applies to one prompt: it is cleared as it is read, so the next prompt does not
  // inherit it.
  auto params = build_prompt_params(session_id, std::move(blocks), std::exchange(require_reply_, std::nullopt));
  // Counted from before the write, so the time the write takes is part of the cap.
  const auto hard_deadline = clock().now() + max_turn_duration;
  current_hard_deadline_ = hard_deadline;
  // Both trackers open the turn before the prompt goes out, so that no usage report of this turn
  // can arrive ahead of it.
  usage_.begin_turn(session_id);
  standard_usage_.begin_turn(session_id);
  const std::uint64_t id = peer_.take_request_id();
  current_prompt_id_ = id;
  auto w = co_await peer_.write_request(id, "session/prompt", std::move(params));
  // A prompt that could not be written has no answer to drain, so nothing may be left for a cancel
  // to find.
  if (!w) {
    current_prompt_id_.reset();
    current_hard_deadline_.reset();
    co_return std::unexpected(std::move(w.error()));
  }
  auto result = co_await read_turn(id, session_id, idle_timeout, hard_deadline, max_turn_duration, false);
  if (!result) {
    const auto kind = result.error().kind;
    // A wait given up by its caller (a control signal won) leaves the
    // prompt in flight, as a time-out does: the cancellation path takes it,
    // and with it a steer the agent has not answered yet.
    const bool abandoned = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    // Any other failure, such as the agent's exit, ends the prompt for good. The state is cleared
    // and a waiting steer is told that the prompt is over.
    if (kind != AcpError::Kind::IdleTimeout && kind != AcpError::Kind::HardTimeout && !abandoned) {
      current_prompt_id_.reset();
      current_hard_deadline_.reset();
      end_pending_steer();
    }
    co_return std::unexpected(std::move(result.error()));
  }
  // Cleared before the response is parsed, so a malformed answer does not leave a prompt that
  // seems to be in flight.
  current_prompt_id_.reset();
  current_hard_deadline_.reset();
  end_pending_steer();
  co_return parse_prompt_response(session_id, *result);
}

// Checks the stop reason first: a missing or unknown one is an error, and the usage in such a
// response is not recorded.
vorn::Result<StopReason, AcpError> AcpClient::parse_prompt_response(std::string_view session_id,
                                                                    const OrderedJson& result) {
  const OrderedJson* stop = member(result, "stopReason");
  if (stop == nullptr || !stop->is_string()) {
    return std::unexpected(AcpError::protocol("session/prompt response missing stopReason"));
  }
  const auto reason = stop_reason_from_str(stop->get_ref<const std::string&>());
  if (!reason) return std::unexpected(AcpError::protocol("unknown stopReason: " + json::dump(*stop)));
  // Usage is a side matter here. A malformed one is logged and the turn still succeeds.
  if (style_) {
    if (const OrderedJson* usage = member(result, "usage")) {
      auto read = PromptResponseUsage::from_json(*usage);
      if (read) {
        standard_usage_.record_prompt_usage(session_id, *read, *style_);
      } else {
        log::debug(kUsage, "session/prompt response contained malformed standard usage");
      }
    }
  }
  return *reason;
}

// One wait for a prompt's response, of the prompt itself or of the cancel
// that drains it: the turn, its hard deadline (renewed by a steer that landed
// in the prompt itself) and the steering queue it took. The steer waiting
// for the agent's answer is the client's, so the drain answers it too.
struct AcpClient::TurnRead final : IdleWaitHandler {
  // Takes the steering queue out of the client, which leaves the place free for the next turn's
  // install_steer_rx. The queue goes away together with this wait.
  TurnRead(AcpClient& c, std::string session, async::Clock::time_point deadline, async::Clock::duration cap,
           bool is_drain)
      : client(c),
        session_id(std::move(session)),
        hard(deadline),
        turn_cap(cap),
        drain(is_drain),
        steer_rx(std::exchange(c.steer_rx_, std::nullopt)) {}

  async::awaitable<vorn::Result<bool, AcpError>> on_method(const OrderedJson& message,
                                                           std::string_view method) override {
    auto handled = co_await client.handle_agent_method(message, method);
    if (handled && *handled) log::debug(kClientLogTarget, "idle clock reset: tool call started");
    co_return handled;
  }
  void on_stream_chunk(const StreamChunk& chunk) override { client.handle_stream_chunk(chunk); }
  // The peer gets the deadline by asking for it, which is how a renewal made by answer_steer can
  // reach a wait that is already running.
  async::Clock::time_point hard_deadline() const override { return hard; }
  // Receives answers to requests other than the awaited one. One that does not match the pending
  // steer's id has no effect here.
  void on_other_response(const OrderedJson& message) override {
    const auto& pending = client.pending_steer_;
    if (pending && is_response_to(message, pending->id)) client.answer_steer(*this, message);
  }
  // The next steer, while the queue is open and no steer waits for its
  // answer.
  async::Branch<std::monostate> side_input() override {
    return async::when(steer_open && !client.pending_steer_ && steer_rx.has_value(),
                       async::map(async::recv(steer_rx), [this](vorn::Result<SteerRequest, async::RecvError> r) {
                         received.emplace(std::move(r));
                         return std::monostate{};
                       }));
  }
  async::awaitable<void> take_side_input() override {
    auto req = std::exchange(received, std::nullopt);
    if (!req || !*req) {
      steer_open = false;  // the queue closed: no more steering this turn
      co_return;
    }
    // Awaited inside the turn's wait, so the steer goes out while the prompt's answer is still
    // outstanding.
    co_await client.take_steer(*this, std::move(**req));
  }
  // The drain is the last wait of the prompt: a steer still unanswered
  // learns that the turn is over. The prompt's own wait leaves that to its
  // caller, which knows whether a drain follows.
  void on_finished() override {
    if (drain) client.end_pending_steer();
  }

  AcpClient& client;
  std::string session_id;
  async::Clock::time_point hard;
  async::Clock::duration turn_cap;
  bool drain;
  std::optional<async::Receiver<SteerRequest>> steer_rx;
  // Members are initialized in the order they are declared, so this must stay below steer_rx.
  bool steer_open = steer_rx.has_value();
  // Keeps what the queue delivered between side_input, which receives it, and take_side_input,
  // which acts on it. The branch itself carries no value.
  std::optional<vorn::Result<SteerRequest, async::RecvError>> received;
};

async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::read_turn(
    std::uint64_t request_id, std::string session_id, async::Clock::duration idle_timeout,
    async::Clock::time_point hard_deadline, async::Clock::duration turn_cap, bool drain) {
  TurnRead turn(*this, std::move(session_id), hard_deadline, turn_cap, drain);
  co_return co_await peer_.read_until_response_with_idle_timeout(request_id, idle_timeout, turn);
}

// The agent's answer to the pending steer, handed to whoever waits for it;
// a steer that landed renews the hard deadline by the turn cap.
void AcpClient::answer_steer(TurnRead& turn, const OrderedJson& message) {
  // Taken out of the client first. This keeps the steer from being answered twice and lets
  // side_input accept the next one.
  PendingSteer p = std::move(*pending_steer_);
  pending_steer_.reset();
  // Refusals tell noted first and send the ack second, the same order as the success paths below.
  const auto refused = [&p](SteerError e) {
    if (p.noted) p.noted(false);
    (void)p.ack.send(SteerAck::err(std::move(e)));
  };
  if (const OrderedJson* err = member(message, "error")) {
    // Stays at -1 when the error has no code or one that signed_code cannot read.
    std::int64_t code = -1;
    if (const OrderedJson* c = member(*err, "code")) code = signed_code(*c).value_or(-1);
    refused(SteerError{SteerError::Kind::AgentError, code, json::dump(*err)});
    return;
  }
  // This transport reports an outcome that has to be looked at. For the other one, an answer
  // without an error already means that the steer landed.
  if (p.transport == SteerTransport::Acp) {
    const OrderedJson* result = member(message, "result");
    const OrderedJson* outcome = result != nullptr ? member(*result, "outcome") : nullptr;
    const bool is_text = outcome != nullptr && outcome->is_string();
    // Text for the log and the error: an outcome that is not a string is shown as JSON, so the
    // number 42 becomes "42". is_text keeps such a value from passing as a real outcome.
    const std::string text = outcome == nullptr ? "<absent>"
                             : is_text          ? outcome->get<std::string>()
                                                : json::dump(*outcome);
    if (is_text && text == "startedNewTurn") {
      // The agent took the steer as a turn of its own, which nobody awaits:
      // not in the prompt, so the event goes back to its channel.
      log::info(kClientLogTarget,
                "steer accepted as startedNewTurn: awaited turn had ended — hard deadline not renewed");
      if (p.noted) p.noted(false);
      (void)p.ack.send(SteerAck::success(turn.session_id));
      return;
    }
    if (!(is_text && text == "injected")) {
      log::warn(kClientLogTarget, "steer rejected: _session/steering returned unrecognized outcome " + text +
                                      " — the event goes back to its channel's queue");
      refused(SteerError{SteerError::Kind::OutcomeRejected, 0, text});
      return;
    }
  }
  if (p.noted) p.noted(true);
  // With a cap of 600 s, a turn begun at 0 ends at 600 at the latest; a steer confirmed at 200
  // moves that to 800. The comparison below makes sure a renewal never brings the deadline
  // forward.
  const auto renewed = clock().now() + turn.turn_cap;
  // A drain never outlives its own deadline for a steer.
  if (!turn.drain && renewed > turn.hard) {
    turn.hard = renewed;
    // The client's copy must follow, because cancel_with_cleanup takes its deadline from there
    // after the turn's wait is gone.
    current_hard_deadline_ = renewed;
    log::info(kClientLogTarget,
              "steer success: renewed hard deadline (" + format_duration(turn.turn_cap) + " from now)");
  }
  (void)p.ack.send(SteerAck::success(turn.session_id));
}

// Releases whoever waits for a steer that the agent left unanswered. noted is not called, since no
// answer says whether the steer landed. With nothing pending this does nothing, so it can be
// called at any end of a turn.
void AcpClient::end_pending_steer() {
  if (!pending_steer_) return;
  (void)pending_steer_->ack.send(SteerAck::prompt_completed_neutral());
  pending_steer_.reset();
}

// Sends a steer over the transport the agent speaks; it is pending until
// the agent answers it.
async::awaitable<void> AcpClient::take_steer(TurnRead& turn, SteerRequest req) {
  Json params;
  SteerTransport transport;
  std::string method;
  // A known run takes precedence even if the agent also advertised the standard steering request.
  if (active_run_id_) {
    transport = SteerTransport::Ferlin;
    method = "_ferlin/unstable/session/steer";
    params = build_ferlin_steer_params(turn.session_id, *active_run_id_, req.content);
  } else if (steering_supported_) {
    transport = SteerTransport::Acp;
    method = "_session/steering";
    params = build_acp_steer_params(turn.session_id, req.content);
  } else {
    // Neither way is open, so the sender gets its error at once and nothing is written to the
    // agent.
    log::warn(kClientLogTarget,
              "steer: no active_run_id and agent did not advertise _session/steering — the event goes back to its "
              "channel's queue");
    if (req.noted) req.noted(false);
    (void)req.ack.send(SteerAck::err(SteerError{SteerError::Kind::ExpectedRunIdMissing, 0, {}}));
    co_return;
  }
  // Steers and prompts draw their ids from the same counter, which keeps their answers apart on
  // the shared stream.
  const std::uint64_t id = peer_.take_request_id();
  auto w = co_await peer_.write_request(id, method, std::move(params));
  if (!w) {
    log::warn(kClientLogTarget,
              "steer write failed (" + method + "): " + w.error().message() + " — releasing withheld event");
    if (req.noted) req.noted(false);
    (void)req.ack.send(SteerAck::err(SteerError{SteerError::Kind::Transport, 0, w.error().message()}));
    co_return;
  }
  // Up to this point a failure is answered through req itself. From here on the ack belongs to the
  // client, and answer_steer or end_pending_steer sends it. While it is set, side_input takes no
  // further steer.
  pending_steer_ = PendingSteer{id, transport, std::move(req.ack), std::move(req.noted)};
}

// Gives the drain the later of two limits: the turn's own hard deadline or now plus the grace.
// With a grace of 30 s at time 100, a deadline of 600 is kept, while one of 110 becomes 130. The
// deadline is taken out of the client, so it serves a single cancel.
async::awaitable<vorn::Result<StopReason, AcpError>> AcpClient::cancel_with_cleanup(std::string session_id) {
  const auto hard = std::exchange(current_hard_deadline_, std::nullopt);
  const auto grace = clock().now() + cancel_grace_;
  async::Clock::time_point cleanup = grace;
  if (!hard) {
    log::warn(kClientLogTarget, "cancel_with_cleanup called without current_hard_deadline — using 30s fallback");
  } else if (grace < *hard) {
    cleanup = *hard;
  } else {
    log::debug(kClientLogTarget, "original hard deadline expired or near-expired — using 30s cleanup grace");
  }
  co_return co_await cancel_with_cleanup_until(std::move(session_id), cleanup);
}

async::awaitable<vorn::Result<StopReason, AcpError>> AcpClient::cancel_with_cleanup_until(
    std::string session_id, async::Clock::time_point cleanup_deadline) {
  // Taken out at once: whatever happens below, a second cancel finds no prompt and returns an
  // error instead of waiting for an answer that was already claimed.
  const auto prompt_id = std::exchange(current_prompt_id_, std::nullopt);
  if (!prompt_id) co_return std::unexpected(AcpError::protocol("cancel_with_cleanup called with no in-flight prompt"));
  // A permission request that is still open is settled before the cancel goes out, so the agent is
  // not left waiting for that answer.
  if (pending_permission_id_ && !permission_answered_) {
    const Json id = *pending_permission_id_;
    auto w = co_await write_ndjson(permission_response_cancelled(id));
    if (!w) co_return std::unexpected(std::move(w.error()));
    log::debug(kCancel, "responded cancelled to pending permission id=" + json::dump(id));
  }
  pending_permission_id_.reset();
  permission_answered_ = false;
  Json params{{"sessionId", session_id}};
  auto sent = co_await send_notification("session/cancel", std::move(params));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  log::info(kCancel, "sent session/cancel for " + session_id);
  const auto now = clock().now();
  // A deadline that has already passed gives a cap of zero instead of a negative duration.
  const auto cap = cleanup_deadline > now ? cleanup_deadline - now : async::Clock::duration::zero();
  // Waits for the original prompt's id, because the cancel is a notification and has no answer of
  // its own. The idle limit is now the cancel's, and as a drain this wait does not let a steer
  // extend it.
  auto result = co_await read_turn(*prompt_id, session_id, cancel_idle_, cleanup_deadline, cap, true);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The stop reason need not be a cancelled one: if the prompt finished before the agent saw the
  // cancel, its ordinary result is returned.
  co_return parse_prompt_response(session_id, *result);
}

// ---- session updates -----------------------------------------------------

bool AcpClient::handle_session_update(const OrderedJson& message) {
  const OrderedJson* params = member(message, "params");
  const OrderedJson* update = params != nullptr ? member(*params, "update") : nullptr;
  // A message without an update is read as an empty object, so its kind is "unknown" and it ends
  // up in the debug line at the bottom. Being static, the object outlives the reference to it.
  static const OrderedJson kEmpty = OrderedJson::object();
  const OrderedJson& u = update != nullptr ? *update : kEmpty;
  // Views into the message: a stream of chunks is read without a copy.
  const OrderedJson* kind_value = member(u, "sessionUpdate");
  const std::string_view kind = kind_value != nullptr && kind_value->is_string()
                                    ? std::string_view(kind_value->get_ref<const std::string&>())
                                    : std::string_view("unknown");

  // Gives no text when the content is missing or is not text, which differs from a text that is
  // empty.
  auto chunk_text = [&]() -> std::optional<std::string_view> {
    const OrderedJson* content = member(u, "content");
    const OrderedJson* text = content != nullptr ? member(*content, "text") : nullptr;
    if (text == nullptr || !text->is_string()) return std::nullopt;
    return text->get_ref<const std::string&>();
  };

  if (kind == "agent_message_chunk" || kind == "agent_thought_chunk") {
    // The peer can also hand over chunks ready-made through on_stream_chunk. Both ways end in the
    // same method, so they are logged alike.
    handle_stream_chunk(StreamChunk{kind == "agent_thought_chunk", chunk_text()});
    return false;
  }
  if (kind == "tool_call") {
    log::info(kTool,
              "tool_call: " + json::text_or(u, "title", "unknown") + " (" + json::text_or(u, "kind", "unknown") + ")");
    // This is the one kind that returns true, and with it asks for a fresh idle clock. Progress
    // reports on the call, handled next, do not.
    return true;
  }
  if (kind == "tool_call_update") {
    log::info(kTool,
              "tool_call_update: " + json::text_or(u, "toolCallId", "?") + " → " + json::text_or(u, "status", "?"));
    return false;
  }
  if (kind == "plan") {
    log::info(kPlan, "plan update received");
    return false;
  }
  if (kind == "available_commands_update") {
    std::vector<std::string> names;
    if (const OrderedJson* list = member(u, "availableCommands"); list != nullptr && list->is_array()) {
      // Entries without a text name are skipped, so the number logged is that of the names listed
      // and can be lower than the number sent.
      for (const auto& c : *list) {
        const OrderedJson* n = member(c, "name");
        if (n != nullptr && n->is_string()) names.push_back(n->get<std::string>());
      }
    }
    std::string joined;
    for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
    log::info(kUpdate, "available_commands_update: " + std::to_string(names.size()) + " commands [" + joined + "]");
    return false;
  }
  if (kind == "session_info_update") {
    const OrderedJson* meta = member(u, "_meta");
    const OrderedJson* ferlin = meta != nullptr ? member(*meta, "ferlin") : nullptr;
    const OrderedJson* run = ferlin != nullptr ? member(*ferlin, "activeRunId") : nullptr;
    // A text sets the run, an explicit null clears it, and an absent or different value leaves it
    // as it was. The run decides which transport take_steer uses.
    if (run != nullptr && run->is_string()) {
      active_run_id_ = run->get<std::string>();
      log::debug(kUpdate, "session_info_update: activeRunId=" + *active_run_id_);
    } else if (run != nullptr && run->is_null()) {
      active_run_id_.reset();
      log::debug(kUpdate, "session_info_update: activeRunId cleared");
    }
    update_native_steer();
    return false;
  }
  if (kind == "usage_update") {
    // The cost in this update is recorded for agents of the Claude style; for others the message
    // is dropped without a log line.
    if (style_ != StandardAdapterKind::Claude || params == nullptr) return false;
    const OrderedJson* session = member(*params, "sessionId");
    const OrderedJson* cost = member(u, "cost");
    const OrderedJson* amount = cost != nullptr ? member(*cost, "amount") : nullptr;
    if (session != nullptr && session->is_string() && amount != nullptr && amount->is_number()) {
      standard_usage_.record_cost(session->get_ref<const std::string&>(), amount->get<double>());
    }
    return false;
  }
  // Returns before the line below, so keepalives do not fill the debug log. They do not ask for a
  // fresh idle clock either.
  if (kind == "keepalive") return false;
  log::debug(kUpdate, "session/update: " + std::string(kind));
  return false;
}

// Logs what the agent says at info and what it thinks at debug. A chunk without text is dropped,
// while an empty text is still logged.
void AcpClient::handle_stream_chunk(const StreamChunk& chunk) {
  if (!chunk.text) return;
  if (chunk.thought) {
    log::debug(kThought, *chunk.text);
  } else {
    log::info(kStream, *chunk.text);
  }
}

// Usage reports never fail a turn: one without params or with an unreadable body is logged at
// debug level and ignored.
void AcpClient::handle_ferlin_usage_update(const OrderedJson& message) {
  const OrderedJson* params = member(message, "params");
  if (params == nullptr) {
    log::debug(kUsage, "_ferlin/unstable/session/update: missing params");
    return;
  }
  auto n = FerlinSessionUpdateNotification::from_json(*params);
  if (!n) {
    log::debug(kUsage, "_ferlin/unstable/session/update: deserialization error: " + n.error().message());
    return;
  }
  if (!n->usage) return;
  const auto& p = *n->usage;
  // Writes "none" for a figure the agent left out, so that it can be told from a reported zero.
  auto count = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  log::debug(kUsage, "ferlin usage update",
             {{"session_id", n->session_id},
              {"input", count(p.accumulated_input_tokens)},
              {"output", count(p.accumulated_output_tokens)},
              {"cached", count(p.accumulated_cached_input_tokens)}});
  usage_.record(n->session_id, p);
}

// Both trackers are read before the choice is made. Were the second skipped whenever the first has
// a result, its reading would stay behind for a later turn. The ferlin figures win when both
// exist.
std::optional<TurnUsage> AcpClient::take_turn_usage() {
  auto ferlin = usage_.take();
  auto standard = standard_usage_.take();
  return ferlin ? std::move(ferlin) : std::move(standard);
}

// For a session that was just created, and to be called before its first prompt: with a baseline
// of zero, the agent's accumulated totals can be taken as the first turn's own usage.
void AcpClient::notify_session_spawned(std::string_view session_id) {
  usage_.seed_zero_baseline(session_id);
  standard_usage_.seed_zero_baseline(session_id);
}

// Can be called at any time between requests; lines exchanged before it are not reported to the
// new observer.
void AcpClient::set_observer(std::optional<ObserverHandle> observer, std::optional<std::uint64_t> agent_index) {
  observer_ = std::move(observer);
  agent_index_ = agent_index;
  update_wire_tap();
}

void AcpClient::set_observer_context(ObserverContext context) {
  observer_context_ = std::move(context);
  update_wire_tap();
}

void AcpClient::update_wire_tap() {
  if (!observer_) {
    peer_.set_tap(nullptr);
    return;
  }
  // The tap holds copies of the observer, the index and the context, so it does not depend on
  // where the client lives and survives a move. For the same reason a change to one of these
  // members has no effect until this method runs again, which is why both setters call it.
  peer_.set_tap(
      [observer = *observer_, index = agent_index_, context = observer_context_](
          std::string_view kind, OrderedJson payload) { observer.emit(kind, index, context, std::move(payload)); });
}

// Reports an event under the same index and context as the wire traffic, but reads the members
// directly and does not go through the tap. Without an observer it does nothing.
void AcpClient::observe(std::string_view kind, OrderedJson payload) const {
  if (!observer_) return;
  observer_->emit(kind, agent_index_, observer_context_, std::move(payload));
}

}  // namespace vorn::acp
