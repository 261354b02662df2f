/*
 * Checks how command-line arguments and environment variables become CliArgs, without touching the
 * process environment. Most harness tests call parse, which puts a program name in front of the
 * arguments and hands parse_cli a lookup built by env_of from a plain map. The utility commands
 * and the environment reader are called directly with the same kind of lookup. Help and refused
 * input both come back in the error side of the result, so the tests tell them apart by error
 * kind, exit status and output stream. Value rules that need the whole configuration, such as the
 * shape of an allowlist entry, belong to Config::from_args and are not applied at this level.
 */
#include "vorn-acp/src/config/cli.hpp"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/held/registry.hpp"
#include "platform/result/result.hpp"

namespace vorn::acp::config {
namespace {

namespace args = platform::args;
using ::testing::HasSubstr;
using ::testing::Not;

// Doubles as a marker: the help test searches the page for exactly this text, so it has to be
// something that could not turn up there by chance.
const std::string kKey = "7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a";

// The map moves into the returned lambda, so the lookup stays valid after the argument is gone. A
// missing name gives nullopt, while a name mapped to "" gives an engaged empty string. Several
// tests rest on that difference, since an empty variable may be refused, accepted or counted as
// unset depending on the option.
args::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The default environment holds just the key, which parse_cli requires. Passing a map replaces
// that default instead of adding to it, so a test that sets another variable must list
// VORN_PRIVATE_KEY again or the parse fails for the wrong reason.
vorn::Result<CliArgs, args::ParseError> parse(std::vector<std::string> argv,
                                              std::map<std::string, std::string> env = {{"VORN_PRIVATE_KEY", kKey}}) {
  // Slot 0 belongs to the program name, so {"--agents", "0"} is parsed as {"vorn-acp", "--agents",
  // "0"}. Without this the first option would sit in that slot.
  argv.insert(argv.begin(), "vorn-acp");
  return parse_cli(argv, env_of(std::move(env)));
}

// Pins the defaults that the later tests lean on: a table row proves something only when its value
// differs from the one listed here. ASSERT guards the dereference of the result, and the EXPECT
// lines after it then report each wrong default separately.
TEST(HarnessOptions, OnlyTheKeyGivenLeavesEveryDefault) {
  auto a = parse({});
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->relay_url, "ws://localhost:3000");
  EXPECT_EQ(a->private_key, kKey);
  EXPECT_EQ(a->agent_command, "ferlin");
  EXPECT_EQ(a->agent_args, std::vector<std::string>{"acp"});
  EXPECT_EQ(a->mcp_command, "");
  EXPECT_EQ(a->max_turn_duration, 7200u);
  EXPECT_EQ(a->agents, 1u);
  EXPECT_EQ(a->heartbeat_interval, 0u);
  EXPECT_EQ(a->turn_liveness_secs, 10u);
  EXPECT_EQ(a->context_message_limit, 12u);
  EXPECT_EQ(a->max_turns_per_session, 0u);
  EXPECT_EQ(a->exit_after_inactivity, 0u);
  EXPECT_EQ(a->idle_pool_sleep, 0u);
  EXPECT_EQ(a->subscribe, SubscribeMode::Mentions);
  EXPECT_EQ(a->dedup, DedupMode::Queue);
  // Steer together with DedupMode::Queue is a pair that validate_multiple_event_handling accepts,
  // so the two defaults have to change in step.
  EXPECT_EQ(a->multiple_event_handling, MultipleEventHandling::Steer);
  EXPECT_EQ(a->permission_mode, PermissionMode::BypassPermissions);
  EXPECT_EQ(a->respond_to, RespondTo::OwnerOnly);
  EXPECT_EQ(a->config, "./vorn-acp.toml");
  EXPECT_TRUE(a->memory);
  for (bool flag : {a->no_mention_filter, a->no_ignore_self, a->no_presence, a->no_typing, a->no_memory,
                    a->no_base_prompt, a->relay_observer, a->lazy_pool}) {
    EXPECT_FALSE(flag);
  }
  // These stay empty rather than holding a default, because Config::from_args must know whether
  // the user gave them. For example, it picks between idle_timeout and turn_timeout by which of
  // the two is present. The single combined check fails if one of them is set, but does not say
  // which.
  EXPECT_FALSE(a->agent_owner || a->idle_timeout || a->turn_timeout || a->system_prompt || a->system_prompt_file ||
               a->heartbeat_prompt || a->heartbeat_prompt_file || a->initial_message || a->kinds || a->channels ||
               a->base_prompt_file || a->model || a->effort_level || a->session_title || a->respond_to_allowlist ||
               a->allowed_respond_to || a->team_instructions);
}

// Every option, given once on the command line and once through its
// environment variable, lands in its field.
TEST(HarnessOptions, EveryOptionReadsItsEnvironmentVariable) {
  // One row drives two parses, one through the option and one through the variable, and the same
  // check runs on both results. A new option therefore needs one row to cover both routes.
  struct Case {
    const char* option;
    const char* env;
    const char* value;  // nullptr: a flag ("true" through the environment)
    std::function<bool(const CliArgs&)> check;
  };
  // Each value differs from the default pinned above, so an option that is accepted but never
  // stored fails its check. Some values also sit on a limit: 32 is the largest agent count and 100
  // the largest context limit. Others, such as "ab" as owner or "k1" as allowlist entry, are taken
  // as plain text here although Config::from_args would refuse them.
  const Case cases[] = {
      {"--relay-url", "VORN_RELAY_URL", "wss://relay.example",
       [](auto& a) { return a.relay_url == "wss://relay.example"; }},
      {"--agent-owner", "VORN_ACP_AGENT_OWNER", "ab", [](auto& a) { return a.agent_owner == "ab"; }},
      {"--agent-command", "VORN_ACP_AGENT_COMMAND", "codex", [](auto& a) { return a.agent_command == "codex"; }},
      {"--agent-args", "VORN_ACP_AGENT_ARGS", "acp,--verbose",
       [](auto& a) { return a.agent_args == std::vector<std::string>{"acp", "--verbose"}; }},
      {"--mcp-command", "VORN_ACP_MCP_COMMAND", "vorn-dev-mcp",
       [](auto& a) { return a.mcp_command == "vorn-dev-mcp"; }},
      {"--idle-timeout", "VORN_ACP_IDLE_TIMEOUT", "30", [](auto& a) { return a.idle_timeout == 30u; }},
      {"--max-turn-duration", "VORN_ACP_MAX_TURN_DURATION", "60", [](auto& a) { return a.max_turn_duration == 60u; }},
      {"--turn-timeout", "VORN_ACP_TURN_TIMEOUT", "30", [](auto& a) { return a.turn_timeout == 30u; }},
      {"--system-prompt", "VORN_ACP_SYSTEM_PROMPT", "be kind", [](auto& a) { return a.system_prompt == "be kind"; }},
      {"--system-prompt-file", "VORN_ACP_SYSTEM_PROMPT_FILE", "/p",
       [](auto& a) { return a.system_prompt_file == "/p"; }},
      {"--agents", "VORN_ACP_AGENTS", "32", [](auto& a) { return a.agents == 32u; }},
      {"--heartbeat-interval", "VORN_ACP_HEARTBEAT_INTERVAL", "60",
       [](auto& a) { return a.heartbeat_interval == 60u; }},
      {"--turn-liveness-secs", "VORN_ACP_TURN_LIVENESS_SECS", "0", [](auto& a) { return a.turn_liveness_secs == 0u; }},
      {"--heartbeat-prompt", "VORN_ACP_HEARTBEAT_PROMPT", "hb", [](auto& a) { return a.heartbeat_prompt == "hb"; }},
      {"--heartbeat-prompt-file", "VORN_ACP_HEARTBEAT_PROMPT_FILE", "/h",
       [](auto& a) { return a.heartbeat_prompt_file == "/h"; }},
      {"--initial-message", "VORN_ACP_INITIAL_MESSAGE", "hi", [](auto& a) { return a.initial_message == "hi"; }},
      {"--subscribe", "VORN_ACP_SUBSCRIBE", "config", [](auto& a) { return a.subscribe == SubscribeMode::Config; }},
      {"--kinds", "VORN_ACP_KINDS", "9,1111", [](auto& a) { return a.kinds == std::vector<std::uint32_t>{9, 1111}; }},
      {"--channels", "VORN_ACP_CHANNELS", "a,b",
       [](auto& a) { return a.channels == std::vector<std::string>{"a", "b"}; }},
      {"--no-mention-filter", "VORN_ACP_NO_MENTION_FILTER", nullptr, [](auto& a) { return a.no_mention_filter; }},
      {"--config", "VORN_ACP_CONFIG", "/rules.toml", [](auto& a) { return a.config == "/rules.toml"; }},
      {"--dedup", "VORN_ACP_DEDUP", "drop", [](auto& a) { return a.dedup == DedupMode::Drop; }},
      {"--multiple-event-handling", "VORN_ACP_MULTIPLE_EVENT_HANDLING", "owner-interrupt",
       [](auto& a) { return a.multiple_event_handling == MultipleEventHandling::OwnerInterrupt; }},
      {"--no-ignore-self", "VORN_ACP_NO_IGNORE_SELF", nullptr, [](auto& a) { return a.no_ignore_self; }},
      {"--context-message-limit", "VORN_ACP_CONTEXT_MESSAGE_LIMIT", "100",
       [](auto& a) { return a.context_message_limit == 100u; }},
      {"--max-turns-per-session", "VORN_ACP_MAX_TURNS_PER_SESSION", "5",
       [](auto& a) { return a.max_turns_per_session == 5u; }},
      {"--no-presence", "VORN_ACP_NO_PRESENCE", nullptr, [](auto& a) { return a.no_presence; }},
      {"--no-typing", "VORN_ACP_NO_TYPING", nullptr, [](auto& a) { return a.no_typing; }},
      {"--no-memory", "VORN_ACP_NO_MEMORY", nullptr, [](auto& a) { return a.no_memory; }},
      {"--no-base-prompt", "VORN_ACP_NO_BASE_PROMPT", nullptr, [](auto& a) { return a.no_base_prompt; }},
      {"--base-prompt-file", "VORN_ACP_BASE_PROMPT_FILE", "/b", [](auto& a) { return a.base_prompt_file == "/b"; }},
      {"--model", "VORN_ACP_MODEL", "m1", [](auto& a) { return a.model == "m1"; }},
      {"--effort-level", "VORN_ACP_EFFORT_LEVEL", "high", [](auto& a) { return a.effort_level == "high"; }},
      {"--session-title", "VORN_ACP_SESSION_TITLE", "T", [](auto& a) { return a.session_title == "T"; }},
      {"--permission-mode", "VORN_ACP_PERMISSION_MODE", "plan",
       [](auto& a) { return a.permission_mode == PermissionMode::Plan; }},
      {"--respond-to", "VORN_ACP_RESPOND_TO", "anyone", [](auto& a) { return a.respond_to == RespondTo::Anyone; }},
      {"--respond-to-allowlist", "VORN_ACP_RESPOND_TO_ALLOWLIST", "k1,k2",
       [](auto& a) { return a.respond_to_allowlist == std::vector<std::string>{"k1", "k2"}; }},
      {"--allowed-respond-to", "VORN_ACP_ALLOWED_RESPOND_TO", "OWNER-ONLY",
       [](auto& a) { return a.allowed_respond_to == std::vector<std::string>{"OWNER-ONLY"}; }},
      {"--team-instructions", "VORN_ACP_TEAM_INSTRUCTIONS", "ti", [](auto& a) { return a.team_instructions == "ti"; }},
      {"--relay-observer", "VORN_ACP_RELAY_OBSERVER", nullptr, [](auto& a) { return a.relay_observer; }},
      {"--exit-after-inactivity", "VORN_ACP_EXIT_AFTER_INACTIVITY", "10",
       [](auto& a) { return a.exit_after_inactivity == 10u; }},
      {"--lazy-pool", "VORN_ACP_LAZY_POOL", nullptr, [](auto& a) { return a.lazy_pool; }},
      {"--idle-pool-sleep", "VORN_ACP_IDLE_POOL_SLEEP", "7", [](auto& a) { return a.idle_pool_sleep == 7u; }},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{c.option};
    // The value is attached with '=', giving a single argument such as "--agents=32". A flag has a
    // null value and stays bare.
    if (c.value != nullptr) argv.back() += std::string("=") + c.value;
    auto from_cli = parse(argv);
    ASSERT_TRUE(from_cli) << c.option << ": " << from_cli.error().text();
    EXPECT_TRUE(c.check(*from_cli)) << c.option;

    // The argument list is empty, so the variable is the only possible source of the change. Flags
    // need the word "true" here, because a variable cannot express mere presence the way a bare
    // option does.
    auto from_env = parse({}, {{"VORN_PRIVATE_KEY", kKey}, {c.env, c.value != nullptr ? c.value : "true"}});
    ASSERT_TRUE(from_env) << c.env << ": " << from_env.error().text();
    EXPECT_TRUE(c.check(*from_env)) << c.env;

    // The help names the variable beside the option (the deprecated alias
    // is hidden).
    if (std::string_view(c.option) != "--turn-timeout") {
      // The page is rendered with an empty environment, so a variable name found in it comes from
      // the option's own definition and not from some value that happens to be set.
      EXPECT_THAT(args::render_help(harness_command(), {}, true, env_of({})), HasSubstr(c.env)) << c.env;
    }
  }
  // The key and the memory flag, which the table cannot show by change.
  auto key = parse({"--private-key", "nsec-text"}, {});
  // The environment is empty in this parse, so the option alone must satisfy the required key. The
  // text is no real key and still passes, since decoding it is left to Config::from_args.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->private_key, "nsec-text");
  // Memory is on by default, so only "false" can show that the variable is read.
  auto memory_off = parse({}, {{"VORN_PRIVATE_KEY", kKey}, {"VORN_ACP_MEMORY", "false"}});
  ASSERT_TRUE(memory_off);
  EXPECT_FALSE(memory_off->memory);
  // Both sources differ from the default of 1 and from each other, so the result 3 shows that the
  // option beat the variable's 5, and that neither was dropped.
  auto command_line_wins = parse({"--agents=3"}, {{"VORN_PRIVATE_KEY", kKey}, {"VORN_ACP_AGENTS", "5"}});
  ASSERT_TRUE(command_line_wins);
  EXPECT_EQ(command_line_wins->agents, 3u);
}

// Words are compared with their case intact. Permission modes take both a hyphenated and a
// camel-case spelling, such as accept-edits and acceptEdits, and both must reach the same
// enumerator.
TEST(HarnessOptions, ValueWordsAreMatchedExactly) {
  struct Case {
    std::vector<std::string> argv;
    std::function<bool(const CliArgs&)> check;
  };
  // Covers words the table in the previous test does not use. Every row has the form option, word,
  // which is why argv[1] can serve as the label in failure messages.
  const Case accepted[] = {
      {{"--permission-mode", "default"}, [](auto& a) { return a.permission_mode == PermissionMode::Default; }},
      {{"--permission-mode", "auto"}, [](auto& a) { return a.permission_mode == PermissionMode::Auto; }},
      {{"--permission-mode", "accept-edits"}, [](auto& a) { return a.permission_mode == PermissionMode::AcceptEdits; }},
      {{"--permission-mode", "acceptEdits"}, [](auto& a) { return a.permission_mode == PermissionMode::AcceptEdits; }},
      {{"--permission-mode", "bypassPermissions"},
       [](auto& a) { return a.permission_mode == PermissionMode::BypassPermissions; }},
      {{"--permission-mode", "dontAsk"}, [](auto& a) { return a.permission_mode == PermissionMode::DontAsk; }},
      {{"--permission-mode", "dont-ask"}, [](auto& a) { return a.permission_mode == PermissionMode::DontAsk; }},
      {{"--respond-to", "owner-only"}, [](auto& a) { return a.respond_to == RespondTo::OwnerOnly; }},
      {{"--respond-to", "allowlist"}, [](auto& a) { return a.respond_to == RespondTo::Allowlist; }},
      {{"--respond-to", "nobody"}, [](auto& a) { return a.respond_to == RespondTo::Nobody; }},
      {{"--subscribe", "all"}, [](auto& a) { return a.subscribe == SubscribeMode::All; }},
      {{"--dedup", "queue"}, [](auto& a) { return a.dedup == DedupMode::Queue; }},
      {{"--multiple-event-handling", "queue"},
       [](auto& a) { return a.multiple_event_handling == MultipleEventHandling::Queue; }},
      {{"--multiple-event-handling", "interrupt"},
       [](auto& a) { return a.multiple_event_handling == MultipleEventHandling::Interrupt; }},
  };
  for (const Case& c : accepted) {
    auto a = parse(c.argv);
    ASSERT_TRUE(a) << c.argv[1] << ": " << a.error().text();
    EXPECT_TRUE(c.check(*a)) << c.argv[1];
  }
  // Mostly near misses: a changed capital in "Plan", "Mentions" and "OWNER-ONLY", and the
  // camel-case "ownerInterrupt", which has no such alias although permission modes do.
  // "OWNER-ONLY" is refused for --respond-to but kept as text by --allowed-respond-to, so the two
  // options must not be assumed to share a parser.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"--permission-mode", "Plan"},
                                                               {"--respond-to", "OWNER-ONLY"},
                                                               {"--subscribe", "Mentions"},
                                                               {"--dedup", "keep"},
                                                               {"--multiple-event-handling", "ownerInterrupt"}}) {
    auto a = parse(bad);
    ASSERT_FALSE(a) << bad[1];
    EXPECT_EQ(a.error().kind(), args::ErrorKind::invalid_value);
    EXPECT_EQ(a.error().exit_status(), 2);
    // The message has to quote the word as typed and list the choices, so a user can see that only
    // the case was wrong.
    EXPECT_THAT(a.error().text(), HasSubstr("'" + bad[1] + "'"));
    EXPECT_THAT(a.error().text(), HasSubstr("[possible values: "));
  }
}

// Covers four sorts of refusal: a missing key, values out of range or malformed, options that
// exclude each other, and arguments the harness does not know. All must end with status 2 on
// stderr, which separates them from help, which ends with 0 and does not use stderr.
TEST(HarnessOptions, ParseFailuresEndWithStatusTwo) {
  struct Case {
    const char* what;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    const char* shown;  // a piece of the message
  };
  const std::map<std::string, std::string> key{{"VORN_PRIVATE_KEY", kKey}};
  // Takes the map by value and adds the key to that copy. insert leaves an existing entry alone,
  // so a case that supplied its own key would keep it.
  auto with_key = [&](std::map<std::string, std::string> more) {
    more.insert(key.begin(), key.end());
    return more;
  };
  // The large numbers are one past their types: 18446744073709551616 is 2^64 and 4294967296 is
  // 2^32. "-1" is attached with '=' so that it reaches the number parser, while "-x" given apart
  // is read as an option of its own. Exclusions hold across sources, as with a prompt option
  // against a prompt-file variable. VORN_ACP_MEMORY=false still clashes with --no-memory although
  // both ask for the same thing, because being given is what counts, not the value.
  const Case cases[] = {
      {"no key at all", {"--agents", "2"}, {}, "--private-key <PRIVATE_KEY>"},
      {"agents 0", {"--agents", "0"}, key, "0 is not in 1..=32"},
      {"agents 33", {"--agents", "33"}, key, "33 is not in 1..=32"},
      {"context limit 101", {"--context-message-limit", "101"}, key, "101 is not in 0..=100"},
      {"not a number", {"--max-turn-duration", "soon"}, key, "invalid digit found in string"},
      {"negative", {"--idle-timeout=-1"}, key, "'-1'"},
      {"u64 overflow", {"--heartbeat-interval", "18446744073709551616"}, key, "number too large"},
      {"kind too large", {"--kinds", "9,4294967296"}, key, "4294967296"},
      {"flag variable 1", {}, with_key({{"VORN_ACP_NO_PRESENCE", "1"}}), "'1'"},
      {"flag variable empty", {}, with_key({{"VORN_ACP_LAZY_POOL", ""}}), "--lazy-pool"},
      {"number variable empty", {}, with_key({{"VORN_ACP_AGENTS", ""}}), "--agents <AGENTS>"},
      {"memory and no-memory", {"--memory", "--no-memory"}, key, "cannot be used with"},
      {"memory false and no-memory", {"--no-memory"}, with_key({{"VORN_ACP_MEMORY", "false"}}), "cannot be used with"},
      {"prompt and prompt file",
       {"--system-prompt", "x"},
       with_key({{"VORN_ACP_SYSTEM_PROMPT_FILE", "/p"}}),
       "cannot be used with"},
      {"heartbeat prompt and file", {"--heartbeat-prompt=x", "--heartbeat-prompt-file=/y"}, key, "cannot be used with"},
      {"base prompt off and file", {"--no-base-prompt", "--base-prompt-file=/b"}, key, "cannot be used with"},
      {"repeated single option", {"--relay-url", "a", "--relay-url", "b"}, key, "cannot be used multiple times"},
      {"version", {"--version"}, key, "unexpected argument '--version'"},
      {"utility word later", {"--json", "models"}, key, "unexpected argument '--json'"},
      {"dash value apart", {"--agent-command", "-x"}, key, "unexpected argument '-x'"},
  };
  for (const Case& c : cases) {
    auto a = parse(c.argv, c.env);
    ASSERT_FALSE(a) << c.what;
    EXPECT_EQ(a.error().exit_status(), 2) << c.what;
    EXPECT_TRUE(a.error().use_stderr()) << c.what;
    // Failure output carries the whole message, since the expected piece alone would not show what
    // the parser said instead.
    EXPECT_THAT(a.error().text(), HasSubstr(c.shown)) << c.what << "\n" << a.error().text();
    EXPECT_THAT(a.error().text(), ::testing::StartsWith("error: ")) << c.what;
  }
}

// Tokens the harness only passes on or reads from its environment are held
// from the start: given as another option's value, that option is named and
// the value is never quoted.
TEST(HarnessOptions, EnvironmentTokensGivenAsAnotherValueAreFound) {
  struct Case {
    const char* variable;
    const char* token;
  };
  // Each variable is tested in an environment of its own beside the key, so a match can be traced
  // to that one variable.
  const Case cases[] = {
      {"VORN_TTS_KX_TOKEN", "kx-Zq8mR9vK4nB8cTq7xL2"},
      {"VORN_API_TOKEN", "api-Wp3nL8sD5fG7hJ2kQ9"},
      {"VORN_ACP_API_TOKEN", "acp-Yt6vB1mN4cX8zR3eU5"},
  };
  for (const Case& c : cases) {
    const std::map<std::string, std::string> env{{"VORN_PRIVATE_KEY", kKey}, {c.variable, c.token}};
    // The parse itself succeeds. The finding travels in secret_given_as, and Config::from_args is
    // what turns it into a refusal, so code that uses CliArgs without that step has to look at the
    // field itself.
    auto given = parse({"--model", c.token}, env);
    ASSERT_TRUE(given) << c.variable;
    ASSERT_TRUE(given->secret_given_as) << c.variable;
    EXPECT_EQ(given->secret_given_as->name, "--model") << c.variable;
    // The key member is false for a token, which makes Config::from_args choose the held-secret
    // wording over the signing-key one.
    EXPECT_FALSE(given->secret_given_as->key) << c.variable;

    // The token is still in the environment but the option holds other text. The field must stay
    // empty, which shows that a match on the value sets it and not the mere presence of a token.
    auto clean = parse({"--model", "kx-model+voice&nbsp1"}, env);
    ASSERT_TRUE(clean) << c.variable;
    EXPECT_FALSE(clean->secret_given_as) << c.variable;
  }
  // This token appears in none of the rows above, so no earlier parse can have made it known. It
  // is not a number, so --kinds fails. shown_text receives just the message, which means this
  // failing parse must itself have registered the token, early enough for it to be hidden in its
  // own error. The check covers the text after shown_text, so printing code has to pass through it
  // as well.
  const std::string token = "kx-Hd4sP7wE2rT9yU1iO6";
  auto quoted = parse({"--kinds", token}, {{"VORN_PRIVATE_KEY", kKey}, {"VORN_TTS_KX_TOKEN", token}});
  ASSERT_FALSE(quoted);
  EXPECT_THAT(platform::held::shown_text(quoted.error().text()), Not(HasSubstr(token)));
}

// Collects inputs that look doubtful but must be accepted, as the counterpart to the refusals
// above.
TEST(HarnessOptions, EdgesThatParse) {
  // A list option may be repeated, comma-joined or both, and the values line up in the order
  // given: "9,1111" followed by 40002 yields 9, 1111, 40002. A single-value option such as
  // --relay-url is refused when repeated.
  auto listed = parse({"--kinds", "9", "--kinds", "1111"});
  auto joined = parse({"--kinds", "9,1111"});
  ASSERT_TRUE(listed && joined);
  EXPECT_EQ(listed->kinds, joined->kinds);
  auto mixed = parse({"--kinds", "9,1111", "--kinds=40002"});
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->kinds, (std::vector<std::uint32_t>{9, 1111, 40002}));
  // Giving the option drops the default "acp" instead of adding to it, so the list holds just
  // "--debug". The '=' form is needed because the value starts with a dash.
  auto replaced = parse({"--agent-args=--debug"});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->agent_args, std::vector<std::string>{"--debug"});
  auto attached_dash = parse({"--agent-command=-x"});
  ASSERT_TRUE(attached_dash);
  EXPECT_EQ(attached_dash->agent_command, "-x");
  // An empty variable is a valid value for a text option, unlike for a number or a flag, where the
  // same empty text is refused.
  auto empty_mcp = parse({}, {{"VORN_PRIVATE_KEY", kKey}, {"VORN_ACP_MCP_COMMAND", ""}});
  ASSERT_TRUE(empty_mcp);
  EXPECT_EQ(empty_mcp->mcp_command, "");
  // A flag's variable can be set and still leave the flag off, so the parser must read its value
  // and not just its presence.
  auto presence_false = parse({}, {{"VORN_PRIVATE_KEY", kKey}, {"VORN_ACP_NO_PRESENCE", "false"}});
  ASSERT_TRUE(presence_false);
  EXPECT_FALSE(presence_false->no_presence);
  auto memory_alone = parse({"--memory"});
  ASSERT_TRUE(memory_alone);
  EXPECT_TRUE(memory_alone->memory);
}

// Help arrives as an error with status 0 that does not go to stderr, so a caller that treats every
// failed parse as a fault would report it wrongly.
TEST(HarnessOptions, HelpListsOptionsInOrderAndNeverShowsTheKey) {
  // Two variables are set so the page can be checked both ways: an ordinary option shows its
  // current value, while the key's variable is named but its value stays hidden.
  auto h = parse({"--help"}, {{"VORN_PRIVATE_KEY", kKey}, {"VORN_ACP_MODEL", "visible-model"}});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), args::ErrorKind::display_help);
  EXPECT_EQ(h.error().exit_status(), 0);
  EXPECT_FALSE(h.error().use_stderr());
  const std::string& page = h.error().text();
  EXPECT_THAT(page, HasSubstr("ACP harness that bridges Vorn events to AI agents"));
  EXPECT_THAT(page, HasSubstr("--relay-url <RELAY_URL>"));
  EXPECT_THAT(page, HasSubstr("VORN_PRIVATE_KEY"));
  EXPECT_THAT(page, Not(HasSubstr(kKey)));
  EXPECT_THAT(page, HasSubstr("visible-model"));
  EXPECT_THAT(page, Not(HasSubstr("--turn-timeout")));
  // Per-word help in the long page.
  EXPECT_THAT(page, HasSubstr("Skip the permission flow entirely"));
  EXPECT_THAT(page, HasSubstr("Cancel the in-flight turn only when the new @mention is from the agent owner"));
  // Option order follows the field order.
  const std::vector<std::string> order{"--relay-url",       "--private-key", "--agent-owner",    "--idle-timeout",
                                       "--system-prompt ",  "--agents",      "--subscribe",      "--memory",
                                       "--permission-mode", "--respond-to ", "--idle-pool-sleep"};
  // The search starts at the options heading, so a name mentioned in the text before it cannot
  // satisfy the order check.
  std::size_t last = page.find("Options:");
  ASSERT_NE(last, std::string::npos);
  // Each search begins where the last one ended, so an option listed too early is not found or is
  // matched at a later mention. Two entries end in a space so that "--system-prompt " does not
  // match --system-prompt-file and "--respond-to " does not match --respond-to-allowlist.
  for (const auto& o : order) {
    const auto at = page.find(o, last);
    ASSERT_NE(at, std::string::npos) << o;
    EXPECT_GT(at, last) << o;
    last = at;
  }
  auto short_help = parse({"-h"});
  ASSERT_FALSE(short_help);
  EXPECT_EQ(short_help.error().exit_status(), 0);
  // The short page leaves out the longer explanation. The next check looks for the same sentence
  // in the long page, so a reworded text cannot make this one pass by accident.
  EXPECT_THAT(short_help.error().text(), Not(HasSubstr("Memory injection is on by default.")));
  EXPECT_THAT(page, HasSubstr("Memory injection is on by default."));
}

// The utility parsers receive the program name and options without the command word, so a caller
// must remove "models" and the like first. They share the agent command and arguments with the
// harness, defaults included, but none of them asks for a private key.
TEST(UtilityCommands, ParseTheirOwnOptions) {
  const std::vector<std::string> models_argv{"vorn-acp", "--json"};
  auto m = parse_models(models_argv, env_of({}));
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_TRUE(m->json);
  EXPECT_EQ(m->agent_command, "ferlin");
  EXPECT_EQ(m->agent_args, std::vector<std::string>{"acp"});

  const std::vector<std::string> methods_argv{"vorn-acp", "--agent-command", "codex-acp"};
  // Mixes sources in one parse: the command comes from the option and the arguments from the
  // variable, split at the comma into "a" and "b".
  auto am = parse_auth_methods(methods_argv, env_of({{"VORN_ACP_AGENT_ARGS", "a,b"}}));
  ASSERT_TRUE(am);
  EXPECT_FALSE(am->json);
  EXPECT_EQ(am->agent_command, "codex-acp");
  EXPECT_EQ(am->agent_args, (std::vector<std::string>{"a", "b"}));

  const std::vector<std::string> auth_ok{"vorn-acp", "--method-id", "oauth"};
  auto au = parse_authenticate(auth_ok, env_of({}));
  ASSERT_TRUE(au);
  EXPECT_EQ(au->method_id, "oauth");
  const std::vector<std::string> auth_missing{"vorn-acp"};
  // --method-id has no default, so leaving it out is a usage error with status 2, and the message
  // names the missing option.
  auto missing = parse_authenticate(auth_missing, env_of({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().exit_status(), 2);
  EXPECT_THAT(missing.error().text(), HasSubstr("--method-id <METHOD_ID>"));
  // No private key or relay is needed, and no version option exists.
  const std::vector<std::string> version{"vorn-acp", "--version"};
  EXPECT_EQ(parse_models(version, env_of({})).error().exit_status(), 2);

  auto help = parse_models(std::vector<std::string>{"vorn-acp", "--help"}, env_of({}));
  ASSERT_FALSE(help);
  EXPECT_EQ(help.error().exit_status(), 0);
  // The page names the full command although argv held just "vorn-acp", so the parser adds the
  // command word itself.
  EXPECT_THAT(help.error().text(), HasSubstr("vorn-acp models"));
  EXPECT_THAT(help.error().text(), HasSubstr("query available models from an agent"));
}

// The word counts only in the first place after the program name and only in its exact case.
// Anything after it is left for the command's own parser, so "models --private-key x" still
// selects models. A nullopt means the arguments belong to the harness.
TEST(UtilityCommands, OnlyTheFirstArgumentSelectsOne) {
  auto pick = [](std::vector<std::string> argv) { return utility_command(argv); };
  EXPECT_EQ(pick({"vorn-acp", "models", "--private-key", "x"}), "models");
  EXPECT_EQ(pick({"vorn-acp", "auth-methods"}), "auth-methods");
  EXPECT_EQ(pick({"vorn-acp", "authenticate"}), "authenticate");
  EXPECT_EQ(pick({"vorn-acp", "Models"}), std::nullopt);
  EXPECT_EQ(pick({"vorn-acp", "--json", "models"}), std::nullopt);
  EXPECT_EQ(pick({"vorn-acp"}), std::nullopt);
}

TEST(HarnessEnvironment, ReadOnceWithTheCommandLineEmptyOrBrokenTextCountingAsUnset) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> auth_tag;
    std::optional<std::string> display_name;
  };
  // The last row holds bytes that are not valid UTF-8: 0xff can never occur in it, and 0xc3 opens
  // a two-byte sequence that is cut short. Both must read as unset, the same as an empty value,
  // and must not make the parse fail.
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{{"VORN_AUTH_TAG", "[\"auth\"]"}, {"VORN_ACP_DISPLAY_NAME", "Scout"}}, "[\"auth\"]", "Scout"},
      {{{"VORN_AUTH_TAG", ""}, {"VORN_ACP_DISPLAY_NAME", ""}}, std::nullopt, std::nullopt},
      {{{"VORN_AUTH_TAG", "\xff"}, {"VORN_ACP_DISPLAY_NAME", "\xc3"}}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Works on a copy because the row is const and the harness parse needs the key beside the
    // variables under test.
    auto env = c.env;
    env["VORN_PRIVATE_KEY"] = kKey;
    auto a = parse({}, env);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->environment.auth_tag, c.auth_tag);
    EXPECT_EQ(a->environment.display_name, c.display_name);
  }

  // Calls the reader directly, which needs no key. The event buffer stays text at this point, so
  // "32" is compared as a string and not as a number.
  const auto all = read_harness_env(env_of({{"VORN_ACP_SETUP_PAYLOAD", "{}"},
                                            {"VORN_MANAGED_AGENT_START_NONCE", "n-1"},
                                            {"VORN_ACP_EVENT_BUFFER", "32"},
                                            {"PI_ACP_PI_COMMAND", ""}}));
  EXPECT_EQ(all.setup_payload, "{}");
  EXPECT_EQ(all.start_nonce, "n-1");
  EXPECT_EQ(all.event_buffer, "32");
  // This variable departs from the empty-is-unset rule checked above: being present is enough, and
  // the check below shows that absence is what turns it off.
  EXPECT_TRUE(all.pi_command) << "set, even to nothing";
  EXPECT_FALSE(read_harness_env(env_of({})).pi_command);
}

// Surrounding blanks are trimmed and case is ignored, after which the whole text must equal 1,
// true, on or yes. Everything else is off, so "true!", "y" and "2" do not count.
TEST(HarnessEnvironment, OnlyTheFourWordsSwitchVoiceOn) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // The last row wraps the word in 0xc2 0xa0, the UTF-8 form of a no-break space, so the trim must
  // know Unicode blanks and not just ASCII ones.
  for (const Case& c :
       {Case{"1", true}, Case{" TRUE ", true}, Case{"On", true}, Case{"yes\n", true}, Case{"\tTrue\r\n", true},
        Case{std::nullopt, false}, Case{"", false}, Case{"2", false}, Case{"enabled", false}, Case{"0", false},
        Case{"y", false}, Case{"true!", false}, Case{"\xff", false}, Case{"\xc2\xa0yes\xc2\xa0", true}}) {
    std::map<std::string, std::string> env;
    // An unset case leaves the map empty, which keeps it apart from the row holding "".
    if (c.value) env["VORN_AGENT_VOICE"] = *c.value;
    EXPECT_EQ(read_harness_env(env_of(env)).agent_voice, c.on) << c.value.value_or("(unset)");
    // Feeds the same text straight to voice_switch, so the reader and the function cannot drift
    // apart. There is no text to pass when the variable is unset.
    if (c.value) EXPECT_EQ(voice_switch(*c.value), c.on) << *c.value;
  }
}

}  // namespace
}  // namespace vorn::acp::config
