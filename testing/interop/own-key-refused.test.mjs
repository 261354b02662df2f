// The run's own private key typed where a public key, an id or a coordinate
// belongs is refused before anything is sent: every `vorn` command that takes
// one, with the key in each form (hex in each case, nsec in each case, its
// bytes as an npub or a note, inside a longer value, as a part of a
// coordinate, in Base64), exits 1 with the refusal and the dev relay, which
// records every request and frame, sees nothing of the run at all.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { hexToBytes } from '@noble/hashes/utils';
import { startRelay } from '../lib/relay-control.mjs';
import { vornAsyncRunner } from '../lib/vorn-run.mjs';

const heldKey = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const heldPk = getPublicKey(hexToBytes(heldKey));
const nsec = nip19.nsecEncode(hexToBytes(heldKey));
const other = getPublicKey(hexToBytes('22'.repeat(32)));
const channel = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const eventId = 'ab'.repeat(32);

// [name, the key as typed]
const forms = [
  ['hex', heldKey],
  ['HEX', heldKey.toUpperCase()],
  ['mixed-case hex', [...heldKey].map((c, i) => (i % 3 ? c : c.toUpperCase())).join('')],
  ['nsec', nsec],
  ['NSEC', nsec.toUpperCase()],
  ['npub of the key', nip19.npubEncode(heldKey)],
  ['note of the key', nip19.noteEncode(heldKey)],
  ['inside a longer value', `nostr:${nsec}`],
  ['author of a coordinate', `30617:${heldKey}:repo`],
  ['identifier of a coordinate', `30617:${other}:${heldKey.toUpperCase()}`],
  ['Base64 of the key', Buffer.from(heldKey, 'hex').toString('base64')],
];

// [command line with "{}" where the key goes, how the refusal names it]
const commands = [
  [['channels', 'add-member', '--channel', channel, '--pubkey', '{}'], '--pubkey'],
  [['channels', 'remove-member', '--channel', channel, '--pubkey', '{}'], '--pubkey'],
  [['dms', 'open', '--pubkey', '{}'], '--pubkey'],
  [['dms', 'add-member', '--channel', channel, '--pubkey', '{}'], '--pubkey'],
  [['mem', 'set', 'doc', 'alpha', '--owner', '{}'], '--owner'],
  [['mem', 'rm', 'doc', '--owner', '{}'], '--owner'],
  [['mem', 'ls', '--owner', '{}'], '--owner'],
  [['mem', 'get', 'doc', '--agent', '{}'], '--agent'],
  [['mem', 'hash', 'doc', '--owner', '{}'], '--owner'],
  [['mem', 'patch', 'doc', '--owner', '{}', '--no-base-hash'], '--owner'],
  [['projects', 'create', 'web', '--repo', '{}'], '--repo'],
  [['projects', 'get', 'web', '--owner', '{}'], '--owner'],
  [['projects', 'list', '--owner', '{}'], '--owner'],
  [['projects', 'add-repo', 'web', '--repo', '{}'], '--repo'],
  [['projects', 'remove-repo', 'web', '--repo', '{}'], '--repo'],
  [['messages', 'send', '--channel', channel, '--content', 'hi', '--mention', '{}'], '--mention'],
  [['messages', 'send', '--channel', channel, '--content', 'hi', '--reply-to', '{}'], '--reply-to'],
  [['messages', 'send-diff', '--channel', channel, '--diff', 'x', '--repo', 'https://g.example/r', '--commit', 'c'.repeat(40), '--reply-to', '{}'], '--reply-to'],
  [['messages', 'edit', '--event', '{}', '--content', 'x'], '--event'],
  [['messages', 'delete', '--event', '{}'], '--event'],
  [['messages', 'thread', '--channel', channel, '--event', '{}'], '--event'],
  [['messages', 'search', '--author', '{}'], '--author'],
  [['messages', 'vote', '--event', '{}', '--direction', 'up'], '--event'],
  [['reactions', 'add', '--event', '{}', '--emoji', '+'], '--event'],
  [['reactions', 'remove', '--event', '{}', '--emoji', '+'], '--event'],
  [['reactions', 'get', '--event', '{}'], '--event'],
  [['users', 'get', '--pubkey', '{}'], '--pubkey'],
  [['users', 'get', '--name', 'bot', '--owner', '{}'], '--owner'],
  [['users', 'presence', '--pubkeys', `${other},{}`], '--pubkeys'],
  [['social', 'publish', '--content', 'x', '--reply-to', '{}'], '--reply-to'],
  [['social', 'event', '--event', '{}'], '--event'],
  [['social', 'notes', '--pubkey', '{}'], '--pubkey'],
  [['social', 'notes', '--pubkey', other, '--before-id', '{}'], '--before-id'],
  [['social', 'contacts', '--pubkey', '{}'], '--pubkey'],
  [['social', 'list', '--pubkey', '{}', '--kind', '10000'], '--pubkey'],
  [['social', 'set-contacts', '--contacts', '[{"pubkey":"{}"}]'], '--contacts'],
  [['social', 'set-list', '--kind', '10000', '--tags', '[["p","{}"]]'], '--tags'],
  [['notes', 'get', '--naddr', '30023:{}:plan'], '--naddr'],
  [['notes', 'get', '--name', 'plan', '--author', '{}'], '--author'],
  [['notes', 'ls', '--author', '{}'], '--author'],
  [['repos', 'get', '--id', 'r', '--owner', '{}'], '--owner'],
  [['repos', 'list', '--owner', '{}'], '--owner'],
  [['patches', 'get', '--event', '{}'], '--event'],
  [['patches', 'list', '--repo-owner', '{}', '--repo-id', 'r'], '--repo-owner'],
  [['patches', 'list', '--repo-owner', other, '--repo-id', 'r', '--author', '{}'], '--author'],
  [['patches', 'status', '--root', '{}', '--status', 'merged'], '--root'],
  [['issues', 'create', '--repo-owner', '{}', '--repo-id', 'r', '--title', 't', '--content', 'c'], '--repo-owner'],
  [['issues', 'create', '--repo-owner', other, '--repo-id', 'r', '--title', 't', '--content', 'c', '--to', '{}'], '--to'],
  [['issues', 'get', '--event', '{}'], '--event'],
  [['issues', 'list', '--repo-owner', '{}', '--repo-id', 'r'], '--repo-owner'],
  [['issues', 'status', '--issue', '{}', '--status', 'open'], '--issue'],
  [['issues', 'assign', '--issue', eventId, '--repo-owner', other, '--repo-id', 'r', '--assignee', '{}'], '--assignee'],
  [['issues', 'unassign', '--issue', '{}', '--repo-owner', other, '--repo-id', 'r', '--assignee', other], '--issue'],
  [['pr', 'open', '--repo-owner', '{}', '--repo-id', 'r', '--subject', 's', '--commit', 'c'.repeat(40), '--clone', 'https://g.example/r'], '--repo-owner'],
  [['pr', 'update', '--repo-owner', other, '--repo-id', 'r', '--pr', eventId, '--pr-author', '{}', '--commit', 'c'.repeat(40), '--clone', 'https://g.example/r'], '--pr-author'],
  [['pr', 'get', '--event', '{}'], '--event'],
  [['pr', 'list', '--repo-owner', other, '--repo-id', 'r', '--author', '{}'], '--author'],
  [['pr', 'status', '--pr', '{}', '--status', 'open'], '--pr'],
  [['agents', 'archive', '{}'], '<TARGET_PUBKEY>'],
  [['agents', 'unarchive', '{}'], '<TARGET_PUBKEY>'],
  [['agents', 'archive', other, '--replaced-by', '{}'], '--replaced-by'],
  [['moderation', 'resolve', '--report', '{}', '--status', 'resolved', '--action', 'dismiss'], '--report'],
  [['moderation', 'ban', '--pubkey', '{}'], '--pubkey'],
  [['moderation', 'unban', '--pubkey', '{}'], '--pubkey'],
  [['moderation', 'timeout', '--pubkey', '{}', '--expires-in', '60'], '--pubkey'],
  [['moderation', 'untimeout', '--pubkey', '{}'], '--pubkey'],
  [['media', 'get', '{}'], '<INPUT>'],
  [['agent', 'add', 'bot', '--owner', '{}', '--dry-run'], '--owner'],
];

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay.stop(); });

// Every form of the key in a line's slot, four runs at a time.
async function runAll(vorn, lines) {
  const results = [];
  for (let i = 0; i < lines.length; i += 4) {
    const batch = lines.slice(i, i + 4);
    results.push(...(await Promise.all(batch.map(({ args, input }) => vorn(args, { input })))));
  }
  return results;
}

const lower = (s) => s.toLowerCase();
function assertNoKey(stderr, what) {
  const shown = lower(stderr).replaceAll(heldPk, '');
  for (const [, form] of forms.slice(0, 8)) assert.ok(!shown.includes(lower(form).replace(/^nostr:/, '')), `${what}: ${stderr}`);
}

test('vorn: each command refuses its own key in each form, and the relay hears nothing', async () => {
  const vorn = vornAsyncRunner(() => relay, heldKey);
  await relay.reset();
  const lines = [];
  for (const [line, slot] of commands) {
    for (const [name, key] of forms) {
      lines.push({ args: line.map((w) => w.replace('{}', key)), input: '--- a\n+++ b\n', slot, name });
    }
  }
  const results = await runAll(vorn, lines);
  // Every run that was not refused as it must be, listed together.
  const wrong = [];
  for (let i = 0; i < lines.length; i++) {
    const { slot, name } = lines[i];
    const r = results[i];
    const what = `${r.args.join(' ')} (${name})`;
    const last = r.stderr.trimEnd().split('\n').at(-1);
    const expected = JSON.stringify({
      error: 'user_error',
      message: `a private key was given where a public one belongs: the value of ${slot} holds this run's private key; nothing was sent`,
      retryable: false,
    });
    if (r.signal !== null || r.status !== 1 || r.stdout !== '' || last !== expected) wrong.push(`${what}: ${r.status} ${r.stderr}`);
    assertNoKey(r.stderr, what);
  }
  assert.deepEqual(wrong, []);
  assert.deepEqual(await relay.requests(), [], 'no request reached the relay');
  assert.deepEqual((await relay.frames()).filter((f) => f.dir !== 'close'), [], 'no connection to the relay');
  // The counts the refusal is proven for.
  console.log(`${commands.length} commands x ${forms.length} forms = ${lines.length} runs refused`);
});

test('vorn: the key in a variable is refused too, and the public key is accepted', async () => {
  const vorn = vornAsyncRunner(() => relay, heldKey);
  await relay.reset();
  const refused = await vorn(['channels', 'get', '--channel', channel], { env: { VORN_AUTH_TAG: `["auth","${heldKey}","","${'0'.repeat(128)}"]` } });
  assert.equal(refused.status, 1, refused.stderr);
  assert.match(JSON.parse(refused.stderr).message, /the value of VORN_AUTH_TAG holds this run's private key; nothing was sent$/);
  assert.deepEqual(await relay.requests(), []);
  // Its own public key where a pubkey belongs is no secret: it goes out.
  const own = await vorn(['users', 'get', '--pubkey', heldPk]);
  assert.equal(own.status, 0, own.stderr);
  assert.ok((await relay.requests()).length > 0);
});
