// Racing deploys of one agent against the fake E2B set up by seeded
// control-plane consistency models (lists that lag behind creates and kills,
// skew, reorder and hide start times, transient 503s and 429s on every call,
// a racer killing sandboxes, deploys killed mid-way): every round ends with at most one
// live sandbox running one harness, named by every ok reply or killed only
// after it was given, and every deploy ends by its deadline. CI plays a few
// models with their times compressed; VORN_MODEL_ROUNDS, VORN_MODEL_SEED and
// VORN_MODEL_SCALE play more.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { runConnector } from '../lib/connector-run.mjs';
import { drawFamilyModel, runModels } from '../lib/consistency-models.mjs';

const FAKE = fileURLToPath(new URL('../e2b/main.mjs', import.meta.url));
const CERT = fileURLToPath(new URL('../e2b/tls/cert.pem', import.meta.url));
const KEY = 'e2b_model_key';
const DEADLINE_SECS = 40;

let e2b;
let image;
before(async () => {
  e2b = await startFake(FAKE, ['--api-key', KEY]);
  image = fs.mkdtempSync(path.join(os.tmpdir(), 'e2b-models-'));
  fs.mkdirSync(path.join(image, 'bin'));
  fs.writeFileSync(path.join(image, 'bin', 'vorn-acp'), '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });
});
after(async () => {
  await e2b?.stop();
  if (image) fs.rmSync(image, { recursive: true, force: true });
});

const service = {
  name: 'E2B',
  deadlineMs: () => DEADLINE_SECS * 1000,
  reset: () => e2b.post('/reset', { templates: { tpl: { path: `${path.join(image, 'bin')}:/usr/bin:/bin` } } }),
  async configure(m) {
    if (m.foreign) {
      const made = new Date(Date.now() - 60000).toISOString();
      await e2b.post('/sandboxes', { sandboxes: [
        { sandboxID: 'sb-other-agent', startedAt: made, harness: true,
          metadata: { 'vorn.agent-pubkey': 'ee'.repeat(32), 'vorn.managed-by': 'vorn-backend-e2b' } },
        { sandboxID: 'sb-unmarked', startedAt: made, harness: true, metadata: {} },
      ].slice(0, m.foreign) });
    }
    return this.setUp(m);
  },
  setUp: (m) => e2b.post('/config', {
    seed: m.seed,
    listLagMaxMs: m.lagMaxMs,
    lagKills: true,
    startSkewMs: m.skewMs,
    shuffle: m.shuffle,
    ...(m.timeless ? { timelessMs: m.timeless.ms === Infinity ? 1e12 : m.timeless.ms, timelessShare: m.timeless.share } : {}),
    faultShare: m.faultShare,
    faultAfterShare: m.faultAfterShare,
    ...(m.stale404 ? { staleGetMs: m.stale404.ms, staleGetShare: m.stale404.share } : {}),
    staleAliveMs: m.staleAliveMs ?? 0,
    ackLostCreates: m.ackLost ?? 0,
    firstGetFails: m.firstByIdFails ?? false,
    ignoreFilter: Boolean(m.foreign),
    repeatShare: m.repeatShare ?? 0,
  }),
  deploy(agent, { killAfterMs }) {
    const request = {
      op: 'deploy',
      provider_config: { template_id: 'tpl', domain: 'api.e2b.test', envd_domain: 'e2b.test',
        deploy_deadline_seconds: DEADLINE_SECS },
      agent: { relay_url: 'wss://relay.example', private_key_nsec: agent.nsec,
        launch: { command: 'node', owner_pubkey: 'cd'.repeat(32) } },
    };
    return runConnector('vorn-backend-e2b', request, { E2B_API_KEY: KEY, HTTPS_PROXY: e2b.url, SSL_CERT_FILE: CERT },
      { killAfterMs, timeoutMs: (DEADLINE_SECS + 30) * 1000 });
  },
  calm: () => e2b.post('/config', { listLagMs: 0, listLagMaxMs: 0, faultShare: 0, faultAfterShare: 0, staleGetMs: 0,
    staleAliveMs: 0, ackLostCreates: 0, firstGetFails: false }),
  racerKill: (agent) => e2b.post('/kill', { agent: agent.pubkey }),
  endHarness: (agent) => e2b.post('/endharness', { agent: agent.pubkey }),
  harnessEnds: (state) => state.harnessEnds,
  state: () => e2b.get('/state'),
  live: (state, agent) => state.sandboxes
    .filter((sb) => sb.state === 'running' && sb.metadata['vorn.agent-pubkey'] === agent.pubkey)
    .map((sb) => sb.sandboxID),
  kills: (state) => state.kills,
  made: (state, agent) => state.sandboxes.filter((sb) => sb.metadata['vorn.agent-pubkey'] === agent.pubkey)
    .map((sb) => ({ id: sb.sandboxID, madeAt: sb.createdAt, shownAt: Date.parse(sb.startedAt) })),
  unanswered: (state) => state.unanswered,
  whole(state, id) {
    const twice = state.sandboxes.find((sb) => sb.processes.length > 1);
    if (twice) return `${twice.sandboxID} got ${twice.processes.length} harnesses`;
    const kept = state.sandboxes.find((sb) => sb.sandboxID === id);
    const running = kept.processes.filter((p) => p.cmd === 'vorn-acp' && p.running).length;
    return running === 1 ? null : `the live sandbox ${id} runs ${running} harnesses`;
  },
};

test('rounds of seeded consistency models converge on one live sandbox, or fail honestly', async () => {
  const bad = await runModels(service, { rounds: 3, seed: 6801, scale: 0.25 });
  assert.deepEqual(bad, []);
});

// A later list that lags, a start time skewed early, a read by id behind
// the list, the answered sandbox ended from outside: what a deploy saw
// stays seen, ages come from its own clock, a stale 404 is asked again.
test('the families of a growing view converge on one live sandbox, or fail honestly', async () => {
  const bad = await runModels(service, { rounds: 4, seed: 6840, scale: 1, draw: drawFamilyModel });
  assert.deepEqual(bad, []);
});

// Lists that show a sandbox twice, or sandboxes of others (a service that
// ignores the filter): one id is one sandbox, and a deploy answers with or
// kills only one whose own metadata names its agent.
test('lists that repeat entries or show others\' sandboxes converge on the agent\'s own', async () => {
  const bad = await runModels(service, {
    rounds: 4, seed: 6880, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['dupentry', 'foreign'] }),
  });
  assert.deepEqual(bad, []);
});

// A sandbox killed from outside moments after its create, while reads by
// id still find it alive: envd and the lists that no longer show it
// outweigh them, and a new sandbox is made within the deadline.
test('an end from outside that reads by id do not see yet leads to a new sandbox', async () => {
  const bad = await runModels(service, {
    rounds: 2, seed: 6870, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['stalealive'] }),
  });
  assert.deepEqual(bad, []);
});

// Sandboxes left by deploys whose creates were answered as failed rank
// first and never run, and the first read by id of each fails once: the
// later deploys replace them as abandoned and answer.
test('orphans ranked first are replaced through a failed read, and the later deploys answer', async () => {
  const bad = await runModels(service, {
    rounds: 2, seed: 6880, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['orphans'] }),
  });
  assert.deepEqual(bad, []);
});

// The harness of the first sandbox that runs one ends after it ran, the
// sandbox left running: a reply is checked against the harness right
// before it, so none names that sandbox after, and the deploys still
// running replace it within their deadline, its creator's own included.
test('a harness that ends after it ran is replaced, and no later reply names it', async () => {
  const bad = await runModels(service, {
    rounds: 2, seed: 6890, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['lateexit'] }),
  });
  assert.deepEqual(bad, []);
});
