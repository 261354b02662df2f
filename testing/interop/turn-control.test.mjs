// What reaches a running turn of vorn-acp, with the scripted ACP agent and
// the dev relay: an interrupt whose cancelled events come back with the
// next turn, the turn metrics as the owner reads them, a native steer whose event is withheld from the next batch,
// follow-ups that reach a turn still opening its session (sent with the first message, in its session),
// channels kept with the agent that holds their session, and the owner's
// control frames, checked before they act and acting once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import * as nip44 from 'nostr-tools/nip44';
import { hexToBytes } from '@noble/hashes/utils';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { keys, now, SLOW } from '../lib/harness-run.mjs';
import { party, signed } from '../lib/relay-watch.mjs';
import {
  agentRequests, entries, eventBlock, eventsSection, notes, reactionsBy, scopeSection, section, standingSections,
  startChannelHarness,
} from '../lib/turn-prompts.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });


// What the owner reads of an event the agent encrypted for it.
const ownerView = (s, e) => JSON.parse(nip44.decrypt(e.content, nip44.getConversationKey(hexToBytes(s.owner.skHex), e.pubkey)));
const usage = (n) => ({ ferlinUsage: { accumulatedInputTokens: n, accumulatedOutputTokens: 1, accumulatedCost: 0.5 } });

test('an interrupted turn hands its events to the next turn, framed as superseded; each turn reports its metric', async () => {
  const s = await startChannelHarness(relay, {
    prompts: [{ steps: [usage(100), { waitForCancel: true }], stopReason: 'cancelled' }, { steps: [usage(40)] }],
  }, ['--multiple-event-handling', 'interrupt']);
  try {
    const first = s.message('write the report');
    await s.send(first);
    await s.waitPrompts(1);
    const second = s.message('no, fix the build first');
    await s.send(second);
    await s.waitPrompts(2);
    assert.equal(agentRequests(s.record, 'session/cancel').length, 1);
    // The cancel dropped the session: the merged turn opens a new one.
    assert.deepEqual(s.prompts()[1], [
      ...standingSections,
      scopeSection(second, s.channel),
      section('previous-request-interrupted-before-completion', entries([first], s.channel)),
      section('new-request-supersedes-previous', entries([second], s.channel)),
      notes.interrupt,
    ]);
    assert.equal(agentRequests(s.record, 'session/new').length, 2);
    await waitFor(async () => (await reactionsBy(relay, s.agent.pub)).length === 0, { ...SLOW, what: 'reactions removed' });

    // The turn metrics, decrypted by nostr-tools as the owner: the cancelled
    // turn's first, each in its own session.
    await s.waitLogged(/agent_returned agent=0 outcome=ok/g);
    const metrics = (await relay.published()).filter((e) => e.kind === 44200 && e.pubkey === s.agent.pub);
    assert.equal(metrics.length, 2);
    const views = metrics.map((e) => {
      assert.deepEqual(e.tags, [['p', s.owner.pk], ['agent', s.agent.pub]]);
      return ownerView(s, e);
    });
    assert.deepEqual(views.map((v) => [v.stopReason, v.sessionId, v.channelId, v.turn.inputTokens]),
      [['cancelled', 'session-1', s.channel.id, 100], ['end_turn', 'session-2', s.channel.id, 40]]);
    for (const v of views) assert.match(v.turnId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.notEqual(views[0].turnId, views[1].turnId);
  } finally {
    await s.h.stop();
  }
});

test('a natively steered event goes into the running turn and not into the next batch', async () => {
  const s = await startChannelHarness(relay, {
    initialize: { protocolVersion: 1, steering: true },
    prompts: [{ steps: [{ waitForSteer: true }, { waitForFile: 'release-1' }] }, {}],
  });
  try {
    const first = s.message('look at the logs');
    await s.send(first);
    await s.waitPrompts(1);
    const steered = s.message('the error is in auth.log');
    await s.send(steered);
    await waitFor(() => agentRequests(s.record, '_session/steering').length === 1, { ...SLOW, what: 'the steer' });
    const [steer] = agentRequests(s.record, '_session/steering');
    assert.deepEqual(steer.params.prompt, [{
      type: 'text',
      text: `${section('new-message-arrived-while-you-were-working', '')}\n\n` +
        `${section('vorn-event', eventBlock(steered, { id: s.channel.id }), [['type', '@mention']])}\n\n${notes.steer}`,
    }]);
    await s.h.waitLog('non-cancelling steer ack received');
    assert.match(s.h.stdout(), /non-cancelling steer ack received .*ack="?Success/);

    s.release('release-1');
    await s.waitLogged(/agent_returned agent=0 outcome=ok/g);
    // The steered event loses its seen reaction with the turn it went into.
    await waitFor(async () => (await reactionsBy(relay, s.agent.pub)).length === 0, { ...SLOW, what: 'reactions removed' });
    const next = s.message('thanks, go on');
    await s.send(next);
    await s.waitPrompts(2);
    assert.deepEqual(s.prompts()[1], [scopeSection(next, s.channel), eventsSection([next], s.channel)]);
    assert.equal(s.prompts().length, 2);
  } finally {
    await s.h.stop();
  }
});

test('follow-ups that reach a turn still opening its session go out with the first message, in its session', async () => {
  // The agent is slow to open a session, as real adapters are: it answers
  // once both follow-ups are in. Both wait for the turn's prompt, which takes
  // them when it is written.
  const s = await startChannelHarness(relay, { sessionNew: { waitForFile: 'open-session' }, prompts: [{}] });
  try {
    const first = s.message('deploy the release');
    await s.send(first);
    await waitFor(() => agentRequests(s.record, 'session/new').length === 1, { ...SLOW, what: 'the first session/new' });
    const followUps = [];
    for (const text of ['use the staging cluster', 'and tell me when it is done']) {
      const e = s.message(text);
      followUps.push(e);
      await s.send(e);
    }
    await s.waitLogged(/follow-up reached the turn before its prompt — it goes out with that prompt/g, 2);
    // The harness marks an event seen once its main loop has handled it, so
    // both follow-ups have met the turn before the session opens.
    const seen = async (e) => (await reactionsBy(relay, s.agent.pub)).some((r) => r.tags.some((t) => t[0] === 'e' && t[1] === e.id));
    await waitFor(async () => (await Promise.all(followUps.map(seen))).every(Boolean), { ...SLOW, what: 'both follow-ups seen' });
    s.release('open-session');
    await s.waitPrompts(1);
    await s.waitLogged(/agent_returned agent=0 outcome=ok/g);
    // One prompt, the session's first: the standing context, then the three
    // messages as the events of one batch.
    assert.deepEqual(s.prompts(), [[...standingSections, scopeSection(followUps[1], s.channel),
      eventsSection([first, ...followUps], s.channel)]]);
    // The session the turn opened served the prompt; none was cancelled.
    assert.equal(agentRequests(s.record, 'session/new').length, 1);
    assert.equal(agentRequests(s.record, 'session/prompt')[0].params.sessionId, 'session-1');
    assert.equal(agentRequests(s.record, 'session/cancel').length, 0);
  } finally {
    await s.h.stop();
  }
});

test('with two agents each channel stays with the agent that holds its session', async () => {
  const s = await startChannelHarness(relay, { prompts: [{ steps: [{ waitForFile: 'release-1' }] }, {}] },
    ['--agents', '2'], { channelCount: 2 });
  const [a, b] = s.channels;
  const claims = () => [...s.h.stdout().matchAll(/agent_claimed agent=(\d+) channel=([0-9a-f-]+) affinity_hit=(true|false)/g)]
    .map((m) => [Number(m[1]), m[2], m[3] === 'true']);
  try {
    await s.send(s.message('a1', { channel: a }));
    await s.waitPrompts(1);
    await s.send(s.message('b1', { channel: b }));  // slot 0 is busy
    await s.waitPrompts(2);
    s.release('release-1');
    await s.waitLogged(/agent_returned agent=\d+ outcome=ok/g, 2);
    // Both agents idle: the lowest slot would win without the sessions.
    await s.send(s.message('b2', { channel: b }));
    await s.waitPrompts(3);
    await s.send(s.message('a2', { channel: a }));
    await s.waitPrompts(4);
    assert.deepEqual(claims(), [[0, a.id, false], [1, b.id, false], [1, b.id, true], [0, a.id, true]]);
    assert.equal(agentRequests(s.record, 'session/new').length, 2, 'each session was reused');
  } finally {
    await s.h.stop();
  }
});

test('owner control frames act only when signed by the owner and fresh, and a replayed frame acts once', async () => {
  const s = await startChannelHarness(relay, { prompts: [{ steps: [{ waitForCancel: true }], stopReason: 'cancelled' }, {}] },
    ['--relay-observer']);
  const frame = (signer, payload, createdAt = now()) => signed(signer, 24200, [['p', s.agent.pub]],
    nip44.encrypt(JSON.stringify(payload), nip44.getConversationKey(hexToBytes(signer.skHex), s.agent.pub)), createdAt);
  const results = async () => (await relay.published())
    .filter((e) => e.kind === 24200 && e.pubkey === s.agent.pub)
    .map((e) => ownerView(s, e))
    .flatMap((f) => (f.kind === 'batch' ? f.payload.events : [f]))
    .filter((f) => f.kind === 'control_result');
  try {
    const first = s.message('long job');
    await s.send(first);
    await s.waitPrompts(1);
    const cancel = { type: 'cancel_turn', channelId: s.channel.id };

    const forged = { ...frame(s.owner, cancel) };
    forged.content = frame(s.owner, { type: 'cancel_turn', channelId: crypto.randomUUID() }).content;
    const refusals = [
      // The relay link checks every event it reads: a forged frame goes no further.
      [forged, 'relay event failed NIP-01 verification — dropping'],
      [frame(party(keys().hex), cancel), 'observer control frame from non-owner — dropping'],
      [frame(s.owner, cancel, now() + 400), 'observer control frame outside freshness window — dropping'],
    ];
    for (const [event, log] of refusals) {
      await relay.seed([event]);
      await s.h.waitLog(log);
    }
    assert.equal(agentRequests(s.record, 'session/cancel').length, 0, 'no refused frame acted');

    const good = frame(s.owner, cancel);
    await relay.seed([good], { verify: true });
    await s.h.waitLog('agent_returned (cancelled)');
    // The dev relay passes an event once; the replay goes straight down the
    // harness's connection, as a relay that repeats itself would send it.
    await relay.send([['EVENT', 'agent-observer-control', good]]);
    await s.h.waitLog('observer control frame already processed — dropping');
    await waitFor(async () => (await results()).length > 0, { ...SLOW, what: 'the control result' });
    const [result, ...more] = await results();
    assert.deepEqual(result.payload, { type: 'cancel_turn', status: 'sent' });
    assert.equal(result.channelId, s.channel.id);
    assert.deepEqual(more, []);
    assert.equal(agentRequests(s.record, 'session/cancel').length, 1);
    assert.equal(s.prompts().length, 1, 'a cancel drops the batch');
  } finally {
    await s.h.stop();
  }
});
