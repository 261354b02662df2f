// vorn-acp as a relay participant, against the dev relay and the scripted
// ACP agent: each way out of the harness (SIGTERM, SIGINT, SIGHUP, the owner's
// "!shutdown", the inactivity bound) ends with its close code, "vorn-acp
// stopped", status 0 and no agent process left; membership notifications
// count only from the relay.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, verifyEvent } from 'nostr-tools/pure';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SLOW, assertOrderlyStop, keys, now, processesWith, startHarness } from '../lib/harness-run.mjs';

test('signals stop the harness in order: close code 4902, offline presence, no agent left', async () => {
  const relay = await startRelay();
  try {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
      await relay.reset();
      const agent = keys();
      const h = startHarness(relay, agent);
      try {
        await h.waitLog('presence set to online');
        assert.equal(processesWith(h.marker).filter((pid) => pid !== h.child.pid).length, 1, 'the eager pool started its agent');
        h.child.kill(signal);
        await assertOrderlyStop(relay, h, 4902);
        assert.match(h.stdout(), /shutting down shutdown_cause="?Terminated/);
        const presence = (await relay.published()).filter((e) => e.kind === 20001 && e.pubkey === agent.pub);
        assert.deepEqual(presence.map((e) => e.content), ['online', 'offline']);
        for (const e of presence) {
          assert.ok(verifyEvent(e));
          assert.deepEqual(e.tags, []);
        }
      } finally {
        await h.stop();
      }
    }
  } finally {
    await relay.stop();
  }
});

test('the owner stops the harness with "!shutdown", whatever case the owner was configured in', async () => {
  const relay = await startRelay();
  const agent = keys();
  const owner = keys();
  const stranger = keys();
  const channel = '7c1a1f5e-0d4b-4c57-9a39-2f4c6b1e9d21';
  await relay.channels([{ id: channel, name: 'ops', members: [agent.pub, owner.pub] }]);
  const h = startHarness(relay, agent, { args: ['--agent-owner', owner.pub.toUpperCase()] });
  try {
    await h.waitLog(`subscribed to channel ${channel}`);
    const command = (who) => finalizeEvent({ kind: 9, created_at: now(), content: ' !shutdown ',
      tags: [['h', channel], ['p', agent.pub]] }, who.secret);
    // A stranger's command is an ordinary message, dropped by the gate.
    await relay.seed([command(stranger)], { verify: true });
    await h.waitLog('inbound author gate — dropping event');
    assert.equal(h.child.exitCode, null);
    // With no turn running, "!cancel" is a no-op and "!rotate" drops idle sessions.
    const owned = (text) => finalizeEvent({ kind: 9, created_at: now(), content: text,
      tags: [['h', channel], ['p', agent.pub]] }, owner.secret);
    await relay.seed([owned('!cancel')], { verify: true });
    await h.waitLog(`!cancel received but no in-flight task — no-op channel_id=${channel}`);
    await relay.seed([owned('!rotate')], { verify: true });
    await h.waitLog(`!rotate received — invalidated idle channel session(s) channel_id=${channel} invalidated=0`);
    await relay.seed([command(owner)], { verify: true });
    await assertOrderlyStop(relay, h, 4902);
    assert.ok(h.stdout().includes('shutdown command from owner — exiting gracefully'), h.stdout());
  } finally {
    await h.stop();
    await relay.stop();
  }
});

test('SIGTERM while a turn runs: the turn gets its grace, then its agent and the agent\'s process group are gone', async () => {
  const relay = await startRelay();
  const agent = keys();
  const owner = keys();
  const channel = '5e2d8c41-3b7a-4f0e-9c6d-1a2b3c4d5e6f';
  await relay.channels([{ id: channel, name: 'work', members: [agent.pub, owner.pub] }]);
  // The turn leaves a process in the agent's group behind it and ends a
  // while after the signal.
  const script = { initialize: { protocolVersion: 1 },
    prompts: [{ steps: [{ grandchild: {} }, { message: 'working' }, { sleepMs: 3000 }] }] };
  const h = startHarness(relay, agent, { args: ['--agent-owner', owner.pub], script });
  try {
    await h.waitLog(`subscribed to channel ${channel}`);
    const mention = finalizeEvent({ kind: 9, created_at: now(), content: 'please look',
      tags: [['h', channel], ['p', agent.pub]] }, owner.secret);
    await relay.seed([mention], { verify: true });
    await waitFor(() => readFileSync(h.marker, 'utf8').includes('session/prompt'), { ...SLOW, what: 'the prompt' });
    await waitFor(() => processesWith(h.marker).length === 3, { what: 'harness, agent and its grandchild' });
    h.child.kill('SIGTERM');
    await assertOrderlyStop(relay, h, 4902);
    const out = h.stdout();
    assert.ok(out.includes('shutdown: waiting for in-flight prompts'), out);
    assert.ok(out.includes('reaped checked-out agent on shutdown'), out);
    assert.ok(!out.includes('grace period expired'), out);
  } finally {
    await h.stop();
    await relay.stop();
  }
});

test('the inactivity bound stops an idle harness with close code 4901', async () => {
  const relay = await startRelay();
  const h = startHarness(relay, keys(), { args: ['--exit-after-inactivity', '2', '--no-presence'] });
  try {
    await assertOrderlyStop(relay, h, 4901);
    assert.ok(h.stdout().includes('inactivity bound reached — exiting gracefully inactivity_seconds=2'), h.stdout());
    assert.ok(!h.stdout().includes('presence set to'), 'no presence with --no-presence');
  } finally {
    await h.stop();
    await relay.stop();
  }
});

test('membership notifications act only when the relay signed them', async () => {
  const relay = await startRelay();
  const agent = keys();
  const forger = keys();
  const joined = 'c3b1f0e2-6a4d-4e1f-8b2a-9d7e5f3c1a40';
  const h = startHarness(relay, agent);
  try {
    await h.waitLog('presence set to online');
    const forged = finalizeEvent({ kind: 44100, created_at: now(), content: '',
      tags: [['h', joined], ['p', agent.pub]] }, forger.secret);
    await relay.seed([forged], { verify: true });
    await h.waitLog('membership notification not signed by the relay — dropping');
    await relay.membership([{ channel: joined, pubkey: agent.pub }]);
    await h.waitLog(`membership notification: subscribing to new channel channel_id=${joined}`);
    await waitFor(async () => (await relay.frames({ dir: 'in' }))
      .some((f) => typeof f.text === 'string' && f.text.startsWith(`["REQ","ch-${joined}"`)), { what: 'the new subscription' });
    h.child.kill('SIGTERM');
    await assertOrderlyStop(relay, h, 4902);
  } finally {
    await h.stop();
    await relay.stop();
  }
});


test('a start-up that fails after the agents started leaves none behind', async () => {
  const relay = { url: 'ws://127.0.0.1:1' };
  const h = startHarness(relay, keys());
  try {
    const { code } = await h.exited;
    assert.equal(code, 1);
    assert.match(h.stderr(), /^Error: relay connect error: /);
    assert.ok(h.stdout().includes('agent_pool_ready agents=1'), 'the agent had started');
    assert.deepEqual(processesWith(h.marker), []);
  } finally {
    await h.stop();
  }
});

test('with --relay-observer and an owner, observer frames reach the relay addressed to the owner', async () => {
  const relay = await startRelay();
  const agent = keys();
  const owner = keys();
  const h = startHarness(relay, agent, { args: ['--relay-observer', '--agent-owner', owner.pub] });
  try {
    await h.waitLog('relay observer enabled');
    const frames = await waitFor(async () => {
      const found = (await relay.published()).filter((e) => e.kind === 24200 && e.pubkey === agent.pub);
      return found.length > 0 && found;
    }, { timeoutMs: 20000, what: 'an observer frame' });
    assert.ok(frames.every((e) => verifyEvent(e) && e.tags.some((t) => t[0] === 'p' && t[1] === owner.pub)));
    h.child.kill('SIGTERM');
    await assertOrderlyStop(relay, h, 4902);
  } finally {
    await h.stop();
    await relay.stop();
  }
});

// A channel's first turn reads the owner's core memory and the channel's
// context (huddle instructions, canvas) before the session opens. Neither
// read needs the other: with the memory read answered late or never, the
// context reads still go out at once, and a memory read that never answers
// ends at its own time limit without holding the turn longer.
for (const c of [
  { name: 'answered a second late', rule: { delayMs: 1000 } },
  { name: 'never answered', rule: { hang: true }, logged: 'core fetch timed out' },
]) {
  test(`a channel's first turn sends its memory and context reads together: the memory read ${c.name}`, async () => {
    const relay = await startRelay();
    const agent = keys();
    const owner = keys();
    const channel = '6a1f0c2e-7d3b-4c5a-9e8f-0b1c2d3e4f5a';
    await relay.channels([{ id: channel, name: 'reads', members: [agent.pub, owner.pub] }]);
    const h = startHarness(relay, agent, { args: ['--agent-owner', owner.pub],
      env: { VORN_LOG: 'vorn_acp=debug,riviru::core=info' },
      script: { initialize: { protocolVersion: 1 }, prompts: [{ stopReason: 'end_turn' }] } });
    try {
      await h.waitLog(`EOSE for subscription ch-${channel}`);
      // The memory read is the one query naming the owner with "#p" and a "#d".
      await relay.scriptHttp({ method: 'POST', path: '/query', bodyIncludes: `"#p":["${owner.pub}"]`, ...c.rule });
      await relay.seed([finalizeEvent({ kind: 9, created_at: now(), content: 'first of the channel',
        tags: [['h', channel], ['p', agent.pub]] }, owner.secret)], { verify: true });
      await waitFor(() => readFileSync(h.marker, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
        .some((r) => r.in?.includes('"method":"session/prompt"')), { ...SLOW, what: `the prompt\n${h.stdout()}` });
      const queries = (await relay.requests({ path: '/query' })).map((r) => ({ at: r.time, body: r.body }));
      const memory = queries.find((q) => q.body.includes('"#d"') && q.body.includes(`"#p":["${owner.pub}"]`));
      const context = queries.filter((q) => q.body.includes('"kinds":[48106]') || q.body.includes('"kinds":[40100]'));
      assert.ok(memory, JSON.stringify(queries));
      assert.equal(context.length, 2, JSON.stringify(queries));
      for (const q of context) {
        assert.ok(q.at - memory.at < 700, `a context read went out ${q.at - memory.at} ms after the memory read`);
      }
      if (c.logged) assert.ok(h.stdout().includes(c.logged), h.stdout());
      h.child.kill('SIGTERM');
      await assertOrderlyStop(relay, h, 4902);
    } finally {
      await h.stop();
      await relay.stop();
    }
  });
}

// The harness has an HTTP client of its own: after a turn whose reads went
// over the relay's HTTP interface, libcurl is not mapped in the process.
test('a turn that reads over the relay\'s HTTP interface leaves libcurl unloaded', async () => {
  const relay = await startRelay();
  const agent = keys();
  const owner = keys();
  const channel = '7b2e1d3f-8e4c-4d6b-8f90-1c2d3e4f5a6b';
  await relay.channels([{ id: channel, name: 'http', members: [agent.pub, owner.pub] }]);
  const h = startHarness(relay, agent, { args: ['--agent-owner', owner.pub],
    script: { initialize: { protocolVersion: 1 }, prompts: [{ stopReason: 'end_turn' }] } });
  try {
    await h.waitLog(`EOSE for subscription ch-${channel}`);
    await relay.seed([finalizeEvent({ kind: 9, created_at: now(), content: 'a turn',
      tags: [['h', channel], ['p', agent.pub]] }, owner.secret)], { verify: true });
    await waitFor(() => readFileSync(h.marker, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .some((r) => r.in?.includes('"method":"session/prompt"')), { ...SLOW, what: `the prompt\n${h.stdout()}` });
    assert.ok((await relay.requests({ path: '/query' })).length > 0, 'the turn read over HTTP');
    const maps = readFileSync(`/proc/${h.child.pid}/maps`, 'utf8');
    assert.doesNotMatch(maps, /libcurl/);
    h.child.kill('SIGTERM');
    await assertOrderlyStop(relay, h, 4902);
  } finally {
    await h.stop();
    await relay.stop();
  }
});

// Started through the dynamic loader (as on a noexec mount, where the
// program itself cannot be executed), /proc/self/exe is the loader: the
// harness must take its arguments as given, start its agents' watcher and
// its agents, and hand the agents its environment exactly as given, every
// entry in its order.
test('started through the dynamic loader, the harness runs a turn and stops in order', async () => {
  const relay = await startRelay();
  const agent = keys();
  const owner = keys();
  const channel = '3e1f0a9b-6c2d-4e7f-8a1b-2c3d4e5f6a7b';
  await relay.channels([{ id: channel, name: 'loader', members: [agent.pub, owner.pub] }]);
  const tmp = mkdtempSync(join(tmpdir(), 'vorn-acp-loader-'));
  const out = join(tmp, 'environment.json');
  const h = startHarness(relay, agent, { throughLoader: true, args: ['--agent-owner', owner.pub],
    env: { GLIBC_TUNABLES: 'glibc.malloc.check=0' },
    script: { environmentOut: out, initialize: { protocolVersion: 1 }, prompts: [{ stopReason: 'end_turn' }] } });
  try {
    await h.waitLog(`EOSE for subscription ch-${channel}`);
    assert.match(readFileSync(`/proc/${h.child.pid}/cmdline`, 'latin1'), /ld-linux|ld\.so/);
    await relay.seed([finalizeEvent({ kind: 9, created_at: now(), content: 'through the loader',
      tags: [['h', channel], ['p', agent.pub]] }, owner.secret)], { verify: true });
    await waitFor(() => readFileSync(h.marker, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .some((r) => r.in?.includes('"method":"session/prompt"')), { ...SLOW, what: `the prompt\n${h.stdout()}` });
    await waitFor(() => existsSync(out), { ...SLOW, what: 'the agent\'s environment' });
    assert.deepEqual(JSON.parse(readFileSync(out, 'utf8')), Object.entries(h.env).map(([k, v]) => `${k}=${v}`));
    h.child.kill('SIGTERM');
    await assertOrderlyStop(relay, h, 4902);
    assert.doesNotMatch(h.stdout() + h.stderr(), /unrecognized option/);
  } finally {
    await h.stop();
    await relay.stop();
    rmSync(tmp, { recursive: true, force: true });
  }
});
