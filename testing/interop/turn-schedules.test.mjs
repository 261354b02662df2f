// Seeded schedules of an owner writing into a harness's channels while
// everything around the turns misbehaves: random gaps and counts, busy
// channels among 18 or more, an agent (the scripted ACP agent) whose prompts
// are quick, slow, silent past the idle limit or crash, whose native steers
// are injected, injected late, refused (a JSON-RPC error, startedNewTurn,
// queued) or never answered, and relay sockets dropped while messages come.
// For each schedule every owner message must land in exactly one finished
// prompt or steer injected into a finished prompt, each channel's messages
// in the order they were published, and the first prompt within a lone
// message's set-up (measured in the same run) plus 0.5 s.
//
// VORN_SCHEDULE_SEEDS: the seeds to run, "1,7,42" or a count ("200": 1 to
// 200); a handful by default.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { now } from '../lib/harness-run.mjs';
import { agentRecord, startChannelHarness } from '../lib/turn-prompts.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function seeds() {
  const given = process.env.VORN_SCHEDULE_SEEDS;
  if (!given) return [1, 2, 3];
  if (/^\d+$/.test(given)) return Array.from({ length: Number(given) }, (_, i) => i + 1);
  return given.split(',').map(Number);
}

function mulberry32(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const IDLE_TIMEOUT_S = 2;

// One schedule from its seed: the owner's messages (offset in ms, channel),
// the socket drops (offsets), and the agent's script.
function schedule(seed, dir) {
  const rnd = mulberry32(seed);
  const pick = (list) => list[Math.floor(rnd() * list.length)];
  const channelCount = 18 + Math.floor(rnd() * 3);
  const busy = 1 + Math.floor(rnd() * 3);
  const count = 6 + Math.floor(rnd() * 10);
  // Messages at random gaps; now and then a socket drop just before a run
  // of quick messages, which the harness then gets as a stored answer when
  // it is back.
  const messages = [];
  const drops = [];
  let at = 0;
  let quick = 0;
  for (let i = 0; i < count; ++i) {
    if (i > 0 && quick === 0 && drops.length < 2 && rnd() < 0.25) {
      at += 200;
      drops.push(at);
      quick = 6 + Math.floor(rnd() * 4);
    }
    if (i > 0) at += quick > 0 ? pick([150, 250, 300]) : pick([0, 100, 250, 250, 400, 700, 1200, 2000]);
    if (quick > 0) quick -= 1;
    messages.push({ at, channel: i === 0 ? 0 : Math.floor(rnd() * busy) });
  }
  const behaviours = [
    { steps: [] },
    { steps: [{ sleepMs: 300 }] },
    { steps: [{ sleepMs: 1200 }] },
    { steps: [{ sleepMs: 1500 }, { message: 'working' }, { sleepMs: 1500 }] },
    // Silent past the idle limit: cancelled, and end_turn after it.
    { steps: [{ sleepMs: IDLE_TIMEOUT_S * 1000 + 800 }] },
    { steps: [{ waitForCancel: true }] },
    { steps: [{ sleepMs: 200 }, { crash: 1, once: join(dir, 'crashed') }] },
  ];
  const answers = [
    {},
    {},
    {},
    { delayMs: IDLE_TIMEOUT_S * 1000 + 300 },
    { error: { code: -32603, message: 'busy' } },
    { outcome: 'startedNewTurn' },
    { outcome: 'queued' },
    { noAnswer: true },
  ];
  const script = {
    initialize: { protocolVersion: 1, steering: rnd() < 0.9 },
    // Each agent's first prompt is quick: the lone message's set-up is
    // measured on it.
    prompts: [{ steps: [] }, ...Array.from({ length: 60 }, () => pick(behaviours))],
    steer: Array.from({ length: 60 }, () => pick(answers)),
    recordAppend: true,
  };
  return { channelCount, messages, drops, script, agents: rnd() < 0.5 ? 1 : 2 };
}

// What the agents received and answered: prompts and steers, each with the
// agent process, its session, its arrival, its text and its answer.
function traffic(record) {
  const lines = agentRecord(record);
  const answers = new Map();
  for (const { pid, at, out } of lines) {
    if (out && out.method === undefined && out.id !== undefined) answers.set(`${pid}:${out.id}`, { ...out, at });
  }
  const requests = (method) => lines.filter((e) => e.in?.method === method).map(({ pid, at, in: m }) => ({
    pid, at, session: m.params.sessionId, text: m.params.prompt.map((b) => b.text).join('\n'),
    answer: answers.get(`${pid}:${m.id}`),
  }));
  const prompts = requests('session/prompt');
  const finished = (p) => p.answer?.result?.stopReason === 'end_turn';
  // A steer counts when the agent injected it into a prompt it then
  // finished, the steer's answer written before the prompt's.
  const steers = requests('_session/steering').map((s) => {
    const into = prompts.filter((p) => p.pid === s.pid && p.session === s.session && p.at <= s.at).at(-1);
    const injected = s.answer?.result?.outcome === 'injected' && into && finished(into) && s.answer.at <= into.answer.at;
    return { ...s, delivered: Boolean(injected) };
  });
  return { prompts: prompts.map((p) => ({ ...p, delivered: finished(p) })), steers };
}

// Where each message was delivered: [{at, position}], one per delivery.
function deliveries(t, message) {
  const marker = `Event ID: ${message.id}`;
  return [...t.prompts, ...t.steers].filter((x) => x.delivered && x.text.includes(marker))
    .map((x) => ({ at: x.at, position: x.text.indexOf(marker) }));
}

// A lone message into a fresh channel: the time to its prompt.
async function loneSetUp(s, channel) {
  const e = s.message('a lone message', { channel });
  const sent = Date.now();
  await s.send(e);
  await waitFor(() => traffic(s.record).prompts.some((p) => p.text.includes(`Event ID: ${e.id}`)),
    { timeoutMs: 30000, what: () => `the lone message's prompt\n${s.h.stdout()}` });
  const prompt = traffic(s.record).prompts.find((p) => p.text.includes(`Event ID: ${e.id}`));
  await waitFor(() => prompt && traffic(s.record).prompts.find((p) => p.at === prompt.at)?.answer,
    { timeoutMs: 30000, what: 'the lone message answered' });
  return prompt.at - sent;
}

async function runSchedule(t, seed) {
  const work = mkdtempSync(join(tmpdir(), 'vorn-acp-schedule-'));
  const plan = schedule(seed, work);
  const claims = (h) => [(h.stdout().match(/agent_claimed/g) ?? []).length, (h.stdout().match(/agent_returned/g) ?? []).length];
  const s = await startChannelHarness(relay, plan.script, [
    '--agents', String(plan.agents), '--idle-timeout', String(IDLE_TIMEOUT_S), '--context-message-limit', '0',
  ], { channelCount: plan.channelCount + 1, env: { VORN_TEST_AGENT_RECORD_OUT: '1' } });
  try {
    // The last channel is the lone message's.
    const lone = await loneSetUp(s, s.channels[plan.channelCount]);
    await waitFor(() => { const [c, r] = claims(s.h); return c === r; }, { timeoutMs: 30000, what: 'the lone turn over' });

    const base = now() + 1;
    const sent = plan.messages.map((m, i) =>
      s.message(`owner message ${i}`, { channel: s.channels[m.channel], createdAt: base + i }));
    const start = Date.now();
    let drop = 0;
    for (const [i, m] of plan.messages.entries()) {
      while (drop < plan.drops.length && plan.drops[drop] <= m.at) {
        await sleep(start + plan.drops[drop] - Date.now());
        await relay.drop();
        drop += 1;
      }
      await sleep(start + m.at - Date.now());
      if (i === 0) sent[0].sentAt = Date.now();
      await s.send(sent[i]);
    }
    await waitFor(() => sent.every((e) => deliveries(traffic(s.record), e).length > 0) &&
      (() => { const [c, r] = claims(s.h); return c === r; })(),
    { timeoutMs: 120000, what: () => `every message delivered (seed ${seed})\n${s.h.stdout().slice(-20000)}` });

    const tr = traffic(s.record);
    const problems = [];
    for (const [i, e] of sent.entries()) {
      const n = deliveries(tr, e).length;
      if (n !== 1) problems.push(`message ${i} delivered ${n} times`);
    }
    for (let c = 0; c < plan.channelCount; ++c) {
      const order = sent.map((e, i) => ({ i, e })).filter(({ i }) => plan.messages[i].channel === c)
        .map(({ i, e }) => ({ i, d: deliveries(tr, e)[0] }));
      for (let k = 1; k < order.length; ++k) {
        const [a, b] = [order[k - 1].d, order[k].d];
        if (!a || !b) continue;
        if (b.at < a.at || (b.at === a.at && b.position < a.position)) {
          problems.push(`channel ${c}: message ${order[k].i} delivered before message ${order[k - 1].i}`);
        }
      }
    }
    const first = tr.prompts.find((p) => p.text.includes(`Event ID: ${sent[0].id}`));
    const firstMs = first.at - sent[0].sentAt;
    if (firstMs > lone + 500) problems.push(`first prompt after ${Math.round(firstMs)} ms, a lone message's ${Math.round(lone)} ms`);
    const figures = {
      seed, messages: sent.length, channels: plan.channelCount, agents: plan.agents, drops: plan.drops.length,
      prompts: tr.prompts.length, steers: tr.steers.length, steersDelivered: tr.steers.filter((x) => x.delivered).length,
      firstPromptMs: Math.round(firstMs), loneMs: Math.round(lone),
    };
    t.diagnostic(JSON.stringify(figures));
    assert.deepEqual(problems, [], `seed ${seed}: ${JSON.stringify(figures)}\n${s.h.stdout().slice(-20000)}`);
  } finally {
    await s.h.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

test('every owner message lands once, in publish order, whatever the schedule', async (t) => {
  for (const seed of seeds()) await t.test(`seed ${seed}`, (st) => runSchedule(st, seed));
});
