// The author gate and what it stands on: the owner and sibling checks with
// their cache, workflow attribution, owner commands and the relay key kept
// per connection generation. The relay reads are fakes that count calls, so
// the tests see exactly when the relay would have been asked.
#include "vorn-acp/src/gate/gate.hpp"

#include <map>

#include <gtest/gtest.h>

#include "platform/async/asio.hpp"
#include "platform/async/block_on.hpp"
#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/schnorr.hpp"
#include "platform/result/result.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-acp/src/ingress/author.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::acp::gate {
namespace {

namespace async = platform::async;
namespace json = platform::json;
namespace log = platform::log;
namespace nostr = platform::nostr;
using json::Json;
using platform::uuid::Uuid;

// Builds a secret key of 63 zeros and one hex digit, so the keys are the same in each run. The
// result is dereferenced unchecked, so the digit must give a valid key; '0' would not.
nostr::SecretKey key(char fill) { return *nostr::SecretKey::from_hex(std::string(63, '0') + fill); }

// The roles are set by the fixture and the tests, not by the keys: kSibling is a sibling because
// SetUp gives it a profile attested by kOwner, while kStranger has no profile at all.
const nostr::SecretKey kAgent = key('1');
const nostr::SecretKey kOwner = key('2');
const nostr::SecretKey kSibling = key('3');
const nostr::SecretKey kStranger = key('4');
const nostr::SecretKey kRelay = key('5');
const nostr::SecretKey kFriend = key('6');  // allowlisted, nobody's agent
const std::string kAgentHex = kAgent.public_key().to_hex();
const std::string kOwnerHex = kOwner.public_key().to_hex();

const Uuid kDm = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kStream = *Uuid::parse("22222222-2222-4222-8222-222222222222");
// Left out of the fake relay's channel types, so a lookup yields nothing.
const Uuid kUnknown = *Uuid::parse("33333333-3333-4333-8333-333333333333");

// The owner signs a digest over the agent's key and the conditions. A tag therefore fits one agent
// and one condition text, and changing either afterwards spoils the signature.
Json attestation_tag(const nostr::SecretKey& owner, const nostr::SecretKey& agent, std::string conditions) {
  auto sig = nostr::sign_digest(owner, nostr::sha256(sdk::nip_oa::signed_message(agent.public_key(), conditions)));
  return Json::array({"auth", owner.public_key().to_hex(), conditions, platform::encoding::hex_encode(*sig)});
}

// Holds just the fields these tests need. It has no author and no signature, because the trust
// under test lies in the attestation tag inside it.
Json profile(std::int64_t created_at, std::vector<Json> tags) {
  return Json{{"kind", 0}, {"created_at", created_at}, {"tags", tags}, {"content", "{}"}};
}

// The event is really signed, since workflow attribution rejects altered events. The default
// generation 0 is the one connect() records, so such an event causes no new fetch of the relay
// key.
relay::VornEvent event(const nostr::SecretKey& signer, Uuid channel, std::string content = "hello",
                       std::vector<nostr::Tag> tags = {}, std::uint32_t kind = 9, std::uint64_t generation = 0) {
  nostr::UnsignedEvent draft;
  draft.kind = static_cast<std::uint16_t>(kind);
  draft.content = std::move(content);
  draft.tags = std::move(tags);
  auto signed_event = nostr::sign(draft, signer, 1'700'000'000);
  return relay::VornEvent{std::make_shared<const nostr::Event>(std::move(*signed_event)), channel, generation};
}

// What the fake relay answers, and how often it was asked.
struct FakeRelay {
  // Can hold three answers: a key, an empty optional for a document that names no key, or an error
  // for a fetch that failed.
  std::optional<vorn::Result<std::optional<std::string>, relay::RelayError>> self =
      std::optional<std::string>(kRelay.public_key().to_hex());
  std::map<std::string, Json> profiles;  // author -> /query answer
  bool profiles_fail = false;
  std::map<Uuid, std::string> channel_types{{kDm, "dm"}, {kStream, "stream"}};
  int self_calls = 0;
  int profile_calls = 0;
  int channel_calls = 0;

  // The functions refer to this object and copy nothing out of it. It must outlive any gate built
  // on them, and a test can change an answer after connecting and have the gate see it.
  GateReads reads() {
    GateReads r;
    // The lambda is itself a coroutine and reaches `this` through its closure, so the function
    // object must live until the task ends. The gate keeps it as a member, and the direct tests
    // finish the task within the expression that made it.
    r.relay_self = [this]() -> async::awaitable<vorn::Result<std::optional<std::string>, relay::RelayError>> {
      ++self_calls;
      co_return *self;
    };
    r.profiles = [this](Json filters) -> async::awaitable<vorn::Result<Json, std::string>> {
      // Counted before the failure is returned, so failed queries show up in the count too.
      ++profile_calls;
      if (profiles_fail) co_return std::unexpected(std::string("timed out after 2 s"));
      // Reads just the first author of the first filter; a query that batched several authors
      // would need a different fake.
      const std::string author = filters[0]["authors"][0].get<std::string>();
      auto it = profiles.find(author);
      // An unknown author gets an empty list, which is an answer and may be cached, unlike the
      // error above.
      co_return it == profiles.end() ? Json::array() : Json::array({it->second});
    };
    r.channel_type = [this](Uuid channel) -> async::awaitable<std::optional<std::string>> {
      ++channel_calls;
      auto it = channel_types.find(channel);
      if (it == channel_types.end()) co_return std::nullopt;
      co_return it->second;
    };
    return r;
  }
};

class GateTest : public ::testing::Test {
 protected:
  asio::io_context ctx;
  FakeRelay relay;

  void SetUp() override {
    relay.profiles[kSibling.public_key().to_hex()] = profile(100, {attestation_tag(kOwner, kSibling, "")});
  }

  template <class T>
  T run(async::awaitable<T> task) {
    // Blocks until the task is finished, so the call counters are final when a test reads them.
    return async::block_on(ctx, std::move(task));
  }
  InboundAuthorGate connect() { return run(InboundAuthorGate::connect(relay.reads(), kAgentHex, "startup")); }
};

TEST(AuthorAllowed, DecisionTable) {
  // Columns: owner-only, allowlist, anyone, nobody.
  struct Row {
    bool is_dm, owner_or_sibling, allowlisted;
    bool owner_only, allowlist, anyone, nobody;
  };
  // Six of the eight inputs. The two left out have both the owner and the allowlist flag set.
  const Row rows[] = {
      {true, true, false, true, true, true, false},      // DM: owner or sibling
      {true, false, true, false, false, false, false},   // DM: the allowlist does not open DMs
      {true, false, false, false, false, false, false},  // DM: a stranger
      {false, true, false, true, true, true, false},    {false, false, true, false, true, true, false},
      {false, false, false, false, false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << "dm=" << r.is_dm << " owner=" << r.owner_or_sibling
                                      << " listed=" << r.allowlisted);
    EXPECT_EQ(author_allowed(RespondTo::OwnerOnly, r.is_dm, r.owner_or_sibling, r.allowlisted), r.owner_only);
    EXPECT_EQ(author_allowed(RespondTo::Allowlist, r.is_dm, r.owner_or_sibling, r.allowlisted), r.allowlist);
    EXPECT_EQ(author_allowed(RespondTo::Anyone, r.is_dm, r.owner_or_sibling, r.allowlisted), r.anyone);
    EXPECT_EQ(author_allowed(RespondTo::Nobody, r.is_dm, r.owner_or_sibling, r.allowlisted), r.nobody);
  }
}

// The same table end to end: real signed events, channel types from the
// resolver (unknown counts as a DM), siblings from their profiles.
TEST_F(GateTest, AuthorizesByModeChannelAndAuthor) {
  struct Case {
    RespondTo mode;
    const nostr::SecretKey* author;
    Uuid channel;
    bool accepted;
  };
  const Case cases[] = {
      {RespondTo::OwnerOnly, &kOwner, kStream, true},     {RespondTo::OwnerOnly, &kSibling, kDm, true},
      {RespondTo::OwnerOnly, &kStranger, kStream, false}, {RespondTo::Allowlist, &kFriend, kStream, true},
      {RespondTo::Allowlist, &kFriend, kDm, false},       {RespondTo::Allowlist, &kFriend, kUnknown, false},
      {RespondTo::Allowlist, &kStranger, kStream, false}, {RespondTo::Anyone, &kStranger, kStream, true},
      {RespondTo::Anyone, &kStranger, kDm, false},        {RespondTo::Anyone, &kOwner, kDm, true},
      {RespondTo::Anyone, &kStranger, kUnknown, false},   {RespondTo::Nobody, &kOwner, kStream, false},
      {RespondTo::Nobody, &kOwner, kDm, false},
  };
  const std::set<std::string> allowlist{kFriend.public_key().to_hex()};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << config::word(c.mode) << " " << c.author->public_key().to_hex().substr(0, 8)
                                      << " " << c.channel.to_string());
    // A new gate and a new owner cache for each case, so that no verdict learnt in one case
    // answers for another.
    auto gate = connect();
    OwnerCache owners(kOwnerHex);
    // Taken after connecting, so the difference belongs to the one authorisation that follows.
    const int channel_calls = relay.channel_calls;
    auto got = run(gate.authorize_listener_event(event(*c.author, c.channel), c.mode, allowlist, owners));
    EXPECT_EQ(got.has_value(), c.accepted);
    // These events carry no workflow tags, so the effective author is simply the signer.
    if (got) EXPECT_EQ(got->effective_author, c.author->public_key().to_hex());
    EXPECT_EQ(relay.channel_calls, channel_calls + 1) << "the channel is looked up in every mode";
  }
}

TEST_F(GateTest, WithoutOwnerOnlyTheAllowlistOpensAChannel) {
  auto gate = connect();
  OwnerCache owners(std::nullopt);
  const std::set<std::string> allowlist{kFriend.public_key().to_hex()};
  EXPECT_TRUE(run(gate.authorize_listener_event(event(kFriend, kStream), RespondTo::Allowlist, allowlist, owners)));
  // The profile does attest this sibling, but without a configured owner there is nobody to
  // compare it with, and the check ends before a query.
  EXPECT_FALSE(run(gate.authorize_listener_event(event(kSibling, kStream), RespondTo::Allowlist, allowlist, owners)));
  // The allowlisted friend costs no query either: both possible sibling answers admit it, so the
  // gate does not ask.
  EXPECT_EQ(relay.profile_calls, 0);
}

TEST_F(GateTest, UnresolvedChannelWarnsAndFailsClosed) {
  // The dropped event is logged at debug level, so the capture has to reach down to it.
  log::Capture cap(log::Level::debug);
  auto gate = connect();
  OwnerCache owners(kOwnerHex);
  // Anyone would admit a stranger in a stream. The refusal comes from the unknown channel being
  // held to the DM rule.
  EXPECT_FALSE(run(gate.authorize_listener_event(event(kStranger, kUnknown), RespondTo::Anyone, {}, owners)));
  const auto warned = cap.find("channel type unresolved — treating as DM for author gate (fail closed)");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("channel_id"), kUnknown.to_string());
  const auto dropped = cap.find("inbound author gate — dropping event");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].field("is_dm"), "true");
  EXPECT_EQ(dropped[0].field("mode"), "anyone");
}

TEST_F(GateTest, SiblingVerdictsAreCachedButFailedQueriesAreNot) {
  OwnerCache owners(kOwnerHex);
  const std::string sibling = kSibling.public_key().to_hex();
  const std::string stranger = kStranger.public_key().to_hex();

  // The owner needs no query and leaves no entry.
  EXPECT_TRUE(run(is_owner_or_sibling(kOwnerHex, owners, relay.reads().profiles)));
  EXPECT_EQ(relay.profile_calls, 0);
  EXPECT_EQ(owners.size(), 0u);

  // A relay that cannot answer is no verdict: asked again next time.
  relay.profiles_fail = true;
  EXPECT_FALSE(run(is_owner_or_sibling(sibling, owners, relay.reads().profiles)));
  EXPECT_FALSE(owners.is_known_sibling(sibling));
  relay.profiles_fail = false;
  EXPECT_TRUE(run(is_owner_or_sibling(sibling, owners, relay.reads().profiles)));
  // One query for the failed attempt and one for the repeat that succeeded.
  EXPECT_EQ(relay.profile_calls, 2);
  EXPECT_EQ(owners.is_known_sibling(sibling), true);

  // Answers, yes or no, are remembered.
  EXPECT_FALSE(run(is_owner_or_sibling(stranger, owners, relay.reads().profiles)));
  EXPECT_FALSE(run(is_owner_or_sibling(stranger, owners, relay.reads().profiles)));
  EXPECT_TRUE(run(is_owner_or_sibling(sibling, owners, relay.reads().profiles)));
  // Just one more than before: the stranger's first check asks, its second and the sibling's are
  // served from the cache.
  EXPECT_EQ(relay.profile_calls, 3);
  EXPECT_EQ(owners.is_known_sibling(stranger), false);

  // Without an owner nobody passes and nothing is asked.
  OwnerCache none(std::nullopt);
  EXPECT_FALSE(run(is_owner_or_sibling(sibling, none, relay.reads().profiles)));
  EXPECT_EQ(relay.profile_calls, 3);
}

TEST(OwnerCache, AFullTableIsEmptiedBeforeTheNextInsert) {
  OwnerCache cache(std::string(64, 'a'));
  // Fills the table exactly to its limit with distinct names, the state in which the next new name
  // matters.
  for (std::size_t i = 0; i < kSiblingCacheLimit; ++i) cache.cache_sibling("author-" + std::to_string(i), false);
  EXPECT_EQ(cache.size(), kSiblingCacheLimit);
  // The name is already present, so the full table stays as it is although the verdict changes.
  cache.cache_sibling("author-0", true);  // an overwrite is no insertion
  EXPECT_EQ(cache.size(), kSiblingCacheLimit);
  cache.cache_sibling("one-more", true);
  // The new name did not fit, so the old entries went first and it stands alone. Losing them costs
  // new queries, not wrong verdicts.
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.is_known_sibling("one-more"), true);
}

TEST(SiblingVerdict, ReadsTheProfileAttestation) {
  const std::string sibling = kSibling.public_key().to_hex();
  const Json good = attestation_tag(kOwner, kSibling, "");
  Json bad_sig = good;
  // Has the length of a real signature, so the tag keeps its shape and fails on verification.
  bad_sig[3] = std::string(128, '0');
  Json upper_owner = good;
  // Names the same key, yet must not count: the owner has to appear in lower-case hex.
  upper_owner[1] = platform::text::ascii::to_upper(kOwnerHex);
  Json extra = good;
  extra.push_back("x");
  struct Case {
    const char* name;
    Json answer;
    bool sibling;
  };
  // Conditions are judged against the profile event, not against the present time.
  // "kind=0&created_at<200" holds for a kind 0 profile made at 100, while "created_at<200" fails
  // for one made at 300.
  const Case cases[] = {
      {"valid", Json::array({profile(100, {good})}), true},
      {"bad then good", Json::array({profile(100, {bad_sig, good})}), true},
      {"bad signature", Json::array({profile(100, {bad_sig})}), false},
      {"other owner", Json::array({profile(100, {attestation_tag(kStranger, kSibling, "")})}), false},
      {"vouches for someone else", Json::array({profile(100, {attestation_tag(kOwner, kStranger, "")})}), false},
      {"owner named in upper case", Json::array({profile(100, {upper_owner})}), false},
      {"five elements", Json::array({profile(100, {extra})}), false},
      {"no profile", Json::array(), false},
      {"not an array", Json::object(), false},
      {"tags missing", Json::array({Json{{"kind", 0}, {"created_at", 100}}}), false},
      {"kind condition covers profiles",
       Json::array({profile(100, {attestation_tag(kOwner, kSibling, "kind=0&created_at<200")})}), true},
      {"kind condition excludes profiles", Json::array({profile(100, {attestation_tag(kOwner, kSibling, "kind=1")})}),
       false},
      {"attestation expired before the profile",
       Json::array({profile(300, {attestation_tag(kOwner, kSibling, "created_at<200")})}), false},
      {"attestation starts after the profile",
       Json::array({profile(100, {attestation_tag(kOwner, kSibling, "created_at>200")})}), false},
  };
  for (const auto& c : cases) {
    // The verdict is given the author and the owner separately, since a tag must both name this
    // owner and vouch for this author.
    EXPECT_EQ(sibling_verdict(c.answer, sibling, kOwnerHex), c.sibling) << c.name;
  }
}

TEST_F(GateTest, RelayKeyIsFetchedOncePerGeneration) {
  auto gate = connect();
  EXPECT_EQ(relay.self_calls, 1);
  // The fetch made while connecting counts as the one for generation 0, so the first pass below
  // adds none.
  EXPECT_EQ(gate.refreshed_generation(), 0u);
  OwnerCache owners(kOwnerHex);
  // The decision is ignored because just the fetches matter. The owner writes in a stream, so no
  // profile query gets in the way.
  auto pass = [&](std::uint64_t generation) {
    (void)run(gate.authorize_listener_event(event(kOwner, kStream, "hi", {}, 9, generation), RespondTo::OwnerOnly, {},
                                            owners));
  };
  pass(0);
  EXPECT_EQ(relay.self_calls, 1);
  pass(1);
  pass(1);
  // One fetch from connecting and one for the first event of generation 1. The second event of
  // that generation finds it on record.
  EXPECT_EQ(relay.self_calls, 2);
  EXPECT_EQ(gate.refreshed_generation(), 1u);

  // A failed fetch keeps the key and leaves the generation, so the next
  // event asks again.
  log::Capture cap;
  relay.self = std::unexpected(relay::RelayError::http("failed to fetch a usable NIP-11 document: x"));
  pass(2);
  pass(2);
  // Both events of generation 2 asked, 2 + 2 = 4, because neither fetch was answered.
  EXPECT_EQ(relay.self_calls, 4);
  EXPECT_EQ(gate.relay_self(), kRelay.public_key().to_hex());
  EXPECT_EQ(gate.refreshed_generation(), 1u);
  const auto failed = cap.find("failed to refresh relay NIP-11 identity");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].field("context"), "listener");
  EXPECT_EQ(failed[0].field("retaining_previous_identity"), "true");

  // A document without `self` is an answer: the key goes.
  relay.self = std::optional<std::string>();
  pass(3);
  EXPECT_FALSE(gate.relay_self());
  // Moves from 1 straight to 3: generation 2 was never answered, and an answer without a key still
  // counts as one.
  EXPECT_EQ(gate.refreshed_generation(), 3u);
  EXPECT_EQ(cap.find("relay NIP-11 document has no `self` key — workflow attribution remains fail-closed").size(), 1u);
}

TEST_F(GateTest, MembershipNotificationsCountOnlyFromTheRelay) {
  auto gate = connect();
  const auto from_relay = event(kRelay, kStream, "", {}, 44100);
  const auto forged = event(kStranger, kStream, "", {}, 44100);
  EXPECT_TRUE(gate.membership_signer_accepted(*from_relay.event));
  EXPECT_FALSE(gate.membership_signer_accepted(*forged.event));

  // Installed after the checks above, whose refused notification logs a warning that would spoil
  // the count below.
  log::Capture cap;
  relay.self = std::optional<std::string>();
  auto anonymous = connect();
  // The signer refused a moment ago is accepted here, since this gate has no relay key to compare
  // it with.
  EXPECT_TRUE(anonymous.membership_signer_accepted(*forged.event));
  EXPECT_TRUE(anonymous.membership_signer_accepted(*from_relay.event));
  EXPECT_EQ(cap.records().size(), 2u) << "one warning for the document, one for the notifications";
}

// Workflow messages: the relay signs for a human named in its tags.
TEST(EffectivePromptAuthor, AttributesOnlyWellFormedRelayWorkflowMessages) {
  const std::string relay_hex = kRelay.public_key().to_hex();
  const std::string human = kFriend.public_key().to_hex();
  const nostr::Tag wf{"vorn:workflow", "true"};
  const nostr::Tag owner{"vorn:workflow-owner", human};
  const nostr::Tag me{"vorn:workflow-mention", kAgentHex};
  const nostr::Tag other{"vorn:workflow-mention", kStranger.public_key().to_hex()};
  struct Case {
    const char* name;
    const nostr::SecretKey* signer;
    std::vector<nostr::Tag> tags;
    std::uint32_t kind;
    bool relay_known;
    bool attributed;
  };
  // The first row is the complete form, with a second mention beside the agent's to show that
  // others may be named too. Each later row departs from it in one point, so a failure tells which
  // condition was lost.
  const Case cases[] = {
      {"well formed", &kRelay, {wf, owner, me, other}, 9, true, true},
      {"relay key unknown", &kRelay, {wf, owner, me}, 9, false, false},
      {"not signed by the relay", &kStranger, {wf, owner, me}, 9, true, false},
      {"not kind 9", &kRelay, {wf, owner, me}, 40002, true, false},
      {"workflow flag false", &kRelay, {{"vorn:workflow", "false"}, owner, me}, 9, true, false},
      {"two workflow tags", &kRelay, {wf, wf, owner, me}, 9, true, false},
      {"two owners", &kRelay, {wf, owner, owner, me}, 9, true, false},
      {"owner in upper case",
       &kRelay,
       {wf, {"vorn:workflow-owner", platform::text::ascii::to_upper(human)}, me},
       9,
       true,
       false},
      {"owner tag with three elements", &kRelay, {wf, {"vorn:workflow-owner", human, "x"}, me}, 9, true, false},
      {"mention repeated", &kRelay, {wf, owner, me, me}, 9, true, false},
      {"agent not mentioned", &kRelay, {wf, owner, other}, 9, true, false},
  };
  for (const auto& c : cases) {
    auto e = event(*c.signer, kStream, "run", c.tags, c.kind);
    // The relay key is passed in as the gate would hold it; without it even a message the relay
    // did sign stays unattributed.
    const auto self = c.relay_known ? std::optional<std::string>(relay_hex) : std::nullopt;
    const std::string expected = c.attributed ? human : c.signer->public_key().to_hex();
    EXPECT_EQ(ingress::effective_prompt_author(*e.event, self, kAgentHex), expected) << c.name;
  }
  // A tampered event (content changed after signing) is not attributed.
  auto e = event(kRelay, kStream, "run", {wf, owner, me});
  // The copy keeps the id and signature of the original, so they no longer fit the new content.
  // The expected author is the relay key, the plain signer, and not the human in the tags.
  auto tampered = *e.event;
  tampered.content = "other";
  EXPECT_EQ(ingress::effective_prompt_author(tampered, relay_hex, kAgentHex), relay_hex);
}

TEST(OwnerControlCommand, NeedsExactTextAndAMention) {
  const nostr::Tag p{"p", kAgentHex};
  struct Case {
    std::string content;
    std::vector<nostr::Tag> tags;
    std::uint32_t kind;
    bool command;
  };
  // Blanks around the command are ignored, but extra words, other letter case or another kind make
  // it ordinary text. The mention must carry the agent's key in lower-case hex.
  const Case cases[] = {
      {"!shutdown", {p}, 9, true},      {"  !shutdown\n", {p}, 9, true},
      {"!shutdown now", {p}, 9, false}, {"!Shutdown", {p}, 9, false},
      {"!shutdown", {}, 9, false},      {"!shutdown", {{"p", platform::text::ascii::to_upper(kAgentHex)}}, 9, false},
      {"!shutdown", {p}, 40002, false},
  };
  for (const auto& c : cases) {
    auto e = event(kOwner, kStream, c.content, c.tags, c.kind);
    EXPECT_EQ(ingress::is_owner_control_command(*e.event, "!shutdown", kAgentHex), c.command) << c.content;
  }
}

TEST(ResolveAgentOwner, AVerifiedAttestationWinsOverTheConfiguredOwner) {
  const std::string configured = kFriend.public_key().to_hex();
  const std::string tag = json::dump(attestation_tag(kOwner, kAgent, ""));
  log::Capture cap;
  EXPECT_EQ(resolve_agent_owner(kAgent.public_key(), tag, configured), kOwnerHex);
  EXPECT_EQ(cap.find("owner resolved from VORN_AUTH_TAG: " + kOwnerHex).size(), 1u);
  // The configured owner must not show up in the log either, as it played no part in the result.
  EXPECT_EQ(cap.text().find(configured), std::string::npos);

  cap.clear();
  // A genuine attestation, but for another agent's key. It does not verify for kAgent, so the
  // configured owner is used and a warning is logged.
  const std::string foreign = json::dump(attestation_tag(kOwner, kStranger, ""));
  EXPECT_EQ(resolve_agent_owner(kAgent.public_key(), foreign, configured), configured);
  ASSERT_EQ(cap.records().size(), 1u);
  EXPECT_EQ(cap.records()[0].level, log::Level::warn);

  cap.clear();
  EXPECT_EQ(resolve_agent_owner(kAgent.public_key(), std::string(), configured), configured);
  EXPECT_EQ(resolve_agent_owner(kAgent.public_key(), std::nullopt, std::nullopt), std::nullopt);
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
}  // namespace vorn::acp::gate
