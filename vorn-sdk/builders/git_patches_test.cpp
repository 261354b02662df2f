/*
 * Checks the four event builders and the applied-patch parser against tables of inputs and
 * expected outcomes. In the builder tests a small lambda packs the arguments into a call, and
 * run_self_tagging_cases receives that call together with either the expected kind and tags or the
 * expected error text. Many refusal rows carry more than one fault, so the message they expect
 * also fixes which check comes first, and reordering the checks in a builder changes these
 * results. Event ids and pubkeys go in upper-case and are expected back in lower case, while
 * commit ids keep the case they were given.
 */
#include "vorn-sdk/builders/git_patches.hpp"

#include <gtest/gtest.h>

#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/builders/builder_test_support.hpp"

namespace vorn::sdk::builders {
namespace {

using namespace vorn::sdk::builders::testing;

// The owner is upper-case here but lower-case in kPatchCoord, so every row that expects the "a"
// tag also shows that the builder lower-cases the owner.
const GitRepoCoord kPatchRepo{kOwnerUpper, "vorn"};
const std::string kPatchCoord = "30617:" + kOwner + ":vorn";
// Used only as content. The builder does not demand diff syntax: a row below passes 61440 bytes of
// "x" and is accepted.
const std::string kPatch = "From 1234 Mon Sep 17 00:00:00 2001\n--- a/x\n+++ b/x\n";

// The label is the name printed in the message, which can differ from the field: an entry of
// applied_as_commits is reported as "applied_as_commit". The value is inserted without escaping,
// which suits the plain values used below.
std::string commit_error(std::string_view label, std::string_view value) {
  return "invalid input: " + std::string(label) +
         " must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got \"" + std::string(value) +
         "\")";
}

// The refusal rows pin the order blank content, size, repository, euc, recipient. The blank row
// repeats a five-byte UTF-8 string 20000 times, so its 100000 bytes also break the size limit and
// its repository is bad, yet the blank message is expected. The no-break space in it shows that
// blankness covers more than ASCII whitespace. The 61441-byte row has a bad repository as well,
// and the size is reported.
TEST(GitPatchTest, Table) {
  auto patch = [](GitRepoCoord repo, std::string content, GitPatchMeta meta = {}) {
    // Captures by value because the parameters of the outer lambda are gone by the time the
    // returned call is run.
    return [=] { return build_git_patch(repo, content, meta); };
  };
  GitPatchMeta full;
  // The builder puts the repository owner's "p" tag first and then adds the recipients as given,
  // without removing duplicates. These three entries therefore give four "p" tags: owner, kKey1,
  // owner, kKey1.
  full.recipients = {kKey1, kOwner, kKey1};
  // Mixed case must survive into the tag. In a patch this "r" tag carries the marker "euc", which
  // sets it apart from the bare "r" tag that repeats the commit.
  full.euc = kSha1Mixed;
  // Comes back lower-cased in an "e" tag whose third element is an empty string, which keeps
  // "reply" in the fourth position.
  full.reply_to = kIdUpper;
  full.root = true;
  full.commit = kSha1Mixed;
  // A 64-character parent beside a 40-character commit: each id is checked alone, so the two
  // lengths may be mixed in one event.
  full.parent_commit = kSha256;
  // A lone header line is enough, since the signature is copied into its tag without being
  // checked.
  full.commit_pgp_sig = "-----BEGIN PGP SIGNATURE-----";
  // All four values become elements of one tag, in field order and as text, so the minus sign of
  // the offset is kept.
  full.committer = GitCommitter{"Ada", "ada@example.org", "1700000000", "-120"};
  // The two root flags exclude each other. Setting both is refused instead of one silently
  // winning.
  GitPatchMeta both_roots;
  both_roots.root = both_roots.root_revision = true;
  // Shows that a root revision needs neither reply_to nor a commit.
  GitPatchMeta revision;
  revision.root_revision = true;
  // The two commit length rows sit one character either side of 40: kSha1.substr(1) has 39 and
  // kSha1 + "a" has 41. Abbreviated ids are thus refused, not expanded. The size refusal has its
  // own error kind, and its message lacks the "invalid input:" prefix.
  run_self_tagging_cases({
      {.name = "every option, in tag order; duplicates and the owner kept among recipients",
       .build = patch(kPatchRepo, kPatch, full),
       .kind = 1617,
       .tags = {{"a", kPatchCoord},
                {"r", kSha1Mixed, "euc"},
                {"p", kOwner},
                {"p", kKey1},
                {"p", kOwner},
                {"p", kKey1},
                {"e", kIdLower, "", "reply"},
                {"t", "root"},
                {"commit", kSha1Mixed},
                {"r", kSha1Mixed},
                {"parent-commit", kSha256},
                {"commit-pgp-sig", "-----BEGIN PGP SIGNATURE-----"},
                {"committer", "Ada", "ada@example.org", "1700000000", "-120"}},
       .content = kPatch},
      {.name = "no options: no t tag",
       .build = patch(kPatchRepo, kPatch),
       .kind = 1617,
       .tags = {{"a", kPatchCoord}, {"p", kOwner}},
       .content = kPatch},
      {.name = "root revision alone",
       .build = patch(kPatchRepo, kPatch, revision),
       .kind = 1617,
       .tags = {{"a", kPatchCoord}, {"p", kOwner}, {"t", "root-revision"}}},
      {.name = "61440 bytes accepted",
       .build = patch(kPatchRepo, repeat("x", 61440)),
       .kind = 1617,
       .tags = {{"a", kPatchCoord}, {"p", kOwner}}},
      {.name = "blank content refused before its size",
       .build = patch({"bad", ""}, repeat(" \n\t\u00a0", 20000)),
       .error = "invalid input: patch content must not be empty — refusing to publish an unappliable patch"},
      {.name = "empty content",
       .build = patch(kPatchRepo, ""),
       .error = "invalid input: patch content must not be empty — refusing to publish an unappliable patch"},
      {.name = "61441 bytes",
       .build = patch({"bad", ""}, repeat("x", 61441)),
       .error = "content exceeds maximum size of 61440 bytes (got 61441)",
       .error_kind = SdkError::Kind::ContentTooLarge},
      {.name = "bad repository",
       .build = patch({kOwner, ""}, kPatch),
       .error = "invalid input: repo_id must not be empty"},
      {.name = "bad euc before a bad recipient",
       .build = patch(kPatchRepo, kPatch, {.recipients = {"bad"}, .euc = "abc"}),
       .error = commit_error("euc", "abc")},
      {.name = "bad recipient",
       .build = patch(kPatchRepo, kPatch, {.recipients = {"bad"}}),
       .error = "invalid input: recipient must be a 64-character hex pubkey"},
      {.name = "bad reply_to",
       .build = patch(kPatchRepo, kPatch, {.reply_to = "1234"}),
       .error = "invalid input: reply_to must be a 64-character hex string"},
      {.name = "both roots",
       .build = patch(kPatchRepo, kPatch, both_roots),
       .error = "invalid input: patch cannot be both --root and --root-revision"},
      {.name = "39-character commit",
       .build = patch(kPatchRepo, kPatch, {.commit = kSha1.substr(1)}),
       .error = commit_error("commit", kSha1.substr(1))},
      {.name = "41-character commit",
       .build = patch(kPatchRepo, kPatch, {.commit = kSha1 + "a"}),
       .error = commit_error("commit", kSha1 + "a")},
      {.name = "bad parent commit",
       .build = patch(kPatchRepo, kPatch, {.commit = kSha1, .parent_commit = "zz"}),
       .error = commit_error("parent_commit", "zz")},
  });
}

// Fixes the order subject, commit, clone urls, repository for pull requests. The limits are tested
// on both sides: 65536 bytes of content and a subject of 256 pass, while 65537 and 257 are
// refused.
TEST(GitPullRequestTest, Table) {
  auto pr = [](GitRepoCoord repo, std::string content, GitPullRequestMeta meta) {
    return [=] { return build_git_pull_request(repo, content, meta); };
  };
  // The smallest accepted input. Refusal rows start from it, so a fault in a row is one that the
  // row put there itself.
  GitPullRequestMeta base;
  base.subject = "Add feature";
  base.commit = kSha1Mixed;
  base.clone_urls = {"https://git.example/fork.git"};
  GitPullRequestMeta full = base;
  // Each label becomes its own "t" tag, placed between the subject and the commit.
  full.labels = {"enhancement", "ui"};
  // As with patches, the owner's "p" tag is added in front even though the owner is also listed
  // here, so the owner appears twice in the result.
  full.recipients = {kKeyUpperC, kOwner};
  // Both urls share a single "clone" tag, in the order given.
  full.clone_urls = {"https://a", "ssh://b"};
  // Unlike in a patch, this "r" tag has no "euc" marker, and the commit is not repeated in an "r"
  // tag.
  full.euc = kSha256;
  // Given in upper case and expected in lower case, so the id is normalised and not just passed
  // through.
  full.channel_id = "6BA7B810-9DAD-11D1-80B4-00C04FD430C8";
  full.branch_name = "feature/x";
  full.merge_base = kSha1;
  // Ends up as a bare "e" tag, lower-cased and without the "reply" marker that a patch's reply_to
  // gets.
  full.revision_of = kIdUpper;
  // Changes a copy, so base stays valid for the next row. Capturing by reference is fine because
  // the change runs at once and the result is returned by value.
  auto with = [&](auto change) {
    GitPullRequestMeta m = base;
    change(m);
    return m;
  };
  // Takes the parser's own wording at run time, so the bad channel row fixes only the text that
  // the builder puts in front of it. This relies on "not-a-uuid" being refused by the parser.
  const std::string uuid_fault = platform::uuid::Uuid::parse("not-a-uuid").error().message();
  run_self_tagging_cases({
      {.name = "every option, in tag order",
       .build = pr(kPatchRepo, "Body", full),
       .kind = 1618,
       .tags = {{"a", kPatchCoord},
                {"r", kSha256},
                {"p", kOwner},
                {"p", kKeyLowerC},
                {"p", kOwner},
                {"subject", "Add feature"},
                {"t", "enhancement"},
                {"t", "ui"},
                {"c", kSha1Mixed},
                {"h", "6ba7b810-9dad-11d1-80b4-00c04fd430c8"},
                {"clone", "https://a", "ssh://b"},
                {"branch-name", "feature/x"},
                {"merge-base", kSha1},
                {"e", kIdLower}},
       .content = "Body"},
      {.name = "required fields only, content of 65536 bytes, subject of 256",
       .build = pr(kPatchRepo, repeat("b", 65536), with([](auto& m) { m.subject = repeat("s", 256); })),
       .kind = 1618,
       .tags = {{"a", kPatchCoord},
                {"p", kOwner},
                {"subject", repeat("s", 256)},
                {"c", kSha1Mixed},
                {"clone", "https://git.example/fork.git"}},
       .content = repeat("b", 65536)},
      {.name = "content too large",
       .build = pr(kPatchRepo, repeat("b", 65537), base),
       .error = "content exceeds maximum size of 65536 bytes (got 65537)",
       .error_kind = SdkError::Kind::ContentTooLarge},
      {.name = "subject tested before commit, clone urls and repository",
       .build = pr({"bad", ""}, "", with([](auto& m) {
                     // Subject, commit, clone urls and repository are all faulty here, and the
                     // subject alone must be reported.
                     m.subject = repeat("s", 257);
                     m.commit = "bad";
                     m.clone_urls.clear();
                   })),
       .error = "invalid input: subject exceeds 256 characters (got 257)"},
      {.name = "empty subject",
       .build = pr(kPatchRepo, "", with([](auto& m) { m.subject = ""; })),
       .error = "invalid input: subject must not be empty"},
      {.name = "commit before clone urls",
       .build = pr(kPatchRepo, "", with([](auto& m) {
                     // The subject is valid again, so the commit is now the first fault, ahead of
                     // the empty url list.
                     m.commit = "abc";
                     m.clone_urls.clear();
                   })),
       .error = commit_error("commit", "abc")},
      {.name = "no clone url before the repository",
       .build = pr({"bad", ""}, "", with([](auto& m) { m.clone_urls.clear(); })),
       .error = "invalid input: a pull request needs at least one --clone url where the tip commit can be fetched"},
      {.name = "bad repository owner",
       .build = pr({"bad", "vorn"}, "", base),
       .error = "invalid input: repo owner must be a 64-character hex pubkey"},
      {.name = "bad euc",
       .build = pr(kPatchRepo, "", with([](auto& m) { m.euc = "x"; })),
       .error = commit_error("euc", "x")},
      {.name = "bad channel",
       .build = pr(kPatchRepo, "", with([](auto& m) { m.channel_id = "not-a-uuid"; })),
       .error = "invalid input: channel_id must be a valid UUID: " + uuid_fault},
      {.name = "bad merge base",
       .build = pr(kPatchRepo, "", with([](auto& m) { m.merge_base = "1"; })),
       .error = commit_error("merge_base", "1")},
      {.name = "bad revision_of",
       .build = pr(kPatchRepo, "", with([](auto& m) { m.revision_of = kSha1; })),
       .error = "invalid input: revision_of must be a 64-character hex string"},
  });
}

// The order fixed here is pr_event, pr_author, commit, clone urls, repository. Each ordering row
// repairs the fault that the row before it reported and leaves a later one in place. Unlike a
// patch, an update may have empty content.
TEST(GitPrUpdateTest, Table) {
  auto update = [](GitRepoCoord repo, std::string content, GitPrUpdateMeta meta) {
    return [=] { return build_git_pr_update(repo, content, meta); };
  };
  GitPrUpdateMeta base;
  // The event and author ids go into the upper-case "E" and "P" tags. Tag names are
  // case-sensitive, so the author does not appear among the "p" tags, which hold the repository
  // owner and the recipients.
  base.pr_event = kIdUpper;
  base.pr_author = kKeyUpperC;
  base.commit = kSha1Mixed;
  base.clone_urls = {"https://a", "https://b"};
  // Same copy-and-change helper as in the pull request test; base itself is not touched.
  auto with = [&](auto change) {
    GitPrUpdateMeta m = base;
    change(m);
    return m;
  };
  run_self_tagging_cases({
      {.name = "every option, in tag order",
       .build = update(kPatchRepo, "v2", with([](auto& m) {
                         // These three are the optional fields. The earliest commit is emitted
                         // before the "p" tags, and the merge base comes last.
                         m.recipients = {kKey1};
                         m.euc = kSha256;
                         m.merge_base = kSha1;
                       })),
       .kind = 1619,
       .tags = {{"a", kPatchCoord},
                {"r", kSha256},
                {"p", kOwner},
                {"p", kKey1},
                {"E", kIdLower},
                {"P", kKeyLowerC},
                {"c", kSha1Mixed},
                {"clone", "https://a", "https://b"},
                {"merge-base", kSha1}},
       .content = "v2"},
      {.name = "required fields only",
       .build = update(kPatchRepo, "", base),
       .kind = 1619,
       .tags = {{"a", kPatchCoord},
                {"p", kOwner},
                {"E", kIdLower},
                {"P", kKeyLowerC},
                {"c", kSha1Mixed},
                {"clone", "https://a", "https://b"}}},
      {.name = "content too large",
       .build = update(kPatchRepo, repeat("b", 65537), base),
       .error = "content exceeds maximum size of 65536 bytes (got 65537)",
       .error_kind = SdkError::Kind::ContentTooLarge},
      {.name = "pr_event first",
       .build = update({"bad", ""}, "", with([](auto& m) {
                         // Every required field is wrong at once, and so is the repository; only
                         // the event id is reported.
                         m.pr_event = "x";
                         m.pr_author = "y";
                         m.commit = "z";
                         m.clone_urls.clear();
                       })),
       .error = "invalid input: pr_event must be a 64-character hex string"},
      {.name = "pr_author second",
       .build = update(kPatchRepo, "", with([](auto& m) {
                         // The event id is valid here, so the author is reported ahead of the bad
                         // commit.
                         m.pr_author = "y";
                         m.commit = "z";
                       })),
       .error = "invalid input: pr_author must be a 64-character hex pubkey"},
      {.name = "commit third",
       .build = update(kPatchRepo, "", with([](auto& m) {
                         m.commit = "z";
                         m.clone_urls.clear();
                       })),
       .error = commit_error("commit", "z")},
      {.name = "no clone url before the repository",
       .build = update({"bad", ""}, "", with([](auto& m) { m.clone_urls.clear(); })),
       .error = "invalid input: a pull request update needs at least one --clone url where the tip commit can be "
                "fetched"},
      {.name = "bad repository",
       .build = update({kOwner, "-ok-but-/"}, "", base),
       .error = "invalid input: repo_id may only contain [a-zA-Z0-9._-]"},
      {.name = "bad recipient",
       .build = update(kPatchRepo, "", with([](auto& m) { m.recipients = {"r"}; })),
       .error = "invalid input: recipient must be a 64-character hex pubkey"},
      {.name = "bad merge base",
       .build = update(kPatchRepo, "", with([](auto& m) { m.merge_base = "mb"; })),
       .error = commit_error("merge_base", "mb")},
  });
}

TEST(GitAppliedPatchRefTest, ParsesTextForms) {
  // Sixty-four upper-case digits. As a pubkey they come back lower-cased and equal kOwner, but in
  // the relay position they keep their case.
  const std::string upper_key = repeat("AB", 32);
  struct Case {
    std::string text;
    GitAppliedPatchRef want;
  } cases[] = {
      {kId1, {kId1, std::nullopt, std::nullopt}},
      {kId1 + ":wss://relay.example", {kId1, "wss://relay.example", std::nullopt}},
      {kId1 + ":wss://relay.example:" + upper_key, {kId1, "wss://relay.example", kOwner}},
      {kId1 + "::" + upper_key, {kId1, "", kOwner}},
      // One colon: the 64 digits are the relay.
      {kId1 + ":" + upper_key, {kId1, upper_key, std::nullopt}},
      {kId1 + ":wss://relay.example:8080", {kId1, "wss://relay.example:8080", std::nullopt}},
      {kId1 + ":wss://r:" + upper_key.substr(1), {kId1, "wss://r:" + upper_key.substr(1), std::nullopt}},
      {kId1 + ":", {kId1, "", std::nullopt}},
      {"not-an-id", {"not-an-id", std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The comparison covers all three fields and tells an empty relay from an absent one: "<id>:"
    // gives "", while "<id>" gives nullopt.
    EXPECT_EQ(GitAppliedPatchRef::parse(c.text), c.want);
  }
}

// Unlike the other three builders, this one adds no "p" tag for the repository owner, even when a
// repo is set; only listed recipients are tagged. The merged-only rule is tried once with each of
// its three fields, on an open, a closed and a draft status.
TEST(GitStatusTest, Table) {
  auto status = [](GitStatus s, std::string content, GitStatusMeta meta) {
    return [=] { return build_git_status(s, content, meta); };
  };
  GitStatusMeta base;
  base.root_event = kIdUpper;
  auto with = [&](auto change) {
    GitStatusMeta m = base;
    change(m);
    return m;
  };
  // Three commit forms, lower-case, mixed-case and 64-character, to show that each one is copied
  // unchanged.
  const std::string c1 = kSha1, c2 = kSha1Mixed, c3 = kSha256;
  const GitStatusMeta merged_full = with([&](auto& m) {
    // Marked "reply" in its "e" tag, to tell it from the "root" one. Unlike the merge fields
    // below, it is allowed with other statuses.
    m.accepted_revision_root = kId2;
    m.recipients = {kOwnerUpper, kKey1};
    m.repo = kPatchRepo;
    m.euc = kSha1Mixed;
    // Covers the four shapes of a "q" tag. The port 443 is not a pubkey and stays in the relay. In
    // the last entry the relay is empty but present, which is enough to allow the pubkey and keeps
    // it in fourth place. A relay of nullopt with a pubkey is refused.
    m.applied_patches = {GitAppliedPatchRef::parse(kId1), GitAppliedPatchRef::parse(kId1 + ":wss://r:443"),
                         GitAppliedPatchRef::parse(kId2 + ":wss://r:" + kKeyUpperC),
                         GitAppliedPatchRef::parse(kId2 + "::" + kKey1)};
    // Yields two tags, "merge-commit" and then an "r" tag with the same id.
    m.merge_commit = kSha256;
    // Yields one tag holding all three ids, followed by an "r" tag for each. A single bad id
    // refuses the whole event.
    m.applied_as_commits = {c1, c2, c3};
  });
  // A status with no options produces just this tag, whatever its value.
  const std::vector<Tag> root_only{{"e", kIdLower, "", "root"}};
  // The first four rows cover the whole enum, 1630 for Open up to 1633 for Draft.
  run_self_tagging_cases({
      {.name = "open", .build = status(GitStatus::Open, "", base), .kind = 1630, .tags = root_only, .content = ""},
      {.name = "merged", .build = status(GitStatus::Merged, "", base), .kind = 1631, .tags = root_only},
      {.name = "closed",
       .build = status(GitStatus::Closed, "why", base),
       .kind = 1632,
       .tags = root_only,
       .content = "why"},
      {.name = "draft", .build = status(GitStatus::Draft, "", base), .kind = 1633, .tags = root_only},
      {.name = "merged with everything, in tag order",
       .build = status(GitStatus::Merged, "Merged!", merged_full),
       .kind = 1631,
       .tags = {{"e", kIdLower, "", "root"},
                {"e", kId2, "", "reply"},
                {"p", kOwner},
                {"p", kKey1},
                {"a", kPatchCoord},
                {"r", kSha1Mixed},
                {"q", kId1},
                {"q", kId1, "wss://r:443"},
                {"q", kId2, "wss://r", kKeyLowerC},
                {"q", kId2, "", kKey1},
                {"merge-commit", kSha256},
                {"r", kSha256},
                {"applied-as-commits", c1, c2, c3},
                {"r", c1},
                {"r", c2},
                {"r", c3}},
       .content = "Merged!"},
      {.name = "open status keeps the accepted revision root, recipients, repo and euc",
       .build = status(GitStatus::Open, "", with([](auto& m) {
                         m.accepted_revision_root = kId2;
                         m.recipients = {kKey1};
                         m.repo = kPatchRepo;
                         m.euc = kSha1;
                       })),
       .kind = 1630,
       .tags = {{"e", kIdLower, "", "root"}, {"e", kId2, "", "reply"}, {"p", kKey1}, {"a", kPatchCoord}, {"r", kSha1}}},
      {.name = "pubkey hint given directly is checked and lower-cased",
       .build =
           status(GitStatus::Merged, "", with([](auto& m) { m.applied_patches = {{kId1, "wss://r", kKeyUpperC}}; })),
       .kind = 1631,
       .tags = {{"e", kIdLower, "", "root"}, {"q", kId1, "wss://r", kKeyLowerC}}},
      {.name = "content too large",
       .build = status(GitStatus::Open, repeat("c", 65537), base),
       .error = "content exceeds maximum size of 65536 bytes (got 65537)",
       .error_kind = SdkError::Kind::ContentTooLarge},
      {.name = "bad root event",
       .build = status(GitStatus::Open, "", with([](auto& m) { m.root_event = "r"; })),
       .error = "invalid input: root_event must be a 64-character hex string"},
      {.name = "bad accepted revision root",
       .build = status(GitStatus::Open, "", with([](auto& m) { m.accepted_revision_root = "r"; })),
       .error = "invalid input: accepted_revision_root must be a 64-character hex string"},
      {.name = "bad recipient before a bad repo",
       .build = status(GitStatus::Open, "", with([](auto& m) {
                         // Both values are faulty, and the recipient is checked first.
                         m.recipients = {"x"};
                         m.repo = GitRepoCoord{"bad", "bad"};
                       })),
       .error = "invalid input: recipient must be a 64-character hex pubkey"},
      {.name = "bad repo",
       .build = status(GitStatus::Open, "", with([](auto& m) { m.repo = GitRepoCoord{"bad", "bad"}; })),
       .error = "invalid input: repo owner must be a 64-character hex pubkey"},
      {.name = "bad euc before the merged-only rule",
       .build = status(GitStatus::Open, "", with([](auto& m) {
                         // The merge commit is not allowed on an open status, but the bad euc is
                         // reported before that rule is reached.
                         m.euc = "e";
                         m.merge_commit = kSha1;
                       })),
       .error = commit_error("euc", "e")},
      {.name = "open with a merge commit",
       .build = status(GitStatus::Open, "", with([](auto& m) { m.merge_commit = kSha1; })),
       .error = "invalid input: applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved "
                "status"},
      {.name = "closed with applied patches",
       .build =
           status(GitStatus::Closed, "", with([](auto& m) { m.applied_patches = {GitAppliedPatchRef::parse(kId1)}; })),
       .error = "invalid input: applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved "
                "status"},
      {.name = "draft with applied-as commits",
       .build = status(GitStatus::Draft, "", with([](auto& m) { m.applied_as_commits = {kSha1}; })),
       .error = "invalid input: applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved "
                "status"},
      {.name = "bad applied patch id",
       .build = status(GitStatus::Merged, "",
                       with([](auto& m) { m.applied_patches = {GitAppliedPatchRef::parse("abc:wss://r")}; })),
       .error = "invalid input: applied_patch must be a 64-character hex string"},
      {.name = "pubkey hint without relay hint",
       .build = status(GitStatus::Merged, "", with([](auto& m) { m.applied_patches = {{kId1, std::nullopt, kKey1}}; })),
       .error = "invalid input: applied_patch pubkey hint requires a relay-url hint"},
      {.name = "bad pubkey hint",
       .build = status(GitStatus::Merged, "", with([](auto& m) { m.applied_patches = {{kId1, "wss://r", "k"}}; })),
       .error = "invalid input: applied_patch pubkey must be a 64-character hex pubkey"},
      {.name = "bad merge commit",
       .build = status(GitStatus::Merged, "", with([](auto& m) { m.merge_commit = "m"; })),
       .error = commit_error("merge_commit", "m")},
      {.name = "one bad applied-as commit refuses the event",
       .build = status(GitStatus::Merged, "", with([](auto& m) { m.applied_as_commits = {kSha1, "bad", kSha256}; })),
       .error = commit_error("applied_as_commit", "bad")},
  });
}

}  // namespace
}  // namespace vorn::sdk::builders
