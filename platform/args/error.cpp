// Error blocks: "error: ...", suggestions, usage, and the hint to try --help.

#include <algorithm>

#include "platform/args/internal.hpp"
#include "platform/text/text.hpp"

namespace vorn::platform::args {

std::optional<std::string> help_flag_of(const Level& level) {
  const auto& d = level.data();
  if (!d.disable_help_flag) return std::string("--help");
  if (level.has_subcommands() && !d.disable_help_subcommand) return std::string("help");
  return std::nullopt;
}

std::vector<std::string> did_you_mean(std::string_view word, const std::vector<std::string>& names) {
  // Against a candidate of n characters no word of 10n characters or more
  // scores above 0.7 (its share of matched characters is at most a tenth),
  // so a long word is not compared at all: the comparison costs the product
  // of the two lengths.
  std::size_t longest = 0;
  for (const auto& n : names) longest = std::max(longest, text::count_chars(n));
  if (word.size() >= 10 * longest && text::count_chars(word) >= 10 * longest) return {};
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& n : names) {
    const double score = jaro_similarity(word, n);
    if (score > 0.7) scored.emplace_back(score, n);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> out;
  for (auto& [score, n] : scored) out.push_back(std::move(n));
  return out;
}

ParseError build_error(const Level& level, ErrorParts parts) {
  std::string out = "error: " + parts.message;
  bool suggested = false;
  if (!parts.did_you_mean.empty()) {
    out += "\n\n";
    suggested = true;
    if (parts.did_you_mean.size() == 1) {
      out += "  tip: a similar " + parts.did_you_mean_what + " exists: ";
    } else {
      out += "  tip: some similar " + parts.did_you_mean_what + "s exist: ";
    }
    for (std::size_t i = 0; i < parts.did_you_mean.size(); ++i) {
      if (i != 0) out += ", ";
      out += "'" + parts.did_you_mean[i] + "'";
    }
  }
  if (!parts.tips.empty()) {
    if (!suggested) out += "\n";
    for (const auto& t : parts.tips) out += "\n  tip: " + t;
  }
  if (parts.usage) out += "\n\n" + *parts.usage;
  if (const auto flag = help_flag_of(level)) {
    out += "\n\nFor more information, try '" + *flag + "'.\n";
  } else {
    out += "\n";
  }
  return ParseError(parts.kind, std::move(out), level.path, std::move(parts.arg_id));
}

}  // namespace vorn::platform::args
