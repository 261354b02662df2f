// `vorn workflows` against the dev relay, which runs workflows: definitions
// created, updated and deleted under their authors' rules, triggered runs,
// approvals answered with the token's hash, and the run history, of which
// only the relay's own records count. The filters sent, the events published
// (verified by nostr-tools in the relay and again here), stdout byte for
// byte, and the refusals with their category and status, sending nothing
// when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { sha256 } from '@noble/hashes/sha256';
import { bytesToHex, utf8ToBytes } from '@noble/hashes/utils';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornAsyncRunner, vornRunner } from '../lib/vorn-run.mjs';
import { acceptedLine, now } from '../lib/collab.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const C = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const W = '0a1b2c3d-0000-4000-8000-0000000000a1';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const YAML = 'name: nightly\nsteps:\n  - run: make test\n';
const GATED = 'name: deploy\nsteps:\n  - run: make\napproval: owner\n';

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const vornAsync = vornAsyncRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((t) => t.path === '/query').map((t) => t.body);
// What a party published, without the run records the relay wrote in answer.
const mine = async (p = me) => (await published()).filter((e) => e.pubkey === p.pk);
const hex = (text) => bytesToHex(sha256(utf8ToBytes(text)));

before(async () => {
  relay = await startRelay({ selfKey: '0f'.repeat(32) });
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await mark();
});

// Creates a workflow through the command; its id and definition event.
async function create(yaml = YAML, p = me) {
  await mark();
  const r = vorn(['workflows', 'create', '--channel', C, '--yaml', yaml], { key: p.skHex });
  assert.equal(r.status, 0, r.stderr);
  const ev = (await published()).find((e) => e.kind === 30620);
  await mark();
  return { id: JSON.parse(r.stdout).workflow_id, ev };
}

test('create: the definition in canonical form, the id the relay answered', async () => {
  const r = vorn(['workflows', 'create', '--channel', C.toUpperCase().replaceAll('-', ''), '--yaml', '-'], { input: YAML });
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(ev.kind, 30620);
  assert.equal(ev.content, YAML);
  const id = ev.tags[0][1];
  assert.match(id, UUID_V4);
  assert.deepEqual(ev.tags, [['d', id], ['h', C]]);
  const message = `response:{"workflow_id":"${id}"}`;
  assert.equal(r.stdout, `{"accepted":true,"event_id":"${ev.id}","message":${JSON.stringify(message)},"workflow_id":"${id}"}\n`);
  assert.deepEqual((await traffic()).map((t) => t.path), ['/events']);

  // Without a "response:" reply the command's own id is reported; a refusal has none.
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e1', accepted: true, message: '' } });
  let again = vorn(['workflows', 'create', '--channel', C, '--yaml', 'x']);
  const sent = JSON.parse((await relay.requests({ path: '/events' })).at(-1).body);
  assert.equal(again.stdout, `{"accepted":true,"event_id":"e1","message":"","workflow_id":"${sent.tags[0][1]}"}\n`);
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e2', accepted: false, message: 'blocked: no' } });
  expectError(vorn(['workflows', 'create', '--channel', C, '--yaml', 'x']), 4, 'error', 'relay rejected event: blocked: no');
});

test('list and get: definitions of every author as items, filters in canonical form', async () => {
  const mine = await create();
  const theirs = await create('name: theirs\n', ana);
  await mark();
  let r = vorn(['workflows', 'list', '--channel', `{${C.toUpperCase()}}`]);
  const items = JSON.parse(r.stdout);
  assert.deepEqual(items.map((i) => i.event_id).sort(), [mine.ev.id, theirs.ev.id].sort());
  const item = items.find((i) => i.event_id === mine.ev.id);
  assert.equal(JSON.stringify(item), JSON.stringify({ content: YAML, created_at: mine.ev.created_at, event_id: mine.ev.id, kind: 30620,
    tags: mine.ev.tags }));
  r = vorn(['workflows', 'get', '--workflow', theirs.id.toUpperCase()]);
  assert.equal(r.stdout, `{"content":"name: theirs\\n","created_at":${theirs.ev.created_at},"pubkey":"${ana.pk}","workflow_id":"${theirs.id}"}\n`);
  assert.equal(vorn(['workflows', 'get', '--workflow', W]).stdout, 'null\n');
  assert.equal(vorn(['workflows', 'list', '--channel', W]).stdout, '[]\n');
  assert.deepEqual(await queries(), [`[{"#h":["${C}"],"kinds":[30620]}]`, `[{"#d":["${theirs.id}"],"kinds":[30620]}]`,
    `[{"#d":["${W}"],"kinds":[30620]}]`, `[{"#h":["${W}"],"kinds":[30620]}]`]);

  // Fields of another type fall back; an answer that is no list is an error.
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: [{ id: 5, kind: -1, created_at: 1.5, tags: 'x' }] });
  assert.equal(vorn(['workflows', 'list', '--channel', C]).stdout, '[{"content":"","created_at":0,"event_id":"","kind":0,"tags":"x"}]\n');
  for (const body of [{ events: [] }, 'nope']) {
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body });
    expectError(vorn(['workflows', 'get', '--workflow', W]), 4, 'error', /^failed to parse relay response: /);
  }
});

test('update names the definition it replaces; only its author may replace it', async () => {
  const { id, ev } = await create();
  let r = vorn(['workflows', 'update', '--channel', C, '--workflow', id.toUpperCase(), '--yaml', '-'], { input: 'name: v2\n' });
  const update = await onlyPublished();
  assert.equal(r.stdout, acceptedLine(update, `response:{"workflow_id":"${id}"}`));
  assert.deepEqual(update.tags, [['d', id], ['h', C], ['expected-revision', ev.id]]);
  assert.equal(update.content, 'name: v2\n');
  // Dated past the definition it replaces, even within its second.
  assert.ok(update.created_at > ev.created_at);
  // The definitions, then the own coordinate read back once the write settled.
  assert.deepEqual(await queries(), [`[{"#d":["${id}"],"kinds":[30620]}]`,
    `[{"#d":["${id}"],"authors":["${me.pk}"],"kinds":[30620],"limit":1}]`]);

  // Only a definition of the caller's own is one it can replace: another
  // author's is no head, and nothing is sent.
  await mark();
  r = vorn(['workflows', 'update', '--channel', C, '--workflow', id, '--yaml', 'name: mine now\n'], { key: ana.skHex });
  expectError(r, 1, 'not_found', `workflow ${id} not found`);
  assert.deepEqual(await published(), []);

  expectError(vorn(['workflows', 'update', '--channel', C, '--workflow', W, '--yaml', 'x']), 1, 'not_found', `workflow ${W} not found`);
});

test('an update or a deletion that another version outlives while it settles is a conflict', async () => {
  const runs = [
    ['update', (id) => ['workflows', 'update', '--channel', C, '--workflow', id, '--yaml', 'name: mine\n']],
    ['delete', (id) => ['workflows', 'delete', '--workflow', id]],
  ];
  for (const [name, args] of runs) {
    const { id } = await create();
    // The head is read as it stands; the read-back is held until a version
    // another run of ours made from the same head has landed.
    await relay.scriptHttp({ method: 'POST', path: '/query' }, { method: 'POST', path: '/query', holdUntil: name });
    const since = (await relay.requests()).at(-1).seq;
    const running = vornAsync(args(id));
    const post = await waitFor(async () => (await relay.requests({ since, path: '/events' }))[0], { what: name });
    const ours = JSON.parse(post.body);
    await relay.seed([signed(me, 30620, [['d', id], ['h', C]], 'name: rival\n', ours.created_at + 1)], { verify: true });
    await relay.open(name);
    expectError(await running, 5, 'conflict', 'conflict: workflow changed concurrently; retry');
  }
});

test('updates racing from one definition: each that exited 0 stood, every other one is the conflict', async () => {
  const WRITERS = 5;
  for (let round = 0; round < 3; round += 1) {
    await relay.reset();
    const { id } = await create();
    const since = (await relay.requests()).at(-1).seq;
    const texts = Array.from({ length: WRITERS }, (_, i) => `name: v${round}-${i}\n`);
    const results = await Promise.all(texts.map((yaml) => vornAsync(['workflows', 'update', '--channel', C, '--workflow', id,
      '--yaml', yaml])));
    const [definition] = JSON.parse(vorn(['workflows', 'list', '--channel', C]).stdout);
    const stored = (await relay.events()).filter((e) => e.kind === 30620);
    assert.equal(stored.length, 1);
    assert.ok(texts.includes(stored[0].content), `round ${round}: an update stands`);
    // The updates that stood in turn, from the one standing back, each
    // naming the one it replaced: a writer that started only once another
    // had stood (a slow start on a busy machine) read that one and built on
    // it, and stood too.
    const sent = new Map((await relay.requests({ since, path: '/events' })).map((q) => JSON.parse(q.body)).map((e) => [e.id, e]));
    const stood = new Set();
    for (let e = stored[0]; e && !stood.has(e.id); e = sent.get(e.tags.find((t) => t[0] === 'expected-revision')?.[1])) {
      stood.add(e.id);
    }
    results.forEach((r, i) => {
      if (r.status === 0) {
        const ours = [...sent.values()].find((e) => e.content === texts[i]);
        assert.ok(ours && stood.has(ours.id), `round ${round}: writer ${i} exited 0 and its definition stood`);
        assert.equal(r.stdout, acceptedLine(ours, `response:{"workflow_id":"${id}"}`));
      } else {
        expectError(r, 5, 'conflict', 'conflict: workflow changed concurrently; retry');
      }
    });
    assert.equal(results[texts.indexOf(stored[0].content)].status, 0, `round ${round}: the update that stands exited 0`);
    assert.equal(definition.event_id, stored[0].id);
  }
});

test('an update whose answer was lost but which stands is confirmed, not reported as refused', async () => {
  const { id } = await create();
  await relay.scriptHttp({ method: 'POST', path: '/events', process: true, drop: true });
  const r = vorn(['workflows', 'update', '--channel', C, '--workflow', id, '--yaml', 'name: v2\n']);
  assert.equal(r.status, 0, r.stderr);
  const [stored] = (await relay.events()).filter((e) => e.kind === 30620);
  assert.equal(stored.content, 'name: v2\n');
  assert.equal(r.stdout, acceptedLine(stored));
  // Sent once: its record, read before a second send, showed it standing.
  assert.deepEqual((await published()).filter((e) => e.kind === 30620).map((e) => e.id), [stored.id]);
});

test('delete names the own coordinate only; another author\'s definition stays', async () => {
  const { id } = await create();
  const theirs = await create('name: theirs\n', ana);
  await mark();
  let r = vorn(['workflows', 'delete', '--workflow', id.toUpperCase()]);
  let ev = await onlyPublished();
  assert.equal(r.stdout, acceptedLine(ev));
  assert.equal(ev.kind, 5);
  assert.deepEqual(ev.tags, [['a', `30620:${me.pk}:${id}`]]);
  assert.equal(ev.content, '');
  await mark();
  r = vorn(['workflows', 'delete', '--workflow', theirs.id]);
  ev = await onlyPublished();
  assert.deepEqual(ev.tags, [['a', `30620:${me.pk}:${theirs.id}`]]);
  assert.deepEqual(JSON.parse(vorn(['workflows', 'list', '--channel', C]).stdout).map((i) => i.event_id), [theirs.ev.id]);
  // A workflow that was never defined is deleted all the same.
  assert.equal(vorn(['workflows', 'delete', '--workflow', W]).status, 0);
});

test('trigger starts a run; runs lists the relay\'s run records, newest first', async () => {
  const { id } = await create();
  await mark();
  let r = vorn(['workflows', 'trigger', '--workflow', id, '--inputs', '{ "z": 1, "a": {"y": true, "b": [2, 1]} }']);
  const trigger = (await published()).find((e) => e.kind === 46020);
  assert.equal(r.stdout, acceptedLine(trigger));
  assert.deepEqual(trigger.tags, [['d', id]]);
  assert.equal(trigger.content, '{"a":{"b":[2,1],"y":true},"z":1}');
  r = vorn(['workflows', 'trigger', '--workflow', id, '--inputs', '{}']);
  vorn(['workflows', 'trigger', '--workflow', id.toUpperCase()]);
  const triggers = (await published()).filter((e) => e.kind === 46020);
  assert.deepEqual(triggers.map((e) => e.content), ['{"a":{"b":[2,1],"y":true},"z":1}', '{}', '']);

  await mark();
  r = vorn(['workflows', 'runs', '--workflow', id.toUpperCase()]);
  const runs = JSON.parse(r.stdout);
  assert.equal(runs.length, 6);
  assert.ok(runs.every((run) => run.pubkey === relay.selfPubkey && run.workflow_id === id));
  assert.deepEqual(Object.keys(runs[0]), ['content', 'created_at', 'pubkey', 'workflow_id']);
  assert.deepEqual(JSON.parse(runs.at(-1).content).inputs, { a: { b: [2, 1], y: true }, z: 1 });
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['GET /', 'POST /query']);
  assert.deepEqual(await queries(), [`[{"#d":["${id}"],"authors":["${relay.selfPubkey}"],"kinds":[46001,46002,46003],"limit":20}]`]);

  // A trigger of a workflow the relay does not know is refused.
  expectError(vorn(['workflows', 'trigger', '--workflow', W]), 4, 'error', `relay rejected event: invalid: unknown workflow ${W}`);
});

test('runs: the limit sent, and records of the run kinds that the relay did not sign are left out', async () => {
  const { id } = await create();
  const forged = signed(ana, 46002, [['d', id]], '{"status":"completed"}', now());
  const unsigned = { ...signed({ skHex: '0f'.repeat(32) }, 46002, [['d', id]], '{"status":"fake"}', now()), sig: 'f'.repeat(128) };
  await relay.seed([forged, unsigned]);
  await mark();
  for (const [limit, sent] of [[undefined, 20], ['500', 100], ['100', 100], ['99', 99], ['0', 0]]) {
    const args = ['workflows', 'runs', '--workflow', id];
    if (limit !== undefined) args.push('--limit', limit);
    assert.equal(vorn(args).status, 0);
    assert.equal(JSON.parse((await queries()).at(-1))[0].limit, sent);
  }
  // The relay's key filter keeps out the forgery; the signature check the copy.
  assert.equal(vorn(['workflows', 'runs', '--workflow', id]).stdout, '[]\n');

  // A relay that names no key: every run of the workflow is read.
  await relay.config({ info: { self: null, pubkey: null } });
  await mark();
  const r = vorn(['workflows', 'runs', '--workflow', id]);
  assert.deepEqual(JSON.parse(r.stdout).map((run) => run.pubkey).sort(), [ana.pk, relay.selfPubkey].sort());
  assert.deepEqual(await queries(), [`[{"#d":["${id}"],"kinds":[46001,46002,46003],"limit":20}]`]);
});

test('approve: the token\'s hash in canonical form ends a waiting run; a deny fails it', async () => {
  const gated = await create(GATED);
  const token = () => {
    const runs = JSON.parse(vorn(['workflows', 'runs', '--workflow', gated.id]).stdout);
    return JSON.parse(runs[0].content).approval_token;
  };
  vorn(['workflows', 'trigger', '--workflow', gated.id]);
  const first = token();
  assert.match(first, UUID_V4);
  await mark();
  let r = vorn(['workflows', 'approve', '--token', `{${first.toUpperCase()}}`, '--note', 'ship it']);
  let [ev] = await mine();
  assert.equal(r.stdout, acceptedLine(ev));
  assert.equal(ev.kind, 46030);
  assert.deepEqual(ev.tags, [['d', hex(first)]]);
  assert.equal(ev.content, 'ship it');
  let runs = JSON.parse(vorn(['workflows', 'runs', '--workflow', gated.id]).stdout);
  assert.deepEqual(JSON.parse(runs[0].content), { run_id: JSON.parse(runs[1].content).run_id, status: 'completed', approver: me.pk, note: 'ship it' });

  // The same token again: nothing waits on it any more.
  expectError(vorn(['workflows', 'approve', '--token', first]), 4, 'error', 'relay rejected event: invalid: unknown approval token');

  vorn(['workflows', 'trigger', '--workflow', gated.id], { key: ana.skHex });
  const second = token();
  await mark();
  r = vorn(['workflows', 'approve', '--token', second.replaceAll('-', ''), '--approved', 'false'], { key: ana.skHex });
  [ev] = await mine(ana);
  assert.equal(ev.kind, 46031);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['d', hex(second)]]);
  runs = JSON.parse(vorn(['workflows', 'runs', '--workflow', gated.id]).stdout);
  assert.equal(JSON.parse(runs[0].content).status, 'denied');
});

test('local checks fail with their message, category and status, and send nothing', async () => {
  const cases = [
    [['list', '--channel', 'nope'], '', 1, 'user_error', 'invalid UUID: nope'],
    [['get', '--workflow', 'nope'], '', 1, 'user_error', 'invalid UUID: nope'],
    [['runs', '--workflow', 'nope'], '', 1, 'user_error', 'invalid UUID: nope'],
    [['approve', '--token', 'nope'], '', 1, 'user_error', 'invalid UUID: nope'],
    [['create', '--channel', 'nope', '--yaml', 'x'], '', 1, 'user_error', /^invalid UUID: .+/],
    [['update', '--channel', C, '--workflow', 'nope', '--yaml', 'x'], '', 1, 'user_error', /^invalid UUID: .+/],
    [['delete', '--workflow', 'nope'], '', 1, 'user_error', /^invalid UUID: .+/],
    [['trigger', '--workflow', 'nope'], '', 1, 'user_error', /^invalid UUID: .+/],
    [['create', '--channel', C, '--yaml', '-'], 'y'.repeat(65537), 4, 'error', 'content exceeds maximum size of 65536 bytes (got 65537)'],
    [['trigger', '--workflow', W, '--inputs', '{"a":'], '', 1, 'user_error', /^--inputs is not valid JSON: /],
    ...['[1]', '5', '"s"', 'true', 'false', 'null'].map((inputs) =>
      [['trigger', '--workflow', W, '--inputs', inputs], '', 1, 'user_error', '--inputs must be a JSON object']),
    // The command line itself.
    [['runs', '--workflow', W, '--limit', '-1'], '', 1, 'user_error', /'-1'/],
    [['runs', '--workflow', W, '--limit', '4294967296'], '', 1, 'user_error', /4294967296/],
    [['approve', '--token', W, '--approved', 'TRUE'], '', 1, 'user_error', /invalid value 'TRUE'/],
    [['approve', '--token', W, '--approved', 'no'], '', 1, 'user_error', /invalid value 'no'/],
    [['approve', '--token', W, '--approved'], '', 1, 'user_error', /--approved <APPROVED>/],
    [['create', '--channel', C], '', 1, 'user_error', /--yaml <YAML>/],
    [[], '', 1, 'user_error', /^Create, trigger, and manage workflows\n/],
  ];
  for (const [args, input, status, error, message] of cases) expectError(vorn(['workflows', ...args], { input }), status, error, message);
  assert.deepEqual(await traffic(), []);
  // A definition of exactly the limit is published.
  assert.equal(vorn(['workflows', 'create', '--channel', C, '--yaml', '-'], { input: 'y'.repeat(65536) }).status, 0);
});
