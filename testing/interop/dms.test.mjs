// `vorn dms` against the dev relay, which opens conversations, adds their
// members and hides them from one participant's list: the filter `list`
// sends (keys in byte order), the events each write publishes (each
// verified by nostr-tools in the relay and again here), the exact stdout,
// and the refusals with their category and exit status, sending nothing
// when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const relayKey = '0f'.repeat(32);
const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((r) => r.path === '/query').map((r) => r.body);
// What the command published, without the records the relay wrote in answer.
const mine = async (p = me) => (await published()).filter((e) => e.pubkey === p.pk);
const accepted = (ev, message = '') => `{"accepted":true,"event_id":"${ev.id}","message":${JSON.stringify(message)}}\n`;
// Conversation records count only when the relay's own key signed them.
const listFilter = (limit) => `[{"#p":["${me.pk}"],"authors":["${relay.selfPubkey}"],"kinds":[41001],"limit":${limit}}]`;

before(async () => {
  relay = await startRelay({ selfKey: relayKey });
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await mark();
});

// Opens a conversation of `p` with `others` through the command; its id.
async function open(others, p = me) {
  const r = vorn(['dms', 'open', ...others.flatMap((o) => ['--pubkey', o.pk])], { key: p.skHex });
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout).dm_id;
}

test('open: one request with the participants once each, the relay naming the conversation', async () => {
  const r = vorn(['dms', 'open', '--pubkey', ana.pk.toUpperCase(), '--pubkey', bo.pk, '--pubkey', ana.pk]);
  assert.equal(r.stderr, '');
  const [ev] = await mine();
  assert.equal(ev.kind, 41010);
  assert.equal(ev.content, '');
  const provisional = ev.tags.at(-1)[1];
  assert.match(provisional, UUID_V4);
  assert.deepEqual(ev.tags, [['p', ana.pk], ['p', bo.pk], ['d', provisional]]);
  const out = JSON.parse(r.stdout);
  assert.match(out.dm_id, UUID_V4);
  assert.notEqual(out.dm_id, provisional, 'the id the relay answered wins');
  assert.equal(r.stdout, `{"accepted":true,"dm_id":"${out.dm_id}","event_id":"${ev.id}",`
    + `"message":${JSON.stringify(`response:{"channel_id":"${out.dm_id}"}`)}}\n`);
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['POST /events']);

  // The same people again: the relay's conversation, not a new one.
  assert.equal(await open([bo, ana]), out.dm_id);

  // A message into it reaches the other participants.
  await mark();
  assert.equal(vorn(['messages', 'send', '--channel', out.dm_id, '--content', 'hi']).status, 0);
  const [message] = await mine();
  assert.deepEqual(message.tags, [['h', out.dm_id], ['p', ana.pk], ['p', bo.pk]]);
});

test('list: the conversations naming me, newest first as the relay answers', async () => {
  const first = await open([ana]);
  const second = await open([bo, ana]);
  await open([bo], ana); // not mine
  await mark();
  let r = vorn(['--format', 'compact', 'dms', 'list']);
  assert.equal(r.stderr, '');
  const rows = JSON.parse(r.stdout);
  assert.deepEqual(rows.map((row) => [row.dm_id, row.participants]), [[second, [me.pk, bo.pk, ana.pk]], [first, [me.pk, ana.pk]]]);
  assert.ok(rows.every((row) => Number.isInteger(row.created_at) && row.created_at > 0));
  assert.deepEqual(Object.keys(rows[0]), ['created_at', 'dm_id', 'participants']);
  assert.deepEqual(await queries(), [listFilter(50)]);
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['GET /', 'POST /query']);

  await mark();
  vorn(['dms', 'list', '--limit', '1000']);
  r = vorn(['dms', 'list', '--limit', '0']);
  assert.equal(r.stdout, '[]\n');
  assert.deepEqual(await queries(), [listFilter(200), listFilter(0)]);
});

test('list: the relay\'s records as they stand, no one else\'s, an answer that is no list is none', async () => {
  const id = '0a1b2c3d-0000-4000-8000-0000000000d1';
  const relaySigned = { skHex: relayKey };
  const odd = signed(relaySigned, 41001, [['d'], ['d', id], ['p', me.pk], ['p', me.pk], ['p'], ['x', ana.pk]], '', 1700000002);
  const plain = signed(relaySigned, 41001, [['d', id], ['p', me.pk]], '', 1700000001);
  // Someone else passing a channel off as a conversation with Ana.
  const forged = signed(ana, 41001, [['d', '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f'], ['p', me.pk], ['p', ana.pk]], '', 1700000003);
  await relay.seed([odd, plain, forged]);
  // The first "d" tag decides even without a value; repeated keys stay.
  assert.equal(vorn(['dms', 'list']).stdout, `[{"created_at":1700000002,"dm_id":"","participants":["${me.pk}","${me.pk}"]},`
    + `{"created_at":1700000001,"dm_id":"${id}","participants":["${me.pk}"]}]\n`);

  // A record that claims the relay's key without its signature is none of its.
  await relay.reset();
  await relay.seed([{ ...plain, sig: 'f'.repeat(128) }]);
  assert.equal(vorn(['dms', 'list']).stdout, '[]\n');
  for (const body of ['not json', { events: [] }]) {
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body });
    const r = vorn(['dms', 'list']);
    assert.equal(r.status, 0);
    assert.equal(r.stdout, '[]\n');
  }
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 401, body: { error: 'unauthorized: nope' } });
  expectError(vorn(['dms', 'list']), 3, 'auth_error', /unauthorized: nope/);
});

test('add-member and hide: the conversation id in its canonical form, the relay deciding', async () => {
  const id = await open([ana]);
  await mark();
  let r = vorn(['dms', 'add-member', '--channel', id.toUpperCase().replaceAll('-', ''), '--pubkey', bo.pk.toUpperCase()]);
  assert.equal(r.stderr, '');
  let [ev] = await mine();
  assert.equal(r.stdout, accepted(ev));
  assert.equal(ev.kind, 41011);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['h', id], ['p', bo.pk]]);
  assert.deepEqual(JSON.parse(vorn(['dms', 'list']).stdout)[0].participants, [me.pk, ana.pk, bo.pk]);

  await mark();
  r = vorn(['dms', 'hide', '--channel', `{${id.toUpperCase()}}`]);
  [ev] = await mine();
  assert.equal(r.stdout, accepted(ev));
  assert.equal(ev.kind, 41012);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['h', id]]);
  assert.deepEqual((await traffic()).map((t) => t.path), ['/events']);
  assert.equal(vorn(['dms', 'list']).stdout, '[]\n');
  assert.deepEqual(JSON.parse(vorn(['dms', 'list'], { key: ana.skHex }).stdout).map((row) => row.dm_id), [id]);
});

test('a refused write fails in the relay\'s words, printing nothing', async () => {
  const theirs = await open([bo], ana);
  for (const args of [['add-member', '--channel', theirs, '--pubkey', me.pk], ['hide', '--channel', theirs]]) {
    await mark();
    const r = vorn(['dms', ...args]);
    assert.deepEqual(JSON.parse(r.stderr), { error: 'error', message: 'relay rejected event: restricted: not a participant of this DM', retryable: false });
    expectError(r, 4, 'error', 'relay rejected event: restricted: not a participant of this DM');
    assert.equal((await traffic()).length, 1);
  }
});

test('open: only what the relay said is reported', async () => {
  const response = (reply) => `response:${reply}`;
  const X = '0a1b2c3d-0000-4000-8000-0000000000e1';
  const cases = [
    // [answer, printed without dm_id (null: refused), dm_id from the reply?, error message or null]
    [{ event_id: 'e1', accepted: true, message: response(`{"channel_id":"${X}"}`), dm_id: 'old', extra: 1 },
      { accepted: true, event_id: 'e1', extra: 1, message: response(`{"channel_id":"${X}"}`) }, true, null],
    [{ event_id: 'e1', accepted: true, message: response('not json') }, { accepted: true, event_id: 'e1', message: response('not json') }, false, null],
    [{ event_id: 'e1', accepted: true, message: response('{"channel_id":5}') }, { accepted: true, event_id: 'e1', message: response('{"channel_id":5}') }, false, null],
    [{ event_id: 'e1', accepted: false, message: 'blocked: no DMs' }, null, false, 'relay rejected event: blocked: no DMs'],
    [{ event_id: 'e1', message: '' }, null, false, 'relay rejected event: '],
    ['null', null, false, 'relay rejected event: '],
    ['[1]', null, false, 'relay rejected event: '],
    ['stored, probably', null, false, /^relay response is not JSON: .* \(stored, probably\)$/],
  ];
  for (const [body, printed, fromReply, message] of cases) {
    await mark();
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body });
    const r = vorn(['dms', 'open', '--pubkey', ana.pk]);
    if (message !== null) {
      expectError(r, 4, 'error', message);
      continue;
    }
    const sent = JSON.parse((await traffic())[0].body);
    const dmId = fromReply ? X : sent.tags.at(-1)[1];
    assert.equal(r.stdout, `${JSON.stringify(Object.fromEntries(Object.entries({ ...printed, dm_id: dmId }).sort(([a], [b]) => (a < b ? -1 : 1))))}\n`,
      JSON.stringify(body));
    assert.equal(r.status, 0, r.stderr);
  }
});

test('local checks fail with their message, category and status, and send nothing', async () => {
  const nine = Array.from({ length: 9 }, (_, i) => ['--pubkey', party(`${i + 1}`.padStart(2, '0').repeat(32)).pk]).flat();
  const cases = [
    [['open'], '--pubkey: must provide 1-8 pubkeys'],
    [['open', ...nine], '--pubkey: must provide 1-8 pubkeys'],
    [['open', '--pubkey', ana.pk, '--pubkey', 'zz'], 'must be a 64-character hex string: zz'],
    // The refused value holds two key-shaped runs, neither accepted: both stay withheld.
    [['open', '--pubkey', `${ana.pk},${bo.pk}`], 'must be a 64-character hex string: [redacted],[redacted]'],
    [['add-member', '--channel', 'nope', '--pubkey', 'zz'], /^invalid UUID: /],
    // A refused near-key (65 hex digits) is withheld on stderr, as a key typed there would be.
    [['add-member', '--channel', '0a1b2c3d-0000-4000-8000-0000000000d1', '--pubkey', `${ana.pk}0`], 'must be a 64-character hex string: [redacted]'],
    [['hide', '--channel', ''], /^invalid UUID: /],
    [['hide'], /required arguments were not provided/],
    [['add-member', '--channel', '0a1b2c3d-0000-4000-8000-0000000000d1'], /required arguments were not provided/],
    [['list', '--limit', 'many'], /invalid value 'many' for '--limit <LIMIT>'/],
    [['list', '--limit', '4294967296'], /invalid value '4294967296' for '--limit <LIMIT>'/],
  ];
  for (const [args, message] of cases) expectError(vorn(['dms', ...args]), 1, 'user_error', message);
  assert.deepEqual(await traffic(), []);
});
