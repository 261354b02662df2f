#include "vorn-dev-mcp/src/todo/todo.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::dev_mcp {
namespace {

using platform::json::Json;
using todo::Item;

todo::TodoParams replace(std::vector<Item> items) { return todo::TodoParams{std::move(items)}; }

TEST(Todo, FreshListAndHooks) {
  TodoState state;
  EXPECT_EQ(state.handle_todo({}).value(), "(todo list is empty)");
  EXPECT_EQ(state.stop_objection(), "");
  EXPECT_EQ(state.post_compact(), "");
}

TEST(Todo, RenderingMarksTheFirstOpenItem) {
  TodoState state;
  // The bytes E2 86 90 are the UTF-8 left arrow. The mark follows the first item that is not done,
  // so with item 1 done it would move on to a later one.
  const std::string rendering = "[ ] 1. write tests  \xE2\x86\x90 next\n[x] 2. build\n[ ] 3. land\n";
  EXPECT_EQ(state.handle_todo(replace({{"write tests"}, {"build", true}, {"land"}})).value(), rendering);
  EXPECT_EQ(state.handle_todo({}).value(), rendering);
  EXPECT_EQ(state.stop_objection(), "You have open todo items. Keep working.\n\n" + rendering);
  EXPECT_EQ(state.post_compact(), "# Todo List\n" + rendering);

  // "land" was open and is absent from the new list, hence the warning. The blank line arises
  // because the rendering already ends in a line feed and the warning brings another; the
  // empty-list text has no line end, so no blank line appears there.
  EXPECT_EQ(state.handle_todo(replace({{"write tests", true}, {"build", true}})).value(),
            "[x] 1. write tests\n[x] 2. build\n\n\xE2\x9A\xA0\xEF\xB8\x8F 1 open item was removed from the list:\n"
            "  - \"land\"\n"
            "If accidental, re-add them. If they are complete, prefer marking items done before removing.");
  EXPECT_EQ(state.stop_objection(), "");
  // The removal warning belongs to the answer of the call that dropped the item. It is not stored,
  // so it does not show up here.
  EXPECT_EQ(state.post_compact(), "# Todo List\n[x] 1. write tests\n[x] 2. build\n");
}

TEST(Todo, RemovedOpenItemsAreNamed) {
  TodoState state;
  ASSERT_TRUE(state.handle_todo(replace({{"a"}, {"b"}, {"c", true}})).has_value());
  // Clearing warns about every open item, in list order; done items are not missed.
  EXPECT_EQ(state.handle_todo(replace({})).value(),
            "(todo list is empty)\n\xE2\x9A\xA0\xEF\xB8\x8F 2 open items were removed from the list:\n"
            "  - \"a\"\n  - \"b\"\n"
            "If accidental, re-add them. If they are complete, prefer marking items done before removing.");
}

TEST(Todo, RefusalsLeaveTheListUnchanged) {
  std::vector<Item> too_many(51, Item{"x"});
  // Distinct texts make sure the count is the only thing wrong with this list; 51 copies of "x"
  // would also be duplicates.
  for (std::size_t i = 0; i < too_many.size(); ++i) too_many[i].text = "item " + std::to_string(i);
  struct Case {
    const char* name;
    std::vector<Item> items;
    const char* error;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xA0b" would be read as one escape, not as a byte and the letter b. Item numbers in the
  // messages count from 1.
  const Case cases[] = {
      {"51 items", too_many, "too many items (max 50)"},
      {"only spaces", {{"   "}}, "item 1: text is empty"},
      {"empty", {{"ok"}, {""}}, "item 2: text is empty"},
      {"tab inside", {{"a\tb"}}, "item 1: text contains invalid characters"},
      {"line end at the end", {{"done\n"}}, "item 1: text contains invalid characters"},
      {"no-break space",
       {{"a\xC2\xA0"
         "b"}},
       "item 1: text contains invalid characters"},
      {"zero width space",
       {{"a\xE2\x80\x8B"
         "b"}},
       "item 1: text contains invalid characters"},
      {"byte order mark",
       {{"\xEF\xBB\xBF"
         "a"}},
       "item 1: text contains invalid characters"},
      {"201 characters", {{std::string(201, 'y')}}, "item 1: text exceeds 200 characters"},
      {"duplicates after trimming", {{"a"}, {"b"}, {"c"}, {"d"}, {" b "}}, "item 5: duplicate text (matches item 2)"},
  };
  // One state serves all cases, so a refused list that leaked in would show in the read at the end
  // of its own round.
  TodoState state;
  ASSERT_TRUE(state.handle_todo(replace({{"keep"}})).has_value());
  for (const Case& c : cases) {
    auto r = state.handle_todo(replace(c.items));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_EQ(state.handle_todo({}).value(), "[ ] 1. keep  \xE2\x86\x90 next\n") << c.name;
  }
}

TEST(Todo, TextsAreTrimmedAndCaseMatters) {
  TodoState state;
  // With its three surrounding spaces the first text is 203 characters long, yet it is accepted:
  // the limit of 200 applies after trimming.
  const std::string long_text(200, 'z');
  EXPECT_EQ(state.handle_todo(replace({{"  " + long_text + " "}, {"Build"}, {"build"}})).value(),
            "[ ] 1. " + long_text + "  \xE2\x86\x90 next\n[ ] 2. Build\n[ ] 3. build\n");
  // Marking an item done keeps it: no warning.
  EXPECT_EQ(state.handle_todo(replace({{long_text, true}, {"Build"}, {"build"}})).value(),
            "[x] 1. " + long_text + "\n[ ] 2. Build  \xE2\x86\x90 next\n[ ] 3. build\n");
}

TEST(Todo, ParamReaders) {
  struct Case {
    const char* args;
    const char* error;  // nullptr: readable
  };
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"todos":null})", nullptr},
      {R"({"todos":[{"text":"a"},{"text":"b","done":true}]})", nullptr},
      {R"({"todo":[]})", "unknown field `todo`, expected `todos`"},
      {R"({"todos":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"todos":["a"]})", "invalid type: string \"a\", expected struct Item"},
      {R"({"todos":[{"done":true}]})", "missing field `text`"},
      {R"({"todos":[{"text":"a","done":"no"}]})", "invalid type: string \"no\", expected a boolean"},
      {R"({"todos":[{"text":"a","x":1}]})", "unknown field `x`, expected `text` or `done`"},
      {R"({"todos":[{"text":"a","text":"b"}]})", "duplicate field `text`"},
  };
  CancelSignal cancelled;
  TodoState todo;
  for (const Case& c : cases) {
    // Filled by the parser and handed to the call, because a parsed object alone does not tell
    // that a key came twice. It is fresh for each case so that one case's duplicates cannot fail
    // the next.
    std::vector<std::string> dups;
    platform::json::ParseOptions options;
    options.duplicate_keys = &dups;
    // Dereferenced without a check, so each args text in the table has to be valid JSON.
    const Json args = *platform::json::parse(c.args, options);
    ToolCall call{nullptr, todo, args, dups, cancelled};
    auto r = todo::read_params(call);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.args << ": " << r.error().text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.args;
      EXPECT_EQ(r.error().text, c.error) << c.args;
    }
  }
  const Json none = Json::object();
  const Json some = Json{{"x", 1}};
  ToolCall empty{nullptr, todo, none, {}, cancelled};
  ToolCall extra{nullptr, todo, some, {}, cancelled};
  EXPECT_TRUE(todo::read_hook_params(empty).has_value());
  EXPECT_EQ(todo::read_hook_params(extra).error().text, "unknown field `x`, there are no fields");
}

}  // namespace
}  // namespace vorn::dev_mcp
