/*
 * Feeds signed, altered and malformed records through the discovery functions and compares the
 * channels that come out. The first test signs real events with two fixed keys, because
 * attribution checks signatures; the others write their JSON by hand, since member_channels and
 * merge_discovered_channels look only at tags. The ids differ in their first digit alone and are
 * compared as parsed Uuid values.
 */
#include "vorn-acp/src/relay/discovery.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"

namespace vorn::acp::relay::discovery_test {
namespace {

namespace json = platform::json;
namespace nostr = platform::nostr;
using json::Json;
using platform::uuid::Uuid;

const std::string kA = "0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b";
const std::string kB = "1f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b";
const std::string kC = "2f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b";

// The result is dereferenced unchecked, so `hex` must be a valid secret key.
nostr::SecretKey key(const char* hex) { return *nostr::SecretKey::from_hex(hex); }
const nostr::SecretKey kRelay = key("0000000000000000000000000000000000000000000000000000000000000003");
const nostr::SecretKey kOther = key("0000000000000000000000000000000000000000000000000000000000000005");

// Goes through JSON text and back, so that the record has the same shape as an element of a parsed
// answer. The fixed time keeps the signed content the same from run to run.
Json record(const nostr::SecretKey& signer, std::uint16_t kind, std::vector<nostr::Tag> tags) {
  nostr::UnsignedEvent draft{.kind = kind, .tags = std::move(tags)};
  return *json::parse(nostr::to_json(*nostr::sign(draft, signer, 1700000000)));
}

TEST(Discovery, OnlyRecordsTheRelaySignedCountWhenItNamesItsKey) {
  // This record still names the relay as its author, so it passes the author comparison and only
  // the verification can reject it.
  Json forged = record(kRelay, kChannelMembersKind, {{"d", kC}});
  forged["tags"] = Json::array({Json::array({"d", kB})});  // the signature no longer covers it
  const Json answer = Json::array({record(kRelay, kChannelMembersKind, {{"d", kA}}),
                                   record(kOther, kChannelMembersKind, {{"d", kB}}), forged, "junk"});
  const std::string relay_hex = kRelay.public_key().to_hex();
  std::size_t left_out = 0;
  EXPECT_EQ(member_channels(attributed_records(answer, relay_hex, &left_out)), std::vector<Uuid>{*Uuid::parse(kA)});
  EXPECT_EQ(left_out, 3u) << "another author, a broken signature, no event at all";
  left_out = 0;
  // Without a key everything is kept. The other author's record and the altered one both name kB,
  // hence its two entries; "junk" is kept as well but has no tags to give an id.
  EXPECT_EQ(member_channels(attributed_records(answer, std::nullopt, &left_out)),
            (std::vector<Uuid>{*Uuid::parse(kA), *Uuid::parse(kB), *Uuid::parse(kB)}));
  EXPECT_EQ(left_out, 0u);
  EXPECT_EQ(attributed_records(Json::object(), relay_hex), Json::array());
}

TEST(Discovery, MemberListsYieldTheirUuidDTags) {
  // The first id is kA in upper case and must parse to the same Uuid. The rest covers a value that
  // is no UUID, a tag without value, a tag name that is no string, tags that are no array, and an
  // element that is no object.
  const Json members = *json::parse(R"([
    {"tags":[["d","0F9E6C1A-2B3D-4E5F-8A7B-6C5D4E3F2A1B"],["p","x"]]},
    {"tags":[["d","not-a-uuid"],["d"],[1,"x"]]},
    {"tags":"x"}, 5,
    {"tags":[["d",")" + kB + R"("]]}])");
  EXPECT_EQ(member_channels(members), (std::vector<Uuid>{*Uuid::parse(kA), *Uuid::parse(kB)}));
}

TEST(Discovery, MergeMetadata) {
  // kB is archived by one record and not by the next. In the last record a bare ["name"] clears
  // the earlier "x", and the blank about text is dropped.
  const Json metadata = *json::parse(R"([
    {"tags":[["d",")" + kA + R"("],["name","general"],["about","  talk  "],["t","dm"]]},
    {"tags":[["d",")" + kB + R"("],["name","old"],["archived","true"]]},
    {"tags":[["d",")" + kB + R"("],["name","old again"]]},
    {"tags":[["name","no d"]]},
    {"tags":[["d",")" + kC + R"("],["about","   "],["archived","false"],["name","x"],["name"]]}])");
  const auto merged = merge_discovered_channels(
      {*Uuid::parse(kA), *Uuid::parse(kB), *Uuid::parse(kC), *Uuid::parse("3f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b")},
      metadata);
  // Four ids go in and kB falls out, which leaves three.
  ASSERT_EQ(merged.size(), 3u) << "an archived channel is left out even beside another record";
  EXPECT_EQ(merged.at(*Uuid::parse(kA)), (ChannelInfo{"general", "dm", "talk"}));
  EXPECT_EQ(merged.at(*Uuid::parse(kC)), (ChannelInfo{"unknown", "stream", std::nullopt}));
  EXPECT_EQ(merged.at(*Uuid::parse("3f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b")), std::nullopt)
      << "a channel without metadata stays unresolved";
  EXPECT_FALSE(merged.contains(*Uuid::parse(kB)));

  // at() would throw if the bare tag had archived the channel.
  const Json archived_flag_only = *json::parse(R"([{"tags":[["d",")" + kA + R"("],["archived"]]}])");
  EXPECT_TRUE(merge_discovered_channels({*Uuid::parse(kA)}, archived_flag_only).at(*Uuid::parse(kA)).has_value());
}

}  // namespace
}  // namespace vorn::acp::relay::discovery_test
