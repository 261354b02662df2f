/*
 * Feeds manifest texts to parse_manifest and checks both outcomes. The first test follows an
 * accepted manifest through to_json, so the reading of the defaults and their written form are
 * checked together. The second goes through a table of refused texts and compares whole messages,
 * so a reworded reader error shows up here as well as a changed rule.
 */
#include "vorn-persona/src/manifest.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::persona {
namespace {

TEST(ParseManifest, ReadsTheRecordAndSkipsUnknownKeys) {
  // Unknown keys sit at four depths: the top level, "engines", "defaults" and the trigger record.
  // The null "description" must read as absent, and a limit of 0 must survive as a set value.
  const auto m = parse_manifest(R"({"$schema": "s", "repository": "r", "id": "i", "name": "n", "version": "1",
    "description": null, "keywords": ["k"], "engines": {"vorn": ">=1", "other": 2}, "personas": ["a.md"],
    "pack_instructions": "i.md", "mcp_config": "m.json", "hooks_config": "h.json",
    "defaults": {"respond_to": {"mentions": false, "extra": 1}, "max_context_tokens": 0, "temperature": 1,
                 "unknown": true}})");
  // Stops the test here on a refusal, since the lines below dereference the result.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(*m->id, "i");
  EXPECT_FALSE(m->description);
  EXPECT_EQ(m->engines->vorn, ">=1");
  EXPECT_EQ(m->personas, std::vector<std::string>{"a.md"});
  ASSERT_TRUE(m->defaults);
  // "respond_to" comes out as "triggers". The unset keywords are still written, as an empty list,
  // while the unset "all_messages" is left out.
  EXPECT_EQ(platform::json::dump(to_json(*m->defaults)),
            R"({"max_context_tokens":0,"temperature":1,"triggers":{"keywords":[],"mentions":false}})");
  // The other name of the trigger record reads the same.
  const auto t = parse_manifest(R"({"id":"i","name":"n","version":"1","defaults":{"triggers":{"mentions":false}}})");
  EXPECT_EQ(platform::json::dump(to_json(*t->defaults)), R"({"triggers":{"keywords":[],"mentions":false}})");
}

TEST(ParseManifest, RefusesWithTheReadersAndItsOwnTexts) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The first row has a blank id and no name, and the missing name is what gets reported: absence
  // is looked for before blankness. A null version counts as missing, not as empty. "triggers"
  // beside "respond_to" is a duplicate because both names fill one field.
  const Case cases[] = {
      {R"({"id": "  ", "version": "1"})", "missing required field: name"},
      {R"({"id": "  ", "name": "n", "version": "1"})", "missing required field: id (empty)"},
      {R"({"id": "i", "name": "n", "version": "\t"})", "missing required field: version (empty)"},
      {R"({"name": "n"})", "missing required field: id"},
      {R"({"id": "i", "name": "n", "version": null})", "missing required field: version"},
      {R"({"id":"i","name":"n","version":"1","defaults":{"max_context_tokens":-1}})",
       "failed to parse JSON: invalid value: integer `-1`, expected u64"},
      {R"({"id":"i","name":"n","version":"1","defaults":{"max_context_tokens":1.5}})",
       "failed to parse JSON: invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"i","name":"n","version":"1","defaults":{"triggers":{},"respond_to":{}}})",
       "failed to parse JSON: duplicate field `triggers`"},
      {"{\"id\":\"i\",\n \"id\":\"j\"}", "failed to parse JSON: duplicate field `id` at line 2 column 2"},
      {R"({"id":"i","name":"n","version":"1","defaults":[]})",
       "failed to parse JSON: invalid type: sequence, expected struct BehavioralDefaults"},
      {R"({"id":"i","name":"n","version":"1","engines":"x"})",
       "failed to parse JSON: invalid type: string \"x\", expected struct Engines"},
      {R"({"id":"i","name":"n","version":"1","defaults":{"triggers":true}})",
       "failed to parse JSON: invalid type: boolean `true`, expected struct RespondTo"},
      {R"({"id":"i","name":"n","version":1})", "failed to parse JSON: invalid type: integer `1`, expected a string"},
      {R"({"id":"i","name":"n","version":"1","personas":"a.md"})",
       "failed to parse JSON: invalid type: string \"a.md\", expected a sequence"},
      {"[]", "failed to parse JSON: invalid type: sequence, expected struct RawManifest"},
      {"{",
       "failed to parse JSON: syntax error in object key: unexpected end of input (expected a string) at line 1, "
       "column 2"},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(c.text);
    // An accepted text has no error to read, so the test must end before the message is compared.
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace vorn::persona
