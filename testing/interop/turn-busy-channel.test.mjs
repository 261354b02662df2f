// A busy channel: the owner writes every second or every 250 ms while
// vorn-acp's turn sets up against a relay whose reads take 1.5 s, in the
// default steer mode, with the scripted ACP agent in each of its ways: no
// native steers, native steers, steers answered late, a crash mid-prompt,
// an idle time-out whose cancel the agent honours or not. Every message must
// be in exactly one prompt or steer that the agent finished (a steer counts
// when the agent took it into a prompt it then finished with end_turn), in
// the order the owner wrote them, and the first prompt must come about as
// soon as for a lone message: follow-ups never hold a turn back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { SLOW } from '../lib/harness-run.mjs';
import { agentRecord, startChannelHarness } from '../lib/turn-prompts.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const READ_MS = 1500;

// The prompts and steers the agents received (respawned ones too), each
// with the answer its agent wrote, from their shared record.
function requestsAndAnswers(record) {
  const requests = [];
  const answers = new Map();
  const kinds = { 'session/prompt': 'prompt', '_session/steering': 'steer' };
  for (const { pid, at, in: m, out } of agentRecord(record)) {
    if (kinds[m?.method]) {
      requests.push({ kind: kinds[m.method], pid, id: m.id, at, text: m.params.prompt.map((b) => b.text).join('\n') });
    } else if (out && out.method === undefined && out.id !== undefined) {
      answers.set(`${pid}/${out.id}`, { ...out, at });
    }
  }
  for (const r of requests) r.answer = answers.get(`${r.pid}/${r.id}`);
  const prompts = requests.filter((r) => r.kind === 'prompt');
  const finished = (p) => p?.answer?.result?.stopReason === 'end_turn';
  for (const r of requests) {
    if (r.kind === 'prompt') {
      r.finished = finished(r);
    } else {
      // The prompt the steer went into: its agent's last one before it.
      const into = prompts.filter((p) => p.pid === r.pid && p.at <= r.at).at(-1);
      r.finished = r.answer?.result?.outcome === 'injected' && finished(into) && r.answer.at <= into.answer.at;
    }
  }
  return requests;
}

// Sends the owner's messages at the given interval and waits until each is
// in a finished prompt or steer and the harness is idle (no prompt
// unanswered, nothing left queued after its last turn), so that a message
// asked again would have been seen.
async function busyChannel({ count, intervalMs, script, args = [] }) {
  const s = await startChannelHarness(relay, { recordAppend: true, ...script }, args,
    { env: { VORN_TEST_AGENT_RECORD_OUT: '1' } });
  const carriers = () => requestsAndAnswers(s.record);
  const figures = { firstPromptMs: undefined, promptsPerMessage: [], finishedPerMessage: [] };
  try {
    await relay.scriptHttp({ method: 'POST', path: '/query', delayMs: READ_MS, forever: true });
    const messages = Array.from({ length: count }, (_, i) => s.message(`message ${i + 1} of the owner`));
    const start = Date.now();
    for (const [i, m] of messages.entries()) {
      await sleep(start + i * intervalMs - Date.now());  // the owner's own pace, not a wait for the harness
      await s.send(m);
    }
    const has = (r, e) => r.text.includes(`Event ID: ${e.id}`);
    const idle = () => {
      const out = s.h.stdout();
      const claimed = out.lastIndexOf('agent_claimed');
      const all = carriers();
      const agent = all.at(-1)?.pid;  // the one still running; a crashed one answers nothing more
      return claimed >= 0 && out.lastIndexOf('dispatch_pending dispatched=0 queue_depth=0') > claimed &&
        all.every((r) => r.kind !== 'prompt' || r.answer !== undefined || r.pid !== agent);
    };
    const measure = () => {
      const all = carriers();
      const firstPrompt = all.find((r) => r.kind === 'prompt');
      figures.firstPromptMs = firstPrompt ? Math.round(firstPrompt.at - start) : undefined;
      figures.promptsPerMessage = messages.map((e) => all.filter((r) => r.kind === 'prompt' && has(r, e)).length);
      figures.steersPerMessage = messages.map((e) => all.filter((r) => r.kind === 'steer' && has(r, e)).length);
      figures.finishedPerMessage = messages.map((e) => all.filter((r) => r.finished && has(r, e)).length);
      // Where each message reached the agent: the finished request, and its
      // place in that request's text.
      figures.order = messages.map((e) => {
        const r = all.find((c) => c.finished && has(c, e));
        return r ? [r.at, r.text.indexOf(`Event ID: ${e.id}`)] : undefined;
      });
      return figures;
    };
    try {
      await waitFor(() => measure().finishedPerMessage.every((n) => n >= 1) && idle(),
        { ...SLOW, what: () => `every message answered, the harness idle: ${JSON.stringify(measure())}\n${s.h.stdout().slice(-6000)}` });
    } finally {
      measure();
    }
    return { s, figures };
  } catch (e) {
    await s.h.stop();
    throw e;
  }
}

function assertExactlyOnceInOrder(figures, stdout) {
  const once = figures.finishedPerMessage.map(() => 1);
  assert.deepEqual(figures.finishedPerMessage, once, stdout);
  for (let i = 1; i < figures.order.length; i++) {
    const [a, b] = [figures.order[i - 1], figures.order[i]];
    assert.ok(a[0] < b[0] || (a[0] === b[0] && a[1] < b[1]), `message ${i} reached the agent before message ${i - 1}`);
  }
}

const quick = { prompts: [{ steps: [{ sleepMs: 100 }] }] };
const steering = (prompt, steer = {}) => ({ initialize: { protocolVersion: 1, steering: true }, steer, prompts: [prompt] });

// A lone message in a channel of its own: in exactly one finished prompt;
// answers how long its turn took to set up.
async function loneSetUp(t) {
  const { s, figures } = await busyChannel({ count: 1, intervalMs: 0, script: quick });
  try {
    t.diagnostic(JSON.stringify({ lone: figures }));
    assertExactlyOnceInOrder(figures, s.h.stdout());
    return figures.firstPromptMs;
  } finally {
    await s.h.stop();
  }
}

test('a lone message: in exactly one finished prompt', async (t) => {
  await loneSetUp(t);
});

const scenarios = [
  { name: 'a message every second, an agent without native steers', count: 8, intervalMs: 1000, script: quick, prompt: true },
  { name: 'a message every 250 ms, an agent without native steers', count: 24, intervalMs: 250, script: quick, prompt: true },
  // The bursts below outlast the set-up, so that messages come while the
  // prompt runs.
  { name: 'a message every 250 ms, an agent that takes native steers', count: 40, intervalMs: 250,
    script: steering({ steps: [{ sleepMs: 2000 }] }), prompt: true, steered: true },
  { name: 'a message every 250 ms, steers answered after their prompt ended', count: 40, intervalMs: 250,
    script: steering({ steps: [{ sleepMs: 1000 }] }, { delayMs: 2500 }), steered: true },
  { name: 'a message every 250 ms, the agent crashes in its first prompt', count: 40, intervalMs: 250,
    script: steering({ steps: [{ sleepMs: 3000 }, { crash: 1, once: 'crashed.once' }] }), steered: true },
  { name: 'a message every second, an idle time-out whose cancel the agent ignores (end_turn)', count: 4,
    intervalMs: 1000, args: ['--idle-timeout', '2'],
    script: { prompts: [{ once: 'timed-out.once', steps: [{ waitForCancel: true }] }, { steps: [{ sleepMs: 100 }] }] } },
  { name: 'a message every second, an idle time-out whose cancel the agent honours', count: 4,
    intervalMs: 1000, args: ['--idle-timeout', '2'],
    script: { prompts: [{ once: 'timed-out.once', steps: [{ waitForCancel: true }], stopReason: 'cancelled' },
      { steps: [{ sleepMs: 100 }] }] } },
];

for (const scenario of scenarios) {
  test(`each message in exactly one finished prompt or steer, in order: ${scenario.name}`, async (t) => {
    // The lone message's set-up is measured here, beside the busy channel's
    // and on the machine as loaded as it is now, not in another test.
    const loneSetUpMs = scenario.prompt ? await loneSetUp(t) : undefined;
    const { s, figures } = await busyChannel(scenario);
    try {
      t.diagnostic(JSON.stringify({ loneSetUpMs, ...figures, order: undefined }));
      assertExactlyOnceInOrder(figures, s.h.stdout());
      if (scenario.steered) assert.ok(figures.steersPerMessage.some((n) => n > 0), 'no message was steered');
      if (scenario.prompt) {
        // Follow-ups never hold the first prompt back. Holding it back would
        // take at least one more read of the relay (or the burst's end, some
        // seconds): a read's length is the room left for the load to vary
        // between the two set-ups.
        assert.ok(figures.firstPromptMs <= loneSetUpMs + READ_MS, `${figures.firstPromptMs} ms, a lone message ${loneSetUpMs} ms`);
        assert.match(s.h.stdout(), /follow-up reached the turn before its prompt/);
      }
    } finally {
      await s.h.stop();
    }
  });
}
