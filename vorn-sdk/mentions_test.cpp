/*
 * Table tests for blanking code regions, collecting "@" mentions and collecting "nostr:npub1"
 * references. Each function is tested on its own, and one test chains stripping and mention
 * extraction the way a caller would. Results are compared as whole strings or vectors, so the
 * number of spaces and the order of names count too.
 */
#include "vorn-sdk/mentions.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/ascii.hpp"

namespace vorn::sdk::mentions {
namespace {

using Names = std::vector<std::string>;

TEST(Mentions, StripCodeRegions) {
  struct Case {
    std::string name;
    std::string text;
    std::string stripped;
  };
  // Each region becomes exactly one space, next to the spaces already around it. In "see ```x```
  // now" the backquotes are mid-line, so they pair up as inline spans: an empty span, then `x`,
  // then another empty one. That makes three spaces, five with the outer two. In "a ```b" the
  // first two form an empty span and the third has no partner and stays.
  const std::vector<Case> cases = {
      {"no code", "hello @kim", "hello @kim"},
      {"inline span", "a `@sam` b", "a   b"},
      {"empty span", "a``b", "a b"},
      {"word between pairs", "``x``", " x "},
      {"fenced block", "hi\n```js\n@sam\n```\nafter", "hi\n after"},
      {"indented fence", "  ```\ncode\n  ```  \nafter", "   after"},
      {"fence closes only at line start", "```\nx ``` y\n```\nz", " z"},
      {"fence without close", "x\n```\n@sam\nmore", "x\n "},
      {"fence on one line to the end", "```only", " "},
      {"fence closing line without newline", "```\nx\n```", " "},
      {"word before backquotes opens no fence", "see ```x``` now", "see     now"},
      {"span across a line break stays", "a `b\nc` d", "a `b\nc` d"},
      {"lone backquote", "it`s", "it`s"},
      {"backquote at the end", "end `", "end `"},
      {"three mid-line", "a ```b", "a  `b"},
      {"non-ascii kept", "caf\xc3\xa9 `x` \xf0\x9f\x91\x80", "caf\xc3\xa9   \xf0\x9f\x91\x80"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure message, since all rows share the same EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(strip_code_regions(c.text), c.stripped);
  }
}

// No known names are passed, so the plain name run alone decides. In the last row the backquote
// stays because its partner is on the next line, and "@sam" right behind it does not follow white
// space.
TEST(Mentions, StripThenExtract) {
  struct Case {
    std::string name;
    std::string text;
    Names expected;
  };
  const std::vector<Case> cases = {
      {"inline code hides", "`@sam` and @kim", {"kim"}},
      {"fence hides", "```\n@sam\n```\n@kim", {"kim"}},
      {"unclosed fence hides the rest", "@kim\n```\n@sam\n@lee", {"kim"}},
      {"span across lines is not code", "a `x @sam\ny` @kim", {"sam", "kim"}},
      {"right after a backquote does not count", "`@sam\n` @kim", {"kim"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_at_mentions_with_known(strip_code_regions(c.text), {}), c.expected);
  }
}

TEST(Mentions, AtMentions) {
  // The blank and the empty entry must be ignored; the "lone at" and "at then space" rows would
  // show it if they matched.
  const Names known = {"Kim", "Kim Lee", "  ", "", "bo"};
  struct Case {
    std::string name;
    std::string text;
    Names known;
    Names expected;
  };
  // Some fallback rows end in the same text as a known match: in "@kim's" the apostrophe is no
  // name end, but the plain run stops there too and gives "kim". "@Kim-Lee" shows the difference,
  // as its run takes in the hyphen. With known names "AB" and "ab" both match "@ab" and give one
  // lower-cased result. In the last row the two cases of the non-ASCII letter differ in their
  // bytes, so the known name fails and the run stops after "j".
  const std::vector<Case> cases = {
      {"empty text", "", known, {}},
      {"no at", "hello kim", known, {}},
      {"longest known name first", "@kim lee, hi", known, {"kim lee"}},
      {"known name at the end", "hi @KIM", known, {"kim"}},
      {"known name before each end char", "@kim! @bo) @kim.", known, {"kim", "bo"}},
      {"hyphen after a known name falls back", "@Kim-Lee", known, {"kim-lee"}},
      {"apostrophe falls back to the run", "@kim's", known, {"kim"}},
      {"slash is not a name end", "@bo/x", known, {"bo"}},
      {"fallback keeps a trailing full stop", "@sam.", {}, {"sam."}},
      {"fallback run chars", "@A_b-c.d+e", {}, {"a_b-c.d"}},
      {"email does not count", "mail kim@example.com", known, {}},
      {"parenthesis does not count", "(@kim)", known, {}},
      {"doubled at", "@@kim", known, {}},
      {"lone at", "@", known, {}},
      {"at then space", "@ kim", known, {}},
      {"after every ascii whitespace", "x\t@a\n@b\f@c\r@d @e", {}, {"a", "b", "c", "d", "e"}},
      {"not after a non-breaking space", "x\xc2\xa0@kim", known, {}},
      {"deduplicated across case", "@Kim @kim @KIM", known, {"kim"}},
      {"first appearance order", "@zed @amy @zed", {}, {"zed", "amy"}},
      {"equal lengths keep caller order", "@ab", {"AB", "ab"}, {"ab"}},
      {"known names are not trimmed", "@ kim", {" kim"}, {" kim"}},
      {"non-ascii known name exact bytes", "@J\xc3\xb6rg!", {"j\xc3\xb6rg"}, {"j\xc3\xb6rg"}},
      {"non-ascii case differs, falls back", "@J\xc3\x96rg", {"j\xc3\xb6rg"}, {"j"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_at_mentions_with_known(c.text, c.known), c.expected);
  }
}

TEST(Mentions, NostrUris) {
  const std::string npub = "npub10elfcs4fr0l0r8af98jlmgdh9c8tcxjvz9qkw038js35mp4dma8qzvjptg";
  const std::string hex = "7e7e9c42a91bfef19fa929e5fda1b72e0ebc1a4c1141673e2794234d86addf4e";
  const std::string npub2 = "npub1424242424242424242424242424242424242424242424242424qamrcaj";
  const std::string hex2(64, 'a');
  std::string bad_checksum = npub;
  // Changes the last character from "g" to "h", which leaves length and alphabet valid, so only
  // the checksum can reject it.
  bad_checksum.back() = 'h';
  // Keeps the five characters "npub1" in lower case, because the search for the prefix is
  // case-sensitive, and raises the rest.
  const std::string upper_tail = "npub1" + vorn::platform::text::ascii::to_upper(npub.substr(5));
  struct Case {
    std::string name;
    std::string text;
    Names expected;
  };
  // The short row has 62 characters where 63 are needed. The hyphen row replaces one character and
  // keeps the length, so it gets as far as the alphanumeric check. In the "search resumes" row the
  // first candidate contains a colon and fails, and the second reference is found because the scan
  // moved on by the prefix alone.
  const std::vector<Case> cases = {
      {"one", "hi nostr:" + npub + " there", {hex}},
      {"repeated three times", "nostr:" + npub + " nostr:" + npub + ",nostr:" + npub, {hex}},
      {"two in order", "nostr:" + npub2 + "\nnostr:" + npub, {hex2, hex}},
      {"wrong checksum", "nostr:" + bad_checksum, {}},
      {"upper-case prefix not found", "NOSTR:NPUB1" + upper_tail.substr(5), {}},
      {"upper-case tail accepted", "nostr:" + upper_tail, {hex}},
      {"too short", "nostr:" + npub.substr(0, 62), {}},
      {"non-alphanumeric inside", "nostr:" + npub.substr(0, 30) + "-" + npub.substr(31), {}},
      {"what follows is not looked at", "nostr:" + npub + "qqqq", {hex}},
      {"search resumes after the prefix", "nostr:npub1nostr:" + npub, {hex}},
      {"no prefix", npub, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_nostr_uris(c.text), c.expected);
  }
}

}  // namespace
}  // namespace vorn::sdk::mentions
