// Setup mode against the dev relay: a mention is answered with a threaded
// nudge that the relay accepted, a refused nudge is not counted as sent, and
// no agent process is started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import { startRelay } from '../lib/relay-control.mjs';
import { keys, now, startHarness } from '../lib/harness-run.mjs';

test('setup mode answers a mention with a nudge once the relay accepted it, and starts no agent', async () => {
  const relay = await startRelay();
  const agent = keys();
  const user = keys();
  const channel = '0b6f3e1d-2c4a-4b8e-9f1a-6d5c4b3a2e10';
  await relay.channels([{ id: channel, name: 'general', members: [agent.pub, user.pub] }]);
  const payload = { agent_name: 'Scout', agent_pubkey: agent.pub,
    requirements: [{ surface: 'env_key', key: 'OPENAI_API_KEY' }] };
  const h = startHarness(relay, agent, { args: ['--respond-to', 'anyone'],
    env: { VORN_ACP_SETUP_PAYLOAD: JSON.stringify(payload) } });
  try {
    await h.waitLog(`setup-mode: subscribed to channel ${channel}`);
    assert.ok(!h.stdout().includes('vorn-acp starting'), 'no configuration summary in setup mode');
    // The first submission is refused: no nudge counts as published.
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200,
      body: { event_id: '', accepted: false, message: 'blocked: not now' } });
    const mention = (text) => finalizeEvent({ kind: 9, created_at: now(), content: text,
      tags: [['h', channel], ['p', agent.pub]] }, user.secret);
    await relay.seed([mention('are you there?')], { verify: true });
    await h.waitLog('setup-mode: failed to publish nudge: failed to publish setup nudge: relay refused it: blocked: not now');
    const asked = mention('hello?');
    await relay.seed([asked], { verify: true });
    await h.waitLog('setup-mode: nudge published');
    const nudges = (await relay.events()).filter((e) => e.pubkey === agent.pub && e.kind === 9);
    assert.equal(nudges.length, 1);
    const nudge = nudges[0];
    assert.ok(verifyEvent(nudge));
    assert.ok(nudge.content.startsWith('**Scout** needs configuration before it can respond:\n- set `OPENAI_API_KEY` in Edit Agent → Environment variables\n\nOpen Edit Agent in the Vorn app to set these.'), nudge.content);
    assert.ok(nudge.content.endsWith('```vorn:config-nudge\n' + JSON.stringify(payload) + '\n```'), nudge.content);
    assert.ok(nudge.tags.some((t) => t[0] === 'e' && t[1] === asked.id));
    assert.ok(nudge.tags.some((t) => t[0] === 'p' && t[1] === user.pub));
    assert.ok(!existsSync(h.marker), 'no agent was started');
  } finally {
    await h.stop();
    await relay.stop();
  }
});
