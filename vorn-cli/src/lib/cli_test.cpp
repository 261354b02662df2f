/*
 * Tests the command line of `vorn` from the outside: argument lists go through `parse_args` with a
 * made-up environment, and the resulting record or error text is compared with golden files,
 * literal tables or a second way of computing the same thing. The table of top-level words and
 * help texts is the fixed point that the help pages and the command table are both held to. Later
 * tests compare the prebuilt listing and the reduced tree of `command_for` with the tree of
 * `build_command`, since a parse may use either. The held-secrets registry is state shared across
 * the process, so the test that fills it also empties it.
 */
#include "vorn-cli/src/lib/cli.hpp"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/held/registry.hpp"
#include "platform/result/result.hpp"
#include "vorn-cli/src/help_tree.hpp"
#include "vorn-cli/src/lib/listing.hpp"
#include "vorn-cli/src/output.hpp"

namespace vorn::cli {
namespace {

namespace args = platform::args;

// The lookup owns its copy of the map, so it can outlive the caller's variables. A name missing
// from the map gives nullopt, while a name mapped to "" gives an empty string: a variable that is
// set but empty stays distinct from one that is not set.
args::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    const auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The default for the helpers below. `parse_args` would otherwise fall back to the environment of
// the test process, and a VORN_RELAY_URL set in the developer's shell would change the results.
const args::EnvLookup kNoEnv = env_of({});

// Takes the words after the program name and puts "vorn" in front, because `parse_args` expects
// the program name first. Callers must not add it themselves. No argument block is passed, so
// there is none for the parse to overwrite.
vorn::Result<Cli, args::ParseError> parse(std::vector<std::string> argv, const args::EnvLookup& env = kNoEnv) {
  argv.insert(argv.begin(), "vorn");
  return parse_args(argv, env);
}

// The parser's text for a command line that does not parse.
std::string failure_text(std::vector<std::string> argv, const args::EnvLookup& env = kNoEnv) {
  // EXPECT is used because the fatal ASSERT macros need a function that returns void. A line that
  // parses against expectation is therefore recorded as a failure and yields an empty string,
  // rather than reading an error that does not exist.
  auto cli = parse(std::move(argv), env);
  EXPECT_FALSE(cli.has_value());
  return cli ? std::string() : cli.error().text();
}

// Opened in binary mode so that line ends reach the comparison unchanged. A file that cannot be
// opened gives an empty string, so a wrong path shows up as a text mismatch and not as an open
// error.
std::string read_testdata(const std::string& name) {
  std::ifstream in(std::string(VORN_SOURCE_DIR) + "/vorn-cli/src/lib/testdata/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The top-level commands as users see them: word and help text, in order.
const std::pair<const char*, const char*> kTopCommands[] = {
    {"login", "Sign in to Ivra and cache a provisioning token (#154)"},
    {"agent", "Self-service agent onboarding — provision + wire local MCP config (#154)"},
    {"onboard",
     "Guided one-command onboarding — create a dedicated folder, provision against production, and wire the "
     "project-local MCP config (#882)"},
    {"agents", "Draft owner-reviewed agent creation and updates"},
    {"messages", "Send, read, search, and manage messages"},
    {"channels", "Create, configure, and manage channels"},
    {"canvas", "Get and set channel canvas documents"},
    {"reactions", "Add, remove, and list emoji reactions"},
    {"emoji", "Manage your custom emoji set (workspace palette is the union of all members' sets)"},
    {"gifs", "Search and share GIFs via the relay's KLIPY proxy"},
    {"dms", "List, open, and manage direct messages"},
    {"users", "Look up users and manage profiles and presence"},
    {"workflows", "Create, trigger, and manage workflows"},
    {"feed", "Read the activity feed"},
    {"social", "Publish notes and manage the social graph (NIP-01/02)"},
    {"notes", "Publish and edit long-form NIP-23 notes — team knowledge base"},
    {"repos", "Announce and discover git repositories (NIP-34)"},
    {"projects", "Create and manage multi-repo projects (NIP-MP)"},
    {"patches", "Send, get, list, and set status on git patches (NIP-34)"},
    {"issues", "Create, get, list, and set status on git issues (NIP-34)"},
    {"pr", "Open, update, list, and set status on git pull requests (NIP-34)"},
    {"media", "Upload and download relay Blossom media"},
    {"upload", "Upload files to the relay's Blossom store"},
    {"mem", "Agent riviru management — persistent memory per NIP-AE"},
    {"pack", "Persona pack operations (local, no relay connection needed)"},
    {"moderation", "Community moderation — reports queue, bans, timeouts, audit trail"},
};

// The page is compared whole, so a change to the wording, order or wrapping of a global option or
// top-level command also needs a change to the golden file.
TEST(HelpPages, ShortTopLevelPageIsTheGoldenPage) {
  auto cli = parse({"-h"});
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().kind(), args::ErrorKind::display_help);
  EXPECT_EQ(cli.error().text(), read_testdata("top_help_short.txt"));
}

TEST(HelpPages, LongTopLevelPageHasLongAboutFullTreeAndLongOptions) {
  auto cli = parse({"--help"});
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().kind(), args::ErrorKind::display_help);
  std::string expected = read_testdata("top_help_long.txt");
  // The golden file holds only the fixed text around a placeholder; the full tree is rendered here
  // and put in its place, so a new nested command does not touch the file. The length 10 in the
  // replace below is that of "{commands}", braces included.
  const auto at = expected.find("{commands}");
  // Must stop the test here: replacing at npos would throw std::out_of_range.
  ASSERT_NE(at, std::string::npos);
  expected.replace(at, 10, "Commands:\n" + help_tree::render(build_command(), help_tree::kNoDepthLimit));
  EXPECT_EQ(cli.error().text(), expected);
}

// The text is the same as for -h, but the error is not of a help kind. That difference is all a
// caller has to tell a missing command from a request for help.
TEST(HelpPages, NoArgumentsIsAParseFailureWithTheShortPage) {
  auto cli = parse({});
  ASSERT_FALSE(cli.has_value());
  EXPECT_FALSE(cli.error().is_help_or_version());
  EXPECT_EQ(cli.error().text(), read_testdata("top_help_short.txt"));
}

TEST(HelpPages, HelpCommandPrintsTheLongPage) {
  auto cli = parse({"help"});
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().kind(), args::ErrorKind::display_help);
  EXPECT_EQ(cli.error().text(), parse({"--help"}).error().text());
}

TEST(HelpPages, TopLevelCommandsAppearInOrderWithTheirHelpTexts) {
  const std::string page = read_testdata("top_help_short.txt");
  const std::string tree = help_tree::render(build_command(), 1);
  // The wrapped help text of each command, re-joined.
  std::vector<std::pair<std::string, std::string>> seen;
  // Reads the listing back by its columns. An entry has two spaces, the word, and help text from
  // column 32; a wrapped line has 32 spaces first. For "  login" the next space is at 7, so the
  // word is the 5 characters from position 2.
  std::istringstream lines(tree);
  for (std::string line; std::getline(lines, line);) {
    // A continuation belongs to the entry before it, so the first line of the tree has to be an
    // entry. The single space stands for the one lost where the text was wrapped.
    if (line.compare(0, 32, std::string(32, ' ')) == 0) {
      seen.back().second += " " + line.substr(32);
    } else {
      // At least 33 characters means there is a word column and at least one character of help
      // text. It also keeps `substr(32)` within the line.
      ASSERT_GE(line.size(), 33u) << line;
      ASSERT_EQ(line.substr(0, 2), "  ");
      const auto end = line.find(' ', 2);
      seen.emplace_back(line.substr(2, end - 2), line.substr(32));
    }
  }
  // Fatal, because the loop below indexes both lists with one counter.
  ASSERT_EQ(seen.size(), std::size(kTopCommands));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, kTopCommands[i].first);
    EXPECT_EQ(seen[i].second, kTopCommands[i].second);
  }
  // Ties the rendered tree to the golden page: the listing stands there verbatim between the two
  // headings, so the order just checked is also the order users see.
  EXPECT_NE(page.find("\n\nCommands:\n" + tree + "\n\nOptions:\n"), std::string::npos);
}

TEST(HelpPages, GroupWithoutSubcommandGivesItsOwnShortPage) {
  for (const auto& [word, about] : kTopCommands) {
    // These two are leaves, not groups, so they have no subcommand to miss and no group page to
    // answer with.
    if (std::string_view(word) == "login" || std::string_view(word) == "onboard") continue;
    auto cli = parse({word});
    ASSERT_FALSE(cli.has_value()) << word;
    // A group named alone has its own error kind, separate from the `display_help` that -h gives,
    // although the page is the same.
    EXPECT_EQ(cli.error().kind(), args::ErrorKind::display_help_on_missing) << word;
    const std::string path[] = {word};
    EXPECT_EQ(cli.error().text(), args::render_help(build_command(), path, false, kNoEnv)) << word;
    // `rfind` with position 0 can match only at the start, which makes it a test for a prefix. The
    // page must open with the help text from the table, followed by the usage line.
    EXPECT_EQ(cli.error().text().rfind(std::string(about) + "\n\nUsage: vorn " + word + " [OPTIONS]", 0), 0u)
        << cli.error().text();
  }
}

TEST(HelpPages, GroupHelpOptionPrintsThePage) {
  // Without a subcommand a group answers with the page of -h.
  auto cli = parse({"channels", "-h"});
  ASSERT_FALSE(cli.has_value());
  EXPECT_EQ(cli.error().kind(), args::ErrorKind::display_help);
  EXPECT_EQ(cli.error().text(), failure_text({"channels"}));
  // For the long page only the kind is checked, not its text.
  auto long_page = parse({"channels", "--help"});
  ASSERT_FALSE(long_page.has_value());
  EXPECT_EQ(long_page.error().kind(), args::ErrorKind::display_help);
}

TEST(HelpPages, SecretEnvironmentValuesAreNeverShown) {
  // All three variables are set, since a page can reveal only a value that exists. The key and the
  // tag may appear by variable name alone, while the relay URL is shown with its value, which
  // proves that the page did read this environment.
  const auto env = env_of({{"VORN_PRIVATE_KEY", "nsec1secretvalue"},
                           {"VORN_AUTH_TAG", "[\"auth\",\"secret-tag\"]"},
                           {"VORN_RELAY_URL", "https://relay.example"}});
  for (const char* flag : {"-h", "--help"}) {
    auto cli = parse({flag}, env);
    ASSERT_FALSE(cli.has_value());
    const std::string& page = cli.error().text();
    EXPECT_EQ(page.find("secretvalue"), std::string::npos) << flag;
    EXPECT_EQ(page.find("secret-tag"), std::string::npos) << flag;
    EXPECT_NE(page.find("[env: VORN_PRIVATE_KEY]"), std::string::npos) << flag;
    EXPECT_NE(page.find("[env: VORN_AUTH_TAG]"), std::string::npos) << flag;
    EXPECT_NE(page.find("VORN_RELAY_URL=https://relay.example"), std::string::npos) << flag;
  }
}

TEST(ParseArgs, GlobalOptionsTheirSourcesAndPlaces) {
  // Key and tag are optional so that a case can tell "not given" (nullopt) from "given but empty"
  // (""), as the case with an empty VORN_AUTH_TAG does.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
    std::string relay;
    std::optional<std::string> key;
    std::optional<std::string> tag;
    OutputFormat format;
  };
  const Case cases[] = {
      {"defaults",
       {"messages", "get", "--channel", "c"},
       {},
       "http://localhost:3000",
       std::nullopt,
       std::nullopt,
       OutputFormat::Json},
      {"relay from env",
       {"messages", "get", "--channel", "c"},
       {{"VORN_RELAY_URL", "https://env"}},
       "https://env",
       {},
       {},
       OutputFormat::Json},
      {"option beats env",
       {"--relay", "https://opt", "messages", "get", "--channel", "c"},
       {{"VORN_RELAY_URL", "https://env"}},
       "https://opt",
       {},
       {},
       OutputFormat::Json},
      {"relay after the subcommand",
       {"messages", "get", "--relay", "wss://late/", "--channel", "c"},
       {},
       "wss://late/",
       {},
       {},
       OutputFormat::Json},
      {"relay between group and subcommand",
       {"messages", "--relay", "https://mid", "get", "--channel", "c"},
       {},
       "https://mid",
       {},
       {},
       OutputFormat::Json},
      {"format before the command",
       {"--format", "compact", "messages", "get", "--channel", "c"},
       {},
       "http://localhost:3000",
       {},
       {},
       OutputFormat::Compact},
      {"key and tag from env",
       {"messages", "get", "--channel", "c"},
       {{"VORN_PRIVATE_KEY", "abc"}, {"VORN_AUTH_TAG", ""}},
       "http://localhost:3000",
       "abc",
       "",
       OutputFormat::Json},
      {"key and tag options beat env",
       {"--private-key", "k2", "--auth-tag", "t2", "messages", "get", "--channel", "c"},
       {{"VORN_PRIVATE_KEY", "k1"}, {"VORN_AUTH_TAG", "t1"}},
       "http://localhost:3000",
       "k2",
       "t2",
       OutputFormat::Json},
  };
  for (const Case& c : cases) {
    auto cli = parse(c.argv, env_of(c.env));
    // The streamed message is evaluated only when the assertion fails, so `error()` is not called
    // on a successful result.
    ASSERT_TRUE(cli.has_value()) << c.name << ": " << cli.error().text();
    EXPECT_EQ(cli->relay, c.relay) << c.name;
    EXPECT_EQ(cli->private_key, c.key) << c.name;
    EXPECT_EQ(cli->auth_tag, c.tag) << c.name;
    EXPECT_EQ(cli->format, c.format) << c.name;
    EXPECT_EQ(cli->command.word(), "messages") << c.name;
  }
}

TEST(ParseArgs, RefusedCommandLines) {
  struct Case {
    std::vector<std::string> argv;
    std::string starts_with;
  };
  // Only the relay may follow the command; format and key are refused there. Format values are
  // matched by exact case, so "JSON" fails. In `messages --relay x` the option takes "x" as its
  // value, which leaves the group without a subcommand, and this is an error line, not the page
  // that a bare `messages` gives.
  const Case cases[] = {
      {{"--bogus"}, "error: unexpected argument '--bogus' found"},
      {{"messages", "get", "--format", "compact"}, "error: unexpected argument '--format' found"},
      {{"messages", "get", "--private-key", "k"}, "error: unexpected argument '--private-key' found"},
      {{"--format", "JSON", "messages", "get"}, "error: invalid value 'JSON' for '--format <FORMAT>'"},
      {{"--format", "Compact", "messages", "get"}, "error: invalid value 'Compact' for '--format <FORMAT>'"},
      {{"--format", "yaml", "messages", "get"}, "error: invalid value 'yaml' for '--format <FORMAT>'"},
      {{"--relay"}, "error: a value is required for '--relay <RELAY>' but none was supplied"},
      {{"nonsense"}, "error: unrecognized subcommand 'nonsense'"},
      {{"messages", "nonsense"}, "error: unrecognized subcommand 'nonsense'"},
      {{"messages", "--relay", "x"}, "error: 'vorn messages' requires a subcommand but one was not provided"},
      {{"-V"}, "error: unexpected argument '-V' found"},
      {{"--version"}, "error: unexpected argument '--version' found"},
  };
  for (const Case& c : cases) {
    auto cli = parse(c.argv);
    ASSERT_FALSE(cli.has_value()) << c.argv.front();
    EXPECT_FALSE(cli.error().is_help_or_version());
    EXPECT_EQ(cli.error().text().rfind(c.starts_with, 0), 0u) << cli.error().text();
  }
  // The accepted values are named.
  EXPECT_NE(failure_text({"--format", "JSON", "messages", "get"}).find("[possible values: json, compact]"),
            std::string::npos);
}

// The relay URL's password and tokens are held before the line is read: an
// argument error that quotes one of them is not shown as written, whether
// the URL came by the variable or on the line; a value that is none of them
// is quoted.
TEST(ParseArgs, RefusalsShowNoneOfTheRelayUrlsCredentials) {
  const std::string password = "Zk5iF2aT7iC4mZ7jX9rV";
  // The same secret in the three places a relay URL can carry one here: the user part, a query
  // parameter and a path segment.
  const std::string urls[] = {"http://u:" + password + "@127.0.0.1:3000", "http://127.0.0.1:3000/?token=" + password,
                              "http://127.0.0.1:3000/p/" + password};
  // Four ways to make the parser quote a word: a bad choice for an option, a bad number, an
  // unknown command and an unknown option.
  const std::vector<std::string> lines[] = {
      {"--format", password, "social", "publish", "--content", "x"},
      {"messages", "get", "--limit", password},
      {password},
      {"--" + password},
  };
  for (const std::string& url : urls) {
    for (const bool by_line : {false, true}) {
      for (std::vector<std::string> line : lines) {
        // The registry outlives a round. Without this, a secret held for an earlier URL would hide
        // the password even if the current URL's form were not recognised.
        platform::held::forget_held();
        if (by_line) line.insert(line.begin(), {"--relay", url});
        const args::EnvLookup env = by_line ? kNoEnv : env_of({{"VORN_RELAY_URL", url}});
        std::vector<std::string> argv = line;
        argv.insert(argv.begin(), "vorn");
        // Has to come before the parse, as in a real run, and wants the program name first.
        // `failure_text` adds that name itself, so it gets `line` and not `argv`.
        hold_launch_secrets(argv, env);
        const std::string text = failure_text(line, env);
        // Checks that the raw text does contain the password. Otherwise the next check would pass
        // without anything having been withheld.
        EXPECT_NE(text.find(password), std::string::npos) << "the refusal quotes the value: " << line.front();
        EXPECT_EQ(shown_on_stderr(text).find(password), std::string::npos) << url << " " << line.front();
      }
    }
  }
  // With the registry empty an ordinary refused value is shown again, so the filter does not
  // simply blank out quoted words. It also leaves nothing held for later tests.
  platform::held::forget_held();
  EXPECT_NE(shown_on_stderr(failure_text({"--format", "yaml", "messages", "get"})).find("'yaml'"), std::string::npos)
      << "nothing held, nothing withheld";
}

TEST(ParseArgs, EveryCommandWordReachesItsRow) {
  // One line for each of several commands, leaves and groups alike, with just enough arguments to
  // parse. The `repos` line is the exception: it stops at a nested group.
  const std::vector<std::string> lines[] = {
      {"login"},
      {"agent", "add", "x"},
      {"onboard", "x"},
      {"channels", "list"},
      {"canvas", "get", "--channel", "x"},
      {"media", "get", "x"},
      {"upload", "file", "--file", "x"},
      {"pack", "inspect", "x"},
      {"repos", "protect", "--relay", "x"},
  };
  for (const auto& argv : lines) {
    auto cli = parse(argv);
    if (argv[0] == "repos") {
      // A nested group requires its subcommand.
      ASSERT_FALSE(cli.has_value());
      EXPECT_EQ(cli.error().text().rfind("error: 'vorn repos protect' requires a subcommand", 0), 0u)
          << cli.error().text();
      continue;
    }
    ASSERT_TRUE(cli.has_value()) << argv[0] << ": " << cli.error().text();
    EXPECT_EQ(cli->command.word(), argv[0]);
    // Fatal because the row is dereferenced next. It is null only for a default-made `Cmd`.
    ASSERT_NE(cli->command.row(), nullptr);
    EXPECT_EQ(cli->command.row()->word, argv[0]);
  }
  // Dereferences the parse result unchecked, so use it only with lines that parse.
  const auto needs = [](std::vector<std::string> argv) { return parse(std::move(argv))->command.needs(); };
  // For rows made by `built`, this value follows from the handler's parameters: one that takes a
  // std::string or a RelayChoice gives `relay_url`, one that takes a VornClient& gives `client`.
  // Changing a handler's signature can therefore change what is prepared before it runs, and these
  // lines notice it.
  EXPECT_EQ(needs({"login", "--no-wait"}), Needs::nothing);
  EXPECT_EQ(needs({"pack", "validate", "x"}), Needs::nothing);
  EXPECT_EQ(needs({"agent", "add", "x"}), Needs::relay_url);
  EXPECT_EQ(needs({"onboard", "x"}), Needs::relay_url);
  EXPECT_EQ(needs({"messages", "get", "--channel", "c"}), Needs::client);
}

TEST(ParseArgs, TellsAGivenRelayFromTheDefault) {
  const auto given = [](std::vector<std::string> argv, const args::EnvLookup& env) {
    return parse(std::move(argv), env)->relay_given;
  };
  EXPECT_FALSE(given({"onboard", "x"}, kNoEnv));
  // What counts is where the URL came from, not what it says: the default URL typed out by the
  // user is still a given one. The same holds for the variable in the last check.
  EXPECT_TRUE(given({"--relay", std::string(kDefaultRelayUrl), "onboard", "x"}, kNoEnv));
  EXPECT_TRUE(given({"onboard", "x", "--relay", "http://127.0.0.1:3000"}, kNoEnv));
  EXPECT_TRUE(given({"onboard", "x"}, env_of({{"VORN_RELAY_URL", "http://localhost:3000"}})));
}

TEST(CommandTable, RowsFollowTheDisplayOrderAndTheirForms) {
  const auto rows = top_commands();
  ASSERT_EQ(rows.size(), std::size(kTopCommands));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].word, kTopCommands[i].first);
    EXPECT_EQ(rows[i].about, kTopCommands[i].second);
    const bool leaf = rows[i].word == "login" || rows[i].word == "onboard";
    EXPECT_EQ(rows[i].group, !leaf) << rows[i].word;
    // Both pointers default to null in `TopCommand`, so a row that leaves them out still compiles
    // and is caught here.
    ASSERT_NE(rows[i].define, nullptr);
    ASSERT_NE(rows[i].read, nullptr);
  }
}

TEST(CommandListing, TheListingBuiltInIsTheListingOfTheTree) {
  // The constants were rendered when the program was built, the tree is made now. If they drifted
  // apart, a help page would depend on which of the two a parse used.
  const args::Command root = build_command();
  EXPECT_EQ(listing::kShortTree, help_tree::render(root, 1));
  EXPECT_EQ(listing::kFullTree, help_tree::render(root, help_tree::kNoDepthLimit));
}

// What a parse reads of a top-level command it does not enter is its word
// and help text, which the table gives; the definitions add nothing there.
TEST(CommandListing, TopLevelDefinitionsAddNothingToTheirRow) {
  for (const TopCommand& top : top_commands()) {
    // `command_for` knows a command that the line does not name only by word and help text. An
    // alias set inside its definition would be unknown to such a parse, and a hidden flag or
    // display order would go unseen, so definitions must not set them.
    const args::Command cmd = top.define(top);
    EXPECT_EQ(cmd.get_name(), top.word);
    EXPECT_TRUE(cmd.get_all_aliases().empty()) << top.word;
    EXPECT_FALSE(cmd.is_hidden()) << top.word;
    EXPECT_FALSE(cmd.get_display_order().has_value()) << top.word;
  }
}

// A parse against command_for, which defines only the commands the line
// names, ends exactly as one against the whole tree.
TEST(CommandListing, TheTreeOfALineParsesItAsTheWholeTree) {
  // Mixes help requests, good lines and refusals. In `--channel channels` a command's word is only
  // an option's value, so `command_for` defines that command too, and the outcome must not change.
  // Misspelt words are here because their error text has to match as well.
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"-h"},
      {"--help"},
      {"help"},
      {"help", "messages"},
      {"help", "messages", "get"},
      {"help", "nonsense"},
      {"messages"},
      {"messages", "--help"},
      {"messages", "get", "-h"},
      {"messages", "get"},
      {"messages", "get", "--channel", "c"},
      {"--format", "compact", "channels", "list"},
      {"mesages"},
      {"nonsense"},
      {"--bogus"},
      {"--relay"},
      {"--limit", "5", "messages", "get"},
      {"--channel", "c", "messages"},
      {"--format", "yaml", "messages", "get"},
      {"repos", "protect"},
      {"pack", "inspect", "x"},
      {"messages", "get", "--channel", "channels"},
      {"-V"},
      {"--", "messages"},
      {"channels", "create", "--help"},
  };
  // Built once, as it does not depend on the line; the reduced tree is made anew for each line.
  const args::Command whole = build_command();
  for (auto line : lines) {
    line.insert(line.begin(), "vorn");
    SCOPED_TRACE(testing::PrintToString(line));
    const args::Command own = command_for(line, listing::kShortTree, listing::kFullTree);
    const auto expected = args::parse(whole, line, kNoEnv);
    const auto got = args::parse(own, line, kNoEnv);
    ASSERT_EQ(got.has_value(), expected.has_value());
    // A failed parse has no matches to walk, so the kind, text and command path of the error are
    // compared instead.
    if (!expected) {
      EXPECT_EQ(got.error().kind(), expected.error().kind());
      EXPECT_EQ(got.error().text(), expected.error().text());
      EXPECT_EQ(got.error().command_path(), expected.error().command_path());
      continue;
    }
    EXPECT_EQ(got->command_path(), expected->command_path());
    // Walks both chains of subcommands in step, from the global options down. It ends as soon as
    // either chain does; a difference in depth is left to the path comparison above.
    for (const args::Matches *a = &*got, *b = &*expected; a != nullptr && b != nullptr;
         a = a->subcommand(), b = b->subcommand()) {
      ASSERT_EQ(a->all().size(), b->all().size());
      for (std::size_t i = 0; i < a->all().size(); ++i) {
        EXPECT_EQ(a->all()[i].id, b->all()[i].id);
        EXPECT_EQ(a->all()[i].values, b->all()[i].values);
        // Two parses can agree on a value and still differ in where it came from, for example a
        // default against a typed option.
        EXPECT_EQ(a->all()[i].source, b->all()[i].source);
      }
    }
  }
}

TEST(NormalizeAuthTagInput, RepairsUnquotedListsAndLeavesTheRest) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A repair needs square brackets, exactly four pieces between commas and no quote inside a
  // piece. "[auth, d41b, , ff27]" has four, the third blank, and becomes a JSON list with "" in
  // third place. "[auth, d41b, ff27]" has three and stays as it is, as does a four-piece list
  // without brackets.
  const Case cases[] = {
      // A shell ate the quotes of an attestation without conditions.
      {"[auth, d41b, , ff27]", R"(["auth","d41b","","ff27"])"},
      {"  [auth,d41b,kind=1,ff27]\n", R"(["auth","d41b","kind=1","ff27"])"},
      {"[ auth ,\td41b , kind=1&created_at<5 , ff27 ]", R"(["auth","d41b","kind=1&created_at<5","ff27"])"},
      // Already JSON: unchanged apart from trimming.
      {" [\"auth\", \"d41b\", \"\", \"ff27\"] ", R"(["auth", "d41b", "", "ff27"])"},
      {"{\"a\": 1}", "{\"a\": 1}"},
      {"42", "42"},
      // Not four pieces, or a quote inside a piece: left for the parser to report.
      {"[auth, d41b, ff27]", "[auth, d41b, ff27]"},
      {"[auth, d41b, , ff27, x]", "[auth, d41b, , ff27, x]"},
      {"[auth, \"d41b, , ff27]", "[auth, \"d41b, , ff27]"},
      {"[]", "[]"},
      {"[", "["},
      {"   ", ""},
      {"auth, d41b, , ff27", "auth, d41b, , ff27"},
      // Unicode white space counts as white space.
      {"\u00a0[auth, a, b, c]\u3000", R"(["auth","a","b","c"])"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_auth_tag_input(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace vorn::cli
