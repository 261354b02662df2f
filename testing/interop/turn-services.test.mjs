// The harness's turn services against the dev relay: reactions added and
// removed, the turn metric and the observer frames decrypted by nostr-tools
// as the owner, and the prompt's thread context kept to its own channel.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { finalizeEvent, verifyEvent, getPublicKey } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { hexToBytes } from '@noble/hashes/utils';
import { startRelay } from '../lib/relay-control.mjs';
import { startTurnDriver } from '../lib/turn-driver.mjs';

const agentSk = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const agentPk = getPublicKey(hexToBytes(agentSk));
const ownerSk = 'c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add';
const ownerPk = getPublicKey(hexToBytes(ownerSk));
const userSk = '0000000000000000000000000000000000000000000000000000000000000005';
const channel = '0f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';
const elsewhere = '1f9e6c1a-2b3d-4e5f-8a7b-6c5d4e3f2a1b';

const ownerView = (event) => JSON.parse(nip44.decrypt(event.content, nip44.getConversationKey(hexToBytes(ownerSk), event.pubkey)));
const userEvent = (kind, tags, content, createdAt = 1700000000) =>
  finalizeEvent({ kind, tags, content, created_at: createdAt }, hexToBytes(userSk));

let relay;
let driver;
before(async () => { relay = await startRelay({}); });
after(async () => {
  if (driver) assert.equal((await driver.stop()).code, 0);
  await relay?.stop();
});
beforeEach(async () => {
  if (driver) assert.equal((await driver.stop()).code, 0);
  await relay.reset();
  driver = startTurnDriver({ relayUrl: relay.url, key: agentSk });
});

const published = async (kind) => (await relay.events()).filter((e) => e.kind === kind);

test('reactions are added, and the clean-up removes both of them from every event', async () => {
  const events = [userEvent(9, [['h', channel]], 'one'), userEvent(9, [['h', channel]], 'two', 1700000001)];
  await relay.seed(events);
  for (const e of events) {
    assert.deepEqual(await driver.op({ op: 'react', target: e.id, emoji: '👀' }), { op: 'react', ok: true });
  }
  await driver.op({ op: 'react', target: events[0].id, emoji: '💬' });
  const reactions = await published(7);
  assert.equal(reactions.length, 3);
  for (const r of reactions) {
    assert.ok(verifyEvent(r));
    assert.equal(r.pubkey, agentPk);
  }
  assert.deepEqual(reactions.map((r) => [r.content, r.tags]).sort(), [
    ['👀', [['e', events[0].id]]], ['👀', [['e', events[1].id]]], ['💬', [['e', events[0].id]]],
  ].sort());

  await driver.op({ op: 'clear', ids: events.map((e) => e.id) });
  const deletions = await published(5);
  assert.equal(deletions.length, 3);
  assert.deepEqual(deletions.map((d) => d.tags[0][1]).sort(), reactions.map((r) => r.id).sort());
  // The second event never got "💬": that removal finds nothing.
  assert.equal(driver.logged('reaction remove: no reaction event found').length, 1);
  assert.equal((await published(7)).length, 0);  // the relay honoured the deletions
});

test('an invalid target publishes nothing', async () => {
  await driver.op({ op: 'react', target: 'nope', emoji: '👀' });
  assert.equal((await published(7)).length, 0);
  assert.match(driver.logged(/^reaction add: invalid event ID: /)[0].message, /^reaction add: invalid event ID: /);
});

test('the turn metric decrypts for the owner with nostr-tools', async () => {
  const usage = { known: true, input: 10, output: 5, total: 15, cost: 0.5, accInput: 100, accOutput: 50, accTotal: 150, accCost: 5, model: 'm', session: 'sess-9', seq: 3 };
  await driver.op({ op: 'metric', owner: ownerPk, turnId: 'turn-7:initial', sessionId: 'sess-9', channel, stopReason: 'end_turn', usage, harness: 'claude-code' });
  const [metric] = await published(44200);
  assert.ok(verifyEvent(metric));
  assert.deepEqual(metric.tags, [['p', ownerPk], ['agent', agentPk]]);
  const payload = ownerView(metric);
  assert.deepEqual(Object.keys(payload), ['harness', 'model', 'channelId', 'sessionId', 'turnId', 'turnSeq', 'timestamp', 'turn', 'cumulative', 'deltaReliable', 'stopReason']);
  assert.equal(payload.harness, 'claude-code');
  assert.equal(payload.channelId, channel);
  assert.equal(payload.turnId, 'turn-7:initial');
  assert.deepEqual(payload.turn, { inputTokens: 10, outputTokens: 5, totalTokens: 15, costUsd: 0.5 });
  assert.deepEqual(payload.cumulative, { inputTokens: 100, outputTokens: 50, totalTokens: 150, costUsd: 5 });
  assert.equal(payload.deltaReliable, true);
  assert.match(payload.timestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);

  // Without an owner nothing is published.
  await driver.op({ op: 'metric', turnId: 't', sessionId: 's', stopReason: 'error', usage });
  assert.equal((await published(44200)).length, 1);
});

test('a flood of observer frames stays within budget and every frame decrypts for the owner', async () => {
  const big = 'x'.repeat(40000);
  const frames = [
    { kind: 'acp_read', channel, payload: { body: big } },
    { kind: 'turn_started', channel: elsewhere, payload: { source: 'channel' } },
    { kind: 'acp_read', channel, payload: { huge: 'y'.repeat(100000) } },
  ];
  // 360 frames of up to 100 kB, each encrypted for the owner and each
  // ciphertext read for held secrets as it is signed and sent: in the
  // sanitizer tree on two loaded cores this takes minutes.
  const answer = await driver.op({ op: 'observer', owner: ownerPk, frames, repeat: 120 }, { timeoutMs: 400000 });
  assert.ok(answer.dropped > 0, JSON.stringify(answer));
  // Observer frames are ephemeral: the relay passes them on without storing them.
  const relayed = (await relay.published()).filter((e) => e.kind === 24200);
  assert.equal(relayed.length, answer.published);
  let newestSeq = 0;
  for (const e of relayed) {
    assert.ok(verifyEvent(e));
    assert.deepEqual(e.tags, [['p', ownerPk], ['agent', agentPk], ['frame', 'telemetry']]);
    const frame = ownerView(e);
    assert.ok(JSON.stringify(frame).length < 65536);
    const seqs = frame.kind === 'batch' ? frame.payload.events.map((f) => f.seq) : [frame.seq];
    newestSeq = Math.max(newestSeq, ...seqs);
    for (const f of frame.kind === 'batch' ? frame.payload.events : [frame]) {
      if (f.payload.huge !== undefined) assert.match(f.payload.huge, /…\[elided \d+ bytes\]…/);
    }
  }
  assert.equal(newestSeq, 360);  // the newest survive; the oldest were dropped
});

test('thread context comes from this channel only', async () => {
  const root = userEvent(9, [['h', elsewhere]], 'a root in another channel');
  const replies = [1, 2, 3].map((i) =>
    userEvent(9, [['h', channel], ['e', root.id, '', 'root']], `reply ${i}`, 1700000000 + i));
  await relay.seed([root, ...replies]);
  const last = replies[2];
  const { context } = await driver.op({ op: 'context', channel, limit: 10, event: last });
  assert.equal(context.thread, true);
  assert.equal(context.rootIncluded, false);
  assert.deepEqual(context.messages.map((m) => m.content), ['reply 1', 'reply 2', 'reply 3']);

  // The same thread rooted in this channel carries its root.
  const ownRoot = userEvent(9, [['h', channel]], 'a root here');
  const answer = userEvent(9, [['h', channel], ['e', ownRoot.id, '', 'root']], 'answer', 1700000010);
  await relay.seed([ownRoot, answer]);
  const again = await driver.op({ op: 'context', channel, limit: 10, event: answer });
  assert.equal(again.context.rootIncluded, true);
  assert.deepEqual(again.context.messages.map((m) => m.content), ['a root here', 'answer']);
});
