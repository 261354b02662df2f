// The harness's relay link against the dev relay: NIP-42 with nostr-tools
// checking the answer, the exact subscription frames, duplicates, the ping
// watchdog, CLOSED and NOTICE handling with the rate-limit gate, paced
// resubscription, targeted replay of an overflowed channel, the reconnect
// ladder with its jitter (on the driver's manual clock), intent kept across
// a reconnect, and the close codes of an orderly stop.
import { test, before, after, beforeEach, afterEach, describe } from 'node:test';
import assert from 'node:assert/strict';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';
import { finalizeEvent, generateSecretKey, verifyEvent } from 'nostr-tools/pure';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { startLinkDriver } from '../lib/relay-driver.mjs';

const agentSk = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const agentPk = bytesToHex(schnorr.getPublicKey(hexToBytes(agentSk)));
const ownerSk = 'c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add';
const ownerPk = bytesToHex(schnorr.getPublicKey(hexToBytes(ownerSk)));
const author = generateSecretKey();
const now = () => Math.floor(Date.now() / 1000);

const A = '0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';
const B = '1f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';
const C = '2f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';
const D = '3f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';

function attestation() {
  const digest = sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:`));
  return ['auth', ownerPk, '', bytesToHex(schnorr.sign(digest, hexToBytes(ownerSk)))];
}

const message = (channel, fields = {}) => finalizeEvent({ kind: 9, created_at: now(), tags: [['h', channel]], content: 'hi', ...fields }, author);

let relay;
let link;
before(async () => { relay = await startRelay({ auth: true }); });
after(async () => { await relay?.stop(); });
beforeEach(async () => { await relay.reset(); });
afterEach(async () => {
  if (link) {
    const { code } = await link.stop();
    assert.equal(code, 0, link.stderr());
  }
  link = undefined;
});

function start(opts = {}) {
  link = startLinkDriver({ relayUrl: relay.url, key: agentSk, ...opts });
  return link;
}

async function connected(opts) {
  start(opts);
  assert.deepEqual(await link.op({ op: 'connect' }), { op: 'connect', connected: true });
  return link;
}

const inFrames = async (pred = () => true) => (await relay.frames({ dir: 'in' })).filter((f) => f.text && pred(f));
const reqs = (conn) => inFrames((f) => f.text.startsWith('["REQ"') && (conn === undefined || f.conn === conn));
const connIds = async () => [...new Set((await relay.frames({ dir: 'open' })).map((f) => f.conn))];
const waitForConn = (n) => waitFor(async () => (await connIds()).length >= n, { what: `connection ${n}` });
const subscribed = (channel, conn) => waitFor(async () => (await reqs(conn)).some((f) => JSON.parse(f.text)[1] === `ch-${channel}`), { what: `REQ for ${channel}` });

describe('NIP-42 authentication', () => {
  test('the answer carries challenge and relay, or relay, challenge and the attestation; nostr-tools verifies it', async () => {
    for (const authTag of [undefined, attestation()]) {
      await relay.reset();
      await connected({ authTag });
      const [challenge] = (await relay.frames({ dir: 'out' })).filter((f) => f.text?.startsWith('["AUTH"')).map((f) => JSON.parse(f.text)[1]);
      const [answer] = (await inFrames((f) => f.text.startsWith('["AUTH"'))).map((f) => JSON.parse(f.text)[1]);
      assert.equal(verifyEvent({ ...answer }), true);
      assert.equal(answer.kind, 22242);
      assert.equal(answer.pubkey, agentPk);
      const want = authTag ? [['relay', relay.url], ['challenge', challenge], authTag] : [['challenge', challenge], ['relay', relay.url]];
      assert.deepEqual(answer.tags, want);
      assert.deepEqual((await relay.connections())[0].authed, [agentPk]);
      await link.stop();
      link = undefined;
    }
  });

  test('only the OK for our own AUTH event counts; an OK for another event is kept for its sender', async () => {
    const other = 'ab'.repeat(32);
    await relay.scriptWs({ on: 'AUTH', send: [['OK', other, true, '']] });
    await connected();
    await link.waitForLog(`OK for event ${other}: accepted=true message=`);

    await link.stop();
    link = undefined;
    await relay.reset();
    await relay.scriptWs({ on: 'AUTH', send: [['OK', other, true, '']], ok: { accepted: false, message: 'restricted: not this agent' } });
    start();
    assert.deepEqual(await link.op({ op: 'connect' }), { op: 'connect', error: 'Auth failed: restricted: not this agent' });
    assert.equal((await connIds()).length, 1, 'a refusal that names a reason is not retried');
  });

  test('frames sent before a late challenge are handled after the link is up, in order', async () => {
    await relay.scriptWs({ on: 'connect', authDelayMs: 200, send: [['NOTICE', 'first'], ['EOSE', 'early'], ['NOTICE', 'second']] });
    await connected();
    await link.waitForLog('relay NOTICE: second');
    const handled = link.logs.map((l) => l.message).filter((m) => ['relay NOTICE: first', 'EOSE for subscription early', 'relay NOTICE: second'].includes(m));
    assert.deepEqual(handled, ['relay NOTICE: first', 'EOSE for subscription early', 'relay NOTICE: second']);
  });

  test('a COUNT frame reads as an unknown message type during the handshake and after it', async () => {
    for (const frame of [['COUNT', 'c', { count: 1 }], ['COUNT', 'c']]) {
      await relay.reset();
      await relay.scriptWs({ on: 'connect', send: [frame] });
      start();
      assert.deepEqual(await link.op({ op: 'connect' }), { op: 'connect', error: 'Unexpected message: unknown message type: COUNT' });
      await link.stop();
      link = undefined;
    }
    await relay.reset();
    await relay.scriptWs({ on: 'REQ', then: [['COUNT', 'c']] });
    await connected();
    await link.op({ op: 'subscribe', channel: A, kinds: [9] });
    await link.waitForLog('failed to parse relay message: Unexpected message: unknown message type: COUNT — raw: ["COUNT","c"]');
  });

  test('a relay that never challenges fails the attempt after 20 s; the first connect retries it after about 1 s', async () => {
    await relay.scriptWs({ on: 'connect', auth: false });
    start({ manualClock: true });
    const connecting = link.op({ op: 'connect' }, { timeoutMs: 30000 });
    await waitForConn(1);
    await link.advance(19000);
    assert.equal(link.logged(/initial relay connect attempt 0 failed/).length, 0);
    await link.advance(1000);
    await link.waitForLog('initial relay connect attempt 0 failed: No auth challenge received');
    const delay = await link.nextAlarm();
    assert.ok(delay >= 800 && delay <= 1200, `jittered 1 s: ${delay}`);
    await link.advance(delay);
    assert.deepEqual(await connecting, { op: 'connect', connected: true });
    assert.equal((await connIds()).length, 2);
  });
});

describe('subscriptions', () => {
  test('REQ frames name exactly the filter, with the "since" of the start-time rules', async () => {
    await connected();
    const t = now();
    await link.op({ op: 'watermark', time: 1000 });
    await link.op({ op: 'subscribe', channel: A });
    await link.op({ op: 'subscribe', channel: B, kinds: [9, 40002], mention: true, since: 3 });
    await link.op({ op: 'membership' });
    await link.op({ op: 'observer-control' });
    const frames = await waitFor(async () => {
      const got = await reqs();
      return got.length === 4 && got.map((f) => f.text);
    }, { what: 'four REQs' });
    assert.equal(frames[0], `["REQ","ch-${A}",{"#h":["${A}"],"since":995}]`);
    assert.equal(frames[1], `["REQ","ch-${B}",{"#h":["${B}"],"#p":["${agentPk}"],"kinds":[9,40002],"since":0}]`);
    assert.equal(frames[2], `["REQ","membership-notif",{"#p":["${agentPk}"],"kinds":[44100,44101],"since":995}]`);
    const observer = JSON.parse(frames[3]);
    assert.deepEqual(Object.keys(observer[2]), ['#p', 'kinds', 'since']);
    assert.deepEqual(observer.slice(0, 2), ['REQ', 'agent-observer-control']);
    assert.ok(Math.abs(observer[2].since - t) <= 5, 'observer control frames are asked for from now');
  });

  test('a channel event arriving twice, and again after a reconnect, reaches the consumer once', async () => {
    await connected();
    await link.op({ op: 'subscribe', channel: A, since: now() - 60 });
    await subscribed(A);
    const ev = message(A);
    await relay.seed([ev]);
    await relay.send([['EVENT', `ch-${A}`, ev]]);
    await link.waitForLog(`dropping duplicate event for channel ${A}`);
    await relay.drop();
    await link.waitForLog('autonomous reconnect succeeded (attempt 1)');
    await link.waitForLog(/EOSE for subscription ch-/);
    const next = message(A, { content: 'after' });
    await relay.seed([next]);
    await link.waitForEvents(2);
    assert.deepEqual(link.events.map((e) => [e.id, e.gen]), [[ev.id, 0], [next.id, 1]]);
    assert.equal(link.ends.length, 1, 'the lost link was reported once');
  });

  test('an event on a channel subscription whose "h" tag names another channel is dropped', async () => {
    await connected();
    await link.op({ op: 'subscribe', channel: A });
    await subscribed(A);
    const stray = message(B, { content: 'for B' });
    await relay.send([['EVENT', `ch-${A}`, stray]]);
    await link.waitForLog("dropping event not tagged for the subscription's channel");
    const own = message(A, { content: 'for A' });
    await relay.send([['EVENT', `ch-${A}`, own]]);
    const [got] = await link.waitForEvents(1);
    assert.deepEqual([got.id, got.channel], [own.id, A]);
    assert.equal(link.events.length, 1);
  });

  test('an event with a bad signature is dropped before the duplicate filter', async () => {
    await connected();
    await link.op({ op: 'membership' });
    await waitFor(async () => (await reqs()).length === 1);
    const note = finalizeEvent({ kind: 44100, created_at: now(), tags: [['h', A], ['p', agentPk]], content: '' }, author);
    await relay.send([['EVENT', 'membership-notif', { ...note, sig: note.sig.replace(/^./, note.sig[0] === 'a' ? 'b' : 'a') }]]);
    await link.waitForLog('relay event failed NIP-01 verification — dropping');
    await relay.send([['EVENT', 'membership-notif', note]]);
    const [got] = await link.waitForEvents(1);
    assert.deepEqual([got.id, got.kind, got.channel], [note.id, 44100, A]);
  });
});

describe('keep-alive and loss', () => {
  test('a relay that withholds pongs is declared dead at the next 30 s tick; the link comes back by itself', async () => {
    await relay.scriptWs({ on: 'connect', pong: false });
    await connected({ manualClock: true });
    await waitFor(async () => (await relay.frames({ dir: 'in' })).some((f) => f.ping !== undefined), { what: 'first ping' });
    await link.advance(29000);
    assert.equal(link.logged(/no pong received/).length, 0);
    await link.advance(1000);
    const dead = await link.waitForLog(/^no pong received within /);
    assert.equal(dead.message, 'no pong received within 30.0s — connection dead, reconnecting');
    await link.waitForLog('autonomous reconnect succeeded (attempt 1)');
    await link.until(() => link.ends.length === 1, { what: 'end value' });
    const second = (await connIds())[1];
    await waitFor(async () => (await relay.frames({ conn: second })).some((f) => f.pong !== undefined), { what: 'pong on the new link' });
  });

  test('a Reconnect command while connected puts a new link in place without an end value', async () => {
    await connected();
    await link.op({ op: 'subscribe', channel: A });
    await subscribed(A);
    await link.op({ op: 'reconnect' });
    await link.waitForLog(`relay reconnected to ${relay.url}`);
    const [, second] = await connIds();
    await subscribed(A, second);
    assert.equal(link.ends.length, 0);
  });

  test('the five quick tries wait about 1, 2, 4 and 8 s, then the ladder tries at once and climbs; intent is kept', async () => {
    await connected({ manualClock: true });
    await link.op({ op: 'answer-end', on: false });
    await relay.scriptWs({ on: 'upgrade', status: 503, times: 7 });
    await relay.drop();
    const waits = [];
    const checkWait = async (base) => {
      const delay = await waitFor(async () => await link.nextAlarm(), { what: 'a wait' });
      assert.ok(delay >= base * 0.8 - 1 && delay <= base * 1.2 + 1, `${delay} ms for ${base} ms`);
      waits.push(base);
      await link.advance(delay);
    };
    await link.waitForLog(/^autonomous reconnect attempt 1 failed: WebSocket error: server refused the WebSocket upgrade with HTTP 503/);
    for (const base of [1000, 2000, 4000]) await checkWait(base);
    // While the link is down a subscription is recorded as intent.
    await link.op({ op: 'subscribe', channel: D });
    await checkWait(8000);
    await link.waitForLog(/^autonomous reconnect attempt 5 failed: /);
    await link.waitForLog(/^relay reconnect failed: /);
    await checkWait(1000);
    await checkWait(2000);
    await link.waitForLog(`relay reconnected to ${relay.url}`);
    assert.deepEqual(waits, [1000, 2000, 4000, 8000, 1000, 2000]);
    assert.equal(link.logged(/^attempting relay reconnect to /).length, 3, 'the ladder\'s first try is immediate');
    const last = (await connIds()).at(-1);
    await subscribed(D, last);
  });
});

describe('CLOSED, NOTICE and the rate-limit gate', () => {
  test('access revoked drops the channel and keeps the link; an auth closure reconnects; others resubscribe at once', async () => {
    await connected();
    for (const channel of [A, B, C]) await link.op({ op: 'subscribe', channel });
    await subscribed(C);
    await relay.closeSubs({ subId: `ch-${A}`, message: 'restricted: not a channel member' });
    await link.waitForLog(`channel ${A} access denied by relay: restricted: not a channel member — dropping subscription, keeping connection`);
    await relay.closeSubs({ subId: `ch-${B}`, message: 'error: shutting down' });
    await waitFor(async () => (await reqs()).filter((f) => JSON.parse(f.text)[1] === `ch-${B}`).length === 2, { what: 'B again' });
    assert.equal((await connIds()).length, 1);
    await relay.closeSubs({ subId: `ch-${C}`, message: 'auth-required: who are you' });
    await link.waitForLog(`subscription ch-${C} closed by relay: auth-required: who are you [auth error — reconnect required]`);
    await waitForConn(2);
    const [, second] = await connIds();
    await subscribed(C, second);
    assert.ok(!(await reqs(second)).some((f) => JSON.parse(f.text)[1] === `ch-${A}`), 'the dropped channel stays dropped');
  });

  test('what a relay says is logged cut to 4 KiB: a NOTICE, a CLOSED reason', async () => {
    const huge = (what) => `${what} ${'x'.repeat(1048576)}`;
    await relay.scriptWs({ on: 'connect', send: [['NOTICE', huge('notice')]] });
    await connected();
    await link.op({ op: 'subscribe', channel: A });
    await subscribed(A);
    await relay.closeSubs({ subId: `ch-${A}`, message: huge('error:') });
    const cut = (prefix, text) => `${prefix}${text}`.slice(0, 4096) + `\u2026 [cut: ${prefix.length + text.length} bytes in all]`;
    await link.waitForLog(cut('relay NOTICE: ', huge('notice')));
    await link.waitForLog(new RegExp(`^subscription ch-${A} closed by relay: error: x{4000,}\u2026 \\[cut: \\d+ bytes in all\\]$`));
    assert.ok(link.logs.every((l) => l.message.length < 4200), 'no record is longer than the bound');
  });

  test('a rate-limited CLOSED parks the channel behind the gate until a pass after it', async () => {
    await connected({ manualClock: true });
    await link.op({ op: 'subscribe', channel: A });
    await subscribed(A);
    await relay.closeSubs({ subId: `ch-${A}`, message: 'rate-limited: slow down' });
    const parked = await link.waitForLog(/^subscription ch-.* rate-limited — parking until ~/);
    const secs = Number(parked.message.match(/~([\d.]+)s/)[1]);
    assert.ok(secs >= 4 && secs <= 6, `5 s jittered: ${secs}`);
    await link.advance(7000);
    assert.equal((await reqs()).length, 1, 'nothing wakes the loop before the next ping tick');
    await link.advance(23000);
    await waitFor(async () => (await reqs()).length === 2, { what: 'the parked REQ' });
    await link.waitForLog('draining 1 rate_limited_pending channel(s)');
  });

  test('an answer cut off by CLOSED is not handed on but asked for again from the same start; closed again soon, the channel waits for a drain', async () => {
    await connected({ manualClock: true });
    const t = now();
    const sent = [0, 1, 2, 3].map((i) => message(A, { created_at: t - 10 + i, content: `m${i}` }));
    await relay.seed(sent);
    const sub = `ch-${A}`;
    // Only the newest event, then the relay gives up on the request; twice.
    await relay.scriptWs({ on: 'REQ', subId: sub, noAnswer: true, times: 2, send: [['EVENT', sub, sent[3]], ['CLOSED', sub, 'error: internal error']] });
    await link.op({ op: 'subscribe', channel: A, since: t - 60 });
    await waitFor(async () => (await reqs()).length >= 2, { what: 'asked again at once' });
    await link.waitForLog(/^channel .* closed again within 5\.0s — parking until ~/);
    assert.equal(link.events.length, 0, 'nothing of a cut-off answer is handed on');
    await link.advance(30000);
    await link.until(() => link.events.length === 4, { what: 'all four' });
    assert.deepEqual(link.events.map((e) => e.id), sent.map((e) => e.id), 'publish order, each once');
    const since = (await reqs()).map((f) => JSON.parse(f.text)[2].since);
    assert.ok(since.length === 3 && since.every((s) => s === since[0]) && since[0] <= t - 60, `each from the same start: ${since}`);
  });

  test('a rate-limited NOTICE arms the gate: a subscription waits, a typing indicator is dropped', async () => {
    await connected({ manualClock: true });
    await relay.send([['NOTICE', 'rate-limited: slow down, retry in 20s']]);
    const armed = await link.waitForLog(/^rate-limit gate armed via NOTICE until ~/);
    const secs = Number(armed.message.match(/~([\d.]+)s/)[1]);
    assert.ok(secs >= 16 && secs <= 24, `20 s jittered: ${secs}`);
    await link.op({ op: 'subscribe', channel: A });
    await link.waitForLog(`rate-gated: deferring REQ for channel ${A} to rate_limited_pending`);
    await link.op({ op: 'typing', channel: A });
    await link.waitForLog('rate-gated: dropping ephemeral PublishEvent (typing indicator)');
    await link.advance(25000);
    assert.equal((await reqs()).length, 0);
    await link.advance(5000);
    await subscribed(A);
    assert.equal((await relay.published()).length, 0);
  });
});

describe('pacing and replay', () => {
  test('after a reconnect the subscriptions go out 125 ms apart', async () => {
    await connected({ manualClock: true });
    for (const channel of [A, B, C]) await link.op({ op: 'subscribe', channel });
    await link.op({ op: 'membership' });
    await waitFor(async () => (await reqs()).length === 4);
    await relay.drop();
    await waitForConn(2);
    const [, second] = await connIds();
    const count = async () => (await reqs(second)).length;
    await waitFor(async () => (await count()) === 1, { what: 'first REQ' });
    // The membership REQ waits a second interval: one after the last channel,
    // one before itself.
    for (const [want, gap] of [[2, 125], [3, 125], [4, 250]]) {
      await link.advance(gap - 1);
      assert.equal(await count(), want - 1);
      await link.advance(1);
      await waitFor(async () => (await count()) === want, { what: `REQ ${want}` });
    }
    assert.equal(JSON.parse((await reqs(second))[3].text)[1], 'membership-notif');
  });

  test('a channel whose events overflowed the queue is asked for again from its oldest dropped event', async () => {
    await connected({ manualClock: true, env: { VORN_ACP_EVENT_BUFFER: '2' } });
    await link.op({ op: 'consume', on: false });
    await link.op({ op: 'subscribe', channel: A, since: now() - 60 });
    await subscribed(A);
    const t = now();
    const sent = [0, 1, 2, 3, 4, 5].map((i) => message(A, { created_at: t - 10 + i, content: `m${i}` }));
    await relay.seed(sent);
    // The first meets the full queue; the later ones wait for its replay.
    await link.until(() => link.logged(/ — dropping event for channel /).length === 4, { what: 'four drops' });
    await link.op({ op: 'consume', on: true });
    await link.waitForLog('attempting targeted overflow replay');
    const replay = JSON.parse((await reqs()).at(-1).text);
    assert.equal(replay[2].since, t - 10 + 2 - 5, 'from the oldest dropped event, with the overlap');
    for (let i = 0; i < 6 && new Set(link.events.map((e) => e.id)).size < 6; i++) await link.advance(5000);
    await link.until(() => new Set(link.events.map((e) => e.id)).size === 6, { what: 'all six' });
    assert.equal(link.events.length, 6, 'each event exactly once');
    assert.deepEqual(new Set(link.events.map((e) => e.id)), new Set(sent.map((e) => e.id)));
  });

  test('a replay mark whose answer was lost with its socket is asked for again from the same mark', async () => {
    await connected({ env: { VORN_ACP_EVENT_BUFFER: '4' } });
    await link.op({ op: 'consume', on: false });
    await link.op({ op: 'subscribe', channel: A, since: now() - 600 });
    await subscribed(A);
    const drops = () => link.logged(/ — dropping event for channel /).length;
    const unique = () => new Set(link.events.map((e) => e.id)).size;
    // Two of six old events overflow the held queue, then one from now,
    // which moves the channel's newest time past them.
    const t = now();
    const sent = [0, 1, 2, 3, 4, 5].map((i) => message(A, { created_at: t - 300 + i, content: `m${i}` }));
    await relay.seed(sent);
    await link.until(() => drops() === 2, { what: 'two drops' });
    sent.push(message(A, { created_at: t, content: 'now' }));
    await relay.seed(sent.slice(6));
    await link.until(() => drops() === 3, { what: 'three drops' });
    // The reconnect's resubscription asks from the mark, and its socket goes
    // before any of the answer is read; the next one must ask from it again.
    await relay.scriptWs({ on: 'REQ', subId: `ch-${A}`, drop: 'before' });
    await relay.drop();
    await waitForConn(3);
    await subscribed(A, (await connIds())[2]);
    const asked = JSON.parse((await reqs((await connIds())[2])).at(-1).text);
    assert.equal(asked[2].since, t - 300 + 4 - 5, 'from the oldest dropped event, with the overlap');
    await link.op({ op: 'consume', on: true });
    await link.until(() => unique() === sent.length, { timeoutMs: 60000, what: `all ${sent.length}` });
    assert.equal(link.events.length, sent.length, 'each event exactly once');
    assert.deepEqual(new Set(link.events.map((e) => e.id)), new Set(sent.map((e) => e.id)));
  });

  test('a channel parked by a rate-limited CLOSED while awaiting its replay: the drain asks from the mark and its answer ends the wait', async () => {
    await connected({ manualClock: true, env: { VORN_ACP_EVENT_BUFFER: '2' } });
    await link.op({ op: 'consume', on: false });
    await link.op({ op: 'subscribe', channel: A, since: now() - 60 });
    await subscribed(A);
    const drops = () => link.logged(/ — dropping event for channel /).length;
    const t = now();
    const sent = [0, 1, 2, 3].map((i) => message(A, { created_at: t - 10 + i, content: `m${i}` }));
    await relay.seed(sent);
    await link.until(() => drops() === 2, { what: 'two drops' });
    await relay.closeSubs({ subId: `ch-${A}`, message: 'rate-limited: slow down' });
    await link.waitForLog(/^subscription ch-.* rate-limited — parking until ~/);
    await link.op({ op: 'consume', on: true });
    await link.until(() => link.events.length === 2, { what: 'the two the queue held' });
    await link.advance(30000);
    await waitFor(async () => (await reqs()).length >= 2, { what: 'the parked REQ' });
    assert.equal(JSON.parse((await reqs())[1].text)[2].since, t - 10 + 2 - 5, 'from the oldest dropped event, with the overlap');
    await link.until(() => link.events.length === 4, { what: 'all four' });
    // Published after the drain's answer: it passes at once.
    const later = message(A, { created_at: t + 1, content: 'later' });
    await relay.seed([later]);
    await link.until(() => link.events.length === 5, { what: 'the later event' });
    assert.equal(drops(), 2, 'nothing more dropped for a replay');
    assert.deepEqual(link.events.map((e) => e.id), [...sent, later].map((e) => e.id), 'publish order, each once');
    assert.equal(link.logged('attempting targeted overflow replay').length, 0, 'the drain was the replay');
    assert.equal((await reqs()).length, 2);
  });
});

describe('stopping', () => {
  test('Shutdown sends the close code of its cause; Unknown sends a close frame without code', async () => {
    for (const [cause, code, reason] of [['Retired', 4900, 'agent_retired'], ['Unknown', 1005, '']]) {
      await relay.reset();
      await connected();
      assert.deepEqual(await link.op({ op: 'shutdown', cause }), { op: 'shutdown', ok: true });
      const closes = await waitFor(async () => {
        const c = await relay.frames({ dir: 'close' });
        return c.length && c;
      }, { what: 'close record' });
      assert.deepEqual([closes[0].code, closes[0].reason], [code, reason]);
      await link.stop();
      link = undefined;
    }
  });

  test('publishing: a typing indicator and an event go out over the link', async () => {
    await connected();
    const typing = await link.op({ op: 'typing', channel: A, root: 'aa'.repeat(32), reply: 'bb'.repeat(32) });
    assert.deepEqual(typing.typing.tags, [['h', A], ['e', 'aa'.repeat(32), '', 'root'], ['e', 'bb'.repeat(32), '', 'reply']]);
    const published = await link.op({ op: 'publish', draft: { kind: 1, content: 'x' } });
    await waitFor(async () => (await relay.published()).length === 2, { what: 'two published events' });
    assert.deepEqual((await relay.published()).map((e) => e.id), [typing.typing.id, published.id]);
    await link.waitForLog(`OK for event ${published.id}: accepted=true message=`);
  });
});
