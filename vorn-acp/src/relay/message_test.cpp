/*
 * Checks the link's frame parser from both sides: which short or oddly typed frames still parse,
 * with what defaults, and which are refused, with what error. Frames are raw JSON strings; the one
 * EVENT frame that must parse is built around a freshly signed event.
 */
#include "vorn-acp/src/relay/message.hpp"

#include <gtest/gtest.h>

#include "platform/nostr/keys.hpp"

namespace vorn::acp::relay::message_test {
namespace {

namespace nostr = platform::nostr;

// The optional key and the signing result are dereferenced unchecked, so the hex must stay a valid
// key.
std::string signed_event_json() {
  auto key = nostr::SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
  nostr::UnsignedEvent draft{.kind = 9, .tags = {{"h", "x"}}, .content = "hi"};
  return nostr::to_json(*nostr::sign(draft, *key, 1700000000));
}

TEST(ParseRelayMessage, Messages) {
  const std::string ev = signed_event_json();
  auto event = parse_relay_message(R"(["EVENT","ch-1",)" + ev + "]");
  ASSERT_TRUE(event) << event.error().message();
  const auto* e = event->get_if<RelayMessage::Event>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->subscription_id, "ch-1");
  // Serializing the parsed event must give back the very text that went in, so no field may be
  // lost or altered.
  EXPECT_EQ(nostr::to_json(*e->event), ev);

  struct Case {
    const char* text;
    RelayMessage::Ok ok;
  };
  // Missing or wrongly typed fields fall back: the string "true" is no boolean and gives false,
  // and the number 5 is no string and gives an empty message.
  const Case oks[] = {
      {R"(["OK","abc",true,"fine"])", {"abc", true, "fine"}},
      {R"(["OK","abc"])", {"abc", false, ""}},
      {R"(["OK","abc","true",5])", {"abc", false, ""}},
  };
  for (const auto& c : oks) {
    auto m = parse_relay_message(c.text);
    ASSERT_TRUE(m) << c.text;
    ASSERT_NE(m->get_if<RelayMessage::Ok>(), nullptr);
    EXPECT_EQ(*m->get_if<RelayMessage::Ok>(), c.ok) << c.text;
  }
  EXPECT_EQ(*parse_relay_message(R"(["EOSE","s"])")->get_if<RelayMessage::Eose>(), RelayMessage::Eose{"s"});
  EXPECT_EQ(*parse_relay_message(R"(["CLOSED","s","why"])")->get_if<RelayMessage::Closed>(),
            (RelayMessage::Closed{"s", "why"}));
  EXPECT_EQ(*parse_relay_message(R"(["CLOSED","s"])")->get_if<RelayMessage::Closed>(), (RelayMessage::Closed{"s", ""}));
  // A NOTICE may lack its text, whereas a CLOSED without a subscription id is an error in the next
  // test.
  EXPECT_EQ(*parse_relay_message(R"(["NOTICE"])")->get_if<RelayMessage::Notice>(), RelayMessage::Notice{""});
  EXPECT_EQ(*parse_relay_message(R"(["NOTICE","n",1])")->get_if<RelayMessage::Notice>(), RelayMessage::Notice{"n"});
  EXPECT_EQ(*parse_relay_message(R"(["AUTH","c"])")->get_if<RelayMessage::Auth>(), RelayMessage::Auth{"c"});
}

TEST(ParseRelayMessage, Errors) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The three COUNT rows (well formed, bare, negative count) must end in the same text. Type names
  // are case-sensitive, so auth is unknown.
  const Case cases[] = {
      {R"(["EVENT","s"])", R"(Unexpected message: ["EVENT","s"])"},
      {R"(["EVENT",1,{}])", R"(Unexpected message: ["EVENT",1,{}])"},
      {"[]", "Unexpected message: []"},
      {"[1,2]", "Unexpected message: [1,2]"},
      {R"(["CLOSED"])", R"(Unexpected message: ["CLOSED"])"},
      {R"(["OK",1])", R"(Unexpected message: ["OK",1])"},
      {R"(["EOSE"])", R"(Unexpected message: ["EOSE"])"},
      {R"(["AUTH"])", R"(Unexpected message: ["AUTH"])"},
      {R"(["COUNT","s",{"count":1}])", "Unexpected message: unknown message type: COUNT"},
      {R"(["COUNT"])", "Unexpected message: unknown message type: COUNT"},
      {R"(["COUNT","s",{"count":-1}])", "Unexpected message: unknown message type: COUNT"},
      {R"(["auth","c"])", "Unexpected message: unknown message type: auth"},
      {R"({"EVENT":1})", "JSON error: expected a JSON array, got object"},
  };
  for (const auto& c : cases) {
    auto m = parse_relay_message(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().message(), c.message);
  }
  // Plain text, an EVENT whose object is no event, and a cut-off array: just the kind is compared
  // here, not the wording.
  for (const char* bad : {"not json", R"(["EVENT","s",{"id":"x"}])", R"(["NOTICE")"}) {
    auto m = parse_relay_message(bad);
    ASSERT_FALSE(m) << bad;
    EXPECT_EQ(m.error().kind, RelayError::Kind::Json) << bad;
  }
}

}  // namespace
}  // namespace vorn::acp::relay::message_test
