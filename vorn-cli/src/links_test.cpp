/*
 * Pins the exact text of the four link builders and the behaviour of the message link parser. The
 * builder tests compare whole strings, so the order of the parameters is fixed along with the
 * escaping. The parser is driven by two tables, one of links it must accept with the parsed
 * result, one of links it must refuse with the message. Rows with two defects fix which check
 * comes first. The constants below are in canonical form, since accepted input in other spellings
 * is compared against them.
 */
#include "vorn-cli/src/links.hpp"

#include <gtest/gtest.h>

namespace vorn::cli::links {
namespace {

const std::string kId = "aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
// The same digits as kId; both carry the letters a to f, so a parser that forgot to lower-case
// would fail the comparison.
const std::string kIdUpper = "AABBCCDDEEFF00112233445566778899AABBCCDDEEFF00112233445566778899";
const std::string kThread = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kChannel = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// kThread serves as the owner here; as it differs from kId, swapped arguments would show.
TEST(Links, BuildsTheFixedForms) {
  EXPECT_EQ(issue_link(kId, kThread, "my-repo"), "vorn://issue?id=" + kId + "&owner=" + kThread + "&d=my-repo");
  EXPECT_EQ(pull_request_link(kId, kThread, "my.repo_1"), "vorn://pr?id=" + kId + "&owner=" + kThread + "&d=my.repo_1");
  EXPECT_EQ(project_link(kThread, "proj"), "vorn://project?owner=" + kThread + "&d=proj");
  EXPECT_EQ(repo_link(kThread, "r"), "vorn://repo?owner=" + kThread + "&d=r");
}

// The builders escape but do not validate: empty values still give "id=&owner=". Escaping works
// byte by byte, so "é", two bytes in UTF-8, becomes "%C3%A9", and a lone "%" becomes "%25".
TEST(Links, RelayDataCannotAddOrChangeQueryMembers) {
  EXPECT_EQ(repo_link("owner", "x&owner=evil#frag"), "vorn://repo?owner=owner&d=x%26owner%3Devil%23frag");
  EXPECT_EQ(project_link("a b", "c/d?e"), "vorn://project?owner=a%20b&d=c%2Fd%3Fe");
  EXPECT_EQ(issue_link("1+1", "%", "é"), "vorn://issue?id=1%2B1&owner=%25&d=%C3%A9");
  EXPECT_EQ(pull_request_link("", "", "~ok-._"), "vorn://pr?id=&owner=&d=~ok-._");
}

TEST(Links, LinkableDTags) {
  struct Case {
    std::string tag;
    bool linkable;
  };
  // 64 and 65 characters sit on either side of the length limit. "a.b." passes because a dot is
  // refused only in front or next to another dot.
  const Case cases[] = {
      {"repo", true},
      {"a.b_c-D9", true},
      {std::string(64, 'x'), true},
      {"", false},
      {std::string(65, 'x'), false},
      {".hidden", false},
      {"a..b", false},
      {"a b", false},
      {"a/b", false},
      {"é", false},
      {"a&b", false},
      {"a.b.", true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_linkable_dtag(c.tag), c.linkable) << c.tag;
}

TEST(Links, CanonicalEventId) {
  EXPECT_EQ(canonical_event_id(kIdUpper, "id"), kId);
  // 63 digits, 65 digits, then 64 characters with a "g" among them, so length and alphabet are
  // each tested alone.
  for (const std::string& bad : {kId.substr(1), kId + "a", kId.substr(1) + "g", std::string("note1abc")}) {
    auto r = canonical_event_id(bad, "thread");
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().category(), CliError::Category::User);
    EXPECT_EQ(r.error().text(), "Vorn message link contains an invalid thread event ID");
  }
}

TEST(Links, ParsesMessageLinks) {
  struct Case {
    std::string link;
    MessageLink expected;
  };
  // The braced, unhyphenated and "urn:uuid:" spellings must all come out as kChannel. "%33" is the
  // digit 3, which shows that values are decoded before the UUID is read, and "&&" shows that an
  // empty member is skipped.
  const Case cases[] = {
      {"vorn://message?channel=" + kChannel + "&id=" + kId, {kChannel, kId, std::nullopt}},
      {"  vorn://message/?channel=" + kChannel + "&id=" + kIdUpper + "&thread=" + kIdUpper + "\n",
       {kChannel, kId, kId}},
      {"vorn://message?thread=" + kThread + "&id=" + kId + "&channel={3F2504E0-4F89-41D3-9A0C-0305E82C3301}",
       {kChannel, kId, kThread}},
      {"vorn://message?channel=3f2504e04f8941d39a0c0305e82c3301&id=" + kId, {kChannel, kId, std::nullopt}},
      {"vorn://message?channel=urn:uuid:" + kChannel + "&id=" + kId, {kChannel, kId, std::nullopt}},
      {"VORN://message?channel=%33f2504e0-4f89-41d3-9a0c-0305e82c3301&&id=" + kId, {kChannel, kId, std::nullopt}},
      // Pasted across lines: line breaks and tabs inside are dropped, controls at the ends too.
      {"\x01vorn://mess\tage?channel=" + kChannel + "\n&id=" + kId.substr(0, 32) + "\r\n" + kId.substr(32) + "\x02",
       {kChannel, kId, std::nullopt}},
  };
  for (const Case& c : cases) {
    auto r = parse_message_link(c.link);
    // The streamed operands are evaluated only on failure, so error() is not called on a result
    // that holds a value.
    ASSERT_TRUE(r.has_value()) << c.link << ": " << r.error().message();
    EXPECT_EQ(*r, c.expected) << c.link;
  }
}

TEST(Links, RefusesMalformedMessageLinks) {
  // Valid as it stands, so a row that adds something to it is refused for the addition alone.
  const std::string ok_query = "channel=" + kChannel + "&id=" + kId;
  const std::string expected_shape = "expected a vorn://message link without credentials or a fragment";
  struct Case {
    std::string link;
    std::string message;
  };
  // The order of the checks shows in the rows with two defects: "channel=bad" without an id
  // reports the missing id, so presence is settled before any value is examined. An empty channel
  // or id counts as missing, while an empty thread has its own message. "note1" plus kId.substr(5)
  // is still 64 characters long, so its letters are what is refused.
  const Case cases[] = {
      {"not a link", "invalid Vorn message link"},
      {"", "invalid Vorn message link"},
      {"message?" + ok_query, "invalid Vorn message link"},
      {"vorn://message/x?" + ok_query, expected_shape},
      {"vorn://message/a b?" + ok_query, expected_shape},
      {"vorn://message/{x}|^?" + ok_query, expected_shape},
      {"vorn:mess age?" + ok_query, expected_shape},
      {"vorn://message?" + ok_query + "#frag", expected_shape},
      {"vorn://message?" + ok_query + "#", expected_shape},
      {"vorn://user@message?" + ok_query, expected_shape},
      {"vorn://user:pw@message?" + ok_query, expected_shape},
      {"https://message?" + ok_query, expected_shape},
      {"vorn://issue?" + ok_query, expected_shape},
      {"vorn:message?" + ok_query, expected_shape},
      {"vorn://message?" + ok_query + "&extra=1", "Vorn message link contains an unsupported query parameter"},
      {"vorn://message?Channel=" + kChannel + "&id=" + kId,
       "Vorn message link contains an unsupported query parameter"},
      {"vorn://message?" + ok_query + "&channel=" + kChannel,
       "Vorn message link contains more than one channel parameter"},
      {"vorn://message?" + ok_query + "&id=" + kId, "Vorn message link contains more than one id parameter"},
      {"vorn://message", "Vorn message link is missing channel"},
      {"vorn://message?id=nothex", "Vorn message link is missing channel"},
      {"vorn://message?channel=&id=" + kId, "Vorn message link is missing channel"},
      {"vorn://message?channel=bad", "Vorn message link is missing id"},
      {"vorn://message?channel=" + kChannel + "&id=", "Vorn message link is missing id"},
      {"vorn://message?" + ok_query + "&thread=", "Vorn message link contains an empty thread parameter"},
      {"vorn://message?channel=bad&id=" + kId, "Vorn message link contains an invalid channel UUID"},
      {"vorn://message?channel=a b|c&id=" + kId, "Vorn message link contains an invalid channel UUID"},
      {"vorn://message?channel=%zz&id=" + kId, "Vorn message link contains an invalid channel UUID"},
      {"vorn://message?" + ok_query + "#a b", expected_shape},
      {"vorn://message?channel=" + kChannel + "&id=" + kId.substr(1),
       "Vorn message link contains an invalid id event ID"},
      {"vorn://message?channel=" + kChannel + "&id=" + kId + "0", "Vorn message link contains an invalid id event ID"},
      {"vorn://message?channel=" + kChannel + "&id=note1" + kId.substr(5),
       "Vorn message link contains an invalid id event ID"},
      {"vorn://message?" + ok_query + "&thread=x" + kId.substr(1),
       "Vorn message link contains an invalid thread event ID"},
  };
  for (const Case& c : cases) {
    auto r = parse_message_link(c.link);
    // ASSERT rather than EXPECT, because the lines after it read error(), which needs a failed
    // result.
    ASSERT_FALSE(r.has_value()) << c.link;
    EXPECT_EQ(r.error().category(), CliError::Category::User) << c.link;
    EXPECT_EQ(r.error().exit_status(), 1);
    EXPECT_EQ(r.error().text(), c.message) << c.link;
  }
}

}  // namespace
}  // namespace vorn::cli::links
