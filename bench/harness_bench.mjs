// The harness under a dev relay with one scripted agent:
//   - turn dispatch latency: from the relay writing a mention to the
//     harness's connection to the agent receiving "session/prompt"
//     (goal: at most 5 ms median and 15 ms max), beside the dev relay's
//     answer to the one read a turn must make before its prompt (the
//     authors' profiles), timed alone from here in the same run;
//   - resident memory of the harness process when idle, after start-up and
//     again after the turns (goal: at most 12 MB both times).
//   node bench/harness_bench.mjs BUILD_BIN_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import { performance } from 'node:perf_hooks';
import { startRelay, waitFor } from '../testing/lib/relay-control.mjs';

const bin = process.argv[2];
const root = fileURLToPath(new URL('..', import.meta.url));
// The test kit's packages (npm ci in testing/).
const require = createRequire(join(root, 'testing', 'package.json'));
const { finalizeEvent, generateSecretKey, getPublicKey } = require('nostr-tools/pure');
const { bytesToHex } = require('@noble/hashes/utils');
const rounds = 20;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// VmRSS with its anonymous and file-backed parts (the mapped code of the
// program and its shared libraries) from /proc.
function idleMemory(when) {
  const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
  const mb = (k) => (k / 1024).toFixed(1);
  console.log(`  harness resident memory, idle with one agent, ${when}: ${mb(kb('VmRSS'))} MB ` +
    `(anonymous ${mb(kb('RssAnon'))} MB, file-backed ${mb(kb('RssFile'))} MB) (goal: at most 12 MB)`);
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

  // The profile read a turn makes, as the harness makes it (NIP-98 signed by
  // the agent), timed from the request out to the whole answer in.
  const profileFilters = JSON.stringify([{ authors: [agentPub, getPublicKey(owner)], kinds: [0] }]);
  const profileRead = async () => {
    const url = `${relay.httpUrl}/query`;
    const auth = finalizeEvent({ kind: 27235, created_at: Math.floor(Date.now() / 1000), content: '',
      tags: [['u', url], ['method', 'POST'], ['payload', createHash('sha256').update(profileFilters).digest('hex')]] }, agent);
    const started = performance.now();
    const r = await fetch(url, { method: 'POST', body: profileFilters, headers: { 'content-type': 'application/json',
      authorization: `Nostr ${Buffer.from(JSON.stringify(auth)).toString('base64')}` } });
    await r.text();
    if (!r.ok) throw new Error(`the profile read was answered ${r.status}`);
    return performance.now() - started;
  };
  await profileRead();
  const reads = [];

  const prompts = () => readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l))
    .filter((r) => r.in && r.in.includes('"method":"session/prompt"'));
  const latencies = [];
  for (let i = 0; i < rounds; i++) {
    const before = prompts().length;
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
    if (out) latencies.push(got.at - out.at);
    await sleep(300);
    reads.push(await profileRead());
    await sleep(50);
  }
  if (latencies.length) {
    await sleep(1000);
    idleMemory(`after ${latencies.length} turns`);
    // The first turn opens the channel's session: its core memory, channel
    // context and canvas reads and the agent's session/new come before the
    // prompt. The later turns reuse the session.
    const [first, ...later] = latencies;
    const worst = later.length ? Math.max(...later) : first;
    console.log(`  turn dispatch latency (relay event out -> session/prompt at the agent), median of ${latencies.length}: ` +
      `${median(latencies).toFixed(2)} ms (goal: at most 5 ms), max ${Math.max(...latencies).toFixed(2)} ms (goal: at most 15 ms)`);
    console.log(`    the first turn, which opens the channel's session: ${first.toFixed(2)} ms; ` +
      `the ${later.length} later turns: median ${median(later.length ? later : [first]).toFixed(2)} ms, max ${worst.toFixed(2)} ms`);
    console.log(`    the dev relay's answer to the one read every turn makes before its prompt (the authors' profiles), ` +
      `timed alone from here: median ${median(reads).toFixed(2)} ms, max ${Math.max(...reads).toFixed(2)} ms`);
  }
} finally {
  child.kill('SIGTERM');
  await new Promise((r) => child.once('exit', r));
  await relay.stop();
  rmSync(dir, { recursive: true, force: true });
}
