// Times nostr-tools verifyEvent on the event nostr_bench signed, and, given
// nostr_bench's JSON results, prints how many times slower it is than ours.
//   node bench/nostr_tools_bench.mjs <event.json> [nostr_bench-results.json]
// nostr-tools is resolved from the test kit in testing/.
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'testing', 'package.json'));
const { verifyEvent } = require('nostr-tools/pure');

const [eventPath, resultsPath] = process.argv.slice(2);
if (!eventPath) {
  console.error('usage: nostr_tools_bench.mjs <event.json> [nostr_bench-results.json]');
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
const runs = Array.from({ length: 5 }, () => timeIt(iterations)).sort((a, b) => a - b);
const theirs = runs[2];
console.log(`nostr-tools verifyEvent: ${(theirs / 1000).toFixed(1)} us/op (median of 5 x ${iterations})`);

if (resultsPath) {
  const results = JSON.parse(readFileSync(resultsPath, 'utf8'));
  const unit = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
  const runs = results.benchmarks.filter((b) => (b.run_name ?? b.name) === 'BM_Verify');
  const ours = runs.find((b) => b.aggregate_name === 'median') ?? runs.find((b) => b.run_type !== 'aggregate');
  if (ours) {
    const oursNs = ours.real_time * unit[ours.time_unit];
    console.log(`our verify: ${(oursNs / 1000).toFixed(1)} us/op`);
    console.log(`nostr-tools verify / our verify: ${(theirs / oursNs).toFixed(1)}x`);
  }
}
