// Help pages of a small sample tree, compared byte for byte.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/args/args.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::args {
namespace {

// Builds two sample command definitions, renders their help pages with a fake environment, and
// compares the output with expected texts held as raw string constants. `sample_client` has nested
// subcommands and puts its own command tree, made by `render_tree`, into the top-level page, while
// `sample_harness` is a single command covering many kinds of argument. The golden test goes
// through `render_help` directly, and a second test checks that `parse` hands back the same texts
// as errors. Smaller tests pin down template tags, hidden arguments, ordering and the reading
// interface. The lookup made here owns its map and answers nullopt for a name not in it, so
// results do not depend on the real process environment. The expected texts repeat wording from
// the definitions, so a change to one needs the same change in the other.
EnvLookup help_env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The client's command-tree text, written from the public reading
// interface only (names, visible aliases, about texts, hidden flags,
// display positions): what a caller's own top-level page needs.
void write_level(std::string& out, const Command& cmd, std::size_t depth, std::size_t max_depth) {
  // Depth counts from 1 for the children of the first command. With the largest `std::size_t` as
  // the limit this check never ends the walk; it ends at commands that have no listed subcommands.
  if (depth > max_depth) return;
  std::vector<const Command*> subs;
  // Pointers into the command's own list are collected, so sorting neither copies commands nor
  // changes the definition. Skipping a hidden command here also drops everything below it, since
  // the recursion only follows this list.
  for (const auto& sc : cmd.get_subcommands())
    if (!sc.is_hidden() && sc.get_name() != "help") subs.push_back(&sc);
  // Display position decides first and the name breaks ties; a command without a position counts
  // as 999 and so sorts after the usual small ones. Positions follow declaration order in the
  // sample, which is why `login` is listed before `channels`.
  std::stable_sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) {
    const int x = a->get_display_order().value_or(999), y = b->get_display_order().value_or(999);
    return x != y ? x < y : a->get_name() < b->get_name();
  });
  for (const Command* sc : subs) {
    const std::string head = std::string(2 * depth, ' ') + sc->get_name();
    std::string label;
    // The trailing space after the bracket separates it from the about text. With aliases but no
    // about text it would be left at the end of the line, so the label is trimmed below.
    const auto aliases = sc->get_visible_aliases();
    if (!aliases.empty()) {
      label = "[alias: ";
      for (std::size_t i = 0; i < aliases.size(); ++i) label += (i ? ", " : "") + aliases[i];
      label += "] ";
    }
    if (sc->get_about()) label += *sc->get_about();
    label = std::string(text::trim_end(label));
    // A command with no text gets its bare name without padding. This branch also ensures that the
    // other one has at least one word, which `lines[0]` relies on.
    if (label.empty()) {
      out += head + "\n";
    } else {
      std::vector<std::string> lines;
      for (auto w : text::split_white_space(label)) {
        // Greedy wrap at 68 characters, counting the joining space. For `list`, "[alias: ls] List
        // ... member of" is 61 characters and "(default)," adds 1 + 10, giving 72, so that word
        // opens the second line. A single word longer than 68 is not split; it gets a line of its
        // own.
        if (!lines.empty() && text::count_chars(lines.back()) + 1 + text::count_chars(w) <= 68) {
          lines.back() += " " + std::string(w);
        } else {
          lines.emplace_back(w);
        }
      }
      // Text starts at column 32: "    create" is 10 characters and gets 22 spaces. A head of 31
      // characters still lines up with its single space; a longer one pushes its first line to the
      // right, while continuation lines stay at column 32. Lengths are taken in characters rather
      // than bytes so that non-ASCII names keep the column.
      const std::size_t head_len = text::count_chars(head);
      out += head + std::string(head_len < 31 ? 32 - head_len : 1, ' ') + lines[0] + "\n";
      for (std::size_t i = 1; i < lines.size(); ++i) out += std::string(32, ' ') + lines[i] + "\n";
    }
    // Children are written directly after their parent's text, which gives the nested order of the
    // tree.
    write_level(out, *sc, depth + 1, max_depth);
  }
}

// Starting at depth 1 leaves out the command itself and indents its children by two spaces. The
// last newline is trimmed because the help template supplies the blank line that follows the tree.
std::string render_tree(const Command& cmd, std::size_t max_depth) {
  std::string out;
  write_level(out, cmd, 1, max_depth);
  return std::string(text::trim_end(out));
}

// Shown in place of the short about text on the top-level `--help` page. `kTopLong` repeats it
// word for word, and the two literals around "5=write conflict" join into one output line.
constexpr const char* kLongAbout =
    "Vorn CLI — interact with a Vorn relay\n"
    "\n"
    "Configuration (flags override env vars):\n"
    "  VORN_RELAY_URL     Relay base URL        [default: http://localhost:3000]\n"
    "  VORN_PRIVATE_KEY   Nostr private key (hex or nsec)  [required]\n"
    "  VORN_AUTH_TAG      NIP-OA auth tag JSON  [optional]\n"
    "\n"
    "The 'pack' subcommand runs locally and does not require a relay connection.\n"
    "\n"
    "Exit codes: 0=ok  1=bad input  2=relay/network error  3=auth error  4=other  5=write "
    "conflict\n"
    "Errors are JSON on stderr: {\"error\": \"<category>\", \"message\": \"<detail>\"}";

// Builds the tree from the leaves up: `channels` and `pack` are completed first and then moved
// into the root, so neither may be used afterwards. The root's help tree is rendered to plain text
// at the very end, so a subcommand added after that point would be missing from the top-level
// pages.
Command sample_client() {
  Command channels("channels");
  channels.about("Create, configure, and manage channels").subcommand_required().arg_required_else_help();
  // Has after-help but no long texts, so `-h` and `--help` are expected to give the same page,
  // examples included. In that page the inherited `--relay` falls between `--name` and `--type`:
  // it was declared first in the root, as `--name` was here, and the tie goes to the name that
  // sorts first.
  channels.subcommand(Command("create")
                          .about("Create a new channel")
                          .after_help("Examples:\n  vorn channels create --name general --type stream")
                          .arg(Arg("name").long_name().required().help("Channel name"))
                          .arg(Arg("type")
                                   .long_name()
                                   .value_name("TYPE")
                                   .default_value("stream")
                                   .possible_values({PossibleValue("stream"), PossibleValue("forum")})
                                   .help("Channel type"))
                          .arg(Arg("ttl").long_name().value_u32().help("Archive after this many idle seconds")));
  // The visible alias shows up in two forms: the client's tree puts "[alias: ls]" before the about
  // text, while the standard layout puts "[aliases: ls]" after it.
  channels.subcommand(
      Command("list").visible_alias("ls").about("List channels the current identity is a member of "
                                                "(default), or the full directory with --all"));
  // Must appear neither in the full tree nor on the `channels` page; both expected texts leave it
  // out.
  channels.subcommand(Command("purge").hide().about("Remove everything"));

  // `dir` and `files` have neither a long nor a short name, which makes them positionals. The
  // required one is shown as `<DIR>`, the optional repeatable one as `[FILES]...`.
  Command pack("pack");
  pack.about("Persona pack operations (local, no relay connection needed)")
      .subcommand_required()
      .arg_required_else_help()
      .subcommand(Command("validate")
                      .about("Validate a persona pack directory")
                      .arg(Arg("dir").required().value_name("DIR").help("Pack directory"))
                      .arg(Arg("files").action(ArgAction::append).help("Files to check")))
      .subcommand(Command("inspect").about("Show what a pack contains"));

  // Only `relay` is global, so it is the one root option repeated on the pages of subcommands. The
  // two arguments with `hide_env_values` show the variable's name without "=" or a value. The help
  // template set below applies to the root alone; the pages of `channels` and `pack` keep the
  // standard layout with its own command list.
  Command root("vorn");
  root.about("Vorn CLI — interact with a Vorn relay")
      .long_about(kLongAbout)
      .subcommand_required()
      .arg_required_else_help()
      .arg(Arg("relay")
               .long_name()
               .value_name("RELAY")
               .env("VORN_RELAY_URL")
               .default_value("http://localhost:3000")
               .global()
               .help("Relay URL (http:// or https://). Overrides VORN_RELAY_URL env var"))
      .arg(Arg("private_key")
               .long_name()
               .value_name("PRIVATE_KEY")
               .env("VORN_PRIVATE_KEY")
               .hide_env_values()
               .help("Nostr private key (hex or nsec). This is the CLI's identity"))
      .arg(Arg("auth_tag")
               .long_name()
               .value_name("AUTH_TAG")
               .env("VORN_AUTH_TAG")
               .hide_env_values()
               .help("NIP-OA auth tag JSON (owner attestation). Injected into every signed event"))
      .arg(Arg("format")
               .long_name()
               .value_name("FORMAT")
               .default_value("json")
               .possible_values({PossibleValue("json", "Full normalized JSON (default)"),
                                 PossibleValue("compact", "Reduced fields for agent scanning")})
               .help("Output format: 'json' (default, full fields) or 'compact' (reduced fields)"))
      .subcommand(Command("login").about("Sign in to Ivra and cache a provisioning token (#154)"))
      .subcommand(std::move(channels))
      .subcommand(std::move(pack));
  // The top-level page lists the command tree instead of the parser's own
  // list: the short help one level deep, the long help every level.
  root.after_help("Commands:\n" + render_tree(root, 1))
      .after_long_help("Commands:\n" + render_tree(root, static_cast<std::size_t>(-1)))
      .help_template(
          "{before-help}{about-with-newline}\n{usage-heading} "
          "{usage}{after-help}\n\nOptions:\n{options}");
  return root;
}

// `path` holds the subcommand names below the root, and an empty path gives the root's own page.
// With the default empty `env` each variable counts as unset, which prints as "[env:
// VORN_RELAY_URL=]".
std::string page(const Command& root, std::vector<std::string> path, bool long_help,
                 std::map<std::string, std::string> env = {}) {
  return render_help(root, path, long_help, help_env_of(std::move(env)), "vorn");
}

// One flat command whose arguments differ in what the page has to show: some have no help text,
// one is hidden, one is a flag with a default, and some have separate long help.
Command sample_harness() {
  Command c("vorn-acp");
  c.about("ACP harness that bridges Vorn events to AI agents");
  // Without help text the entry consists of just the bracketed environment and default notes.
  c.arg(Arg("relay_url").long_name().env("VORN_RELAY_URL").default_value("ws://localhost:3000"));
  c.arg(Arg("private_key").long_name().env("VORN_PRIVATE_KEY").hide_env_values().required());
  c.arg(Arg("agent_args")
            .long_name()
            .env("VORN_ACP_AGENT_ARGS")
            .action(ArgAction::append)
            .value_delimiter(',')
            .default_value("acp"));
  c.arg(Arg("mcp_command").long_name().env("VORN_ACP_MCP_COMMAND").default_value(""));
  // Hidden, so it is absent from both harness pages although it has a variable and a help text.
  c.arg(Arg("turn_timeout").long_name().env("VORN_ACP_TURN_TIMEOUT").value_u64().hide().help("Deprecated"));
  // The range 1 to 32 limits parsing and is not printed. The short page is rendered with the
  // variable set to 4 and shows both "[env: VORN_ACP_AGENTS=4]" and "[default: 1]": the current
  // value does not replace the default.
  c.arg(Arg("agents")
            .long_name()
            .env("VORN_ACP_AGENTS")
            .value_u32(1, 32)
            .default_value("1")
            .help("Number of parallel agent subprocesses"));
  // As a flag it takes no value, so its default of "true" is left off the page and only the
  // environment note remains. `-h` uses the `help` text, `--help` the `long_help` text with its
  // paragraph break.
  c.arg(Arg("memory")
            .long_name()
            .env("VORN_ACP_MEMORY")
            .flag()
            .default_value("true")
            .help("Enable NIP-AE agent core memory injection")
            .long_help("Enable NIP-AE agent core memory injection.\n\nMemory injection is on by default."));
  // The short page lists the value names in one bracket; the long page gives each value a line
  // with its description, padded to the longest name. The alias `acceptEdits` is accepted as input
  // but not listed.
  c.arg(
      Arg("permission_mode")
          .long_name()
          .env("VORN_ACP_PERMISSION_MODE")
          .possible_values(
              {PossibleValue("default", "Agent default — permission requests per tool call"),
               PossibleValue("accept-edits", "Auto-approve file edits, still ask for other tools").alias("acceptEdits"),
               PossibleValue("plan", "Planning-only mode (no tool execution)")})
          .default_value("bypass-permissions")
          .help("Permission mode for agents that support it")
          .long_help("Permission mode for agents that support it.\n\nDefaults to `bypassPermissions`."));
  return c;
}

// The text begins right after the opening parenthesis and ends with one newline, so an extra line
// break at either end would fail the comparison. The usage line names `--private-key` because it
// is required; the optional arguments are folded into `[OPTIONS]`.
constexpr const char* kHarnessShort = R"golden(ACP harness that bridges Vorn events to AI agents

Usage: vorn-acp [OPTIONS] --private-key <PRIVATE_KEY>

Options:
      --relay-url <RELAY_URL>
          [env: VORN_RELAY_URL=] [default: ws://localhost:3000]
      --private-key <PRIVATE_KEY>
          [env: VORN_PRIVATE_KEY]
      --agent-args <AGENT_ARGS>
          [env: VORN_ACP_AGENT_ARGS=] [default: acp]
      --mcp-command <MCP_COMMAND>
          [env: VORN_ACP_MCP_COMMAND=] [default: ]
      --agents <AGENTS>
          Number of parallel agent subprocesses [env: VORN_ACP_AGENTS=4] [default: 1]
      --memory
          Enable NIP-AE agent core memory injection [env: VORN_ACP_MEMORY=]
      --permission-mode <PERMISSION_MODE>
          Permission mode for agents that support it [env: VORN_ACP_PERMISSION_MODE=] [default: bypass-permissions] [possible values: default, accept-edits, plan]
  -h, --help
          Print help (see more with '--help')
)golden";

// Unlike the short page, entries are separated by blank lines and each bracketed note has its own
// line. This page is rendered with VORN_PRIVATE_KEY set to "secret", yet its note must carry only
// the variable's name.
constexpr const char* kHarnessLong = R"golden(ACP harness that bridges Vorn events to AI agents

Usage: vorn-acp [OPTIONS] --private-key <PRIVATE_KEY>

Options:
      --relay-url <RELAY_URL>
          [env: VORN_RELAY_URL=]
          [default: ws://localhost:3000]

      --private-key <PRIVATE_KEY>
          [env: VORN_PRIVATE_KEY]

      --agent-args <AGENT_ARGS>
          [env: VORN_ACP_AGENT_ARGS=]
          [default: acp]

      --mcp-command <MCP_COMMAND>
          [env: VORN_ACP_MCP_COMMAND=]
          [default: ]

      --agents <AGENTS>
          Number of parallel agent subprocesses

          [env: VORN_ACP_AGENTS=]
          [default: 1]

      --memory
          Enable NIP-AE agent core memory injection.

          Memory injection is on by default.

          [env: VORN_ACP_MEMORY=]

      --permission-mode <PERMISSION_MODE>
          Permission mode for agents that support it.

          Defaults to `bypassPermissions`.

          [env: VORN_ACP_PERMISSION_MODE=]
          [default: bypass-permissions]

          Possible values:
          - default:      Agent default — permission requests per tool call
          - accept-edits: Auto-approve file edits, still ask for other tools
          - plan:         Planning-only mode (no tool execution)

  -h, --help
          Print help (see a summary with '-h')
)golden";

// Serves two tests: the rendered `-h` page and the text `parse` returns for an empty command line.
// The longest entry, `--private-key <PRIVATE_KEY>`, sets the description column: 6 spaces of
// indent, 27 characters and 2 spaces of gap put it at column 35.
constexpr const char* kTopShort = R"golden(Vorn CLI — interact with a Vorn relay

Usage: vorn [OPTIONS] <COMMAND>

Commands:
  login                         Sign in to Ivra and cache a provisioning token (#154)
  channels                      Create, configure, and manage channels
  pack                          Persona pack operations (local, no relay connection needed)

Options:
      --relay <RELAY>              Relay URL (http:// or https://). Overrides VORN_RELAY_URL env var [env: VORN_RELAY_URL=] [default: http://localhost:3000]
      --private-key <PRIVATE_KEY>  Nostr private key (hex or nsec). This is the CLI's identity [env: VORN_PRIVATE_KEY]
      --auth-tag <AUTH_TAG>        NIP-OA auth tag JSON (owner attestation). Injected into every signed event [env: VORN_AUTH_TAG]
      --format <FORMAT>            Output format: 'json' (default, full fields) or 'compact' (reduced fields) [default: json] [possible values: json, compact]
  -h, --help                       Print help (see more with '--help')
)golden";

// Rendered with both a relay URL and a private key in the environment: the URL is printed in its
// note and the key is not. The tree goes down to the leaves here, with the wrapped `list` entry
// continuing at column 32.
constexpr const char* kTopLong = R"golden(Vorn CLI — interact with a Vorn relay

Configuration (flags override env vars):
  VORN_RELAY_URL     Relay base URL        [default: http://localhost:3000]
  VORN_PRIVATE_KEY   Nostr private key (hex or nsec)  [required]
  VORN_AUTH_TAG      NIP-OA auth tag JSON  [optional]

The 'pack' subcommand runs locally and does not require a relay connection.

Exit codes: 0=ok  1=bad input  2=relay/network error  3=auth error  4=other  5=write conflict
Errors are JSON on stderr: {"error": "<category>", "message": "<detail>"}

Usage: vorn [OPTIONS] <COMMAND>

Commands:
  login                         Sign in to Ivra and cache a provisioning token (#154)
  channels                      Create, configure, and manage channels
    create                      Create a new channel
    list                        [alias: ls] List channels the current identity is a member of
                                (default), or the full directory with --all
  pack                          Persona pack operations (local, no relay connection needed)
    validate                    Validate a persona pack directory
    inspect                     Show what a pack contains

Options:
      --relay <RELAY>
          Relay URL (http:// or https://). Overrides VORN_RELAY_URL env var

          [env: VORN_RELAY_URL=https://r]
          [default: http://localhost:3000]

      --private-key <PRIVATE_KEY>
          Nostr private key (hex or nsec). This is the CLI's identity

          [env: VORN_PRIVATE_KEY]

      --auth-tag <AUTH_TAG>
          NIP-OA auth tag JSON (owner attestation). Injected into every signed event

          [env: VORN_AUTH_TAG]

      --format <FORMAT>
          Output format: 'json' (default, full fields) or 'compact' (reduced fields)

          [default: json]

          Possible values:
          - json:    Full normalized JSON (default)
          - compact: Reduced fields for agent scanning

  -h, --help
          Print help (see a summary with '-h')
)golden";

// The standard layout adds the generated `help` row, which the client's own tree filters out, and
// keeps the long `list` text on one line. The last row says just "Print help", without pointing to
// `--help`, because this command has no longer page to offer.
constexpr const char* kGroup = R"golden(Create, configure, and manage channels

Usage: vorn channels [OPTIONS] <COMMAND>

Commands:
  create  Create a new channel
  list    List channels the current identity is a member of (default), or the full directory with --all [aliases: ls]
  help    Print this message or the help of the given subcommand(s)

Options:
      --relay <RELAY>  Relay URL (http:// or https://). Overrides VORN_RELAY_URL env var [env: VORN_RELAY_URL=] [default: http://localhost:3000]
  -h, --help           Print help
)golden";

// -h and --help of a command without long texts show the same page.
constexpr const char* kLeaf = R"golden(Create a new channel

Usage: vorn channels create [OPTIONS] --name <NAME>

Options:
      --name <NAME>    Channel name
      --relay <RELAY>  Relay URL (http:// or https://). Overrides VORN_RELAY_URL env var [env: VORN_RELAY_URL=] [default: http://localhost:3000]
      --type <TYPE>    Channel type [default: stream] [possible values: stream, forum]
      --ttl <TTL>      Archive after this many idle seconds
  -h, --help           Print help

Examples:
  vorn channels create --name general --type stream
)golden";

// Positionals get their own section ahead of the options, with a column width separate from that
// of the options.
constexpr const char* kPositionals = R"golden(Validate a persona pack directory

Usage: vorn pack validate [OPTIONS] <DIR> [FILES]...

Arguments:
  <DIR>       Pack directory
  [FILES]...  Files to check

Options:
      --relay <RELAY>  Relay URL (http:// or https://). Overrides VORN_RELAY_URL env var [env: VORN_RELAY_URL=] [default: http://localhost:3000]
  -h, --help           Print help
)golden";

TEST(ArgsHelp, GoldenPages) {
  const Command c = sample_client();
  const Command h = sample_harness();
  // `got` is a `std::string`, so comparing it with the `want` pointer compares the characters
  // rather than addresses.
  struct Page {
    const char* name;
    std::string got;
    const char* want;
  };
  // The pages are rendered while this table is being built, before the first comparison runs. `c`
  // and `h` are only read, so one definition serves several pages.
  const Page pages[] = {
      {"harness -h", render_help(h, {}, false, help_env_of({{"VORN_ACP_AGENTS", "4"}}), "vorn-acp"), kHarnessShort},
      {"harness --help, secret value never shown",
       render_help(h, {}, true, help_env_of({{"VORN_PRIVATE_KEY", "secret"}}), "vorn-acp"), kHarnessLong},
      {"top -h with the one-level tree", page(c, {}, false), kTopShort},
      {"top --help with long about and full tree",
       page(c, {}, true, {{"VORN_RELAY_URL", "https://r"}, {"VORN_PRIVATE_KEY", "nsec1secret"}}), kTopLong},
      {"group page in the standard layout", page(c, {"channels"}, false), kGroup},
      {"leaf page with after-help", page(c, {"channels", "create"}, false), kLeaf},
      {"leaf --help", page(c, {"channels", "create"}, true), kLeaf},
      {"positionals section", page(c, {"pack", "validate"}, false), kPositionals},
  };
  for (const auto& p : pages) {
    // Adds the page's name to a failure message, which would otherwise show only two long texts.
    // The check does not stop the loop, so one run reports every page that differs.
    SCOPED_TRACE(p.name);
    EXPECT_EQ(p.got, p.want);
  }
}

TEST(ArgsHelp, PagesFromParse) {
  // What parse hands back is the same page render_help gives, with the
  // usage name taken from the program path.
  const Command c = sample_client();
  // The directory part of the program path must be dropped: the expected usage line reads "vorn
  // channels", not the full path. `channels` gets no words of its own, and since it asks for help
  // in that case the result is its page rather than a missing-subcommand error.
  auto r = parse(c, std::vector<std::string>{"/usr/local/bin/vorn", "channels"}, help_env_of({}));
  // Stops the test if parsing succeeded, since there would be no error to read in the lines that
  // follow.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ErrorKind::display_help_on_missing);
  EXPECT_EQ(r.error().text(), kGroup);
  // The same rule at the root: a command line holding nothing but the program name returns the
  // short top-level page.
  auto top = parse(c, std::vector<std::string>{"vorn"}, help_env_of({}));
  ASSERT_FALSE(top.has_value());
  EXPECT_EQ(top.error().kind(), ErrorKind::display_help_on_missing);
  EXPECT_EQ(top.error().text(), kTopShort);
}

// Puts the tags on one line so that each expansion can be told apart. `{tab}` becomes two spaces,
// `{positionals}` gives rows without a heading, and a tag the renderer does not know stays in the
// output as written. `{before-help}` brings its own blank line, which is why "end" follows
// "Before" after two newlines.
TEST(ArgsHelp, TemplateTags) {
  Command c("tool");
  c.about("About text")
      .version("1.2.3")
      .before_help("Before")
      .help_template("{name}|{bin}|{version}|{about}|{tab}|{usage}|{unknown}|{positionals}\n{before-help}end")
      .arg(Arg("file").help("A file"));
  // Nesting the command under a parent shows how names are joined: `{name}` and `{bin}` give
  // "top-tool" with a hyphen, while `{usage}` gives "top tool" with a space.
  Command root("top");
  root.subcommand(std::move(c));
  EXPECT_EQ(render_help(root, std::vector<std::string>{"tool"}, false, help_env_of({}), "top"),
            "top-tool|top-tool|1.2.3|About text|  |top tool [FILE]|{unknown}|  [FILE]  A file\n"
            "Before\n\nend\n");
}

// With the help flag disabled and the only option hidden there is nothing to list, so both the
// "Options:" section and `[OPTIONS]` in the usage line disappear.
TEST(ArgsHelp, NoArgumentsPageAndHiddenArguments) {
  Command c("bare");
  c.disable_help_flag().about("Nothing to set").arg(Arg("secret").long_name().hide());
  EXPECT_EQ(render_help(c, {}, false, help_env_of({}), "bare"), "Nothing to set\n\nUsage: bare\n");
  // Disabling the flag also removes it from parsing: `--help` is reported as an unexpected
  // argument instead of printing the page.
  auto r = parse(c, std::vector<std::string>{"bare", "--help"}, help_env_of({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "error: unexpected argument '--help' found\n\nUsage: bare\n");
}

// `zeta` takes position 0 by being declared first and `alpha` asks for 0 explicitly, so the tie is
// settled by name and `alpha` comes first. The others follow in declaration order, which puts `-B`
// before `-b`, and the built-in help comes last. A counting flag is marked with "...".
TEST(ArgsHelp, OrderingAndShortNames) {
  Command c("sorter");
  c.arg(Arg("zeta").long_name().help("z"))
      .arg(Arg("alpha").long_name().display_order(0).help("a"))
      .arg(Arg("upper").short_name('B').flag().help("B flag"))
      .arg(Arg("lower").short_name('b').flag().help("b flag"))
      .arg(Arg("level").short_name('v').action(ArgAction::count).help("more output"));
  EXPECT_EQ(render_help(c, {}, false, help_env_of({}), "sorter"),
            "Usage: sorter [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --alpha <ALPHA>  a\n"
            "      --zeta <ZETA>    z\n"
            "  -B                   B flag\n"
            "  -b                   b flag\n"
            "  -v...                more output\n"
            "  -h, --help           Print help\n");
}

TEST(ArgsHelp, DefinitionReading) {
  // Display positions come from one running counter shared with the
  // arguments; an explicit position is kept.
  Command c("root");
  // The argument takes position 0 and `one` takes 1. `two` keeps its explicit 7 but still uses up
  // a step of the counter, so `three` gets 3 rather than 2.
  c.arg(Arg("a").long_name())
      .subcommand(Command("one"))
      .subcommand(Command("two").display_order(7))
      .subcommand(Command("three").visible_alias("3").alias("tres").visible_alias("drei").hide());
  const auto& subs = c.get_subcommands();
  // A wrong count ends the test here, before the elements are indexed.
  ASSERT_EQ(subs.size(), 3u);
  EXPECT_EQ(subs[0].get_display_order(), 1);
  EXPECT_EQ(subs[1].get_display_order(), 7);
  EXPECT_EQ(subs[2].get_display_order(), 3);
  // Visible aliases are a subset of all aliases, and both lists keep the order of declaration.
  EXPECT_EQ(subs[2].get_visible_aliases(), (std::vector<std::string>{"3", "drei"}));
  EXPECT_EQ(subs[2].get_all_aliases(), (std::vector<std::string>{"3", "tres", "drei"}));
  EXPECT_TRUE(subs[2].is_hidden());
  // Lookup works through an alias that is not visible and on a command that is hidden, since
  // hiding affects only what is listed. The returned pointer refers to the stored element itself,
  // not to a copy.
  EXPECT_EQ(c.find_subcommand("tres"), &subs[2]);
  // A position is assigned only when a command is added to a parent. A command standing alone has
  // none, which is the case the fallback of 999 in `write_level` covers.
  EXPECT_FALSE(Command("loose").get_display_order().has_value());
  // The generated help subcommand is not part of the definition.
  EXPECT_EQ(c.find_subcommand("help"), nullptr);
}

}  // namespace
}  // namespace vorn::platform::args
