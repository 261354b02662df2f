// A real harness in a fake sandbox: vorn-backend-e2b deploys, the fake E2B
// starts the built vorn-acp with the environment the connector wrote, and
// the harness connects to the dev relay as the agent, with the scripted ACP
// agent started from the arguments it was given.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { reply, newAgent } from '../lib/connector-run.mjs';

const FAKE = fileURLToPath(new URL('../e2b/main.mjs', import.meta.url));
const CERT = fileURLToPath(new URL('../e2b/tls/cert.pem', import.meta.url));
const AGENT_MAIN = fileURLToPath(new URL('../agent/main.mjs', import.meta.url));

let e2b;
let relay;
let dir;
before(async () => {
  relay = await startRelay({ auth: true });
  e2b = await startFake(FAKE, ['--api-key', 'k']);
  // The template's image: the harness and the dev tools as built here.
  await e2b.post('/templates', { harness: { path: `${process.env.VORN_BIN_DIR}:${process.env.PATH}` } });
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'e2b-harness-'));
});
after(async () => {
  await e2b?.post('/reset');
  await e2b?.stop();
  await relay?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the deployed harness joins the relay as the agent and is found running on the next deploy', async () => {
  const agent = newAgent();
  const owner = newAgent();
  const script = path.join(dir, 'agent-script.json');
  const record = path.join(dir, 'agent-record.jsonl');
  fs.writeFileSync(script, JSON.stringify({}));
  const request = {
    op: 'deploy',
    provider_config: { template_id: 'harness', domain: 'api.e2b.test', envd_domain: 'e2b.test', deploy_deadline_seconds: 60 },
    agent: {
      relay_url: relay.url,
      private_key_nsec: agent.nsec,
      respond_to: 'owner-only',
      launch: {
        command: 'node',
        args: [AGENT_MAIN, '--record', record],
        env: { VORN_TEST_AGENT_SCRIPT: script, VORN_LOG: 'vorn_acp=debug' },
        owner_pubkey: owner.pubkey,
      },
    },
  };
  const env = { E2B_API_KEY: 'k', HTTPS_PROXY: e2b.url, SSL_CERT_FILE: CERT };
  const r = await reply('vorn-backend-e2b', request, env);
  assert.equal(r.value.ok, true, r.line);
  const id = r.value.agent_id;

  const harness = async () => (await e2b.get('/state')).sandboxes.find((s) => s.sandboxID === id).processes[0];
  await waitFor(async () => (await relay.connections()).some((c) => c.authed.includes(agent.pubkey)), {
    timeoutMs: 60000,
    what: 'the harness authenticated as the agent',
  }).catch(async (e) => {
    const p = await harness();
    throw new Error(`${e.message}\nharness stdout: ${p.stdout}\nstderr: ${p.stderr}`);
  });
  const p = await harness();
  assert.equal(p.running, true, p.stderr);
  assert.equal(p.cmd, 'vorn-acp');
  assert.deepEqual(p.args, []);
  assert.equal(p.envs.VORN_RELAY_URL, relay.url);
  assert.equal(p.envs.VORN_ACP_AGENT_ARGS, `${AGENT_MAIN},--record,${record}`);

  // The coding agent was started with the arguments of the launch block.
  await waitFor(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').includes('"initialize"'), {
    timeoutMs: 60000,
    what: 'the agent got its initialize request',
  });

  const again = await reply('vorn-backend-e2b', request, env);
  assert.equal(again.value.agent_id, id);
  assert.equal((await e2b.get('/state')).sandboxes.find((s) => s.sandboxID === id).processes.length, 1);
});
