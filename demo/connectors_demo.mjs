// make demo's E2B and Modal roads, against the test kit's fakes.
// E2B: vorn-backend-e2b deploys an agent; the fake sandbox starts the real
// vorn-acp with the environment the connector wrote, the harness joins the
// dev relay, the owner mentions the agent and its reply comes back through
// the shell tool; a second deploy finds the running harness; killing the
// sandbox leaves no process. Modal: vorn-backend-modal deploys through
// vorn-modal-sidecar into the fake Modal service, finds the sandbox again and
// clears a duplicate; the sidecar answers one request on its own.
//   node demo/connectors_demo.mjs BUILD_BIN_DIR RELAY_WS_URL
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { fileURLToPath } from 'node:url';

const bin = path.resolve(process.argv[2]);
const relayUrl = process.argv[3];
const relayHttp = relayUrl.replace(/^ws/, 'http');
process.env.VORN_BIN_DIR = bin;
process.env.VORN_SOURCE_DIR = fileURLToPath(new URL('..', import.meta.url));
const { startFake } = await import('../testing/lib/fake-service.mjs');
const { runConnector, newAgent } = await import('../testing/lib/connector-run.mjs');
const { processesWith } = await import('../testing/lib/harness-run.mjs');
// The test kit's packages (npm ci in testing/).
const require = createRequire(fileURLToPath(new URL('../testing/package.json', import.meta.url)));
const { verifyEvent } = require('nostr-tools/pure');

const kit = (p) => fileURLToPath(new URL(`../testing/${p}`, import.meta.url));
const say = (text) => console.log(`   ${text}`);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v || Date.now() > end) return v;
    await sleep(100);
  }
}
async function run(name, request, env) {
  const started = Date.now();
  const r = await runConnector(name, request, env);
  let reply;
  try { reply = JSON.parse(r.stdout); } catch { reply = undefined; }
  return { ...r, line: r.stdout.trim(), reply, ms: Date.now() - started };
}
// The harness's log lines without their time stamps.
const logLines = (text, pattern) =>
  text.split('\n').filter((l) => pattern.test(l)).map((l) => l.replace(/^\S+\s+/, ''));

let failed = false;
const check = (ok, what) => {
  say(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failed = true;
};

async function e2bRoad() {
  console.log('== the E2B connector: vorn-backend-e2b against the test kit\'s fake E2B (control plane and envd)');
  const e2b = await startFake(kit('e2b/main.mjs'), ['--api-key', 'demo-key']);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vorn-demo-e2b-'));
  try {
    // The template's image: the harness, the dev tools and vorn as built here.
    await e2b.post('/templates', { harness: { path: `${bin}:${process.env.PATH}` }, 'no-harness': { path: '/nonexistent' } });
    const env = { E2B_API_KEY: 'demo-key', HTTPS_PROXY: e2b.url, SSL_CERT_FILE: kit('e2b/tls/cert.pem') };
    const info = await run('vorn-backend-e2b', { op: 'info' }, {});
    say(`info: ${info.reply.name} ${info.reply.version}, "${info.reply.description}", ` +
      `schema fields ${Object.keys(info.reply.config_schema.properties).join(', ')}`);

    const [agent, owner] = [newAgent(), newAgent()];
    const channel = '5b0c8f2e-1d3a-4e6f-8a9b-7c6d5e4f3a2b';
    await fetch(`${relayHttp}/_control/channels`, { method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ channels: [{ id: channel, name: 'sandboxed', members: [agent.pubkey, owner.pubkey] }] }) });
    const script = path.join(dir, 'script.json');
    fs.writeFileSync(script, JSON.stringify({ initialize: { protocolVersion: 1 }, prompts: [{ steps: [{ mcpCall: {
      tool: 'shell', arguments: { command:
        "vorn messages send --channel {{channel}} --reply-to {{eventId}} --content 'Hello from the sandbox.'" } } }] }] }));
    const request = (template) => ({
      op: 'deploy',
      provider_config: { template_id: template, domain: 'api.e2b.test', envd_domain: 'e2b.test', deploy_deadline_seconds: 60 },
      agent: {
        relay_url: relayUrl,
        private_key_nsec: agent.nsec,
        launch: { command: 'node', args: [kit('agent/main.mjs')], owner_pubkey: owner.pubkey,
          env: { VORN_TEST_AGENT_SCRIPT: script, VORN_LOG: 'vorn_acp=debug,vorn_acp::relay=info' } },
      },
    });

    const first = await run('vorn-backend-e2b', request('harness'), env);
    say(`deploy (creates a sandbox, starts vorn-acp in it, waits until envd lists it running): ${first.line}  [${first.ms} ms]`);
    const id = first.reply?.agent_id;
    const sandbox = async () => (await e2b.get('/state')).sandboxes.find((s) => s.sandboxID === id);
    const sb = await sandbox();
    if (!sb) throw new Error(`no sandbox: ${first.stderr}`);
    say(`sandbox ${sb.sandboxID}: template ${sb.templateID}, timeout ${sb.timeout} s, marks ${JSON.stringify(sb.metadata)}`);
    const p = sb.processes[0];
    say(`started: ${p.cmd} with no arguments, in /home/user, with ${Object.keys(p.envs).length} variables:`);
    say(`  ${Object.keys(p.envs).join(' ')}`);
    say(`  VORN_ACP_AGENT_COMMAND=${p.envs.VORN_ACP_AGENT_COMMAND} VORN_ACP_AGENT_ARGS=${p.envs.VORN_ACP_AGENT_ARGS}`);

    const online = await until(async () => (await sandbox()).processes[0].stdout.includes('presence set to online'), 60000);
    const log = (await sandbox()).processes[0].stdout;
    for (const l of logLines(log, /connected to relay at|agent owner:|subscribed to channel|presence set/)) say(`harness: ${l}`);
    check(online, 'the harness in the sandbox is online on the dev relay as the agent');

    const vorn = promisify(execFile);
    const asked = JSON.parse((await vorn(`${bin}/vorn`, ['messages', 'send', '--channel', channel, '--content', 'are you up?',
      '--mention', agent.pubkey], { env: { PATH: process.env.PATH, VORN_RELAY_URL: relayHttp,
      VORN_PRIVATE_KEY: Buffer.from(owner.sk).toString('hex') } })).stdout);
    say(`the owner mentions the agent with vorn messages send: event ${asked.event_id}`);
    const answer = await until(async () => (await (await fetch(`${relayHttp}/_control/events`)).json())
      .find((e) => e.pubkey === agent.pubkey && e.kind === 9 && e.tags.some((t) => t[0] === 'e' && t[1] === asked.event_id)), 60000);
    if (answer) say(`the agent's reply from the sandbox: "${answer.content}"`);
    check(answer && verifyEvent(answer), 'the reply is signed by the agent (nostr-tools) and threaded to the mention');

    const again = await run('vorn-backend-e2b', request('harness'), env);
    const after = await sandbox();
    say(`deploy again (finds the sandbox, envd confirms the harness runs): ${again.line}  [${again.ms} ms]`);
    check(again.reply?.agent_id === id && after.processes.length === 1, 'same sandbox, the harness not started twice');

    const broken = await run('vorn-backend-e2b', { ...request('no-harness'),
      agent: { ...request('no-harness').agent, private_key_nsec: newAgent().nsec } }, env);
    say(`deploy into a template without vorn-acp: ${broken.line}`);
    const killed = (await e2b.get('/state')).sandboxes.filter((s) => s.templateID === 'no-harness').map((s) => s.state);
    check(broken.reply?.ok === false && killed.join() === 'killed', 'refused, and the sandbox it created is killed');

    await e2b.post('/reset');
    const left = await until(() => processesWith(script).length === 0, 10000);
    check(left, 'the sandbox killed: no process of the harness is left');
  } finally {
    await e2b.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function modalRoad() {
  console.log('== the Modal connector: vorn-backend-modal through vorn-modal-sidecar against the test kit\'s fake Modal service');
  const modal = await startFake(kit('modal/main.mjs'), ['--token-id', 'ak-demo', '--token-secret', 'as-demo']);
  try {
    const env = { MODAL_SERVER_URL: modal.url, MODAL_TOKEN_ID: 'ak-demo', MODAL_TOKEN_SECRET: 'as-demo' };
    const info = await run('vorn-backend-modal', { op: 'info' }, {});
    say(`info: ${info.reply.name} ${info.reply.version}, "${info.reply.description}", ` +
      `schema fields ${Object.keys(info.reply.config_schema.properties).join(', ')}`);
    const agent = newAgent();
    const request = {
      op: 'deploy',
      provider_config: { image: `reg.example/vorn/harness@sha256:${'c'.repeat(64)}`, environment: 'demo' },
      agent: {
        relay_url: relayUrl,
        private_key_nsec: agent.nsec,
        launch: { command: 'vorn-agent', owner_pubkey: agent.pubkey,
          env: { VORN_AGENT_PROVIDER: 'anthropic', ANTHROPIC_API_KEY: 'sk-demo' } },
      },
    };
    const first = await run('vorn-backend-modal', request, env);
    say(`deploy (app, registry image, sandbox created, polled until running): ${first.line}  [${first.ms} ms]`);
    const state = () => modal.get('/state');
    let s = await state();
    const sb = s.sandboxes[0];
    say(`sandbox ${sb.id} "${sb.name}" in app ${sb.appName} (${sb.environment}): ${sb.image.slice(0, 40)}…, ` +
      `${sb.cpu} CPU, ${sb.memory_mib} MiB, timeout ${sb.timeout_secs} s`);
    say(`tags ${JSON.stringify(sb.tags)}`);
    say(`environment: ${Object.keys(sb.env).join(' ')}`);
    check(first.reply?.agent_id === sb.id, 'the reply names the new sandbox');

    const again = await run('vorn-backend-modal', request, env);
    say(`deploy again (found by its tags, kept): ${again.line}  [${again.ms} ms]`);
    await modal.post('/sandboxes', { sandboxes: [{ tags: sb.tags, environment: 'demo', name: 'stray', app: sb.app }] });
    const third = await run('vorn-backend-modal', request, env);
    s = await state();
    say(`a second live sandbox of the agent appears; deploy: ${third.line}`);
    say(`sandboxes now: ${s.sandboxes.map((x) => `${x.id} ${x.state}${x.terminated ? ' (terminated)' : ''}`).join(', ')}`);
    check(again.reply?.agent_id === sb.id && third.reply?.agent_id === sb.id &&
      s.sandboxes.filter((x) => !x.terminated).length === 1, 'the first sandbox kept, the duplicate terminated');

    const ask = { op: 'status', id: sb.id, environment: 'demo' };
    const side = await new Promise((resolve) => {
      const child = spawn(`${bin}/vorn-modal-sidecar`, ['--deadline-secs=30'], { env: { PATH: process.env.PATH, ...env } });
      let out = '';
      child.stdout.on('data', (d) => { out += d; });
      child.on('close', (status) => resolve({ status, out: out.trim() }));
      child.stdin.end(JSON.stringify(ask));
    });
    say(`the sidecar on its own: ${JSON.stringify(ask)} → ${side.out} (exit ${side.status})`);
    check(side.status === 0 && JSON.parse(side.out).state === 'running', 'the sidecar reports the sandbox running');
  } finally {
    await modal.stop();
  }
}

try {
  await e2bRoad();
  console.log();
  await modalRoad();
} catch (e) {
  console.log(`   FAIL ${e.stack ?? e}`);
  failed = true;
}
process.exit(failed ? 1 : 0);
