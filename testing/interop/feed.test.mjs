// `vorn feed get` against the dev relay: the one filter it sends (keys in
// byte order), the entries it prints newest first in either format, and its
// refusals, which send nothing.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));
const C = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic } = watchRelay(() => relay);

// The entries as the command prints them in the json format.
const normalized = (events) => JSON.stringify(events.map(({ content, created_at, id, kind, pubkey, sig, tags }) =>
  ({ content, created_at, id, kind, pubkey, sig, tags })));
const sentFilters = async () => (await traffic()).map((r) => `${r.method} ${r.path} ${r.body}`);

const mention = signed(ana, 9, [['h', C], ['p', me.pk]], 'hi @me', 1700000100);
const approval = signed(bo, 9, [['h', C], ['p', me.pk]], 'approve?', 1700000300);
const agentRun = signed(bo, 9, [['h', C], ['p', me.pk]], 'agent done', 1700000200);
const notMine = signed(ana, 9, [['h', C], ['p', bo.pk]], 'for bo', 1700000400);

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await relay.seed([mention, approval, agentRun, notMine], { verify: true });
  await relay.feed({ [mention.id]: 'mentions', [approval.id]: 'needs_action', [agentRun.id]: 'agent_activity' });
  await mark();
});

test('get: the caller\'s entries, newest first, from one filter of "#p" and the default limit', async () => {
  const r = vorn(['feed', 'get']);
  assert.equal(r.stderr, '');
  assert.equal(r.status, 0);
  assert.equal(r.stdout, `${normalized([approval, agentRun, mention])}\n`);
  assert.deepEqual(await sentFilters(), [`POST /query [{"#p":["${me.pk}"],"limit":20}]`]);
});

test('get: types, since and limit go into the filter as given, the limit capped at 50', async () => {
  const cases = [
    [['--types', ' needs_action ,mentions,\tneeds_action', '--since', '1700000000', '--limit', '500'],
      `{"#p":["${me.pk}"],"feed_types":["needs_action","mentions","needs_action"],"limit":50,"since":1700000000}`,
      [approval, mention]],
    [['--types', 'agent_activity', '--limit', '0'], `{"#p":["${me.pk}"],"feed_types":["agent_activity"],"limit":0}`, []],
    [['--since', '1700000150', '--limit', '1'], `{"#p":["${me.pk}"],"limit":1,"since":1700000150}`, [approval]],
    [['--types', 'activity'], `{"#p":["${me.pk}"],"feed_types":["activity"],"limit":20}`, []],
  ];
  for (const [args, filter, entries] of cases) {
    await mark();
    const r = vorn(['feed', 'get', ...args]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, `${normalized(entries)}\n`, args.join(' '));
    assert.deepEqual(await sentFilters(), [`POST /query [${filter}]`]);
  }
});

test('get: the answer is ordered by time, stably, and printed in the compact form', async () => {
  const entries = [
    { id: 'a', created_at: 100, content: 'one hundred', kind: 9, pubkey: ana.pk, tags: [] },
    { id: 'b', created_at: 300, content: 'three hundred' },
    { id: 'c', created_at: -5, content: 'no usable time' },
    { id: 'd', created_at: 200, content: 'two hundred, first' },
    { id: 'e', created_at: 200, content: 'two hundred, second', sig: 'f'.repeat(128) },
    { created_at: 250 },
  ];
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: entries, times: 2 });
  const json = vorn(['feed', 'get']);
  assert.equal(json.status, 0, json.stderr);
  const row = (id, created_at, content, extra = {}) => ({ content, created_at, id, kind: 0, pubkey: '', ...extra, tags: [] });
  assert.equal(json.stdout, `${JSON.stringify([
    row('b', 300, 'three hundred'),
    row('', 250, ''),
    row('d', 200, 'two hundred, first'),
    row('e', 200, 'two hundred, second', { sig: 'f'.repeat(128) }),
    row('a', 100, 'one hundred', { kind: 9, pubkey: ana.pk }),
    row('c', 0, 'no usable time'),
  ])}\n`);
  const compact = vorn(['--format', 'compact', 'feed', 'get']);
  assert.equal(compact.stdout, `${JSON.stringify([
    { content: 'three hundred', created_at: 300, id: 'b' },
    { content: '', created_at: 250, id: '' },
    { content: 'two hundred, first', created_at: 200, id: 'd' },
    { content: 'two hundred, second', created_at: 200, id: 'e' },
    { content: 'one hundred', created_at: 100, id: 'a' },
    { content: 'no usable time', created_at: 0, id: 'c' },
  ])}\n`);
});

test('get: an answer that is not a JSON array prints an empty list', async () => {
  for (const body of ['not json', { entries: [] }]) {
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body });
    const r = vorn(['feed', 'get']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, '[]\n');
  }
});

test('get: feed types are checked before any request, case-sensitively', async () => {
  const must = ' — must be one of: mentions, needs_action, activity, agent_activity';
  const cases = [
    ['mentions,', '""'],
    ['Mentions', '"Mentions"'],
    ['activity, ,mentions', '""'],
    ['activity,needs-action', '"needs-action"'],
    ['mentions,"odd"\\', '"\\"odd\\"\\\\"'],
  ];
  for (const [types, named] of cases) {
    expectError(vorn(['feed', 'get', '--types', types]), 1, 'user_error', `invalid feed type ${named}${must}`);
  }
  // The parser's own refusals: no number, a negative one, out of range
  // (a "since" must fit the signed number it is sent as).
  for (const args of [['--limit', '-1'], ['--since', 'soon'], ['--limit', '4294967296'], ['--since', '9223372036854775808']]) {
    expectError(vorn(['feed', 'get', ...args]), 1, 'user_error', new RegExp(`'${args[1]}'`));
  }
  assert.deepEqual(await traffic(), []);
});

test('get: relay failures pass through with their category', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 401, body: { error: 'unauthorized: who are you' } });
  const denied = expectError(vorn(['feed', 'get']), 3, 'auth_error', /unauthorized: who are you/);
  assert.equal(denied.retryable, false);
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 400, body: { error: 'invalid filter: nope' } });
  expectError(vorn(['feed', 'get']), 2, 'relay_error', /invalid filter: nope/);
});
