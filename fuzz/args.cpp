// Command-line parser: the input is a command line, one word a line, after
// a first line that every environment variable the command names reads as
// (none when empty). Errors and help pages are rendered too, since they
// echo the words.

#include "platform/args/args.hpp"

#include "fuzz/fuzz.hpp"

namespace {

namespace args = vorn::platform::args;

// One of each kind of argument the programs declare.
args::Command command() {
  args::Command root("vorn");
  root.about("Fuzzed command").version("1.0.0").subcommand_required();
  // This argument can get its value from three places: the command line, the environment and the
  // default.
  root.arg(args::Arg("relay_url").long_name().env("VORN_RELAY_URL").global().default_value("ws://localhost:3000"));
  root.arg(args::Arg("private_key").long_name().env("VORN_PRIVATE_KEY").hide_env_values().global());
  root.arg(args::Arg("verbose").short_name('v').long_name().action(args::ArgAction::count).global());
  root.arg(args::Arg("json").long_name().flag().global());

  args::Command send("send");
  send.visible_alias("s");
  send.arg(args::Arg("channel").required().help("Channel id"));
  // Takes zero or more words and, as a trailing argument, is declared after the other positional
  // one, channel.
  send.arg(args::Arg("content").num_args(0, args::ValueRange::unbounded).trailing_var_arg());
  send.arg(args::Arg("kind").short_name('k').long_name().value_u32(1, 65535));
  send.arg(args::Arg("limit").long_name().value_u64(1, 1000).default_value("50"));
  // Signed, so a word such as -5 has to be told apart from a short option.
  send.arg(args::Arg("offset").long_name().value_i64().allow_negative_numbers());
  send.arg(args::Arg("ratio").long_name().value_f64(0.0, 1.0));
  send.arg(args::Arg("mention").short_name('m').long_name().action(args::ArgAction::append).value_delimiter(','));
  send.arg(args::Arg("format").long_name().possible_values({{"text"}, {"json"}, {"markdown"}}).require_equals());
  // Names stdin by its id before that argument is declared on the next line; the source group
  // below refers to the same two ids.
  send.arg(args::Arg("file").short_name('f').long_name().value_path().conflicts_with("stdin"));
  send.arg(args::Arg("stdin").long_name().flag());
  send.arg(args::Arg("reply_to").long_name().requires_arg("channel"));
  // The value is optional: the option alone stands for true, while one given value is read as a
  // bool.
  send.arg(args::Arg("dry_run").long_name().value_bool().default_missing_value("true").num_args(0, 1));
  send.group(args::ArgGroup("source").args({"file", "stdin"}));

  args::Command get("get");
  get.arg(args::Arg("ids").num_args(1, 3).required());
  get.arg(args::Arg("since").long_name().env("VORN_SINCE").value_u64());

  // A second level of subcommands, so that command paths of different depths are reached.
  args::Command nested("channel");
  nested.subcommand(args::Command("list"));
  nested.subcommand(args::Command("create").arg(args::Arg("name").required()));

  // Each subcommand is complete before it is moved in; arguments added to the local variable
  // afterwards would not reach root.
  root.subcommand(std::move(send));
  root.subcommand(std::move(get));
  root.subcommand(std::move(nested));
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once, on the first input, and const, so later inputs reuse the same declaration.
  static const args::Command root = command();
  // There is at least one line even for empty input, so front() below is valid. The lines "x",
  // "get", "abc" give the environment value x and the command line vorn get abc.
  auto lines = vorn::fuzz::split_lines(vorn::fuzz::as_text(data, size));
  // A copy, since the next statement overwrites this element with the program name.
  const std::string env_value = lines.front();
  lines.front() = "vorn";
  // Ignores the variable's name, so one input line feeds every lookup; an empty line stands for an
  // unset variable, not for one set to empty text.
  const args::EnvLookup env = [&](const std::string&) -> std::optional<std::string> {
    if (env_value.empty()) return std::nullopt;
    return env_value;
  };

  auto matches = args::parse(root, lines, env);
  if (!matches) {
    (void)matches.error().text();
    (void)matches.error().exit_status();
    // A refused command line is an ordinary outcome, not a finding.
    return 0;
  }
  const auto path = matches->command_path();
  // Drops the first name, as the renderers get root separately: vorn, channel, create leaves
  // channel, create. The test for an empty path keeps the start iterator from passing the end.
  const std::vector<std::string> below(path.begin() + (path.empty() ? 0 : 1), path.end());
  (void)args::render_help(root, below, true, env);
  (void)args::render_usage(root, below);
  return 0;
}
