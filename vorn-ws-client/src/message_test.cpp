/*
 * Pins down how relay frames are parsed, how the authentication event and its tags are built, and
 * how each error reads as text. Parser tests feed raw JSON text in and compare either the decoded
 * variant or the error's kind and message. Authentication tests build events with one fixed key,
 * then check tag order, signature and the relay URL written into the tag. The tests share two
 * small helpers but no mutable state, so they can run in any order. Many expectations are exact
 * strings, so rewording a message or changing the client version breaks them.
 */
#include "vorn-ws-client/src/message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nostr/event.hpp"
#include "vorn-ws-client/src/client_tag.hpp"
#include "vorn-ws-client/src/error.hpp"

namespace vorn::ws_client {
namespace {

namespace nostr = platform::nostr;
using Kind = WsClientError::Kind;

// Sixty-four hex digits make a 32-byte key, here with each byte 0x11. The result is dereferenced
// unchecked because the input is constant.
nostr::SecretKey test_key() { return *nostr::SecretKey::from_hex(std::string(64, '1')); }

// Uses EXPECT_TRUE because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a failure it still has to return something, hence the placeholder notice.
RelayMessage parsed(std::string_view text) {
  auto m = parse_relay_message(text);
  EXPECT_TRUE(m) << text << ": " << (m ? "" : m.error().message());
  return m ? std::move(*m) : RelayMessage{RelayMessage::Notice{"parse failed"}};
}

TEST(RelayMessageTest, WellFormedMessages) {
  EXPECT_EQ(*parsed(R"(["OK","abc",true,"saved"])").get_if<RelayMessage::Ok>(),
            (RelayMessage::Ok{"abc", true, "saved"}));
  // Only the id is required in an OK frame: a missing flag reads as false and a missing text as
  // empty.
  EXPECT_EQ(*parsed(R"(["OK","abc"])").get_if<RelayMessage::Ok>(), (RelayMessage::Ok{"abc", false, ""}));
  // Only a JSON boolean counts as acceptance. The string "true" gives false, while the text beside
  // it is still kept.
  EXPECT_EQ(*parsed(R"(["OK","abc","true","x"])").get_if<RelayMessage::Ok>(), (RelayMessage::Ok{"abc", false, "x"}));
  // Wrongly typed trailing fields fall back to the same defaults instead of failing the frame: 1
  // becomes false and 5 becomes "".
  EXPECT_EQ(*parsed(R"(["OK","abc",1,5])").get_if<RelayMessage::Ok>(), (RelayMessage::Ok{"abc", false, ""}));
  EXPECT_EQ(*parsed(R"(["NOTICE"])").get_if<RelayMessage::Notice>(), (RelayMessage::Notice{""}));
  EXPECT_EQ(*parsed(R"(["NOTICE",7])").get_if<RelayMessage::Notice>(), (RelayMessage::Notice{""}));
  EXPECT_EQ(*parsed(R"(["NOTICE","hi"])").get_if<RelayMessage::Notice>(), (RelayMessage::Notice{"hi"}));
  EXPECT_EQ(*parsed(R"(["CLOSED","s"])").get_if<RelayMessage::Closed>(), (RelayMessage::Closed{"s", ""}));
  EXPECT_EQ(*parsed(R"(["CLOSED","s","auth-required: x"])").get_if<RelayMessage::Closed>(),
            (RelayMessage::Closed{"s", "auth-required: x"}));
  // Elements after the ones a frame needs are ignored.
  EXPECT_EQ(*parsed(R"(["EOSE","s","extra"])").get_if<RelayMessage::Eose>(), (RelayMessage::Eose{"s"}));
  EXPECT_EQ(*parsed(R"(["AUTH","challenge-1"])").get_if<RelayMessage::Auth>(), (RelayMessage::Auth{"challenge-1"}));
  // This count is 2^64 - 1, the largest unsigned 64-bit value. Reading it through a signed integer
  // or a double would lose it.
  EXPECT_EQ(*parsed(R"(["COUNT","s",{"count":18446744073709551615}])").get_if<RelayMessage::Count>(),
            (RelayMessage::Count{"s", 18446744073709551615ull}));
  EXPECT_EQ(*parsed(R"(["COUNT","s",{"count":0}])").get_if<RelayMessage::Count>(), (RelayMessage::Count{"s", 0}));
}

TEST(RelayMessageTest, EventCarriesTheDecodedEvent) {
  nostr::UnsignedEvent draft;
  draft.kind = 1;
  draft.content = "hi";
  const auto event = *nostr::sign(draft, test_key(), 1700000000);
  // The message is held in a named variable because the pointer taken from it below must not
  // outlive it.
  const auto m = parsed("[\"EVENT\",\"sub\"," + nostr::to_json(event) + "]");
  const auto* e = m.get_if<RelayMessage::Event>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->subscription_id, "sub");
  EXPECT_EQ(e->event->id, event.id);
  EXPECT_EQ(e->event->content, "hi");
  EXPECT_TRUE(nostr::verify(*e->event));

  // A second "content" after the signed one must not replace it.
  std::string forged = nostr::to_json(event);
  // The last character of the serialised event is its closing brace, so inserting at size() - 1
  // puts the extra member inside the object, after the signed fields.
  forged.insert(forged.size() - 1, R"(,"content":"evil")");
  auto refused = parse_relay_message("[\"EVENT\",\"sub\"," + forged + "]");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Json);
  EXPECT_NE(refused.error().message().find(R"(duplicate key "content")"), std::string::npos)
      << refused.error().message();
}

TEST(RelayMessageTest, MalformedMessages) {
  struct Case {
    std::string text;
    Kind kind;
    std::string message;
  };
  // Required fields are strict, unlike the optional ones of OK and NOTICE: ids must be strings and
  // a count must be a non-negative integer. Type names are case-sensitive, so "ok" is unknown. An
  // unknown type is named in the message; when the first element is absent or not a string, the
  // whole text is quoted instead.
  const std::vector<Case> cases = {
      {R"(["OK",5,true,"m"])", Kind::UnexpectedMessage, R"(Unexpected relay message: ["OK",5,true,"m"])"},
      {R"(["CLOSED"])", Kind::UnexpectedMessage, R"(Unexpected relay message: ["CLOSED"])"},
      {R"(["COUNT","s",{"count":-1}])", Kind::UnexpectedMessage,
       R"(Unexpected relay message: ["COUNT","s",{"count":-1}])"},
      {R"(["COUNT","s",{"count":2.5}])", Kind::UnexpectedMessage,
       R"(Unexpected relay message: ["COUNT","s",{"count":2.5}])"},
      {R"(["COUNT","s",{"count":"3"}])", Kind::UnexpectedMessage,
       R"(Unexpected relay message: ["COUNT","s",{"count":"3"}])"},
      {R"(["COUNT","s"])", Kind::UnexpectedMessage, R"(Unexpected relay message: ["COUNT","s"])"},
      {R"(["COUNT","s",[3]])", Kind::UnexpectedMessage, R"(Unexpected relay message: ["COUNT","s",[3]])"},
      {R"(["EVENT","s"])", Kind::UnexpectedMessage, R"(Unexpected relay message: ["EVENT","s"])"},
      {R"(["EOSE"])", Kind::UnexpectedMessage, R"(Unexpected relay message: ["EOSE"])"},
      {R"(["AUTH",1])", Kind::UnexpectedMessage, R"(Unexpected relay message: ["AUTH",1])"},
      {R"(["ok","x",true,"m"])", Kind::UnexpectedMessage, "Unexpected relay message: unknown message type: ok"},
      {R"(["PING"])", Kind::UnexpectedMessage, "Unexpected relay message: unknown message type: PING"},
      {"[]", Kind::UnexpectedMessage, "Unexpected relay message: []"},
      {"[1,2]", Kind::UnexpectedMessage, "Unexpected relay message: [1,2]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = parse_relay_message(c.text);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), c.kind);
    EXPECT_EQ(m.error().message(), c.message);
  }
  // An EVENT with an unreadable event object lands here, whereas one with no event at all is an
  // UnexpectedMessage in the table above. The object and the bare string are valid JSON but not
  // arrays, which also counts as a Json error.
  for (std::string_view json_error : {R"(["EVENT","s",{}])", R"({"OK":1})", "not json", R"(["OK")", "\"OK\""}) {
    SCOPED_TRACE(json_error);
    auto m = parse_relay_message(json_error);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind(), Kind::Json);
    EXPECT_TRUE(m.error().message().starts_with("JSON error: "));
  }
}

TEST(ClientTagTest, VersionAndRole) {
  EXPECT_EQ(build_relay_client_tag("0.1.0", false), (nostr::Tag{"client", "vorn", "0.1.0", "cli"}));
  EXPECT_EQ(build_relay_client_tag("0.1.0", true), (nostr::Tag{"client", "vorn", "0.1.0", "agent"}));
  // An empty version yields no tag at all, whichever role is asked for.
  EXPECT_EQ(build_relay_client_tag("", true), std::nullopt);
  EXPECT_EQ(build_relay_client_tag("", false), std::nullopt);
}

TEST(AuthEventTest, TagsInOrderAndSigned) {
  const nostr::Tag attestation{"auth", std::string(64, 'a'), "", std::string(128, 'b')};
  auto event = build_auth_event("chal", "ws://127.0.0.1:7777", test_key(), attestation, false);
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(event->kind, 22242u);
  EXPECT_EQ(event->content, "");
  ASSERT_EQ(event->tags.size(), 4u);
  EXPECT_EQ(event->tags[0], (nostr::Tag{"challenge", "chal"}));
  EXPECT_EQ(event->tags[1], (nostr::Tag{"relay", "ws://127.0.0.1:7777"}));
  EXPECT_EQ(event->tags[2], attestation);
  // With is_agent false the role is "cli". The version is spelled out here, so it must change
  // together with the client's own.
  EXPECT_EQ(event->tags[3], (nostr::Tag{"client", "vorn", "0.1.0", "cli"}));
  EXPECT_TRUE(nostr::verify(*event));

  // Without an attestation the client tag moves up to index 2, leaving three tags. The relay URL
  // keeps the trailing slash it was given.
  auto bare = build_auth_event("chal", "wss://relay.example/", test_key(), std::nullopt, false);
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->tags.size(), 3u);
  EXPECT_EQ(bare->tags[1], (nostr::Tag{"relay", "wss://relay.example/"}));

  // An absent is_agent differs from false: it drops the client tag, so only challenge and relay
  // remain.
  auto no_client = build_auth_event("chal", "wss://relay.example", test_key(), std::nullopt, std::nullopt);
  ASSERT_TRUE(no_client);
  EXPECT_EQ(no_client->tags.size(), 2u);
}

TEST(AuthEventTest, RelayTagIsTheSerialisedUrl) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Scheme and host are lowercased and a scheme's default port is dropped (443 for wss, 80 for
  // ws), while port 81 stays. A bare host gains no slash, and slashes already in the path are
  // kept, even a double one.
  const std::vector<Case> cases = {
      {"ws://127.0.0.1:3000", "ws://127.0.0.1:3000"},
      {"ws://127.0.0.1:3000/", "ws://127.0.0.1:3000/"},
      {"WSS://Relay.Example:443", "wss://relay.example"},
      {"ws://relay.example:80/path//", "ws://relay.example/path//"},
      {"ws://relay.example:81/path", "ws://relay.example:81/path"},
      {"wss://relay.example/?a=b", "wss://relay.example/?a=b"},
      {"wss://[::1]:9000", "wss://[::1]:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto url = relay_tag_url(c.in);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(*url, c.out);
  }
  // In order: a second "://" inside the query, a scheme other than ws or wss, no scheme, and no
  // host. Going through build_auth_event shows that the URL error reaches its caller with its kind
  // unchanged.
  for (const char* bad : {"ws://relay.example/?next=wss://other", "https://relay.example", "relay.example", "ws://"}) {
    SCOPED_TRACE(bad);
    auto event = build_auth_event("c", bad, test_key(), std::nullopt, false);
    ASSERT_FALSE(event);
    EXPECT_EQ(event.error().kind(), Kind::Url);
    EXPECT_TRUE(event.error().message().starts_with("URL parse error: "));
  }
}

TEST(WsClientErrorTest, DisplayTexts) {
  platform::ws::WsError ws;
  ws.kind = platform::ws::ErrorKind::Connect;
  ws.detail = "refused";
  ws.url = "ws://x";
  // The socket error's own text is taken from ws.message(), so only the prefix is fixed here.
  EXPECT_EQ(WsClientError::websocket(ws).message(), "WebSocket error: " + ws.message());
  EXPECT_EQ(WsClientError::json("bad").message(), "JSON error: bad");
  EXPECT_EQ(WsClientError::event_builder("x").message(), "Nostr event builder error: x");
  EXPECT_EQ(WsClientError::url("y").message(), "URL parse error: y");
  EXPECT_EQ(WsClientError::timeout().message(), "Timeout waiting for relay message");
  EXPECT_EQ(WsClientError::connection_closed().message(), "Connection closed unexpectedly");
  EXPECT_EQ(WsClientError::unexpected_message("z").message(), "Unexpected relay message: z");
  EXPECT_EQ(WsClientError::auth_failed("no").message(), "Authentication failed: no");
  EXPECT_EQ(WsClientError::no_auth_challenge().message(), "No AUTH challenge received from relay");
}

}  // namespace
}  // namespace vorn::ws_client
