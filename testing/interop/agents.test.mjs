// `vorn agents` against the dev relay: owner-review drafts published over the
// authenticated WebSocket and opened by the owner with nostr-tools' NIP-44;
// archive and unarchive requests with the target's owner attestation
// (signed here with @noble/curves) taken from its verified profile; the
// relay-signed archive snapshot; exact stdout and the refusals with their
// category and status, sending nothing when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';
import * as nip44 from 'nostr-tools/nip44';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const relayKey = '0f'.repeat(32);
const agent = party('7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a');
const owner = party('c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add');
const stranger = party('33'.repeat(32));
const CHANNEL = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const REVIEW = 'Draft sent to Vorn Desktop for owner review. Nothing changes until the owner saves it.';

const attest = (o, agentPk, conditions = '') =>
  ['auth', o.pk, conditions, bytesToHex(schnorr.sign(sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:${conditions}`)), hexToBytes(o.skHex)))];
const authEnv = { VORN_AUTH_TAG: JSON.stringify(attest(owner, agent.pk)) };

let relay;
const vorn = vornRunner(() => relay, agent.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const agents = (args, opts) => vorn(['agents', ...args], opts);
const wsFrames = async () => (await relay.frames({ dir: 'in' })).length;
// A draft goes over the WebSocket, whose OK may come before the relay's
// record of the event is written.
async function onlyDraft() {
  await waitFor(async () => (await published()).length > 0, { what: 'the draft' });
  return onlyPublished();
}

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

function openDraft(ev) {
  assert.equal(ev.kind, 24200);
  assert.equal(ev.pubkey, agent.pk);
  assert.deepEqual(ev.tags, [['p', owner.pk], ['agent', agent.pk], ['frame', 'telemetry']], 'no auth tag on a draft');
  return JSON.parse(nip44.decrypt(ev.content, nip44.getConversationKey(hexToBytes(owner.skHex), agent.pk)));
}

test('draft-create: the owner opens the create form; the channel in canonical form', async () => {
  const r = agents(['draft-create', '--channel', ` {${CHANNEL.toUpperCase()}} `, '--display-name', ' Ada ',
    '--system-prompt', '-'], { env: authEnv, input: 'Review every pull request.\n' });
  assert.equal(r.stderr, '');
  const ev = await onlyDraft();
  const frame = openDraft(ev);
  const requestId = frame.payload.requestId;
  assert.match(requestId, UUID_V4);
  assert.deepEqual(Object.keys(frame), ['seq', 'timestamp', 'kind', 'agentIndex', 'channelId', 'sessionId', 'turnId', 'payload']);
  assert.match(frame.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00$/);
  assert.ok(Math.abs(Date.parse(frame.timestamp) - Date.now()) < 60000);
  assert.deepEqual({ ...frame, timestamp: 0 }, {
    seq: 0, timestamp: 0, kind: 'agent_management_request', agentIndex: null, channelId: CHANNEL, sessionId: null, turnId: null,
    payload: { type: 'agent_management_request', action: 'create', requestId,
      request: { channelId: CHANNEL, displayName: 'Ada', systemPrompt: 'Review every pull request.' } },
  });
  assert.equal(r.stdout, `{"accepted":true,"action":"create","event_id":"${ev.id}","message":"${REVIEW}","request_id":"${requestId}","saved":false}\n`);
  assert.deepEqual(await traffic(), [], 'a draft goes over the WebSocket only');
});

test('draft-update: only the given fields; respond-to as its wire word; the format changes nothing', async () => {
  const r = agents(['draft-update', '--channel', CHANNEL, '--agent-name', 'ada', '--respond-to', 'anyone', '--model', ' m2 '],
    { env: authEnv });
  assert.equal(r.status, 0, r.stderr);
  const ev = await onlyDraft();
  const frame = openDraft(ev);
  assert.deepEqual(frame.payload.request, { channelId: CHANNEL, agentName: 'ada', model: 'm2', respondTo: 'anyone' });
  assert.equal(frame.payload.action, 'update');
  assert.equal(r.stdout, `{"accepted":true,"action":"update","event_id":"${ev.id}","message":"${REVIEW}","request_id":"${frame.payload.requestId}","saved":false}\n`);

  await mark();
  const compact = vorn(['--format', 'compact', 'agents', 'draft-update', '--channel', CHANNEL, '--agent-name', 'ada',
    '--system-prompt', 'new'], { env: authEnv });
  assert.equal(compact.stdout.split('\n').length, 2, 'one line');
  assert.deepEqual(openDraft(await onlyDraft()).payload.request, { channelId: CHANNEL, agentName: 'ada', systemPrompt: 'new' });
});

test('drafts: refusals before anything is published', async () => {
  const frames = await wsFrames();
  const cases = [
    [['draft-create', '--channel', CHANNEL, '--display-name', 'A', '--system-prompt', 'p'], {}, 3, 'auth_error',
      'auth error: agent draft requests require VORN_AUTH_TAG'],
    [['draft-update', '--channel', CHANNEL, '--agent-name', 'ada'], authEnv, 1, 'user_error', 'include at least one field to update'],
    [['draft-update', '--channel', 'nope', '--agent-name', 'ada', '--model', 'm'], authEnv, 1, 'user_error', 'invalid channel UUID: nope'],
    [['draft-create', '--channel', CHANNEL, '--display-name', 'x'.repeat(121), '--system-prompt', 'p'], authEnv, 1, 'user_error',
      'display name is too long (max 120 characters)'],
    [['draft-create', '--channel', CHANNEL, '--display-name', '   ', '--system-prompt', 'p'], authEnv, 1, 'user_error', 'display name is required'],
    [['draft-update', '--channel', CHANNEL, '--agent-name', 'ada', '--respond-to', 'Anyone'], authEnv, 1, 'user_error', /invalid value 'Anyone'/],
  ];
  for (const [args, env, status, category, message] of cases) expectError(agents(args, { env }), status, category, message);
  assert.equal(await wsFrames(), frames, 'no WebSocket was opened');
  assert.deepEqual(await published(), []);

  await relay.scriptWs({ on: 'EVENT', ok: { accepted: false, message: 'blocked: drafts off' } });
  expectError(agents(['draft-create', '--channel', CHANNEL, '--display-name', 'A', '--system-prompt', 'p'], { env: authEnv }),
    2, 'relay_error', 'relay error 400: blocked: drafts off');
});

// ---- archive and unarchive ---------------------------------------------------

const printed = (action, ev, target) => `{"action":"${action}","event_id":"${ev.id}","ok":true,"target":"${target}"}\n`;

test('archive of oneself: no profile lookup and no auth tag; the target printed as typed', async () => {
  const typed = agent.pk.toUpperCase();
  const r = agents(['archive', typed, '--reason', 'rotated', '--replaced-by', stranger.pk.toUpperCase(), '--content', 'new key'],
    { env: authEnv });
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(r.stdout, printed('archive', ev, typed));
  assert.equal(ev.kind, 9035);
  assert.equal(ev.content, 'new key');
  assert.deepEqual(ev.tags, [['-'], ['p', agent.pk], ['reason', 'rotated'], ['replaced-by', stranger.pk]],
    "the caller's own attestation is not attached");
  assert.deepEqual((await traffic()).map((t) => t.path), ['/events']);

  await mark();
  const un = agents(['unarchive', agent.pk]);
  const back = await onlyPublished();
  assert.equal(un.stdout, printed('unarchive', back, agent.pk));
  assert.equal(back.kind, 9036);
  assert.deepEqual(back.tags, [['-'], ['p', agent.pk]]);
});

test("archive by the owner carries the target's own attestation from its verified profile", async () => {
  const tag = attest(owner, agent.pk, 'kind=0');
  tag[1] = owner.pk.toUpperCase(); // passed on as written
  await relay.seed([signed(agent, 0, [['auth', ...tag.slice(1)]], '{"name":"ada"}')], { verify: true });
  await mark();
  const r = vorn(['agents', 'archive', agent.pk, '--reason', 'retired'], { key: owner.skHex });
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(ev.pubkey, owner.pk);
  assert.deepEqual(ev.tags, [['-'], ['p', agent.pk], ['reason', 'retired'], ['auth', ...tag.slice(1)]]);
  const t = await traffic();
  assert.deepEqual(t.map((x) => `${x.path} ${x.path === '/query' ? x.body : ''}`),
    [`/query [{"authors":["${agent.pk}"],"kinds":[0],"limit":1}]`, '/events ']);
});

test('archive of another identity without a usable attestation: two lookups, then refused or sent bare with --admin', async () => {
  // A profile that claims the agent but is not signed by it counts as none.
  const forged = { ...signed(stranger, 0, [['auth', ...attest(owner, agent.pk).slice(1)]], '{}'), pubkey: agent.pk };
  await relay.seed([forged], { verify: false });
  await mark();
  // The target was typed in hex, a key's shape, and accepted as a pubkey,
  // which is public: quoted whole.
  expectError(vorn(['agents', 'archive', agent.pk], { key: owner.skHex }), 1, 'user_error',
    `no kind:0 profile found for target ${agent.pk}; refusing to send a bare request that the relay will reject — re-run once the target's profile has finished publishing, or pass --admin if your key is a relay admin`);
  assert.deepEqual((await traffic()).map((x) => x.path), ['/query', '/query']);
  assert.deepEqual(await published(), []);

  await relay.reset();
  await relay.seed([signed(agent, 0, [['auth', ...attest(stranger, agent.pk).slice(1)]], '{}')], { verify: true });
  await mark();
  const r = vorn(['agents', 'unarchive', agent.pk, '--admin'], { key: owner.skHex });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, `${JSON.stringify({ warning: `sole "auth" tag names owner ${stranger.pk} which does not match your key; proceeding without owner attestation (--admin) — this succeeds only if your key is a relay admin` })}\n`);
  const ev = await onlyPublished();
  assert.deepEqual(ev.tags, [['-'], ['p', agent.pk]]);
  assert.equal(r.stdout, printed('unarchive', ev, agent.pk));
});

test('archive: local and builder refusals, a refused write and relay failures', async () => {
  const cases = [
    [['archive', 'abc'], 1, 'user_error', 'must be a 64-character hex string: abc'],
    [['archive', agent.pk, '--reason', 'x'.repeat(65)], 1, 'user_error',
      'invalid archive request: invalid input: reason code exceeds maximum length of 64 UTF-8 bytes (got 65)'],
    [['archive', agent.pk, '--reason', '€'.repeat(22)], 1, 'user_error',
      'invalid archive request: invalid input: reason code exceeds maximum length of 64 UTF-8 bytes (got 66)'],
    [['unarchive', agent.pk, '--reason', 'a\tb'], 1, 'user_error', 'invalid unarchive request: invalid input: reason code must not contain control characters'],
    [['archive', agent.pk, '--replaced-by', agent.pk.toUpperCase()], 1, 'user_error',
      'invalid archive request: invalid input: replaced-by must differ from the target'],
    [['archive', agent.pk, '--replaced-by', 'xyz'], 1, 'user_error', 'invalid archive request: invalid input: replaced_by must be a 64-character hex pubkey'],
    [['archive', agent.pk, '--content', 'x'.repeat(65537)], 1, 'user_error',
      'invalid archive request: content exceeds maximum size of 65536 bytes (got 65537)'],
  ];
  for (const [args, status, category, message] of cases) expectError(agents(args), status, category, message);
  assert.deepEqual(await traffic(), []);
  agents(['archive', agent.pk, '--reason', 'x'.repeat(64)]);
  assert.equal((await published()).length, 1, '64 bytes pass');

  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e', accepted: false, message: 'restricted: not yours' } });
  expectError(agents(['archive', agent.pk]), 4, 'error', 'relay rejected event: restricted: not yours');
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 500, body: { error: 'down' } });
  expectError(vorn(['agents', 'archive', agent.pk], { key: owner.skHex }), 4, 'error', 'failed to fetch target kind:0: relay error 500: down');
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: 'nope' });
  expectError(vorn(['agents', 'archive', agent.pk], { key: owner.skHex }), 4, 'error', /^invalid kind:0 query response: /);
});

// ---- the archive snapshot ------------------------------------------------------

const relayParty = party(relayKey);
const snapshot = (tags, p = relayParty) => signed(p, 13535, tags, '', 1700000000);

test('archived: the verified snapshot of the relay key, keys as written; any trust failure is an error', async () => {
  assert.equal(agents(['archived']).stdout, '{"archived":[]}\n');
  const upper = stranger.pk.toUpperCase();
  await relay.seed([snapshot([['-'], ['p', agent.pk], ['p', upper], ['p', 'short'], ['P', owner.pk], ['p', agent.pk]])], { verify: true });
  await mark();
  assert.equal(vorn(['--format', 'json', 'agents', 'archived']).stdout, `{"archived":["${agent.pk}","${upper}","${agent.pk}"]}\n`);
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path} ${t.body}`),
    ['GET / ', `POST /query [{"authors":["${relayParty.pk}"],"kinds":[13535],"limit":1}]`]);

  const cases = [
    [[snapshot([['p', agent.pk]])], "archived-identities event must have exactly one NIP-70 '-' tag, found 0"],
    [[snapshot([['-', 'x'], ['-']])], "archived-identities event has a malformed NIP-70 '-' tag (expected arity 1)"],
    [[{ ...snapshot([['-']]), content: 'changed' }], 'archived-identities event failed cryptographic verification: Invalid event ID'],
  ];
  for (const [events, message] of cases) {
    await relay.reset();
    await relay.seed(events, { verify: false });
    expectError(agents(['archived']), 4, 'error', message);
  }
  await relay.reset();
  await relay.config({ info: { self: 'g'.repeat(64) } });
  expectError(agents(['archived']), 4, 'error', `relay 'self' field is not a valid 64-hex pubkey: ${'g'.repeat(64)}`);
  await relay.config({ info: { self: null } });
  expectError(agents(['archived']), 4, 'error', "relay info document missing 'self' field");
});
