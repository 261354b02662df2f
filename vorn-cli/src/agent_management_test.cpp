/*
 * Builds drafts through the three builders and decrypts the resulting frames with the owner's key
 * to compare the JSON inside with what was asked for. The frame tests cover the tags, signature,
 * request id and trimming, and show that optional fields left out are missing from the request. A
 * table of inputs then checks the limits, the error messages and which complaint wins when several
 * rules are broken. The last test passes the character limits but exceeds the byte bound applied
 * at encryption, which gives a different error category.
 */
#include "vorn-cli/src/agent_management.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/time/time.hpp"
#include "vorn-core/observer.hpp"

namespace vorn::cli::agent_management {
namespace {

namespace nostr = platform::nostr;
using platform::json::Json;

// Agent and owner need different keys, so that a mix-up of signer and recipient shows in the tags
// or in decryption.
const nostr::SecretKey kAgent =
    *nostr::SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
const nostr::SecretKey kOwner =
    *nostr::SecretKey::from_hex("c159cd83b98bfc53e4459be2ee9407d3371f21212fa276052c2376b30b699466");
// Written in canonical form, so it serves both as an input and as the expected output for other
// spellings of the same id.
constexpr const char* kChannel = "7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// Decrypts with the owner's key, so a readable result also shows that the frame was encrypted to
// the owner. The result is dereferenced unchecked: call this after asserting that the frame was
// built.
Json opened(const DraftFrame& frame) { return *core::decrypt_observer_payload(kOwner, frame.event); }

// `n` counts repetitions, not bytes: a two-byte letter repeated 120 times gives 240 bytes but 120
// characters.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DraftsTest, CreateFrameCarriesTheEnvelopeForTheOwner) {
  // The braces, capitals and outer spaces must be gone from the payload, which is compared with
  // kChannel below; " Ada " likewise arrives as "Ada".
  auto frame =
      build_create(kAgent, kOwner.public_key(), "  {7F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F} ", " Ada ", "Review.");
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->action, "create");
  EXPECT_EQ(frame->event.kind, 24200u);
  EXPECT_EQ(frame->event.pubkey, kAgent.public_key().to_hex());
  // Comparing the whole vector fixes the order of the tags as well as their values, and fails on
  // an extra one.
  EXPECT_EQ(frame->event.tags,
            (std::vector<nostr::Tag>{
                {"p", kOwner.public_key().to_hex()}, {"agent", kAgent.public_key().to_hex()}, {"frame", "telemetry"}}));
  EXPECT_TRUE(nostr::verify(frame->event));
  // The expected payload takes its request id from the returned struct, so the id handed to the
  // caller must equal the one inside the ciphertext.
  const Json plain = opened(*frame);
  const Json expected_payload =
      Json{{"type", "agent_management_request"},
           {"action", "create"},
           {"requestId", frame->request_id},
           {"request", {{"channelId", kChannel}, {"displayName", "Ada"}, {"systemPrompt", "Review."}}}};
  EXPECT_EQ(plain["payload"], expected_payload);
  EXPECT_EQ(plain["seq"], 0);
  EXPECT_EQ(plain["kind"], "agent_management_request");
  EXPECT_EQ(plain["channelId"], kChannel);
  EXPECT_TRUE(plain["agentIndex"].is_null() && plain["sessionId"].is_null() && plain["turnId"].is_null());
  // The UTC offset must be spelled out: a timestamp ending in "Z" would fail here although it is
  // valid RFC 3339.
  EXPECT_TRUE(plain["timestamp"].get<std::string>().ends_with("+00:00")) << plain["timestamp"];
  EXPECT_TRUE(platform::time::parse_rfc3339(plain["timestamp"].get<std::string>()));
  EXPECT_FALSE(plain.contains("startedAt"));

  // After trimming and canonicalising, these inputs equal the first call's, so the differing id
  // and ciphertext come from the build itself and not from the arguments.
  auto again = build_create(kAgent, kOwner.public_key(), kChannel, "Ada", "Review.");
  ASSERT_TRUE(again);
  EXPECT_NE(again->request_id, frame->request_id);
  EXPECT_NE(again->event.content, frame->event.content);
}

TEST(DraftsTest, UpdateCarriesOnlyTheGivenFields) {
  UpdateFields fields;
  fields.respond_to = " anyone ";
  auto frame = build_update(kAgent, kOwner.public_key(), kChannel, "ada", fields);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(frame->action, "update");
  // Comparing the dumped text catches an unset field sent as null, which a lookup of the expected
  // keys would miss.
  EXPECT_EQ(platform::json::dump(opened(*frame)["payload"]["request"]),
            std::string(R"({"agentName":"ada","channelId":")") + kChannel + R"(","respondTo":"anyone"})");

  // Filled by position, so the values follow the declaration order of UpdateFields; reordering its
  // members would silently change this case.
  fields = {"Ada 2", "-", "ferlin", "kx", "m1", "owner-only"};
  auto all = build_update(kAgent, kOwner.public_key(), kChannel, "ada", fields);
  ASSERT_TRUE(all);
  const Json request = opened(*all)["payload"]["request"];
  EXPECT_EQ(request["displayName"], "Ada 2");
  EXPECT_EQ(request["respondTo"], "owner-only");
  // The six optional fields plus agentName and channelId make eight.
  EXPECT_EQ(request.size(), 8u);
}

TEST(DraftsTest, ProjectChannelDraft) {
  ProjectChannelFields fields{kChannel, "Launch", "private", std::nullopt, std::nullopt, std::nullopt};
  auto frame = build_project_channel(kAgent, kOwner.public_key(), fields);
  ASSERT_TRUE(frame) << frame.error().message();
  const Json plain = opened(*frame);
  EXPECT_EQ(plain["kind"], "project_channel_request");
  EXPECT_EQ(plain["payload"]["type"], "project_channel_request");
  // Description, ttl and template are unset here and must be left out of the request altogether.
  EXPECT_EQ(platform::json::dump(plain["payload"]["request"]),
            std::string(R"({"homeChannelId":")") + kChannel + R"(","name":"Launch","visibility":"private"})");
  fields.description = "d";
  fields.ttl_seconds = 60;
  fields.template_name = "Team";
  auto full = build_project_channel(kAgent, kOwner.public_key(), fields);
  ASSERT_TRUE(full);
  const Json request = opened(*full)["payload"]["request"];
  EXPECT_EQ(request["ttlSeconds"], 60);
  EXPECT_EQ(request["templateName"], "Team");
  EXPECT_EQ(request["description"], "d");
}

TEST(DraftsTest, FieldRulesInTheirOrder) {
  // This is 240 bytes but 120 characters, so it passes a limit of 120 only if characters are
  // counted.
  const std::string two_byte_120 = repeat("\xC3\xA9", 120);
  struct Case {
    const char* name;
    std::function<DraftResult()> build;
    const char* failure;  // nullptr: passes
  };
  // The returned lambda copies its arguments, because it runs in the loop below, after the
  // temporaries in the table are gone.
  const auto create = [](std::string channel, std::string name, std::string prompt) {
    return [=] { return build_create(kAgent, kOwner.public_key(), channel, name, prompt); };
  };
  const auto update = [](std::string channel, std::string name, UpdateFields fields) {
    return [=] { return build_update(kAgent, kOwner.public_key(), channel, name, fields); };
  };
  const auto project = [](ProjectChannelFields fields) {
    return [=] { return build_project_channel(kAgent, kOwner.public_key(), fields); };
  };
  // Several rows break more than one rule to pin the order of checks: 129 letters are no UUID
  // either, yet the length is reported, and an update with channel "x", a blank name and no fields
  // reports the channel. The display name limit is 120 characters for a create but 300 for an
  // update.
  const Case cases[] = {
      {"blank channel", create(" \t", "A", "p"), "channel is required"},
      {"not a UUID", create(" nope ", "A", "p"), "invalid channel UUID: nope"},
      {"channel too long", create(std::string(129, 'a'), "A", "p"), "channel is too long (max 128 characters)"},
      {"120 two-byte letters", create(kChannel, two_byte_120, "p"), nullptr},
      {"121 letters", create(kChannel, std::string(121, 'a'), "p"), "display name is too long (max 120 characters)"},
      {"blank name", create(kChannel, "\xE2\x80\x83 ", "p"), "display name is required"},
      {"empty prompt", create(kChannel, "A", ""), "system prompt is required"},
      {"prompt too long", create(kChannel, "A", std::string(20001, 'p')),
       "system prompt is too long (max 20000 characters)"},
      {"update without fields", update(kChannel, "ada", {}), "include at least one field to update"},
      {"update: channel first", update("x", "", {}), "invalid channel UUID: x"},
      {"update: respond-to before the name", update(kChannel, "", {.respond_to = "Anyone"}),
       "respond-to must be owner-only or anyone"},
      {"update: name", update(kChannel, " ", {.model = "m"}), "agent name is required"},
      {"update: 300-character display name", update(kChannel, "a", {.display_name = std::string(300, 'n')}), nullptr},
      {"update: 301-character display name", update(kChannel, "a", {.display_name = std::string(301, 'n')}),
       "display name is too long (max 300 characters)"},
      {"update: blank model", update(kChannel, "a", {.model = "  "}), "model is required"},
      {"update: prompt bound", update(kChannel, "a", {.system_prompt = std::string(20001, 'p')}),
       "system prompt is too long (max 20000 characters)"},
      {"project: visibility", project({kChannel, "n", "Open"}), "visibility must be open or private"},
      {"project: ttl 0", project({kChannel, "n", "open", std::nullopt, 0}), "ttl must be greater than zero"},
      {"project: home channel", project({"x", "n", "open"}), "invalid channel UUID: x"},
      {"project: name", project({kChannel, "", "open"}), "name is required"},
      {"project: description", project({kChannel, "n", "open", std::string(2049, 'd')}),
       "description is too long (max 2048 characters)"},
      {"project: template", project({kChannel, "n", "open", std::nullopt, std::nullopt, std::string(301, 't')}),
       "template is too long (max 300 characters)"},
  };
  for (const Case& c : cases) {
    auto result = c.build();
    if (c.failure == nullptr) {
      EXPECT_TRUE(result) << c.name << ": " << result.error().message();
      continue;
    }
    // Stops the test here, since the checks below read an error that a successful result doesn't
    // hold.
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().category(), CliError::Category::User) << c.name;
    EXPECT_EQ(result.error().message(), c.failure) << c.name;
  }
}

TEST(DraftsTest, APlaintextOverTheBoundIsNotEncrypted) {
  // 20000 four-byte characters meet the prompt's character limit but take 80000 bytes, more than
  // the 65535 the encryption accepts. The failure therefore comes after field validation and is
  // expected as Other, not User.
  auto frame = build_create(kAgent, kOwner.public_key(), kChannel, "A", repeat("\xF0\x9F\x9A\x80", 20000));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().category(), CliError::Category::Other);
  EXPECT_TRUE(frame.error().message().starts_with(
      "could not encrypt draft request: observer plaintext exceeds 65535 bytes (got "))
      << frame.error().message();
}

}  // namespace
}  // namespace vorn::cli::agent_management
