#include "vorn-acp/src/harness/harness.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "platform/async/async.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/config.hpp"
#include "vorn-acp/src/config/rules.hpp"
#include "vorn-acp/src/filter.hpp"
#include "vorn-acp/src/gate/channel_types.hpp"
#include "vorn-acp/src/gate/gate.hpp"
#include "vorn-acp/src/harness/cwd.hpp"
#include "vorn-acp/src/harness/main_loop.hpp"
#include "vorn-acp/src/harness/pool_startup.hpp"
#include "vorn-acp/src/harness/turn_context.hpp"
#include "vorn-acp/src/ingress/author.hpp"
#include "vorn-acp/src/lib/dispatch.hpp"
#include "vorn-acp/src/lib/ingress.hpp"
#include "vorn-acp/src/lib/recovery.hpp"
#include "vorn-acp/src/lib/results.hpp"
#include "vorn-acp/src/lib/state.hpp"
#include "vorn-acp/src/pool/reactions.hpp"
#include "vorn-acp/src/lib/owner_control.hpp"
#include "vorn-acp/src/observer/observer.hpp"
#include "vorn-acp/src/observer/relay_publisher.hpp"
#include "vorn-acp/src/pi_launcher/pi_launcher.hpp"
#include "vorn-acp/src/pool/pool.hpp"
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
using json::OrderedJson;
using platform::uuid::Uuid;
using relay::ShutdownCause;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "vorn_acp";

StartupError startup_error(std::string text, std::vector<std::string> causes = {}) {
  return StartupError{std::move(text), std::move(causes)};
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!platform::text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

async::awaitable<void> signal_task(int signo, async::WatchSender<ShutdownCause> tx) {
  // A failed registration or wait ends in a stop too: a harness that
  // cannot hear the signal must not run on as if it could.
  (void)co_await async::wait_signal(signo);
  tx.send(ShutdownCause::Terminated);
}

async::awaitable<std::expected<void, std::string>> publish_frame(relay::RelayEventPublisher publisher,
                                                                 nostr::Event frame) {
  auto sent = co_await publisher.publish_event(std::move(frame));
  if (!sent) co_return std::unexpected(sent.error().message());
  co_return std::expected<void, std::string>{};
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

async::awaitable<std::expected<void, relay::RelayError>> publish_presence(std::string status,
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

async::awaitable<std::expected<void, StartupError>> run_main_task(std::vector<std::string> args,
                                                                  asio::thread_pool& pool) {
  auto cfg = config::Config::from_cli(args);
  if (!cfg) co_return std::unexpected(startup_error("configuration error: " + cfg.error().message()));
  auto payload = setup_mode::SetupPayload::from_env();
  if (!payload) co_return std::unexpected(startup_error("setup payload error: " + payload.error()));
  if (*payload) {
    log::info(kTarget, "vorn-acp: setup payload present, entering setup-listener mode");
    auto r = co_await setup_mode::run_setup_listener(std::move(*cfg), std::move(**payload), pool);
    if (!r) co_return std::unexpected(startup_error(r.error()));
    co_return std::expected<void, StartupError>{};
  }
  log::info(kTarget, "vorn-acp starting: " + cfg->summary());
  // A bad rules file is reported before any agent or connection exists.
  std::optional<std::vector<filter::SubscriptionRule>> file_rules;
  if (cfg->subscribe == config::SubscribeMode::Config) {
    auto rules = config::load_rules(cfg->rules_file);
    if (!rules) co_return std::unexpected(startup_error(rules.error().message()));
    file_rules = std::move(*rules);
  }
  auto cwd = current_working_directory();
  if (!cwd) co_return std::unexpected(startup_error(cwd.error().message()));

  // Base prompt and the Pi launch override.
  std::optional<std::string> base_prompt = resolve_base_prompt(*cfg);
  std::erase_if(cfg->agent_env, [](const auto& pair) {
    return platform::text::ascii::iequals(pair.first, "PI_ACP_PI_COMMAND");
  });
  const auto skills = std::filesystem::path(*cwd) / ".agents/skills";
  auto prepared = PiLaunchOverride::prepare(cfg->agent_command, std::move(base_prompt), skills,
                                            std::getenv("PI_ACP_PI_COMMAND") != nullptr);
  if (!prepared) {
    co_return std::unexpected(startup_error("failed to prepare Pi launch override", {prepared.error().message()}));
  }
  if (prepared->launch_override) {
    cfg->agent_env.emplace_back("PI_ACP_PI_COMMAND",
                                platform::text::to_valid_utf8(prepared->launch_override->launcher().string()));
    log::info(kTarget, "configured Pi to consume Vorn standing context and managed skills through native CLI flags",
              {{"skills_dir", skills.string()}});
  }

  std::optional<ObserverHandle> observer;
  if (cfg->relay_observer) {
    observer = ObserverHandle::in_process();
    OrderedJson payload_json = OrderedJson::object();
    payload_json["relayUrl"] = cfg->relay_url;
    payload_json["agentCommand"] = cfg->agent_command;
    payload_json["agentArgs"] = cfg->agent_args;
    payload_json["parallelism"] = cfg->agents;
    payload_json["relayObserver"] = true;
    observer->emit("harness_started", std::nullopt, ObserverContext{}, std::move(payload_json));
  }

  const auto ex = co_await asio::this_coro::executor;
  std::optional<AgentPool> agent_pool;
  if (cfg->lazy_pool) {
    agent_pool = AgentPool::from_slots(ex, AgentPool::Slots(cfg->agents));
  } else {
    auto started = co_await initialize_agent_pool(PoolStartup::from_config(*cfg, observer), std::nullopt);
    if (!started) co_return std::unexpected(startup_error(started.error()));
    agent_pool = std::move(*started);
  }
  const std::int64_t watermark = std::max<std::int64_t>(0, platform::time::system_clock().now_unix());
  const std::string agent_hex = cfg->keys.public_key().to_hex();
  relay::LinkRuntime runtime;
  runtime.pool = &pool;
  auto link =
      co_await relay::HarnessRelay::connect(cfg->relay_url, agent_hex, cfg->keys, cfg->auth_attestation, runtime);
  if (!link) {
    co_await shutdown_agent_pool(*agent_pool);
    co_return std::unexpected(startup_error("relay connect error: " + link.error().message()));
  }
  if (auto r = co_await link->set_startup_watermark(watermark); !r) {
    log::warn(kTarget, "failed to set startup watermark: " + r.error().message());
  }
  log::info(kTarget, "connected to relay at " + cfg->relay_url);

  // The channel types the gate needs are filled once discovery has run.
  relay::RestClient rest = link->rest_client();
  auto lookup_holder = std::make_shared<std::optional<gate::ChannelTypeLookup>>();
  gate::ChannelTypeLookup deferred = [lookup_holder](Uuid channel) { return deferred_lookup(lookup_holder, channel); };
  auto gate = co_await gate::InboundAuthorGate::connect(gate::gate_reads(rest, deferred), agent_hex, "startup");

  auto fail = [&](StartupError e) -> async::awaitable<std::expected<void, StartupError>> {
    co_await shutdown_agent_pool(*agent_pool);
    co_return std::unexpected(std::move(e));
  };
  if (auto r = co_await link->subscribe_membership_notifications(); !r) {
    auto error = startup_error("membership notification subscribe error: " + r.error().message());
    co_return co_await fail(std::move(error));
  }
  log::info(kTarget, "subscribed to membership notifications");

  auto owner = gate::resolve_agent_owner(cfg->keys.public_key(), cfg->environment.auth_tag, cfg->agent_owner);
  if (owner) {
    log::info(kTarget, "agent owner: " + *owner);
  } else {
    log::info(kTarget, "no agent owner configured");
    if (cfg->respond_to == config::RespondTo::OwnerOnly) {
      log::warn(kTarget,
                "respond-to=owner-only but no owner is set — all events will be dropped. Set VORN_AUTH_TAG or "
                "--agent-owner, or use --respond-to=anyone.");
    } else if (cfg->respond_to == config::RespondTo::Allowlist) {
      log::warn(kTarget,
                "respond-to=allowlist but no owner is set — allowlisted pubkeys will still be accepted, but "
                "owner-based matching is unavailable until owner is resolved.");
    }
  }

  MainLoop h(std::move(*cfg), ex, pool, std::move(*link), std::move(gate), owner, observer);
  h.agent_hex = agent_hex;
  h.pool = std::move(agent_pool);
  h.pool_ready = !h.cfg.lazy_pool;
  h.attach_pool();
  h.pi_override = std::move(prepared->launch_override);

  bool observer_link = false;
  if (h.cfg.relay_observer) {
    if (!owner) {
      log::warn(kTarget,
                "relay observer requested but no agent owner was resolved at startup; observer frames will not be "
                "published");
    } else if (auto key = nostr::PublicKey::from_hex(*owner); !key) {
      log::warn(kTarget, "relay observer disabled: invalid owner pubkey: " + key.error().message());
    } else {
      if (auto r = co_await h.relay.subscribe_observer_control(); !r) {
        co_await shutdown_agent_pool(*h.pool);
        co_return std::unexpected(startup_error("observer control subscribe error: " + r.error().message()));
      }
      h.control_rx = h.relay.take_control_frames();
      observer_link = true;
      log::info(kTarget, "relay observer enabled");
    }
  }

  auto discovered = co_await h.relay.discover_channels();
  if (!discovered) {
    co_await shutdown_agent_pool(*h.pool);
    co_return std::unexpected(startup_error("channel discovery error: " + discovered.error().message()));
  }
  *lookup_holder = gate::channel_type_lookup(*discovered, h.rest);
  log::info(kTarget, "discovered " + std::to_string(discovered->size()) + " channel(s)");

  if (file_rules) {
    h.rules = std::move(*file_rules);
  } else {
    filter::SubscriptionRule rule;
    const bool mentions = h.cfg.subscribe == config::SubscribeMode::Mentions;
    rule.name = mentions ? "mentions" : "all";
    rule.channels = filter::ChannelScope::all();
    if (h.cfg.kinds) {
      rule.kinds = *h.cfg.kinds;
    } else if (mentions) {
      rule.kinds.assign(std::begin(config::kMentionKinds), std::end(config::kMentionKinds));
    }
    rule.prompt_tag = mentions ? "@mention" : "all";
    rule.require_mention = mentions && !h.cfg.no_mention_filter;
    h.rules.push_back(std::move(rule));
  }
  std::vector<Uuid> ids;
  for (const auto& [id, info] : *discovered) ids.push_back(id);
  const auto filters = config::resolve_channel_filters(h.cfg, ids, h.rules);
  if (filters.empty()) log::warn(kTarget, "no channel subscriptions resolved — agent will sit idle");
  for (const auto& [id, filter] : filters) {
    if (auto r = co_await h.relay.subscribe_channel(id, filter); r) {
      h.subscribed_channels.insert(id);
      log::info(kTarget, "subscribed to channel " + id.to_string());
    } else {
      log::warn(kTarget, "failed to subscribe to channel " + id.to_string() + ": " + r.error().message());
    }
  }
  if (observer_link) {
    ObserverPublisherIdentity identity{h.cfg.keys, *nostr::PublicKey::from_hex(*owner), *owner, agent_hex};
    auto publisher = h.relay.publisher();
    ObserverFrameSink sink = [publisher](nostr::Event frame) { return publish_frame(publisher, std::move(frame)); };
    h.observer_publisher.emplace(ex, run_relay_observer_publisher(*observer, std::move(sink), std::move(identity),
                                                                  h.clock));
    h.owner_control.emplace(ex, h.cfg.keys, *owner, h.relay.publisher());
  }
  h.start_nonce = env_text("VORN_MANAGED_AGENT_START_NONCE").value_or("");
  h.queue.set_in_flight_deadline(std::chrono::seconds((h.cfg.max_turn_duration == 0 ? 60 : h.cfg.max_turn_duration) + 100));

  if (h.cfg.presence) {
    if (auto r = co_await publish_presence("online", h.relay.publisher(), h.cfg.keys); r) {
      log::info(kTarget, "presence set to online");
    } else {
      log::warn(kTarget, "failed to set initial presence: " + r.error().message());
    }
  }
  if (h.cfg.lazy_pool) h.lifecycle_phase("listening");
  h.state.context = build_prompt_context(h.cfg, std::move(prepared->system_prompt), *cwd, h.rest, *discovered, owner);
  h.state.relay = RelayHttp::from(h.rest);
  if (!h.cfg.memory) {
    log::info(kTarget, "NIP-AE core memory injection disabled (re-enable by removing --no-memory / VORN_ACP_NO_MEMORY)");
  }

  h.make_timers();
  h.make_queues();
  auto cause_tx = *h.cause_tx;
  asio::co_spawn(ex, signal_task(SIGTERM, cause_tx), asio::detached);
  asio::co_spawn(ex, signal_task(SIGINT, cause_tx), asio::detached);

  co_await h.run_loop();
  co_await h.shutdown_sequence();
  co_return std::expected<void, StartupError>{};
}

int run(std::vector<std::string> args) {
  log::init({"VORN_LOG", "vorn_acp=info", log::Output::standard_output});
  asio::io_context ctx;
  asio::thread_pool pool(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
  auto result = async::block_on(ctx, run_main_task(std::move(args), pool));
  pool.join();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vorn::acp::harness
