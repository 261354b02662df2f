#pragma once
// Declarative command-line parser shared by every program of the system.
//
// A program describes its command line as a tree of `Command`s holding
// `Arg`s and `ArgGroup`s, then calls `parse`. The result is either `Matches`
// (the matched command path and every argument's values with their source)
// or a `ParseError` that carries its kind and the complete text to print:
// the help page or version line for help and version requests, otherwise an
// "error: ..." block. The behaviour, help layout and error wording follow
// the conventions of clap 4 (Rust), which the tools' users and scripts know.
//
// Nothing here throws, and nothing runs before `parse` is called: building
// the tree only stores strings.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.hpp"

namespace vorn::platform::args {

// What an argument does when it is given.
enum class ArgAction {
  set,         // takes value(s); one occurrence (a second is an error)
  append,      // takes value(s); may be repeated, values collected in order
  set_true,    // flag: present means true (default false)
  set_false,   // flag: present means false (default true)
  count,       // flag: counts occurrences (-vvv gives 3)
  help,        // prints help: short with -h, long with --help
  help_short,  // always the short help
  help_long,   // always the long help
  version,     // prints the version
};

// Where a matched value came from. Ordered: a later source wins.
enum class ValueSource { none, default_value, env, command_line };

// Lookup of an environment variable; nullopt when unset. A variable that is
// set to the empty text returns "" and counts as given.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment (getenv).
EnvLookup process_env();

// A custom value check: nothing on success, else the reason shown after
// "invalid value 'x' for '--opt <V>': ".
using Validator = std::function<vorn::Result<void, std::string>(std::string_view value)>;

// One accepted word of an enumerated value.
struct PossibleValue {
  std::string name;
  std::string help;                  // empty: none
  std::vector<std::string> aliases;  // accepted, never shown
  bool hidden = false;               // accepted, not shown or suggested

  PossibleValue(std::string name_, std::string help_ = {}) : name(std::move(name_)), help(std::move(help_)) {}
  PossibleValue& alias(std::string a) & {
    aliases.push_back(std::move(a));
    return *this;
  }
  PossibleValue&& alias(std::string a) && { return std::move(alias(std::move(a))); }
  PossibleValue& hide(bool yes = true) & {
    hidden = yes;
    return *this;
  }
  PossibleValue&& hide(bool yes = true) && { return std::move(hide(yes)); }
};

// How one value text is checked (and, for possible values, normalised to the
// canonical word).
struct ValueParser {
  enum class Kind { text, path, boolean, signed_int, unsigned_int, floating };
  Kind kind = Kind::text;
  // signed_int: parsed as a 64-bit signed decimal, then checked against
  // [smin, smax] (the way 8- to 32-bit integers are read: "-1" for an
  // unsigned 32-bit option is "-1 is not in 0..=4294967295").
  std::int64_t smin = INT64_MIN, smax = INT64_MAX;
  // unsigned_int: parsed as a 64-bit unsigned decimal ("-1" is an invalid
  // digit), then checked against [umin, umax].
  std::uint64_t umin = 0, umax = UINT64_MAX;
  double fmin = -std::numeric_limits<double>::infinity();
  double fmax = std::numeric_limits<double>::infinity();
  bool allow_plus = false;  // accept a leading "+" on numbers
  Validator custom;         // run after the kind's own check
};

// A value-count range per occurrence: min..=max values.
struct ValueRange {
  std::size_t min = 1;
  std::size_t max = 1;
  static constexpr std::size_t unbounded = static_cast<std::size_t>(-1);
};

namespace detail {

struct NameAlias {
  std::string name;
  bool visible = false;
};
struct CharAlias {
  char c = 0;
  bool visible = false;
};

// Settings most arguments never use, kept apart so that a plain option
// stays small (a full command tree is built on every run).
struct ArgExtra {
  std::vector<NameAlias> aliases;
  std::vector<CharAlias> short_aliases;
  std::vector<std::string> value_names;  // two or more (one is ArgData::value_name)
  std::string long_help;
  std::optional<std::string> default_missing;
  std::vector<std::string> conflicts;
  std::vector<std::string> requires_ids;
  std::optional<char> delimiter;
  std::optional<ValueRange> num_args;
  std::vector<PossibleValue> possible;
  ValueParser parser;
};

// The stored definition of an argument; read by the parser and renderers.
struct ArgData {
  std::string id;
  std::string long_name;
  std::string help;
  std::optional<std::string> env;
  // The placeholder of an option's one value: most options have one, so it
  // is kept here rather than among the extra settings.
  std::optional<std::string> value_name;
  std::vector<std::string> defaults;
  std::optional<int> display_order;
  std::size_t index = 0;  // positionals: 1-based position, set when added
  std::optional<ArgAction> action;
  char short_name = 0;
  bool hide_env = false;
  bool hide_env_values = false;
  bool required = false;
  bool global = false;
  bool hidden = false;
  bool hide_default = false;
  bool hide_possible = false;
  bool hide_short_help = false;
  bool hide_long_help = false;
  bool require_equals = false;
  bool allow_hyphen = false;
  bool allow_negative = false;
  bool trailing_var_arg = false;
  bool secret = false;
  std::unique_ptr<ArgExtra> extra_ptr;

  ArgData() = default;
  ArgData(ArgData&&) noexcept = default;
  ArgData& operator=(ArgData&&) noexcept = default;
  ArgData(const ArgData& other);
  ArgData& operator=(const ArgData& other);
  ~ArgData() = default;

  const ArgExtra& extra() const;  // an empty one when none was set
  ArgExtra& extra_mut();
};

struct GroupData {
  std::string id;
  std::vector<std::string> args;
  bool required = false;
  bool multiple = false;
  std::vector<std::string> conflicts;
  std::vector<std::string> requires_ids;
};

}  // namespace detail

// One option, flag or positional argument. An argument with neither a long
// nor a short name is positional; positionals are numbered in the order they
// are added to their command.
//
// Every setter of Arg, ArgGroup, PossibleValue and Command comes twice: on a
// named object it returns the object, on a temporary (a definition written
// as one chain, `Arg("x").long_name().help("...")`) it returns the temporary
// as an rvalue, so the chain's result moves into its command and a command
// into its parent. Copying them made up a third of a `vorn --help` run.
class Arg {
 public:
  explicit Arg(std::string id);

  // Names. `long_name()` without a value derives it from the id ("_" to "-").
  Arg& long_name(std::string name) &;
  Arg&& long_name(std::string name) && { return std::move(long_name(std::move(name))); }
  Arg& long_name() &;
  Arg&& long_name() && { return std::move(long_name()); }
  Arg& short_name(char c) &;
  Arg&& short_name(char c) && { return std::move(short_name(c)); }
  Arg& alias(std::string long_alias) &;  // accepted, not shown
  Arg&& alias(std::string long_alias) && { return std::move(alias(std::move(long_alias))); }
  Arg& visible_alias(std::string long_alias) &;  // accepted and shown
  Arg&& visible_alias(std::string long_alias) && { return std::move(visible_alias(std::move(long_alias))); }
  Arg& short_alias(char c) &;
  Arg&& short_alias(char c) && { return std::move(short_alias(c)); }
  Arg& visible_short_alias(char c) &;
  Arg&& visible_short_alias(char c) && { return std::move(visible_short_alias(c)); }
  // Placeholder of the value in help and usage; defaults to the id in upper
  // case with "-" turned into "_". Several names mean that many values.
  Arg& value_name(std::string name) &;
  Arg&& value_name(std::string name) && { return std::move(value_name(std::move(name))); }
  Arg& value_names(std::vector<std::string> names) &;
  Arg&& value_names(std::vector<std::string> names) && { return std::move(value_names(std::move(names))); }

  Arg& help(std::string text) &;  // shown by -h (and --help without long help)
  Arg&& help(std::string text) && { return std::move(help(std::move(text))); }
  Arg& long_help(std::string text) &;  // shown by --help
  Arg&& long_help(std::string text) && { return std::move(long_help(std::move(text))); }
  Arg& action(ArgAction a) &;
  Arg&& action(ArgAction a) && { return std::move(action(a)); }
  Arg& flag() & { return action(ArgAction::set_true); }
  Arg&& flag() && { return std::move(action(ArgAction::set_true)); }
  Arg& env(std::string variable) &;
  Arg&& env(std::string variable) && { return std::move(env(std::move(variable))); }
  Arg& hide_env(bool yes = true) &;  // do not mention the variable in help
  Arg&& hide_env(bool yes = true) && { return std::move(hide_env(yes)); }
  Arg& hide_env_values(bool yes = true) &;  // name the variable but never its value
  Arg&& hide_env_values(bool yes = true) && { return std::move(hide_env_values(yes)); }
  // A secret value, such as a key: help pages never read or show its
  // variable's value, error messages never show the value, every copy the
  // parser makes of it is wiped before it is released, and `scrub_secrets`
  // overwrites it in the caller's argument block.
  Arg& secret(bool yes = true) &;
  Arg&& secret(bool yes = true) && { return std::move(secret(yes)); }
  Arg& default_value(std::string value) &;
  Arg&& default_value(std::string value) && { return std::move(default_value(std::move(value))); }
  Arg& default_values(std::vector<std::string> values) &;
  Arg&& default_values(std::vector<std::string> values) && { return std::move(default_values(std::move(values))); }
  // The value used when the option is given without one (needs num_args
  // with a minimum of 0).
  Arg& default_missing_value(std::string value) &;
  Arg&& default_missing_value(std::string value) && { return std::move(default_missing_value(std::move(value))); }
  Arg& required(bool yes = true) &;
  Arg&& required(bool yes = true) && { return std::move(required(yes)); }
  // Accepted at this command and after any subcommand word below it; the
  // value is visible at every level of the result.
  Arg& global(bool yes = true) &;
  Arg&& global(bool yes = true) && { return std::move(global(yes)); }
  Arg& hide(bool yes = true) &;
  Arg&& hide(bool yes = true) && { return std::move(hide(yes)); }
  Arg& hide_default_value(bool yes = true) &;
  Arg&& hide_default_value(bool yes = true) && { return std::move(hide_default_value(yes)); }
  Arg& hide_possible_values(bool yes = true) &;
  Arg&& hide_possible_values(bool yes = true) && { return std::move(hide_possible_values(yes)); }
  Arg& hide_short_help(bool yes = true) &;
  Arg&& hide_short_help(bool yes = true) && { return std::move(hide_short_help(yes)); }
  Arg& hide_long_help(bool yes = true) &;
  Arg&& hide_long_help(bool yes = true) && { return std::move(hide_long_help(yes)); }
  Arg& conflicts_with(std::string id) &;  // an argument or group id
  Arg&& conflicts_with(std::string id) && { return std::move(conflicts_with(std::move(id))); }
  Arg& requires_arg(std::string id) &;  // an argument or group id
  Arg&& requires_arg(std::string id) && { return std::move(requires_arg(std::move(id))); }
  Arg& value_delimiter(char c) &;  // split every value at c
  Arg&& value_delimiter(char c) && { return std::move(value_delimiter(c)); }
  Arg& num_args(std::size_t n) &;
  Arg&& num_args(std::size_t n) && { return std::move(num_args(n)); }
  Arg& num_args(std::size_t min, std::size_t max) &;
  Arg&& num_args(std::size_t min, std::size_t max) && { return std::move(num_args(min, max)); }
  Arg& require_equals(bool yes = true) &;  // the value must be attached with "="
  Arg&& require_equals(bool yes = true) && { return std::move(require_equals(yes)); }
  Arg& allow_hyphen_values(bool yes = true) &;
  Arg&& allow_hyphen_values(bool yes = true) && { return std::move(allow_hyphen_values(yes)); }
  Arg& allow_negative_numbers(bool yes = true) &;
  Arg&& allow_negative_numbers(bool yes = true) && { return std::move(allow_negative_numbers(yes)); }
  // For the last positional: once it has a value, every later word is a
  // value too, even one that looks like an option.
  Arg& trailing_var_arg(bool yes = true) &;
  Arg&& trailing_var_arg(bool yes = true) && { return std::move(trailing_var_arg(yes)); }
  Arg& display_order(int order) &;
  Arg&& display_order(int order) && { return std::move(display_order(order)); }

  // Value checks.
  Arg& possible_values(std::vector<PossibleValue> values) &;
  Arg&& possible_values(std::vector<PossibleValue> values) && { return std::move(possible_values(std::move(values))); }
  Arg& value_u32(std::uint32_t min = 0, std::uint32_t max = UINT32_MAX) &;
  Arg&& value_u32(std::uint32_t min = 0, std::uint32_t max = UINT32_MAX) && { return std::move(value_u32(min, max)); }
  Arg& value_u16(std::uint16_t min = 0, std::uint16_t max = UINT16_MAX) &;
  Arg&& value_u16(std::uint16_t min = 0, std::uint16_t max = UINT16_MAX) && { return std::move(value_u16(min, max)); }
  Arg& value_i32(std::int32_t min = INT32_MIN, std::int32_t max = INT32_MAX) &;
  Arg&& value_i32(std::int32_t min = INT32_MIN, std::int32_t max = INT32_MAX) && {
    return std::move(value_i32(min, max));
  }
  Arg& value_i64(std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX) &;
  Arg&& value_i64(std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX) && {
    return std::move(value_i64(min, max));
  }
  Arg& value_u64(std::uint64_t min = 0, std::uint64_t max = UINT64_MAX) &;
  Arg&& value_u64(std::uint64_t min = 0, std::uint64_t max = UINT64_MAX) && { return std::move(value_u64(min, max)); }
  Arg& value_f64(double min, double max) &;
  Arg&& value_f64(double min, double max) && { return std::move(value_f64(min, max)); }
  Arg& value_f64() &;
  Arg&& value_f64() && { return std::move(value_f64()); }
  Arg& value_bool() &;  // exactly "true" or "false"
  Arg&& value_bool() && { return std::move(value_bool()); }
  Arg& value_path() &;  // any bytes, no UTF-8 check
  Arg&& value_path() && { return std::move(value_path()); }
  Arg& allow_plus_sign(bool yes = true) &;
  Arg&& allow_plus_sign(bool yes = true) && { return std::move(allow_plus_sign(yes)); }
  Arg& validator(Validator check) &;
  Arg&& validator(Validator check) && { return std::move(validator(std::move(check))); }
  Arg& value_parser(ValueParser parser) &;
  Arg&& value_parser(ValueParser parser) && { return std::move(value_parser(std::move(parser))); }

  // Reading the definition.
  const std::string& id() const { return d_.id; }
  const std::string& get_long() const { return d_.long_name; }  // empty: none
  char get_short() const { return d_.short_name; }              // 0: none
  bool is_positional() const { return d_.long_name.empty() && d_.short_name == 0; }
  ArgAction get_action() const;
  bool takes_value() const;
  const std::string& get_help() const { return d_.help; }
  const std::string& get_long_help() const { return d_.extra().long_help; }
  const std::optional<std::string>& get_env() const { return d_.env; }
  const std::vector<std::string>& get_default_values() const { return d_.defaults; }
  const std::vector<PossibleValue>& get_possible_values() const { return d_.extra().possible; }
  std::vector<std::string> get_value_names() const;
  ValueRange get_num_args() const;
  bool is_required() const { return d_.required; }
  bool is_global() const { return d_.global; }
  bool is_hidden() const { return d_.hidden; }
  bool is_secret() const { return d_.secret; }
  std::optional<int> get_display_order() const { return d_.display_order; }

 private:
  friend class Command;
  detail::ArgData d_;

 public:
  const detail::ArgData& data() const { return d_; }
};

// A named set of arguments. By default at most one member may be given;
// `multiple` allows several; `required` asks for at least one.
class ArgGroup {
 public:
  explicit ArgGroup(std::string id) { d_.id = std::move(id); }
  ArgGroup& arg(std::string id) &;
  ArgGroup&& arg(std::string id) && { return std::move(arg(std::move(id))); }
  ArgGroup& args(std::vector<std::string> ids) &;
  ArgGroup&& args(std::vector<std::string> ids) && { return std::move(args(std::move(ids))); }
  ArgGroup& required(bool yes = true) &;
  ArgGroup&& required(bool yes = true) && { return std::move(required(yes)); }
  ArgGroup& multiple(bool yes = true) &;
  ArgGroup&& multiple(bool yes = true) && { return std::move(multiple(yes)); }
  ArgGroup& conflicts_with(std::string id) &;
  ArgGroup&& conflicts_with(std::string id) && { return std::move(conflicts_with(std::move(id))); }
  ArgGroup& requires_arg(std::string id) &;
  ArgGroup&& requires_arg(std::string id) && { return std::move(requires_arg(std::move(id))); }

  const std::string& id() const { return d_.id; }
  const std::vector<std::string>& get_args() const { return d_.args; }
  bool is_required() const { return d_.required; }
  bool is_multiple() const { return d_.multiple; }

 private:
  detail::GroupData d_;

 public:
  const detail::GroupData& data() const { return d_; }
};

class Command;

namespace detail {

// The stored definition of a command.
struct CommandData {
  std::string name;
  std::optional<std::string> about, long_about;
  std::optional<std::string> before_help, before_long_help;
  std::optional<std::string> after_help, after_long_help;
  std::optional<std::string> version, long_version;
  std::optional<std::string> bin_name;
  std::optional<std::string> help_template, override_usage;
  std::vector<NameAlias> aliases;
  bool hidden = false;
  std::optional<int> display_order;
  bool subcommand_required = false;
  bool arg_required_else_help = false;
  bool disable_help_flag = false;
  bool disable_help_subcommand = false;
  bool disable_version_flag = false;
  bool single_dash_long = false;
  std::string subcommand_value_name = "COMMAND";
  std::string subcommand_heading = "Commands";
  std::vector<Arg> args;
  std::vector<ArgGroup> groups;
  std::vector<Command> subcommands;
  int next_display_order = 0;  // shared by args and subcommands, like derive
  std::size_t next_index = 1;
};

}  // namespace detail

// A command or subcommand. Every command gets "-h"/"--help" (unless
// disabled), "-V"/"--version" when it has a version, and a "help"
// subcommand when it has subcommands.
class Command {
 public:
  explicit Command(std::string name);

  Command& about(std::string text) &;
  Command&& about(std::string text) && { return std::move(about(std::move(text))); }
  Command& long_about(std::string text) &;
  Command&& long_about(std::string text) && { return std::move(long_about(std::move(text))); }
  Command& before_help(std::string text) &;
  Command&& before_help(std::string text) && { return std::move(before_help(std::move(text))); }
  Command& before_long_help(std::string text) &;
  Command&& before_long_help(std::string text) && { return std::move(before_long_help(std::move(text))); }
  Command& after_help(std::string text) &;
  Command&& after_help(std::string text) && { return std::move(after_help(std::move(text))); }
  Command& after_long_help(std::string text) &;
  Command&& after_long_help(std::string text) && { return std::move(after_long_help(std::move(text))); }
  Command& version(std::string text) &;
  Command&& version(std::string text) && { return std::move(version(std::move(text))); }
  Command& long_version(std::string text) &;
  Command&& long_version(std::string text) && { return std::move(long_version(std::move(text))); }
  // Name used in usage lines; without it the file name of the first
  // argument (the program) is used for the top command, and the parent's
  // name plus this command's name for a subcommand.
  Command& bin_name(std::string name) &;
  Command&& bin_name(std::string name) && { return std::move(bin_name(std::move(name))); }
  Command& alias(std::string name) &;  // accepted, not shown
  Command&& alias(std::string name) && { return std::move(alias(std::move(name))); }
  Command& visible_alias(std::string name) &;  // accepted and shown
  Command&& visible_alias(std::string name) && { return std::move(visible_alias(std::move(name))); }
  Command& hide(bool yes = true) &;
  Command&& hide(bool yes = true) && { return std::move(hide(yes)); }
  Command& display_order(int order) &;
  Command&& display_order(int order) && { return std::move(display_order(order)); }
  Command& subcommand_required(bool yes = true) &;
  Command&& subcommand_required(bool yes = true) && { return std::move(subcommand_required(yes)); }
  // Given with no argument on the command line at all, the command answers
  // with its help page as an error (kind display_help_on_missing).
  Command& arg_required_else_help(bool yes = true) &;
  Command&& arg_required_else_help(bool yes = true) && { return std::move(arg_required_else_help(yes)); }
  Command& disable_help_flag(bool yes = true) &;
  Command&& disable_help_flag(bool yes = true) && { return std::move(disable_help_flag(yes)); }
  Command& disable_help_subcommand(bool yes = true) &;
  Command&& disable_help_subcommand(bool yes = true) && { return std::move(disable_help_subcommand(yes)); }
  Command& disable_version_flag(bool yes = true) &;
  Command&& disable_version_flag(bool yes = true) && { return std::move(disable_version_flag(yes)); }
  // "-name" and "-name=value" are accepted for the long option "--name".
  Command& single_dash_long(bool yes = true) &;
  Command&& single_dash_long(bool yes = true) && { return std::move(single_dash_long(yes)); }
  // Layout of the help page. Tags: {name} {bin} {version} {about}
  // {about-with-newline} {about-section} {usage-heading} {usage} {all-args}
  // {options} {positionals} {subcommands} {before-help} {after-help} {tab}.
  Command& help_template(std::string text) &;
  Command&& help_template(std::string text) && { return std::move(help_template(std::move(text))); }
  Command& override_usage(std::string text) &;
  Command&& override_usage(std::string text) && { return std::move(override_usage(std::move(text))); }
  Command& subcommand_value_name(std::string name) &;  // default "COMMAND"
  Command&& subcommand_value_name(std::string name) && { return std::move(subcommand_value_name(std::move(name))); }
  Command& subcommand_help_heading(std::string text) &;  // default "Commands"
  Command&& subcommand_help_heading(std::string text) && { return std::move(subcommand_help_heading(std::move(text))); }

  Command& arg(Arg a) &;
  Command&& arg(Arg a) && { return std::move(arg(std::move(a))); }
  Command& group(ArgGroup g) &;
  Command&& group(ArgGroup g) && { return std::move(group(std::move(g))); }
  Command& subcommand(Command c) &;
  Command&& subcommand(Command c) && { return std::move(subcommand(std::move(c))); }

  // Reading the definition (what help renderers of callers need).
  const std::string& get_name() const { return d_.name; }
  const std::optional<std::string>& get_about() const { return d_.about; }
  const std::optional<std::string>& get_long_about() const { return d_.long_about; }
  const std::optional<std::string>& get_version() const { return d_.version; }
  std::vector<std::string> get_visible_aliases() const;  // in declaration order
  std::vector<std::string> get_all_aliases() const;
  bool is_hidden() const { return d_.hidden; }
  // The explicit position, or the parent's running counter when it was
  // added; nullopt for a command never added with no explicit position (it
  // sorts as 999).
  std::optional<int> get_display_order() const { return d_.display_order; }
  bool is_subcommand_required() const { return d_.subcommand_required; }
  const std::vector<Arg>& get_arguments() const { return d_.args; }
  const std::vector<ArgGroup>& get_groups() const { return d_.groups; }
  const std::vector<Command>& get_subcommands() const { return d_.subcommands; }
  // By name or alias.
  const Command* find_subcommand(std::string_view name) const;
  const Arg* find_arg(std::string_view id) const;

 private:
  detail::CommandData d_;

 public:
  const detail::CommandData& data() const { return d_; }
};

// The values of one matched argument.
struct MatchedArg {
  std::string id;
  ValueSource source = ValueSource::none;
  std::vector<std::string> values;  // canonical texts, in order
  std::size_t occurrences = 0;      // times given on the command line
  ArgAction action = ArgAction::set;
  bool secret = false;  // the argument is secret: `Matches` wipes the values
};

// The result of a successful parse at one command level. The values of
// secret arguments are wiped when they are released.
class Matches {
 public:
  Matches() = default;
  Matches(Matches&&) noexcept = default;
  Matches& operator=(Matches&& other) noexcept;
  Matches(const Matches& other);
  Matches& operator=(const Matches& other);
  ~Matches();

  const std::string& name() const { return name_; }  // this command's name
  // True when the argument has a value from any source, defaults included.
  bool contains(std::string_view id) const;
  // True when given on the command line or through its environment variable.
  bool is_explicit(std::string_view id) const;
  ValueSource source(std::string_view id) const;
  // The first value.
  std::optional<std::string_view> get(std::string_view id) const;
  std::string get_or(std::string_view id, std::string_view fallback) const;
  // Every value in order (empty when absent).
  std::span<const std::string> values(std::string_view id) const;
  // A set_true / set_false flag or a boolean value; false when absent.
  bool flag(std::string_view id) const;
  // A count flag's count, or the number of command-line occurrences.
  std::size_t count(std::string_view id) const;
  // Numeric values (already validated by the parser); nullopt when absent.
  std::optional<std::uint64_t> get_u64(std::string_view id) const;
  std::optional<std::int64_t> get_i64(std::string_view id) const;
  std::optional<double> get_f64(std::string_view id) const;
  const MatchedArg* find(std::string_view id) const;
  const std::vector<MatchedArg>& all() const { return args_; }

  // The matched subcommand (canonical name, not an alias) and its matches.
  std::optional<std::string_view> subcommand_name() const;
  const Matches* subcommand() const { return sub_.get(); }
  // Names from this command down to the deepest matched subcommand.
  std::vector<std::string> command_path() const;

 private:
  friend struct MatchesAccess;
  std::string name_;
  std::vector<MatchedArg> args_;
  std::unique_ptr<Matches> sub_;
};

enum class ErrorKind {
  display_help,             // -h, --help, help subcommand: print to stdout, exit 0
  display_version,          // -V, --version: print to stdout, exit 0
  display_help_on_missing,  // nothing given to a command that needs something: its help page as an
                            // error
  unknown_argument,
  invalid_subcommand,
  missing_value,  // an option given without its value
  invalid_value,  // a value outside the possible values, or failing its check
  no_equals,
  too_many_values,
  too_few_values,
  wrong_number_of_values,
  argument_conflict,  // includes a single-occurrence argument given twice
  missing_required_argument,
  missing_subcommand,
  invalid_utf8,
};

class ParseError {
 public:
  ParseError(ErrorKind kind, std::string text, std::vector<std::string> command_path = {}, std::string arg_id = {});

  ErrorKind kind() const { return kind_; }
  // The complete text to print, ending with a line feed: the help page, the
  // version line, or "error: ...", the usage and the hint to try --help.
  const std::string& text() const { return text_; }
  const std::string& message() const { return text_; }
  // Help and version requests go to standard output with status 0; every
  // other kind to standard error with status 2.
  bool is_help_or_version() const;
  bool use_stderr() const { return !is_help_or_version(); }
  int exit_status() const { return is_help_or_version() ? 0 : 2; }
  // Command names from the top to the level where the error arose.
  const std::vector<std::string>& command_path() const { return path_; }
  // The id of the argument concerned, when there is one.
  const std::string& arg_id() const { return arg_id_; }

 private:
  ErrorKind kind_;
  std::string text_;
  std::vector<std::string> path_;
  std::string arg_id_;
};

// Parses `argv` (the program name first) against `root`.
[[nodiscard]] vorn::Result<Matches, ParseError> parse(const Command& root, std::span<const std::string> argv,
                                                      const EnvLookup& env = process_env());
[[nodiscard]] vorn::Result<Matches, ParseError> parse(const Command& root, int argc, const char* const* argv,
                                                      const EnvLookup& env = process_env());

// Overwrites, in the words of an argument block (the process's own `argv`,
// which other local users can read in /proc/PID/cmdline), every value of a
// secret argument that `matches` took from the command line, at every level.
// The words keep their length; the overwritten bytes become '0'.
void scrub_secrets(const Matches& matches, std::span<char*> words);
// For a parse that failed (no matches to go by): overwrites every word, or
// the part of a word after its first '=', that has the shape of a secret key
// (64 hexadecimal characters or "nsec1...").
void scrub_secret_shaped_words(std::span<char*> words);

// The help page of the command reached from `root` through the subcommand
// names (or aliases) of `path`, as -h (long_help false) or --help would
// print it; the walk stops at the first name that does not exist.
// `bin_name` stands in for the program name (see Command::bin_name).
std::string render_help(const Command& root, std::span<const std::string> path, bool long_help,
                        const EnvLookup& env = process_env(), std::string_view bin_name = {});
// "Usage: ..." of that command, without a final line feed.
std::string render_usage(const Command& root, std::span<const std::string> path, std::string_view bin_name = {});

// An error of the given kind with a caller-written message, laid out like
// the parser's own: "error: {message}", the usage of the command reached
// through `path`, and the hint to try --help. For readers of `Matches` that
// find something missing ("a subcommand is required but one was not
// provided").
ParseError make_error(ErrorKind kind, std::string_view message, const Command& root,
                      std::span<const std::string> path = {}, std::string_view bin_name = {});

// Decimal number parsing with the reasons the parser reports (Rust's
// wording: "invalid digit found in string", "cannot parse integer from empty
// string", "number too large to fit in target type", "number too small to
// fit in target type"). No "0x", no blanks; a leading "+" only when allowed.
[[nodiscard]] vorn::Result<std::uint64_t, std::string> parse_u64(std::string_view text, bool allow_plus = false);
[[nodiscard]] vorn::Result<std::int64_t, std::string> parse_i64(std::string_view text, bool allow_plus = false);
// "invalid float literal" / "cannot parse float from empty string"; no
// infinities or NaN.
[[nodiscard]] vorn::Result<double, std::string> parse_f64(std::string_view text);
// With an inclusive range; outside it: "{value} is not in {min}..={max}".
[[nodiscard]] vorn::Result<std::uint64_t, std::string> parse_u64_in(std::string_view text, std::uint64_t min,
                                                                    std::uint64_t max, bool allow_plus = false);
[[nodiscard]] vorn::Result<std::int64_t, std::string> parse_i64_in(std::string_view text, std::int64_t min,
                                                                   std::int64_t max, bool allow_plus = false);
[[nodiscard]] vorn::Result<double, std::string> parse_f64_in(std::string_view text, double min, double max);

// Jaro similarity of two texts (by characters), 0.0 to 1.0; the parser
// suggests names scoring above 0.7.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace vorn::platform::args
