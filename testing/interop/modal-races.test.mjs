// Deploys of one agent that race against the kit's fake Modal service
// through the real vorn-modal-sidecar, in rounds of ten, condition by
// condition: sandboxes that start slowly or at once (the first then holds
// the name), a find that lags, sandboxes another deploy terminated answered
// "not found", a list whose order changes from call to call, deploys a
// little apart and deploys killed (SIGKILL) mid-way. Every round ends with
// one live sandbox, named by every "ok" reply, and nothing else of the agent
// left running.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { runConnector } from '../lib/connector-run.mjs';
import { roundsPerCondition, runConditions } from '../lib/race-rounds.mjs';

const FAKE = fileURLToPath(new URL('../modal/main.mjs', import.meta.url));

let modal;
before(async () => {
  modal = await startFake(FAKE, ['--token-id', 'ak-race', '--token-secret', 'as-race-secret']);
});
after(async () => modal?.stop());

const service = {
  name: 'Modal',
  reset: () => modal.post('/reset'),
  deploy(agent, { killAfterMs } = {}) {
    const request = {
      op: 'deploy',
      provider_config: { image: 'reg.example/harness@sha256:ab', environment: 'dev' },
      agent: { relay_url: 'wss://relay.example', private_key_nsec: agent.nsec,
        launch: { command: 'ferlin', owner_pubkey: 'cd'.repeat(32) } },
    };
    return runConnector('vorn-backend-modal', request,
      { MODAL_SERVER_URL: modal.url, MODAL_TOKEN_ID: 'ak-race', MODAL_TOKEN_SECRET: 'as-race-secret' },
      { killAfterMs, timeoutMs: 120000 });
  },
  state: () => modal.get('/state'),
  live: (state, agent) => state.sandboxes
    .filter((sb) => !sb.terminated && sb.state !== 'exited' && sb.tags['vorn.agent-pubkey'] === agent.pubkey)
    .map((sb) => sb.id),
};

const config = (body) => () => modal.post('/config', body);

const conditions = [
  { name: 'sandboxes that take two polls to start', prepare: config({ startPolls: 2 }) },
  { name: 'sandboxes that run at once (the first holds the name)', prepare: config({}) },
  { name: 'a little apart', starts: [0, 0, 200, 400, 600, 800, 1000, 1400, 2200, 2200], prepare: config({ startPolls: 2 }) },
  { name: 'a find that does not show sandboxes younger than 3 s', prepare: config({ listLagMs: 3000, startPolls: 2 }) },
  { name: 'a sandbox another deploy terminated answered "not found"', prepare: config({ goneAsNotFound: true, startPolls: 2 }) },
  { name: 'a list whose order changes from call to call', prepare: config({ shuffle: true, pageSize: 3, startPolls: 2 }) },
  { name: 'all of them at once', prepare: config({ listLagMs: 3000, goneAsNotFound: true, shuffle: true, startPolls: 3 }) },
  { name: 'three deploys killed at 0.5, 1 and 2 s', kills: { 1: 500, 4: 1000, 8: 2000 },
    prepare: config({ startPolls: 2, listLagMs: 1000 }) },
];

test('racing deploys converge on one live sandbox and one agent_id, condition by condition', async () => {
  const table = await runConditions(service, conditions, roundsPerCondition(2));
  assert.deepEqual(table.filter((row) => row.good !== row.run).map((row) => `${row.name}: ${row.faults.join('; ')}`), []);
});
