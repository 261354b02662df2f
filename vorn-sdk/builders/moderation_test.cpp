/*
 * Checks the event builders for moderation, archiving, presence, status, profile, contacts and
 * observer frames by comparing each call's outcome with a written expectation. A case made with ok
 * names the kind, the tags and often the content, while one made with fails names the error,
 * message text included. Each test lists its cases in a table and hands it to run_cases. Several
 * failing cases carry more than one bad argument, and the error they expect pins down the order in
 * which a builder checks its input.
 */
#include "vorn-sdk/builders/moderation.hpp"

#include <gtest/gtest.h>

#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;

SdkError input(std::string text) { return SdkError::invalid_input(std::move(text)); }
// Key errors differ only in the label, so "agent_pubkey" gives "agent_pubkey must be a
// 64-character hex pubkey". Contact keys have a message of their own that also states the length,
// so their cases use input directly.
SdkError bad_key(std::string label) { return input(label + " must be a 64-character hex pubkey"); }

// An absent optional leaves its tag out, while an empty reason is still written as a tag with an
// empty value. The expiration is plain decimal over the full 64-bit range, and a timeout of 0 is
// written as "0", not treated as missing. Target keys that are too short, too long or empty are
// refused.
TEST(ModerationBuilders, Moderation) {
  const std::string report = hex_of(0xAB);
  // The resolve case passes this form and expects the lower-case one back, so event ids are
  // lowered just as pubkeys are.
  const std::string report_upper = "ABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABABAB";
  // The report cases fix the checking order as id, status, action. With "xyz", "Nope" and "mute"
  // all three are wrong and the id is reported; with a good id, "RESOLVED" is reported although
  // "mute" is wrong too.
  run_cases({
      ok("ban without expiration", [] { return build_moderation_ban(kKeyUpper, {}, {}); }, 9040,
         {{"p", kKeyUpperLowered}}),
      ok("ban with both", [] { return build_moderation_ban(kKeyA, 1700000000ull, ""); }, 9040,
         {{"p", kKeyA}, {"expiration", "1700000000"}, {"reason", ""}}),
      ok("ban with max expiration", [] { return build_moderation_ban(kKeyA, UINT64_MAX, "spam"); }, 9040,
         {{"p", kKeyA}, {"expiration", "18446744073709551615"}, {"reason", "spam"}}),
      fails(
          "ban bad key", [] { return build_moderation_ban("abc", 1ull, {}); }, bad_key("target_pubkey")),
      ok("unban", [] { return build_moderation_unban(kKeyUpper); }, 9041, {{"p", kKeyUpperLowered}}),
      fails(
          "unban bad key", [] { return build_moderation_unban(kKeyA.substr(1)); }, bad_key("target_pubkey")),
      ok("timeout always has expiration", [] { return build_moderation_timeout(kKeyA, 0, {}); }, 9042,
         {{"p", kKeyA}, {"expiration", "0"}}),
      ok("timeout with reason", [] { return build_moderation_timeout(kKeyA, 99, "cool off"); }, 9042,
         {{"p", kKeyA}, {"expiration", "99"}, {"reason", "cool off"}}),
      fails(
          "timeout bad key", [] { return build_moderation_timeout(kKeyA + "a", 1, {}); }, bad_key("target_pubkey")),
      ok("untimeout", [] { return build_moderation_untimeout(kKeyB); }, 9043, {{"p", kKeyB}}),
      fails(
          "untimeout bad key", [] { return build_moderation_untimeout(""); }, bad_key("target_pubkey")),
      ok("resolve", [&] { return build_moderation_resolve_report(report_upper, "resolved", "ban", "done"); }, 9044,
         {{"report", report}, {"status", "resolved"}, {"action", "ban"}, {"reason", "done"}}),
      ok("dismiss", [&] { return build_moderation_resolve_report(report, "dismissed", "escalate", {}); }, 9044,
         {{"report", report}, {"status", "dismissed"}, {"action", "escalate"}}),
      fails(
          "resolve bad id", [] { return build_moderation_resolve_report("xyz", "Nope", "mute", {}); },
          input("report_event_id must be a 64-character hex string")),
      fails(
          "status in capitals", [&] { return build_moderation_resolve_report(report, "RESOLVED", "mute", {}); },
          input("status must be resolved or dismissed (got: RESOLVED)")),
      fails(
          "action mute", [&] { return build_moderation_resolve_report(report, "resolved", "mute", {}); },
          input("action must be delete, kick, ban, timeout, dismiss, or escalate (got: mute)")),
  });
}

// Content size is checked before the target key, and the reason code before the replacement: 65537
// bytes are reported although the target "bad" is wrong as well, and a tab as reason code is
// reported ahead of the replacement "x".
TEST(ModerationBuilders, IdentityArchive) {
  const std::string sig = std::string(128, 'c');
  const std::string sig_upper = std::string(128, 'C');
  // Owner and signature are in capitals because the attestation must come out unchanged: the
  // archive case expects kKeyUpper as it is in the "auth" tag, but lowered in "replaced-by".
  const AuthTagParts auth{"auth", kKeyUpper, "kind=9035&created_at<1800000000", sig_upper};
  // Changes a copy, so each bad attestation differs from the valid one in a single field and the
  // expected error can be traced to that field.
  auto with_auth = [&](auto change) {
    AuthTagParts a = auth;
    change(a);
    return std::optional<AuthTagParts>(a);
  };
  // In UTF-8 the bytes C2 85 are U+0085, a C1 control, and are refused, while C2 A0 is U+00A0, the
  // no-break space, and passes. The replacement is compared with the target after lowering, so one
  // key written in two cases counts as equal.
  run_cases({
      ok(
          "archive minimal", [] { return build_archive_identity_request(kKeyUpper, "", {}, {}, {}); }, 9035,
          {{"-"}, {"p", kKeyUpperLowered}}, "", true),
      ok(
          "archive with everything",
          [&] { return build_archive_identity_request(kKeyA, "bye", "retired", kKeyUpper, auth); }, 9035,
          {{"-"},
           {"p", kKeyA},
           {"reason", "retired"},
           {"replaced-by", kKeyUpperLowered},
           {"auth", kKeyUpper, "kind=9035&created_at<1800000000", sig_upper}},
          "bye", true),
      ok(
          "unarchive", [&] { return build_unarchive_identity_request(kKeyB, "back", "", {}, auth); }, 9036,
          {{"-"}, {"p", kKeyB}, {"reason", ""}, {"auth", kKeyUpper, "kind=9035&created_at<1800000000", sig_upper}},
          "back", true),
      fails(
          "content too large first",
          [] { return build_archive_identity_request("bad", std::string(65537, 'x'), {}, {}, {}); },
          SdkError::content_too_large(65536, 65537)),
      fails(
          "bad target", [] { return build_archive_identity_request("bad", "", {}, {}, {}); }, bad_key("target_pubkey")),
      ok(
          "reason code of 64 bytes",
          [] { return build_archive_identity_request(kKeyA, "", std::string(64, 'r'), {}, {}); }, 9035,
          {{"-"}, {"p", kKeyA}, {"reason", std::string(64, 'r')}}, "", true),
      fails(
          "reason code of 65 bytes",
          [] { return build_archive_identity_request(kKeyA, "", std::string(65, 'r'), {}, {}); },
          input("reason code exceeds maximum length of 64 UTF-8 bytes (got 65)")),
      fails(
          "reason code with a tab", [] { return build_archive_identity_request(kKeyA, "", "a\tb", {}, {}); },
          input("reason code must not contain control characters")),
      fails(
          "reason code with a line feed", [] { return build_unarchive_identity_request(kKeyA, "", "\n", {}, {}); },
          input("reason code must not contain control characters")),
      fails(
          "reason code with DEL", [] { return build_archive_identity_request(kKeyA, "", "a\x7f", {}, {}); },
          input("reason code must not contain control characters")),
      fails(
          "reason code with a C1 control",
          [] { return build_archive_identity_request(kKeyA, "", "a\xc2\x85", {}, {}); },
          input("reason code must not contain control characters")),
      ok(
          "reason code with other non-ASCII",
          [] { return build_archive_identity_request(kKeyA, "", "caf\xc3\xa9 \xc2\xa0", {}, {}); }, 9035,
          {{"-"}, {"p", kKeyA}, {"reason", "caf\xc3\xa9 \xc2\xa0"}}, "", true),
      fails(
          "bad replacement", [] { return build_archive_identity_request(kKeyA, "", {}, "x", {}); },
          bad_key("replaced_by")),
      fails(
          "replacement equals target in another case",
          [] { return build_archive_identity_request(kKeyUpperLowered, "", {}, kKeyUpper, {}); },
          input("replaced-by must differ from the target")),
      fails(
          "auth label",
          [&] {
            return build_archive_identity_request(kKeyA, "", {}, {},
                                                  with_auth([](AuthTagParts& a) { a.label = "Auth"; }));
          },
          input("auth tag label must be \"auth\" (got \"Auth\")")),
      fails(
          "auth owner",
          [&] {
            // These are valid hex digits but far too few, so the length is what gets the owner
            // refused.
            return build_archive_identity_request(kKeyA, "", {}, {},
                                                  with_auth([](AuthTagParts& a) { a.owner = "00"; }));
          },
          bad_key("auth tag owner pubkey")),
      fails(
          "auth signature 127",
          [&] {
            // Dropping one digit leaves 127 characters; together with the 129-character case
            // below, this shows that the length must be exactly 128.
            return build_archive_identity_request(kKeyA, "", {}, {},
                                                  with_auth([&](AuthTagParts& a) { a.signature = sig.substr(1); }));
          },
          input("auth tag signature must be 128-character hex")),
      fails(
          "auth signature 129",
          [&] {
            return build_archive_identity_request(kKeyA, "", {}, {},
                                                  with_auth([&](AuthTagParts& a) { a.signature = sig + "c"; }));
          },
          input("auth tag signature must be 128-character hex")),
      fails(
          "auth signature non-hex",
          [&] {
            return build_archive_identity_request(kKeyA, "", {}, {}, with_auth([&](AuthTagParts& a) {
                                                    // Starts from a signature of the right length and
                                                    // spoils one digit, so only a check of the
                                                    // characters can refuse it.
                                                    a.signature = sig;
                                                    a.signature[5] = 'x';
                                                  }));
          },
          input("auth tag signature must be 128-character hex")),
      fails(
          "reason checked before replacement", [] { return build_archive_identity_request(kKeyA, "", "\t", "x", {}); },
          input("reason code must not contain control characters")),
  });
  auto tags = identity_archive_tags(kKeyA, {}, {}, {});
  // Has to be an ASSERT: on failure it leaves the test before the next line dereferences a result
  // that holds no value.
  ASSERT_TRUE(tags);
  EXPECT_EQ(*tags, (std::vector<Tag>{{"-"}, {"p", kKeyA}}));
}

// User status is trimmed before its size is checked: a space, 65536 letters and a space make 65538
// bytes yet pass, while 65537 letters fail. An emoji that is empty after trimming gives no tag,
// whereas blank text still gives an event with empty content. Presence puts the status in both tag
// and content and matches it case-sensitively.
TEST(ModerationBuilders, PresenceStatusProfile) {
  // The expected profiles are raw string literals, so \n there is a backslash and an n, the JSON
  // escape for the real line feed passed in. Absent fields are left out, not written as null,
  // which is why no fields at all give {}.
  run_cases({
      ok(
          "online", [] { return build_presence_update("online"); }, 20001, {{"status", "online"}}, "online"),
      ok(
          "away", [] { return build_presence_update("away"); }, 20001, {{"status", "away"}}, "away"),
      ok(
          "offline", [] { return build_presence_update("offline"); }, 20001, {{"status", "offline"}}, "offline"),
      fails(
          "busy", [] { return build_presence_update("Online"); },
          input("status must be online, away, or offline (got: Online)")),
      ok(
          "status trimmed", [] { return build_user_status("  in a meeting \n", " \xf0\x9f\x93\x85 "); }, 30315,
          {{"d", "general"}, {"emoji", "\xf0\x9f\x93\x85"}}, "in a meeting"),
      ok(
          "blank status and blank emoji", [] { return build_user_status("   ", "  "); }, 30315, {{"d", "general"}}, ""),
      ok(
          "65536 bytes after trimming", [] { return build_user_status(" " + std::string(65536, 's') + " ", {}); },
          30315, {{"d", "general"}}, std::string(65536, 's')),
      fails(
          "status too large", [] { return build_user_status(std::string(65537, 's'), {}); },
          SdkError::content_too_large(65536, 65537)),
      ok(
          "empty profile", [] { return build_profile({}, {}, {}, {}, {}); }, 0, {}, "{}"),
      ok(
          "name only", [] { return build_profile({}, "kim", {}, {}, {}); }, 0, {}, R"({"name":"kim"})"),
      ok(
          "members sorted",
          [] { return build_profile("Kim \"K\"", "kim", "https://p/k.png", "line\nbreak", "kim@example.com"); }, 0, {},
          R"({"about":"line\nbreak","display_name":"Kim \"K\"","name":"kim","nip05":"kim@example.com","picture":"https://p/k.png"})"),
      ok(
          "name and about", [] { return build_profile({}, "kim", {}, "hi", {}); }, 0, {},
          R"({"about":"hi","name":"kim"})"),
  });
}

// One bad entry fails the whole list: the 63-character key follows a good one and still yields an
// error. The length limits are inclusive, so a 2048-byte relay URL and a 256-byte petname pass and
// one byte more fails.
TEST(ModerationBuilders, ContactList) {
  // All entries share the invalid key "x", yet the expected error is about the count. The limit
  // therefore applies before keys are checked and before duplicates are dropped, which would
  // shrink this list to one.
  const std::vector<Contact> too_many(10001, Contact{"x", {}, {}});
  run_cases({
      ok("no contacts", [] { return build_contact_list({}); }, 3, {}),
      ok("duplicates in capitals kept once",
         [] {
           // The first and third keys are equal once lowered, so three contacts give two tags and
           // the third one's relay is dropped. The second has no relay, and an empty string fills
           // that place so that "bo" stays in the petname position.
           return build_contact_list({{kKeyUpper, "wss://relay.example", "kim"},
                                      {kKeyB, std::nullopt, "bo"},
                                      {kKeyUpperLowered, "wss://other", std::nullopt}});
         },
         3, {{"p", kKeyUpperLowered, "wss://relay.example", "kim"}, {"p", kKeyB, "", "bo"}}),
      fails(
          "more than 10000", [&] { return build_contact_list(too_many); },
          input("contact list exceeds maximum of 10000 contacts (got 10001)")),
      fails(
          "63 characters", [] { return build_contact_list({{kKeyA, {}, {}}, {kKeyA.substr(1), {}, {}}}); },
          input("contact pubkey must be exactly 64 hex chars, got len=63")),
      fails(
          "64 with a g",
          [] {
            // Keeps the length at 64 and breaks the first digit. Wrong length and wrong characters
            // share one message, which is why this error ends in len=64.
            std::string k = kKeyA;
            k[0] = 'g';
            return build_contact_list({{k, {}, {}}});
          },
          input("contact pubkey must be exactly 64 hex chars, got len=64")),
      fails(
          "relay url too long", [] { return build_contact_list({{kKeyA, std::string(2049, 'r'), {}}}); },
          input("relay_url exceeds 2048 bytes (got 2049)")),
      ok("relay url 2048 and petname 256",
         [] { return build_contact_list({{kKeyA, std::string(2048, 'r'), std::string(256, 'n')}}); }, 3,
         {{"p", kKeyA, std::string(2048, 'r'), std::string(256, 'n')}}),
      fails(
          "petname too long", [] { return build_contact_list({{kKeyA, {}, std::string(257, 'n')}}); },
          input("petname exceeds 256 bytes (got 257)")),
  });
}

// Checks run in the order frame type, content, recipient, agent. "Telemetry" is reported although
// the content and keys are bad too, "{}" is reported before the keys "x" and "y", and with good
// content "x" is reported before "y".
TEST(ModerationBuilders, ObserverFrame) {
  // Sits exactly on the length limit, since 131 characters are refused. A shorter text would make
  // the two key cases fail on content and never reach the key checks.
  const std::string cipher(132, 'A');
  run_cases({
      ok(
          "telemetry", [&] { return build_agent_observer_frame(kKeyUpper, kKeyB, "telemetry", cipher); }, 24200,
          {{"p", kKeyUpperLowered}, {"agent", kKeyB}, {"frame", "telemetry"}}, cipher),
      ok(
          "control", [&] { return build_agent_observer_frame(kKeyA, kKeyUpper, "control", cipher); }, 24200,
          {{"p", kKeyA}, {"agent", kKeyUpperLowered}, {"frame", "control"}}, cipher),
      fails(
          "other frame type", [&] { return build_agent_observer_frame("x", "y", "Telemetry", "{}"); },
          input("observer frame must be \"telemetry\" or \"control\"")),
      fails(
          "plain JSON refused before keys", [] { return build_agent_observer_frame("x", "y", "telemetry", "{}"); },
          input("observer frame content must be NIP-44 v2 ciphertext")),
      fails(
          "131 bytes", [] { return build_agent_observer_frame(kKeyA, kKeyB, "control", std::string(131, 'A')); },
          input("observer frame content must be NIP-44 v2 ciphertext")),
      fails(
          "bad recipient", [&] { return build_agent_observer_frame("x", "y", "telemetry", cipher); },
          bad_key("recipient_pubkey")),
      fails(
          "bad agent", [&] { return build_agent_observer_frame(kKeyA, "y", "telemetry", cipher); },
          bad_key("agent_pubkey")),
  });
}

}  // namespace
}  // namespace vorn::sdk::builders
