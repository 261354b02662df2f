// Builds one representative event of every event builder, signs each with a
// fixed test key and prints one JSON line per event:
//   {"name":"build_message","event":{...signed event...}}
// or, when a builder refuses its sample input, {"name":...,"error":"..."}.
// The interop test checks every event with nostr-tools.

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "platform/json/json.hpp"
#include "platform/nostr/event.hpp"
#include "platform/nostr/keys.hpp"
#include "platform/nostr/nip44.hpp"
#include "platform/uuid/uuid.hpp"
#include "vorn-sdk/builders.hpp"

namespace nostr = vorn::platform::nostr;
using namespace vorn::sdk::builders;

namespace {

// Test keys only: the signer and the other party of the samples.
constexpr const char* kSignerSecret = "0101010101010101010101010101010101010101010101010101010101010101";
constexpr const char* kOtherSecret = "0202020202020202020202020202020202020202020202020202020202020202";
// One timestamp for all events. NIP-01 hashes it into the event id, so equal tags and content give
// equal ids on every run. Samples that carry times build on it: the ban uses a value 3600 seconds
// later, the timeout one 600 seconds later.
constexpr std::int64_t kCreatedAt = 1700000000;

// Inputs shared by all samples. main fills it completely before the first builder runs, and
// builders get it as const, so no sample can change what a later one sees.
struct Context {
  std::string self;   // signer public key, hex
  std::string other;  // another public key, hex
  Uuid channel;
  // The two ids are given different bytes in main, so an event that mixes up root and target can
  // be told from a correct one.
  EventId target{};
  EventId root{};
  std::string ciphertext;  // NIP-44 v2 from the signer to `other`
};

// Pairs a label with a deferred call, so the table can be made without a Context. The label is a
// bare pointer and needs static storage, which string literals have. Where a builder has two
// samples, a suffix in brackets keeps the labels apart.
struct Sample {
  const char* name;
  std::function<Result<UnsignedEvent>(const Context&)> build;
};

// Repeats one byte over the whole id: 0x11 gives an id that reads as 64 ones in hex, easy to spot
// in the output.
EventId id_filled(std::uint8_t b) {
  EventId id;
  id.fill(b);
  return id;
}

// One line per builder; sdk2's git, project and workflow samples go at the end.
// A table, not steps: its length is the number of builders.
std::vector<Sample> samples() {  // NOLINT(readability-function-size)
  // Table order is output order. The lambdas capture nothing and take every variable input from
  // the Context they are called with.
  return {
      // Messages, threads and attachments.
      {"build_message",
       [](const Context& c) {
         // The thread reference holds two different ids here, while the diff sample passes the
         // root twice, so both forms occur. The mentions include the signer's own key next to the
         // other one.
         return build_message(c.channel, "hello @me", ThreadRef{c.root, c.target}, {c.self, c.other}, true,
                              {{"imeta", "url https://media.example/a.png", "m image/png"}},
                              {{"emoji", "party", "https://media.example/party.png"}});
       }},
      {"build_edit", [](const Context& c) { return build_edit(c.channel, c.target, "edited"); }},
      {"build_delete_message_with_options",
       [](const Context& c) {
         // Sets all three options with distinct texts, so a reason that ends up in the wrong tag
         // is visible.
         DeleteMessageOptions o;
         o.action_id = Uuid::parse("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee").value();
         o.reason_code = "spam";
         o.public_reason = "off topic";
         return build_delete_message_with_options(c.channel, c.target, o);
       }},
      {"build_diff_message",
       [](const Context& c) {
         DiffMeta m;
         m.repo_url = "https://git.example/repo";
         // 13 hex digits here and 7 for the parent: abbreviated hashes, where the git samples
         // further down use full-length ones.
         m.commit_sha = "abcdef1234567";
         m.file_path = "src/main.py";
         m.parent_commit = "1234567";
         // One value holds two branch names, so the branch is either given as a pair or not at
         // all.
         m.branch = std::pair<std::string, std::string>{"feature", "main"};
         m.pr_number = 7;
         m.lang = "python";
         m.description = "fix";
         // The flag is plain input from the caller; the short diff text passed below is not cut by
         // anything here.
         m.truncated = true;
         m.alt = "a diff";
         return build_diff_message(c.channel, "--- a\n+++ b\n", m, ThreadRef{c.root, c.root});
       }},
      {"build_forum_post",
       [](const Context& c) { return build_forum_post(c.channel, "post", {c.other}, {{"imeta", "url https://m/x"}}); }},
      {"build_forum_comment",
       [](const Context& c) {
         // Differs from the post sample in having a thread reference and an empty last list, so
         // the case without attachments occurs as well.
         return build_forum_comment(c.channel, "comment", ThreadRef{c.root, c.target}, {c.self}, {});
       }},
      {"build_vote", [](const Context& c) { return build_vote(c.channel, c.target, VoteDirection::Down); }},
      {"build_set_canvas", [](const Context& c) { return build_set_canvas(c.channel, "# Canvas\n"); }},
      {"build_note", [](const Context& c) { return build_note("a note", c.target); }},
      // Reactions and custom emoji.
      {"build_reaction", [](const Context& c) { return build_reaction(c.target, "\xf0\x9f\x91\x80"); }},
      {"build_remove_reaction", [](const Context& c) { return build_remove_reaction(c.target); }},
      {"build_custom_emoji_reaction",
       [](const Context& c) { return build_custom_emoji_reaction(c.target, ":Party:", "https://m/party.png"); }},
      {"build_custom_emoji_set",
       [](const Context&) {
         // Two entries, so the output shows how a set with more than one emoji is laid out.
         return build_custom_emoji_set({{"party", "https://m/party.png"}, {"zed", "https://m/zed.gif"}});
       }},
      // Channel administration and membership.
      {"build_join", [](const Context& c) { return build_join(c.channel); }},
      {"build_leave", [](const Context& c) { return build_leave(c.channel); }},
      {"build_delete_channel", [](const Context& c) { return build_delete_channel(c.channel); }},
      {"build_archive", [](const Context& c) { return build_archive(c.channel); }},
      {"build_unarchive", [](const Context& c) { return build_unarchive(c.channel); }},
      {"build_set_topic", [](const Context& c) { return build_set_topic(c.channel, "topic"); }},
      {"build_set_purpose", [](const Context& c) { return build_set_purpose(c.channel, "purpose"); }},
      {"build_add_member", [](const Context& c) { return build_add_member(c.channel, c.other, MemberRole::Guest); }},
      // Self-tagging is off here, so signing drops the "p" tag naming the signer.
      {"build_add_member (self)",
       [](const Context& c) { return build_add_member(c.channel, c.self, MemberRole::Admin); }},
      {"build_remove_member", [](const Context& c) { return build_remove_member(c.channel, c.other); }},
      {"build_dm_add_member", [](const Context& c) { return build_dm_add_member(c.channel, c.other); }},
      {"build_create_channel",
       [](const Context& c) {
         // The name starts with a space and a '#', so the sample covers a name that is not in
         // plain form.
         return build_create_channel(c.channel, " #general", ChannelVisibility::Private, ChannelType::Forum, "about",
                                     86400);
       }},
      {"build_update_channel",
       [](const Context& c) {
         return build_update_channel(c.channel, "renamed", "about", "open", TtlChange::clear());
       }},
      // Moderation, identity, presence, profile and observer frames.
      {"build_moderation_ban", [](const Context& c) { return build_moderation_ban(c.other, 1700003600ull, "spam"); }},
      {"build_moderation_unban", [](const Context& c) { return build_moderation_unban(c.other); }},
      {"build_moderation_timeout",
       [](const Context& c) { return build_moderation_timeout(c.other, 1700000600, "cool off"); }},
      {"build_moderation_untimeout", [](const Context& c) { return build_moderation_untimeout(c.other); }},
      {"build_moderation_resolve_report",
       [](const Context&) {
         // 64 lowercase hex digits, the text length of a 32-byte id.
         return build_moderation_resolve_report(std::string(64, 'a'), "resolved", "delete", "handled");
       }},
      {"build_archive_identity_request",
       [](const Context& c) {
         // Supplies every optional part, with the attestation as four strings. Its last string has
         // 128 hex digits, the length of a 64-byte Schnorr signature in hex.
         return build_archive_identity_request(c.self, "archive me", "retired", c.other,
                                               AuthTagParts{"auth", c.other, "kind=9035", std::string(128, 'b')});
       }},
      {"build_unarchive_identity_request",
       [](const Context& c) {
         // The counterpart of the archive sample: empty content and both trailing options absent.
         return build_unarchive_identity_request(c.self, "", "back", std::nullopt, std::nullopt);
       }},
      {"build_presence_update", [](const Context&) { return build_presence_update("online"); }},
      {"build_user_status", [](const Context&) { return build_user_status(" in a meeting ", "\xf0\x9f\x93\x85"); }},
      {"build_profile",
       [](const Context&) {
         // The quotes and the line break test nested escaping. A profile's content is JSON inside
         // a string of the event's JSON, so a quote in the name becomes \" in the content and \\\"
         // on the wire, and the line break becomes \n and then \\n.
         return build_profile("Kim \"K\"", "kim", "https://m/k.png", "line\nbreak", "kim@example.com");
       }},
      {"build_contact_list",
       [](const Context& c) {
         // The first contact has a relay and a name, the second has neither, so both the full and
         // the bare entry occur.
         return build_contact_list(
             {{c.other, "wss://relay.example", "bo"}, {std::string(64, 'c'), std::nullopt, std::nullopt}});
       }},
      {"build_agent_observer_frame",
       [](const Context& c) { return build_agent_observer_frame(c.other, c.self, "telemetry", c.ciphertext); }},
      // Git repositories, issues, patches, pull requests and status.
      {"build_repo_announcement",
       [](const Context&) {
         return build_repo_announcement("vorn", "Vorn", "The tooling", {"https://git.example/vorn.git"},
                                        "https://git.example/vorn", {"wss://relay.example"});
       }},
      {"build_repo_announcement_with_tags",
       [](const Context&) {
         // The tag list brings its own "d" with the value "old" while the first argument says
         // "vorn", so the sample covers an id that is given twice with different values.
         return build_repo_announcement_with_tags("vorn", "",
                                                  {{"d", "old"},
                                                   {"name", "Vorn"},
                                                   {"vorn-channel", "7a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"},
                                                   {"vorn-protect", "refs/heads/main", "push:admin", "no-force-push"}});
       }},
      {"build_git_issue",
       [](const Context& c) {
         // A repository is named by its owner's key and its id. The owner here is the other party,
         // so the signer acts on a repository that is not its own.
         return build_git_issue({c.other, "vorn"}, "Crash on start", "It crashes.", {{"bug"}, {c.other}});
       }},
      {"build_git_issue_assignee_operation",
       [](const Context& c) {
         // The general form, with the operation and an earlier event's id as arguments. The four
         // samples after it cover the named variants: assign and unassign, each with and without
         // that earlier id. Ids go in as hex text, hence event_id_hex.
         return build_git_issue_assignee_operation({c.other, "vorn"}, event_id_hex(c.root), {c.other}, "Assigned",
                                                   GitIssueAssigneeOp::Assign, event_id_hex(c.target));
       }},
      {"build_git_issue_assignment",
       [](const Context& c) {
         return build_git_issue_assignment({c.other, "vorn"}, event_id_hex(c.root), {c.other}, "Assigned");
       }},
      {"build_git_issue_unassignment",
       [](const Context& c) {
         return build_git_issue_unassignment({c.other, "vorn"}, event_id_hex(c.root), {c.other}, "Unassigned");
       }},
      {"build_git_issue_assignment_with_prior",
       [](const Context& c) {
         // Content is empty in the two variants with an earlier event, while the two without one
         // carry text.
         return build_git_issue_assignment_with_prior({c.other, "vorn"}, event_id_hex(c.root), {c.other}, "",
                                                      event_id_hex(c.target));
       }},
      {"build_git_issue_unassignment_with_prior",
       [](const Context& c) {
         return build_git_issue_unassignment_with_prior({c.other, "vorn"}, event_id_hex(c.root), {c.other}, "",
                                                        event_id_hex(c.target));
       }},
      {"build_git_patch",
       [](const Context& c) {
         GitPatchMeta m;
         // Each hash repeats a different hex digit, so the output shows which field ended up in
         // which tag. 40 digits is the length of a full SHA-1.
         m.euc = std::string(40, 'e');
         m.root = true;
         m.commit = std::string(40, 'c');
         m.parent_commit = std::string(40, 'b');
         // Time and zone are strings, not numbers; the time is the same second as kCreatedAt.
         m.committer = GitCommitter{"Ada", "ada@example.org", "1700000000", "0"};
         return build_git_patch({c.other, "vorn"}, "From c\n--- a/x\n+++ b/x\n", m);
       }},
      {"build_git_pull_request",
       [](const Context& c) {
         GitPullRequestMeta m;
         m.subject = "Add feature";
         m.labels = {"enhancement"};
         m.commit = std::string(40, 'c');
         m.clone_urls = {"https://git.example/fork.git"};
         // The field takes text, so the UUID is written out first.
         m.channel_id = c.channel.to_string();
         m.branch_name = "feature";
         m.merge_base = std::string(40, 'b');
         return build_git_pull_request({c.other, "vorn"}, "Please pull.", m);
       }},
      {"build_git_pr_update",
       [](const Context& c) {
         GitPrUpdateMeta m;
         m.pr_event = event_id_hex(c.target);
         m.pr_author = c.other;
         // 64 digits, the length of a SHA-256 object id, where the other commit samples have 40.
         m.commit = std::string(64, 'd');
         m.clone_urls = {"https://git.example/fork.git"};
         return build_git_pr_update({c.other, "vorn"}, "v2", m);
       }},
      {"build_git_status",
       [](const Context& c) {
         GitStatusMeta m;
         m.root_event = event_id_hex(c.root);
         m.recipients = {c.other};
         m.repo = GitRepoCoord{c.other, "vorn"};
         // The text joins an id and a relay URL with a colon. The URL has a colon of its own, and
         // the 64 hex digits have none, so the first colon is the separator.
         m.applied_patches = {GitAppliedPatchRef::parse(event_id_hex(c.target) + ":wss://relay.example")};
         m.merge_commit = std::string(40, 'f');
         m.applied_as_commits = {std::string(40, 'a')};
         return build_git_status(GitStatus::Merged, "Merged.", m);
       }},
      // Projects.
      {"build_project",
       [](const Context& c) {
         // The repository is referred to by its address, kind:owner key:id, with 30617 as the
         // NIP-34 kind of a repository announcement, and a relay beside it.
         return build_project("tooling", "Tooling", "All of it",
                              {{"30617:" + c.other + ":vorn", "wss://relay.example"}}, c.channel.to_string(), "listed");
       }},
      {"build_project_with_tags",
       [](const Context& c) {
         // Here the caller writes the tags, including "d" and the repository address, and the
         // content is empty.
         return build_project_with_tags("", {{"d", "tooling"}, {"a", "30617:" + c.other + ":vorn"}, {"t", "x"}});
       }},
      // Workflows and addressable deletion.
      {"build_workflow_def",
       [](const Context& c) { return build_workflow_def(c.channel, c.channel, "name: build\n"); }},
      {"build_workflow_update",
       [](const Context& c) {
         // The same UUID is passed for the first two arguments, as in the definition sample; the
         // update adds the hex id of an event.
         return build_workflow_update(c.channel, c.channel, "name: build\n", event_id_hex(c.target));
       }},
      {"build_workflow_delete", [](const Context& c) { return build_workflow_delete(c.self, c.channel); }},
      {"build_workflow_trigger", [](const Context& c) { return build_workflow_trigger(c.channel); }},
      {"build_workflow_approval",
       [](const Context&) { return build_workflow_approval(std::string(64, 'A'), false, "not yet"); }},
      {"build_delete_addressable", [](const Context& c) { return build_delete_addressable(30621, c.self, "tooling"); }},
      {"build_delete_addressable (replaceable)",
       [](const Context& c) { return build_delete_addressable(10002, c.self, ""); }},
  };
}

// For setup errors only. It writes to stderr, so stdout carries nothing but JSON lines, and
// returns 1 so that main can return the call directly.
int fail(const std::string& what) {
  std::fprintf(stderr, "sdk-driver: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  auto signer = nostr::SecretKey::from_hex(kSignerSecret);
  auto other = nostr::SecretKey::from_hex(kOtherSecret);
  if (!signer || !other) return fail("bad test key");

  Context ctx;
  ctx.self = signer->public_key().to_hex();
  ctx.other = other->public_key().to_hex();
  ctx.channel = Uuid::parse("7a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d").value();
  ctx.target = id_filled(0x22);
  ctx.root = id_filled(0x11);
  // NIP-44 derives the same key from either side's secret and the other's public key, so the
  // holder of the other secret can decrypt the frame.
  auto key = nostr::nip44::conversation_key(*signer, other->public_key());
  if (!key) return fail(key.error().message());
  // Encrypted for real, as the observer frame sample passes this text on as its content.
  auto cipher = nostr::nip44::encrypt(*key, R"({"type":"telemetry","seq":1})");
  if (!cipher) return fail(cipher.error().message());
  ctx.ciphertext = *cipher;

  // Turns 1 at the first failure but does not stop the loop, so one run reports on every builder.
  int status = 0;
  for (const auto& s : samples()) {
    // Dumping the label as JSON adds the quotes and any escapes, which is why the format strings
    // below have none around the name.
    const std::string name = vorn::platform::json::dump(vorn::platform::json::Json(s.name));
    std::string error;
    // Building and signing can each fail; both put their message into `error` and share the output
    // at the end of the loop body.
    auto built = s.build(ctx);
    if (!built) {
      error = built.error().message();
    } else if (auto signed_event = nostr::sign(*built, *signer, kCreatedAt); !signed_event) {
      error = signed_event.error().message();
    } else {
      // The wire form exactly as our signer wrote it.
      std::printf("{\"name\":%s,\"event\":%s}\n", name.c_str(), nostr::to_json(*signed_event).c_str());
      // Skips the failure part, so what follows is reached only with `error` set.
      continue;
    }
    status = 1;
    std::printf("{\"name\":%s,\"error\":%s}\n", name.c_str(),
                vorn::platform::json::dump(vorn::platform::json::Json(error)).c_str());
  }
  // The same exit code as a setup failure, but in this case stdout holds one line for each sample.
  return status;
}
