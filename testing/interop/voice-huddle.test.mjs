// The huddle audio session of the voice library against the dev relay's
// huddle socket: the signed authentication message checked with
// nostr-tools, "joined" and each refusal, pings while streaming, the pace
// measured where the frames arrive, a clean leave; every packet the huddle
// received decoded by ffmpeg's own Opus decoder back to the speech.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { verifyEvent, getPublicKey } from 'nostr-tools/pure';
import { hexToBytes } from '@noble/hashes/utils';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { keys } from '../lib/harness-run.mjs';
import { synthesize } from '../speech/speech.mjs';
import { oggOpus, decodeWithFfmpeg, readF32, bestLag, envelope, correlation } from '../lib/ogg-opus.mjs';
import { startSpeak, speak, voiceJobSync } from '../lib/voice-driver.mjs';

const HUDDLE = '5d0c8a3e-7b21-4f6e-9a4d-2c1b0e9f8a7d';
const PARENT = '0b6a4a8e-2c39-4d58-9f0e-5a1d7c3e2b10';
const PATH = `/huddle/${HUDDLE}/audio`;
const TEXT = 'Hello everyone. The release branch is ready and every test passes.';
let relay;
let dir;
let wav;
let reference;
const agent = keys();

before(async () => {
  relay = await startRelay();
  dir = mkdtempSync(join(tmpdir(), 'vorn-voice-huddle-'));
  wav = join(dir, 'speech.wav');
  writeFileSync(wav, synthesize(TEXT));
  voiceJobSync(['convert', wav, join(dir, 'speech.f32')]);
  reference = readF32(readFileSync(join(dir, 'speech.f32')));
});
after(async () => {
  await relay.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(() => relay.reset());

const run = (opts = {}) => speak({ relayUrl: relay.url, huddle: HUDDLE, parent: PARENT, audio: wav, key: agent.hex, ...opts });
const session = async () => (await relay.huddles())[0];
const errorOf = (r) => r.lines.find((l) => l.error);
const huddleRule = (huddle, extra = {}) => relay.scriptWs({ on: 'connect', path: PATH, huddle, ...extra });

function intervals(frames) {
  return frames.slice(1).map((f, i) => f.at - frames[i].at);
}

test('joins with a signed authentication message and streams speech that decodes back to itself', async () => {
  const r = await run();
  assert.deepEqual(r.lines, [{ joined: 0 }, { spoken: true }, { left: true }], r.stderr);
  const s = await session();
  assert.equal(s.authProblem, undefined);

  // The message: keys in alphabetical order at every level, version 3.
  const text = s.authText;
  const msg = JSON.parse(text);
  assert.deepEqual(Object.keys(msg), ['event', 'parent_channel_id', 'protocol_version', 'type']);
  assert.deepEqual(Object.keys(msg.event), ['content', 'created_at', 'id', 'kind', 'pubkey', 'sig', 'tags']);
  assert.equal(msg.type, 'auth');
  assert.equal(msg.protocol_version, 3);
  assert.equal(msg.parent_channel_id, PARENT);
  assert.ok(verifyEvent(msg.event), 'nostr-tools verifies the authentication event');
  assert.equal(msg.event.pubkey, getPublicKey(hexToBytes(agent.hex)));
  assert.equal(msg.event.kind, 22242);
  assert.equal(msg.event.content, '');
  assert.deepEqual(msg.event.tags, [['relay', relay.url], ['challenge', s.challenge]]);
  assert.ok(Math.abs(msg.event.created_at - Date.now() / 1000) < 60);

  // The frames: one per 960 samples, numbered, stamped +960, level, reserved 0.
  const frames = s.frames;
  assert.equal(frames.length, Math.ceil(reference.length / 960));
  frames.forEach((f, k) => {
    assert.equal(f.seq, k);
    assert.equal(f.ts, 960 * k);
    assert.equal(f.reserved, 0);
    assert.ok(f.level <= 0 && f.level >= -127, `level ${f.level}`);
  });
  assert.ok(frames.some((f) => f.level > -40) && frames.some((f) => f.level < -60), 'levels follow the speech');

  // Paced at one frame per 20 ms, measured where they arrive (a loaded
  // machine delays some; none come early in bulk).
  const gaps = intervals(frames).sort((a, b) => a - b);
  const median = gaps[gaps.length >> 1];
  assert.ok(median > 16 && median < 24, `median interval ${median} ms`);
  const span = frames[frames.length - 1].at - frames[0].at;
  const ideal = 20 * (frames.length - 1);
  assert.ok(span > ideal - 40 && span < ideal * 1.2 + 150, `${frames.length} frames over ${span} ms (ideal ${ideal})`);

  // A clean leave: a close frame without a code.
  await waitFor(async () => (await session()).closed, { what: 'the close' });
  assert.equal((await session()).closed.code, 1005);

  // ffmpeg's own decoder reads an Ogg file of the received packets.
  const ogg = join(dir, 'received.ogg');
  writeFileSync(ogg, oggOpus(frames.map((f) => Buffer.from(f.packetBase64, 'base64'))));
  const decoded = decodeWithFfmpeg(ogg);
  assert.ok(Math.abs(decoded.length - reference.length) < 960, `decoded ${decoded.length}, sent ${reference.length}`);
  const { lag, r: wave } = bestLag(reference, decoded, 960);
  assert.ok(Math.abs(lag) < 400, `lag ${lag}`);
  assert.ok(wave > 0.8, `waveform correlation ${wave}`);
  const contour = correlation(envelope(reference), envelope(decoded));
  assert.ok(contour > 0.97, `loudness contour correlation ${contour}`);
});

test('the relay refusing or garbling the join ends it with the text for it', async () => {
  const joinedWith = (value) => [{ type: 'joined', ...value }];
  const cases = [
    { name: 'error with a text', huddle: { answer: [{ type: 'error', message: 'huddle is full' }] },
      message: 'relay rejected join: "huddle is full"' },
    { name: 'error without a message', huddle: { answer: [{ type: 'error' }] }, message: 'relay rejected join: null' },
    { name: 'error with an object', huddle: { answer: [{ type: 'error', message: { code: 7 } }] },
      message: 'relay rejected join: {"code":7}' },
    { name: 'the relay\'s own refusal of a bad auth', huddle: { challenge: 'c1', answer: [{ type: 'challenge', challenge: 'x' }, { type: 'error', message: 'no' }] },
      message: 'relay rejected join: "no"' },
    { name: 'peer index 256', huddle: { answer: joinedWith({ peer_index: 256 }) }, message: 'relay rejected join: joined message missing peer index' },
    { name: 'peer index -1', huddle: { answer: joinedWith({ peer_index: -1 }) }, message: 'relay rejected join: joined message missing peer index' },
    { name: 'peer index 1.5', huddle: { answer: joinedWith({ peer_index: 1.5 }) }, message: 'relay rejected join: joined message missing peer index' },
    { name: 'no peer index', huddle: { answer: joinedWith({}) }, message: 'relay rejected join: joined message missing peer index' },
    { name: 'peer index 255', huddle: { answer: ['not json', { type: 'pong' }, ...joinedWith({ peer_index: 255 })] }, joined: 255 },
    { name: 'closed after the auth message', huddle: { answer: 'close' }, message: 'relay rejected join: connection closed before joined' },
    { name: 'text before the challenge that is not JSON', extra: { send: ['hello?'] },
      message: /^relay handshake failed: bad challenge JSON: syntax error/ },
    { name: 'other JSON before the challenge', extra: { send: [{ type: 'welcome' }, [1, 2]] }, joined: 0 },
    { name: 'challenge that is a number', huddle: { challenge: false }, extra: { send: [{ type: 'challenge', challenge: 42 }] },
      message: 'relay handshake failed: missing challenge string' },
    { name: 'closed before the challenge', huddle: { challenge: false }, extra: { close: { code: 1000 } },
      message: 'relay handshake failed: connection closed before challenge' },
    { name: 'cut before the challenge', huddle: { challenge: false }, extra: { drop: true },
      message: 'relay handshake failed: connection closed before challenge' },
  ];
  for (const c of cases) {
    await relay.reset();
    await huddleRule(c.huddle ?? {}, c.extra ?? {});
    const r = await run({ audio: { silenceMs: 100 } });
    if (c.joined !== undefined) {
      assert.deepEqual(r.lines[0], { joined: c.joined }, `${c.name}: ${JSON.stringify(r.lines)}`);
      continue;
    }
    const e = errorOf(r);
    assert.equal(e?.step, 'join', `${c.name}: ${JSON.stringify(r.lines)}`);
    if (c.message instanceof RegExp) assert.match(e.error.message, c.message, c.name);
    else assert.equal(e.error.message, c.message, c.name);
    assert.equal(r.lines.length, 1, `${c.name}: nothing after a failed join`);
    // A failed join drops the socket without a close message.
    const s = await session();
    if (s && c.huddle?.answer !== 'close' && !c.extra?.close) {
      await waitFor(async () => (await session()).closed, { what: `${c.name}: the socket's end` });
      assert.equal((await session()).closed.code, 1006, `${c.name}: dropped, not closed`);
    }
  }
});

test('the challenge and the joined answer each get their time, just under passes, just over fails', async () => {
  const limits = { challengeMs: 1500, joinedMs: 1500 };
  const cases = [
    { name: 'challenge just under', huddle: { challengeDelayMs: 900 }, ok: true },
    { name: 'challenge just over', huddle: { challengeDelayMs: 2200 }, message: 'relay handshake failed: timeout waiting for challenge' },
    { name: 'no challenge', huddle: { challenge: false }, message: 'relay handshake failed: timeout waiting for challenge' },
    { name: 'joined just under', huddle: { answerDelayMs: 900 }, ok: true },
    { name: 'joined just over', huddle: { answerDelayMs: 2200 }, message: 'relay handshake failed: timeout waiting for joined' },
    { name: 'no answer', huddle: { answer: 'none' }, message: 'relay handshake failed: timeout waiting for joined' },
  ];
  await Promise.all(cases.map(async (c, i) => {
    const huddle = `5d0c8a3e-7b21-4f6e-9a4d-2c1b0e9f8a${String(i).padStart(2, '0')}`;
    await relay.scriptWs({ on: 'connect', path: `/huddle/${huddle}/audio`, huddle: c.huddle });
    const r = await run({ huddle, audio: { silenceMs: 40 }, limits });
    if (c.ok) {
      assert.equal(typeof r.lines[0]?.joined, 'number', `${c.name}: ${JSON.stringify(r.lines)}`);
      return;
    }
    assert.equal(errorOf(r)?.error.message, c.message, `${c.name}: ${JSON.stringify(r.lines)}`);
  }));
});

test('the default limit on the challenge is 5 seconds', async () => {
  await huddleRule({ challenge: false });
  const started = Date.now();
  const r = await run({ audio: { silenceMs: 40 } });
  const took = Date.now() - started;
  assert.equal(errorOf(r)?.error.message, 'relay handshake failed: timeout waiting for challenge');
  assert.ok(took >= 5000 && took < 12000, `took ${took} ms`);
});

test('opening the socket: a refused upgrade, a URL with a trailing slash, a server that never answers', async () => {
  await relay.scriptWs({ on: 'upgrade', path: PATH, status: 403, body: 'not a member' });
  const refused = errorOf(await run({ audio: { silenceMs: 40 } }));
  assert.equal(refused.error.kind, 'Connect');
  assert.equal(refused.error.message, `audio websocket connect failed: ${relay.url}${PATH}: `
    + `server refused the WebSocket upgrade with HTTP 403 (${relay.url}${PATH}): not a member`);

  const slashed = errorOf(await run({ relayUrl: `${relay.url}/`, audio: { silenceMs: 40 } }));
  assert.ok(slashed.error.message.startsWith(`audio websocket connect failed: ${relay.url}//huddle/${HUDDLE}/audio: `),
    slashed.error.message);

  // Accepts TCP and never answers the upgrade: the open limit ends it.
  const silent = createServer(() => {});
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const url = `ws://127.0.0.1:${silent.address().port}`;
  try {
    const started = Date.now();
    const hung = errorOf(await run({ relayUrl: url, audio: { silenceMs: 40 }, limits: { openMs: 1200 } }));
    assert.equal(hung.error.kind, 'Connect');
    assert.match(hung.error.message, /^audio websocket connect failed: .*timed out after 1200 ms/);
    // The message names the limit that ended it; a limit never passes early.
    assert.ok(Date.now() - started >= 1200, 'the open limit, not the peer, ends it');
    // Just under the limit: the upgrade delayed 500 ms still joins.
    await relay.scriptWs({ on: 'upgrade', path: PATH, delayMs: 500 });
    const slow = await run({ audio: { silenceMs: 40 }, limits: { openMs: 1200 } });
    assert.deepEqual(slow.lines[0], { joined: 0 });
  } finally {
    silent.close();
  }
});

test('pings are answered while streaming and do not move the frames', async () => {
  await huddleRule({ pingEveryMs: 50 });
  const r = await run({ audio: { silenceMs: 1000 } });
  assert.deepEqual(r.lines, [{ joined: 0 }, { spoken: true }, { left: true }]);
  const s = await session();
  assert.equal(s.frames.length, 50);
  assert.ok(s.pings.length >= 10, `${s.pings.length} pings`);
  const answered = s.pongs.map((p) => p.payload);
  for (const p of s.pings.slice(0, -1)) assert.ok(answered.includes(p.payload), `pong for ${p.payload}`);
  const span = s.frames[49].at - s.frames[0].at;
  assert.ok(span > 940 && span < 1330, `50 frames over ${span} ms`);
});

test('a relay that closes while frames remain ends streaming, and the leave still goes', async () => {
  await huddleRule({ closeAfterFrames: 10 });
  const r = await run({ audio: { silenceMs: 1000 } });
  assert.deepEqual(r.lines, [
    { joined: 0 },
    { error: { kind: 'WebSocket', message: 'websocket error: relay closed audio socket while speaking',
      text: 'relay closed audio socket while speaking' }, step: 'speak' },
    { left: true },
  ]);
  assert.ok((await session()).frames.length < 50, 'streaming stopped at the close');
  await relay.reset();
  await huddleRule({ dropAfterFrames: 5 });
  const cut = await run({ audio: { silenceMs: 1000 } });
  assert.equal(errorOf(cut)?.error.message, 'websocket error: relay closed audio socket while speaking');
});

test('a relay that never answers the close: the leave ends once the close is out', async () => {
  await huddleRule({ ignoreClose: true });
  const s = startSpeak({ relayUrl: relay.url, huddle: HUDDLE, parent: PARENT, audio: { silenceMs: 200 }, key: agent.hex });
  const r = await s.done;
  assert.deepEqual(r.lines, [{ joined: 0 }, { spoken: true }, { left: true }], r.stderr);
  const session = await waitFor(async () => { const x = (await relay.huddles())[0]; return x?.closed && x; },
    { what: 'the socket released' });
  assert.equal(session.closeFrame?.code, 1005, 'a close frame without a code came');
  const held = session.closed.at - session.closeFrame.at;
  assert.ok(held < 1000, `released ${Math.round(held)} ms after the close frame, not at a limit`);
});

test('after a stall the frames keep their pace instead of bursting', async () => {
  const s = startSpeak({ relayUrl: relay.url, huddle: HUDDLE, parent: PARENT, audio: { silenceMs: 2000 }, key: agent.hex });
  await waitFor(async () => ((await session())?.frames.length ?? 0) >= 25, { what: '25 frames', timeoutMs: 10000 });
  s.child.kill('SIGSTOP');
  await new Promise((r) => setTimeout(r, 400));
  s.child.kill('SIGCONT');
  const r = await s.done;
  assert.deepEqual(r.lines.at(-1), { left: true });
  const frames = (await session()).frames;
  assert.equal(frames.length, 100);
  const gaps = intervals(frames);
  const stall = gaps.indexOf(Math.max(...gaps));
  assert.ok(gaps[stall] > 300, `the stall shows as one gap of ${gaps[stall]} ms`);
  // What follows the stall keeps the 20 ms grid: no run of frames sent back
  // to back to make up the lost time.
  const after = frames.slice(stall + 1);
  const within = after.filter((f) => f.at - after[0].at < 100).length;
  assert.ok(within <= 8, `${within} frames in the 100 ms after the stall (a burst would bring 20)`);
  const span = after[after.length - 1].at - after[0].at;
  assert.ok(span > 20 * (after.length - 1) - 40, `${after.length} frames over ${span} ms after the stall`);
});
