/*
 * Checks the helpers behind the message commands: gathering mention keys, matching names to
 * profiles, choosing a thread root, parsing kind lists and printing events. The inputs are
 * literals and keys derived from tiny secrets, so no client or relay takes part. Several tests run
 * a table of cases, and SCOPED_TRACE names the failing row. Expected errors are compared by their
 * text and often by category, so rewording a message or moving it to another category breaks a
 * test here.
 */
#include "vorn-cli/src/commands/messages.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "vorn-cli/src/commands/messages_lookup.hpp"

namespace vorn::cli::commands::messages {
namespace {

namespace nostr = platform::nostr;

// The parse result is dereferenced without a check, so pass text that is known to be valid JSON.
Json parse_json(std::string_view text) { return *platform::json::parse(text); }

// Builds a secret of 63 zeros and the digit n, then returns its public key in hex. Keep n between
// 1 and 9: zero is no valid secret key, and 10 would give ':' instead of a hex digit.
std::string key_of(int n) {
  std::string secret(64, '0');
  secret[63] = static_cast<char>('0' + n);
  return nostr::SecretKey::from_hex(secret)->public_key().to_hex();
}

// The cast to unsigned char matters because std::toupper is undefined for negative char values.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(ExplicitMentionsTest, HexNpubAndUriOfOneKeyCountOnce) {
  const std::string a = key_of(1);
  const std::string npub = nostr::PublicKey::from_hex(a)->to_npub();
  const std::string b = key_of(2);
  // The first three values spell the same key: upper-case hex, an npub with blanks around it, and
  // a nostr: URI. They collapse into lower-case hex at the place of the first, so four inputs give
  // {a, b}.
  auto keys = normalize_explicit_mentions({upper(a), " " + npub + "\t", "nostr:" + npub, b});
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::vector<std::string>{a, b}));
}

TEST(ExplicitMentionsTest, RefusesWhatIsNoKeyAndMoreThanFifty) {
  for (const char* bad : {"", "zz", "nostr:", "nostr:zz", "npub1qqq"}) {
    SCOPED_TRACE(bad);
    auto keys = normalize_explicit_mentions({bad});
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().category(), CliError::Category::User);
    // The value is echoed as typed, so "nostr:zz" must appear with its prefix and not as the
    // stripped "zz".
    EXPECT_EQ(keys.error().message(), std::string("invalid --mention pubkey: ") + bad);
  }
  std::vector<std::string> values;
  // Makes 51 different keys, one more than the limit. The last two hex digits run from 10 to 59
  // for the first 50, and 60 is the 51st, where the size check stops the inner loop. Starting i at
  // 1 keeps the secret from being zero.
  for (int i = 1; i <= 9; ++i) {
    for (int j = 0; j <= 9 && values.size() < 51; ++j) {
      std::string secret(64, '0');
      secret[62] = static_cast<char>('0' + i);
      secret[63] = static_cast<char>('0' + j);
      values.push_back(nostr::SecretKey::from_hex(secret)->public_key().to_hex());
    }
  }
  std::vector<std::string> fifty(values.begin(), values.begin() + 50);
  fifty.push_back(fifty.front());  // a repeat does not count
  EXPECT_TRUE(normalize_explicit_mentions(fifty));
  auto over = normalize_explicit_mentions(values);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many --mention values (max 50)");
}

// The content is stored as a string that holds JSON, not as a nested object, so profile_names has
// to parse it on its own and cope with text that does not parse.
std::vector<Json> profiles(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<Json> out;
  for (const auto& [pubkey, content] : rows) out.push_back(Json{{"pubkey", pubkey}, {"content", content}});
  return out;
}

// A display_name that is present settles the matter even when it is empty or not a string, so b
// and c get no name and do not fall back to "bo" or "cy". Row d has no display_name and uses its
// name. Rows e and f yield nothing. Both spellings stay in known, while find("ana") gathers a and
// d regardless of case.
TEST(ProfileNamesTest, DisplayNameDecidesWhenPresent) {
  const ProfileNames names = profile_names(profiles({
      {"a", R"({"display_name":"Ana","name":"ana-x"})"},
      {"b", R"({"display_name":"","name":"bo"})"},
      {"c", R"({"display_name":5,"name":"cy"})"},
      {"d", R"({"name":"ANA"})"},
      {"e", "not json"},
      {"f", R"({"name":""})"},
  }));
  EXPECT_EQ(names.known, (std::vector<std::string>{"Ana", "ANA"}));
  ASSERT_NE(names.find("ana"), nullptr);
  EXPECT_EQ(*names.find("ana"), (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(names.find("bo"), nullptr);
  EXPECT_EQ(names.find("cy"), nullptr);
}

TEST(ResolveNamesTest, OneMatchNotifiesOthersFailOrStayText) {
  const ProfileNames names = profile_names(
      profiles({{"k1", R"({"name":"Ana"})"}, {"k2", R"({"name":"twin"})"}, {"k3", R"({"name":"Twin"})"}}));
  // A null error means the call must succeed with exactly these keys; otherwise the call must fail
  // with this text.
  struct Case {
    std::vector<std::string> names;
    bool lenient;
    std::vector<std::string> keys;
    const char* error;
  };
  // "twin" fits k2 and k3 because case is ignored, so a strict call fails and lists both
  // candidates. A lenient call drops ambiguous and unknown names and still returns the key of
  // "ana".
  const std::vector<Case> cases = {
      {{"ana"}, false, {"k1"}, nullptr},
      {{"ana", "twin"}, true, {"k1"}, nullptr},
      {{"nobody", "ana"}, true, {"k1"}, nullptr},
      {{"twin"}, false, {}, "mention '@twin' is ambiguous; candidates: k2, k3. Retry with --mention <pubkey>"},
      {{"nobody"},
       false,
       {},
       "mention '@nobody' does not match a current channel member; retry with --mention <pubkey>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    auto keys = resolve_names_to_pubkeys(c.names, names, c.lenient);
    if (c.error == nullptr) {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_EQ(*keys, c.keys);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().category(), CliError::Category::User);
      EXPECT_EQ(keys.error().message(), c.error);
    }
  }
  auto empty = resolve_names_to_pubkeys({"ana"}, ProfileNames{}, false);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(
      empty.error().message().ends_with("does not match a current channel member; retry with --mention <pubkey>"));
}

// The offset makes ranges that do not overlap: numbered(25) is k0 to k24 and numbered(25, 25) is
// k25 to k49.
std::vector<std::string> numbered(int count, int offset = 0) {
  std::vector<std::string> keys;
  for (int i = 0; i < count; ++i) keys.push_back("k" + std::to_string(offset + i));
  return keys;
}

TEST(MergeMentionsTest, OrderAndLimits) {
  // Keys keep the order of their first appearance across the three lists, and repeats within one
  // list are dropped too.
  auto merged = merge_message_mentions({"a", "b"}, {"b", "c"}, {"a", "d", "d"});
  ASSERT_TRUE(merged);
  EXPECT_EQ(*merged, (std::vector<std::string>{"a", "b", "c", "d"}));
  // 25 and 25 different keys reach the limit of 50 exactly, and the ten of the third list repeat
  // k0 to k9, so they add nothing. The next call goes up to k50, which makes 51.
  EXPECT_TRUE(merge_message_mentions(numbered(25), numbered(25, 25), numbered(10)));
  auto over = merge_message_mentions(numbered(25), numbered(26, 25), {});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "too many unique message mentions (max 50)");
}

TEST(DmRecipientsTest, EveryOtherParticipantOnce) {
  // The sender "AB" is recognised as "ab" and left out. The keys of the last list come first, then
  // the remaining participants in lower case, so "CD" and "cd" become one entry after "ef".
  auto keys = dm_recipient_mentions("AB", {"ab", "CD", "ef", "cd"}, {"ef"});
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"ef", "cd"}));
  EXPECT_TRUE(dm_recipient_mentions("own", numbered(50), {}));
  // Fifty participants pass on their own; the additional key makes 51 and the call fails.
  auto over = dm_recipient_mentions("own", numbered(50), {"extra"});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "DM has too many recipients to address (max 50)");
}

TEST(MembershipTest, MissingKeysAndTheHint) {
  // The order of the wanted keys is kept, and an empty member list leaves them all missing.
  EXPECT_EQ(missing_members({"a", "b", "c"}, {"b"}), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(missing_members({"a"}, {}), (std::vector<std::string>{"a"}));
  const CliError error = membership_error("CHAN", {"a"});
  EXPECT_EQ(error.category(), CliError::Category::User);
  // The message is itself a JSON object on one line with its keys in alphabetical order. The
  // channel is filled into the command, while <pubkey> and the role stay as placeholders for the
  // user.
  EXPECT_EQ(error.message(),
            R"({"add_member_command":"vorn channels add-member --channel CHAN --pubkey <pubkey> --role <member|bot>",)"
            R"("message":"mentioned pubkeys are not channel members; add them explicitly before retrying",)"
            R"("missing_member_pubkeys":["a"]})");
}

TEST(MentionPubkeysTest, ValuesOfPTagsInOrder) {
  nostr::Event event;
  // A bare "p" tag has no value and is skipped, and elements after the value, such as "relay", are
  // ignored. The result follows tag order, hence b before a.
  event.tags = {{"h", "x"}, {"p", "b"}, {"p"}, {"e", "z"}, {"p", "a", "relay"}};
  EXPECT_EQ(event_mention_pubkeys(event), (std::vector<std::string>{"b", "a"}));
}

TEST(KindsListTest, SkipsPiecesThatAreNoUnsignedNumber) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> kinds;
  };
  // Blanks are trimmed and a leading plus is accepted, but a lone "+" is not a number. Repeats
  // stay. The largest 64-bit value passes, while one more is dropped and does not wrap to 0. "1.5"
  // is dropped whole, not cut to 1.
  const std::vector<Case> cases = {
      {" 1 , x, ,-3, 1984", {1, 1984}},
      {"x", {}},
      {"+7,+,9,9", {7, 9, 9}},
      {"18446744073709551615,18446744073709551616", {18446744073709551615ull}},
      {"", {}},
      {"1.5,2", {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_kinds_list(c.text), c.kinds);
  }
}

TEST(FormatEventsTest, CompactKeepsThreeKeys) {
  const std::string normalized =
      R"([{"content":"hi","created_at":5,"id":"i","kind":9,"pubkey":"p","tags":[]},{"kind":1}])";
  EXPECT_EQ(format_events(normalized, OutputFormat::Json), normalized);
  // Fields that are absent come out as null here, because format_events works on the text as given
  // and fills in no defaults.
  EXPECT_EQ(format_events(normalized, OutputFormat::Compact),
            R"([{"content":"hi","created_at":5,"id":"i"},{"content":null,"created_at":null,"id":null}])");
  EXPECT_EQ(format_events("{}", OutputFormat::Compact), "[]");
  EXPECT_EQ(format_events("garbage", OutputFormat::Compact), "[]");
}

// The relay's answer printed in each order: events of one time keep the
// order they came in; what is no list prints as an empty one.
TEST(PrintEventsTest, OrdersByTimeAndKeepsTiesAsTheyCame) {
  // b and c share a time to test ties. The text time of d and the bare string "odd" both count as
  // time 0.
  const std::string answer =
      R"([{"id":"b","created_at":20,"kind":9},{"id":"a","created_at":10},{"id":"c","created_at":20},)"
      R"({"id":"d","created_at":"x"},"odd"])";
  // Captures standard output around one call. The capture has to be fetched before another one
  // starts.
  const auto printed = [&](std::string_view text, EventOrder order) {
    ::testing::internal::CaptureStdout();
    (void)print_events(text, order, OutputFormat::Compact);
    return ::testing::internal::GetCapturedStdout();
  };
  // Missing content is "" and a missing time is 0, unlike the nulls of format_events alone, so
  // print_events normalizes events before formatting them.
  const std::map<std::string, std::string> row = {{"a", R"({"content":"","created_at":10,"id":"a"})"},
                                                  {"b", R"({"content":"","created_at":20,"id":"b"})"},
                                                  {"c", R"({"content":"","created_at":20,"id":"c"})"},
                                                  {"d", R"({"content":"","created_at":0,"id":"d"})"},
                                                  {"odd", R"({"content":"","created_at":0,"id":""})"}};
  // The size exceeds 1 once a row follows the opening bracket, which puts commas between rows and
  // none before the first.
  const auto ids = [&](std::initializer_list<const char*> list) {
    std::string out = "[";
    for (const char* id : list) out += (out.size() > 1 ? "," : "") + row.at(id);
    return out + "]\n";
  };
  EXPECT_EQ(printed(answer, EventOrder::oldest_first), ids({"d", "odd", "a", "b", "c"}));
  // b still precedes c, so newest first is a stable sort by falling time, not the oldest-first
  // list reversed.
  EXPECT_EQ(printed(answer, EventOrder::newest_first), ids({"b", "c", "a", "d", "odd"}));
  EXPECT_EQ(printed(answer, EventOrder::as_received), ids({"b", "a", "c", "d", "odd"}));
  EXPECT_EQ(printed(R"({"id":"a"})", EventOrder::oldest_first), "[]\n");
  EXPECT_EQ(printed("garbage", EventOrder::newest_first), "[]\n");
  ::testing::internal::CaptureStdout();
  (void)print_events(R"([{"id":"a","created_at":1,"kind":9,"pubkey":"p","content":"x\u00e9\n","sig":"s",)"
                     R"("tags":[["h","c"]],"extra":true}])",
                     EventOrder::oldest_first, OutputFormat::Json);
  // The escaped é becomes its two UTF-8 bytes while the newline stays escaped. Keys are sorted,
  // sig is kept and the unknown "extra" is dropped.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[{\"content\":\"x\xc3\xa9\\n\",\"created_at\":1,\"id\":\"a\",\"kind\":9,\"pubkey\":\"p\","
            "\"sig\":\"s\",\"tags\":[[\"h\",\"c\"]]}]\n");
}

TEST(ThreadTargetTest, ChannelAndLinkRootMustAgree) {
  const auto channel = *platform::uuid::Uuid::parse("7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f");
  const std::string id(64, 'A');
  const std::string root(64, 'b');
  // The h tag is in upper case and the channel is not, so the two must be compared as ids, not as
  // text.
  const Json reply =
      parse_json(R"({"tags":[["h","7F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F"],["e",")" + root + R"(","","root"]]})");
  auto found = resolve_thread_target(channel, id, std::nullopt, reply);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, root);
  EXPECT_TRUE(resolve_thread_target(channel, id, root, reply));

  auto other_root = resolve_thread_target(channel, id, std::string(64, 'c'), reply);
  ASSERT_FALSE(other_root);
  EXPECT_EQ(other_root.error().message(), "Vorn message link thread root does not match the selected message");

  // Without an e tag the message starts its own thread, so its own id is the root, turned to lower
  // case.
  const Json starter = parse_json(R"({"tags":[["h","7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"]]})");
  auto own = resolve_thread_target(channel, id, std::nullopt, starter);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, std::string(64, 'a'));

  const Json elsewhere = parse_json(R"({"tags":[["h","00000000-0000-4000-8000-000000000000"]]})");
  auto moved = resolve_thread_target(channel, id, std::nullopt, elsewhere);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().category(), CliError::Category::User);
  EXPECT_EQ(moved.error().message(),
            "event " + id + " does not belong to channel 7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f");

  // With no h tag the channel cannot be told. That is category Other, while an event of a
  // different channel is a User error.
  auto untagged = resolve_thread_target(channel, id, std::nullopt, parse_json("{}"));
  ASSERT_FALSE(untagged);
  EXPECT_EQ(untagged.error().category(), CliError::Category::Other);
}

}  // namespace
}  // namespace vorn::cli::commands::messages
