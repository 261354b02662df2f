// The fault matrix of vorn-acp: every time-bounded relay call of a turn and
// of the author gate, with the dev relay answering just under the bound,
// just over it, with an error status and never; the relay's WebSocket side
// answering presence and observer frames and setup nudges late, refusing
// them or never; and
// agents that exit during initialize or mid-turn (also while a process they
// started holds their output) or write garbage. Each case must end with the
// expected log record and turn outcome, no sanitizer report, an orderly stop
// on SIGTERM and no process left. Cases run a few at a time, each against a
// relay of its own (VORN_MATRIX_JOBS at a time, default 4).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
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
  const h = startHarness(relay, agent, {
    args: ['--agent-owner', owner.pk, '--no-base-prompt', '--no-memory', ...(row.presence ? [] : ['--no-presence']),
      ...(row.args ?? [])],
    env: { VORN_LOG: 'vorn_acp=debug,acp::wire=warn',
      ...(row.setup ? { VORN_ACP_SETUP_PAYLOAD: JSON.stringify(setupPayload(agent.pub)) } : {}) },
    script: row.script ?? {},
  });
  const c = {
    relay, agent, owner, channel, h,
    message: (content, who = owner) => signed(who, 9, [['h', channel.id], ['p', agent.pub]], content, now()),
    send: (...events) => relay.seed(events, { verify: true }),
    logged: (pattern) => (pattern instanceof RegExp ? pattern.test(h.stdout()) : h.stdout().includes(pattern)),
    waitLogged: (pattern, opts = SLOW) =>
      waitFor(() => c.logged(pattern), { ...opts, what: () => `log ${pattern}\n${h.stdout().slice(-6000)}` }),
    async close() {
      await h.stop();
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
  // Under: with room for a loaded machine's own time.
  if (how === 'under') return { ...rule, delayMs: bound - Math.max(400, bound * 0.3) };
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
      name: `${call.call}: the relay answers ${how === 'error' ? 'with an error' : how === 'never' ? 'never' : `just ${how} ${call.bound} ms`}`,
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
      c.h.child.kill('SIGTERM');
      await assertOrderlyStop(c.relay, c.h, 4902);
      if (row.stopped) assert.ok(c.logged(row.stopped), c.h.stdout());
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
    for (const [command, message] of cases) {
      const began = Date.now();
      const r = spawnSync(`${process.env.VORN_BIN_DIR}/vorn-acp`, [command, '--agent-command', 'node', '--agent-args',
        join(process.env.VORN_SOURCE_DIR, 'testing/agent/main.mjs')], { env, cwd: dir, encoding: 'utf8', timeout: 60000 });
      assert.equal(r.status, 1, `${command}: ${r.stderr}`);
      assert.equal(r.stderr, message);
      assert.ok(Date.now() - began < 9000, `${command} answered at the exit, not at its time limit`);
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
