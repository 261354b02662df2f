// The road of a request through vorn-acp, with the scripted ACP agent and
// the dev relay: the prompt as the agent receives it (sections, event
// blocks, scope hints, reply instructions), a batch of events in time
// order, the harness's reactions added and taken back, a failing context
// read that only drops its section, and failing prompts retried or
// dead-lettered with their notice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { now, SLOW } from '../lib/harness-run.mjs';
import { signed, watchRelay } from '../lib/relay-watch.mjs';
import {
  agentRequests, arrivals, eventsSection, promptTime, reactionsBy, reactionsOn, scopeSection, section, standingSections,
  startChannelHarness, threadHints,
} from '../lib/turn-prompts.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });
const watch = watchRelay(() => relay);

test('a batch of events in time order, framed as the agent must see it, and reactions added then taken back', async () => {
  const s = await startChannelHarness(relay, { prompts: [{ steps: [{ waitForFile: 'release-1' }] }, {}] },
    ['--multiple-event-handling', 'queue']);
  await watch.mark();
  try {
    const first = s.message('Deploy the **staging** build, "now"');
    await s.send(first);
    await s.waitPrompts(1);
    assert.deepEqual(s.prompts()[0], [...standingSections, scopeSection(first, s.channel), eventsSection([first], s.channel)]);
    const [session] = agentRequests(s.record, 'session/new');
    assert.equal(session.params.systemPrompt, undefined, 'a first-generation agent gets its standing context in-band');

    // Three more arrive while the turn runs, not in the order they were written.
    const t = now();
    const later = [
      s.message('third', { createdAt: t + 2 }), s.message('second', { createdAt: t + 1 }), s.message('fourth', { createdAt: t + 3 }),
    ];
    for (const e of later) await s.send(e);
    // A seen reaction on every event, the working one on the first.
    await waitFor(async () => (await reactionsBy(relay, s.agent.pub)).length === 5, { ...SLOW, what: 'the reactions' });
    const during = await reactionsBy(relay, s.agent.pub);
    assert.deepEqual(reactionsOn(during, first.id), ['👀', '💬']);
    for (const e of later) assert.deepEqual(reactionsOn(during, e.id), ['👀'], 'queued, not yet worked on');

    s.release('release-1');
    await s.waitPrompts(2);
    const ordered = [later[1], later[0], later[2]];
    // The session holds the standing context already.
    assert.deepEqual(s.prompts()[1], [scopeSection(ordered[2], s.channel), eventsSection(ordered, s.channel)]);
    assert.match(s.prompts()[1][1], /^<vorn-events count="3">\n--- Event 1 \(@mention\) ---\nEvent ID: /);

    // Both turns over: every reaction of the harness is deleted again.
    await waitFor(async () => (await reactionsBy(relay, s.agent.pub)).length === 0,
      { ...SLOW, what: () => `reactions removed\n${s.h.stdout()}` });
    const published = (await watch.published()).filter((e) => e.pubkey === s.agent.pub);
    const added = published.filter((e) => e.kind === 7);
    for (const e of [first, ...later]) assert.deepEqual(reactionsOn(added, e.id), ['👀', '💬']);
    const deleted = new Set(published.filter((e) => e.kind === 5)
      .flatMap((d) => d.tags.filter((t) => t[0] === 'e').map((t) => t[1])));
    assert.deepEqual([...deleted].sort(), added.map((r) => r.id).sort());
    assert.equal(s.prompts().length, 2);
  } finally {
    await s.h.stop();
  }
});

test('a thread read that fails drops its section and the turn goes on', async () => {
  const s = await startChannelHarness(relay, {});
  try {
    const root = signed(s.owner, 9, [['h', s.channel.id]], 'release plan', now());
    await relay.seed([root], { verify: true, broadcast: false });
    const reply = s.message('and the rollback?', { tags: [['e', root.id, '', 'root']] });
    await s.send(reply);
    await s.waitPrompts(1);
    const rootLine = `[1] ${root.pubkey} (${promptTime(root.created_at)}): release plan`;
    assert.deepEqual(s.prompts()[0], [
      ...standingSections,
      scopeSection(reply, s.channel, threadHints.included),
      section('thread-context', rootLine, [['included', 1], ['total', 2], ['truncated', 'false']]),
      eventsSection([reply], s.channel),
    ]);

    // The relay fails the thread read of the next thread, both attempts.
    const other = signed(s.owner, 9, [['h', s.channel.id]], 'incident notes', now());
    await relay.seed([other], { verify: true, broadcast: false });
    await relay.scriptHttp({ method: 'POST', path: '/query', bodyIncludes: `"#e":["${other.id}"]`, status: 500, body: { error: 'boom' }, times: 2 });
    const failing = s.message('who is on call?', { tags: [['e', other.id, '', 'root']] });
    await s.send(failing);
    await s.waitPrompts(2);
    assert.deepEqual(s.prompts()[1], [scopeSection(failing, s.channel, threadHints.notIncluded), eventsSection([failing], s.channel)]);
    await s.waitLogged(/agent_returned agent=0 outcome=ok/g, 2);
    assert.ok(s.h.stdout().includes('thread context fetch failed: '), s.h.stdout());
    assert.deepEqual((await relay.pendingScripts()).http, [], 'both attempts reached the relay');
  } finally {
    await s.h.stop();
  }
});

test('a failing prompt is retried after its back-off; a missing model is dead-lettered at once with its notice', async () => {
  const s = await startChannelHarness(relay, {
    prompts: [{ error: { code: -32000, message: 'overloaded' } }, {}, { error: { code: -32002, message: 'model not found: m-9' } }],
  });
  try {
    const first = s.message('build it');
    await s.send(first);
    await s.waitLogged(/requeueing failed batch with backoff channel_id=\S+ attempt=1 max=10 delay_secs=[\d.]+ events=1/g);
    const [, at, delay] = s.h.stdout().match(/^(\S+) +WARN \S+ requeueing failed batch with backoff .* delay_secs=([\d.]+)/m);
    const due = Date.parse(at) + Number(delay) * 1000;
    assert.ok(delay >= 4 && delay <= 6, `the first back-off is 5 s ± a fifth, got ${delay}`);
    // Nothing else happens meanwhile: the end of the back-off alone brings
    // the retry out.
    await s.waitPrompts(2);
    const [failed, retried] = arrivals(s.record, 'session/prompt');
    assert.deepEqual(retried.message.params, failed.message.params, 'the same batch in the same session');
    assert.ok(retried.at >= due, 'not before its back-off');
    await s.waitLogged(/agent_returned agent=0 outcome=ok/g);

    await watch.mark();
    await s.send(s.message('and ship it'));
    const notices = async () => (await watch.published()).filter((e) => e.kind === 9 && e.pubkey === s.agent.pub);
    await waitFor(async () => (await notices()).length > 0, { ...SLOW, what: () => `the failure notice\n${s.h.stdout()}` });
    const [notice, ...more] = await notices();
    assert.deepEqual(more, []);
    assert.equal(notice.content, "⚠️ I couldn't process the last request: the configured model wasn't found at the provider's " +
      'endpoint. Open agent settings, select a different model from the dropdown, and save your changes. Restart the ' +
      'agent to apply the new configuration, then re-send your request.');
    assert.deepEqual(notice.tags, [['h', s.channel.id]], 'a top-level request gets a top-level notice');
    assert.ok(s.h.stdout().includes('dead-lettering batch immediately — model not found'), s.h.stdout());
    assert.equal(s.prompts().length, 3, 'not retried');
  } finally {
    await s.h.stop();
  }
});
