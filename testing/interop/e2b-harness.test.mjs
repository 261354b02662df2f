// A real harness in a fake sandbox: vorn-backend-e2b deploys, the fake E2B
// starts the built vorn-acp with the environment the connector wrote, and
// the harness connects to the dev relay as the agent. A mention from the
// owner then reaches the scripted ACP agent, started from the launch block's
// command and arguments.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { finalizeEvent } from 'nostr-tools/pure';
import { startFake } from '../lib/fake-service.mjs';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { reply, newAgent } from '../lib/connector-run.mjs';
import { SLOW, now, processesWith } from '../lib/harness-run.mjs';

const FAKE = fileURLToPath(new URL('../e2b/main.mjs', import.meta.url));
const CERT = fileURLToPath(new URL('../e2b/tls/cert.pem', import.meta.url));
const AGENT_MAIN = fileURLToPath(new URL('../agent/main.mjs', import.meta.url));
const channel = '7d1e5a3c-2b4f-4c8e-9a6d-0f1e2d3c4b5a';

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

test('the deployed harness joins the relay as the agent, runs the agent for a mention and is found running on the next deploy', async () => {
  const agent = newAgent();
  const owner = newAgent();
  await relay.channels([{ id: channel, name: 'sandboxed', members: [agent.pubkey, owner.pubkey] }]);
  const script = path.join(dir, 'agent-script.json');
  const record = path.join(dir, 'agent-record.jsonl');
  // Protocol version 1, as the harness speaks it (see harness-road).
  fs.writeFileSync(script, JSON.stringify({ initialize: { protocolVersion: 1 }, prompts: [{ steps: [{ message: 'on it' }] }] }));
  const request = {
    op: 'deploy',
    provider_config: { template_id: 'harness', domain: 'api.e2b.test', envd_domain: 'e2b.test', deploy_deadline_seconds: 60 },
    agent: {
      relay_url: relay.url,
      private_key_nsec: agent.nsec,
      respond_to: 'owner-only',
      launch: {
        command: 'node',
        // The record file reaches the agent only as an argument.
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

  const sandbox = async () => (await e2b.get('/state')).sandboxes.find((s) => s.sandboxID === id);
  const harness = async () => (await sandbox()).processes[0];
  const withOutput = (what) => async (e) => {
    const p = await harness();
    throw new Error(`${e.message} (${what})\nharness stdout: ${p.stdout}\nstderr: ${p.stderr}`);
  };
  await waitFor(async () => (await relay.connections()).some((c) => c.authed.includes(agent.pubkey)), {
    ...SLOW, what: 'the harness authenticated as the agent',
  }).catch(withOutput('auth'));
  await waitFor(async () => (await harness()).stdout.includes(`subscribed to channel ${channel}`), {
    ...SLOW, what: 'the channel subscription',
  }).catch(withOutput('subscribe'));
  const p = await harness();
  assert.equal(p.running, true, p.stderr);
  assert.equal(p.cmd, 'vorn-acp');
  assert.deepEqual(p.args, []);
  assert.equal(p.envs.VORN_RELAY_URL, relay.url);
  assert.equal(p.envs.VORN_ACP_AGENT_COMMAND, 'node');
  assert.equal(p.envs.VORN_ACP_AGENT_ARGS, `${AGENT_MAIN},--record,${record}`);
  assert.equal(p.envs.VORN_ACP_AGENT_OWNER, owner.pubkey);
  // The sandbox was created with the same environment.
  assert.deepEqual((await sandbox()).envVars, p.envs);

  // The owner's mention reaches the coding agent as a prompt.
  const mention = finalizeEvent({ kind: 9, created_at: now(), content: 'are you there?',
    tags: [['h', channel], ['p', agent.pubkey]] }, owner.sk);
  await relay.seed([mention], { verify: true });
  await waitFor(() => fs.existsSync(record) && fs.readFileSync(record, 'utf8').includes('session/prompt'), {
    ...SLOW, what: 'the agent got the prompt',
  }).catch(withOutput('prompt'));
  const lines = fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).in ?? '');
  assert.ok(lines.some((l) => l.includes('"method":"initialize"')), 'the agent was initialized');
  assert.ok(lines.some((l) => l.includes('"method":"session/prompt"') && l.includes(`Event ID: ${mention.id}`)),
    'the prompt carries the owner event');

  const again = await reply('vorn-backend-e2b', request, env);
  assert.equal(again.value.agent_id, id);
  const after = await sandbox();
  assert.equal(after.processes.length, 1, 'the running harness is not started twice');
  assert.equal((await e2b.get('/state')).sandboxes.length, 1, 'no second sandbox');

  // Killing the sandbox ends the harness and the agent it started.
  await e2b.post('/reset');
  await waitFor(() => processesWith(script).length === 0, { ...SLOW, what: 'no process of the sandbox left' });
});
