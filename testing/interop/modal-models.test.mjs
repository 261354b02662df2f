// Racing deploys of one agent against the fake Modal service, through the
// real vorn-modal-sidecar, set up by seeded control-plane consistency
// models (lists that lag, skew, reorder, write created_at as a number or leave it out, transient
// 503s and 429s, a racer terminating sandboxes, deploys killed mid-way):
// every round ends with at most one live sandbox, named by every ok reply
// or ended only after it was given, and every deploy ends by its deadline.
// CI plays a few models with their times compressed; VORN_MODEL_ROUNDS,
// VORN_MODEL_SEED and VORN_MODEL_SCALE play more. Beside them, a lone deploy
// without created_at answers on its first two lists after its create.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { newAgent, runConnector } from '../lib/connector-run.mjs';
import { drawFamilyModel, runModels } from '../lib/consistency-models.mjs';

const FAKE = fileURLToPath(new URL('../modal/main.mjs', import.meta.url));
const BUDGET_SECS = 600;

let modal;
before(async () => {
  modal = await startFake(FAKE, ['--token-id', 'ak-model', '--token-secret', 'as-model-secret']);
});
after(async () => modal?.stop());

function deploy(agent, { killAfterMs } = {}) {
  const request = {
    op: 'deploy',
    provider_config: { image: 'reg.example/harness@sha256:ab', environment: 'dev' },
    agent: { relay_url: 'wss://relay.example', private_key_nsec: agent.nsec,
      launch: { command: 'ferlin', owner_pubkey: 'cd'.repeat(32) } },
  };
  return runConnector('vorn-backend-modal', request,
    { MODAL_SERVER_URL: modal.url, MODAL_TOKEN_ID: 'ak-model', MODAL_TOKEN_SECRET: 'as-model-secret' },
    { killAfterMs, timeoutMs: (BUDGET_SECS + 30) * 1000 });
}

const service = {
  name: 'Modal',
  ignores: ['stale404'],
  blames: /check the harness image/,
  deadlineMs: () => BUDGET_SECS * 1000,
  reset: () => modal.post('/reset'),
  configure: (m) => modal.post('/config', {
    seed: m.seed,
    startPolls: m.seed % 3,
    listLagMaxMs: m.lagMaxMs,
    createdSkewMs: m.skewMs,
    createdAsNumber: m.seed % 5 === 1,
    shuffle: m.shuffle,
    pageSize: 3,
    goneAsNotFound: m.forget || m.seed % 2 === 0,
    ...(m.timeless ? { timelessMs: m.timeless.ms === Infinity ? 1e12 : m.timeless.ms, timelessShare: m.timeless.share } : {}),
    faultShare: m.faultShare,
    faultAfterShare: m.faultAfterShare,
    staleAliveMs: m.staleAliveMs ?? 0,
    youngNotFoundMs: m.byIdLagMs ?? 0,
    racerExitCode: m.forgetListed ? 143 : null,
    forgetListedExited: m.forgetListed ? 1 : 0,
    repeatShare: m.repeatShare ?? 0,
  }),
  deploy,
  calm: () => modal.post('/config', { listLagMs: 0, listLagMaxMs: 0, faultShare: 0, faultAfterShare: 0, staleAliveMs: 0,
    youngNotFoundMs: 0 }),
  racerKill: (agent) => modal.post('/terminate', { agent: agent.pubkey }),
  state: () => modal.get('/state'),
  live: (state, agent) => state.sandboxes
    .filter((sb) => !sb.terminated && sb.state !== 'exited' && sb.tags['vorn.agent-pubkey'] === agent.pubkey)
    .map((sb) => sb.id),
  kills: (state) => state.kills,
  made: (state, agent) => state.sandboxes.filter((sb) => sb.tags['vorn.agent-pubkey'] === agent.pubkey)
    .map((sb) => ({ id: sb.id, madeAt: sb.createdAt, shownAt: sb.shownAt ?? sb.createdAt })),
  unanswered: (state) => state.unanswered,
  // The image's entry point is the harness: a live sandbox runs it.
  whole: () => null,
};

test('a lone deploy answers on its first two lists after its create, with or without created_at', async () => {
  for (const timeless of [false, true]) {
    await modal.post('/reset');
    await modal.post('/config', timeless ? { timelessMs: 1e12 } : {});
    const r = await deploy(newAgent());
    const value = JSON.parse(r.stdout);
    assert.equal(value.ok, true, r.stdout);
    const state = await modal.get('/state');
    const lists = state.calls.filter((c) => c.call === 'sandboxes/list').length;
    const created = state.calls.findIndex((c) => c.call === 'sandboxes/create');
    const after = state.calls.slice(created).filter((c) => c.call === 'sandboxes/list').length;
    assert.equal(after, 2, `${timeless ? 'without' : 'with'} created_at: lists after the create`);
    assert.equal(lists, 3, 'the one before it found nothing');
    assert.equal(value.agent_id, state.sandboxes[0].id);
  }
});

test('rounds of seeded consistency models converge on one live sandbox, or fail honestly', async () => {
  const bad = await runModels(service, { rounds: 3, seed: 6811, scale: 0.25 });
  assert.deepEqual(bad, []);
});

// A later list that lags, a created_at skewed early, the answered sandbox
// ended from outside and forgotten while later deploys' creates are refused
// for its name: what a deploy saw stays seen, ages come from its own clock,
// a name freed again is created again.
test('the families of a growing view converge on one live sandbox, or fail honestly', async () => {
  const bad = await runModels(service, {
    rounds: 3, seed: 6850, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['regress', 'skewold', 'holder'] }),
  });
  assert.deepEqual(bad, []);
});

// Listings that show a sandbox twice (pages that overlap): one id is one
// sandbox, never terminated as a duplicate of itself.
test('listings that repeat entries converge on one live sandbox', async () => {
  const bad = await runModels(service, {
    rounds: 2, seed: 6880, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['dupentry'] }),
  });
  assert.deepEqual(bad, []);
});

// A sandbox ended from outside moments after its create, while its status
// still reads running: the lists that no longer show it outweigh that, no
// ok reply names it, and a new one is made.
test('an end from outside that reads by id do not see yet leads to a new sandbox', async () => {
  const bad = await runModels(service, {
    rounds: 2, seed: 6875, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['stalealive'] }),
  });
  assert.deepEqual(bad, []);
});

// Reads by id that lag behind the create for longer than a call's time,
// while every list shows the new sandbox: the deploy keeps it as its own
// and answers with it, with no create refused for the name it holds.
test('a sandbox the deploy made stays its own however long reads by id lag', async () => {
  const bad = await runModels(service, {
    rounds: 1, seed: 6890, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['younglag'] }),
  });
  assert.deepEqual(bad, []);
});

// A sandbox that exited from outside and that the service forgot once a
// list showed it: clearing it meets "not found", and the read by id after
// that a 504, which proves nothing: the deploy goes on and answers.
test('clearing an exited sandbox the service forgot survives a failed read after it', async () => {
  const bad = await runModels(service, {
    rounds: 2, seed: 6895, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['forgotten'] }),
  });
  assert.deepEqual(bad, []);
});
