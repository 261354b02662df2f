// `vorn reactions` against the dev relay: the filters each subcommand sends
// (keys in byte order), the events it publishes (each verified by
// nostr-tools in the relay and again here), its exact stdout, and its
// refusals with their category and exit status, sending nothing when a
// local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));

let relay;
let target; // a message to react to
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((r) => r.path === '/query').map((r) => r.body);
const accepted = (ev) => `{"accepted":true,"event_id":"${ev.id}","message":""}\n`;
const reaction = (p, content, createdAt, tags = [['e', target.id]]) => signed(p, 7, tags, content, createdAt);

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  target = signed(ana, 9, [['h', '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f']], 'react to me');
  await relay.seed([target]);
  await mark();
});

test('add: a plain reaction with the emoji as typed, the target in lower case', async () => {
  const thumbs = '\u{1F44D}';
  const cases = [
    [thumbs, thumbs],
    [` ${thumbs} `, ` ${thumbs} `], // not trimmed
    ['', ''],
    [thumbs.repeat(64), thumbs.repeat(64)], // 64 characters, 256 bytes
  ];
  for (const [emoji, content] of cases) {
    await mark();
    const r = vorn(['reactions', 'add', '--event', target.id.toUpperCase(), '--emoji', emoji]);
    assert.equal(r.stderr, '');
    const ev = await onlyPublished();
    assert.equal(r.stdout, accepted(ev));
    assert.equal(ev.kind, 7);
    assert.equal(ev.pubkey, me.pk);
    assert.equal(ev.content, content);
    assert.deepEqual(ev.tags, [['e', target.id]]);
    assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['POST /events']);
  }
});

test('add: a custom emoji gets its normalised shortcode and image tag', async () => {
  // One target each: the same reaction twice within a second is one event.
  for (const [emoji, id] of [[':Party_Parrot:', target.id], [' party_parrot ', 'a'.repeat(64)], ['PARTY_PARROT', 'b'.repeat(64)]]) {
    await mark();
    const r = vorn(['reactions', 'add', '--event', id, '--emoji', emoji, '--emoji-url', 'https://cdn.example/pp.gif']);
    const ev = await onlyPublished();
    assert.equal(r.stdout, accepted(ev));
    assert.equal(ev.content, ':party_parrot:');
    assert.deepEqual(ev.tags, [['e', id], ['emoji', 'party_parrot', 'https://cdn.example/pp.gif']]);
  }
});

test('remove: deletes the first own reaction with exactly that content', async () => {
  const plus = reaction(me, '+', 1700000003);
  const custom = reaction(me, ':party:', 1700000002, [['e', target.id], ['emoji', 'party', 'https://cdn.example/p.gif']]);
  const older = reaction(me, ':party:', 1700000001);
  const anas = reaction(ana, '-', 1700000004);
  await relay.seed([plus, custom, older, anas]);
  await mark();

  const r = vorn(['reactions', 'remove', '--event', target.id.toUpperCase(), '--emoji', ':party:']);
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev));
  assert.equal(ev.kind, 5);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['e', custom.id]]);
  assert.deepEqual(await queries(), [`[{"#e":["${target.id}"],"authors":["${me.pk}"],"kinds":[7]}]`]);

  // The relay honoured the deletion: the newer of the two is gone.
  const left = JSON.parse(vorn(['reactions', 'get', '--event', target.id]).stdout);
  assert.deepEqual(left.reactions.find((g) => g.emoji === ':party:'), { count: 1, emoji: ':party:', pubkeys: [me.pk] });

  // Matched byte for byte, and only among the caller's own reactions.
  await mark();
  for (const emoji of ['party', ' +', '-']) {
    expectError(vorn(['reactions', 'remove', '--event', target.id, '--emoji', emoji]), 4, 'error',
      `no reaction with emoji '${emoji}' found for your pubkey on event ${target.id}`);
  }
  assert.deepEqual(await published(), []);
});

test('get: reactions grouped by emoji in byte order, authors in answer order', async () => {
  const thumbs = '\u{1F44D}';
  await relay.seed([
    reaction(ana, '+', 1700000006),
    reaction(bo, '', 1700000005), // empty content counts as "+"
    reaction(ana, thumbs, 1700000004),
    reaction(me, '-', 1700000003),
    reaction(ana, '+', 1700000002), // the same author twice
    signed(bo, 7, [['e', 'f'.repeat(64)]], '+'), // another target
  ]);
  await mark();
  const r = vorn(['--format', 'compact', 'reactions', 'get', '--event', target.id.toUpperCase()]);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, `{"reactions":[{"count":3,"emoji":"+","pubkeys":["${ana.pk}","${bo.pk}","${ana.pk}"]},`
    + `{"count":1,"emoji":"-","pubkeys":["${me.pk}"]},{"count":1,"emoji":"${thumbs}","pubkeys":["${ana.pk}"]}]}\n`);
  assert.deepEqual(await queries(), [`[{"#e":["${target.id}"],"kinds":[7]}]`]);

  assert.equal(vorn(['reactions', 'get', '--event', 'e'.repeat(64)]).stdout, '{"reactions":[]}\n');
});

test('local checks fail with their message, category and status, and send nothing', async () => {
  const id = target.id;
  const cases = [
    [['add', '--event', 'zz', '--emoji', '+'], 1, 'user_error', 'must be a 64-character hex string: zz'],
    // A refused near-key (65 hex digits) is withheld on stderr, as a key typed there would be.
    [['add', '--event', `${id}0`, '--emoji', '+', '--emoji-url', 'ftp://x'], 1, 'user_error', 'must be a 64-character hex string: [redacted]'],
    [['remove', '--event', 'g'.repeat(64), '--emoji', '+'], 1, 'user_error', `must be a 64-character hex string: ${'g'.repeat(64)}`],
    [['get', '--event', ''], 1, 'user_error', 'must be a 64-character hex string: '],
    [['add', '--event', id, '--emoji', 'x'.repeat(65)], 4, 'error', 'build_reaction failed: emoji exceeds maximum length of 64 characters'],
    [['add', '--event', id, '--emoji', 'ok', '--emoji-url', 'ftp://cdn.example/x.png'], 4, 'error',
      'build_custom_emoji_reaction failed: invalid input: emoji image URL must start with http:// or https://'],
    [['add', '--event', id, '--emoji', 'ok', '--emoji-url', ''], 4, 'error',
      'build_custom_emoji_reaction failed: invalid input: emoji image URL must not be empty'],
    [['add', '--event', id, '--emoji', 'no way', '--emoji-url', 'https://x'], 4, 'error',
      'build_custom_emoji_reaction failed: invalid input: emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores'],
    [['add', '--event', id, '--emoji', '::', '--emoji-url', 'https://x'], 4, 'error',
      'build_custom_emoji_reaction failed: invalid input: emoji shortcode must not be empty'],
    [['add', '--event', id], 1, 'user_error', /required arguments were not provided/],
    [['remove', '--emoji', '+'], 1, 'user_error', /required arguments were not provided/],
  ];
  for (const [args, status, category, message] of cases) expectError(vorn(['reactions', ...args]), status, category, message);
  assert.deepEqual(await traffic(), []);
});

test('relay answers: a refusal fails printing nothing, odd query answers and errors pass through', async () => {
  const refusal = { event_id: 'e1', accepted: false, message: 'blocked: no reactions here' };
  await relay.seed([reaction(me, '+', 1700000001)]);
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, times: 2, body: refusal });
  for (const args of [['add', '--event', target.id, '--emoji', '+'], ['remove', '--event', target.id, '--emoji', '+']]) {
    const r = vorn(['reactions', ...args]);
    assert.deepEqual(JSON.parse(r.stderr), { error: 'error', message: 'relay rejected event: blocked: no reactions here', retryable: false });
    expectError(r, 4, 'error', 'relay rejected event: blocked: no reactions here');
  }

  await mark();
  const removal = ['reactions', 'remove', '--event', target.id, '--emoji', '+'];
  for (const [body, message] of [
    ['not json', /^failed to parse reactions query: /],
    [{ content: '+', id: 'x' }, 'reactions query response is not an array'],
    [[{ content: '+', id: 'zz' }], /^invalid reaction event ID: /],
  ]) {
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body });
    expectError(vorn(removal), 4, 'error', message);
  }
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: { reactions: 1 } });
  assert.equal(vorn(['reactions', 'get', '--event', target.id]).stdout, '{"reactions":[]}\n');
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 401, body: { error: 'unauthorized: nope' } });
  expectError(vorn(removal), 3, 'auth_error', /unauthorized: nope/);
  assert.deepEqual(await published(), []);
});
