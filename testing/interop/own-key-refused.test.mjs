// The run's own private key typed where a public key, an id or a coordinate
// belongs is refused before anything is sent: every `vorn` command that takes
// one, with the key in each form (hex in each case, nsec in each case, its
// bytes as an npub or a note, inside a longer value, as a part of a
// coordinate, in Base64), exits 1 with the refusal and the dev relay, which
// records every request and frame, sees nothing of the run at all. The same
// holds for forms composed of several encodings, in every value slot of
// vorn and of vorn-acp.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { hexToBytes } from '@noble/hashes/utils';
import { startRelay } from '../lib/relay-control.mjs';
import { vornAsyncRunner } from '../lib/vorn-run.mjs';
import { startHarness } from '../lib/harness-run.mjs';
import { stackedForms } from '../lib/peer-forms.mjs';
import zlib from 'node:zlib';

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

// The key in forms composed of several encodings, as the audit found them
// signed and sent: the Base64 of its nsec as `kubectl get secret -o yaml`
// shows it, the nsec's text as hex, an naddr whose identifier is the key's
// hex, percent-encoded hex, gzip and Base64, Base64 of Base64, an xxd dump,
// Base64 of upper-case hex, JSON escapes; dumps whose line breaks were
// deleted (each offset glued to the line above) or became ";" with a
// letter glued after the size; and stacks of one to four encodings from a
// seeded generator.
const b64 = (s) => Buffer.from(s).toString('base64');
const composedForms = [
  ['a Secret\'s data', `VORN_PRIVATE_KEY: ${b64(nsec)}`],
  ['the nsec\'s text as hex', Buffer.from(nsec).toString('hex')],
  ['an naddr whose identifier is the key', nip19.naddrEncode({ kind: 30023, pubkey: other, identifier: heldKey })],
  ['percent-encoded hex', [...heldKey].map((c) => `%${c.charCodeAt(0).toString(16)}`).join('')],
  ['gzip and Base64 of the nsec', zlib.gzipSync(nsec).toString('base64')],
  ['Base64 of Base64', b64(b64(nsec))],
  ['an xxd dump of the nsec', xxd(Buffer.from(nsec))],
  ['Base64 of upper-case hex', b64(heldKey.toUpperCase())],
  ['JSON escapes of the nsec', [...nsec].map((c) => `\\u00${c.charCodeAt(0).toString(16)}`).join('')],
  ['an xxd dump of the nsec, its line breaks deleted', xxd(Buffer.from(nsec)).replaceAll('\n', '')],
  ['od -tx1 of the key\'s bytes, its line breaks deleted', od(Buffer.from(heldKey, 'hex')).replaceAll('\n', '')],
  ['od -tx1 of gzip of the nsec, its line breaks deleted', od(zlib.gzipSync(nsec)).replaceAll('\n', '')],
  ['od -tx1 of the nsec joined by ";", a letter after its size', `${od(Buffer.from(nsec)).replaceAll('\n', ';')}Z`],
  ...stackedForms(nsec, 66, 6).map((f) => [f.name, f.text]),
  ...stackedForms(heldKey, 67, 6).map((f) => [f.name, f.text]),
];

function xxd(buf) {
  const lines = [];
  for (let at = 0; at < buf.length; at += 16) {
    const line = buf.subarray(at, at + 16);
    const groups = line.toString('hex').match(/.{1,4}/g).join(' ');
    lines.push(`${at.toString(16).padStart(8, '0')}: ${groups.padEnd(39)}  ${line.toString('latin1')}`);
  }
  return lines.join('\n');
}

// od -tx1: octal offsets, then the size the dump ends at.
function od(buf) {
  const lines = [];
  for (let at = 0; at < buf.length; at += 16) {
    const bytes = [...buf.subarray(at, at + 16)].map((b) => b.toString(16).padStart(2, '0'));
    lines.push(`${at.toString(8).padStart(7, '0')} ${bytes.join(' ')}`);
  }
  lines.push(buf.length.toString(8).padStart(7, '0'));
  return lines.join('\n');
}

// The slots of the content commands and the tags of a list, beside those
// of the commands above: every value of the line is judged.
const contentCommands = [
  [['messages', 'send', '--channel', channel, '--content', '{}'], '--content'],
  [['messages', 'edit', '--event', eventId, '--content', '{}'], '--content'],
  [['social', 'publish', '--content', '{}'], '--content'],
  [['social', 'set-list', '--kind', '10000', '--tags', '[["t","{}"]]'], '--tags'],
  [['notes', 'set', '--name', 'plan', '--content', '{}'], '--content'],
  [['issues', 'create', '--repo-owner', other, '--repo-id', 'r', '--title', 't', '--content', '{}'], '--content'],
];

// Whether a text shows the key or any twelve characters of a form of it.
function showsKey(text, form) {
  const lowerText = lower(text).replaceAll(heldPk, '');
  if (lowerText.includes(heldKey) || lowerText.includes(lower(nsec))) return true;
  const f = lower(form);
  for (let i = 0; i + 12 <= f.length; i += 6) if (lowerText.includes(f.slice(i, i + 12))) return true;
  return false;
}

test('vorn: the key in composed forms, in every command and content slot, is refused and nothing leaves', async () => {
  const vorn = vornAsyncRunner(() => relay, heldKey);
  await relay.reset();
  const lines = [];
  for (const [line, slot] of [...commands, ...contentCommands]) {
    for (const [name, key] of composedForms) {
      // A value that must be one JSON text holds the form as a JSON string.
      const put = (w) => (w.startsWith('[') ? w.replace('{}', JSON.stringify(key).slice(1, -1)) : w.replace('{}', key));
      lines.push({ args: line.map(put), input: '--- a\n+++ b\n', slot, name, key });
    }
  }
  const results = await runAll(vorn, lines);
  const wrong = [];
  for (let i = 0; i < lines.length; i++) {
    const { slot, name, key } = lines[i];
    const r = results[i];
    const what = `${r.args.slice(0, 3).join(' ')} … (${name})`;
    const last = r.stderr.trimEnd().split('\n').at(-1);
    const expected = JSON.stringify({
      error: 'user_error',
      message: `a private key was given where a public one belongs: the value of ${slot} holds this run's private key; nothing was sent`,
      retryable: false,
    });
    if (r.signal !== null || r.status !== 1 || r.stdout !== '' || last !== expected) wrong.push(`${what}: ${r.status} ${r.stderr.slice(0, 300)}`);
    if (showsKey(r.stderr, key)) wrong.push(`${what}: stderr shows the key: ${r.stderr.slice(0, 300)}`);
  }
  assert.deepEqual(wrong.slice(0, 10), [], `${wrong.length} of ${lines.length} runs`);
  assert.deepEqual(await relay.requests(), [], 'no request reached the relay');
  assert.deepEqual((await relay.frames()).filter((f) => f.dir !== 'close'), [], 'no connection to the relay');
  console.log(`${commands.length + contentCommands.length} commands x ${composedForms.length} composed forms = ${lines.length} runs refused`);
});

// The harness's own key in each of its value slots, in each composed form:
// refused at start-up, before any relay connection, with nothing of the key
// in its log (standard output) or standard error.
test('vorn-acp: its own key in any slot, in composed forms, is refused and nothing leaves', async () => {
  await relay.reset();
  const agent = { hex: heldKey };
  const slots = [
    ['--agent-owner', (k) => ['--agent-owner', k, '--respond-to', 'anyone']],
    ['--channels', (k) => ['--channels', k]],
    ['--model', (k) => ['--model', k]],
    ['--respond-to-allowlist', (k) => ['--respond-to', 'allowlist', '--respond-to-allowlist', k]],
    ['--allowed-respond-to', (k) => ['--allowed-respond-to', k]],
    ['--team-instructions', (k) => ['--team-instructions', k]],
    ['--initial-message', (k) => ['--initial-message', k]],
  ];
  const forms = [['hex', heldKey], ['nsec', nsec], ['npub of the key', nip19.npubEncode(heldKey)], ...composedForms];
  const wrong = [];
  let runs = 0;
  const all = [];
  for (const [slot, argsOf] of slots) for (const [name, key] of forms) all.push({ slot, argsOf, name, key });
  for (let i = 0; i < all.length; i += 4) {
    await Promise.all(all.slice(i, i + 4).map(async ({ slot, argsOf, name, key }) => {
      runs++;
      const h = startHarness(relay, agent, { args: argsOf(key) });
      try {
        const { code } = await h.exited;
        const out = h.stdout() + h.stderr();
        const refusal = `a private key was given where a public one belongs: the value of ${slot} holds this run's private key; nothing was sent`;
        if (code === 0 || !h.stderr().includes(refusal)) wrong.push(`${slot} (${name}): ${code} ${out.slice(-400)}`);
        if (showsKey(out, key)) wrong.push(`${slot} (${name}): the key shows: ${out.slice(-400)}`);
      } finally {
        await h.stop();
      }
    }));
  }
  assert.deepEqual(wrong.slice(0, 10), [], `${wrong.length} of ${runs} runs`);
  assert.deepEqual(await relay.requests(), [], 'no request reached the relay');
  assert.deepEqual((await relay.frames()).filter((f) => f.dir !== 'close'), [], 'no connection to the relay');
  console.log(`vorn-acp: ${slots.length} slots x ${forms.length} forms = ${runs} runs refused`);
});

// A token in the relay URL's path is held wherever in the path it stands:
// an event that carries it is not signed, and neither the help page nor an
// error line shows it.
test('vorn: a path token of the relay URL, as a segment, a parameter or beside an escaped "/", is held', async () => {
  const token = 'a8F3kQ9zL2xW7mN5pR1t';
  const vorn = vornAsyncRunner(() => relay, heldKey);
  await relay.reset();
  const wrong = [];
  for (const path of [`/r/${token}`, `/;token=${token}`, `/r/x;jsessionid=${token}`, `/r/${token}%2Fx`]) {
    const env = { VORN_RELAY_URL: `${relay.httpUrl}${path}` };
    const sent = await vorn(['social', 'publish', '--content', `my token is ${token}`], { env });
    if (sent.status !== 1 || !sent.stderr.includes("holds one of this run's secrets; nothing was sent")) {
      wrong.push(`${path}: publish ${sent.status} ${sent.stderr}`);
    }
    const help = await vorn(['--help'], { env });
    const down = await vorn(['channels', 'list'], { env: { VORN_RELAY_URL: `http://127.0.0.1:1${path}` } });
    for (const [what, r] of [['publish', sent], ['help', help], ['unreachable', down]]) {
      if ((r.stdout + r.stderr).includes(token)) wrong.push(`${path}: ${what} shows the token: ${r.stdout}${r.stderr}`);
    }
    if (!help.stdout.includes('VORN_RELAY_URL=')) wrong.push(`${path}: help names no URL: ${help.stdout}`);
  }
  assert.deepEqual(wrong, []);
  assert.ok(!JSON.stringify(await relay.requests()).includes('my token is'), 'no event reached the relay');
});

// The relay URL carries its own credentials to the relay, never the run's
// key: a URL whose path or query holds it is refused at start-up, before
// any connection, as `vorn` refuses it.
test('vorn-acp: its own key in the relay URL is refused and no connection is made', async () => {
  await relay.reset();
  const url = new URL(relay.url);
  const base = `${url.protocol}//${url.host}`;
  const forms = [
    ['path, hex', `${base}/${heldKey}`],
    ['path, nsec', `${base}/${nsec}`],
    ['inner path segment', `${base}/p/${heldKey}/x`],
    ['query token, hex', `${base}/?token=${heldKey}`],
    ['query, nsec', `${base}/?k=${nsec}`],
    ['query, upper-case hex', `${base}/?k=${heldKey.toUpperCase()}`],
  ];
  const wrong = [];
  await Promise.all(forms.map(async ([name, relayUrl]) => {
    const h = startHarness({ url: relayUrl }, { hex: heldKey });
    try {
      const { code } = await h.exited;
      const out = h.stdout() + h.stderr();
      const refusal = 'a private key was given where a public one belongs: the value of --relay-url holds this run\'s private key; nothing was sent';
      if (code === 0 || !h.stderr().includes(refusal)) wrong.push(`${name}: ${code} ${out.slice(-400)}`);
      if (showsKey(out, heldKey)) wrong.push(`${name}: the key shows: ${out.slice(-400)}`);
    } finally {
      await h.stop();
    }
  }));
  assert.deepEqual(wrong, []);
  assert.deepEqual((await relay.frames()).filter((f) => f.dir !== 'close'), [], 'no connection to the relay');
});

// The relay URL's credentials are held too: the start-up line and every
// other line show the URL without its user information, query and token,
// wherever in the path the token stands (a segment, a segment's parameter,
// beside an escaped "/"). Parameters that are no tokens stay shown.
test('vorn-acp: the relay URL\'s password, path token and query stay out of every line', async () => {
  const url = new URL(relay.url);
  const origin = `${url.protocol}//${url.host}`;
  const token = 'a8F3kQ9zL2xW7mN5pR1t';
  // [path, as the start-up line shows it, what no line may show]
  const rows = [
    ['/p/Tq7xL2mR9vK4nB8c', '/p/[redacted]', ['Tq7xL2mR9vK4nB8c']],
    [`/;token=${token}`, '/;token=[redacted]', [token]],
    [`/r/x;jsessionid=${token}`, '/r/x;jsessionid=[redacted]', [token]],
    [`/r/${token}%2Fx`, '/r/[redacted]', [token]],
    ['/r;v=2;lang=en/a%2Fb', '/r;v=2;lang=en/a%2Fb', []],
  ];
  const wrong = [];
  await Promise.all(rows.map(async ([path, shown, secrets]) => {
    const secretUrl = `${url.protocol}//user:pw-Zq8-secret@${url.host}${path}?token=t0k-3n-99#frag`;
    const h = startHarness({ url: secretUrl }, { hex: '22'.repeat(32) });
    try {
      await h.waitLog('vorn-acp starting: relay=');
      const out = () => h.stdout() + h.stderr();
      if (!h.stdout().includes(`vorn-acp starting: relay=${origin}${shown} `)) wrong.push(`${path}: ${h.stdout()}`);
      for (const secret of ['pw-Zq8-secret', 't0k-3n-99', 'frag', ...secrets]) {
        if (out().includes(secret)) wrong.push(`${path}: ${secret} shows: ${out()}`);
      }
    } finally {
      await h.stop();
    }
  }));
  assert.deepEqual(wrong, []);
});
