// Setup mode against the dev relay: a mention is answered with a threaded
// nudge sent over the relay link's socket (no HTTP submission), once, and no
// agent process is started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { keys, now, startHarness } from '../lib/harness-run.mjs';

test('setup mode answers a mention once with a nudge sent over the socket, and starts no agent', async () => {
  const relay = await startRelay();
  const agent = keys();
  const user = keys();
  const channel = '0b6f3e1d-2c4a-4b8e-9f1a-6d5c4b3a2e10';
  await relay.channels([{ id: channel, name: 'general', members: [agent.pub, user.pub] }]);
  const payload = { agent_name: 'Scout', agent_pubkey: agent.pub,
    requirements: [{ surface: 'env_key', key: 'OPENAI_API_KEY' }] };
  const h = startHarness(relay, agent, { args: ['--respond-to', 'anyone'],
    env: { VORN_ACP_SETUP_PAYLOAD: JSON.stringify(payload), VORN_AUTH_TAG: '["auth","not an owner"]' } });
  try {
    await h.waitLog(`setup-mode: subscribed to channel ${channel}`);
    assert.ok(!h.stdout().includes('vorn-acp starting'), 'no configuration summary in setup mode');
    const attestationLines = h.stdout().split('\n').filter((l) => l.includes('VORN_AUTH_TAG'));
    assert.equal(attestationLines.length, 1, `one warning for the bad attestation:\n${attestationLines.join('\n')}`);
    assert.match(attestationLines[0], /WARN .*VORN_AUTH_TAG verification failed: .* — falling back/);
    const mention = (text) => finalizeEvent({ kind: 9, created_at: now(), content: text,
      tags: [['h', channel], ['p', agent.pub]] }, user.secret);
    const asked = mention('hello?');
    await relay.seed([asked], { verify: true });
    await h.waitLog('setup-mode: nudge published');
    await waitFor(async () => (await relay.events()).some((e) => e.pubkey === agent.pub && e.kind === 9),
      { what: 'the nudge stored by the relay' });
    const sent = (await relay.frames({ dir: 'in' })).filter((f) => f.text?.startsWith('["EVENT"'))
      .map((f) => JSON.parse(f.text)[1]).filter((e) => e.pubkey === agent.pub && e.kind === 9);
    assert.equal(sent.length, 1, 'the nudge went out as an EVENT frame on the socket');
    assert.equal((await relay.requests({ path: '/events' })).length, 0, 'no HTTP submission');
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
