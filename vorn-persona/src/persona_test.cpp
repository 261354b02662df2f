/*
 * Runs whole persona texts through split_frontmatter and parse_persona_md and compares the parts,
 * the records or the error text that comes back. Most tests are tables: a line or two is added to
 * a valid head, the text is parsed, and one field, the JSON form or the message is checked. Where
 * to_json is used, a test pins both the parse and the members that are written. The failing cases
 * also fix an order: sizes are tested before YAML is read, and YAML errors come before missing
 * fields. The tests share no state.
 */
#include "vorn-persona/src/persona.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::persona {
namespace {

// A closing line is a line feed, three dashes and then the end of the line or of the text, so
// "----" and "---x" in the fifth case stay inside the front matter. The opening dashes must be the
// first bytes: a line feed or byte order mark before them, or a blank after them, gives no split.
// Only the last break before the closing line is left out, so "a: 1\r\n\r\n---" yields "a: 1\r\n".
TEST(SplitFrontmatter, FindsTheDelimitersAsWritten) {
  struct Case {
    std::string text;
    bool ok;
    std::string frontmatter;
    std::string body;
  };
  const Case cases[] = {
      {"---\na: 1\n---\nbody\n", true, "a: 1", "body\n"},
      {"---\r\na: 1\r\n---\r\nbody\r\n", true, "a: 1", "body\r\n"},
      {"---\r\na: 1\r\n\r\n---\r\nbody\r\n", true, "a: 1\r\n", "body\r\n"},
      {"---\na: 1\n---", true, "a: 1", ""},
      {"---\na: 1\n----\nb: 2\n---x\n---\nrest", true, "a: 1\n----\nb: 2\n---x", "rest"},
      {"---\na: 1\n---\n\nbody", true, "a: 1", "\nbody"},
      // A closing line right after the opening one needs a line feed of its own.
      {"---\n---\nbody", false, "", ""},
      {"---\n\n---\nbody", true, "", "body"},
      {"---", false, "", ""},
      {"---\r", false, "", ""},
      {"--- \na: 1\n---\n", false, "", ""},
      {"\n---\na: 1\n---\n", false, "", ""},
      {"\xEF\xBB\xBF---\na: 1\n---\n", false, "", ""},
      {"---\na: 1\n", false, "", ""},
  };
  for (const auto& c : cases) {
    // The views in the result point into c.text, which the table keeps alive for the whole loop; a
    // temporary string here would leave them dangling.
    const auto split = split_frontmatter(c.text);
    ASSERT_EQ(split.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(split.error().message(), "missing `---` frontmatter delimiters");
      continue;
    }
    EXPECT_EQ(split->frontmatter, c.frontmatter) << c.text;
    EXPECT_EQ(split->body, c.body) << c.text;
  }
}

TEST(ParsePersonaMd, ReadsEveryKeyAndKeepsTheBodyAsWritten) {
  // The text also holds what the parser tolerates: "cwd" in a server and "other" in respond_to are
  // unknown keys that are dropped without an error, and the number 3 is kept as the version string
  // "3". The body starts with blanks and ends in CRLF to show that it is neither trimmed nor
  // converted.
  const std::string text =
      "---\nname: ann\ndisplay_name: Ann\ndescription: d\navatar: a.png\nversion: 3\nauthor: me\n"
      "skills: [x, y]\nmcp_servers:\n  - {name: s, command: c, args: [a], env: {K: v}, cwd: /tmp}\n"
      "subscribe: [\"#a\"]\nrespond_to: {mentions: false, keywords: [k], other: 1}\nmodel: p:m\n"
      "runtime: vorn-agent\ntemperature: 0.5\nmax_context_tokens: 4096\nthread_replies: false\n"
      "broadcast_replies: true\nhooks: {on_start: s, on_message: m}\n---\n  body\r\n";
  const auto p = parse_persona_md(text);
  ASSERT_TRUE(p) << p.error().message();
  // The dump lists members in name order, not in the order of the file. on_stop and all_messages
  // were not set and must not appear, not even as null.
  EXPECT_EQ(
      platform::json::dump(to_json(*p)),
      R"({"author":"me","avatar":"a.png","broadcast_replies":true,"description":"d","display_name":"Ann",)"
      R"("hooks":{"on_message":"m","on_start":"s"},"max_context_tokens":4096,)"
      R"("mcp_servers":[{"args":["a"],"command":"c","env":{"K":"v"},"name":"s"}],"model":"p:m","name":"ann",)"
      R"("prompt":"  body\r\n","runtime":"vorn-agent","skills":["x","y"],"subscribe":["#a"],)"
      R"("temperature":0.5,"thread_replies":false,"triggers":{"keywords":["k"],"mentions":false},"version":"3"})");
  // With the required keys alone, the lists skills and mcp_servers are still written, as empty
  // arrays, while unset optional members are left out. The text ends at the closing dashes, so the
  // prompt is empty.
  const auto minimal = parse_persona_md("---\nname: n\ndisplay_name: D\ndescription: d\n---");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(platform::json::dump(to_json(*minimal)),
            R"({"description":"d","display_name":"D","mcp_servers":[],"name":"n","prompt":"","skills":[]})");
}

// Values as YAML 1.2's core schema reads them, tags included.
TEST(ParsePersonaMd, ReadsValuesAsTheCoreSchemaDoes) {
  // Each line joins a front matter that already has the required keys, so the outcome rests on
  // that line alone. A tag outranks the quoting: !!int "12" is the number 12, while !!str 5 is the
  // text "5". The 30-digit temperature is rounded to the nearest double instead of being refused.
  const struct {
    std::string line;
    std::string key;
    std::string json;  // the key's value in the JSON form
  } cases[] = {
      {"temperature: !!float 1", "temperature", "1"},
      {"temperature: -0", "temperature", "0"},
      {"temperature: !!float \"0.25\"", "temperature", "0.25"},
      {"temperature: 123456789012345678901234567890", "temperature", "1.2345678901234568e+29"},
      {"max_context_tokens: !!int \"12\"", "max_context_tokens", "12"},
      {"max_context_tokens: -0", "max_context_tokens", "0"},
      {"thread_replies: !!bool \"false\"", "thread_replies", "false"},
      {"model: !!str 5", "model", "\"5\""},
      {"model: \"gpt-5\" # a comment", "model", "\"gpt-5\""},
      {"avatar: !!null \"\"", "avatar", "null"},
      {"respond_to: {keywords: [?a, ?b c]}", "triggers", R"({"keywords":["?a","?b c"]})"},
  };
  for (const auto& c : cases) {
    const auto p = parse_persona_md("---\nname: n\ndisplay_name: D\ndescription: d\n" + c.line + "\n---\n");
    ASSERT_TRUE(p) << c.line << ": " << p.error().message();
    const auto json = to_json(*p);
    // An unset optional has no member in the JSON form, so a missing key counts as "null" here.
    // That is how the avatar case passes: !!null "" leaves avatar unset.
    EXPECT_EQ(json.contains(c.key) ? platform::json::dump(json.at(c.key)) : "null", c.json) << c.line;
  }
}

// The front matter is read up to and with the line break before the
// closing "---", so a block scalar that ends it keeps its last line break.
TEST(ParsePersonaMd, AFrontMatterEndingInABlockScalarKeepsItsLineBreak) {
  // The same persona with LF and with CRLF line ends. Both must give "two\nlines\n", because YAML
  // reads a CRLF pair as one line feed.
  for (const char* text : {"---\nname: n\ndisplay_name: D\ndescription: |\n  two\n  lines\n---\nbody",
                           "---\r\nname: n\r\ndisplay_name: D\r\ndescription: |\r\n  two\r\n  lines\r\n---\r\nbody"}) {
    const auto p = parse_persona_md(text);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->description, "two\nlines\n");
    EXPECT_EQ(p->prompt, "body");
  }
}

// A block that keeps its line breaks (|+, >+) keeps every one before the
// closing line: the break in front of "---" ends the front matter's last
// line, an empty line or one of blanks too, as YAML 1.2 reads the text
// between the delimiters. A file with CRLF line ends reads as its LF twin.
TEST(ParsePersonaMd, AKeepingBlockThatEndsTheFrontMatterKeepsEachBreakBeforeTheClosingLine) {
  // The loop puts one more line feed and the closing dashes after each frontmatter. So "|+\n  m"
  // reads as "m\n", and "|+\n  m\n" as "m\n\n", since the added break ends one more empty line.
  // For the same text "|" keeps a single break and "|-" keeps none.
  const struct {
    const char* frontmatter;
    const char* model;
  } cases[] = {
      {"model: |+\n  m", "m\n"},
      {"model: |+\n  m\n", "m\n\n"},
      {"model: |+\n  m\n\n", "m\n\n\n"},
      {"model: |+\n  m\n  ", "m\n\n"},
      {"model: |+\n  m\n ", "m\n\n"},
      {"model: >+\n  m\n", "m\n\n"},
      {"model: |\n  m\n", "m\n"},
      {"model: |-\n  m\n", "m"},
      {"model: |+\r\n  m\r", "m\n"},
      {"model: |+\r\n  m\r\n\r", "m\n\n"},
      {"model: |+\n  m\n\n\n", "m\n\n\n\n"},
      {"model: >+\n  m\n\n", "m\n\n\n"},
      {"model: |+\n  m\n  \n", "m\n\n\n"},
      // No text: each line but the header's is an empty line it keeps.
      {"model: |+", ""},
      {"model: |+\n", "\n"},
      {"model: |+\n   ", "\n"},
      {"model: >+\n\n", "\n\n"},
      // A last line of blanks deeper than the block's indentation is a
      // content line, which the closing line's break ends.
      {"model: |\n  m\n   ", "m\n \n"},
      {"model: |+\n  m\n    ", "m\n  \n"},
      {"model: >\n  m\n   ", "m\n \n"},
      {"model: |-\n  m\n   ", "m\n "},
      {"model: >-\n  m\n   ", "m\n "},
  };
  const auto crlf = [](const std::string& lf) {
    std::string out;
    for (std::size_t i = 0; i < lf.size(); ++i) {
      // A carriage return already in front of a line feed is dropped here and put back by the next
      // step, so "a\r\nb" stays as it is and does not become "a\r\r\nb".
      if (lf[i] == '\r' && i + 1 < lf.size() && lf[i + 1] == '\n') continue;
      if (lf[i] == '\n') out += '\r';
      out += lf[i];
    }
    return out;
  };
  for (const auto& c : cases) {
    // The line feed after c.frontmatter is the break under test. In the rows that end in a lone
    // "\r" it completes a CRLF pair.
    const std::string text =
        std::string("---\nname: n\ndisplay_name: D\ndescription: d\n") + c.frontmatter + "\n---\nb";
    for (const std::string& form : {text, crlf(text)}) {
      const auto p = parse_persona_md(form);
      ASSERT_TRUE(p) << p.error().message() << " " << ::testing::PrintToString(form);
      EXPECT_EQ(p->model, c.model) << ::testing::PrintToString(form);
      EXPECT_EQ(p->prompt, "b");
    }
  }
}

TEST(ParsePersonaMd, RefusesWithTheReadersAndItsOwnTexts) {
  const std::string head = "---\nname: n\ndisplay_name: D\ndescription: d\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // respond_to and triggers fill one field, so giving both is a duplicate, reported as triggers. A
  // "--- " line with a trailing blank does not close the front matter; YAML takes it as the start
  // of a second document. Required strings made of blanks count as empty, and name is tested
  // before display_name, so the row where both are empty reports name.
  const Case cases[] = {
      {head + "colour: red\n---\n",
       "failed to parse YAML frontmatter: unknown field `colour`, expected one of `name`, `display_name`, `avatar`, "
       "`description`, `version`, `author`, `skills`, `mcp_servers`, `subscribe`, `respond_to`, `triggers`, `model`, "
       "`runtime`, `temperature`, `max_context_tokens`, `thread_replies`, `broadcast_replies`, `hooks` at line 4 "
       "column 1"},
      {head + "name: again\n---\n", "failed to parse YAML frontmatter: duplicate field `name` at line 4 column 1"},
      {head + "triggers: {}\nrespond_to: {}\n---\n",
       "failed to parse YAML frontmatter: duplicate field `triggers` at line 5 column 1"},
      {head + "hooks: {on_exit: x}\n---\n",
       "failed to parse YAML frontmatter: unknown field `on_exit`, expected one of `on_start`, `on_stop`, "
       "`on_message` at line 4 column 9"},
      {head + "mcp_servers:\n  - command: c\n---\n",
       "failed to parse YAML frontmatter: missing field `name` at line 5 column 5"},
      {head + "mcp_servers:\n  - name: s\n---\n",
       "failed to parse YAML frontmatter: missing field `command` at line 5 column 5"},
      {head + "mcp_servers: [plain]\n---\n",
       "failed to parse YAML frontmatter: invalid type: string \"plain\", expected struct McpServerConfig at line 4 "
       "column 15"},
      {head + "hooks: [a]\n---\n",
       "failed to parse YAML frontmatter: invalid type: sequence, expected struct Hooks at line 4 column 8"},
      {head + "triggers: yes\n---\n",
       "failed to parse YAML frontmatter: invalid type: string \"yes\", expected struct RespondTo at line 4 column 11"},
      {"---\n- a\n---\n",
       "failed to parse YAML frontmatter: invalid type: sequence, expected struct Frontmatter at line 1 column 1"},
      {head + "thread_replies: \"true\"\n---\n",
       "failed to parse YAML frontmatter: invalid type: string \"true\", expected a boolean at line 4 column 17"},
      {head + "max_context_tokens: -1\n---\n",
       "failed to parse YAML frontmatter: invalid value: integer `-1`, expected u64 at line 4 column 21"},
      {head + "temperature: warm\n---\n",
       "failed to parse YAML frontmatter: invalid type: string \"warm\", expected f64 at line 4 column 14"},
      // Numbers the persona's JSON form cannot hold.
      {head + "temperature: .nan\n---\n",
       "failed to parse YAML frontmatter: invalid value: floating point `.nan`, expected a finite f64 at line 4 column "
       "14"},
      {head + "temperature: -.inf\n---\n",
       "failed to parse YAML frontmatter: invalid value: floating point `-.inf`, expected a finite f64 at line 4 "
       "column 14"},
      {head + "temperature: 1e400\n---\n",
       "failed to parse YAML frontmatter: invalid value: floating point `1e400`, expected a finite f64 at line 4 "
       "column 14"},
      // A front matter is one document: what follows a "--- " or "..." line
      // is not dropped unread.
      {head + "--- \nmodel: gpt-5\nthread_replies: nope\n---\n",
       "failed to parse YAML frontmatter: expected one document, but another starts at line 4 column 1"},
      {head + "...\nmodel: gpt-5\n---\n",
       "failed to parse YAML frontmatter: expected one document, but another starts at line 5 column 1"},
      {head + "temperature: !!float abc\n---\n",
       "failed to parse YAML frontmatter: \"abc\" is not a valid !!float at line 4 column 14"},
      {head + "temperature: !foo 1\n---\n",
       "failed to parse YAML frontmatter: the tag !foo is not one of the core schema's at line 4 column 14"},
      {head + "max_context_tokens: !!float 1\n---\n",
       "failed to parse YAML frontmatter: invalid type: floating point `1`, expected u64 at line 4 column 21"},
      // Hex and octal integers past 64 bits name bits no number here holds;
      // a decimal one reads as the nearest double (above).
      {head + "temperature: 0x10000000000000000\n---\n",
       "failed to parse YAML frontmatter: invalid value: integer `0x10000000000000000` is out of range, expected f64 "
       "at line 4 column 14"},
      {head + "temperature: 0o2000000000000000000000\n---\n",
       "failed to parse YAML frontmatter: invalid value: integer `0o2000000000000000000000` is out of range, expected "
       "f64 at line 4 column 14"},
      {head + "max_context_tokens: 0x10000000000000000\n---\n",
       "failed to parse YAML frontmatter: invalid value: integer `0x10000000000000000` is out of range, expected u64 "
       "at line 4 column 21"},
      {head + "model: \"gpt-5\"#c\n---\n",
       "failed to parse YAML frontmatter: a comment needs a blank before its `#` at line 4 column 15"},
      {"---\ndisplay_name: D\ndescription: d\n---\n", "missing required field: name"},
      {"---\nname: n\ndescription: d\n---\n", "missing required field: display_name"},
      {"---\nname: n\ndisplay_name: D\n---\n", "missing required field: description"},
      {"---\nname: n\ndisplay_name: D\ndescription: \"  \"\n---\n", "missing required field: description (empty)"},
      {"---\nname: \" \"\ndisplay_name: \"\"\ndescription: d\n---\n", "missing required field: name (empty)"},
      {"no front matter", "missing `---` frontmatter delimiters"},
  };
  for (const auto& c : cases) {
    const auto p = parse_persona_md(c.text);
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
  // Syntax errors carry the YAML reader's own words and the position.
  const auto syntax = parse_persona_md(head + "skills: [a, b\n---\n");
  ASSERT_FALSE(syntax);
  // Only the prefix and the presence of a position are compared, since the words between them are
  // the YAML reader's.
  EXPECT_TRUE(syntax.error().message().starts_with("failed to parse YAML frontmatter: ")) << syntax.error().message();
  EXPECT_NE(syntax.error().message().find(" at line "), std::string::npos);
}

TEST(ParsePersonaMd, TestsBothLimitsBeforeReadingAnyYaml) {
  // The padding is a YAML comment, so only the limits can refuse it.
  const auto frontmatter_of = [](std::size_t bytes) {
    std::string fm = "name: n\ndisplay_name: D\ndescription: d\n#";
    // The fixed part is 40 bytes, so a size of 1048576 takes 1048536 bytes of padding. A size
    // below 40 would wrap the unsigned subtraction, so callers must ask for at least that much.
    fm.append(bytes - fm.size(), 'x');
    return fm;
  };
  // Exactly at the limit passes. The break in front of the closing dashes is not counted; with it
  // this front matter would be one byte over.
  const std::string at_limit = "---\n" + frontmatter_of(kMaxFrontmatterBytes) + "\n---\n";
  EXPECT_TRUE(parse_persona_md(at_limit));
  const std::string body_at_limit(kMaxBodyBytes, 'b');
  EXPECT_TRUE(parse_persona_md(at_limit + body_at_limit));
  EXPECT_EQ(parse_persona_md(at_limit + body_at_limit + "b").error().message(), "body exceeds 262144 bytes");
  // The front matter is one byte over and the body is over as well. The error names the front
  // matter, so its size is tested first.
  const std::string over = "---\n" + frontmatter_of(kMaxFrontmatterBytes + 1) + "\n---\n";
  EXPECT_EQ(parse_persona_md(over + body_at_limit + "b").error().message(), "frontmatter exceeds 1048576 bytes");
  // Not YAML at all, yet over the limit: the limit speaks first.
  EXPECT_EQ(parse_persona_md("---\n[" + std::string(kMaxFrontmatterBytes, '[') + "\n---\n").error().message(),
            "frontmatter exceeds 1048576 bytes");
}

}  // namespace
}  // namespace vorn::persona
