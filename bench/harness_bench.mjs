// The harness under a dev relay with one scripted agent:
//   - turn dispatch, the harness's own share: from the relay writing a
//     mention to the harness's connection to the agent receiving
//     "session/prompt", less the time the dev relay took to answer the reads
//     the turn made before its prompt, as the relay itself records them (a
//     later turn makes one, the authors' profiles) (goal: at most 2 ms
//     median and 5 ms max over the later turns); the first turn, which opens
//     the channel's session, makes its reads one after another in the order
//     they must come, so it takes at most their answers and that same share;
//   - resident memory of the harness process when idle, after start-up and
//     after 20 and 50 turns (goal: at most 12 MiB after 50 turns).
//   node bench/harness_bench.mjs BUILD_BIN_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { startRelay, waitFor } from '../testing/lib/relay-control.mjs';

const bin = process.argv[2];
const root = fileURLToPath(new URL('..', import.meta.url));
// The test kit's packages (npm ci in testing/).
const require = createRequire(join(root, 'testing', 'package.json'));
const { finalizeEvent, generateSecretKey, getPublicKey } = require('nostr-tools/pure');
const { bytesToHex } = require('@noble/hashes/utils');
const rounds = 50;
const memoryAfter = [20, 50];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// VmRSS with its anonymous and file-backed parts (the mapped code of the
// program and its shared libraries) from /proc.
function idleMemory(when) {
  const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
  const mib = (k) => (k / 1024).toFixed(1);
  const goal = when === `after ${rounds} turns` ? ' (goal: at most 12 MiB)' : '';
  console.log(`  harness resident memory, idle with one agent, ${when}: ${mib(kb('VmRSS'))} MiB ` +
    `(anonymous ${mib(kb('RssAnon'))} MiB, file-backed ${mib(kb('RssFile'))} MiB)${goal}`);
}

const relay = await startRelay();
const dir = mkdtempSync(join(tmpdir(), 'vorn-harness-bench-'));
const agent = generateSecretKey();
const owner = generateSecretKey();
const agentPub = getPublicKey(agent);
const channel = '5d2c9a40-3b1e-4f6a-8c7d-1e2f3a4b5c6d';
await relay.channels([{ id: channel, name: 'bench', members: [agentPub, getPublicKey(owner)] }]);
// Profiles for both: a prompt's author read that finds nothing is tried
// again 500 ms later, which would be all the latency measured.
await relay.seed([[agent, 'bench-agent'], [owner, 'bench-owner']].map(([key, name]) => finalizeEvent({
  kind: 0, created_at: Math.floor(Date.now() / 1000) - 60, content: JSON.stringify({ name }), tags: [] }, key)),
{ verify: true });
const record = join(dir, 'record.jsonl');
// Protocol version 1: the official SDK's version-2 schema refuses the
// harness's "session/new".
writeFileSync(join(dir, 'script.json'), JSON.stringify({ initialize: { protocolVersion: 1 },
  prompts: [{ stopReason: 'end_turn' }] }));
const child = spawn(`${bin}/vorn-acp`, ['--relay-url', relay.url, '--agent-command', 'node',
  '--agent-args', join(root, 'testing/agent/main.mjs'), '--agent-owner', getPublicKey(owner), '--no-typing'], {
  cwd: dir,
  stdio: ['ignore', 'pipe', 'inherit'],
  env: { PATH: process.env.PATH, VORN_PRIVATE_KEY: bytesToHex(agent), VORN_TEST_AGENT_SCRIPT: join(dir, 'script.json'),
    VORN_TEST_AGENT_RECORD: record },
});
let log = '';
child.stdout.on('data', (d) => { log += d; });
try {
  await waitFor(() => log.includes(`subscribed to channel ${channel}`), { timeoutMs: 60000, what: 'the harness start' });
  await sleep(3000);
  idleMemory('after start-up');

  const prompts = () => readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
    .filter((r) => r.in && r.in.includes('"method":"session/prompt"'));
  const latencies = [];
  const relayReads = [];
  for (let i = 0; i < rounds; i++) {
    const before = prompts().length;
    const seqBefore = Math.max(0, ...(await relay.requests()).map((r) => r.seq));
    const event = finalizeEvent({ kind: 9, created_at: Math.floor(Date.now() / 1000), content: `ping ${i}`,
      tags: [['h', channel], ['p', agentPub]] }, owner);
    await relay.seed([event], { verify: true });
    const got = await waitFor(() => prompts().length > before && prompts()[before], { timeoutMs: 10000, what: 'a prompt' })
      .catch(() => null);
    if (!got) {
      console.log('  turn dispatch latency: no prompt reached the agent (turn dispatch is not in this build)');
      break;
    }
    const out = (await relay.frames({ dir: 'out' })).find((f) => typeof f.text === 'string' && f.text.includes(event.id));
    if (!out) continue;
    latencies.push(got.at - out.at);
    // The reads the relay answered between the mention going out and the
    // prompt reaching the agent; writes (the reaction, sent in the
    // background) are no part of the wait.
    await sleep(300);
    const made = (await relay.requests()).filter((r) => r.seq > seqBefore && r.at >= out.at &&
      r.answeredAt !== undefined && r.answeredAt <= got.at && (r.method === 'GET' || r.path === '/query'));
    relayReads.push({ count: made.length, ms: made.reduce((sum, r) => sum + (r.answeredAt - r.at), 0) });
    await sleep(50);
    if (memoryAfter.includes(latencies.length) && latencies.length < rounds) {
      await sleep(1000);
      idleMemory(`after ${latencies.length} turns`);
    }
  }
  if (latencies.length) {
    await sleep(1000);
    idleMemory(`after ${latencies.length} turns`);
    // The first turn opens the channel's session: its core memory, channel
    // context and canvas reads and the agent's session/new come before the
    // prompt. The later turns reuse the session and make one read.
    const [first, ...later] = latencies;
    const own = latencies.map((l, i) => l - relayReads[i].ms);
    const [firstOwn, ...laterOwn] = own;
    const laterReads = relayReads.slice(1).map((r) => r.ms);
    const fmt = (x) => x.toFixed(2);
    console.log(`  turn dispatch (relay event out -> session/prompt at the agent), the ${later.length} later turns: ` +
      `median ${fmt(median(later))} ms, max ${fmt(Math.max(...later))} ms`);
    console.log(`    the dev relay's answers to the reads they made before their prompts (the authors' profiles, ` +
      `${median(relayReads.slice(1).map((r) => r.count))} a turn), as the relay timed them: median ` +
      `${fmt(median(laterReads))} ms, max ${fmt(Math.max(...laterReads))} ms`);
    console.log(`    the harness's own share (each turn less its reads): median ${fmt(median(laterOwn))} ms ` +
      `(goal: at most 2 ms), max ${fmt(Math.max(...laterOwn))} ms (goal: at most 5 ms)`);
    console.log(`  the first turn, which opens the channel's session: ${fmt(first)} ms, of which the relay's answers to ` +
      `its ${relayReads[0].count} reads, made one after another: ${fmt(relayReads[0].ms)} ms; the harness's own share ` +
      `${fmt(firstOwn)} ms (goal: at most 5 ms, so the turn takes no longer than its reads in their order)`);
  }
} finally {
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  await relay.stop();
  rmSync(dir, { recursive: true, force: true });
}
