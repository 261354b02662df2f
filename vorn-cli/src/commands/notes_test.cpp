/*
 * Checks the note commands' helpers on events built in memory, with no relay involved. The model
 * tests use unsigned events, because the model reads fields and does not look at signatures. The
 * lookup tests sign with fixed secret keys, since author_from_profiles and signed_notes are
 * expected to discard events whose signature does not hold. Error texts are mostly compared in
 * full, so a change of wording in the commands has to be matched here.
 */
#include "vorn-cli/src/commands/notes.hpp"

#include <gtest/gtest.h>

#include "platform/json/json.hpp"
#include "platform/log/log.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"

namespace vorn::cli::commands::notes {
namespace {

namespace nostr = platform::nostr;

// Has the length of a hex public key but belongs to no key used here, so it serves where nothing
// is verified.
const std::string kAuthor(64, 'a');

// Makes a note with a filler id and no signature, so it would not pass signed_notes. The default
// time of 10 comes back as updated_at in RecordsAndOrder.
nostr::Event note(std::vector<nostr::Tag> tags, std::int64_t created_at = 10, std::string id = std::string(64, '1')) {
  nostr::Event e;
  e.id = std::move(id);
  e.pubkey = kAuthor;
  e.kind = kNoteKind;
  e.created_at = created_at;
  e.tags = std::move(tags);
  e.content = "# body";
  return e;
}

// Covers both sides of the length limit, 80 bytes accepted and 81 refused, and the way the
// offending character is printed.
TEST(NoteModelTest, Slugs) {
  struct Case {
    std::string text;
    const char* failure;  // nullptr: accepted
  };
  // The last case holds 41 letters, 20 zero bytes and 7 euro signs of 3 bytes each: 41 + 20 + 21 =
  // 82 bytes in 68 characters. It shows that bytes are counted, and that the length is judged
  // before the invalid characters are.
  const Case cases[] = {
      {std::string(80, 'a'), nullptr},
      {"a.b_c-9", nullptr},
      {"", "slug cannot be empty"},
      {std::string(81, 'a'), "slug too long (81 > 80 chars)"},
      {"Hello", "slug contains invalid character 'H'; allowed: a-z 0-9 - _ ."},
      {"caf\xC3\xA9", "slug contains invalid character '\xC3\xA9'; allowed: a-z 0-9 - _ ."},
      {"a\tb", "slug contains invalid character '\\t'; allowed: a-z 0-9 - _ ."},
      {"it's", "slug contains invalid character '\\''; allowed: a-z 0-9 - _ ."},
      {std::string(41, 'x') + std::string(20, '\0') +
           "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC",
       "slug too long (82 > 80 chars)"},
  };
  for (const Case& c : cases) {
    auto slug = parse_slug(c.text);
    if (c.failure == nullptr) {
      ASSERT_TRUE(slug) << c.text << ": " << slug.error().message();
      EXPECT_EQ(*slug, c.text);
    } else {
      ASSERT_FALSE(slug) << c.text;
      // A bad slug is the caller's mistake, so the category is checked along with the text.
      EXPECT_EQ(slug.error().category(), CliError::Category::User);
      EXPECT_EQ(slug.error().message(), c.failure) << c.text;
    }
  }
}

TEST(NoteModelTest, Addresses) {
  // The address goes in with a relay hint, and the result is compared below with a coordinate that
  // has no relays.
  auto naddr = platform::encoding::encode_naddr({"hello", kAuthor, kNoteKind, {"wss://r.example"}});
  auto from_naddr = parse_naddr(*naddr);
  ASSERT_TRUE(from_naddr);
  EXPECT_EQ(*from_naddr, coord_for(kAuthor, "hello"));
  EXPECT_EQ(coordinate_text(*from_naddr), "30023:" + kAuthor + ":hello");
  // The text ends right after the second colon, so it parses but leaves the identifier empty.
  EXPECT_EQ(parse_naddr("30023:" + kAuthor + ":").error().message(), "kind:30023 coordinate is missing its d-tag/slug");
  EXPECT_EQ(parse_naddr("1:" + kAuthor + ":x").error().message(), "coordinate kind is 1, expected 30023");
  EXPECT_TRUE(parse_naddr("nope").error().message().starts_with("invalid naddr/coordinate: "));
  // The identifier is not held to the slug rule.
  EXPECT_EQ(parse_naddr("30023:" + kAuthor + ":Not A Slug")->identifier, "Not A Slug");
}

// One event gathers the odd tags: a repeated d, a title without a value, an empty and a repeated
// t, a published_at that turns unreadable, and a tag with no elements at all. The empty tag must
// be skipped before its name is read.
TEST(NoteModelTest, SnapshotsFromEvents) {
  auto s = NoteSnapshot::from_event(note({{"d", "one"},
                                          {"d", "two"},
                                          {"title"},
                                          {"t", ""},
                                          {"t", "x"},
                                          {"t", "x"},
                                          {"published_at", "5"},
                                          {"published_at", "abc"},
                                          {},
                                          {"summary", "s"}}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slug, "two");
  EXPECT_EQ(s->title, "");
  EXPECT_EQ(s->summary, "s");
  EXPECT_EQ(s->tags, (std::vector<std::string>{"x", "x"}));
  // The 5 read first does not survive the "abc" after it.
  EXPECT_EQ(s->published_at, std::nullopt);
  EXPECT_EQ(NoteSnapshot::from_event(note({{"d", "a"}, {"published_at", "+5"}}))->published_at, 5u);
  // This number is 2 to the power of 64, one more than the field can hold, and it must read as
  // absent instead of wrapping to 0.
  EXPECT_EQ(NoteSnapshot::from_event(note({{"d", "a"}, {"published_at", "18446744073709551616"}}))->published_at,
            std::nullopt);
  // A d tag without a value counts as present, with an empty slug; the next check has no d tag at
  // all and fails.
  EXPECT_EQ(NoteSnapshot::from_event(note({{"d"}}))->slug, "");
  EXPECT_EQ(NoteSnapshot::from_event(note({{"title", "t"}})).error().message(),
            "kind:30023 event is missing the required `d` tag");
  nostr::Event other = note({{"d", "a"}});
  other.kind = 1;
  EXPECT_EQ(NoteSnapshot::from_event(other).error().message(), "expected kind:30023, got 1");

  // A listing skips what is no note instead of failing as a whole.
  const auto list =
      snapshots_from_events({note({{"d", "a"}}, 1), note({{"title", "no d"}}, 2), other, note({{"d", "b"}}, 3)});
  // Of the four events, the second lacks a d tag and the third has kind 1. The two that remain
  // keep their order, so "b" stands at index 1.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].slug, "b");
}

TEST(NoteModelTest, RecordsAndOrder) {
  auto s = NoteSnapshot::from_event(note({{"d", "hello"}, {"title", "Hi"}}));
  ASSERT_TRUE(s);
  auto text = snapshot_json(*s);
  ASSERT_TRUE(text);
  const std::string naddr = *platform::encoding::encode_naddr(coord_for(kAuthor, "hello"));
  // Compares the entire text, which pins the key order, the two-space indent, the nulls for absent
  // fields and the final newline.
  EXPECT_EQ(*text,
            "{\n  \"id\": \"" + std::string(64, '1') + "\",\n  \"pubkey\": \"" + kAuthor + "\",\n  \"naddr\": \"" +
                naddr + "\",\n  \"coordinate\": \"30023:" + kAuthor +
                ":hello\",\n  \"slug\": \"hello\",\n  \"title\": \"Hi\",\n  \"summary\": null,\n  \"tags\": [],\n"
                "  \"published_at\": null,\n  \"updated_at\": 10,\n  \"content\": \"# body\"\n}\n");
  EXPECT_EQ(snapshot_list_json({}).value(), "[]\n");

  std::vector<NoteSnapshot> list;
  // Builds notes with the times 5, 9, 5 and the ids 1, 2, 3; the one from time 9 gets an empty
  // title.
  for (auto [t, id] : {std::pair{5, '1'}, std::pair{9, '2'}, std::pair{5, '3'}})
    list.push_back(*NoteSnapshot::from_event(note({{"d", "a"}, {"title", t == 9 ? "" : "T"}}, t, std::string(64, id))));
  // The line for time 9 is expected first although the list holds it second, so the formatter does
  // not depend on the caller having sorted. An empty title is shown as (untitled).
  EXPECT_EQ(format_note_candidates(list),
            "  " + kAuthor + " 9 (untitled)\n  " + kAuthor + " 5 T\n  " + kAuthor + " 5 T\n");
  sort_snapshots_newest_first(list);
  // The two notes from time 5 differ in nothing but their id, so the ids are what shows that ties
  // keep their incoming order.
  EXPECT_EQ(list[0].id[0], '2');
  EXPECT_EQ(list[1].id[0], '1');
  EXPECT_EQ(list[2].id[0], '3');
}

TEST(NoteModelTest, NextVersionCarriesWhatIsNotGiven) {
  const NoteSnapshot previous = *NoteSnapshot::from_event(
      note({{"d", "a"}, {"title", "Old"}, {"summary", "sum"}, {"t", "x"}, {"published_at", "7"}}));
  const auto tags = [](const Result<nostr::UnsignedEvent>& e) { return e.value().tags; };
  using Tags = std::vector<nostr::Tag>;
  // Nothing is given, so all is carried over, and published_at stays 7 although the new event is
  // made at 100.
  EXPECT_EQ(tags(build_set_event(previous, "a", std::nullopt, std::nullopt, std::nullopt, "b", 100)),
            (Tags{{"d", "a"}, {"title", "Old"}, {"summary", "sum"}, {"t", "x"}, {"published_at", "7"}}));
  // Empty strings and an empty topic list are given values: title and summary stay as blank tags,
  // while the t tag disappears.
  EXPECT_EQ(tags(build_set_event(previous, "a", "", "", std::vector<std::string>{}, "b", 100)),
            (Tags{{"d", "a"}, {"title", ""}, {"summary", ""}, {"published_at", "7"}}));
  // With no previous version an omitted summary yields no tag at all, and published_at is taken
  // from the timestamp.
  EXPECT_EQ(tags(build_set_event(std::nullopt, "a", "New", std::nullopt, std::vector<std::string>{"p", "q"}, "b", 100)),
            (Tags{{"d", "a"}, {"title", "New"}, {"t", "p"}, {"t", "q"}, {"published_at", "100"}}));
  auto first = build_set_event(std::nullopt, "a", std::nullopt, std::nullopt, std::nullopt, "b", 100);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "--title is required on first publish (NIP-23)");
  auto event = build_set_event(std::nullopt, "a", "T", std::nullopt, std::nullopt, "body", 100);
  EXPECT_EQ(event->kind, kNoteKind);
  EXPECT_EQ(event->content, "body");
  EXPECT_EQ(event->created_at, 100);

  auto rm = build_rm_event(coord_for(kAuthor, "a"));
  EXPECT_EQ(rm->kind, 5);
  EXPECT_EQ(rm->tags, (Tags{{"a", "30023:" + kAuthor + ":a"}}));
  EXPECT_EQ(rm->content, "");
}

// Where a case breaks several rules, the expected message shows which is tested first. In the
// third case both --author and --latest are misplaced beside --naddr, and --author is reported.
TEST(NoteLookupTest, ArgumentRulesInOrder) {
  struct Case {
    bool naddr, name, author, latest;
    const char* failure;
  };
  const Case cases[] = {
      {true, true, false, false, "exactly one of --naddr or --name is required"},
      {false, false, false, false, "exactly one of --naddr or --name is required"},
      {true, false, true, true, "--author only applies with --name; --naddr already identifies the author"},
      {true, false, false, true, "--latest only applies with --name; --naddr already identifies one note"},
      {false, true, true, true, "--latest and --author are mutually exclusive"},
      {false, true, true, false, nullptr},
      {true, false, false, false, nullptr},
  };
  for (const Case& c : cases) {
    auto ok = validate_get_args(c.naddr, c.name, c.author, c.latest);
    if (c.failure == nullptr)
      EXPECT_TRUE(ok);
    else
      EXPECT_EQ(ok.error().message(), c.failure);
  }
}

TEST(NoteLookupTest, AuthorsByDisplayNameCountOnlySignedProfiles) {
  // Pads one digit to 64 hex characters, giving small but valid secret keys that are the same on
  // each run.
  const auto key = [](char c) { return *nostr::SecretKey::from_hex(std::string(63, '0') + c); };
  const auto profile = [](const nostr::SecretKey& k, std::string content) {
    nostr::UnsignedEvent e;
    e.kind = 0;
    e.content = std::move(content);
    return *nostr::sign(e, k, 1);
  };
  // The public key is exchanged after signing, so the signature no longer fits. Were this profile
  // counted, "ADA" below would match two users instead of one.
  nostr::Event forged = profile(key('4'), R"({"display_name":"ada"})");
  forged.pubkey = key('5').public_key().to_hex();
  // The second profile has a null display_name and must not match through its name, while the two
  // without a display_name do match through theirs.
  const std::vector<nostr::Event> profiles = {
      profile(key('1'), R"({"display_name":"Ada"})"),
      profile(key('2'), R"({"display_name":null,"name":"ada"})"),
      profile(key('3'), R"({"name":"Bo"})"),
      profile(key('3'), R"({"name":"bo"})"),
      forged,
  };
  EXPECT_EQ(author_from_profiles(profiles, "ADA").value(), key('1').public_key().to_hex());
  EXPECT_EQ(author_from_profiles(profiles, "bo").error().message(),
            "2 users match display_name \"bo\"; disambiguate with --author <hex-pubkey>");
  // The quote inside the searched name is expected to be escaped in the message.
  EXPECT_EQ(author_from_profiles(profiles, "c\"y").error().message(),
            "no user found with display_name \"c\\\"y\"; pass a 64-hex pubkey or \"me\"");
}

// A note is what its author signed, or it is not shown: an altered body or
// a signature by someone else drops it, with a debug record naming why.
TEST(NoteLookupTest, OnlySignedNotesAreShown) {
  const auto author = *nostr::SecretKey::from_hex(std::string(63, '0') + "7");
  const auto other = *nostr::SecretKey::from_hex(std::string(63, '0') + "8");
  const auto signed_note = [&](const nostr::SecretKey& k, std::string slug) {
    nostr::UnsignedEvent e;
    e.kind = kNoteKind;
    e.tags = {{"d", std::move(slug)}};
    e.content = "# body";
    return *nostr::sign(e, k, 10);
  };
  const nostr::Event good = signed_note(author, "good");
  nostr::Event altered = signed_note(author, "altered");
  // Changing the body after signing leaves the old id in place, so the id no longer matches the
  // content and that check is the one that reports.
  altered.content = "# someone else's words";
  // Signed by another key, then passed off as the author's, id recomputed.
  nostr::Event borrowed = signed_note(other, "borrowed");
  borrowed.pubkey = author.public_key().to_hex();
  // With the id recomputed the id check passes, and the failure has to come from the signature
  // itself.
  borrowed.id = nostr::compute_id(borrowed);

  // Must exist before signed_notes runs, or its records would not be captured.
  platform::log::Capture capture;
  // The good note stands between the two bad ones, which shows that a drop does not end the loop.
  // The records follow the input order: altered first, then borrowed.
  const auto kept = signed_notes({altered, good, borrowed});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].id, good.id);
  const auto dropped = capture.find("dropping a note that fails verification");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_EQ(dropped[0].level, platform::log::Level::debug);
  EXPECT_EQ(dropped[0].target, "vorn_cli::notes");
  EXPECT_EQ(dropped[0].field("id"), altered.id);
  EXPECT_TRUE(dropped[0].field("reason")->starts_with("invalid event id: ")) << *dropped[0].field("reason");
  EXPECT_EQ(dropped[1].field("author"), author.public_key().to_hex());
  EXPECT_EQ(dropped[1].field("reason"), "invalid schnorr signature");
}

}  // namespace
}  // namespace vorn::cli::commands::notes
