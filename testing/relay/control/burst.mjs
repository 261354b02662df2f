// Burst mode: publishes many signed channel events quickly, optionally cutting
// the WebSocket connections at random moments, so a client's recovery can be
// checked against a known set of events.
import { finalizeEvent, generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { hexToBytes } from '@noble/hashes/utils';

const HEX64 = /^[0-9a-fA-F]{64}$/;
const tick = (ms) => new Promise((r) => setTimeout(r, ms));
const SIGNING_SLICE = 50;

// Small seeded generator (mulberry32): the same seed gives the same drop moments.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function positiveInt(value, name, fallback) {
  if (value === undefined) return fallback;
  if (!Number.isInteger(value) || value < 0) throw new Error(`"${name}" must be a non-negative integer`);
  return value;
}

// `drops` distinct event positions in 1 .. count-1, in increasing order.
export function dropPositions(count, drops, random) {
  if (drops > Math.max(0, count - 1)) throw new Error('"drops" must be smaller than "count"');
  const picked = new Set();
  while (picked.size < drops) picked.add(1 + Math.floor(random() * (count - 1)));
  return [...picked].sort((a, b) => a - b);
}

export class BurstRunner {
  constructor(relay) {
    this.relay = relay;
    this.current = null;
    this.generation = 0;
  }

  // spec: {count, channels: [id], kind? (9), mention? (hex pubkey for a "p"
  // tag), signer? (hex secret; default a fresh key), drops? (0), seed?,
  // perTick? (10 events between yields), intervalMs? (0), dropWaitMs? (20000),
  // subIdPrefix? (only cut connections holding such a subscription)}
  // Resolves when every event is published.
  async run(spec) {
    if (this.current?.running) throw new Error('a burst is already running');
    const count = positiveInt(spec.count, 'count', undefined);
    if (count === undefined || count === 0) throw new Error('"count" must be a positive integer');
    const channels = spec.channels;
    if (!Array.isArray(channels) || channels.length === 0 || !channels.every((c) => typeof c === 'string')) {
      throw new Error('"channels" must be a non-empty array of strings');
    }
    if (spec.signer !== undefined && !(typeof spec.signer === 'string' && HEX64.test(spec.signer))) {
      throw new Error('"signer" must be a secret key of 64 hex characters');
    }
    const kind = positiveInt(spec.kind, 'kind', 9);
    const perTick = Math.max(1, positiveInt(spec.perTick, 'perTick', 10));
    const intervalMs = positiveInt(spec.intervalMs, 'intervalMs', 0);
    const dropWaitMs = positiveInt(spec.dropWaitMs, 'dropWaitMs', 20000);
    const seed = positiveInt(spec.seed, 'seed', Math.floor(Math.random() * 2 ** 31));
    const drops = dropPositions(count, positiveInt(spec.drops, 'drops', 0), rng(seed));
    const key = spec.signer ? hexToBytes(spec.signer) : generateSecretKey();

    // Signed in slices with the event loop served between them: a large
    // burst takes the relay's thread for minutes, and its clients must not
    // take it for dead meanwhile (their pings go unanswered otherwise).
    const events = [];
    for (let i = 0; i < count; i++) {
      const tags = [['h', channels[i % channels.length]]];
      if (spec.mention) tags.push(['p', spec.mention]);
      events.push(finalizeEvent({ kind, created_at: Math.floor(Date.now() / 1000), tags, content: `burst event ${i + 1} of ${count}` }, key));
      if ((i + 1) % SIGNING_SLICE === 0) await tick(0);
    }

    const generation = ++this.generation;
    // When the first event goes out, and the relay's processor time (ms)
    // then: the signing above is the relay's, not its clients'.
    const usage = process.cpuUsage();
    const state = {
      running: true, seed, author: getPublicKey(key), count, published: 0,
      ids: events.map((e) => e.id), dropsAt: drops, dropped: [],
      publishingAt: Date.now(), publishingCpuMs: (usage.user + usage.system) / 1000,
    };
    this.current = state;
    const live = () => this.generation === generation;
    let next = 0;
    for (let i = 0; i < count && live(); i++) {
      if (drops[next] === i) {
        next += 1;
        state.dropped.push({ index: i, conns: await this.dropSubscribers(spec.subIdPrefix, dropWaitMs, live) });
      }
      this.relay.store.submit(events[i]);
      state.published = i + 1;
      if ((i + 1) % perTick === 0) await tick(intervalMs);
    }
    state.running = false;
    return state;
  }

  // Waits for a connection that holds a subscription, then cuts it (and every
  // other such connection) without a close frame.
  async dropSubscribers(prefix, waitMs, live) {
    const deadline = Date.now() + waitMs;
    for (;;) {
      const targets = [...this.relay.connections.values()].filter((c) => c.open
        && [...c.subs.keys()].some((id) => prefix === undefined || id.startsWith(prefix)));
      if (targets.length > 0) {
        for (const c of targets) c.terminate();
        return targets.map((c) => c.id);
      }
      if (!live() || Date.now() > deadline) return [];
      await tick(2);
    }
  }

  status() {
    return this.current ?? { running: false };
  }

  stop() {
    this.generation += 1;
    if (this.current) this.current.running = false;
  }
}
