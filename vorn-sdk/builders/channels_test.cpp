/*
 * Checks the channel builders against the exact kind, tags and errors they must produce. Most
 * tests hand a table of named cases to run_cases, each holding a lambda that calls one builder and
 * the outcome expected from it. Expected tags are written out in order, so moving a tag in a
 * builder shows up here. One test goes further and signs the membership events, to see that the
 * member's tag is still there afterwards.
 */
#include "vorn-sdk/builders/channels.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;

// The channel tag each builder writes first, so each expected tag list below starts with it.
const Tag kH{"h", kChannelText};

// Two cases pin down that text is taken as given: the topic keeps its outer blanks, and an empty
// purpose still yields a "purpose" tag instead of being left out.
TEST(ChannelBuilders, MetadataAndRequests) {
  run_cases({
      ok("join", [] { return build_join(kChannel); }, 9021, {kH}),
      ok("leave", [] { return build_leave(kChannel); }, 9022, {kH}),
      ok("delete", [] { return build_delete_channel(kChannel); }, 9008, {kH}),
      ok("archive", [] { return build_archive(kChannel); }, 9002, {kH, {"archived", "true"}}),
      ok("unarchive", [] { return build_unarchive(kChannel); }, 9002, {kH, {"archived", "false"}}),
      ok("topic as passed", [] { return build_set_topic(kChannel, "  Q3 plans "); }, 9002,
         {kH, {"topic", "  Q3 plans "}}),
      ok("purpose", [] { return build_set_purpose(kChannel, ""); }, 9002, {kH, {"purpose", ""}}),
  });
}

// Lengths 63, 65 and two keys joined show that the key length must match exactly and is not a
// minimum. The 64 "z" characters have the right length, so only the digit check can refuse them.
// Upper-case keys must come out lower-cased from all three builders.
TEST(ChannelBuilders, Membership) {
  // Takes the label because it differs by builder: add and remove report "target_pubkey", the
  // direct-message builder reports "pubkey". A builder passing the wrong label fails its case.
  const auto bad = [](std::string label) {
    return SdkError::invalid_input(label + " must be a 64-character hex pubkey");
  };
  // The member is the event's subject: its "p" tag stays when it is the signer.
  run_cases({
      ok(
          "add without role", [] { return build_add_member(kChannel, kKeyUpper, std::nullopt); }, 9000,
          {kH, {"p", kKeyUpperLowered}}, "", true),
      ok(
          "add as guest", [] { return build_add_member(kChannel, kKeyA, MemberRole::Guest); }, 9000,
          {kH, {"p", kKeyA}, {"role", "guest"}}, "", true),
      ok(
          "add as owner", [] { return build_add_member(kChannel, kKeyA, MemberRole::Owner); }, 9000,
          {kH, {"p", kKeyA}, {"role", "owner"}}, "", true),
      fails(
          "add 63", [] { return build_add_member(kChannel, kKeyA.substr(1), MemberRole::Bot); }, bad("target_pubkey")),
      fails(
          "add 65", [] { return build_add_member(kChannel, kKeyA + "a", std::nullopt); }, bad("target_pubkey")),
      fails(
          "add longer than 64 is not enough", [] { return build_add_member(kChannel, kKeyA + kKeyA, std::nullopt); },
          bad("target_pubkey")),
      ok(
          "remove", [] { return build_remove_member(kChannel, kKeyUpper); }, 9001, {kH, {"p", kKeyUpperLowered}}, "",
          true),
      fails(
          "remove 63", [] { return build_remove_member(kChannel, kKeyA.substr(1)); }, bad("target_pubkey")),
      ok(
          "dm add", [] { return build_dm_add_member(kChannel, kKeyUpper); }, 41011, {kH, {"p", kKeyUpperLowered}}, "",
          true),
      fails(
          "dm add 65", [] { return build_dm_add_member(kChannel, kKeyA + "0"); }, bad("pubkey")),
      fails(
          "dm add non-hex", [] { return build_dm_add_member(kChannel, std::string(64, 'z')); }, bad("pubkey")),
  });
}

// Adding or removing oneself: the signed event still names its member.
TEST(ChannelBuilders, MembershipOfTheSignerKeepsItsTarget) {
  // Sixty-three zeros and a one make the number 1, the smallest valid secp256k1 secret key; zero
  // would be refused.
  auto key = platform::nostr::SecretKey::parse(std::string(63, '0') + "1");
  ASSERT_TRUE(key.has_value());
  // The builders lower-case the key, so the comparison below relies on to_hex giving lowercase
  // digits.
  const std::string self = key->public_key().to_hex();
  for (auto built : {build_add_member(kChannel, self, std::nullopt), build_remove_member(kChannel, self),
                     build_dm_add_member(kChannel, self)}) {
    // A failed ASSERT leaves the whole test, which keeps the dereference below from reading a
    // missing event but also skips the builders still to come.
    ASSERT_TRUE(built.has_value());
    auto signed_event = platform::nostr::sign(*built, *key, 1700000000);
    ASSERT_TRUE(signed_event.has_value());
    // Index 1 is the "p" tag, since "h" holds index 0; at() throws if the tag was dropped. The
    // kind is printed because it tells which of the three builders failed: 9000, 9001 or 41011.
    EXPECT_EQ(signed_event->tags.at(1), (Tag{"p", self})) << signed_event->kind;
  }
}

// Name cleaning is tested from both sides: "  ## general  " becomes "general", while "dev#ops#"
// keeps its inner and trailing "#". Names made only of "#" and blanks are refused just as an empty
// one is.
TEST(ChannelBuilders, CreateChannel) {
  run_cases({
      ok("name only, cleaned", [] { return build_create_channel(kChannel, "  ## general  ", {}, {}, {}, {}); }, 9007,
         {kH, {"name", "general"}}),
      ok("hash then blank", [] { return build_create_channel(kChannel, "# general", {}, {}, {}, {}); }, 9007,
         {kH, {"name", "general"}}),
      ok("everything",
         [] {
           // Sets each option at once, which fixes the order of the optional tags: visibility,
           // channel_type, about, ttl.
           return build_create_channel(kChannel, "dev#ops#", ChannelVisibility::Private, ChannelType::Forum, "About it",
                                       3600);
         },
         9007,
         {kH,
          {"name", "dev#ops#"},
          {"visibility", "private"},
          {"channel_type", "forum"},
          {"about", "About it"},
          {"ttl", "3600"}}),
      ok("open stream, negative ttl",
         [] { return build_create_channel(kChannel, "x", ChannelVisibility::Open, ChannelType::Stream, {}, -5); }, 9007,
         {kH, {"name", "x"}, {"visibility", "open"}, {"channel_type", "stream"}, {"ttl", "-5"}}),
      ok("dm and workflow types", [] { return build_create_channel(kChannel, "x", {}, ChannelType::Workflow, "", {}); },
         9007, {kH, {"name", "x"}, {"channel_type", "workflow"}, {"about", ""}}),
      fails(
          "only hashes and blanks", [] { return build_create_channel(kChannel, " # ## ", {}, {}, {}, {}); },
          SdkError::invalid_tag("channel name is required")),
      fails(
          "empty", [] { return build_create_channel(kChannel, "", {}, {}, {}, {}); },
          SdkError::invalid_tag("channel name is required")),
  });
  // No case above creates a Dm channel, so its word is checked directly.
  EXPECT_EQ(to_string(ChannelType::Dm), "dm");
}

// An empty brace means "not given" for the optional arguments and Leave for the ttl. Clearing the
// ttl alone therefore counts as a change, while Leave with nothing else is refused. In the case on
// check order, both the name "#" and the visibility "x" are bad, so the error returned shows which
// check runs first.
TEST(ChannelBuilders, UpdateChannel) {
  const auto nothing = SdkError::invalid_tag("at least one of name, about, visibility, or ttl must be provided");
  const auto bad_visibility = SdkError::invalid_tag("visibility must be \"open\" or \"private\"");
  run_cases({
      ok("ttl clear only", [] { return build_update_channel(kChannel, {}, {}, {}, TtlChange::clear()); }, 9002,
         {kH, {"ttl", ""}}),
      ok("everything in order",
         [] { return build_update_channel(kChannel, " #ops ", " about ", "private", TtlChange::set(-60)); }, 9002,
         {kH, {"name", "ops"}, {"about", " about "}, {"visibility", "private"}, {"ttl", "-60"}}),
      ok("open", [] { return build_update_channel(kChannel, {}, {}, "open", TtlChange::leave()); }, 9002,
         {kH, {"visibility", "open"}}),
      fails(
          "nothing given", [] { return build_update_channel(kChannel, {}, {}, {}, TtlChange::leave()); }, nothing),
      fails(
          "capital Open", [] { return build_update_channel(kChannel, {}, {}, "Open", TtlChange::leave()); },
          bad_visibility),
      fails(
          "other word", [] { return build_update_channel(kChannel, "x", {}, "secret", TtlChange::leave()); },
          bad_visibility),
      fails(
          "visibility checked before name", [] { return build_update_channel(kChannel, "#", {}, "x", {}); },
          bad_visibility),
      fails(
          "blank name", [] { return build_update_channel(kChannel, " # ", {}, {}, TtlChange::leave()); },
          SdkError::invalid_tag("channel name is required")),
  });
}

}  // namespace
}  // namespace vorn::sdk::builders
