// Nothing lost under faults: the dev relay publishes 2,000 signed events into
// the channels the harness's relay link subscribes to and cuts the socket at
// five random moments; the consumer of the link's events sees every event
// exactly once. Run again with a small event queue, so the link also drops
// events for a slow consumer and replays them.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay } from '../lib/relay-control.mjs';
import { startLinkDriver } from '../lib/relay-driver.mjs';

const agentSk = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const channels = ['0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b', '1f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b', '2f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b'];
const COUNT = 2000;
const DROPS = 5;
// A dozen replay pauses without a single event handed on.
const STALL_MS = 60000;

let relay;
let link;
before(async () => { relay = await startRelay({ auth: true }); });
after(async () => { await relay?.stop(); });
afterEach(async () => {
  if (link) assert.equal((await link.stop()).code, 0, link.stderr());
  link = undefined;
  await relay.reset();
});

async function burstThroughLink(env) {
  link = startLinkDriver({ relayUrl: relay.url, key: agentSk, env });
  assert.equal((await link.op({ op: 'connect' })).connected, true);
  for (const channel of channels) await link.op({ op: 'subscribe', channel, kinds: [9] });
  await link.until(() => link.logged(/^EOSE for subscription ch-/).length === channels.length, { what: 'subscriptions' });

  const seed = Number(process.env.VORN_BURST_SEED ?? Math.floor(Math.random() * 2 ** 31));
  const started = Date.now();
  const burst = await relay.burst({ count: COUNT, channels, drops: DROPS, seed });
  assert.equal(burst.dropped.length, DROPS);
  assert.ok(burst.dropped.every((d) => d.conns.length === 1), `each cut hit a live subscribed link (seed ${seed})`);
  const unique = () => new Set(link.events.map((e) => e.id)).size;
  // How long the events take is not this test's to bound: the consumer
  // falls behind as far as a loaded machine lets it, and what the queue
  // could not hold comes back at the replay's own pace (one subscription
  // every 5 s, with room for half the queue). A lost event shows as the
  // count standing still: while any is missing, each replay hands on more.
  for (let had = unique(); had < COUNT; had = unique()) {
    const replays = link.logged('attempting targeted overflow replay').length;
    await link.until(() => unique() > had, {
      timeoutMs: STALL_MS,
      what: `more than ${had} of ${COUNT} events within ${STALL_MS / 1000} s (${replays} replays so far, seed ${seed})`,
    });
  }
  // Late duplicates would show up now.
  await new Promise((r) => setTimeout(r, 300));

  const ids = link.events.map((e) => e.id);
  const want = new Set(burst.ids);
  assert.equal(ids.length, COUNT, `each event exactly once (seed ${seed})`);
  assert.deepEqual(new Set(ids), want);
  const perChannel = Object.fromEntries(channels.map((c) => [c, 0]));
  for (const e of link.events) perChannel[e.channel] += 1;
  assert.deepEqual(Object.values(perChannel).sort(), [666, 667, 667]);
  assert.ok(link.events.at(-1).gen >= DROPS, 'every cut was followed by a new link');
  return { seed, elapsed: Date.now() - started, dropsAt: burst.dropsAt };
}

test(`${COUNT} events, ${DROPS} cut sockets: every event reaches the consumer exactly once`, async (t) => {
  const r = await burstThroughLink({});
  t.diagnostic(`figure: ${COUNT} of ${COUNT} events exactly once under ${DROPS} drops at ${r.dropsAt.join(', ')} (seed ${r.seed}, ${r.elapsed} ms)`);
});

test('the same with a 32-slot event queue: overflowed events come back by targeted replay', async (t) => {
  const r = await burstThroughLink({ VORN_ACP_EVENT_BUFFER: '32' });
  t.diagnostic(`figure: ${COUNT} of ${COUNT} events exactly once with a 32-slot queue (seed ${r.seed}, ${r.elapsed} ms, ${link.logged(/ — dropping event for channel /).length} dropped for a replay, ${link.logged('attempting targeted overflow replay').length} replays)`);
});
