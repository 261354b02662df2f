/*
 * Table-driven tests for the message builders. Each test passes run_cases a list of named cases:
 * ok pairs a builder call with the expected kind, tags in order and content, while fails pairs it
 * with the exact error. The calls are wrapped in lambdas, and those that use a local such as big
 * or with capture it by reference. Several failing cases break more than one rule at once, which
 * pins the order of the checks as well as the checks themselves.
 */
#include "vorn-sdk/builders/messages.hpp"

#include <gtest/gtest.h>

#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;

// Hex text for the ids that kDeep and kDirect build from the same byte values, so the expected
// tags can be compared with what the builders print.
const std::string kRoot = hex_of(0x11);
const std::string kParent = hex_of(0x22);
// Root and parent differ, which leads thread_tags to write a root tag and then a reply tag.
const ThreadRef kDeep{id_of(0x11), id_of(0x22)};
// Root and parent are equal, which takes the branch with a single reply tag.
const ThreadRef kDirect{id_of(0x11), id_of(0x11)};
// Expected back element for element, since attachments are copied as given.
const Tag kImeta{"imeta", "url https://media.example/a.png", "m image/png"};
// Three elements with "emoji" in front, the one shape build_message keeps.
const Tag kEmoji{"emoji", "party", "https://media.example/party.png"};

// Repeats one key n times, to show that the mention limit counts entries and not distinct keys.
std::vector<std::string> keys(std::size_t n, const std::string& key) { return std::vector<std::string>(n, key); }

// Makes n different 64-character keys by padding the index with zeros: 7 becomes 63 zeros and a 7.
// Digits have no case, so lower-casing leaves the keys unchanged and the same list can serve as
// the expected result.
std::vector<std::string> distinct_keys(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    // The subtraction cannot wrap, because an index has far fewer than 64 digits.
    out.push_back(std::string(64 - k.size(), '0') + k);
  }
  return out;
}

// Covers the tag order, the skipping rules and both limits from either side: 50 and 51 mentions,
// 65536 and 65537 bytes.
TEST(MessageBuilders, BuildMessage) {
  // Exactly at the limit. The failing case adds one byte along with 51 mentions and an empty
  // attachment, and must still report the size.
  const std::string big(65536, 'x');
  run_cases({
      ok(
          "plain", [] { return build_message(kChannel, "hi", std::nullopt, {}, false, {}, {}); }, 9,
          {{"h", kChannelText}}, "hi", true),
      ok(
          "direct reply to the root has one reply tag",
          [] { return build_message(kChannel, "re", kDirect, {}, false, {}, {}); }, 9,
          {{"h", kChannelText}, {"e", kRoot, "", "reply"}}, "re", true),
      ok(
          "deeper reply has root then reply", [] { return build_message(kChannel, "re", kDeep, {}, false, {}, {}); }, 9,
          {{"h", kChannelText}, {"e", kRoot, "", "root"}, {"e", kParent, "", "reply"}}, "re", true),
      ok(
          "every part in order",
          [] {
            // Three mentions go in and two come out: the last is the lower-cased form of the
            // first, so it is dropped as a duplicate and the first keeps its place.
            return build_message(kChannel, "all", kDeep, {kKeyUpper, kKeyB, kKeyUpperLowered}, true, {kImeta},
                                 {kEmoji});
          },
          9,
          {{"h", kChannelText},
           {"e", kRoot, "", "root"},
           {"e", kParent, "", "reply"},
           {"p", kKeyUpperLowered},
           {"p", kKeyB},
           {"broadcast", "1"},
           kImeta,
           kEmoji},
          "all", true),
      ok(
          "mentions are only lower-cased, not checked",
          [] { return build_message(kChannel, "", std::nullopt, {"Bob", "bob", ""}, false, {}, {}); }, 9,
          {{"h", kChannelText}, {"p", "bob"}, {"p", ""}}, "", true),
      ok(
          "unusable emoji entries are skipped",
          [] {
            // The first three entries fail on length two, on a wrong name and on length four. Just
            // kEmoji is left, and the build still succeeds.
            return build_message(kChannel, "e", std::nullopt, {}, false, {},
                                 {{"emoji", "x"}, {"emojis", "a", "https://x"}, {"emoji", "a", "b", "c"}, kEmoji});
          },
          9, {{"h", kChannelText}, kEmoji}, "e", true),
      ok(
          "50 distinct mentions pass",
          [] { return build_message(kChannel, "m", std::nullopt, distinct_keys(50), false, {}, {}); }, 9,
          [] {
            // The lambda is called on the spot to build the expected list: the channel tag, then
            // one "p" tag per key in the order the keys were passed.
            std::vector<Tag> t{{"h", kChannelText}};
            for (const auto& k : distinct_keys(50)) t.push_back({"p", k});
            return t;
          }(),
          "m", true),
      fails(
          "51 mentions fail even when all the same",
          [] { return build_message(kChannel, "m", std::nullopt, keys(51, kKeyA), false, {}, {}); },
          SdkError::too_many_mentions()),
      ok(
          "65536 bytes pass", [&] { return build_message(kChannel, big, std::nullopt, {}, false, {}, {}); }, 9,
          {{"h", kChannelText}}, big, true),
      fails(
          "65537 bytes fail",
          [&] { return build_message(kChannel, big + "x", std::nullopt, keys(51, kKeyA), false, {{}}, {}); },
          SdkError::content_too_large(65536, 65537)),
      fails(
          "the bound counts bytes, not characters",
          [] {
            // Each character takes 4 bytes, so 16385 of them make 65540 bytes. One fewer would be
            // exactly 65536 and fit, though the character count is far below the limit either way.
            std::string grins;
            for (int i = 0; i < 16385; ++i) grins += "\xf0\x9f\x98\x80";
            return build_message(kChannel, grins, std::nullopt, {}, false, {}, {});
          },
          SdkError::content_too_large(65536, 65540)),
      fails(
          "an empty attachment is an empty tag",
          [] { return build_message(kChannel, "a", std::nullopt, {}, false, {kImeta, {}}, {}); },
          SdkError::invalid_tag("Empty tag")),
      fails(
          "mentions are checked before attachments",
          [] { return build_message(kChannel, "a", std::nullopt, keys(51, kKeyA), false, {{}}, {}); },
          SdkError::too_many_mentions()),
  });
}

// Covers the builders with few parts, which take neither mentions nor attachments.
TEST(MessageBuilders, EditDeleteVoteCanvasNote) {
  // One byte over the message limit. Edit and note must refuse it, while the canvas must carry it
  // through whole.
  const std::string big(65537, 'x');
  run_cases({
      ok(
          "edit", [] { return build_edit(kChannel, id_of(0x22), "new"); }, 40003, {{"h", kChannelText}, {"e", kParent}},
          "new"),
      fails(
          "edit too large", [&] { return build_edit(kChannel, id_of(0x22), big); },
          SdkError::content_too_large(65536, 65537)),
      ok("delete without options", [] { return build_delete_message_with_options(kChannel, id_of(0x22), {}); }, 9005,
         {{"h", kChannelText}, {"e", kParent}}),
      ok("delete with every option",
         [] {
           DeleteMessageOptions o;
           // Given in upper case and expected in lower case, because the tag holds the text that
           // Uuid::to_string prints.
           o.action_id = uuid("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
           // The spaces around the word must survive, which shows that the code is not trimmed.
           o.reason_code = " spam ";
           // Set but empty, so a tag with an empty value is expected. Leaving the option unset
           // would give no tag, as in the case before.
           o.public_reason = "";
           return build_delete_message_with_options(kChannel, id_of(0x22), o);
         },
         9005,
         {{"h", kChannelText},
          {"e", kParent},
          {"action_id", "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"},
          {"reason_code", " spam "},
          {"public_reason", ""}}),
      ok(
          "vote up", [] { return build_vote(kChannel, id_of(0x11), VoteDirection::Up); }, 45002,
          {{"h", kChannelText}, {"e", kRoot}}, "+"),
      ok(
          "vote down", [] { return build_vote(kChannel, id_of(0x11), VoteDirection::Down); }, 45002,
          {{"h", kChannelText}, {"e", kRoot}}, "-"),
      ok(
          "canvas is not bounded", [&] { return build_set_canvas(kChannel, big); }, 40100, {{"h", kChannelText}}, big),
      ok(
          "note", [] { return build_note("hello", std::nullopt); }, 1, {}, "hello"),
      ok(
          "note reply", [] { return build_note("re", id_of(0x22)); }, 1, {{"e", kParent, "", "reply"}}, "re"),
      fails(
          "note too large", [&] { return build_note(big, id_of(0x22)); }, SdkError::content_too_large(65536, 65537)),
  });
}

// Posts and comments call the shared tag helpers themselves, so duplicates, limits, thread forms
// and empty attachments are tried again through them. The doubled kKeyA in the first case must
// give one "p" tag.
TEST(MessageBuilders, ForumPostAndComment) {
  run_cases({
      ok(
          "post", [] { return build_forum_post(kChannel, "post", {kKeyA, kKeyA}, {kImeta}); }, 45001,
          {{"h", kChannelText}, {"p", kKeyA}, kImeta}, "post", true),
      fails(
          "post too large", [] { return build_forum_post(kChannel, std::string(65537, 'x'), {}, {}); },
          SdkError::content_too_large(65536, 65537)),
      fails(
          "post with 51 mentions", [] { return build_forum_post(kChannel, "p", keys(51, kKeyA), {}); },
          SdkError::too_many_mentions()),
      ok(
          "comment deep", [] { return build_forum_comment(kChannel, "c", kDeep, {kKeyB}, {kImeta}); }, 45003,
          {{"h", kChannelText}, {"e", kRoot, "", "root"}, {"e", kParent, "", "reply"}, {"p", kKeyB}, kImeta}, "c",
          true),
      ok(
          "comment on the post", [] { return build_forum_comment(kChannel, "c", kDirect, {}, {}); }, 45003,
          {{"h", kChannelText}, {"e", kRoot, "", "reply"}}, "c", true),
      fails(
          "comment with empty attachment", [] { return build_forum_comment(kChannel, "c", kDirect, {}, {{}}); },
          SdkError::invalid_tag("Empty tag")),
  });
}

// Sets every field to a valid value, so that a case changing one field fails because of that field
// alone.
DiffMeta full_meta() {
  DiffMeta m;
  m.repo_url = "https://git.example/repo";
  // Exactly seven characters, the shortest accepted, and in upper case to show that the tag keeps
  // the case.
  m.commit_sha = "ABCDEF1";
  m.file_path = "src/main.py";
  m.parent_commit = "1234567890";
  m.branch = std::pair<std::string, std::string>{"feature", "main"};
  m.pr_number = 42;
  m.lang = "python";
  m.description = "fix";
  m.truncated = true;
  m.alt = "a diff";
  return m;
}

// Fills in just the two fields that are required. The optional ones stay unset and truncated stays
// false, so the expected tags end after the commit.
DiffMeta minimal_meta() {
  DiffMeta m;
  // A scheme with nothing behind it passes, since only the prefix is looked at.
  m.repo_url = "http://";
  m.commit_sha = "abcdef0";
  return m;
}

TEST(MessageBuilders, DiffMessage) {
  // Applies one change to a fresh copy of the full metadata, so no case affects another.
  auto with = [](auto change) {
    DiffMeta m = full_meta();
    change(m);
    return m;
  };
  // Wraps the expected text in the error kind that all the metadata checks share.
  auto bad = [](std::string text) { return SdkError::invalid_diff_metadata(std::move(text)); };
  // Diffs have their own limit, 61440 bytes, below the 65536 for messages. The case one byte over
  // it uses an empty DiffMeta, whose URL would also be refused, so it shows that size is checked
  // first.
  const std::string at_limit(61440, 'd');
  run_cases({
      ok(
          "every field", [] { return build_diff_message(kChannel, "diff", full_meta(), kDeep); }, 40008,
          {{"h", kChannelText},
           {"repo", "https://git.example/repo"},
           {"commit", "ABCDEF1"},
           {"file", "src/main.py"},
           {"parent-commit", "1234567890"},
           {"branch", "feature", "main"},
           {"pr", "42"},
           {"l", "python"},
           {"description", "fix"},
           {"truncated", "true"},
           {"alt", "a diff"},
           {"e", kRoot, "", "root"},
           {"e", kParent, "", "reply"}},
          "diff"),
      ok(
          "bare scheme and 61440 bytes",
          [&] { return build_diff_message(kChannel, at_limit, minimal_meta(), std::nullopt); }, 40008,
          {{"h", kChannelText}, {"repo", "http://"}, {"commit", "abcdef0"}}, at_limit),
      fails(
          "61441 bytes", [&] { return build_diff_message(kChannel, at_limit + "d", DiffMeta{}, std::nullopt); },
          SdkError::content_too_large(61440, 61441)),
      fails(
          "upper-case scheme",
          [&] {
            return build_diff_message(kChannel, "d", with([](DiffMeta& m) { m.repo_url = "HTTPS://x"; }), std::nullopt);
          },
          bad("repo_url must start with http:// or https://")),
      fails(
          "scp-style address",
          [&] {
            return build_diff_message(kChannel, "d", with([](DiffMeta& m) { m.repo_url = "git@host:r.git"; }),
                                      std::nullopt);
          },
          bad("repo_url must start with http:// or https://")),
      fails(
          "short commit",
          [&] {
            // Valid hex but three characters long, so the length is what fails.
            return build_diff_message(kChannel, "d", with([](DiffMeta& m) { m.commit_sha = "abc"; }), std::nullopt);
          },
          bad("commit_sha must be at least 7 hex characters (got \"abc\")")),
      fails(
          "bad parent",
          [&] {
            // Seven characters long, so here the non-hex letters are what fails.
            return build_diff_message(kChannel, "d", with([](DiffMeta& m) { m.parent_commit = "xyz1234"; }),
                                      std::nullopt);
          },
          bad("parent_commit must be at least 7 hex characters (got \"xyz1234\")")),
      fails(
          "empty branch target",
          [&] {
            // Leaves the target half empty; the last case of the table does the same to the source
            // half.
            return build_diff_message(
                kChannel, "d", with([](DiffMeta& m) { m.branch = std::pair<std::string, std::string>{"a", ""}; }),
                std::nullopt);
          },
          bad("branch requires both source and target to be non-empty")),
      fails(
          "pr 0",
          [&] { return build_diff_message(kChannel, "d", with([](DiffMeta& m) { m.pr_number = 0u; }), std::nullopt); },
          bad("pr_number must be positive")),
      fails(
          "scheme checked before commit",
          [&] {
            // Both the URL and the commit are bad, and the error must name the URL.
            return build_diff_message(kChannel, "d", with([](DiffMeta& m) {
                                        m.repo_url = "ftp://x";
                                        m.commit_sha = "";
                                      }),
                                      std::nullopt);
          },
          bad("repo_url must start with http:// or https://")),
      fails(
          "branch checked before pr",
          [&] {
            // Branch and number are both bad, and the error must name the branch.
            return build_diff_message(kChannel, "d", with([](DiffMeta& m) {
                                        m.branch = std::pair<std::string, std::string>{"", "main"};
                                        m.pr_number = 0u;
                                      }),
                                      std::nullopt);
          },
          bad("branch requires both source and target to be non-empty")),
  });
}

}  // namespace
}  // namespace vorn::sdk::builders
