/*
 * Pins down the assignment fold, the text and time of assignment notes, the parsing of context
 * events, the status words, and the choice of a project's repository. The fold tests build notes
 * with note and run them through fold, which supplies the same issue, author and owner each time.
 * The functions are called directly on hand-made events, with no client or network involved.
 */
#include "vorn-cli/src/commands/issues.hpp"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vorn-cli/src/commands/git_status.hpp"
#include "vorn-cli/src/commands/project_channel.hpp"

namespace vorn::cli::commands {
namespace {

using issues::AssignmentEvent;
using platform::nostr::Tag;

// Well-formed 64-digit lower-case hex ids. kAuthor and kIssueOwner are the two signers whose notes
// count in full; kK and kIssueOther can speak just for themselves.
const std::string kIssue(64, 'e');
const std::string kAuthor(64, 'a');
const std::string kIssueOwner(64, 'b');
const std::string kK(64, 'c');
const std::string kIssueOther(64, 'd');

std::string id_of(char c) { return std::string(64, c); }

// Makes a kind-1 note about kIssue. Tests rely on the tag order: the e tag is at index 0, and
// without a prior the t tag is last, so tags[0][1] and tags.back() can be edited in place.
AssignmentEvent note(std::string id, std::string signer, std::uint64_t at, std::vector<std::string> keys, bool assign,
                     std::optional<std::string> prior = std::nullopt) {
  AssignmentEvent e;
  e.id = std::move(id);
  e.pubkey = std::move(signer);
  e.created_at = at;
  e.kind = 1;
  e.tags.push_back({"e", kIssue, "", "root"});
  for (auto& key : keys) e.tags.push_back({"p", key});
  e.tags.push_back({"t", assign ? "assignment" : "unassignment"});
  if (prior) e.tags.push_back({"prior", *prior});
  return e;
}

issues::AssignmentState fold(const std::vector<AssignmentEvent>& events) {
  return issues::reduce_assignment_operations(kIssue, kAuthor, kIssueOwner, events);
}

// ---- the fold ------------------------------------------------------------------------------

TEST(AssignmentFoldTest, WhatReferencesTheIssueAndSaysWhatItIs) {
  EXPECT_TRUE(fold({}).assignees.empty());
  // Of four notes signed by the owner one counts. An issue id in upper case, both operation tags
  // at once, and no operation tag each get a note dropped; extra has one operation tag, and its
  // additional bug tag does not matter.
  AssignmentEvent upper = note(id_of('1'), kIssueOwner, 1, {kK}, true);
  upper.tags[0][1] = std::string(64, 'E');
  AssignmentEvent both = note(id_of('2'), kIssueOwner, 2, {kK}, true);
  both.tags.push_back({"t", "unassignment"});
  AssignmentEvent neither = note(id_of('3'), kIssueOwner, 3, {kK}, true);
  neither.tags.back() = {"t", "bug"};
  AssignmentEvent extra = note(id_of('4'), kIssueOwner, 4, {kIssueOther}, true);
  extra.tags.push_back({"t", "bug"});
  const auto state = fold({upper, both, neither, extra});
  EXPECT_EQ(state.assignees, (std::unordered_set<std::string>{kIssueOther}));
  EXPECT_EQ(state.last_operation.size(), 1u);
}

TEST(AssignmentFoldTest, TrustAndSelfOperations) {
  // An upper-case signer naming itself in lower case is a self-operation.
  AssignmentEvent self = note(id_of('1'), std::string(64, 'C'), 5, {kK}, true);
  EXPECT_EQ(fold({self}).assignees, (std::unordered_set<std::string>{kK}));
  // An untrusted note about the signer and someone else is dropped whole.
  EXPECT_TRUE(fold({note(id_of('2'), kK, 5, {kK, kIssueOther}, true)}).assignees.empty());
  // Naming oneself twice does not count as naming oneself alone.
  EXPECT_TRUE(fold({note(id_of('2'), kK, 5, {kK, kK}, true)}).assignees.empty());
  // A trusted unassignment at 100 beats K's own assignment without prior at 200.
  const auto state = fold({note(id_of('3'), kK, 200, {kK}, true), note(id_of('4'), kAuthor, 100, {kK}, false)});
  // By time alone the assignment at 200 would win over the removal at 100 and leave K assigned.
  EXPECT_TRUE(state.assignees.empty());
  EXPECT_EQ(state.last_operation.at(kK), id_of('4'));
}

TEST(AssignmentFoldTest, PriorsChainSelfOperationsUntilATrustedOneIntervenes) {
  const auto n1 = note(id_of('1'), kK, 10, {kK}, true);
  const auto n2 = note(id_of('2'), kK, 20, {kK}, false, id_of('1'));
  auto state = fold({n2, n1});
  EXPECT_TRUE(state.assignees.empty());
  EXPECT_EQ(state.last_operation.at(kK), id_of('2'));
  // A trusted N3 at any time moves K's last operation; N2 no longer applies.
  for (std::uint64_t at : {5u, 15u, 50u}) {
    // The times fall before n1 (10), between n1 and n2 (20), and after both. In each case the last
    // operation is id 3, so n2's prior of id 1 no longer matches and the removal has no effect.
    state = fold({n1, n2, note(id_of('3'), kIssueOwner, at, {kK}, true)});
    EXPECT_EQ(state.assignees, (std::unordered_set<std::string>{kK})) << at;
    EXPECT_EQ(state.last_operation.at(kK), id_of('3'));
  }
  // Without an entry for the signer an anchored note is skipped.
  EXPECT_TRUE(fold({n2}).last_operation.empty());
  // The same note twice: the second finds its own id, not its prior.
  state = fold({n1, n2, n2});
  EXPECT_EQ(state.last_operation.at(kK), id_of('2'));
}

TEST(AssignmentFoldTest, MalformedPriors) {
  // A self-operation whose prior is malformed is skipped, not treated as having none: n1 stays the
  // last operation when the prior is one digit short, one too long, or holds a non-hex g.
  const auto n1 = note(id_of('1'), kK, 10, {kK}, true);
  for (const std::string& bad : {std::string(63, '1'), std::string(65, '1'), std::string(63, '1') + "g"}) {
    EXPECT_EQ(fold({n1, note(id_of('2'), kK, 20, {kK}, false, bad)}).last_operation.at(kK), id_of('1')) << bad;
  }
  // Two priors are refused even though they are equal and name n1; a prior tag without a value
  // fares the same.
  AssignmentEvent two = note(id_of('2'), kK, 20, {kK}, false, id_of('1'));
  two.tags.push_back({"prior", id_of('1')});
  EXPECT_EQ(fold({n1, two}).last_operation.at(kK), id_of('1'));
  AssignmentEvent bare = note(id_of('2'), kK, 20, {kK}, false);
  bare.tags.push_back({"prior"});
  EXPECT_EQ(fold({n1, bare}).last_operation.at(kK), id_of('1'));
  // A trusted note with a bad prior applies as if it had none.
  EXPECT_TRUE(fold({n1, note(id_of('3'), kIssueOwner, 20, {kK}, false, "x")}).assignees.empty());
}

TEST(AssignmentFoldTest, OrderOfEqualTimesAndUnassigningTheUnassigned) {
  // Equal times: the smaller id first, so 'b' (unassign) after 'a' (assign).
  auto state = fold({note(id_of('b'), kIssueOwner, 7, {kK}, false), note(id_of('a'), kIssueOwner, 7, {kK}, true)});
  EXPECT_TRUE(state.assignees.empty());
  state = fold({note(id_of('1'), kIssueOwner, 7, {kIssueOther}, false)});
  EXPECT_TRUE(state.assignees.empty());
  EXPECT_EQ(state.last_operation.at(kIssueOther), id_of('1'));
}

// ---- the note's parts --------------------------------------------------------------------

TEST(AssignmentNoteTest, Labels) {
  const std::string key = "ABCDEF0123" + std::string(54, '0');
  EXPECT_EQ(issues::assignment_note_label({key}, std::nullopt).value(), "ABCDEF01\xE2\x80\xA6");
  EXPECT_EQ(issues::assignment_note_label({key, key}, std::nullopt).value(),
            "ABCDEF01\xE2\x80\xA6, ABCDEF01\xE2\x80\xA6");
  // Each short form is 9 characters and each separator 2. Ten take 90 + 18 = 108, and ", and 40
  // others" adds 15 for 123. Eleven fit in full at 119; twelve would take 130, over the limit of
  // 128.
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += (i ? ", " : "") + std::string("ABCDEF01\xE2\x80\xA6");
  EXPECT_EQ(issues::assignment_note_label(std::vector<std::string>(12, key), std::nullopt).value(),
            ten + ", and 2 others");
  EXPECT_EQ(issues::assignment_note_label(std::vector<std::string>(50, key), std::nullopt).value(),
            ten + ", and 40 others");
  std::string eleven = ten + ", ABCDEF01\xE2\x80\xA6";
  EXPECT_EQ(issues::assignment_note_label(std::vector<std::string>(11, key), std::nullopt).value(), eleven);
  EXPECT_EQ(issues::assignment_note_label({}, std::nullopt).error().message(),
            "Unable to generate an assignee label between 1 and 128 characters");
  // This is 128 characters but 384 bytes, so the limit is counted in characters. The ideographic
  // space in front is trimmed along with the plain ones; one more x makes 129 and is refused.
  std::string wide;
  for (int i = 0; i < 128; ++i) wide += "\xE2\x80\xA6";
  EXPECT_EQ(issues::assignment_note_label({key}, "\xE3\x80\x80 " + wide + " ").value(), wide);
  for (const std::string& bad : {std::string(" \t"), wide + "x"}) {
    EXPECT_EQ(issues::assignment_note_label({key}, bad).error().message(),
              "--label must be between 1 and 128 characters");
  }
  EXPECT_EQ(issues::assignment_content(issues::IssueAssignmentOperation::Unassign, "Ana"),
            "Unassigned Ana from this issue");
}

TEST(AssignmentNoteTest, CreatedAtFollowsTheSignersNewestNote) {
  // The first signer is kK in upper case and still counts, so kK's newest note is at 5000 and the
  // next time is 5001. The note at 9000 is someone else's and is ignored.
  std::vector<AssignmentEvent> events{note(id_of('1'), std::string(64, 'C'), 5000, {kK}, true),
                                      note(id_of('2'), kK, 4000, {kK}, true),
                                      note(id_of('3'), kIssueOther, 9000, {kK}, true)};
  EXPECT_EQ(issues::assignment_created_at(events, kK, 100), 5001u);
  EXPECT_EQ(issues::assignment_created_at(events, kK, 6000), 6000u);
  EXPECT_EQ(issues::assignment_created_at({}, kK, 0), 1u);
  // Adding one to the largest value would wrap to 0 and let 6000 win; the result stays at the
  // maximum instead.
  events[0].created_at = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(issues::assignment_created_at(events, kK, 6000), std::numeric_limits<std::uint64_t>::max());
}

TEST(AssignmentNoteTest, ContextEventsNeedTheirFiveKeys) {
  auto events = issues::parse_assignment_events(
      R"([{"id":"i","kind":1,"pubkey":"p","created_at":5,"tags":[["e","x"]],"content":7}])");
  ASSERT_TRUE(events) << events.error();
  EXPECT_EQ((*events)[0].tags, (std::vector<Tag>{{"e", "x"}}));
  // In order: not an array, no id, a kind past 16 bits, a negative time, a tag element that is not
  // a string, and a repeated id key.
  for (const char* body : {R"({})", R"([{"kind":1,"pubkey":"p","created_at":5,"tags":[]}])",
                           R"([{"id":"i","kind":65536,"pubkey":"p","created_at":5,"tags":[]}])",
                           R"([{"id":"i","kind":1,"pubkey":"p","created_at":-5,"tags":[]}])",
                           R"([{"id":"i","kind":1,"pubkey":"p","created_at":5,"tags":[[1]]}])",
                           R"([{"id":"i","id":"j","kind":1,"pubkey":"p","created_at":5,"tags":[]}])"}) {
    EXPECT_FALSE(issues::parse_assignment_events(body)) << body;
  }
}

// ---- status words and recipients ------------------------------------------------------------

TEST(GitStatusTest, WordsAndRecipients) {
  using sdk::builders::GitStatus;
  // Two words give the same status. Words are matched exactly, so a capital letter or a leading
  // space is refused.
  EXPECT_EQ(git_status::parse_status("resolved").value(), GitStatus::Merged);
  EXPECT_EQ(git_status::parse_status("merged").value(), GitStatus::Merged);
  for (const char* bad : {"Merged", "OPEN", " open"}) {
    EXPECT_EQ(git_status::parse_status(bad).error().message(),
              std::string("invalid status '") + bad +
                  "' \xE2\x80\x94 expected one of: open, merged, resolved, closed, draft");
  }
  // The owner comes first in lower case, then the extra recipients with repeats removed: the b key
  // equals the owner and the upper-case C key equals kK, leaving two of four.
  auto settled =
      git_status::repo_and_recipients(std::string(64, 'B'), "r", {kK, std::string(64, 'b'), std::string(64, 'C')});
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->recipients, (std::vector<std::string>{kIssueOwner, kK}));
  EXPECT_EQ(settled->repo->owner, kIssueOwner);
  EXPECT_EQ(git_status::repo_and_recipients(kIssueOwner, std::nullopt, {}).error().message(),
            "--repo-owner and --repo-id must be given together");
  EXPECT_TRUE(git_status::repo_and_recipients(std::nullopt, std::nullopt, {}).value().recipients.empty());
}

// ---- project home channels ---------------------------------------------------------------------

TEST(ProjectChannelTest, RepositoryIdsFromSlugs) {
  struct Case {
    std::string slug;
    std::string id;  // empty: refused with `error`
    std::string error;
  };
  // 63 letters, a dash and six more make 70. Cutting to 64 leaves the dash at the end, which is
  // dropped as well, giving 63.
  const std::string seventy = std::string(63, 'a') + "-bcdefg";
  // An accented letter followed by a space yields one dash, and dashes or dots left at the ends
  // go. A double dot inside is kept and then refused by the id check, while "!!!" leaves nothing
  // at all.
  const Case cases[] = {
      {"web.app_1", "web.app_1", ""},
      {"Web App!", "Web-App", ""},
      {"caf\xC3\xA9 bar", "caf-bar", ""},
      {"..hidden", "hidden", ""},
      {std::string(70, 'x'), std::string(64, 'x'), ""},
      {seventy, std::string(63, 'a'), ""},
      {"!!!", "", "repo ID must be 1-64 characters (got 0)"},
      {"a..b c", "", "repo ID must not contain '..'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slug);
    auto id = projects::repo_id_from_project_slug(c.slug);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), c.error);
    }
  }
  // 50 euro signs are 150 bytes; the cut lands at 126, which is 42 whole signs, so no character is
  // split.
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "\xE2\x82\xAC";
  EXPECT_EQ(projects::truncate_repo_name(fifty), fifty.substr(0, 126));
}

TEST(ProjectChannelTest, MemberCoordinates) {
  // The id r:x keeps its own colon, so just the first two separate the parts. Spaces around the
  // key and the id are trimmed and the key is lower-cased, but a space before the kind is refused.
  const std::string owner(64, 'A');
  EXPECT_EQ(projects::parse_repo_a_tag("30617: " + owner + " : r:x"),
            (std::pair{std::string(64, 'a'), std::string("r:x")}));
  for (const std::string& bad : {" 30617:" + owner + ":r", "30617:" + owner.substr(1) + ":r", "30617:" + owner + ": ",
                                 "30617:" + owner, "30618:" + owner + ":r"}) {
    EXPECT_FALSE(projects::parse_repo_a_tag(bad)) << bad;
  }
}

platform::nostr::Event make(std::uint32_t kind, std::string author, std::vector<Tag> tags) {
  platform::nostr::Event e;
  e.kind = kind;
  e.pubkey = std::move(author);
  e.tags = std::move(tags);
  return e;
}

TEST(ProjectChannelTest, AuthoritativeProjects) {
  const std::string ch = "7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f";
  // The upper-case C maintainer is the same key as kK, so by_maintainer counts through this list,
  // by_owner as the repository's author, and by_stranger not at all.
  const auto repo = make(30617, kIssueOwner, {{"d", "r"}, {"vorn-channel", ch}, {"maintainers", std::string(64, 'C')}});
  const std::string member = "30617:" + kIssueOwner + ":r";
  const auto by_owner = make(30621, kIssueOwner, {{"d", "p"}, {"a", member}});
  const auto by_maintainer = make(30621, kK, {{"d", "q"}, {"a", member}});
  const auto by_stranger = make(30621, kIssueOther, {{"d", "s"}, {"a", member}});
  const auto unlisted = make(30621, kIssueOwner, {{"d", "u"}, {"a", member}, {"vorn-visibility", "unlisted"}});

  // unlisted is signed by the owner and would make a second match if its visibility were not
  // checked.
  auto picked = projects::pick_authoritative_project({by_stranger, unlisted, by_maintainer}, {repo}, ch);
  ASSERT_TRUE(picked && *picked);
  EXPECT_EQ((*picked)->second, (projects::ChannelProjectRepo{kIssueOwner, "r"}));
  EXPECT_EQ((*picked)->first.pubkey, kK);
  auto two = projects::pick_authoritative_project({by_owner, by_maintainer}, {repo}, ch);
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(),
            "conflict: channel " + ch + " has multiple authoritative projects; pass --repo-owner and --repo-id");
  // Bound to another channel, or unlisted, the repository does not count.
  const auto elsewhere = make(30617, kIssueOwner, {{"d", "r"}, {"vorn-channel", "other"}});
  EXPECT_FALSE(projects::pick_authoritative_project({by_owner}, {elsewhere}, ch).value());
  auto hidden = repo;
  hidden.tags.push_back({"vorn-visibility", "unlisted"});
  EXPECT_FALSE(projects::pick_authoritative_project({by_owner}, {hidden}, ch).value());
}

}  // namespace
}  // namespace vorn::cli::commands
