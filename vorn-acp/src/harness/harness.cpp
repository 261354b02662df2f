#include "vorn-acp/src/harness/harness.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VORN_LEAK_CHECK 1
#endif
#endif

#include "platform/async/async.hpp"
#include "platform/held/registry.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/process/supervisor.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "tarvel/vorn-agent-voice/voice.hpp"
#include "vorn-acp/src/config/config.hpp"
#include "vorn-acp/src/config/rules.hpp"
#include "vorn-acp/src/filter/filter.hpp"
#include "vorn-acp/src/gate/channel_types.hpp"
#include "vorn-acp/src/gate/gate.hpp"
#include "vorn-acp/src/harness/cwd.hpp"
#include "vorn-acp/src/harness/main_loop.hpp"
#include "vorn-acp/src/harness/memory.hpp"
#include "vorn-acp/src/harness/pool_startup.hpp"
#include "vorn-acp/src/harness/turn_context.hpp"
#include "vorn-acp/src/ingress/author.hpp"
#include "vorn-acp/src/ingress/ingress.hpp"
#include "vorn-acp/src/lib/crash_recovery.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/lib/owner_control.hpp"
#include "vorn-acp/src/lib/results.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/observer/relay_publisher.hpp"
#include "vorn-acp/src/pi_launcher/pi_launcher.hpp"
#include "vorn-acp/src/pool/pool.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/pool_lifecycle/pool_lifecycle.hpp"
#include "vorn-acp/src/prompt_framing/base_prompt.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/queue/queue.hpp"
#include "vorn-acp/src/relay/handle.hpp"
#include "vorn-acp/src/relay/state.hpp"
#include "vorn-acp/src/setup_mode/setup_mode.hpp"

namespace vorn::acp::harness {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace nostr = platform::nostr;
namespace process = platform::process;
namespace voice = vorn::agent_voice;
using json::OrderedJson;
using platform::uuid::Uuid;
using relay::ShutdownCause;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kHarnessLogTarget = "vorn_acp";
// Request threads ready before the first turn: a channel's first turn sends
// four requests at once (its first reads and the reaction).
constexpr std::size_t kRequestThreadsAtStart = 4;
constexpr std::string_view kGaveUp = "all agents dead: no agent is left and none is being respawned";

StartupError startup_error(std::string text, std::vector<std::string> causes = {}) {
  return StartupError{std::move(text), std::move(causes)};
}

async::awaitable<void> signal_task(int signo, async::WatchSender<ShutdownCause> tx) {
  // A failed registration or wait ends in a stop too: a harness that
  // cannot hear the signal must not run on as if it could.
  (void)co_await async::wait_signal(signo);
  tx.send(ShutdownCause::Terminated);
}

// Memory freed after a burst (a thousand events with their reactions and
// requests at once) stays in the allocator's heap, mostly in pieces it does
// not give back on its own: handed back every 30 s, the resident size
// follows what the process holds instead of its busiest moment.
async::awaitable<void> return_freed_memory() {
  for (;;) {
    co_await async::sleep_for(async::steady_clock(), std::chrono::seconds(30));
    return_free_memory();
  }
}

// A speech request still runs on a thread of its own: the process ends
// without waiting for it, and without the teardown of the libraries that
// thread may still be inside (TLS, HTTP). What was written is flushed first;
// a sanitizer build still checks for leaks.
[[noreturn]] void end_without_waiting(int status) {
  std::fflush(nullptr);
#ifdef VORN_LEAK_CHECK
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

async::awaitable<vorn::Result<void, std::string>> publish_frame(relay::RelayEventPublisher publisher,
                                                                nostr::Event frame) {
  auto sent = co_await publisher.publish_event(std::move(frame));
  if (!sent) co_return std::unexpected(sent.error().message());
  co_return vorn::Result<void, std::string>{};
}

async::awaitable<std::optional<std::string>> deferred_lookup(
    std::shared_ptr<std::optional<gate::ChannelTypeLookup>> holder, Uuid channel) {
  if (!*holder) co_return std::nullopt;
  co_return co_await (**holder)(channel);
}

}  // namespace

std::string StartupError::message() const {
  std::string out = text;
  for (const auto& c : causes) out += "\n\nCaused by:\n    " + c;
  return out;
}

async::awaitable<vorn::Result<void, relay::RelayError>> publish_presence(std::string status,
                                                                         relay::RelayEventPublisher publisher,
                                                                         nostr::SecretKey keys) {
  nostr::UnsignedEvent draft;
  draft.kind = kPresenceKind;
  draft.content = status;
  auto signed_event = nostr::sign(draft, keys, platform::time::system_clock().now_unix());
  if (!signed_event) {
    co_return std::unexpected(relay::RelayError::http("presence sign error: " + signed_event.error().message()));
  }
  co_return co_await publisher.publish_event(std::move(*signed_event));
}

namespace {

using Startup = vorn::Result<void, StartupError>;

// The rules of the subscribe mode: the rules file's (already loaded), else
// the one built-in rule of mentions or all mode.
std::vector<filter::SubscriptionRule> subscription_rules(
    const config::Config& cfg, std::optional<std::vector<filter::SubscriptionRule>> file_rules) {
  if (file_rules) return std::move(*file_rules);
  filter::SubscriptionRule rule;
  const bool mentions = cfg.subscribe == config::SubscribeMode::Mentions;
  rule.name = mentions ? "mentions" : "all";
  rule.channels = filter::ChannelScope::all();
  if (cfg.kinds) {
    rule.kinds = *cfg.kinds;
  } else if (mentions) {
    rule.kinds.assign(std::begin(config::kMentionKinds), std::end(config::kMentionKinds));
  }
  rule.prompt_tag = mentions ? "@mention" : "all";
  rule.require_mention = mentions && !cfg.no_mention_filter;
  return {std::move(rule)};
}

// The Pi launch override, with the agent's own PI_ACP_PI_COMMAND replaced
// by its launcher.
vorn::Result<PiLaunchOverride::Prepared, StartupError> prepare_launch(config::Config& cfg, const std::string& cwd) {
  std::optional<std::string> base_prompt = resolve_base_prompt(cfg);
  std::erase_if(cfg.agent_env,
                [](const auto& pair) { return platform::text::ascii::iequals(pair.first, "PI_ACP_PI_COMMAND"); });
  const auto skills = std::filesystem::path(cwd) / ".agents/skills";
  auto prepared =
      PiLaunchOverride::prepare(cfg.agent_command, std::move(base_prompt), skills, cfg.environment.pi_command);
  if (!prepared)
    return std::unexpected(startup_error("failed to prepare Pi launch override", {prepared.error().message()}));
  if (prepared->launch_override) {
    cfg.agent_env.emplace_back("PI_ACP_PI_COMMAND",
                               platform::text::to_valid_utf8(prepared->launch_override->launcher().string()));
    log::info(kHarnessLogTarget,
              "configured Pi to consume Vorn standing context and managed skills through native CLI flags",
              {{"skills_dir", skills.string()}});
  }
  return std::move(*prepared);
}

std::optional<ObserverHandle> start_observer(const config::Config& cfg) {
  if (!cfg.relay_observer) return std::nullopt;
  ObserverHandle observer = ObserverHandle::in_process();
  OrderedJson payload = OrderedJson::object();
  payload["relayUrl"] = cfg.relay_url;
  payload["agentCommand"] = cfg.agent_command;
  payload["agentArgs"] = cfg.agent_args;
  payload["parallelism"] = cfg.agents;
  payload["relayObserver"] = true;
  observer.emit("harness_started", std::nullopt, ObserverContext{}, std::move(payload));
  return observer;
}

// A lazy pool starts as empty slots; an eager one with its agents.
// The agents' supervisor; none (and a warning) when it cannot be started:
// the agents then still die with the harness, but not what they leave.
std::shared_ptr<process::Supervisor> launch_agent_watcher(asio::any_io_executor ex) {
  auto watcher = process::Supervisor::launch(ex, {kAgentWatcher, {}, [] {
                                                    log::warn(kHarnessLogTarget,
                                                              "the agent watcher ended; agents are started without it "
                                                              "from now on");
                                                  }});
  if (watcher) return std::move(*watcher);
  log::warn(kHarnessLogTarget,
            "cannot start the agent watcher: " + watcher.error().message() + "; agents are started without it");
  return nullptr;
}

async::awaitable<vorn::Result<AgentPool, StartupError>> start_pool(const config::Config& cfg,
                                                                   const std::optional<ObserverHandle>& observer,
                                                                   std::shared_ptr<process::Supervisor> watcher) {
  const auto ex = co_await asio::this_coro::executor;
  if (cfg.lazy_pool) co_return AgentPool::from_slots(ex, AgentPool::Slots(cfg.agents));
  auto started =
      co_await initialize_agent_pool(PoolStartup::from_config(cfg, observer, std::move(watcher)), std::nullopt);
  if (!started) co_return std::unexpected(startup_error(started.error()));
  co_return std::move(*started);
}

std::optional<std::string> resolve_owner(const config::Config& cfg) {
  auto owner = gate::resolve_agent_owner(cfg.keys.public_key(), cfg.environment.auth_tag, cfg.agent_owner);
  if (owner) {
    log::info(kHarnessLogTarget, "agent owner: " + *owner);
    return owner;
  }
  log::info(kHarnessLogTarget, "no agent owner configured");
  if (cfg.respond_to == config::RespondTo::OwnerOnly) {
    log::warn(kHarnessLogTarget,
              "respond-to=owner-only but no owner is set — all events will be dropped. Set VORN_AUTH_TAG or "
              "--agent-owner, or use --respond-to=anyone.");
  } else if (cfg.respond_to == config::RespondTo::Allowlist) {
    log::warn(kHarnessLogTarget,
              "respond-to=allowlist but no owner is set — allowlisted pubkeys will still be accepted, but "
              "owner-based matching is unavailable until owner is resolved.");
  }
  return owner;
}

// The owner's control frames, when the relay observer is on and the owner
// is known; whether the observer publishes over the link.
async::awaitable<vorn::Result<bool, StartupError>> subscribe_observer_link(const config::Config& cfg,
                                                                           const std::optional<std::string>& owner,
                                                                           relay::HarnessRelay& link) {
  if (!cfg.relay_observer) co_return false;
  if (!owner) {
    log::warn(kHarnessLogTarget,
              "relay observer requested but no agent owner was resolved at startup; observer frames will not be "
              "published");
    co_return false;
  }
  if (auto key = nostr::PublicKey::from_hex(*owner); !key) {
    log::warn(kHarnessLogTarget, "relay observer disabled: invalid owner pubkey: " + key.error().message());
    co_return false;
  }
  if (auto r = co_await link.subscribe_observer_control(); !r) {
    co_return std::unexpected(startup_error("observer control subscribe error: " + r.error().message()));
  }
  log::info(kHarnessLogTarget, "relay observer enabled");
  co_return true;
}

// Subscribes every discovered channel its filter admits; the channels
// subscribed.
async::awaitable<std::set<Uuid>> subscribe_channels(const config::Config& cfg, relay::HarnessRelay& link,
                                                    const relay::DiscoveredChannels& discovered,
                                                    const std::vector<filter::SubscriptionRule>& rules) {
  std::vector<Uuid> ids;
  for (const auto& [id, info] : discovered) ids.push_back(id);
  const auto filters = config::resolve_channel_filters(cfg, ids, rules);
  if (filters.empty()) log::warn(kHarnessLogTarget, "no channel subscriptions resolved — agent will sit idle");
  std::set<Uuid> subscribed;
  for (const auto& [id, filter] : filters) {
    if (auto r = co_await link.subscribe_channel(id, filter); r) {
      subscribed.insert(id);
      log::info(kHarnessLogTarget, "subscribed to channel " + id.to_string());
    } else {
      log::warn(kHarnessLogTarget, "failed to subscribe to channel " + id.to_string() + ": " + r.error().message());
    }
  }
  co_return subscribed;
}

async::awaitable<void> announce_online(const config::Config& cfg, relay::RelayEventPublisher publisher) {
  if (!cfg.presence) co_return;
  if (auto r = co_await publish_presence("online", std::move(publisher), cfg.keys); r) {
    log::info(kHarnessLogTarget, "presence set to online");
  } else {
    log::warn(kHarnessLogTarget, "failed to set initial presence: " + r.error().message());
  }
}

// Start-up from the agent pool on: the relay link, the author gate, the
// membership subscription, the owner, the observer link, channel discovery,
// the rules and channel subscriptions, the observer publisher, presence and
// the turn context; then the loop and the shutdown. `agents` is shut down
// when a step fails.
async::awaitable<Startup> run_harness(config::Config cfg, AgentPool agents, std::optional<ObserverHandle> observer,
                                      std::optional<std::vector<filter::SubscriptionRule>> file_rules,
                                      PiLaunchOverride::Prepared launch, std::string cwd, asio::thread_pool& pool,
                                      async::BlockingThreads& requests, voice::SpeechThreads speech,
                                      std::int64_t started_at, async::TaskSet<void>& process_tasks,
                                      std::shared_ptr<process::Supervisor> agent_watcher) {
  const auto ex = co_await asio::this_coro::executor;
  auto fail = [&agents](StartupError e) -> async::awaitable<Startup> {
    co_await shutdown_agent_pool(agents);
    co_return std::unexpected(std::move(e));
  };

  const std::int64_t watermark = std::max<std::int64_t>(0, platform::time::system_clock().now_unix());
  const std::string agent_hex = cfg.keys.public_key().to_hex();
  relay::LinkRuntime runtime;
  runtime.pool = &pool;
  runtime.requests = &requests;
  runtime.event_capacity = relay::event_channel_capacity_from(cfg.environment.event_buffer);
  auto link = co_await relay::HarnessRelay::connect(cfg.relay_url, agent_hex, cfg.keys, cfg.auth_attestation, runtime);
  if (!link) co_return co_await fail(startup_error("relay connect error: " + link.error().message()));
  if (auto r = co_await link->set_startup_watermark(watermark); !r) {
    log::warn(kHarnessLogTarget, "failed to set startup watermark: " + r.error().message());
  }
  log::info(kHarnessLogTarget, "connected to relay at " + platform::held::shown_url(cfg.relay_url));

  // The channel types the gate needs are filled once discovery has run.
  const relay::RestClient rest = link->rest_client();
  auto lookup_holder = std::make_shared<std::optional<gate::ChannelTypeLookup>>();
  gate::ChannelTypeLookup deferred = [lookup_holder](Uuid channel) { return deferred_lookup(lookup_holder, channel); };
  auto gate = co_await gate::InboundAuthorGate::connect(gate::gate_reads(rest, deferred), agent_hex, "startup");

  if (auto r = co_await link->subscribe_membership_notifications(); !r) {
    co_return co_await fail(startup_error("membership notification subscribe error: " + r.error().message()));
  }
  log::info(kHarnessLogTarget, "subscribed to membership notifications");

  const auto owner = resolve_owner(cfg);
  auto observer_link = co_await subscribe_observer_link(cfg, owner, *link);
  if (!observer_link) co_return co_await fail(std::move(observer_link.error()));
  std::optional<relay::ControlReceiver> control_rx;
  if (*observer_link) control_rx = link->take_control_frames();

  auto discovered = co_await link->discover_channels();
  if (!discovered) co_return co_await fail(startup_error("channel discovery error: " + discovered.error().message()));
  *lookup_holder = gate::channel_type_lookup(*discovered, rest);
  log::info(kHarnessLogTarget, "discovered " + std::to_string(discovered->size()) + " channel(s)");

  auto rules = subscription_rules(cfg, std::move(file_rules));
  auto subscribed = co_await subscribe_channels(cfg, *link, *discovered, rules);

  LoopStart start(std::move(cfg), std::move(*link), std::move(gate), std::move(agents));
  const config::Config& c = start.cfg;
  start.control_rx = std::move(control_rx);
  if (*observer_link) {
    ObserverPublisherIdentity identity{c.keys, *nostr::PublicKey::from_hex(*owner), *owner, agent_hex};
    auto publisher = start.relay.publisher();
    ObserverFrameSink sink = [publisher](nostr::Event frame) { return publish_frame(publisher, std::move(frame)); };
    start.observer_publisher.emplace(
        ex, run_relay_observer_publisher(*observer, std::move(sink), std::move(identity), &async::steady_clock()));
    start.owner_control.emplace(ex, c.keys, *owner, start.relay.publisher());
  }
  // Listening before presence goes online, so that a signal from here on
  // takes the orderly way out (offline presence, close code) rather than
  // the signal's default end.
  // A hangup (the terminal or the session that started us gone) stops us
  // in order too.
  for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
    (void)process_tasks.spawn_background(signal_task(signo, start.cause.first));
  }
  co_await announce_online(c, start.relay.publisher());
  if (c.lazy_pool) {
    emit_runtime_lifecycle(observer, c.environment.start_nonce.value_or(""), agent_hex, c.relay_url, "listening",
                           std::nullopt);
  }
  start.context = build_prompt_context(c, std::move(launch.system_prompt), cwd, rest, *discovered, owner);
  start.relay_http = RelayHttp::from(rest);
  if (!c.memory) {
    log::info(kHarnessLogTarget,
              "NIP-AE core memory injection disabled (re-enable by removing --no-memory / VORN_ACP_NO_MEMORY)");
  }
  start.agent_hex = agent_hex;
  start.owner = owner;
  start.observer = std::move(observer);
  start.pi_override = std::move(launch.launch_override);
  start.rules = std::move(rules);
  start.subscribed_channels = std::move(subscribed);
  start.speech = std::move(speech);
  start.started_at = started_at;
  start.agent_watcher = std::move(agent_watcher);

  MainLoop loop(std::move(start), ex, pool);
  co_await loop.run_loop();
  co_await loop.shutdown_sequence();
  // A service manager must not take giving up for a clean stop.
  if (loop.gave_up) co_return std::unexpected(startup_error(std::string(kGaveUp)));
  co_return Startup{};
}

}  // namespace

async::awaitable<Startup> run_main_task(std::vector<std::string> args, asio::thread_pool& pool,
                                        async::BlockingThreads& requests, voice::SpeechThreads& speech,
                                        std::int64_t started_at, async::TaskSet<void>& process_tasks) {
  auto cfg = config::Config::from_cli(args);
  if (!cfg) co_return std::unexpected(startup_error("configuration error: " + cfg.error().message()));
  (void)process_tasks.spawn_background(return_freed_memory());
  auto payload = setup_mode::SetupPayload::from_env(cfg->environment.setup_payload);
  if (!payload) co_return std::unexpected(startup_error("setup payload error: " + payload.error()));
  if (*payload) {
    log::info(kHarnessLogTarget, "vorn-acp: setup payload present, entering setup-listener mode");
    auto r = co_await setup_mode::run_setup_listener(std::move(*cfg), std::move(**payload), pool, requests);
    if (!r) co_return std::unexpected(startup_error(r.error()));
    co_return Startup{};
  }
  log::info(kHarnessLogTarget, "vorn-acp starting: " + cfg->summary());
  // A bad rules file is reported before any agent or connection exists.
  std::optional<std::vector<filter::SubscriptionRule>> file_rules;
  if (cfg->subscribe == config::SubscribeMode::Config) {
    auto rules = config::load_rules(cfg->rules_file);
    if (!rules) co_return std::unexpected(startup_error(rules.error().message()));
    file_rules = std::move(*rules);
  }
  auto cwd = current_working_directory();
  if (!cwd) co_return std::unexpected(startup_error(cwd.error().message()));
  auto launch = prepare_launch(*cfg, *cwd);
  if (!launch) co_return std::unexpected(std::move(launch.error()));
  auto observer = start_observer(*cfg);
  auto agent_watcher = launch_agent_watcher(co_await asio::this_coro::executor);
  auto agents = co_await start_pool(*cfg, observer, agent_watcher);
  if (!agents) co_return std::unexpected(std::move(agents.error()));
  co_return co_await run_harness(std::move(*cfg), std::move(*agents), std::move(observer), std::move(file_rules),
                                 std::move(*launch), std::move(*cwd), pool, requests, speech, started_at, process_tasks,
                                 std::move(agent_watcher));
}

int run(std::vector<std::string> args) {
  const std::int64_t started_at = platform::time::system_clock().now_unix();
  log::init({"VORN_LOG", "vorn_acp=info", log::Output::standard_output});
  set_up_allocator();
  asio::io_context ctx;
  asio::thread_pool pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  async::BlockingThreads requests(relay::request_thread_options(kRequestThreadsAtStart));
  requests.start(kRequestThreadsAtStart);
  voice::SpeechThreads speech;
  // Left when the process ends: destroying the set aborts them, and the
  // signals stay caught until then.
  async::TaskSet<void> process_tasks(ctx.get_executor());
  auto result = async::block_on(ctx, run_main_task(std::move(args), pool, requests, speech, started_at, process_tasks));
  // Requests still under way (abandoned ones) end at their next check
  // rather than at their own time limit; speech requests are not waited for.
  speech.abandon();
  requests.stop();
  pool.join();
  int status = 0;
  if (!result) {
    const std::string shown = platform::held::shown_text(result.error().message());
    std::fprintf(stderr, "Error: %s\n", shown.c_str());
    status = 1;
  }
  if (speech.running() > 0) end_without_waiting(status);
  return status;
}

}  // namespace vorn::acp::harness
