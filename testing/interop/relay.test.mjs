// Self-tests of the dev relay, driven by nostr-tools clients, plain fetch and
// raw WebSocket clients.
import { test, before, after, beforeEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import WebSocket from 'ws';
import { generateSecretKey, getPublicKey, finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import { Relay, useWebSocketImplementation } from 'nostr-tools/relay';
import { getToken } from 'nostr-tools/nip98';
import { bytesToHex } from '@noble/hashes/utils';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { EventStore } from '../relay/core/store.mjs';
import { newestFirst } from '../relay/core/events.mjs';
import { effectiveLimit, matches } from '../relay/core/filters.mjs';

useWebSocketImplementation(WebSocket);

const sk = generateSecretKey();
const pk = getPublicKey(sk);
const now = () => Math.floor(Date.now() / 1000);
const sha256Hex = (data) => createHash('sha256').update(data).digest('hex');

function sign(template, key = sk) {
  return finalizeEvent({ created_at: now(), tags: [], content: '', ...template }, key);
}

// NIP-98 header as our clients make it: payload hash of the exact bytes sent.
function nip98(url, method, body, { key = sk, tags = [], createdAt = now() } = {}) {
  const t = [['u', url], ['method', method], ['nonce', crypto.randomUUID()]];
  if (body !== undefined) t.push(['payload', sha256Hex(body)]);
  const ev = finalizeEvent({ kind: 27235, created_at: createdAt, tags: [...t, ...tags], content: '' }, key);
  return `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64')}`;
}

function blossom(verb, { sha256, server, expiration = now() + 600, key = sk, createdAt = now() } = {}) {
  const tags = [['t', verb]];
  if (sha256) tags.push(['x', sha256]);
  tags.push(['expiration', String(expiration)]);
  if (server) tags.push(['server', server]);
  const ev = finalizeEvent({ kind: 24242, created_at: createdAt, tags, content: verb === 'upload' ? 'Upload file' : 'Get media' }, key);
  return `Nostr ${Buffer.from(JSON.stringify(ev)).toString('base64url')}`;
}

// A WebSocket client that keeps every parsed frame and can wait for one.
function rawClient(url) {
  const ws = new WebSocket(url);
  const frames = [];
  const waiters = [];
  ws.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    frames.push(msg);
    for (const w of [...waiters]) {
      if (w.pred(msg)) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(msg);
      }
    }
  });
  const opened = new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
  return {
    ws,
    frames,
    opened,
    send: (msg) => ws.send(typeof msg === 'string' ? msg : JSON.stringify(msg)),
    next(pred, timeoutMs = 3000) {
      const hit = frames.find(pred);
      if (hit) {
        frames.splice(frames.indexOf(hit), 1);
        return Promise.resolve(hit);
      }
      return new Promise((resolve, reject) => {
        const w = { pred, resolve, timer: setTimeout(() => { waiters.splice(waiters.indexOf(w), 1); reject(new Error('no matching frame')); }, timeoutMs) };
        waiters.push(w);
      }).then((msg) => { frames.splice(frames.indexOf(msg), 1); return msg; });
    },
    close: () => ws.terminate(),
  };
}

const isType = (type, second) => (m) => m[0] === type && (second === undefined || m[1] === second);

let relay;
const selfKey = bytesToHex(generateSecretKey());
before(async () => { relay = await startRelay({ selfKey }); });
after(async () => { await relay?.stop(); });
beforeEach(async () => { await relay.reset(); });

async function post(path, bodyValue, { auth = true, headers = {} } = {}) {
  const url = `${relay.httpUrl}${path}`;
  const body = typeof bodyValue === 'string' ? bodyValue : JSON.stringify(bodyValue);
  const h = { 'content-type': 'application/json', ...headers };
  if (auth === true) h.authorization = nip98(url, 'POST', body);
  else if (auth) h.authorization = auth;
  const res = await fetch(url, { method: 'POST', headers: h, body });
  const text = await res.text();
  let json;
  try { json = JSON.parse(text); } catch { json = undefined; }
  return { status: res.status, text, json, headers: res.headers };
}

describe('NIP-01 over WebSocket', () => {
  test('publish, REQ with stored events and EOSE, live delivery, CLOSE', async () => {
    const client = await Relay.connect(relay.url);
    try {
      const first = sign({ kind: 1, content: 'first', tags: [['h', 'chan-a']] });
      assert.equal(await client.publish(first), '');
      assert.equal(await client.publish(first), 'duplicate: already have this event');

      const seen = [];
      let eose;
      const eosed = new Promise((r) => { eose = r; });
      const sub = client.subscribe([{ kinds: [1], '#h': ['chan-a'] }], { onevent: (e) => seen.push(e), oneose: () => eose() });
      await eosed;
      assert.deepEqual(seen.map((e) => e.id), [first.id]);

      const second = sign({ kind: 1, content: 'second', tags: [['h', 'chan-a']] });
      const other = sign({ kind: 1, content: 'other channel', tags: [['h', 'chan-b']] });
      await client.publish(other);
      await client.publish(second);
      await waitFor(() => seen.length === 2, { what: 'live event' });
      assert.equal(seen[1].id, second.id);

      sub.close();
      await waitFor(async () => (await relay.frames({ dir: 'in' })).some((f) => f.text?.startsWith('["CLOSE"')), { what: 'CLOSE' });
      await client.publish(sign({ kind: 1, content: 'after close', tags: [['h', 'chan-a']] }));
      assert.equal(seen.length, 2);
      const conns = await relay.connections();
      assert.deepEqual(conns[0].subscriptions, {});
    } finally {
      client.close();
    }
  });

  test('filters: ids, authors, kinds, tags, since, until, limit and order', async () => {
    const other = generateSecretKey();
    const evs = [
      sign({ kind: 1, created_at: 1000, tags: [['p', pk]] }),
      sign({ kind: 1, created_at: 2000 }),
      sign({ kind: 7, created_at: 3000 }),
      sign({ kind: 1, created_at: 4000 }, other),
    ];
    for (const ev of evs) await post('/events', ev);
    const c = rawClient(relay.url);
    await c.opened;
    const reqIds = async (filter) => {
      const sub = `s${Math.random()}`;
      c.send(['REQ', sub, filter]);
      const got = [];
      for (;;) {
        const m = await c.next((f) => (f[0] === 'EVENT' || f[0] === 'EOSE' || f[0] === 'CLOSED') && f[1] === sub);
        if (m[0] !== 'EVENT') return m[0] === 'EOSE' ? got : m;
        got.push(m[2].id);
      }
    };
    const cases = [
      [{ kinds: [1] }, [evs[3].id, evs[1].id, evs[0].id]],
      [{ authors: [pk] }, [evs[2].id, evs[1].id, evs[0].id]],
      [{ ids: [evs[2].id] }, [evs[2].id]],
      [{ '#p': [pk] }, [evs[0].id]],
      [{ since: 2000, until: 3000 }, [evs[2].id, evs[1].id]],
      [{ limit: 2 }, [evs[3].id, evs[2].id]],
      [{ limit: 0 }, []],
      [{ kinds: [] }, []],
    ];
    for (const [filter, want] of cases) assert.deepEqual(await reqIds(filter), want, JSON.stringify(filter));
    const refused = await reqIds({ kinds: 'x' });
    assert.equal(refused[0], 'CLOSED');
    assert.match(refused[2], /^invalid: /);
    c.close();
  });

  test('bad events are refused with OK false "invalid: ..."', async () => {
    const c = rawClient(relay.url);
    await c.opened;
    const good = sign({ kind: 1, content: 'x' });
    const cases = [
      [{ ...good, content: 'tampered' }, /^invalid: event id does not match/],
      [{ ...good, sig: good.sig.replace(/^./, good.sig[0] === 'a' ? 'b' : 'a') }, /^invalid: signature/],
      [{ ...good, kind: -1 }, /^invalid: kind/],
      [{ ...good, tags: [[1]] }, /^invalid: tags/],
    ];
    for (const [ev, re] of cases) {
      c.send(['EVENT', ev]);
      const ok = await c.next(isType('OK'));
      assert.equal(ok[1], ev.id);
      assert.equal(ok[2], false);
      assert.match(ok[3], re);
    }
    c.send('not json');
    assert.match((await c.next(isType('NOTICE')))[1], /^invalid: /);
    assert.deepEqual(await relay.events(), []);
    c.close();
  });

  test('replaceable and addressable events keep the newest; stale writes answer "duplicate:"', async () => {
    const t = now();
    const v1 = sign({ kind: 30078, created_at: t - 20, tags: [['d', 'proj']], content: 'v1' });
    const v2 = sign({ kind: 30078, created_at: t - 10, tags: [['d', 'proj']], content: 'v2' });
    const stale = sign({ kind: 30078, created_at: t - 15, tags: [['d', 'proj']], content: 'stale' });
    const otherD = sign({ kind: 30078, created_at: t - 30, tags: [['d', 'other']], content: 'o' });
    const p1 = sign({ kind: 0, created_at: t - 5, content: '{"name":"a"}' });
    const p2 = sign({ kind: 0, created_at: t - 4, content: '{"name":"b"}' });
    const answers = [];
    for (const ev of [v1, v2, stale, otherD, p1, p2]) answers.push((await post('/events', ev)).json);
    assert.deepEqual(answers.map((a) => a.accepted), [true, true, true, true, true, true]);
    assert.match(answers[2].message, /^duplicate: /);
    assert.deepEqual((await relay.events()).map((e) => e.content).sort(), ['o', 'v2', '{"name":"b"}']);

    // Same created_at: the lower id stays.
    const [a, b] = [0, 1].map((i) => sign({ kind: 10002, created_at: t, content: `tie${i}` })).sort((x, y) => (x.id < y.id ? -1 : 1));
    assert.equal((await post('/events', b)).json.message, '');
    assert.equal((await post('/events', a)).json.message, '');
    assert.match((await post('/events', b)).json.message, /^duplicate: /);
    assert.deepEqual((await relay.events()).filter((e) => e.kind === 10002).map((e) => e.id), [a.id]);
  });

  test('kind 5 deletes the author\'s own events by id and by coordinate', async () => {
    const mine = sign({ kind: 1, content: 'mine' });
    const theirs = sign({ kind: 1, content: 'theirs' }, generateSecretKey());
    const addr = sign({ kind: 30023, created_at: now() - 10, tags: [['d', 'note']] });
    for (const ev of [mine, theirs, addr]) await post('/events', ev);
    const del = sign({ kind: 5, tags: [['e', mine.id], ['e', theirs.id], ['a', `30023:${pk}:note`]] });
    assert.equal((await post('/events', del)).json.accepted, true);
    assert.deepEqual((await relay.events()).map((e) => e.id).sort(), [del.id, theirs.id].sort());
  });

  test('ephemeral events reach live subscriptions but are not stored; COUNT answers', async () => {
    const c = rawClient(relay.url);
    await c.opened;
    c.send(['REQ', 'presence', { kinds: [20001] }]);
    await c.next(isType('EOSE', 'presence'));
    const ev = sign({ kind: 20001, content: 'online' });
    c.send(['EVENT', ev]);
    assert.deepEqual(await c.next(isType('OK')), ['OK', ev.id, true, '']);
    assert.equal((await c.next(isType('EVENT', 'presence')))[2].id, ev.id);
    assert.deepEqual(await relay.events(), []);
    assert.deepEqual((await relay.published()).map((e) => e.id), [ev.id]);
    await relay.seed([{ kind: 1, pubkey: pk }, { kind: 1, pubkey: pk, content: 'b' }]);
    c.send(['COUNT', 'n', { kinds: [1] }]);
    assert.deepEqual(await c.next(isType('COUNT')), ['COUNT', 'n', { count: 2 }]);
    c.close();
  });
});

describe('NIP-42 authentication', () => {
  test('--auth refuses REQ and EVENT until AUTH; bad AUTH events are refused', async () => {
    const authRelay = await startRelay({ auth: true });
    try {
      const c = rawClient(authRelay.url);
      await c.opened;
      const [, challenge] = await c.next(isType('AUTH'));
      assert.match(challenge, /^[0-9a-f]{32}$/);
      c.send(['REQ', 's', { kinds: [1] }]);
      assert.match((await c.next(isType('CLOSED', 's')))[2], /^auth-required: /);
      const note = sign({ kind: 1, content: 'hi' });
      c.send(['EVENT', note]);
      const refused = await c.next(isType('OK'));
      assert.equal(refused[2], false);
      assert.match(refused[3], /^auth-required: /);

      const authEvent = (tags, extra = {}) => sign({ kind: 22242, tags, ...extra });
      const bad = [
        [authEvent([['relay', authRelay.url], ['challenge', 'wrong']]), /challenge/],
        [authEvent([['relay', 'ws://elsewhere.example'], ['challenge', challenge]]), /relay tag/],
        [authEvent([['relay', authRelay.url], ['challenge', challenge]], { created_at: now() - 700 }), /10 minutes/],
        [authEvent([['relay', authRelay.url], ['challenge', challenge]], { kind: 1 }), /kind 22242/],
      ];
      for (const [ev, re] of bad) {
        c.send(['AUTH', ev]);
        const ok = await c.next(isType('OK', ev.id));
        assert.equal(ok[2], false);
        assert.match(ok[3], re);
      }
      // A trailing slash and the client tag are fine.
      const good = authEvent([['challenge', challenge], ['relay', `${authRelay.url}/`], ['client', 'vorn', '0.1.0', 'cli']]);
      c.send(['AUTH', good]);
      assert.deepEqual(await c.next(isType('OK', good.id)), ['OK', good.id, true, '']);
      c.send(['EVENT', note]);
      assert.deepEqual(await c.next(isType('OK', note.id)), ['OK', note.id, true, '']);
      c.send(['REQ', 's', { kinds: [1] }]);
      assert.equal((await c.next(isType('EVENT', 's')))[2].id, note.id);
      await c.next(isType('EOSE', 's'));
      assert.deepEqual((await authRelay.connections())[0].authed, [pk]);
      c.close();
    } finally {
      await authRelay.stop();
    }
  });

  test('nostr-tools client authenticates with its own AUTH event', async () => {
    await relay.config({ auth: true });
    const client = await Relay.connect(relay.url);
    try {
      await waitFor(async () => (await relay.frames({ dir: 'out' })).some((f) => f.text?.startsWith('["AUTH"')), { what: 'challenge' });
      await client.auth((t) => finalizeEvent(t, sk));
      assert.equal(await client.publish(sign({ kind: 1, content: 'authed' })), '');
    } finally {
      client.close();
    }
  });
});

describe('HTTP interface', () => {
  test('/query answers newest first, honours limit and pages with until and before_id', async () => {
    const base = 1_700_000_000;
    // 1200 events over 400 seconds, three per second, so pages cut inside a second.
    const events = Array.from({ length: 1200 }, (_, i) => ({ kind: 9, pubkey: pk, created_at: base + Math.floor(i / 3), tags: [['h', 'c']], content: `m${i}` }));
    const seeded = await relay.seed(events);
    assert.ok(seeded.every((r) => r.accepted && r.message === ''));

    const filter = { kinds: [9], '#h': ['c'] };
    const pages = [];
    let cursor = {};
    for (;;) {
      const res = await post('/query', [{ ...filter, ...cursor, limit: 500 }]);
      assert.equal(res.status, 200);
      pages.push(res.json);
      if (res.json.length < 500) break;
      const last = res.json.at(-1);
      cursor = { until: last.created_at, before_id: last.id.toUpperCase() };
    }
    assert.deepEqual(pages.map((p) => p.length), [500, 500, 200]);
    const all = pages.flat();
    assert.equal(new Set(all.map((e) => e.id)).size, 1200);
    for (let i = 1; i < all.length; i++) {
      const [a, b] = [all[i - 1], all[i]];
      assert.ok(a.created_at > b.created_at || (a.created_at === b.created_at && a.id < b.id), 'newest first, ties by lowest id');
    }
    const two = await post('/query', [{ kinds: [9], limit: 2 }, { ids: [all[1199].id] }]);
    assert.deepEqual(two.json.map((e) => e.id), [all[0].id, all[1].id, all[1199].id]);
    const bad = await post('/query', { nope: true, kinds: 'x' });
    assert.equal(bad.status, 400);
    assert.match(bad.json.error, /^invalid filter: /);
  });

  test('/query search matches content', async () => {
    await relay.seed([{ kind: 0, pubkey: pk, content: '{"name":"Alice Example"}' }, { kind: 0, pubkey: getPublicKey(generateSecretKey()), content: '{"name":"bob"}' }]);
    const res = await post('/query', [{ kinds: [0], search: 'alice', limit: 100 }]);
    assert.deepEqual(res.json.map((e) => e.pubkey), [pk]);
  });

  test('/events answers the write answer; NIP-98 is checked', async () => {
    const ev = sign({ kind: 9, content: 'hello', tags: [['h', 'c']] });
    const ok = await post('/events', ev, { headers: { 'x-auth-tag': '["auth","ab","","cd"]' } });
    assert.equal(ok.status, 200);
    assert.equal(ok.text, JSON.stringify({ event_id: ev.id, accepted: true, message: '' }));
    assert.deepEqual((await post('/events', ev)).json, { event_id: ev.id, accepted: true, message: 'duplicate: already have this event' });
    const bad = await post('/events', { ...ev, content: 'changed' });
    assert.equal(bad.json.accepted, false);
    assert.match(bad.json.message, /^invalid: /);

    const url = `${relay.httpUrl}/events`;
    const body = JSON.stringify(sign({ kind: 9, content: 'again' }));
    const refusals = [
      ['missing', undefined, /missing Authorization/],
      ['wrong scheme', 'Bearer abc', /scheme/],
      ['wrong url', nip98(`${relay.httpUrl}/query`, 'POST', body), /url tag/],
      ['wrong method', nip98(url, 'GET', body), /method tag/],
      ['wrong payload', nip98(url, 'POST', `${body} `), /payload/],
      ['no payload', nip98(url, 'POST', undefined), /payload/],
      ['old', nip98(url, 'POST', body, { createdAt: now() - 120 }), /created_at/],
      ['future', nip98(url, 'POST', body, { createdAt: now() + 600 }), /future/],
      ['wrong kind', `Nostr ${Buffer.from(JSON.stringify(sign({ kind: 1, tags: [['u', url], ['method', 'POST'], ['payload', sha256Hex(body)]] }))).toString('base64')}`, /kind/],
    ];
    for (const [name, header, re] of refusals) {
      const res = await fetch(url, { method: 'POST', headers: header ? { authorization: header } : {}, body });
      assert.equal(res.status, 401, name);
      assert.match((await res.json()).error, re, name);
    }
    assert.equal((await relay.events()).length, 1);

    const recorded = await relay.requests({ path: '/events' });
    assert.equal(recorded[0].authTag, '["auth","ab","","cd"]');
    assert.equal(recorded[0].authPubkey, pk);
    assert.equal(recorded[0].body, JSON.stringify(ev));
    assert.equal(recorded[0].status, 200);
    assert.equal(recorded.at(-1).status, 401);
  });

  test('nostr-tools NIP-98 tokens are accepted for GET', async () => {
    const url = `${relay.httpUrl}/moderation/audit?limit=50`;
    const token = await getToken(url, 'GET', (e) => finalizeEvent(e, sk), true);
    const res = await fetch(url, { headers: { authorization: token } });
    assert.equal(res.status, 200);
    assert.deepEqual(await res.json(), []);
    const wrongQuery = await fetch(`${relay.httpUrl}/moderation/audit?limit=10`, { headers: { authorization: token } });
    assert.equal(wrongQuery.status, 401);
  });

  test('/count counts the union of the filters', async () => {
    await relay.seed([{ kind: 9, pubkey: pk, tags: [['e', 'r']] }, { kind: 9, pubkey: pk, content: 'x', tags: [['e', 'r']] }, { kind: 7, pubkey: pk }]);
    assert.deepEqual((await post('/count', [{ kinds: [9], '#e': ['r'], limit: 0 }, { kinds: [7] }])).json, { count: 3 });
  });

  test('information document at "/" and "/info" with self and the GIF descriptor', async () => {
    const wantSelf = getPublicKey(Buffer.from(selfKey, 'hex'));
    assert.equal(relay.selfPubkey, wantSelf);
    for (const path of ['/', '/info']) {
      const res = await fetch(`${relay.httpUrl}${path}`, { headers: { accept: 'application/nostr+json' } });
      assert.equal(res.status, 200);
      assert.equal(res.headers.get('content-type'), 'application/nostr+json');
      const doc = await res.json();
      assert.equal(doc.self, wantSelf);
      assert.ok(doc.supported_nips.includes(42));
      assert.ok(doc.supported_extensions.includes('vorn-gif'));
      assert.deepEqual(doc.gif, { provider: 'klipy', search: '/gif/search', share: '/gif/share' });
    }
    const plain = await fetch(`${relay.httpUrl}/`);
    assert.match(await plain.text(), /vorn dev relay/);
    await relay.config({ info: { self: null, gif: { provider: 'other' } } });
    const changed = await (await fetch(`${relay.httpUrl}/info`)).json();
    assert.equal(changed.self, undefined);
    assert.equal(changed.gif.provider, 'other');
  });

  test('the GIF proxy: catalogue items in the provider shape, request bodies checked', async () => {
    const customer = 'ab'.repeat(32);
    const slugs = async (query) => (await post('/gif/search', { customer_id: customer, locale: 'en_US', query })).json.data.data.map((i) => i.slug);
    assert.deepEqual(await slugs(''), ['happy-cat-1', 'cat-sticker', 'cat-webp-only', 'dancing-dog', 'thumbs-up']);
    assert.deepEqual(await slugs(' CAT '), ['happy-cat-1', 'cat-sticker', 'cat-webp-only']);
    assert.deepEqual(await slugs('nothing like it'), []);
    assert.equal((await post('/gif/share', { customer_id: customer, slug: 'happy-cat-1' })).status, 200);
    for (const [path, body] of [
      ['/gif/search', { customer_id: 'x', locale: 'en_US', query: '' }],
      ['/gif/search', { customer_id: customer, query: '' }],
      ['/gif/search', { customer_id: customer, locale: 'en_US', query: 5 }],
      ['/gif/share', { customer_id: customer, slug: 's', extra: 1 }],
      ['/gif/share', '[]'],
    ]) assert.equal((await post(path, body)).status, 400, JSON.stringify(body));
    assert.equal((await post('/gif/share', { customer_id: customer, slug: 's' }, { auth: false })).status, 401);
  });

  test('unknown paths answer 404 and wrong methods 405', async () => {
    assert.equal((await fetch(`${relay.httpUrl}/nope`)).status, 404);
    const res = await fetch(`${relay.httpUrl}/query`);
    assert.equal(res.status, 405);
    assert.equal(res.headers.get('allow'), 'POST');
  });
});

describe('media store', () => {
  const png = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), Buffer.from('fake png body')]);
  const hash = sha256Hex(png);

  async function put(path, body, authorization, type = 'image/png') {
    return fetch(`${relay.httpUrl}${path}`, {
      method: 'PUT', body,
      headers: { authorization, 'content-type': type, 'x-sha-256': sha256Hex(body) },
    });
  }

  test('upload answers a blob descriptor and the blob is served', async () => {
    const server = new URL(relay.httpUrl).host;
    for (const path of ['/upload', '/media/upload']) {
      const res = await put(path, png, blossom('upload', { sha256: hash, server }));
      assert.equal(res.status, 200, path);
      const desc = await res.json();
      assert.deepEqual(Object.keys(desc), ['url', 'sha256', 'size', 'type', 'uploaded']);
      assert.equal(desc.url, `${relay.httpUrl}/media/${hash}.png`);
      assert.equal(desc.sha256, hash);
      assert.equal(desc.size, png.length);
      assert.equal(desc.type, 'image/png');
      assert.ok(Math.abs(desc.uploaded - now()) < 5);
    }
    for (const seg of [hash, `${hash}.png`]) {
      const got = await fetch(`${relay.httpUrl}/media/${seg}`, { headers: { authorization: blossom('get', { server }) } });
      assert.equal(got.status, 200);
      assert.equal(got.headers.get('content-type'), 'image/png');
      assert.deepEqual(Buffer.from(await got.arrayBuffer()), png);
    }
    assert.equal((await fetch(`${relay.httpUrl}/media/${'0'.repeat(64)}`)).status, 404);
    assert.equal((await fetch(`${relay.httpUrl}/media/${hash.toUpperCase()}`)).status, 400);
    assert.equal((await fetch(`${relay.httpUrl}/media/${hash}`, { headers: { authorization: blossom('upload', { sha256: hash }) } })).status, 401);
    assert.deepEqual((await relay.blobs()).map((b) => b.sha256), [hash]);
  });

  test('uploads with a bad authorisation are refused with 401', async () => {
    const cases = [
      ['other hash', blossom('upload', { sha256: '1'.repeat(64) })],
      ['expired', blossom('upload', { sha256: hash, expiration: now() - 1 })],
      ['get verb', blossom('get', { sha256: hash })],
      ['other server', blossom('upload', { sha256: hash, server: 'relay.example.com' })],
      ['missing', undefined],
    ];
    for (const [name, auth] of cases) {
      const res = await put('/upload', png, auth);
      assert.equal(res.status, 401, name);
    }
    assert.deepEqual(await relay.blobs(), []);
  });
});

describe('scripted answers', () => {
  test('HTTP: 429 with Retry-After, then 502, then the real answer; requests are recorded', async () => {
    await relay.scriptHttp(
      { method: 'POST', path: '/events', status: 429, headers: { 'Retry-After': '2' }, body: { error: 'rate-limited: slow down, retry in 2s' } },
      { method: 'POST', path: '/events', status: 502, body: 'bad gateway' },
    );
    const ev = sign({ kind: 1 });
    const first = await post('/events', ev);
    assert.equal(first.status, 429);
    assert.equal(first.headers.get('retry-after'), '2');
    assert.equal(first.json.error, 'rate-limited: slow down, retry in 2s');
    const second = await post('/events', ev);
    assert.equal(second.status, 502);
    assert.equal(second.text, 'bad gateway');
    assert.equal((await post('/events', ev)).json.accepted, true);
    const recs = await relay.requests({ path: '/events' });
    assert.deepEqual(recs.map((r) => r.status), [429, 502, 200]);
    assert.ok(recs[0].scripted && recs[1].scripted && !recs[2].scripted);
    assert.deepEqual(await relay.pendingScripts(), { http: [], ws: [] });
  });

  test('HTTP: times, delay and dropped connections', async () => {
    await relay.scriptHttp(
      { path: '/query', status: 503, times: 2 },
      { path: '/count', drop: true },
      { path: '/info', delayMs: 150 },
      { path: '/events', hang: true },
    );
    await assert.rejects(fetch(`${relay.httpUrl}/events`, { method: 'POST', body: '{}', signal: AbortSignal.timeout(200) }), { name: 'TimeoutError' });
    assert.equal((await relay.requests({ path: '/events' }))[0].status, 'held');
    assert.equal((await post('/query', [{}])).status, 503);
    assert.equal((await post('/query', [{}])).status, 503);
    assert.equal((await post('/query', [{}])).status, 200);
    await assert.rejects(post('/count', [{}]));
    const start = Date.now();
    const res = await fetch(`${relay.httpUrl}/info`);
    assert.equal(res.status, 200);
    assert.ok(Date.now() - start >= 140);
    await assert.rejects(relay.scriptHttp({ path: '/x', times: 0 }), /times/);

    // An answer held at a gate goes once the gate opens, with what the
    // state is by then; an open gate holds nothing.
    await relay.scriptHttp({ path: '/query', holdUntil: 'g', times: 2 });
    const since = (await relay.requests()).at(-1).seq;
    let held = false;
    const pending = post('/query', [{ kinds: [1] }]).then((r) => { held = true; return r; });
    await waitFor(async () => (await relay.requests({ since, path: '/query' })).length === 1, { what: 'the held query' });
    await relay.seed([sign({ kind: 1, content: 'landed while held' })]);
    assert.equal(held, false);
    await relay.open('g');
    const answered = await pending;
    assert.equal(answered.status, 200);
    assert.deepEqual(answered.json.map((e) => e.content), ['landed while held']);
    assert.equal((await post('/query', [{ kinds: [1] }])).status, 200);
    await assert.rejects(relay.scriptHttp({ path: '/x', holdUntil: '' }), /holdUntil/);
  });

  test('WebSocket: late challenge, no challenge, custom challenge and early frames', async () => {
    await relay.scriptWs({ on: 'connect', authDelayMs: 200 });
    const late = rawClient(relay.url);
    await late.opened;
    const opened = Date.now();
    await late.next(isType('AUTH'));
    assert.ok(Date.now() - opened >= 180);
    late.close();

    await relay.scriptWs({ on: 'connect', auth: false });
    const none = rawClient(relay.url);
    await none.opened;
    await assert.rejects(none.next(isType('AUTH'), 300));
    await relay.challenge({ challenge: 'mid-session' });
    assert.deepEqual(await none.next(isType('AUTH')), ['AUTH', 'mid-session']);
    none.close();

    await relay.scriptWs({ on: 'connect', challenge: 'x'.repeat(1025), send: [['NOTICE', 'hello'], ['EOSE', 'early']] });
    const early = rawClient(relay.url);
    await early.opened;
    await early.next(isType('AUTH'));
    assert.deepEqual(early.frames, [['NOTICE', 'hello'], ['EOSE', 'early']]);
    const out = (await relay.frames({ dir: 'out' })).filter((f) => f.text);
    assert.deepEqual(out.slice(-3).map((f) => JSON.parse(f.text)[0]), ['NOTICE', 'EOSE', 'AUTH']);
    early.close();
  });

  test('WebSocket: OK false, delayed OK, CLOSED for REQ, drop after a frame', async () => {
    await relay.scriptWs(
      { on: 'EVENT', kind: 9, ok: { accepted: false, message: 'rate-limited: slow down, retry in 3s' } },
      { on: 'EVENT', kind: 9, delayMs: 200 },
      { on: 'REQ', subIdPrefix: 'ch-', closed: 'restricted: not a channel member' },
      { on: 'AUTH', drop: 'after' },
    );
    const c = rawClient(relay.url);
    await c.opened;
    const [, challenge] = await c.next(isType('AUTH'));
    const ev = sign({ kind: 9 });
    c.send(['EVENT', ev]);
    assert.deepEqual(await c.next(isType('OK')), ['OK', ev.id, false, 'rate-limited: slow down, retry in 3s']);
    assert.deepEqual(await relay.events(), []);
    const sent = Date.now();
    c.send(['EVENT', ev]);
    assert.deepEqual(await c.next(isType('OK')), ['OK', ev.id, true, '']);
    assert.ok(Date.now() - sent >= 180);
    c.send(['REQ', 'ch-1', { kinds: [9] }]);
    assert.deepEqual(await c.next(isType('CLOSED')), ['CLOSED', 'ch-1', 'restricted: not a channel member']);
    const closed = new Promise((r) => c.ws.once('close', r));
    const auth = sign({ kind: 22242, tags: [['relay', relay.url], ['challenge', challenge]] });
    c.send(['AUTH', auth]);
    assert.deepEqual(await c.next(isType('OK')), ['OK', auth.id, true, '']);
    await closed;
    const closes = await waitFor(async () => {
      const recs = await relay.frames({ dir: 'close' });
      return recs.length ? recs : null;
    }, { what: 'close record' });
    assert.equal(closes[0].code, 1006, 'dropped without a close frame');
    assert.deepEqual(await relay.connections(), []);
  });

  test('WebSocket: pongs withheld on request; upgrade refused with a status', async () => {
    const ping = (c) => new Promise((resolve) => {
      const t = setTimeout(() => resolve(false), 300);
      c.ws.once('pong', () => { clearTimeout(t); resolve(true); });
      c.ws.ping('p');
    });
    const normal = rawClient(relay.url);
    await normal.opened;
    assert.equal(await ping(normal), true);
    normal.close();

    await relay.scriptWs({ on: 'connect', pong: false });
    const silent = rawClient(relay.url);
    await silent.opened;
    assert.equal(await ping(silent), false);
    silent.close();
    const pings = await relay.frames({ dir: 'in' });
    assert.ok(pings.filter((f) => f.ping).length >= 2);

    await relay.scriptWs({ on: 'upgrade', status: 503 });
    const refused = new WebSocket(relay.url);
    refused.on('error', () => {});
    const status = await new Promise((resolve) => refused.once('unexpected-response', (_req, res) => resolve(res.statusCode)));
    assert.equal(status, 503);
    refused.terminate();
  });

  test('control: frames pushed to connections, seeded events delivered live, reset clears all', async () => {
    const c = rawClient(relay.url);
    await c.opened;
    c.send(['REQ', 'all', { kinds: [1] }]);
    await c.next(isType('EOSE', 'all'));
    const [seeded] = await relay.seed([{ kind: 1, pubkey: pk, content: 'seeded' }]);
    assert.equal((await c.next(isType('EVENT', 'all')))[2].id, seeded.event_id);
    await relay.send([['NOTICE', 'rate-limited: slow down, retry in 5s']]);
    assert.deepEqual(await c.next(isType('NOTICE')), ['NOTICE', 'rate-limited: slow down, retry in 5s']);
    const closed = new Promise((r) => c.ws.once('close', (code) => r(code)));
    await relay.drop({ code: 4000, reason: 'bye' });
    assert.equal(await closed, 4000);

    await relay.scriptHttp({ path: '/query', status: 500 });
    await relay.reset();
    assert.deepEqual(await relay.events(), []);
    assert.deepEqual(await relay.requests(), []);
    assert.deepEqual(await relay.frames(), []);
    assert.deepEqual(await relay.pendingScripts(), { http: [], ws: [] });
    assert.equal((await post('/query', [{}])).status, 200);
  });
});

describe('relay-signed records, live faults and bursts', () => {
  test('channel records and membership notifications are signed by the relay\'s own key', async () => {
    const channel = '0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';
    const forger = bytesToHex(generateSecretKey());
    const records = await relay.channels([
      { id: channel, name: 'general', about: 'talk', tags: [['t', 'dm']], members: [pk] },
      { id: 'other', archived: true, memberList: false, signer: forger },
    ]);
    assert.deepEqual(records.map((r) => r.event.kind), [39000, 39002, 39000]);
    assert.deepEqual(records.map((r) => r.event.pubkey === relay.selfPubkey), [true, true, false]);
    assert.deepEqual(records[0].event.tags, [['d', channel], ['name', 'general'], ['about', 'talk'], ['t', 'dm']]);
    assert.deepEqual(records[1].event.tags, [['d', channel], ['p', pk]]);
    assert.deepEqual(records[2].event.tags, [['d', 'other'], ['archived', 'true']]);
    for (const r of records) assert.ok(verifyEvent(r.event));

    const [added, removed] = await relay.membership([
      { channel, pubkey: pk }, { channel, pubkey: pk, added: false },
    ]);
    assert.deepEqual([added.event.kind, removed.event.kind], [44100, 44101]);
    assert.deepEqual(added.event.tags, [['h', channel], ['p', pk]]);
    assert.equal(added.event.pubkey, relay.selfPubkey);
    const members = (await post('/query', [{ kinds: [39002], '#p': [pk] }])).json;
    assert.deepEqual(members.map((e) => e.id), [records[1].event.id]);
  });

  test('live CLOSED ends a subscription; pongs can be withheld on a live connection; OK for another id', async () => {
    const c = rawClient(relay.url);
    await c.opened;
    c.send(['REQ', 'ch-a', { kinds: [1] }]);
    c.send(['REQ', 'keep', { kinds: [1] }]);
    await c.next(isType('EOSE', 'keep'));
    assert.deepEqual(await relay.closeSubs({ subIdPrefix: 'ch-', message: 'restricted: not a channel member' }), { closed: 1 });
    assert.deepEqual(await c.next(isType('CLOSED')), ['CLOSED', 'ch-a', 'restricted: not a channel member']);
    await relay.seed([sign({ kind: 1, content: 'after' })]);
    assert.equal((await c.next(isType('EVENT')))[1], 'keep');

    await relay.setPong(false);
    const answered = await new Promise((resolve) => {
      const t = setTimeout(() => resolve(false), 300);
      c.ws.once('pong', () => { clearTimeout(t); resolve(true); });
      c.ws.ping('p');
    });
    assert.equal(answered, false);

    const other = 'ab'.repeat(32);
    await relay.scriptWs({ on: 'EVENT', ok: { eventId: other, accepted: true }, then: [['NOTICE', 'after the answer']] });
    const ev = sign({ kind: 1 });
    c.send(['EVENT', ev]);
    assert.deepEqual(await c.next(isType('OK')), ['OK', other, true, '']);
    assert.deepEqual(await c.next(isType('NOTICE')), ['NOTICE', 'after the answer']);
    c.close();
  });

  test('a burst publishes every event once and cuts subscribed connections at the chosen moments', async () => {
    let current;
    const connect = () => {
      current = rawClient(relay.url);
      current.ws.on('close', () => { if (!stopped) setTimeout(connect, 5); });
      // A connection cut or closed while it still opens is opened again
      // (or, at the end, simply let go): its failed opening is no fault.
      current.opened.then(() => current.send(['REQ', 'ch-x', { '#h': ['x', 'y'], since: now() - 60 }]), () => {});
    };
    let stopped = false;
    connect();
    const result = await relay.burst({ count: 300, channels: ['x', 'y'], drops: 3, seed: 7 });
    stopped = true;
    current.close();
    assert.equal(result.ids.length, 300);
    assert.equal(new Set(result.ids).size, 300);
    assert.equal(result.dropped.length, 3);
    assert.deepEqual(result.dropped.map((d) => d.index), result.dropsAt);
    assert.ok(result.dropped.every((d) => d.conns.length === 1));
    assert.equal(new Set(result.dropped.flatMap((d) => d.conns)).size, 3, 'each cut hit a new connection');
    assert.equal((await relay.events()).length, 300);
    const again = await relay.burst({ count: 300, channels: ['x'], drops: 3, seed: 7, dropWaitMs: 0 });
    assert.deepEqual(again.dropsAt, result.dropsAt, 'the seed fixes the drop moments');
  });
});

// The store answers a query from its indexes by kind, author and tag: the
// same events, in the same order, as a scan of the whole store sorted, over
// generated stores (replaced, addressable and deleted events, repeated and
// odd tags, equal times) and generated filters.
test('indexed queries answer as a scan of the whole store does', () => {
  let seed = 7;
  const random = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed / 2147483648;
  };
  const pick = (xs) => xs[Math.floor(random() * xs.length)];
  const hex = () => Array.from({ length: 64 }, () => pick('0123456789abcdef')).join('');
  const authors = [hex(), hex(), hex()];
  const values = ['a', 'b', 'c', hex()];
  const scan = (store, filters) => {
    const sorted = [...store.byId.values()].sort(newestFirst);
    const picked = new Map();
    for (const f of filters) {
      let n = 0;
      for (const ev of sorted) {
        if (n >= effectiveLimit(f)) break;
        if (!matches(f, ev)) continue;
        n += 1;
        picked.set(ev.id, ev);
      }
    }
    return [...picked.values()].sort(newestFirst).map((e) => e.id);
  };
  for (let round = 0; round < 20; round++) {
    const store = new EventStore();
    const ids = [];
    for (let i = 0; i < 300; i++) {
      const kind = pick([1, 7, 9, 0, 3, 10002, 30023, 5]);
      const tags = [];
      for (let t = Math.floor(random() * 4); t > 0; t--) {
        const name = pick(['e', 'p', 'h', 'd', 'feed', 'x']);
        tags.push(random() < 0.1 ? [name] : [name, name === 'e' && ids.length ? pick(ids) : pick(values)]);
      }
      if (random() < 0.2 && tags.length) tags.push(tags[0]);
      const id = hex();
      ids.push(id);
      store.submit({ id, pubkey: pick(authors), created_at: 1000 + Math.floor(random() * 20), kind, tags,
        content: pick(['', 'Hello', 'hello world']), sig: '' }, { broadcast: false });
    }
    for (let q = 0; q < 50; q++) {
      const filters = [];
      for (let n = 1 + Math.floor(random() * 2); n > 0; n--) {
        const f = {};
        if (random() < 0.2) f.ids = [pick(ids), pick(ids), hex()];
        if (random() < 0.5) f.kinds = random() < 0.1 ? [] : [pick([1, 7, 9, 0, 30023, 5]), pick([1, 9])];
        if (random() < 0.3) f.authors = [pick(authors)];
        if (random() < 0.5) f[`#${pick(['e', 'p', 'h', 'd', 'feed'])}`] = [pick(values), pick(ids)];
        if (random() < 0.2) f.since = 1005;
        if (random() < 0.2) f.until = 1015;
        if (random() < 0.3) f.limit = Math.floor(random() * 10);
        if (random() < 0.1) f.search = 'hello';
        filters.push(f);
      }
      assert.deepEqual(store.query(filters).map((e) => e.id), scan(store, filters), JSON.stringify(filters));
    }
  }
});
