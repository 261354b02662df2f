/*
 * Defines the harness command line and its three utility commands, and turns arguments plus
 * environment into the records of cli.hpp. A parse function builds its Command, lets args::parse
 * match it against argv and the environment lookup, and copies the matches into a record through a
 * Reader, which remembers the first missing value and is asked about it once at the end. Before
 * parsing, parse_cli registers the run's secrets in the held registry, because secret_slot and the
 * printing of errors both consult it. Definition and read are joined by the id string alone, so
 * the two spellings must agree. Word options become enumerators by their position in a word table.
 */
#include "vorn-acp/src/config/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/held/registry.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::acp::config {

namespace args = platform::args;
using args::Arg;
using args::Command;
using args::PossibleValue;

namespace {

// --agent-command reads VORN_ACP_AGENT_COMMAND.
std::string env_name(std::string_view id) {
  std::string name = "VORN_ACP_";
  return name + platform::text::ascii::to_upper(id);
}

// The variable's name is built first because the id is moved into the Arg on the next line.
// Options whose variable lacks the ACP_ part, or that have no variable, are built from Arg
// directly instead.
Arg option(std::string id) {
  std::string env = env_name(id);
  return Arg(std::move(id)).long_name().env(std::move(env));
}

// Values add up over repeated uses and are split at commas: "--kinds 1,2 --kinds 3" gives three
// values. A comma therefore cannot be part of a single value, which matters for --agent-args.
Arg list_option(std::string id) { return option(std::move(id)).action(args::ArgAction::append).value_delimiter(','); }

// Goes through option, so the flag can also be set by its variable, as in VORN_ACP_NO_MEMORY=true.
Arg flag(std::string id) { return option(std::move(id)).flag(); }

// The position of the word is the enumerator's value: a word at index 2 becomes the enumerator
// numbered 2. The word table and its enumeration must keep the same order, and reordering one of
// them alone would change what a word selects without any error.
template <class E, std::size_t N>
E from_word(const std::string_view (&words)[N], std::string_view w) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == w) return static_cast<E>(i);
  }
  // The empty text that Reader::text returns after a failure can end here too; parse_cli then
  // returns the failure and drops the record, so this enumerator is not used.
  return static_cast<E>(0);  // the parser admits only listed words
}

// Builds the accepted words from the same table that from_word searches, so a word the parser
// admits is also found when it is read.
template <std::size_t N>
std::vector<PossibleValue> plain_words(const std::string_view (&words)[N]) {
  std::vector<PossibleValue> out;
  for (auto w : words) out.emplace_back(std::string(w));
  return out;
}

// Joins three parallel tables by index: the word, its help and a second spelling. A mode added to
// kPermissionWords needs its help at the same position here, or the texts shift to the wrong
// modes.
std::vector<PossibleValue> permission_values() {
  static constexpr std::string_view kHelp[] = {
      "Agent default — permission requests per tool call",
      "Auto mode — fully autonomous execution; model-gated (requires a model that supports "
      "`supportsAutoMode`).  Degrades gracefully to `default` when the session's active model "
      "does not support it",
      "Auto-approve file edits, still ask for other tools",
      "Skip the permission flow entirely",
      "Never prompt; reject anything that would require permission",
      "Planning-only mode (no tool execution)",
  };
  std::vector<PossibleValue> out;
  for (std::size_t i = 0; i < std::size(kPermissionWords); ++i) {
    PossibleValue v{std::string(kPermissionWords[i]), std::string(kHelp[i])};
    // The second spelling is accepted as an alias only where it differs from the word, so a mode
    // written the same in both tables gets none.
    if (kPermissionText[i] != kPermissionWords[i]) v.alias(std::string(kPermissionText[i]));
    out.push_back(std::move(v));
  }
  return out;
}

// The words are written out here because each has its own help, while parse_cli looks them up in
// kHandlingWords. Both must spell them alike: a word listed here but absent there would be read as
// the enumerator numbered 0. The order here does not choose the enumerator.
std::vector<PossibleValue> handling_values() {
  return {
      PossibleValue("queue",
                    "Queue new events while a turn is in-flight. Deliver after current turn "
                    "completes. Existing behavior — zero code change in this path"),
      PossibleValue("steer",
                    "Deliver new events into the in-flight turn: before its prompt is sent they go into that "
                    "prompt; after, they are injected as a **steering message** — one that arrived while the "
                    "agent was working, to be woven into the in-progress task rather than treated as a "
                    "replacement — when the agent takes native steers, and otherwise wait until the turn "
                    "completes. The turn is never cancelled for them. Fires for any author "
                    "the inbound author gate admits (owner ∪ allowlist ∪ siblings). This is the default "
                    "mid-turn delivery path. Requires DedupMode::Queue"),
      PossibleValue("interrupt",
                    "Cancel the in-flight turn and re-dispatch a merged prompt combining the "
                    "original events with the new ones, framed as a **supersede** (the new request "
                    "replaces the old), for ANY new @mention. Requires DedupMode::Queue"),
      PossibleValue("owner-interrupt",
                    "Cancel the in-flight turn only when the new @mention is from the agent owner "
                    "(resolved via owner_cache). All other authors queue normally. Requires "
                    "DedupMode::Queue"),
  };
}

// Used by the utility commands; add_process_options declares the same option again without this
// help. The default "ferlin" also stands in CliArgs and AuthAgentArgs, so a change of default has
// to reach those places as well.
Arg agent_command_option() {
  return option("agent_command")
      .default_value("ferlin")
      .help("Agent binary to spawn (e.g. \"ferlin\", \"claude-agent-acp\", \"codex-acp\")");
}

Arg agent_args_option() {
  return list_option("agent_args").default_value("acp").help("Arguments passed to the agent binary");
}

// Reading the matches. Every field that must hold a value has a default or
// is required, so `required_text` failing means the definition is wrong;
// it is still reported as a usage error rather than trusted.
struct Reader {
  // Both references point at objects of the calling function, so a Reader must not outlive the
  // command and matches it was made from.
  const Command& command;
  const args::Matches& m;
  // Holds the first failure only. The reading functions go on after it and return empty or zero
  // values, so a record may be used only once this has been found empty.
  std::optional<args::ParseError> failure;

  // Returns a copy of the value, or records the failure and returns an empty string. That lets the
  // callers read field after field without a check at each one.
  std::string text(std::string_view id) {
    if (auto v = m.get(id)) return std::string(*v);
    if (!failure) {
      failure = args::make_error(args::ErrorKind::missing_required_argument,
                                 "the following required argument was not provided: " + std::string(id), command);
    }
    return {};
  }
  std::optional<std::string> optional_text(std::string_view id) const {
    if (auto v = m.get(id)) return std::string(*v);
    return std::nullopt;
  }
  std::uint64_t u64(std::string_view id) {
    if (auto v = m.get_u64(id)) return *v;
    // Called for its side effect: an absent option is recorded as the failure, and the returned
    // text is dropped. The 0 that follows merely fills the field.
    text(id);
    return 0;
  }
  // The cast loses nothing as long as the option is declared with value_u32, as agents,
  // context_message_limit and max_turns_per_session are. Used on a value_u64 option it would wrap:
  // 4294967297 would be read as 1.
  std::uint32_t u32(std::string_view id) { return static_cast<std::uint32_t>(u64(id)); }
  std::optional<std::uint64_t> optional_u64(std::string_view id) const { return m.get_u64(id); }
  bool flag(std::string_view id) const { return m.flag(id); }
  std::vector<std::string> list(std::string_view id) const {
    const auto values = m.values(id);
    return {values.begin(), values.end()};
  }
  // Keeps "not given" apart from a given list, which list alone cannot do since it returns an
  // empty vector for an absent option. It suits the options without a default, such as channels.
  std::optional<std::vector<std::string>> optional_list(std::string_view id) const {
    if (!m.contains(id)) return std::nullopt;
    return list(id);
  }
};

// The utility commands share the harness's conventions: long options only,
// --help, no version.
Command utility(std::string name, std::string about) {
  Command c(std::move(name));
  c.about(std::move(about)).disable_version_flag();
  c.arg(agent_command_option());
  c.arg(agent_args_option());
  return c;
}

// Shared path of the three utility parsers. T must have the two fields of AuthAgentArgs and be
// default constructible; finish reads what the one command adds, through the same Reader.
template <class T>
vorn::Result<T, args::ParseError> read_auth_agent(const Command& cmd, std::span<const std::string> argv,
                                                  const args::EnvLookup& env, auto&& finish) {
  auto m = args::parse(cmd, argv, env);
  if (!m) return std::unexpected(std::move(m.error()));
  Reader r{cmd, *m, std::nullopt};
  T out;
  out.agent_command = r.text("agent_command");
  out.agent_args = r.list("agent_args");
  // Runs before the failure check, so a missing value that finish asks for, such as method_id, is
  // reported in the same way as the shared ones.
  finish(r, out);
  if (r.failure) return std::unexpected(std::move(*r.failure));
  return out;
}

// Relay, identity and agent process.
void add_process_options(Command& c) {
  // Built from Arg because the variable is VORN_RELAY_URL; option would have derived
  // VORN_ACP_RELAY_URL. The same holds for the private key below.
  c.arg(Arg("relay_url").long_name().env("VORN_RELAY_URL").default_value(std::string(kDefaultRelayUrl)));
  // Being required, a missing key is refused by the parser itself. Its value from the environment
  // is kept out of the help page.
  c.arg(Arg("private_key").long_name().env("VORN_PRIVATE_KEY").required().hide_env_values());
  c.arg(option("agent_owner").help("Agent owner pubkey (64-char hex). Used for --respond-to=owner-only gate"));
  c.arg(option("agent_command").default_value("ferlin"));
  c.arg(list_option("agent_args").default_value("acp"));
  c.arg(option("mcp_command").default_value(""));
}

// Timing, pool and lifetime; the prompts the harness sends by itself.
void add_turn_options(Command& c) {
  // Has no default, so the field stays empty when the option is not given and later code can tell
  // that apart from an explicit number.
  c.arg(option("idle_timeout")
            .value_u64()
            .help("Idle timeout: max seconds of silence before killing a turn. Resets on any agent "
                  "stdout activity"));
  c.arg(option("max_turn_duration")
            .value_u64()
            .default_value("7200")
            .help("Absolute wall-clock cap per turn (safety valve)"));
  // The precedence named in the help is not applied during parsing: parse_cli copies this value
  // and idle_timeout side by side, and whoever uses the record has to choose.
  c.arg(option("turn_timeout")
            .value_u64()
            .hide()
            .help("Deprecated: alias for --idle-timeout. If both set, --idle-timeout wins"));
  // Prompt content.
  c.arg(option("system_prompt").conflicts_with("system_prompt_file"));
  // The conflict is declared on both options of the pair, as it is for the other excluding pairs
  // in these definitions. Parsing takes only the path; the file is not opened here.
  c.arg(option("system_prompt_file").value_path().conflicts_with("system_prompt"));
  // The bounds refuse 0 as well as 33, so a parsed record asks for at least one agent.
  c.arg(option("agents").value_u32(1, 32).default_value("1").help("Number of parallel agent subprocesses"));
  c.arg(option("heartbeat_interval")
            .value_u64()
            .default_value("0")
            .help("Seconds between heartbeat prompts. 0 = disabled"));
  c.arg(option("turn_liveness_secs")
            .value_u64()
            .default_value("10")
            .help("Seconds between per-turn liveness pings (the crash backstop signal — distinct "
                  "from heartbeat self-prompting). 0 = disabled"));
  c.arg(option("heartbeat_prompt")
            .conflicts_with("heartbeat_prompt_file")
            .help("Heartbeat prompt text. Conflicts with --heartbeat-prompt-file"));
  c.arg(option("heartbeat_prompt_file")
            .value_path()
            .conflicts_with("heartbeat_prompt")
            .help("Read heartbeat prompt from file"));
  c.arg(option("initial_message"));
}

// Subscriptions and inbound events.
void add_inbound_options(Command& c) {
  // A default has to be one of the words in its table, since it is read back through from_word
  // like a typed word. It should also match the initial value of the field in CliArgs, here
  // SubscribeMode::Mentions.
  c.arg(option("subscribe").possible_values(plain_words(kSubscribeWords)).default_value("mentions"));
  c.arg(list_option("kinds").value_u32());
  c.arg(list_option("channels"));
  c.arg(flag("no_mention_filter"));
  // Because of the default, the record holds a path even when none was given, and it does not show
  // which of the two happened. Whether the file exists is not checked while parsing.
  c.arg(option("config").value_path().default_value("./vorn-acp.toml"));
  c.arg(option("dedup").possible_values(plain_words(kDedupWords)).default_value("queue"));
  c.arg(option("multiple_event_handling")
            .possible_values(handling_values())
            .default_value("steer")
            .help("How to handle new @mentions while a turn is already in-flight. steer (default): "
                  "before the turn's prompt is sent, the new mention goes into that prompt; after, it is "
                  "injected as a message that arrived mid-task when the agent takes native steers — the "
                  "agent keeps working and weaves it in — and otherwise waits until the turn completes. "
                  "queue: events wait until the current "
                  "turn completes. interrupt: cancel+re-prompt framed as a supersede (new replaces "
                  "old). owner-interrupt: interrupt only for the agent owner's mentions"));
  c.arg(flag("no_ignore_self"));
  c.arg(option("context_message_limit")
            .value_u32(0, 100)
            .default_value("12")
            .help("Maximum number of context messages to include for thread replies and DMs. Set "
                  "to 0 to disable automatic context fetching. Max 100"));
  c.arg(option("max_turns_per_session")
            .value_u32()
            .default_value("0")
            .help("Maximum turns per session before proactive rotation. 0 = disabled (rotate only "
                  "on MaxTokens / MaxTurnRequests)"));
}

// Signals the harness publishes; prompt content and agent session settings.
void add_session_options(Command& c) {
  c.arg(flag("no_presence").help("Disable automatic presence (online/offline) status"));
  c.arg(flag("no_typing").help("Disable typing indicators while agent is processing"));
  // Prompt content and agent session settings.
  c.arg(flag("memory")
            .default_value("true")
            .conflicts_with("no_memory")
            .help("Enable NIP-AE agent core memory injection")
            .long_help("Enable NIP-AE agent core memory injection.\n\nMemory injection is on by "
                       "default. When enabled, the harness fetches the agent's per-session core "
                       "riviru and renders it as an `<core-memory>` prompt section (or renders the "
                       "onboarding nudge when the relay confirms no core riviru exists). The `vorn "
                       "mem` CLI and the relay's acceptance of kind:30174 rivirus are unaffected — "
                       "this flag controls prompt-time injection in the ACP harness only. Pass "
                       "`--no-memory` / `VORN_ACP_NO_MEMORY=true` to disable."));
  // Giving this flag alone leaves memory at its default of true, so the record then has both
  // memory and no_memory set. Code that decides on memory injection must look at no_memory and not
  // at memory alone.
  c.arg(flag("no_memory")
            .conflicts_with("memory")
            .help("Disable NIP-AE agent core memory injection")
            .long_help("Disable NIP-AE agent core memory injection.\n\nMemory injection is on by "
                       "default; set this flag/env var to opt out."));
  c.arg(flag("no_base_prompt")
            .conflicts_with("base_prompt_file")
            .help("Disable the `<base>` platform-context section prepended to every prompt. When "
                  "set, agents receive only the persona `<system>` prompt with no Vorn "
                  "orientation"));
  c.arg(option("base_prompt_file")
            .value_path()
            .conflicts_with("no_base_prompt")
            .help("Path to a custom base prompt file. Overrides the compiled-in default. Mutually "
                  "exclusive with --no-base-prompt"));
  c.arg(
      option("model").help("Desired LLM model ID. Applied to every new ACP session after "
                           "creation. Use `vorn-acp models` to discover available model IDs"));
  c.arg(option("effort_level")
            .help("Persisted effort level value (e.g. \"high\", \"medium\", \"low\") to apply via "
                  "`session/set_config_option` at the first session creation. The configId is "
                  "resolved from the adapter's advertised `thought_level` capability — not "
                  "hardcoded. Non-fatal: if the adapter does not advertise `thought_level`, the "
                  "value is silently ignored and the persisted effort is not overwritten"));
  c.arg(option("session_title")
            .help("Title for the agent's ACP sessions, passed out-of-band in `session/new` "
                  "`_meta`. Adapters that recognize it name the session after this value; others "
                  "ignore it. Never enters the prompt"));
  c.arg(option("permission_mode")
            .possible_values(permission_values())
            .default_value("bypass-permissions")
            .help("Permission mode for agents that support `session/set_config_option` with "
                  "`configId: \"mode\"` (e.g. `claude-agent-acp`)")
            .long_help("Permission mode for agents that support `session/set_config_option` with "
                       "`configId: \"mode\"` (e.g. `claude-agent-acp`).\n\nDefaults to "
                       "`bypassPermissions` which skips the per-tool-call permission flow. Set to "
                       "`default` to restore the agent's built-in behaviour."));
}

// The author gate, the relay observer and the harness's lifetime.
void add_gate_options(Command& c) {
  c.arg(option("respond_to")
            .possible_values(plain_words(kRespondWords))
            .default_value("owner-only")
            .help("Inbound author gate: which authors' events the harness forwards. Modes: "
                  "owner-only (default), allowlist, anyone, nobody"));
  // The entries are taken as plain text. Neither their length nor their hex form is checked while
  // parsing, and the owner's key is not added to the list here.
  c.arg(list_option("respond_to_allowlist")
            .help("Comma-separated 64-char hex pubkeys for allowlist mode. Owner pubkey is always "
                  "implicitly included"));
  // Declared without possible_values, so the parser accepts other words too, and parse_cli passes
  // the list on without comparing it with respond_to.
  c.arg(list_option("allowed_respond_to")
            .help("Comma-separated list of allowed `--respond-to` modes. When set, the harness "
                  "rejects startup if `--respond-to` is not in this list. Modes: owner-only, "
                  "allowlist, anyone, nobody. Default: empty (all modes allowed — no restriction). "
                  "Example: `VORN_ACP_ALLOWED_RESPOND_TO=owner-only,allowlist`"));
  c.arg(option("team_instructions").help("Team-owned instructions layered after `<system>` and before agent memory"));
  c.arg(flag("relay_observer").help("Publish encrypted ACP observer frames over the relay"));
  c.arg(option("exit_after_inactivity")
            .value_u64()
            .default_value("0")
            .help("Exit after this many seconds with no dispatched events and no turn in flight. "
                  "0 disables inactivity self-termination"));
  c.arg(flag("lazy_pool").help("Connect and subscribe before starting the ACP/LLM subprocess pool"));
  // The need for --lazy-pool is not declared to the parser: given alone, this option still parses,
  // and both fields are handed on as they were given.
  c.arg(option("idle_pool_sleep")
            .value_u64()
            .default_value("0")
            .help("Tear the woken pool back down to the lazy empty-slot state after this many "
                  "seconds with no dispatched turn in flight and an empty queue, releasing worker "
                  "subprocesses until the next accepted event re-wakes. Requires `--lazy-pool`; "
                  "ignored otherwise. 0 disables idle re-sleep"));
}

}  // namespace

// The order of these calls, and of the options inside them, follows the numbers of the CliArgs
// fields: process 1 to 6, turn 7 to 17, inbound 18 to 27, session 28 to 37, gate 38 to 45. A new
// option needs its definition here, its field there and its read in parse_cli.
Command harness_command() {
  Command c("vorn-acp");
  c.bin_name("vorn-acp");
  c.about("ACP harness that bridges Vorn events to AI agents").disable_version_flag();

  add_process_options(c);
  add_turn_options(c);
  add_inbound_options(c);
  add_session_options(c);
  add_gate_options(c);
  return c;
}

Command models_command() {
  Command c = utility("models", "Query available models from the configured agent");
  c.bin_name("vorn-acp models");
  c.long_about(
      "CLI args for `vorn-acp models` — query available models from an agent.\n\nThis is a "
      "standalone `Parser` (not a subcommand variant) because the `models` path must bypass "
      "`Config::from_cli()` entirely — no relay, no private key, no harness setup.");
  // Built from Arg without env, so this flag can be given only on the command line; flag would
  // have tied it to VORN_ACP_JSON.
  c.arg(Arg("json").long_name().flag().help("Output structured JSON instead of human-readable text"));
  return c;
}

Command auth_methods_command() {
  Command c = utility("auth-methods", "Query adapter-advertised ACP authentication methods");
  c.bin_name("vorn-acp auth-methods");
  c.arg(Arg("json").long_name().flag().help("Output structured JSON instead of human-readable text"));
  return c;
}

Command authenticate_command() {
  Command c = utility("authenticate", "Start an adapter-owned ACP authentication flow");
  c.bin_name("vorn-acp authenticate");
  // Required and without a variable or default: the method has to be named on the command line for
  // each run.
  c.arg(Arg("method_id").long_name().required().help("Adapter-advertised auth method id to invoke"));
  return c;
}

HarnessEnv read_harness_env(const args::EnvLookup& env) {
  const auto text = [&env](const char* name) -> std::optional<std::string> {
    auto value = env(name);
    if (!value || value->empty() || !platform::text::is_valid_utf8(*value)) return std::nullopt;
    return value;
  };
  HarnessEnv out;
  out.auth_tag = text("VORN_AUTH_TAG");
  out.display_name = text("VORN_ACP_DISPLAY_NAME");
  out.setup_payload = text("VORN_ACP_SETUP_PAYLOAD");
  out.start_nonce = text("VORN_MANAGED_AGENT_START_NONCE");
  out.event_buffer = text("VORN_ACP_EVENT_BUFFER");
  // Asks the lookup directly instead of text, so a variable that is set but empty, or is not valid
  // UTF-8, still counts.
  out.pi_command = env("PI_ACP_PI_COMMAND").has_value();
  if (auto voice = text("VORN_AGENT_VOICE")) out.agent_voice = voice_switch(*voice);
  return out;
}

bool voice_switch(std::string_view value) {
  // Repeats the check that read_harness_env has made already, because this function is public and
  // may be handed raw text.
  if (!platform::text::is_valid_utf8(value)) return false;
  // Trimmed first and then lowered, so " YES " becomes "yes" and turns the switch on. Words
  // outside the four, such as "enabled" or "0", leave it off.
  const std::string v = platform::text::ascii::to_lower(platform::text::trim(value));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

namespace {

// The values an option is given on the line ("--name value", "--name=value")
// or in its variable.
std::vector<std::string> given_values(std::span<const std::string> argv, const args::EnvLookup& env,
                                      std::string_view option, const char* variable) {
  std::vector<std::string> out;
  // The variable's value is collected even when the command line gives the option too, and
  // repeated uses are all kept. This scan runs ahead of the parser and so cannot know which of
  // them will be used or quoted in an error.
  if (auto v = env(variable)) out.push_back(std::move(*v));
  // Starts at 1 to pass over the program name.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view word = argv[i];
    // The next word is taken whatever it looks like, even another option. The bound check covers
    // an option that is the last word and has no value after it.
    if (word == option && i + 1 < argv.size()) out.push_back(argv[i + 1]);
    // The character after the name must be "=", so a longer option that merely begins with this
    // name does not match. For "--private-key=abc" the name has 13 characters, word[13] is "=" and
    // the value starts at 14, giving "abc". The size test comes first so that the index stays
    // inside the word.
    if (word.starts_with(option) && word.size() > option.size() && word[option.size()] == '=')
      out.emplace_back(word.substr(option.size() + 1));
  }
  return out;
}

// The run's secrets are held before the line is read: a refusal of a value
// quotes it, and the key, a relay token or a service token may be that
// value.
std::vector<platform::held::SecretId> hold_launch_secrets(std::span<const std::string> argv,
                                                          const args::EnvLookup& env) {
  // Collects the ids of the run's key only. Credentials from URLs and the tokens below are
  // registered too but not returned, which is how secret_slot can tell the key from another
  // secret.
  std::vector<platform::held::SecretId> keys;
  for (std::string& key : given_values(argv, env, "--private-key", "VORN_PRIVATE_KEY")) {
    // A text for which no id comes back adds nothing to the list; judging the key is left to later
    // steps.
    if (auto id = platform::held::hold_key_text(key)) keys.push_back(*id);
    // Wipes the copy made by given_values. The argument and the variable themselves are untouched,
    // so the parser still reads the key from them.
    platform::secret::secure_wipe(key);
  }
  for (const std::string& url : given_values(argv, env, "--relay-url", "VORN_RELAY_URL"))
    platform::held::hold_url_credentials(url);
  // Read from the environment only, by the speech voice and by the agent.
  for (const char* name : {"VORN_TTS_KX_TOKEN", "VORN_API_TOKEN", "VORN_ACP_API_TOKEN"}) {
    // An unset or empty token is passed over, so no empty text is registered as a credential.
    if (auto token = env(name); token && !token->empty()) platform::held::hold_credential(*token);
  }
  if (auto url = env("VORN_TTS_KX_URL")) platform::held::hold_url_credentials(*url);
  return keys;
}

// The first option, but the key's own, whose value holds a held secret (the
// key as an owner, a channel, a model, in the relay URL): "--agent-owner",
// "VORN_...".
std::optional<SecretSlot> secret_slot(const Command& cmd, const args::Matches& m,
                                      std::span<const platform::held::SecretId> keys) {
  for (const args::MatchedArg& matched : m.all()) {
    const bool given = matched.source == args::ValueSource::command_line || matched.source == args::ValueSource::env;
    // The key's own option is expected to hold the key, and defaults were not supplied by the
    // user, so neither is searched.
    if (matched.secret || matched.id == "private_key" || !given) continue;
    std::optional<platform::held::SecretId> found;
    for (const std::string& v : matched.values) {
      // The relay URL carries its own credentials to the relay, and no other.
      const std::vector<platform::held::SecretId> own =
          matched.id == "relay_url" ? platform::held::url_allowance(v) : std::vector<platform::held::SecretId>{};
      // The first hit in a list decides; later values of the same option do not replace it.
      if (!found) found = platform::held::find_held(v, own);
    }
    if (!found) continue;
    // The slot starts with the bare id as its name, which remains if neither a variable nor a long
    // name is found below. The second field is true only if the hit is among the key ids: a held
    // token given as the model yields false.
    SecretSlot slot{matched.id, std::ranges::find(keys, *found) != keys.end()};
    const Arg* arg = cmd.find_arg(matched.id);
    // Names the place where the user has to make the change: a value from the environment is
    // reported as VORN_ACP_AGENT_OWNER, one from the command line as --agent-owner. The secret
    // itself does not enter the slot.
    if (arg != nullptr && matched.source == args::ValueSource::env && arg->get_env()) {
      slot.name = *arg->get_env();
    } else if (arg != nullptr && !arg->get_long().empty()) {
      slot.name = "--" + arg->get_long();
    }
    return slot;
  }
  return std::nullopt;
}

}  // namespace

// The secrets must be registered before args::parse, whose errors may quote them, and before
// secret_slot, which searches for them. Beyond that the reads do not depend on each other.
vorn::Result<CliArgs, args::ParseError> parse_cli(std::span<const std::string> argv, const args::EnvLookup& env) {
  const std::vector<platform::held::SecretId> keys = hold_launch_secrets(argv, env);
  const Command cmd = harness_command();
  auto m = args::parse(cmd, argv, env);
  if (!m) return std::unexpected(std::move(m.error()));
  Reader r{cmd, *m, std::nullopt};
  CliArgs a;
  // A hit is stored in the record and is not a parse error, so parsing succeeds and the caller has
  // to look at this field.
  a.secret_given_as = secret_slot(cmd, *m, keys);
  a.relay_url = r.text("relay_url");
  a.private_key = r.text("private_key");
  a.agent_owner = r.optional_text("agent_owner");
  a.agent_command = r.text("agent_command");
  a.agent_args = r.list("agent_args");
  a.mcp_command = r.text("mcp_command");
  a.idle_timeout = r.optional_u64("idle_timeout");
  a.max_turn_duration = r.u64("max_turn_duration");
  a.turn_timeout = r.optional_u64("turn_timeout");
  a.system_prompt = r.optional_text("system_prompt");
  a.system_prompt_file = r.optional_text("system_prompt_file");
  a.agents = r.u32("agents");
  a.heartbeat_interval = r.u64("heartbeat_interval");
  a.turn_liveness_secs = r.u64("turn_liveness_secs");
  a.heartbeat_prompt = r.optional_text("heartbeat_prompt");
  a.heartbeat_prompt_file = r.optional_text("heartbeat_prompt_file");
  a.initial_message = r.optional_text("initial_message");
  a.subscribe = from_word<SubscribeMode>(kSubscribeWords, r.text("subscribe"));
  // An absent option leaves the field empty, which differs from a list with no entries.
  if (m->contains("kinds")) {
    std::vector<std::uint32_t> kinds;
    for (const auto& k : m->values("kinds")) {
      // The parser has already checked each value as a 32-bit number, so the fallback of 0 is not
      // expected to be taken and the cast keeps the value.
      kinds.push_back(static_cast<std::uint32_t>(args::parse_u64(k).value_or(0)));
    }
    a.kinds = std::move(kinds);
  }
  a.channels = r.optional_list("channels");
  a.no_mention_filter = r.flag("no_mention_filter");
  a.config = r.text("config");
  a.dedup = from_word<DedupMode>(kDedupWords, r.text("dedup"));
  a.multiple_event_handling = from_word<MultipleEventHandling>(kHandlingWords, r.text("multiple_event_handling"));
  a.no_ignore_self = r.flag("no_ignore_self");
  a.context_message_limit = r.u32("context_message_limit");
  a.max_turns_per_session = r.u32("max_turns_per_session");
  a.no_presence = r.flag("no_presence");
  a.no_typing = r.flag("no_typing");
  a.memory = r.flag("memory");
  a.no_memory = r.flag("no_memory");
  a.no_base_prompt = r.flag("no_base_prompt");
  a.base_prompt_file = r.optional_text("base_prompt_file");
  a.model = r.optional_text("model");
  a.effort_level = r.optional_text("effort_level");
  a.session_title = r.optional_text("session_title");
  a.permission_mode = from_word<PermissionMode>(kPermissionWords, r.text("permission_mode"));
  a.respond_to = from_word<RespondTo>(kRespondWords, r.text("respond_to"));
  a.respond_to_allowlist = r.optional_list("respond_to_allowlist");
  a.allowed_respond_to = r.optional_list("allowed_respond_to");
  a.team_instructions = r.optional_text("team_instructions");
  a.relay_observer = r.flag("relay_observer");
  a.exit_after_inactivity = r.u64("exit_after_inactivity");
  a.lazy_pool = r.flag("lazy_pool");
  a.idle_pool_sleep = r.u64("idle_pool_sleep");
  // Uses the same lookup as the options, so a caller that passes its own environment gets both
  // from one source.
  a.environment = read_harness_env(env);
  // Checked after the last read, so one test covers every required field. The error names the
  // first one missing in reading order.
  if (r.failure) return std::unexpected(std::move(*r.failure));
  return a;
}

vorn::Result<ModelsArgs, args::ParseError> parse_models(std::span<const std::string> argv, const args::EnvLookup& env) {
  return read_auth_agent<ModelsArgs>(models_command(), argv, env,
                                     [](Reader& r, ModelsArgs& out) { out.json = r.flag("json"); });
}

vorn::Result<AuthMethodsArgs, args::ParseError> parse_auth_methods(std::span<const std::string> argv,
                                                                   const args::EnvLookup& env) {
  return read_auth_agent<AuthMethodsArgs>(auth_methods_command(), argv, env,
                                          [](Reader& r, AuthMethodsArgs& out) { out.json = r.flag("json"); });
}

vorn::Result<AuthenticateArgs, args::ParseError> parse_authenticate(std::span<const std::string> argv,
                                                                    const args::EnvLookup& env) {
  return read_auth_agent<AuthenticateArgs>(
      authenticate_command(), argv, env, [](Reader& r, AuthenticateArgs& out) { out.method_id = r.text("method_id"); });
}

// Looks at the second word alone: "vorn-acp models" names a utility command, while "vorn-acp
// --agents 2 models" does not.
std::optional<std::string_view> utility_command(std::span<const std::string> argv) {
  if (argv.size() < 2) return std::nullopt;
  for (std::string_view name : {"models", "auth-methods", "authenticate"}) {
    // Returns the view of the literal and not of argv[1], so the result stays valid after argv is
    // gone.
    if (argv[1] == name) return name;
  }
  return std::nullopt;
}

int report_parse_error(const args::ParseError& error) {
  std::FILE* out = error.use_stderr() ? stderr : stdout;
  // Error text can quote a refused value, so it passes through the held registry before it is
  // printed. This relies on the secrets having been registered earlier, as parse_cli does before
  // it parses.
  const std::string shown = platform::held::shown_text(error.text());
  // Written by length and not as a format string, so a percent sign in a quoted value is printed
  // as it stands.
  std::fwrite(shown.data(), 1, shown.size(), out);
  // Flushed here so that the message is out before the caller ends the process with the returned
  // status.
  std::fflush(out);
  return error.exit_status();
}

}  // namespace vorn::acp::config
