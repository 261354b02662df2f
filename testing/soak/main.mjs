// The harness under random faults for a set time: vorn-acp with two
// scripted agents against the dev relay, owner mentions trickling in and
// bursts of 1,000 events, while the relay delays every HTTP answer and
// WebSocket message by 0-3 s, drops sockets, and agent processes are
// killed. At the end it checks every mention was delivered exactly once
// (by the harness's delivery receipts) and prints the figures.
//
//   node testing/soak/main.mjs --minutes 20 --bin build/release/bin [--log harness.log]
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { parseArgs } from 'node:util';
import { finalizeEvent } from 'nostr-tools/pure';
import { hexToBytes } from '@noble/hashes/utils';
import { startRelay, waitFor } from '../lib/relay-control.mjs';

const { values: opts } = parseArgs({
  options: {
    minutes: { type: 'string', default: '20' },
    bin: { type: 'string' },
    // Where the harness's log goes at the end, for a look at what happened.
    log: { type: 'string' },
  },
});
if (opts.bin) process.env.VORN_BIN_DIR = opts.bin;
process.env.VORN_SOURCE_DIR ??= join(import.meta.dirname, '../..');
const { keys, processesWith, startHarness } = await import('../lib/harness-run.mjs');

const minutes = Number(opts.minutes);
if (!(minutes > 0)) throw new Error('--minutes must be a positive number');
const CHANNELS = 4;
const BURST = 1000;
const stamp = () => new Date().toISOString().slice(11, 19);
const say = (text) => console.log(`[${stamp()}] ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const between = (lo, hi) => lo + Math.random() * (hi - lo);

function rssKb(pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
  return m ? Number(m[1]) : 0;
}

// Event ids of the harness's delivery receipts, with the number of times
// each was receipted.
function receipts(stdout) {
  const seen = new Map();
  for (const m of stdout.matchAll(/turn delivered Vorn events for channel \S+: ([0-9a-f,]+)/g)) {
    for (const id of m[1].split(',')) seen.set(id, (seen.get(id) ?? 0) + 1);
  }
  return seen;
}

// Turns started: each claims an agent for its prompt.
const prompts = (stdout) => (stdout.match(/ agent_claimed /g) ?? []).length;

// Memory is read at a quiet moment, both at the start and at the end: right
// after a burst the process still holds the burst's working set, and the
// harness hands freed memory back every 30 s.
const QUIET_MS = 45000;

const relay = await startRelay();
const agent = keys();
const owner = keys();
const channels = Array.from({ length: CHANNELS }, (_, i) => ({ id: crypto.randomUUID(), name: `soak-${i + 1}` }));
await relay.channels(channels.map((c) => ({ ...c, members: [agent.pub, owner.pub] })));

const published = new Set();
let aborts = 0;
let harness;
// What harnesses that ended left behind: their output.
const ended = { stdout: '' };
const allStdout = () => ended.stdout + harness.stdout();
let faultsOn = false;
const counters = { drops: 0, httpDrops: 0, kills: 0, bursts: 0, restarts: 0 };

function start() {
  const h = startHarness(relay, agent, {
    args: ['--agents', '2', '--agent-owner', owner.pub, '--no-base-prompt', '--no-memory', '--respond-to', 'anyone',
      '--multiple-event-handling', 'queue'],
    env: { VORN_LOG: 'vorn_acp=info,vorn_acp::dispatch=debug' },
    script: { prompts: [{ steps: [{ message: 'on it' }, { sleepMs: 150 }] }] },
  });
  h.exited.then(({ code, signal }) => {
    if (h.stopping) return;
    aborts += 1;
    say(`harness ended unexpectedly (code ${code}, signal ${signal}) — restarting\n${h.stderr().slice(-4000)}`);
    ended.stdout += h.stdout();
    if (faultsOn) {
      counters.restarts += 1;
      harness = start();
    }
  });
  return h;
}

async function mention(channel) {
  const ev = finalizeEvent({ kind: 9, created_at: Math.floor(Date.now() / 1000), content: `soak ${published.size}`,
    tags: [['h', channel.id], ['p', agent.pub]] }, owner.secret);
  published.add(ev.id);
  await relay.seed([ev], { verify: true });
}

async function burst() {
  counters.bursts += 1;
  const done = await relay.burst({ count: BURST, channels: channels.map((c) => c.id), mention: agent.pub,
    signer: owner.hex, perTick: 50, intervalMs: 20 });
  for (const id of done.ids) published.add(id);
}

// Every HTTP path and the WebSocket messages get fresh random delays; now
// and then an HTTP request is dropped unanswered.
async function faultTick() {
  const http = [{ pathRegex: '^/(query|count|events)$', delayMs: { min: 0, max: 3000 }, times: 10 }];
  if (Math.random() < 0.1) {
    http.push({ pathRegex: '^/(query|count|events)$', drop: true });
    counters.httpDrops += 1;
  }
  const ws = ['REQ', 'EVENT'].map((on) => ({ on, delayMs: { min: 0, max: 3000 }, times: 5 }));
  await relay.script({ http, ws });
}

async function loop(name, gapMs, body) {
  while (faultsOn) {
    await sleep(between(...gapMs));
    if (!faultsOn) break;
    try {
      await body();
    } catch (e) {
      say(`${name}: ${e.message}`);
    }
  }
}

harness = start();
await harness.waitLog('agent_pool_ready agents=2');
for (const c of channels) await harness.waitLog(`subscribed to channel ${c.id}`);
say(`harness up (pid ${harness.child.pid}); soaking for ${minutes} min`);
// Warm-up: a first mention and a first burst, delivered before the start
// figure of memory is taken.
await mention(channels[0]);
await burst();
await waitFor(() => {
  const got = receipts(allStdout());
  return [...published].every((id) => got.has(id));
}, { timeoutMs: 300000, intervalMs: 500, what: 'the warm-up delivered' });
say(`warm-up delivered (${published.size} events), rss ${rssKb(harness.child.pid)} kB; quiet for ${QUIET_MS / 1000} s`);
await sleep(QUIET_MS);
const rssStart = rssKb(harness.child.pid);
say(`rss at the start ${rssStart} kB`);

faultsOn = true;
const until = Date.now() + minutes * 60000;
const loops = [
  loop('mentions', [500, 3000], () => mention(channels[Math.floor(Math.random() * CHANNELS)])),
  loop('faults', [1000, 3000], faultTick),
  loop('drops', [20000, 60000], async () => { counters.drops += 1; await relay.drop(); }),
  // Slower than a slot's crash circuit opens (3 crashes within 60 s).
  loop('kills', [45000, 90000], async () => {
    const agents = processesWith(harness.marker).filter((pid) => pid !== harness.child.pid);
    if (!agents.length) return;
    process.kill(agents[Math.floor(Math.random() * agents.length)], 'SIGKILL');
    counters.kills += 1;
  }),
  loop('bursts', [180000, 300000], burst),
  (async () => {
    while (Date.now() < until) {
      await sleep(Math.min(60000, until - Date.now()));
      say(`${published.size} published, ${receipts(allStdout()).size} delivered, rss ${rssKb(harness.child.pid)} kB`);
    }
    faultsOn = false;
  })(),
];
await Promise.all(loops);
say('faults off; waiting for the rest to be delivered');
// Until everything is delivered, or nothing more has been for three minutes.
for (let last = -1, since = Date.now(); ;) {
  const got = receipts(allStdout());
  if ([...published].every((id) => got.has(id))) break;
  if (got.size !== last) {
    last = got.size;
    since = Date.now();
  } else if (Date.now() - since > 180000) {
    say('deliveries stopped before every event was delivered');
    break;
  }
  await sleep(2000);
}

say(`rss ${rssKb(harness.child.pid)} kB; quiet for ${QUIET_MS / 1000} s`);
await sleep(QUIET_MS);
const rssEnd = rssKb(harness.child.pid);
const promptCount = prompts(allStdout());
const delivered = receipts(allStdout());
const lost = [...published].filter((id) => !delivered.has(id));
const duplicated = [...delivered].filter(([, n]) => n > 1).map(([id]) => id);
harness.stopping = true;
harness.child.kill('SIGTERM');
const { code } = await harness.exited;
if (opts.log) writeFileSync(opts.log, allStdout());
if (code !== 0 || !harness.stdout().includes('vorn-acp stopped')) aborts += 1;
const left = processesWith(harness.marker).length;
const stderr = harness.stderr();
const reports = (stderr.match(/ERROR: AddressSanitizer|runtime error:|terminate called/g) ?? []).length;
const growth = rssStart ? (rssEnd - rssStart) / rssStart : 0;
await harness.stop();
await relay.stop();

console.log('');
console.log(`minutes            ${minutes}`);
console.log(`events published   ${published.size} (${counters.bursts} bursts of ${BURST})`);
console.log(`events delivered   ${[...published].filter((id) => delivered.has(id)).length}`);
console.log(`prompts            ${promptCount}`);
console.log(`lost               ${lost.length}`);
console.log(`duplicated         ${duplicated.length}`);
console.log(`aborts             ${aborts} (sanitizer/terminate reports ${reports}, processes left ${left})`);
console.log(`faults             ${counters.drops} socket drops, ${counters.httpDrops} HTTP drops, ${counters.kills} agent kills`);
console.log(`rss start / end    ${rssStart} kB / ${rssEnd} kB (${(growth * 100).toFixed(1)}%)`);
const ok = lost.length === 0 && duplicated.length === 0 && aborts === 0 && reports === 0 && left === 0 && growth < 0.1;
console.log(ok ? 'soak passed' : 'soak FAILED');
if (lost.length) console.log(`lost ids: ${lost.slice(0, 10).join(' ')}`);
process.exit(ok ? 0 : 1);
