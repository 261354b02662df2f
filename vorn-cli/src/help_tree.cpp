/*
 * Lays out a command's visible subcommands as indented text, depth first, into one growing string.
 * render starts write_level at depth 1; for each command that function writes the name, pads to
 * the description column, lets append_wrapped break the label into lines, and then recurses.
 * Widths are counted in characters, not bytes, so names and texts outside ASCII still line up.
 */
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
// Counts label characters only, without the 32 columns before them, so a full line reaches column
// 100.
constexpr std::size_t kWrapWidth = 68;
// Stands in for a missing display order, so such commands sort after those with a lower position
// and tie with an explicit 999.
constexpr int kNoPosition = 999;

// The next run of non-white-space characters of `s` from `at`: its bytes
// and its number of characters (an invalid byte counts as one), or an empty
// word at the end. Scanned in place: the tree has hundreds of labels.
struct Word {
  // A view into the scanned string, valid only as long as that string is.
  std::string_view text;
  std::size_t chars = 0;
};
Word next_word(std::string_view s, std::size_t& at) {
  // Returns how many bytes the character at `i` takes and sets `space`. An invalid byte yields 1
  // and is not a space, so both loops below always move forward.
  const auto step = [&](std::size_t i, bool& space) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);  // White_Space in ASCII
      return std::size_t{1};
    }
    const text::Decoded d = text::decode_utf8(s.substr(i));
    space = d.valid && text::is_white_space(d.value);
    return d.valid ? d.length : std::size_t{1};
  };
  bool space = true;
  while (at < s.size()) {
    const std::size_t n = step(at, space);
    if (!space) break;
    at += n;
  }
  Word word;
  const std::size_t start = at;
  // Stops on the white space after the word without consuming it; the next call skips it.
  while (at < s.size()) {
    const std::size_t n = step(at, space);
    if (space) break;
    at += n;
    ++word.chars;
  }
  word.text = s.substr(start, at - start);
  return word;
}

// Appends the label's words, wrapped at the width, every line after the
// first starting at the description column.
void append_wrapped(std::string& out, std::string_view label) {
  std::size_t line_chars = 0;
  bool first = true;
  std::size_t at = 0;
  for (Word word = next_word(label, at); !word.text.empty(); word = next_word(label, at)) {
    if (first) {
      first = false;
      line_chars = word.chars;
    } else if (line_chars + 1 + word.chars <= kWrapWidth) {
      out += ' ';
      line_chars += 1 + word.chars;
    } else {
      // A word is never split: one longer than 68 characters gets a line to itself and runs past
      // the width. The test's 66 characters up to "mu" plus a blank and "nu" make 69, so "nu"
      // lands here.
      out += '\n';
      out.append(kDescriptionColumn, ' ');
      line_chars = word.chars;
    }
    out += word.text;
  }
  out += '\n';
}

}  // namespace

void write_level(std::string& out, const Command& cmd, std::size_t depth, std::size_t max_depth) {
  if (depth > max_depth) return;
  std::vector<const Command*> subs;
  // Skipping a hidden command here also drops its whole subtree. The pointers are used after this
  // loop, so they rely on get_subcommands exposing the stored commands themselves.
  for (const Command& sc : cmd.get_subcommands())
    if (!sc.is_hidden() && sc.get_name() != "help") subs.push_back(&sc);
  std::stable_sort(subs.begin(), subs.end(), [](const Command* a, const Command* b) {
    const int pa = a->get_display_order().value_or(kNoPosition);
    const int pb = b->get_display_order().value_or(kNoPosition);
    if (pa != pb) return pa < pb;
    return a->get_name() < b->get_name();
  });

  std::string label;
  for (const Command* sc : subs) {
    const std::size_t indent = kIndentPerLevel * depth;
    label.clear();
    bool aliased = false;
    // Visible aliases t and 2 give "[alias: t, 2] "; `aliased` chooses between the opening bracket
    // and the comma.
    for (const auto& alias : sc->data().aliases) {
      if (!alias.visible) continue;
      label += aliased ? ", " : "[alias: ";
      label += alias.name;
      aliased = true;
    }
    if (aliased) label += "] ";
    if (sc->get_about()) label += *sc->get_about();
    // Removes the blank after "]" when there is no help text, and empties a label of white space
    // only, so no line ends in padding.
    label.resize(text::trim_end(label).size());

    out.append(indent, ' ');
    out += sc->get_name();
    if (label.empty()) {
      out += '\n';
    } else {
      const std::size_t head_chars = indent + text::count_chars(sc->get_name());
      // A name of 28 characters at depth 1 makes a head of 30 and gets 2 blanks. From a head of 32
      // on, the single blank keeps name and text apart, and the test prevents the unsigned
      // subtraction from wrapping round.
      out.append(head_chars < kDescriptionColumn ? kDescriptionColumn - head_chars : 1, ' ');
      append_wrapped(out, label);
    }
    write_level(out, *sc, depth + 1, max_depth);
  }
}

std::string render(const Command& cmd, std::size_t max_depth) {
  std::string out;
  write_level(out, cmd, 1, max_depth);
  // Drops the line feed that ends the last entry; with no entries the string stays empty.
  out.resize(text::trim_end(out).size());
  return out;
}

}  // namespace vorn::cli::help_tree
