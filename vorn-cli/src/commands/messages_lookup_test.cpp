/*
 * Checks the lookups in two ways: the plain readers get hand-written JSON, and the coroutines talk
 * over HTTP to a scripted local server. For the latter a test scripts a FakeRelay, `run` drives
 * one lookup against it to the end, and the test then compares the result and often the requests
 * the server recorded. Channel records are really signed with fixed keys, so genuine and forged
 * ones differ in signer or content and not in form. Most tests walk a table of cases, with
 * SCOPED_TRACE naming the row that failed.
 */
#include "vorn-cli/src/commands/messages_lookup.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/async/block_on.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/testing/http_server.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-sdk/builders/common.hpp"

namespace vorn::cli::commands::messages {
namespace {

namespace nostr = platform::nostr;
namespace pt = platform::testing;

// Three different signers: the client of `run`, the relay, and an author who is not the relay.
// Being constant, they give the same public keys on every run.
constexpr const char* kClientSecret = "0303030303030303030303030303030303030303030303030303030303030303";
constexpr const char* kRelaySecret = "0404040404040404040404040404040404040404040404040404040404040404";
constexpr const char* kForgerSecret = "0505050505050505050505050505050505050505050505050505050505050505";
// Written in canonical lower-case form, because the tests compare it directly with
// canonical_channel and with request bodies.
constexpr const char* kChannel = "7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";

// Only for text known to be valid JSON: the result is dereferenced without a check.
Json parse(std::string_view text) { return *platform::json::parse(text); }

// Has the length of an event id or public key, and a different character gives a different id. A
// capital such as 'A' tests how case is handled.
std::string hex_id(char c) { return std::string(64, c); }

// A relay that answers each request with what `answer` gives for it.
class FakeRelay {
 public:
  // The callback is moved into the server's handler, so it lives as long as the server and runs
  // anew for each request.
  explicit FakeRelay(std::function<std::pair<int, std::string>(const pt::ReceivedRequest&)> answer)
      : server_([answer = std::move(answer)](const pt::ReceivedRequest& request) {
          auto [status, body] = answer(request);
          return pt::ScriptedAnswer{pt::http_response(status, {{"Content-Type", "application/json"}}, body)};
        }) {}

  std::string url() const { return server_.url(""); }
  std::vector<pt::ReceivedRequest> requests() { return server_.requests(); }

 private:
  pt::ScriptedHttpServer server_;
};

// Status and body are captured by value because the handler runs after this function has returned.
// The relay is built directly in the caller's variable, so it need not be movable.
FakeRelay answering(int status, std::string body) {
  return FakeRelay([status, body](const pt::ReceivedRequest&) { return std::make_pair(status, body); });
}

// T cannot be deduced from a lambda, so callers name the lookup's result type. The client is a
// local that the coroutine refers to; this works because block_on finishes the operation before
// the client goes away.
template <class T>
T run(const FakeRelay& relay, std::function<Task<T>(const VornClient&)> operation) {
  asio::io_context io;
  auto client = VornClient::create(relay.url(), *nostr::SecretKey::from_hex(kClientSecret));
  return platform::async::block_on(io, operation(*client));
}

Json signed_record(const char* secret, std::uint16_t kind, std::vector<nostr::Tag> tags) {
  nostr::UnsignedEvent draft;
  draft.kind = kind;
  draft.tags = std::move(tags);
  draft.allow_self_tagging = true;
  auto event = nostr::sign(draft, *nostr::SecretKey::from_hex(secret), 1700000000);
  // Goes through JSON text, so the test holds the record in the form a relay would send it.
  return parse(nostr::to_json(*event));
}

// Derived from the secret instead of written out, so an expected key cannot drift from the one
// that signs.
std::string pubkey_of(const char* secret) { return nostr::SecretKey::from_hex(secret)->public_key().to_hex(); }

// ---- thread references ---------------------------------------------------

TEST(ThreadRefFromEventTest, RootComesFromTheMarkers) {
  // Three distinct ids, so the root that comes back shows where it was taken from: the event
  // itself, the "root" marker or the "reply" marker.
  const std::string self = hex_id('1');
  const std::string root = hex_id('2');
  const std::string reply = hex_id('3');
  struct Case {
    const char* what;
    std::string tags;  // the "tags" member, or "" for none
    std::string root;
  };
  // Rows that expect `self` hold no usable root. "both markers" lists the reply first and still
  // expects the root, so the marker counts and not the position. "63 characters" cuts one digit
  // from a 64-digit id. In "non-text elements", the number 1 becomes an empty text, "skip" is
  // dropped as no array, and [1,2,3,4] turns into four empty texts, so none of them names a root.
  const std::vector<Case> cases = {
      {"no tags member", "", self},
      {"tags not an array", R"("x")", self},
      {"no markers", R"([["e",")" + root + R"("]])", self},
      {"mention marker", R"([["e",")" + root + R"(","","mention"]])", self},
      {"reply only", R"([["e",")" + reply + R"(","","reply"]])", reply},
      {"both markers", R"([["e",")" + reply + R"(","","reply"],["e",")" + root + R"(","","root"]])", root},
      {"three elements only", R"([["e",")" + root + R"(",""]])", self},
      {"63 characters", R"([["e",")" + root.substr(1) + R"(","","root"]])", self},
      {"not hex", R"([["e",")" + std::string(63, '2') + R"(g","","root"]])", self},
      {"root names the event itself", R"([["e",")" + self + R"(","","root"]])", self},
      {"upper-case root", R"([["e",")" + std::string(64, 'A') + R"(","","root"]])", hex_id('a')},
      {"later root wins", R"([["e",")" + reply + R"(","","root"],["e",")" + root + R"(","","root"]])", root},
      {"non-text elements", R"([["e",)" + std::string("1") + R"(,"","root"],"skip",[1,2,3,4]])", self},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json event = Json::object();
    if (!c.tags.empty()) event["tags"] = parse(c.tags);
    auto thread = thread_ref_from_event(self, event);
    ASSERT_TRUE(thread) << thread.error().message();
    // The parent is the event itself in every row; only the root varies.
    EXPECT_EQ(sdk::builders::event_id_hex(thread->parent), self);
    EXPECT_EQ(sdk::builders::event_id_hex(thread->root), c.root);
  }
}

TEST(ThreadRefFromEventTest, AnIdThatIsNoEventIdIsRefused) {
  // The event has no tags, which alone would give a valid thread. The failure therefore shows that
  // the id is checked before the tags are looked at.
  auto thread = thread_ref_from_event("xyz", Json::object());
  ASSERT_FALSE(thread);
  EXPECT_EQ(thread.error().category(), CliError::Category::User);
  EXPECT_TRUE(thread.error().message().starts_with("invalid event ID: ")) << thread.error().message();
}

// ---- channel of an event -------------------------------------------------

TEST(ChannelIdFromEventTest, TheFirstHTagDecides) {
  // In capitals, so the expected messages also show that the id is quoted as given.
  const std::string id = hex_id('A');
  struct Case {
    const char* event;
    const char* channel;  // nullptr when it fails
    const char* message;
  };
  // The table borrows this text through c_str(), so it must outlive `cases` and stay unchanged.
  const std::string no_h = "event " + id + " has no h-tag \xE2\x80\x94 cannot determine channel";
  // The first two rows write the same UUID in capitals and in braces, and both must come out in
  // canonical form. The row with a bare ["h"] before a good one must fail, because the first "h"
  // tag decides even when it is unusable.
  const std::vector<Case> cases = {
      {R"({"tags":[["h","7F1C2D3E-4B5A-4C6D-8E7F-9A0B1C2D3E4F"]]})", kChannel, nullptr},
      {R"({"tags":[["e","x"],["h","{7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f}"]]})", kChannel, nullptr},
      {R"({"content":"x"})", nullptr, "event missing 'tags' field"},
      {R"({"tags":{}})", nullptr, "event missing 'tags' field"},
      {R"({"tags":[["h"],["h","7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f"]]})", nullptr, no_h.c_str()},
      {R"({"tags":[["h",5]]})", nullptr, no_h.c_str()},
      {R"({"tags":[["p","x"]]})", nullptr, no_h.c_str()},
      {R"({"tags":[["h","general"]]})", nullptr, "event h-tag is not a valid UUID: general"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    auto channel = channel_id_from_event(id, parse(c.event));
    // A null channel marks a row that must fail; only then is `message` read.
    if (c.channel != nullptr) {
      ASSERT_TRUE(channel) << channel.error().message();
      EXPECT_EQ(canonical_channel(*channel), c.channel);
    } else {
      ASSERT_FALSE(channel);
      EXPECT_EQ(channel.error().category(), CliError::Category::Other);
      EXPECT_EQ(channel.error().message(), c.message);
    }
  }
}

// ---- channel records -----------------------------------------------------

TEST(ChannelRecordTest, MemberKeysAndType) {
  const std::string a = pubkey_of(kForgerSecret);
  const std::string b = pubkey_of(kRelaySecret);
  std::string upper_b = b;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (auto& ch : upper_b) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Six "p" tags, of which three hold a key. "nothex", the bare ["p"] and the number 7 are
  // skipped, and the extra elements after the first key are ignored.
  const Json members = parse(R"({"tags":[["d","x"],["p",")" + upper_b + R"(","","admin"],)" +
                             R"(["p","nothex"],["p",")" + a + R"("],["p"],["p",7],["p",")" + a + R"("]]})");
  // The key given in capitals comes back in lower case, tag order is kept, and the repeated key
  // stays twice.
  EXPECT_EQ(parse_member_pubkeys(members), (std::vector<std::string>{b, a, a}));
  EXPECT_TRUE(parse_member_pubkeys(parse(R"({"content":""})")).empty());

  // ["t"] and ["t",1] have no text value and are passed over; "dm" then wins because it stands
  // before "forum".
  EXPECT_EQ(channel_type_from_event(parse(R"({"tags":[["t"],["t",1],["t","dm"],["t","forum"]]})")), "dm");
  EXPECT_EQ(channel_type_from_event(parse(R"({"tags":[["name","x"]]})")), std::nullopt);
  EXPECT_EQ(channel_type_from_event(parse(R"({})")), std::nullopt);
}

// ---- profiles ------------------------------------------------------------

TEST(MatchProfilesByNameTest, MatchesEitherNameSortedAndDistinct) {
  const std::string a = hex_id('a');
  const std::string b = hex_id('b');
  // These profiles carry no signature, which is enough here because the matching reads only
  // "pubkey" and "content".
  const auto profile = [](const std::string& pubkey, const std::string& content) {
    return Json{{"pubkey", pubkey}, {"content", content}, {"kind", 0}};
  };
  // Four of the seven match. One of those is an exact repeat, "other" has the wrong name, "not
  // json" has no readable content, and the last has a number as its author. A display name of 7 is
  // no text, so that row's label falls back to "SELKA".
  const std::vector<Json> profiles = {
      profile(b, R"({"name":"selka"})"),
      profile(a, R"({"display_name":"Selka","name":"selka"})"),
      profile(a, R"({"display_name":"Selka","name":"selka"})"),
      profile(a, R"({"display_name":7,"name":"SELKA"})"),
      profile(hex_id('c'), R"({"name":"other"})"),
      profile(hex_id('d'), "not json"),
      Json{{"pubkey", 1}, {"content", R"({"name":"selka"})"}},
  };
  // Sorted by key first, then by label, where "SELKA" precedes "Selka" because capital letters
  // have lower byte values. The same key appears twice since its labels differ.
  const std::vector<ProfileMatch> expected = {{a, "SELKA"}, {a, "Selka"}, {b, "selka"}};
  EXPECT_EQ(match_profiles_by_name(profiles, "sElKa"), expected);
  EXPECT_TRUE(match_profiles_by_name(profiles, "nobody").empty());
}

// ---- relay requests --------------------------------------------------------

TEST(FetchEventTest, FirstEventOfTheAnswerOrNotFound) {
  // Typed in capitals to tell two things apart: the request must carry the id in lower case, while
  // the error message repeats it as typed.
  const std::string id = hex_id('A');
  struct Case {
    const char* answer;
    const char* id;  // the event found, nullptr when not
    CliError::Category category;
  };
  // The category of the first row is not looked at, because that row succeeds.
  const std::vector<Case> cases = {
      {R"([{"id":"one"},{"id":"two"}])", "one", CliError::Category::Other},
      {"[]", nullptr, CliError::Category::NotFound},
      {"{}", nullptr, CliError::Category::NotFound},
      {"not json", nullptr, CliError::Category::Other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new relay for each row, so the count of recorded requests below belongs to this row alone.
    FakeRelay relay = answering(200, c.answer);
    auto event = run<Result<Json>>(relay, [&](const VornClient& client) { return fetch_event(client, id); });
    if (c.id != nullptr) {
      ASSERT_TRUE(event) << event.error().message();
      EXPECT_EQ((*event)["id"], c.id);
    } else {
      ASSERT_FALSE(event);
      EXPECT_EQ(event.error().category(), c.category);
      if (c.category == CliError::Category::NotFound) {
        EXPECT_EQ(event.error().message(), "event " + id + " not found");
      } else {
        // Only the start is compared, since the rest is the JSON parser's own wording.
        EXPECT_TRUE(event.error().message().starts_with("failed to parse query response: "));
      }
    }
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, "/query");
    // The client sends the filter inside an array, so the expected body has brackets around the
    // object.
    EXPECT_EQ(requests[0].body, R"([{"ids":[")" + hex_id('a') + R"("],"limit":1}])");
  }
}

TEST(FetchEventTest, RelayErrorsPassThrough) {
  // A refusal must reach the caller as the client reported it, and not be mistaken for an event
  // that does not exist.
  FakeRelay relay = answering(403, R"({"error":"restricted: no"})");
  auto event = run<Result<Json>>(relay, [](const VornClient& client) { return fetch_event(client, hex_id('1')); });
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().code(), "auth_error");
}

TEST(FetchEventsTest, AnythingButAnArrayIsNothing) {
  struct Case {
    int status;
    const char* answer;
    std::optional<std::size_t> events;
  };
  // `events` is the expected count, and nullopt means the lookup itself gives nullopt. An empty
  // array is a real answer with 0 events, so it must not be folded in with the failures.
  const std::vector<Case> cases = {
      {200, "[]", 0},
      {200, R"([{"id":"a"},{"id":"b"}])", 2},
      {200, "{}", std::nullopt},
      {200, "nope", std::nullopt},
      {400, R"({"error":"bad"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    FakeRelay relay = answering(c.status, c.answer);
    auto events = run<std::optional<std::vector<Json>>>(
        relay, [](const VornClient& client) { return fetch_events(client, Json{{"kinds", {9}}}); });
    // Presence is compared first, so the size below is read only when both sides have a value.
    ASSERT_EQ(events.has_value(), c.events.has_value());
    if (events) EXPECT_EQ(events->size(), *c.events);
  }
  // query_events keeps the request's own error.
  FakeRelay refusing = answering(401, R"({"error":"unauthorized"})");
  // The same kind of failure that fetch_events turned into nullopt in the last row must stay an
  // error here.
  auto kept = run<Result<std::optional<std::vector<Json>>>>(
      refusing, [](const VornClient& client) { return query_events(client, Json{{"kinds", {9}}}); });
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().code(), "auth_error");
}

TEST(RelaySelfKeyTest, ReadsTheInformationDocument) {
  const std::string key = pubkey_of(kRelaySecret);
  struct Case {
    int status;
    std::string document;
    std::string result;  // the key, or the error message
    bool ok;
  };
  // The document offers the key in capitals while the expected result is lower case, so the first
  // row also covers the normalizing.
  std::string upper = key;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // For failing rows `result` is the start of the message; the row with "<html>" needs this
  // because the parser's text follows. A number as "self" counts as missing, but the text "abc" is
  // reported as an invalid key.
  const std::vector<Case> cases = {
      {200, R"({"name":"dev","self":")" + upper + R"("})", key, true},
      {200, "<html>", "relay info document is not valid JSON: ", false},
      {200, R"({"pubkey":"x"})", "relay info document missing 'self' field", false},
      {200, R"({"self":5})", "relay info document missing 'self' field", false},
      {200, R"({"self":"abc"})", "relay 'self' field is not a valid 64-hex pubkey: abc", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    FakeRelay relay = answering(c.status, c.document);
    auto self = run<Result<std::string>>(relay, [](const VornClient& client) { return fetch_relay_self_key(client); });
    if (c.ok) {
      ASSERT_TRUE(self) << self.error().message();
      EXPECT_EQ(*self, c.result);
    } else {
      ASSERT_FALSE(self);
      EXPECT_EQ(self.error().category(), CliError::Category::Other);
      EXPECT_TRUE(self.error().message().starts_with(c.result)) << self.error().message();
    }
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    // The relay information document is asked for by this media type, as NIP-11 lays down, on the
    // same address that could otherwise serve a web page.
    EXPECT_EQ(requests[0].header("Accept"), "application/nostr+json");
  }
}

TEST(RelaySelfKeyTest, RequestFailuresKeepTheirCategoryOrBecomeDocumentFailures) {
  // Both calls get the same 503, so any difference in the errors comes from the InfoRequestErrors
  // argument alone.
  FakeRelay relay = answering(503, R"({"error":"busy"})");
  auto kept = run<Result<std::string>>(relay, [](const VornClient& client) { return fetch_relay_self_key(client); });
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().category(), CliError::Category::Relay);
  // The request's Relay category is lost on purpose here: the failure becomes Other, with the
  // cause appended to the fixed text.
  auto folded = run<Result<std::string>>(relay, [](const VornClient& client) {
    return fetch_relay_self_key(client, InfoRequestErrors::as_document_failure);
  });
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().category(), CliError::Category::Other);
  EXPECT_TRUE(folded.error().message().starts_with("failed to fetch relay info document: "));
}

TEST(ChannelRecordTest, OnlyTheRelaysSignedRecordsCount) {
  const std::string relay_key = pubkey_of(kRelaySecret);
  const std::string member = pubkey_of(kClientSecret);
  const nostr::Tag d = {"d", kChannel};
  // The "d" tag is at index 0 and the "p" tag at index 1; the tampering below depends on this
  // order.
  const Json genuine = signed_record(kRelaySecret, 39002, {d, {"p", member}});
  const Json forged = signed_record(kForgerSecret, 39002, {d, {"p", hex_id('e')}});
  // The relay's key written on another author's record, and a record whose
  // signature no longer holds.
  Json claimed = forged;
  // This gets past the author comparison in is_signed_by, so only the check of id and signature
  // can reject it.
  claimed["pubkey"] = relay_key;
  Json tampered = genuine;
  // Index [1][1] is the member key. The author stays right, but the id was computed over the old
  // tags and no longer fits.
  tampered["tags"][1][1] = hex_id('e');

  struct Case {
    const char* what;
    std::vector<Json> answer;
    std::optional<std::vector<std::string>> members;
  };
  // Rejected records give nullopt and not an empty member list, so a forgery cannot pass for a
  // channel without members. In the last row the forgery stands first, and the genuine record
  // behind it must still be found.
  const std::vector<Case> cases = {
      {"genuine", {genuine}, std::vector<std::string>{member}},
      {"none", {}, std::nullopt},
      {"forged author", {forged}, std::nullopt},
      {"claimed key", {claimed}, std::nullopt},
      {"tampered", {tampered}, std::nullopt},
      {"forgery before the genuine record", {claimed, genuine}, std::vector<std::string>{member}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRelay relay = answering(200, platform::json::dump(Json(c.answer)));
    auto members = run<std::optional<std::vector<std::string>>>(
        relay, [&](const VornClient& client) { return fetch_channel_members(client, relay_key, kChannel); });
    EXPECT_EQ(members, c.members);
    const auto requests = relay.requests();
    ASSERT_EQ(requests.size(), 1u);
    // "authors" is added to the filter last yet stands second, because the members of the body
    // come in sorted order.
    EXPECT_EQ(requests[0].body, R"([{"#d":[")" + std::string(kChannel) + R"("],"authors":[")" + relay_key +
                                    R"("],"kinds":[39002],"limit":1}])");
  }
}

// A relay that names no key: its records are taken as it answers them, and
// the filter names no author.
TEST(ChannelRecordTest, ARelayWithoutAKeyIsTakenAsItAnswers) {
  // Each is valid JSON without a text "self": none at all, a number, and a document that is not
  // even an object. All must succeed with no key.
  for (const char* document : {R"({"name":"dev"})", R"({"self":5})", "[]"}) {
    SCOPED_TRACE(document);
    FakeRelay info = answering(200, document);
    auto self = run<Result<RelaySelf>>(info, [](const VornClient& client) { return fetch_relay_self(client); });
    ASSERT_TRUE(self) << self.error().message();
    EXPECT_EQ(*self, std::nullopt);
  }
  // A "self" that is a malformed text must fail and not count as "no key", which would switch off
  // the signature check.
  FakeRelay bad = answering(200, R"({"self":"abc"})");
  auto refused = run<Result<RelaySelf>>(bad, [](const VornClient& client) { return fetch_relay_self(client); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "relay 'self' field is not a valid 64-hex pubkey: abc");

  const std::string member = pubkey_of(kClientSecret);
  // Signed by an author who is not the relay, so accepting it shows that without a key the signer
  // is not compared.
  const Json record = signed_record(kForgerSecret, 39002, {{"d", kChannel}, {"p", member}});
  FakeRelay relay = answering(200, platform::json::dump(Json::array({record})));
  auto members = run<std::optional<std::vector<std::string>>>(
      relay, [](const VornClient& client) { return fetch_channel_members(client, RelaySelf(), kChannel); });
  EXPECT_EQ(members, std::vector<std::string>{member});
  const auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  // Without a key the filter must leave "authors" out entirely.
  EXPECT_EQ(requests[0].body, R"([{"#d":[")" + std::string(kChannel) + R"("],"kinds":[39002],"limit":1}])");
}

TEST(ChannelRecordTest, MembersLookupKeepsTheRequestError) {
  // The 500 comes before any record could be checked, so the made-up key only fills the filter.
  // load_channel_members must keep the Relay category, and fetch_channel_members must fold the
  // same failure into nullopt.
  FakeRelay relay = answering(500, R"({"error":"boom"})");
  auto members = run<Result<std::optional<std::vector<std::string>>>>(
      relay, [](const VornClient& client) { return load_channel_members(client, hex_id('a'), kChannel); });
  ASSERT_FALSE(members);
  EXPECT_EQ(members.error().category(), CliError::Category::Relay);
  auto folded = run<std::optional<std::vector<std::string>>>(
      relay, [](const VornClient& client) { return fetch_channel_members(client, hex_id('a'), kChannel); });
  EXPECT_EQ(folded, std::nullopt);
}

}  // namespace
}  // namespace vorn::cli::commands::messages
