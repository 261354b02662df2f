// The command line's relay client against the dev relay: NIP-98 on every
// attempt (checked with nostr-tools), the retry rules of stored events and
// moderation commands driven by scripted answers, the read-back after a
// duplicate answer to a retry, paging with its cursor, the NIP-42 WebSocket
// publish and the kind-24242 media requests.
import { test, before, after, beforeEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, truncateSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';
import { finalizeEvent, getEventHash, verifyEvent } from 'nostr-tools/pure';
import { unpackEventFromToken, validateEvent } from 'nostr-tools/nip98';
import { startRelay } from '../lib/relay-control.mjs';

const driver = `${process.env.VORN_BIN_DIR}/client-driver`;
const agentSk = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const agentPk = bytesToHex(schnorr.getPublicKey(hexToBytes(agentSk)));
const ownerSk = 'c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add';
const ownerPk = bytesToHex(schnorr.getPublicKey(hexToBytes(ownerSk)));
const sha256Hex = (data) => createHash('sha256').update(data).digest('hex');
const now = () => Math.floor(Date.now() / 1000);
// Nothing listens here.
const closedRelay = 'http://127.0.0.1:9';

function attestation(conditions = '') {
  const digest = sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:${conditions}`));
  return ['auth', ownerPk, conditions, bytesToHex(schnorr.sign(digest, hexToBytes(ownerSk)))];
}

let relay;
let tmp;

before(async () => {
  relay = await startRelay({ auth: true });
  tmp = mkdtempSync(join(tmpdir(), 'vorn-client-'));
});
after(async () => {
  await relay?.stop();
  if (tmp) rmSync(tmp, { recursive: true, force: true });
});
beforeEach(() => relay.reset());

function env(extra = {}) {
  const out = { PATH: process.env.PATH, VORN_RELAY_URL: relay.url, VORN_PRIVATE_KEY: agentSk, ...extra };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) out[name] = process.env[name];
  }
  for (const [k, v] of Object.entries(out)) if (v === undefined) delete out[k];
  return out;
}

function run(args, extraEnv = {}) {
  const started = Date.now();
  const r = spawnSync(driver, args, { env: env(extraEnv), encoding: 'utf8', timeout: 60000 });
  assert.equal(r.error, undefined, String(r.error));
  return { status: r.status, stdout: r.stdout, stderr: r.stderr, elapsed: Date.now() - started };
}

function ok(r) {
  assert.equal(r.status, 0, r.stderr);
  return JSON.parse(r.stdout);
}

// The one error line, with its members in their fixed order.
function errorLine(r) {
  assert.equal(r.stdout, '', 'nothing on stdout when the operation fails');
  const lines = r.stderr.trimEnd().split('\n').filter((l) => l.startsWith('{'));
  assert.equal(lines.length, 1, r.stderr);
  const value = JSON.parse(lines[0]);
  assert.deepEqual(Object.keys(value), ['error', 'message', 'retryable']);
  return value;
}

const draft = (fields = {}) => JSON.stringify({ kind: 1, content: 'hello', tags: [], ...fields });

// Checks a recorded request's NIP-98 header with nostr-tools: signature, kind,
// age, URL and method, and the payload hash over the exact bytes sent.
async function checkNip98(record, method) {
  const header = record.headers.authorization;
  assert.ok(header?.startsWith('Nostr '), 'Authorization: Nostr ...');
  const event = await unpackEventFromToken(header);
  const url = `${relay.httpUrl}${record.url}`;
  assert.equal(await validateEvent(event, url, method), true);
  assert.deepEqual(event.tags.slice(0, 2), [['u', url], ['method', method]]);
  assert.equal(event.tags[2][0], 'nonce');
  assert.match(event.tags[2][1], /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  if (record.body !== undefined && record.body !== '') {
    assert.deepEqual(event.tags[3], ['payload', sha256Hex(record.body)]);
    // The body is the compact JSON that JavaScript writes, so nostr-tools can check it too.
    assert.equal(await validateEvent(event, url, method, JSON.parse(record.body)), true);
    assert.equal(event.tags.length, 4);
  } else {
    assert.equal(event.tags.length, 3);
  }
  assert.equal(event.pubkey, agentPk);
  return event;
}

const nonces = async (records, method) => {
  const seen = [];
  for (const r of records) seen.push((await checkNip98(r, method)).tags[2][1]);
  assert.equal(new Set(seen).size, seen.length, 'a fresh nonce on every attempt');
};

describe('NIP-98 authorisation', () => {
  test('every attempt of a retried write carries its own valid authorisation', async () => {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 503, body: { error: 'busy' }, times: 2 });
    const out = ok(run(['submit', draft()]));
    assert.equal(verifyEvent({ ...out.event }), true);
    assert.deepEqual(JSON.parse(out.answer), { event_id: out.event.id, accepted: true, message: '' });
    const posts = await relay.requests({ path: '/events' });
    assert.equal(posts.length, 3);
    await nonces(posts, 'POST');
    for (const p of posts) {
      assert.deepEqual(JSON.parse(p.body), out.event);
      assert.deepEqual(Object.keys(JSON.parse(p.body)), ['id', 'pubkey', 'created_at', 'kind', 'tags', 'content', 'sig']);
    }
  });

  test('queries, authorised GETs and JSON posts are signed for their exact URL', async () => {
    ok(run(['query', '{"kinds":[1]}', '{"authors":["' + agentPk + '"]}']));
    run(['get-authed', '/moderation/reports?limit=5']);
    await relay.scriptHttp({ method: 'POST', path: '/gif/search', status: 502, body: 'gateway' });
    ok(run(['post-json', '/gif/search', JSON.stringify({ customer_id: 'ab'.repeat(32), locale: 'en_US', query: 'cat' })]));
    const [query] = await relay.requests({ path: '/query' });
    assert.equal(query.body, `[{"kinds":[1]},{"authors":["${agentPk}"]}]`);
    await checkNip98(query, 'POST');
    const [get] = await relay.requests({ path: '/moderation/reports' });
    assert.equal(get.url, '/moderation/reports?limit=5');
    assert.equal(get.status, 200);
    await checkNip98(get, 'GET');
    const gifs = await relay.requests({ path: '/gif/search' });
    assert.equal(gifs.length, 2);
    await nonces(gifs, 'POST');
  });

  test('the owner attestation is signed into events and sent in x-auth-tag', async () => {
    const tag = attestation('kind=1');
    const out = ok(run(['submit', draft()], { VORN_AUTH_TAG: JSON.stringify(tag, null, 1) }));
    assert.deepEqual(out.event.tags.at(-1), tag);
    const [post] = await relay.requests({ path: '/events' });
    assert.equal(post.authTag, JSON.stringify(tag));
  });

  test('the public GET sends no authorisation', async () => {
    const info = ok(run(['get-public', '/info']));
    assert.equal(info.self, relay.selfPubkey);
    const [get] = await relay.requests({ path: '/info' });
    assert.equal(get.headers.authorization, undefined);
    assert.equal(get.headers.accept, 'application/nostr+json');
  });
});

describe('stored-event submission', () => {
  const fail503 = { method: 'POST', path: '/events', status: 503, body: { error: 'overloaded' } };
  const cases = [
    { name: 'three 503 answers leave the outcome open', rules: [{ ...fail503, times: 3 }], attempts: 3,
      error: { error: 'delivery_unknown', retryable: false, exit: 2,
               message: 'delivery unknown: stored event (kind 1) outcome unknown after all attempts: relay error 503: overloaded' } },
    { name: '502 and 504 are retried until stored', attempts: 3, stored: true,
      rules: [{ method: 'POST', path: '/events', status: 502, body: 'bad gateway' },
              { method: 'POST', path: '/events', status: 504, body: 'gateway timeout' }] },
    { name: 'a 429 with a hint of 0 s is retried at once', attempts: 2, stored: true,
      rules: [{ method: 'POST', path: '/events', status: 429, body: { error: 'rate-limited: slow down, retry in 0s' } }] },
    { name: 'three 429 answers are a retryable relay error', attempts: 3,
      rules: [{ method: 'POST', path: '/events', status: 429, body: { error: 'rate-limited: retry in 0s' }, times: 3 }],
      error: { error: 'relay_error', retryable: true, exit: 2, message: 'relay error 429: rate-limited: retry in 0s' } },
    { name: 'dropped answers are retried', attempts: 3, stored: true,
      rules: [{ method: 'POST', path: '/events', drop: true, times: 2 }] },
    { name: 'time-outs after all attempts leave the outcome open', attempts: 3, timeout: '1',
      rules: [{ method: 'POST', path: '/events', hang: true, times: 3 }],
      error: { error: 'delivery_unknown', retryable: false, exit: 2,
               prefix: 'delivery unknown: stored event (kind 1) outcome unknown after all attempts: network error: ' } },
    { name: 'a clean failure after an attempt that may have stored the event leaves the outcome open', attempts: 2,
      rules: [fail503, { method: 'POST', path: '/events', status: 400, body: { error: 'invalid: late' } }],
      error: { error: 'delivery_unknown', retryable: false, exit: 2,
               message: 'delivery unknown: stored event (kind 1) outcome unknown after all attempts: relay error 400: invalid: late' } },
    { name: 'a 400 is final at once', attempts: 1,
      rules: [{ method: 'POST', path: '/events', status: 400, body: { error: 'invalid: bad event' } }],
      error: { error: 'relay_error', retryable: false, exit: 2, message: 'relay error 400: invalid: bad event' } },
    { name: 'a 500 is final at once', attempts: 1,
      rules: [{ method: 'POST', path: '/events', status: 500, body: { message: 'oops' } }],
      error: { error: 'relay_error', retryable: false, exit: 2, message: 'relay error 500: oops' } },
    { name: 'a 401 is an auth error', attempts: 1,
      rules: [{ method: 'POST', path: '/events', status: 401, body: { error: 'unauthorized: who?' } }],
      error: { error: 'auth_error', retryable: false, exit: 3, message: 'relay error 401: unauthorized: who?' } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await relay.scriptHttp(...c.rules);
      const r = run(['submit', draft()], c.timeout ? { VORN_TIMEOUT_SECS: c.timeout } : {});
      const posts = await relay.requests({ path: '/events' });
      assert.equal(posts.length, c.attempts, r.stderr);
      await nonces(posts, 'POST');
      if (c.stored) {
        const out = ok(r);
        assert.equal(JSON.parse(out.answer).accepted, true);
        assert.ok((await relay.events()).some((e) => e.id === out.event.id));
        return;
      }
      const e = errorLine(r);
      assert.equal(r.status, c.error.exit);
      assert.equal(e.error, c.error.error);
      assert.equal(e.retryable, c.error.retryable);
      if (c.error.message) assert.equal(e.message, c.error.message);
      if (c.error.prefix) assert.ok(e.message.startsWith(c.error.prefix), e.message);
    });
  }

  test('a hinted 429 waits the hinted seconds', async () => {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 429, body: { error: 'rate-limited: retry in 1s' } });
    const r = run(['submit', draft()]);
    ok(r);
    assert.ok(r.elapsed >= 1000, `waited ${r.elapsed} ms`);
    assert.equal((await relay.requests({ path: '/events' })).length, 2);
  });

  test('a relay that cannot be reached is a network error, not an open outcome', () => {
    const e = errorLine(run(['submit', draft()], { VORN_RELAY_URL: closedRelay }));
    assert.equal(e.error, 'network_error');
    assert.equal(e.retryable, true);
  });
});

describe('duplicate answer after a retry', () => {
  test('a write stored by an attempt whose answer was lost is reported as success', async () => {
    await relay.scriptHttp({ method: 'POST', path: '/events', process: true, status: 503, body: 'upstream gone' });
    const out = ok(run(['submit', draft()]));
    assert.deepEqual(JSON.parse(out.answer), { accepted: true, event_id: out.event.id, message: '' });
    const posts = await relay.requests({ path: '/events' });
    assert.equal(posts.length, 2);
    assert.equal(posts[1].response.message, 'duplicate: already have this event');
    const [readBack] = await relay.requests({ path: '/query' });
    assert.deepEqual(JSON.parse(readBack.body), [{ ids: [out.event.id], limit: 1 }]);
    await checkNip98(readBack, 'POST');
  });

  test('an addressable write that timed out and was stored reads back its own head', async () => {
    await relay.scriptHttp({ method: 'POST', path: '/events', process: true, hang: true });
    const out = ok(run(['submit', draft({ kind: 30023, tags: [['d', 'notes-1']] })], { VORN_TIMEOUT_SECS: '1' }));
    assert.equal(JSON.parse(out.answer).message, '');
    const [readBack] = await relay.requests({ path: '/query' });
    assert.deepEqual(JSON.parse(readBack.body), [{ '#d': ['notes-1'], authors: [agentPk], kinds: [30023], limit: 1 }]);
  });

  test('a duplicate whose head is another event stays a duplicate', async () => {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 502, body: 'gateway' });
    const newer = finalizeEvent({ kind: 30023, created_at: now() + 100, tags: [['d', 'notes-1']], content: 'newer' },
                                hexToBytes(agentSk));
    await relay.seed([newer], { broadcast: false });
    const out = ok(run(['submit', draft({ kind: 30023, tags: [['d', 'notes-1']] })]));
    const answer = JSON.parse(out.answer);
    assert.equal(answer.message, 'duplicate: a newer version of this event is already stored');
    assert.equal((await relay.requests({ path: '/query' })).length, 1);
  });

  test('a duplicate answer to a first attempt is passed on without a read-back', async () => {
    const fixed = draft({ created_at: now() });
    ok(run(['submit', fixed]));
    const out = ok(run(['submit', fixed]));
    assert.equal(JSON.parse(out.answer).message, 'duplicate: already have this event');
    assert.equal((await relay.requests({ path: '/query' })).length, 0);
  });
});

describe('moderation submission', () => {
  const ban = draft({ kind: 9040, content: '', tags: [['h', '3f2504e0-4f89-41d3-9a0c-0305e82c3301'], ['p', ownerPk]] });
  const unknown = 'delivery unknown: moderation command (kind 9040) outcome unknown: ';
  const cases = [
    { name: 'a time-out is an open outcome at once', timeout: '1', attempts: 1,
      rules: [{ method: 'POST', path: '/events', hang: true }],
      error: { error: 'delivery_unknown', prefix: `${unknown}request to ` } },
    { name: 'a 503 is an open outcome at once', attempts: 1,
      rules: [{ method: 'POST', path: '/events', status: 503, body: 'busy' }],
      error: { error: 'delivery_unknown', message: `${unknown}HTTP 503` } },
    { name: 'a dropped answer is an open outcome at once', attempts: 1,
      rules: [{ method: 'POST', path: '/events', drop: true }],
      error: { error: 'delivery_unknown', prefix: unknown } },
    { name: 'a 429 without the rate-limit mark is an open outcome', attempts: 1,
      rules: [{ method: 'POST', path: '/events', status: 429, body: { error: 'slow down, retry in 0s' } }],
      error: { error: 'delivery_unknown', message: `${unknown}HTTP 429` } },
    { name: 'a rate-limited 429 is sent again', attempts: 2, stored: true,
      rules: [{ method: 'POST', path: '/events', status: 429, body: { error: 'rate-limited: retry in 0s' } }] },
    { name: 'three rate-limited 429 answers give the whole body', attempts: 3,
      rules: [{ method: 'POST', path: '/events', status: 429, body: { error: 'rate-limited: retry in 0s' }, times: 3 }],
      error: { error: 'relay_error', message: 'relay error 429: {"error":"rate-limited: retry in 0s"}', retryable: true } },
    { name: 'a 400 is a relay error at once', attempts: 1,
      rules: [{ method: 'POST', path: '/events', status: 400, body: { error: 'not a moderator' } }],
      error: { error: 'relay_error', message: 'relay error 400: not a moderator' } },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      await relay.scriptHttp(...c.rules);
      const r = run(['submit', ban], c.timeout ? { VORN_TIMEOUT_SECS: c.timeout } : {});
      const posts = await relay.requests({ path: '/events' });
      assert.equal(posts.length, c.attempts, r.stderr);
      await nonces(posts, 'POST');
      if (c.stored) {
        assert.equal(JSON.parse(ok(r).answer).accepted, true);
        return;
      }
      const e = errorLine(r);
      assert.equal(e.error, c.error.error);
      assert.equal(e.retryable, c.error.retryable ?? false);
      assert.equal(r.status, 2);
      if (c.error.message) assert.equal(e.message, c.error.message);
      if (c.error.prefix) assert.ok(e.message.startsWith(c.error.prefix), e.message);
    });
  }

  test('a rate-limited 429 waits the hint of its message', async () => {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 429, body: { error: 'rate-limited: retry in 1s' } });
    const r = run(['submit', ban.replace('9040', '9042')]);
    ok(r);
    assert.ok(r.elapsed >= 1000, `waited ${r.elapsed} ms`);
  });

  test('an unreachable relay is a network error', () => {
    const e = errorLine(run(['submit', ban], { VORN_RELAY_URL: closedRelay }));
    assert.equal(e.error, 'network_error');
  });

  test('a rate-limited 429 without a hint waits its Retry-After seconds', async () => {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 429, headers: { 'retry-after': '1' },
      body: { error: 'rate-limited: slow down' } });
    const r = run(['submit', ban.replace('9040', '9043')]);
    ok(r);
    assert.ok(r.elapsed >= 1000, `waited ${r.elapsed} ms`);
    assert.equal((await relay.requests({ path: '/events' })).length, 2);
  });
});

describe('retry-after', () => {
  const limited = (retryAfter, error = 'rate-limited: slow down') => ({ method: 'POST', path: '/events', status: 429,
    headers: { 'retry-after': retryAfter }, body: { error } });
  test('a 429 without a hint in its body waits the Retry-After seconds', async () => {
    await relay.scriptHttp(limited('1'));
    const r = run(['submit', draft()]);
    ok(r);
    assert.ok(r.elapsed >= 1000, `waited ${r.elapsed} ms`);
    assert.equal((await relay.requests({ path: '/events' })).length, 2);
  });

  test('the body\'s hint wins over Retry-After, and a Retry-After that is no number is the short back-off', async () => {
    await relay.scriptHttp(limited('30', 'rate-limited: retry in 0s'), limited('Wed, 21 Oct 2015 07:28:00 GMT'));
    const r = run(['submit', draft()]);
    ok(r);
    // Far below the 30 s Retry-After, with room for a loaded machine.
    assert.ok(r.elapsed < 15000, `waited ${r.elapsed} ms`);
    assert.equal((await relay.requests({ path: '/events' })).length, 3);
  });
});

// A command's first request leaves its connection open; the relay then drops
// the next request sent on it and every one after. Each send is an attempt,
// with its own authorisation: three at most.
describe('a kept-alive connection that the relay drops', () => {
  const vornBin = `${process.env.VORN_BIN_DIR}/vorn`;
  const vorn = (args) => {
    const r = spawnSync(vornBin, args, { env: env(), encoding: 'utf8', timeout: 60000 });
    assert.equal(r.error, undefined, String(r.error));
    return r;
  };

  test('a write after a read is sent three times', async () => {
    const target = 'ab'.repeat(32);
    const reaction = finalizeEvent({ kind: 7, created_at: now(), tags: [['e', target]], content: '+' }, hexToBytes(agentSk));
    await relay.seed([reaction]);
    await relay.scriptHttp({ method: 'POST', path: '/events', drop: true, times: 4 });
    const r = vorn(['reactions', 'remove', '--event', target, '--emoji', '+']);
    const e = errorLine(r);
    assert.equal(e.error, 'delivery_unknown');
    assert.match(e.message, /^delivery unknown: stored event \(kind 5\) outcome unknown after all attempts: network error: /);
    const posts = await relay.requests({ path: '/events' });
    assert.equal(posts.length, 3);
    await nonces(posts, 'POST');
    assert.equal((await relay.requests({ path: '/query' })).length, 1);
  });

  test('a read after a read is sent three times', async () => {
    const ana = 'c1'.repeat(32);
    await relay.seed([finalizeEvent({ kind: 0, created_at: now(), tags: [], content: '{"display_name":"Ana"}' }, hexToBytes(ana))]);
    await relay.scriptHttp({ method: 'POST', path: '/query', bodyIncludes: '30023', drop: true, times: 4 });
    const e = errorLine(vorn(['notes', 'ls', '--author', 'Ana']));
    assert.equal(e.error, 'network_error');
    assert.equal(e.retryable, true);
    const notes = (await relay.requests({ path: '/query' })).filter((q) => q.body.includes('30023'));
    assert.equal(notes.length, 3);
    await nonces(notes, 'POST');
  });
});

describe('paging', () => {
  // Events of one author, created_at descending by index, seeded unsigned.
  async function seedMany(n) {
    const base = now() - 10000;
    const events = [];
    for (let i = 0; i < n; i++) {
      events.push({ kind: 1, pubkey: agentPk, created_at: base + Math.floor(i / 3), tags: [], content: `e${i}` });
    }
    await relay.seed(events, { broadcast: false });
  }
  const filter = JSON.stringify({ kinds: [1], authors: [agentPk], limit: 7 });

  test('query_all walks back with until and before_id of the last event of each page', async () => {
    await seedMany(1200);
    const out = ok(run(['query-all', filter]));
    assert.equal(out.events.length, 1200);
    assert.equal(new Set(out.events.map((e) => e.id)).size, 1200);
    const pages = await relay.requests({ path: '/query' });
    assert.equal(pages.length, 3);
    const sent = pages.map((p) => JSON.parse(p.body)[0]);
    assert.deepEqual(sent.map((f) => f.limit), [500, 500, 500]);
    assert.equal(sent[0].until, undefined);
    for (let i = 1; i < 3; i++) {
      const last = pages[i - 1].response.at(-1);
      assert.equal(sent[i].until, last.created_at);
      assert.equal(sent[i].before_id, last.id);
    }
    await nonces(pages, 'POST');
  });

  test('a maximum shrinks the last page and stops there', async () => {
    await seedMany(1200);
    const out = ok(run(['query-pages', filter, '700']));
    assert.equal(out.events.length, 700);
    const sent = (await relay.requests({ path: '/query' })).map((p) => JSON.parse(p.body)[0].limit);
    assert.deepEqual(sent, [500, 200]);
    assert.deepEqual(ok(run(['query-pages', filter, '0'])).events, []);
    assert.equal((await relay.requests({ path: '/query' })).length, 2);
  });

  test('a relay that ignores the cursor does not make the client loop', async () => {
    await seedMany(500);
    const page = ok(run(['query', JSON.stringify({ kinds: [1], limit: 500 })]));
    assert.equal(page.length, 500);
    await relay.reset();
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: page, forever: true });
    const r = run(['query-all', filter]);
    assert.equal(ok(r).events.length, 500);
    assert.match(r.stderr, /did not page past the query cursor/);
    assert.equal((await relay.requests({ path: '/query' })).length, 2);

    const bounded = run(['query-bounded', filter, '1000']);
    assert.equal(errorLine(bounded).error, 'error');
    assert.match(errorLine(bounded).message, /cannot be proven complete/);
  });

  test('the exhaustive query tells a complete set from a cut one', async () => {
    await seedMany(100);
    assert.equal(ok(run(['query-bounded', filter, '100'])).events.length, 100);
    const [asked] = await relay.requests({ path: '/query' });
    assert.equal(JSON.parse(asked.body)[0].limit, 101);
    const e = errorLine(run(['query-bounded', filter, '99']));
    assert.equal(e.message, 'query exceeded the exhaustive 99-event bound; narrow the query or retry');
    assert.equal(errorLine(run(['query-bounded', filter, '4294967295'])).message, 'query bound is too large');
  });

  test('an answer that is not an array of events is refused', async () => {
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: { events: [] } });
    const e = errorLine(run(['query-all', filter]));
    assert.equal(e.error, 'error');
    assert.ok(e.message.startsWith('failed to parse query response: '), e.message);
  });
});

describe('WebSocket publish', () => {
  test('authenticates with NIP-42 and matches the OK by event id', async () => {
    const tag = attestation();
    await relay.scriptWs({ on: 'connect', send: [['NOTICE', 'welcome'], { ping: 'still there?' }, { binaryBase64: 'AAEC' },
                                                 ['OK', '0'.repeat(64), true, ''], ['EOSE', 'x']] });
    const out = ok(run(['ws-publish', draft({ kind: 20001, content: 'online' })], { VORN_AUTH_TAG: JSON.stringify(tag) }));
    assert.deepEqual(Object.keys(JSON.parse(out.answer)), ['accepted', 'event_id', 'message']);
    assert.deepEqual(JSON.parse(out.answer), { accepted: true, event_id: out.event.id, message: '' });
    assert.ok((await relay.published()).some((e) => e.id === out.event.id));

    const frames = await relay.frames({ dir: 'in' });
    const sent = frames.filter((f) => f.text).map((f) => JSON.parse(f.text));
    assert.deepEqual(sent.map((m) => m[0]), ['AUTH', 'EVENT']);
    const auth = sent[0][1];
    assert.equal(verifyEvent(auth), true);
    assert.equal(auth.kind, 22242);
    assert.equal(auth.pubkey, agentPk);
    assert.deepEqual(auth.tags.map((t) => t[0]), ['challenge', 'relay', 'auth', 'client']);
    assert.deepEqual(auth.tags[1], ['relay', relay.url]);
    assert.deepEqual(auth.tags[2], tag);
    assert.deepEqual(auth.tags[3], ['client', 'vorn', '0.1.0', 'cli']);
    assert.deepEqual(sent[1][1], out.event);
    assert.ok(frames.some((f) => f.pong === Buffer.from('still there?').toString('base64')), 'the ping is answered in kind');
    const closes = await relay.frames({ dir: 'close' });
    assert.ok(closes.length >= 1);
  });

  test('an OK for the event id in other letter case is not the acknowledgement', async () => {
    const fields = { kind: 20001, content: 'online', tags: [], created_at: now() };
    const id = getEventHash({ ...fields, pubkey: agentPk });
    await relay.scriptWs({ on: 'connect', send: [['OK', id.toUpperCase(), false, 'not yours']] });
    const out = ok(run(['ws-publish', JSON.stringify(fields)]));
    assert.equal(out.event.id, id);
    assert.deepEqual(JSON.parse(out.answer), { accepted: true, event_id: id, message: '' });
  });

  test('without an attestation the AUTH event has challenge, relay and client', async () => {
    ok(run(['ws-publish', draft({ kind: 20001 })]));
    const [authFrame] = (await relay.frames({ dir: 'in' })).filter((f) => f.text?.startsWith('["AUTH"'));
    assert.deepEqual(JSON.parse(authFrame.text)[1].tags.map((t) => t[0]), ['challenge', 'relay', 'client']);
  });

  test('a refused event is a relay error 400 with the relay message', async () => {
    await relay.scriptWs({ on: 'EVENT', ok: { accepted: false, message: 'blocked: not allowed' } });
    const r = run(['ws-publish', draft({ kind: 20001 })]);
    const e = errorLine(r);
    assert.deepEqual(e, { error: 'relay_error', message: 'relay error 400: blocked: not allowed', retryable: false });
    assert.equal(r.status, 2);
  });

  test('a refused authentication is an error with the relay text', async () => {
    await relay.scriptWs({ on: 'AUTH', ok: { accepted: false, message: 'auth-required: go away' } });
    const r = run(['ws-publish', draft({ kind: 20001 })]);
    assert.deepEqual(errorLine(r), { error: 'error', message: 'Authentication failed: auth-required: go away', retryable: false });
    assert.equal(r.status, 4);
  });

  test('a challenge over 1024 bytes is refused; one of 1024 is answered', async () => {
    await relay.scriptWs({ on: 'connect', challenge: 'c'.repeat(1025) });
    assert.equal(errorLine(run(['ws-publish', draft({ kind: 20001 })])).message,
                 'Authentication failed: challenge exceeds 1024 bytes');
    await relay.scriptWs({ on: 'connect', challenge: 'c'.repeat(1024) });
    ok(run(['ws-publish', draft({ kind: 20001 })]));
  });

  test('a connection closed after the AUTH event and an unknown frame end the publish', async () => {
    await relay.scriptWs({ on: 'AUTH', drop: 'before' });
    assert.equal(errorLine(run(['ws-publish', draft({ kind: 20001 })])).message, 'Connection closed unexpectedly');
    await relay.scriptWs({ on: 'connect', send: [['PING']] });
    assert.equal(errorLine(run(['ws-publish', draft({ kind: 20001 })])).message,
                 'Unexpected relay message: unknown message type: PING');
  });

  test('an unreachable relay is an error, not a network error', () => {
    const e = errorLine(run(['ws-publish', draft({ kind: 20001 })], { VORN_RELAY_URL: closedRelay }));
    assert.equal(e.error, 'error');
    assert.ok(e.message.startsWith('WebSocket error: '), e.message);
  });
});

describe('media', () => {
  const png = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.from('pixels '.repeat(50))]);
  const file = (name, bytes) => {
    const path = join(tmp, name);
    writeFileSync(path, bytes);
    return path;
  };

  test('upload sends the bytes with a kind-24242 authorisation and download fetches them', async () => {
    const path = file('picture.txt', png);
    const blob = ok(run(['upload', path]));
    assert.deepEqual(Object.keys(blob), ['url', 'sha256', 'size', 'type', 'uploaded']);
    assert.equal(blob.sha256, sha256Hex(png));
    assert.equal(blob.type, 'image/png');
    const [put] = await relay.requests({ path: '/upload' });
    assert.equal(put.authError, undefined);
    assert.equal(put.headers['content-type'], 'image/png');
    assert.equal(put.headers['x-sha-256'], blob.sha256);
    const token = put.headers.authorization.slice(6);
    assert.doesNotMatch(token, /[+/=]/);
    const auth = JSON.parse(Buffer.from(token, 'base64url').toString());
    assert.equal(verifyEvent(auth), true);
    assert.equal(auth.kind, 24242);
    assert.equal(auth.content, 'Upload file');
    const host = new URL(relay.httpUrl).host;
    assert.deepEqual(auth.tags.map((t) => t[0]), ['t', 'x', 'expiration', 'server']);
    assert.deepEqual(auth.tags[3], ['server', host]);
    assert.equal(Number(auth.tags[2][1]) - auth.created_at, 600);

    const out = join(tmp, 'back.png');
    const got = ok(run(['download', `/media/${blob.sha256}.png`, out]));
    assert.deepEqual(got, { sha256: blob.sha256, size: png.length });
    assert.deepEqual(readFileSync(out), png);
    const [get] = await relay.requests({ path: `/media/${blob.sha256}.png` });
    const getAuth = JSON.parse(Buffer.from(get.headers.authorization.slice(6), 'base64url').toString());
    assert.deepEqual(getAuth.tags.map((t) => t[0]), ['t', 'expiration', 'server']);
    assert.equal(get.authError, undefined);
    assert.equal(get.status, 200);
  });

  test('a 404 at /upload moves to /media/upload; a 503 does not', async () => {
    await relay.scriptHttp({ method: 'PUT', path: '/upload', status: 404, body: 'no such route' });
    ok(run(['upload', file('a.png', png)]));
    assert.equal((await relay.requests({ path: '/upload' })).length, 1);
    assert.equal((await relay.requests({ path: '/media/upload' })).length, 1);

    await relay.reset();
    await relay.scriptHttp({ method: 'PUT', path: '/upload', status: 503, body: 'busy', times: 3 });
    const e = errorLine(run(['upload', file('b.png', png)]));
    assert.deepEqual(e, { error: 'relay_error', message: 'relay error 503: busy', retryable: true });
    assert.equal((await relay.requests({ path: '/upload' })).length, 3);
    assert.equal((await relay.requests({ path: '/media/upload' })).length, 0);
  });

  test('an answer that is not a descriptor is a network error and retried', async () => {
    await relay.scriptHttp({ method: 'PUT', path: '/upload', status: 200, body: { url: 'x' }, times: 3 });
    const e = errorLine(run(['upload', file('c.png', png)]));
    assert.deepEqual(e, { error: 'network_error', message: 'network error: missing field `sha256`', retryable: true });
    assert.equal((await relay.requests({ path: '/upload' })).length, 3);
  });

  test('refused files never cause a request', async () => {
    const text = errorLine(run(['upload', file('fake.png', 'just text')]));
    assert.deepEqual(text, { error: 'user_error', message: 'unsupported file type: application/octet-stream', retryable: false });
    const big = file('big.png', png);
    truncateSync(big, 52428801);
    assert.equal(errorLine(run(['upload', big])).message, 'file too large: 52428801 bytes (max 52428800)');
    const huge = file('huge.png', png);
    truncateSync(huge, 2 ** 40);
    const r = run(['upload', huge]);
    assert.equal(errorLine(r).message, 'file too large: 1099511627776 bytes (max 52428800)');
    assert.ok(r.elapsed < 10000);
    assert.equal((await relay.requests()).length, 0);
  });

  test('media arguments outside the relay are refused before signing', async () => {
    const sha = 'a'.repeat(64);
    const cases = [
      [`https://evil.example/media/${sha}`, 'refusing to sign media GET for a non-relay origin'],
      [`${relay.httpUrl.replace(/:\d+$/, ':1')}/media/${sha}`, 'refusing to sign media GET for a non-relay origin'],
      [`/media/${sha.toUpperCase()}.png`, 'media input must be sha256, sha256.ext, or sha256.thumb.jpg'],
      [`${relay.httpUrl}/files/${sha}`, 'media URL must point at a /media/ path'],
    ];
    for (const [input, message] of cases) {
      assert.deepEqual(errorLine(run(['download', input, '-'])), { error: 'user_error', message, retryable: false });
    }
    assert.equal((await relay.requests()).length, 0);
  });

  test('a redirect is not followed, and the error says where it points', async () => {
    const sha = sha256Hex(png);
    await relay.scriptHttp({ method: 'GET', path: `/media/${sha}`, status: 302, headers: { location: 'https://elsewhere.example/x' }, body: 'moved' });
    const e = errorLine(run(['download', `${relay.httpUrl}/media/${sha}`, '-']));
    assert.deepEqual(e, {
      error: 'relay_error',
      message: 'relay error 302: redirect to "https://elsewhere.example/x" (not followed): moved',
      retryable: false,
    });
    assert.equal((await relay.requests()).length, 1);
  });
});
