// The fault matrix of vorn-acp: every time-bounded relay call of a turn and
// of the author gate, with the dev relay answering within the bound,
// just over it, with an error status and never; the relay's WebSocket side
// answering presence and observer frames and setup nudges late, refusing
// them or never; and
// agents that exit during initialize or mid-turn (also while a process they
// started holds their output) or write garbage; the voice of the agent's own
// posts with a speech service that never answers, a huddle that never
// answers the close, a six-minute answer and a restart. Each case must end with the
// expected log record and turn outcome, no sanitizer report, an orderly stop
// on SIGTERM and no process left. Cases run a few at a time, each against a
// relay of its own (VORN_MATRIX_JOBS at a time, default 4).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { startSpeechService } from '../speech/speech.mjs';
import { SLOW, assertOrderlyStop, keys, now, processesWith, startHarness } from '../lib/harness-run.mjs';
import { party, signed } from '../lib/relay-watch.mjs';
import { reactionsBy } from '../lib/turn-prompts.mjs';

const JOBS = Number(process.env.VORN_MATRIX_JOBS ?? 4);
const SANITIZER = /ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:|terminate called/;

// A relay of its own with one channel of the agent and its owner, and the
// harness started on it.
async function startCase(row) {
  const relay = await startRelay();
  const agent = keys();
  const owner = party(keys().hex);
  const channel = { id: crypto.randomUUID(), name: 'ops' };
  await relay.channels([{ ...channel, members: [agent.pub, owner.pk] }]);
  const me = party(agent.hex);
  // The agent's own posts reach the harness through a subscription of every
  // event of the channel.
  const speech = row.voice ? await startSpeechService({ token: 'speech-token' }) : null;
  const voiceEnv = speech ? { VORN_AGENT_VOICE: '1', VORN_TTS_KX_URL: speech.speechUrl,
    VORN_TTS_KX_TOKEN: 'speech-token', VORN_TTS_KX_MODEL: 'espeak' } : {};
  const huddle = crypto.randomUUID();
  const huddleStart = () => signed(owner, 48100, [['h', channel.id]], JSON.stringify({ ephemeral_channel_id: huddle }), now());
  const post = (content, createdAt = now()) => signed(me, 9, [['h', channel.id]], content, createdAt);
  if (row.before) await row.before({ relay, huddleStart, post });
  const h = startHarness(relay, agent, {
    args: ['--agent-owner', owner.pk, '--no-base-prompt', '--no-memory', ...(row.presence ? [] : ['--no-presence']),
      ...(speech ? ['--subscribe', 'all'] : []), ...(row.args ?? [])],
    env: { VORN_LOG: 'vorn_acp=debug,acp::wire=warn', ...voiceEnv,
      ...(row.setup ? { VORN_ACP_SETUP_PAYLOAD: JSON.stringify(setupPayload(agent.pub)) } : {}) },
    script: row.script ?? {},
  });
  const c = {
    relay, agent, owner, channel, h, speech, huddle, huddleStart, post,
    message: (content, who = owner) => signed(who, 9, [['h', channel.id], ['p', agent.pub]], content, now()),
    send: (...events) => relay.seed(events, { verify: true }),
    logged: (pattern) => (pattern instanceof RegExp ? pattern.test(h.stdout()) : h.stdout().includes(pattern)),
    waitLogged: (pattern, opts = SLOW) =>
      waitFor(() => c.logged(pattern), { ...opts, what: () => `log ${pattern}\n${h.stdout().slice(-6000)}` }),
    async close() {
      await h.stop();
      await speech?.stop();
      await relay.stop();
    },
  };
  return c;
}

const OK_TURN = /agent_returned agent=0 outcome=ok/;

// What setup mode is started with: it answers mentions with nudges and
// starts no agent.
const setupPayload = (pub) => ({ agent_name: 'Scout', agent_pubkey: pub,
  requirements: [{ surface: 'env_key', key: 'OPENAI_API_KEY' }] });

// A relay call answered `how` ("under", "over", "error", "never"): the HTTP
// rule that does it, for requests whose body holds `body`.
function httpFault(how, { path, body, bound, times = 1 }) {
  const rule = { method: 'POST', path, bodyIncludes: body, times };
  // Under: at most half the bound, leaving the other half (and never less
  // than 500 ms) to a loaded machine's own time, which on two cores shared by
  // four sanitizer-built test programs took more than 400 ms.
  if (how === 'under') return { ...rule, delayMs: Math.max(0, bound - Math.max(500, bound * 0.5)) };
  if (how === 'over') return { ...rule, delayMs: bound + 500 };
  if (how === 'error') return { ...rule, status: 500, body: { error: 'scripted failure' } };
  return { ...rule, hang: true };
}

// Each bounded call: how to reach it, its records and the outcome.
const relayCalls = [
  {
    call: 'seen reaction', bound: 500, path: '/events', body: '"content":"👀"',
    timedOut: 'reaction add timed out', failed: 'reaction add failed: ',
  },
  {
    call: 'reaction removal query', bound: 1000, path: '/query', body: '"kinds":[7]', times: 2,
    timedOut: 'reaction remove: query timed out', failed: 'reaction remove: query failed: ',
    // Under the bound the harness's reactions are gone again.
    under: async (c) => waitFor(async () => (await reactionsBy(c.relay, c.agent.pub)).length === 0,
      { ...SLOW, what: 'the reactions removed' }),
  },
  {
    call: 'reaction deletion', bound: 1000, path: '/events', body: '"kind":5,', times: 2,
    timedOut: 'reaction remove timed out', failed: 'reaction remove failed: ',
  },
  {
    call: 'turn metric', bound: 3000, path: '/events', body: '"kind":44200',
    // A turn with usage figures, which the metric reports.
    script: { prompts: [{ steps: [{ ferlinUsage: { accumulatedInputTokens: 120, accumulatedOutputTokens: 30 } }] }] },
    timedOut: 'NIP-AM: publish timed out', failed: 'NIP-AM: publish failed: ',
  },
  {
    call: 'failure notice', bound: 5000, path: '/events', body: 'the last request',
    script: { prompts: [{ error: { code: -32002, message: 'model not found: m-9' } }] },
    outcome: 'dead-lettering batch immediately — model not found',
    timedOut: 'failure notice timed out', failed: 'failure notice failed: ',
    under: async (c) => waitFor(async () => (await c.relay.events()).some((e) => e.kind === 9 && e.pubkey === c.agent.pub),
      { ...SLOW, what: 'the failure notice stored' }),
  },
  {
    call: 'canvas read', bound: 3000, path: '/query', body: '"kinds":[40100]',
    timedOut: 'canvas fetch timed out — emitting no section', failed: 'canvas query failed: ',
  },
  {
    // A stranger's event: the author gate reads the stranger's profile to
    // learn whether it is a sibling agent of the same owner.
    call: 'sibling profile read', bound: 2000, path: '/query', body: '"kinds":[0],"limit":1',
    stranger: true, outcome: 'inbound author gate — dropping event',
    timedOut: 'sibling check failed: timed out after 2 s', failed: 'sibling check failed: HTTP error: ',
  },
];

const rows = [];
for (const call of relayCalls) {
  for (const how of ['under', 'over', 'error', 'never']) {
    const record = { under: null, over: call.timedOut, error: call.failed, never: call.timedOut }[how];
    rows.push({
      name: `${call.call}: the relay answers ${{ under: `within ${call.bound} ms`, over: `just over ${call.bound} ms`, error: 'with an error', never: 'never' }[how]}`,
      script: call.script,
      faults: { http: [httpFault(how, call)] },
      async run(c) {
        const author = call.stranger ? party(keys().hex) : c.owner;
        await c.send(c.message('go', author));
        await c.waitLogged(call.outcome ?? OK_TURN);
        if (record) {
          await c.waitLogged(record);
        } else {
          await call.under?.(c);
          await waitFor(async () => (await c.relay.pendingScripts()).http.length === 0, { ...SLOW, what: 'the scripted answer used' });
        }
        if (how !== 'over' && how !== 'never') assert.ok(!c.logged(call.timedOut), `no time-out record\n${c.h.stdout()}`);
        if (how !== 'error') assert.ok(!c.logged(call.failed), `no failure record\n${c.h.stdout()}`);
      },
    });
  }
}

// Presence and observer frames go over the WebSocket: the relay's answer to
// them comes late, is a refusal, or never comes.
const wsAnswers = {
  late: { delayMs: 3000 },
  refused: { ok: { accepted: false, message: 'error: scripted refusal' } },
  never: { noAnswer: true },
};
for (const [how, answer] of Object.entries(wsAnswers)) {
  rows.push({
    name: `presence: the relay answers ${how}`,
    presence: true,
    async run(c) {
      await c.waitLogged('presence set to online');
      await c.relay.scriptWs({ on: 'EVENT', kind: 20001, ...answer, forever: true });
      await c.send(c.message('go'));
      await c.waitLogged(OK_TURN);
    },
    stopped: 'presence set to offline',
  });
  rows.push({
    name: `observer frames: the relay answers ${how}`,
    args: ['--relay-observer'],
    faults: { ws: [{ on: 'EVENT', kind: 24200, ...answer, forever: true }] },
    async run(c) {
      await c.send(c.message('go'));
      await c.waitLogged(OK_TURN);
      await waitFor(async () => (await c.relay.frames({ dir: 'in' })).some((f) => f.text?.includes('"kind":24200')),
        { ...SLOW, what: 'an observer frame sent' });
    },
  });
}

// Setup nudges go out as EVENT frames on the link's socket, queued without
// waiting for the relay's OK: the nudge is published whatever the answer,
// the refusal is recorded, the link keeps working (a second mention gets its
// nudge) and SIGTERM ends the process, which has no agent to leave behind.
for (const [how, answer] of Object.entries(wsAnswers)) {
  rows.push({
    name: `setup nudge: the relay answers ${how}`,
    setup: true,
    faults: { ws: [{ on: 'EVENT', kind: 9, ...answer, forever: true }] },
    async run(c) {
      const published = () => c.h.stdout().split('\n').filter((l) => l.includes('setup-mode: nudge published')).length;
      await c.send(c.message('first'));
      await waitFor(() => published() === 1, { ...SLOW, what: () => `the first nudge\n${c.h.stdout().slice(-4000)}` });
      const nudgeFrames = async () => (await c.relay.frames({ dir: 'in' })).filter((f) => f.text?.startsWith('["EVENT"'))
        .map((f) => JSON.parse(f.text)[1]).filter((e) => e.pubkey === c.agent.pub && e.kind === 9);
      await waitFor(async () => (await nudgeFrames()).length === 1, { ...SLOW, what: 'the first nudge sent' });
      const [first] = await nudgeFrames();
      if (how === 'refused') await c.waitLogged(`OK for event ${first.id}: accepted=false message=error: scripted refusal`);
      if (how === 'late') await c.waitLogged(`OK for event ${first.id}: accepted=true`);
      await c.send(c.message('second'));
      await waitFor(() => published() === 2, { ...SLOW, what: () => `the second nudge\n${c.h.stdout().slice(-4000)}` });
      await waitFor(async () => (await nudgeFrames()).length === 2, { ...SLOW, what: 'the second nudge sent' });
      if (how === 'never') assert.ok(!c.logged(`OK for event ${first.id}`), c.h.stdout());
      assert.ok(!c.logged('setup-mode: failed to publish nudge'), c.h.stdout());
      const stored = async () => (await c.relay.events()).filter((e) => e.pubkey === c.agent.pub && e.kind === 9);
      if (how === 'late') {
        await waitFor(async () => (await stored()).length === 2, { ...SLOW, what: 'both late nudges stored' });
      } else {
        assert.equal((await stored()).length, 0, 'a relay that refuses or never answers stores no nudge');
      }
    },
  });
}

// Agents that fail. With an eager pool an agent that dies in initialize
// ends start-up: status 1 with the pool's error, no process left.
const grandchild = { holdOutput: true };
for (const [how, initialize] of [['exits', { exit: 3 }], ['exits while its child holds its output', { grandchild, exit: 0 }]]) {
  rows.push({
    name: `an agent that ${how} during initialize`,
    script: { initialize },
    startup: true,
    async run(c) {
      const began = Date.now();
      const { code } = await c.h.exited;
      assert.equal(code, 1, c.h.stderr());
      assert.ok(c.logged('agent initialize failed: Agent process exited unexpectedly'), c.h.stdout());
      assert.match(c.h.stderr(), /all 1 agents failed to start — cannot continue/);
      assert.ok(Date.now() - began < 30000, 'noticed at the exit, not at the 60 s limit');
    },
  });
}
const crash = { crash: 3, once: 'crashed' };
for (const [how, steps] of [['exits', [crash]], ['exits while its child holds its output', [{ grandchild }, crash]]]) {
  rows.push({
    name: `an agent that ${how} mid-turn is replaced and the batch retried`,
    script: { prompts: [{ steps: [{ message: 'half done' }, ...steps] }, {}] },
    async run(c) {
      await c.send(c.message('go'));
      await c.waitLogged(/agent_returned — respawning .*outcome=exited/);
      await c.waitLogged(OK_TURN, { timeoutMs: 90000 });
    },
  });
}
rows.push({
  name: 'an agent that writes garbage mid-turn: the lines are skipped and the turn ends as usual',
  script: { prompts: [{ steps: [{ raw: 'this is not JSON\n' }, { raw: '{"jsonrpc":"2.0","method":\n' }, { raw: '   \n' },
    { message: 'still here' }] }] },
  async run(c) {
    await c.send(c.message('go'));
    await c.waitLogged(OK_TURN);
    await c.waitLogged('failed to parse line as JSON');
  },
});

// The agent's own posts spoken into a live huddle, with the speech service
// hung, the huddle never answering the close, a long answer, and a restart.
const speechRequests = (c) => c.speech.requests.filter((r) => r.path === '/v1/audio/speech');
const huddleLookups = async (c) => (await c.relay.requests({ path: '/query' })).filter((r) => r.body.includes('48100'));
const sessionOf = async (c) => (await c.relay.huddles()).find((x) => x.channel === c.huddle);
// When the scripted agent received the "session/prompt" that carries
// `content` (wall-clock ms).
function promptWith(c, content) {
  for (const line of readFileSync(c.h.marker, 'utf8').split('\n')) {
    if (!line.includes('session/prompt') || !line.includes(content)) continue;
    const { in: text, at } = JSON.parse(line);
    if (JSON.parse(text).method === 'session/prompt') return at;
  }
  return undefined;
}
// Resident set and its peak, in bytes, from /proc.
function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'))[1]) * 1024;
  return { rss: kb('VmRSS'), peak: kb('VmHWM') };
}
const MB = 1 << 20;

rows.push({
  name: 'voice: ten own posts with the speech service hung, then a mention reaches the agent at once',
  voice: true,
  async run(c) {
    await c.send(c.huddleStart());
    c.speech.scripts = Array.from({ length: 10 }, () => ({ hang: true }));
    const posted = Date.now();
    for (let i = 0; i < 10; i += 1) await c.send(c.post(`Update ${i}: still working on it.`));
    // Each post asks at once: none waits behind another that hangs.
    await waitFor(() => speechRequests(c).length === 10, { ...SLOW, what: () => `ten speech requests\n${c.h.stdout().slice(-4000)}` });
    const spread = Math.max(...speechRequests(c).map((r) => r.time)) - posted;
    assert.ok(spread < 8000, `the ten requests went out within ${spread} ms of the posts`);
    const mention = `go ${crypto.randomUUID()}`;
    const mentioned = Date.now();
    await c.send(c.message(mention));
    const arrived = await waitFor(() => promptWith(c, mention), { ...SLOW, what: 'the mention\'s prompt' });
    const latency = arrived - mentioned;
    console.log(`voice figure: mention to session/prompt with ten hung speech requests: ${Math.round(latency)} ms`);
    assert.ok(latency < 5000, `the mention reached the agent after ${latency} ms`);
  },
  exitWithinMs: 12000,
});
rows.push({
  name: 'voice: SIGTERM with a speech request hung ends the process once it has stopped',
  voice: true,
  async run(c) {
    await c.send(c.huddleStart());
    c.speech.scripts = [{ hang: true }];
    await c.send(c.post('This one never gets an answer.'));
    await waitFor(() => speechRequests(c).length === 1, { ...SLOW, what: 'the speech request' });
  },
  exitWithinMs: 12000,
});
rows.push({
  name: 'voice: a huddle that never answers the close is left once the close is out',
  voice: true,
  async run(c) {
    await c.send(c.huddleStart());
    await c.relay.scriptWs({ on: 'connect', path: `/huddle/${c.huddle}/audio`, huddle: { ignoreClose: true } });
    await c.send(c.post('Short and sweet.'));
    const s = await waitFor(async () => { const x = await sessionOf(c); return x?.closed && x; },
      { ...SLOW, what: () => `the huddle session to end\n${c.h.stdout().slice(-4000)}` });
    assert.ok(s.frames.length > 10, `${s.frames.length} frames`);
    assert.ok(s.closeFrame, 'the close frame came');
    const held = s.closed.at - s.closeFrame.at;
    assert.ok(held < 1500, `the socket was released ${Math.round(held)} ms after the close frame`);
    await new Promise((r) => setTimeout(r, 300));
    assert.ok(!c.logged('audio socket close was not clean'), c.h.stdout());
    assert.ok(!c.logged('could not speak own post'), c.h.stdout());
  },
});
rows.push({
  name: 'voice: a six-minute stereo answer converts and streams in bounded memory',
  voice: true,
  async run(c) {
    await c.send(c.huddleStart());
    c.speech.scripts = [{ variant: 'six-minutes-stereo' }];
    const body = 63504044;
    // Settled first: start-up's peak is not the answer's.
    await new Promise((r) => setTimeout(r, 1000));
    const pid = c.h.child.pid;
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    const before = memoryOf(pid);
    await c.send(c.post('Here is the whole report, read out in full.'));
    const frames = async () => (await sessionOf(c))?.frames.length ?? 0;
    await waitFor(async () => (await frames()) >= 100, { ...SLOW, what: () => `streaming\n${c.h.stdout().slice(-4000)}` });
    const early = memoryOf(pid);
    await waitFor(async () => (await frames()) >= 400, { ...SLOW, what: 'more frames' });
    const later = memoryOf(pid);
    const peak = later.peak - before.rss;
    console.log(`voice figure: six-minute answer (${body} bytes): resident ${(before.rss / MB).toFixed(1)} MiB before, `
      + `peak ${(later.peak / MB).toFixed(1)} MiB (growth ${(peak / MB).toFixed(1)} MiB), while streaming `
      + `${(early.rss / MB).toFixed(1)} then ${(later.rss / MB).toFixed(1)} MiB`);
    // A thread-sanitizer build's resident size counts the sanitizer's shadow
    // of every byte touched (the growth measured there is two and a half
    // times the address-sanitizer tree's): there the figure is only printed.
    if (process.env.VORN_TSAN !== '1') {
      assert.ok(peak <= 2 * body, `peak growth ${(peak / MB).toFixed(1)} MiB for an answer of ${(body / MB).toFixed(1)} MiB`);
    }
    assert.ok(Math.abs(later.rss - early.rss) < 8 * MB,
      `streaming holds its size: ${(early.rss / MB).toFixed(1)} then ${(later.rss / MB).toFixed(1)} MiB`);
  },
  exitWithinMs: 12000,
});
rows.push({
  name: 'voice: after a restart the previous process\'s own posts are not spoken again',
  voice: true,
  async before({ relay, huddleStart }) {
    await relay.seed([huddleStart()], { verify: true });
  },
  async run(c) {
    // The process before this one left a post dated just before this one
    // started (the harness speaks only posts dated from its own start, read
    // from the clock after it was spawned). The post is sent once the
    // harness is subscribed, and must fall inside the subscription's
    // overlap, which reaches five seconds behind the start-up watermark. The
    // watermark is taken once connected, so on a loaded machine that was
    // slow to start the overlap can begin after the start, and then no post
    // of the process before can come back at all: the row still checks that
    // nothing but the new post is spoken.
    const before = Math.floor(c.h.spawnedAt / 1000) - 1;
    const watermark = Number(c.h.stdout().match(/startup watermark set to (\d+)/)[1]);
    const overlapReaches = before >= watermark - 5;
    await c.send(c.post('Said before the restart.', before));
    if (overlapReaches) await c.waitLogged('dropping self-authored event');
    else console.log(`the overlap (from ${watermark - 5}) begins after the start (${before + 1}): the old post cannot come back`);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await huddleLookups(c), [], 'the old post looked for no huddle');
    assert.equal(speechRequests(c).length, 0);
    await c.send(c.post('Said after it.'));
    await waitFor(() => speechRequests(c).length === 1, { ...SLOW, what: 'the new post spoken' });
    assert.equal(speechRequests(c)[0].json.input, 'Said after it.');
  },
});

async function runRow(row) {
  const c = await startCase(row);
  try {
    if (!row.startup) await c.waitLogged(`${row.setup ? 'setup-mode: ' : ''}subscribed to channel ${c.channel.id}`);
    if (row.faults) await c.relay.script(row.faults);
    await row.run(c);
    if (row.setup) {
      // Setup mode has no shutdown sequence: SIGTERM ends it at once.
      c.h.child.kill('SIGTERM');
      const { code, signal } = await c.h.exited;
      assert.ok(signal === 'SIGTERM' || code === 0, `ended by SIGTERM (code ${code}, signal ${signal})\n${c.h.stderr()}`);
      assert.ok(!c.logged('vorn-acp starting') && !existsSync(c.h.marker), 'no agent was started');
    } else if (!row.startup) {
      const signalled = Date.now();
      c.h.child.kill('SIGTERM');
      await assertOrderlyStop(c.relay, c.h, 4902);
      if (row.stopped) assert.ok(c.logged(row.stopped), c.h.stdout());
      if (row.exitWithinMs) {
        const took = c.h.exitedAt - signalled;
        const line = c.h.stdout().split('\n').find((l) => l.includes('vorn-acp stopped'));
        const stopped = Date.parse(line.split(' ')[0]);
        console.log(`voice figure: ${row.name}: SIGTERM to exit ${took} ms, "vorn-acp stopped" to exit ${c.h.exitedAt - stopped} ms`);
        assert.ok(took < row.exitWithinMs, `exited ${took} ms after SIGTERM`);
        // About 90 ms on a quiet machine, 30 of them without the sanitizer's
        // leak check at exit. That check stops every thread, and on a loaded
        // machine it took 6 s. The bounds leave room for it and stay far below
        // the 30 s a hung request would hold the process.
        assert.ok(c.h.exitedAt - stopped < 10000, `exited ${c.h.exitedAt - stopped} ms after "vorn-acp stopped"`);
      }
    }
    await waitFor(() => processesWith(c.h.marker).length === 0, { what: 'no process left' });
    assert.doesNotMatch(c.h.stderr(), SANITIZER);
  } catch (e) {
    e.message = `${row.name}: ${e.message}`;
    throw e;
  } finally {
    await c.close();
  }
}

// VORN_MATRIX_ONLY: a pattern of the case names to run, when working on a few.
const only = process.env.VORN_MATRIX_ONLY ? new RegExp(process.env.VORN_MATRIX_ONLY) : null;

test('the fault matrix', { concurrency: JOBS }, async (t) => {
  const chosen = rows.filter((row) => !only || only.test(row.name));
  await Promise.all(chosen.map((row) => t.test(row.name, () => runRow(row))));
});

// The utility commands talk to an agent of their own: one that exits while
// a process it started holds its output fails at once, not at the 10 s limit.
test('the utility commands notice an agent that exits while its child holds its output', () => {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-acp-utility-'));
  try {
    const script = join(dir, 'script.json');
    writeFileSync(script, JSON.stringify({ initialize: { grandchild: { holdOutput: true }, exit: 0 } }));
    const env = { PATH: process.env.PATH, VORN_TEST_AGENT_SCRIPT: script };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    const cases = [
      ['auth-methods', 'error: agent initialize failed: Agent process exited unexpectedly\n'],
      ['models', 'error: agent communication failed: Agent process exited unexpectedly\n'],
    ];
    // At the limit the answer would be "agent timed out (10s)": the exit's
    // own message shows that the exit was noticed first. A wall-clock bound
    // would only measure how loaded the machine is.
    for (const [command, message] of cases) {
      const r = spawnSync(`${process.env.VORN_BIN_DIR}/vorn-acp`, [command, '--agent-command', 'node', '--agent-args',
        join(process.env.VORN_SOURCE_DIR, 'testing/agent/main.mjs')], { env, cwd: dir, encoding: 'utf8', timeout: 60000 });
      assert.equal(r.status, 1, `${command}: ${r.stderr}`);
      assert.equal(r.stderr, message);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

// An agent that exits before it reads a byte, leaving a process of its own
// behind: whether the first write or the read of its output finds it gone,
// the answer is the same. Run again and again, both orders come up.
test('an agent gone before the first write reads as an exited agent, whichever side sees it first', () => {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-acp-gone-'));
  try {
    const agent = join(dir, 'agent.sh');
    writeFileSync(agent, '#!/bin/sh\nsleep 60 &\nexit 0\n', { mode: 0o755 });
    const env = { PATH: process.env.PATH };
    for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    for (let run = 0; run < 20; ++run) {
      const r = spawnSync(`${process.env.VORN_BIN_DIR}/vorn-acp`, ['auth-methods', '--agent-command', agent],
        { env, cwd: dir, encoding: 'utf8', timeout: 60000 });
      assert.deepEqual([r.status, r.stderr], [1, 'error: agent initialize failed: Agent process exited unexpectedly\n'], `run ${run}`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
