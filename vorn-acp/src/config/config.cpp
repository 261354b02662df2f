/*
 * Turns parsed CliArgs into a checked Config, or into the first ConfigError met on the way.
 * Config::from_args settles the key first and then runs a fixed series of steps that share the
 * arguments and the half-built Config. Doubtful but usable values are logged and adjusted, while
 * contradictory ones are refused. The order matters in two ways: it decides which error is
 * reported, and read_settings must come last because it moves strings out of the arguments that
 * earlier steps still read. Also here are the one-line summary of a finished Config and the
 * carrying over of older environment variable names.
 */
#include "vorn-acp/src/config/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/encoding/hex.hpp"
#include "platform/fs/fs.hpp"
#include "platform/held/registry.hpp"
#include "platform/log/log.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::acp::config {

namespace log = platform::log;
namespace nostr = platform::nostr;
namespace text = platform::text;

namespace {

constexpr std::string_view kConfigLogTarget = "vorn_acp::config";

void warn(std::string_view message, log::Fields fields = {}) { log::warn(kConfigLogTarget, message, fields); }

// Inline text wins and the file is then not opened. The test is on presence, so an empty inline
// text still counts as given. With neither, the result is a success holding nothing, which callers
// must keep apart from a file that could not be read.
vorn::Result<std::optional<std::string>, ConfigError> text_or_file(const std::optional<std::string>& value,
                                                                   const std::optional<std::string>& file) {
  if (value) return value;
  if (!file) return std::optional<std::string>();
  auto content = platform::fs::read_text_file(*file);
  if (!content) return std::unexpected(ConfigError::io(content.error()));
  return std::optional<std::string>(std::move(*content));
}

// --idle-timeout beats the deprecated --turn-timeout, and a given 0 is raised to 1. With idle 30
// and turn 60 the result is 30 plus a warning; with turn 0 alone it is 1 plus two warnings.
std::uint64_t idle_timeout_from(const CliArgs& a) {
  std::uint64_t value = kDefaultIdleTimeout;
  if (a.idle_timeout && a.turn_timeout) {
    warn(
        "--turn-timeout / VORN_ACP_TURN_TIMEOUT is deprecated and ignored when --idle-timeout / "
        "VORN_ACP_IDLE_TIMEOUT is also set");
    value = *a.idle_timeout;
  } else if (a.idle_timeout) {
    value = *a.idle_timeout;
  } else if (a.turn_timeout) {
    warn(
        "--turn-timeout / VORN_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / "
        "VORN_ACP_IDLE_TIMEOUT instead");
    value = *a.turn_timeout;
  } else {
    // The default leaves here, past the zero check, so that check applies to values the user gave.
    return value;
  }
  if (value == 0) {
    warn("idle timeout of 0 is invalid — using 1s minimum");
    value = 1;
  }
  return value;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

ConfigError ConfigError::key_parse(std::string key_error) { return {Kind::KeyParse, std::move(key_error)}; }
ConfigError ConfigError::io(std::string os_error) { return {Kind::Io, std::move(os_error)}; }
ConfigError ConfigError::config_file(std::string message) { return {Kind::ConfigFile, std::move(message)}; }

// The detail is appended as it stands, so a message already complete in itself, such as an
// allowlist refusal, appears after the "config file error: " prefix even when no file was
// involved.
std::string ConfigError::message() const {
  switch (kind_) {
    case Kind::KeyParse:
      return "failed to parse nostr keys: " + detail_;
    case Kind::Io:
      return "failed to read file: " + detail_;
    case Kind::ConfigFile:
      return "config file error: " + detail_;
  }
  // Reached only if kind_ holds none of the three enumerators.
  return detail_;
}

// Gives the kind's name with the detail in quoted form, for example Io("..."), where message()
// gives a sentence for the user.
std::string ConfigError::debug() const {
  const char* name = kind_ == Kind::KeyParse ? "KeyParse" : kind_ == Kind::Io ? "Io" : "ConfigFile";
  return std::string(name) + "(" + text::quoted(detail_) + ")";
}

// Entries are trimmed and lowercased before the check, so upper-case hex is accepted and two
// spellings of one key collapse into one set entry. The first bad entry ends the run, and the
// message quotes it as the user wrote it. An empty input yields an empty set, which is why
// read_author_gate refuses an empty list before calling.
vorn::Result<std::set<std::string>, std::string> validate_allowlist(std::span<const std::string> entries) {
  std::set<std::string> keys;
  for (const std::string& entry : entries) {
    std::string key = text::ascii::to_lower(text::trim(entry));
    if (!platform::encoding::is_lower_hex(key, 64)) {
      return std::unexpected("invalid pubkey in --respond-to-allowlist: '" + entry +
                             "' (must be exactly 64 hex characters)");
    }
    keys.insert(std::move(key));
  }
  return keys;
}

// Passes when either setting is Queue, so the one refused case is a cancelling or steering mode
// with Drop. Since Steer is the default handling, --dedup=drop alone is refused and needs
// --multiple-event-handling=queue beside it.
vorn::Result<void, std::string> validate_multiple_event_handling(MultipleEventHandling handling, DedupMode dedup) {
  if (handling == MultipleEventHandling::Queue || dedup == DedupMode::Queue) return {};
  return std::unexpected(
      std::string("--multiple-event-handling=steer (or interrupt/owner-interrupt) requires --dedup=queue. "
                  "DedupMode::Drop discards events during the cancel drain window, producing incomplete "
                  "merged prompts."));
}

namespace {

using Step = vorn::Result<void, ConfigError>;

// The prompt texts and the interval floors.
Step read_prompts(const CliArgs& a, Config& c) {
  // The steps here run in the order in which errors are reported: an unreadable system prompt file
  // is named before a bad interval, and a bad interval before the heartbeat prompt file is opened.
  auto system_prompt = text_or_file(a.system_prompt, a.system_prompt_file);
  if (!system_prompt) return std::unexpected(std::move(system_prompt.error()));
  c.system_prompt = std::move(*system_prompt);
  // Zero means off, so just the gap between off and the floor is refused: 0 and 10 pass, 1 to 9 do
  // not. Values above the cap pass here and are lowered in read_turn_bounds.
  if (a.heartbeat_interval >= 1 && a.heartbeat_interval <= 9) {
    return std::unexpected(ConfigError::config_file("heartbeat interval must be 0 (disabled) or ≥10 seconds"));
  }
  if (a.turn_liveness_secs >= 1 && a.turn_liveness_secs <= 4) {
    return std::unexpected(ConfigError::config_file("turn liveness interval must be 0 (disabled) or ≥5 seconds"));
  }
  auto heartbeat_prompt = text_or_file(a.heartbeat_prompt, a.heartbeat_prompt_file);
  if (!heartbeat_prompt) return std::unexpected(std::move(heartbeat_prompt.error()));
  c.heartbeat_prompt = std::move(*heartbeat_prompt);
  // With the base prompt switched off the file is not opened, so an unreadable path does no harm
  // in that case.
  if (!a.no_base_prompt && a.base_prompt_file) {
    auto content = platform::fs::read_text_file(*a.base_prompt_file);
    if (!content) return std::unexpected(ConfigError::io(content.error()));
    // The size is in bytes, not characters, and is checked after the whole file has been read. A
    // file of exactly kBasePromptLimit bytes is accepted.
    if (content->size() > kBasePromptLimit) {
      return std::unexpected(ConfigError::config_file("base prompt file " + *a.base_prompt_file +
                                                      " exceeds 1 MB limit (" + std::to_string(content->size()) +
                                                      " bytes)"));
    }
    c.base_prompt = std::move(*content);
  }
  return {};
}

// Options that config mode takes from the rules file instead, and the agent
// program.
Step read_agent_program(CliArgs& a, Config& c) {
  // These are warnings and not refusals: the values stay in the arguments and read_settings still
  // copies them into the Config.
  if (a.subscribe == SubscribeMode::Config) {
    if (a.kinds) warn("--kinds is ignored in config mode");
    if (a.channels) warn("--channels is ignored in config mode");
    if (a.no_mention_filter) warn("--no-mention-filter is ignored in config mode");
  }

  // The agent program.
  if (text::trim(a.agent_command).empty()) {
    return std::unexpected(ConfigError::config_file("agent_command must not be empty"));
  }
  // Moves the argument list out of a, so later steps must read c.agent_args. The command itself is
  // left in place because codex_network_env needs it afterwards.
  c.agent_args = normalize_agent_args(a.agent_command, std::move(a.agent_args));
  if (a.channels) {
    // Only warns. The list is not changed in this step, and read_settings moves it on whole.
    for (const std::string& entry : *a.channels) {
      if (!platform::uuid::Uuid::is_valid(entry)) {
        warn("--channels entry is not a valid UUID and will be ignored", {{"channel", entry}});
      }
    }
  }
  return {};
}

// Intervals and turn bounds.
Step read_turn_bounds(const CliArgs& a, Config& c) {
  c.heartbeat_interval = a.heartbeat_interval;
  // Too long an interval is lowered to the cap, not refused: 100000 becomes 86400. The warning
  // carries the number the user gave.
  if (c.heartbeat_interval > kIntervalCap) {
    warn("heartbeat interval exceeds 24h — capping at 86400s", {{"interval", a.heartbeat_interval}});
    c.heartbeat_interval = kIntervalCap;
  }
  c.turn_liveness_secs = a.turn_liveness_secs;
  if (c.turn_liveness_secs > kIntervalCap) {
    warn("turn liveness interval exceeds 24h — capping at 86400s", {{"interval", a.turn_liveness_secs}});
    c.turn_liveness_secs = kIntervalCap;
  }
  c.idle_timeout = idle_timeout_from(a);
  c.max_turn_duration = a.max_turn_duration;
  // Zero is replaced before the two comparisons below, so they see the value that will be used.
  // With a turn limit of 0 and an idle timeout of 90, the limit becomes 60 and is then refused for
  // being below 90.
  if (c.max_turn_duration == 0) {
    warn("max turn duration of 0 is invalid — using 60s minimum");
    c.max_turn_duration = 60;
  }
  if (c.max_turn_duration > kMaxTurnDurationCeiling) {
    return std::unexpected(ConfigError::config_file("max_turn_duration (" + std::to_string(c.max_turn_duration) +
                                                    "s) exceeds ceiling (" + std::to_string(kMaxTurnDurationCeiling) +
                                                    "s / 7 days)"));
  }
  // The idle timeout must be strictly smaller, so equal values are refused too. This relies on
  // both fields having been settled above, including the rise from 0 to 1.
  if (c.max_turn_duration <= c.idle_timeout) {
    return std::unexpected(ConfigError::config_file("idle_timeout (" + std::to_string(c.idle_timeout) +
                                                    "s) must be less than max_turn_duration (" +
                                                    std::to_string(c.max_turn_duration) + "s)"));
  }
  return {};
}

// The author gate's allowlist and the modes the deployment permits.
Step read_author_gate(const CliArgs& a, Config& c) {
  // The allowlist is filled only in this mode, so in the others the set stays empty whatever the
  // user listed.
  if (a.respond_to == RespondTo::Allowlist) {
    if (!a.respond_to_allowlist || a.respond_to_allowlist->empty()) {
      return std::unexpected(
          ConfigError::config_file("--respond-to=allowlist requires --respond-to-allowlist with at least one pubkey"));
    }
    auto keys = validate_allowlist(*a.respond_to_allowlist);
    if (!keys) return std::unexpected(ConfigError::config_file(std::move(keys.error())));
    c.respond_to_allowlist = std::move(*keys);
  } else if (a.respond_to_allowlist) {
    warn("--respond-to-allowlist is ignored when --respond-to is not 'allowlist'");
  }

  // Modes the deployment permits.
  if (a.allowed_respond_to) {
    // All names are checked before the mode is compared, so a misspelt entry is reported even when
    // the chosen mode is listed correctly.
    for (const std::string& entry : *a.allowed_respond_to) {
      const std::string name = text::ascii::to_lower(text::trim(entry));
      if (name != "owner-only" && name != "allowlist" && name != "anyone" && name != "nobody") {
        return std::unexpected(ConfigError::config_file("invalid value in VORN_ACP_ALLOWED_RESPOND_TO: '" + entry +
                                                        "' (valid values: owner-only, allowlist, anyone, nobody)"));
      }
      c.allowed_respond_to.emplace_back(text::trim(entry));
    }
    const std::string_view mode = word(a.respond_to);
    // An empty list places no limit on the mode.
    if (!c.allowed_respond_to.empty() && std::ranges::find(c.allowed_respond_to, mode) == c.allowed_respond_to.end()) {
      return std::unexpected(ConfigError::config_file(
          "respond_to '" + std::string(mode) + "' is not permitted on this deployment (VORN_ACP_ALLOWED_RESPOND_TO=" +
          join(*a.allowed_respond_to, ",") + ")"));
    }
  }
  return {};
}

// Everything else, normalised where the field says so.
Step read_settings(CliArgs& a, Config& c) {
  // Text made of blanks alone counts as not given, so the field keeps its initial state.
  if (a.team_instructions) {
    const auto trimmed = text::trim(*a.team_instructions);
    if (!trimmed.empty()) c.team_instructions = std::string(trimmed);
  }
  if (a.session_title) c.session_title = sanitize_session_title(*a.session_title);
  // The owner is compared with lowercase-hex author keys everywhere, so it
  // is settled here, in that form, whichever form was configured.
  if (a.agent_owner && !text::trim(*a.agent_owner).empty()) {
    auto owner = platform::nostr::PublicKey::parse(*a.agent_owner);
    if (!owner) {
      return std::unexpected(ConfigError::config_file("invalid --agent-owner (expected 64 hex characters or npub): " +
                                                      owner.error().message()));
    }
    // An npub and its hex spelling end up as the same text here, which is what makes a plain
    // string comparison with author keys work.
    c.agent_owner = owner->to_hex();
  }
  // From here on strings are moved out, so relay_url and agent_command must not be read from a
  // after this step.
  c.relay_url = std::move(a.relay_url);
  c.agent_command = std::move(a.agent_command);
  c.mcp_command = std::move(a.mcp_command);
  c.rules_file = std::move(a.config);
  c.exit_after_inactivity = a.exit_after_inactivity;
  c.idle_pool_sleep = a.idle_pool_sleep;
  c.agents = a.agents;
  c.context_message_limit = a.context_message_limit;
  c.max_turns_per_session = a.max_turns_per_session;
  c.no_base_prompt = a.no_base_prompt;
  c.initial_message = std::move(a.initial_message);
  c.model = std::move(a.model);
  c.effort_level = std::move(a.effort_level);
  c.permission_mode = a.permission_mode;
  c.subscribe = a.subscribe;
  c.kinds = std::move(a.kinds);
  c.channels = std::move(a.channels);
  c.no_mention_filter = a.no_mention_filter;
  c.dedup = a.dedup;
  c.multiple_event_handling = a.multiple_event_handling;
  // The switches that turn something off are inverted here, so the rest of the program reads
  // positive fields and a default command line leaves all of them on.
  c.ignore_self = !a.no_ignore_self;
  c.presence = !a.no_presence;
  c.typing = !a.no_typing;
  // The parser refuses --memory together with --no-memory, but CliArgs filled in another way may
  // hold both, and then off wins.
  c.memory = a.memory && !a.no_memory;
  c.relay_observer = a.relay_observer;
  c.lazy_pool = a.lazy_pool;
  c.respond_to = a.respond_to;
  c.environment = std::move(a.environment);
  // A text that does not read as an attestation leaves the relay link
  // without one; owner resolution, which reads the same text, says why.
  if (c.environment.auth_tag) {
    if (auto parsed = sdk::nip_oa::parse_auth_tag(*c.environment.auth_tag)) c.auth_attestation = parsed->tag();
  }
  return {};
}

}  // namespace

vorn::Result<Config, ConfigError> Config::from_args(CliArgs a) {
  // 1. The key comes first: nothing else is read with a bad key.
  auto key = nostr::SecretKey::parse(a.private_key);
  // Overwritten in place before it is released, so the text does not linger
  // in freed memory.
  platform::secret::secure_wipe(a.private_key);
  // The wipe comes before this return, so the key text is cleared when parsing failed as well. The
  // error carries the parser's message.
  if (!key) return std::unexpected(ConfigError::key_parse(key.error().message()));
  // A secret found in another option's value stops the run here, before a step can log, open or
  // copy that value. The refusal names the option and not its value, and the key member picks the
  // wording.
  if (a.secret_given_as) {
    const std::string where = "the value of " + a.secret_given_as->name;
    return std::unexpected(ConfigError::config_file(a.secret_given_as->key ? nostr::signing_key_refusal(where)
                                                                           : nostr::held_secret_refusal(where)));
  }
  // The Config is built around the parsed key, which is why a key must exist before any other step
  // can store a result.
  Config c(std::move(*key));

  // The steps in order; each refuses with the first error it finds.
  if (auto r = read_prompts(a, c); !r) return std::unexpected(std::move(r.error()));
  if (auto r = read_agent_program(a, c); !r) return std::unexpected(std::move(r.error()));
  if (auto r = read_turn_bounds(a, c); !r) return std::unexpected(std::move(r.error()));
  if (auto r = read_author_gate(a, c); !r) return std::unexpected(std::move(r.error()));

  // Has to run before read_settings, which moves both strings away. An empty result leaves the
  // agent's environment and the flag as they are.
  if (auto pair = codex_network_env(a.agent_command, a.relay_url)) {
    c.agent_env.push_back(std::move(*pair));
    c.codex_network_access = true;
  }
  if (auto ok = validate_multiple_event_handling(a.multiple_event_handling, a.dedup); !ok) {
    return std::unexpected(ConfigError::config_file(std::move(ok.error())));
  }

  if (auto r = read_settings(a, c); !r) return std::unexpected(std::move(r.error()));
  return c;
}

// Ends the process when parsing fails, and that includes --help, which the parser also delivers as
// an error. A caller therefore only ever gets a ConfigError back, never a parse error.
vorn::Result<Config, ConfigError> Config::from_cli(std::span<const std::string> argv) {
  auto parsed = parse_cli(argv);
  if (!parsed) std::exit(report_parse_error(parsed.error()));
  return from_args(std::move(*parsed));
}

// Builds one line of key=value pairs meant for reading, not for parsing back, as the agent's
// arguments follow agent_cmd separated by plain spaces. It leaves out the prompts and the private
// key, and passes the relay address through shown_url.
std::string Config::summary() const {
  std::string s;
  s.reserve(512);
  // Puts the space before each pair except the first, and the unit straight after the value, as in
  // max_turn=7200s.
  auto add = [&s](std::string_view key, std::string_view value, std::string_view unit = {}) {
    if (!s.empty()) s += ' ';
    s += key;
    s += '=';
    s += value;
    s += unit;
  };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  add("relay", platform::held::shown_url(relay_url));
  add("pubkey", keys.public_key().to_hex());
  add("agent_cmd", agent_command);
  s += ' ';
  s += join(agent_args, " ");
  add("mcp_cmd", mcp_command);
  add("idle_timeout", std::to_string(idle_timeout), "s");
  add("max_turn", std::to_string(max_turn_duration), "s");
  add("agents", std::to_string(agents));
  add("heartbeat", std::to_string(heartbeat_interval), "s");
  add("subscribe", log_form(subscribe));
  add("dedup", log_form(dedup));
  add("meh", log_form(multiple_event_handling));
  add("ignore_self", flag(ignore_self));
  add("context_limit", std::to_string(context_message_limit));
  add("max_turns_per_session", std::to_string(max_turns_per_session));
  add("presence", flag(presence));
  add("typing", flag(typing));
  add("memory", flag(memory));
  add("model", model ? std::string_view(*model) : std::string_view("(agent default)"));
  add("permission_mode", text_form(permission_mode));
  if (respond_to == RespondTo::Allowlist) {
    // Gives just the number of keys, so two allowed authors appear as allowlist(2) and a long list
    // cannot swamp the line.
    add("respond_to", "allowlist(" + std::to_string(respond_to_allowlist.size()) + ")");
  } else {
    add("respond_to", word(respond_to));
  }
  if (!allowed_respond_to.empty()) {
    // Sorts a copy, because the method is const and the configured order should stay as it was.
    std::vector<std::string> sorted = allowed_respond_to;
    std::ranges::sort(sorted);
    s += " allowed_respond_to=[" + join(sorted, ",") + "]";
  }
  return s;
}

// Changes the process environment, so it has to run before the arguments are parsed and before
// other threads exist, since setenv is not thread-safe against readers.
void propagate_legacy_env_vars() {
  auto readable = [](const char* name) -> const char* {
    const char* v = std::getenv(name);
    // Text that is not valid UTF-8 counts as absent. An empty value is valid, so a current name
    // set to "" still keeps the older one from being used.
    return v != nullptr && text::is_valid_utf8(v) ? v : nullptr;
  };
  for (const auto& [current, legacy] :
       {std::pair{"VORN_PRIVATE_KEY", "VORN_ACP_PRIVATE_KEY"}, std::pair{"VORN_API_TOKEN", "VORN_ACP_API_TOKEN"}}) {
    if (readable(current) != nullptr) continue;
    // The overwrite flag is needed: the current name may be set to unreadable bytes, and with 0
    // that value would stay in place.
    if (const char* old = readable(legacy)) ::setenv(current, old, 1);
  }
}

}  // namespace vorn::acp::config
