/*
 * Exercises the HTTP authorisation header from both ends: the tags put into the event, the signing
 * and Base64 step, and the server's check of what arrives. Headers are made with one fixed key and
 * fixed times, then taken apart again or handed to validate_header with an Expectation. The clock
 * is passed in as a number, so the results do not depend on when the tests run. Refusals are
 * compared by message as well, so a header turned down for the wrong reason still fails.
 */
#include "platform/nostr/nip98.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "platform/encoding/base64.hpp"
#include "platform/nostr/crypto.hpp"

namespace vorn::platform::nostr::nip98 {
namespace {

// Built on the first call and returned by reference, so signing and the searches for the key's
// text forms work on the same key. The result is dereferenced unchecked, which needs the constant
// to be a valid key.
const SecretKey& key() {
  static const SecretKey k = *SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
  return k;
}

constexpr std::string_view kUrl = "https://relay.example.com/events";
constexpr std::int64_t kNow = 1700000000;

TEST(Nip98, EventTagsInOrder) {
  // The nonce is passed as an extra tag and must land between "method" and "payload"; the vector
  // comparison below fixes the order as well as the contents.
  const auto event = http_auth_event({std::string(kUrl), "POST", "{\"a\":1}", {{"nonce", "n-1"}}});
  EXPECT_EQ(event.kind, 27235);
  EXPECT_EQ(event.content, "");
  EXPECT_EQ(event.tags,
            (std::vector<Tag>{
                {"u", std::string(kUrl)}, {"method", "POST"}, {"nonce", "n-1"}, {"payload", sha256_hex("{\"a\":1}")}}));
  // Without a body there is no "payload" tag at all, which leaves just "u" and "method".
  const auto no_body = http_auth_event({std::string(kUrl), "GET", std::nullopt, {}});
  EXPECT_EQ(no_body.tags.size(), 2u);
  // An empty body is still a body: its hash is sent.
  EXPECT_EQ(http_auth_event({std::string(kUrl), "POST", "", {}}).tags.back(),
            (Tag{"payload", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}));
}

TEST(Nip98, TheUrlTagIsTheUrlOfTheRequestLine) {
  const struct {
    const char* url;
    const char* tagged;
  } cases[] = {
      {"https://relay.example.com/events", "https://relay.example.com/events"},
      {"http://alice:pw@h:3000/query", "http://h:3000/query"},
      {"http://alice@h/query?t=Tok", "http://h/query?t=Tok"},
      {"http://a:p@b@h", "http://h"},
      {"http://h/query?next=u@v", "http://h/query?next=u@v"},
      {"http://h/p@q/query", "http://h/p@q/query"},
      {"h/query", "h/query"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_auth_event({c.url, "GET", std::nullopt, {}}).tags.front(), (Tag{"u", c.tagged})) << c.url;
  }
}

TEST(Nip98, HeaderIsBase64OfTheSignedEvent) {
  auto header = authorization_header(key(), {std::string(kUrl), "POST", "body", {}}, kNow);
  ASSERT_TRUE(header.has_value()) << header.error().message();
  ASSERT_TRUE(header->starts_with("Nostr "));
  // Six characters are dropped: the five letters of "Nostr" and the space after them.
  auto json = encoding::base64_decode_to_string(header->substr(6));
  ASSERT_TRUE(json.has_value());
  auto event = event_from_json(*json);
  ASSERT_TRUE(event.has_value());
  EXPECT_TRUE(verify(*event).has_value());
  EXPECT_EQ(event->created_at, kNow);
  // Encoding the parsed event again must give the same bytes, so reading the JSON loses nothing
  // and the compact form is stable.
  EXPECT_EQ(header_value(*event), *header);

  auto parsed = parse_header(*header);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->id, event->id);
  // The scheme word is matched without regard to case, so a lower-case "nostr " is read too.
  EXPECT_TRUE(parse_header("nostr " + header->substr(6)).has_value());
}

// The key is hidden as hex, Base64 and nsec, in the body, the URL and an extra tag. The body
// counts although the event holds just its hash, because the body itself travels with the request.
TEST(Nip98, ARequestThatWouldCarryTheKeyIsRefused) {
  const std::string hex = key().to_hex();
  const std::string nsec = key().to_nsec();
  // [request, where the key stands]
  const std::pair<HttpAuthRequest, std::string> requests[] = {
      {{std::string(kUrl), "POST", "{\"authors\":[\"" + hex + "\"]}", {}}, "the request's body"},
      {{std::string(kUrl), "POST", "{\"#p\":[\"" + encoding::base64_encode(key().secret_bytes()) + "\"]}", {}},
       "the request's body"},
      {{std::string(kUrl) + "?pubkey=" + nsec, "GET", std::nullopt, {}}, "the event's \"u\" tag"},
      {{std::string(kUrl), "GET", std::nullopt, {{"nonce", hex}}}, "the event's \"nonce\" tag"},
  };
  // The second member of the pair names the place found, and signing_key_refusal turns it into the
  // full expected message. A refusal that blames the wrong place therefore fails.
  for (const auto& [request, where] : requests) {
    auto header = authorization_header(key(), request, kNow);
    ASSERT_FALSE(header.has_value()) << where;
    EXPECT_EQ(header.error().kind, EventErrorKind::holds_signing_key);
    EXPECT_EQ(header.error().message(), signing_key_refusal(where));
  }
  // The public key in the same kind of body must pass: the search is for the secret key, not for
  // 64 hex digits as such.
  const std::string pub = key().public_key().to_hex();
  EXPECT_TRUE(authorization_header(key(), {std::string(kUrl), "POST", "{\"authors\":[\"" + pub + "\"]}", {}}, kNow));
}

TEST(Nip98, ValidateAcceptsTheMatchingRequest) {
  const std::string header = *authorization_header(key(), {std::string(kUrl), "POST", "body", {}}, kNow);
  // "post" matches the signed "POST", so the method is compared without case. The clock is 30
  // seconds after created_at, and time_window is left out of the initialiser, so the default of 60
  // applies.
  auto ok = validate_header(header, {std::string(kUrl), "post", "body", kNow + 30});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  const std::string get = *authorization_header(key(), {std::string(kUrl), "GET", std::nullopt, {}}, kNow);
  // Here created_at is 60 seconds ahead of the clock, exactly the width of the window, so the
  // limit itself is still accepted.
  EXPECT_TRUE(validate_header(get, {std::string(kUrl), "GET", std::nullopt, kNow - 60}).has_value());
  // At the ends of the time range the window is measured without overflow.
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Each header is checked with a clock 60 seconds inside the range, so the distance is again
  // exactly the limit: kMin against kMin + 60, and kMax against kMax - 60.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::string oldest = *authorization_header(key(), {std::string(kUrl), "GET", std::nullopt, {}}, kMin);
  EXPECT_TRUE(validate_header(oldest, {std::string(kUrl), "GET", std::nullopt, kMin + 60}).has_value());
  const std::string newest = *authorization_header(key(), {std::string(kUrl), "GET", std::nullopt, {}}, kMax);
  EXPECT_TRUE(validate_header(newest, {std::string(kUrl), "GET", std::nullopt, kMax - 60}).has_value());
}

TEST(Nip98, ValidateRefusals) {
  const std::string url(kUrl);
  const std::string header = *authorization_header(key(), {url, "POST", "body", {}}, kNow);
  const std::string no_payload = *authorization_header(key(), {url, "POST", std::nullopt, {}}, kNow);
  // authorization_header sets the kind itself, so this event is changed before signing and encoded
  // by hand. Its id and signature are valid for kind 1, which leaves the kind as the reason for
  // refusal.
  UnsignedEvent wrong_kind = http_auth_event({url, "POST", "body", {}});
  wrong_kind.kind = 1;
  const std::string kind1 = header_value(*sign(wrong_kind, key(), kNow));
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::string oldest = *authorization_header(key(), {url, "POST", "body", {}}, kMin);
  const std::string newest = *authorization_header(key(), {url, "POST", "body", {}}, kMax);
  // The URL tag is changed after signing while the id and signature stay as they were. The id is
  // then no longer the hash of the contents, and the check fails there before the URL is compared.
  Event tampered = *event_from_json(*encoding::base64_decode_to_string(header.substr(6)));
  tampered.tags[0][1] = url + "?x";
  const std::string forged = header_value(tampered);

  struct Case {
    const char* name;
    std::string header;
    Expectation expected;
    // Empty for the forged event alone, where just the start of the message is compared; the other
    // cases need the exact text.
    std::string_view message;
  };
  // The time cases sit one second past the limit, at 61 on either side, or at the ends of the
  // integer range. There a plain subtraction such as kMax - kMin would overflow, and a wrapped
  // result could look like a small distance.
  const Case cases[] = {
      {"no scheme",
       header.substr(6),
       {url, "POST", "body", kNow},
       "NIP-98: authorization header must start with \"Nostr \""},
      {"other scheme",
       "Bearer " + header.substr(6),
       {url, "POST", "body", kNow},
       "NIP-98: authorization header must start with \"Nostr \""},
      {"bad base64",
       "Nostr ***",
       {url, "POST", "body", kNow},
       "NIP-98: authorization header: invalid base64: length 3 is not a multiple of 4"},
      {"not an event",
       "Nostr " + encoding::base64_encode(std::string_view("[1]")),
       {url, "POST", "body", kNow},
       "NIP-98: invalid event JSON: not an object"},
      {"forged tag", forged, {url, "POST", "body", kNow}, ""},
      {"wrong kind", kind1, {url, "POST", "body", kNow}, "NIP-98: wrong event kind 1, expected 27235"},
      {"too old", header, {url, "POST", "body", kNow + 61}, "NIP-98: created_at is outside the allowed time window"},
      {"in the future",
       header,
       {url, "POST", "body", kNow - 61},
       "NIP-98: created_at is outside the allowed time window"},
      {"created_at at the start of time",
       oldest,
       {url, "POST", "body", kNow},
       "NIP-98: created_at is outside the allowed time window"},
      {"created_at at the end of time",
       newest,
       {url, "POST", "body", kNow},
       "NIP-98: created_at is outside the allowed time window"},
      {"opposite ends of time",
       oldest,
       {url, "POST", "body", kMax},
       "NIP-98: created_at is outside the allowed time window"},
      {"clock at the start of time",
       header,
       {url, "POST", "body", kMin},
       "NIP-98: created_at is outside the allowed time window"},
      {"other url", header, {url + "/x", "POST", "body", kNow}, "NIP-98: \"u\" tag does not match the request URL"},
      {"other method", header, {url, "PUT", "body", kNow}, "NIP-98: \"method\" tag does not match the request method"},
      {"other body",
       header,
       {url, "POST", "bodx", kNow},
       "NIP-98: \"payload\" tag does not match the SHA-256 of the body"},
      {"body without payload tag",
       no_payload,
       {url, "POST", "body", kNow},
       "NIP-98: missing \"payload\" tag for a request with a body"},
  };
  for (const auto& c : cases) {
    auto r = validate_header(c.header, c.expected);
    ASSERT_FALSE(r.has_value()) << c.name;
    if (c.message.empty()) {
      EXPECT_TRUE(r.error().message().starts_with("NIP-98: invalid event id")) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::platform::nostr::nip98
