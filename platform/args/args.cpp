// Definition builders, the result type and the value helpers.

#include "platform/args/args.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/args/internal.hpp"
#include "platform/result/result.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::args {

// Holds the definition builders, the parse result and the value helpers behind the command-line
// parser. Setters only store into the definition data, with rarely used settings going to a
// separately allocated ArgExtra. Adding an argument or subcommand to a Command moves it in and
// gives it its order and position, so its names must be set before that. Matches answers queries
// by a linear search on the argument id and reads numbers by parsing the stored text again with
// the same functions that range checks build on. It also wipes secret values whenever it lets them
// go.
EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

// ---------------------------------------------------------------- Arg

namespace detail {

// Written by hand because the unique_ptr member cannot be copied. The extra settings are cloned,
// so the two objects share nothing, and a null pointer stays null. A field added to ArgData must
// be added here too, or copies silently fall back to its default.
ArgData::ArgData(const ArgData& other)
    : id(other.id),
      long_name(other.long_name),
      help(other.help),
      env(other.env),
      value_name(other.value_name),
      defaults(other.defaults),
      display_order(other.display_order),
      index(other.index),
      action(other.action),
      short_name(other.short_name),
      hide_env(other.hide_env),
      hide_env_values(other.hide_env_values),
      required(other.required),
      global(other.global),
      hidden(other.hidden),
      hide_default(other.hide_default),
      hide_possible(other.hide_possible),
      hide_short_help(other.hide_short_help),
      hide_long_help(other.hide_long_help),
      require_equals(other.require_equals),
      allow_hyphen(other.allow_hyphen),
      allow_negative(other.allow_negative),
      trailing_var_arg(other.trailing_var_arg),
      secret(other.secret),
      extra_ptr(other.extra_ptr ? std::make_unique<ArgExtra>(*other.extra_ptr) : nullptr) {}

ArgData& ArgData::operator=(const ArgData& other) {
  if (this != &other) {
    // The copy may allocate and throw, so it is finished before this object is touched; the move
    // that follows cannot fail.
    ArgData copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Readers get one shared empty object when nothing was set, so reading never allocates. Otherwise
// the reference is valid only as long as this ArgData keeps its extra settings.
const ArgExtra& ArgData::extra() const {
  static const ArgExtra empty;
  return extra_ptr ? *extra_ptr : empty;
}

// Allocates on first use. Call it only to store something, since even an unused call gives the
// argument its own ArgExtra.
ArgExtra& ArgData::extra_mut() {
  if (!extra_ptr) extra_ptr = std::make_unique<ArgExtra>();
  return *extra_ptr;
}

}  // namespace detail

Arg::Arg(std::string id) { d_.id = std::move(id); }

Arg& Arg::long_name(std::string name) & {
  d_.long_name = std::move(name);
  return *this;
}
Arg& Arg::long_name() & {
  // Works on a copy because the id must stay as it is for lookups: id "dry_run" gives the long
  // name "dry-run".
  std::string name = d_.id;
  std::replace(name.begin(), name.end(), '_', '-');
  d_.long_name = std::move(name);
  return *this;
}
Arg& Arg::short_name(char c) & {
  d_.short_name = c;
  return *this;
}
Arg& Arg::alias(std::string long_alias) & {
  d_.extra_mut().aliases.push_back({std::move(long_alias), false});
  return *this;
}
Arg& Arg::visible_alias(std::string long_alias) & {
  d_.extra_mut().aliases.push_back({std::move(long_alias), true});
  return *this;
}
Arg& Arg::short_alias(char c) & {
  d_.extra_mut().short_aliases.push_back({c, false});
  return *this;
}
Arg& Arg::visible_short_alias(char c) & {
  d_.extra_mut().short_aliases.push_back({c, true});
  return *this;
}
Arg& Arg::value_name(std::string name) & {
  d_.value_name = std::move(name);
  // Only one of the two places may hold names, so an earlier list is dropped. Going through
  // extra_ptr directly avoids allocating the extras just to clear them.
  if (d_.extra_ptr) d_.extra_ptr->value_names.clear();
  return *this;
}
// A single name is stored in value_name and any other number in the extras; each path clears the
// other place, so the last call wins.
Arg& Arg::value_names(std::vector<std::string> names) & {
  if (names.size() == 1) return value_name(std::move(names.front()));
  d_.value_name.reset();
  // An empty list still has to clear names set earlier, but it allocates nothing when there are no
  // extras.
  if (!names.empty() || d_.extra_ptr) d_.extra_mut().value_names = std::move(names);
  return *this;
}
Arg& Arg::help(std::string text) & {
  d_.help = std::move(text);
  return *this;
}
Arg& Arg::long_help(std::string text) & {
  d_.extra_mut().long_help = std::move(text);
  return *this;
}
Arg& Arg::action(ArgAction a) & {
  d_.action = a;
  return *this;
}
Arg& Arg::env(std::string variable) & {
  d_.env = std::move(variable);
  return *this;
}
Arg& Arg::hide_env(bool yes) & {
  d_.hide_env = yes;
  return *this;
}
Arg& Arg::secret(bool yes) & {
  d_.secret = yes;
  return *this;
}

Arg& Arg::hide_env_values(bool yes) & {
  d_.hide_env_values = yes;
  return *this;
}
// Replaces the whole list of defaults, so repeated calls do not add up; default_values is the way
// to give several.
Arg& Arg::default_value(std::string value) & {
  d_.defaults = {std::move(value)};
  return *this;
}
Arg& Arg::default_values(std::vector<std::string> values) & {
  d_.defaults = std::move(values);
  return *this;
}
Arg& Arg::default_missing_value(std::string value) & {
  d_.extra_mut().default_missing = std::move(value);
  return *this;
}
Arg& Arg::required(bool yes) & {
  d_.required = yes;
  return *this;
}
Arg& Arg::global(bool yes) & {
  d_.global = yes;
  return *this;
}
Arg& Arg::hide(bool yes) & {
  d_.hidden = yes;
  return *this;
}
Arg& Arg::hide_default_value(bool yes) & {
  d_.hide_default = yes;
  return *this;
}
Arg& Arg::hide_possible_values(bool yes) & {
  d_.hide_possible = yes;
  return *this;
}
Arg& Arg::hide_short_help(bool yes) & {
  d_.hide_short_help = yes;
  return *this;
}
Arg& Arg::hide_long_help(bool yes) & {
  d_.hide_long_help = yes;
  return *this;
}
Arg& Arg::conflicts_with(std::string id) & {
  d_.extra_mut().conflicts.push_back(std::move(id));
  return *this;
}
Arg& Arg::requires_arg(std::string id) & {
  d_.extra_mut().requires_ids.push_back(std::move(id));
  return *this;
}
Arg& Arg::value_delimiter(char c) & {
  d_.extra_mut().delimiter = c;
  return *this;
}
Arg& Arg::num_args(std::size_t n) & { return num_args(n, n); }
Arg& Arg::num_args(std::size_t min, std::size_t max) & {
  // A maximum below the minimum is raised to it, so (3, 1) becomes 3..=3 and the stored range is
  // never inverted.
  d_.extra_mut().num_args = ValueRange{min, std::max(min, max)};
  return *this;
}
Arg& Arg::require_equals(bool yes) & {
  d_.require_equals = yes;
  return *this;
}
Arg& Arg::allow_hyphen_values(bool yes) & {
  d_.allow_hyphen = yes;
  return *this;
}
Arg& Arg::allow_negative_numbers(bool yes) & {
  d_.allow_negative = yes;
  return *this;
}
Arg& Arg::trailing_var_arg(bool yes) & {
  d_.trailing_var_arg = yes;
  return *this;
}
Arg& Arg::display_order(int order) & {
  d_.display_order = order;
  return *this;
}
Arg& Arg::possible_values(std::vector<PossibleValue> values) & {
  d_.extra_mut().possible = std::move(values);
  return *this;
}
// Every 32-bit unsigned value fits in a signed 64-bit one, so both bounds widen unchanged. The
// same holds for the two overloads below.
Arg& Arg::value_u32(std::uint32_t min, std::uint32_t max) & { return value_i64(min, max); }
Arg& Arg::value_u16(std::uint16_t min, std::uint16_t max) & { return value_i64(min, max); }
Arg& Arg::value_i32(std::int32_t min, std::int32_t max) & { return value_i64(min, max); }
// Changes just the kind and its bounds, so a plus-sign setting or validator stored earlier stays
// in force.
Arg& Arg::value_i64(std::int64_t min, std::int64_t max) & {
  d_.extra_mut().parser.kind = ValueParser::Kind::signed_int;
  d_.extra_mut().parser.smin = min;
  d_.extra_mut().parser.smax = max;
  return *this;
}
// Needs its own kind and bounds because values above INT64_MAX do not fit the signed pair.
Arg& Arg::value_u64(std::uint64_t min, std::uint64_t max) & {
  d_.extra_mut().parser.kind = ValueParser::Kind::unsigned_int;
  d_.extra_mut().parser.umin = min;
  d_.extra_mut().parser.umax = max;
  return *this;
}
Arg& Arg::value_f64(double min, double max) & {
  d_.extra_mut().parser.kind = ValueParser::Kind::floating;
  d_.extra_mut().parser.fmin = min;
  d_.extra_mut().parser.fmax = max;
  return *this;
}
Arg& Arg::value_f64() & {
  // Infinite bounds mean no limit, as no finite number lies outside them.
  return value_f64(-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity());
}
Arg& Arg::value_bool() & {
  d_.extra_mut().parser.kind = ValueParser::Kind::boolean;
  return *this;
}
Arg& Arg::value_path() & {
  d_.extra_mut().parser.kind = ValueParser::Kind::path;
  return *this;
}
Arg& Arg::allow_plus_sign(bool yes) & {
  d_.extra_mut().parser.allow_plus = yes;
  return *this;
}
Arg& Arg::validator(Validator check) & {
  d_.extra_mut().parser.custom = std::move(check);
  return *this;
}
// Replaces the whole parser, including kind, bounds, plus-sign setting and validator. Calls that
// adjust one of these must come after it, or they are lost.
Arg& Arg::value_parser(ValueParser parser) & {
  d_.extra_mut().parser = std::move(parser);
  return *this;
}

// The stored action is optional, so callers get the one worked out by action_of instead of the raw
// field.
ArgAction Arg::get_action() const { return detail::action_of(d_); }
bool Arg::takes_value() const { return detail::takes_value(d_); }
std::vector<std::string> Arg::get_value_names() const { return detail::value_names_of(d_); }
ValueRange Arg::get_num_args() const { return detail::num_args_of(d_); }

// ---------------------------------------------------------------- ArgGroup

ArgGroup& ArgGroup::arg(std::string id) & {
  d_.args.push_back(std::move(id));
  return *this;
}
ArgGroup& ArgGroup::args(std::vector<std::string> ids) & {
  // Adds to the ids already present. The vector was taken by value, so its strings can be moved
  // out.
  for (auto& id : ids) d_.args.push_back(std::move(id));
  return *this;
}
ArgGroup& ArgGroup::required(bool yes) & {
  d_.required = yes;
  return *this;
}
ArgGroup& ArgGroup::multiple(bool yes) & {
  d_.multiple = yes;
  return *this;
}
ArgGroup& ArgGroup::conflicts_with(std::string id) & {
  d_.conflicts.push_back(std::move(id));
  return *this;
}
ArgGroup& ArgGroup::requires_arg(std::string id) & {
  d_.requires_ids.push_back(std::move(id));
  return *this;
}

// ---------------------------------------------------------------- Command

Command::Command(std::string name) { d_.name = std::move(name); }

Command& Command::about(std::string text) & {
  d_.about = std::move(text);
  return *this;
}
Command& Command::long_about(std::string text) & {
  d_.long_about = std::move(text);
  return *this;
}
Command& Command::before_help(std::string text) & {
  d_.before_help = std::move(text);
  return *this;
}
Command& Command::before_long_help(std::string text) & {
  d_.before_long_help = std::move(text);
  return *this;
}
Command& Command::after_help(std::string text) & {
  d_.after_help = std::move(text);
  return *this;
}
Command& Command::after_long_help(std::string text) & {
  d_.after_long_help = std::move(text);
  return *this;
}
Command& Command::version(std::string text) & {
  d_.version = std::move(text);
  return *this;
}
Command& Command::long_version(std::string text) & {
  d_.long_version = std::move(text);
  return *this;
}
Command& Command::bin_name(std::string name) & {
  d_.bin_name = std::move(name);
  return *this;
}
Command& Command::alias(std::string name) & {
  d_.aliases.push_back({std::move(name), false});
  return *this;
}
Command& Command::visible_alias(std::string name) & {
  d_.aliases.push_back({std::move(name), true});
  return *this;
}
Command& Command::hide(bool yes) & {
  d_.hidden = yes;
  return *this;
}
Command& Command::display_order(int order) & {
  d_.display_order = order;
  return *this;
}
Command& Command::subcommand_required(bool yes) & {
  d_.subcommand_required = yes;
  return *this;
}
Command& Command::arg_required_else_help(bool yes) & {
  d_.arg_required_else_help = yes;
  return *this;
}
Command& Command::disable_help_flag(bool yes) & {
  d_.disable_help_flag = yes;
  return *this;
}
Command& Command::disable_help_subcommand(bool yes) & {
  d_.disable_help_subcommand = yes;
  return *this;
}
Command& Command::disable_version_flag(bool yes) & {
  d_.disable_version_flag = yes;
  return *this;
}
Command& Command::single_dash_long(bool yes) & {
  d_.single_dash_long = yes;
  return *this;
}
Command& Command::help_template(std::string text) & {
  d_.help_template = std::move(text);
  return *this;
}
Command& Command::override_usage(std::string text) & {
  d_.override_usage = std::move(text);
  return *this;
}
Command& Command::subcommand_value_name(std::string name) & {
  d_.subcommand_value_name = std::move(name);
  return *this;
}
Command& Command::subcommand_help_heading(std::string text) & {
  d_.subcommand_heading = std::move(text);
  return *this;
}

// Takes the argument by value, so later changes to the caller's object do not reach the command.
// Adding one may reallocate the list, which invalidates pointers obtained from find_arg.
Command& Command::arg(Arg a) & {
  if (!a.d_.display_order) a.d_.display_order = d_.next_display_order;
  // The counter advances even past an explicit order: with three arguments where only the second
  // sets 10, the orders are 0, 10 and 2.
  ++d_.next_display_order;
  // Whether it is positional is decided here from the names present now. Options keep index 0,
  // while positionals count from 1 without gaps for the options between them.
  if (a.is_positional()) a.d_.index = d_.next_index++;
  // Makes room for four more when the list is full, so the push below does not trigger the
  // vector's own growth step.
  if (d_.args.size() == d_.args.capacity()) d_.args.reserve(d_.args.size() + 4);
  d_.args.push_back(std::move(a));
  return *this;
}

Command& Command::group(ArgGroup g) & {
  d_.groups.push_back(std::move(g));
  return *this;
}

Command& Command::subcommand(Command c) & {
  // Draws on the same counter as the arguments, so a subcommand added after two arguments gets
  // order 2 unless it set its own.
  if (!c.d_.display_order) c.d_.display_order = d_.next_display_order;
  ++d_.next_display_order;
  d_.subcommands.push_back(std::move(c));
  return *this;
}

std::vector<std::string> Command::get_visible_aliases() const {
  std::vector<std::string> out;
  for (const auto& a : d_.aliases)
    if (a.visible) out.push_back(a.name);
  return out;
}

std::vector<std::string> Command::get_all_aliases() const {
  std::vector<std::string> out;
  for (const auto& a : d_.aliases) out.push_back(a.name);
  return out;
}

// Searches direct children only, with an exact, case-sensitive comparison. Each child's name and
// aliases are tried before the next child, so an earlier alias beats a later name. The pointer
// refers into the subcommand list and does not survive adding another subcommand.
const Command* Command::find_subcommand(std::string_view name) const {
  for (const auto& sc : d_.subcommands) {
    if (sc.d_.name == name) return &sc;
    for (const auto& a : sc.d_.aliases)
      if (a.name == name) return &sc;
  }
  return nullptr;
}

// Returns the first match, so with duplicate ids the later argument cannot be found this way.
const Arg* Command::find_arg(std::string_view id) const {
  for (const auto& a : d_.args)
    if (a.id() == id) return &a;
  return nullptr;
}

// ---------------------------------------------------------------- Matches

Matches::Matches(const Matches& other)
    : name_(other.name_), args_(other.args_), sub_(other.sub_ ? std::make_unique<Matches>(*other.sub_) : nullptr) {}

Matches& Matches::operator=(const Matches& other) {
  if (this != &other) {
    // Copies first, so a failed allocation leaves this object intact; the move assignment then
    // wipes the old secrets.
    Matches copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Not defaulted, because a plain member-wise move would release the old values without wiping
// them.
Matches& Matches::operator=(Matches&& other) noexcept {
  // Without this check, a self-move would wipe the object's own values.
  if (this != &other) {
    // Must come before args_ is replaced, while the old strings can still be reached.
    wipe_secret_values(args_);
    name_ = std::move(other.name_);
    args_ = std::move(other.args_);
    // The old subcommand result is destroyed here, and its own destructor wipes its values.
    sub_ = std::move(other.sub_);
  }
  return *this;
}

// Runs before the members are destroyed, so the values are still there to overwrite. Only this
// level is handled; each nested Matches does the same for itself.
Matches::~Matches() { wipe_secret_values(args_); }

const MatchedArg* Matches::find(std::string_view id) const {
  for (const auto& a : args_)
    if (a.id == id) return &a;
  return nullptr;
}

bool Matches::contains(std::string_view id) const {
  const MatchedArg* a = find(id);
  // An entry may be present with source none, so finding it is not enough.
  return a != nullptr && a->source != ValueSource::none;
}

bool Matches::is_explicit(std::string_view id) const {
  const MatchedArg* a = find(id);
  return a != nullptr && (a->source == ValueSource::env || a->source == ValueSource::command_line);
}

ValueSource Matches::source(std::string_view id) const {
  const MatchedArg* a = find(id);
  return a == nullptr ? ValueSource::none : a->source;
}

// The view points into this object's storage, so it must not outlive it or an assignment to it. An
// empty stored text comes back as an empty view, which differs from nullopt.
std::optional<std::string_view> Matches::get(std::string_view id) const {
  const MatchedArg* a = find(id);
  if (a == nullptr || a->values.empty()) return std::nullopt;
  return std::string_view(a->values.front());
}

// Returns an owned string. The fallback applies only when there is no value, so a stored empty
// text wins over it.
std::string Matches::get_or(std::string_view id, std::string_view fallback) const {
  auto v = get(id);
  return std::string(v ? *v : fallback);
}

std::span<const std::string> Matches::values(std::string_view id) const {
  const MatchedArg* a = find(id);
  if (a == nullptr) return {};
  // Converts to a span over the stored vector without copying, with the same lifetime limit as
  // get.
  return a->values;
}

bool Matches::flag(std::string_view id) const {
  auto v = get(id);
  // Only the exact text "true" counts; "1", "yes" and "TRUE" all give false.
  return v && *v == "true";
}

std::size_t Matches::count(std::string_view id) const {
  const MatchedArg* a = find(id);
  if (a == nullptr) return 0;
  // A count argument carries its total as text, so a stored "3" gives 3 even if occurrences is 0.
  // Other actions, or text that is no number, use the occurrences.
  if (a->action == ArgAction::count && !a->values.empty()) {
    if (auto n = parse_u64(a->values.front())) return static_cast<std::size_t>(*n);
  }
  return a->occurrences;
}

std::optional<std::uint64_t> Matches::get_u64(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  // Accepts a plus sign regardless of the argument's own setting, so "+5" reads as 5. Text that
  // does not parse, such as "-1" here, gives nullopt just like an absent argument.
  auto n = parse_u64(*v, true);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::int64_t> Matches::get_i64(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  auto n = parse_i64(*v, true);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<double> Matches::get_f64(std::string_view id) const {
  auto v = get(id);
  if (!v) return std::nullopt;
  auto n = parse_f64(*v);
  if (!n) return std::nullopt;
  return *n;
}

std::optional<std::string_view> Matches::subcommand_name() const {
  if (!sub_) return std::nullopt;
  return std::string_view(sub_->name_);
}

std::vector<std::string> Matches::command_path() const {
  std::vector<std::string> out;
  // Starts with this command, so the result has at least one entry.
  for (const Matches* m = this; m != nullptr; m = m->sub_.get()) out.push_back(m->name_);
  return out;
}

// ---------------------------------------------------------------- ParseError

ParseError::ParseError(ErrorKind kind, std::string text, std::vector<std::string> command_path, std::string arg_id)
    : kind_(kind), text_(std::move(text)), path_(std::move(command_path)), arg_id_(std::move(arg_id)) {}

// display_help_on_missing is left out on purpose of its kind: it prints a help page but counts as
// an error, so it goes to standard error with status 2.
bool ParseError::is_help_or_version() const {
  return kind_ == ErrorKind::display_help || kind_ == ErrorKind::display_version;
}

// ---------------------------------------------------------------- numbers

namespace {

constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kEmptyInt = "cannot parse integer from empty string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

}  // namespace

vorn::Result<std::uint64_t, std::string> parse_u64(std::string_view text, bool allow_plus) {
  if (text.empty()) return std::unexpected(kEmptyInt);
  std::string_view digits = text;
  if (allow_plus && digits.front() == '+') digits.remove_prefix(1);
  // Reached by a lone "+", which is reported as a bad digit rather than as empty text.
  if (digits.empty()) return std::unexpected(kInvalidDigit);
  std::uint64_t value = 0;
  // Overflow is remembered instead of returned at once, so a bad character further on takes
  // precedence: twenty nines followed by "x" is an invalid digit, not a number too large.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap unnoticed. At
    // 1844674407370955161 a next digit 5 gives a limit of the same number and fits; a 6 lowers the
    // limit to ...160 and overflows.
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return std::unexpected(kTooLarge);
  return value;
}

vorn::Result<std::int64_t, std::string> parse_i64(std::string_view text, bool allow_plus) {
  if (text.empty()) return std::unexpected(kEmptyInt);
  bool negative = false;
  std::string_view digits = text;
  // A minus is accepted regardless of allow_plus. Only one sign is removed, so "+-5" fails at the
  // second one.
  if (digits.front() == '-') {
    negative = true;
    digits.remove_prefix(1);
  } else if (allow_plus && digits.front() == '+') {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::unexpected(kInvalidDigit);
  // Accumulate as a negative number so INT64_MIN fits.
  std::int64_t value = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const int d = c - '0';
    // Division truncates towards zero, which rounds this negative limit up as needed. At
    // -922337203685477580 a digit 8 gives an equal limit and reaches INT64_MIN exactly; a 9 gives
    // ...579 and overflows.
    if (value < (INT64_MIN + d) / 10) overflow = true;
    if (!overflow) value = value * 10 - d;
  }
  if (overflow) return std::unexpected(negative ? kTooSmall : kTooLarge);
  if (!negative) {
    // 9223372036854775808 fits only as a negative number, and negating INT64_MIN would be
    // undefined behaviour.
    if (value == INT64_MIN) return std::unexpected(kTooLarge);
    value = -value;
  }
  return value;
}

// Checks the form by hand first, because strtod alone would also take leading blanks, hexadecimal,
// "inf" and "nan".
vorn::Result<double, std::string> parse_f64(std::string_view text) {
  if (text.empty()) return std::unexpected("cannot parse float from empty string");
  // Plain decimal forms only: [+-]digits[.digits][(e|E)[+-]digits].
  std::size_t i = 0;
  if (text[i] == '+' || text[i] == '-') ++i;
  // Digits are counted on each side of the point so that ".5" and "5." pass while "." does not.
  // The casts matter because isdigit is undefined for negative char values.
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++int_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++frac_digits;
  }
  bool ok = int_digits + frac_digits > 0;
  if (ok && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs at least one digit, so "1e" and "1e+" are refused.
    std::size_t exp_digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i, ++exp_digits;
    ok = exp_digits > 0;
  }
  if (!ok || i != text.size()) return std::unexpected("invalid float literal");
  // A string_view need not end in a null byte, which strtod relies on.
  const std::string copy(text);
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  // A well-formed number can still be too big: "1e999" becomes infinity and is refused.
  if (!std::isfinite(value)) return std::unexpected("invalid float literal");
  return value;
}

vorn::Result<std::uint64_t, std::string> parse_u64_in(std::string_view text, std::uint64_t min, std::uint64_t max,
                                                      bool allow_plus) {
  auto v = parse_u64(text, allow_plus);
  if (!v) return v;
  // Both bounds are allowed values. The message prints the parsed number, so "007" is reported as
  // 7.
  if (*v < min || *v > max)
    return std::unexpected(std::to_string(*v) + " is not in " + std::to_string(min) + "..=" + std::to_string(max));
  return v;
}

vorn::Result<std::int64_t, std::string> parse_i64_in(std::string_view text, std::int64_t min, std::int64_t max,
                                                     bool allow_plus) {
  auto v = parse_i64(text, allow_plus);
  if (!v) return v;
  if (*v < min || *v > max)
    return std::unexpected(std::to_string(*v) + " is not in " + std::to_string(min) + "..=" + std::to_string(max));
  return v;
}

namespace {

// Shortest text that reads back as the same double ("0.5", "2", "1e-7").
std::string format_double(double v) {
  char buf[64];
  // Seventeen significant digits reproduce any finite double, so the loop needs no more. For 0.25,
  // one digit gives "0.2", which reads back differently, and two give "0.25". An infinite bound
  // prints as "inf" and stops at once.
  for (int precision = 1; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  return buf;
}

}  // namespace

// Unlike the integer versions, the error quotes the text as typed, while the bounds use their
// shortest form.
vorn::Result<double, std::string> parse_f64_in(std::string_view text, double min, double max) {
  auto v = parse_f64(text);
  if (!v) return v;
  if (*v < min || *v > max)
    return std::unexpected(std::string(text) + " is not in " + format_double(min) + "..=" + format_double(max));
  return v;
}

// ---------------------------------------------------------------- similarity

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  // Compares code points rather than bytes, so an accented letter stored as one code point counts
  // as one character.
  std::vector<char32_t> a, b;
  for (std::size_t i = 0; i < a_text.size();) {
    auto d = text::decode_utf8(a_text.substr(i));
    a.push_back(d.value);
    // The loop ends only because each decoded length is at least 1.
    i += d.length;
  }
  for (std::size_t i = 0; i < b_text.size();) {
    auto d = text::decode_utf8(b_text.substr(i));
    b.push_back(d.value);
    i += d.length;
  }
  if (a.empty() && b.empty()) return 1.0;
  // Also keeps the divisions by the two lengths below from dividing by zero.
  if (a.empty() || b.empty()) return 0.0;
  std::size_t range = std::max(a.size(), b.size()) / 2;
  // Characters match only within this distance: a longer length of 6 gives 2. The test keeps
  // length 1 from wrapping the unsigned value below zero.
  range = range > 0 ? range - 1 : 0;
  std::vector<bool> a_used(a.size()), b_used(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Clamped at 0 for the same reason. If b is much shorter, lo may pass hi and the inner loop
    // does not run.
    const std::size_t lo = i > range ? i - range : 0;
    const std::size_t hi = std::min(b.size(), i + range + 1);
    for (std::size_t j = lo; j < hi; ++j) {
      // Takes the first free equal character, and marking it used keeps repeated letters from
      // matching the same one twice.
      if (!b_used[j] && a[i] == b[j]) {
        a_used[i] = b_used[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t transpositions = 0;
  std::size_t j = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Both sides have the same number of used characters, so each one here has a partner and the
    // scan through b_used stays in range.
    if (!a_used[i]) continue;
    while (!b_used[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  // Each swapped pair was counted twice. "martha" and "marhta" match in 6 characters with 2 out of
  // place, so 1 transposition.
  transpositions /= 2;
  const double m = static_cast<double>(matches);
  // Averages the matched share of each text and the share in order; for that pair (1 + 1 + 5/6) /
  // 3 is about 0.944.
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) +
          (m - static_cast<double>(transpositions)) / m) /
         3.0;
}

}  // namespace vorn::platform::args
