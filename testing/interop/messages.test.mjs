// `vorn messages` against the dev relay: the filters each subcommand sends
// (keys in byte order), the events it publishes (each verified by
// nostr-tools in the relay and again here), its exact stdout, and its
// refusals with their category and exit status, sending nothing when a
// local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { npubEncode } from 'nostr-tools/nip19';
import { hexToBytes } from '@noble/hashes/utils';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { errorOf, expectError, vornRunner } from '../lib/vorn-run.mjs';

const relayKey = '0f'.repeat(32);
const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));
const twin1 = party('44'.repeat(32));
const twin2 = party('55'.repeat(32));
const stranger = party('66'.repeat(32));

const C = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f'; // an ordinary channel
const D = '0a1b2c3d-0000-4000-8000-00000000000d'; // a direct-message channel
const O = '0a1b2c3d-0000-4000-8000-00000000000e'; // another channel
const F = '0a1b2c3d-0000-4000-8000-00000000000f'; // a channel whose DM record is forged

let relay;
let selfPk;
let tmp;

const vorn = vornRunner(() => relay, me.skHex);

// What the relay saw and stored after the last mark(): the setup's seeds
// are not the command's.
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);

const queries = async () => (await traffic()).filter((r) => r.path === '/query').map((r) => r.body);




const profile = (p, body) => signed(p, 0, [], JSON.stringify(body));

const metadataFilter = (channel) => `[{"#d":["${channel}"],"authors":["${selfPk}"],"kinds":[39000],"limit":1}]`;
const membersFilter = (channel) => `[{"#d":["${channel}"],"authors":["${selfPk}"],"kinds":[39002],"limit":1}]`;
const accepted = (ev, mentions) =>
  `{"accepted":true,"event_id":"${ev.id}","mention_pubkeys":${JSON.stringify(mentions)},"message":""}\n`;

before(async () => {
  relay = await startRelay({ selfKey: relayKey });
  selfPk = relay.selfPubkey;
  tmp = mkdtempSync(join(tmpdir(), 'vorn-messages-'));
});

after(async () => {
  await relay.stop();
  rmSync(tmp, { recursive: true, force: true });
});

beforeEach(async () => {
  await relay.reset();
  await relay.channels([
    { id: C, name: 'general', tags: [['t', 'stream']], members: [me.pk, ana.pk, bo.pk, twin1.pk, twin2.pk] },
    { id: D, tags: [['t', 'dm']], members: [me.pk, ana.pk, bo.pk.toUpperCase()] },
    { id: O, name: 'other', members: [me.pk, ana.pk] },
    { id: F, tags: [['t', 'dm']], members: [me.pk, stranger.pk], signer: stranger.skHex },
  ]);
  await relay.seed([
    profile(ana, { display_name: 'Ana', name: 'ana-k' }),
    profile(bo, { name: 'Bo' }),
    profile(twin1, { name: 'Twin' }),
    profile(twin2, { name: 'twin' }),
  ]);
  await mark();
});

// ---- messages send -------------------------------------------------------

test('send: a plain message to an ordinary channel, the channel typed in another form', async () => {
  const r = vorn(['messages', 'send', '--channel', `{${C.toUpperCase()}}`, '--content', 'hello']);
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(r.status, 0);
  assert.equal(r.stdout, accepted(ev, []));
  assert.equal(ev.kind, 9);
  assert.equal(ev.content, 'hello');
  assert.deepEqual(ev.tags, [['h', C]]);
  assert.deepEqual(await traffic(), [
    { method: 'GET', path: '/', body: '' },
    { method: 'POST', path: '/query', body: metadataFilter(C) },
    { method: 'POST', path: '/events', body: JSON.stringify(ev) },
  ]);
});

test('send: an @name of one member notifies that member', async () => {
  const r = vorn(['messages', 'send', '--channel', C, '--content', '@ana check this, `@bo` stays code']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev, [ana.pk]));
  assert.deepEqual(ev.tags, [['h', C], ['p', ana.pk]]);
  const members = [me.pk, ana.pk, bo.pk, twin1.pk, twin2.pk];
  assert.deepEqual(await queries(), [
    metadataFilter(C),
    membersFilter(C),
    JSON.stringify([{ authors: members, kinds: [0], limit: 5 }]),
  ]);
});

test('send: every DM participant but the sender is addressed, from the relay-signed records', async () => {
  const r = vorn(['messages', 'send', '--channel', D, '--content', 'hi both']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev, [ana.pk, bo.pk]));
  assert.deepEqual(ev.tags, [['h', D], ['p', ana.pk], ['p', bo.pk]]);
  assert.deepEqual(await queries(), [metadataFilter(D), membersFilter(D)]);
});

test('send: a channel without a metadata record is an ordinary channel', async () => {
  const unknown = '0a1b2c3d-0000-4000-8000-0000000000aa';
  const r = vorn(['messages', 'send', '--channel', unknown, '--content', 'hello']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev, []));
  assert.deepEqual(ev.tags, [['h', unknown]]);
});

test('send: channel records not signed by the relay decide nothing', async () => {
  // F's records claim it is a DM with the stranger; they are the stranger's.
  const r = vorn(['messages', 'send', '--channel', F, '--content', 'hello']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev, []));
  assert.deepEqual(ev.tags, [['h', F]]);
});

test('send: mentions that would notify non-members or cannot be resolved are refused', async () => {
  const npub = npubEncode(stranger.pk);
  const hint = `vorn channels add-member --channel ${C.toUpperCase()} --pubkey <pubkey> --role <member|bot>`;
  const cases = [
    [['--mention', stranger.pk], 'hello',
      JSON.stringify({ add_member_command: hint, message: 'mentioned pubkeys are not channel members; add them explicitly before retrying', missing_member_pubkeys: [stranger.pk] })],
    [[], `see nostr:${npub}`,
      JSON.stringify({ add_member_command: hint, message: 'mentioned pubkeys are not channel members; add them explicitly before retrying', missing_member_pubkeys: [stranger.pk] })],
    [[], '@twin look', `mention '@twin' is ambiguous; candidates: ${twin1.pk}, ${twin2.pk}. Retry with --mention <pubkey>`],
    [[], '@nobody look', "mention '@nobody' does not match a current channel member; retry with --mention <pubkey>"],
  ];
  for (const [extra, content, message] of cases) {
    const r = vorn(['messages', 'send', '--channel', C.toUpperCase(), '--content', content, ...extra]);
    expectError(r, 1, 'user_error', message);
  }
  assert.deepEqual(await published(), []);
});

test('send: an explicit identity leaves ambiguous and unknown @names as text', async () => {
  const npub = npubEncode(ana.pk);
  const r = vorn(['messages', 'send', '--channel', C, '--content', '@twin and @nobody and @Bo',
    '--mention', ana.pk.toUpperCase(), '--mention', npub, '--mention', `nostr:${npub}`]);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev, [ana.pk, bo.pk]));
  assert.deepEqual(ev.tags, [['h', C], ['p', ana.pk], ['p', bo.pk]]);
});

test('send: the text from stdin, within the size bound', async () => {
  const text = 'x'.repeat(65536);
  const r = vorn(['messages', 'send', '--channel', C, '--content', '-'], { input: text });
  assert.equal(r.status, 0, r.stderr);
  assert.equal((await onlyPublished()).content, text);
});

test('send: local checks fail before any request', async () => {
  const many = [];
  for (let i = 1; i <= 51; i++) many.push('--mention', getPublicKey(hexToBytes(i.toString(16).padStart(64, '0'))));
  const cases = [
    [['--channel', C, '--content', 'x'.repeat(65537)], 'content exceeds maximum size (65537 > 65536 bytes)'],
    [['--channel', C, '--content', 'a', '--reply-to', 'xyz'], 'must be a 64-character hex string: xyz'],
    [['--channel', 'general', '--content', 'a'], /^invalid UUID: /],
    [['--channel', C, '--content', 'a', '--kind', '45003'], '--reply-to is required for forum comments (kind 45003)'],
    [['--channel', C, '--content', 'a', '--kind', '7', '--file', '/nonexistent.png'],
      '--kind 7 is not supported (use 9, 45001, or 45003)'],
    [['--channel', C, '--content', 'a', '--mention', 'zz'], 'invalid --mention pubkey: zz'],
    [['--channel', C, '--content', 'a', ...many], 'too many --mention values (max 50)'],
  ];
  for (const [args, message] of cases) {
    expectError(vorn(['messages', 'send', ...args]), 1, 'user_error', message);
  }
  const parser = vorn(['messages', 'send', '--channel', C, '--content', 'a', '--kind', '70000']);
  assert.equal(parser.status, 1);
  assert.match(errorOf(parser).message, /70000/);
  assert.deepEqual(await traffic(), []);
});

test('send: a lookup failure keeps its category', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 401, body: { error: 'unauthorized: nope' } });
  const r = vorn(['messages', 'send', '--channel', C, '--content', 'hello']);
  const e = expectError(r, 3, 'auth_error', /unauthorized: nope/);
  assert.equal(e.retryable, false);
  assert.deepEqual(await published(), []);
});

test('send: a refused write fails with the relay\'s message, printing nothing', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200,
    body: { event_id: 'e1', accepted: false, message: 'blocked: not today' } });
  const r = vorn(['messages', 'send', '--channel', C, '--content', 'hello']);
  assert.deepEqual(JSON.parse(r.stderr), { error: 'error', message: 'relay rejected event: blocked: not today', retryable: false });
  expectError(r, 4, 'error', 'relay rejected event: blocked: not today');
});

test('send: an answer that is not JSON fails quoting it, printing nothing', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: 'stored, probably' });
  const r = vorn(['messages', 'send', '--channel', C, '--content', 'hello']);
  expectError(r, 4, 'error', /^relay response is not JSON: .* \(stored, probably\)$/);
});

test('send: replies thread under their target, which must be in the channel', async () => {
  const root = signed(ana, 9, [['h', C]], 'root');
  const inThread = signed(bo, 9, [['h', C], ['e', root.id, '', 'root']], 'in thread', 1700000001);
  const elsewhere = signed(ana, 9, [['h', O]], 'elsewhere');
  await relay.seed([root, inThread, elsewhere], { verify: true });
  await mark();

  let r = vorn(['messages', 'send', '--channel', C, '--content', 'to root', '--reply-to', root.id.toUpperCase()]);
  let ev = (await published()).at(-1);
  assert.equal(r.stdout, accepted(ev, []));
  assert.deepEqual(ev.tags, [['h', C], ['e', root.id, '', 'reply']]);

  r = vorn(['messages', 'send', '--channel', C, '--content', 'deeper', '--reply-to', inThread.id]);
  ev = (await published()).at(-1);
  assert.deepEqual(ev.tags, [['h', C], ['e', root.id, '', 'root'], ['e', inThread.id, '', 'reply']]);

  r = vorn(['messages', 'send', '--channel', C, '--content', 'forum comment', '--kind', '45003', '--reply-to', root.id]);
  ev = (await published()).at(-1);
  assert.equal(ev.kind, 45003);
  assert.deepEqual(ev.tags, [['h', C], ['e', root.id, '', 'reply']]);

  // A forum post asks for no channel type and takes no thread, broadcast or
  // emoji; its reply target must still exist.
  await mark();
  r = vorn(['messages', 'send', '--channel', C, '--content', 'post :party:', '--kind', '45001', '--reply-to', root.id,
    '--broadcast']);
  ev = await onlyPublished();
  assert.equal(ev.kind, 45001);
  assert.deepEqual(ev.tags, [['h', C]]);
  assert.deepEqual(await queries(), [`[{"ids":["${root.id}"],"limit":1}]`]);

  // --kind 9 is the default kind.
  await mark();
  r = vorn(['messages', 'send', '--channel', C, '--content', 'nine', '--kind', '9', '--reply-to', root.id]);
  ev = await onlyPublished();
  assert.equal(ev.kind, 9);
  assert.deepEqual(ev.tags, [['h', C], ['e', root.id, '', 'reply']]);
  assert.deepEqual(await queries(), [metadataFilter(C), `[{"ids":["${root.id}"],"limit":1}]`]);

  const before = (await published()).length;
  expectError(vorn(['messages', 'send', '--channel', C, '--content', 'x', '--reply-to', elsewhere.id]), 1, 'user_error',
    `event ${elsewhere.id} does not belong to channel ${C}`);
  expectError(vorn(['messages', 'send', '--channel', C, '--content', 'x', '--reply-to', 'ab'.repeat(32)]), 1, 'not_found',
    `event ${'ab'.repeat(32)} not found`);
  assert.equal((await published()).length, before);
});

test('send: attachments are uploaded and linked in file order', async () => {
  const png = join(tmp, 'shot.png');
  writeFileSync(png, Buffer.concat([Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'), Buffer.alloc(32, 1)]));
  const mp4 = join(tmp, 'clip.mp4');
  writeFileSync(mp4, Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypisom'), Buffer.alloc(40, 2)]));
  const r = vorn(['messages', 'send', '--channel', C, '--content', 'look', '--file', png, '--file', mp4, '--broadcast']);
  assert.equal(r.status, 0, r.stderr);
  const ev = await onlyPublished();
  const blobs = await relay.blobs();
  assert.equal(blobs.length, 2);
  const [image, video] = ev.tags.filter((t) => t[0] === 'imeta');
  assert.equal(image[2], 'm image/png');
  assert.equal(video[2], 'm video/mp4');
  const imageUrl = image[1].slice(4);
  const videoUrl = video[1].slice(4);
  assert.equal(ev.content, `look\n![image](${imageUrl})\n![video](${videoUrl})`);
  assert.deepEqual(ev.tags.map((t) => t[0]), ['h', 'broadcast', 'imeta', 'imeta']);

  expectError(vorn(['messages', 'send', '--channel', C, '--content', 'x', '--file', join(tmp, 'missing.png')]), 4, 'error',
    new RegExp(`^upload failed for ${join(tmp, 'missing.png')}: cannot access `));
});

test('send: custom emoji come from the palette, the sender\'s own set first', async () => {
  await relay.seed([
    signed(stranger, 30030, [['d', 'vorn:custom-emoji'], ['emoji', 'party', 'https://e.test/theirs.png'],
      ['emoji', 'evil', 'javascript:alert(1)'], ['emoji', 'cat', 'https://e.test/cat.png']], '', 1800000000),
    signed(me, 30030, [['d', 'vorn:custom-emoji'], ['emoji', 'party', 'https://e.test/mine.png']], '', 1700000000),
  ], { verify: true });
  await mark();
  const r = vorn(['messages', 'send', '--channel', C, '--content', ':Party: :cat: :evil: :none: 10:30']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev, []));
  assert.deepEqual(ev.tags, [['h', C], ['emoji', 'party', 'https://e.test/mine.png'], ['emoji', 'cat', 'https://e.test/cat.png']]);
  assert.equal((await queries()).at(-1), '[{"#d":["vorn:custom-emoji"],"kinds":[30030]}]');
});

test('send: a palette failure warns and sends without emoji tags', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/query', bodyIncludes: 'vorn:custom-emoji', status: 400, body: { error: 'bad filter' } });
  const r = vorn(['messages', 'send', '--channel', C, '--content', ':party:']);
  const ev = await onlyPublished();
  assert.equal(r.status, 0);
  assert.equal(r.stderr, 'warning: emoji palette fetch failed (relay error 400: bad filter); sending without emoji tags\n');
  assert.deepEqual(ev.tags, [['h', C]]);
});

// ---- messages get, thread, search ----------------------------------------

function message(p, channel, content, createdAt, extra = []) {
  return signed(p, 9, [['h', channel], ...extra], content, createdAt);
}

test('get: the filter, oldest first with ties in relay order, json and compact', async () => {
  const a = message(ana, C, 'first', 100);
  const b = message(bo, C, 'tie-1', 200);
  const c = message(ana, C, 'tie-2', 200);
  await relay.seed([a, b, c]);
  await mark();
  const json = vorn(['messages', 'get', '--channel', C.toUpperCase()]);
  assert.equal(json.status, 0, json.stderr);
  const rows = JSON.parse(json.stdout);
  // The relay answers newest first, ties by lowest id first.
  const tied = [b, c].sort((x, y) => (x.id < y.id ? -1 : 1));
  assert.deepEqual(rows.map((e) => e.id), [a.id, ...tied.map((e) => e.id)]);
  assert.deepEqual(Object.keys(rows[0]), ['content', 'created_at', 'id', 'kind', 'pubkey', 'sig', 'tags']);
  const compact = vorn(['--format', 'compact', 'messages', 'get', '--channel', C]);
  assert.equal(compact.stdout, JSON.stringify([a, ...tied].map((e) => ({ content: e.content, created_at: e.created_at, id: e.id }))) + '\n');

  await mark();
  vorn(['messages', 'get', '--channel', C, '--limit', '1000', '--kinds', ' 1, x, ,-3, 1984', '--before', '100', '--since', '50']);
  vorn(['messages', 'get', '--channel', `urn:uuid:${C.toUpperCase()}`, '--limit', '0', '--kinds', 'x']);
  assert.deepEqual(await queries(), [
    `[{"#h":["${C}"],"kinds":[1,1984],"limit":200,"since":50,"until":100}]`,
    `[{"#h":["${C}"],"kinds":[9,40002,40008,45001,45003],"limit":0}]`,
  ]);
});

test('get: an answer that is no array prints [], a bad channel sends nothing', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: {} });
  assert.equal(vorn(['messages', 'get', '--channel', C]).stdout, '[]\n');
  await relay.reset();
  expectError(vorn(['messages', 'get', '--channel', 'nope']), 1, 'user_error', 'invalid UUID: nope');
  assert.deepEqual(await traffic(), []);
});

test('thread: the root and its replies, by ids or by link', async () => {
  const root = message(ana, C, 'root', 100);
  const reply1 = message(bo, C, 'r1', 200, [['e', root.id, '', 'root']]);
  const reply2 = message(ana, C, 'r2', 300, [['e', root.id, '', 'root'], ['e', reply1.id, '', 'reply']]);
  await relay.seed([root, reply1, reply2]);
  await mark();
  const r = vorn(['messages', 'thread', '--channel', C, '--event', reply2.id, '--depth-limit', '2']);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(JSON.parse(r.stdout).map((e) => e.content), ['root', 'r1', 'r2']);
  assert.deepEqual(await queries(), [
    `[{"ids":["${reply2.id}"],"limit":1}]`,
    `[{"#e":["${root.id}"],"#h":["${C}"],"depth_limit":2,"kinds":[9,40002,40003,40008,45003],"limit":100},` +
      `{"#h":["${C}"],"ids":["${root.id}"],"limit":1}]`,
  ]);

  await mark();
  const link = `vorn://message?channel=${C}&id=${reply1.id}&thread=${root.id}`;
  const byLink = vorn(['--format', 'compact', 'messages', 'thread', '--link', link, '--limit', '1000']);
  assert.equal(byLink.stdout, JSON.stringify([root, reply1, reply2].map((e) => ({ content: e.content, created_at: e.created_at, id: e.id }))) + '\n');
  assert.match((await queries())[1], /"limit":500\}/);

  await mark();
  const wrong = `vorn://message?channel=${C}&id=${reply1.id}&thread=${reply2.id}`;
  expectError(vorn(['messages', 'thread', '--link', wrong]), 1, 'user_error',
    'Vorn message link thread root does not match the selected message');
  expectError(vorn(['messages', 'thread', '--channel', O, '--event', reply1.id]), 1, 'user_error',
    `event ${reply1.id} does not belong to channel ${O}`);
  expectError(vorn(['messages', 'thread', '--channel', C, '--event', 'cd'.repeat(32)]), 1, 'not_found',
    `event ${'cd'.repeat(32)} not found`);
  // Only the target lookups were sent.
  assert.ok((await queries()).every((q) => q.startsWith('[{"ids":')));
});

test('thread: local checks', async () => {
  expectError(vorn(['messages', 'thread', '--channel', 'x', '--event', 'ab'.repeat(32)]), 1, 'user_error', /^invalid UUID: /);
  expectError(vorn(['messages', 'thread', '--channel', C, '--event', 'abc']), 1, 'user_error',
    'must be a 64-character hex string: abc');
  const parser = vorn(['messages', 'thread', '--channel', C]);
  assert.equal(parser.status, 1);
  assert.deepEqual(await traffic(), []);
});

test('search: by query in relay order, by author newest first', async () => {
  const older = message(ana, C, 'checkout is slow', 100);
  const newer = message(ana, O, 'checkout fixed', 200);
  await relay.seed([older, newer, message(bo, C, 'unrelated', 300)]);
  await mark();
  const byQuery = vorn(['messages', 'search', '--query', 'checkout', '--limit', '1000']);
  assert.deepEqual(JSON.parse(byQuery.stdout).map((e) => e.id), [newer.id, older.id]);
  const byAuthor = vorn(['messages', 'search', '--author', ana.pk.toUpperCase(), '--since', '50']);
  assert.deepEqual(JSON.parse(byAuthor.stdout).map((e) => e.id), [newer.id, older.id]);
  vorn(['messages', 'search', '--author', npubEncode(bo.pk), '--query', '']);
  assert.deepEqual(await queries(), [
    '[{"kinds":[9,40002,45001,45003],"limit":100,"search":"checkout"}]',
    `[{"authors":["${ana.pk}"],"kinds":[9,40002,45001,45003],"limit":20,"since":50}]`,
    `[{"authors":["${bo.pk}"],"kinds":[9,40002,45001,45003],"limit":20,"search":""}]`,
  ]);
});

test('search: display names resolve to one profile or are refused', async () => {
  const selkas = [];
  for (let i = 1; i <= 7; i++) selkas.push(party((0x70 + i).toString(16).repeat(32)));
  await relay.seed(selkas.map((p, i) => profile(p, { display_name: i === 0 ? 'Selka' : `selka`, name: 'x' })));
  await mark();
  let r = vorn(['messages', 'search', '--author', 'Ana', '--query', 'q']);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual((await queries()).slice(0, 2), [
    '[{"kinds":[0],"limit":100,"search":"Ana"}]',
    `[{"authors":["${ana.pk}"],"kinds":[9,40002,45001,45003],"limit":20,"search":"q"}]`,
  ]);
  const sorted = selkas.map((p, i) => ({ pk: p.pk, label: i === 0 ? 'Selka' : 'selka' })).sort((a, b) => (a.pk < b.pk ? -1 : 1));
  const listed = sorted.slice(0, 5).map((m) => `${m.label} (${m.pk})`).join(', ');
  expectError(vorn(['messages', 'search', '--author', ' selka ']), 1, 'user_error',
    `name 'selka' is ambiguous — matches: ${listed}, … and 2 more. Pass a pubkey instead`);
  expectError(vorn(['messages', 'search', '--author', 'Nobody']), 1, 'user_error',
    "no user found with name 'Nobody' — pass a hex pubkey or npub instead");
  await mark();
  expectError(vorn(['messages', 'search', '--author', 'npub1zzz']), 1, 'user_error', 'invalid npub: npub1zzz');
  expectError(vorn(['messages', 'search', '--since', '5']), 1, 'user_error', 'at least one of --query or --author is required');
  assert.deepEqual(await traffic(), []);
});

// ---- edits, deletions, votes and diffs -----------------------------------

test('edit, delete and vote name the target and take its channel', async () => {
  const post = signed(ana, 45001, [['h', O]], 'a post');
  await relay.seed([post], { verify: true });
  await mark();
  const id = post.id.toUpperCase();

  let r = vorn(['messages', 'edit', '--event', id, '--content', '-']);
  let ev = (await published()).at(-1);
  assert.equal(r.stdout, `{"accepted":true,"event_id":"${ev.id}","message":""}\n`);
  assert.equal(ev.kind, 40003);
  assert.equal(ev.content, '-');
  assert.deepEqual(ev.tags, [['h', O], ['e', post.id]]);

  r = vorn(['messages', 'delete', '--event', id, '--reason-code', 'spam']);
  ev = (await published()).at(-1);
  assert.equal(ev.kind, 9005);
  assert.deepEqual(ev.tags, [['h', O], ['e', post.id], ['reason_code', 'spam']]);

  r = vorn(['messages', 'delete', '--event', post.id, '--action-id', `urn:uuid:${C.toUpperCase()}`, '--public-reason', 'off topic']);
  ev = (await published()).at(-1);
  assert.deepEqual(ev.tags, [['h', O], ['e', post.id], ['action_id', C], ['public_reason', 'off topic']]);

  r = vorn(['messages', 'vote', '--event', id, '--direction', 'down']);
  ev = (await published()).at(-1);
  assert.equal(ev.kind, 45002);
  assert.equal(ev.content, '-');
  assert.deepEqual(ev.tags, [['h', O], ['e', post.id]]);
  // The id typed in capitals is looked up in the form the relay stores.
  assert.ok((await queries()).every((q) => q === `[{"ids":["${post.id}"],"limit":1}]`));
});

test('edit, delete and vote refusals', async () => {
  const missing = 'ef'.repeat(32);
  const cases = [
    [['edit', '--event', 'xyz', '--content', 'a'], 1, 'user_error', 'must be a 64-character hex string: xyz'],
    [['edit', '--event', missing, '--content', 'x'.repeat(65537)], 1, 'user_error', 'content exceeds maximum size (65537 > 65536 bytes)'],
    [['vote', '--event', missing, '--direction', 'Up'], 1, 'user_error', "--direction must be 'up' or 'down' (got: Up)"],
    [['vote', '--event', missing, '--direction', ' up'], 1, 'user_error', "--direction must be 'up' or 'down' (got:  up)"],
  ];
  for (const [args, status, error, message] of cases) expectError(vorn(['messages', ...args]), status, error, message);
  assert.equal(vorn(['messages', 'delete', '--event', missing, '--action-id', 'nope']).status, 1);
  assert.deepEqual(await traffic(), []);
  for (const args of [['edit', '--event', missing, '--content', 'a'], ['delete', '--event', missing], ['vote', '--event', missing, '--direction', 'up']]) {
    expectError(vorn(['messages', ...args]), 1, 'not_found', `event ${missing} not found`);
  }
  const untagged = signed(ana, 9, [], 'no channel');
  await relay.seed([untagged], { verify: true });
  await mark();
  expectError(vorn(['messages', 'edit', '--event', untagged.id, '--content', 'a']), 4, 'error',
    `event ${untagged.id} has no h-tag — cannot determine channel`);
  assert.deepEqual(await published(), []);
});

test('send-diff: tags in order, truncation and language', async () => {
  const base = ['messages', 'send-diff', '--channel', C, '--repo', 'https://git.example/p', '--commit', 'abcdef1'];
  let r = vorn([...base, '--diff', 'd'.repeat(61440), '--file', 'src/main.rs', '--parent-commit', '1234567',
    '--source-branch', 'feat', '--target-branch', 'main', '--pr', '7', '--description', 'Fix it']);
  let ev = (await published()).at(-1);
  assert.equal(r.stdout, `{"accepted":true,"event_id":"${ev.id}","message":""}\n`);
  assert.equal(ev.kind, 40008);
  assert.equal(ev.content.length, 61440);
  assert.deepEqual(ev.tags, [['h', C], ['repo', 'https://git.example/p'], ['commit', 'abcdef1'], ['file', 'src/main.rs'],
    ['parent-commit', '1234567'], ['branch', 'feat', 'main'], ['pr', '7'], ['l', 'rust'], ['description', 'Fix it'],
    ['alt', 'Diff: src/main.rs — Fix it']]);

  r = vorn([...base, '--diff', '-', '--file', 'Makefile', '--description', 'd'], { input: `@@ a\n${'x'.repeat(61441)}` });
  ev = (await published()).at(-1);
  assert.ok(ev.content.endsWith('\n\n[diff truncated — exceeded size limit]'), ev.content.slice(-60));
  assert.ok(Buffer.byteLength(ev.content) <= 61440);
  assert.deepEqual(ev.tags.slice(3), [['file', 'Makefile'], ['description', 'd'], ['truncated', 'true'], ['alt', 'Diff: Makefile — d']]);

  r = vorn([...base, '--diff', 'x', '--file', 'a.rs', '--lang', 'Text', '--description', 'only']);
  ev = (await published()).at(-1);
  assert.deepEqual(ev.tags.slice(3), [['file', 'a.rs'], ['l', 'Text'], ['description', 'only'], ['alt', 'Diff: a.rs — only']]);
  r = vorn([...base, '--diff', 'x', '--description', 'only']);
  ev = (await published()).at(-1);
  assert.deepEqual(ev.tags.slice(3), [['description', 'only'], ['alt', 'Diff']]);
});

test('send-diff: threads only under a message of its channel', async () => {
  const root = message(ana, C, 'root', 100);
  const elsewhere = message(ana, O, 'elsewhere', 100);
  await relay.seed([root, elsewhere], { verify: true });
  await mark();
  const base = ['messages', 'send-diff', '--channel', C, '--repo', 'https://git.example/p', '--commit', 'abcdef1', '--diff', 'x'];
  vorn([...base, '--reply-to', root.id]);
  const ev = (await published()).at(-1);
  assert.deepEqual(ev.tags.slice(-2), [['alt', 'Diff'], ['e', root.id, '', 'reply']]);
  expectError(vorn([...base, '--reply-to', elsewhere.id]), 1, 'user_error', `event ${elsewhere.id} does not belong to channel ${C}`);
  assert.equal((await published()).length, 1);
});

test('send-diff: refusals', async () => {
  const base = ['messages', 'send-diff', '--channel', C, '--diff', 'x'];
  const good = ['--repo', 'https://git.example/p', '--commit', 'abcdef1'];
  const local = [
    [[...base, ...good, '--source-branch', 'feat'], 'user_error', '--source-branch and --target-branch must both be provided or both omitted'],
    [['messages', 'send-diff', '--channel', 'bad', '--diff', 'x', ...good, '--reply-to', 'nope'], 'user_error', 'must be a 64-character hex string: nope'],
  ];
  for (const [args, error, message] of local) expectError(vorn(args), 1, error, message);
  assert.deepEqual(await traffic(), []);
  const built = [
    [[...base, '--repo', 'ftp://x', '--commit', 'abcdef1'], 'build_diff_message failed: invalid diff metadata: repo_url must start with http:// or https://'],
    [[...base, '--repo', 'HTTPS://x', '--commit', 'abcdef1'], 'build_diff_message failed: invalid diff metadata: repo_url must start with http:// or https://'],
    [[...base, ...good.slice(0, 2), '--commit', 'abcde'], 'build_diff_message failed: invalid diff metadata: commit_sha must be at least 7 hex characters (got "abcde")'],
    [[...base, ...good, '--pr', '0'], 'build_diff_message failed: invalid diff metadata: pr_number must be positive'],
    [[...base, ...good, '--source-branch', '', '--target-branch', ''], 'build_diff_message failed: invalid diff metadata: branch requires both source and target to be non-empty'],
  ];
  for (const [args, message] of built) expectError(vorn(args), 4, 'error', message);
  assert.deepEqual(await published(), []);
});

test('the write commands fail on a refused write, printing nothing', async () => {
  const post = signed(ana, 45001, [['h', O]], 'a post');
  await relay.seed([post], { verify: true });
  await mark();
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, times: 2,
    body: { event_id: 'e9', accepted: false, message: 'restricted: read-only' } });
  for (const args of [['vote', '--event', post.id, '--direction', 'up'],
    ['send-diff', '--channel', C, '--diff', 'x', '--repo', 'https://g.example/r', '--commit', 'abcdef1']]) {
    expectError(vorn(['messages', ...args]), 4, 'error', 'relay rejected event: restricted: read-only');
  }
});
