// The protocol core against independent implementations: owner attestations
// signed with @noble/curves, agent memory records and observer payloads read
// with nostr-tools' NIP-44 and @noble/hashes' HMAC as the owner would, and
// relay URL authorities compared with Node's WHATWG URL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { hmac } from '@noble/hashes/hmac';
import { bytesToHex, concatBytes, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';
import { finalizeEvent, getPublicKey, verifyEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';

const driver = `${process.env.VORN_BIN_DIR}/core-driver`;

// One driver run for a list of requests; one result per request.
function drive(requests) {
  const out = execFileSync(driver, { input: JSON.stringify(requests), maxBuffer: 64 << 20 });
  const results = JSON.parse(out.toString());
  assert.equal(results.length, requests.length);
  return results;
}
const drive1 = (request) => drive([request])[0];

const party = (hex) => ({ sk: hexToBytes(hex), skHex: hex, pk: getPublicKey(hexToBytes(hex)) });
const owner = party('c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add');
const agent = party('7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a');
const stranger = party('5c0c523f52a5b6fad39ed2403092df8cebc36318b39383bca6c00808626fab3a');

// ---- owner attestation -----------------------------------------------------

function attest(signer, agentPk, conditions) {
  const digest = sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:${conditions}`));
  return bytesToHex(schnorr.sign(digest, signer.sk));
}
const authTag = (ownerPk, conditions, sig) => JSON.stringify(['auth', ownerPk, conditions, sig]);

test('owner attestations signed with @noble/curves verify for their agent only', () => {
  const conditionSets = ['', 'kind=1', 'kind=1&created_at<1800000000&created_at>1700000000', 'kind=0&kind=65535'];
  const tags = conditionSets.map((conditions) => authTag(owner.pk, conditions, attest(owner, agent.pk, conditions)));
  const results = drive(tags.flatMap((tag) => [
    { op: 'verify-auth-tag', tag, agent: agent.pk },
    { op: 'verify-auth-tag', tag, agent: stranger.pk },
    { op: 'parse-auth-tag', tag },
  ]));
  tags.forEach((tag, i) => {
    const [ok, wrongAgent, parsed] = results.slice(3 * i, 3 * i + 3);
    assert.deepEqual(ok, { owner: owner.pk }, tag);
    assert.deepEqual(wrongAgent, {
      error: 'invalid input: signature verification failed: signature failed verification',
    });
    assert.deepEqual(parsed, { tag: JSON.parse(tag) });
  });
});

test('owner attestations that were forged or tampered with are refused', () => {
  const conditions = 'kind=1&created_at<500';
  const sig = attest(owner, agent.pk, conditions);
  const flipped = sig.slice(0, 10) + (sig[10] === '0' ? '1' : '0') + sig.slice(11);
  const verifyFailed = 'invalid input: signature verification failed: signature failed verification';
  const cases = [
    ['another owner claimed', authTag(stranger.pk, conditions, sig), verifyFailed],
    ['tampered signature', authTag(owner.pk, conditions, flipped), verifyFailed],
    ['conditions changed', authTag(owner.pk, 'kind=1&created_at<5000', sig), verifyFailed],
    ['clause order changed', authTag(owner.pk, 'created_at<500&kind=1', sig), verifyFailed],
    ['signed by another key', authTag(owner.pk, conditions, attest(stranger, agent.pk, conditions)), verifyFailed],
    ['self attestation', authTag(agent.pk, '', attest(agent, agent.pk, '')),
      'invalid input: owner and agent pubkeys must differ (self-attestation rejected)'],
    ['upper-case owner', authTag(owner.pk.toUpperCase(), conditions, sig),
      `invalid input: owner pubkey must be 64 lowercase hex chars, got "${owner.pk.toUpperCase()}"`],
    ['upper-case signature', authTag(owner.pk, conditions, sig.toUpperCase()),
      'invalid input: signature must be 128 lowercase hex chars, got length 128'],
    ['bad conditions', authTag(owner.pk, 'kind=1 ', sig), 'invalid input: conditions must not contain whitespace'],
    ['five elements', JSON.stringify(['auth', owner.pk, conditions, sig, 'x']),
      'invalid input: auth tag must have 4 elements, got 5'],
  ];
  const results = drive(cases.map(([, tag]) => ({ op: 'verify-auth-tag', tag, agent: agent.pk })));
  cases.forEach(([name, , error], i) => assert.deepEqual(results[i], { error }, name));
});

// ---- agent memory records ---------------------------------------------------

const ownerKey = () => nip44.getConversationKey(owner.sk, agent.pk);
const dTag = (convKey, slug) =>
  bytesToHex(hmac(sha256, convKey, concatBytes(utf8ToBytes('agent-memory/v1/d-tag'), new Uint8Array([0]), utf8ToBytes(slug))));

test('memory records built here are read by the owner with nostr-tools and @noble/hashes', () => {
  const bodies = [
    { slug: 'core', profile: 'I review "pull requests"\n\tand write tests ✓ / 🚀' },
    { slug: 'mem/notes/today', value: 'remember the milk\u0001' },
    { slug: 'mem/tombstone', value: null },
    { slug: 'mem/big', value: 'x'.repeat(65535 - JSON.stringify({ slug: 'mem/big', value: '' }).length) },
  ];
  const results = drive(bodies.map((body, i) => ({
    op: 'riviru-build', agent_secret: agent.skHex, owner: owner.pk, body: JSON.stringify(body), created_at: 1700000000 + i,
  })));
  bodies.forEach((body, i) => {
    const { event } = results[i];
    assert.ok(event, JSON.stringify(results[i]).slice(0, 200));
    assert.ok(verifyEvent(event), 'nostr-tools verifies the record');
    assert.equal(event.kind, 30174);
    assert.equal(event.pubkey, agent.pk);
    assert.equal(event.created_at, 1700000000 + i);
    assert.deepEqual(event.tags, [['d', dTag(ownerKey(), body.slug)], ['p', owner.pk]]);
    // Our body writer escapes exactly as JSON.stringify does.
    assert.equal(nip44.decrypt(event.content, ownerKey()), JSON.stringify(body));
  });
  assert.equal(Buffer.byteLength(JSON.stringify(bodies[3])), 65535);
});

test('a memory body over the plaintext bound is refused', () => {
  const body = { slug: 'mem/big', value: 'x'.repeat(65536 - JSON.stringify({ slug: 'mem/big', value: '' }).length) };
  const r = drive1({ op: 'riviru-build', agent_secret: agent.skHex, owner: owner.pk, body: JSON.stringify(body), created_at: 1 });
  assert.deepEqual(r, { error: 'body exceeds 65535-byte plaintext limit (65536 bytes)' });
});

// A record as another implementation of the agent would write it.
function jsRecord({ body, slug = body.slug, author = agent, to = owner, tags, createdAt = 1700000000 }) {
  const convKey = nip44.getConversationKey(author.sk, to.pk);
  return finalizeEvent({
    kind: 30174,
    created_at: createdAt,
    tags: tags ?? [['d', dTag(nip44.getConversationKey(agent.sk, owner.pk), slug)], ['p', owner.pk]],
    content: nip44.encrypt(JSON.stringify(body), convKey),
  }, author.sk);
}

test('memory records written with nostr-tools are opened here by owner and agent', () => {
  const body = { slug: 'mem/a/b-1', value: 'from js ✓' };
  const event = jsRecord({ body });
  const asOwner = { op: 'riviru-open', event, agent: agent.pk, owner: owner.pk, reader_secret: owner.skHex, other: agent.pk };
  const asAgent = { ...asOwner, reader_secret: agent.skHex, other: owner.pk };
  const cases = [
    ['owner reads', asOwner, { body: JSON.stringify(body) }],
    ['agent reads', asAgent, { body: JSON.stringify(body) }],
    ['upper-case p tag', { ...asOwner, event: jsRecord({ body, tags: [['d', dTag(ownerKey(), body.slug)], ['p', owner.pk.toUpperCase()]] }) },
      { body: JSON.stringify(body) }],
    ['d tag of another slug', { ...asOwner, event: jsRecord({ body, slug: 'mem/other' }) },
      { error: 'invalid envelope: body slug does not re-derive to d tag' }],
    ['encrypted for a stranger', { ...asOwner, event: jsRecord({ body, to: stranger }) }, { error: 'decrypt failed' }],
    ['written by a stranger', { ...asOwner, event: jsRecord({ body, author: stranger }) },
      { error: 'invalid envelope: pubkey != expected_agent' }],
    ['upper-case d tag', { ...asOwner, event: jsRecord({ body, tags: [['d', dTag(ownerKey(), body.slug).toUpperCase()], ['p', owner.pk]] }) },
      { error: 'invalid envelope: d tag must be 64 lowercase hex chars' }],
    ['two p tags', { ...asOwner, event: jsRecord({ body, tags: [['d', dTag(ownerKey(), body.slug)], ['p', owner.pk], ['p', owner.pk]] }) },
      { error: 'invalid envelope: multiple p tags' }],
    ['core record', { ...asOwner, event: jsRecord({ body: { slug: 'core', profile: 'hi' } }) },
      { body: '{"slug":"core","profile":"hi"}' }],
    ['core with null profile', { ...asOwner, event: jsRecord({ body: { slug: 'core', profile: null } }) },
      { error: 'invalid body: `profile` is not a string' }],
  ];
  const results = drive(cases.map(([, req]) => req));
  cases.forEach(([name, , want], i) => assert.deepEqual(results[i], want, name));
});

test('d tags agree with @noble/hashes from both sides', () => {
  const slugs = ['core', 'mem/notes', 'mem/a/b/c'];
  const requests = slugs.flatMap((slug) => [
    { op: 'riviru-d-tag', secret: agent.skHex, peer: owner.pk, slug },
    { op: 'riviru-d-tag', secret: owner.skHex, peer: agent.pk, slug },
  ]);
  const results = drive(requests);
  slugs.forEach((slug, i) => {
    assert.equal(results[2 * i].d_tag, dTag(ownerKey(), slug));
    assert.equal(results[2 * i + 1].d_tag, dTag(ownerKey(), slug));
  });
});

test('select_head picks the newest version, then the smallest id', () => {
  const versions = [10, 30, 30, 20, 30].map((createdAt, i) =>
    jsRecord({ body: { slug: 'mem/v', value: `v${i}` }, createdAt }));
  const expected = [...versions].sort((a, b) => b.created_at - a.created_at || (a.id < b.id ? -1 : 1))[0].id;
  const [head, reversed, none] = drive([
    { op: 'select-head', events: versions },
    { op: 'select-head', events: [...versions].reverse() },
    { op: 'select-head', events: [] },
  ]);
  assert.equal(head.id, expected);
  assert.equal(reversed.id, expected);
  assert.equal(none.id, null);
});

// ---- observer frames and the turn metric -------------------------------------

test('observer payloads decrypt with nostr-tools as the owner, within the bound', () => {
  const pad = (n) => 'a'.repeat(n - 2);  // a JSON string of n bytes
  const payloads = [
    { type: 'telemetry', seq: 7, text: 'héllo ✓', nested: { ok: true, list: [1, null] } },
    pad(65535),
  ];
  const results = drive([
    ...payloads.map((payload) => ({ op: 'observer-encrypt', sender_secret: agent.skHex, recipient: owner.pk, payload })),
    { op: 'observer-encrypt', sender_secret: agent.skHex, recipient: owner.pk, payload: pad(65536) },
  ]);
  payloads.forEach((payload, i) => {
    assert.ok(results[i].content, JSON.stringify(results[i]).slice(0, 200));
    assert.deepEqual(JSON.parse(nip44.decrypt(results[i].content, ownerKey())), payload);
  });
  assert.deepEqual(results[2], { error: 'observer plaintext exceeds 65535 bytes (got 65536)' });
});

test('owner control frames encrypted with nostr-tools decrypt here', () => {
  const frame = (content, author = owner) =>
    finalizeEvent({ kind: 24200, created_at: 1700000000, tags: [['p', agent.pk]], content }, author.sk);
  const forAgent = (plaintext) => nip44.encrypt(plaintext, nip44.getConversationKey(owner.sk, agent.pk));
  const payload = { type: 'control', command: 'cancel', args: ['x'] };
  const large = 'b'.repeat(65533);
  const cases = [
    ['control frame', frame(forAgent(JSON.stringify(payload))), { payload }],
    ['largest plaintext', frame(forAgent(JSON.stringify(large))), { payload: large }],
    ['short content', frame('A'.repeat(131)), { error: 'invalid NIP-44 ciphertext length: 131' }],
    ['not JSON', frame(forAgent('not json')), null],
    ['for someone else', frame(nip44.encrypt('{}', nip44.getConversationKey(owner.sk, stranger.pk))), null],
  ];
  const results = drive(cases.map(([, event]) => ({ op: 'observer-decrypt', recipient_secret: agent.skHex, event })));
  cases.forEach(([name, , want], i) => {
    if (want) assert.deepEqual(results[i], want, name);
    else assert.ok(results[i].error, name);
  });
  assert.match(results[3].error, /^JSON error: /);
  assert.match(results[4].error, /^NIP-44 error: /);
});

test('turn metrics decrypt with nostr-tools as the owner, keys in wire order', () => {
  const full = {
    harness: 'vorn-acp',
    model: 'claude-x',
    channelId: '0b6d1c2e-7c59-4b4f-9f55-2f0a8b1c9d00',
    sessionId: 'sess-1',
    turnId: '9f1c2b3a-0000-4000-8000-000000000001',
    turnSeq: 42,
    timestamp: '2024-05-06T07:08:09.123Z',
    turn: { inputTokens: 100, outputTokens: 20, totalTokens: 120, costUsd: 0.0125, cacheReadTokens: 5 },
    cumulative: { inputTokens: null, outputTokens: null, totalTokens: 999, costUsd: null, cacheWriteTokens: 3 },
    deltaReliable: true,
    stopReason: 'max_tokens',
    pricingIdentity: { authority: 'openrouter', model: 'claude-x', cacheClass: 'ephemeral' },
  };
  const minimal = {
    harness: 'vorn-acp', model: null, channelId: null, sessionId: null, turnId: null, turnSeq: null,
    timestamp: '2024-05-06T07:08:09.000Z', turn: null, cumulative: null, deltaReliable: false, stopReason: 'cancelled',
  };
  const oversized = { ...minimal, model: 'm'.repeat(70000) };
  const negative = { ...minimal, turn: { inputTokens: 1, outputTokens: 1, totalTokens: 2, costUsd: -0.5 } };
  const results = drive([full, minimal, oversized, negative].map((metric) => ({
    op: 'metric-encrypt', sender_secret: agent.skHex, recipient: owner.pk, metric,
  })));
  for (const [i, metric] of [full, minimal].entries()) {
    assert.ok(results[i].content, JSON.stringify(results[i]));
    // JSON.stringify keeps the literal's key order, which is the wire order.
    assert.equal(nip44.decrypt(results[i].content, ownerKey()), JSON.stringify(metric));
  }
  assert.match(results[2].error, /^observer plaintext exceeds 65535 bytes \(got \d+\)$/);
  assert.deepEqual(results[3], {
    error: 'invalid payload field: turn.costUsd must be finite and non-negative (got -0.5)',
  });
});

// ---- relay URL authority -------------------------------------------------------

// What relay_url_authority promises: normalize_host of WHATWG's host.
function expectedAuthority(url) {
  let host;
  try {
    host = new URL(url).host;
  } catch {
    return '';
  }
  if (host === '') return '';
  let s = host.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
  if (s.endsWith(':443')) s = s.slice(0, -4);
  else if (s.endsWith(':80')) s = s.slice(0, -3);
  if (s.endsWith('.')) s = s.slice(0, -1);
  return s;
}

test('relay_url_authority agrees with Node\'s WHATWG URL', () => {
  const urls = [
    // plain hosts, default and other ports, paths
    'wss://Relay.Example.COM/', 'wss://relay.example.com:443', 'ws://relay.example.com:80/a/b?c#d',
    'wss://relay.example.com:7000', 'ws://relay.example.com:443', 'https://relay.example.com:80', 'ftp://h:21/',
    'https://relay.example.com:0443', 'http://relay.example.com:', 'wss://relay.example.com./', 'wss://h.:8080',
    // user info
    'wss://user:pass@Relay.Example.com:444/', 'wss://a@b@relay.example.com', 'wss://:@relay.example.com',
    // internationalised names
    'wss://bücher.example/', 'wss://FAß.example', 'wss://ÄÖÜ.de', 'wss://日本語.jp', 'wss://ΕΛΛΗΝΙΚΆ.gr',
    'wss://ｅｘａｍｐｌｅ.com', 'wss://☃.net', 'wss://%E2%98%83.net', 'wss://XN--N3H.net', 'wss://a。b.com',
    'wss://ς.gr', 'wss://Ⅷ.example', 'wss://a\u00ADb.example', 'wss://a\u200Db.com', 'wss://\u05D0a.com',
    'wss://xn--zz.example', 'wss://ex%41mple.com', 'wss://%ff.example', 'wss://a%20b.com', 'wss://\u0301a.com',
    // IPv4 number forms
    'ws://0x7f.1/', 'ws://127.1:8080', 'ws://2130706433', 'ws://0177.0.0.1', 'ws://0x7f000001', 'ws://127.0.0.1.',
    'ws://4294967295', 'ws://4294967296', 'ws://1.2.3.08', 'ws://09.1', 'ws://0x', 'ws://1.2.3.4.5', 'ws://foo.1',
    'ws://256.256.256.256', 'ws://example.0x1',
    // IPv6
    'wss://[2001:DB8::1]:8080/', 'wss://[0:0:0:0:0:0:0:1]', 'ws://[::ffff:127.0.0.1]/', 'ws://[1:0:0:2:0:0:0:3]',
    'wss://[2001:db8:0:0:1:0:0:1]:443', 'wss://[::]', 'wss://u:p@[::1]:444', 'wss://[::1', 'wss://[1::2::3]',
    'wss://[::1.2.3]',
    // WHATWG oddities and refusals
    '  wss://relay.example.com\t/ ', 'WSS:relay.example.com', 'https:\\\\relay.example.com\\x', 'wss:///relay.example.com',
    'foo://Host.Example:80/x', 'foo://h:1234', 'file:///etc/passwd', 'mailto:someone@example.com', 'not a url', '',
    'wss://', 'wss://user@/', 'wss://relay.example.com:65536', 'wss://relay.example.com:80a', 'wss://exa mple.com',
    '1wss://relay.example.com',
  ];
  const results = drive(urls.map((url) => ({ op: 'relay-url-authority', url })));
  urls.forEach((url, i) => assert.equal(results[i].authority, expectedAuthority(url), JSON.stringify(url)));
});
