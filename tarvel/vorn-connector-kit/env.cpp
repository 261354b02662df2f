/*
 * Turns an agent payload and a few settings into one environment map, or into an error saying why
 * the deploy is refused. build_env drives the work: it checks relay, owner, arguments and
 * respond-to mode in turn, stopping at the first failure, and collects the harness values as
 * optional entries. assemble_env then lays the user's maps down first and the harness entries on
 * top, so the harness has the last word on its own names. No mutable state is shared between
 * calls.
 */
#include "tarvel/vorn-connector-kit/env.hpp"

#include <algorithm>
#include <utility>

#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::sandbox_connector {
namespace {

namespace text = vorn::platform::text;
namespace ascii = vorn::platform::text::ascii;

// Message text only. The accepted modes are compared as literals in check_respond_to, so a new
// mode has to be added in both places.
constexpr std::string_view kModes = "owner-only, allowlist, anyone, nobody";

// Folds missing and blank into nullopt, so callers have a single "not given" case to test.
std::optional<std::string> trimmed_unless_blank(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  const std::string_view t = text::trim(*s);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_hex64(std::string_view s) { return s.size() == 64 && std::all_of(s.begin(), s.end(), ascii::is_hex_digit); }

}  // namespace

bool is_harness_name(std::string_view name) {
  return std::find(kHarnessNames.begin(), kHarnessNames.end(), name) != kHarnessNames.end();
}

// The empty check has to come first, because front() and begin() + 1 both need at least one
// character. "_A1" passes, while "1A" and "A-B" fail.
bool is_valid_env_key(std::string_view name) {
  if (name.empty()) return false;
  const char first = name.front();
  if (!ascii::is_alpha(first) && first != '_') return false;
  return std::all_of(name.begin() + 1, name.end(), [](char c) { return ascii::is_alnum(c) || c == '_'; });
}

// Later sources win: second overrides first, and harness overrides both. Name checks apply to the
// two user maps only; harness names are taken as given.
vorn::Result<Env, ConnectorError> assemble_env(const StringMap& first, const StringMap& second,
                                               const std::vector<HarnessEntry>& harness) {
  Env env;
  for (const StringMap* map : {&first, &second}) {
    for (const auto& [name, value] : *map) {
      if (!is_valid_env_key(name)) return std::unexpected(ConnectorError::invalid_env_key(name));
      if (name == kNoPresence) return std::unexpected(ConnectorError::forbidden_env_key());
      env[name] = value;
    }
  }
  for (const HarnessEntry& entry : harness) {
    // Erasing comes before the value test on purpose: an entry without a value still removes
    // whatever the user set under that name, so a user cannot supply a harness variable that the
    // harness left unset.
    env.erase(entry.name);
    if (entry.value) env[entry.name] = *entry.value;
  }
  // Measured after merging, so overridden values do not count. Only name and value bytes are
  // added: FOO with value bar counts as 6. A total exactly equal to the cap is accepted.
  std::uint64_t size = 0;
  for (const auto& [name, value] : env) size += name.size() + value.size();
  if (size > kEnvCapBytes) return std::unexpected(ConnectorError::env_too_large(size));
  return env;
}

// Returns maps in rising precedence for assemble_env. When launch is present, env_vars is ignored
// entirely. The pointers refer into agent or to the static empty map, so agent must outlive their
// use.
std::pair<const StringMap*, const StringMap*> user_maps(const AgentPayload& agent) {
  static const StringMap kEmpty;
  if (agent.launch) return {&agent.launch->policy_env, &agent.launch->env};
  return {&kEmpty, &agent.env_vars};
}

// Either identity is enough, and both are kept when both are given. A blank value counts as
// absent, so a blank auth_tag with no owner key is refused.
vorn::Result<Owner, std::string> resolve_owner(const AgentPayload& agent) {
  Owner owner;
  owner.auth_tag = trimmed_unless_blank(agent.auth_tag);
  if (agent.launch) owner.owner_pubkey = trimmed_unless_blank(agent.launch->owner_pubkey);
  if (!owner.auth_tag && !owner.owner_pubkey) {
    return std::unexpected(std::string(
        "deploy refused: neither auth_tag nor launch.owner_pubkey resolved \u2014 without an owner the agent "
        "cannot honor !shutdown"));
  }
  return owner;
}

// A missing or empty mode passes at once, without looking at the allowlist. List entries are
// validated only in "allowlist" mode, where at least one is required. The two tails let a caller
// extend the matching messages.
vorn::Result<void, std::string> check_respond_to(const AgentPayload& agent, std::string_view unknown_mode_tail,
                                                 std::string_view empty_allowlist_tail) {
  if (!agent.respond_to || agent.respond_to->empty()) return {};
  const std::string& mode = *agent.respond_to;
  if (mode != "owner-only" && mode != "allowlist" && mode != "anyone" && mode != "nobody") {
    return std::unexpected("deploy refused: respond_to " + text::quoted(mode) +
                           " is not a mode the harness accepts (expected one of " + std::string(kModes) + ")" +
                           std::string(unknown_mode_tail));
  }
  if (mode != "allowlist") return {};
  if (!agent.respond_to_allowlist || agent.respond_to_allowlist->empty()) {
    return std::unexpected(
        "deploy refused: respond_to is \"allowlist\" but the allowlist is empty \u2014 the harness refuses this at "
        "startup" +
        std::string(empty_allowlist_tail));
  }
  for (const std::string& entry : *agent.respond_to_allowlist) {
    if (!is_hex64(text::trim(entry))) {
      return std::unexpected("deploy refused: invalid pubkey in respond_to_allowlist: " + text::quoted(entry) +
                             " (must be exactly 64 hex characters)");
    }
  }
  return {};
}

std::string empty_relay_url_refusal() {
  return "deploy refused: relay_url is empty \u2014 the agent would have no relay to connect to";
}

// Must pass before the arguments are joined: the entries "a,b" and "c" would join to "a,b,c" and
// be read back as three arguments.
vorn::Result<void, std::string> check_agent_args(const AgentPayload& agent) {
  if (!agent.launch) return {};
  for (const auto& arg : agent.launch->args) {
    if (arg.find(',') != std::string::npos) {
      return std::unexpected("deploy refused: launch.args entry " + text::quoted(arg) +
                             " contains \",\", which the harness would split into two arguments "
                             "(VORN_ACP_AGENT_ARGS is comma-separated)");
    }
  }
  return {};
}

// Does no escaping, so items must not contain commas themselves. An empty list gives an empty
// string.
std::string join_commas(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

vorn::Result<Env, std::string> build_env(const AgentPayload& agent, const EnvSettings& settings) {
  const std::string_view relay = text::trim(agent.relay_url);
  if (relay.empty()) return std::unexpected(empty_relay_url_refusal());
  const std::string key(text::trim(agent.private_key_nsec));
  auto owner = resolve_owner(agent);
  if (!owner) return std::unexpected(std::move(owner.error()));

  std::optional<std::string> command;
  // Pointing at the optional avoids a copy and keeps "no launch" (null) apart from "launch without
  // a command".
  const std::optional<std::string>* given = agent.launch ? &agent.launch->command : nullptr;
  if (settings.command == AgentCommand::TrimmedOrDefault) {
    command = given != nullptr ? trimmed_unless_blank(*given) : std::nullopt;
    if (!command) command = "vorn-agent";
  } else if (given != nullptr && *given && !(*given)->empty()) {
    command = **given;
  }
  if (auto ok = check_agent_args(agent); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::string> args;
  if (agent.launch && !agent.launch->args.empty()) args = join_commas(agent.launch->args);

  if (auto ok = check_respond_to(agent); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::string> respond_to;
  if (agent.respond_to && !agent.respond_to->empty()) respond_to = *agent.respond_to;
  std::optional<std::string> allowlist;
  if (agent.respond_to_allowlist && !agent.respond_to_allowlist->empty()) {
    allowlist = join_commas(*agent.respond_to_allowlist);
  }
  std::optional<std::string> inactivity;
  if (settings.inactivity_seconds) inactivity = std::to_string(*settings.inactivity_seconds);

  // Entries holding nullopt still matter: listing a name here is what makes assemble_env drop a
  // user-supplied value for it.
  const std::vector<HarnessEntry> harness{
      {"VORN_RELAY_URL", std::string(relay)},
      {"VORN_PRIVATE_KEY", key},
      {"NOSTR_PRIVATE_KEY", key},
      {"VORN_AUTH_TAG", owner->auth_tag},
      {"VORN_ACP_AGENT_OWNER", owner->owner_pubkey},
      {"VORN_ACP_AGENT_COMMAND", command},
      {"VORN_ACP_AGENT_ARGS", args},
      {"VORN_ACP_MCP_COMMAND", std::string("vorn-dev-mcp")},
      {"VORN_ACP_RESPOND_TO", respond_to},
      {"VORN_ACP_RESPOND_TO_ALLOWLIST", allowlist},
      {"VORN_ACP_EXIT_AFTER_INACTIVITY", inactivity},
      {"VORN_MANAGED_AGENT_START_NONCE", settings.generation},
  };
  const auto [first, second] = user_maps(agent);
  auto env = assemble_env(*first, *second, harness);
  if (!env) return std::unexpected(env.error().message());
  // The error type differs from assemble_env's, so the result cannot be returned directly; the map
  // is moved into a new one to avoid copying it.
  return std::move(*env);
}

}  // namespace vorn::sandbox_connector
