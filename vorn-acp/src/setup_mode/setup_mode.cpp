/*
 * Runs an agent that is not yet configured: it listens on the relay and answers mentions with a
 * message saying what is missing. SetupPayload carries the missing requirements, read from JSON by
 * from_env and parse, and nudge_body writes them out as text for people plus the same JSON in a
 * fenced block. run_setup_listener connects, subscribes and then handles events one by one,
 * passing membership changes to handle_membership and messages to handle_message. The nudged set
 * in Listener limits each mention to one attempt.
 */
#include "vorn-acp/src/setup_mode/setup_mode.hpp"

#include <cstdlib>

#include "platform/async/asio.hpp"
#include "platform/async/clock.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"
#include "platform/time/time.hpp"
#include "vorn-acp/src/config/rules.hpp"
#include "vorn-acp/src/gate/channel_types.hpp"
#include "vorn-acp/src/gate/gate.hpp"
#include "vorn-acp/src/ingress/author.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/relay/handle.hpp"
#include "vorn-sdk/builders/messages.hpp"

namespace vorn::acp::setup_mode {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace nostr = platform::nostr;
using json::OrderedJson;

namespace {

// The position of a name is the numeric value of its Surface enumerator: "cli_login" stands at
// index 2, so CliLogin must be 2. parse_requirement casts the index to the enum and to_json casts
// it back, so a change of order must be made in both places.
constexpr std::string_view kSurfaces[] = {"normalized_field", "env_key", "cli_login", "cli_config_invalid", "git_bash"};
// Tied by position to AcpAvailabilityStatus in the same way as kSurfaces is to its enum.
constexpr std::string_view kAvailability[] = {"available", "adapter_missing", "adapter_outdated", "cli_missing",
                                              "not_installed"};
constexpr std::uint32_t kMembershipAdded = 44100;
constexpr std::uint32_t kMembershipRemoved = 44101;
constexpr std::uint32_t kThreadReplyKind = 46010;

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

vorn::Result<std::string, std::string> text_member(const OrderedJson& object, std::string_view field,
                                                   std::string_view path) {
  auto v = json::get_string(object, field, path);
  if (!v) return fail(v.error().text);
  return *v;
}

// Reads the surface first and then only the members which that surface needs; other members are
// not looked at. The first problem found ends the parse, and path goes into the error so that it
// names the requirement concerned.
vorn::Result<RequirementPayload, std::string> parse_requirement(const OrderedJson& value, std::string path) {
  if (!value.is_object()) return fail(path + " must be an object");
  auto surface = text_member(value, "surface", path);
  if (!surface) return fail(surface.error());
  RequirementPayload r;
  std::size_t s = 0;
  while (s < std::size(kSurfaces) && kSurfaces[s] != *surface) ++s;
  // A search that reaches the table's end found no match. This test must stay ahead of the cast,
  // which would otherwise make an enumerator that does not exist.
  if (s == std::size(kSurfaces)) {
    return fail("unknown variant `" + *surface +
                "`, expected one of `normalized_field`, `env_key`, `cli_login`, `cli_config_invalid`, `git_bash`");
  }
  r.surface = static_cast<RequirementPayload::Surface>(s);
  using S = RequirementPayload::Surface;
  // Reads the two members shared by the CLI surfaces straight into r. An empty probe_args array is
  // accepted, and tool_name then uses its fallback.
  const auto probe = [&]() -> vorn::Result<void, std::string> {
    auto arr = json::get_array(value, "probe_args", path);
    if (!arr) return fail(arr.error().text);
    for (std::size_t i = 0; i < (*arr)->size(); ++i) {
      auto t = json::as_string((**arr)[i], json::index_path(json::join_path(path, "probe_args"), i));
      if (!t) return fail(t.error().text);
      r.probe_args.push_back(*t);
    }
    auto copy = text_member(value, "setup_copy", path);
    if (!copy) return fail(copy.error());
    r.setup_copy = *copy;
    return {};
  };
  switch (r.surface) {
    case S::NormalizedField: {
      auto f = text_member(value, "field", path);
      if (!f) return fail(f.error());
      r.field = *f;
      break;
    }
    case S::EnvKey: {
      auto k = text_member(value, "key", path);
      if (!k) return fail(k.error());
      r.key = *k;
      break;
    }
    case S::CliLogin: {
      if (auto ok = probe(); !ok) return fail(ok.error());
      auto a = text_member(value, "availability", path);
      if (!a) return fail(a.error());
      std::size_t i = 0;
      while (i < std::size(kAvailability) && kAvailability[i] != *a) ++i;
      if (i == std::size(kAvailability)) return fail("unknown variant `" + *a + "` in " + path + ".availability");
      r.availability = static_cast<AcpAvailabilityStatus>(i);
      break;
    }
    case S::CliConfigInvalid: {
      if (auto ok = probe(); !ok) return fail(ok.error());
      auto d = text_member(value, "diagnostic", path);
      if (!d) return fail(d.error());
      r.diagnostic = *d;
      break;
    }
    // This surface has no members of its own, so the name alone is a complete requirement.
    case S::GitBash:
      break;
  }
  return r;
}

// Takes the first probe argument as the program's name: {"foo", "status"} gives "foo", an empty
// list gives the fallback.
std::string tool_name(const RequirementPayload& r, std::string_view fallback) {
  return r.probe_args.empty() ? std::string(fallback) : r.probe_args.front();
}

}  // namespace

// Gives one step as a Markdown fragment without bullet or closing full stop, because nudge_body
// puts it into a list. For CliLogin the text depends on availability: only an available tool uses
// the payload's own setup_copy, the other states ask for an installation first.
std::string RequirementPayload::instruction() const {
  switch (surface) {
    case Surface::NormalizedField:
      return "set the **" + field + "** field in Edit Agent dropdowns";
    case Surface::EnvKey:
      return "set `" + key + "` in Edit Agent → Environment variables";
    case Surface::CliLogin: {
      const std::string name = tool_name(*this, "the agent");
      switch (availability) {
        case AcpAvailabilityStatus::Available:
          return setup_copy;
        case AcpAvailabilityStatus::AdapterMissing:
          return "install the " + name + " ACP adapter (open Agent runtimes in Settings to diagnose)";
        case AcpAvailabilityStatus::AdapterOutdated:
          return "reinstall the " + name +
                 " ACP adapter — the installed version is outdated (open Agent runtimes in Settings to diagnose)";
        case AcpAvailabilityStatus::CliMissing:
          return "install " + name + " CLI (open Agent runtimes in Settings to diagnose)";
        case AcpAvailabilityStatus::NotInstalled:
          return "install " + name + " (open Agent runtimes in Settings to diagnose)";
      }
      return setup_copy;
    }
    case Surface::CliConfigInvalid:
      // With "foo" as the first probe argument the path reads ~/.foo/config.toml.
      return "~/." + tool_name(*this, "the CLI") + "/config.toml is invalid: " + diagnostic +
             " — fix the config and restart the agent";
    case Surface::GitBash:
      return "install Git for Windows (open Agent runtimes in Settings to diagnose)";
  }
  return {};
}

// All three members must be present, though requirements may be an empty array. One bad
// requirement fails the whole payload, so no partial list is returned. The public key is kept as
// text and its format is not checked here.
vorn::Result<SetupPayload, std::string> SetupPayload::parse(std::string_view text) {
  auto parsed = json::parse_ordered(text);
  if (!parsed) return fail(parsed.error().text);
  const OrderedJson& v = *parsed;
  if (!v.is_object()) return fail("expected a JSON object");
  SetupPayload p;
  auto name = text_member(v, "agent_name", "");
  if (!name) return fail(name.error());
  auto pubkey = text_member(v, "agent_pubkey", "");
  if (!pubkey) return fail(pubkey.error());
  auto reqs = json::get_array(v, "requirements", "");
  if (!reqs) return fail(reqs.error().text);
  p.agent_name = *name;
  p.agent_pubkey = *pubkey;
  for (std::size_t i = 0; i < (*reqs)->size(); ++i) {
    auto r = parse_requirement((**reqs)[i], json::index_path("requirements", i));
    if (!r) return fail(r.error());
    p.requirements.push_back(std::move(*r));
  }
  return p;
}

// Separates "not set" from "broken". A missing, empty or non-UTF-8 value is a success without
// payload, while text that does not parse is an error naming the variable.
vorn::Result<std::optional<SetupPayload>, std::string> SetupPayload::from_env(const std::optional<std::string>& value) {
  if (!value || value->empty() || !platform::text::is_valid_utf8(*value)) return std::optional<SetupPayload>();
  auto p = parse(*value);
  if (!p) return fail("malformed " + std::string(kPayloadVariable) + ": " + p.error());
  return std::optional<SetupPayload>(std::move(*p));
}

// Writes for each surface just the members that parse_requirement reads for it, so the output can
// be parsed again. A new surface needs a case in both functions and an entry in kSurfaces. The
// ordered JSON type keeps the members in the order they are added here.
std::string SetupPayload::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["agent_name"] = agent_name;
  out["agent_pubkey"] = agent_pubkey;
  out["requirements"] = OrderedJson::array();
  using S = RequirementPayload::Surface;
  for (const auto& r : requirements) {
    OrderedJson o = OrderedJson::object();
    o["surface"] = kSurfaces[static_cast<int>(r.surface)];
    switch (r.surface) {
      case S::NormalizedField:
        o["field"] = r.field;
        break;
      case S::EnvKey:
        o["key"] = r.key;
        break;
      case S::CliLogin:
        o["probe_args"] = r.probe_args;
        o["setup_copy"] = r.setup_copy;
        o["availability"] = kAvailability[static_cast<int>(r.availability)];
        break;
      case S::CliConfigInvalid:
        o["probe_args"] = r.probe_args;
        o["setup_copy"] = r.setup_copy;
        o["diagnostic"] = r.diagnostic;
        break;
      case S::GitBash:
        break;
    }
    out["requirements"].push_back(std::move(o));
  }
  return json::dump(out);
}

// Builds the readable text and appends the payload as a fenced block, also when the requirement
// list is empty.
std::string SetupPayload::nudge_body() const {
  std::string text;
  if (requirements.empty()) {
    text = "**" + agent_name + "** needs configuration before it can respond. Open Edit Agent to configure it.";
  } else {
    std::string lines;
    // These flags choose the closing sentence. An EnvKey beside a CliConfigInvalid sets both later
    // flags and gets the mixed text; CliConfigInvalid alone gets the config-file text.
    bool git_bash = false;
    bool config_invalid = false;
    bool other = false;
    for (const auto& r : requirements) {
      if (!lines.empty()) lines += "\n";
      lines += "- " + r.instruction();
      if (r.surface == RequirementPayload::Surface::GitBash) git_bash = true;
      if (r.surface == RequirementPayload::Surface::CliConfigInvalid) {
        config_invalid = true;
      } else {
        other = true;
      }
    }
    std::string closing;
    // Tested first because a GitBash requirement also sets other, and would otherwise end in one
    // of the Edit Agent sentences.
    if (git_bash) {
      closing = "Open Agent runtimes in Settings, install Git for Windows, then re-check and restart the agent.";
    } else if (config_invalid && other) {
      closing =
          "Open Edit Agent in the Vorn app for the Vorn-managed fields; fix the external CLI config files manually "
          "and restart the agent.";
    } else if (other) {
      closing = "Open Edit Agent in the Vorn app to set these.";
    } else {
      closing = "Fix the config file(s) and restart the agent.";
    }
    text = "**" + agent_name + "** needs configuration before it can respond:\n" + lines + "\n\n" + closing;
  }
  return text + "\n\n```vorn:config-nudge\n" + to_json() + "\n```";
}

// The rules are checked before the insert, so an event that matched nothing is not marked. insert
// reports true only for a new id, which makes the test and the marking a single step.
bool should_nudge_for_event(const std::string& event_id, bool rules_matched, std::set<std::string>& nudged) {
  if (!rules_matched) return false;
  if (nudged.insert(event_id).second) return true;
  log::debug(kTarget, "setup-mode: skipping already-nudged event", {{"event_id", event_id}});
  return false;
}

filter::SubscriptionRule mentions_rule(std::vector<std::uint32_t> kinds) {
  filter::SubscriptionRule rule;
  rule.name = "setup-mentions";
  rule.channels = filter::ChannelScope::all();
  rule.kinds = std::move(kinds);
  rule.require_mention = true;
  rule.prompt_tag = "@mention";
  return rule;
}

// In Config mode the loaded rules replace everything, and the kinds worked out above them go
// unused. If the file cannot be loaded, the listener still starts, with the mention rule over the
// configured or default kinds.
std::vector<filter::SubscriptionRule> build_setup_subscription_rules(const config::Config& config) {
  std::vector<std::uint32_t> kinds = config.kinds.value_or(std::vector<std::uint32_t>{9, kThreadReplyKind});
  if (config.subscribe == config::SubscribeMode::Config) {
    auto rules = config::load_rules(config.rules_file);
    if (rules) return std::move(*rules);
    log::warn(kTarget,
              "setup-mode: could not load config rules (" + rules.error().message() + "); falling back to mentions");
  }
  return {mentions_rule(std::move(kinds))};
}

namespace {

// The references point at objects in the frame of run_setup_listener or at its caller's pool, so a
// Listener must not outlive that coroutine. Events are handled one after another, so nudged needs
// no lock.
struct Listener {
  config::Config& config;
  const SetupPayload& payload;
  asio::thread_pool& pool;
  std::string agent_hex;
  relay::HarnessRelay& link;
  gate::InboundAuthorGate& gate;
  gate::OwnerCache& owners;
  std::vector<filter::SubscriptionRule> rules;
  std::set<std::string> nudged;
};

// Answers inside the mention's thread. A mention M without a root tag becomes both parent and root
// of the reply; if M lies in a thread begun by R, the parent is M and the root is R.
async::awaitable<vorn::Result<void, std::string>> publish_nudge(Listener& l, const gate::AuthorizedListenerEvent& a) {
  const nostr::Event& event = *a.event.event;
  const auto thread = parse_thread_tags(event);
  sdk::builders::ThreadRef ref;
  auto own = platform::encoding::hex_decode_fixed<32>(event.id);
  if (!own) co_return fail("invalid event id: " + event.id);
  ref.parent = *own;
  ref.root = *own;
  if (thread.root) {
    auto root = platform::encoding::hex_decode_fixed<32>(*thread.root);
    // The length is tested beside the decoding, so that only a root id of exactly 64 characters is
    // used.
    if (!root || thread.root->size() != 64) co_return fail("invalid root event id: " + *thread.root);
    ref.root = *root;
  }
  auto draft = sdk::builders::build_message(a.event.channel_id, l.payload.nudge_body(), ref, {a.effective_author},
                                            false, {}, {});
  if (!draft) co_return fail("failed to build setup nudge: " + draft.error().message());
  auto signed_event = nostr::sign(*draft, l.config.keys, platform::time::system_clock().now_unix());
  if (!signed_event) co_return fail("failed to sign setup nudge: " + signed_event.error().message());
  auto published = co_await l.link.publisher().publish_event(std::move(*signed_event));
  if (!published) co_return fail("failed to publish setup nudge: " + published.error().message());
  log::info(kTarget, "setup-mode: nudge published",
            {{"channel_id", a.event.channel_id.to_string()}, {"event_id", event.id}});
  co_return vorn::Result<void, std::string>{};
}

// Ignores changes whose signer the gate does not accept. A removal unsubscribes the channel; any
// other kind that reaches this point is an addition. Failures are logged and the listener goes on.
async::awaitable<void> handle_membership(Listener& l, const relay::VornEvent& e) {
  if (!l.gate.membership_signer_accepted(*e.event)) co_return;
  const std::string channel = e.channel_id.to_string();
  if (e.event->kind == kMembershipRemoved) {
    if (auto r = co_await l.link.unsubscribe_channel(e.channel_id); !r) {
      log::warn(kTarget, "setup-mode: failed to unsubscribe from channel " + channel + ": " + r.error().message());
    }
    co_return;
  }
  const std::vector<platform::uuid::Uuid> one{e.channel_id};
  // Resolves the start-up rules for this one channel. If they do not cover it, the result is empty
  // and no subscription is made.
  for (auto& [id, filter] : config::resolve_channel_filters(l.config, one, l.rules)) {
    if (auto r = co_await l.link.subscribe_channel(id, filter); r) {
      log::info(kTarget, "setup-mode: subscribed to new channel " + channel);
    } else {
      log::warn(kTarget, "setup-mode: failed to subscribe to new channel " + channel + ": " + r.error().message());
    }
  }
}

// Runs the cheap local tests before the gate and the rules, which may suspend. Marking comes last,
// so a message that was refused or matched no rule does not use up its one answer. A mention of
// the agent is required here even if the loaded rules do not ask for one.
async::awaitable<void> handle_message(Listener& l, relay::VornEvent e) {
  const nostr::Event& event = *e.event;
  // The nudge is signed with the agent's own key, so without this test the agent could end up
  // answering itself.
  if (event.pubkey == l.agent_hex) co_return;
  if (!ingress::mentions(event, l.agent_hex)) co_return;
  // event refers into e, which is moved into the gate call below, so the id has to be copied
  // before that.
  const std::string id = event.id;
  auto admitted = co_await l.gate.authorize_listener_event(std::move(e), l.config.respond_to,
                                                           l.config.respond_to_allowlist, l.owners);
  if (!admitted) co_return;
  filter::EvalRuntime runtime;
  runtime.pool = &l.pool;
  auto matched =
      co_await filter::match_event(*admitted->event.event, l.rules, l.agent_hex, admitted->event.channel_id, runtime);
  if (!should_nudge_for_event(id, matched.has_value(), l.nudged)) co_return;
  // A failed nudge stays marked: the mention is answered at most once.
  auto published = co_await publish_nudge(l, *admitted);
  if (!published) log::warn(kTarget, "setup-mode: failed to publish nudge: " + published.error());
}

}  // namespace

// Returns only with an error: the event loop at the end has no successful way out. config and
// payload are taken by value, so they live in this frame for as long as the Listener refers to
// them.
async::awaitable<vorn::Result<void, std::string>> run_setup_listener(config::Config config, SetupPayload payload,
                                                                     asio::thread_pool& pool,
                                                                     async::BlockingThreads& requests) {
  log::info(kTarget, "vorn-acp entering setup mode",
            {{"agent", payload.agent_name}, {"requirements", payload.requirements.size()}});
  const std::string agent_hex = config.keys.public_key().to_hex();
  // Taken before the connection is opened, so whatever is sent while the start-up steps run is
  // later than the watermark. The lower bound of zero covers a system clock set before 1970.
  const auto watermark = std::max<std::int64_t>(0, platform::time::system_clock().now_unix());
  relay::LinkRuntime runtime;
  runtime.pool = &pool;
  runtime.requests = &requests;
  runtime.event_capacity = relay::event_channel_capacity_from(config.environment.event_buffer);
  auto link =
      co_await relay::HarnessRelay::connect(config.relay_url, agent_hex, config.keys, config.auth_attestation, runtime);
  if (!link) co_return fail("setup-mode relay connect error: " + link.error().message());
  // A failed watermark is only logged, whereas a failed membership subscription below ends the
  // start-up, because new channels could not be noticed without it.
  if (auto r = co_await link->set_startup_watermark(watermark); !r) {
    log::warn(kTarget, "setup-mode: failed to set startup watermark: " + r.error().message());
  }
  // Comes before channel discovery, so a channel joined while discovery is running can still be
  // announced.
  if (auto r = co_await link->subscribe_membership_notifications(); !r) {
    co_return fail("setup-mode membership subscribe error: " + r.error().message());
  }
  log::info(kTarget, "setup-mode: connected and subscribed to membership notifications");

  relay::RestClient rest = link->rest_client();
  auto discovered = co_await link->discover_channels();
  // The gate needs the channel types discovery learns; it is built right
  // after it, which keeps the failure order of the other start-up steps.
  relay::DiscoveredChannels channels = discovered ? *discovered : relay::DiscoveredChannels{};
  auto gate = co_await gate::InboundAuthorGate::connect(
      gate::gate_reads(rest, gate::channel_type_lookup(channels, rest)), agent_hex, "setup startup");
  gate::OwnerCache owners(
      gate::resolve_agent_owner(config.keys.public_key(), config.environment.auth_tag, config.agent_owner));
  if (!discovered) co_return fail("setup-mode channel discovery error: " + discovered.error().message());
  log::info(kTarget, "setup-mode: discovered " + std::to_string(channels.size()) + " channel(s)");

  // The rules are built once and kept in the Listener, so channels joined later are filtered by
  // the same rules as those found at the start.
  Listener l{config, payload, pool, agent_hex, *link, gate, owners, build_setup_subscription_rules(config), {}};
  std::vector<platform::uuid::Uuid> ids;
  for (const auto& [id, info] : channels) ids.push_back(id);
  const auto filters = config::resolve_channel_filters(config, ids, l.rules);
  if (filters.empty())
    log::warn(kTarget, "setup-mode: no channel subscriptions resolved — nudge listener will sit idle");
  // A channel that cannot be subscribed is logged and skipped, and the remaining ones are still
  // tried.
  for (const auto& [id, filter] : filters) {
    if (auto r = co_await link->subscribe_channel(id, filter); r) {
      log::info(kTarget, "setup-mode: subscribed to channel " + id.to_string());
    } else {
      log::warn(kTarget, "setup-mode: failed to subscribe to channel " + id.to_string() + ": " + r.error().message());
    }
  }

  for (;;) {
    auto next = co_await link->events().recv();
    // Covers both a closed queue and an empty event, the form in which recover_link reports a lost
    // link. Either way a reconnect is requested, and only a failure of that request ends the
    // listener.
    if (!next || !*next) {
      log::warn(kTarget, "setup-mode: relay event stream ended — requesting reconnect");
      if (auto r = co_await link->reconnect(); !r) {
        log::error(kTarget, "setup-mode: relay background task is gone: " + r.error().message() + " — exiting");
        // Setup mode cannot do its job without the relay: a failure, so the
        // host restarts it rather than taking the stop as done.
        co_return fail("setup-mode: relay background task is gone: " + r.error().message());
      }
      continue;
    }
    relay::VornEvent e = std::move(**next);
    const std::uint32_t kind = e.event->kind;
    if (kind == kMembershipAdded || kind == kMembershipRemoved) {
      // Refreshes the gate for the connection that delivered the event before handle_membership
      // asks it about the signer.
      co_await l.gate.refresh_for_generation(e.link_generation, "listener");
      co_await handle_membership(l, e);
    } else if (kind == ingress::kChannelMessageKind || kind == kThreadReplyKind) {
      // Kinds that fit neither branch are dropped, even if the loaded rules subscribed to them.
      co_await handle_message(l, std::move(e));
    }
  }
}

}  // namespace vorn::acp::setup_mode
