// Checks of one command level once its words, environment variables and
// defaults are in: help on an empty command line, a missing subcommand,
// conflicts, then missing required arguments. The first failure is the
// error.

#include <algorithm>

#include "platform/args/internal.hpp"
#include "platform/result/result.hpp"

namespace vorn::platform::args {

namespace {

using Result = vorn::Result<void, ParseError>;

class LevelChecks {
 public:
  LevelChecks(const Level& level, const std::vector<MatchedArg>& matched, std::size_t cmdline_count)
      : level_(level), matched_(matched), cmdline_count_(cmdline_count) {}

  Result validate(bool has_sub) const {
    const auto& cd = level_.data();
    if (!has_sub && cd.arg_required_else_help && cmdline_count_ == 0) {
      return std::unexpected(
          ParseError(ErrorKind::display_help_on_missing, render_help_page(level_, false), level_.path));
    }
    if (!has_sub && cd.subcommand_required) {
      ErrorParts p;
      p.kind = ErrorKind::missing_subcommand;
      p.message = "'" + level_.bin_name + "' requires a subcommand but one was not provided";
      const auto names = level_.all_subcommand_names();
      if (!names.empty()) {
        p.message += "\n  [subcommands: ";
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (i != 0) p.message += ", ";
          p.message += escape_if_spaced(names[i]);
        }
        p.message += "]";
      }
      p.usage = usage_with_title(level_, {});
      return std::unexpected(error(std::move(p)));
    }
    if (auto r = validate_conflicts(); !r) return r;
    return validate_required();
  }

  // Ids an argument or group excludes by its own definition.
  std::vector<std::string> direct_conflicts(std::string_view id) const {
    std::vector<std::string> out;
    if (const Arg* a = level_.find_id(id)) {
      out = a->data().extra().conflicts;
      for (const auto& gid : level_.groups_of(id)) {
        const ArgGroup* g = level_.find_group(gid);
        for (const auto& c : g->data().conflicts) out.push_back(c);
        if (!g->is_multiple())
          for (const auto& member : g->get_args())
            if (member != id) out.push_back(member);
      }
    } else if (const ArgGroup* g = level_.find_group(id)) {
      out = g->data().conflicts;
    }
    return out;
  }

  // The given arguments and their groups, with what each excludes.
  std::vector<std::pair<std::string, std::vector<std::string>>> potential_conflicts() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    std::vector<std::string> seen;
    for (const auto& id : explicit_ids()) {
      if (level_.find_id(id) == nullptr) continue;
      if (!contains(seen, id)) {
        seen.push_back(id);
        out.emplace_back(id, direct_conflicts(id));
      }
      for (const auto& gid : level_.groups_of(id)) {
        if (contains(seen, gid)) continue;
        seen.push_back(gid);
        out.emplace_back(gid, direct_conflicts(gid));
      }
    }
    return out;
  }

  std::vector<std::string> gather_conflicts(
      std::string_view id, const std::vector<std::pair<std::string, std::vector<std::string>>>& potential) const {
    const auto mine = direct_conflicts(id);
    std::vector<std::string> out;
    for (const auto& [other, others] : potential) {
      if (other == id) continue;
      if (contains(mine, other)) out.push_back(other);
      if (contains(others, id)) out.push_back(other);
    }
    return out;
  }

  Result validate_conflicts() const {
    const auto potential = potential_conflicts();
    for (const auto& id : explicit_ids()) {
      const Arg* a = level_.find_id(id);
      if (a == nullptr) continue;
      const auto conflict_ids = gather_conflicts(id, potential);
      if (conflict_ids.empty()) continue;

      std::vector<std::string> seen, shown;
      for (const auto& c : conflict_ids) {
        std::vector<std::string> members;
        if (level_.find_group(c) != nullptr) {
          for (const Arg* m : level_.groups_members(c)) members.push_back(m->id());
        } else {
          members.push_back(c);
        }
        for (const auto& m : members) {
          if (contains(seen, m)) continue;
          seen.push_back(m);
          if (const Arg* ma = level_.find_id(m)) shown.push_back(arg_display(ma->data()));
        }
      }
      ErrorParts p;
      p.kind = ErrorKind::argument_conflict;
      p.arg_id = id;
      p.message = "the argument '" + arg_display(a->data()) + "' cannot be used with";
      if (shown.size() == 1) {
        p.message += " '" + shown.front() + "'";
      } else {
        p.message += ":";
        for (const auto& s : shown) p.message += "\n  " + s;
      }
      std::vector<std::string> used;
      for (const auto& u : explicit_visible_ids())
        if (!contains(conflict_ids, u)) used.push_back(u);
      std::vector<std::string> required;
      for (const auto& u : used)
        if (const Arg* ua = level_.find_id(u))
          for (const auto& r : ua->data().extra().requires_ids)
            if (!contains(used, r) && !contains(conflict_ids, r)) required.push_back(r);
      for (const auto& u : used) required.push_back(u);
      p.usage = usage_with_title(level_, required);
      return std::unexpected(error(std::move(p)));
    }
    return {};
  }

  std::vector<std::string> unroll_requires(const std::string& id) const { return args::unroll_requires(level_, id); }

  Result validate_required() const {
    std::vector<std::string> required = required_graph(level_);
    const auto present = explicit_ids();
    for (const auto& id : present) {
      for (auto& r : unroll_requires(id)) insert_unique(required, std::move(r));
      for (const auto& gid : level_.groups_of(id))
        for (const auto& r : level_.find_group(gid)->data().requires_ids) insert_unique(required, r);
    }
    const auto potential = potential_conflicts();
    std::vector<std::string> missing;
    std::size_t highest_index = 0;
    for (const auto& r : required) {
      if (is_explicit(r)) continue;
      if (!gather_conflicts(r, potential).empty()) continue;
      missing.push_back(r);
      if (const Arg* a = level_.find_id(r)) highest_index = std::max(highest_index, a->data().index);
    }
    for (const Arg* p : level_.positionals()) {
      if (p->data().index < highest_index && !is_explicit(p->id())) insert_unique(missing, p->id());
    }
    if (missing.empty()) return {};

    const auto listed = required_usage_from(level_, required, missing, present);
    ErrorParts p;
    p.kind = ErrorKind::missing_required_argument;
    p.arg_id = missing.front();
    p.message = "the following required arguments were not provided:";
    for (const auto& s : listed) p.message += "\n  " + s;
    std::vector<std::string> used = explicit_visible_ids();
    for (const auto& m : missing) used.push_back(m);
    p.usage = usage_with_title(level_, used, required);
    return std::unexpected(error(std::move(p)));
  }

 private:
  ParseError error(ErrorParts parts) const { return build_error(level_, std::move(parts)); }
  bool is_explicit(std::string_view id) const { return args::is_explicit(level_, matched_, id); }
  std::vector<std::string> explicit_ids() const { return args::explicit_ids(matched_); }
  std::vector<std::string> explicit_visible_ids() const { return args::explicit_visible_ids(level_, matched_); }

  const Level& level_;
  const std::vector<MatchedArg>& matched_;
  std::size_t cmdline_count_;
};

}  // namespace

bool is_explicit(const Level& level, const std::vector<MatchedArg>& matched, std::string_view id) {
  if (const ArgGroup* g = level.find_group(id)) {
    for (const auto& member : g->get_args())
      if (is_explicit(level, matched, member)) return true;
    return false;
  }
  for (const auto& m : matched)
    if (m.id == id) return m.source == ValueSource::env || m.source == ValueSource::command_line;
  return false;
}

std::vector<std::string> explicit_ids(const std::vector<MatchedArg>& matched) {
  std::vector<std::string> out;
  for (const auto& m : matched)
    if (m.source == ValueSource::env || m.source == ValueSource::command_line) out.push_back(m.id);
  return out;
}

std::vector<std::string> explicit_visible_ids(const Level& level, const std::vector<MatchedArg>& matched) {
  std::vector<std::string> out;
  for (const auto& id : explicit_ids(matched))
    if (const Arg* a = level.find_id(id); a != nullptr && !a->is_hidden()) out.push_back(id);
  return out;
}

Result validate_level(const Level& level, const std::vector<MatchedArg>& matched, std::size_t cmdline_count,
                      bool has_sub) {
  return LevelChecks(level, matched, cmdline_count).validate(has_sub);
}

}  // namespace vorn::platform::args
