// `vorn users` against the dev relay: lookups by key, by name and by owner
// with verdicts on attestations signed here with @noble/curves, the caller's
// profile (kept whole apart from the given fields), presence and status; the
// filters each subcommand sends (keys in byte order), the events verified by
// nostr-tools, exact stdout, and the refusals with their category and
// status, sending nothing when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';
import { nip19 } from 'nostr-tools';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { nextSecond, party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));
const owner = party('c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add');
const ada = party('7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a');
const bob = party('22'.repeat(32));
const cat = party('33'.repeat(32));
const stranger = party('44'.repeat(32));

const attest = (o, agentPk, conditions = '', label = 'auth') =>
  [label, o.pk, conditions, bytesToHex(schnorr.sign(sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:${conditions}`)), hexToBytes(o.skHex)))];

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((r) => r.path === '/query').map((r) => r.body);
const users = (args, opts) => vorn(['users', ...args], opts);
const profileOf = (p, content, tags = [], createdAt = 1700000000) => signed(p, 0, tags, JSON.stringify(content), createdAt);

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

test('get by key: rows as the profiles stand, keys lowered, one request; compact rows', async () => {
  assert.equal(users(['get']).stdout, '[]\n');
  assert.deepEqual(await queries(), [`[{"authors":["${me.pk}"],"kinds":[0],"limit":1}]`]);
  await relay.seed([profileOf(me, { name: 'me', about: 'x' }), signed(bob, 0, [], '"just a string"'),
    signed(cat, 0, [], 'not json')], { verify: true });
  await mark();
  assert.equal(users(['get']).stdout, `[{"about":"x","name":"me","pubkey":"${me.pk}"}]\n`);
  const r = users(['get', '--pubkey', bob.pk.toUpperCase(), '--pubkey', cat.pk, '--pubkey', bob.pk]);
  assert.equal(r.stdout, '["just a string"]\n');
  // Rows come in the relay's order.
  const compact = vorn(['--format', 'compact', 'users', 'get', '--pubkey', bob.pk, '--pubkey', me.pk]);
  const answered = (await relay.events()).filter((e) => e.kind === 0 && [bob.pk, me.pk].includes(e.pubkey));
  assert.equal(answered.length, 2);
  const compactRows = { [bob.pk]: '{"display_name":null,"pubkey":null}', [me.pk]: `{"display_name":"me","pubkey":"${me.pk}"}` };
  assert.ok([`[${compactRows[bob.pk]},${compactRows[me.pk]}]\n`, `[${compactRows[me.pk]},${compactRows[bob.pk]}]\n`].includes(compact.stdout),
    compact.stdout);
  const sent = await queries();
  assert.equal(sent[0], `[{"authors":["${me.pk}"],"kinds":[0],"limit":1}]`);
  assert.equal(sent[1], `[{"authors":["${bob.pk}","${cat.pk}","${bob.pk}"],"kinds":[0],"limit":3}]`,
    'a key typed in capitals is sent in lower case; a repeated key is sent again');
});

test('get by name: the relay search filtered again by display name or name', async () => {
  await relay.seed([
    profileOf(ada, { display_name: 'Release Planner' }),
    profileOf(bob, { display_name: 'Assistant', name: 'PLANNER' }),
    signed(cat, 0, [], '["plan"]'),
    profileOf(stranger, { display_name: 'Unrelated', about: 'plan' }),
  ], { verify: true });
  await mark();
  const r = users(['get', '--name', 'plan']);
  const rows = JSON.parse(r.stdout);
  assert.deepEqual(rows.map((x) => x.pubkey).sort(), [ada.pk, bob.pk].sort());
  assert.equal(r.stdout.trim().split('\n').length, 1);
  assert.deepEqual(await queries(), ['[{"kinds":[0],"limit":100,"search":"plan"}]']);
  const compact = JSON.parse(vorn(['--format', 'compact', 'users', 'get', '--name', ' Planner']).stdout);
  assert.deepEqual(compact, [{ display_name: 'Release Planner', pubkey: ada.pk }]);
});

test('get by owner: owned agents by recorded name, each with its verdict', async () => {
  const record = (agentPk, name, by = owner) => signed(by, 30177, [['d', agentPk]], JSON.stringify({ name }));
  await relay.seed([
    record(ada.pk, 'Ada'), record(bob.pk, 'ADA'), record(cat.pk, 'ada'), record(stranger.pk, 'ada '),
    // A record the owner never signed names no agent of the owner's.
    { ...record(me.pk, 'ada', stranger), pubkey: owner.pk },
    profileOf(ada, { display_name: 'Ada' }, [attest(owner, ada.pk, 'kind=0')]),
    profileOf(bob, { display_name: 'Bob' }, [attest(stranger, bob.pk)]),
  ], { verify: false });
  await mark();
  const r = users(['get', '--name', 'ada', '--owner', nip19.npubEncode(owner.pk)]);
  assert.equal(r.stderr, '');
  const rows = JSON.parse(r.stdout);
  const byKey = Object.fromEntries(rows.map((x) => [x.pubkey, x]));
  assert.deepEqual(Object.keys(byKey).sort(), [ada.pk, bob.pk, cat.pk].sort());
  assert.deepEqual(byKey[ada.pk], { display_name: 'Ada', owned_by_me: false, owner_pubkey: owner.pk, pubkey: ada.pk, verification: 'verified' });
  assert.equal(byKey[bob.pk].verification, 'owner_mismatch');
  assert.deepEqual(byKey[cat.pk], { owned_by_me: false, pubkey: cat.pk, verification: 'missing_profile' });
  const owned = [ada.pk, bob.pk, cat.pk].sort();
  assert.deepEqual(await queries(), [
    `[{"authors":["${owner.pk}"],"kinds":[30177],"limit":500}]`,
    `[{"authors":${JSON.stringify(owned)},"kinds":[0],"limit":3}]`,
  ]);

  // "me" is the owner of the caller's attestation; verified rows are then the caller's own.
  const env = { VORN_AUTH_TAG: JSON.stringify(attest(owner, me.pk)) };
  const compact = JSON.parse(vorn(['--format', 'compact', 'users', 'get', '--name', 'ADA', '--owner', 'me'], { env }).stdout);
  assert.deepEqual(compact.find((x) => x.pubkey === ada.pk),
    { display_name: 'Ada', owned_by_me: true, owner_pubkey: owner.pk, pubkey: ada.pk, verification: 'verified' });
  assert.deepEqual(compact.find((x) => x.pubkey === cat.pk), { display_name: null, owned_by_me: false, pubkey: cat.pk, verification: 'missing_profile' });
  assert.equal(users(['get', '--name', 'nobody', '--owner', owner.pk.toUpperCase()]).stdout, '[]\n');
});

test('get: local checks fail with their message and send nothing', async () => {
  const keys = Array.from({ length: 201 }, (_, i) => i.toString(16).padStart(64, '0'));
  const cases = [
    [['get', '--pubkey', 'zz'], 'must be a 64-character hex string: zz'],
    [['get', ...keys.flatMap((k) => ['--pubkey', k])], '--pubkey: maximum 200 pubkeys'],
    [['get', ...[...keys.slice(0, 200), 'bad'].flatMap((k) => ['--pubkey', k])], 'must be a 64-character hex string: bad'],
    [['get', '--name', 'x', '--pubkey', me.pk], '--name and --pubkey are mutually exclusive'],
    [['get', '--name', '   '], '--name cannot be empty'],
    [['get', '--name', 'x', '--owner', 'ME'], /^--owner must be `me`, a pubkey, or npub: /],
    [['get', '--owner', 'me'], /required arguments were not provided|--name/],
    [['set-profile'], 'at least one field required (--name, --avatar, --about, --nip05)'],
    [['presence', '--pubkeys', `${me.pk}, nope`], 'must be a 64-character hex string: nope'],
    [['set-presence', '--status', 'busy'], /invalid value 'busy'/],
    [['set-status'], /required arguments were not provided/],
  ];
  for (const [args, message] of cases) expectError(users(args), 1, 'user_error', message);
  assert.deepEqual(await traffic(), []);
  // 200 keys are one request.
  assert.equal(users(['get', ...keys.slice(0, 200).flatMap((k) => ['--pubkey', k])]).stdout, '[]\n');
  assert.equal((await queries()).length, 1);
});

test('set-profile keeps the members and tags it does not set, and the attestation is the configured one', async () => {
  await relay.seed([profileOf(me, { name: 'me', display_name: 'Me', banner: 'b.png', website: 'https://me.example', about: 'old', lud16: 'me@ln' },
    [['auth', ...attest(stranger, me.pk).slice(1)], ['i', 'github:me', 'proof']])], { verify: true });
  await mark();
  const mine = attest(owner, me.pk);
  const env = { VORN_AUTH_TAG: JSON.stringify(mine) };
  const r = users(['set-profile', '--about', '', '--avatar', 'https://me.example/a.png'], { env });
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(r.stdout, `{"accepted":true,"event_id":"${ev.id}","message":""}\n`);
  assert.equal(ev.kind, 0);
  assert.equal(ev.content, JSON.stringify({ about: '', banner: 'b.png', display_name: 'Me', lud16: 'me@ln', name: 'me',
    picture: 'https://me.example/a.png', website: 'https://me.example' }));
  assert.deepEqual(ev.tags, [['i', 'github:me', 'proof'], mine]);
  // The current profile, then the profile read back once the write settled.
  assert.deepEqual(await queries(), [`[{"authors":["${me.pk}"],"kinds":[0],"limit":1}]`,
    `[{"authors":["${me.pk}"],"kinds":[0],"limit":1}]`]);

  // No profile, or one that is not JSON: only the given fields.
  await relay.reset();
  await relay.seed([signed(me, 0, [], 'not json')], { verify: true });
  await mark();
  users(['set-profile', '--name', 'Fresh', '--nip05', 'me@example.com']);
  assert.equal((await onlyPublished()).content, '{"display_name":"Fresh","nip05":"me@example.com"}');

  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: 'garbage' });
  expectError(users(['set-profile', '--name', 'x']), 4, 'error', /^failed to parse profile query: /);
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e', accepted: false, message: 'blocked: no' } });
  expectError(users(['set-profile', '--name', 'x']), 4, 'error', 'relay rejected event: blocked: no');
  for (const args of [['set-status', '--text', 'busy'], ['set-status', '--clear']]) {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e', accepted: false, message: 'blocked: no' } });
    expectError(users(args), 4, 'error', 'relay rejected event: blocked: no');
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: '<html>busy</html>' });
    expectError(users(args), 4, 'error', /^relay response is not JSON: .* \(<html>busy<\/html>\)$/);
  }
});

test('presence: keys trimmed and lowered, one row per event; an unreadable answer is an error', async () => {
  await relay.seed([
    signed(stranger, 40902, [['p', me.pk]], 'online', 1700000100),
    signed(bob, 40902, [], 'away', 1700000200),
  ], { verify: true });
  await mark();
  const r = users(['presence', '--pubkeys', ` ${me.pk.toUpperCase()} ,, ${bob.pk}, `]);
  assert.deepEqual(await queries(), [`[{"authors":["${me.pk}","${bob.pk}"],"kinds":[40902],"limit":2}]`]);
  const rows = JSON.parse(r.stdout);
  assert.deepEqual(rows, [{ pubkey: bob.pk, status: 'away', updated_at: 1700000200 }]);

  await mark();
  assert.equal(users(['presence', '--pubkeys', ' , ,']).stdout, '[]\n');
  assert.deepEqual(await queries(), ['[{"authors":[],"kinds":[40902],"limit":0}]']);

  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: 'not json' });
  expectError(users(['presence', '--pubkeys', me.pk]), 4, 'error', /^failed to parse response: /);
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: { events: [] } });
  expectError(users(['get', '--pubkey', me.pk]), 4, 'error', 'failed to parse response: expected a JSON array');
});

test('set-presence over the WebSocket; set-status and its clearing', async () => {
  const p = users(['set-presence', '--status', 'away']);
  assert.equal(p.stderr, '');
  // The relay may answer OK before its record of the event is written.
  await waitFor(async () => (await published()).length > 0, { what: 'the presence event' });
  const presence = await onlyPublished();
  assert.equal(presence.kind, 20001);
  assert.deepEqual(presence.tags, [['status', 'away']]);
  assert.equal(p.stdout, `{"accepted":true,"event_id":"${presence.id}","message":""}\n`);
  assert.deepEqual(await traffic(), [], 'presence does not use the HTTP endpoint');

  const cases = [
    [['--text', ' shipping ', '--emoji', ' 🚀 '], 'shipping', [['d', 'general'], ['emoji', '🚀']]],
    [['--text', 'x', '--emoji', '   '], 'x', [['d', 'general']]],
    [['--clear', '--text', 'ignored', '--emoji', '🚀'], '', [['d', 'general']]],
    [['--text', '    '], '', [['d', 'general']]],
  ];
  // Each status replaces the one before it, so every case starts in a new second.
  for (const [args, content, tags] of cases) {
    await nextSecond();
    await mark();
    const r = users(['set-status', ...args]);
    const ev = await onlyPublished();
    assert.equal(r.stdout, `{"accepted":true,"event_id":"${ev.id}","message":""}\n`);
    assert.equal(ev.kind, 30315);
    assert.equal(ev.content, content);
    assert.deepEqual(ev.tags, tags);
  }
  expectError(users(['set-status', '--text', 'x'.repeat(65537)]), 4, 'error', 'content exceeds maximum size of 65536 bytes (got 65537)');
});
