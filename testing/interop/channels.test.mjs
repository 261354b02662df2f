// `vorn channels` and `vorn canvas` against the dev relay: the filters each
// subcommand sends (keys in byte order), the events it publishes (each
// verified by nostr-tools in the relay and again here), its exact stdout,
// and its refusals with their category and exit status, sending nothing
// when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import { hexToBytes } from '@noble/hashes/utils';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const relayKey = '0f'.repeat(32);
const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));

const A = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const B = '0a1b2c3d-0000-4000-8000-00000000000b';
const Z = '0a1b2c3d-0000-4000-8000-00000000000c'; // a directory channel I am not in
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let relay;

const vorn = vornRunner(() => relay, me.skHex);

const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((r) => r.path === '/query').map((r) => JSON.parse(r.body));
const accepted = (ev) => `{"accepted":true,"event_id":"${ev.id}","message":""}\n`;


before(async () => {
  relay = await startRelay({ selfKey: relayKey });
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await relay.channels([
    { id: A, name: 'Alpha', about: 'first', tags: [['public'], ['t', 'stream']], members: [me.pk, ana.pk], createdAt: 1700000100 },
    { id: B, name: 'beta', tags: [['private']], members: [me.pk], createdAt: 1700000200 },
    { id: Z, name: 'alphabet', archived: true, tags: [['public', 'x']], members: [ana.pk], createdAt: 1700000300 },
  ]);
  await mark();
});

// ---- reading -------------------------------------------------------------

// Channel records count only when the relay's own key signed them.
const membersOfMe = () => ({ '#p': [me.pk], authors: [relay.selfPubkey], kinds: [39002], limit: 500 });
const directory = () => ({ authors: [relay.selfPubkey], kinds: [39000], limit: 500 });

test('list: member channels by default, the directory with --all or --visibility alone', async () => {
  let r = vorn(['channels', 'list']);
  assert.equal(r.stderr, '');
  const rows = JSON.parse(r.stdout);
  assert.deepEqual(rows.map((row) => row.channel_id).sort(), [A, B].sort());
  assert.deepEqual(rows.find((row) => row.channel_id === A), { channel_id: A, created_at: 1700000100, description: 'first', name: 'Alpha' });
  const q = await queries();
  assert.equal(q.length, 2);
  assert.deepEqual(q[0], [membersOfMe()]);
  assert.deepEqual(q[1][0]['#d'].sort(), [A, B].sort());
  assert.deepEqual({ ...q[1][0], '#d': [] }, { '#d': [], authors: [relay.selfPubkey], kinds: [39000], limit: 500 });
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['GET /', 'POST /query', 'POST /query']);

  await mark();
  r = vorn(['--format', 'compact', 'channels', 'list', '--all']);
  assert.deepEqual(JSON.parse(r.stdout).map((row) => Object.keys(row).join()), ['channel_id,name', 'channel_id,name', 'channel_id,name']);
  assert.deepEqual(await queries(), [[directory()]]);

  // ["public","x"] is no visibility flag for the filter.
  await mark();
  r = vorn(['channels', 'list', '--visibility', 'open']);
  assert.deepEqual(JSON.parse(r.stdout).map((row) => row.channel_id), [A]);
  assert.deepEqual(await queries(), [[directory()]]);

  await mark();
  r = vorn(['channels', 'list', '--member', '--visibility', 'private']);
  assert.deepEqual(JSON.parse(r.stdout).map((row) => row.channel_id), [B]);
  assert.equal((await queries()).length, 2);

  expectError(vorn(['channels', 'list', '--member', '--all']), 1, 'user_error', /cannot be used with/);
});

test('list: a stranger gets [] after one request, a limit of 0 sends nothing', async () => {
  let r = vorn(['channels', 'list'], { env: { VORN_PRIVATE_KEY: '44'.repeat(32) } });
  assert.equal(r.stdout, '[]\n');
  assert.equal((await queries()).length, 1);
  await mark();
  r = vorn(['channels', 'list', '--limit', '0']);
  assert.equal(r.stdout, '[]\n');
  assert.deepEqual(await queries(), []);
});

test('get: the canonical id is queried, an unknown channel prints null, a bad id sends nothing', async () => {
  const r = vorn(['channels', 'get', '--channel', `urn:uuid:${A.toUpperCase()}`]);
  assert.equal(r.stdout, `{"channel_id":"${A}","created_at":1700000100,"description":"first","name":"Alpha","pubkey":"${relay.selfPubkey}"}\n`);
  assert.deepEqual(await queries(), [[{ '#d': [A], authors: [relay.selfPubkey], kinds: [39000], limit: 1 }]]);
  await mark();
  assert.equal(vorn(['channels', 'get', '--channel', '0a1b2c3d-0000-4000-8000-0000000000ff']).stdout, 'null\n');
  await mark();
  expectError(vorn(['channels', 'get', '--channel', 'nope']), 1, 'user_error', 'invalid UUID: nope');
  expectError(vorn(['channels', 'members', '--channel', 'nope']), 1, 'user_error', 'invalid UUID: nope');
  expectError(vorn(['canvas', 'get', '--channel', 'nope']), 1, 'user_error', 'invalid UUID: nope');
  assert.deepEqual(await traffic(), []);
});

test('search: member matches first, the directory only when none, sorted by name then id', async () => {
  let r = vorn(['channels', 'search', '--query', 'ALPH']);
  let found = JSON.parse(r.stdout);
  assert.deepEqual(found.map((c) => c.channel_id), [A]);
  assert.equal(r.stdout, `[{"channel_id":"${A}","name":"Alpha","channel_type":"stream","visibility":"public","archived":false,`
    + '"about":"first","topic":null,"purpose":null,"ttl_seconds":null}]\n');
  assert.equal((await queries()).length, 2);

  // No member channel is called "alphabet": the directory is read, archived left out.
  await mark();
  r = vorn(['channels', 'search', '--query', 'alphabet']);
  assert.equal(r.stdout, '[]\n');
  assert.deepEqual((await queries())[2], [directory()]);
  await mark();
  r = vorn(['channels', 'search', '--query', 'alphabet', '--include-archived', '--exact', '--limit', '7']);
  found = JSON.parse(r.stdout);
  assert.deepEqual(found.map((c) => [c.channel_id, c.archived, c.visibility]), [[Z, true, 'public']]);
  assert.deepEqual((await queries())[0], [{ ...membersOfMe(), limit: 7 }]);

  await relay.channels([{ id: '0a1b2c3d-0000-4000-8000-0000000000a1', name: 'alpha', members: [me.pk] },
    { id: '0a1b2c3d-0000-4000-8000-0000000000a0', name: 'alpha', members: [me.pk] }]);
  r = vorn(['channels', 'search', '--query', 'alp']);
  assert.deepEqual(JSON.parse(r.stdout).map((c) => c.channel_id),
    [A, '0a1b2c3d-0000-4000-8000-0000000000a0', '0a1b2c3d-0000-4000-8000-0000000000a1']);

  await mark();
  expectError(vorn(['channels', 'search', '--query', ' \t']), 1, 'user_error', '--query cannot be empty');
  assert.deepEqual(await traffic(), []);
});

test('members: one row per p tag of the first record, roles defaulting to member', async () => {
  await relay.seed([signed(ana, 39002, [['d', B], ['p', ana.pk, '', 'admin'], ['p', bo.pk, '', ''], ['p'], ['p', ana.pk]])]);
  await relay.channels([{ id: B, metadata: false, members: [] }], {});
  let r = vorn(['channels', 'members', '--channel', A.toUpperCase()]);
  assert.equal(r.stdout, `[{"pubkey":"${me.pk}","role":"member"},{"pubkey":"${ana.pk}","role":"member"}]\n`);
  assert.deepEqual((await queries()).at(-1), [{ '#d': [A], authors: [relay.selfPubkey], kinds: [39002], limit: 1 }]);
  r = vorn(['channels', 'members', '--channel', '0a1b2c3d-0000-4000-8000-0000000000ff']);
  assert.equal(r.stdout, '[]\n');
  // A members record of another author is no member list.
  assert.equal(vorn(['channels', 'members', '--channel', B]).stdout, '[]\n');
});

test('records signed by anyone but the relay are not channels', async () => {
  const forged = signed(ana, 39000, [['d', '0a1b2c3d-0000-4000-8000-0000000000f0'], ['name', 'alpha-fake'], ['public']]);
  await relay.seed([forged, signed(ana, 39002, [['d', forged.tags[0][1]], ['p', me.pk]])]);
  for (const args of [['list'], ['list', '--all'], ['search', '--query', 'fake']]) {
    const r = vorn(['channels', ...args]);
    assert.ok(!r.stdout.includes('alpha-fake'), args.join(' '));
  }
  assert.equal(vorn(['channels', 'get', '--channel', forged.tags[0][1]]).stdout, 'null\n');
});

// ---- canvas ----------------------------------------------------------------

test('canvas: set publishes the whole text, get prints it raw or null', async () => {
  assert.equal(vorn(['canvas', 'get', '--channel', A]).stdout, 'null\n');
  assert.deepEqual((await queries()), [[{ '#h': [A], kinds: [40100] }]]);
  const doc = '# Plan\n"quoted" \\ back\n';
  await mark();
  let r = vorn(['canvas', 'set', '--channel', A.toUpperCase(), '--content', '-'], { input: doc });
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev));
  assert.equal(ev.kind, 40100);
  assert.deepEqual(ev.tags, [['h', A]]);
  assert.equal(ev.content, doc);
  r = vorn(['canvas', 'get', '--channel', A]);
  assert.equal(r.stdout, `${doc}\n`);

  // stdin is read before the channel is looked at
  await mark();
  expectError(vorn(['canvas', 'set', '--channel', 'bad', '--content', '-'], { input: 'x' }), 1, 'user_error', /^invalid UUID: /);
  assert.deepEqual(await traffic(), []);
});

// ---- administration ------------------------------------------------------

const upperAna = ana.pk.toUpperCase();
const adminCases = [
  [['update', '--channel', A.replaceAll('-', ''), '--name', '  Renamed  ', '--description', '', '--visibility', 'private', '--ttl', '2147483647'],
    9002, [['h', A], ['name', 'Renamed'], ['about', ''], ['visibility', 'private'], ['ttl', '2147483647']]],
  [['update', '--channel', A, '--no-ttl'], 9002, [['h', A], ['ttl', '']]],
  [['topic', '--channel', `{${A}}`, '--topic', ' t '], 9002, [['h', A], ['topic', ' t ']]],
  [['purpose', '--channel', A, '--purpose', 'p'], 9002, [['h', A], ['purpose', 'p']]],
  [['join', '--channel', A], 9021, [['h', A]]],
  [['leave', '--channel', A], 9022, [['h', A]]],
  [['archive', '--channel', A], 9002, [['h', A], ['archived', 'true']]],
  [['unarchive', '--channel', A], 9002, [['h', A], ['archived', 'false']]],
  [['delete', '--channel', A], 9008, [['h', A]]],
  [['add-member', '--channel', A, '--pubkey', upperAna, '--role', 'bot'], 9000, [['h', A], ['p', ana.pk], ['role', 'bot']]],
  [['add-member', '--channel', A, '--pubkey', ana.pk], 9000, [['h', A], ['p', ana.pk]]],
  [['remove-member', '--channel', A, '--pubkey', upperAna], 9001, [['h', A], ['p', ana.pk]]],
];

test('administration: each subcommand publishes one event with its tags and prints the answer', async () => {
  for (const [args, kind, tags] of adminCases) {
    await mark();
    const r = vorn(['--format', 'compact', 'channels', ...args]);
    assert.equal(r.stderr, '', args.join(' '));
    const ev = await onlyPublished();
    assert.equal(r.stdout, accepted(ev), args.join(' '));
    assert.equal(ev.kind, kind, args.join(' '));
    assert.deepEqual(ev.tags, tags, args.join(' '));
    assert.equal(ev.content, '');
    assert.deepEqual((await traffic()).map((t) => t.path), ['/events']);
  }
});

const refusals = [
  [['update', '--channel', A], 'at least one field required (--name, --description, --visibility, --ttl, --no-ttl)'],
  [['update', '--channel', 'bad'], 'at least one field required (--name, --description, --visibility, --ttl, --no-ttl)'],
  [['update', '--channel', 'bad', '--ttl', '0'], '--ttl must be a positive number of seconds (got: 0)'],
  [['update', '--channel', A, '--ttl', '-5'], '--ttl must be a positive number of seconds (got: -5)'],
  [['update', '--channel', A, '--ttl', '2147483648'], '--ttl is too large (max 2147483647 seconds)'],
  [['update', '--channel', 'bad', '--name', 'x'], /^invalid UUID: /],
  [['join', '--channel', 'bad'], /^invalid UUID: /],
  [['add-member', '--channel', 'bad', '--pubkey', 'zz'], 'must be a 64-character hex string: zz'],
  [['add-member', '--channel', A, '--pubkey', ana.pk, '--role', 'Admin'], '--role must be owner/admin/member/guest/bot (got: Admin)'],
  [['remove-member', '--channel', 'bad', '--pubkey', 'zz'], 'must be a 64-character hex string: zz'],
  [['set-add-policy', '--policy', 'Anyone'], "--policy must be 'anyone', 'owner_only', or 'nobody' (got: Anyone)"],
  [['set-add-policy', '--policy', 'anyone '], "--policy must be 'anyone', 'owner_only', or 'nobody' (got: anyone )"],
  [['create', '--name', 'x', '--type', 'stream', '--visibility', 'open', '--ttl', '0'], '--ttl must be a positive number of seconds (got: 0)'],
  [['create', '--name', 'x', '--type', 'stream', '--visibility', 'open', '--ttl', '18446744073709551615'], '--ttl is too large (max 2147483647 seconds)'],
];

test('local checks fail with their message, category and status, and send nothing', async () => {
  for (const [args, message] of refusals) expectError(vorn(['channels', ...args]), 1, 'user_error', message);
  for (const [args, message] of [
    [['update', '--channel', A, '--name', '  '], 'build_update_channel failed: invalid tag: channel name is required'],
    [['create', '--name', ' ', '--type', 'forum', '--visibility', 'open'], 'build_create_channel failed: invalid tag: channel name is required'],
  ]) expectError(vorn(['channels', ...args]), 4, 'error', message);
  expectError(vorn(['channels', 'update', '--channel', A, '--ttl', '5', '--no-ttl']), 1, 'user_error', /cannot be used with/);
  expectError(vorn(['channels', 'create', '--name', 'x', '--type', 'stream']), 1, 'user_error', /required arguments were not provided/);
  assert.deepEqual(await traffic(), []);
});

test('a refused write fails with the relay message and prints nothing', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, times: 3,
    body: { event_id: 'e1', accepted: false, message: 'restricted: not an admin' } });
  for (const args of [['channels', 'archive', '--channel', A], ['canvas', 'set', '--channel', A, '--content', 'x'],
    ['channels', 'create', '--name', 'x', '--type', 'stream', '--visibility', 'open']]) {
    const r = vorn(args);
    assert.deepEqual(JSON.parse(r.stderr), { error: 'error', message: 'relay rejected event: restricted: not an admin', retryable: false });
    expectError(r, 4, 'error', 'relay rejected event: restricted: not an admin');
  }
});

// ---- add policy ------------------------------------------------------------

test('set-add-policy: a kind-10100 record newer than the head it replaces', async () => {
  const future = Math.floor(Date.now() / 1000) + 3600;
  await relay.seed([signed(me, 10100, [], '{"channel_add_policy":"nobody"}', future)]);
  await mark();
  const r = vorn(['channels', 'set-add-policy', '--policy', 'owner_only']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev));
  assert.equal(ev.kind, 10100);
  assert.deepEqual(ev.tags, []);
  assert.equal(ev.content, '{"channel_add_policy":"owner_only"}');
  assert.equal(ev.created_at, future + 1);
  assert.deepEqual(await queries(), [[{ authors: [me.pk], kinds: [10100], limit: 1 }]]);

  // Two changes in a row: the second still wins.
  await mark();
  vorn(['channels', 'set-add-policy', '--policy', 'anyone']);
  const second = await onlyPublished();
  assert.equal(second.created_at, future + 2);
});

test('set-add-policy: the deployment allow list', async () => {
  const allow = (value) => ({ env: { VORN_ACP_ALLOWED_CHANNEL_ADD_POLICIES: value } });
  for (const value of ['anyone, owner_only', '', ' , ,']) {
    await mark();
    const r = vorn(['channels', 'set-add-policy', '--policy', 'owner_only'], allow(value));
    assert.equal(r.status, 0, `${value}: ${r.stderr}`);
    await onlyPublished();
  }
  await mark();
  expectError(vorn(['channels', 'set-add-policy', '--policy', 'anyone'], allow('nobody')), 1, 'user_error',
    "channel_add_policy 'anyone' is not permitted on this deployment (VORN_ACP_ALLOWED_CHANNEL_ADD_POLICIES=nobody)");
  expectError(vorn(['channels', 'set-add-policy', '--policy', 'all'], allow('nobody')), 1, 'user_error', /^--policy must be/);
  assert.deepEqual(await traffic(), []);
});

// ---- creation --------------------------------------------------------------

test('create: one kind-9007 event with the drawn id, printed with the answer', async () => {
  const r = vorn(['--format', 'compact', 'channels', 'create', '--name', ' standup ', '--type', 'forum', '--visibility', 'private',
    '--description', '', '--ttl', '3600', '--templates-file', '/nonexistent']);
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  const id = ev.tags[0][1];
  assert.match(id, UUID_V4);
  assert.equal(ev.kind, 9007);
  assert.deepEqual(ev.tags, [['h', id], ['name', 'standup'], ['visibility', 'private'], ['channel_type', 'forum'], ['about', ''], ['ttl', '3600']]);
  assert.equal(r.stdout, `{"accepted":true,"channel_id":"${id}","event_id":"${ev.id}","message":""}\n`);

  await mark();
  vorn(['channels', 'create', '--name', 'general', '--type', 'stream', '--visibility', 'open']);
  const plain = await onlyPublished();
  assert.deepEqual(plain.tags.slice(1), [['name', 'general'], ['visibility', 'open'], ['channel_type', 'stream']]);
  assert.notEqual(plain.tags[0][1], id);
});

// ---- creation from a template ------------------------------------------------

const agentA = party('a1'.repeat(32)); // writer
const agentB = party('b1'.repeat(32)); // coder
const agentC = party('c1'.repeat(32)); // coder, archived
const agentD = party('d1'.repeat(32)); // ghost, archived
const agentE = party('e1'.repeat(32)); // a second writer
const managed = (agent, persona) => signed(me, 30177, [['d', agent.pk]], JSON.stringify({ persona_id: persona }));
const snapshot = (keys, { unprotected = false } = {}) =>
  signed({ skHex: relayKey }, 13535, [...(unprotected ? [] : [['-']]), ...keys.map((k) => ['p', k])], '', 1700000500);

async function withTemplates(records, fn) {
  const { mkdtempSync, writeFileSync, rmSync } = await import('node:fs');
  const { tmpdir } = await import('node:os');
  const { join } = await import('node:path');
  const dir = mkdtempSync(join(tmpdir(), 'vorn-templates-'));
  try {
    const file = join(dir, 'channel-templates.json');
    writeFileSync(file, JSON.stringify(records));
    await fn(file);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const team = {
  name: 'Vorn Team', channel_type: 'forum', description: 'from the template', canvas_template: '# {channel.name} by {template.name}',
  agents: { teams: [{ teamId: 'team1' }], personas: [{ personaId: 'ghost' }, { personaId: 'nobody' }] },
};

async function seedRoster(extra = []) {
  await relay.seed([
    signed(me, 30176, [['d', 'team1']], JSON.stringify({ persona_ids: ['writer', 'coder', 'ghost'] })),
    managed(agentA, 'writer'), managed(agentB, 'coder'), managed(agentC, 'coder'), managed(agentD, 'ghost'),
    signed(me, 30177, [['d', '']], JSON.stringify({ persona_id: 'writer' })),
    signed(me, 30177, [['d', ana.pk]], '{"name":"no persona"}'),
    ...extra,
  ]);
  await mark();
}

test('create --template: roster resolved, channel, canvas and bot members, then the report', async () => {
  await relay.seed([snapshot([agentC.pk, agentD.pk])]);
  await seedRoster();
  await withTemplates([{ name: 'other' }, team], async (file) => {
    const r = vorn(['channels', 'create', '--name', ' proj ', '--template', 'VORN team', '--templates-file', file, '--visibility', 'private']);
    assert.equal(r.stderr, '');
    assert.equal(r.status, 0);
    const events = await published();
    assert.deepEqual(events.map((e) => e.kind), [9007, 40100, 9000, 9000]);
    const id = events[0].tags[0][1];
    assert.deepEqual(events[0].tags, [['h', id], ['name', 'proj'], ['visibility', 'private'], ['channel_type', 'forum'], ['about', 'from the template']]);
    assert.equal(events[1].content, '#  proj  by Vorn Team');
    assert.deepEqual(events.slice(2).map((e) => e.tags), [[['h', id], ['p', agentA.pk], ['role', 'bot']], [['h', id], ['p', agentB.pk], ['role', 'bot']]]);
    const report = JSON.parse(r.stdout);
    // The relay's order of the managed-agent records decides this one.
    report.archived_excluded.sort((x, y) => x.persona_id.localeCompare(y.persona_id));
    assert.deepEqual(report, {
      archived_excluded: [{ persona_id: 'coder', pubkey: agentC.pk }, { persona_id: 'ghost', pubkey: agentD.pk }],
      canvas_applied: true, channel_id: id, member_failures: [],
      members_added: [{ persona_id: 'writer', pubkey: agentA.pk }, { persona_id: 'coder', pubkey: agentB.pk }],
      skipped: [{ persona_id: 'ghost', reason: 'all instances archived' }, { persona_id: 'nobody', reason: 'no live instances' }],
      status: 'ok', template: 'Vorn Team',
    });
    const q = await queries();
    assert.deepEqual(q[0], [{ '#d': ['team1'], authors: [me.pk], kinds: [30176], limit: 1 }]);
    // The scan and the snapshot run together: either may reach the relay first.
    assert.deepEqual(q.slice(1, 3).sort((x, y) => x[0].kinds[0] - y[0].kinds[0]), [
      [{ authors: [relay.selfPubkey], kinds: [13535], limit: 1 }],
      [{ authors: [me.pk], kinds: [30177], limit: 500 }],
    ]);
    assert.equal(q.length, 3);
  });
});

test('create --template: an ambiguous persona is refused with hinted candidates and nothing published', async () => {
  await relay.seed([snapshot([agentC.pk, agentD.pk])]);
  await seedRoster([managed(agentE, 'writer'), signed(agentE, 0, [], '{}', 0),
    signed(agentA, 40902, [['p', agentA.pk]], 'away')]);
  await withTemplates([team], async (file) => {
    const r = vorn(['channels', 'create', '--name', 'x', '--template', 'vorn team', '--templates-file', file]);
    expectError(r, 1, 'user_error', `persona 'writer' has 2 live instances for this owner (${agentA.pk} [away], `
      + `${agentE.pk} [offline, profile updated 1970-01-01]); pass a template with a single instance per persona, `
      + 'or resolve the duplicate in Vorn Desktop before creating the channel');
    assert.deepEqual(await published(), []);
    const hints = (await queries()).slice(3).map((f) => f[0].kinds[0]).sort();
    assert.deepEqual(hints, [0, 40902]);
  });
});

test('create --template: an untrusted archive snapshot is gone without, with a warning', async () => {
  // Without the protected-event tag anyone could have republished it.
  await relay.seed([snapshot([agentC.pk, agentD.pk], { unprotected: true })]);
  await seedRoster();
  const warning = 'archived-identities snapshot untrusted, proceeding without archive filtering: '
    + "archived-identities event must have exactly one NIP-70 '-' tag, found 0";
  // The archived ghost counts as live and is added.
  const lean = { ...team, canvas_template: null, agents: { personas: [{ personaId: 'writer' }, { personaId: 'ghost' }, { personaId: 'nobody' }] } };
  await withTemplates([lean], async (file) => {
    const r = vorn(['channels', 'create', '--name', 'x', '--template', 'Vorn Team', '--templates-file', file]);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr, `${JSON.stringify({ warning })}\n`);
    const events = await published();
    const id = events[0].tags[0][1];
    assert.deepEqual(JSON.parse(r.stdout), {
      archive_state_warning: warning, archived_excluded: [], canvas_applied: false, channel_id: id, member_failures: [],
      members_added: [{ persona_id: 'writer', pubkey: agentA.pk }, { persona_id: 'ghost', pubkey: agentD.pk }],
      skipped: [{ persona_id: 'nobody', reason: 'no live instances' }], status: 'ok', template: 'Vorn Team',
    });
    assert.deepEqual(Object.keys(JSON.parse(r.stdout))[0], 'archive_state_warning');
    assert.deepEqual(events.map((e) => e.kind), [9007, 9000, 9000]);
  });
  // A persona with a live and an archived agent is then ambiguous; the error names the warning too.
  await mark();
  await withTemplates([team], async (file) => {
    const r = vorn(['channels', 'create', '--name', 'x', '--template', 'Vorn Team', '--templates-file', file]);
    // Candidates in the relay's order of the records: equal times, lowest id first.
    const [first, second] = [managed(agentB, 'coder'), managed(agentC, 'coder')].sort((x, y) => (x.id < y.id ? -1 : 1))
      .map((e) => e.tags[0][1]);
    expectError(r, 1, 'user_error', `persona 'coder' has 2 live instances for this owner (${first} [offline], ${second} [offline]); `
      + 'pass a template with a single instance per persona, or resolve the duplicate in Vorn Desktop before creating the channel'
      + ` (warning: ${warning})`);
    assert.equal(r.stderr.split('\n')[0], JSON.stringify({ warning }));
    assert.deepEqual(await published(), []);
  });
});

test('create --template: a refused member is reported, the others still added', async () => {
  await relay.seed([snapshot([])]);
  await seedRoster();
  await relay.scriptHttp({ method: 'POST', path: '/events', bodyIncludes: agentB.pk, status: 200, times: 1,
    body: { event_id: 'e2', accepted: false, message: 'blocked: policy' } });
  await withTemplates([{ ...team, canvas_template: null, agents: { personas: [{ personaId: 'coder' }, { personaId: 'writer' }] } }],
    async (file) => {
      expectError(vorn(['channels', 'create', '--name', 'x', '--template', 'vorn team', '--templates-file', file]), 1, 'user_error',
        /^persona 'coder' has 2 live instances/);
    });
  await withTemplates([{ ...team, canvas_template: null, agents: { personas: [{ personaId: 'writer' }] } }], async (file) => {
    await mark();
    const r = vorn(['channels', 'create', '--name', 'x', '--template', 'vorn team', '--templates-file', file]);
    assert.equal(r.status, 0, r.stderr);
    const report = JSON.parse(r.stdout);
    assert.equal(report.status, 'ok');
    assert.equal(report.canvas_applied, false);
    assert.deepEqual((await published()).map((e) => e.kind), [9007, 9000]);
  });
});

test('create --template: the templates file and its lookup fail before anything is sent', async () => {
  await mark();
  expectError(vorn(['channels', 'create', '--name', 'x', '--template', 't', '--templates-file', '/nonexistent/t.json', '--ttl', '0']),
    1, 'not_found', 'no channel templates store found at /nonexistent/t.json (create a template in Vorn Desktop first, or pass --templates-file)');
  await withTemplates([{ name: 'Alpha', channel_type: 'Stream' }, { name: 'beta' }], async (file) => {
    expectError(vorn(['channels', 'create', '--name', 'x', '--template', 'gamma', '--templates-file', file]),
      1, 'not_found', "no channel template named 'gamma' (available: Alpha, beta)");
    expectError(vorn(['channels', 'create', '--name', 'x', '--template', 'alpha', '--templates-file', file]),
      1, 'user_error', "template channel_type must be 'stream' or 'forum' (got: Stream)");
    expectError(vorn(['channels', 'create', '--name', 'x', '--template', 'beta', '--templates-file', file, '--ttl', '0']),
      1, 'user_error', '--ttl must be a positive number of seconds (got: 0)');
  });
  await withTemplates([{ name: 'a', channel_type: null }], async (file) => {
    expectError(vorn(['channels', 'create', '--name', 'x', '--template', 'a', '--templates-file', file]),
      4, 'error', new RegExp(`^failed to parse ${file}: `));
  });
  assert.deepEqual(await traffic(), []);
});
