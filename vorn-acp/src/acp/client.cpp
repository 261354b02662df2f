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

constexpr std::string_view kTarget = "vorn_acp::acp";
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
// Reads of 64 KiB after the agent's exit: more than a pipe holds of what the
// agent wrote before it went.
constexpr int kExitDrainFills = 16;

std::optional<StandardAdapterKind> style_for(std::string_view command) {
  const auto id = config::normalize_agent_command_identity(command);
  if (id == "codex" || id == "codex-acp") return StandardAdapterKind::Codex;
  if (id == "claudecode" || id == "claude-code" || id == "claude-code-acp" || id == "claude-agent-acp") {
    return StandardAdapterKind::Claude;
  }
  return std::nullopt;
}

bool has_env(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

AcpError from_process(const process::ProcessError& e) { return AcpError::io(e.message()); }

// A response to `id`: a non-negative integer "id" equal to it and no "method".
bool is_response_to(const OrderedJson& v, std::uint64_t id) {
  if (!v.is_object() || v.contains("method")) return false;
  const OrderedJson* got = member(v, "id");
  if (got == nullptr) return false;
  if (got->is_number_unsigned()) return got->get<std::uint64_t>() == id;
  if (got->is_number_integer()) {
    const auto n = got->get<std::int64_t>();
    return n >= 0 && static_cast<std::uint64_t>(n) == id;
  }
  return false;
}

vorn::Result<OrderedJson, AcpError> response_value(const OrderedJson& v) {
  if (const OrderedJson* err = member(v, "error")) return std::unexpected(agent_error_from_json(*err));
  const OrderedJson* result = member(v, "result");
  return result != nullptr ? *result : OrderedJson(nullptr);
}

void log_wire_out(std::string_view prefix, const Json& message) {
  if (!log::enabled(log::Level::debug, kWire)) return;
  log::debug(kWire, std::string(prefix) + json::dump(redact_for_log(message)));
}

}  // namespace

// ---- construction --------------------------------------------------------

vorn::Result<AcpClient, AcpError> AcpClient::spawn(asio::any_io_executor executor, std::string_view command,
                                                   const std::vector<std::string>& args, const EnvPairs& pairs,
                                                   bool codex_network, AcpClientOptions options) {
  process::SpawnOptions so;
  so.program = std::string(command);
  so.args = args;
  so.stdin_mode = process::Stdio::Pipe;
  so.stdout_mode = process::Stdio::Pipe;

  std::optional<std::string> merged;
  if (codex_network) {
    const bool has_pair =
        std::any_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first == "CODEX_CONFIG"; });
    std::optional<std::string> parent;
    if (has_pair) {
      if (const char* v = std::getenv("CODEX_CONFIG"); v != nullptr && platform::text::is_valid_utf8(v)) {
        parent = std::string(v);
      }
    }
    auto built = build_codex_config_env(pairs, parent, codex_network);
    if (!built) return std::unexpected(std::move(built.error()));
    merged = std::move(*built);
  }
  for (auto& [name, value] : config::default_agent_env(command)) {
    if (!has_env(name)) so.set_env.emplace_back(name, value);
  }
  for (const auto& [name, value] : pairs) {
    if (merged && name == "CODEX_CONFIG") continue;
    if (!has_env(name)) so.set_env.emplace_back(name, value);
  }
  if (merged) so.set_env.emplace_back("CODEX_CONFIG", *merged);

  auto child = process::Child::spawn(executor, so);
  if (!child) return std::unexpected(AcpError::io(child.error().message()));
  auto in = child->take_stdin();
  if (!in) return std::unexpected(AcpError::protocol("failed to open agent stdin"));
  auto out = child->take_stdout();
  if (!out) return std::unexpected(AcpError::protocol("failed to open agent stdout"));
  AcpClient c = from_pipes(std::move(*in), std::move(*out), style_for(command), std::move(options));
  c.child_.emplace(std::move(*child));
  return c;
}

AcpClient AcpClient::from_pipes(process::PipeWriter input, process::PipeReader output,
                                std::optional<StandardAdapterKind> style, AcpClientOptions options) {
  AcpClient c;
  c.options_ = std::move(options);
  c.stdin_ = std::make_unique<process::PipeWriter>(std::move(input));
  c.stdout_ = std::make_unique<process::LineReader>(std::move(output), c.options_.max_line);
  c.style_ = style;
  return c;
}

AcpClient::AcpClient(AcpClient&&) noexcept = default;
AcpClient& AcpClient::operator=(AcpClient&&) noexcept = default;
AcpClient::~AcpClient() = default;  // the Child kills and reaps the group

async::Clock& AcpClient::clock() const { return options_.clock != nullptr ? *options_.clock : async::steady_clock(); }

// ---- writing -------------------------------------------------------------

async::awaitable<vorn::Result<void, AcpError>> AcpClient::write_ndjson(const Json& message) {
  if (broken_) {
    co_return std::unexpected(
        AcpError::io("agent stdin is unusable: an earlier write stopped part-way through a message"));
  }
  const std::string text = json::dump(message);
  const std::string_view pieces[] = {text, "\n"};
  auto w = co_await stdin_->write_all(std::span<const std::string_view>(pieces), options_.timings.write_limit);
  if (!w) {
    if (stdin_->is_broken()) broken_ = true;
    if (w.error().kind == process::ProcessError::Kind::TimedOut) {
      co_return std::unexpected(AcpError::timeout(AcpError::Kind::WriteTimeout, options_.timings.write_limit));
    }
    co_return std::unexpected(from_process(w.error()));
  }
  if (observer_) observe("acp_write", OrderedJson(redact_for_log(message)));
  co_return vorn::Result<void, AcpError>{};
}

// ---- reading -------------------------------------------------------------

vorn::Result<bool, process::ProcessError> AcpClient::fill_now() {
  if (exit_drain_ && *exit_drain_ == 0) return false;
  auto filled = stdout_->try_fill();
  if (filled && *filled && exit_drain_) --*exit_drain_;
  return filled;
}

async::awaitable<void> AcpClient::agent_exit() {
  auto status = co_await child_->wait();
  if (!status) {
    // Cancelled: the read that watched has ended. Any other failure leaves
    // the end of the output to tell.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() == asio::cancellation_type::none) watch_exit_ = false;
    co_return;
  }
  if (!exit_drain_) {
    exit_drain_ = kExitDrainFills;
    log::debug(kTarget, "agent process exited (" + status->describe() + ")");
  }
}

async::awaitable<std::optional<vorn::Result<std::string, AcpError>>> AcpClient::next_line(
    std::optional<async::Clock::time_point> deadline) {
  using Out = std::optional<vorn::Result<std::string, AcpError>>;
  auto convert = [&](process::LineReader::Result r) -> Out {
    if (!r) {
      if (r.error().kind == process::ProcessError::Kind::LineTooLong) {
        return Out(std::unexpected(AcpError::protocol("agent stdout line exceeded 10MB limit")));
      }
      return Out(std::unexpected(from_process(r.error())));
    }
    if (!*r) return Out(std::unexpected(AcpError::agent_exited()));
    return Out(std::move(**r));
  };
  for (;;) {
    if (auto r = stdout_->try_take_line()) co_return convert(std::move(*r));
    if (deadline && clock().now() >= *deadline) co_return std::nullopt;
    auto now = fill_now();
    if (!now) co_return Out(std::unexpected(from_process(now.error())));
    if (*now) continue;
    if (exit_drain_) co_return Out(std::unexpected(AcpError::agent_exited()));
    // The end of the output, or the agent's own exit when a process it
    // started still holds the output open.
    auto sel = co_await async::select(stdout_->wait_readable(), async::deadline(clock(), deadline),
                                      async::when(child_.has_value() && watch_exit_, agent_exit()));
    if (sel.index() == 0) {
      auto filled = co_await stdout_->fill();
      if (!filled) co_return Out(std::unexpected(from_process(filled.error())));
    } else if (sel.index() == 1) {
      co_return std::nullopt;
    } else if (sel.index() == 3) {
      co_return Out(std::unexpected(AcpError::io("read cancelled")));
    }
  }
}

std::optional<OrderedJson> AcpClient::parse_line(std::string_view raw) {
  const auto line = platform::text::trim(raw);
  if (line.empty()) return std::nullopt;
  if (log::enabled(log::Level::debug, kWire)) log::debug(kWire, "← " + std::string(line));
  auto parsed = json::parse_ordered(line);
  if (!parsed) {
    if (observer_) {
      OrderedJson payload = OrderedJson::object();
      payload["error"] = parsed.error().message();
      payload["line"] = std::string(line);
      observe("acp_parse_error", std::move(payload));
    }
    log::warn(kWire, "failed to parse line as JSON: " + parsed.error().message() + " — skipping");
    return std::nullopt;
  }
  if (observer_) observe("acp_read", *parsed);
  return std::move(*parsed);
}

async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::read_until_response(std::uint64_t id) {
  const auto deadline = clock().now() + options_.timings.request_limit;
  for (;;) {
    auto line = co_await next_line(deadline);
    if (!line) {
      co_return std::unexpected(AcpError::timeout(AcpError::Kind::RequestTimeout, options_.timings.request_limit));
    }
    if (!*line) co_return std::unexpected(std::move(line->error()));
    if (!platform::text::is_valid_utf8(**line)) {
      co_return std::unexpected(AcpError::io("stream did not contain valid UTF-8"));
    }
    auto message = parse_line(**line);
    if (!message) continue;
    if (is_response_to(*message, id)) co_return response_value(*message);
    const OrderedJson* method = member(*message, "method");
    if (method == nullptr || !method->is_string()) continue;  // stray responses and the like
    auto handled = co_await handle_agent_method(*message, method->get_ref<const std::string&>());
    if (!handled) co_return std::unexpected(std::move(handled.error()));
  }
}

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
  if (const OrderedJson* id = member(message, "id")) {
    auto w = co_await write_ndjson(method_not_found_response(Json(*id), method));
    if (!w) co_return std::unexpected(std::move(w.error()));
  }
  log::debug(kWire, "ignoring unknown method: " + std::string(method));
  co_return false;
}

async::awaitable<vorn::Result<void, AcpError>> AcpClient::handle_permission_request(const OrderedJson& message) {
  const OrderedJson* id = member(message, "id");
  if (id == nullptr) co_return std::unexpected(AcpError::protocol("permission request missing id"));
  const Json request_id(*id);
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
  auto first_of_kind = [&](std::string_view kind) -> const OrderedJson* {
    for (const auto& o : *options) {
      const OrderedJson* k = member(o, "kind");
      if (k != nullptr && k->is_string() && k->get_ref<const std::string&>() == kind) return &o;
    }
    return nullptr;
  };
  std::string option_id;
  if (const OrderedJson* allow = first_of_kind("allow_once")) {
    const OrderedJson* oid = member(*allow, "optionId");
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
    option_id = json::text_or(*reject, "optionId", "reject");
  }
  auto w = co_await write_ndjson(permission_response_selected(request_id, option_id));
  if (!w) co_return std::unexpected(std::move(w.error()));
  permission_answered_ = true;
  pending_permission_id_.reset();
  co_return vorn::Result<void, AcpError>{};
}

// ---- requests ------------------------------------------------------------

async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::send_request(std::string_view method, Json params) {
  const std::uint64_t id = next_id_++;
  Json message = build_request(id, method, std::move(params));
  log_wire_out("→ ", message);
  auto w = co_await write_ndjson(message);
  if (!w) co_return std::unexpected(std::move(w.error()));
  co_return co_await read_until_response(id);
}

async::awaitable<vorn::Result<void, AcpError>> AcpClient::send_notification(std::string_view method, Json params) {
  Json message = build_notification(method, std::move(params));
  log_wire_out("→ (notification) ", message);
  co_return co_await write_ndjson(message);
}

async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::initialize() {
  auto result = co_await send_request("initialize", build_initialize_params());
  if (!result) co_return result;
  const OrderedJson* meta = member(*result, "_meta");
  const OrderedJson* steering = meta != nullptr ? member(*meta, "steering") : nullptr;
  const OrderedJson* supported = steering != nullptr ? member(*steering, "supported") : nullptr;
  steering_supported_ = supported != nullptr && supported->is_boolean() && supported->get<bool>();
  if (log::enabled(log::Level::debug, kInit)) log::debug(kInit, "initialize response: " + json::dump(*result));
  co_return result;
}

async::awaitable<void> AcpClient::shutdown() {
  if (!child_) co_return;
  auto done = co_await child_->shutdown(options_.timings.shutdown_wait);
  if (!done) {
    log::debug(kTarget, "child wait error after kill: " + done.error().message());
  } else if (!*done) {
    log::warn(kTarget, "child did not exit within " + format_duration(options_.timings.shutdown_wait) +
                           " after SIGKILL — abandoning");
  }
}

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
  SessionNewResponse r{id->get<std::string>(), std::move(*result)};
  log::info(kSession, "session created: " + r.session_id);
  co_return r;
}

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

void AcpClient::install_steer_rx(async::Receiver<SteerRequest> rx) {
  if (steer_rx_) {
    platform::invariant::fail(
        "install_steer_rx: previous turn's receiver was not consumed — stacking receivers would misroute "
        "steer requests across turns");
  }
  steer_rx_.emplace(std::move(rx));
}

async::awaitable<vorn::Result<StopReason, AcpError>> AcpClient::session_prompt_blocks_with_idle_timeout(
    std::string session_id, std::vector<Json> blocks, async::Clock::duration idle_timeout,
    async::Clock::duration max_turn_duration) {
  auto params = build_prompt_params(session_id, blocks, std::exchange(require_reply_, std::nullopt));
  const auto hard_deadline = clock().now() + max_turn_duration;
  current_hard_deadline_ = hard_deadline;
  usage_.begin_turn(session_id);
  standard_usage_.begin_turn(session_id);
  const std::uint64_t id = next_id_++;
  current_prompt_id_ = id;
  Json message = build_request(id, "session/prompt", std::move(params));
  log_wire_out("→ ", message);
  auto w = co_await write_ndjson(message);
  if (!w) {
    current_prompt_id_.reset();
    current_hard_deadline_.reset();
    co_return std::unexpected(std::move(w.error()));
  }
  auto result =
      co_await read_until_response_with_idle_timeout(id, session_id, idle_timeout, hard_deadline, max_turn_duration);
  if (!result) {
    const auto kind = result.error().kind;
    // A wait given up by its caller (a control signal won) leaves the
    // prompt in flight, as a time-out does: the cancellation path takes it.
    const bool abandoned = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    if (kind != AcpError::Kind::IdleTimeout && kind != AcpError::Kind::HardTimeout && !abandoned) {
      current_prompt_id_.reset();
      current_hard_deadline_.reset();
    }
    co_return std::unexpected(std::move(result.error()));
  }
  current_prompt_id_.reset();
  current_hard_deadline_.reset();
  co_return parse_prompt_response(session_id, *result);
}

vorn::Result<StopReason, AcpError> AcpClient::parse_prompt_response(std::string_view session_id,
                                                                    const OrderedJson& result) {
  const OrderedJson* stop = member(result, "stopReason");
  if (stop == nullptr || !stop->is_string()) {
    return std::unexpected(AcpError::protocol("session/prompt response missing stopReason"));
  }
  const auto reason = stop_reason_from_str(stop->get_ref<const std::string&>());
  if (!reason) return std::unexpected(AcpError::protocol("unknown stopReason: " + json::dump(*stop)));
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

// One turn's read loop: the turn, its hard deadline (renewed by a steer that
// landed) and the steer waiting for the agent's answer.
struct AcpClient::TurnRead {
  struct PendingSteer {
    std::uint64_t id;
    SteerTransport transport;
    async::OneShotSender<SteerAck> ack;
    std::string event_id;
  };
  std::string session_id;
  async::Clock::time_point hard_deadline;
  async::Clock::duration turn_cap;
  std::optional<PendingSteer> pending;
};

// The agent's answer to the pending steer, handed to whoever waits for it;
// a steer that landed renews the hard deadline by the turn cap.
void AcpClient::answer_steer(TurnRead& turn, const OrderedJson& message) {
  TurnRead::PendingSteer p = std::move(*turn.pending);
  turn.pending.reset();
  if (const OrderedJson* err = member(message, "error")) {
    std::int64_t code = -1;
    if (const OrderedJson* c = member(*err, "code")) code = signed_code(*c).value_or(-1);
    (void)p.ack.send(SteerAck::err(SteerError{SteerError::Kind::AgentError, code, json::dump(*err)}));
    return;
  }
  if (p.transport == SteerTransport::Acp) {
    const OrderedJson* result = member(message, "result");
    const OrderedJson* outcome = result != nullptr ? member(*result, "outcome") : nullptr;
    const bool is_text = outcome != nullptr && outcome->is_string();
    const std::string text = outcome == nullptr ? "<absent>"
                             : is_text          ? outcome->get<std::string>()
                                                : json::dump(*outcome);
    if (is_text && text == "startedNewTurn") {
      log::info(kTarget, "steer accepted as startedNewTurn: awaited turn had ended — hard deadline not renewed");
      if (!p.event_id.empty()) steered_event_ids_.push_back(p.event_id);
      (void)p.ack.send(SteerAck::success(turn.session_id));
      return;
    }
    if (!(is_text && text == "injected")) {
      log::warn(kTarget, "steer rejected: _session/steering returned unrecognized outcome " + text +
                             " — releasing withheld event for cancel+merge");
      (void)p.ack.send(SteerAck::err(SteerError{SteerError::Kind::OutcomeRejected, 0, text}));
      return;
    }
  }
  const auto renewed = clock().now() + turn.turn_cap;
  if (renewed > turn.hard_deadline) {
    turn.hard_deadline = renewed;
    current_hard_deadline_ = renewed;
    log::info(kTarget, "steer success: renewed hard deadline (" + format_duration(turn.turn_cap) + " from now)");
  }
  if (!p.event_id.empty()) steered_event_ids_.push_back(p.event_id);
  (void)p.ack.send(SteerAck::success(turn.session_id));
}

// Sends a steer over the transport the agent speaks; it is pending until
// the agent answers it.
async::awaitable<void> AcpClient::take_steer(TurnRead& turn, SteerRequest req) {
  Json params;
  SteerTransport transport;
  std::string method;
  if (active_run_id_) {
    transport = SteerTransport::Ferlin;
    method = "_ferlin/unstable/session/steer";
    params = build_ferlin_steer_params(turn.session_id, *active_run_id_, req.content);
  } else if (steering_supported_) {
    transport = SteerTransport::Acp;
    method = "_session/steering";
    params = build_acp_steer_params(turn.session_id, req.content);
  } else {
    log::warn(kTarget,
              "steer: no active_run_id and agent did not advertise _session/steering — falling back to cancel+merge");
    (void)req.ack.send(SteerAck::err(SteerError{SteerError::Kind::ExpectedRunIdMissing, 0, {}}));
    co_return;
  }
  const std::uint64_t id = next_id_++;
  Json message = build_request(id, method, std::move(params));
  log_wire_out("→ ", message);
  auto w = co_await write_ndjson(message);
  if (!w) {
    log::warn(kTarget, "steer write failed (" + method + "): " + w.error().message() + " — releasing withheld event");
    (void)req.ack.send(SteerAck::err(SteerError{SteerError::Kind::Transport, 0, w.error().message()}));
    co_return;
  }
  turn.pending = TurnRead::PendingSteer{id, transport, std::move(req.ack), std::move(req.event_id)};
}

async::awaitable<vorn::Result<OrderedJson, AcpError>> AcpClient::read_until_response_with_idle_timeout(
    std::uint64_t request_id, std::string session_id, async::Clock::duration idle_timeout,
    async::Clock::time_point hard_deadline, async::Clock::duration turn_cap) {
  using Result = vorn::Result<OrderedJson, AcpError>;
  auto steer_rx = std::exchange(steer_rx_, std::nullopt);
  bool steer_open = steer_rx.has_value();
  TurnRead turn{std::move(session_id), hard_deadline, turn_cap, std::nullopt};
  auto last_activity = clock().now();
  auto idle_deadline = last_activity + idle_timeout;

  // Ends the loop: a pending steer learns that the turn is over when the
  // turn ended by its response, a time-out, the end of the stream or a read
  // failure; on the other exits its sender is dropped unanswered.
  auto finish = [&](Result r, bool neutral) -> Result {
    if (turn.pending && neutral) (void)turn.pending->ack.send(SteerAck::prompt_completed_neutral());
    turn.pending.reset();
    return r;
  };

  for (;;) {
    // A passed deadline ends the turn even with output waiting; the hard
    // deadline wins a tie.
    const auto now = clock().now();
    const bool hard_first = turn.hard_deadline <= idle_deadline;
    const auto deadline = hard_first ? turn.hard_deadline : idle_deadline;
    if (now >= deadline) {
      if (hard_first) {
        const auto silence = now - last_activity;
        log::warn(kTarget, "hard turn timeout exceeded (silence " + format_duration(silence) + ")");
        co_return finish(std::unexpected(AcpError::timeout(AcpError::Kind::HardTimeout, silence)), true);
      }
      log::warn(kTarget, "idle timeout (" + format_duration(idle_timeout) + ") — no agent activity");
      co_return finish(std::unexpected(AcpError::timeout(AcpError::Kind::IdleTimeout, idle_timeout)), true);
    }

    // Sources in a fixed order: agent output (buffered, then what the pipe
    // holds now), then steering, then the deadline.
    std::optional<process::LineReader::Result> got = stdout_->try_take_line();
    if (!got) {
      auto now_there = fill_now();
      if (!now_there) co_return finish(std::unexpected(from_process(now_there.error())), true);
      if (*now_there) continue;
      if (exit_drain_) co_return finish(std::unexpected(AcpError::agent_exited()), true);
      auto sel = co_await async::select(
          stdout_->wait_readable(),
          async::when(steer_open && !turn.pending && steer_rx.has_value(), async::recv(steer_rx)),
          async::deadline(clock(), deadline), async::when(child_.has_value() && watch_exit_, agent_exit()));
      if (sel.index() == 0) {
        auto filled = co_await stdout_->fill();
        if (!filled) co_return finish(std::unexpected(from_process(filled.error())), true);
        continue;
      }
      if (sel.index() == 1) {
        auto req = std::move(std::get<1>(sel));
        if (!req) {
          steer_open = false;  // the queue closed: no more steering this turn
          continue;
        }
        co_await take_steer(turn, std::move(*req));
        continue;
      }
      if (sel.index() == 2 || sel.index() == 3) continue;  // the deadline, or the agent's exit: handled above
      co_return finish(std::unexpected(AcpError::io("turn aborted")), false);
    }

    auto& r = *got;
    if (!r) {
      if (r.error().kind == process::ProcessError::Kind::LineTooLong) {
        co_return finish(std::unexpected(AcpError::protocol("agent stdout line exceeded 10MB limit")), true);
      }
      co_return finish(std::unexpected(from_process(r.error())), true);
    }
    if (!*r) co_return finish(std::unexpected(AcpError::agent_exited()), true);
    if (!platform::text::is_valid_utf8(**r)) {
      co_return finish(std::unexpected(AcpError::io("stream did not contain valid UTF-8")), true);
    }
    auto message = parse_line(**r);
    if (!message) continue;  // blank or unparsable lines are no activity
    last_activity = clock().now();
    idle_deadline = last_activity + idle_timeout;

    const OrderedJson* method = member(*message, "method");
    if (message->is_object() && method == nullptr && message->contains("id")) {
      if (turn.pending) {
        const OrderedJson* id = member(*message, "id");
        if (is_response_to(*message, turn.pending->id) && id != nullptr) {
          answer_steer(turn, *message);
          continue;
        }
      }
      if (is_response_to(*message, request_id)) co_return finish(response_value(*message), true);
      continue;
    }
    if (method == nullptr || !method->is_string()) continue;
    auto handled = co_await handle_agent_method(*message, method->get_ref<const std::string&>());
    if (!handled) co_return finish(std::unexpected(std::move(handled.error())), false);
    if (*handled) {
      last_activity = clock().now();
      idle_deadline = last_activity + idle_timeout;
      log::debug(kTarget, "idle clock reset: tool call started");
    }
  }
}

async::awaitable<vorn::Result<StopReason, AcpError>> AcpClient::cancel_with_cleanup(std::string session_id) {
  const auto hard = std::exchange(current_hard_deadline_, std::nullopt);
  const auto grace = clock().now() + options_.timings.cancel_grace;
  async::Clock::time_point cleanup = grace;
  if (!hard) {
    log::warn(kTarget, "cancel_with_cleanup called without current_hard_deadline — using 30s fallback");
  } else if (grace < *hard) {
    cleanup = *hard;
  } else {
    log::debug(kTarget, "original hard deadline expired or near-expired — using 30s cleanup grace");
  }
  co_return co_await cancel_with_cleanup_until(std::move(session_id), cleanup);
}

async::awaitable<vorn::Result<StopReason, AcpError>> AcpClient::cancel_with_cleanup_until(
    std::string session_id, async::Clock::time_point cleanup_deadline) {
  const auto prompt_id = std::exchange(current_prompt_id_, std::nullopt);
  if (!prompt_id) co_return std::unexpected(AcpError::protocol("cancel_with_cleanup called with no in-flight prompt"));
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
  const auto cap = cleanup_deadline > now ? cleanup_deadline - now : async::Clock::duration::zero();
  auto result = co_await read_until_response_with_idle_timeout(*prompt_id, session_id, options_.timings.cancel_idle,
                                                               cleanup_deadline, cap);
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return parse_prompt_response(session_id, *result);
}

// ---- session updates -----------------------------------------------------

bool AcpClient::handle_session_update(const OrderedJson& message) {
  const OrderedJson* params = member(message, "params");
  const OrderedJson* update = params != nullptr ? member(*params, "update") : nullptr;
  static const OrderedJson kEmpty = OrderedJson::object();
  const OrderedJson& u = update != nullptr ? *update : kEmpty;
  const std::string kind = json::text_or(u, "sessionUpdate", "unknown");

  auto chunk_text = [&]() -> std::optional<std::string> {
    const OrderedJson* content = member(u, "content");
    const OrderedJson* text = content != nullptr ? member(*content, "text") : nullptr;
    if (text == nullptr || !text->is_string()) return std::nullopt;
    return text->get<std::string>();
  };

  if (kind == "agent_message_chunk") {
    if (auto t = chunk_text()) log::info(kStream, *t);
    return false;
  }
  if (kind == "agent_thought_chunk") {
    if (auto t = chunk_text()) log::debug(kThought, *t);
    return false;
  }
  if (kind == "tool_call") {
    log::info(kTool,
              "tool_call: " + json::text_or(u, "title", "unknown") + " (" + json::text_or(u, "kind", "unknown") + ")");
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
    if (run != nullptr && run->is_string()) {
      active_run_id_ = run->get<std::string>();
      log::debug(kUpdate, "session_info_update: activeRunId=" + *active_run_id_);
    } else if (run != nullptr && run->is_null()) {
      active_run_id_.reset();
      log::debug(kUpdate, "session_info_update: activeRunId cleared");
    }
    return false;
  }
  if (kind == "usage_update") {
    if (style_ != StandardAdapterKind::Claude || params == nullptr) return false;
    const OrderedJson* session = member(*params, "sessionId");
    const OrderedJson* cost = member(u, "cost");
    const OrderedJson* amount = cost != nullptr ? member(*cost, "amount") : nullptr;
    if (session != nullptr && session->is_string() && amount != nullptr && amount->is_number()) {
      standard_usage_.record_cost(session->get_ref<const std::string&>(), amount->get<double>());
    }
    return false;
  }
  if (kind == "keepalive") return false;
  log::debug(kUpdate, "session/update: " + kind);
  return false;
}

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
  auto count = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("none"); };
  log::debug(kUsage, "ferlin usage update",
             {{"session_id", n->session_id},
              {"input", count(p.accumulated_input_tokens)},
              {"output", count(p.accumulated_output_tokens)},
              {"cached", count(p.accumulated_cached_input_tokens)}});
  usage_.record(n->session_id, p);
}

std::optional<TurnUsage> AcpClient::take_turn_usage() {
  auto ferlin = usage_.take();
  auto standard = standard_usage_.take();
  return ferlin ? std::move(ferlin) : std::move(standard);
}

void AcpClient::notify_session_spawned(std::string_view session_id) {
  usage_.seed_zero_baseline(session_id);
  standard_usage_.seed_zero_baseline(session_id);
}

void AcpClient::set_observer(std::optional<ObserverHandle> observer, std::optional<std::uint64_t> agent_index) {
  observer_ = std::move(observer);
  agent_index_ = agent_index;
}

void AcpClient::observe(std::string_view kind, OrderedJson payload) const {
  if (!observer_) return;
  observer_->emit(kind, agent_index_, observer_context_, std::move(payload));
}

}  // namespace vorn::acp
