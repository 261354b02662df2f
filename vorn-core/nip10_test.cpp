/*
 * Checks which tags count as thread markers and how the markers found resolve into a root and
 * parent pair. The tests feed tags through a bare event and compare the ids as written.
 */
#include "vorn-core/nip10.hpp"

#include <gtest/gtest.h>

namespace vorn::core {
namespace {

using platform::nostr::Tag;

// Two different valid ids, so that mixing up root and reply shows in the results.
const std::string kId1(64, 'a');
const std::string kId2(64, 'b');

// Goes through the Event overload, which covers the tag-list overload it forwards to.
ThreadMarkers markers(std::vector<Tag> tags) {
  platform::nostr::Event e;
  e.tags = std::move(tags);
  return parse_thread_markers(e);
}

TEST(ThreadMarkers, ReadsRootAndReplyTags) {
  auto m = markers({{"e", kId1, "", "root"}, {"e", kId2, "wss://relay.example", "reply"}});
  EXPECT_EQ(m.root, kId1);
  EXPECT_EQ(m.reply, kId2);
  EXPECT_EQ(m.resolve(), std::pair(kId1, kId2));
}

TEST(ThreadMarkers, ResolveTable) {
  const struct {
    std::vector<Tag> tags;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {{{"e", kId1, "", "root"}}, std::pair(kId1, kId1)},
      {{{"e", kId2, "", "reply"}}, std::pair(kId2, kId2)},
      {{}, std::nullopt},
      {{{"p", kId1}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(markers(c.tags).resolve(), c.want);
}

TEST(ThreadMarkers, IgnoresTagsThatDoNotCount) {
  std::string upper(64, 'A');
  // Each refused row breaks a single condition: tag length, marker word, tag name, id length or
  // hex digits. An upper-case id and a fifth element do not stop a tag from counting.
  const struct {
    Tag tag;
    bool counts;
  } cases[] = {
      {{"e", kId1, "root"}, false},  // marker in position 2
      {{"e", kId1, "", "Root"}, false},
      {{"e", kId1, "", "mention"}, false},
      {{"E", kId1, "", "root"}, false},
      {{"e", kId1.substr(1), "", "root"}, false},
      {{"e", kId1 + "a", "", "root"}, false},
      {{"e", std::string(63, 'a') + "g", "", "root"}, false},
      {{"e", upper, "", "root"}, true},  // kept in upper case
      {{"e", kId1, "", "root", "extra"}, true},
  };
  for (const auto& c : cases) {
    auto m = markers({c.tag});
    EXPECT_EQ(m.root.has_value(), c.counts) << c.tag[1];
    if (c.counts) {
      EXPECT_EQ(*m.root, c.tag[1]);
    }
  }
}

TEST(ThreadMarkers, LastTagOfEachMarkerWins) {
  // The ids come in opposite order for the two markers, so keeping the first tag would give the
  // wrong id for both.
  auto m =
      markers({{"e", kId1, "", "reply"}, {"e", kId2, "", "reply"}, {"e", kId2, "", "root"}, {"e", kId1, "", "root"}});
  EXPECT_EQ(m.reply, kId2);
  EXPECT_EQ(m.root, kId1);
}

TEST(IsEventIdHex, AcceptsExactly64HexDigitsOfEitherCase) {
  EXPECT_TRUE(is_event_id_hex(kId1));
  EXPECT_TRUE(is_event_id_hex(std::string(32, 'F') + std::string(32, '0')));
  EXPECT_FALSE(is_event_id_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_event_id_hex(std::string(65, 'a')));
  // The two-byte letter brings the length to exactly 64, so only the digit check can refuse it.
  EXPECT_FALSE(is_event_id_hex(std::string(62, 'a') + "\xC3\xA9"));  // 64 bytes, non-ASCII
  EXPECT_FALSE(is_event_id_hex(""));
}

}  // namespace
}  // namespace vorn::core
