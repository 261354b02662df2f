// Command lines in, matched values or error kind and exact text out.

#include "platform/args/args.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/result/result.hpp"

namespace vorn::platform::args {
namespace {

using Env = std::map<std::string, std::string>;

EnvLookup env_of(Env vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

const char* source_name(ValueSource s) {
  switch (s) {
    case ValueSource::none:
      return "none";
    case ValueSource::default_value:
      return "default";
    case ValueSource::env:
      return "env";
    case ValueSource::command_line:
      return "cli";
  }
  return "?";
}

// "id=v1,v2@source" for every argument of the deepest matched level.
std::map<std::string, std::string> describe(const Matches& top) {
  const Matches* m = &top;
  while (m->subcommand() != nullptr) m = m->subcommand();
  std::map<std::string, std::string> out;
  for (const auto& a : m->all()) {
    std::string v;
    for (std::size_t i = 0; i < a.values.size(); ++i) v += (i ? "," : "") + a.values[i];
    out[a.id] = v + "@" + source_name(a.source);
  }
  return out;
}

std::string path_of(const Matches& m) {
  std::string s;
  for (const auto& n : m.command_path()) s += (s.empty() ? "" : " ") + n;
  return s;
}

struct Case {
  const char* name;
  std::vector<std::string> argv;
  Env env;
  // Success: the matched path and some values of the deepest level
  // ("" as value means: must be absent).
  std::string path;
  std::map<std::string, std::string> values;
  // Failure: the kind and, when not empty, the exact text.
  std::optional<ErrorKind> kind;
  std::string text;
};

void run_cases(const Command& root, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(root, c.argv, env_of(c.env));
    if (c.kind) {
      ASSERT_FALSE(r.has_value()) << "parsed: " << path_of(*r);
      EXPECT_EQ(r.error().kind(), *c.kind) << r.error().text();
      if (!c.text.empty()) {
        EXPECT_EQ(r.error().text(), c.text);
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(path_of(*r), c.path);
    const auto got = describe(*r);
    for (const auto& [id, want] : c.values) {
      auto it = got.find(id);
      if (want.empty()) {
        EXPECT_TRUE(it == got.end()) << id << " = " << it->second;
      } else {
        ASSERT_TRUE(it != got.end()) << "missing " << id;
        EXPECT_EQ(it->second, want) << id;
      }
    }
  }
}

// A harness-like flat command: long options only, environment fallbacks,
// ranges, enumerations with aliases, lists, flags and conflicts.
Command harness() {
  Command c("vorn-acp");
  c.about("ACP harness that bridges Vorn events to AI agents");
  c.arg(Arg("relay_url").long_name().env("VORN_RELAY_URL").default_value("ws://localhost:3000"));
  c.arg(Arg("private_key").long_name().env("VORN_PRIVATE_KEY").hide_env_values().required());
  c.arg(Arg("agent_command").long_name().env("VORN_ACP_AGENT_COMMAND").default_value("ferlin"));
  c.arg(Arg("agent_args")
            .long_name()
            .env("VORN_ACP_AGENT_ARGS")
            .action(ArgAction::append)
            .value_delimiter(',')
            .default_value("acp"));
  c.arg(Arg("mcp_command").long_name().env("VORN_ACP_MCP_COMMAND").default_value(""));
  c.arg(Arg("max_turn_duration")
            .long_name()
            .env("VORN_ACP_MAX_TURN_DURATION")
            .value_u64()
            .default_value("7200")
            .help("Absolute wall-clock cap per turn (safety valve)"));
  c.arg(Arg("turn_timeout")
            .long_name()
            .env("VORN_ACP_TURN_TIMEOUT")
            .value_u64()
            .hide()
            .help("Deprecated: alias for --idle-timeout. If both set, --idle-timeout wins"));
  c.arg(Arg("system_prompt").long_name().env("VORN_ACP_SYSTEM_PROMPT").conflicts_with("system_prompt_file"));
  c.arg(Arg("system_prompt_file").long_name().env("VORN_ACP_SYSTEM_PROMPT_FILE").value_path());
  c.arg(Arg("agents")
            .long_name()
            .env("VORN_ACP_AGENTS")
            .value_u32(1, 32)
            .default_value("1")
            .help("Number of parallel agent subprocesses"));
  c.arg(Arg("kinds").long_name().env("VORN_ACP_KINDS").action(ArgAction::append).value_delimiter(',').value_u32());
  c.arg(Arg("context_message_limit")
            .long_name()
            .env("VORN_ACP_CONTEXT_MESSAGE_LIMIT")
            .value_u32(0, 100)
            .default_value("12"));
  c.arg(Arg("no_presence")
            .long_name()
            .env("VORN_ACP_NO_PRESENCE")
            .flag()
            .help("Disable automatic presence (online/offline) status"));
  c.arg(Arg("memory")
            .long_name()
            .env("VORN_ACP_MEMORY")
            .flag()
            .default_value("true")
            .conflicts_with("no_memory")
            .help("Enable NIP-AE agent core memory injection"));
  c.arg(
      Arg("no_memory").long_name().env("VORN_ACP_NO_MEMORY").flag().help("Disable NIP-AE agent core memory injection"));
  c.arg(Arg("permission_mode")
            .long_name()
            .env("VORN_ACP_PERMISSION_MODE")
            .possible_values({PossibleValue("default"), PossibleValue("auto"),
                              PossibleValue("accept-edits").alias("acceptEdits"),
                              PossibleValue("bypass-permissions").alias("bypassPermissions"),
                              PossibleValue("dont-ask").alias("dontAsk"), PossibleValue("plan")})
            .default_value("bypass-permissions"));
  c.arg(Arg("respond_to")
            .long_name()
            .env("VORN_ACP_RESPOND_TO")
            .possible_values({PossibleValue("owner-only"), PossibleValue("allowlist"), PossibleValue("anyone"),
                              PossibleValue("nobody"), PossibleValue("everyone").hide()})
            .default_value("owner-only"));
  c.arg(Arg("allowed_respond_to")
            .long_name()
            .env("VORN_ACP_ALLOWED_RESPOND_TO")
            .action(ArgAction::append)
            .value_delimiter(','));
  return c;
}

const Env kKey = {{"VORN_PRIVATE_KEY", "k"}};

Env with_key(Env e) {
  e["VORN_PRIVATE_KEY"] = "k";
  return e;
}

TEST(ArgsParse, HarnessOptionsAndEnvironment) {
  const std::vector<Case> cases = {
      {"defaults with only the key in the environment",
       {"vorn-acp"},
       kKey,
       "vorn-acp",
       {{"private_key", "k@env"},
        {"relay_url", "ws://localhost:3000@default"},
        {"agent_args", "acp@default"},
        {"mcp_command", "@default"},
        {"agents", "1@default"},
        {"context_message_limit", "12@default"},
        {"memory", "true@default"},
        {"no_memory", "false@default"},
        {"no_presence", "false@default"},
        {"permission_mode", "bypass-permissions@default"},
        {"kinds", ""},
        {"system_prompt", ""}}},
      {"command line beats environment beats default",
       {"vorn-acp", "--relay-url", "wss://a"},
       with_key({{"VORN_RELAY_URL", "wss://env"}}),
       "vorn-acp",
       {{"relay_url", "wss://a@cli"}}},
      {"environment beats default",
       {"vorn-acp"},
       with_key({{"VORN_RELAY_URL", "wss://env"}}),
       "vorn-acp",
       {{"relay_url", "wss://env@env"}}},
      {"value attached with =", {"vorn-acp", "--agents=32"}, kKey, "vorn-acp", {{"agents", "32@cli"}}},
      {"value beginning with - needs =",
       {"vorn-acp", "--agent-command=-x"},
       kKey,
       "vorn-acp",
       {{"agent_command", "-x@cli"}}},
      {"list split at commas and repeated",
       {"vorn-acp", "--kinds", "9,1111", "--kinds", "40002"},
       kKey,
       "vorn-acp",
       {{"kinds", "9,1111,40002@cli"}}},
      {"list from the environment",
       {"vorn-acp"},
       with_key({{"VORN_ACP_AGENT_ARGS", "acp,--verbose"}}),
       "vorn-acp",
       {{"agent_args", "acp,--verbose@env"}}},
      {"list given replaces the default",
       {"vorn-acp", "--agent-args=--debug"},
       kKey,
       "vorn-acp",
       {{"agent_args", "--debug@cli"}}},
      {"empty environment text counts as given",
       {"vorn-acp"},
       with_key({{"VORN_ACP_MCP_COMMAND", ""}}),
       "vorn-acp",
       {{"mcp_command", "@env"}}},
      {"hidden option still accepted",
       {"vorn-acp", "--turn-timeout", "30"},
       kKey,
       "vorn-acp",
       {{"turn_timeout", "30@cli"}}},
      {"range edges accepted",
       {"vorn-acp", "--agents", "1", "--context-message-limit", "100"},
       kKey,
       "vorn-acp",
       {{"agents", "1@cli"}, {"context_message_limit", "100@cli"}}},
      {"alias of a possible value gives the canonical word",
       {"vorn-acp", "--permission-mode", "bypassPermissions"},
       kKey,
       "vorn-acp",
       {{"permission_mode", "bypass-permissions@cli"}}},
      {"flag from the environment",
       {"vorn-acp"},
       with_key({{"VORN_ACP_NO_PRESENCE", "true"}}),
       "vorn-acp",
       {{"no_presence", "true@env"}}},
      {"flag environment false",
       {"vorn-acp"},
       with_key({{"VORN_ACP_MEMORY", "false"}}),
       "vorn-acp",
       {{"memory", "false@env"}}},
      {"unsigned 64-bit maximum",
       {"vorn-acp", "--max-turn-duration", "18446744073709551615"},
       kKey,
       "vorn-acp",
       {{"max_turn_duration", "18446744073709551615@cli"}}},
      {"hidden possible value accepted",
       {"vorn-acp", "--respond-to", "everyone"},
       kKey,
       "vorn-acp",
       {{"respond_to", "everyone@cli"}}},
      {"list entries are texts, not judged",
       {"vorn-acp", "--allowed-respond-to", "OWNER-ONLY"},
       kKey,
       "vorn-acp",
       {{"allowed_respond_to", "OWNER-ONLY@cli"}}},
      {"path value may be any bytes",
       {"vorn-acp", "--system-prompt-file", "a\xff"},
       kKey,
       "vorn-acp",
       {{"system_prompt_file", "a\xff@cli"}}},
  };
  run_cases(harness(), cases);
}

TEST(ArgsParse, HarnessRefusals) {
  const std::vector<Case> cases = {
      {"missing required key",
       {"vorn-acp"},
       {},
       "",
       {},
       ErrorKind::missing_required_argument,
       "error: the following required arguments were not provided:\n"
       "  --private-key <PRIVATE_KEY>\n\n"
       "Usage: vorn-acp --private-key <PRIVATE_KEY>\n\n"
       "For more information, try '--help'.\n"},
      {"below range",
       {"vorn-acp", "--agents", "0"},
       kKey,
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '0' for '--agents <AGENTS>': 0 is not in 1..=32\n\n"
       "For more information, try '--help'.\n"},
      {"above range",
       {"vorn-acp", "--agents", "33"},
       kKey,
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '33' for '--agents <AGENTS>': 33 is not in 1..=32\n\n"
       "For more information, try '--help'.\n"},
      {"context limit above range",
       {"vorn-acp", "--context-message-limit", "101"},
       kKey,
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '101' for '--context-message-limit <CONTEXT_MESSAGE_LIMIT>': 101 is "
       "not in "
       "0..=100\n\nFor more information, try '--help'.\n"},
      {"empty environment number",
       {"vorn-acp"},
       with_key({{"VORN_ACP_AGENTS", ""}}),
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '' for '--agents <AGENTS>': cannot parse integer from empty string\n\n"
       "For more information, try '--help'.\n"},
      {"not a number",
       {"vorn-acp", "--max-turn-duration", "ten"},
       kKey,
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value 'ten' for '--max-turn-duration <MAX_TURN_DURATION>': invalid digit "
       "found in "
       "string\n\nFor more information, try '--help'.\n"},
      {"u64 overflow",
       {"vorn-acp", "--max-turn-duration", "18446744073709551616"},
       kKey,
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '18446744073709551616' for '--max-turn-duration <MAX_TURN_DURATION>': "
       "number "
       "too large to fit in target type\n\nFor more information, try '--help'.\n"},
      {"hex is not decimal", {"vorn-acp", "--agents", "0x10"}, kKey, "", {}, ErrorKind::invalid_value, ""},
      {"plus sign refused", {"vorn-acp", "--agents", "+5"}, kKey, "", {}, ErrorKind::invalid_value, ""},
      {"list element out of range",
       {"vorn-acp", "--kinds", "9,4294967296"},
       kKey,
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '4294967296' for '--kinds <KINDS>': 4294967296 is not in "
       "0..=4294967295\n\n"
       "For more information, try '--help'.\n"},
      {"flag environment must be true or false",
       {"vorn-acp"},
       with_key({{"VORN_ACP_NO_PRESENCE", "1"}}),
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '1' for '--no-presence'\n  [possible values: true, false]\n\n"
       "For more information, try '--help'.\n"},
      {"flag environment empty",
       {"vorn-acp"},
       with_key({{"VORN_ACP_NO_PRESENCE", ""}}),
       "",
       {},
       ErrorKind::invalid_value,
       "error: a value is required for '--no-presence' but none was supplied\n"
       "  [possible values: true, false]\n\nFor more information, try '--help'.\n"},
      {"conflict on the command line",
       {"vorn-acp", "--memory", "--no-memory"},
       kKey,
       "",
       {},
       ErrorKind::argument_conflict,
       "error: the argument '--memory' cannot be used with '--no-memory'\n\n"
       "Usage: vorn-acp --private-key <PRIVATE_KEY> --memory\n\n"
       "For more information, try '--help'.\n"},
      {"conflict across environment and command line",
       {"vorn-acp", "--no-memory"},
       with_key({{"VORN_ACP_MEMORY", "false"}}),
       "",
       {},
       ErrorKind::argument_conflict,
       "error: the argument '--no-memory' cannot be used with '--memory'\n\n"
       "Usage: vorn-acp --private-key <PRIVATE_KEY> --no-memory\n\n"
       "For more information, try '--help'.\n"},
      {"conflict through the environment only",
       {"vorn-acp", "--system-prompt", "x"},
       with_key({{"VORN_ACP_SYSTEM_PROMPT_FILE", "/p"}}),
       "",
       {},
       ErrorKind::argument_conflict,
       ""},
      {"single option repeated",
       {"vorn-acp", "--relay-url", "a", "--relay-url", "b"},
       kKey,
       "",
       {},
       ErrorKind::argument_conflict,
       "error: the argument '--relay-url <RELAY_URL>' cannot be used multiple times\n\n"
       "Usage: vorn-acp [OPTIONS] --private-key <PRIVATE_KEY>\n\n"
       "For more information, try '--help'.\n"},
      {"flag repeated", {"vorn-acp", "--no-presence", "--no-presence"}, kKey, "", {}, ErrorKind::argument_conflict, ""},
      {"enumeration is case-sensitive",
       {"vorn-acp", "--permission-mode", "Plan"},
       kKey,
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value 'Plan' for '--permission-mode <PERMISSION_MODE>'\n"
       "  [possible values: default, auto, accept-edits, bypass-permissions, dont-ask, plan]\n\n"
       "  tip: a similar value exists: 'plan'\n\n"
       "For more information, try '--help'.\n"},
      {"enumeration refusal",
       {"vorn-acp", "--respond-to", "OWNER-ONLY"},
       kKey,
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value 'OWNER-ONLY' for '--respond-to <RESPOND_TO>'\n"
       "  [possible values: owner-only, allowlist, anyone, nobody]\n\n"
       "For more information, try '--help'.\n"},
      {"option without its value",
       {"vorn-acp", "--agents"},
       kKey,
       "",
       {},
       ErrorKind::missing_value,
       "error: a value is required for '--agents <AGENTS>' but none was supplied\n\n"
       "For more information, try '--help'.\n"},
      {"option followed by an option",
       {"vorn-acp", "--agent-command", "--agents", "2"},
       kKey,
       "",
       {},
       ErrorKind::missing_value,
       ""},
      {"missing value lists possible values",
       {"vorn-acp", "--respond-to"},
       kKey,
       "",
       {},
       ErrorKind::missing_value,
       "error: a value is required for '--respond-to <RESPOND_TO>' but none was supplied\n"
       "  [possible values: owner-only, allowlist, anyone, nobody]\n\n"
       "For more information, try '--help'.\n"},
      {"unknown option with a suggestion",
       {"vorn-acp", "--agnets", "2"},
       kKey,
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument '--agnets' found\n\n"
       "  tip: a similar argument exists: '--agents'\n\n"
       "Usage: vorn-acp --private-key <PRIVATE_KEY> --agents <AGENTS>\n\n"
       "For more information, try '--help'.\n"},
      {"unknown option",
       {"vorn-acp", "--json"},
       kKey,
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument '--json' found\n\n"
       "Usage: vorn-acp [OPTIONS] --private-key <PRIVATE_KEY>\n\n"
       "For more information, try '--help'.\n"},
      {"unknown option with a value", {"vorn-acp", "--bogus=1"}, kKey, "", {}, ErrorKind::unknown_argument, ""},
      {"no version option", {"vorn-acp", "--version"}, kKey, "", {}, ErrorKind::unknown_argument, ""},
      {"flag with a value",
       {"vorn-acp", "--no-presence=true"},
       kKey,
       "",
       {},
       ErrorKind::too_many_values,
       "error: unexpected value 'true' for '--no-presence' found; no more were expected\n\n"
       "Usage: vorn-acp --private-key <PRIVATE_KEY> --no-presence\n\n"
       "For more information, try '--help'.\n"},
      {"positional word",
       {"vorn-acp", "extra"},
       kKey,
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument 'extra' found\n\n"
       "Usage: vorn-acp [OPTIONS] --private-key <PRIVATE_KEY>\n\n"
       "For more information, try '--help'.\n"},
      {"text value must be UTF-8",
       {"vorn-acp", "--agent-command", "a\xff"},
       kKey,
       "",
       {},
       ErrorKind::invalid_utf8,
       "error: invalid UTF-8 was detected in one or more arguments\n\n"
       "Usage: vorn-acp [OPTIONS] --private-key <PRIVATE_KEY>\n\n"
       "For more information, try '--help'.\n"},
  };
  run_cases(harness(), cases);
}

// A client-like tree: a global option, options only before the command
// word, groups that need a subcommand, positionals and argument groups.
Command client() {
  Command projects("projects");
  projects.about("Create and manage multi-repo projects (NIP-MP)").subcommand_required().arg_required_else_help();
  Command update("update");
  update.about("Update project metadata (at least one setter or clearer required)")
      .arg(Arg("slug").required().help("Project slug"))
      .arg(Arg("name").long_name().conflicts_with("clear_name").help("Set the display name"))
      .arg(Arg("clear_name").long_name().flag().help("Remove the display name"))
      .arg(Arg("description").long_name().conflicts_with("clear_description").help("Set the description"))
      .arg(Arg("clear_description").long_name().flag().help("Remove the description"))
      .group(
          ArgGroup("mutation").args({"name", "clear_name", "description", "clear_description"}).required().multiple());
  projects.subcommand(std::move(update));
  projects.subcommand(Command("create")
                          .about("Create a new multi-repo project (NIP-MP kind:30621)")
                          .arg(Arg("slug").required())
                          .arg(Arg("repo").long_name().action(ArgAction::append)));
  projects.subcommand(Command("list").about("List projects").arg(Arg("limit").long_name().value_u32()));

  Command issues("issues");
  issues.about("Create, get, list, and set status on git issues (NIP-34)")
      .subcommand_required()
      .arg_required_else_help();
  issues.subcommand(Command("status")
                        .about("Set the status of an issue")
                        .arg(Arg("issue").long_name().required())
                        .arg(Arg("status").long_name().required().possible_values(
                            {PossibleValue("open"), PossibleValue("closed"), PossibleValue("draft")}))
                        .arg(Arg("repo_owner").long_name().requires_arg("repo_id"))
                        .arg(Arg("repo_id").long_name().requires_arg("repo_owner")));
  issues.subcommand(Command("create")
                        .about("Create an issue")
                        .arg(Arg("subject").long_name().alias("title").required())
                        .arg(Arg("body").long_name().conflicts_with("body_file"))
                        .arg(Arg("body_file").long_name()));

  Command root("vorn");
  root.about("Vorn CLI — interact with a Vorn relay")
      .subcommand_required()
      .arg_required_else_help()
      .arg(Arg("relay")
               .long_name()
               .env("VORN_RELAY_URL")
               .default_value("http://localhost:3000")
               .global()
               .help("Relay URL (http:// or https://). Overrides VORN_RELAY_URL env var"))
      .arg(Arg("private_key").long_name().env("VORN_PRIVATE_KEY").hide_env_values())
      .arg(Arg("format").long_name().default_value("json").possible_values(
          {PossibleValue("json", "Full normalized JSON (default)"),
           PossibleValue("compact", "Reduced fields for agent scanning")}))
      .subcommand(Command("login").about("Sign in").arg(Arg("token").long_name()))
      .subcommand(std::move(projects))
      .subcommand(std::move(issues))
      .subcommand(Command("pack")
                      .about("Persona pack operations (local, no relay connection needed)")
                      .subcommand_required()
                      .arg_required_else_help()
                      .subcommand(Command("validate").about("Validate a pack").arg(Arg("dir").required())));
  return root;
}

TEST(ArgsParse, ClientTree) {
  const std::vector<Case> cases = {
      {"global option after the subcommand words",
       {"vorn", "projects", "list", "--limit", "5", "--relay", "https://r"},
       {},
       "vorn projects list",
       {{"relay", "https://r@cli"}, {"limit", "5@cli"}}},
      {"global option before the command word",
       {"vorn", "--relay", "https://r", "projects", "list"},
       {},
       "vorn projects list",
       {{"relay", "https://r@cli"}}},
      {"deepest command line value wins",
       {"vorn", "--relay", "a", "projects", "--relay", "b", "list", "--relay", "c"},
       {},
       "vorn projects list",
       {{"relay", "c@cli"}}},
      {"command line above beats environment below",
       {"vorn", "--relay", "a", "projects", "list"},
       {{"VORN_RELAY_URL", "env"}},
       "vorn projects list",
       {{"relay", "a@cli"}}},
      {"default relay", {"vorn", "login"}, {}, "vorn login", {{"relay", "http://localhost:3000@default"}}},
      {"option value that names a subcommand", {"vorn", "--private-key", "login", "login"}, {}, "vorn login", {}},
      {"format before the command word", {"vorn", "--format", "compact", "login"}, {}, "vorn login", {}},
      {"positional and group member",
       {"vorn", "projects", "update", "p1", "--clear-name"},
       {},
       "vorn projects update",
       {{"slug", "p1@cli"}, {"clear_name", "true@cli"}, {"name", ""}}},
      {"setter with another clearer",
       {"vorn", "projects", "update", "p1", "--name", "n", "--clear-description"},
       {},
       "vorn projects update",
       {{"name", "n@cli"}, {"clear_description", "true@cli"}}},
      {"repeatable option keeps order",
       {"vorn", "projects", "create", "s", "--repo", "a", "--repo", "b,c"},
       {},
       "vorn projects create",
       {{"repo", "a,b,c@cli"}}},
      {"repeatable option absent", {"vorn", "projects", "create", "s"}, {}, "vorn projects create", {{"repo", ""}}},
      {"hidden alias of an option",
       {"vorn", "issues", "create", "--title", "T"},
       {},
       "vorn issues create",
       {{"subject", "T@cli"}}},
      {"both partners of a requirement",
       {"vorn", "issues", "status", "--issue", "i", "--status", "open", "--repo-owner", "o", "--repo-id", "r"},
       {},
       "vorn issues status",
       {{"repo_owner", "o@cli"}}},
      {"-- ends options", {"vorn", "pack", "validate", "--", "-dir"}, {}, "vorn pack validate", {{"dir", "-dir@cli"}}},
      {"lone dash is a value", {"vorn", "pack", "validate", "-"}, {}, "vorn pack validate", {{"dir", "-@cli"}}},
  };
  run_cases(client(), cases);
}

TEST(ArgsParse, ClientRefusals) {
  const std::vector<Case> cases = {
      {"format after the command word",
       {"vorn", "projects", "list", "--format", "json"},
       {},
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument '--format' found\n\n"
       "Usage: vorn projects list [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {"format in capitals",
       {"vorn", "--format", "JSON", "login"},
       {},
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value 'JSON' for '--format <FORMAT>'\n"
       "  [possible values: json, compact]\n\n"
       "For more information, try '--help'.\n"},
      {"group without its subcommand", {"vorn", "projects"}, {}, "", {}, ErrorKind::display_help_on_missing, ""},
      {"group without subcommand but with an option",
       {"vorn", "projects", "--relay", "x"},
       {},
       "",
       {},
       ErrorKind::missing_subcommand,
       "error: 'vorn projects' requires a subcommand but one was not provided\n"
       "  [subcommands: update, create, list, help]\n\n"
       "Usage: vorn projects [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {"group alone with the relay in the environment",
       {"vorn", "projects"},
       {{"VORN_RELAY_URL", "x"}},
       "",
       {},
       ErrorKind::display_help_on_missing,
       ""},
      {"top level alone", {"vorn"}, {{"VORN_PRIVATE_KEY", "k"}}, "", {}, ErrorKind::display_help_on_missing, ""},
      {"unknown subcommand with a suggestion",
       {"vorn", "projets"},
       {},
       "",
       {},
       ErrorKind::invalid_subcommand,
       "error: unrecognized subcommand 'projets'\n\n"
       "  tip: a similar subcommand exists: 'projects'\n\n"
       "Usage: vorn [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {"unknown subcommand",
       {"vorn", "zzz"},
       {},
       "",
       {},
       ErrorKind::invalid_subcommand,
       "error: unrecognized subcommand 'zzz'\n\n"
       "Usage: vorn [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {"empty required group",
       {"vorn", "projects", "update", "p1"},
       {},
       "",
       {},
       ErrorKind::missing_required_argument,
       "error: the following required arguments were not provided:\n"
       "  <--name <NAME>|--clear-name|--description <DESCRIPTION>|--clear-description>\n\n"
       "Usage: vorn projects update <--name <NAME>|--clear-name|--description <DESCRIPTION>|"
       "--clear-description> <SLUG>\n\n"
       "For more information, try '--help'.\n"},
      {"setter with its clearer",
       {"vorn", "projects", "update", "p1", "--name", "n", "--clear-name"},
       {},
       "",
       {},
       ErrorKind::argument_conflict,
       "error: the argument '--name <NAME>' cannot be used with '--clear-name'\n\n"
       "Usage: vorn projects update <--name <NAME>|--clear-name|--description <DESCRIPTION>|"
       "--clear-description> <SLUG>\n\n"
       "For more information, try '--help'.\n"},
      {"missing positional",
       {"vorn", "projects", "create"},
       {},
       "",
       {},
       ErrorKind::missing_required_argument,
       "error: the following required arguments were not provided:\n"
       "  <SLUG>\n\n"
       "Usage: vorn projects create <SLUG>\n\n"
       "For more information, try '--help'.\n"},
      {"two positional words",
       {"vorn", "projects", "create", "a", "b"},
       {},
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument 'b' found\n\n"
       "Usage: vorn projects create [OPTIONS] <SLUG>\n\n"
       "For more information, try '--help'.\n"},
      {"unknown short with positionals gives the -- tip",
       {"vorn", "projects", "create", "-x"},
       {},
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument '-x' found\n\n"
       "  tip: to pass '-x' as a value, use '-- -x'\n\n"
       "Usage: vorn projects create [OPTIONS] <SLUG>\n\n"
       "For more information, try '--help'.\n"},
      {"requirement missing",
       {"vorn", "issues", "status", "--issue", "i", "--status", "open", "--repo-owner", "o"},
       {},
       "",
       {},
       ErrorKind::missing_required_argument,
       "error: the following required arguments were not provided:\n"
       "  --repo-id <REPO_ID>\n\n"
       "Usage: vorn issues status --issue <ISSUE> --status <STATUS> --repo-owner <REPO_OWNER> "
       "--repo-id "
       "<REPO_ID>\n\n"
       "For more information, try '--help'.\n"},
      {"status outside the list",
       {"vorn", "issues", "status", "--issue", "i", "--status", "merged"},
       {},
       "",
       {},
       ErrorKind::invalid_value,
       ""},
      {"alias and name together",
       {"vorn", "issues", "create", "--title", "a", "--subject", "b"},
       {},
       "",
       {},
       ErrorKind::argument_conflict,
       ""},
      {"both bodies",
       {"vorn", "issues", "create", "--subject", "s", "--body", "a", "--body-file", "f"},
       {},
       "",
       {},
       ErrorKind::argument_conflict,
       ""},
      {"suggestion found in a later subcommand",
       {"vorn", "--tokn", "t", "login"},
       {},
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument '--tokn' found\n\n"
       "  tip: 'login --token' exists\n\n"
       "Usage: vorn [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {"help subcommand of an unknown command",
       {"vorn", "help", "nope"},
       {},
       "",
       {},
       ErrorKind::invalid_subcommand,
       "error: unrecognized subcommand 'nope'\n\n"
       "Usage: vorn [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {"subcommand after --",
       {"vorn", "--", "login"},
       {},
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument 'login' found\n\n"
       "  tip: subcommand 'login' exists; to use it, remove the '--' before it\n\n"
       "Usage: vorn [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
  };
  run_cases(client(), cases);
}

TEST(ArgsParse, HelpAndVersionRequests) {
  Command c = client();
  c.version("0.1.0");
  struct Req {
    std::vector<std::string> argv;
    ErrorKind kind;
    std::vector<std::string> path;
    bool long_help;
  };
  const std::vector<Req> reqs = {
      {{"vorn", "-h"}, ErrorKind::display_help, {}, false},
      {{"vorn", "--help"}, ErrorKind::display_help, {}, true},
      {{"vorn", "help"}, ErrorKind::display_help, {}, true},
      {{"vorn", "projects", "--help"}, ErrorKind::display_help, {"projects"}, true},
      {{"vorn", "help", "projects", "update"}, ErrorKind::display_help, {"projects", "update"}, true},
      {{"vorn", "projects", "update", "-h", "--bogus"}, ErrorKind::display_help, {"projects", "update"}, false},
      {{"vorn", "projects", "help", "list"}, ErrorKind::display_help, {"projects", "list"}, true},
  };
  for (const auto& r : reqs) {
    auto res = parse(c, r.argv, env_of({}));
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), r.kind);
    EXPECT_EQ(res.error().exit_status(), 0);
    EXPECT_FALSE(res.error().use_stderr());
    EXPECT_EQ(res.error().text(), render_help(c, r.path, r.long_help, env_of({}), "vorn"));
  }
  auto v = parse(c, std::vector<std::string>{"vorn", "-V"}, env_of({}));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind(), ErrorKind::display_version);
  EXPECT_EQ(v.error().text(), "vorn 0.1.0\n");
  // The version flag belongs to the command that has a version.
  auto sub = parse(c, std::vector<std::string>{"vorn", "login", "--version"}, env_of({}));
  ASSERT_FALSE(sub.has_value());
  EXPECT_EQ(sub.error().kind(), ErrorKind::unknown_argument);
  EXPECT_EQ(sub.error().exit_status(), 2);
  // Errors before the help flag win; the first word decides.
  auto early = parse(c, std::vector<std::string>{"vorn", "--bogus", "-h"}, env_of({}));
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), ErrorKind::unknown_argument);
  // A group without a subcommand shows its short help page as the error.
  auto missing = parse(c, std::vector<std::string>{"vorn", "projects"}, env_of({}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().use_stderr());
  EXPECT_EQ(missing.error().text(), render_help(c, std::vector<std::string>{"projects"}, false, env_of({}), "vorn"));
  EXPECT_EQ(missing.error().command_path(), (std::vector<std::string>{"vorn", "projects"}));
}

TEST(ArgsParse, ShortClustersAndValues) {
  Command c("git-sign-nostr");
  c.arg(Arg("b").short_name('b').flag())
      .arg(Arg("s").short_name('s').flag())
      .arg(Arg("a").short_name('a').flag())
      .arg(Arg("user").short_name('u').value_name("KEY"))
      .arg(Arg("verbose").short_name('v').action(ArgAction::count))
      .arg(Arg("output").short_name('o').long_name())
      .arg(Arg("status_fd")
               .long_name("status-fd")
               .value_i32(INT32_MIN, INT32_MAX)
               .allow_plus_sign()
               .allow_negative_numbers())
      .arg(Arg("verify").long_name())
      .arg(Arg("input"));
  const std::vector<Case> cases = {
      {"cluster with a value in the next word",
       {"g", "-bsau", "KEY", "-"},
       {},
       "git-sign-nostr",
       {{"b", "true@cli"}, {"s", "true@cli"}, {"a", "true@cli"}, {"user", "KEY@cli"}, {"input", "-@cli"}}},
      {"value glued to the short", {"g", "-uKEY"}, {}, "git-sign-nostr", {{"user", "KEY@cli"}}},
      {"value after = on a short", {"g", "-o=out"}, {}, "git-sign-nostr", {{"output", "out@cli"}}},
      {"cluster ending in a glued value",
       {"g", "-bsuKEY"},
       {},
       "git-sign-nostr",
       {{"b", "true@cli"}, {"user", "KEY@cli"}}},
      {"count flag", {"g", "-vvv", "-v"}, {}, "git-sign-nostr", {{"verbose", "4@cli"}}},
      {"count default", {"g"}, {}, "git-sign-nostr", {{"verbose", "0@default"}}},
      {"status fd attached", {"g", "--status-fd=2"}, {}, "git-sign-nostr", {{"status_fd", "2@cli"}}},
      {"status fd signed with plus", {"g", "--status-fd", "+3"}, {}, "git-sign-nostr", {{"status_fd", "+3@cli"}}},
      {"negative number as a value", {"g", "--status-fd", "-1"}, {}, "git-sign-nostr", {{"status_fd", "-1@cli"}}},
  };
  run_cases(c, cases);

  const std::vector<Case> refusals = {
      {"unknown letter inside a cluster",
       {"g", "-bxs"},
       {},
       "",
       {},
       ErrorKind::unknown_argument,
       "error: unexpected argument '-x' found\n\n"
       "  tip: to pass '-x' as a value, use '-- -x'\n\n"
       "Usage: g [OPTIONS] [INPUT]\n\n"
       "For more information, try '--help'.\n"},
      {"short option without value",
       {"g", "-u"},
       {},
       "",
       {},
       ErrorKind::missing_value,
       "error: a value is required for '-u <KEY>' but none was supplied\n\n"
       "For more information, try '--help'.\n"},
      {"status fd not a number",
       {"g", "--status-fd", "abc"},
       {},
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value 'abc' for '--status-fd <STATUS_FD>': invalid digit found in string\n\n"
       "For more information, try '--help'.\n"},
      {"status fd out of 32 bits",
       {"g", "--status-fd", "2147483648"},
       {},
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '2147483648' for '--status-fd <STATUS_FD>': 2147483648 is not in "
       "-2147483648..=2147483647\n\nFor more information, try '--help'.\n"},
  };
  run_cases(c, refusals);
  auto r = parse(c, std::vector<std::string>{"g", "-vv", "-v"}, env_of({}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->count("verbose"), 3u);
  EXPECT_EQ(r->count("b"), 0u);
}

TEST(ArgsParse, PositionalsAndTrailingValues) {
  Command c("rg");
  c.arg(Arg("line_number").short_name('n').long_name().flag())
      .arg(Arg("context").short_name('C').long_name().value_u64(0, 100))
      .arg(Arg("pattern").required())
      .arg(Arg("paths").action(ArgAction::append));
  Command run("run");
  run.arg(Arg("program").required())
      .arg(Arg("args").num_args(0, ValueRange::unbounded).trailing_var_arg().allow_hyphen_values());
  const std::vector<Case> cases = {
      {"pattern and paths",
       {"rg", "-n", "foo", "src", "lib"},
       {},
       "rg",
       {{"pattern", "foo@cli"}, {"paths", "src,lib@cli"}, {"line_number", "true@cli"}}},
      {"flags between positionals",
       {"rg", "foo", "-n", "src", "-C", "2", "lib"},
       {},
       "rg",
       {{"paths", "src,lib@cli"}, {"context", "2@cli"}}},
      {"pattern that looks like a flag after --",
       {"rg", "--", "-n"},
       {},
       "rg",
       {{"pattern", "-n@cli"}, {"line_number", "false@default"}}},
  };
  run_cases(c, cases);
  const std::vector<Case> run_cases_ = {
      {"trailing values keep their dashes",
       {"run", "prog", "-x", "--y", "z"},
       {},
       "run",
       {{"program", "prog@cli"}, {"args", "-x,--y,z@cli"}}},
  };
  run_cases(run, run_cases_);
  auto r = parse(c, std::vector<std::string>{"rg", "-n"}, env_of({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::missing_required_argument);
  EXPECT_EQ(r.error().text(),
            "error: the following required arguments were not provided:\n"
            "  <PATTERN>\n\n"
            "Usage: rg --line-number <PATTERN> [PATHS]...\n\n"
            "For more information, try '--help'.\n");
}

TEST(ArgsParse, SingleDashLongOptions) {
  Command c("vorn-modal-sidecar");
  c.single_dash_long().arg(
      Arg("deadline_secs").long_name().value_u64().default_value("600").help("overall operation deadline in seconds"));
  const std::vector<Case> cases = {
      {"one dash and =", {"s", "-deadline-secs=5"}, {}, "vorn-modal-sidecar", {{"deadline_secs", "5@cli"}}},
      {"two dashes, next word", {"s", "--deadline-secs", "7"}, {}, "vorn-modal-sidecar", {{"deadline_secs", "7@cli"}}},
      {"default", {"s"}, {}, "vorn-modal-sidecar", {{"deadline_secs", "600@default"}}},
      {"malformed", {"s", "-deadline-secs", "x"}, {}, "", {}, ErrorKind::invalid_value, ""},
      {"unknown", {"s", "-bogus"}, {}, "", {}, ErrorKind::unknown_argument, ""},
  };
  run_cases(c, cases);
  auto help = parse(c, std::vector<std::string>{"s", "-help"}, env_of({}));
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().kind(), ErrorKind::display_help);
}

TEST(ArgsParse, OptionalValuesAndEquals) {
  Command c("tool");
  c.arg(Arg("color").long_name().num_args(0, 1).default_missing_value("always").require_equals().possible_values(
            {PossibleValue("always"), PossibleValue("never")}))
      .arg(Arg("pair").long_name().value_names({"KEY", "VALUE"}))
      .arg(Arg("flagish").long_name().num_args(0, 1).default_missing_value("true").value_bool().default_value("false"))
      .arg(Arg("ratio").long_name().value_f64(0.0, 1.0))
      .arg(Arg("id").long_name().validator([](std::string_view v) -> vorn::Result<void, std::string> {
        if (v.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::unexpected("must be hex");
        return {};
      }));
  const std::vector<Case> cases = {
      {"optional value missing", {"t", "--color"}, {}, "tool", {{"color", "always@cli"}}},
      {"optional value given", {"t", "--color=never"}, {}, "tool", {{"color", "never@cli"}}},
      {"two values", {"t", "--pair", "k", "v"}, {}, "tool", {{"pair", "k,v@cli"}}},
      {"boolean option bare", {"t", "--flagish"}, {}, "tool", {{"flagish", "true@cli"}}},
      {"boolean option false", {"t", "--flagish=false"}, {}, "tool", {{"flagish", "false@cli"}}},
      {"boolean option default", {"t"}, {}, "tool", {{"flagish", "false@default"}}},
      {"one of two values",
       {"t", "--pair", "k"},
       {},
       "",
       {},
       ErrorKind::wrong_number_of_values,
       "error: 2 values required for '--pair <KEY> <VALUE>' but 1 was provided\n\n"
       "Usage: t [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
      {"float in range", {"t", "--ratio", "0.25"}, {}, "tool", {{"ratio", "0.25@cli"}}},
      {"float out of range",
       {"t", "--ratio", "2"},
       {},
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value '2' for '--ratio <RATIO>': 2 is not in 0..=1\n\n"
       "For more information, try '--help'.\n"},
      {"custom check passes", {"t", "--id", "beef"}, {}, "tool", {{"id", "beef@cli"}}},
      {"custom check refuses",
       {"t", "--id", "zz"},
       {},
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value 'zz' for '--id <ID>': must be hex\n\n"
       "For more information, try '--help'.\n"},
      {"boolean option bad word",
       {"t", "--flagish=yes"},
       {},
       "",
       {},
       ErrorKind::invalid_value,
       "error: invalid value 'yes' for '--flagish [<FLAGISH>]'\n  [possible values: true, "
       "false]\n\n"
       "For more information, try '--help'.\n"},
  };
  run_cases(c, cases);
}

TEST(ArgsParse, MatchesAccessors) {
  Command c = harness();
  auto r = parse(c, std::vector<std::string>{"vorn-acp", "--agents", "4", "--max-turn-duration", "9"}, env_of(kKey));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->get_u64("agents"), 4u);
  EXPECT_EQ(r->get_i64("max_turn_duration"), 9);
  EXPECT_TRUE(r->is_explicit("agents"));
  EXPECT_TRUE(r->is_explicit("private_key"));
  EXPECT_FALSE(r->is_explicit("relay_url"));
  EXPECT_TRUE(r->contains("relay_url"));
  EXPECT_FALSE(r->contains("kinds"));
  EXPECT_EQ(r->source("kinds"), ValueSource::none);
  EXPECT_TRUE(r->flag("memory"));
  EXPECT_FALSE(r->flag("no_memory"));
  EXPECT_EQ(r->get_or("system_prompt", "none"), "none");
  EXPECT_TRUE(r->values("kinds").empty());
  EXPECT_EQ(r->count("agents"), 1u);  // occurrences, not the value
  EXPECT_EQ(r->count("relay_url"), 0u);
  EXPECT_FALSE(r->subcommand_name().has_value());
  Matches copy = *r;  // deep copy
  EXPECT_EQ(copy.get("agents"), "4");
}

TEST(ArgsErrors, MakeErrorUsesCommandUsage) {
  Command c = client();
  const ParseError e =
      make_error(ErrorKind::missing_subcommand, "a subcommand is required but one was not provided", c);
  EXPECT_EQ(e.kind(), ErrorKind::missing_subcommand);
  EXPECT_EQ(e.text(),
            "error: a subcommand is required but one was not provided\n\n"
            "Usage: vorn [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(e.exit_status(), 2);
  const ParseError raw =
      make_error(ErrorKind::missing_required_argument, "the following required argument was not provided: slug", c,
                 std::vector<std::string>{"projects", "update"});
  EXPECT_EQ(raw.text(),
            "error: the following required argument was not provided: slug\n\n"
            "Usage: vorn projects update [OPTIONS] <--name <NAME>|--clear-name|--description "
            "<DESCRIPTION>|--clear-description> <SLUG>\n\n"
            "For more information, try '--help'.\n");
}

TEST(ArgsNumbers, Parsing) {
  struct N {
    const char* text;
    bool plus;
    std::optional<std::uint64_t> u;
    const char* reason;
  };
  const N cases[] = {
      {"0", false, 0, ""},
      {"18446744073709551615", false, UINT64_MAX, ""},
      {"18446744073709551616", false, std::nullopt, "number too large to fit in target type"},
      {"", false, std::nullopt, "cannot parse integer from empty string"},
      {"+", true, std::nullopt, "invalid digit found in string"},
      {"+7", false, std::nullopt, "invalid digit found in string"},
      {"+7", true, 7, ""},
      {"-1", false, std::nullopt, "invalid digit found in string"},
      {" 1", false, std::nullopt, "invalid digit found in string"},
      {"0x1", false, std::nullopt, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_u64(c.text, c.plus);
    if (c.u) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.u);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.reason);
    }
  }
  EXPECT_EQ(parse_i64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(parse_i64("9223372036854775808").error(), "number too large to fit in target type");
  EXPECT_EQ(parse_i64("-9223372036854775809").error(), "number too small to fit in target type");
  EXPECT_EQ(parse_i64("-").error(), "invalid digit found in string");
  EXPECT_EQ(parse_i64_in("-1", 0, 4294967295).error(), "-1 is not in 0..=4294967295");
  EXPECT_EQ(parse_u64_in("500", 0, 100).error(), "500 is not in 0..=100");
  EXPECT_DOUBLE_EQ(parse_f64("1.5e2").value(), 150.0);
  EXPECT_EQ(parse_f64("inf").error(), "invalid float literal");
  EXPECT_EQ(parse_f64("").error(), "cannot parse float from empty string");
  EXPECT_EQ(parse_f64_in("2", 0, 1).error(), "2 is not in 0..=1");
}

TEST(ArgsNumbers, Similarity) {
  EXPECT_DOUBLE_EQ(jaro_similarity("", ""), 1.0);
  EXPECT_DOUBLE_EQ(jaro_similarity("abc", ""), 0.0);
  EXPECT_NEAR(jaro_similarity("martha", "marhta"), 0.944444, 1e-5);
  EXPECT_NEAR(jaro_similarity("dixon", "dicksonx"), 0.766667, 1e-5);
  EXPECT_GT(jaro_similarity("bar", "baz"), 0.7);
}

}  // namespace
}  // namespace vorn::platform::args
