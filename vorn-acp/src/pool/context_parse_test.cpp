/*
 * Runs the filters and parsers against hand-built relay answers. Answers whose parser verifies
 * signatures are signed with fixed test keys, and some are altered afterwards to break them; the
 * thread and direct-message tests use plain unsigned objects, which is all those parsers read. Log
 * captures check which refusals speak and which stay silent. All tests share one channel id, so an
 * event belongs elsewhere only where a case says so.
 */
#include "vorn-acp/src/pool/context_parse.hpp"

#include <gtest/gtest.h>

#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/schnorr.hpp"
#include "vorn-acp/src/prompt_framing/framing.hpp"
#include "vorn-acp/src/relay/test_relay_http.hpp"
#include "vorn-core/test_keys.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::acp {
namespace {

using platform::json::Json;
using platform::nostr::Tag;
using testing::hex_id;

const std::string kParseChannelText = "5a1c0de0-0000-4000-8000-00000000c0de";
// Must stay below the text it parses: globals in one file are initialised in order of declaration.
// The result is dereferenced unchecked, so the text has to be a valid UUID.
const auto kParseChannel = *Uuid::parse(kParseChannelText);
const auto kAgent = core::testing::agent_key();
const auto kOwner = core::testing::owner_key();
const auto kStranger = core::testing::stranger_key();

// Signs the event, writes it as JSON and parses it back, so the parsers get the shape a relay
// would send. Any field changed on the result afterwards no longer fits its signature.
Json signed_event(const platform::nostr::SecretKey& key, std::uint16_t kind, std::vector<Tag> tags, std::string content,
                  std::int64_t created_at = 1700000000) {
  platform::nostr::UnsignedEvent u{kind, std::move(tags), std::move(content)};
  return Json::parse(platform::nostr::to_json(*platform::nostr::sign(u, key, created_at)));
}

// One event with nothing but tags: the channel parser reads no id, author or signature.
Json metadata(const Json& tags) { return Json::array({Json{{"tags", tags}}}); }

// Each expected value lists name, channel type and about. The type comes from the same tags:
// "stream" when none names one, "private" or "dm" when a tag does.
TEST(ChannelInfoAnswer, TagsReadInOrder) {
  struct Case {
    std::string name;
    Json answer;
    std::optional<PromptChannelInfo> expected;
  };
  const std::vector<Case> cases = {
      {"plain", metadata(Json::parse(R"([["name","general"],["about","  Talk here  "]])")),
       PromptChannelInfo{"general", "stream", "Talk here"}},
      {"bare name and blank about", metadata(Json::parse(R"([["name"],["about","   "]])")),
       PromptChannelInfo{"unknown", "stream", std::nullopt}},
      {"the later name wins", metadata(Json::parse(R"([["name","a"],["name","b"],["private"]])")),
       PromptChannelInfo{"b", "private", std::nullopt}},
      {"a later bare name clears", metadata(Json::parse(R"([["name","a"],["name",7],["t","dm"]])")),
       PromptChannelInfo{"unknown", "dm", std::nullopt}},
      {"not an array", Json::object(), std::nullopt},
      {"empty", Json::array(), std::nullopt},
      {"no tags", Json::array({Json{{"content", ""}}}), std::nullopt},
  };
  // The case name is appended to each failure, as the loop alone would not show which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(channel_info_from_query_response(c.answer), c.expected) << c.name;
  }
}

TEST(HuddleAnswer, OnlyTheOwnersSignedInstructionsForTheChannel) {
  const auto owner_hex = kOwner.public_key().to_hex();
  // Space around the text checks the trimming: only the inner sentence may come back.
  const auto good = signed_event(kOwner, 48106, {{"h", kParseChannelText}}, "  Speak slowly.\n");
  EXPECT_EQ(huddle_instructions_from_query_response(&good, kParseChannelText, owner_hex), "Speak slowly.");

  // The signature was made over the old content, so this copy fails verification while author,
  // kind and channel still fit.
  auto forged = good;
  forged["content"] = "Shout.";
  // The signed cases each depart from the good event in one respect, so a refusal can be traced to
  // one check. In "another channel first" the right channel is present, but only in the second "h"
  // tag, which must not count.
  const std::vector<std::pair<std::string, Json>> refused = {
      {"another author", signed_event(kStranger, 48106, {{"h", kParseChannelText}}, "x")},
      {"another kind", signed_event(kOwner, 48107, {{"h", kParseChannelText}}, "x")},
      {"another channel first", signed_event(kOwner, 48106, {{"h", "other"}, {"h", kParseChannelText}}, "x")},
      {"no channel", signed_event(kOwner, 48106, {}, "x")},
      {"blank", signed_event(kOwner, 48106, {{"h", kParseChannelText}}, " \n ")},
      {"bad signature", forged},
      {"not an event", Json{{"content", "x"}}},
  };
  // Starts after the accepted event and stays open through the null case, so the final check
  // covers every refusal.
  platform::log::Capture capture;
  for (const auto& [name, event] : refused) {
    EXPECT_EQ(huddle_instructions_from_query_response(&event, kParseChannelText, owner_hex), std::nullopt) << name;
  }
  // A null pointer stands for an answer without events.
  EXPECT_EQ(huddle_instructions_from_query_response(nullptr, kParseChannelText, owner_hex), std::nullopt);
  EXPECT_TRUE(capture.records().empty());  // silent
}

TEST(CanvasAnswer, TheSectionOrTheReasonThereIsNone) {
  platform::log::Capture capture;
  // The timestamp is spelled out because the expected text depends on it: 1700000000 is
  // 2023-11-14T22:13:20Z.
  const auto good = signed_event(kAgent, 40100, {{"h", kParseChannelText}}, "# Plan", 1700000000);
  EXPECT_EQ(canvas_section_from_query_response(&good, kParseChannelText),
            "<channel-canvas>\nCanvas revision (event ID): " + good["id"].get<std::string>() +
                "\nLast modified: 2023-11-14T22:13:20Z\nFetch current content with: vorn canvas get --channel " +
                kParseChannelText + "\n</channel-canvas>");
  // Exactly one record: acceptance is logged once, with no refusal message to go with it.
  EXPECT_EQ(capture.find("injected channel canvas metadata section into system prompt").size(), 1u);

  auto forged = good;
  forged["content"] = "# Other";
  auto huge = good;
  // This is 2^63, one above the largest signed 64-bit value. The change also breaks the signature,
  // so getting the overflow message proves that the range check runs first.
  huge["created_at"] = std::uint64_t{9223372036854775808ULL};
  struct Case {
    Json event;
    std::string record;
    platform::log::Level level;
  };
  // Rows pair an event with the one message it must produce. The last timestamp fits in 64 bits
  // and is properly signed, so it passes the earlier checks and is stopped only where the date
  // would be formatted.
  const std::vector<Case> cases = {
      {Json{{"id", 1}}, "canvas query returned a malformed event — emitting no section", platform::log::Level::warn},
      {forged, "canvas event failed signature verification — emitting no section", platform::log::Level::warn},
      {signed_event(kAgent, 40101, {{"h", kParseChannelText}}, "x"),
       "canvas event has unexpected kind — emitting no section", platform::log::Level::warn},
      {signed_event(kAgent, 40100, {{"h", "elsewhere"}}, "x"),
       "canvas event is missing expected h-tag — emitting no section", platform::log::Level::warn},
      {signed_event(kAgent, 40100, {{"h", kParseChannelText}}, "  "),
       "latest canvas event has blank content — emitting no section", platform::log::Level::debug},
      {huge, "canvas event created_at overflows i64 — emitting no section", platform::log::Level::warn},
      {signed_event(kAgent, 40100, {{"h", kParseChannelText}}, "x", 8210266876800LL),
       "canvas event has out-of-range created_at — emitting no section", platform::log::Level::warn},
  };
  for (const auto& c : cases) {
    // A fresh capture for each row keeps the count below to the records of this one call.
    platform::log::Capture records;
    EXPECT_EQ(canvas_section_from_query_response(&c.event, kParseChannelText), std::nullopt) << c.record;
    const auto found = records.find(c.record);
    // Asserted, not just expected, because the next lines read found[0].
    ASSERT_EQ(found.size(), 1u) << c.record;
    EXPECT_EQ(found[0].level, c.level);
    EXPECT_EQ(found[0].field("channel"), kParseChannelText);
  }
}

// The id must have at least 60 characters, or substr throws; the content is "m" plus whatever
// follows them. The time is a Json value so that a test can pass text in place of a number.
Json message(const std::string& id, Json created_at, const std::string& author = "a",
             const std::string& channel = kParseChannelText) {
  return Json{{"id", id},
              {"pubkey", author},
              {"created_at", created_at},
              {"content", "m" + id.substr(60)},
              {"tags", Json::array({Json::array({"h", channel})})}};
}

// Reduces a context to its ids in order, so one comparison checks both selection and sorting.
std::vector<std::string> ids_of(const ConversationContext& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) out.push_back(m.id);
  return out;
}

TEST(ThreadAnswer, RootRepliesAndTheAgentsOwnLatestReply) {
  const auto own = kAgent.public_key().to_hex();
  const auto root = hex_id(1);
  // Newest first, as relays list them; reply 12 comes from both reply filters.
  Json answer = Json::array({message(hex_id(14), 40), message(hex_id(13), 30), message(hex_id(12), 20),
                             message(hex_id(11), 10, own), message(hex_id(12), 20), message(root, 5)});
  // With limit 2 the distinct replies at 40, 30, 20 and 10 are cut to 40 and 30. The agent's own
  // at 10 then takes the place of 30, the older of the two.
  auto c = parse_nostr_thread_response_with_meta(answer, root, 2, own, kParseChannelText);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, ConversationContext::Kind::Thread);
  EXPECT_TRUE(c->root_included);
  EXPECT_TRUE(c->truncated);
  EXPECT_EQ(c->total, 5u);  // four distinct replies and the root
  // The two newest, the oldest of them replaced by the agent's own reply.
  EXPECT_EQ(ids_of(*c), (std::vector<std::string>{root, hex_id(11), hex_id(14)}));

  // Enough room: everything, oldest first; a text time sorts first.
  Json roomy = Json::array({message(hex_id(14), 40), message(hex_id(15), "yesterday"), message(root, 5)});
  // Two replies fit under a limit of 10, so the total is simply the messages returned, root
  // included. The reply timed "yesterday" gets sort key 0 but keeps its text as its time.
  c = parse_nostr_thread_response_with_meta(roomy, root, 10, own, kParseChannelText);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->truncated);
  EXPECT_EQ(c->total, 3u);
  EXPECT_EQ(ids_of(*c), (std::vector<std::string>{root, hex_id(15), hex_id(14)}));
  EXPECT_EQ(c->messages[1].time, "yesterday");

  // No root in the answer: the replies still form the context.
  c = parse_nostr_thread_response_with_meta(Json::array({message(hex_id(14), 40)}), root, 10, own, kParseChannelText);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->root_included);
  EXPECT_EQ(ids_of(*c), (std::vector<std::string>{hex_id(14)}));

  // An answer with no messages and one of the wrong type end the same way: no context rather than
  // an empty one.
  EXPECT_EQ(parse_nostr_thread_response_with_meta(Json::array(), root, 10, own, kParseChannelText), std::nullopt);
  EXPECT_EQ(parse_nostr_thread_response_with_meta(Json::object(), root, 10, own, kParseChannelText), std::nullopt);
}

TEST(ThreadAnswer, ARootFromAnotherConversationIsLeftOut) {
  const auto root = hex_id(1);
  // The id matches the requested root but the "h" tag names another channel. The message must
  // vanish entirely, not turn up among the replies.
  Json answer = Json::array({message(hex_id(14), 40), message(root, 5, "a", "0ther000-0000-4000-8000-000000000000")});
  auto c = parse_nostr_thread_response_with_meta(answer, root, 10, kAgent.public_key().to_hex(), kParseChannelText);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->root_included);
  EXPECT_EQ(ids_of(*c), (std::vector<std::string>{hex_id(14)}));
  // The root is asked for in this channel only.
  const auto filters = thread_context_filters(kParseChannel, root, 10, "own");
  EXPECT_EQ(filters[0], Json::parse(R"({"#h":[")" + kParseChannelText + R"("],"ids":[")" + root + R"("]})"));
  // One more than the limit of 10, the extra reply that reveals a cut.
  EXPECT_EQ(filters[1]["limit"], 11);
  EXPECT_EQ(filters[2]["authors"], Json::array({"own"}));
  // At the largest 32-bit value the added one is left off; wrapping around would give 0.
  EXPECT_EQ(thread_context_filters(kParseChannel, root, 4294967295u, "own")[1]["limit"], 4294967295u);
}

// The same three messages are read under two limits. At 3 the answer is full, so one more is
// assumed and the total is 4; at 4 there was room to spare and the total is 3.
TEST(DirectMessageAnswer, ReachingTheLimitCountsAsTruncated) {
  Json three = Json::array({message(hex_id(3), 30), message(hex_id(2), 20), message(hex_id(1), 10)});
  auto full = parse_nostr_dm_response(three, 3);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->kind, ConversationContext::Kind::Conversation);
  EXPECT_TRUE(full->truncated);
  EXPECT_EQ(full->total, 4u);
  EXPECT_EQ(ids_of(*full), (std::vector<std::string>{hex_id(1), hex_id(2), hex_id(3)}));
  auto room = parse_nostr_dm_response(three, 4);
  EXPECT_FALSE(room->truncated);
  EXPECT_EQ(room->total, 3u);
  EXPECT_EQ(parse_nostr_dm_response(Json::array({Json{{"id", "x"}}}), 4), std::nullopt);  // no content
}

TEST(DeliveryBookkeeping, TheDeltaLeavesOutWhatWasDeliveredOrIsInTheBatch) {
  ConversationContext c;
  c.truncated = true;
  c.total = 9;
  // The id is the first field. The second message has none, which makes it the one that can be
  // neither recorded nor filtered out.
  c.messages = {{"a", "p", "t", "1"}, {"", "p", "t", "2"}, {"b", "p", "t", "3"}, {"c", "p", "t", "4"}};
  EXPECT_EQ(conversation_context_event_ids(c), (std::set<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(conversation_context_event_ids(std::nullopt).empty());
  // "a" was delivered and "c" is in the batch, so each set removes one message; the one without an
  // id and "b" remain.
  auto delta = conversation_context_delta(c, {"a"}, {"c"});
  ASSERT_TRUE(delta);
  EXPECT_EQ(ids_of(*delta), (std::vector<std::string>{"", "b"}));
  // The total still speaks of the whole conversation although only two messages are left.
  EXPECT_EQ(delta->total, 9u);
  EXPECT_TRUE(delta->truncated);
  // With its only message already delivered the delta is nothing, not an empty context.
  c.messages = {{"a", "p", "t", "1"}};
  EXPECT_EQ(conversation_context_delta(c, {"a"}, {}), std::nullopt);
}

TEST(PromptPubkeys, AuthorsMentionsAndContextAuthorsAsLowercaseKeys) {
  // Valid hex apart from its capitals, and padded with spaces when used below; it must come out
  // trimmed and lowercase.
  const std::string upper = std::string(63, 'A') + "B";
  // The right length, but "g" is not a hex digit, so it must be dropped.
  const std::string not_hex = std::string(63, 'a') + "g";
  const std::string author = hex_id(7);
  platform::nostr::Event e;
  e.pubkey = author;
  // The last mention repeats the event's own author and must not add a second entry.
  e.tags = {{"p", "  " + upper + " "}, {"p", not_hex}, {"p", author}};
  FlushBatch batch{{BatchEvent{e, "", {}}}, {}, kParseChannel, std::nullopt};
  ConversationContext c;
  c.messages = {{"x", "unknown", "t", "c"}, {"y", hex_id(3), "t", "c"}};
  // Sorted by text, not by where the keys were found: the context author comes first although it
  // is collected last. The author "unknown" is not a key and leaves no trace.
  EXPECT_EQ(collect_prompt_pubkeys(batch, c),
            (std::vector<std::string>{hex_id(3), author, std::string(63, 'a') + "b"}));
}

// Builds an "auth" tag in which the owner signs a digest of a message that includes the agent's
// key, so the tag holds for that agent only.
std::vector<std::string> attestation(const platform::nostr::SecretKey& owner, const platform::nostr::PublicKey& agent) {
  const auto digest = platform::nostr::sha256(sdk::nip_oa::signed_message(agent, ""));
  const auto sig = *platform::nostr::sign_digest(owner, digest);
  return {"auth", owner.public_key().to_hex(), "", platform::encoding::hex_encode(sig)};
}

TEST(ProfileAnswer, NamesNip05AndVerifiedAgents) {
  const auto agent_hex = kAgent.public_key().to_hex();
  const auto stranger_hex = kStranger.public_key().to_hex();
  // The attestation itself is genuine and the event is properly signed, but by a different key
  // than the one attested. Only the comparison with the author can refuse it.
  auto copied = signed_event(kStranger, 0, {attestation(kOwner, kAgent.public_key())}, R"({"name":"mimic"})");
  // The agent appears twice to show that the later event replaces the earlier one, and the last
  // entry's content is not JSON, so it adds no profile.
  Json answer = Json::array({
      signed_event(kAgent, 0, {attestation(kOwner, kAgent.public_key())}, R"({"name":"old"})"),
      signed_event(kAgent, 0, {attestation(kOwner, kAgent.public_key())},
                   R"({"display_name":"","name":"Ada","nip05":"ada@x.org"})"),
      copied,  // an attestation for someone else's key
      Json{{"pubkey", std::string(64, 'C')},
           {"content", R"({"display_name":null,"name":"Bo"})"},
           {"tags", Json::parse(R"([["auth","x","","y"]])")}},
      Json{{"pubkey", hex_id(9)}, {"content", "not json"}},
  });
  auto profiles = parse_kind0_profile_lookup(answer);
  ASSERT_TRUE(profiles);
  // Five entries give three profiles: the agent's two share one key and the unreadable one is
  // skipped.
  EXPECT_EQ(profiles->size(), 3u);
  // The empty "display_name" wins over "Ada" because the field is present, and the name "old" is
  // gone.
  EXPECT_EQ(profiles->at(agent_hex), (PromptProfile{"", "ada@x.org", true}));
  EXPECT_EQ(profiles->at(stranger_hex), (PromptProfile{"mimic", std::nullopt, false}));
  // Sent with capitals, found in lowercase. The null "display_name" blocks the fallback to "Bo",
  // and an entry that is not a complete event cannot mark an agent, whatever its "auth" tag holds.
  EXPECT_EQ(profiles->at(std::string(64, 'c')), (PromptProfile{std::nullopt, std::nullopt, false}));
  EXPECT_EQ(parse_kind0_profile_lookup(Json::array()), std::nullopt);
  EXPECT_EQ(parse_kind0_profile_lookup(Json::object()), std::nullopt);
}

}  // namespace
}  // namespace vorn::acp
