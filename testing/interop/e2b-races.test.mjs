// Deploys of one agent that race against the kit's fake E2B, in rounds of
// ten, condition by condition: creates and starts that are slow, lists that
// lag behind (by a fixed time, or on some calls only), start times skewed
// between sandboxes, sandboxes listed without their start time at first,
// and deploys killed (SIGKILL) mid-way. Every round ends with one sandbox
// running one harness, named by every "ok" reply, and nothing else of the
// agent left running.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { runConnector } from '../lib/connector-run.mjs';
import { roundsPerCondition, runConditions } from '../lib/race-rounds.mjs';

const FAKE = fileURLToPath(new URL('../e2b/main.mjs', import.meta.url));
const CERT = fileURLToPath(new URL('../e2b/tls/cert.pem', import.meta.url));
const KEY = 'e2b_test_key';

let e2b;
let image;
before(async () => {
  e2b = await startFake(FAKE, ['--api-key', KEY]);
  image = fs.mkdtempSync(path.join(os.tmpdir(), 'e2b-races-'));
  fs.mkdirSync(path.join(image, 'bin'));
  fs.writeFileSync(path.join(image, 'bin', 'vorn-acp'), '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });
});
after(async () => {
  await e2b?.stop();
  if (image) fs.rmSync(image, { recursive: true, force: true });
});

const templates = () => ({ tpl: { path: `${path.join(image, 'bin')}:/usr/bin:/bin` } });

const service = {
  name: 'E2B',
  reset: () => e2b.post('/reset', { templates: templates() }),
  async deploy(agent, { killAfterMs, provider = {} } = {}) {
    const request = {
      op: 'deploy',
      provider_config: { template_id: 'tpl', domain: 'api.e2b.test', envd_domain: 'e2b.test', ...provider },
      agent: { relay_url: 'wss://relay.example', private_key_nsec: agent.nsec, launch: { command: 'node', owner_pubkey: 'cd'.repeat(32) } },
    };
    return runConnector('vorn-backend-e2b', request, { E2B_API_KEY: KEY, HTTPS_PROXY: e2b.url, SSL_CERT_FILE: CERT },
      { killAfterMs, timeoutMs: 120000 });
  },
  state: () => e2b.get('/state'),
  live: (state, agent) => state.sandboxes
    .filter((sb) => sb.state === 'running' && sb.metadata['vorn.agent-pubkey'] === agent.pubkey)
    .map((sb) => sb.sandboxID),
  check(state, id) {
    for (const sb of state.sandboxes) {
      if (sb.processes.length > 1) return `${sb.sandboxID} got ${sb.processes.length} harnesses`;
    }
    const kept = state.sandboxes.find((sb) => sb.sandboxID === id);
    const running = kept.processes.filter((p) => p.cmd === 'vorn-acp' && p.running);
    return running.length === 1 ? null : `the kept sandbox ${id} runs ${running.length} harnesses`;
  },
};

const config = (body) => () => e2b.post('/config', body);
const script = (rules) => () => e2b.post('/script', { rules });
const both = (...steps) => async () => {
  for (const step of steps) await step();
};


const conditions = [
  { name: 'slow creates (300 ms) and slow starts (800 ms)',
    prepare: script([{ route: 'create', delayMs: 300, forever: true }, { route: 'start', delayMs: 800, forever: true }]) },
  { name: 'creates answered 300 ms late', prepare: script([{ route: 'create', answerDelayMs: 300, forever: true }]) },
  { name: 'a little apart', starts: [0, 0, 200, 400, 600, 800, 1000, 1400, 2200, 2200],
    prepare: script([{ route: 'create', answerDelayMs: 1000, forever: true }, { route: 'start', delayMs: 800, forever: true }]) },
  { name: 'a list that shows a sandbox once it is 2.5 s old', prepare: config({ listLagMs: 2500 }) },
  { name: 'a list that shows a sandbox once it is 6 s old', prepare: config({ listLagMs: 6000 }) },
  { name: 'a 1 s lag on a fifth of the list calls', prepare: config({ listLagMs: 1000, lagShare: 0.2 }) },
  { name: 'start times 5 s apart at most, a 2 s lag', prepare: config({ startSkewMs: 5000, listLagMs: 2000 }) },
  { name: 'listed without its start time for its first second', prepare: config({ timelessMs: 1000 }) },
  { name: 'the same, deploys a little apart', starts: [0, 0, 200, 400, 600, 800, 1000, 1400, 2200, 2200],
    prepare: both(config({ timelessMs: 1000 }), script([{ route: 'create', answerDelayMs: 600, forever: true }])) },
  // Its sandbox, which never gets a harness, is replaced a call's time (a
  // quarter of the 40 s) after it was made, not waited on to the deadline.
  { name: 'one deploy killed after its create, then nine more', starts: [0, ...Array(9).fill(2500)], kills: { 0: 800 },
    options: { provider: { deploy_deadline_seconds: 40 } }, within: 30000,
    prepare: script([{ route: 'create', answerDelayMs: 1500, times: 1 }]) },
  { name: 'three deploys killed while their create is answered', kills: { 0: 800, 3: 800, 7: 800 },
    options: { provider: { deploy_deadline_seconds: 40 } },
    prepare: script([{ route: 'create', answerDelayMs: 1500, forever: true }]) },
  { name: 'three deploys killed at 0.6, 1.2 and 2.6 s, a 1 s lag', kills: { 1: 600, 4: 1200, 8: 2600 },
    options: { provider: { deploy_deadline_seconds: 40 } },
    prepare: both(config({ listLagMs: 1000 }), script([{ route: 'start', delayMs: 800, forever: true }])) },
];

test('racing deploys converge on one live sandbox and one agent_id, condition by condition', async () => {
  const table = await runConditions(service, conditions, roundsPerCondition(2));
  assert.deepEqual(table.filter((row) => row.good !== row.run).map((row) => `${row.name}: ${row.faults.join('; ')}`), []);
});
