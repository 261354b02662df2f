// The agent's own posts spoken into a live huddle, end to end: vorn-acp
// against the dev relay (its huddle socket) and the stand-in speech
// service. A huddle whose start (48100) has no end (48103) hears the post;
// an ended one does not; with the switch off nothing is asked at all; each
// failure on the way is one warn record in the harness log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { finalizeEvent } from 'nostr-tools/pure';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { SLOW, keys, startHarness } from '../lib/harness-run.mjs';
import { startSpeechService, synthesize } from '../speech/speech.mjs';
import { oggOpus, decodeWithFfmpeg, readF32, envelope, correlation } from '../lib/ogg-opus.mjs';
import { voiceJobSync } from '../lib/voice-driver.mjs';

const CHANNEL = '3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a99';
const HUDDLE = '9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d';
const WARN = 'agent-voice: could not speak own post (ignored): ';
let relay;
let speech;
let dir;
const agent = keys();
const owner = keys();

before(async () => {
  relay = await startRelay();
  speech = await startSpeechService({ token: 'speech-secret' });
  dir = mkdtempSync(join(tmpdir(), 'vorn-voice-harness-'));
});
after(async () => {
  await speech.stop();
  await relay.stop();
  rmSync(dir, { recursive: true, force: true });
});

const voiceEnv = (extra = {}) => ({
  VORN_AGENT_VOICE: ' on ', VORN_TTS_KX_URL: speech.speechUrl, VORN_TTS_KX_TOKEN: 'speech-secret',
  VORN_TTS_KX_MODEL: 'espeak', ...extra,
});

async function harness(env) {
  await relay.reset();
  speech.requests = [];
  speech.scripts = [];
  await relay.channels([{ id: CHANNEL, name: 'standup', members: [agent.pub, owner.pub] }]);
  // The agent's own posts reach the harness only through a subscription
  // that takes the channel's events, not just those that mention it.
  const h = startHarness(relay, agent, { env, args: ['--agent-owner', owner.pub, '--subscribe', 'all'] });
  await h.waitLog(`subscribed to channel ${CHANNEL}`);
  return h;
}

const signed = (who, kind, tags, content) => finalizeEvent({ kind, tags, content, created_at: Math.floor(Date.now() / 1000) }, who.secret);
const huddleState = (kind, huddle) => signed(owner, kind, [['h', CHANNEL]], JSON.stringify({ ephemeral_channel_id: huddle }));
async function post(content, kind = 9) {
  const ev = signed(agent, kind, [['h', CHANNEL]], content);
  await relay.seed([ev], { verify: true });
  return ev;
}
const huddleQueries = async () => (await relay.requests({ path: '/query' })).filter((r) => r.body.includes('48100'));

test('the agent\'s post in a channel with a live huddle is heard in it', async () => {
  const h = await harness(voiceEnv());
  try {
    await relay.seed([huddleState(48100, HUDDLE)], { verify: true });
    const text = 'Standup summary: the release is tagged and the dashboards are green.';
    await post(`  ${text}\n`);
    await h.waitLog('agent-voice: speaking own post into active huddle');
    assert.match(h.stdout(), new RegExp(`INFO vorn_acp::agent_voice: agent-voice: speaking own post into active huddle channel_id=${CHANNEL} huddle_channel_id=${HUDDLE}`));
    const spoken = await waitFor(async () => {
      const s = (await relay.huddles()).find((x) => x.channel === HUDDLE);
      return s?.closed && s;
    }, { ...SLOW, what: `the huddle session to end\n${h.stdout()}` });

    // The lookup: starts and ends of the channel, in that order.
    const [lookup] = await huddleQueries();
    assert.deepEqual(JSON.parse(lookup.body), [
      { '#h': [CHANNEL], kinds: [48100], limit: 16 }, { '#h': [CHANNEL], kinds: [48103], limit: 64 }]);
    // The speech request: the trimmed text, no cache directive.
    assert.equal(speech.requests.length, 1);
    assert.deepEqual(speech.requests[0].json, { model: 'espeak', input: text, response_format: 'wav' });
    // Joined as the agent, the post's channel as parent; left cleanly.
    assert.equal(spoken.authProblem, undefined);
    assert.equal(spoken.auth.event.pubkey, agent.pub);
    assert.equal(spoken.auth.parent_channel_id, CHANNEL);
    assert.equal(spoken.closed.code, 1005);

    // What the huddle heard is the speech of the post.
    const wav = join(dir, 'post.wav');
    writeFileSync(wav, synthesize(text));
    voiceJobSync(['convert', wav, join(dir, 'post.f32')]);
    const sent = readF32(readFileSync(join(dir, 'post.f32')));
    assert.equal(spoken.frames.length, Math.ceil(sent.length / 960));
    const ogg = join(dir, 'heard.ogg');
    writeFileSync(ogg, oggOpus(spoken.frames.map((f) => Buffer.from(f.packetBase64, 'base64'))));
    const heard = decodeWithFfmpeg(ogg);
    assert.ok(correlation(envelope(sent), envelope(heard)) > 0.97);

    // Once the huddle has ended, a post is not spoken.
    await relay.seed([huddleState(48103, HUDDLE)], { verify: true });
    await post('Nobody is listening now.');
    await h.waitLog('agent-voice: no active huddle in channel — not speaking');
    assert.equal((await relay.huddles()).length, 1);
    assert.equal(speech.requests.length, 1);
    // Reactions are never spoken; kind 40002 posts are.
    const before = (await huddleQueries()).length;
    await relay.seed([huddleState(48100, '11111111-2222-4333-8444-555555555555')], { verify: true });
    await post('+', 7);
    await post('Spoken as well.', 40002);
    await waitFor(async () => (await relay.huddles()).length === 2, { ...SLOW, what: 'the kind-40002 post spoken' });
    assert.equal((await huddleQueries()).length, before + 1, 'only the 40002 post looked for a huddle');
    assert.ok(!h.stdout().includes('WARN vorn_acp::agent_voice'), h.stdout());
  } finally {
    await h.stop();
  }
});

test('each failure on the way is one warn record, and nothing after it happens', async () => {
  const h = await harness(voiceEnv());
  try {
    await relay.seed([huddleState(48100, HUDDLE)], { verify: true });
    const path = `/huddle/${HUDDLE}/audio`;
    const cases = [
      { name: 'lookup answered late', http: { path: '/query', bodyIncludes: '48100', hang: true },
        text: 'huddle-state query timed out' },
      { name: 'lookup refused', http: { path: '/query', bodyIncludes: '48100', status: 400, body: { error: 'bad filter' } },
        text: `huddle-state query failed: HTTP error: POST ${relay.httpUrl}/query returned HTTP 400 Bad Request` },
      { name: 'lookup not an array', http: { path: '/query', bodyIncludes: '48100', status: 200, body: { events: [] } },
        text: 'huddle-state query returned a non-array response' },
      { name: 'speech service failing', speech: { status: 500, body: 'model crashed' },
        text: `KX TTS failed: tts request failed: KX TTS ${speech.speechUrl} returned 500 Internal Server Error: model crashed` },
      { name: 'speech the path cannot take', speech: { variant: '8bit' },
        text: 'KX TTS failed: invalid wav input: unsupported bit depth 8; only 16-bit PCM is supported' },
      { name: 'huddle refusing the socket', ws: { on: 'upgrade', path, status: 403, body: 'not in the huddle' },
        text: `huddle audio join failed: audio websocket connect failed: ${relay.url}${path}: server refused the WebSocket upgrade with HTTP 403 (${relay.url}${path}): not in the huddle` },
      { name: 'huddle refusing the join', ws: { on: 'connect', path, huddle: { answer: [{ type: 'error', message: 'huddle is full' }] } },
        text: 'huddle audio join failed: relay rejected join: "huddle is full"' },
      { name: 'huddle closing mid-speech', ws: { on: 'connect', path, huddle: { closeAfterFrames: 5 } },
        text: 'streaming audio failed: websocket error: relay closed audio socket while speaking' },
    ];
    for (const [i, c] of cases.entries()) {
      if (c.http) await relay.scriptHttp(c.http);
      if (c.ws) await relay.scriptWs(c.ws);
      if (c.speech) speech.scripts = [c.speech];
      const asked = speech.requests.length;
      const sessions = (await relay.huddles()).length;
      const started = Date.now();
      await post(`Failure case ${i}: ${c.name}.`);
      await h.waitLog(`${WARN}${c.text} channel_id=${CHANNEL}`, { timeoutMs: 30000 });
      const took = Date.now() - started;
      const warns = h.stdout().split('\n').filter((l) => l.includes(`WARN vorn_acp::agent_voice: ${WARN}`));
      assert.equal(warns.length, i + 1, `${c.name}: one warn record each\n${warns.join('\n')}`);
      if (c.http) {
        assert.equal(speech.requests.length, asked, `${c.name}: no speech request after a failed lookup`);
        if (c.http.hang) assert.ok(took >= 4900 && took < 8000, `${c.name}: the lookup gets 5 s, took ${took} ms`);
      }
      if (c.http || c.speech) {
        assert.equal((await relay.huddles()).length, sessions, `${c.name}: no audio socket`);
      }
    }
    // The harness goes on: the next post is spoken.
    await post('All good again.');
    await waitFor(async () => (await relay.huddles()).some((s) => s.closed?.code === 1005), { ...SLOW, what: 'a spoken post' });
  } finally {
    await h.stop();
  }
});

test('a stop while the agent speaks leaves the huddle with a close frame, within the stop\'s bounds', async () => {
  const h = await harness(voiceEnv());
  try {
    await relay.seed([huddleState(48100, HUDDLE)], { verify: true });
    const text = 'The release notes, read aloud: the relay link reconnects by itself, the reactions of a burst are ' +
      'bounded, the speaking loop keeps one timer, and the dashboards stay green through the whole rollout.';
    const wav = join(dir, 'long.wav');
    writeFileSync(wav, synthesize(text));
    voiceJobSync(['convert', wav, join(dir, 'long.f32')]);
    const whole = Math.ceil(readF32(readFileSync(join(dir, 'long.f32'))).length / 960);
    await post(text);
    const speaking = await waitFor(async () => (await relay.huddles()).find((s) => s.frames.length >= 10),
      { ...SLOW, what: `frames reaching the huddle\n${h.stdout()}` });
    const stopped = Date.now();
    h.child.kill('SIGTERM');
    const { code } = await h.exited;
    assert.equal(code, 0, h.stderr());
    assert.ok(h.stdout().includes('vorn-acp stopped'), h.stdout());
    assert.ok(h.exitedAt - stopped < 10000, `the stop took ${h.exitedAt - stopped} ms`);
    const left = await waitFor(async () => (await relay.huddles()).find((s) => s.conn === speaking.conn && s.closed),
      { ...SLOW, what: 'the huddle socket closed' });
    assert.equal(left.closed.code, 1005, 'a close frame without a code, not a dropped connection (1006)');
    assert.ok(left.frames.length < whole, `stopped mid-post: ${left.frames.length} of ${whole} frames`);
  } finally {
    await h.stop();
  }
});

test('with the switch off the relay is never asked; without a token no socket is opened', async () => {
  for (const value of [undefined, 'enabled', '2', '']) {
    const env = voiceEnv({ VORN_AGENT_VOICE: value });
    if (value === undefined) delete env.VORN_AGENT_VOICE;
    const h = await harness(env);
    try {
      await relay.seed([huddleState(48100, HUDDLE)], { verify: true });
      await post('Should stay silent.');
      await h.waitLog('dropping self-authored event');
      await new Promise((r) => setTimeout(r, 300));
      assert.deepEqual(await huddleQueries(), [], `VORN_AGENT_VOICE=${value}: no huddle lookup`);
      assert.equal(speech.requests.length, 0);
      assert.deepEqual(await relay.huddles(), []);
    } finally {
      await h.stop();
    }
  }
  const env = voiceEnv();
  delete env.VORN_TTS_KX_TOKEN;
  const h = await harness(env);
  try {
    await relay.seed([huddleState(48100, HUDDLE)], { verify: true });
    await post('No token to speak with.');
    await h.waitLog(`${WARN}KX TTS failed: configuration error: VORN_TTS_KX_TOKEN is not set channel_id=${CHANNEL}`);
    assert.equal((await huddleQueries()).length, 1);
    assert.equal(speech.requests.length, 0);
    assert.deepEqual(await relay.huddles(), []);
  } finally {
    await h.stop();
  }
});
