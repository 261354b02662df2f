/*
 * Checks the command-line client's pure helpers, its signing methods and its retry loop without
 * opening a connection: answers, errors and attempt results are built by hand and passed in. Many
 * of the tests are tables whose rows name an input and the exact output. The answer tests follow
 * an HTTP response through handle_response into a CliError, whose status, text and Retry-After
 * seconds are what retry_delay later decides on. The signing tests build clients from one fixed
 * key and read back the signed event. Environment variables are process-wide state, so tests whose
 * result depends on one set or unset it themselves.
 */
#include "vorn-cli/src/client/client.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/nip98.hpp"
#include "platform/nostr/relay_url.hpp"
#include "platform/testing/env.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-cli/src/client/detail.hpp"

namespace vorn::cli::client {
namespace {

namespace nostr = platform::nostr;
namespace http = platform::http;

// test_key dereferences the parse result without a check, so this has to stay a valid key of 64
// hex digits.
constexpr const char* kSecret = "0101010101010101010101010101010101010101010101010101010101010101";
// The owner key and signature have the right lengths, 64 and 128 hex digits, but are mere filler;
// the tests compare them as text in the tag.
const std::string kOwner(64, 'a');
const std::string kOwnerSig(128, 'b');

// Makes a new key object on each call, because create takes its key by value; equal keys let a
// test compare against test_key() after giving one away.
nostr::SecretKey test_key() { return *nostr::SecretKey::from_hex(kSecret); }

// The order is owner, conditions, signature, the same order in which the elements follow "auth" in
// the finished tag.
sdk::nip_oa::ParsedAuthTag test_attestation() { return {kOwner, "kind=9", kOwnerSig}; }

using platform::testing::EnvVar;

// Anything but an optional single "+" and digits falls back to the default of 30, so a typing
// error in the environment never yields a zero or partial time-out.
TEST(EnvDurationTest, OnlyPlainPositiveDecimalsCount) {
  struct Case {
    const char* value;
    std::int64_t secs;
  };
  // The last row is 2^64, one more than 64 bits hold, so it gives 30 instead of wrapping to 0.
  // "007" shows that leading zeros are accepted, and "10s" that a number with trailing text is not
  // read in part.
  const std::vector<Case> cases = {
      {nullptr, 30}, {"0", 30},   {"-5", 30},   {" 10", 30},
      {"10 ", 30},   {"10s", 30}, {"abc", 30},  {"", 30},
      {"+", 30},     {"1.5", 30}, {"+45", 45},  {"45", 45},
      {"007", 7},    {"++4", 30}, {"\xFF", 30}, {"18446744073709551616", 30},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(duration_secs_from(c.value, 30).count(), c.secs);
  }
  const EnvVar set("VORN_TEST_DURATION", "+12");
  EXPECT_EQ(env_duration_secs("VORN_TEST_DURATION", 30).count(), 12);
  // The default here is 15, not the 30 used above, which shows that the caller's argument is
  // returned and not a fixed number.
  const EnvVar unset("VORN_TEST_DURATION_UNSET", nullptr);
  EXPECT_EQ(env_duration_secs("VORN_TEST_DURATION_UNSET", 15).count(), 15);
}

// Both variables have to be set before create, since the client keeps the time-outs it was built
// with. "+45" is taken as 45 s, while "0" counts as no value and gives the connect default of 15
// s, not a time-out of nothing.
TEST(EnvDurationTest, ClientTakesItsTimeOutsFromTheEnvironment) {
  const EnvVar timeout("VORN_TIMEOUT_SECS", "+45");
  const EnvVar connect("VORN_CONNECT_TIMEOUT_SECS", "0");
  auto client = VornClient::create("http://relay.test", test_key());
  ASSERT_TRUE(client);
  EXPECT_EQ(client->request_timeout(), std::chrono::seconds(45));
  EXPECT_EQ(client->connect_timeout(), std::chrono::seconds(15));
}

// The hint is matched exactly, including the lower-case "retry", and the digits must touch the
// "s": "12 s" and "12ms" give nothing.
TEST(RetryHintTest, ReadsDigitsFollowedDirectlyByS) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> secs;
  };
  // Just the first "retry in " is tried: in "retry in x5s, later retry in 9s" the x ends the
  // search and the 9 is not found. The two long numbers are 2^64-1, which still fits, and 2^64,
  // which gives no hint instead of a wrapped one.
  const std::vector<Case> cases = {
      {"rate-limited: slow down, retry in 12s", 12},
      {"retry in 0s", 0},
      {"retry in 12 s", std::nullopt},
      {"retry in s", std::nullopt},
      {"retry in 12", std::nullopt},
      {"retry in 12ms", std::nullopt},
      {"Retry in 5s", std::nullopt},
      {"no hint here", std::nullopt},
      {"retry in x5s, later retry in 9s", std::nullopt},
      {"retry in 18446744073709551615s", 18446744073709551615ull},
      {"retry in 18446744073709551616s", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_retry_hint_text(c.text), c.secs);
  }
}

// http_base_url turns ws or wss into http or https and drops the trailing slash; to_ws_url turns
// the scheme back, so the round trip returns the address without its slash.
TEST(UrlTest, ConversionsBetweenWebSocketAndHttpForms) {
  EXPECT_EQ(to_ws_url(platform::nostr::http_base_url("wss://r.example/")), "wss://r.example");
  EXPECT_EQ(to_ws_url(platform::nostr::http_base_url("ws://127.0.0.1:3000/")), "ws://127.0.0.1:3000");
  EXPECT_EQ(to_ws_url("https://relay.example.com"), "wss://relay.example.com");
  EXPECT_EQ(to_ws_url("http://127.0.0.1:3000"), "ws://127.0.0.1:3000");
  // Text that does not start with an http scheme passes through unchanged, so applying the
  // conversion to a WebSocket URL does no harm.
  EXPECT_EQ(to_ws_url("relay.example.com"), "relay.example.com");
  EXPECT_EQ(to_ws_url("wss://already"), "wss://already");
}

// The response starts with no headers; tests that need a Location or Retry-After push it
// themselves.
http::Response answer(int status, std::string body) {
  http::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The status alone decides success, so even a 204 hands its body on. 200 and 299 are the two ends
// of the accepted range.
TEST(HandleResponseTest, SuccessReturnsTheBody) {
  for (int status : {200, 201, 204, 299}) {
    auto r = handle_response(answer(status, "[1]"));
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(*r, "[1]");
  }
}

TEST(HandleResponseTest, ErrorTextComesFromErrorThenMessageThenBody) {
  // The table has a 403 row, and with this variable set its text would gain the attestation hint
  // and no longer equal "forbidden".
  const EnvVar no_tag("VORN_AUTH_TAG", nullptr);
  struct Case {
    int status;
    const char* body;
    const char* text;
  };
  // A string "error" wins, then a string "message", then the body as it stands. An "error" that is
  // not a string does not fall through to "message": the second row gives the whole body, so the
  // object's details are kept. Bodies that are not JSON, or not an object, are also returned
  // whole.
  const std::vector<Case> cases = {
      {400, R"({"error":"bad filter"})", "bad filter"},
      {400, R"({"error":{"code":1},"message":"m"})", R"({"error":{"code":1},"message":"m"})"},
      {400, R"({"message":"only message"})", "only message"},
      {400, R"({"message":5})", R"({"message":5})"},
      {500, "<html>oops</html>", "<html>oops</html>"},
      {502, "", ""},
      {400, R"(["error"])", R"(["error"])"},
      {403, R"({"error":"forbidden"})", "forbidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = handle_response(answer(c.status, c.body));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().category(), CliError::Category::Relay);
    EXPECT_EQ(r.error().status(), c.status);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// The client follows no redirect; its error says where one points, the
// target bounded and with control characters escaped, so neither a long
// nor a hostile Location makes the error line unreadable.
TEST(HandleResponseTest, ARedirectSaysWhereItPoints) {
  // The prefix is 22 bytes, so the target has 622; cut at 512 it keeps 490 of the letters and the
  // error reports 110 more bytes.
  const std::string long_target = "https://relay.example/" + std::string(600, 'a');
  struct Case {
    const char* name;
    int status;
    std::optional<std::string> location;
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a 301 with no body", 301, "https://relay.example/v2/query", "",
       R"(redirect to "https://relay.example/v2/query" (not followed))"},
      {"the relay's own text follows", 302, "/elsewhere", R"({"error":"moved"})",
       R"(redirect to "/elsewhere" (not followed): moved)"},
      {"a long target is cut", 307, long_target, "",
       "redirect to \"" + long_target.substr(0, kRedirectTargetMaxBytes) + "\" \xE2\x80\xA6 [" +
           std::to_string(long_target.size() - kRedirectTargetMaxBytes) + " more bytes] (not followed)"},
      {"control characters and invalid UTF-8 are made safe", 308, std::string("https://x/\x1b[2J\t\"\xff"), "",
       R"(redirect to "https://x/\u{1b}[2J\t\")"
       "\xEF\xBF\xBD"
       R"(" (not followed))"},
      {"a redirect without a Location", 301, std::nullopt, "moved", "redirect with no Location (not followed): moved"},
      {"nor a body", 302, std::nullopt, "", "redirect with no Location (not followed)"},
      {"an empty Location", 303, "", "moved", "redirect with no Location (not followed): moved"},
      {"a Location on an answer that is no redirect", 404, "https://relay.example/", "gone", "gone"},
  };
  const EnvVar no_tag("VORN_AUTH_TAG", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = answer(c.status, c.body);
    // No header at all and a header with an empty value are different inputs here, which is why
    // the location is an optional and not just a string.
    if (c.location) r.headers.push_back({"location", *c.location});
    auto handled = handle_response(std::move(r));
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().category(), CliError::Category::Relay);
    EXPECT_EQ(handled.error().text(), c.text);
    // message() puts the status in front of text(), so a 301 reads "relay error 301: redirect to
    // ...".
    EXPECT_EQ(handled.error().message(), "relay error " + std::to_string(c.status) + ": " + c.text);
  }
}

TEST(HandleResponseTest, StaleAttestationHintOnlyOn403WithTheVariableSet) {
  const std::string hint =
      "forbidden (VORN_AUTH_TAG is read once at launch, so this process cannot pick up a refreshed one \xE2\x80\x94 "
      "restart with a new attestation. If the owner revoked it, it must be re-issued first; unsetting the variable "
      "drops the delegation rather than refreshing it.)";
  EXPECT_EQ(with_stale_auth_tag_hint("forbidden"), hint);
  {
    // The block ends this setting before the last check below runs with the variable unset.
    const EnvVar tag("VORN_AUTH_TAG", "");
    EXPECT_EQ(handle_response(answer(403, R"({"error":"forbidden"})")).error().text(), hint);
    // Same body and same variable, but 401 gets no hint: the status has to be 403.
    EXPECT_EQ(handle_response(answer(401, R"({"error":"forbidden"})")).error().text(), "forbidden");
    // A long text is cut before the hint, so the hint survives.
    const std::string cut = handle_response(answer(403, std::string(10000, 'f'))).error().text();
    // The expected value comes from the same two helpers, so this pins their order, first cut and
    // then hint, and not the length at which the cut is made.
    EXPECT_EQ(cut, with_stale_auth_tag_hint(cut_relay_error_text(std::string(10000, 'f'))));
  }
  const EnvVar no_tag("VORN_AUTH_TAG", nullptr);
  EXPECT_EQ(handle_response(answer(403, R"({"error":"forbidden"})")).error().text(), "forbidden");
}

class SigningTest : public ::testing::Test {
 protected:
  // Kind 9 agrees with the "kind=9" condition of test_attestation. created_at stays unset, so
  // signing has to choose the time unless the test gives one.
  nostr::UnsignedEvent message_with_tags(std::vector<nostr::Tag> tags) {
    nostr::UnsignedEvent e;
    e.kind = 9;
    e.content = "hello";
    e.tags = std::move(tags);
    return e;
  }
};

// The header text given to create is separate from the parsed attestation: the signed tag is built
// from the parsed one, and "[\"auth\"]" does not appear in it.
TEST_F(SigningTest, AttestationIsAppendedLast) {
  auto client = VornClient::create("http://relay.test", test_key(), test_attestation(), "[\"auth\"]");
  ASSERT_TRUE(client);
  auto signed_event = client->sign_event(message_with_tags({{"h", "x"}}), 1700000000);
  ASSERT_TRUE(signed_event) << signed_event.error().message();
  ASSERT_EQ(signed_event->tags.size(), 2u);
  EXPECT_EQ(signed_event->tags[1], (nostr::Tag{"auth", kOwner, "kind=9", kOwnerSig}));
  EXPECT_EQ(signed_event->created_at, 1700000000);
  // A Nostr signature covers the event's tags, so this holds only if the attestation was appended
  // before signing; adding it afterwards would break the signature.
  EXPECT_TRUE(nostr::verify(*signed_event));
  EXPECT_EQ(client->auth_tag_owner_hex(), kOwner);
}

// The count is checked after the client has added its own tag. One manual tag therefore makes 2
// where 1 is expected with an attestation, and 1 where 0 is expected without.
TEST_F(SigningTest, WrongAuthTagCountIsRefused) {
  const std::string em_dash = "\xE2\x80\x94";
  auto with = VornClient::create("http://relay.test", test_key(), test_attestation(), "[]");
  auto without = VornClient::create("http://relay.test", test_key());
  ASSERT_TRUE(with && without);
  const auto manual = message_with_tags({{"auth", kOwner, "", kOwnerSig}});

  // sign_event takes the event by const reference, so the tag added for this client is not in
  // `manual` when the second client signs it.
  auto twice = with->sign_event(manual);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().category(), CliError::Category::Other);
  EXPECT_EQ(twice.error().message(),
            "event has 2 auth tags " + em_dash + " expected 1; callers must not add auth tags manually");

  auto once = without->sign_event(manual);
  ASSERT_FALSE(once);
  EXPECT_EQ(once.error().message(),
            "event has 1 auth tags " + em_dash + " expected 0; callers must not add auth tags manually");

  auto plain = without->sign_event(message_with_tags({}));
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->tags.empty());
  EXPECT_EQ(without->auth_tag_owner_hex(), std::nullopt);
}

// The library refuses what would carry the key out; the client reports it
// as the user's mistake (exit 1), not as a failure of its own.
TEST_F(SigningTest, TheSigningKeyInAnEventOrARequestIsTheUsersMistake) {
  auto client = VornClient::create("http://relay.test", test_key());
  ASSERT_TRUE(client);
  const std::string key = test_key().to_hex();
  const std::string refused =
      "a private key was given where a public one belongs: the event's \"p\" tag holds this run's private key; "
      "nothing was sent";
  // The key is recognised both as hex and in its nsec form, and the unchecked method refuses it
  // too: "unchecked" drops the attestation and the tag count, not this guard.
  for (const auto& signed_event : {client->sign_event(message_with_tags({{"p", key}})),
                                   client->sign_event_unchecked(message_with_tags({{"p", test_key().to_nsec()}}))}) {
    ASSERT_FALSE(signed_event);
    EXPECT_EQ(signed_event.error().category(), CliError::Category::User);
    EXPECT_EQ(signed_event.error().message(), refused);
  }
  // The signed event would carry just a hash of the body, but the body itself goes out with the
  // request, so the key is looked for there as well.
  auto header = sign_nip98(test_key(), "POST", "http://relay.test/query", "{\"authors\":[\"" + key + "\"]}");
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().category(), CliError::Category::User);
  EXPECT_EQ(header.error().message(), nostr::signing_key_refusal("the request's body"));
  // Any other signing failure stays the client's own.
  auto bad = client->sign_event(message_with_tags({{"t", "\xff"}}));
  // The tag value is a byte that is not valid UTF-8, so signing fails for a reason that has
  // nothing to do with the key.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().category(), CliError::Category::Other);
}

// sign_event would refuse this event, since two manual tags and the client's own make 3 where 1 is
// expected. Exactly two tags here show that nothing was appended and nothing counted.
TEST_F(SigningTest, UncheckedSigningAddsNothing) {
  auto client = VornClient::create("http://relay.test", test_key(), test_attestation(), "[]");
  ASSERT_TRUE(client);
  auto signed_event = client->sign_event_unchecked(message_with_tags({{"auth", "x"}, {"auth", "y"}}));
  ASSERT_TRUE(signed_event);
  EXPECT_EQ(signed_event->tags.size(), 2u);
}

TEST_F(SigningTest, CreatedAtComesFromTheCallThenTheBuilderThenTheClock) {
  auto client = VornClient::create("http://relay.test", test_key());
  ASSERT_TRUE(client);
  auto dated = message_with_tags({});
  dated.created_at = 1600000000;
  const auto undated = message_with_tags({});
  struct Case {
    const char* name;
    const nostr::UnsignedEvent* event;
    std::optional<std::int64_t> given;
    std::optional<std::int64_t> expected;  // nothing: the current time
  };
  // The rows point at the two local events above, which must outlive the table. "given wins" is
  // the row that fixes the precedence: both times are present and the call's is used.
  const std::vector<Case> cases = {
      {"builder's own", &dated, std::nullopt, 1600000000},
      {"given wins", &dated, 1700000000, 1700000000},
      {"given", &undated, 1700000000, 1700000000},
      {"now", &undated, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both signing methods must choose the time in the same way, so each row runs through both.
    for (const bool unchecked : {false, true}) {
      // Taken before signing and in whole seconds like created_at, so the signed time cannot be
      // smaller unless the clock is set back. The 5 seconds allowed above it leave room for a slow
      // machine.
      const auto before =
          std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      auto signed_event =
          unchecked ? client->sign_event_unchecked(*c.event, c.given) : client->sign_event(*c.event, c.given);
      ASSERT_TRUE(signed_event);
      if (c.expected) {
        EXPECT_EQ(signed_event->created_at, *c.expected);
      } else {
        EXPECT_GE(signed_event->created_at, before);
        EXPECT_LE(signed_event->created_at, before + 5);
      }
    }
  }
}

TEST_F(SigningTest, AttestationHeaderOnlyWhenConfigured) {
  auto with = VornClient::create("http://relay.test", test_key(), test_attestation(), "[\"auth\",\"a\"]");
  auto without = VornClient::create("http://relay.test", test_key());
  ASSERT_TRUE(with && without);
  const auto request = with->with_auth_tag({});
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].name, "x-auth-tag");
  // The header carries the text given to create byte for byte; it is not rebuilt from the parsed
  // attestation, whose owner and signature are absent here.
  EXPECT_EQ(request.headers[0].value, "[\"auth\",\"a\"]");
  EXPECT_TRUE(without->with_auth_tag({}).headers.empty());
}

// The order of the tags is fixed by index: u, method, nonce and, with a body, payload. The URL
// keeps its query string, so the signature also covers the parameters.
TEST(Nip98Test, GetHasUMethodNonceAndPostAddsPayload) {
  const auto key = test_key();
  const std::string url = "http://relay.test/query?x=1";
  const std::string body = R"([{"kinds":[9]}])";

  auto get = sign_nip98(key, "GET", url, std::nullopt);
  ASSERT_TRUE(get);
  ASSERT_TRUE(get->starts_with("Nostr "));
  auto get_event = nostr::nip98::parse_header(*get);
  ASSERT_TRUE(get_event);
  EXPECT_EQ(get_event->kind, 27235u);
  EXPECT_EQ(get_event->content, "");
  ASSERT_EQ(get_event->tags.size(), 3u);
  EXPECT_EQ(get_event->tags[0], (nostr::Tag{"u", url}));
  EXPECT_EQ(get_event->tags[1], (nostr::Tag{"method", "GET"}));
  ASSERT_EQ(get_event->tags[2].size(), 2u);
  EXPECT_EQ(get_event->tags[2][0], "nonce");
  auto nonce = platform::uuid::Uuid::parse(get_event->tags[2][1]);
  ASSERT_TRUE(nonce);
  EXPECT_EQ(nonce->version(), 4);
  // Printing the parsed value gives the same text back, so the nonce was already written in the
  // library's own UUID form.
  EXPECT_EQ(nonce->to_string(), get_event->tags[2][1]);

  auto post = sign_nip98(key, "POST", url, body);
  ASSERT_TRUE(post);
  auto post_event = nostr::nip98::parse_header(*post);
  ASSERT_TRUE(post_event);
  ASSERT_EQ(post_event->tags.size(), 4u);
  EXPECT_EQ(post_event->tags[1], (nostr::Tag{"method", "POST"}));
  // The payload is the hash of the exact body bytes, so the body sent must be the very string that
  // was signed; serialising the JSON again could change it.
  EXPECT_EQ(post_event->tags[3], (nostr::Tag{"payload", nostr::sha256_hex(body)}));
  // The nonce is made anew for each signature, so two requests for the same URL in the same second
  // still give different events.
  EXPECT_NE(post_event->tags[2][1], get_event->tags[2][1]);
  EXPECT_TRUE(nostr::verify(*post_event));
}

// Stands in for jitter_delay so that the retry loop runs without real back-off.
std::chrono::milliseconds no_jitter(unsigned) { return std::chrono::milliseconds(0); }
// The attempt number is part of the result, so 100 or 101 ms in the table proves both that the
// back-off was used and which attempt it was asked for.
std::chrono::milliseconds marked_jitter(unsigned attempt) { return std::chrono::milliseconds(100 + attempt); }

// while_connecting tells a time-out before the connection stood from one after it; the table
// expects both to be retried.
CliError network(http::ErrorKind kind, bool while_connecting = false) {
  http::HttpError e;
  e.kind = kind;
  e.while_connecting = while_connecting;
  return CliError::network(e);
}

TEST(RetryDelayTest, WhatIsRetriedAndHowLongItWaits) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* name;
    CliError error;
    unsigned attempt;
    std::optional<milliseconds> delay;
  };
  // A hint of 90 s is cut to 30 s, and a wait of 0 is still a wait: it means retry at once, while
  // nullopt means the error is final. The text's hint beats Retry-After, so 3 wins over 20.
  // Retry-After counts for 429 alone: the 503 with 5 seconds gets the plain back-off of 100 ms.
  // Attempts 0 and 1 are the ones that another of the three can follow.
  const std::vector<Case> cases = {
      {"connect", network(http::ErrorKind::Connect), 0, milliseconds(100)},
      {"connect time-out", network(http::ErrorKind::Timeout, true), 1, milliseconds(101)},
      {"time-out", network(http::ErrorKind::Timeout), 0, milliseconds(100)},
      {"send", network(http::ErrorKind::Send), 0, milliseconds(100)},
      {"receive", network(http::ErrorKind::Receive), 1, milliseconds(101)},
      {"invalid url", network(http::ErrorKind::InvalidUrl), 0, std::nullopt},
      {"other transport", network(http::ErrorKind::Other), 0, std::nullopt},
      {"429 hint 90", CliError::relay(429, "rate-limited: retry in 90s"), 0, seconds(30)},
      {"429 hint 3", CliError::relay(429, "retry in 3s"), 0, seconds(3)},
      {"429 hint 0", CliError::relay(429, "retry in 0s"), 1, seconds(0)},
      {"429 no hint", CliError::relay(429, "slow down"), 1, milliseconds(101)},
      {"429 Retry-After 2", CliError::relay(429, "slow down", 2), 0, seconds(2)},
      {"429 Retry-After 90", CliError::relay(429, "slow down", 90), 1, seconds(30)},
      {"429 Retry-After 0", CliError::relay(429, "slow down", 0), 1, seconds(0)},
      {"429 hint before Retry-After", CliError::relay(429, "retry in 3s", 20), 0, seconds(3)},
      {"503 Retry-After", CliError::relay(503, "", 5), 0, milliseconds(100)},
      {"502", CliError::relay(502, ""), 0, milliseconds(100)},
      {"503", CliError::relay(503, ""), 1, milliseconds(101)},
      {"504", CliError::relay(504, ""), 0, milliseconds(100)},
      {"500", CliError::relay(500, ""), 0, std::nullopt},
      {"400", CliError::relay(400, ""), 0, std::nullopt},
      {"401", CliError::relay(401, ""), 0, std::nullopt},
      {"other", CliError::other("signing failed: x"), 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retry_delay(c.error, c.attempt, marked_jitter), c.delay);
  }
}

TEST(RetryAfterTest, OnlyANumberOfSecondsCounts) {
  struct Case {
    std::optional<std::string> header;
    std::optional<std::uint64_t> secs;
  };
  // Stricter than the environment rule: a leading "+" is refused here. 2^64-1 is the largest
  // accepted value, and an HTTP date gives no wait instead of a misread number.
  const std::vector<Case> cases = {
      {"120", 120},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"+3", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    http::Response r = answer(429, "slow down");
    if (c.header) r.headers.push_back({"retry-after", *c.header});
    // Must come before handle_response, which is given the response by move.
    EXPECT_EQ(parse_retry_after(r), c.secs);
    // The error of the answer carries it to the retry loop.
    auto handled = handle_response(std::move(r));
    ASSERT_FALSE(handled);
    EXPECT_EQ(handled.error().retry_after(), c.secs);
    EXPECT_EQ(handled.error().message(), "relay error 429: slow down");
  }
  EXPECT_EQ(rate_limit_wait("rate-limited: retry in 4s", 9), std::chrono::seconds(4));
  EXPECT_EQ(rate_limit_wait("rate-limited", 9), std::chrono::seconds(9));
  // 31 is the smallest whole number above the cap, so it comes back as 30.
  EXPECT_EQ(rate_limit_wait("rate-limited", 31), std::chrono::seconds(30));
  EXPECT_EQ(rate_limit_wait("rate-limited", std::nullopt), std::nullopt);
}

// The delay is random, so many draws are made; the bounds themselves are exact, with the upper one
// excluded.
TEST(JitterTest, StaysBelowItsBase) {
  for (int i = 0; i < 200; ++i) {
    EXPECT_LT(jitter_delay(0), std::chrono::milliseconds(500));
    EXPECT_LT(jitter_delay(1), std::chrono::milliseconds(1500));
    EXPECT_GE(jitter_delay(1).count(), 0);
  }
}

// Runs with_retry_body over a scripted list of attempt results.
struct RetryRun {
  Result<std::string> result;
  // Counts calls of the attempt function, the first one included, so 3 means two retries.
  unsigned attempts = 0;
};

RetryRun run_retry(std::vector<Result<std::string>> script) {
  asio::io_context io;
  BlockingThreads pool(blocking_threads_options());
  // The result needs a value before the loop has run; this error would show up in the checks if it
  // were never replaced.
  RetryRun run{std::unexpected(CliError::other("not run"))};
  // block_on returns once the coroutine has finished, so the lambda may hold the local script and
  // run by reference.
  run.result = platform::async::block_on(
      io, with_retry_body<std::string>(
              pool,
              [&](unsigned n) {
                ++run.attempts;
                // Past the end of the script the answer is an error that is final for retry_delay.
                // A loop that tries too often therefore stops and shows up in the attempt count
                // instead of reading outside the vector.
                return n < script.size() ? script[n] : Result<std::string>(std::unexpected(CliError::other("extra")));
              },
              no_jitter));
  return run;
}

TEST(RetryLoopTest, AttemptsAndOutcomes) {
  const auto fail = [](CliError e) { return Result<std::string>(std::unexpected(std::move(e))); };
  struct Case {
    const char* name;
    std::vector<Result<std::string>> script;
    unsigned attempts;
    std::optional<std::string> body;
    // 0 stands for an error that carries no relay status, such as a network or signing failure;
    // rows that expect a body do not read it.
    std::uint16_t final_status;
  };
  // The "never" entries would turn a wrongly retried error into a success, so both the count and
  // the result would fail. The 429 row asks for 0 seconds because no_jitter replaces just the
  // back-off: a larger hint would make the test really wait. After three 503 answers the last
  // error itself is returned, status included.
  const std::vector<Case> cases = {
      {"first succeeds", {"ok"}, 1, "ok", 0},
      {"three 503",
       {fail(CliError::relay(503, "")), fail(CliError::relay(503, "")), fail(CliError::relay(503, ""))},
       3,
       std::nullopt,
       503},
      {"400 is final", {fail(CliError::relay(400, "bad")), "never"}, 1, std::nullopt, 400},
      {"time-outs then success",
       {fail(network(http::ErrorKind::Timeout)), fail(network(http::ErrorKind::Timeout)), "third"},
       3,
       "third",
       0},
      {"429 hint 0 then success", {fail(CliError::relay(429, "retry in 0s")), "second"}, 2, "second", 0},
      {"invalid url is final", {fail(network(http::ErrorKind::InvalidUrl)), "never"}, 1, std::nullopt, 0},
      {"signing failure is final", {fail(CliError::other("NIP-98 signing failed: x")), "never"}, 1, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_retry(c.script);
    EXPECT_EQ(run.attempts, c.attempts);
    if (c.body) {
      ASSERT_TRUE(run.result);
      EXPECT_EQ(*run.result, *c.body);
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_EQ(run.result.error().status(), c.final_status);
    }
  }
}

}  // namespace
}  // namespace vorn::cli::client
