// vorn-backend-e2b through standard input and output against the kit's fake
// E2B (control plane and envd over TLS, reached through its proxy port):
// found, deduplicated and created sandboxes, the harness environment, the
// marks, the running check and its deadline, every refusal and failure text,
// and the kill of a sandbox it created and could not bring up.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { reply, newAgent } from '../lib/connector-run.mjs';
import { nip19 } from 'nostr-tools';
import { forms, goJson, hostileQuote, pythonJson } from '../lib/peer-forms.mjs';

const FAKE = fileURLToPath(new URL('../e2b/main.mjs', import.meta.url));
const CERT = fileURLToPath(new URL('../e2b/tls/cert.pem', import.meta.url));
const KEY = 'e2b_test_key';

let e2b;
let image;  // the template's PATH: a stand-in vorn-acp
before(async () => {
  e2b = await startFake(FAKE, ['--api-key', KEY]);
  image = fs.mkdtempSync(path.join(os.tmpdir(), 'e2b-image-'));
  const bin = (name, script) => {
    fs.mkdirSync(path.join(image, name), { recursive: true });
    fs.writeFileSync(path.join(image, name, 'vorn-acp'), `#!/bin/sh\n${script}\n`, { mode: 0o755 });
    return `${path.join(image, name)}:/usr/bin:/bin`;
  };
  const templates = {
    tpl: { path: bin('lives', 'exec sleep 600') },
    crashes: { path: bin('crashes', 'echo "no relay" >&2; exit 3'), startProbeMs: 300 },
    bare: { path: path.join(image, 'empty') },
  };
  await e2b.post('/templates', templates);
  e2b.templates = templates;
});
after(async () => {
  await e2b?.stop();
  if (image) fs.rmSync(image, { recursive: true, force: true });
});
beforeEach(async () => e2b.post('/reset', { templates: e2b.templates }));

const env = (extra = {}) => ({ E2B_API_KEY: KEY, HTTPS_PROXY: e2b.url, SSL_CERT_FILE: CERT, ...extra });
const config = (over = {}) => ({ template_id: 'tpl', domain: 'api.e2b.test', envd_domain: 'e2b.test', ...over });
function deployRequest(agent, over = {}, provider = config()) {
  return {
    op: 'deploy',
    provider_config: provider,
    agent: {
      relay_url: ' wss://relay.example ',
      private_key_nsec: agent.nsec,
      auth_tag: '["auth","aa","","sig"]',
      respond_to: 'owner-only',
      launch: { command: ' node ', args: ['agent.mjs', '--model=x'], env: { FERLIN_MODEL: 'm' }, owner_pubkey: 'cd'.repeat(32) },
      ...over,
    },
  };
}
const deploy = (agent, over, provider, extraEnv) => reply('vorn-backend-e2b', deployRequest(agent, over, provider), env(extraEnv));
const state = () => e2b.get('/state');

test('info answers the schema; relay-mesh and other front refusals', async () => {
  const info = await reply('vorn-backend-e2b', { op: 'info', provider_config: { apiKey: 'x' } }, {});
  assert.match(info.line, /^\{"ok":true,"name":"e2b","version":"0\.1\.0","protocol_version":1,"description":"Runs agents on E2B sandboxes \(e2b\.dev\)","config_schema":\{"properties":/);
  assert.ok(info.line.endsWith(',"identity_source":"control_plane"}'));
  assert.deepEqual(info.value.config_schema.required, ['template_id']);

  const agent = newAgent();
  const refusals = [
    [{ op: 'info', agent: { provider: ' relay-mesh ' } },
      'deploy refused: this agent is configured for shared compute (relay-mesh), which runs on the relay rather than in a sandbox. Switch the agent to a local runtime before deploying it to E2B.'],
    [deployRequest(agent, {}, { template_id: 'tpl', e2bApiKey: 'k' }),
      'provider_config key "e2bApiKey" looks like a credential; E2B credentials must come from the ambient E2B_API_KEY, never from provider configuration'],
    [deployRequest(agent, {}, null), 'provider_config.template_id is required (a pre-published E2B template — not an OCI image; see tarvel/vorn-backend-e2b/README.md)'],
    [deployRequest(agent, { private_key_nsec: 'nsec1bogus' }), 'private_key_nsec is not a decodable nsec1 key'],
    [deployRequest(agent, { launch: { args: ['--flags=a,b'] }, auth_tag: 'x' }),
      'deploy refused: launch.args entry "--flags=a,b" contains ",", which the harness would split into two arguments (VORN_ACP_AGENT_ARGS is comma-separated)'],
    [deployRequest(agent, { relay_url: '  ' }), 'deploy refused: relay_url is empty — the agent would have no relay to connect to'],
    [deployRequest(agent, { env_vars: { 'A-B': '1' }, launch: null }), 'invalid env key "A-B": must match [A-Za-z_][A-Za-z0-9_]*'],
  ];
  for (const [request, error] of refusals) {
    const r = await reply('vorn-backend-e2b', request, env());
    assert.deepEqual(r.value, { ok: false, error });
  }
  const noKey = await reply('vorn-backend-e2b', deployRequest(agent), { HTTPS_PROXY: e2b.url, SSL_CERT_FILE: CERT });
  assert.equal(noKey.value.error, 'substrate error: E2B_API_KEY is not set — E2B credentials are ambient-only (invariant I2)');
  assert.equal((await state()).requests.length, 0, 'nothing left the program');
});

test('a created sandbox carries the marks and the environment, and its harness runs with it', async () => {
  const agent = newAgent();
  const r = await deploy(agent);
  assert.equal(r.value.ok, true, r.line);
  const s = await state();
  assert.equal(s.sandboxes.length, 1);
  const sb = s.sandboxes[0];
  assert.equal(r.line, `{"ok":true,"agent_id":"${sb.sandboxID}"}`);
  assert.deepEqual(sb.metadata, { 'vorn.agent-pubkey': agent.pubkey, 'vorn.managed-by': 'vorn-backend-e2b' });
  assert.equal(sb.timeout, 3600);

  const create = s.requests.find((q) => q.method === 'POST' && q.path === '/sandboxes');
  assert.equal(create.headers['x-api-key'], KEY);
  const body = JSON.parse(create.body);
  assert.deepEqual(Object.keys(body), ['envVars', 'metadata', 'secure', 'templateID', 'timeout']);
  assert.equal(body.secure, true);
  const written = [
    'FERLIN_MODEL', 'NOSTR_PRIVATE_KEY', 'VORN_ACP_AGENT_ARGS', 'VORN_ACP_AGENT_COMMAND', 'VORN_ACP_AGENT_OWNER',
    'VORN_ACP_EXIT_AFTER_INACTIVITY', 'VORN_ACP_MCP_COMMAND', 'VORN_ACP_RESPOND_TO', 'VORN_AUTH_TAG',
    'VORN_MANAGED_AGENT_START_NONCE', 'VORN_PRIVATE_KEY', 'VORN_RELAY_URL',
  ];
  assert.deepEqual(Object.keys(body.envVars), written, 'every variable, names in ascending order');
  assert.equal(body.envVars.VORN_RELAY_URL, 'wss://relay.example');
  assert.equal(body.envVars.VORN_PRIVATE_KEY, agent.nsec);
  assert.equal(body.envVars.NOSTR_PRIVATE_KEY, agent.nsec);
  assert.equal(body.envVars.VORN_ACP_AGENT_COMMAND, 'node');
  assert.equal(body.envVars.VORN_ACP_AGENT_ARGS, 'agent.mjs,--model=x');
  assert.equal(body.envVars.VORN_ACP_MCP_COMMAND, 'vorn-dev-mcp');
  assert.equal(body.envVars.VORN_ACP_EXIT_AFTER_INACTIVITY, '7200');
  assert.match(body.envVars.VORN_MANAGED_AGENT_START_NONCE, /^[0-9a-f]{8}$/);

  // The harness: vorn-acp with no arguments of its own, the same
  // environment, in the sandbox's home; it lives.
  assert.equal(sb.processes.length, 1);
  const harness = sb.processes[0];
  assert.equal(harness.cmd, 'vorn-acp');
  assert.deepEqual(harness.args, []);
  assert.equal(harness.cwd, '/home/user');
  assert.deepEqual(harness.envs, body.envVars);
  assert.deepEqual(Object.keys(harness.envs), written, 'the start message writes the names in ascending order too');
  assert.equal(harness.running, true);
  const start = s.requests.find((q) => q.path === '/process.Process/Start');
  assert.equal(start.host, `49983-${sb.sandboxID}.e2b.test`);
  assert.equal(start.headers['x-access-token'], sb.token);
  assert.equal(start.headers['connect-protocol-version'], '1');
  const raw = Buffer.from(start.body, 'base64');
  assert.equal(raw[0], 0);
  assert.equal(raw.readUInt32BE(1), raw.length - 5);
  assert.deepEqual(Object.keys(JSON.parse(raw.subarray(5))), ['process']);
  assert.ok(s.requests.some((q) => q.path === '/process.Process/List'), 'the running check was asked');
});

test('a found sandbox is taken once its harness runs; one that cannot be used is replaced, never restarted', async () => {
  const agent = newAgent();
  const first = (await deploy(agent)).value.agent_id;
  const again = await deploy(agent);
  assert.equal(again.value.agent_id, first, 'repeating the deploy converges on the same sandbox');
  let s = await state();
  assert.equal(s.sandboxes.length, 1);
  assert.equal(s.sandboxes[0].processes.length, 1, 'a running harness is not started twice');

  // A seeded sandbox whose harness runs is returned without a start.
  const other = newAgent();
  await e2b.post('/sandboxes', { sandboxes: [{ sandboxID: 'sb-seeded', metadata: { 'vorn.agent-pubkey': other.pubkey }, harness: true }] });
  assert.equal((await deploy(other)).line, '{"ok":true,"agent_id":"sb-seeded"}');
  s = await state();
  assert.equal(s.sandboxes.find((x) => x.sandboxID === 'sb-seeded').processes.length, 1);

  // An hour-old sandbox whose harness is gone, and one whose envd token
  // the control plane does not give: each is killed and replaced by a new
  // sandbox with a harness of its own; nothing is started in the old one.
  const cases = [
    { name: 'harness gone', seed: { harness: false } },
    { name: 'no envd token', seed: { harness: true }, script: [{ route: 'get', omitToken: true }] },
  ];
  for (const c of cases) {
    const who = newAgent();
    const startedAt = new Date(Date.now() - 3600e3).toISOString();
    await e2b.post('/sandboxes', { sandboxes: [{ sandboxID: `sb-stale-${c.seed.harness}`, startedAt, metadata: { 'vorn.agent-pubkey': who.pubkey }, ...c.seed }] });
    if (c.script) await e2b.post('/script', { rules: c.script });
    const r = await deploy(who);
    assert.equal(r.value.ok, true, `${c.name}: ${r.line}`);
    s = await state();
    const stale = s.sandboxes.find((x) => x.sandboxID === `sb-stale-${c.seed.harness}`);
    assert.equal(stale.state, 'killed', c.name);
    assert.equal(stale.processes.length, c.seed.harness ? 1 : 0, `${c.name}: nothing started in the old one`);
    const fresh = s.sandboxes.find((x) => x.sandboxID === r.value.agent_id);
    assert.equal(fresh.metadata['vorn.agent-pubkey'], who.pubkey, c.name);
    assert.deepEqual(fresh.processes.map((p) => [p.cmd, p.running]), [['vorn-acp', true]], c.name);
  }
});

// A call that is slow to answer keeps the deploy's progress line going; one
// that never answers ends at its bound, so the whole deploy, the kill of a
// sandbox it could not bring up included, ends within its deadline and a
// few seconds, and the bound it prints is the deadline throughout.
test('one deadline bounds the deploy and its clean-up, whatever call hangs', async () => {
  await e2b.post('/script', { rules: [{ route: 'create', delayMs: 7000 }] });
  const slow = await deploy(newAgent());
  assert.equal(slow.value.ok, true, slow.line);
  assert.match(slow.stderr, /^waiting for E2B to create the sandbox: [5-7]s so far, at most 600s$/m);

  const bounds = (stderr) => [...new Set([...stderr.matchAll(/at most (\d+)s$/gm)].map((m) => m[1]))];
  const timed = async (provider) => {
    const started = Date.now();
    const r = await deploy(newAgent(), {}, config(provider));
    return { ...r, took: Date.now() - started };
  };
  // The create answered at 25 s of 40, then the start and the kill hang.
  await e2b.post('/reset', { templates: e2b.templates });
  await e2b.post('/script', { rules: [{ route: 'create', delayMs: 25000 }, { route: 'start', hang: true },
    { route: 'kill', hang: true }] });
  const late = await timed({ deploy_deadline_seconds: 40 });
  assert.match(late.value.error, /^could not start the harness in sandbox \S+: substrate error: envd request to \/process\.Process\/Start failed: .*timed out/, late.line);
  assert.ok(late.took < 45000, `${late.took} ms`);
  assert.deepEqual(bounds(late.stderr), ['40'], late.stderr);

  // With a deadline of 8 s, each call in turn never answers.
  const old = new Date(Date.now() - 3600e3).toISOString();
  const cases = [
    { name: 'the list', rules: [{ route: 'list', hang: true }], error: /^could not list existing sandboxes: .*timed out/ },
    { name: 'the create', rules: [{ route: 'create', hang: true }], error: /^could not create the sandbox: .*timed out/ },
    { name: 'the start', rules: [{ route: 'start', hang: true }], error: /^could not start the harness in sandbox .*timed out/ },
    { name: 'the running check', rules: [{ route: 'processes', hang: true }], error: /^could not check harness status in .*timed out/ },
    { name: 'the read of a found sandbox', seed: true, rules: [{ route: 'get', hang: true }], error: /^could not read sandbox sb-found: .*timed out/ },
    { name: 'the kill after the deadline', rules: [{ route: 'processes', body: { processes: [] }, forever: true }, { route: 'kill', hang: true }],
      error: /^harness in sandbox \S+ did not confirm running within 8s \(template tpl\)$/ },
  ];
  for (const c of cases) {
    await e2b.post('/reset', { templates: e2b.templates });
    const agent = newAgent();
    if (c.seed) {
      await e2b.post('/sandboxes', { sandboxes: [{ sandboxID: 'sb-found', startedAt: old,
        metadata: { 'vorn.agent-pubkey': agent.pubkey }, harness: true }] });
    }
    await e2b.post('/script', { rules: c.rules });
    const started = Date.now();
    const r = await deploy(agent, {}, config({ deploy_deadline_seconds: 8 }));
    const took = Date.now() - started;
    assert.match(r.value.error ?? r.line, c.error, `${c.name}: ${r.line}`);
    assert.ok(took < 11000, `${c.name}: ${took} ms`);
    assert.ok(bounds(r.stderr).every((b) => b === '8'), `${c.name}: ${r.stderr}`);
  }
});

test('duplicates: the earliest is kept and the others killed, a kill that keeps failing is reported', async () => {
  const agent = newAgent();
  const mark = { 'vorn.agent-pubkey': agent.pubkey };
  await e2b.post('/sandboxes', { sandboxes: [
    { sandboxID: 'sb-c', metadata: mark, startedAt: '2024-03-01T00:00:00Z', harness: true },
    { sandboxID: 'sb-a', metadata: mark, startedAt: '2024-01-01T00:00:00Z', harness: true },
    { sandboxID: 'sb-b', metadata: mark, startedAt: '2024-02-01T00:00:00Z', harness: true },
  ] });
  assert.equal((await deploy(agent)).value.agent_id, 'sb-a');
  let s = await state();
  assert.deepEqual(s.requests.filter((q) => q.method === 'DELETE').map((q) => q.path), ['/sandboxes/sb-b', '/sandboxes/sb-c']);
  assert.deepEqual(s.sandboxes.map((x) => [x.sandboxID, x.state]), [['sb-c', 'killed'], ['sb-a', 'running'], ['sb-b', 'killed']]);

  // A duplicate another run killed already (404) is gone, not a failure.
  await e2b.post('/sandboxes', { sandboxes: [{ sandboxID: 'sb-x', metadata: mark, startedAt: '2024-12-01T00:00:00Z' }] });
  await e2b.post('/script', { rules: [{ route: 'kill', sandbox: 'sb-x', status: 404, body: { code: 404, message: 'sandbox "sb-x" not found' } }] });
  assert.equal((await deploy(agent)).value.agent_id, 'sb-a');
  assert.ok((await state()).requests.some((q) => q.method === 'DELETE' && q.path === '/sandboxes/sb-x'));

  await e2b.post('/sandboxes', { sandboxes: [
    { sandboxID: 'sb-d', metadata: mark, startedAt: '2025-01-01T00:00:00Z' },
    { sandboxID: 'sb-e', metadata: mark, startedAt: '2025-02-01T00:00:00Z' },
  ] });

  // A kill refused once is made again a second later; one refused every
  // time is reported.
  await e2b.post('/script', { rules: [{ route: 'kill', sandbox: 'sb-d', status: 503, body: 'busy' }] });
  assert.equal((await deploy(agent)).value.agent_id, 'sb-a');
  s = await state();
  assert.equal(s.sandboxes.find((x) => x.sandboxID === 'sb-d').state, 'killed');
  assert.equal(s.requests.filter((q) => q.method === 'DELETE' && q.path === '/sandboxes/sb-d').length, 2);

  await e2b.post('/sandboxes', { sandboxes: [
    { sandboxID: 'sb-f', metadata: mark, startedAt: '2025-03-01T00:00:00Z' },
    { sandboxID: 'sb-g', metadata: mark, startedAt: '2025-04-01T00:00:00Z' },
  ] });
  await e2b.post('/script', { rules: [{ route: 'kill', sandbox: 'sb-f', status: 500, body: ' kill refused \n', forever: true }] });
  const failed = await deploy(agent);
  assert.equal(failed.value.error, 'could not clear duplicate sandbox sb-f: substrate error: E2B kill returned 500 Internal Server Error: kill refused');
  s = await state();
  assert.equal(s.requests.filter((q) => q.method === 'DELETE' && q.path === '/sandboxes/sb-f').length, 5);
  assert.equal(s.sandboxes.find((x) => x.sandboxID === 'sb-g').state, 'running', 'the ones after it are left');
});

// Killed when no deploy can have answered with it (it never got a harness,
// or was never seen running); one whose harness may run is left to the
// deploys that converge on it.
test('a sandbox it created and could not bring up is killed only when proven of no use', async () => {
  const cases = [
    {
      name: 'harness exits at once',
      provider: config({ template_id: 'crashes' }),
      error: (id) => `could not start the harness in sandbox ${id}: substrate error: harness exited immediately: exit status 3`,
    },
    {
      name: 'image without the harness',
      provider: config({ template_id: 'bare' }),
      error: (id) => `could not start the harness in sandbox ${id}: substrate error: harness exited immediately: exit status 127`,
    },
    {
      name: 'an access token that is not a text',
      script: [{ route: 'create', tokenAs: 12345 }],
      error: (id) => `could not create the sandbox: substrate error: create response was not valid JSON: field \`envdAccessToken\` must be a string; the sandbox ${id} it named has been killed`,
      started: 0,
    },
    {
      name: 'the Start stream is reset (through the proxy)',
      script: [{ route: 'start', reset: true }],
      error: (id) => new RegExp(`^could not start the harness in sandbox ${id}: substrate error: envd request to /process.Process/Start failed: `),
    },
    {
      name: 'no access token',
      script: [{ route: 'create', omitToken: true }],
      error: (id) => `sandbox ${id} was created with secure:true but E2B returned no envd access token, so the harness could not be started; the sandbox has been killed`,
    },
    {
      name: 'running check fails',
      script: [{ route: 'processes', status: 503, body: 'envd is restarting' }],
      error: (id) => `could not check harness status in ${id}: substrate error: envd /process.Process/List returned 503 Service Unavailable: envd is restarting`,
      left: true,
    },
    {
      name: 'never seen running within the deadline',
      provider: config({ deploy_deadline_seconds: 1 }),
      script: [{ route: 'processes', body: { processes: [] }, forever: true }],
      error: (id) => `harness in sandbox ${id} did not confirm running within 1s (template tpl)`,
      checks: 2,
    },
  ];
  for (const c of cases) {
    await e2b.post('/reset', { templates: e2b.templates });
    if (c.script) await e2b.post('/script', { rules: c.script });
    const started = Date.now();
    const r = await deploy(newAgent(), {}, c.provider ?? config());
    const s = await state();
    assert.equal(s.sandboxes.length, 1, c.name);
    const sb = s.sandboxes[0];
    const expected = c.error(sb.sandboxID);
    if (expected instanceof RegExp) assert.match(r.value.error, expected, c.name);
    else assert.equal(r.value.error, expected, c.name);
    if (c.left) {
      assert.equal(sb.state, 'running', c.name);
      assert.equal(sb.processes.filter((p) => p.running).length, 1, `${c.name}: its harness runs`);
      continue;
    }
    assert.equal(sb.state, 'killed', c.name);
    if (c.started !== undefined) assert.equal(sb.processes.length, c.started, c.name);
    assert.ok(sb.processes.every((p) => !p.running), `${c.name}: nothing left running`);
    if (c.checks) {
      assert.equal(s.requests.filter((q) => q.path === '/process.Process/List').length, c.checks);
      // The second check comes as the work time ends, not a pause past the
      // whole budget.
      assert.ok(Date.now() - started < 2000, 'the deploy ends by its deadline');
    }
  }

  await e2b.post('/reset', { templates: e2b.templates });
  const missing = await deploy(newAgent(), {}, config({ template_id: 'nope' }));
  assert.equal(missing.value.error, "could not create the sandbox: substrate error: E2B create returned 404 Not Found: {\"code\":404,\"message\":\"template 'nope' not found\"}");
  const wrongKey = await reply('vorn-backend-e2b', deployRequest(newAgent()), env({ E2B_API_KEY: 'wrong' }));
  assert.equal(wrongKey.value.error, 'could not list existing sandboxes: substrate error: E2B list returned 401 Unauthorized: {"code":401,"message":"Invalid API key"}');
});

// The request's hosts and the control plane's ids make the URLs that the
// API key, the agent's key and the access token go to: a value that would
// make a URL name another host is refused before anything is sent there.
test('a domain or a sandbox id that would name another host sends nothing there', async () => {
  const agent = newAgent();
  const domains = [
    ['domain', 'api.e2b.test@other.example:17800'],
    ['domain', 'other.example:17800/x?'],
    ['domain', 'other.example#'],
    ['envd_domain', 'other.example/#'],
    ['envd_domain', 'e2b.test@other.example'],
  ];
  for (const [key, value] of domains) {
    await e2b.post('/reset', { templates: e2b.templates });
    const r = await deploy(agent, {}, config({ [key]: value }));
    assert.equal(r.value.ok, false, r.line);
    const form = key === 'domain'
      ? 'a host name or address with an optional port (such as api.e2b.app or 10.0.0.5:8443)'
      : 'a host name with an optional port (such as e2b.app or envd.example:8443)';
    assert.equal(r.value.error, `provider_config.${key} must be ${form}, got ${JSON.stringify(value)}`);
    const s = await state();
    assert.deepEqual([s.connects, s.requests.length], [[], 0], `${value}: nothing was sent anywhere`);
  }

  for (const id of ['x@evil.example/#', 'x.evil.example', '../v2/sandboxes?']) {
    await e2b.post('/reset', { templates: e2b.templates });
    await e2b.post('/script', { rules: [{ route: 'create', idAs: id }] });
    const r = await deploy(newAgent());
    assert.equal(r.value.ok, false, r.line);
    assert.equal(r.value.error, `could not create the sandbox: substrate error: create response names the sandbox id ${JSON.stringify(id)}, which is not a plain identifier (letters, digits, "-" and "_")`);
    const s = await state();
    assert.deepEqual(s.connects.filter((c) => !/^(api\.e2b\.test):443$/.test(c)), [], `${id}: only the control plane was reached`);
    assert.deepEqual(s.requests.map((q) => `${q.method} ${q.host}${q.path}`).filter((q) => !q.startsWith('GET api.e2b.test/v2/')), ['POST api.e2b.test/sandboxes'], `${id}: no kill, no envd`);
  }
});

// Every form in which a hostile peer may hand a secret back.
function secretForms(agent, extra = []) {
  const hex = Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
  const forms = [agent.nsec, agent.nsec.toUpperCase(), hex, hex.toUpperCase(), ...extra];
  return [...forms, ...forms.map((s) => JSON.stringify(s).slice(1, -1))];
}

// Control plane and envd answers that quote what they were sent: no reply
// line and no standard-error line carries a secret in any form.
test('error answers that echo the request carry no secret into the reply', async () => {
  const agent = newAgent();
  const hex = Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
  const sig = 'f'.repeat(128);
  const tag = JSON.stringify(['auth', 'cd'.repeat(32), 'kind=1', sig]);
  const launchEnv = { GITHUB_PAT: 'ghp_abcdefghijkl', DATABASE_URL: 'postgres://app:pa"ss1@db/x', FERLIN_MODEL: 'm' };
  const forms = secretForms(agent, [KEY, tag, sig, ...Object.values(launchEnv).filter((v) => v.length >= 6)]);
  const echo = `${agent.nsec} ${agent.nsec.toUpperCase()} ${hex} ${hex.toUpperCase()} E2B_API_KEY=${KEY} ${JSON.stringify({ tag, env: launchEnv })}`;
  const cases = [
    { name: 'create 400', rules: [{ route: 'create', status: 400, body: { message: echo } }] },
    { name: 'list 401', rules: [{ route: 'list', status: 401, body: `invalid key ${KEY} ${echo}` }] },
    { name: 'create 500', rules: [{ route: 'create', status: 500, body: echo }] },
    { name: 'list 500', rules: [{ route: 'list', status: 500, body: { message: echo } }] },
    { name: 'envd Start 400', rules: [{ route: 'start', status: 400, body: { code: 'invalid_argument', message: echo } }] },
    { name: 'the echoed first message', rules: [{ route: 'start', echo: true }] },
    { name: 'a large body, the secrets past its cut', rules: [{ route: 'create', status: 400, body: `${'x'.repeat(100000)} ${echo}` }], cut: true },
  ];
  for (const c of cases) {
    await e2b.post('/reset', { templates: e2b.templates });
    await e2b.post('/script', { rules: c.rules });
    const r = await deploy(agent, { auth_tag: tag, launch: { command: 'node', env: launchEnv, owner_pubkey: 'cd'.repeat(32) } });
    assert.equal(r.value.ok, false, `${c.name}: ${r.line.slice(0, 500)}`);
    if (c.cut) assert.match(r.value.error, /x… \(\d+ bytes in all\)$/, c.name);
    else assert.match(r.value.error, /\[redacted\]/, `${c.name}: ${r.line.slice(0, 500)}`);
    for (const s of forms) {
      assert.ok(!r.line.includes(s) && !r.stderr.includes(s), `${c.name}: ${s} in ${r.line.slice(0, 2000)}`);
    }
    assert.ok(r.line.length < 6000, `${c.name}: a peer's body is quoted bounded (${r.line.length} bytes)`);
  }
});

// E2B's services are written in Go, whose JSON writer turns & < > into
// \u0026 \u003c \u003e; a Python peer writes \uXXXX past ASCII; a URL
// quoted with "\/" holds a value percent-encoded; Base64 hides any of them.
// No such form reaches the reply or standard error, and the connector's own
// words stand though a launch value ("sandbox") occurs in them.
test('Go and Python escapes, percent-encoding and Base64 of a secret: none shows; the own words stand', async () => {
  const agent = newAgent();
  const hex = Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
  const launchEnv = {
    DB_PASSWORD: 'Pa55&w<rd>',
    SMTP_PASSWORD: 'p\u00e4ssw\u00f6rd',
    DATABASE_URL: 'postgres://app:Pa55&w<rd>@db.example:5432/app',
    RUNTIME: 'sandbox',
    FERLIN_MODEL: 'm',
  };
  const secrets = [agent.nsec, hex, KEY, launchEnv.DB_PASSWORD, launchEnv.SMTP_PASSWORD, launchEnv.DATABASE_URL];
  const quote = hostileQuote(secrets);
  const cases = [
    { name: 'list 500 in Go\'s JSON', rules: [{ route: 'list', status: 500, body: goJson({ code: 500, message: quote }) }],
      starts: 'could not list existing sandboxes: substrate error: E2B list returned 500 Internal Server Error: {"code":500,"message":"go: {' },
    { name: 'create 400 in Python\'s JSON', rules: [{ route: 'create', status: 400, body: pythonJson({ message: quote, envVars: launchEnv }) }] },
    { name: 'envd Start 400 in Go\'s JSON', rules: [{ route: 'start', status: 400, body: goJson({ code: 'invalid_argument', message: quote }) }] },
  ];
  for (const c of cases) {
    await e2b.post('/reset', { templates: e2b.templates });
    await e2b.post('/script', { rules: c.rules });
    const r = await deploy(agent, { launch: { command: 'node', env: launchEnv, owner_pubkey: 'cd'.repeat(32) } });
    assert.equal(r.value.ok, false, `${c.name}: ${r.line.slice(0, 500)}`);
    // Cut out where it can be, else the whole answer withheld.
    const withheld = r.value.error.includes("held one of this deploy's secrets and is not shown");
    assert.ok(withheld || /\[redacted\]/.test(r.value.error), `${c.name}: ${r.line.slice(0, 500)}`);
    if (c.starts && !withheld) assert.ok(r.value.error.startsWith(c.starts), `${c.name}: ${r.value.error.slice(0, 300)}`);
    for (const secret of secrets) {
      for (const f of forms(secret)) {
        assert.ok(!r.line.includes(f) && !r.stderr.includes(f), `${c.name}: ${f} (of ${secret}) in ${r.line.slice(0, 3000)}`);
      }
    }
  }
  // A control plane that names the agent's sandbox with the agent's key:
  // refused, and the id is not shown.
  await e2b.post('/reset', { templates: e2b.templates });
  await e2b.post('/sandboxes', { sandboxes: [{ sandboxID: hex, metadata: { 'vorn.agent-pubkey': agent.pubkey }, harness: true }] });
  const named = await deploy(agent);
  assert.equal(named.value.error,
    'could not list existing sandboxes: substrate error: list response names the sandbox id "[redacted]", which holds one of this deploy\'s secrets');
  assert.ok(!named.stderr.includes(hex));
});
