#pragma once
// Shared between the parser, the help renderer and the error formatter.
// Not part of the public interface.

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/args/args.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::args {

namespace detail {

ArgAction action_of(const ArgData& a);
bool takes_value(const ArgData& a);
std::vector<std::string> value_names_of(const ArgData& a);
ValueRange num_args_of(const ArgData& a);
inline bool is_positional(const ArgData& a) { return a.long_name.empty() && a.short_name == 0; }
inline bool is_builtin(const ArgData& a) {
  const ArgAction act = action_of(a);
  return act == ArgAction::help || act == ArgAction::help_short || act == ArgAction::help_long ||
         act == ArgAction::version;
}
inline int display_order_of(const std::optional<int>& order) { return order.value_or(999); }

}  // namespace detail

// Ordered sets of names and display strings.
inline bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}
inline void insert_unique(std::vector<std::string>& v, std::string s) {
  if (!contains(v, s)) v.push_back(std::move(s));
}

// One command as the parser sees it while descending: its own arguments,
// the global arguments inherited from above, and the built-in help and
// version flags and help subcommand.
struct Level {
  const Command* cmd = nullptr;
  const Level* parent = nullptr;
  std::string bin_name;           // the name in usage lines: "vorn channels"
  std::vector<std::string> path;  // command names from the top
  std::vector<const Arg*> args;   // own, then inherited globals, then built-ins
  std::unique_ptr<Arg> help_arg;
  std::unique_ptr<Arg> version_arg;
  std::unique_ptr<Command> help_cmd;
  std::vector<const Command*> subcommands;  // declared ones, then "help"
  bool long_help_exists = false;
  const EnvLookup* env = nullptr;

  Level() = default;
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  const detail::CommandData& data() const { return cmd->data(); }
  const Arg* find_id(std::string_view id) const;
  const Arg* find_long(std::string_view name) const;  // name or alias, without "--"
  const Arg* find_short(char c) const;
  const ArgGroup* find_group(std::string_view id) const;
  const Command* find_subcommand(std::string_view name) const;
  bool has_positionals() const;
  bool has_subcommands() const { return !subcommands.empty(); }
  bool has_visible_subcommands() const;
  std::vector<const Arg*> positionals() const;  // by index
  std::vector<const Arg*> groups_members(std::string_view group_id) const;
  std::vector<std::string> groups_of(std::string_view arg_id) const;
  std::vector<std::string> all_subcommand_names() const;
};

std::unique_ptr<Level> make_root_level(const Command& root, std::string_view argv0, const EnvLookup& env);
std::unique_ptr<Level> make_child_level(const Level& parent, const Command& sub);
// The level reached from `root` through subcommand names; the chain of
// levels is kept in `chain` (root first). Nullptr when a name is unknown.
const Level* walk_levels(std::vector<std::unique_ptr<Level>>& chain, const Command& root,
                         std::span<const std::string> path, std::string_view bin_name, const EnvLookup& env);

// Help and usage (help.cpp).
std::string arg_display(const detail::ArgData& a);  // "--relay <RELAY>", "<SLUG>", "-v..."
std::string arg_stylized(const detail::ArgData& a, std::optional<bool> required);
std::string render_help_page(const Level& level, bool use_long);
// The usage without "Usage: ". With `used` empty it is the full usage
// ("vorn [OPTIONS] <COMMAND>"); otherwise the short form naming the
// required arguments and those in `used`.
std::string usage_no_title(const Level& level, std::span<const std::string> used,
                           std::span<const std::string> extra_required = {});
std::string usage_with_title(const Level& level, std::span<const std::string> used,
                             std::span<const std::string> extra_required = {});
// The required ids of the level: required arguments, then required groups.
std::vector<std::string> required_graph(const Level& level);
// The requirements an argument pulls in, transitively.
std::vector<std::string> unroll_requires(const Level& level, const std::string& id);
std::vector<std::string> with_requirements(const Level& level, std::span<const std::string> required);
// The display forms of missing required arguments and groups, options
// first, then groups, then positionals by index.
std::vector<std::string> required_usage_from(const Level& level, std::span<const std::string> required,
                                             std::span<const std::string> incls,
                                             const std::vector<std::string>& present);
std::string format_group(const Level& level, std::string_view group_id);
std::string render_version(const Level& level, bool use_long);
// A text shown between quotes in messages: quoted in Rust's Debug form when
// it holds white space.
std::string escape_if_spaced(std::string_view s);

// Checks of a level (validate.cpp).
// Given on the command line or through the environment; a group when one
// of its members is.
bool is_explicit(const Level& level, const std::vector<MatchedArg>& matched, std::string_view id);
std::vector<std::string> explicit_ids(const std::vector<MatchedArg>& matched);
std::vector<std::string> explicit_visible_ids(const Level& level, const std::vector<MatchedArg>& matched);
// Help on an empty command line, a missing subcommand, conflicts, missing
// required arguments: the first failure, or nothing.
[[nodiscard]] vorn::Result<void, ParseError> validate_level(const Level& level, const std::vector<MatchedArg>& matched,
                                                            std::size_t cmdline_count, bool has_sub);

// Secrets (secrets.cpp).
// Wipes the values of the secret arguments among `args`.
void wipe_secret_values(std::vector<MatchedArg>& args) noexcept;
// A word as an error message shows it: as valid UTF-8, and "[redacted]" when
// it has the shape of a secret key (a key typed in the wrong place).
std::string shown_word(std::string_view word);
// A value of `arg` as an error message shows it: "[redacted]" for a secret
// argument, else as `shown_word` shows it.
std::string shown_value(const detail::ArgData& arg, std::string_view value);
// An environment value as a help page shows it: a URL's user information
// (a password may sit there) removed, its query and fragment each shown as
// "?…" and "#…", control characters escaped.
std::string shown_env_value(std::string_view value);

// Errors (error.cpp).
struct ErrorParts {
  ErrorKind kind = ErrorKind::unknown_argument;
  std::string message;                    // after "error: "
  std::vector<std::string> did_you_mean;  // "  tip: a similar ... exists: ..."
  std::string did_you_mean_what;          // "argument", "subcommand", "value"
  std::vector<std::string> tips;          // further "  tip: ..." lines
  std::optional<std::string> usage;       // "Usage: ..."
  std::string arg_id;
};
ParseError build_error(const Level& level, ErrorParts parts);
std::optional<std::string> help_flag_of(const Level& level);
// The names scoring above 0.7, weakest first.
std::vector<std::string> did_you_mean(std::string_view word, const std::vector<std::string>& names);

}  // namespace vorn::platform::args
