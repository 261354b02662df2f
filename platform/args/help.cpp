// Help pages, usage lines and the version line, laid out the way clap 4
// writes them (without terminal wrapping).

#include <algorithm>
#include <map>
#include <tuple>

#include "platform/args/internal.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::args {

namespace {

using detail::ArgData;

// kTabWidth must stay equal to the length of kTab: entries are written with the string while
// columns are computed from the number. Together with kNextLineIndent it puts next-line
// descriptions at column 2 + 8 = 10.
constexpr std::string_view kTab = "  ";
constexpr std::size_t kTabWidth = 2;
constexpr std::string_view kNextLineIndent = "        ";
// The width the layout decisions assume; text itself is never wrapped.
constexpr std::size_t kTermWidth = 100;
// render_help_page picks this template when at least one argument or subcommand is visible. The
// other one also drops the blank line before the entries, so that a page without entries has no
// gap after the usage.
constexpr const char* kDefaultTemplate =
    "{before-help}{about-with-newline}\n{usage-heading} {usage}\n\n{all-args}{after-help}";
constexpr const char* kNoArgsTemplate = "{before-help}{about-with-newline}\n{usage-heading} {usage}{after-help}";

// Counts characters rather than bytes, so a name with multi-byte characters does not push its
// description out of the column.
std::size_t width(std::string_view s) { return text::count_chars(s); }

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// Turns each "{n}" into a line break: "a{n}b" appends "a", a newline, then continues at offset 4
// with "b". The last round, where nothing is found, appends the rest, which is empty when the text
// ends in "{n}".
std::string replace_newline_var(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t at = 0;;) {
    const std::size_t var = s.find("{n}", at);
    out.append(s.substr(at, var == std::string_view::npos ? var : var - at));
    if (var == std::string_view::npos) return out;
    out += '\n';
    at = var + 3;
  }
}

// Indents every line after the first; empty lines stay empty.
std::string indent_lines(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    // Blanks are added only when a non-empty line follows, so "a\n\nb" with n = 2 becomes "a\n\n
    // b" and a final newline gets no trailing blanks.
    if (s[i] == '\n' && i + 1 < s.size() && s[i + 1] != '\n') out += spaces(n);
  }
  return out;
}

template <typename T, typename F>
std::string join(const std::vector<T>& items, std::string_view sep, F&& fn) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += fn(items[i]);
  }
  return out;
}

// `hidden` wins over everything; otherwise only the hide flag of the page being written counts, so
// an argument can appear in the long help and be missing from the short one.
bool should_show_arg(bool use_long, const ArgData& a) {
  if (a.hidden) return false;
  return (!a.hide_long_help && use_long) || (!a.hide_short_help && !use_long);
}

// Possible values as the help and the error messages list them.
std::vector<PossibleValue> possible_values_cli(const ArgData& a) {
  if (!detail::takes_value(a)) return {};
  // Explicitly listed values take precedence over the true/false pair that a boolean parser
  // implies.
  if (!a.extra().possible.empty()) return a.extra().possible;
  if (a.extra().parser.kind == ValueParser::Kind::boolean) return {PossibleValue("true"), PossibleValue("false")};
  return {};
}

// Writes the value placeholders. A single name is repeated up to the minimum count: FILE with
// exactly 2 values gives "<FILE> <FILE>", and with 1 or more gives "<FILE>...". Several names are
// used as they stand.
std::string render_arg_val(const ArgData& a, bool required) {
  const ValueRange n = detail::num_args_of(a);
  std::vector<std::string> names = detail::value_names_of(a);
  if (names.size() == 1) {
    // A minimum of zero still needs one placeholder to show, hence the lower bound of 1.
    const std::size_t times = std::max<std::size_t>(n.min, 1);
    names = std::vector<std::string>(times, names.front());
  }
  const bool positional = detail::is_positional(a);
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ' ';
    // Square brackets here are for positionals only. An option with an optional value gets its
    // brackets from arg_suffix, around the separator as well.
    if (positional && (n.min == 0 || !required)) {
      out += "[" + names[i] + "]";
    } else {
      out += "<" + names[i] + ">";
    }
  }
  // The dots mean that more values are accepted than there are placeholders, or that a positional
  // may be repeated.
  const bool extra = names.size() < n.max || (positional && detail::action_of(a) == ArgAction::append);
  if (extra) out += "...";
  return out;
}

// What follows the flag name. For a value WHEN the four forms are " <WHEN>", "=<WHEN>", "
// [<WHEN>]" and "[=<WHEN>]", chosen by require_equals and by whether the minimum count is zero.
// Without `required` the argument's own setting decides.
std::string arg_suffix(const ArgData& a, std::optional<bool> required) {
  std::string out;
  bool close = false;
  const bool takes = detail::takes_value(a);
  const bool positional = detail::is_positional(a);
  if (takes && !positional) {
    const bool optional_val = detail::num_args_of(a).min == 0;
    if (a.require_equals) {
      out += optional_val ? "[=" : "=";
    } else {
      out += optional_val ? " [" : " ";
    }
    close = optional_val;
  }
  if (takes || positional) {
    out += render_arg_val(a, required.value_or(a.required));
  } else if (detail::action_of(a) == ArgAction::count) {
    // A counting flag takes no value, so the dots only say that it can be repeated.
    out += "...";
  }
  if (close) out += "]";
  return out;
}

// True when the long help should list the possible values one per line, which pays off only if a
// visible value has its own help. spec_vals and HelpWriter::help both ask this, so the values
// appear in one of the two places and not in both.
bool use_long_pv(bool use_long, const ArgData& a) {
  if (!use_long) return false;
  for (const auto& pv : possible_values_cli(a))
    if (!pv.hidden && !pv.help.empty()) return true;
  return false;
}

// Builds the bracketed notes after a description, in the order env, default, aliases, short
// aliases, possible values. The long help puts each on its own line, the short help separates them
// with blanks.
std::string spec_vals(const Level& level, const ArgData& a, bool use_long) {
  std::vector<std::string> parts;
  if (a.env && !a.hide_env) {
    std::string s = "[env: " + *a.env;
    // A secret argument still names its variable, but its current value must not reach the help
    // page.
    if (!a.hide_env_values && !a.secret) {
      std::optional<std::string> value;
      // The lookup may be a null pointer or an empty callable, and both are tested before the
      // call. No lookup and an unset variable are treated alike, as an empty value.
      if (level.env != nullptr && *level.env) value = (*level.env)(*a.env);
      s += "=" + shown_env_value(value.value_or(""));
    }
    parts.push_back(s + "]");
  }
  if (!a.hide_default && !a.defaults.empty() && detail::takes_value(a)) {
    parts.push_back("[default: " + join(a.defaults, " ", escape_if_spaced) + "]");
  }
  std::vector<std::string> aliases;
  for (const auto& al : a.extra().aliases)
    if (al.visible) aliases.push_back(al.name);
  if (!aliases.empty())
    parts.push_back("[aliases: " + join(aliases, ", ", [](const std::string& s) { return s; }) + "]");
  std::vector<std::string> short_aliases;
  for (const auto& al : a.extra().short_aliases)
    if (al.visible) short_aliases.push_back(std::string(1, al.c));
  if (!short_aliases.empty())
    parts.push_back("[short aliases: " + join(short_aliases, ", ", [](const std::string& s) { return s; }) + "]");
  if (!a.hide_possible && !use_long_pv(use_long, a)) {
    std::vector<std::string> names;
    for (const auto& pv : possible_values_cli(a))
      if (!pv.hidden) names.push_back(escape_if_spaced(pv.name));
    if (!names.empty())
      parts.push_back("[possible values: " + join(names, ", ", [](const std::string& s) { return s; }) + "]");
  }
  return join(parts, use_long ? "\n" : " ", [](const std::string& s) { return s; });
}

// Expands a template into one page. Each tag appends to the shared out_, so output order is
// template order. The writer keeps a reference to the level, which must outlive it, and serves a
// single page because write() moves out_ away.
class HelpWriter {
 public:
  HelpWriter(const Level& level, bool use_long) : level_(level), use_long_(use_long) {}

  std::string write(std::string_view tmpl) {
    std::size_t i = 0;
    while (i < tmpl.size()) {
      const auto open = tmpl.find('{', i);
      // Without another "{", or without a "}" to close it, the rest of the template is copied
      // literally and the scan ends.
      if (open == std::string_view::npos) {
        out_ += tmpl.substr(i);
        break;
      }
      const auto close = tmpl.find('}', open + 1);
      if (close == std::string_view::npos) {
        out_ += tmpl.substr(i);
        break;
      }
      // The literal text before the tag has to go out first, since tag() writes straight to the
      // same buffer.
      out_ += tmpl.substr(i, open - i);
      tag(tmpl.substr(open + 1, close - open - 1));
      i = close + 1;
    }
    return std::move(out_);
  }

 private:
  const detail::CommandData& cmd() const { return level_.data(); }

  void tag(std::string_view t) {
    if (t == "name") {
      out_ += display_name();
    } else if (t == "bin") {
      const auto& bn = cmd().bin_name ? *cmd().bin_name : level_.bin_name;
      // A name with blanks, such as "app run", is printed as "app-run"; without blanks the
      // command's own name is used instead.
      if (bn.find(' ') != std::string::npos) {
        std::string s = bn;
        std::replace(s.begin(), s.end(), ' ', '-');
        out_ += s;
      } else {
        out_ += replace_newline_var(cmd().name);
      }
    } else if (t == "version") {
      if (cmd().version) out_ += *cmd().version;
    } else if (t == "author" || t == "author-with-newline" || t == "author-section") {
      // No authors are recorded.
    } else if (t == "about") {
      about(false, false);
    } else if (t == "about-with-newline") {
      about(false, true);
    } else if (t == "about-section") {
      about(true, true);
    } else if (t == "usage-heading") {
      out_ += "Usage:";
    } else if (t == "usage") {
      // An empty list of used arguments selects the full usage line, with [OPTIONS] and the
      // subcommand placeholder.
      out_ += usage_no_title(level_, {});
    } else if (t == "all-args") {
      all_args();
    } else if (t == "options") {
      // No filter is needed before the call, as write_args drops hidden arguments itself. all_args
      // filters earlier only to learn whether a heading is due.
      write_args(non_positionals());
    } else if (t == "positionals") {
      write_args(level_.positionals());
    } else if (t == "subcommands") {
      write_subcommands();
    } else if (t == "tab") {
      out_ += kTab;
    } else if (t == "after-help") {
      after_help();
    } else if (t == "before-help") {
      before_help();
    } else {
      // An unknown tag is put back with its braces, so ordinary braces in a custom template
      // survive.
      out_ += "{";
      out_ += t;
      out_ += "}";
    }
  }

  std::string display_name() const {
    std::string s;
    for (std::size_t i = 0; i < level_.path.size(); ++i) {
      if (i != 0) s += '-';
      s += level_.path[i];
    }
    return s;
  }

  // The long text is used only on the long page and falls back to the short one; the short page
  // does not fall back to the long text. If there is no text the newlines are left out too, which
  // is why render_help_page has to deal with a blank first line.
  void about(bool before_nl, bool after_nl) {
    const auto& text = use_long_ && cmd().long_about ? cmd().long_about : cmd().about;
    if (!text) return;
    if (before_nl) out_ += "\n";
    out_ += replace_newline_var(*text);
    if (after_nl) out_ += "\n";
  }

  void before_help() {
    const auto& text = use_long_ && cmd().before_long_help ? cmd().before_long_help : cmd().before_help;
    if (!text) return;
    out_ += replace_newline_var(*text);
    // The separating blank line belongs to the optional text, here after it and in after_help
    // before it, so a missing text leaves no gap.
    out_ += "\n\n";
  }

  void after_help() {
    const auto& text = use_long_ && cmd().after_long_help ? cmd().after_long_help : cmd().after_help;
    if (!text) return;
    out_ += "\n\n";
    out_ += replace_newline_var(*text);
  }

  std::vector<const Arg*> non_positionals() const {
    std::vector<const Arg*> out;
    for (const Arg* a : level_.args)
      if (!a->is_positional()) out.push_back(a);
    return out;
  }

  std::vector<const Arg*> shown(const std::vector<const Arg*>& args) const {
    std::vector<const Arg*> out;
    for (const Arg* a : args)
      if (should_show_arg(use_long_, a->data())) out.push_back(a);
    return out;
  }

  void all_args() {
    const auto pos = shown(level_.positionals());
    const auto non_pos = shown(non_positionals());
    // Tracks whether a section has been written. Sections end without a newline, so the "\n\n"
    // before a later one gives exactly one empty line, and the first section gets none.
    bool first = true;
    if (level_.has_visible_subcommands()) {
      out_ += cmd().subcommand_heading + ":\n";
      write_subcommands();
      first = false;
    }
    if (!pos.empty()) {
      if (!first) out_ += "\n\n";
      out_ += "Arguments:\n";
      write_args(pos);
      first = false;
    }
    if (!non_pos.empty()) {
      if (!first) out_ += "\n\n";
      out_ += "Options:\n";
      write_args(non_pos);
    }
  }

  // Decides whether one description is too long to sit beside its argument. For an option with
  // longest = 40, taken is 40 + 4 + 4 = 48, which is over 40% of 100, so more than 52 characters
  // of text and notes move to the next line. With longest = 30 it is 38%, and the text stays.
  bool arg_next_line_help(const ArgData& a, std::string_view spec, std::size_t longest) const {
    if (use_long_) return true;
    const std::size_t h_w = width(a.help.empty() ? a.extra().long_help : a.help) + width(spec);
    // Options take 4 more columns than positionals for the "-x, " prefix, which arg_display does
    // not count.
    const std::size_t taken = detail::is_positional(a) ? longest + kTabWidth * 2 : longest + kTabWidth * 2 + 4;
    // The first test must come before the subtraction: the values are unsigned, and a `taken`
    // above 100 would wrap around to a huge number.
    return kTermWidth >= taken && static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
           h_w > kTermWidth - taken;
  }

  // Works in passes: measure the widest visible entry, sort, decide the layout for the whole
  // section, then write. The width and the layout must be known before the first entry goes out.
  void write_args(const std::vector<const Arg*>& args) {
    std::size_t longest = 2;
    std::vector<const Arg*> ordered;
    for (const Arg* a : args) {
      const auto& d = a->data();
      if (!should_show_arg(use_long_, d)) continue;
      // A valueless flag with only a short name is not measured; the starting width of 2 already
      // covers "-x".
      if (detail::takes_value(d) || !d.long_name.empty() || d.short_name == 0)
        longest = std::max(longest, width(arg_display(d)));
      ordered.push_back(a);
    }
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Arg* x, const Arg* y) { return sort_key(x->data()) < sort_key(y->data()); });
    bool next_line = false;
    // One entry that needs the next line moves them all, so a section never mixes the two layouts.
    for (const Arg* a : ordered)
      if (arg_next_line_help(a->data(), spec_vals(level_, a->data(), use_long_), longest)) next_line = true;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
      if (i != 0) {
        out_ += "\n";
        // The long help always uses the next-line layout, and there an empty line separates the
        // entries.
        if (next_line && use_long_) out_ += "\n";
      }
      write_arg(ordered[i]->data(), next_line, longest);
    }
  }

  // Positionals sort by index, options by display order and then by key. "-v" gives "v0" and "-V"
  // gives "v1", so the lower-case flag comes first, and both precede a long-only "--verbose"
  // because digits sort before letters.
  static std::pair<std::size_t, std::string> sort_key(const ArgData& a) {
    if (detail::is_positional(a)) return {a.index, {}};
    std::string key;
    if (a.short_name != 0) {
      const char c = a.short_name;
      key += text::ascii::to_lower(c);
      key += text::ascii::is_lower(c) ? '0' : '1';
    } else if (!a.long_name.empty()) {
      key = a.long_name;
    } else {
      // In ASCII "{" follows the letters, so arguments with neither name sort after named ones of
      // the same display order.
      key = "{" + a.id;
    }
    return {static_cast<std::size_t>(detail::display_order_of(a.display_order)), key};
  }

  void write_arg(const ArgData& a, bool next_line, std::size_t longest) {
    const std::string spec = spec_vals(level_, a, use_long_);
    std::string line(kTab);
    if (a.short_name != 0) {
      line += "-";
      line += a.short_name;
    } else if (!a.long_name.empty()) {
      // Four blanks stand in for the "-x, " of other options, so that all long names start in the
      // same column.
      line += "    ";
    }
    if (!a.long_name.empty()) {
      if (a.short_name != 0) line += ", ";
      line += "--" + a.long_name;
    }
    line += arg_suffix(a, std::nullopt);
    out_ += line;
    // Either help text replaces the other when it is empty, so an argument with only one of them
    // is described on both pages.
    const std::string& about = use_long_ ? (a.extra().long_help.empty() ? a.help : a.extra().long_help)
                                         : (a.help.empty() ? a.extra().long_help : a.help);
    std::size_t pad = 0;
    if (!next_line) {
      const std::size_t self_len = width(arg_display(a));
      // arg_display leaves out the short prefix when there is a long name, so only short-only
      // options need the extra 4. With longest = 15, "--output <FILE>" gets 2 blanks and "-q" gets
      // 15 + 6 - 2 = 19; both descriptions then start at column 23, the indent that help()
      // computes.
      const std::size_t padding = detail::is_positional(a) || !a.long_name.empty() ? kTabWidth : kTabWidth + 4;
      // The comparison keeps the unsigned subtraction from wrapping around.
      pad = longest + padding > self_len ? longest + padding - self_len : 0;
    }
    help(&a, about, spec, next_line, longest, pad);
  }

  // Follows the same plan as write_args, but with the subcommand's name as the only thing to
  // measure and no room for a short flag. Entries are not set apart by empty lines, even in the
  // long help.
  void write_subcommands() {
    struct Entry {
      int order;
      std::string name;
      const Command* cmd;
    };
    std::vector<Entry> entries;
    std::size_t longest = 2;
    for (const Command* sc : level_.subcommands) {
      if (sc->is_hidden()) continue;
      entries.push_back({detail::display_order_of(sc->get_display_order()), sc->get_name(), sc});
      longest = std::max(longest, width(sc->get_name()));
    }
    // Display order comes first; the name breaks ties, so equal orders come out alphabetically.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
      return std::tie(x.order, x.name) < std::tie(y.order, y.name);
    });
    bool next_line = false;
    for (const auto& e : entries) {
      if (use_long_) {
        next_line = true;
        break;
      }
      const std::size_t h_w = width(e.cmd->get_about().value_or("")) + width(sc_spec_vals(*e.cmd));
      const std::size_t taken = longest + kTabWidth * 2;
      if (kTermWidth >= taken && static_cast<double>(taken) / static_cast<double>(kTermWidth) > 0.40 &&
          h_w > kTermWidth - taken)
        next_line = true;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i != 0) out_ += "\n";
      const Command& sc = *entries[i].cmd;
      out_ += kTab;
      out_ += sc.get_name();
      // Even on the long page the short description is preferred, since the subcommand has a help
      // page of its own for the rest.
      const std::string about = sc.get_about() ? *sc.get_about() : sc.get_long_about().value_or("");
      // `longest` covers every name collected above, so the subtraction cannot go below zero.
      const std::size_t pad = next_line ? 0 : longest + kTabWidth - width(sc.get_name());
      help(nullptr, about, sc_spec_vals(sc), next_line, longest, pad);
    }
  }

  static std::string sc_spec_vals(const Command& sc) {
    const auto aliases = sc.get_visible_aliases();
    if (aliases.empty()) return {};
    return "[aliases: " + join(aliases, ", ", [](const std::string& s) { return s; }) + "]";
  }

  // The description part of an entry: `pad` blanks (same line) or a line
  // break and the next-line indent, then the text and, for arguments in the
  // long help, the list of possible values.
  void help(const ArgData* arg, std::string_view about, std::string_view spec, bool next_line, std::size_t longest,
            std::size_t pad) {
    // The column at which the description starts, needed to align its later lines. It must agree
    // with what the callers have written: tab, prefix, name and pad on the same line, or the tab
    // and next-line indent after a break.
    const std::size_t indent = next_line                                         ? kTab.size() + kNextLineIndent.size()
                               : (arg == nullptr || detail::is_positional(*arg)) ? longest + kTabWidth * 2
                                                                                 : longest + kTabWidth * 2 + 4;
    std::string text = replace_newline_var(about);
    if (!spec.empty()) {
      // In the long help an argument's notes form their own paragraph; elsewhere they follow the
      // text after one blank.
      if (!text.empty()) text += (use_long_ && arg != nullptr) ? "\n\n" : " ";
      text += spec;
    }
    std::vector<PossibleValue> pvs;
    if (arg != nullptr && !arg->hide_possible && use_long_pv(use_long_, *arg)) {
      for (const auto& pv : possible_values_cli(*arg))
        if (!pv.hidden) pvs.push_back(pv);
    }
    // Returning before the pad or line break keeps an entry without a description free of trailing
    // blanks.
    if (text.empty() && pvs.empty()) return;
    if (next_line) {
      out_ += "\n";
      out_ += kTab;
      out_ += kNextLineIndent;
    } else {
      out_ += spaces(pad);
    }
    // The first line is already in position, so only the following lines are indented.
    out_ += indent_lines(text, indent);
    if (pvs.empty()) return;
    std::size_t longest_pv = 0;
    for (const auto& pv : pvs) longest_pv = std::max(longest_pv, width(pv.name));
    if (!text.empty()) out_ += "\n\n" + spaces(indent);
    out_ += "Possible values:";
    for (const auto& pv : pvs) {
      std::string descr = pv.name;
      // Blanks after the colon line up the help texts: beside "never", the name "auto" gets one
      // more, giving "auto:  ..." and "never: ...". Hidden values were dropped earlier and do not
      // widen the column.
      if (!pv.help.empty()) descr += ": " + spaces(longest_pv - width(pv.name)) + pv.help;
      // Continuation lines go 2 columns further in, past the "- " marker.
      out_ += "\n" + spaces(indent) + "- " + indent_lines(replace_newline_var(descr), indent + 2);
    }
  }

  const Level& level_;
  bool use_long_;
  std::string out_;
};

// Tells whether the usage line needs "[OPTIONS]". One visible, optional option is enough, unless
// it is a help or version flag or the usage already shows it through a required group.
bool needs_options_tag(const Level& level) {
  const auto required = required_graph(level);
  for (const Arg* a : level.args) {
    const auto& d = a->data();
    if (detail::is_positional(d)) continue;
    if (d.long_name == "help" || d.long_name == "version" || detail::is_builtin(d)) continue;
    if (d.hidden || d.required) continue;
    bool in_required_group = false;
    for (const auto& g : level.groups_of(d.id))
      if (const ArgGroup* grp = level.find_group(g); grp != nullptr && grp->is_required()) in_required_group = true;
    if (in_required_group) continue;
    return true;
  }
  return false;
}

// Required arguments and groups plus `incls`, in usage form: options, then
// groups, then positionals by index (all positionals, optional ones in
// brackets).
std::vector<std::string> get_args(const Level& level, std::span<const std::string> incls, bool force_optional,
                                  const std::vector<std::string>& required) {
  std::vector<std::string> unrolled = with_requirements(level, required);
  std::vector<std::string> all = unrolled;
  all.insert(all.end(), incls.begin(), incls.end());

  // Group members are collected before any argument is looked at, so that an argument shown inside
  // "<a|b>" is not listed a second time by itself.
  std::vector<std::string> groups, members;
  for (const auto& id : all) {
    if (level.find_group(id) == nullptr) continue;
    insert_unique(groups, format_group(level, id));
    for (const Arg* m : level.groups_members(id)) insert_unique(members, m->id());
  }
  std::vector<std::string> opts;
  // Keyed by index, so positionals come out in command-line order however they were found.
  std::map<std::size_t, std::string> positionals;
  for (const auto& id : all) {
    const Arg* a = level.find_id(id);
    if (a == nullptr || contains(members, id)) continue;
    std::string s = arg_stylized(a->data(), !force_optional);
    if (a->is_positional()) {
      positionals[a->data().index] = std::move(s);
    } else {
      insert_unique(opts, std::move(s));
    }
  }
  // Fills in the positionals not yet named, in brackets. Hidden ones are skipped here, but a
  // hidden positional that is required has already been added above.
  for (const Arg* p : level.positionals()) {
    const auto& d = p->data();
    if (d.hidden || contains(members, d.id)) continue;
    if (positionals.count(d.index) != 0) continue;
    positionals[d.index] = arg_stylized(d, false);
  }
  std::vector<std::string> out = opts;
  out.insert(out.end(), groups.begin(), groups.end());
  for (auto& [index, s] : positionals) out.push_back(s);
  return out;
}

// The usage line for help pages, for example "app [OPTIONS] <FILE> [COMMAND]". The subcommand
// placeholder has angle brackets when a subcommand is required.
std::string help_usage(const Level& level, const std::vector<std::string>& required) {
  std::string s = level.bin_name;
  if (needs_options_tag(level)) s += " [OPTIONS]";
  for (const auto& x : get_args(level, {}, false, required)) s += " " + x;
  if (level.has_visible_subcommands()) {
    const auto& name = level.data().subcommand_value_name;
    s += level.data().subcommand_required ? " <" + name + ">" : " [" + name + "]";
  }
  return std::string(text::trim_end(s));
}

// The usage line that names the arguments actually used instead of "[OPTIONS]". An optional
// subcommand is not mentioned.
std::string smart_usage(const Level& level, std::span<const std::string> used,
                        const std::vector<std::string>& required) {
  std::string s = level.bin_name;
  for (const auto& x : get_args(level, used, false, required)) s += " " + x;
  if (level.data().subcommand_required) s += " <" + level.data().subcommand_value_name + ">";
  return s;
}

}  // namespace

// The requirements an argument pulls in, transitively.
std::vector<std::string> unroll_requires(const Level& level, const std::string& id) {
  std::vector<std::string> processed, out, todo{id};
  while (!todo.empty()) {
    std::string a = todo.back();
    todo.pop_back();
    if (contains(processed, a)) continue;
    processed.push_back(a);
    const Arg* arg = level.find_id(a);
    if (arg == nullptr) continue;
    for (const auto& r : arg->data().extra().requires_ids) {
      // Only requirements with requirements of their own need a visit; the others, group ids
      // included, just go into the result.
      if (const Arg* req = level.find_id(r); req != nullptr && !req->data().extra().requires_ids.empty())
        todo.push_back(r);
      out.push_back(r);
    }
  }
  return out;
}

// Each required argument preceded by what it pulls in.
std::vector<std::string> with_requirements(const Level& level, std::span<const std::string> required) {
  std::vector<std::string> out;
  for (const auto& r : required) {
    // The requirements go in ahead of the argument itself: if a requires b, the list a becomes b,
    // a.
    for (auto& x : unroll_requires(level, r)) out.push_back(std::move(x));
    out.push_back(r);
  }
  return out;
}

std::string escape_if_spaced(std::string_view s) {
  bool spaced = false;
  for (std::size_t i = 0; i < s.size();) {
    // Decodes whole characters because white space outside ASCII takes several bytes. The loop
    // relies on each decoded length being at least 1.
    const auto d = text::decode_utf8(s.substr(i));
    if (text::is_white_space(d.value)) spaced = true;
    i += d.length;
  }
  return spaced ? text::quoted(s) : std::string(s);
}

// The long name is preferred over the short one, and a positional has neither, so results look
// like "--output <FILE>", "-o <FILE>" or "[FILE]". HelpWriter takes its column widths from this
// same text.
std::string arg_stylized(const detail::ArgData& a, std::optional<bool> required) {
  std::string s;
  if (!a.long_name.empty()) {
    s = "--" + a.long_name;
  } else if (a.short_name != 0) {
    s = std::string("-") + a.short_name;
  }
  return s + arg_suffix(a, required);
}

std::string arg_display(const detail::ArgData& a) { return arg_stylized(a, std::nullopt); }

// Joins the members with bars, as in "<--json|FILE>". A positional with one value name goes in
// bare because the group supplies the brackets; several names keep their own.
std::string format_group(const Level& level, std::string_view group_id) {
  std::string s = "<";
  bool first = true;
  for (const Arg* a : level.groups_members(group_id)) {
    if (!first) s += "|";
    first = false;
    const auto& d = a->data();
    if (detail::is_positional(d)) {
      const auto names = detail::value_names_of(d);
      if (names.size() == 1) {
        s += names.front();
      } else {
        s += join(names, " ", [](const std::string& n) { return "<" + n + ">"; });
      }
    } else {
      s += arg_display(d);
    }
  }
  return s + ">";
}

// Collects required arguments, then required groups with what those groups require. What an
// argument requires is not followed here; with_requirements adds that later.
std::vector<std::string> required_graph(const Level& level) {
  std::vector<std::string> out;
  for (const Arg* a : level.args)
    if (a->data().required) insert_unique(out, a->id());
  for (const auto& g : level.data().groups) {
    if (!g.is_required()) continue;
    insert_unique(out, g.id());
    for (const auto& r : g.data().requires_ids) insert_unique(out, r);
  }
  return out;
}

// Similar to get_args, but lists only what is still missing: ids in `present` are left out, and
// optional positionals are not filled in.
std::vector<std::string> required_usage_from(const Level& level, std::span<const std::string> required,
                                             std::span<const std::string> incls,
                                             const std::vector<std::string>& present) {
  std::vector<std::string> unrolled = with_requirements(level, required);
  std::vector<std::string> all = unrolled;
  all.insert(all.end(), incls.begin(), incls.end());

  std::vector<std::string> groups, members;
  for (const auto& id : all) {
    if (level.find_group(id) == nullptr) continue;
    const auto group_members = level.groups_members(id);
    const bool any_present = std::any_of(group_members.begin(), group_members.end(),
                                         [&](const Arg* m) { return contains(present, m->id()); });
    // One present member satisfies the group. Its members are then not recorded either, so one
    // that is required in its own right can still be listed below.
    if (any_present) continue;
    insert_unique(groups, format_group(level, id));
    for (const Arg* m : group_members) insert_unique(members, m->id());
  }
  std::vector<std::string> opts;
  std::map<std::size_t, std::string> positionals;
  for (const auto& id : all) {
    const Arg* a = level.find_id(id);
    if (a == nullptr || contains(members, id) || contains(present, id)) continue;
    std::string s = arg_stylized(a->data(), true);
    if (a->is_positional()) {
      positionals[a->data().index] = std::move(s);
    } else {
      insert_unique(opts, std::move(s));
    }
  }
  std::vector<std::string> out = opts;
  out.insert(out.end(), groups.begin(), groups.end());
  for (auto& [index, s] : positionals) out.push_back(s);
  return out;
}

std::string usage_no_title(const Level& level, std::span<const std::string> used,
                           std::span<const std::string> extra_required) {
  // A custom usage text replaces the whole line, whatever was used or required.
  if (level.data().override_usage) return *level.data().override_usage;
  std::vector<std::string> required = required_graph(level);
  for (const auto& r : extra_required) insert_unique(required, r);
  // Without used arguments the general form is printed; otherwise the line is narrowed to what the
  // user typed plus what is required.
  if (used.empty()) return help_usage(level, required);
  return smart_usage(level, used, required);
}

std::string usage_with_title(const Level& level, std::span<const std::string> used,
                             std::span<const std::string> extra_required) {
  return "Usage: " + usage_no_title(level, used, extra_required);
}

std::string render_help_page(const Level& level, bool use_long) {
  // The long page is written only if the level has long help; otherwise a request for it gives the
  // short layout.
  use_long = use_long && level.long_help_exists;
  const auto& d = level.data();
  std::string tmpl;
  if (d.help_template) {
    tmpl = *d.help_template;
  } else {
    bool any = level.has_visible_subcommands();
    // Visibility is judged for the page being written, so the same command can get a different
    // default template for its short and long help.
    for (const Arg* a : level.args)
      if (should_show_arg(use_long, a->data())) any = true;
    tmpl = any ? kDefaultTemplate : kNoArgsTemplate;
  }
  std::string out = HelpWriter(level, use_long).write(tmpl);
  // A missing about text leaves the first line blank.
  if (const auto nl = out.find('\n'); nl != std::string::npos && text::trim(out.substr(0, nl)).empty())
    out.erase(0, nl + 1);
  // Drops whatever blanks and newlines the template left at the end, so that the page ends in
  // exactly one newline.
  out.resize(text::trim_end(out).size());
  out += "\n";
  return out;
}

std::string render_version(const Level& level, bool use_long) {
  const auto& d = level.data();
  std::string ver;
  // Each form falls back to the other, so a command with a single version text prints it for both.
  // The path ["app", "run"] with version "1.2" gives "app-run 1.2".
  if (use_long) {
    ver = d.long_version ? *d.long_version : d.version.value_or("");
  } else {
    ver = d.version ? *d.version : d.long_version.value_or("");
  }
  std::string name;
  for (std::size_t i = 0; i < level.path.size(); ++i) {
    if (i != 0) name += '-';
    name += level.path[i];
  }
  return name + " " + ver + "\n";
}

}  // namespace vorn::platform::args
