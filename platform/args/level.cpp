// The per-command view the parser and the renderers work on.

#include <algorithm>

#include "platform/args/internal.hpp"
#include "platform/text/ascii.hpp"

namespace vorn::platform::args {

namespace detail {

// Picks the action by precedence: an explicit one wins, then a maximum of zero values makes a flag
// (set_true), then a positional with no upper bound appends, and the rest fall back to set. A
// positional limited to 1 to 3 values therefore stays set, not append. It reads num_args straight
// from the data because num_args_of calls back into this function through takes_value.
ArgAction action_of(const ArgData& a) {
  if (a.action) return *a.action;
  if (a.extra().num_args && a.extra().num_args->max == 0) return ArgAction::set_true;
  if (is_positional(a) && a.extra().num_args && a.extra().num_args->max == ValueRange::unbounded)
    return ArgAction::append;
  return ArgAction::set;
}

bool takes_value(const ArgData& a) {
  const ArgAction act = action_of(a);
  return act == ArgAction::set || act == ArgAction::append;
}

// Resolves the placeholder names: the single value_name first, then the value_names list, and last
// one built from the id, so "out-dir" becomes "OUT_DIR". The result has at least one entry
// whichever branch is taken.
std::vector<std::string> value_names_of(const ArgData& a) {
  if (a.value_name) return {*a.value_name};
  if (!a.extra().value_names.empty()) return a.extra().value_names;
  std::string name = a.id;
  for (char& c : name) {
    if (c == '-') c = '_';
    c = text::ascii::to_upper(c);
  }
  return {name};
}

// An explicit range wins. Failing that, several value names imply exactly that many values, so two
// names give {2, 2}. Otherwise an argument that takes a value needs exactly one, and a flag needs
// none.
ValueRange num_args_of(const ArgData& a) {
  if (a.extra().num_args) return *a.extra().num_args;
  if (a.extra().value_names.size() > 1) return {a.extra().value_names.size(), a.extra().value_names.size()};
  if (takes_value(a)) return {1, 1};
  return {0, 0};
}

}  // namespace detail

namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Whether --help would show more than -h because of this argument.
bool should_long(const detail::ArgData& a) {
  if (a.hidden) return false;
  // Hiding an argument from either page also counts, since the two pages then differ even when no
  // long text was written.
  if (!a.extra().long_help.empty() || a.hide_long_help || a.hide_short_help) return true;
  if (a.hide_possible) return false;
  // A possible value matters here when it is visible and carries its own help text; bare names do
  // not make a long page worthwhile.
  return std::any_of(a.extra().possible.begin(), a.extra().possible.end(),
                     [](const PossibleValue& pv) { return !pv.hidden && !pv.help.empty(); });
}

// Keeps what follows the last slash: "/usr/bin/tool" gives "tool", and a path without a slash
// comes back whole. A trailing slash or an empty path gives an empty string, which make_root_level
// replaces with the command's name.
std::string file_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Adds the generated help and version flags and the help subcommand. Both level makers call it
// last, because the name checks and long_help_exists must see the declared arguments and, for a
// child, the inherited globals too. The level owns what is generated here, while args and
// subcommands hold plain pointers to it.
void add_builtins(Level& level) {
  const detail::CommandData& cd = level.data();
  level.long_help_exists =
      cd.long_about.has_value() || cd.before_long_help.has_value() || cd.after_long_help.has_value() ||
      std::any_of(level.args.begin(), level.args.end(), [](const Arg* a) { return should_long(a->data()); });

  auto long_taken = [&](std::string_view name) {
    return std::any_of(level.args.begin(), level.args.end(), [&](const Arg* a) { return a->data().long_name == name; });
  };
  auto short_taken = [&](char c) {
    return std::any_of(level.args.begin(), level.args.end(), [&](const Arg* a) { return a->data().short_name == c; });
  };

  // A declared long name "help" suppresses the generated flag altogether, whereas a declared short
  // 'h' merely costs it the short form. The version flag below treats "version" and 'V' the same
  // way.
  if (!cd.disable_help_flag && !long_taken("help")) {
    Arg help("help");
    help.long_name("help").action(ArgAction::help);
    if (!short_taken('h')) help.short_name('h');
    if (level.long_help_exists) {
      help.help("Print help (see more with '--help')").long_help("Print help (see a summary with '-h')");
    } else {
      help.help("Print help");
    }
    level.help_arg = std::make_unique<Arg>(std::move(help));
  }
  if ((cd.version || cd.long_version) && !cd.disable_version_flag && !long_taken("version")) {
    Arg version("version");
    version.long_name("version").action(ArgAction::version).help("Print version");
    if (!short_taken('V')) version.short_name('V');
    level.version_arg = std::make_unique<Arg>(std::move(version));
  }
  // Appended after both flags are built, so the checks above looked at declared and inherited
  // arguments alone, and the generated flags follow those in list order.
  if (level.help_arg) level.args.push_back(level.help_arg.get());
  if (level.version_arg) level.args.push_back(level.version_arg.get());

  // These point into the command's own vector, so the command tree must outlive the level and stay
  // unmodified while it is in use.
  for (const auto& sc : cd.subcommands) level.subcommands.push_back(&sc);
  const bool help_declared = std::any_of(cd.subcommands.begin(), cd.subcommands.end(),
                                         [](const Command& c) { return c.get_name() == "help"; });
  if (!cd.subcommands.empty() && !cd.disable_help_subcommand && !help_declared) {
    auto help = std::make_unique<Command>("help");
    help->about(kHelpAbout).disable_help_subcommand();
    // Takes any number of words, as "help a b" names a nested subcommand. The parser does not
    // match these words against this argument; it hands them to LevelParser::help_subcommand,
    // which walks the tree itself.
    help->arg(Arg("subcommand")
                  .value_name("COMMAND")
                  .action(ArgAction::append)
                  .num_args(0, ValueRange::unbounded)
                  .help("Print help for the subcommand(s)"));
    level.help_cmd = std::move(help);
    level.subcommands.push_back(level.help_cmd.get());
  }
}

}  // namespace

const Arg* Level::find_id(std::string_view id) const {
  for (const Arg* a : args)
    if (a->id() == id) return a;
  return nullptr;
}

// Real names are searched across the whole level before any alias, so an alias on an early
// argument cannot shadow the long name of a later one. The empty check keeps a word such as
// "--=x", whose name part is empty, from matching an argument that has no long name.
const Arg* Level::find_long(std::string_view name) const {
  for (const Arg* a : args) {
    const auto& d = a->data();
    if (!d.long_name.empty() && d.long_name == name) return a;
  }
  for (const Arg* a : args)
    for (const auto& al : a->data().extra().aliases)
      if (al.name == name) return a;
  return nullptr;
}

// Same two passes as find_long: a short name anywhere in the level beats a short alias.
const Arg* Level::find_short(char c) const {
  for (const Arg* a : args)
    if (a->data().short_name == c) return a;
  for (const Arg* a : args)
    for (const auto& al : a->data().extra().short_aliases)
      if (al.c == c) return a;
  return nullptr;
}

const ArgGroup* Level::find_group(std::string_view id) const {
  for (const auto& g : data().groups)
    if (g.id() == id) return &g;
  return nullptr;
}

const Command* Level::find_subcommand(std::string_view name) const {
  for (const Command* sc : subcommands) {
    if (sc->get_name() == name) return sc;
    for (const auto& al : sc->data().aliases)
      if (al.name == name) return sc;
  }
  return nullptr;
}

bool Level::has_positionals() const {
  return std::any_of(args.begin(), args.end(), [](const Arg* a) { return a->is_positional(); });
}

// The help command does not count, so a level whose other subcommands are hidden reports none.
bool Level::has_visible_subcommands() const {
  return std::any_of(subcommands.begin(), subcommands.end(),
                     [](const Command* sc) { return sc->get_name() != "help" && !sc->is_hidden(); });
}

// Orders by index rather than by declaration; the stable sort keeps list order between equal
// indexes. The parser's pos_index_ counts into this result from 1.
std::vector<const Arg*> Level::positionals() const {
  std::vector<const Arg*> out;
  for (const Arg* a : args)
    if (a->is_positional()) out.push_back(a);
  std::stable_sort(out.begin(), out.end(),
                   [](const Arg* x, const Arg* y) { return x->data().index < y->data().index; });
  return out;
}

// An unknown group gives an empty list, and member ids that match no argument of this level are
// skipped, so the result can be shorter than the group's own list.
std::vector<const Arg*> Level::groups_members(std::string_view group_id) const {
  std::vector<const Arg*> out;
  const ArgGroup* g = find_group(group_id);
  if (g == nullptr) return out;
  for (const auto& id : g->get_args())
    if (const Arg* a = find_id(id)) out.push_back(a);
  return out;
}

std::vector<std::string> Level::groups_of(std::string_view arg_id) const {
  std::vector<std::string> out;
  for (const auto& g : data().groups)
    if (std::find(g.get_args().begin(), g.get_args().end(), arg_id) != g.get_args().end()) out.push_back(g.id());
  return out;
}

std::vector<std::string> Level::all_subcommand_names() const {
  std::vector<std::string> out;
  for (const Command* sc : subcommands) {
    out.push_back(sc->get_name());
    for (const auto& al : sc->data().aliases) out.push_back(al.name);
  }
  return out;
}

// The level keeps pointers to root and env, so both must outlive it. The displayed name comes from
// bin_name if set, then from the file part of argv0, then from the command's name; path starts
// with the command's own name in each case.
std::unique_ptr<Level> make_root_level(const Command& root, std::string_view argv0, const EnvLookup& env) {
  auto level = std::make_unique<Level>();
  level->cmd = &root;
  level->env = &env;
  if (root.data().bin_name) {
    level->bin_name = *root.data().bin_name;
  } else {
    std::string name = file_name(argv0);
    level->bin_name = name.empty() ? root.get_name() : name;
  }
  level->path = {root.get_name()};
  for (const auto& a : root.data().args) level->args.push_back(&a);
  add_builtins(*level);
  return level;
}

// Builds on the parent's finished level and keeps a pointer to it, so the parent must outlive the
// child. Without its own bin_name the child extends the parent's: "tool" and "add" give "tool
// add".
std::unique_ptr<Level> make_child_level(const Level& parent, const Command& sub) {
  auto level = std::make_unique<Level>();
  level->cmd = &sub;
  level->parent = &parent;
  level->env = parent.env;
  level->bin_name = sub.data().bin_name ? *sub.data().bin_name : parent.bin_name + " " + sub.get_name();
  level->path = parent.path;
  level->path.push_back(sub.get_name());
  for (const auto& a : sub.data().args) level->args.push_back(&a);
  for (const Arg* a : parent.args) {
    // Inherited globals sit in the parent's args as well, so one declared at the root reaches each
    // deeper level step by step. Generated flags are left out because add_builtins creates a fresh
    // set for the child.
    if (!a->is_global() || detail::is_builtin(a->data())) continue;
    // An argument declared on the subcommand wins over a global with the same id.
    if (level->find_id(a->id()) != nullptr) continue;
    level->args.push_back(a);
  }
  add_builtins(*level);
  return level;
}

// Fills chain with one level per step, root first, and returns the deepest. An unknown name
// returns null but leaves the levels reached so far in chain, which the render functions rely on.
// Holding levels by unique_ptr keeps their addresses fixed as the vector grows, as each child
// points at its parent.
const Level* walk_levels(std::vector<std::unique_ptr<Level>>& chain, const Command& root,
                         std::span<const std::string> path, std::string_view bin_name, const EnvLookup& env) {
  chain.clear();
  chain.push_back(make_root_level(root, bin_name, env));
  for (const auto& name : path) {
    const Command* sc = chain.back()->find_subcommand(name);
    if (sc == nullptr) return nullptr;
    chain.push_back(make_child_level(*chain.back(), *sc));
  }
  return chain.back().get();
}

}  // namespace vorn::platform::args
