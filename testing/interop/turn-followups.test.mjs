// An owner who writes again while vorn-acp's turn is still under way, in the
// default steer mode, with the scripted ACP agent (which, like the public
// adapters, cannot take a native steer) slow where it hurts most: opening a
// session. Every message must reach the agent in exactly one prompt that the
// agent finished, in one session, and the owner's "!cancel" must not wait
// for a hanging session/new.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { SLOW } from '../lib/harness-run.mjs';
import { agentRecord, agentRequests, startChannelHarness } from '../lib/turn-prompts.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The prompts the agent received and how it answered each, from its record
// (requests in, its own lines out).
function promptsAndAnswers(record) {
  const lines = agentRecord(record);
  const answers = new Map();
  for (const { at, out } of lines) {
    if (out && out.method === undefined && out.result?.stopReason !== undefined) answers.set(out.id, { stop: out.result.stopReason, at });
  }
  return lines.filter((e) => e.in?.method === 'session/prompt')
    .map(({ in: m }) => ({ id: m.id, session: m.params.sessionId, text: m.params.prompt.map((b) => b.text).join('\n'), answer: answers.get(m.id) }));
}

// The session ids the agent's session/new answers gave, in order.
const sessionsAnswered = (record) => agentRecord(record)
  .filter(({ out }) => out && out.method === undefined && typeof out.result?.sessionId === 'string')
  .map(({ out }) => out.result.sessionId);

// Sends the owner's messages at the given offsets (ms after the first) and
// waits until every one of them was in a prompt the agent finished and the
// harness has every agent it claimed back. The figures: prompts per message,
// sessions opened, cancels sent, and the time from the first message to the
// first finished prompt that carried it.
async function chattyOwner({ offsets, promptMs }) {
  const script = {
    sessionNew: { delayMs: 2000 },
    prompts: [{ steps: promptMs ? [{ sleepMs: promptMs }] : [] }],
  };
  const s = await startChannelHarness(relay, script, [], { env: { VORN_TEST_AGENT_RECORD_OUT: '1' } });
  try {
    const messages = offsets.map((_, i) => s.message(`message ${i + 1} of the owner`));
    const start = Date.now();
    for (const [i, offset] of offsets.entries()) {
      await sleep(start + offset - Date.now());  // the owner's own pace, not a wait for the harness
      await s.send(messages[i]);
    }
    const carrying = (e) => promptsAndAnswers(s.record).filter((p) => p.text.includes(`Event ID: ${e.id}`));
    const finished = (e) => carrying(e).some((p) => p.answer?.stop === 'end_turn');
    const count = (pattern) => (s.h.stdout().match(pattern) ?? []).length;
    await waitFor(() => messages.every(finished) && count(/agent_claimed/g) === count(/agent_returned/g),
      { ...SLOW, what: () => `every message answered\n${s.h.stdout()}` });
    const first = carrying(messages[0]).find((p) => p.answer?.stop === 'end_turn');
    return {
      s,
      messages,
      figures: {
        promptsPerMessage: messages.map((e) => carrying(e).length),
        finishedPerMessage: messages.map((e) => carrying(e).filter((p) => p.answer?.stop === 'end_turn').length),
        sessionsOpened: agentRequests(s.record, 'session/new').length,
        cancels: agentRequests(s.record, 'session/cancel').length,
        firstAnswerMs: Math.round(first.answer.at - start),
      },
    };
  } catch (e) {
    await s.h.stop();
    throw e;
  }
}

const scenarios = [
  { name: 'a follow-up 0.7 s after the first message, while the session opens (2 s)', offsets: [0, 700], promptMs: 100 },
  { name: 'eight messages 1.5 s apart to a quick agent', offsets: Array.from({ length: 8 }, (_, i) => i * 1500),
    promptMs: 100 },
  { name: 'eight messages 1.5 s apart to an agent that takes 3 s', offsets: Array.from({ length: 8 }, (_, i) => i * 1500),
    promptMs: 3000 },
];

for (const scenario of scenarios) {
  test(`each message reaches the agent once: ${scenario.name}`, async (t) => {
    const { s, messages, figures } = await chattyOwner(scenario);
    try {
      t.diagnostic(JSON.stringify(figures));
      const once = messages.map(() => 1);
      assert.deepEqual(figures.promptsPerMessage, once, s.h.stdout());
      assert.deepEqual(figures.finishedPerMessage, once);
      assert.equal(figures.cancels, 0);
      assert.equal(figures.sessionsOpened, 1);
      // Every prompt went into the one session, and the first message went
      // with the follow-ups that reached the turn before its prompt.
      assert.ok(promptsAndAnswers(s.record).every((p) => p.session === 'session-1'));
      assert.match(s.h.stdout(), /follow-up reached the turn before its prompt/);
    } finally {
      await s.h.stop();
    }
  });
}

test('the owner\'s !cancel ends a turn whose session/new hangs, and the agent answers the next message', async (t) => {
  // The first session/new takes 10 s; the ones after it are quick.
  const s = await startChannelHarness(relay, { sessionNew: [{ delayMs: 10000 }, {}], prompts: [{}] },
    [], { env: { VORN_TEST_AGENT_RECORD_OUT: '1' } });
  try {
    const first = s.message('deploy the release');
    await s.send(first);
    await waitFor(() => agentRequests(s.record, 'session/new').length === 1, { ...SLOW, what: 'the first session/new' });
    const cancelledAt = Date.now();
    await s.send(s.message('!cancel'));
    await s.waitLogged(/agent_returned \(cancelled\)/g);
    const tookMs = Date.now() - cancelledAt;
    t.diagnostic(`the cancelled turn ended ${tookMs} ms after the owner's !cancel`);
    // Before the session opened: the agent had not yet answered it.
    assert.ok(!sessionsAnswered(s.record).includes('session-1'), `the turn waited for its session: ${tookMs} ms`);
    assert.equal(agentRequests(s.record, 'session/prompt').length, 0);

    // The late answer comes and goes unread by any turn; the agent serves
    // the next message in a session of its own, without the cancelled one.
    await waitFor(() => sessionsAnswered(s.record).includes('session-1'), { ...SLOW, what: 'the late session/new answer' });
    const next = s.message('what is the status?');
    await s.send(next);
    await s.waitPrompts(1);
    const [prompt] = promptsAndAnswers(s.record);
    assert.ok(prompt.text.includes(`Event ID: ${next.id}`), prompt.text);
    assert.ok(!prompt.text.includes(`Event ID: ${first.id}`), prompt.text);
    assert.equal(prompt.session, 'session-2');
    await s.waitLogged(/agent_returned agent=0 outcome=ok/g);
  } finally {
    await s.h.stop();
  }
});
