/*
 * Runs one short conversation with an agent and turns the result into an exit status plus the text
 * for stdout and stderr. Control goes from run_utility_command, which parses and blocks, into one
 * of three coroutines, which spawn the client, wait for its answers under a limit, render them and
 * shut the client down. Nothing is printed inside the coroutines: each path returns a
 * UtilityOutcome, and the entry function writes it at the end. The wait results have two layers,
 * an empty optional for a time-out and an error inside it for a failed request.
 */
#include "vorn-acp/src/harness/utility.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/async/select.hpp"
#include "platform/json/json.hpp"
#include "platform/json/lenient.hpp"
#include "platform/result/result.hpp"
#include "platform/time/duration.hpp"
#include "vorn-acp/src/acp/client.hpp"
#include "vorn-acp/src/config/identity.hpp"
#include "vorn-acp/src/harness/cwd.hpp"
#include "vorn-acp/src/harness/harness.hpp"

namespace vorn::acp::harness {

namespace async = platform::async;
namespace json = platform::json;
using json::OrderedJson;

namespace {

std::string limit_text(std::chrono::milliseconds limit) { return platform::time::format_duration(limit); }

// The client is handed the raw pointer, null included, while the waits here need a real clock, so
// null is replaced by the steady one.
async::Clock& clock_of(const UtilityLimits& limits) {
  return limits.clock != nullptr ? *limits.clock : async::steady_clock();
}

// Both parameters are references and the coroutine reads them when it runs, so the caller must
// keep them alive until the await is over; the callers here await it at once from their own
// frames.
async::awaitable<vorn::Result<AcpClient, AcpError>> spawn_auth_client(const config::AuthAgentArgs& args,
                                                                      const UtilityLimits& limits) {
  auto normalized = config::normalize_agent_args(args.agent_command, args.agent_args);
  AcpClientOptions options;
  options.clock = limits.clock;
  // Started by the agent watcher, as the harness's agents are: whatever the
  // agent leaves behind ends with this command, however it ends.
  options.supervisor = limits.watcher;
  // The agent's own limit on a request never ends a command's wait before
  // the command's limit does: an authentication may take its ten minutes.
  options.timings.request_limit = std::max(limits.request, limits.authenticate);
  co_return co_await AcpClient::spawn(co_await asio::this_coro::executor, args.agent_command, std::move(normalized), {},
                                      false, std::move(options));
}

// A command's wait for `op`, which the command's `limit` ends: nullopt when
// the limit is what ended it, also when `op` failed as the limit passed (the
// agent's own request limit of nearly the same instant), so the user reads
// the command's time-out.
template <class T>
async::awaitable<std::optional<vorn::Result<T, AcpError>>> within(async::Clock& clock,
                                                                  async::awaitable<vorn::Result<T, AcpError>> op,
                                                                  std::chrono::milliseconds limit) {
  // Taken before the operation starts, so the time it needs to get going counts against the limit
  // too.
  const auto deadline = clock.now() + limit;
  auto r = co_await async::select(std::move(op), async::deadline(clock, deadline));
  if (r.index() != 0) co_return std::nullopt;
  auto& answer = std::get<0>(r);
  // Only a failure is turned into a time-out; a good answer that arrives right at the deadline is
  // still returned. With a limit of 300ms, an error at 120ms is passed on as it is, while an error
  // at 300ms becomes nullopt.
  if (!answer && clock.now() >= deadline) co_return std::nullopt;
  co_return std::move(answer);
}

// Every failure has status 1 and leaves the stdout text empty, so error text never mixes with an
// answer.
UtilityOutcome failure(std::string err) { return UtilityOutcome{1, {}, std::move(err)}; }

// A member shown as text: strings bare, anything else as compact JSON.
std::string shown(const OrderedJson& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dump(value);
}

// A null member counts as absent: an agent that has no current model says so
// with null.
std::string shown_or(const OrderedJson& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return shown(*it);
}

// What render_models needs from both requests: the initialize result names the agent, the session
// result carries the models.
struct ModelsAnswer {
  OrderedJson initialize;
  OrderedJson session;
};

// Both requests form one operation, so run_models puts them under a single limit: with the default
// of 10s, an initialize that takes 7s leaves 3s for the new session. The client is held by
// reference and must outlive the wait. If initialize fails, no session is asked for.
async::awaitable<vorn::Result<ModelsAnswer, AcpError>> models_requests(AcpClient& client, std::string cwd) {
  auto init = co_await client.initialize();
  if (!init) co_return std::unexpected(std::move(init.error()));
  const std::vector<McpServer> none;
  auto session = co_await client.session_new_full(cwd, none, std::nullopt, SystemPromptPlacement::None, std::nullopt);
  if (!session) co_return std::unexpected(std::move(session.error()));
  co_return ModelsAnswer{std::move(*init), std::move(session->result)};
}

}  // namespace

// The entries are copied without any check of their shape, so users of the list must cope with
// elements that aren't objects or have no id.
std::vector<OrderedJson> extract_auth_methods(const OrderedJson& initialize) {
  std::vector<OrderedJson> out;
  if (!initialize.is_object()) return out;
  auto it = initialize.find("authMethods");
  if (it == initialize.end() || !it->is_array()) return out;
  for (const auto& m : *it) out.push_back(m);
  return out;
}

// Draws on two sources that may each be missing: the config options, and the model state, which is
// optional. A state can also be present but JSON null, which is why its members are read only
// after an is_object check.
std::string render_models(const OrderedJson& initialize, const OrderedJson& session, bool as_json) {
  const OrderedJson* agent = nullptr;
  if (initialize.is_object()) {
    // serverInfo wins when an agent sends both. The pointer refers into the initialize argument,
    // so nothing is copied.
    if (auto it = initialize.find("serverInfo"); it != initialize.end()) {
      agent = &*it;
    } else if (auto jt = initialize.find("agentInfo"); jt != initialize.end()) {
      agent = &*jt;
    }
  }
  // Stands in when the agent gave neither member, so that both lookups fall back and the heading
  // reads "Agent: unknown vunknown".
  const OrderedJson empty = OrderedJson::object();
  const std::string name = json::text_or(agent ? *agent : empty, "name", "unknown");
  const std::string version = json::text_or(agent ? *agent : empty, "version", "unknown");
  const auto options = extract_model_config_options(session);
  const auto state = extract_model_state(session);

  if (as_json) {
    // nlohmann's sorted object gives the alphabetical member order.
    json::Json out;
    out["agent"] = json::Json{{"name", name}, {"version", version}};
    json::Json opts = json::Json::array();
    for (const auto& o : options) opts.push_back(json::Json(o));
    out["stable"] = json::Json{{"configOptions", opts}};
    if (state) {
      const json::Json s(*state);
      // A member the state lacks is written as null, so a reader of the JSON finds both keys
      // whenever there is a state at all.
      const auto member = [&](const char* key) {
        return s.is_object() && s.contains(key) ? s[key] : json::Json(nullptr);
      };
      out["unstable"] =
          json::Json{{"availableModels", member("availableModels")}, {"currentModelId", member("currentModelId")}};
    } else {
      // No state gives a bare null, unlike a state without content, which gives an object with two
      // null members.
      out["unstable"] = nullptr;
    }
    return json::dump(out, 2) + "\n";
  }

  std::string out = "Agent: " + name + " v" + version + "\n\n";
  if (!options.empty()) {
    out += "Models (stable configOptions):\n";
    for (const auto& o : options) {
      // The id doubles as the display name when displayName is missing or isn't a string; an
      // option with neither is listed as "?".
      const std::string id = shown_or(o, "configId", "?");
      const std::string display = o.is_object() && o.contains("displayName") && o["displayName"].is_string()
                                      ? o["displayName"].get<std::string>()
                                      : id;
      out += "  " + display + " (configId: " + id + ")\n";
      if (o.is_object() && o.contains("options") && o["options"].is_array()) {
        for (const auto& v : o["options"]) {
          const std::string value = shown_or(v, "value", "?");
          const std::string label = v.is_object() && v.contains("displayName") && v["displayName"].is_string()
                                        ? v["displayName"].get<std::string>()
                                        : value;
          out += "    - " + label + " (value: " + value + ")\n";
        }
      }
    }
  }
  // The "no information" line needs both sources to be empty; with options but no state, the text
  // ends after the options.
  if (!state) {
    if (options.empty()) out += "No model information available from this agent.\n";
    return out;
  }
  out += "Models (unstable SessionModelState):\n";
  out += "  Current: " + shown_or(*state, "currentModelId", "(none)") + "\n";
  if (state->is_object() && state->contains("availableModels") && (*state)["availableModels"].is_array()) {
    out += "  Available:\n";
    for (const auto& m : (*state)["availableModels"]) {
      const std::string id = shown_or(m, "modelId", "?");
      const std::string name_text =
          m.is_object() && m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : id;
      // An empty description is treated like a missing one, so no dash is left hanging at the end
      // of the line.
      const std::string description = json::text_or(m, "description", "");
      if (!description.empty()) {
        out += "    - " + name_text + " (id: " + id + ") — " + description + "\n";
      } else {
        out += "    - " + name_text + " (id: " + id + ")\n";
      }
    }
  }
  return out;
}

// The JSON form keeps each method's members in the order the agent sent them, where render_models
// sorts its own. The text form is one line per method, id and name parted by a tab.
std::string render_auth_methods(const std::vector<OrderedJson>& methods, bool as_json) {
  if (as_json) {
    OrderedJson out = OrderedJson::object();
    out["methods"] = OrderedJson::array();
    for (const auto& m : methods) out["methods"].push_back(m);
    return json::dump(out, 2) + "\n";
  }
  if (methods.empty()) return "No auth methods advertised.\n";
  std::string out;
  for (const auto& m : methods) {
    // The id is also the fallback for the name: {"id": "key"} prints "key", a tab and "key", while
    // an entry with only a name gets "unknown" as its id.
    const std::string id = json::text_or(m, "id", "unknown");
    out += id + "\t" + json::text_or(m, "name", id) + "\n";
  }
  return out;
}

// The parameters are taken by value because the coroutine's frame has to own them across its
// suspensions. From the spawn onwards each return is preceded by a shutdown of the client.
async::awaitable<UtilityOutcome> run_models(config::ModelsArgs args, std::string cwd, UtilityLimits limits) {
  auto client = co_await spawn_auth_client(args, limits);
  if (!client) co_return failure("error: failed to spawn agent: " + client.error().message() + "\n");
  auto answer = co_await within(clock_of(limits), models_requests(*client, std::move(cwd)), limits.request);
  // The outer layer is empty when the limit ended the wait; the check below looks at the inner
  // layer, the agent's or client's own error.
  if (!answer) {
    co_await client->shutdown();
    co_return failure("error: agent timed out (" + limit_text(limits.request) + ")\n");
  }
  if (!*answer) {
    co_await client->shutdown();
    co_return failure("error: agent communication failed: " + answer->error().message() + "\n");
  }
  UtilityOutcome done{0, render_models((*answer)->initialize, (*answer)->session, args.json), {}};
  co_await client->shutdown();
  co_return done;
}

namespace {

// Starts the agent and sends initialize; on failure the outcome to report
// (the agent already shut down).
async::awaitable<vorn::Result<std::pair<AcpClient, OrderedJson>, UtilityOutcome>> start_and_initialize(
    const config::AuthAgentArgs& args, UtilityLimits limits, std::string_view timed_out) {
  // The first two steps that auth-methods and authenticate share. timed_out is a view, so its text
  // must last until this coroutine ends; both callers pass literals. They also keep args in their
  // own frames.
  auto client = co_await spawn_auth_client(args, limits);
  if (!client) co_return std::unexpected(failure("error: failed to spawn agent: " + client.error().message() + "\n"));
  auto init = co_await within(clock_of(limits), client->initialize(), limits.request);
  if (!init) {
    co_await client->shutdown();
    co_return std::unexpected(failure("error: " + std::string(timed_out) + " (" + limit_text(limits.request) + ")\n"));
  }
  if (!*init) {
    co_await client->shutdown();
    co_return std::unexpected(failure("error: agent initialize failed: " + init->error().message() + "\n"));
  }
  // From here the caller owns the running client and has to shut it down on each of its paths.
  co_return std::pair<AcpClient, OrderedJson>(std::move(*client), std::move(**init));
}

}  // namespace

async::awaitable<UtilityOutcome> run_auth_methods(config::AuthMethodsArgs args, UtilityLimits limits) {
  auto started = co_await start_and_initialize(args, limits, "agent timed out");
  if (!started) co_return std::move(started.error());
  // These names refer into started, so shutting down client acts on the one agent that was
  // started, not on a copy.
  auto& [client, init] = *started;
  const auto methods = extract_auth_methods(init);
  co_await client.shutdown();
  co_return UtilityOutcome{0, render_auth_methods(methods, args.json), {}};
}

async::awaitable<UtilityOutcome> run_authenticate(config::AuthenticateArgs args, UtilityLimits limits) {
  auto started = co_await start_and_initialize(args, limits, "agent initialize timed out");
  if (!started) co_return std::move(started.error());
  auto& [client, init] = *started;
  bool advertised = false;
  // The comparison is exact, case included, and an entry whose id isn't a string can't match. It
  // comes before the request, so an unknown method is reported without the agent being asked.
  for (const auto& m : extract_auth_methods(init)) {
    if (m.is_object() && m.contains("id") && m["id"].is_string() && m["id"].get<std::string>() == args.method_id) {
      advertised = true;
    }
  }
  if (!advertised) {
    co_await client.shutdown();
    co_return failure("error: auth method '" + args.method_id + "' is not advertised by this adapter\n");
  }
  // A fresh limit starts here; the time spent on initialize isn't taken from it.
  auto answer = co_await within(clock_of(limits), client.authenticate(args.method_id), limits.authenticate);
  // Done before the answer is looked at, so that one call covers time-out, failure and success
  // alike.
  co_await client.shutdown();
  if (!answer) co_return failure("error: authenticate timed out (" + limit_text(limits.authenticate) + ")\n");
  if (!*answer) co_return failure("error: authenticate failed: " + answer->error().message() + "\n");
  // Success prints nothing: status 0 and both texts empty.
  co_return UtilityOutcome{};
}

// argv must hold at least the program name and the command word, since both are indexed without a
// check. For example {prog, models, X} is parsed as {prog, X}.
int run_utility_command(std::string_view name, const std::vector<std::string>& argv) {
  // The command's own parser sees the program name and what followed the
  // command word.
  std::vector<std::string> rest{argv[0]};
  rest.insert(rest.end(), argv.begin() + 2, argv.end());
  // Declared before limits and so destroyed after it, because the watcher that limits holds was
  // launched on this context's executor.
  asio::io_context ctx;
  UtilityLimits limits;
  auto watcher = platform::process::Supervisor::launch(ctx.get_executor(), {kAgentWatcher, {}, nullptr});
  if (watcher) {
    limits.watcher = std::move(*watcher);
  } else {
    std::fprintf(stderr, "warning: cannot start the agent watcher (%s); the agent is started without it\n",
                 watcher.error().message().c_str());
  }
  UtilityOutcome outcome;
  if (name == "models") {
    auto a = config::parse_models(rest);
    // The exit status of a parse error is chosen by report_parse_error; no agent has been started
    // by then.
    if (!a) return config::report_parse_error(a.error());
    auto cwd = current_working_directory();
    if (!cwd) {
      std::fprintf(stderr, "Error: %s\n", cwd.error().message().c_str());
      return 1;
    }
    outcome = async::block_on(ctx, run_models(std::move(*a), std::move(*cwd), limits));
  } else if (name == "auth-methods") {
    auto a = config::parse_auth_methods(rest);
    if (!a) return config::report_parse_error(a.error());
    outcome = async::block_on(ctx, run_auth_methods(std::move(*a), limits));
  } else {
    // Any name other than the two above ends up here, so the caller must pass only the three
    // command names.
    auto a = config::parse_authenticate(rest);
    if (!a) return config::report_parse_error(a.error());
    outcome = async::block_on(ctx, run_authenticate(std::move(*a), limits));
  }
  // Written by length, so a zero byte in an agent's text would not cut the output short.
  std::fwrite(outcome.out.data(), 1, outcome.out.size(), stdout);
  std::fwrite(outcome.err.data(), 1, outcome.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  return outcome.status;
}

}  // namespace vorn::acp::harness
