// vorn-backend-modal through standard input and output: with the real
// vorn-modal-sidecar against the kit's fake Modal service (found, kept,
// deduplicated or created sandboxes, the tags and the environment, every
// failure text), and with a stand-in sidecar named by VORN_MODAL_SIDECAR
// (standard-error redaction, the 4096-byte cut and its switch, exit-status
// texts).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { reply, newAgent } from '../lib/connector-run.mjs';
import { nip19 } from 'nostr-tools';
import { baseEnv } from '../lib/vorn-run.mjs';
import { forms, hostileQuote } from '../lib/peer-forms.mjs';

const FAKE = fileURLToPath(new URL('../modal/main.mjs', import.meta.url));

let modal;
let dir;
before(async () => {
  modal = await startFake(FAKE, ['--token-id', 'ak-conn', '--token-secret', 'as-conn-secret']);
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'modal-conn-'));
});
after(async () => {
  await modal?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});
beforeEach(async () => modal.post('/reset'));

const env = (extra = {}) => ({ MODAL_SERVER_URL: modal.url, MODAL_TOKEN_ID: 'ak-conn', MODAL_TOKEN_SECRET: 'as-conn-secret', ...extra });
const request = (agent, over = {}, provider = { image: 'reg.example/harness@sha256:ab', environment: 'dev' }) => ({
  op: 'deploy',
  provider_config: provider,
  agent: {
    relay_url: 'wss://relay.example',
    private_key_nsec: agent.nsec,
    launch: { command: ' ferlin ', args: ['acp'], owner_pubkey: 'cd'.repeat(32), env: { FERLIN_MODEL: 'm' } },
    ...over,
  },
});
const deploy = (agent, over, provider, extra) => reply('vorn-backend-modal', request(agent, over, provider), env(extra));
const state = () => modal.get('/state');

test('info and the front refusals', async () => {
  const info = await reply('vorn-backend-modal', { op: 'info' }, {});
  assert.match(info.line, /^\{"ok":true,"name":"modal","version":"0\.1\.0","protocol_version":1,"description":"Runs agents as Modal Sandboxes \(modal\.com\)","config_schema":/);
  assert.ok(info.line.endsWith(',"identity_source":"control_plane"}'));
  const agent = newAgent();
  const cases = [
    [{ op: 'info', agent: { provider: 'relay-mesh' } },
      'deploy refused: this agent is configured for shared compute (relay-mesh), which runs on the relay rather than in a sandbox. Switch the agent to a local runtime before deploying it to Modal.'],
    [request(agent, {}, { image: 'i', auth_token: 'x' }),
      'provider_config key "auth_token" looks like a credential; Modal credentials must come from the ambient MODAL_TOKEN_ID / MODAL_TOKEN_SECRET, never from provider configuration'],
    [request(agent, { launch: null, auth_tag: 't' }), 'deploy refused: VORN_AGENT_PROVIDER is required — the agent would exit at startup'],
    [request(agent, { launch: { command: ' Vorn-Agent ', owner_pubkey: 'o', env: { VORN_AGENT_PROVIDER: ' OpenRouter ', OPENROUTER_API_KEY: '  ' } } }),
      'deploy refused: OPENROUTER_API_KEY is required for VORN_AGENT_PROVIDER=OpenRouter — the agent would exit at startup'],
    [request(agent, { launch: { command: 'ferlin', args: ['a,b'], owner_pubkey: 'o' } }),
      'deploy refused: launch.args entry "a,b" contains ",", which the harness would split into two arguments (VORN_ACP_AGENT_ARGS is comma-separated)'],
  ];
  for (const [req, error] of cases) assert.deepEqual((await reply('vorn-backend-modal', req, env())).value, { ok: false, error });
  const missing = await reply('vorn-backend-modal', request(agent), env({ VORN_MODAL_SIDECAR: path.join(dir, 'none') }));
  assert.equal(missing.value.error, `substrate error: VORN_MODAL_SIDECAR points at ${path.join(dir, 'none')} which does not exist`);
});

test('created, then found and kept; a second live sandbox is terminated', async () => {
  const agent = newAgent();
  const r = await deploy(agent);
  assert.equal(r.value.ok, true, r.line);
  let s = await state();
  assert.equal(s.sandboxes.length, 1);
  const sb = s.sandboxes[0];
  assert.equal(r.line, `{"ok":true,"agent_id":"${sb.id}"}`);
  assert.deepEqual(sb.tags, { 'vorn.agent-pubkey': agent.pubkey, 'vorn.managed-by': 'vorn-backend-modal' });
  assert.equal(sb.name, `vorn-agent-${agent.pubkey.slice(0, 12)}`);
  assert.equal(sb.environment, 'dev');
  assert.equal(sb.image, 'reg.example/harness@sha256:ab');
  assert.equal(sb.cpu, 0.5);
  assert.equal(sb.memory_mib, 2048);
  assert.equal(sb.timeout_secs, 86400);
  assert.deepEqual(Object.keys(sb.env), [
    'FERLIN_MODEL', 'NOSTR_PRIVATE_KEY', 'VORN_ACP_AGENT_ARGS', 'VORN_ACP_AGENT_COMMAND', 'VORN_ACP_AGENT_OWNER',
    'VORN_ACP_EXIT_AFTER_INACTIVITY', 'VORN_ACP_MCP_COMMAND', 'VORN_MANAGED_AGENT_START_NONCE', 'VORN_PRIVATE_KEY',
    'VORN_RELAY_URL']);
  assert.equal(sb.env.VORN_ACP_AGENT_COMMAND, ' ferlin ', 'as received');
  assert.equal(sb.env.VORN_ACP_AGENT_ARGS, 'acp');
  const createCall = s.calls.find((c) => c.call === 'sandboxes/create');
  assert.deepEqual(createCall.body.regions, []);

  // Again: the same sandbox, after one status call; nothing created.
  const again = await deploy(agent);
  assert.equal(again.value.agent_id, sb.id);
  s = await state();
  assert.equal(s.sandboxes.length, 1);

  // A second live sandbox under the same key: kept first, the other ended.
  await modal.post('/sandboxes', { sandboxes: [{ id: 'sb-dup', tags: { 'vorn.agent-pubkey': agent.pubkey }, environment: 'dev' }] });
  assert.equal((await deploy(agent)).value.agent_id, sb.id);
  s = await state();
  const dup = s.sandboxes.find((x) => x.id === 'sb-dup');
  assert.equal(dup.terminated, true);
  assert.equal(s.sandboxes.find((x) => x.id === sb.id).state, 'running');

  await modal.post('/sandboxes', { sandboxes: [{ id: 'sb-dup2', tags: { 'vorn.agent-pubkey': agent.pubkey }, environment: 'dev' }] });
  await modal.post('/script', { rules: [{ call: 'sandboxes/terminate', status: 403, error: { code: 'permission_denied', message: 'not yours' }, forever: true }] });
  assert.equal((await deploy(agent)).value.error,
    'could not clear duplicate sandbox sb-dup2: substrate error: could not terminate sandbox sb-dup2: permission_denied: not yours');
});

test('exited sandboxes are cleared; start-up failures are reported, unread states asked again', async () => {
  const agent = newAgent();
  const tags = { 'vorn.agent-pubkey': agent.pubkey };
  await modal.post('/sandboxes', { sandboxes: [{ id: 'sb-old', tags, environment: 'dev', state: 'exited', exitCode: 0 }] });
  const fresh = await deploy(agent);
  let s = await state();
  assert.equal(s.sandboxes.find((x) => x.id === 'sb-old').terminated, true);
  assert.equal(fresh.value.agent_id, s.sandboxes[1].id);

  const other = newAgent();
  await modal.post('/config', { exitOnCreate: 1 });
  const crashed = await deploy(other);
  s = await state();
  const id = s.sandboxes.at(-1).id;
  assert.equal(crashed.value.error,
    `sandbox ${id} exited during startup (exit code Some(1)); not recreating in this call — check the harness image reg.example/harness@sha256:ab and its logs in Modal`);
  await modal.post('/config', { exitOnCreate: null });

  const third = newAgent();
  await modal.post('/sandboxes', { sandboxes: [
    { id: 'sb-sick', tags: { 'vorn.agent-pubkey': third.pubkey }, environment: 'dev' },
    { id: 'sb-ok', tags: { 'vorn.agent-pubkey': third.pubkey }, environment: 'dev' },
  ] });
  // A poll the service failed once leaves the state unread, not
  // undecodable: the list is read again and the deploy converges on it.
  await modal.post('/script', { rules: [{ call: 'sandboxes/poll', bodyIncludes: 'sb-sick', status: 500, error: { code: 'internal', message: 'x' } }] });
  const sick = await deploy(third);
  assert.equal(sick.value.agent_id, 'sb-sick', sick.line);

  await modal.post('/script', { rules: [{ call: 'sandboxes/list', status: 401, error: { code: 'unauthenticated', message: 'token rejected' } }] });
  assert.equal((await deploy(newAgent())).value.error,
    'could not list existing sandboxes: substrate error: could not list sandboxes: unauthenticated: token rejected');
  const noCreds = await deploy(newAgent(), {}, undefined, { MODAL_TOKEN_ID: '' });
  assert.equal(noCreds.value.error,
    'could not list existing sandboxes: substrate error: could not create the Modal client (are MODAL_TOKEN_ID/MODAL_TOKEN_SECRET set?): MODAL_TOKEN_ID and MODAL_TOKEN_SECRET must both be set');
});

// A sidecar run that is slow to answer keeps the deploy's progress line
// going.
test('no sidecar run waits silently', async () => {
  await modal.post('/script', { rules: [{ call: 'sandboxes/create', delayMs: 7000 }] });
  const slow = await deploy(newAgent());
  assert.equal(slow.value.ok, true, slow.line);
  assert.match(slow.stderr, /^waiting for vorn-modal-sidecar to create the sandbox: [5-7]s so far, at most 600s$/m);
});

// A stand-in sidecar: it answers "find" with nothing and fails "create" the
// way a broken sidecar would, printing what it was given on stderr.
function standIn(name, body) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, `#!/bin/sh\n${body}\n`, { mode: 0o755 });
  return file;
}
const failingCreate = (tail) => standIn(`sidecar-${Math.random().toString(16).slice(2)}`, `
input=$(cat)
case "$input" in
  *'"op":"find"'*) echo '{"ok":true}'; exit 0 ;;
esac
printf 'create failed for %s\\n' "$input" >&2
printf 'tokens %s %s\\n' "$MODAL_TOKEN_ID" "$MODAL_TOKEN_SECRET" >&2
${tail}`);

test('a failing sidecar: stderr redacted, cut at 4096 bytes unless asked, and its exit status', async () => {
  const agent = newAgent();
  const sidecar = failingCreate('exit 7');
  const r = await deploy(agent, {}, undefined, { VORN_MODAL_SIDECAR: sidecar });
  const error = r.value.error;
  assert.match(error, /^could not create the sandbox: substrate error: sidecar exited with exit status: 7: create failed for \{"op":"create"/);
  for (const secret of [agent.nsec, 'as-conn-secret', 'ak-conn']) {
    assert.ok(!error.includes(secret), `${secret} is not shown`);
  }
  assert.ok(error.includes('"VORN_PRIVATE_KEY":"[redacted]"'));
  assert.ok(error.includes('tokens [redacted] [redacted]'));
  // Values that are no secret stay as they are.
  assert.ok(error.includes('"VORN_ACP_EXIT_AFTER_INACTIVITY":"7200","VORN_ACP_MCP_COMMAND":"vorn-dev-mcp"'), error);

  // A long error: cut at 4096 bytes of detail, whole with the switch.
  const long = failingCreate(`head -c 10000 /dev/zero | tr '\\0' x >&2; exit 1`);
  const cut = (await deploy(newAgent(), {}, undefined, { VORN_MODAL_SIDECAR: long })).value.error;
  const prefix = 'could not create the sandbox: substrate error: sidecar exited with exit status: 1: ';
  assert.ok(cut.startsWith(prefix), cut.slice(0, 120));
  assert.equal(Buffer.byteLength(cut.slice(prefix.length)), 4096);
  for (const flag of ['true', '1']) {
    const whole = (await deploy(newAgent(), {}, undefined, { VORN_MODAL_SIDECAR: long, VORN_MODAL_SIDECAR_STDERR_DETAIL: flag })).value.error;
    assert.ok(Buffer.byteLength(whole.slice(prefix.length)) > 10000, flag);
    assert.ok(!whole.includes('as-conn-secret'));
  }
  const notAFlag = (await deploy(newAgent(), {}, undefined, { VORN_MODAL_SIDECAR: long, VORN_MODAL_SIDECAR_STDERR_DETAIL: 'yes' })).value.error;
  assert.equal(Buffer.byteLength(notAFlag.slice(prefix.length)), 4096);

  const killed = failingCreate('kill -KILL $$');
  assert.match((await deploy(newAgent(), {}, undefined, { VORN_MODAL_SIDECAR: killed })).value.error,
    /^could not create the sandbox: substrate error: sidecar exited with signal: 9 \(SIGKILL\): create failed for /);
  const quiet = standIn('quiet', 'cat >/dev/null; echo "   " >&2; exit 4');
  assert.equal((await deploy(newAgent(), {}, undefined, { VORN_MODAL_SIDECAR: quiet })).value.error,
    'could not list existing sandboxes: substrate error: sidecar exited with exit status: 4');
  const chatty = standIn('chatty', 'cat >/dev/null; echo \'{"ok":true} extra\'');
  assert.match((await deploy(newAgent(), {}, undefined, { VORN_MODAL_SIDECAR: chatty })).value.error,
    /^could not list existing sandboxes: substrate error: sidecar response is not valid JSON: /);
  const notExec = path.join(dir, 'plain-file');
  fs.writeFileSync(notExec, '#!/bin/sh\n', { mode: 0o644 });
  assert.equal((await deploy(newAgent(), {}, undefined, { VORN_MODAL_SIDECAR: notExec })).value.error,
    `could not list existing sandboxes: substrate error: could not start vorn-modal-sidecar at ${notExec}: Permission denied`);
});

// A sidecar that answers "ok" false with the request it was given (as a
// service that echoes its input would): the reply line has no secret.
test('no reply line carries a secret, whichever text of the sidecar it quotes', async () => {
  const agent = newAgent();
  const echo = standIn('echo-sidecar', `
input=$(cat)
case "$input" in
  *'"op":"find"'*) echo '{"ok":true,"instances":[{"id":"sb-x","state":"exited"}]}'; exit 0 ;;
  *'"op":"terminate"'*) echo '{"ok":true}'; exit 0 ;;
esac
escaped=$(printf %s "$input" | sed 's/"/\\\\"/g')
printf '{"ok":false,"error":"service said: %s"}\\n' "$escaped"`);
  const extra = { OPENROUTER_API_KEY: 'sk-or-v1-abcdef', VORN_AGENT_PROVIDER: 'openrouter', FERLIN_MODEL: 'm' };
  const r = await deploy(agent, { launch: { command: 'ferlin', args: ['acp'], owner_pubkey: 'cd'.repeat(32), env: extra } },
    undefined, { VORN_MODAL_SIDECAR: echo });
  const line = JSON.stringify(r.value);
  assert.match(r.value.error, /^could not create the sandbox: substrate error: service said: \{"op":"create"/, line);
  for (const secret of [agent.nsec, 'sk-or-v1-abcdef', 'as-conn-secret', 'ak-conn']) {
    assert.ok(!line.includes(secret), `${secret} is not in ${line}`);
  }
  assert.ok(r.value.error.includes('"OPENROUTER_API_KEY":"[redacted]"'), line);
  // Only credentials are secrets: a launch value whose name does not say it
  // is one stays as written.
  assert.ok(r.value.error.includes('"VORN_AGENT_PROVIDER":"openrouter"'), line);
  assert.ok(r.value.error.includes('"FERLIN_MODEL":"m"'), 'a short value stays');
});

test('without MODAL_SERVER_URL the reply says what the sidecar speaks and how to point it', async () => {
  const r = await reply('vorn-backend-modal', request(newAgent()), { MODAL_TOKEN_ID: 'ak-conn', MODAL_TOKEN_SECRET: 'as-conn-secret' });
  assert.equal(r.value.error,
    "could not list existing sandboxes: substrate error: could not list sandboxes: MODAL_SERVER_URL is not set, and vorn-modal-sidecar cannot talk to https://api.modal.com: it speaks its own JSON-over-HTTPS protocol (POST <server>/v1/<call>), not Modal's; set MODAL_SERVER_URL to the base URL of a service that speaks it");
});

// The connector killed outright (no chance to clean up) takes its sidecar
// with it.
test('a sidecar dies with a connector that is killed', async () => {
  const pidFile = path.join(dir, 'stuck.pid');
  const stuck = standIn('stuck-sidecar', `cat >/dev/null; echo $$ > ${pidFile}; exec sleep 120`);
  const child = spawn(`${process.env.VORN_BIN_DIR}/vorn-backend-modal`, [], {
    env: baseEnv({ ...env(), VORN_MODAL_SIDECAR: stuck }), stdio: ['pipe', 'ignore', 'ignore'],
  });
  child.stdin.end(JSON.stringify(request(newAgent())));
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const until = Date.now() + 20000;
  while (!fs.existsSync(pidFile) || !fs.readFileSync(pidFile, 'utf8').trim()) {
    assert.ok(Date.now() < until, 'the sidecar started');
    await new Promise((r) => setTimeout(r, 50));
  }
  const pid = Number(fs.readFileSync(pidFile, 'utf8'));
  const alive = () => {
    try {
      process.kill(pid, 0);
    } catch {
      return false;
    }
    // A zombie not yet reaped by its new parent counts as gone.
    try {
      return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
    } catch {
      return false;
    }
  };
  assert.ok(alive());
  child.kill('SIGKILL');
  await exited;
  const gone = Date.now() + 5000;
  while (alive() && Date.now() < gone) await new Promise((r) => setTimeout(r, 20));
  assert.ok(!alive(), `sidecar ${pid} outlived its connector`);
});

// A sidecar (or the service behind it) that hands back what it was given,
// in each form a secret can take: every value of the launch environment
// (not only those whose names say "key"), the key in hex, an upper-case
// nsec, and JSON-escaped copies. None of them reaches the reply, whichever
// way the sidecar fails.
test('a sidecar that echoes secrets in any form: none reaches the reply', async () => {
  const agent = newAgent();
  const hex = Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
  const sig = 'e'.repeat(128);
  const tag = JSON.stringify(['auth', 'cd'.repeat(32), 'kind=1', sig]);
  const launchEnv = {
    GITHUB_PAT: 'ghp_0123456789abcdef',
    DATABASE_URL: 'postgres://app:hunter2"quoted@db.example/app',
    SLACK_WEBHOOK_URL: 'https://hooks.slack.example/services/T0/B0/abcdef',
    VORN_AGENT_PROVIDER: 'openrouter',
    OPENROUTER_API_KEY: 'sk-or-v1-abcdef',
  };
  // The launch values whose names say they are credentials.
  const credentials = Object.entries(launchEnv).filter(([name]) => name !== 'VORN_AGENT_PROVIDER').map(([, v]) => v);
  const plain = [agent.nsec, agent.nsec.toUpperCase(), hex, hex.toUpperCase(), tag, sig, 'ak-conn', 'as-conn-secret',
    ...credentials];
  const forms = [...plain, ...plain.map((v) => JSON.stringify(v).slice(1, -1))];
  // Each form, as a shell word that prints it.
  const words = forms.map((f) => `'${f.replace(/'/g, "'\\''")}'`).join(' ');
  const escapedWords = forms.map((f) => `'${JSON.stringify(f).slice(1, -1).replace(/'/g, "'\\''")}'`).join(' ');
  const prelude = `input=$(cat)
case "$input" in
  *'"op":"find"'*) echo '{"ok":true}'; exit 0 ;;
  *'"op":"terminate"'*) echo '{"ok":true}'; exit 0 ;;
esac`;
  const cases = [
    ['standard error of a failed run', `${prelude}\nprintf '%s\\n' ${words} "$input" >&2; exit 3`],
    ['its error answer', `${prelude}\nprintf '{"ok":false,"error":"service said:'; printf ' %s' ${escapedWords}; printf '"}\\n'`],
    ['a reply that does not read', `${prelude}\nprintf '{"ok":true,"id":"'; printf ' %s' ${escapedWords}; printf '",,}\\n'`],
  ];
  for (const [name, script] of cases) {
    const sidecar = standIn(`echo-${Math.random().toString(16).slice(2)}`, script);
    const r = await deploy(agent, { auth_tag: tag, launch: { command: 'ferlin', args: ['acp'], owner_pubkey: 'cd'.repeat(32), env: launchEnv } },
      undefined, { VORN_MODAL_SIDECAR: sidecar });
    assert.equal(r.value.ok, false, name);
    if (!name.startsWith('a reply')) assert.match(r.value.error, /\[redacted\]/, `${name}: ${r.line.slice(0, 400)}`);
    for (const f of forms) assert.ok(!r.line.includes(f) && !r.stderr.includes(f), `${name}: ${f} in ${r.line.slice(0, 3000)}`);
  }
});

// The service answers a create with a message that quotes the agent's key
// past 4,050 bytes of padding: the sidecar cuts the service's text at 4096
// bytes, so it redacts every secret it holds first; no start of the key is
// left standing.
test('a service message cut at 4096 bytes: the key is redacted before the cut', async () => {
  const agent = newAgent();
  for (const padding of [4050, 4060, 4070]) {
    await modal.post('/script', { rules: [{ call: 'sandboxes/create', status: 400,
      error: { code: 'invalid_argument', message: `${'.'.repeat(padding)}${agent.nsec}` } }] });
    const r = await deploy(agent);
    // Either the replacement, or a cut before it: never a part of either.
    assert.match(r.value.error, /^could not create the sandbox: substrate error: could not create the sandbox: invalid_argument: \.+(\[redacted\]|\.… \(\d+ bytes in all\))$/,
      `${padding}: ${r.line.slice(-200)}`);
    assert.ok(!r.line.includes(agent.nsec.slice(0, 10)), `${padding}: ${r.line.slice(-200)}`);
  }
});

// A service (or a sidecar) quoting the sandbox's environment as Go and
// Python write JSON, percent-encoded in URLs and in Base64: no form of a
// secret reaches the reply or standard error. The connector's own words
// stand though launch values ("sandbox", "OpenRouter") occur in them.
test('peers\' escapes and Base64 of a secret: none shows; the own words stand', async () => {
  const agent = newAgent();
  const hex = Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
  const launchEnv = {
    DB_PASSWORD: 'Pa55&w<rd>',
    SMTP_PASSWORD: 'p\u00e4ssw\u00f6rd',
    DATABASE_URL: 'postgres://app:Pa55&w<rd>@db.example:5432/app',
    RUNTIME: 'sandbox',
    FERLIN_MODEL: 'm',
  };
  const over = { launch: { command: 'ferlin', args: ['acp'], owner_pubkey: 'cd'.repeat(32), env: launchEnv } };
  const secrets = [agent.nsec, hex, 'ak-conn', 'as-conn-secret', launchEnv.DB_PASSWORD, launchEnv.SMTP_PASSWORD, launchEnv.DATABASE_URL];
  const cases = [
    ['the service\'s create error', 'sandboxes/create', /^could not create the sandbox: substrate error: could not create the sandbox: invalid_argument: go: \{"V0":"\[redacted\]"/],
    ['the service\'s list error', 'sandboxes/list', /^could not list existing sandboxes: substrate error: could not list sandboxes: invalid_argument: go: \{"V0":"\[redacted\]"/],
  ];
  for (const [name, call, shown] of cases) {
    await modal.post('/reset');
    await modal.post('/script', { rules: [{ call, status: 400, error: { code: 'invalid_argument', message: hostileQuote(secrets) } }] });
    const r = await deploy(agent, over);
    assert.match(r.value.error, shown, `${name}: ${r.line.slice(0, 300)}`);
    for (const secret of secrets) {
      for (const f of forms(secret)) assert.ok(!r.line.includes(f) && !r.stderr.includes(f), `${name}: ${f} (of ${secret}) in ${r.line.slice(0, 3000)}`);
    }
  }
  // The provider check quotes the provider as given.
  const provider = await deploy(agent, { launch: { command: 'vorn-agent', owner_pubkey: 'cd'.repeat(32),
    env: { VORN_AGENT_PROVIDER: 'OpenRouter', OPENROUTER_API_KEY: ' ' } } });
  assert.equal(provider.value.error,
    'deploy refused: OPENROUTER_API_KEY is required for VORN_AGENT_PROVIDER=OpenRouter \u2014 the agent would exit at startup');
  // A service that names the agent's sandbox with the agent's key: refused,
  // and the id is not shown.
  await modal.post('/reset');
  await modal.post('/sandboxes', { sandboxes: [{ id: hex, tags: { 'vorn.agent-pubkey': agent.pubkey }, state: 'running', environment: 'dev' }] });
  const named = await deploy(agent);
  assert.equal(named.value.error,
    'could not list existing sandboxes: substrate error: sidecar listed a sandbox whose id holds one of this deploy\'s secrets: "[redacted]"');
});
