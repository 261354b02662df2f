// Every event the builders make, once signed by our code, must pass
// nostr-tools' verifyEvent, with the kind and tag shape the builder promises.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { verifyEvent } from 'nostr-tools/pure';

const driver = `${process.env.VORN_BIN_DIR}/sdk-driver`;

// name -> expected kind and the first value of each tag, in order.
// One line per driver sample; the git, project and workflow samples follow.
const expected = {
  build_message: { kind: 9, tags: ['h', 'e', 'e', 'p', 'p', 'broadcast', 'imeta', 'emoji'] },
  build_edit: { kind: 40003, tags: ['h', 'e'] },
  build_delete_message_with_options: { kind: 9005, tags: ['h', 'e', 'action_id', 'reason_code', 'public_reason'] },
  build_diff_message: {
    kind: 40008,
    tags: ['h', 'repo', 'commit', 'file', 'parent-commit', 'branch', 'pr', 'l', 'description', 'truncated', 'alt', 'e'],
  },
  build_forum_post: { kind: 45001, tags: ['h', 'p', 'imeta'] },
  build_forum_comment: { kind: 45003, tags: ['h', 'e', 'e', 'p'] },
  build_vote: { kind: 45002, tags: ['h', 'e'] },
  build_set_canvas: { kind: 40100, tags: ['h'] },
  build_note: { kind: 1, tags: ['e'] },
  build_reaction: { kind: 7, tags: ['e'] },
  build_remove_reaction: { kind: 5, tags: ['e'] },
  build_custom_emoji_reaction: { kind: 7, tags: ['e', 'emoji'] },
  build_custom_emoji_set: { kind: 30030, tags: ['d', 'emoji', 'emoji'] },
  build_join: { kind: 9021, tags: ['h'] },
  build_leave: { kind: 9022, tags: ['h'] },
  build_delete_channel: { kind: 9008, tags: ['h'] },
  build_archive: { kind: 9002, tags: ['h', 'archived'] },
  build_unarchive: { kind: 9002, tags: ['h', 'archived'] },
  build_set_topic: { kind: 9002, tags: ['h', 'topic'] },
  build_set_purpose: { kind: 9002, tags: ['h', 'purpose'] },
  build_add_member: { kind: 9000, tags: ['h', 'p', 'role'] },
  'build_add_member (self)': { kind: 9000, tags: ['h', 'p', 'role'] },
  build_remove_member: { kind: 9001, tags: ['h', 'p'] },
  build_dm_add_member: { kind: 41011, tags: ['h', 'p'] },
  build_create_channel: { kind: 9007, tags: ['h', 'name', 'visibility', 'channel_type', 'about', 'ttl'] },
  build_update_channel: { kind: 9002, tags: ['h', 'name', 'about', 'visibility', 'ttl'] },
  build_moderation_ban: { kind: 9040, tags: ['p', 'expiration', 'reason'] },
  build_moderation_unban: { kind: 9041, tags: ['p'] },
  build_moderation_timeout: { kind: 9042, tags: ['p', 'expiration', 'reason'] },
  build_moderation_untimeout: { kind: 9043, tags: ['p'] },
  build_moderation_resolve_report: { kind: 9044, tags: ['report', 'status', 'action', 'reason'] },
  build_archive_identity_request: { kind: 9035, tags: ['-', 'p', 'reason', 'replaced-by', 'auth'] },
  build_unarchive_identity_request: { kind: 9036, tags: ['-', 'p', 'reason'] },
  build_presence_update: { kind: 20001, tags: ['status'] },
  build_user_status: { kind: 30315, tags: ['d', 'emoji'] },
  build_profile: { kind: 0, tags: [] },
  build_contact_list: { kind: 3, tags: ['p', 'p'] },
  build_agent_observer_frame: { kind: 24200, tags: ['p', 'agent', 'frame'] },
  build_repo_announcement: { kind: 30617, tags: ['d', 'name', 'description', 'clone', 'web', 'relays'] },
  build_repo_announcement_with_tags: { kind: 30617, tags: ['d', 'name', 'vorn-channel', 'vorn-protect'] },
  build_git_issue: { kind: 1621, tags: ['a', 'p', 'p', 'subject', 't'] },
  build_git_issue_assignee_operation: { kind: 1, tags: ['e', 'a', 'p', 't', 'prior'] },
  build_git_issue_assignment: { kind: 1, tags: ['e', 'a', 'p', 't'] },
  build_git_issue_unassignment: { kind: 1, tags: ['e', 'a', 'p', 't'] },
  build_git_issue_assignment_with_prior: { kind: 1, tags: ['e', 'a', 'p', 't', 'prior'] },
  build_git_issue_unassignment_with_prior: { kind: 1, tags: ['e', 'a', 'p', 't', 'prior'] },
  build_git_patch: { kind: 1617, tags: ['a', 'r', 'p', 't', 'commit', 'r', 'parent-commit', 'committer'] },
  build_git_pull_request: {
    kind: 1618,
    tags: ['a', 'p', 'subject', 't', 'c', 'h', 'clone', 'branch-name', 'merge-base'],
  },
  build_git_pr_update: { kind: 1619, tags: ['a', 'p', 'E', 'P', 'c', 'clone'] },
  build_git_status: {
    kind: 1631,
    tags: ['e', 'p', 'a', 'q', 'merge-commit', 'r', 'applied-as-commits', 'r'],
  },
  build_project: { kind: 30621, tags: ['d', 'name', 'description', 'a', 'vorn-channel', 'vorn-visibility'] },
  build_project_with_tags: { kind: 30621, tags: ['d', 'a', 't'] },
  build_workflow_def: { kind: 30620, tags: ['d', 'h'] },
  build_workflow_update: { kind: 30620, tags: ['d', 'h', 'expected-revision'] },
  build_workflow_delete: { kind: 5, tags: ['a'] },
  build_workflow_trigger: { kind: 46020, tags: ['d'] },
  build_workflow_approval: { kind: 46031, tags: ['d'] },
  build_delete_addressable: { kind: 5, tags: ['a'] },
  'build_delete_addressable (replaceable)': { kind: 5, tags: ['a'] },
};

function runDriver() {
  let out;
  try {
    out = execFileSync(driver, { encoding: 'utf8' });
  } catch (err) {
    // A refused sample makes the driver exit 1; its lines still say which.
    out = err.stdout ?? '';
    if (!out) throw err;
  }
  return out.trim().split('\n').map((line) => JSON.parse(line));
}

const lines = runDriver();
const byName = new Map(lines.map((l) => [l.name, l]));

test('the driver makes every expected sample, each once, none refused', () => {
  assert.equal(byName.size, lines.length, 'duplicate sample names');
  for (const l of lines) assert.equal(l.error, undefined, `${l.name}: ${l.error}`);
  for (const name of Object.keys(expected)) assert.ok(byName.has(name), `missing sample ${name}`);
  for (const name of byName.keys()) assert.ok(name in expected, `no expectation for sample ${name}`);
});

test('every signed event passes verifyEvent', () => {
  for (const { name, event } of lines) {
    assert.ok(event, name);
    assert.equal(verifyEvent({ ...event }), true, `${name} fails verifyEvent`);
  }
});

test('kinds and tag shapes are as the builders promise', () => {
  for (const { name, event } of lines) {
    const want = expected[name];
    if (!want || !event) continue;
    assert.equal(event.kind, want.kind, `${name} kind`);
    assert.deepEqual(event.tags.map((t) => t[0]), want.tags, `${name} tags`);
    for (const t of event.tags) {
      assert.ok(Array.isArray(t) && t.length > 0, `${name}: empty tag`);
      for (const v of t) assert.equal(typeof v, 'string', `${name}: non-string tag value`);
    }
  }
});

test('a "p" tag naming the signer survives signing where the builder means it', () => {
  const message = byName.get('build_message').event;
  assert.ok(message.tags.some((t) => t[0] === 'p' && t[1] === message.pubkey), 'message keeps the self mention');
  const archive = byName.get('build_archive_identity_request').event;
  assert.deepEqual(archive.tags[1], ['p', archive.pubkey]);
  const selfAdd = byName.get('build_add_member (self)').event;
  // The member of a membership event is its subject, also when that is the signer.
  assert.deepEqual(selfAdd.tags[1], ['p', selfAdd.pubkey]);
});

test('values are written in their canonical forms', () => {
  const message = byName.get('build_message').event;
  assert.deepEqual(message.tags[0], ['h', '7a1c2b3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d']);
  assert.deepEqual(message.tags[1], ['e', '11'.repeat(32), '', 'root']);
  assert.deepEqual(message.tags[2], ['e', '22'.repeat(32), '', 'reply']);
  assert.deepEqual(byName.get('build_vote').event.content, '-');
  assert.deepEqual(byName.get('build_create_channel').event.tags[1], ['name', 'general']);
  assert.deepEqual(byName.get('build_update_channel').event.tags[4], ['ttl', '']);
  assert.equal(
    byName.get('build_profile').event.content,
    '{"about":"line\\nbreak","display_name":"Kim \\"K\\"","name":"kim","nip05":"kim@example.com","picture":"https://m/k.png"}',
  );
  assert.equal(byName.get('build_custom_emoji_reaction').event.content, ':party:');
});

test('git and deletion coordinates name the repository and the event', () => {
  const issue = byName.get('build_git_issue').event;
  const owner = issue.tags[1][1];
  assert.deepEqual(issue.tags[0], ['a', `30617:${owner}:vorn`]);
  const del = byName.get('build_delete_addressable').event;
  assert.deepEqual(del.tags, [['a', `30621:${del.pubkey}:tooling`]]);
  // A replaceable event has no "d": its coordinate ends in ":".
  const replaceable = byName.get('build_delete_addressable (replaceable)').event;
  assert.deepEqual(replaceable.tags, [['a', `10002:${replaceable.pubkey}:`]]);
  assert.deepEqual(byName.get('build_workflow_approval').event.tags, [['d', 'A'.repeat(64)]]);
});
