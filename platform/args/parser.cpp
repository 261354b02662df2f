// Matching an argument list against a command tree.
//
// Each command level reads its words left to right; a subcommand word hands
// the rest to the subcommand's level, which finishes (environment, defaults,
// checks) before its parent does. Global arguments are merged across the
// levels at the end: the strongest source wins, the deepest level on ties.

#include <algorithm>

#include "platform/args/internal.hpp"
#include "platform/result/result.hpp"
#include "platform/secret/secret.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::args {

// Gives the parser direct access to the fields of Matches; run, set_down and propagate_globals
// build and rewrite results through it.
struct MatchesAccess {
  static std::string& name(Matches& m) { return m.name_; }
  static std::vector<MatchedArg>& args(Matches& m) { return m.args_; }
  static std::unique_ptr<Matches>& sub(Matches& m) { return m.sub_; }
};

namespace {

using detail::ArgData;
using Result = vorn::Result<void, ParseError>;

// A lone "-" is an ordinary word by this test, while "--" counts as a flag, which stops an option
// waiting for values from swallowing it unless that option allows hyphens.
bool looks_like_flag(std::string_view w) { return w.size() > 1 && w[0] == '-'; }
bool looks_like_number(std::string_view w) { return parse_f64(w).has_value(); }

std::string lossy(std::string_view s) { return text::to_valid_utf8(s); }

// One value as a list, moved in: no second copy of it is made.
std::vector<std::string> one(std::string value) {
  std::vector<std::string> out;
  out.push_back(std::move(value));
  return out;
}

// Wipes the texts on the way out of a scope when they belong to a secret
// argument (or always, when `secret` is not given).
template <class T>
struct WipeOnExit {
  T& texts;
  bool secret = true;
  ~WipeOnExit() {
    if (secret) secret::secure_wipe(texts);
  }
};

void wipe_text(std::optional<std::string>& text) {
  if (text) secret::secure_wipe(*text);
}

// Returns at least one piece and keeps empty ones: "a,,b" gives "a", "" and "b", and an empty
// string gives a single empty piece.
std::vector<std::string> split_at(const std::string& s, char delim) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto pos = s.find(delim, start);
    if (pos == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// Empty for an empty list, so callers can append the result to a message without checking first.
std::string possible_values_list(const std::vector<std::string>& names) {
  if (names.empty()) return {};
  std::string s = "\n  [possible values: ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) s += ", ";
    s += escape_if_spaced(names[i]);
  }
  return s + "]";
}

// Names for error messages. Hidden possible values are left out here although parse_value accepts
// them, and a boolean parser without a declared list offers "true" and "false".
std::vector<std::string> visible_value_names(const ArgData& d) {
  std::vector<std::string> out;
  if (!d.extra().possible.empty()) {
    for (const auto& pv : d.extra().possible)
      if (!pv.hidden) out.push_back(pv.name);
  } else if (d.extra().parser.kind == ValueParser::Kind::boolean) {
    out = {"true", "false"};
  }
  return out;
}

ParseError display_help(const Level& level, bool use_long) {
  return ParseError(ErrorKind::display_help, render_help_page(level, use_long), level.path);
}

// Parses the words of one level and is meant for a single run(), which moves the collected matches
// out. Words are first turned into MatchedArg entries; environment and defaults then fill the
// gaps, and validation sees the complete set. An option whose values are still arriving is parked
// in pending_ and completed by resolve_pending. The level and the words are borrowed and must
// outlive the parser.
class LevelParser {
 public:
  LevelParser(const Level& level, std::span<const std::string> words) : level_(level), words_(words) {}
  LevelParser(const LevelParser&) = delete;
  LevelParser& operator=(const LevelParser&) = delete;
  // What was not handed to the result may hold a secret's copies.
  ~LevelParser() {
    secret::secure_wipe(pending_vals_);
    wipe_secret_values(matched_);
  }

  // The order of the tests in the loop decides what a word means: value of a waiting option, word
  // after "--", the "--" itself, subcommand, flag, and finally positional. Moving one changes the
  // grammar; for instance, an option waiting for a value takes a word even when it is also a
  // subcommand's name.
  vorn::Result<Matches, ParseError> run() {
    std::size_t sub_at = 0;
    const Command* sub = nullptr;
    for (std::size_t i = 0; i < words_.size(); ++i) {
      const std::string& w = words_[i];
      if (pending_ != nullptr && (trailing_ || takes_as_value(*pending_, w))) {
        pending_vals_.push_back(w);
        // Completes the option as soon as it is full, so with a maximum of 2 the third plain word
        // is free to be a positional or a subcommand. Fewer values are settled by the next flag or
        // by the end of the words.
        if (pending_vals_.size() >= detail::num_args_of(pending_->data()).max) {
          if (auto r = resolve_pending(); !r) return std::unexpected(r.error());
        }
        continue;
      }
      if (trailing_) {
        if (auto r = positional(w); !r) return std::unexpected(r.error());
        continue;
      }
      if (w == "--") {
        trailing_ = true;
        continue;
      }
      // A positional that can still take words keeps them, so a subcommand name following an
      // unfinished or repeating positional is stored as one more value.
      if (pending_ == nullptr && !absorbing_positional()) {
        if (const Command* sc = level_.find_subcommand(w)) {
          sub = sc;
          // The subcommand's words start after its name: for "-v add x", "add" is at 1 and the
          // child level gets the words from 2 on.
          sub_at = i + 1;
          break;
        }
      }
      Result r;
      if (w.size() > 2 && w.compare(0, 2, "--") == 0) {
        r = long_arg(i, std::string_view(w).substr(2));
      } else if (looks_like_flag(w)) {
        const std::string_view body = std::string_view(w).substr(1);
        const std::string_view name = body.substr(0, body.find('='));
        // Accepts "-name" or "-name=value" as a long option if the command allows it and the name
        // is known. One-letter names and unknown ones go on to short_arg, so "-v" keeps its short
        // meaning.
        if (level_.data().single_dash_long && name.size() > 1 && level_.find_long(name) != nullptr) {
          r = long_arg(i, body);
        } else {
          r = short_arg(w);
        }
      } else {
        r = positional(w);
      }
      if (!r) return std::unexpected(r.error());
    }
    // An option still waiting when the words end is settled here. If it needs a value and received
    // none, this is where missing_value is reported.
    if (auto r = resolve_pending(); !r) return std::unexpected(r.error());

    std::unique_ptr<Matches> sub_matches;
    if (sub != nullptr) {
      const auto rest = words_.subspan(sub_at);
      // The generated help command is recognised by its address, so a subcommand the program
      // declares under the name "help" is parsed like any other. Its outcome travels as an error
      // whose kind is display_help or invalid_subcommand.
      if (sub == level_.help_cmd.get()) return std::unexpected(help_subcommand(rest));
      // The child runs to completion before this level reads its environment, so an error in the
      // subcommand's words is reported ahead of a missing requirement here.
      auto child = make_child_level(level_, *sub);
      auto m = LevelParser(*child, rest).run();
      if (!m) return std::unexpected(std::move(m.error()));
      sub_matches = std::make_unique<Matches>(std::move(*m));
    }

    // Environment goes before defaults because each step fills just the ids that have no match
    // yet; swapping them would let a default hide a variable. Validation comes last and so sees
    // values from all three sources.
    if (auto r = add_env(); !r) return std::unexpected(r.error());
    add_defaults();
    if (auto r = validate_level(level_, matched_, cmdline_count_, sub_matches != nullptr); !r)
      return std::unexpected(r.error());

    Matches out;
    MatchesAccess::name(out) = level_.cmd->get_name();
    MatchesAccess::args(out) = std::move(matched_);
    MatchesAccess::sub(out) = std::move(sub_matches);
    // Runs after the subcommand's result is attached. The child has already merged the globals
    // below it, so each level needs to compare itself with its direct child alone.
    propagate_globals(out);
    return out;
  }

 private:
  // ------------------------------------------------------------ state

  MatchedArg* find(std::string_view id) {
    for (auto& m : matched_)
      if (m.id == id) return &m;
    return nullptr;
  }

  bool is_explicit(std::string_view id) const { return args::is_explicit(level_, matched_, id); }
  std::vector<std::string> explicit_ids() const { return args::explicit_ids(matched_); }
  std::vector<std::string> explicit_visible_ids() const { return args::explicit_visible_ids(level_, matched_); }

  // Decides whether a waiting option may take w. Plain words are accepted, hyphenated ones if the
  // option allows hyphens, and with allow_negative those that parse as a number, so "-5" passes
  // and "-x" does not.
  bool takes_as_value(const Arg& pending, const std::string& w) const {
    if (!looks_like_flag(w)) return true;
    const auto& d = pending.data();
    if (d.allow_hyphen) return true;
    return d.allow_negative && looks_like_number(w);
  }

  bool absorbing_positional() const { return pos_current_ != nullptr && absorbs_more(*pos_current_); }

  // An append positional keeps absorbing without limit. Another one does so until its stored
  // values reach the maximum: with {2, 2} it takes a second word and then lets the next positional
  // have its turn. Stored values are counted after delimiter splitting.
  bool absorbs_more(const Arg& a) const {
    if (detail::action_of(a.data()) == ArgAction::append) return true;
    const MatchedArg* m = nullptr;
    for (const auto& x : matched_)
      if (x.id == a.id()) m = &x;
    return m != nullptr && m->values.size() < detail::num_args_of(a.data()).max;
  }

  // The positional the next plain word would go to.
  const Arg* next_positional() const {
    if (absorbing_positional()) return pos_current_;
    const auto pos = level_.positionals();
    if (pos_index_ > pos.size()) return nullptr;
    return pos[pos_index_ - 1];
  }

  // ------------------------------------------------------------ errors

  ParseError error(ErrorParts parts) const { return build_error(level_, std::move(parts)); }

  // For a word outside a fixed set of choices. An empty word gets the "value is required" text, as
  // in "--color=", because quoting nothing would not help the user.
  ParseError invalid_value_error(const ArgData& d, const std::string& raw,
                                 const std::vector<std::string>& names) const {
    ErrorParts p;
    p.kind = ErrorKind::invalid_value;
    p.arg_id = d.id;
    if (raw.empty()) {
      p.message = "a value is required for '" + arg_display(d) + "' but none was supplied";
    } else {
      p.message = "invalid value '" + shown_value(d, raw) + "' for '" + arg_display(d) + "'";
    }
    p.message += possible_values_list(names);
    // No suggestion is made for a secret argument, since naming a close match would hint at what
    // was typed.
    auto similar = d.secret ? std::vector<std::string>() : did_you_mean(raw, names);
    if (!similar.empty()) {
      p.did_you_mean = {similar.back()};
      p.did_you_mean_what = "value";
    }
    return error(std::move(p));
  }

  ParseError validation_error(const ArgData& d, const std::string& raw, const std::string& reason) const {
    ErrorParts p;
    p.kind = ErrorKind::invalid_value;
    p.arg_id = d.id;
    p.message = "invalid value '" + shown_value(d, raw) + "' for '" + arg_display(d) + "': " + reason;
    return error(std::move(p));
  }

  // Shared by errors that show the level's whole usage rather than one narrowed to the arguments
  // in use.
  ParseError full_usage_error(ErrorKind kind, std::string message, std::string arg_id = {}) const {
    ErrorParts p;
    p.kind = kind;
    p.message = std::move(message);
    p.usage = usage_with_title(level_, {});
    p.arg_id = std::move(arg_id);
    return error(std::move(p));
  }

  ParseError used_twice(const ArgData& d) const {
    return full_usage_error(ErrorKind::argument_conflict,
                            "the argument '" + arg_display(d) + "' cannot be used multiple times", d.id);
  }

  // ------------------------------------------------------------ values

  vorn::Result<std::string, ParseError> parse_value(const ArgData& d, const std::string& raw) const {
    const ValueParser& vp = d.extra().parser;
    if (vp.kind != ValueParser::Kind::path && !text::is_valid_utf8(raw))
      return std::unexpected(
          full_usage_error(ErrorKind::invalid_utf8, "invalid UTF-8 was detected in one or more arguments", d.id));
    std::string value = raw;
    // The copy goes with the error when the value is refused.
    struct Refused {
      std::string& value;
      bool secret;
      bool kept = false;
      ~Refused() {
        if (secret && !kept) secret::secure_wipe(value);
      }
    } refused{value, d.secret};
    if (!d.extra().possible.empty()) {
      bool found = false;
      // An alias is replaced by the canonical name, so code reading the match sees one spelling.
      // The checks further down still look at the word as it was typed.
      for (const auto& pv : d.extra().possible) {
        if (pv.name == raw || contains(pv.aliases, raw)) {
          value = pv.name;
          found = true;
          break;
        }
      }
      if (!found) return std::unexpected(invalid_value_error(d, raw, visible_value_names(d)));
    }
    switch (vp.kind) {
      case ValueParser::Kind::boolean:
        if (raw != "true" && raw != "false") return std::unexpected(invalid_value_error(d, raw, {"true", "false"}));
        break;
      case ValueParser::Kind::signed_int:
        // The parsed number serves the range check and is then dropped; the match stores text.
        if (auto n = parse_i64_in(raw, vp.smin, vp.smax, vp.allow_plus); !n)
          return std::unexpected(validation_error(d, raw, n.error()));
        break;
      case ValueParser::Kind::unsigned_int:
        if (auto n = parse_u64_in(raw, vp.umin, vp.umax, vp.allow_plus); !n)
          return std::unexpected(validation_error(d, raw, n.error()));
        break;
      case ValueParser::Kind::floating:
        if (auto n = parse_f64_in(raw, vp.fmin, vp.fmax); !n)
          return std::unexpected(validation_error(d, raw, n.error()));
        break;
      case ValueParser::Kind::text:
      case ValueParser::Kind::path:
        break;
    }
    if (vp.custom) {
      if (auto ok = vp.custom(raw); !ok) return std::unexpected(validation_error(d, raw, ok.error()));
    }
    refused.kept = true;
    return value;
  }

  // Splits, checks and records values for command-line words, positionals and environment
  // variables. Every value is parsed before matched_ is touched, so a refused one leaves no
  // partial entry behind.
  Result store_values(const Arg& arg, std::vector<std::string> raw, ValueSource source) {
    const auto& d = arg.data();
    WipeOnExit<std::vector<std::string>> wipe_raw{raw, d.secret};
    if (d.extra().delimiter) {
      std::vector<std::string> split;
      for (const auto& r : raw)
        for (auto& piece : split_at(r, *d.extra().delimiter)) split.push_back(std::move(piece));
      // The unsplit text must be wiped before the assignment replaces it, since wipe_raw will by
      // then see the pieces and not the original.
      if (d.secret) secret::secure_wipe(raw);
      raw = std::move(split);
    }
    std::vector<std::string> values;
    WipeOnExit<std::vector<std::string>> wipe_values{values, d.secret};
    for (const auto& r : raw) {
      auto v = parse_value(d, r);
      if (!v) return std::unexpected(std::move(v.error()));
      values.push_back(std::move(*v));
    }
    MatchedArg* m = find(d.id);
    if (m == nullptr) {
      matched_.push_back(MatchedArg{d.id, source, {}, 0, detail::action_of(d), d.secret});
      m = &matched_.back();
    }
    // Appends to an existing entry, which is how repeated options and multi-word positionals build
    // up their list.
    m->source = source;
    for (auto& v : values) m->values.push_back(std::move(v));
    // The environment leaves occurrences and cmdline_count_ alone, so both describe what the user
    // typed.
    if (source == ValueSource::command_line) {
      ++m->occurrences;
      ++cmdline_count_;
    }
    return {};
  }

  // A value-taking argument given on the command line with `raw` values.
  Result react_values(const Arg& arg, std::vector<std::string> raw) {
    const auto& d = arg.data();
    WipeOnExit<std::vector<std::string>> wipe_raw{raw, d.secret};
    const ValueRange n = detail::num_args_of(d);
    const std::size_t actual = raw.size();
    if (n.min > 0 && actual == 0) {
      ErrorParts p;
      p.kind = ErrorKind::missing_value;
      p.arg_id = d.id;
      p.message = "a value is required for '" + arg_display(d) + "' but none was supplied" +
                  possible_values_list(visible_value_names(d));
      return std::unexpected(error(std::move(p)));
    }
    const auto were = [](std::size_t k) { return k > 1 ? " were provided" : " was provided"; };
    // Fixed counts get their own message: with {2, 2} and one word it reads "2 values required for
    // ... but 1 was provided". The two checks after it therefore handle real ranges, such as 1 to
    // 3.
    if (n.min == n.max && actual != n.min) {
      return std::unexpected(full_usage_error(ErrorKind::wrong_number_of_values,
                                              std::to_string(n.min) + " values required for '" + arg_display(d) +
                                                  "' but " + std::to_string(actual) + were(actual),
                                              d.id));
    }
    if (actual < n.min) {
      return std::unexpected(full_usage_error(ErrorKind::too_few_values,
                                              std::to_string(n.min) + " values required by '" + arg_display(d) +
                                                  "'; only " + std::to_string(actual) + were(actual),
                                              d.id));
    }
    if (actual > n.max) {
      return std::unexpected(full_usage_error(ErrorKind::too_many_values,
                                              "unexpected value '" + shown_value(d, raw.back()) + "' for '" +
                                                  arg_display(d) + "' found; no more were expected",
                                              d.id));
    }
    // An option whose minimum is zero may be given bare; it then receives the default_missing
    // text, which goes through the same parsing as a typed value.
    if (raw.empty() && d.extra().default_missing) raw = {*d.extra().default_missing};
    // Environment and defaults are not added yet at this point, so an entry found here came from
    // the command line and means a repeat. Append arguments may repeat, set ones may not.
    MatchedArg* m = find(d.id);
    if (m != nullptr && detail::action_of(d) == ArgAction::set) return std::unexpected(used_twice(d));
    return store_values(arg, std::move(raw), ValueSource::command_line);
  }

  // Handles actions that take no value. Help and version are returned as errors, which ends
  // parsing at once, before any required argument is checked. long_ident tells "--help" from "-h"
  // and so selects the long or the short page.
  Result react_flag(const Arg& arg, bool long_ident) {
    const auto& d = arg.data();
    switch (detail::action_of(d)) {
      case ArgAction::help:
        return std::unexpected(display_help(level_, long_ident));
      case ArgAction::help_short:
        return std::unexpected(display_help(level_, false));
      case ArgAction::help_long:
        return std::unexpected(display_help(level_, true));
      case ArgAction::version:
        return std::unexpected(ParseError(ErrorKind::display_version, render_version(level_, long_ident), level_.path));
      case ArgAction::set_true:
      case ArgAction::set_false: {
        if (find(d.id) != nullptr) return std::unexpected(used_twice(d));
        const bool on = detail::action_of(d) == ArgAction::set_true;
        // set_false stores "false" when the flag is given; add_defaults supplies "true" when it is
        // not.
        matched_.push_back(
            MatchedArg{d.id, ValueSource::command_line, {on ? "true" : "false"}, 1, detail::action_of(d)});
        ++cmdline_count_;
        return {};
      }
      case ArgAction::count: {
        MatchedArg* m = find(d.id);
        if (m == nullptr) {
          matched_.push_back(MatchedArg{d.id, ValueSource::command_line, {"0"}, 0, ArgAction::count});
          m = &matched_.back();
        }
        ++m->occurrences;
        // The stored text follows the number of occurrences, so "-vvv" goes through "1" and "2"
        // and ends as "3".
        m->values = {std::to_string(m->occurrences)};
        ++cmdline_count_;
        return {};
      }
      case ArgAction::set:
      case ArgAction::append:
        break;
    }
    return {};
  }

  // An option given without an attached value: its value is the next word,
  // unless the option insists on "=".
  Result await_value(const Arg& arg) {
    const auto& d = arg.data();
    if (d.require_equals) {
      // With "=" required and a minimum of zero, a bare option is complete as it stands and does
      // not reach for the next word.
      if (detail::num_args_of(d).min == 0) return react_values(arg, {});
      return std::unexpected(full_usage_error(
          ErrorKind::no_equals, "equal sign is needed when assigning values to '" + arg_display(d) + "'", d.id));
    }
    // The callers have already run resolve_pending, so no earlier option is lost by overwriting
    // pending_ here.
    pending_ = &arg;
    pending_vals_.clear();
    return {};
  }

  // Completes the waiting option with whatever it has collected. pending_ is cleared before
  // react_values, so an option is settled once, and with nothing waiting the call does nothing.
  Result resolve_pending() {
    if (pending_ == nullptr) return {};
    const Arg* a = pending_;
    pending_ = nullptr;
    return react_values(*a, std::move(pending_vals_));
  }

  // ------------------------------------------------------------ words

  Result long_arg(std::size_t i, std::string_view body) {
    std::string_view name = body;
    std::optional<std::string> value;
    // The attached text is wiped whether or not the argument is secret, since it is copied before
    // the name has been looked up.
    struct WipeValue {
      std::optional<std::string>& value;
      ~WipeValue() { wipe_text(value); }
    } wipe_value{value};
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const Arg* arg = level_.find_long(name);
    if (arg == nullptr) {
      // An unknown option can be plain text for a positional that allows hyphens; it is then
      // stored with its dashes.
      if (const Arg* p = next_positional(); p != nullptr && p->data().allow_hyphen) return positional(words_[i]);
      pending_ = nullptr;
      return std::unexpected(unknown_long(i, name));
    }
    // The previous option is settled before the new one acts, so its error, such as a missing
    // value, is reported first.
    if (auto r = resolve_pending(); !r) return r;
    const auto& d = arg->data();
    if (detail::takes_value(d)) {
      if (value) return react_values(*arg, one(std::move(*value)));
      return await_value(*arg);
    }
    if (value) {
      // A flag was given "=value". The usage line is built from the visible arguments already
      // typed, leaving out those in the required graph, plus the flag itself.
      const auto required = required_graph(level_);
      std::vector<std::string> used;
      for (const auto& id : explicit_visible_ids())
        if (!contains(required, id)) used.push_back(id);
      used.push_back(d.id);
      ErrorParts p;
      p.kind = ErrorKind::too_many_values;
      p.arg_id = d.id;
      p.message =
          "unexpected value '" + shown_word(*value) + "' for '" + arg_display(d) + "' found; no more were expected";
      p.usage = usage_with_title(level_, used);
      return std::unexpected(error(std::move(p)));
    }
    return react_flag(*arg, true);
  }

  // Reads a cluster of one-letter options from left to right. In "-vofile", v is a flag and o
  // takes "file"; "-o=file" means the same for o, and "-o=" passes an empty value.
  Result short_arg(const std::string& word) {
    const std::string_view body = std::string_view(word).substr(1);
    if (const Arg* p = next_positional(); p != nullptr) {
      if (p->data().allow_negative && looks_like_number(word)) return positional(word);
      if (p->data().allow_hyphen) {
        // A positional that allows hyphens gets the word if at least one letter is not a known
        // short option; a cluster of known letters is still read as options.
        const bool unknown =
            std::any_of(body.begin(), body.end(), [&](char c) { return level_.find_short(c) == nullptr; });
        if (unknown) return positional(word);
      }
    }
    for (std::size_t k = 0; k < body.size(); ++k) {
      const char c = body[k];
      const Arg* arg = level_.find_short(c);
      if (arg == nullptr) {
        pending_ = nullptr;
        // Steps through the word by bytes but reports a whole character, so a multi-byte letter is
        // not cut in half in the message. The minimum of 1 keeps the shown text from being empty.
        const auto ch = text::decode_utf8(body.substr(k));
        const std::string flag = "-" + lossy(body.substr(k, std::max<std::size_t>(ch.length, 1)));
        ErrorParts p;
        p.kind = ErrorKind::unknown_argument;
        p.message = "unexpected argument '" + flag + "' found";
        if (!trailing_ && level_.has_positionals())
          p.tips.push_back("to pass '" + flag + "' as a value, use '-- " + flag + "'");
        p.usage = usage_with_title(level_, {});
        return std::unexpected(error(std::move(p)));
      }
      if (auto r = resolve_pending(); !r) return r;
      const auto& d = arg->data();
      if (detail::takes_value(d)) {
        std::string_view rest = body.substr(k + 1);
        const bool has_eq = !rest.empty() && rest.front() == '=';
        // The '=' is dropped, but has_eq remembers it: "-o=" is then an explicit empty value and
        // not a request for the next word.
        if (has_eq) rest.remove_prefix(1);
        if (!rest.empty() || has_eq) return react_values(*arg, one(std::string(rest)));
        return await_value(*arg);
      }
      if (auto r = react_flag(*arg, false); !r) return r;
    }
    return {};
  }

  // Stores one plain word. The current positional goes on filling while it absorbs more; otherwise
  // the next slot is taken and pos_index_ moves on. With the slots used up, no_slot_error explains
  // the word.
  Result positional(const std::string& w) {
    const Arg* arg = nullptr;
    if (absorbing_positional()) {
      arg = pos_current_;
    } else {
      const auto pos = level_.positionals();
      if (pos_index_ > pos.size()) return std::unexpected(no_slot_error(w));
      arg = pos[pos_index_ - 1];
      ++pos_index_;
      pos_current_ = arg;
    }
    if (auto r = store_values(*arg, one(w), ValueSource::command_line); !r) return r;
    // Once such a positional has its first word, the remaining words are taken literally, as if
    // "--" had been typed.
    if (arg->data().trailing_var_arg) trailing_ = true;
    return {};
  }

  // Chooses the most helpful message for a word no positional can take. A subcommand name after
  // "--" gets a tip to remove the dashes. Next comes "unrecognized subcommand", used if a similar
  // name exists or the level has no positionals that could explain the word. Anything else is an
  // unexpected argument.
  ParseError no_slot_error(const std::string& w) const {
    const std::string shown = shown_word(w);
    if (trailing_ && level_.find_subcommand(w) != nullptr) {
      ErrorParts p;
      p.kind = ErrorKind::unknown_argument;
      p.message = "unexpected argument '" + shown + "' found";
      p.tips.push_back("subcommand '" + shown + "' exists; to use it, remove the '--' before it");
      p.usage = usage_with_title(level_, {});
      return error(std::move(p));
    }
    if (level_.has_subcommands()) {
      auto similar = did_you_mean(lossy(w), level_.all_subcommand_names());
      if (!similar.empty() || !level_.has_positionals()) {
        ErrorParts p;
        p.kind = ErrorKind::invalid_subcommand;
        p.message = "unrecognized subcommand '" + shown + "'";
        p.did_you_mean = std::move(similar);
        p.did_you_mean_what = "subcommand";
        p.usage = usage_with_title(level_, {});
        return error(std::move(p));
      }
    }
    return full_usage_error(ErrorKind::unknown_argument, "unexpected argument '" + shown + "' found");
  }

  // Includes aliases and the generated flags, so a mistyped "--hepl" can be matched against
  // "help".
  static std::vector<std::string> longs_of(const Level& level) {
    std::vector<std::string> out;
    for (const Arg* a : level.args) {
      if (!a->get_long().empty()) out.push_back(a->get_long());
      for (const auto& al : a->data().extra().aliases) out.push_back(al.name);
    }
    return out;
  }

  // Looks for a similar option on this level first. If there is none, it tries each subcommand
  // that is named later in the words, because the user may have put the option before the
  // subcommand it belongs to.
  ParseError unknown_long(std::size_t i, std::string_view name_view) const {
    const std::string name = shown_word(name_view);
    std::optional<std::string> flag;
    std::optional<std::string> in_sub;
    if (auto similar = did_you_mean(name, longs_of(level_)); !similar.empty()) {
      flag = similar.back();
    } else {
      std::size_t best = static_cast<std::size_t>(-1);
      for (const Command* sc : level_.subcommands) {
        auto child = make_child_level(level_, *sc);
        auto c = did_you_mean(name, longs_of(*child));
        if (c.empty()) continue;
        // The search starts after the unknown word. When several subcommands have a similar
        // option, the one named earliest wins, and the tip then reads like "'add --force' exists".
        for (std::size_t k = i + 1; k < words_.size(); ++k) {
          if (words_[k] == sc->get_name()) {
            if (k < best) {
              best = k;
              flag = c.back();
              in_sub = sc->get_name();
            }
            break;
          }
        }
      }
    }
    std::vector<std::string> used = explicit_visible_ids();
    // A suggestion from this level joins the usage line, so the line shows the option the user
    // probably wanted. One from a subcommand does not belong to this level's usage and is left
    // out.
    if (flag && !in_sub) {
      if (const Arg* a = level_.find_long(*flag); a != nullptr && !contains(used, a->id())) used.push_back(a->id());
    }
    ErrorParts p;
    p.kind = ErrorKind::unknown_argument;
    p.message = "unexpected argument '--" + name + "' found";
    if (!flag && !trailing_ && level_.has_positionals())
      p.tips.push_back("to pass '--" + name + "' as a value, use '-- --" + name + "'");
    if (flag && in_sub) {
      p.tips = {"'" + *in_sub + " --" + *flag + "' exists"};
    } else if (flag) {
      p.did_you_mean = {"--" + *flag};
      p.did_you_mean_what = "argument";
    }
    p.usage = usage_with_title(level_, used);
    return error(std::move(p));
  }

  // Follows the words after "help" down the tree and shows the long page of the last command; with
  // no words it describes the current level. An unknown name is reported with the usage of the
  // level reached so far.
  ParseError help_subcommand(std::span<const std::string> rest) const {
    std::vector<std::unique_ptr<Level>> chain;
    // target points into chain, whose unique_ptrs keep each level in place while more are added.
    const Level* target = &level_;
    for (const auto& w : rest) {
      const Command* sc = target->find_subcommand(w);
      if (sc == nullptr) {
        ErrorParts p;
        p.kind = ErrorKind::invalid_subcommand;
        p.message = "unrecognized subcommand '" + shown_word(w) + "'";
        p.usage = usage_with_title(*target, {});
        return build_error(*target, std::move(p));
      }
      chain.push_back(make_child_level(*target, *sc));
      target = chain.back().get();
    }
    return display_help(*target, true);
  }

  // ------------------------------------------------------------ sources

  Result add_env() {
    for (const Arg* a : level_.args) {
      const auto& d = a->data();
      // A typed argument already has an entry, so its variable is not even read and a bad value in
      // it cannot cause an error.
      if (detail::is_builtin(d) || !d.env || find(d.id) != nullptr) continue;
      // Tests both the pointer and the function behind it, because render_usage and make_error
      // pass an empty lookup and calling one would throw.
      if (level_.env == nullptr || !*level_.env) continue;
      auto value = (*level_.env)(*d.env);
      if (!value) continue;
      struct WipeValue {
        std::optional<std::string>& value;
        ~WipeValue() { wipe_text(value); }
      } wipe_value{value};
      switch (detail::action_of(d)) {
        case ArgAction::set:
        case ArgAction::append:
          if (auto r = store_values(*a, one(std::move(*value)), ValueSource::env); !r) return r;
          break;
        // Flags accept exactly "true" or "false" and store that text as it is, so "false" also
        // counts as a match from the environment.
        case ArgAction::set_true:
        case ArgAction::set_false:
          if (*value != "true" && *value != "false")
            return std::unexpected(invalid_value_error(d, *value, {"true", "false"}));
          matched_.push_back(MatchedArg{d.id, ValueSource::env, {*value}, 0, detail::action_of(d)});
          break;
        case ArgAction::count:
          // The number is checked but the text is kept, and occurrences stays 0 because nothing
          // was typed.
          if (auto n = parse_u64(*value); !n) return std::unexpected(validation_error(d, *value, n.error()));
          matched_.push_back(MatchedArg{d.id, ValueSource::env, {*value}, 0, detail::action_of(d)});
          break;
        default:
          break;
      }
    }
    return {};
  }

  // Fills in what neither the words nor the environment supplied. Defaults are split at the
  // delimiter but do not pass through parse_value, so they must already be valid and in canonical
  // spelling.
  void add_defaults() {
    for (const Arg* a : level_.args) {
      const auto& d = a->data();
      if (detail::is_builtin(d) || find(d.id) != nullptr) continue;
      std::vector<std::string> values;
      switch (detail::action_of(d)) {
        case ArgAction::set:
        case ArgAction::append:
          // An option without a default gets no entry at all, whereas flags and counters below
          // receive one each time: "false", "true" or "0" unless a default is declared.
          if (d.defaults.empty()) continue;
          for (const auto& v : d.defaults) {
            if (d.extra().delimiter) {
              for (auto& piece : split_at(v, *d.extra().delimiter)) values.push_back(std::move(piece));
            } else {
              values.push_back(v);
            }
          }
          break;
        case ArgAction::set_true:
          values = {d.defaults.empty() ? "false" : d.defaults.front()};
          break;
        case ArgAction::set_false:
          values = {d.defaults.empty() ? "true" : d.defaults.front()};
          break;
        case ArgAction::count:
          values = {d.defaults.empty() ? "0" : d.defaults.front()};
          break;
        default:
          // Continues the outer loop, so help and version actions leave no entry.
          continue;
      }
      matched_.push_back(
          MatchedArg{d.id, ValueSource::default_value, std::move(values), 0, detail::action_of(d), d.secret});
    }
  }

  // ------------------------------------------------------------ globals

  static void set_down(Matches& m, const MatchedArg& value) {
    auto& args = MatchesAccess::args(m);
    bool replaced = false;
    for (auto& a : args) {
      if (a.id == value.id) {
        if (a.secret) secret::secure_wipe(a.values);
        a = value;
        replaced = true;
      }
    }
    if (!replaced) args.push_back(value);
    if (auto& sub = MatchesAccess::sub(m)) set_down(*sub, value);
  }

  // Settles each global between this level and its subcommand. The parent wins with a strictly
  // stronger source: a typed value at the root beats a default below, while two typed values go to
  // the subcommand.
  void propagate_globals(Matches& out) const {
    auto& sub = MatchesAccess::sub(out);
    for (const Arg* a : level_.args) {
      if (!a->is_global() || detail::is_builtin(a->data())) continue;
      const MatchedArg* mine = out.find(a->id());
      const MatchedArg* below = sub ? sub->find(a->id()) : nullptr;
      if (mine == nullptr && below == nullptr) continue;
      // A copy is needed because mine and below point into the lists that set_down rewrites. For a
      // secret this extra copy is wiped once it has been handed down.
      MatchedArg chosen;
      if (mine != nullptr && (below == nullptr || mine->source > below->source)) {
        chosen = *mine;
      } else {
        chosen = *below;
      }
      set_down(out, chosen);
      if (chosen.secret) secret::secure_wipe(chosen.values);
    }
  }

  const Level& level_;
  std::span<const std::string> words_;
  std::vector<MatchedArg> matched_;
  // The option still collecting values, or null; pending_vals_ belongs to it and is empty in
  // between.
  const Arg* pending_ = nullptr;
  std::vector<std::string> pending_vals_;
  // Number of the next free positional slot, counted from 1. pos_current_ stays on the slot filled
  // last, so absorbing_positional can tell whether it has room.
  std::size_t pos_index_ = 1;
  const Arg* pos_current_ = nullptr;
  // Set by "--" or by a trailing_var_arg positional, and not reset within the level. A
  // subcommand's parser starts with its own copy set to false.
  bool trailing_ = false;
  // Counts each stored occurrence from the command line, flags included, and is passed to
  // validate_level.
  std::size_t cmdline_count_ = 0;
};

}  // namespace

// The first word names the program and is used for display, not matched. An empty list is passed
// on as it is, because subspan(1) on an empty span is undefined.
vorn::Result<Matches, ParseError> parse(const Command& root, std::span<const std::string> argv, const EnvLookup& env) {
  const std::string_view argv0 = argv.empty() ? std::string_view() : std::string_view(argv.front());
  auto level = make_root_level(root, argv0, env);
  const auto words = argv.empty() ? argv : argv.subspan(1);
  return LevelParser(*level, words).run();
}

vorn::Result<Matches, ParseError> parse(const Command& root, int argc, const char* const* argv, const EnvLookup& env) {
  std::vector<std::string> words;
  // A null entry becomes an empty word, since building a string from a null pointer is undefined.
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i] != nullptr ? argv[i] : "");
  auto matched = parse(root, std::span<const std::string>(words), env);
  // Copies of every word, secret values among them.
  secret::secure_wipe(words);
  return matched;
}

// Shows the page of the deepest command that path reaches. The null from walk_levels can be
// ignored because chain holds at least the root level; with an unknown second name, the page of
// the first is rendered.
std::string render_help(const Command& root, std::span<const std::string> path, bool long_help, const EnvLookup& env,
                        std::string_view bin_name) {
  std::vector<std::unique_ptr<Level>> chain;
  walk_levels(chain, root, path, bin_name, env);
  return render_help_page(*chain.back(), long_help);
}

// No variables are needed for a usage line, so an empty lookup stands in for the environment.
// make_error does the same.
std::string render_usage(const Command& root, std::span<const std::string> path, std::string_view bin_name) {
  std::vector<std::unique_ptr<Level>> chain;
  const EnvLookup none;
  walk_levels(chain, root, path, bin_name, none);
  return usage_with_title(*chain.back(), {});
}

// Lets a program report its own failure in the parser's format, with the usage of the command at
// path, or of the nearest one that could be resolved.
ParseError make_error(ErrorKind kind, std::string_view message, const Command& root, std::span<const std::string> path,
                      std::string_view bin_name) {
  std::vector<std::unique_ptr<Level>> chain;
  const EnvLookup none;
  walk_levels(chain, root, path, bin_name, none);
  ErrorParts p;
  p.kind = kind;
  p.message = std::string(message);
  p.usage = usage_with_title(*chain.back(), {});
  return build_error(*chain.back(), std::move(p));
}

}  // namespace vorn::platform::args
