/*
 * Checks the palette code from the inside out: first the pure steps on events built in memory,
 * then the whole resolving step against a scripted HTTP server. The pure tests mostly use bare
 * events without a signature, and signed ones only where ownership matters. The server gives one
 * fixed answer to every request and records what it received, so a test can check both the
 * resulting tags and whether a query was sent at all.
 */
#include "vorn-cli/src/commands/emoji_palette.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/testing/http_server.hpp"
#include "vorn-cli/src/client/client.hpp"

namespace vorn::cli::commands::emoji {
namespace {

namespace nostr = platform::nostr;
namespace pt = platform::testing;

// Two different fixed keys, so that sets of two identities can compete. The client made in resolve
// uses the first.
constexpr const char* kOwnSecret = "0606060606060606060606060606060606060606060606060606060606060606";
constexpr const char* kOtherSecret = "0707070707070707070707070707070707070707070707070707070707070707";

// The result is dereferenced unchecked, so pass only text known to be valid JSON.
Json parse(std::string_view text) { return *platform::json::parse(text); }

// The event has no pubkey, id or signature, so it can only stand for a set of someone else. Its d
// tag also makes each reading step over a tag that is not an emoji.
Json set_event(std::int64_t created_at, std::vector<std::vector<std::string>> emoji) {
  Json tags = Json::array({Json::array({"d", "vorn:custom-emoji"})});
  for (auto& e : emoji) tags.push_back(e);
  return Json{{"kind", 30030}, {"created_at", created_at}, {"tags", tags}, {"content", ""}};
}

// Ownership is decided by signature, so these sets are really signed, then written out and parsed
// again to get the JSON form that the union takes.
Json signed_set(const char* secret, std::int64_t created_at, std::vector<nostr::Tag> emoji) {
  nostr::UnsignedEvent draft;
  draft.kind = 30030;
  draft.tags.push_back({"d", "vorn:custom-emoji"});
  for (auto& e : emoji) draft.tags.push_back(std::move(e));
  auto event = nostr::sign(draft, *nostr::SecretKey::from_hex(secret), created_at);
  return parse(nostr::to_json(*event));
}

std::string pubkey_of(const char* secret) { return nostr::SecretKey::from_hex(secret)->public_key().to_hex(); }

TEST(ScanShortcodesTest, FindsDistinctColonWords) {
  struct Case {
    const char* text;
    std::vector<std::string> codes;
  };
  // Repeats are found after lower-casing, so ":Party:" and ":party:" give one code. Code spans and
  // URLs get no special treatment: the colon of "https:" fails because a slash follows it, while
  // ":path:" further on counts.
  const std::vector<Case> cases = {
      {"hi :Party: and :party:", {"party"}},
      {":a:b:", {"a"}},
      {"::x::", {"x"}},
      {"10:30:00", {"30"}},
      {"a:b c:", {}},
      {"", {}},
      {":", {}},
      {":open", {}},
      {":wave: :rocket-ship: :snake_case: :wave:", {"wave", "rocket-ship", "snake_case"}},
      {"`:in_code:` https://x.test/:path:", {"in_code", "path"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(scan_shortcodes(c.text), c.codes);
  }
}

// The tag name is case-sensitive, so "Emoji" is skipped, while shortcodes are not: ":Wave:"
// becomes wave and the later "WAVE" is dropped as its repeat. The blank in "has blank" makes that
// shortcode unusable, and the fourth element of the first wave tag does no harm.
TEST(EmojiTagsOfTest, KeepsOnlyUsableTags) {
  const Json event = parse(R"J({"tags":[
      ["d","vorn:custom-emoji"],
      ["emoji","two"],
      ["emoji","empty",""],
      ["emoji","has blank","https://e.test/b.png"],
      ["emoji",":Wave:","https://e.test/wave.png","extra"],
      ["emoji","WAVE","https://e.test/other.png"],
      ["emoji","ftp","ftp://e.test/f.png"],
      ["emoji","script","javascript:alert(1)"],
      ["emoji",5,"https://e.test/n.png"],
      ["Emoji","case","https://e.test/c.png"],
      ["emoji","ok","http://e.test/ok.gif"]]})J");
  // The own set is read as written; the palette takes only URLs that pass
  // the custom-emoji URL check.
  const std::vector<EmojiEntry> as_written = {{"wave", "https://e.test/wave.png"},
                                              {"ftp", "ftp://e.test/f.png"},
                                              {"script", "javascript:alert(1)"},
                                              {"ok", "http://e.test/ok.gif"}};
  EXPECT_EQ(emoji_tags_of(event), as_written);
  const std::vector<EmojiEntry> usable = {{"wave", "https://e.test/wave.png"}, {"ok", "http://e.test/ok.gif"}};
  EXPECT_EQ(usable_emoji_of(event), usable);
  // Tags that are not an array, and an event that is not an object, read as no entries rather than
  // as an error.
  EXPECT_TRUE(emoji_tags_of(parse(R"({"tags":"x"})")).empty());
  EXPECT_TRUE(emoji_tags_of(parse("[]")).empty());
}

TEST(UnionCustomEmojiTest, AnUnusableUrlNeverEntersThePalette) {
  // Newer, but its URL fails the check: the older usable entry stays.
  const std::vector<Json> events = {set_event(10, {{"emoji", "cat", "https://e.test/cat.png"}}),
                                    set_event(20, {{"emoji", "cat", "javascript:alert(1)"}}),
                                    set_event(30, {{"emoji", "dog", "data:image/png;base64,AAAA"}})};
  // The entry of 20 is dropped before times are compared, so its later date does not count. dog
  // has no usable entry in any set and is absent altogether.
  EXPECT_EQ(union_custom_emoji(events), (std::vector<EmojiEntry>{{"cat", "https://e.test/cat.png"}}));
}

TEST(UnionCustomEmojiTest, NewestSetWinsThenTheSmallerUrl) {
  // For zero, the string "99" and the missing time both count as 0, so z1 and z0 tie and the
  // smaller URL z0 wins; z2 loses with -5. For tie, both sets are from 10 and a.png is smaller
  // than b.png.
  const std::vector<Json> events = {
      set_event(10, {{"emoji", "tie", "https://e.test/b.png"}, {"emoji", "old", "https://e.test/old-1.png"}}),
      set_event(10, {{"emoji", "tie", "https://e.test/a.png"}}),
      set_event(20, {{"emoji", "old", "https://e.test/old-2.png"}}),
      parse(R"({"created_at":"99","tags":[["emoji","zero","https://e.test/z1.png"]]})"),
      parse(R"({"tags":[["emoji","zero","https://e.test/z0.png"]]})"),
      parse(R"({"created_at":-5,"tags":[["emoji","zero","https://e.test/z2.png"]]})"),
  };
  const std::vector<EmojiEntry> expected = {
      {"old", "https://e.test/old-2.png"}, {"tie", "https://e.test/a.png"}, {"zero", "https://e.test/z0.png"}};
  std::vector<Json> order = events;
  // next_permutation stops after the last order in sequence, so only a sorted start visits them
  // all: 720 for these six events.
  std::sort(order.begin(), order.end());
  do {
    EXPECT_EQ(union_custom_emoji(order), expected);
  } while (std::next_permutation(order.begin(), order.end()));
}

// The own set is the oldest of the three here, at 100 against 200 and 300, so only ownership can
// make its logo win.
TEST(UnionCustomEmojiTest, TheCallersOwnSetWins) {
  const std::string own = pubkey_of(kOwnSecret);
  const Json mine = signed_set(kOwnSecret, 100, {{"emoji", "logo", "https://e.test/mine.png"}});
  const Json theirs = signed_set(
      kOtherSecret, 200, {{"emoji", "logo", "https://e.test/theirs.png"}, {"emoji", "cat", "https://e.test/cat.png"}});
  // Someone else's set that only claims to be ours.
  Json claimed = signed_set(kOtherSecret, 300, {{"emoji", "logo", "https://e.test/claimed.png"}});
  // Changing the pubkey after signing leaves a signature that does not belong to it, so the set
  // has to rank as foreign despite its claim.
  claimed["pubkey"] = own;

  const std::vector<EmojiEntry> expected = {{"cat", "https://e.test/cat.png"}, {"logo", "https://e.test/mine.png"}};
  // Ownership wins for single shortcodes, not for the whole palette: cat is missing from the own
  // set and still comes from theirs.
  EXPECT_EQ(union_custom_emoji({theirs, mine, claimed}, own), expected);
  EXPECT_EQ(union_custom_emoji({claimed, mine, theirs}, own), expected);
  // Without an own key the newest set wins.
  EXPECT_EQ(union_custom_emoji({theirs, mine}),
            (std::vector<EmojiEntry>{{"cat", "https://e.test/cat.png"}, {"logo", "https://e.test/theirs.png"}}));
}

// ---- the emoji step of message sending -----------------------------------

struct Palette {
  pt::ScriptedHttpServer server;
  explicit Palette(int status, std::string body)
      : server([status, body](const pt::ReceivedRequest&) {
          // The handler runs after the constructor's arguments are gone, so it keeps its own
          // copies of status and body.
          return pt::ScriptedAnswer{pt::http_response(status, {}, body)};
        }) {}
};

Result<std::vector<nostr::Tag>> resolve(Palette& palette, std::string content) {
  asio::io_context io;
  auto client = client::VornClient::create(palette.server.url(""), *nostr::SecretKey::from_hex(kOwnSecret));
  // The coroutine refers to the client, which stays alive because block_on returns only once the
  // result is there.
  return platform::async::block_on(io, resolve_emoji_tags_for_content(*client, std::move(content)));
}

TEST(ResolveEmojiTagsTest, TagsInScanOrderForKnownShortcodes) {
  const Json sets = Json::array(
      {set_event(5, {{"emoji", "wave", "https://e.test/w.png"}, {"emoji", "party", "https://e.test/p.png"}})});
  Palette palette(200, platform::json::dump(sets));
  // The set lists wave first, but the tags follow the text: party, then wave. The unknown word
  // gets no tag and the repeated party no second one.
  auto tags = resolve(palette, ":Party: then :wave: and :unknown: and :party:");
  ASSERT_TRUE(tags) << tags.error().message();
  const std::vector<nostr::Tag> expected = {{"emoji", "party", "https://e.test/p.png"},
                                            {"emoji", "wave", "https://e.test/w.png"}};
  EXPECT_EQ(*tags, expected);
  const auto requests = palette.server.requests();
  // One query serves all the words of a message.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/query");
  EXPECT_EQ(requests[0].body, R"([{"#d":["vorn:custom-emoji"],"kinds":[30030]}])");
}

TEST(ResolveEmojiTagsTest, NoShortcodeNoRequest) {
  Palette palette(200, "[]");
  auto tags = resolve(palette, "time 10: nothing here");
  ASSERT_TRUE(tags);
  EXPECT_TRUE(tags->empty());
  // The scripted answer is an empty array, so empty tags alone would not show that the query was
  // skipped; the request log does.
  EXPECT_TRUE(palette.server.requests().empty());
}

// Covers the three ways to fail: text that is not JSON, JSON of the wrong shape, and a refusal by
// the server. The first two share one message prefix, while the refusal keeps its own error code.
TEST(ResolveEmojiTagsTest, FailuresGoBackToTheCaller) {
  Palette not_json(200, "nope");
  auto unparsed = resolve(not_json, ":wave:");
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().category(), CliError::Category::Other);
  EXPECT_TRUE(unparsed.error().message().starts_with("failed to parse emoji set query: "));

  Palette not_array(200, "{}");
  auto object = resolve(not_array, ":wave:");
  ASSERT_FALSE(object);
  EXPECT_TRUE(object.error().message().starts_with("failed to parse emoji set query: "));

  Palette refused(401, R"({"error":"unauthorized"})");
  auto auth = resolve(refused, ":wave:");
  ASSERT_FALSE(auth);
  EXPECT_EQ(auth.error().code(), "auth_error");
}

}  // namespace
}  // namespace vorn::cli::commands::emoji
