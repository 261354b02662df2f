/*
 * Checks the steps of the emoji commands that need no relay: reading the own set from an answer,
 * deciding whether a later set still holds a change, reading and merging an import, and writing
 * the export document. Events are signed with real keys, because parse_own_set accepts a head only
 * if its id and signature check. The document tests work on plain text and compare whole results,
 * so entry order counts as well as content.
 */
#include "vorn-cli/src/commands/emoji.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"

namespace vorn::cli::commands::emoji {
namespace {

namespace nostr = platform::nostr;
using Emojis = std::vector<CustomEmoji>;

// Tags are taken exactly as given and no d tag is added; a test that wants one has to pass it.
nostr::Event keyed_set_event(const nostr::SecretKey& key, std::int64_t created_at, std::vector<nostr::Tag> tags) {
  nostr::UnsignedEvent event;
  event.kind = 30030;
  event.tags = std::move(tags);
  return *nostr::sign(event, key, created_at);
}

std::string answer_of(const std::vector<nostr::Event>& events) {
  std::string out = "[";
  // The text starts as a single bracket, so a length above 1 means an event is already there and a
  // comma is due.
  for (const auto& event : events) out += (out.size() > 1 ? "," : "") + nostr::to_json(event);
  return out + "]";
}

// The answer holds events from 50, 60, 30 and 40, in that order. The first is by another author
// and the second was altered, so the head is the one from 40, although it comes last.
TEST(OwnSetTest, TheNewestOwnSignedEventAsWritten) {
  const auto me = *nostr::SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
  const auto them = *nostr::SecretKey::from_hex("c159cd83b98bfc53e4459be2ee9407d3371f21212fa276052c2376b30b699466");
  const std::string own = me.public_key().to_hex();
  // The entries are deliberately out of alphabetical order, so a reading that sorted them would
  // fail. "B" also shows that shortcodes are normalised even where the URL is kept as written.
  const auto head = keyed_set_event(me, 40,
                                    {{"d", "vorn:custom-emoji"},
                                     {"emoji", "B", "https://e.test/b.png"},
                                     {"emoji", "bad", "javascript:x"},
                                     {"emoji", "a", "https://e.test/a.png"}});
  const auto older = keyed_set_event(me, 30, {{"emoji", "old", "https://e.test/old.png"}});
  // Newer, but not a head: another author's set, and one whose id does not check.
  const auto theirs = keyed_set_event(them, 50, {{"emoji", "theirs", "https://e.test/t.png"}});
  auto forged = keyed_set_event(me, 60, {{"emoji", "forged", "https://e.test/f.png"}});
  // The id was computed over the old tag, so it no longer matches the content. The event keeps the
  // right author and the newest time, which leaves the failed check as the only reason to pass it
  // over.
  forged.tags[0][1] = "forged-after-signing";

  auto read = parse_own_set(answer_of({theirs, forged, older, head}), own);
  ASSERT_TRUE(read) << read.error().message();
  // Set order kept; an entry publishing would refuse is kept so it can be named.
  EXPECT_EQ(read->emojis,
            (Emojis{{"b", "https://e.test/b.png"}, {"bad", "javascript:x"}, {"a", "https://e.test/a.png"}}));
  EXPECT_EQ(read->head_created_at, 40);

  // No events, and no event that qualifies, both mean an empty set and not an error. The missing
  // created_at is what tells this apart from a head without emoji.
  for (const std::string& answer : {std::string("[]"), answer_of({theirs, forged})}) {
    SCOPED_TRACE(answer);
    auto empty = parse_own_set(answer, own);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->emojis.empty());
    EXPECT_EQ(empty->head_created_at, std::nullopt);
  }

  // "{}" is valid JSON of the wrong shape, the other two do not parse; all three give the same
  // prefix.
  for (const char* bad : {"nope", "{}", ""}) {
    SCOPED_TRACE(bad);
    auto refused = parse_own_set(bad, own);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().category(), CliError::Category::Other);
    EXPECT_TRUE(refused.error().message().starts_with("failed to parse own emoji set: "));
  }
}

TEST(OwnSetTest, ALaterSetHoldsAChangeWhenItsEntriesStandAloneAndTheRemovedAreGone) {
  const auto me = *nostr::SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
  // The change put cat in and took dog out, so each row below is judged on these two shortcodes
  // alone. An unrelated owl neither helps nor hurts.
  const SetChange change{.put = {{"cat", "https://e.test/cat.png"}}, .removed = {"dog"}};
  struct Row {
    const char* name;
    std::vector<nostr::Tag> tags;
    bool holds;
  };
  const Row rows[] = {
      {"the entry, others beside it",
       {{"emoji", "owl", "https://e.test/owl.png"}, {"emoji", "cat", "https://e.test/cat.png"}},
       true},
      {"the entry under another URL", {{"emoji", "cat", "https://e.test/other.png"}}, false},
      {"the entry missing", {{"emoji", "owl", "https://e.test/owl.png"}}, false},
      {"a removed shortcode back",
       {{"emoji", "cat", "https://e.test/cat.png"}, {"emoji", "dog", "https://e.test/dog.png"}},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row is signed by the same key at the same time, so only the tags can make the
    // difference.
    EXPECT_EQ(holds_set_change(change, keyed_set_event(me, 10, row.tags)), row.holds);
  }
}

// ":Cat:" and "cat" normalise to the same shortcode, so the second is a repeat and 1.png stays.
// Unknown fields are ignored at both levels, and the URL of dog passes because parsing does not
// judge URLs.
TEST(ImportDocumentTest, EntriesNormalisedFirstOfARepeatKept) {
  auto entries = parse_import_document(R"J({"version":2,"emojis":[
      {"shortcode":":Cat:","url":"https://e.test/1.png","extra":true},
      {"shortcode":"cat","url":"https://e.test/2.png"},
      {"shortcode":"dog","url":"not checked here"}]})J");
  ASSERT_TRUE(entries) << entries.error().message();
  EXPECT_EQ(*entries, (Emojis{{"cat", "https://e.test/1.png"}, {"dog", "not checked here"}}));
  // An empty array is a valid import with nothing in it, unlike a missing one.
  auto none = parse_import_document(R"({"emojis":[]})");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ImportDocumentTest, RefusalsNameTheFirstBadElement) {
  const std::string not_array = R"(input must be a JSON object with an "emojis" array)";
  struct Case {
    const char* text;
    std::string message;  // empty: only the prefix "invalid JSON: " is checked
  };
  // Positions count from 0, so a fault in the second element is reported as emojis[1]. An element
  // that is not an object, such as 5, is reported like one without a shortcode, and a field of the
  // wrong type counts as missing. "::" is nothing but colons and normalises to an empty shortcode.
  const std::vector<Case> cases = {
      {"", ""},
      {"{", ""},
      {"[]", not_array},
      {R"({"emojis":{}})", not_array},
      {R"({"emoji":[]})", not_array},
      {R"({"emojis":[{"shortcode":"ok","url":"u"},{"url":"u"}]})", R"(emojis[1]: missing "shortcode" field)"},
      {R"({"emojis":[5]})", R"(emojis[0]: missing "shortcode" field)"},
      {R"({"emojis":[{"shortcode":1,"url":"u"}]})", R"(emojis[0]: missing "shortcode" field)"},
      // The shortcode field is checked before the url, the url before the shortcode's form.
      {R"({"emojis":[{"shortcode":"no way"}]})", R"(emojis[0]: missing "url" field)"},
      {R"({"emojis":[{"shortcode":"x","url":null}]})", R"(emojis[0]: missing "url" field)"},
      {R"({"emojis":[{"shortcode":"a","url":"u"},{"shortcode":"no way","url":"u"}]})",
       "emojis[1]: invalid shortcode: invalid input: emoji shortcode may only contain ASCII letters, digits, "
       "hyphens, and underscores"},
      {R"({"emojis":[{"shortcode":"::","url":"u"}]})",
       "emojis[0]: invalid shortcode: invalid input: emoji shortcode must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto refused = parse_import_document(c.text);
    ASSERT_FALSE(refused);
    // Bad import text is the caller's mistake and so a User error, whereas an unreadable relay
    // answer in parse_own_set is Other.
    EXPECT_EQ(refused.error().category(), CliError::Category::User);
    if (c.message.empty())
      EXPECT_TRUE(refused.error().message().starts_with("invalid JSON: ")) << refused.error().message();
    else
      EXPECT_EQ(refused.error().message(), c.message);
  }
}

TEST(MergeImportTest, OwnEntriesKeepTheirUrlAndPlaceNewOnesFollow) {
  const Emojis own = {{"b", "https://e.test/own-b.png"}, {"a", "https://e.test/own-a.png"}};
  const Emojis imported = {
      {"c", "https://e.test/c.png"}, {"a", "https://e.test/new-a.png"}, {"d", "https://e.test/d.png"}};
  // The own b and a stay in front in their own order. The imported a is dropped along with its new
  // URL, and c and d follow in import order.
  EXPECT_EQ(merge_import(own, imported), (Emojis{{"b", "https://e.test/own-b.png"},
                                                 {"a", "https://e.test/own-a.png"},
                                                 {"c", "https://e.test/c.png"},
                                                 {"d", "https://e.test/d.png"}}));
  EXPECT_EQ(merge_import(own, {}), own);
  // With nothing of one's own, the import is taken over as it stands.
  EXPECT_EQ(merge_import({}, imported), imported);
}

// z before a shows that entries are not sorted; only the keys within each object are in order.
TEST(EmojisDocumentTest, SetOrderAndSortedKeys) {
  EXPECT_EQ(emojis_document({{"z", "https://e.test/z"}, {"a", "https://e.test/a"}}),
            R"({"emojis":[{"shortcode":"z","url":"https://e.test/z"},{"shortcode":"a","url":"https://e.test/a"}]})");
  EXPECT_EQ(emojis_document({}), R"({"emojis":[]})");
  // An exported document imports again unchanged.
  const Emojis set = {{"party", "https://e.test/p.gif"}, {"cat", "https://e.test/c.png"}};
  // The round trip is exact because these shortcodes are already normalised and distinct, so
  // parsing has nothing to rewrite or drop.
  EXPECT_EQ(parse_import_document(emojis_document(set)).value(), set);
}

// Compares the dumped text, so key order counts too: "#" sorts before the letters and puts "#d"
// first.
TEST(OwnSetFilterTest, KeysInByteOrder) {
  EXPECT_EQ(platform::json::dump(own_set_filter("ab")),
            R"({"#d":["vorn:custom-emoji"],"authors":["ab"],"kinds":[30030],"limit":1})");
}

}  // namespace
}  // namespace vorn::cli::commands::emoji
