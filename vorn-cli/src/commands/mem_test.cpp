/*
 * Checks the helpers behind reading agent memory and applying patches to it: choosing the owner
 * and agent, building the queries, decoding an answer, filtering and reducing versions to a
 * listing, and checking hunks against a value. Events are built in memory with three fixed keys,
 * then passed through the same functions in the order a read would use them: parse, accept, list.
 * Many expectations compare whole messages or JSON texts, so rewording an error or reordering a
 * query key fails a test here.
 */
#include "vorn-cli/src/commands/mem.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/text/ascii.hpp"
#include "vorn-cli/src/client/client.hpp"
#include "vorn-sdk/nip_oa.hpp"

namespace vorn::cli::commands::mem {
namespace {

namespace nostr = platform::nostr;
namespace riviru = core::riviru;
using platform::json::Json;

// Unwraps the parse result without a check, so the text must be a valid secret key in hex.
nostr::SecretKey key(const char* hex) { return *nostr::SecretKey::from_hex(hex); }
const nostr::SecretKey kAgent = key("7f7214f54b9d3cf6fc3f0d55392826736fa01f5109ea820a83ec9812bfbac0a9");
const nostr::SecretKey kOwner = key("c159cd83b98bfc53e4459be2ee9407d3371f21212fa276052c2376b30b699466");
// A third identity, neither agent nor owner. It stands in as an explicit --owner value, as a
// foreign author and as a wrong recipient.
const nostr::SecretKey kStranger = key("0000000000000000000000000000000000000000000000000000000000000003");

// Without `owner_in_tag` the client carries no attestation, which is what the "owner pubkey
// required" case needs. A tag text that fails to parse also gives a plain client instead of
// stopping here, and the mistake then shows up in the owner expectations.
client::VornClient make_client(const nostr::SecretKey& keys, std::optional<std::string> owner_in_tag = std::nullopt) {
  std::optional<sdk::nip_oa::ParsedAuthTag> tag;
  if (owner_in_tag) {
    // The last element is 128 repeated hex digits rather than anything signed with kOwner; the
    // tests only need the owner's hex to come through.
    const std::string text = "[\"auth\",\"" + *owner_in_tag + "\",\"\",\"" + std::string(128, 'a') + "\"]";
    auto parsed = sdk::nip_oa::parse_auth_tag(text);
    if (parsed) tag = *parsed;
  }
  // The tag and its text go in together or not at all, hence the second test on `tag`.
  auto made =
      client::VornClient::create("http://127.0.0.1:9", keys, tag, tag ? std::optional<std::string>("x") : std::nullopt);
  return std::move(*made);
}

// By default a version written by the agent for the owner. The time is always passed in, because
// the tests decide by it which version is newer.
nostr::Event record(const riviru::Body& body, std::uint64_t created_at, const nostr::SecretKey& author = kAgent,
                    const nostr::SecretKey& owner = kOwner) {
  return *riviru::build_event(author, owner.public_key(), body, created_at);
}

// The counterpart is whichever of the two keys is not the CLI identity: the owner when the agent
// reads, the agent when the owner reads.
TEST(MemReaderTest, OwnerAndAgentResolution) {
  const std::string agent_hex = kAgent.public_key().to_hex();
  const std::string owner_hex = kOwner.public_key().to_hex();
  auto plain = make_client(kAgent);
  auto attested = make_client(kAgent, owner_hex);

  // Agent-side: --owner (either case) wins over the attestation.
  auto upper = resolve_reader(attested, platform::text::ascii::to_upper(kStranger.public_key().to_hex()), std::nullopt);
  ASSERT_TRUE(upper) << upper.error().message();
  // The attestation names kOwner, so getting kStranger from upper-case hex shows both that the
  // flag wins and that case does not matter.
  EXPECT_EQ(upper->owner, kStranger.public_key());
  EXPECT_EQ(upper->agent, kAgent.public_key());
  EXPECT_EQ(upper->counterpart, kStranger.public_key());
  auto from_tag = resolve_reader(attested, std::nullopt, std::nullopt);
  ASSERT_TRUE(from_tag);
  EXPECT_EQ(from_tag->owner, kOwner.public_key());

  // Owner-side: the CLI identity is the owner, the agent the counterpart.
  auto owner_side = resolve_reader(make_client(kOwner), std::nullopt, agent_hex);
  ASSERT_TRUE(owner_side);
  EXPECT_EQ(owner_side->agent, kAgent.public_key());
  EXPECT_EQ(owner_side->owner, kOwner.public_key());
  EXPECT_EQ(owner_side->counterpart, kAgent.public_key());

  struct Case {
    const client::VornClient* client;
    std::optional<std::string> owner;
    std::optional<std::string> agent;
    CliError::Category category;
    std::string prefix;
  };
  // Every case uses the client without an attestation, whose identity is kAgent. The last one
  // passes that same key in upper case, so it is caught only if the keys are compared after
  // parsing and not as text.
  const Case cases[] = {
      {&plain, std::nullopt, std::nullopt, CliError::Category::User,
       "owner pubkey required (set VORN_AUTH_TAG with a NIP-OA attestation or pass --owner)"},
      {&plain, "xyz", std::nullopt, CliError::Category::User, "--owner must be a 64-hex pubkey: "},
      {&plain, owner_hex, agent_hex, CliError::Category::User,
       "--owner and --agent are mutually exclusive for read commands"},
      {&plain, std::nullopt, "nope", CliError::Category::User, "--agent must be a 64-hex pubkey: "},
      {&plain, std::nullopt, platform::text::ascii::to_upper(agent_hex), CliError::Category::User,
       "--agent must differ from the CLI identity; omit --agent for agent-side reads"},
  };
  for (const Case& c : cases) {
    auto result = resolve_reader(*c.client, c.owner, c.agent);
    ASSERT_FALSE(result) << c.prefix;
    EXPECT_EQ(result.error().category(), c.category);
    // Only the start is compared, since the hex cases end in ": " and are followed by the parser's
    // own message.
    EXPECT_TRUE(result.error().message().starts_with(c.prefix)) << result.error().message();
  }
}

TEST(MemRecordsTest, QueriesHaveTheirKeysInByteOrder) {
  // '#' sorts before the letters, so the tag filters come first. The listing query below drops
  // "#d" and raises the limit from 16 to 5000.
  EXPECT_EQ(platform::json::dump(head_query("dd", kOwner.public_key(), kAgent.public_key())),
            R"({"#d":["dd"],"#p":[")" + kOwner.public_key().to_hex() + R"("],"authors":[")" +
                kAgent.public_key().to_hex() + R"("],"kinds":[30174],"limit":16})");
  EXPECT_EQ(platform::json::dump(list_query(kOwner.public_key(), kAgent.public_key())),
            R"({"#p":[")" + kOwner.public_key().to_hex() + R"("],"authors":[")" + kAgent.public_key().to_hex() +
                R"("],"kinds":[30174],"limit":5000})");
}

TEST(MemRecordsTest, EventsOfAnAnswer) {
  const nostr::Event one = record(riviru::Body::memory("mem/a", "x"), 10);
  // Elements that are no event (a number, an object with only an id, null) are skipped without
  // failing the whole answer. Only text that is not JSON, or JSON that is not an array, gives an
  // error.
  auto events = parse_events("[1,{\"id\":\"x\"}," + nostr::to_json(one) + ",null]");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].id, one.id);
  EXPECT_TRUE(parse_events("[]").value().empty());
  EXPECT_TRUE(parse_events("{").error().message().starts_with("relay returned invalid JSON: "));
  EXPECT_EQ(parse_events("{}").error().message(), "relay response is not an array");
}

TEST(MemRecordsTest, OnlyVersionsThatVerifyAndOpenCount) {
  nostr::Event tampered = record(riviru::Body::memory("mem/a", "x"), 10);
  // Picks a character that surely differs from the present one; writing a fixed 'A' could leave
  // the content unchanged.
  tampered.content[10] = tampered.content[10] == 'A' ? 'B' : 'A';
  nostr::Event bad_sig = record(riviru::Body::memory("mem/a", "x"), 10);
  // Content and id stay intact here, so only the signature check can reject this event.
  bad_sig.sig[0] = bad_sig.sig[0] == '0' ? '1' : '0';
  const std::vector<nostr::Event> events = {
      record(riviru::Body::memory("mem/a", "kept"), 10),
      tampered,
      bad_sig,
      record(riviru::Body::memory("mem/a", "foreign"), 11, kStranger),              // another author
      record(riviru::Body::memory("mem/a", "other owner"), 12, kAgent, kStranger),  // wrong "p"
  };
  // Either party's secret key must open the same single version.
  for (const auto* reader : {&kAgent, &kOwner}) {
    const auto kept = accepted_versions(events, *reader, kAgent.public_key(), kOwner.public_key());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].body, riviru::Body::memory("mem/a", "kept"));
  }
}

TEST(MemRecordsTest, ListingsAreHeadsWithoutCoreAndTombstones) {
  const nostr::Event b_old = record(riviru::Body::memory("mem/b", "old"), 10);
  const nostr::Event b_new = record(riviru::Body::memory("mem/b", "new"), 20);
  // Two versions with one time: the smaller id is the head.
  const nostr::Event t1 = record(riviru::Body::memory("mem/tie", "1"), 30);
  const nostr::Event t2 = record(riviru::Body::memory("mem/tie", "2"), 30);
  // The ids are known only once the events are built, so the expected head is worked out here.
  const nostr::Event& tie_head = t1.id < t2.id ? t1 : t2;
  // A later version that does not verify leaves the head as it was.
  nostr::Event b_forged = record(riviru::Body::memory("mem/b", "forged"), 25);
  b_forged.sig[0] = b_forged.sig[0] == '0' ? '1' : '0';
  // Not in time order: mem/b arrives as 10, 20, 25 (forged) and 5, and its head must still be the
  // one at 20. The version of mem/gone at 11 has no value and hides the one at 10.
  const std::vector<nostr::Event> events = {
      b_old,
      record(riviru::Body::memory("mem/gone", "was"), 10),
      record(riviru::Body::memory("mem/gone", std::nullopt), 11),
      record(riviru::Body::core("profile"), 12),
      b_new,
      b_forged,
      t2,
      t1,
      record(riviru::Body::memory("mem/b", "older, read last"), 5),
      record(riviru::Body::memory("mem/a/b", "z"), 5),
      record(riviru::Body::memory("mem/a", "y"), 6),
      record(riviru::Body::memory("mem/stranger", "s"), 7, kStranger),
  };
  // The third key is the other party, so it changes with the reader while agent and owner stay
  // put.
  const ReadTarget agent_side{kAgent.public_key(), kOwner.public_key(), kOwner.public_key()};
  const ReadTarget owner_side{kAgent.public_key(), kOwner.public_key(), kAgent.public_key()};
  for (const auto& [reader, target] : {std::pair{&kAgent, agent_side}, std::pair{&kOwner, owner_side}}) {
    const auto listings = live_listings(events, *reader, target);
    std::vector<std::string> slugs;
    for (const auto& l : listings) slugs.push_back(l.slug);
    // Sorted by slug whatever the input order: mem/a/b is read before mem/a but listed after it.
    EXPECT_EQ(slugs, (std::vector<std::string>{"mem/a", "mem/a/b", "mem/b", "mem/tie"}));
    ASSERT_EQ(listings.size(), 4u);
    EXPECT_EQ(listings[2], (riviru::Listing{"mem/b", b_new.id, 20}));
    EXPECT_EQ(listings[3].event_id, tie_head.id);
  }
}

TEST(MemPatchTest, HeaderCount) {
  EXPECT_EQ(count_patch_headers(""), 0u);
  EXPECT_EQ(count_patch_headers("@@ -1 +1 @@\n-a\n+b\n"), 0u);
  EXPECT_EQ(count_patch_headers("--- a\n+++ b\n@@ -1 +1 @@\n-a\n+b\n"), 1u);
  // Deleting a line that starts "-- " writes a line that starts "--- ".
  EXPECT_EQ(count_patch_headers("--- a\n+++ b\n@@ -1 +1 @@\n--- x\n+b\n"), 2u);
  // A header needs the space after the dashes: the first and third lines count, the bare "---"
  // does not, and a carriage return changes nothing.
  EXPECT_EQ(count_patch_headers("--- a\r\n---\n--- \r\n"), 2u);
}

TEST(MemPatchTest, HunksMustStandAtTheirDeclaredLines) {
  struct Case {
    const char* name;
    const char* value;
    const char* patch;
    const char* failure;  // nullptr: passes
  };
  const Case cases[] = {
      {"matches", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n", nullptr},
      {"insertion into an empty value", "", "@@ -0,0 +1 @@\n+x\n", nullptr},
      {"one line lower", "x\na\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n",
       "hunk #1 preimage mismatch at line 1: patch expects \"a\\n\" but value has \"x\\n\""},
      {"last line without line feed", "a\nb", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n",
       "hunk #1 preimage mismatch at line 2: patch expects \"b\\n\" but value has \"b\""},
      {"escapes", "a\t\"\x01\\\n", "@@ -1 +1 @@\n-a\n+b\n",
       "hunk #1 preimage mismatch at line 1: patch expects \"a\\n\" but value has \"a\\t\\\"\\u{1}\\\\\\n\""},
      {"line 0", "a\n", "@@ -0,1 +0,1 @@\n-a\n+b\n", "hunk #1 has invalid line number 0"},
      {"past the end", "a\n", "@@ -1,2 +1,2 @@\n a\n-b\n+c\n",
       "hunk #1 expects 2 preimage line(s) starting at line 1, but the value only has 1 line(s)"},
      {"overflow", "a\n", "@@ -18446744073709551615,2 +1,2 @@\n a\n-b\n+c\n", "hunk #1 line range overflows"},
      {"bare insertion into a non-empty value", "a\n", "@@ -1,0 +2 @@\n+x\n",
       "hunk #1 has empty preimage at line 1; pure no-context insertions into non-empty values are not supported "
       "(regenerate the patch with `diff -u` to include surrounding context)"},
      {"second hunk", "a\nb\nc\nd\ne\n", "@@ -1 +1 @@\n-a\n+A\n@@ -5 +5 @@\n-x\n+E\n",
       "hunk #2 preimage mismatch at line 5: patch expects \"x\\n\" but value has \"e\\n\""},
  };
  for (const Case& c : cases) {
    auto patch = platform::diff::parse_patch(c.patch);
    // Each patch must parse, so the failures below come from the position check and not from the
    // parser.
    ASSERT_TRUE(patch) << c.name << ": " << patch.error().message();
    auto verdict = verify_hunks_at_declared_position(c.value, *patch);
    if (c.failure == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not read on
      // a passing verdict.
      EXPECT_TRUE(verdict) << c.name << ": " << verdict.error();
    } else {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error(), c.failure) << c.name;
    }
  }
}

}  // namespace
}  // namespace vorn::cli::commands::mem
