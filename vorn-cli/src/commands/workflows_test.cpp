/*
 * Pins the pure helpers behind the workflow commands with literal JSON and token inputs, so no
 * client or relay takes part. The item tests compare dumped text, which fixes field names, key
 * order and fallbacks together.
 */
#include "vorn-cli/src/commands/workflows.hpp"

#include <string>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::cli::commands::workflows {
namespace {

// Dereferences the parse result unchecked, so it may be given only valid JSON literals.
Json parse(std::string_view text) { return *platform::json::parse(text); }

TEST(WorkflowsTest, ItemsTakeTheirFieldsOrFallBack) {
  EXPECT_EQ(platform::json::dump(list_item(
                parse(R"({"id":"e","kind":30620,"created_at":7,"content":"c","tags":[["d","w"]],"pubkey":"p"})"))),
            R"({"content":"c","created_at":7,"event_id":"e","kind":30620,"tags":[["d","w"]]})");
  // Wrong types fall back field by field: the negative kind and the fractional time both become 0,
  // while `tags` passes through even as an object.
  EXPECT_EQ(platform::json::dump(list_item(parse(R"({"id":1,"kind":-3,"created_at":1.5,"content":null,"tags":{}})"))),
            R"({"content":"","created_at":0,"event_id":"","kind":0,"tags":{}})");
  EXPECT_EQ(platform::json::dump(list_item(parse("{}"))),
            R"({"content":"","created_at":0,"event_id":"","kind":0,"tags":[]})");
  // The `e` tag is skipped and the first `d` tag wins, so "w" is taken and "v" ignored.
  EXPECT_EQ(platform::json::dump(run_item(
                parse(R"({"pubkey":"p","created_at":9,"content":"x","tags":[["e","t"],["d","w"],["d","v"]]})"))),
            R"({"content":"x","created_at":9,"pubkey":"p","workflow_id":"w"})");
  // A first `d` tag without a string value ends the search: the later "w" is not used.
  EXPECT_EQ(platform::json::dump(run_item(parse(R"({"pubkey":5,"tags":[["d",5],["d","w"]]})"))),
            R"({"content":"","created_at":0,"pubkey":"","workflow_id":""})");
}

TEST(WorkflowsTest, RunsLimitDefaultsAndCap) {
  EXPECT_EQ(runs_limit(std::nullopt), 20u);
  // Zero is sent as given; only values above 100 are lowered.
  for (auto [given, sent] : {std::pair{0u, 0u}, {99u, 99u}, {100u, 100u}, {500u, 100u}, {4294967295u, 100u}}) {
    EXPECT_EQ(runs_limit(given), sent) << given;
  }
}

TEST(WorkflowsTest, TriggerInputsWrittenAgainWithSortedKeys) {
  EXPECT_EQ(trigger_content(R"( { "z" : 1 , "a" : { "y" : [ 2 , 1 ] , "b" : "\u00e9" } } )").value(),
            "{\"a\":{\"b\":\"\xC3\xA9\",\"y\":[2,1]},\"z\":1}");
  EXPECT_EQ(trigger_content("{}").value(), "{}");
  for (const char* other : {"[]", "1", "\"s\"", "true", "null"}) {
    EXPECT_EQ(trigger_content(other).error().message(), "--inputs must be a JSON object") << other;
  }
  auto bad = trigger_content("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().category(), CliError::Category::User);
  EXPECT_TRUE(bad.error().message().starts_with("--inputs is not valid JSON: "));
}

TEST(WorkflowsTest, TokenHashOfTheCanonicalForm) {
  // SHA-256 of the 36 lower-case characters, whatever form was typed.
  const std::string hash = "9025e1707aa97718589ef4c2c215c8268b643fd6f842955a123c654195a9bc87";
  EXPECT_EQ(approval_token_hash("7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f").value(), hash);
  // Upper case, braces and missing hyphens must all hash like the hyphenated lower-case form.
  for (const char* form : {"7F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F", "{7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f}",
                           "7f1c2d3e4b5a4c6d8e7f9a0b1c2d3e4f"}) {
    EXPECT_EQ(approval_token_hash(form).value(), hash) << form;
  }
  EXPECT_EQ(approval_token_hash("nope").error().message(), "invalid UUID: nope");
}

}  // namespace
}  // namespace vorn::cli::commands::workflows
