/*
 * Checks the helpers of the `users` group that need no client: owner verdicts, attestation
 * conditions, owner-scoped rows, lookup rows, the merged profile and presence. The attestation
 * helper signs tags for one agent with fixed keys, and the profile helper wraps them in an event
 * of that agent, so the verdict tests run against real signatures. Expectations are mostly tables
 * whose case name or input is printed when a case fails. The remaining tests feed hand-written
 * JSON, much of it ill-formed on purpose, to pin down what is skipped and what is defaulted.
 */
#include "vorn-cli/src/commands/users.hpp"

#include <gtest/gtest.h>

#include "platform/encoding/hex.hpp"
#include "platform/json/json.hpp"
#include "platform/nostr/crypto.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/schnorr.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::cli::commands::users {
namespace {

namespace nostr = platform::nostr;
using platform::json::dump;

// Dereferences the result unchecked, so it is only for literals known to be valid JSON.
Json parse(std::string_view text) { return *platform::json::parse(text); }

// Fixed keys keep the derived hex values the same on each run. This one signs nothing: its public
// key is what the attestations are made out to.
const nostr::SecretKey kAgent =
    *nostr::SecretKey::from_hex("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
const nostr::SecretKey kOwner =
    *nostr::SecretKey::from_hex("c159cd83b98bfc53e4459be2ee9407d3371f21212fa276052c2376b30b699466");
// A signer whose tags verify but who is not the claimed owner. That separates "owner_mismatch"
// from "invalid_auth".
const nostr::SecretKey kOther =
    *nostr::SecretKey::from_hex("0000000000000000000000000000000000000000000000000000000000000003");
// Derived from the keys above during start-up; within one file such constants are initialised from
// top to bottom, so these must stay below them.
const std::string kAgentHex = kAgent.public_key().to_hex();
const std::string kOwnerHex = kOwner.public_key().to_hex();

// ["label", owner, conditions, signature] as `owner` signs it for kAgent.
Json attestation(const nostr::SecretKey& owner, std::string conditions, std::string label = "auth") {
  // The signed message is built from the agent's key and the conditions. The label is not part of
  // it, which lets the same helper make "Auth" and "picker-owner" tags whose signatures still
  // hold.
  const auto digest = nostr::sha256(sdk::nip_oa::signed_message(kAgent.public_key(), conditions));
  const auto sig = *nostr::sign_digest(owner, digest);
  return Json::array({label, owner.public_key().to_hex(), conditions, platform::encoding::hex_encode(sig)});
}

// The default created_at of 99 satisfies the `created_at<100` that the usual tag carries. The
// event has no id or signature of its own, as the functions tested with it read neither.
Json profile(Json tags, Json extra = Json::object()) {
  Json p{{"pubkey", kAgentHex},
         {"kind", 0},
         {"created_at", 99},
         {"tags", std::move(tags)},
         {"content", R"({"name":"ada"})"}};
  // Applied after the defaults, so a case can replace a single member, such as created_at, and
  // leave the rest.
  for (auto& [k, v] : extra.items()) p[k] = v;
  return p;
}

// Each failing case passes the checks that come before its verdict. Two tags that are both signed
// by the owner still give "multiple_auth_tags", since the count is judged before the signatures.
// The two odd times carry empty conditions, so they show that an unreadable created_at fails even
// with no clause to compare. A claimed owner in capitals is a mismatch because the comparison is
// byte for byte.
TEST(OwnerVerificationTest, VerdictsInTheirOrder) {
  const Json good = attestation(kOwner, "kind=0&created_at<100");
  struct Case {
    const char* name;
    Json profile;
    std::string claimed;
    const char* verdict;
  };
  // Both variants start from a tag that verifies and spoil one thing each: a fifth element, or
  // conditions that are not a string.
  Json five = good;
  five.push_back("x");
  Json number = good;
  number[2] = 5;
  const Case cases[] = {
      {"verified", profile(Json::array({good})), kOwnerHex, "verified"},
      {"no pubkey", Json{{"tags", Json::array({good})}}, kOwnerHex, "invalid_agent_pubkey"},
      {"no tags", Json{{"pubkey", kAgentHex}}, kOwnerHex, "missing_auth"},
      {"tags an object", Json{{"pubkey", kAgentHex}, {"tags", Json::object()}}, kOwnerHex, "missing_auth"},
      {"Auth is not auth", profile(Json::array({attestation(kOwner, "", "Auth")})), kOwnerHex, "missing_auth"},
      {"two tags by the owner", profile(Json::array({good, attestation(kOwner, "")})), kOwnerHex, "multiple_auth_tags"},
      {"five elements", profile(Json::array({five})), kOwnerHex, "invalid_auth"},
      {"a number as conditions", profile(Json::array({number})), kOwnerHex, "invalid_auth"},
      {"a single &", profile(Json::array({attestation(kOwner, "&")})), kOwnerHex, "invalid_auth"},
      {"another owner", profile(Json::array({attestation(kOther, "")})), kOwnerHex, "owner_mismatch"},
      {"claimed in capitals", profile(Json::array({good})), platform::text::ascii::to_upper(kOwnerHex),
       "owner_mismatch"},
      {"created at 100", profile(Json::array({good}), Json{{"created_at", 100}}), kOwnerHex, "condition_mismatch"},
      {"negative time", profile(Json::array({attestation(kOwner, "")}), Json{{"created_at", -1}}), kOwnerHex,
       "condition_mismatch"},
      {"fractional time", profile(Json::array({attestation(kOwner, "")}), Json{{"created_at", 1.5}}), kOwnerHex,
       "condition_mismatch"},
  };
  for (const Case& c : cases) EXPECT_EQ(owner_verification(c.profile, c.claimed), c.verdict) << c.name;
}

// With created_at 99 both bounds prove strict: `<99` and `>99` fail while `>98` holds.
// 18446744073709551616 is 2^64, one more than fits, and `-0` fails because "-" is no digit. A lone
// "&" holds here although the verdict test above gets "invalid_auth" for it, as there the
// signature check refuses it first.
TEST(OwnerVerificationTest, ConditionsReadLeniently) {
  const Json kind0 = Json{{"kind", 0}, {"created_at", 99}};
  struct Case {
    const char* conditions;
    bool holds;
  };
  const Case cases[] = {
      {"", true},
      {"&", true},
      {"kind=0&&created_at<100&", true},
      {"created_at<+100", true},
      {"created_at>98", true},
      {"created_at<99", false},
      {"Kind=0", false},
      {"kind=0 ", false},
      {"kind=-0", false},
      {"kind=", false},
      {"kind=18446744073709551616", false},
      {"kind=0&created_at>99", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(auth_conditions_apply(Json::array({"auth", "o", c.conditions, "s"}), kind0), c.holds) << c.conditions;
  }
  // A tag too short to have conditions fails, and so does a profile without created_at, even when
  // the conditions are empty.
  EXPECT_FALSE(auth_conditions_apply(Json::array({"auth", "o"}), kind0));
  EXPECT_FALSE(auth_conditions_apply(Json::array({"auth", "o", ""}), Json{{"kind", 0}}));
}

TEST(OwnerScopedTest, RecordsNamesAndRows) {
  const auto rec = [](std::string d, std::string content) {
    return Json{{"tags", Json::array({Json::array({"d", d})})}, {"content", content}};
  };
  // "k2" matches twice and stands before "k1", so the expected list shows both the sorting and the
  // removal of duplicates. The others drop out for a trailing space, a letter outside ASCII, an
  // empty "d", content that is not JSON and a name that is not a string.
  const std::vector<Json> records = {
      rec("k2", R"({"name":"ADA"})"),  rec("k1", R"({"name":"ada"})"),      rec("k2", R"({"name":"ada"})"),
      rec("k3", R"({"name":"ada "})"), rec("k4", R"({"name":"\u00c0da"})"), rec("", R"({"name":"ada"})"),
      rec("k5", "not json"),           rec("k6", R"({"name":5})"),
  };
  EXPECT_EQ(owned_agent_pubkeys_from_events(records, "ada"), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(owned_agent_pubkeys_from_events({rec("k", R"({"name":"\u00e0da"})")}, "\u00c0da"),
            std::vector<std::string>{});

  const Json verified = profile(Json::array({attestation(kOwner, "")}));
  const Json picker_only = profile(Json::array({attestation(kOther, "", "picker-owner")}));
  const std::string missing = kOwnerHex;  // a key with no profile
  auto rows = owner_scoped_profiles({verified}, {kAgentHex, "not-a-key", missing}, kOwnerHex, kOwnerHex);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(dump(rows[0]), R"({"name":"ada","owned_by_me":true,"owner_pubkey":")" + kOwnerHex + R"(","pubkey":")" +
                               kAgentHex + R"(","verification":"verified"})");
  // This key has no profile either; the verdict shows that the key's form is judged before the
  // profile is looked for.
  EXPECT_EQ(dump(rows[1]), R"({"owned_by_me":false,"pubkey":"not-a-key","verification":"invalid_agent_pubkey"})");
  EXPECT_EQ(rows[2]["verification"], "missing_profile");

  // Verified, but for another caller; and a picker-owner without "auth".
  auto theirs = owner_scoped_profiles({verified}, {kAgentHex}, kOwnerHex, kAgentHex);
  EXPECT_EQ(theirs[0]["owned_by_me"], false);
  EXPECT_EQ(theirs[0]["owner_pubkey"], kOwnerHex);
  auto picked = owner_scoped_profiles({picker_only}, {kAgentHex}, kOwnerHex, kOwnerHex);
  EXPECT_EQ(picked[0]["verification"], "missing_auth");
  // The picker owner is reported beside a failed verdict, whereas "owner_pubkey" appears only on a
  // verified row.
  EXPECT_EQ(picked[0]["picker_owner_pubkey"], kOther.public_key().to_hex());
  EXPECT_FALSE(picked[0].contains("owner_pubkey"));
  EXPECT_EQ(compact_row(picked[0], true), parse(R"({"display_name":"ada","owned_by_me":false,"pubkey":")" + kAgentHex +
                                                R"(","verification":"missing_auth"})"));
}

TEST(LookupRowsTest, KeyAndNameRows) {
  const std::vector<Json> events = {
      parse(R"({"pubkey":"p1","content":"{\"display_name\":\"Release Planner\"}"})"),
      parse(R"({"pubkey":"p2","content":"{\"display_name\":\"Assistant\",\"name\":\"PLANNER\"}"})"),
      parse(R"({"pubkey":"p3","content":"[\"plan\"]"})"),
      parse(R"({"pubkey":"p4","content":"\"a string\""})"),
      parse(R"({"content":"{}"})"),
      parse(R"({"pubkey":"p5","content":5})"),
  };
  // "p2" is found through its name although it has a display_name that does not match, so a
  // non-matching display_name does not end the search.
  const auto found = name_search_profiles(events, "plan");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0]["pubkey"], "p1");
  EXPECT_EQ(found[1]["pubkey"], "p2");

  const auto rows = key_lookup_rows(events);
  // Six events give five rows: the numeric content of "p5" yields none, while the array and the
  // string pass through without a "pubkey".
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[2], parse(R"(["plan"])"));
  EXPECT_EQ(rows[3], "a string");
  EXPECT_EQ(rows[4], parse(R"({"pubkey":""})"));
  EXPECT_EQ(compact_row(rows[3], false), parse(R"({"display_name":null,"pubkey":null})"));
  // A display_name that is present but null stays null; the name steps in only when the member is
  // absent, as in the next check.
  EXPECT_EQ(compact_row(parse(R"({"display_name":null,"name":"n","pubkey":"p"})"), false),
            parse(R"({"display_name":null,"pubkey":"p"})"));
  EXPECT_EQ(compact_row(parse(R"({"name":"n","pubkey":"p","verification":"x"})"), false),
            parse(R"({"display_name":"n","pubkey":"p"})"));
}

TEST(SetProfileTest, TheCurrentProfileWithTheGivenFieldsReplaced) {
  // Of the four current tags two survive: "auth" is dropped, and so is `[5]`, whose element is not
  // a string.
  const Json current = parse(
      R"x({"pubkey":"me","content":"{\"name\":\"ada\",\"banner\":\"b.png\",\"website\":\"w\",\"about\":\"old\",\"nip05\":7}",)x"
      R"x("tags":[["bot"],["auth","o","","s"],["i","github:ada","proof"],[5]]})x");
  struct Case {
    const char* name;
    std::optional<Json> current;
    SetProfile fields;
    const char* content;
    std::size_t tags;
  };
  // The name option is written as display_name, so the old "name" stays beside it. An empty string
  // counts as given and replaces "old", and the numeric nip05 survives until a new one is given.
  // Content that does not parse counts as an empty profile.
  const Case cases[] = {
      {"only about",
       current,
       {std::nullopt, std::nullopt, "new", std::nullopt},
       R"({"about":"new","banner":"b.png","name":"ada","nip05":7,"website":"w"})",
       2},
      {"empty about replaces",
       current,
       {std::nullopt, std::nullopt, "", std::nullopt},
       R"({"about":"","banner":"b.png","name":"ada","nip05":7,"website":"w"})",
       2},
      {"all four",
       current,
       {"Ada", "a.png", "hi", "ada@x"},
       R"({"about":"hi","banner":"b.png","display_name":"Ada","name":"ada","nip05":"ada@x","picture":"a.png","website":"w"})",
       2},
      {"no profile", std::nullopt, {"Ada", std::nullopt, std::nullopt, std::nullopt}, R"({"display_name":"Ada"})", 0},
      {"content not JSON",
       parse(R"({"content":"nope","tags":[]})"),
       {std::nullopt, "p", std::nullopt, std::nullopt},
       R"({"picture":"p"})",
       0},
  };
  for (const Case& c : cases) {
    const ProfileWrite w = merged_profile(c.current, c.fields);
    EXPECT_EQ(w.content, c.content) << c.name;
    EXPECT_EQ(w.tags.size(), c.tags) << c.name;
  }
  EXPECT_EQ(merged_profile(current, {}).tags,
            (std::vector<std::vector<std::string>>{{"bot"}, {"i", "github:ada", "proof"}}));
}

TEST(PresenceTest, KeysAndRows) {
  EXPECT_EQ(presence_keys(" a , b,, "), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(presence_keys(" , ,").empty());
  // The first "p" tag with a string value names the subject, so `["p",5]` is passed over. Without
  // such a tag the author is the subject, as the next check shows.
  EXPECT_EQ(presence_row(parse(
                R"({"pubkey":"author","tags":[["x"],["p",5],["p","subject"]],"content":"online","created_at":5})")),
            parse(R"({"pubkey":"subject","status":"online","updated_at":5})"));
  EXPECT_EQ(presence_row(parse(R"({"pubkey":"author","content":7})")),
            parse(R"({"pubkey":"author","status":"","updated_at":0})"));
}

}  // namespace
}  // namespace vorn::cli::commands::users
