/*
 * Composes a system prompt from optional sections, opens an agent session with it, then brings
 * that session to the wanted model, effort level and permission mode. Control runs straight
 * through create_session_and_apply_model, and the order matters: the answer to session/new
 * supplies the catalog, a successful model switch supplies a newer answer, and the effort step
 * reads the newer of the two. The owned agent carries state from one session to the next: cached
 * capabilities, what is known of the ferlin extension, and pending switch reports. Timeouts and
 * channel errors end the creation, while a refused setting is logged and the agent's default
 * stays.
 */
#include "vorn-acp/src/pool/session.hpp"

#include <utility>

#include "platform/async/timeout.hpp"
#include "platform/json/lenient.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/duration.hpp"
#include "vorn-acp/src/config/identity.hpp"

namespace vorn::acp {

namespace async = platform::async;
namespace log = platform::log;
namespace text = platform::text;
using platform::json::member;

namespace {

constexpr std::string_view kSession = "pool::session";
constexpr std::string_view kModel = "pool::model";
constexpr std::string_view kEffort = "pool::effort";
constexpr std::string_view kPermission = "pool::permission";
constexpr std::string_view kSessionClaudeAdapter = "@agentclientprotocol/claude-agent-acp";
constexpr std::string_view kFerlinPromptMethod = "_ferlin/unstable/session/system-prompt/set";
constexpr std::int64_t kMethodNotFound = -32601;

// Puts the tags on lines of their own, so tag "system" and body "S" give "<system>\nS\n</system>".
// The body goes in unchanged; callers that want it trimmed do so first.
std::string frame(std::string_view tag, std::string_view body) {
  std::string out;
  out.reserve(body.size() + 2 * tag.size() + 6);
  out += '<';
  out += tag;
  out += ">\n";
  out += body;
  out += "\n</";
  out += tag;
  out += '>';
  return out;
}

std::optional<std::string> append_section(std::optional<std::string> prompt, std::string section) {
  // The first section becomes the whole prompt, so the result does not start with a blank line.
  if (!prompt) return section;
  *prompt += "\n\n";
  *prompt += section;
  return prompt;
}

// An absent body and a blank one have the same effect: the prompt comes back unchanged and no
// empty frame is added.
std::optional<std::string> with_trimmed(std::optional<std::string> prompt, const std::optional<std::string>& body,
                                        std::string_view tag) {
  if (!body) return prompt;
  const auto trimmed = text::trim(*body);
  if (trimmed.empty()) return prompt;
  return append_section(std::move(prompt), frame(tag, trimmed));
}

// Returns a copy that the caller may change or move away. An absent key becomes a JSON null, so
// the key still appears in the payload.
OrderedJson member_or_null(const OrderedJson& object, std::string_view key) {
  const OrderedJson* m = member(object, key);
  return m == nullptr ? OrderedJson() : *m;
}

// The agent's channel is broken after these; anything else only skips the
// setting.
bool is_fatal(const AcpError& e) {
  switch (e.kind) {
    case AcpError::Kind::Io:
    case AcpError::Kind::AgentExited:
    case AcpError::Kind::RequestTimeout:
    case AcpError::Kind::WriteTimeout:
    case AcpError::Kind::Protocol:
      return true;
    // Kind::Agent lands here: the agent answered, but with an error, so the channel still works
    // and the session can go on without the setting.
    default:
      return false;
  }
}

// Carries the same RequestTimeout kind that is_fatal counts as a broken channel, so callers
// further up see one kind of error for both.
AcpError setting_timeout() { return AcpError::timeout(AcpError::Kind::RequestTimeout, kSessionSettingLimit); }

std::string limit_text() { return platform::time::format_duration(kSessionSettingLimit); }

using Answer = vorn::Result<OrderedJson, AcpError>;

// The request under the 5-second limit; nullopt when the limit passed.
async::awaitable<std::optional<Answer>> bounded(const SessionSettings& settings, async::awaitable<Answer> request) {
  // The result has two layers: the optional tells whether an answer came in time, and the Result
  // inside tells whether the agent accepted. Callers must test r before *r.
  auto r = co_await async::with_timeout(*settings.clock, std::move(request), kSessionSettingLimit);
  if (!r) co_return std::nullopt;
  co_return std::move(*r);
}

void emit_switch_report(const OwnedAgent& agent, std::string_view status, std::string_view model_id,
                        const std::optional<std::string>& request_id) {
  const auto& observer = agent.client.observer();
  // Without an observer nobody receives the report, so the payload is not built.
  if (!observer) return;
  OrderedJson payload = OrderedJson::object();
  payload["type"] = "switch_model";
  payload["status"] = status;
  payload["modelId"] = model_id;
  // A switch without a request ID is reported with an explicit null rather than without the key.
  payload["requestId"] = request_id ? OrderedJson(*request_id) : OrderedJson();
  observer->emit("control_result", std::nullopt, agent.client.observer_context(), std::move(payload));
}

Json ferlin_prompt_params(const std::string& session_id, const std::string& prompt) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["mode"] = "set";
  params["key"] = "vorn";
  params["text"] = prompt;
  return params;
}

Json set_model_params(const std::string& session_id, const std::string& model) {
  Json params = Json::object();
  params["sessionId"] = session_id;
  params["modelId"] = model;
  return params;
}

// Reads all three parts from one answer, so the cached options, thought-level ID and model state
// describe the same moment.
AgentModelCapabilities capabilities_from(const OrderedJson& answer) {
  return AgentModelCapabilities{extract_model_config_options(answer), extract_thought_level_config_id(answer),
                                extract_model_state(answer)};
}

}  // namespace

// ---- the system prompt -----------------------------------------------------

std::string workspace_section(std::string_view working_directory) {
  return frame("workspace", "Current working directory: " + std::string(working_directory));
}

// Starts the prompt in its fixed order: base, workspace, system. The workspace section depends on
// the base prompt; with only a system prompt the working directory is left out, and with neither
// the result is nullopt.
std::optional<std::string> framed_system_prompt(std::string_view working_directory,
                                                const std::optional<std::string>& base_prompt,
                                                const std::optional<std::string>& system_prompt) {
  std::optional<std::string> prompt;
  if (base_prompt) {
    // Only the end is trimmed, which keeps leading indentation: "Base  \n" is framed as "Base".
    prompt = frame("base", text::trim_end(*base_prompt));
    prompt = append_section(std::move(prompt), workspace_section(working_directory));
  }
  // The system prompt is framed as given, without the trimming that the team and huddle texts get.
  if (system_prompt) prompt = append_section(std::move(prompt), frame("system", *system_prompt));
  return prompt;
}

std::optional<std::string> with_team(std::optional<std::string> prompt, const std::optional<std::string>& team) {
  return with_trimmed(std::move(prompt), team, "team-instructions");
}

std::optional<std::string> with_core(std::optional<std::string> prompt, const std::optional<std::string>& core) {
  if (!core) return prompt;
  // The text may already carry a heading or a frame, so it goes through normalize_semantic_section
  // instead of frame, which would wrap it a second time.
  return append_section(std::move(prompt),
                        normalize_semantic_section(section::kCoreMemory, kCoreMemoryLegacyHeading, *core));
}

std::optional<std::string> with_huddle_instructions(std::optional<std::string> prompt,
                                                    const std::optional<std::string>& huddle) {
  return with_trimmed(std::move(prompt), huddle, "huddle-instructions");
}

std::optional<std::string> with_canvas(std::optional<std::string> prompt, const std::optional<std::string>& canvas) {
  if (!canvas) return prompt;
  return append_section(std::move(prompt),
                        normalize_semantic_section(section::kChannelCanvas, kChannelCanvasLegacyHeading, *canvas));
}

SystemPromptPlacement system_prompt_placement(const OwnedAgent& agent, bool have_prompt) {
  if (!have_prompt) return SystemPromptPlacement::None;
  // The adapter's name is tested before the generation, so this adapter gets Append even at
  // generation 1.
  if (agent.agent_name == kSessionClaudeAdapter) return SystemPromptPlacement::Append;
  // ferlin gets nothing in session/new, even at generation 2, because
  // create_session_and_apply_model sends it the prompt in a separate request afterwards.
  if (agent.agent_name == "ferlin") return SystemPromptPlacement::None;
  return agent.protocol_generation >= 2 ? SystemPromptPlacement::Direct : SystemPromptPlacement::None;
}

// Picks at most one variable for the session and adds it to each server. A stream channel is named
// by its ID; another channel type, or an unknown one, falls back to the trimmed session title.
// Without a channel, or with a blank title in the fallback, the copy equals the input.
std::vector<McpServer> mcp_servers_with_git_origin(const std::vector<McpServer>& servers,
                                                   const std::optional<Uuid>& channel,
                                                   const std::optional<std::string>& channel_type,
                                                   const std::optional<std::string>& session_title) {
  std::vector<McpServer> out = servers;
  if (!channel) return out;
  std::optional<EnvVar> origin;
  // An absent channel type compares unequal to "stream" and so takes the title branch.
  if (channel_type == "stream") {
    origin = EnvVar{"VORN_GIT_ORIGIN_CHANNEL_ID", channel->to_string()};
  } else if (session_title) {
    if (const auto name = text::trim(*session_title); !name.empty()) {
      origin = EnvVar{"VORN_GIT_ORIGIN_AGENT_NAME", std::string(name)};
    }
  }
  if (origin) {
    for (auto& server : out) server.env.push_back(*origin);
  }
  return out;
}

// A missing or oddly shaped part of the answer counts as "not supported", so the caller then sends
// no mode at all.
bool agent_supports_mode(const OrderedJson& session_new_result, std::string_view mode) {
  const OrderedJson* modes = member(session_new_result, "modes");
  if (modes == nullptr) return false;
  const OrderedJson* available = member(*modes, "availableModes");
  if (available == nullptr || !available->is_array()) return false;
  for (const auto& m : *available) {
    const OrderedJson* id = member(m, "id");
    // The type test must come before get_ref, which requires the stored value to be a string.
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == mode) return true;
  }
  return false;
}

// Changes the first option whose ID matches and stops there. Options that are not an array, such
// as the null from member_or_null, and an unknown ID are left as they are.
void patch_config_option_current_value(OrderedJson& options, std::string_view config_id, std::string_view value) {
  if (!options.is_array()) return;
  for (auto& option : options) {
    const OrderedJson* id = member(option, "configId");
    // An option may name itself by "configId" or by "id"; "id" counts only when "configId" is
    // absent.
    if (id == nullptr) id = member(option, "id");
    if (id != nullptr && id->is_string() && id->get_ref<const std::string&>() == config_id) {
      option["currentValue"] = std::string(value);
      return;
    }
  }
}

std::string prepend_standing_for_legacy(unsigned delivery_mode, const StandingContext& standing, std::string text) {
  if (delivery_mode >= 2) return text;
  const auto sections = standing.sections();
  if (sections.empty()) return text;
  std::string out;
  // Each section brings its own blank line, so the text follows the last one directly: section "A"
  // and text "hi" give "A\n\nhi".
  for (const auto& s : sections) {
    out += s;
    out += "\n\n";
  }
  out += text;
  return out;
}

std::optional<std::string_view> permission_mode_value(config::PermissionMode mode) {
  if (mode == config::PermissionMode::Default) return std::nullopt;
  return config::text_form(mode);
}

// ---- creating the session --------------------------------------------------

namespace {

// What applying the desired model left: the switch's answer, when it was
// applied, and whether the model is an override.
struct ModelStep {
  // Empty when no model was wanted, when the catalog lacks it, or when the agent refused it. Later
  // steps then fall back to the session/new answer.
  std::optional<OrderedJson> switch_answer;
  // Tells only that the wanted model is an override, not that it took effect; the caller combines
  // it with switch_answer for that.
  bool overridden = false;
};

// The model: the owner's choice for this channel, else the agent's.
async::awaitable<vorn::Result<ModelStep, AcpError>> apply_desired_model(OwnedAgent& agent,
                                                                        const SessionSettings& settings,
                                                                        const std::string& session_id,
                                                                        const OrderedJson& answer) {
  ModelStep step{std::nullopt, agent.model_overridden};
  if (const auto model = agent.desired_model()) {
    // Taking the flag and clearing it in one step means a pending switch is announced by one
    // creation at most, however the request below ends.
    bool report_pending = std::exchange(agent.switch_report_pending, false);
    std::optional<std::string> request_id = agent.switch_request_id;
    // A choice made for the channel replaces the agent's own flag and request ID, so the report
    // answers the request that asked for this model.
    if (agent.channel_model) {
      step.overridden = true;
      report_pending = std::exchange(agent.channel_model->report_pending, false);
      request_id = agent.channel_model->request_id;
    }
    const auto method = resolve_model_switch_method(answer, *model);
    if (!method) {
      log::warn(kModel,
                "desired model " + *model + " not found in agent's available models — proceeding with agent default");
      // Sent even when no report was pending: an unsupported or refused model is reported each
      // time, while success is reported only when someone waits for it.
      emit_switch_report(agent, "unsupported_model", *model, request_id);
    } else {
      const std::string label = method->display();
      // The two branches build the request differently but share one time limit and one error path
      // below, so it is held here until then.
      std::optional<async::awaitable<Answer>> request;
      if (method->kind == ModelSwitchMethod::Kind::SetModel) {
        request.emplace(agent.client.send_request("session/set_model", set_model_params(session_id, *model)));
      } else {
        request.emplace(agent.client.session_set_config_option(session_id, method->config_id, *model));
      }
      auto r = co_await bounded(settings, std::move(*request));
      if (!r) {
        log::error(kModel, "model set via " + label + " timed out (" + limit_text() + ") — treating as fatal");
        // Ends the creation without a control_result frame; the caller learns of the timeout from
        // the returned error.
        co_return std::unexpected(setting_timeout());
      }
      if (*r) {
        log::info(kModel, "applied model " + *model + " via " + label + " on session " + session_id);
        const OrderedJson* options = member(**r, "configOptions");
        // The switch may change what the agent offers, so the cached catalog must not outlive it.
        // An answer with options replaces the catalog; one without, such as {}, clears it, and the
        // next creation fills it again from its own session/new answer.
        if (options != nullptr && !options->is_null()) {
          agent.capabilities = capabilities_from(**r);
        } else {
          agent.capabilities.reset();
        }
        if (report_pending) emit_switch_report(agent, "switched", *model, request_id);
        // Moved out last, because the option lookup and capabilities_from above still read the
        // answer.
        step.switch_answer = std::move(**r);
      } else if (is_fatal(r->error())) {
        log::error(kModel, "fatal error setting model " + *model + " via " + label + ": " + r->error().message());
        co_return std::unexpected(std::move(r->error()));
      } else {
        log::warn(kModel, "failed to set model " + *model + " via " + label + ": " + r->error().message() +
                              " — proceeding with agent default");
        emit_switch_report(agent, "failure", *model, request_id);
      }
    }
  }

  co_return step;
}

// The startup effort, through the thought-level option that `options_source`
// advertises; the option and value applied.
async::awaitable<vorn::Result<std::optional<std::pair<std::string, std::string>>, AcpError>> apply_startup_effort(
    OwnedAgent& agent, const SessionSettings& settings, const std::string& session_id,
    const OrderedJson& options_source) {
  std::optional<std::pair<std::string, std::string>> applied_effort;
  if (agent.effort_level) {
    const std::string& effort = *agent.effort_level;
    // Looks only in the source the caller chose. If that advertises no thought-level option, the
    // effort is skipped with a log line and the creation continues.
    const auto config_id = extract_thought_level_config_id(options_source);
    if (!config_id) {
      log::info(kEffort, "startup effort " + effort +
                             " configured but model advertises no thought_level option — leaving agent default");
    } else {
      auto r = co_await bounded(settings, agent.client.session_set_config_option(session_id, *config_id, effort));
      if (!r) {
        log::error(kEffort, "startup effort " + effort + " via configId=" + *config_id + " timed out (" + limit_text() +
                                ") — treating as fatal");
        co_return std::unexpected(setting_timeout());
      }
      if (*r) {
        log::info(kEffort,
                  "applied startup effort " + effort + " via configId=" + *config_id + " on session " + session_id);
        // Recorded only once the agent has accepted, because the caller writes this pair into the
        // options it shows to the observer.
        applied_effort.emplace(*config_id, effort);
      } else if (is_fatal(r->error())) {
        log::error(kEffort, "fatal error applying startup effort " + effort + " via configId=" + *config_id + ": " +
                                r->error().message());
        co_return std::unexpected(std::move(r->error()));
      } else {
        log::warn(kEffort, "adapter rejected startup effort " + effort + " via configId=" + *config_id + ": " +
                               r->error().message() + " — proceeding with agent default");
      }
    }
  }

  co_return applied_effort;
}

}  // namespace

// Returns the new session's ID, or the first error that ends the creation. The agent and settings
// are held by reference across every co_await, so both must outlive the coroutine; the inputs are
// taken by value and live in its frame.
async::awaitable<vorn::Result<std::string, AcpError>> create_session_and_apply_model(OwnedAgent& agent,
                                                                                     const SessionSettings& settings,
                                                                                     NewSessionInputs inputs) {
  auto prompt = framed_system_prompt(settings.working_directory, settings.base_prompt, settings.system_prompt);
  // These calls fix the order of the remaining sections: team, core memory, huddle, canvas. Each
  // one leaves the prompt alone when its text is absent.
  prompt = with_team(std::move(prompt), settings.team_instructions);
  prompt = with_core(std::move(prompt), inputs.core_section);
  prompt = with_huddle_instructions(std::move(prompt), inputs.huddle_instructions);
  prompt = with_canvas(std::move(prompt), inputs.canvas_section);

  std::optional<std::string> title;
  if (settings.session_title) {
    // The channel name is added here: "Helper" in channel "general" becomes "Helper · #general".
    title = config::compose_session_title(*settings.session_title, inputs.channel_name);
  }
  // Takes the plain session title rather than the composed one, so the git-origin name stays the
  // same across channels.
  const auto servers =
      mcp_servers_with_git_origin(settings.mcp_servers, inputs.channel, inputs.channel_type, settings.session_title);
  const auto placement = system_prompt_placement(agent, prompt.has_value());
  std::optional<std::string> sent_prompt;
  // Copied rather than moved, because the ferlin branch below still needs the prompt.
  if (placement != SystemPromptPlacement::None) sent_prompt = prompt;
  auto created = co_await agent.client.session_new_full(settings.working_directory, servers, std::move(sent_prompt),
                                                        placement, title);
  if (!created) co_return std::unexpected(std::move(created.error()));
  const std::string session_id = created->session_id;
  // Refers into created, which stays alive in the coroutine frame until the end.
  const OrderedJson& answer = created->result;

  // The extension flag has three states. Unset compares unequal to false, so an agent not yet
  // asked is tried, as is one known to support it; only a recorded false skips the request.
  if (agent.agent_name == "ferlin" && prompt && agent.ferlin_prompt_extension != false) {
    auto set = co_await agent.client.send_request(kFerlinPromptMethod, ferlin_prompt_params(session_id, *prompt));
    if (set) {
      agent.ferlin_prompt_extension = true;
    } else if (set.error().kind == AcpError::Kind::Agent && set.error().code == kMethodNotFound) {
      // Remembered on the agent, so later sessions skip the request. Any other error ends the
      // creation, even of a kind that is_fatal would let pass.
      agent.ferlin_prompt_extension = false;
      log::warn(kSession, "Ferlin does not support its system-prompt extension; using user-message framing");
    } else {
      co_return std::unexpected(std::move(set.error()));
    }
  }

  // Fills only an empty cache and must run before the model step, which may replace or clear the
  // catalog.
  if (!agent.capabilities) agent.capabilities = capabilities_from(answer);

  auto model_step = co_await apply_desired_model(agent, settings, session_id, answer);
  if (!model_step) co_return std::unexpected(std::move(model_step.error()));
  const std::optional<OrderedJson>& switch_answer = model_step->switch_answer;
  const bool overridden = model_step->overridden;

  // After a switch the new model's options count, so the switch's answer wins over the older
  // session/new answer.
  auto effort_step =
      co_await apply_startup_effort(agent, settings, session_id, switch_answer ? *switch_answer : answer);
  if (!effort_step) co_return std::unexpected(std::move(effort_step.error()));
  const auto& applied_effort = *effort_step;

  if (agent.client.observer()) {
    const OrderedJson& source = switch_answer ? *switch_answer : answer;
    OrderedJson options = member_or_null(source, "configOptions");
    // The source answer predates the effort request, so its options still show the old value, for
    // example "low" after "high" was applied.
    if (applied_effort) patch_config_option_current_value(options, applied_effort->first, applied_effort->second);
    OrderedJson payload = OrderedJson::object();
    payload["configOptions"] = std::move(options);
    // True only when an override was wanted and the agent accepted it.
    payload["modelOverridden"] = overridden && switch_answer.has_value();
    payload["models"] = member_or_null(source, "models");
    payload["modes"] = member_or_null(source, "modes");
    payload["relayUrl"] = settings.relay_url;
    agent.client.observe("session_config_captured", std::move(payload));
  }

  // Modes are looked up in the session/new answer, since a switch's answer may list none. The
  // default mode yields nullopt and sends nothing.
  if (const auto mode = permission_mode_value(settings.permission_mode); mode && agent_supports_mode(answer, *mode)) {
    const std::string value(*mode);
    auto r = co_await bounded(settings, agent.client.session_set_config_option(session_id, "mode", value));
    if (!r) {
      log::error(kPermission, "permission mode set timed out (" + limit_text() + ") — treating as fatal");
      co_return std::unexpected(setting_timeout());
    }
    if (*r) {
      log::info(kPermission, "applied permission mode " + value + " on session " + session_id);
    } else if (is_fatal(r->error())) {
      log::error(kPermission, "fatal error setting permission mode " + value + ": " + r->error().message());
      co_return std::unexpected(std::move(r->error()));
    } else {
      // A refusal costs only the mode; the session is still returned as created.
      log::warn(kPermission, "failed to set permission mode " + value + ": " + r->error().message() +
                                 " — falling back to per-tool auto-approval");
    }
  }
  co_return session_id;
}

}  // namespace vorn::acp
