/*
 * Pins the pure query helpers to exact results, using events written as JSON text or built in
 * code, with no relay involved. The cursor tests cover one step of a paging walk:
 * `advance_query_cursor` writes the end of a page into the filter, and `page_made_progress`
 * compares a page with the cursor already in that filter. The other tests feed odd or incomplete
 * events to the readers, which answer with empty values or defaults instead of failing.
 */
#include "vorn-cli/src/client/query.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"

namespace vorn::cli::client {
namespace {

using platform::json::Json;

// The result is dereferenced unchecked, so a fixture must be valid JSON.
Json parse(std::string_view text) { return *platform::json::parse(text); }

Json event(std::int64_t created_at, std::string id) {
  return Json{{"created_at", created_at}, {"id", std::move(id)}, {"kind", 9}};
}

TEST(QueryCursorTest, MovesPastTheLastEventOfThePage) {
  // The filter already carries a cursor, so the test shows both halves being overwritten while
  // `kinds` stays.
  Json filter = parse(R"({"kinds":[9],"limit":500,"until":1,"before_id":"old"})");
  const std::string upper(64, 'A');
  const std::vector<Json> page = {event(20, std::string(64, '1')), event(10, upper)};
  ASSERT_TRUE(advance_query_cursor(filter, page));
  EXPECT_EQ(filter["until"], 10);
  // The upper-case id is accepted and copied without folding its case.
  EXPECT_EQ(filter["before_id"], upper);
  EXPECT_EQ(filter["kinds"], parse("[9]"));
}

TEST(QueryCursorTest, RefusesAnUnusableLastEvent) {
  struct Case {
    const char* last;
    const char* message;
  };
  // `created_at` is judged before `id`: the array `[1,2]` has neither and reports `created_at`. A
  // time must be a non-negative number, so "10" as text and -1 both fail. The ids fail for having
  // 63 digits instead of 64, for the non-hex "zz", and for being absent.
  const std::vector<Case> cases = {
      {R"({"created_at":"10","id":"0000000000000000000000000000000000000000000000000000000000000000"})",
       "query event missing created_at"},
      {R"({"created_at":-1,"id":"0000000000000000000000000000000000000000000000000000000000000000"})",
       "query event missing created_at"},
      {R"({"id":"0000000000000000000000000000000000000000000000000000000000000000"})",
       "query event missing created_at"},
      {R"({"created_at":10,"id":"000000000000000000000000000000000000000000000000000000000000000"})",
       "query event missing valid id"},
      {R"({"created_at":10,"id":"zz00000000000000000000000000000000000000000000000000000000000000"})",
       "query event missing valid id"},
      {R"({"created_at":10})", "query event missing valid id"},
      {R"([1,2])", "query event missing created_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last);
    Json filter = Json::object();
    // A bad event inside the page does not matter; only the last one is read.
    const std::vector<Json> page = {parse(R"({"created_at":"x"})"), parse(c.last)};
    auto moved = advance_query_cursor(filter, page);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().category(), CliError::Category::Other);
    EXPECT_EQ(moved.error().message(), c.message);
  }
}

TEST(QueryCursorTest, ProgressIsLostWhenTheRelayRepeatsTheCursor) {
  const std::string a(64, 'a');
  const std::string b(64, 'b');
  Json filter = Json{{"kinds", {9}}};
  // No cursor yet: any page is progress.
  EXPECT_TRUE(page_made_progress(filter, {event(10, a)}));
  filter["until"] = 10;
  filter["before_id"] = a;
  // With the cursor at (10, a), the first page fails because it holds the cursor event again, the
  // second because 11 is newer than 10. The last two pass: another id at the same time 10 is
  // progress, and so is id a at time 9, so neither half of the cursor decides alone.
  EXPECT_FALSE(page_made_progress(filter, {event(12, b), event(10, a)}));
  EXPECT_FALSE(page_made_progress(filter, {event(11, b)}));
  EXPECT_TRUE(page_made_progress(filter, {event(10, b)}));
  EXPECT_TRUE(page_made_progress(filter, {event(9, a)}));
}

TEST(NormalizeEventsTest, KeepsTheSevenMembersInNameOrder) {
  const std::vector<Json> events = {
      parse(R"({"id":"i","pubkey":"p","created_at":5,"kind":9,"tags":[["h","x"]],"content":"c","sig":"s","extra":1})"),
      parse(R"({"id":"i","kind":-1,"created_at":"5","content":7})"),
      parse(R"({"kind":"9","tags":"odd"})"),
      parse(R"("not an object")"),
  };
  // Each input yields one element, even the bare string, which becomes all defaults. Wrongly typed
  // numbers and the negative kind turn into 0, whereas `tags` keeps the text "odd" and becomes
  // `[]` only when absent.
  EXPECT_EQ(normalize_events(events),
            R"([{"content":"c","created_at":5,"id":"i","kind":9,"pubkey":"p","sig":"s","tags":[["h","x"]]},)"
            R"({"content":"","created_at":0,"id":"i","kind":0,"pubkey":"","tags":[]},)"
            R"({"content":"","created_at":0,"id":"","kind":0,"pubkey":"","tags":"odd"},)"
            R"({"content":"","created_at":0,"id":"","kind":0,"pubkey":"","tags":[]}])");
  EXPECT_EQ(normalize_events({}), "[]");
  // Text built in code, not parsed: written as dump() writes it.
  const Json built = {{"content", "a\xff\"\x01"}, {"tags", Json::array({Json::array({"t", "\xc3"})})}};
  EXPECT_EQ(normalize_events({built}), R"([{"content":)" + platform::json::dump(built["content"]) +
                                           R"(,"created_at":0,"id":"","kind":0,"pubkey":"","tags":)" +
                                           platform::json::dump(built["tags"]) + "}]");
}

TEST(TagReadersTest, FirstDTagWins) {
  EXPECT_EQ(extract_d_tag(parse(R"({"tags":[["d","one"],["d","two"]]})")), "one");
  // A first "d" tag without a usable value still ends the search, so "two" is not reached.
  EXPECT_EQ(extract_d_tag(parse(R"({"tags":[["d"],["d","two"]]})")), "");
  EXPECT_EQ(extract_d_tag(parse(R"({"tags":[["d",5],["d","two"]]})")), "");
  EXPECT_EQ(extract_d_tag(parse(R"({"tags":["d",["x","y"],["d","z"]]})")), "z");
  EXPECT_EQ(extract_d_tag(parse(R"({"tags":{}})")), "");
  EXPECT_EQ(extract_d_tag(parse(R"({})")), "");
  EXPECT_EQ(extract_tag_value(parse(R"({"tags":[["name","general"]]})"), "name"), "general");
}

TEST(TagReadersTest, MembersFromPTags) {
  const auto members = extract_p_tags(parse(
      R"({"tags":[["p","k1"],["p","k2","wss://r","admin"],["p","k3","",""],["p"],["e","x"],[],["p",7,"","bot"]]})"));
  ASSERT_EQ(members.size(), 5u);
  EXPECT_EQ(members[0], parse(R"({"pubkey":"k1","role":"member"})"));
  EXPECT_EQ(members[1], parse(R"({"pubkey":"k2","role":"admin"})"));
  EXPECT_EQ(members[2], parse(R"({"pubkey":"k3","role":"member"})"));
  EXPECT_EQ(members[3], parse(R"({"pubkey":"","role":"member"})"));
  EXPECT_EQ(members[4], parse(R"({"pubkey":"","role":"bot"})"));
  EXPECT_TRUE(extract_p_tags(parse(R"({"tags":null})")).empty());
}

}  // namespace
}  // namespace vorn::cli::client
