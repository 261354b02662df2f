// `vorn social` against the dev relay: notes, the contact list and social
// lists written whole (events verified by nostr-tools), the lookups with the
// filters they send (keys in byte order) and the relay's answer printed as
// it came, and the refusals with their category and status, sending nothing
// when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay } from '../lib/relay-control.mjs';
import { nextSecond, party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((r) => r.path === '/query').map((r) => r.body);
const social = (args, opts) => vorn(['social', ...args], opts);
const accepted = (ev) => `{"accepted":true,"event_id":"${ev.id}","message":""}\n`;

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await mark();
});

test('publish: a note, or a reply naming its event in lower case', async () => {
  const r = social(['publish', '--content', 'hello, world ✓']);
  const note = await onlyPublished();
  assert.equal(r.stdout, accepted(note));
  assert.equal(note.kind, 1);
  assert.equal(note.content, 'hello, world ✓');
  assert.deepEqual(note.tags, []);
  await mark();
  const reply = social(['publish', '--content', 're', '--reply-to', note.id.toUpperCase()]);
  const ev = await onlyPublished();
  assert.equal(reply.stdout, accepted(ev));
  assert.deepEqual(ev.tags, [['e', note.id, '', 'reply']]);
});

test('set-contacts: the whole list as given, first of a repeated key kept, lowered', async () => {
  const contacts = [
    { pubkey: ana.pk.toUpperCase(), relay_url: 'wss://ana.example', petname: 'ana' },
    [bo.pk],
    { pubkey: ana.pk, petname: 'again' },
    [me.pk, null, 'me'],
  ];
  const r = social(['set-contacts', '--contacts', JSON.stringify(contacts)]);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev));
  assert.equal(ev.kind, 3);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['p', ana.pk, 'wss://ana.example', 'ana'], ['p', bo.pk, '', ''], ['p', me.pk, '', 'me']]);
  assert.deepEqual((await traffic()).map((t) => t.path), ['/events'], 'the current list is not read');

  // The empty list replaces the one above only from a later second.
  await nextSecond();
  await mark();
  social(['set-contacts', '--contacts', '[]']);
  assert.deepEqual((await onlyPublished()).tags, []);
});

test('set-list: kinds and d-tag rules; the answer printed as received', async () => {
  const r = social(['set-list', '--kind', '30000', '--tags', JSON.stringify([['d', 'friends'], ['p', ana.pk]]), '--content', 'c']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, `${JSON.stringify({ event_id: ev.id, accepted: true, message: '' })}\n`);
  assert.equal(ev.kind, 30000);
  assert.equal(ev.content, 'c');
  assert.deepEqual(ev.tags, [['d', 'friends'], ['p', ana.pk]]);
  await mark();
  social(['set-list', '--kind', '10002', '--tags', '[]']);
  assert.deepEqual((await onlyPublished()).tags, []);
  await mark();
  social(['set-list', '--kind', '30003', '--tags', '[["d"]]']);
  assert.deepEqual((await onlyPublished()).tags, [['d']]);

  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e', accepted: false, message: 'blocked: lists off' } });
  const refused = social(['set-list', '--kind', '10000', '--tags', '[]']);
  assert.deepEqual(JSON.parse(refused.stderr), { error: 'error', message: 'relay rejected event: blocked: lists off', retryable: false });
  expectError(refused, 4, 'error', 'relay rejected event: blocked: lists off');
  // The normalising writes fail the same way, and an answer that is no JSON is quoted.
  for (const args of [['publish', '--content', 'x'], ['set-contacts', '--contacts', '[]']]) {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e', accepted: false, message: 'blocked: lists off' } });
    expectError(social(args), 4, 'error', 'relay rejected event: blocked: lists off');
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: 'stored?' });
    expectError(social(args), 4, 'error', /^relay response is not JSON: .* \(stored\?\)$/);
  }
});

test('lookups: the filters sent, keys and ids lowered, the answer printed as it came', async () => {
  const notes = [signed(ana, 1, [], 'one', 1700000001), signed(ana, 1, [], 'two', 1700000002)];
  const contacts = signed(ana, 3, [['p', bo.pk, '', '']], '', 1700000003);
  const list = signed(ana, 30000, [['d', 'friends'], ['p', bo.pk]], '', 1700000004);
  await relay.seed([...notes, contacts, list], { verify: true });
  await mark();
  const upper = ana.pk.toUpperCase();
  const cases = [
    [['event', '--event', notes[0].id.toUpperCase()], [notes[0]], `[{"ids":["${notes[0].id}"]}]`],
    [['notes', '--pubkey', upper], [notes[1], notes[0]], `[{"authors":["${ana.pk}"],"kinds":[1],"limit":50}]`],
    [['notes', '--pubkey', ana.pk, '--limit', '500', '--before', '1700000002', '--before-id', notes[1].id.toUpperCase()], [notes[0]],
      `[{"authors":["${ana.pk}"],"before_id":"${notes[1].id}","kinds":[1],"limit":100,"until":1700000002}]`],
    [['notes', '--pubkey', ana.pk, '--limit', '0'], null, `[{"authors":["${ana.pk}"],"kinds":[1],"limit":0}]`],
    [['contacts', '--pubkey', upper], [contacts], `[{"authors":["${ana.pk}"],"kinds":[3],"limit":1}]`],
    [['list', '--pubkey', ana.pk, '--kind', '30000', '--d-tag', 'friends'], [list],
      `[{"#d":["friends"],"authors":["${ana.pk}"],"kinds":[30000],"limit":10}]`],
    [['event', '--event', 'f'.repeat(64)], [], `[{"ids":["${'f'.repeat(64)}"]}]`],
  ];
  for (const [args, events, filter] of cases) {
    await mark();
    const r = social(args);
    assert.equal(r.status, 0, r.stderr);
    if (events) assert.deepEqual(JSON.parse(r.stdout), JSON.parse(JSON.stringify(events)), args.join(' '));
    assert.ok(r.stdout.endsWith('\n') && r.stdout.split('\n').length === 2);
    assert.deepEqual(await queries(), [filter], args.join(' '));
  }
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: '[ {"kept": "as sent"} ]' });
  assert.equal(social(['event', '--event', notes[0].id]).stdout, '[ {"kept": "as sent"} ]\n');
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: '<html>' });
  expectError(social(['contacts', '--pubkey', ana.pk]), 4, 'error', /^failed to parse response: /);
});

test('local checks fail with their message, category and status, and send nothing', async () => {
  const cases = [
    [['publish', '--content', 'x', '--reply-to', 'abc'], 1, 'user_error', 'must be a 64-character hex string: abc'],
    [['publish', '--content', 'x'.repeat(65537)], 4, 'error', 'build error: content exceeds maximum size of 65536 bytes (got 65537)'],
    [['set-contacts', '--contacts', 'nope'], 1, 'user_error', /^invalid contacts JSON: /],
    [['set-contacts', '--contacts', '[[]]'], 1, 'user_error', /^invalid contacts JSON: /],
    // The builder's refusals are the command's own failures.
    [['set-contacts', '--contacts', JSON.stringify([{ pubkey: ana.pk.slice(1) }])], 4, 'error',
      'build error: invalid input: contact pubkey must be exactly 64 hex chars, got len=63'],
    [['set-contacts', '--contacts', JSON.stringify([{ pubkey: `${ana.pk.slice(1)}g` }])], 4, 'error',
      'build error: invalid input: contact pubkey must be exactly 64 hex chars, got len=64'],
    [['set-contacts', '--contacts', JSON.stringify([{ pubkey: ana.pk, petname: 'p'.repeat(257) }])], 4, 'error',
      'build error: invalid input: petname exceeds 256 bytes (got 257)'],
    [['set-contacts', '--contacts', JSON.stringify([{ pubkey: ana.pk, relay_url: `wss://${'r'.repeat(2043)}` }])], 4, 'error',
      'build error: invalid input: relay_url exceeds 2048 bytes (got 2049)'],
    [['set-list', '--kind', '30000', '--tags', '[["p","x"]]'], 1, 'user_error', 'kind 30000 is parameterized replaceable and requires a d tag'],
    [['set-list', '--kind', '1', '--tags', '[]'], 1, 'user_error',
      'unsupported social list kind 1; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003'],
    [['set-list', '--kind', '70000', '--tags', '[]'], 1, 'user_error', /invalid value '70000'/],
    [['set-list', '--kind', '10000', '--tags', '[["p"],[]]'], 1, 'user_error', 'invalid tag []: Empty tag'],
    [['set-list', '--kind', '10000', '--tags', '{"p":1}'], 1, 'user_error', /^invalid tags JSON: /],
    [['set-list', '--kind', '10000', '--tags', JSON.stringify([['auth', 'x', '', 'y']])], 4, 'error', /auth tags/],
    [['event', '--event', 'zz'], 1, 'user_error', 'must be a 64-character hex string: zz'],
    [['notes', '--pubkey', ana.pk, '--before-id', 'x'], 1, 'user_error', 'must be a 64-character hex string: x'],
    [['list', '--pubkey', ana.pk, '--kind', '70000'], 1, 'user_error',
      'unsupported social list kind 70000; supported kinds: 10000, 10001, 10002, 10003, 30000, 30003'],
    [['list', '--pubkey', ana.pk, '--kind', '10000', '--d-tag', 'x'], 1, 'user_error', 'kind 10000 is not parameterized; omit --d-tag'],
    [['contacts'], 1, 'user_error', /required arguments were not provided/],
  ];
  for (const [args, status, category, message] of cases) expectError(social(args), status, category, message);
  assert.deepEqual(await traffic(), []);
  assert.deepEqual(await published(), []);
});
