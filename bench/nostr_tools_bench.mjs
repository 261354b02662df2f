// Times nostr-tools verifyEvent on the event nostr_bench signed and, given
// the nostr_bench program, our verify in rounds interleaved with it (one run
// of nostr_bench's BM_Verify, then one of nostr-tools, five times), so that
// the ratio compares medians taken under the same machine load.
//   node bench/nostr_tools_bench.mjs <event.json> [nostr_bench]
// nostr-tools is resolved from the test kit in testing/.
import { createRequire } from 'node:module';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'testing', 'package.json'));
const { verifyEvent } = require('nostr-tools/pure');

const [eventPath, nostrBench] = process.argv.slice(2);
if (!eventPath) {
  console.error('usage: nostr_tools_bench.mjs <event.json> [nostr_bench]');
  process.exit(2);
}
const event = JSON.parse(readFileSync(eventPath, 'utf8'));

// verifyEvent caches its verdict on the object: time it on fresh copies.
const fresh = () => ({
  id: event.id, pubkey: event.pubkey, created_at: event.created_at, kind: event.kind,
  tags: event.tags, content: event.content, sig: event.sig,
});
if (!verifyEvent(fresh())) {
  console.error('nostr-tools rejects the sample event');
  process.exit(1);
}

function timeIt(iterations) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < iterations; i++) verifyEvent(fresh());
  return Number(process.hrtime.bigint() - start) / iterations;
}
timeIt(200); // warm-up: JIT and noble's precomputed tables
let iterations = 200;
while (timeIt(iterations) * iterations < 5e8 && iterations < 1e6) iterations *= 2;
// One run of our BM_Verify, in ns per verification.
function ours() {
  const out = path.join(mkdtempSync(path.join(tmpdir(), 'nostr-bench-')), 'verify.json');
  const r = spawnSync(nostrBench, ['--benchmark_filter=^BM_Verify$', `--benchmark_out=${out}`,
    '--benchmark_out_format=json'], { encoding: 'utf8', maxBuffer: 16 << 20 });
  if (r.status !== 0) throw new Error(`nostr_bench failed: ${r.stderr}`);
  const unit = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
  const results = JSON.parse(readFileSync(out, 'utf8'));
  rmSync(path.dirname(out), { recursive: true, force: true });
  const run = results.benchmarks.find((b) => b.name === 'BM_Verify');
  return run.real_time * unit[run.time_unit];
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const theirRuns = [];
const ourRuns = [];
for (let round = 0; round < 5; round++) {
  if (nostrBench) ourRuns.push(ours());
  theirRuns.push(timeIt(iterations));
}
const theirs = median(theirRuns);
console.log(`  nostr-tools verifyEvent: ${(theirs / 1000).toFixed(1)} us/op (median of 5 x ${iterations}) (the base of the ratio)`);
if (nostrBench) {
  const oursNs = median(ourRuns);
  console.log(`  our verify:              ${(oursNs / 1000).toFixed(1)} us/op (median of 5 runs of BM_Verify)`);
  // Native code with the raw libsecp256k1 calls against the JavaScript
  // library on the same event: at least fifty times.
  console.log(`  nostr-tools verify / our verify: ${(theirs / oursNs).toFixed(1)}x, in the same interleaved rounds ` +
    '(goal: at least 50x)');
}
