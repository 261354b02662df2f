/*
 * Compares whole rendered trees with literal text, so padding, wrapping, order and the absent
 * final line feed are all checked at once. Each test builds a small command tree in memory and
 * calls render on it; no command line is parsed.
 */
#include "vorn-cli/src/help_tree.hpp"

#include <gtest/gtest.h>

#include "platform/args/args.hpp"

namespace vorn::cli::help_tree {
namespace {

using platform::args::Command;

// With no `about` given the help text stays unset rather than being set to an empty string.
Command leaf(std::string name, std::string about = {}) {
  Command c(std::move(name));
  if (!about.empty()) c.about(std::move(about));
  return c;
}

TEST(HelpTree, ColumnsAndPadding) {
  struct Case {
    std::size_t name_len;  // the head is 2 blanks plus the name
    std::size_t blanks;    // before the description
  };
  // The description starts at column 32 while the head leaves room: 2 + 1 characters need 29
  // blanks, 2 + 28 need 2. A head of 31 needs exactly 1, and heads of 32 and 42 still get 1, which
  // pushes the text to the right.
  for (const Case c : {Case{1, 29}, Case{28, 2}, Case{29, 1}, Case{30, 1}, Case{40, 1}}) {
    Command root("r");
    root.subcommand(leaf(std::string(c.name_len, 'n'), "text"));
    EXPECT_EQ(render(root, 1), "  " + std::string(c.name_len, 'n') + std::string(c.blanks, ' ') + "text") << c.name_len;
  }
}

TEST(HelpTree, AliasesAndLabels) {
  Command root("r");
  root.subcommand(Command("one").visible_alias("o").about("First"));
  // An alias added with alias() instead of visible_alias() must not show in the brackets.
  root.subcommand(Command("two").visible_alias("t").visible_alias("2").alias("hidden-alias").about("Second"));
  root.subcommand(Command("three").visible_alias("3"));
  // Leading blanks vanish as well, because the label is put together again word by word.
  root.subcommand(Command("four").about("  trailing blanks   "));
  root.subcommand(Command("five"));
  EXPECT_EQ(render(root, 1),
            "  one                           [alias: o] First\n"
            "  two                           [alias: t, 2] Second\n"
            "  three                         [alias: 3]\n"
            "  four                          trailing blanks\n"
            "  five");
}

TEST(HelpTree, WrapsAt68AndReflowsLineFeeds) {
  Command root("r");
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi";
  // 69 characters: "nu" no longer fits the first line.
  root.subcommand(leaf("cmd", words));
  // Line feeds and runs of blanks in a help text count as plain word gaps, so the author's line
  // breaks are not kept.
  root.subcommand(leaf("flow", "first line\n\n  second   line"));
  // Wider than the 68 available, so it stands alone on its line, unsplit, and "next" has to start
  // another.
  const std::string long_word(80, 'w');
  root.subcommand(leaf("long", "short " + long_word + " next"));
  const std::string pad(32, ' ');
  EXPECT_EQ(render(root, 1), "  cmd" + std::string(27, ' ') +
                                 "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu\n" + pad +
                                 "nu xi omicron pi\n" + "  flow" + std::string(26, ' ') + "first line second line\n" +
                                 "  long" + std::string(26, ' ') + "short\n" + pad + long_word + "\n" + pad + "next");
}

TEST(HelpTree, WidthsCountCharactersNotBytes) {
  Command root("r");
  // 68 characters (72 bytes): fits one line only when counted in characters.
  const std::string dashes =
      std::string(30, 'a') + " " + std::string(17, 'b') + " \xE2\x80\x94\xE2\x80\x94 " + std::string(14, 'c');
  // With " d" added the 66 characters of `dashes` become 68, just the limit. The name is one
  // character in two bytes; a count in bytes would pad it with 28 blanks instead of 29.
  root.subcommand(leaf("é", dashes + " d"));
  EXPECT_EQ(render(root, 1), "  é" + std::string(29, ' ') + dashes + " d");
}

TEST(HelpTree, DepthOrderHiddenAndHelp) {
  Command root("r");
  Command group("group");
  group.about("Group");
  // Added before "nested" and expected before it, although the names sort the other way round:
  // position outranks name.
  group.subcommand(leaf("zeta", "Last declared, first shown"));
  Command nested("nested");
  nested.about("Nested group");
  nested.subcommand(
      leaf("deep", "A description long enough to wrap onto a second line of the tree at the third depth"));
  group.subcommand(std::move(nested));
  // "inner" is not hidden itself, but goes unseen together with its hidden parent.
  group.subcommand(Command("secret").hide().subcommand(leaf("inner", "never shown")));
  // Left out because of its name alone, as it is not marked hidden.
  group.subcommand(leaf("help", "Not listed"));
  root.subcommand(leaf("b-second"));
  root.subcommand(std::move(group));
  // A negative position puts it ahead of "b-second", which was added earlier.
  root.subcommand(leaf("a-first").display_order(-1));
  root.subcommand(Command("hidden").hide());

  EXPECT_EQ(render(root, 1), "  a-first\n  b-second\n  group                         Group");
  // The indent grows by 2 per level while the description column stays at 32, so the wrapped line
  // of "deep" is aligned like those of the upper levels.
  EXPECT_EQ(render(root, kNoDepthLimit),
            "  a-first\n"
            "  b-second\n"
            "  group                         Group\n"
            "    zeta                        Last declared, first shown\n"
            "    nested                      Nested group\n"
            "      deep                      A description long enough to wrap onto a second line of the tree at\n"
            "                                the third depth");
}

TEST(HelpTree, NoSubcommandsIsEmpty) {
  EXPECT_EQ(render(Command("alone"), kNoDepthLimit), "");
  Command root("r");
  root.subcommand(Command("x"));
  // Listing starts at depth 1, which is already beyond a limit of 0, so even an existing
  // subcommand is not shown.
  EXPECT_EQ(render(root, 0), "");
}

TEST(HelpTree, ParserPositionsBreakTiesByName) {
  // Commands never added to a parent have no position and sort as 999.
  Command root("r");
  // "b" is added first but tied with "a" at 999, so the name decides; "c" leads through its lower
  // position.
  root.subcommand(Command("b").display_order(999));
  root.subcommand(Command("a").display_order(999));
  root.subcommand(Command("c").display_order(5));
  EXPECT_EQ(render(root, 1), "  c\n  a\n  b");
}

}  // namespace
}  // namespace vorn::cli::help_tree
