// The harness's relay HTTP client and channel discovery against the dev
// relay: four attempts with their retry lines, NIP-98 on every attempt
// (checked with nostr-tools), the attestation header, the relay's own key,
// and discovery that trusts only the channel records the relay signed.
import { test, before, after, beforeEach, afterEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';
import { generateSecretKey } from 'nostr-tools/pure';
import { unpackEventFromToken, validateEvent } from 'nostr-tools/nip98';
import { startRelay } from '../lib/relay-control.mjs';
import { startLinkDriver } from '../lib/relay-driver.mjs';

const agentSk = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const agentPk = bytesToHex(schnorr.getPublicKey(hexToBytes(agentSk)));
const ownerSk = 'c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add';
const ownerPk = bytesToHex(schnorr.getPublicKey(hexToBytes(ownerSk)));
const sha256Hex = (data) => createHash('sha256').update(data).digest('hex');
const relayKey = bytesToHex(generateSecretKey());

const A = '0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';
const B = '1f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';
const C = '2f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';
const D = '3f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';

const attestation = ['auth', ownerPk, '', bytesToHex(schnorr.sign(sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:`)), hexToBytes(ownerSk)))];

let relay;
let link;
before(async () => { relay = await startRelay({ auth: true, selfKey: relayKey }); });
after(async () => { await relay?.stop(); });
beforeEach(async () => { await relay.reset(); });
afterEach(async () => {
  if (link) assert.equal((await link.stop()).code, 0, link.stderr());
  link = undefined;
});

async function connected(opts = {}) {
  link = startLinkDriver({ relayUrl: relay.url, key: agentSk, ...opts });
  assert.deepEqual(await link.op({ op: 'connect' }), { op: 'connect', connected: true });
  return link;
}

// nostr-tools checks signature, kind, age, URL and method; the payload tag
// must be the SHA-256 of the exact bytes sent.
async function checkNip98(record) {
  // Scripted answers skip the relay's own check; the one here covers them.
  if (!record.scripted) {
    assert.equal(record.authError, undefined, record.authError);
    assert.equal(record.authPubkey, agentPk);
  }
  const event = await unpackEventFromToken(record.headers.authorization);
  const url = `${relay.httpUrl}${record.url}`;
  assert.equal(await validateEvent(event, url, 'POST'), true);
  assert.deepEqual(event.tags.map((t) => t[0]), ['u', 'method', 'nonce', 'payload']);
  assert.deepEqual(event.tags.slice(0, 2), [['u', url], ['method', 'POST']]);
  assert.match(event.tags[2][1], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(event.tags[3], ['payload', sha256Hex(record.body)]);
  assert.equal(await validateEvent(event, url, 'POST', JSON.parse(record.body)), true);
  assert.equal(event.pubkey, agentPk);
  return event;
}

describe('REST client', () => {
  test('503, 503, 200: the answer, with two retriable warnings and two retry lines; every attempt signed anew', async () => {
    await connected();
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 503, body: { error: 'busy' }, times: 2 });
    const filters = [{ kinds: [1], limit: 2 }];
    assert.deepEqual(await link.op({ op: 'query', filters }), { op: 'query', answer: [] });
    const url = `${relay.httpUrl}/query`;
    assert.equal(link.logged(`POST ${url} returned retriable HTTP 503 Service Unavailable`).length, 2);
    const retries = link.logged(/^retrying POST /).map((l) => l.message);
    assert.equal(retries.length, 2);
    assert.match(retries[0], new RegExp(`^retrying POST ${url} \\(attempt 1\\) in 0\\.[4-6]s$`));
    assert.match(retries[1], new RegExp(`^retrying POST ${url} \\(attempt 2\\) in (0\\.[89]|1\\.[0-2])s$`));
    const posts = await relay.requests({ path: '/query' });
    assert.equal(posts.length, 3);
    const nonces = [];
    for (const p of posts) {
      assert.equal(p.body, JSON.stringify(filters));
      assert.equal(p.headers['content-type'], 'application/json');
      assert.equal(p.headers['x-auth-tag'], undefined, 'no attestation, no header');
      nonces.push((await checkNip98(p)).tags[2][1]);
    }
    assert.equal(new Set(nonces).size, 3);
  });

  test('429 four times gives up after the fourth attempt; 400 after the first', async () => {
    await connected();
    await relay.scriptHttp({ method: 'POST', path: '/count', status: 429, body: { error: 'rate-limited: slow down' }, times: 4 });
    const url = `${relay.httpUrl}/count`;
    assert.deepEqual(await link.op({ op: 'count', filters: [{}] }, { timeoutMs: 20000 }),
      { op: 'count', error: `HTTP error: POST ${url} returned HTTP 429 Too Many Requests` });
    assert.equal((await relay.requests({ path: '/count' })).length, 4);

    await relay.reset();
    await relay.scriptHttp({ method: 'POST', path: '/count', status: 400, body: { error: 'bad' } });
    assert.deepEqual(await link.op({ op: 'count', filters: [{}] }),
      { op: 'count', error: `HTTP error: POST ${url} returned HTTP 400 Bad Request` });
    assert.equal((await relay.requests({ path: '/count' })).length, 1);
  });

  test('submit: the write answer, null for an empty answer, the decoder error for one that is not JSON', async () => {
    await connected({ authTag: attestation });
    const written = await link.op({ op: 'submit', draft: { kind: 1, content: 'x' } });
    assert.deepEqual(written.answer, { event_id: written.submitted.id, accepted: true, message: '' });
    const [post] = await relay.requests({ path: '/events' });
    await checkNip98(post);
    assert.deepEqual(JSON.parse(post.authTag), attestation, 'the attestation travels in x-auth-tag');

    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: '' });
    assert.equal((await link.op({ op: 'submit', draft: { kind: 1, content: 'y' } })).answer, null);
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: 'not json' });
    assert.match((await link.op({ op: 'submit', draft: { kind: 1, content: 'z' } })).error, /^HTTP error: syntax error/);
  });

  test('a NIP-98 header without a body has three tags; two headers differ in their nonce', async () => {
    await connected();
    const url = `${relay.httpUrl}/query`;
    const one = await unpackEventFromToken((await link.op({ op: 'nip98', method: 'GET', url })).header);
    const two = await unpackEventFromToken((await link.op({ op: 'nip98', method: 'GET', url })).header);
    assert.equal(await validateEvent(one, url, 'GET'), true);
    assert.deepEqual(one.tags.map((t) => t[0]), ['u', 'method', 'nonce']);
    assert.notEqual(one.tags[2][1], two.tags[2][1]);
  });

  test('the relay\'s own key: from "/" or "/info"; absent without one; an error naming both failures', async () => {
    await connected();
    assert.deepEqual(await link.op({ op: 'self' }), { op: 'self', self: relay.selfPubkey });
    const gets = await relay.requests({ method: 'GET' });
    assert.equal(gets[0].path, '/');
    assert.equal(gets[0].headers.accept, 'application/nostr+json');
    assert.equal(gets[0].headers.authorization, undefined);

    await relay.scriptHttp({ method: 'GET', path: '/', status: 404, body: 'no' });
    assert.deepEqual(await link.op({ op: 'self' }), { op: 'self', self: relay.selfPubkey });

    await relay.config({ info: { self: null } });
    assert.deepEqual(await link.op({ op: 'self' }), { op: 'self', self: null });

    await relay.scriptHttp({ method: 'GET', path: '/', status: 500, body: 'x' }, { method: 'GET', path: '/info', status: 200, body: { self: 'zz' } });
    const failed = await link.op({ op: 'self' });
    assert.match(failed.error, /^HTTP error: failed to fetch a usable NIP-11 document: GET .*\/ returned HTTP 500 Internal Server Error; GET .*\/info returned an invalid NIP-11 self key: /);
  });
});

describe('channel discovery', () => {
  const forger = bytesToHex(generateSecretKey());
  const plant = () => relay.channels([
    { id: A, name: 'general', about: '  talk here  ', members: [agentPk] },
    { id: B, name: 'direct', tags: [['t', 'dm']], members: [agentPk] },
    { id: C, name: 'old', archived: true, members: [agentPk] },
    { id: D, metadata: false, members: [agentPk] },
    // Records the relay did not sign: a member list that would add a channel
    // and metadata that would rename one.
    { id: 'aaaaaaaa-2b3d-4e5f-8a7b-6c5d4e3f2a1b', name: 'planted', members: [agentPk], signer: forger },
    { id: A, name: 'renamed', memberList: false, signer: forger, createdAt: Math.floor(Date.now() / 1000) - 5 },
  ]);

  test('only records signed by the relay\'s own key count; a channel without metadata stays unresolved', async () => {
    await plant();
    await connected();
    const found = await link.op({ op: 'discover' });
    assert.deepEqual(found.channels, {
      [A]: { name: 'general', type: 'stream', about: 'talk here' },
      [B]: { name: 'direct', type: 'dm', about: null },
      [D]: null,
    });
    assert.equal(link.logged(/cannot be attributed/).length, 0);
    const leftOut = link.logs.filter((l) => l.message.startsWith('channel discovery left out'));
    assert.equal(leftOut.length, 1, 'one warning for the whole discovery');
    assert.equal(leftOut[0].level, 'WARN');
    assert.equal(leftOut[0].message, "channel discovery left out 2 channel record(s) that the relay's key did not sign");
    assert.equal(leftOut[0].fields.member_lists, '1');
    assert.equal(leftOut[0].fields.metadata, '1');
  });

  test('a relay that names no key of its own: every record counts, with one warning', async () => {
    await plant();
    await relay.config({ info: { self: null } });
    await connected();
    const found = await link.op({ op: 'discover' });
    assert.deepEqual(Object.keys(found.channels).sort(), [A, B, D, 'aaaaaaaa-2b3d-4e5f-8a7b-6c5d4e3f2a1b'].sort());
    assert.equal(found.channels[A].name, 'renamed', 'the later record in the answer wins');
    assert.equal(link.logged(/cannot be attributed/).length, 1);
    assert.equal(link.logged(/channel discovery left out/).length, 0);
  });

  test('no member lists: an empty answer and no second query; a member answer that is no array is refused', async () => {
    await connected();
    assert.deepEqual((await link.op({ op: 'discover' })).channels, {});
    assert.equal((await relay.requests({ path: '/query' })).length, 1);
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: { not: 'an array' } });
    assert.equal((await link.op({ op: 'discover' })).error, 'HTTP error: expected JSON array from /query (members)');
  });
});
