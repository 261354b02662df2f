#include "vorn-cli/src/help_tree.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/args/args.hpp"
#include "platform/text/text.hpp"

namespace vorn::cli::help_tree {

namespace {

namespace text = platform::text;
using platform::args::Command;

constexpr std::size_t kIndentPerLevel = 2;
constexpr std::size_t kDescriptionColumn = 32;
constexpr std::size_t kWrapWidth = 68;
constexpr int kNoPosition = 999;

std::vector<std::string> wrap(std::string_view label) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t line_chars = 0;
  for (std::string_view word : text::split_white_space(label)) {
    const std::size_t word_chars = text::count_chars(word);
    if (line_chars == 0 && line.empty()) {
      line = word;
      line_chars = word_chars;
    } else if (line_chars + 1 + word_chars <= kWrapWidth) {
      line += ' ';
      line += word;
      line_chars += 1 + word_chars;
    } else {
      lines.push_back(std::move(line));
      line = word;
      line_chars = word_chars;
    }
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace

void write_level(std::string& out, const Command& cmd, std::size_t depth, std::size_t max_depth) {
  if (depth > max_depth) return;
  std::vector<const Command*> subs;
  for (const Command& sc : cmd.get_subcommands())
    if (!sc.is_hidden() && sc.get_name() != "help") subs.push_back(&sc);
  std::stable_sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) {
    const int pa = a->get_display_order().value_or(kNoPosition);
    const int pb = b->get_display_order().value_or(kNoPosition);
    if (pa != pb) return pa < pb;
    return a->get_name() < b->get_name();
  });

  for (const Command* sc : subs) {
    std::string head(kIndentPerLevel * depth, ' ');
    head += sc->get_name();

    std::string label;
    const auto aliases = sc->get_visible_aliases();
    if (!aliases.empty()) {
      label += "[alias: ";
      for (std::size_t i = 0; i < aliases.size(); ++i) {
        if (i != 0) label += ", ";
        label += aliases[i];
      }
      label += "] ";
    }
    if (sc->get_about()) label += *sc->get_about();
    label.resize(text::trim_end(label).size());

    if (label.empty()) {
      out += head;
      out += '\n';
    } else {
      const auto lines = wrap(label);
      const std::size_t head_chars = text::count_chars(head);
      const std::size_t pad = head_chars < kDescriptionColumn ? kDescriptionColumn - head_chars : 1;
      out += head;
      out.append(std::max<std::size_t>(pad, 1), ' ');
      out += lines.front();
      out += '\n';
      for (std::size_t i = 1; i < lines.size(); ++i) {
        out.append(kDescriptionColumn, ' ');
        out += lines[i];
        out += '\n';
      }
    }
    write_level(out, *sc, depth + 1, max_depth);
  }
}

std::string render(const Command& cmd, std::size_t max_depth) {
  std::string out;
  write_level(out, cmd, 1, max_depth);
  out.resize(text::trim_end(out).size());
  return out;
}

}  // namespace vorn::cli::help_tree
