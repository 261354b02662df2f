// vorn-acp with --lazy-pool against the dev relay: no agent until work
// waits; the wake, the turn, the idle sleep and the next wake; a wake that
// fails (the agent exits at once) is retried after its delay, and the
// harness stays up and stops in order either way.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { SLOW, assertOrderlyStop, processesWith } from '../lib/harness-run.mjs';
import { startChannelHarness } from '../lib/turn-prompts.mjs';

let relay;
before(async () => { relay = await startRelay(); });
after(async () => { await relay?.stop(); });

const agentsOf = (h) => processesWith(h.marker).filter((pid) => pid !== h.child.pid);
const count = (text, part) => text.split(part).length - 1;

test('a lazy pool wakes for work, runs the turn, sleeps when idle and wakes again', async () => {
  const s = await startChannelHarness(relay, {}, ['--lazy-pool', '--idle-pool-sleep', '1']);
  try {
    assert.deepEqual(agentsOf(s.h), [], 'no agent before work waits');

    await s.send(s.message('first job'));
    await s.h.waitLog('agent_pool_ready agents=1');
    await s.waitPrompts(1);
    await s.waitLogged(/agent_returned agent=0 outcome=ok/g);
    await s.h.waitLog('idle pool sleep bound reached — tearing pool back to lazy state');
    await waitFor(() => agentsOf(s.h).length === 0, { ...SLOW, what: 'the sleeping pool has no agent' });

    await s.send(s.message('second job'));
    await s.waitLogged(/agent_pool_ready agents=1/g, 2);
    await s.waitLogged(/agent_returned agent=0 outcome=ok/g, 2);
    // The new agent process keeps a record of its own.
    assert.match(s.prompts().at(-1).at(-1), /Content: second job/);
    assert.ok(!s.h.stdout().includes('result channel closed'), s.h.stdout());

    s.h.child.kill('SIGTERM');
    await assertOrderlyStop(relay, s.h, 4902);
    assert.ok(!s.h.stderr().includes('Sanitizer'), s.h.stderr());
  } finally {
    await s.h.stop();
  }
});

test('a wake whose agent exits at once fails, is retried after 5 s, and the harness stays up', async () => {
  const s = await startChannelHarness(relay, {}, ['--lazy-pool', '--respond-to', 'anyone'], { agentCommand: ['false'] });
  try {
    await s.send(s.message('anyone there?'));
    await s.h.waitLog('agent initialize failed: Agent process exited unexpectedly');
    // The retry comes with the event still waiting, 5 s after the failure.
    await waitFor(() => count(s.h.stdout(), 'agent initialize failed: ') >= 2,
      { timeoutMs: 20000, what: () => `the retried wake\n${s.h.stdout()}` });
    const [first, second] = [...s.h.stdout().matchAll(/^(\S+) +ERROR \S+ agent initialize failed: /gm)].map((m) => Date.parse(m[1]));
    assert.ok(second - first >= 5000, `retried ${second - first} ms after the failure, not before its delay`);
    assert.equal(s.h.child.exitCode, null, 'still running');
    // The harness logs the failure, then ends the agent's group and waits
    // for it: the agent is looked for once that is done (a loaded run saw
    // it still there right after the log).
    await waitFor(() => agentsOf(s.h).length === 0, { ...SLOW, what: () => `no agent left: ${agentsOf(s.h)}` });

    s.h.child.kill('SIGTERM');
    await assertOrderlyStop(relay, s.h, 4902);
    assert.ok(!s.h.stderr().includes('Sanitizer'), s.h.stderr());
  } finally {
    await s.h.stop();
  }
});
