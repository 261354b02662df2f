// vorn-modal-sidecar on its own against the kit's fake Modal service: each
// operation's request and answer line, "ok" false answers, exit statuses,
// the one deadline, and credentials taken only from the environment.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { baseEnv } from '../lib/vorn-run.mjs';

const SIDECAR = `${process.env.VORN_BIN_DIR}/vorn-modal-sidecar`;
const FAKE = fileURLToPath(new URL('../modal/main.mjs', import.meta.url));
const KEY = 'ab'.repeat(32);

let modal;
before(async () => {
  modal = await startFake(FAKE, ['--token-id', 'ak-1', '--token-secret', 'as-1']);
});
after(async () => modal?.stop());
beforeEach(async () => modal.post('/reset'));

const creds = () => ({ MODAL_SERVER_URL: modal.url, MODAL_TOKEN_ID: 'ak-1', MODAL_TOKEN_SECRET: 'as-1' });

function sidecar(request, { args = ['--deadline-secs=30'], env = creds() } = {}) {
  const input = typeof request === 'string' ? request : JSON.stringify(request);
  const r = spawnSync(SIDECAR, args, { input, env: baseEnv(env), encoding: 'utf8', timeout: 30000 });
  assert.equal(r.error, undefined, String(r.error));
  return r;
}
// One answer line on stdout, status 0.
function answer(request, opts) {
  const r = sidecar(request, opts);
  assert.equal(r.status, 0, r.stderr);
  assert.ok(r.stdout.endsWith('\n') && r.stdout.indexOf('\n') === r.stdout.length - 1, r.stdout);
  return { line: r.stdout.trimEnd(), value: JSON.parse(r.stdout) };
}

// A find's line without when each sandbox was made (the fake's clock).
const undated = (line) => line.replace(/,"created_at":"[^"]*"/g, '');
const spec = (over = {}) => ({
  name: 'vorn-agent-abababababab',
  image: 'registry.example/vorn/harness@sha256:0123',
  app: 'vorn-agents',
  environment: null,
  region: null,
  cpu_milli: 4000,
  memory_mib: 2048,
  timeout_secs: 86400,
  env: { VORN_RELAY_URL: 'wss://relay.example', VORN_PRIVATE_KEY: 'nsec1secret' },
  tags: { 'vorn.agent-pubkey': KEY, 'vorn.managed-by': 'vorn-backend-modal' },
  ...over,
});

test('create, find, status and terminate: requests reach the service and answers come back as lines', async () => {
  const created = answer({ op: 'create', spec: spec() });
  assert.match(created.line, /^\{"ok":true,"id":"sb-\d+"\}$/);
  const id = created.value.id;

  let state = await modal.get('/state');
  const sb = state.sandboxes.find((s) => s.id === id);
  assert.equal(sb.cpu, 2, 'cpu_milli 4000 asks for two cores');
  assert.equal(sb.memory_mib, 2048);
  assert.equal(sb.timeout_secs, 86400);
  assert.deepEqual(sb.regions, [], 'no region: unpinned');
  assert.equal(sb.name, 'vorn-agent-abababababab');
  assert.deepEqual(sb.env, spec().env);
  assert.deepEqual(sb.tags, spec().tags);
  assert.equal(sb.image, spec().image);
  assert.deepEqual(state.apps.map((a) => [a.name, a.environment]), [['vorn-agents', 'main']]);
  assert.deepEqual(state.calls.map((c) => c.call), ['apps/get-or-create', 'images/from-registry', 'sandboxes/create']);
  assert.ok(state.calls.every((c) => c.auth === 'Bearer ak-1:as-1'));

  const found = answer({ op: 'find', pubkey: KEY, app: 'ignored', environment: null }).line;
  assert.match(found, /^\{"ok":true,"instances":\[\{"id":"[^"]+","state":"running","created_at":"\d{4}-\d\d-\d\dT[\d:.]+Z"\}\]\}$/);
  assert.equal(undated(found), `{"ok":true,"instances":[{"id":"${id}","state":"running"}]}`);
  assert.equal(answer({ op: 'status', id, environment: null }).line, '{"ok":true,"state":"running"}');
  assert.equal(answer({ op: 'terminate', id, environment: null }).line, '{"ok":true}');
  assert.equal(answer({ op: 'status', id, environment: null }).line, '{"ok":true,"state":"exited","exit_code":137}');
  assert.equal(answer({ op: 'find', pubkey: KEY }).line, '{"ok":true}', 'a terminated sandbox is no longer listed');

  const pinned = answer({ op: 'create', spec: spec({ name: 'other', region: 'ap-south', cpu_milli: 1000, environment: 'dev' }) });
  state = await modal.get('/state');
  const p = state.sandboxes.find((s) => s.id === pinned.value.id);
  assert.deepEqual(p.regions, ['ap-south']);
  assert.equal(p.cpu, 0.5);
  assert.equal(p.environment, 'dev', 'the spec environment chooses where the app is looked up');
});

test('find gives when each sandbox was made as RFC 3339 text, whether the service writes text or a number', async () => {
  const mine = { 'vorn.agent-pubkey': KEY };
  await modal.post('/sandboxes', {
    sandboxes: [{ id: 'sb-a', tags: mine, createdAt: '2025-01-02T03:04:05.250Z' }, { id: 'sb-b', tags: mine, createdAt: '2025-01-02T03:04:06Z' }],
  });
  for (const createdAsNumber of [false, true]) {
    await modal.post('/config', { createdAsNumber });
    assert.equal(answer({ op: 'find', pubkey: KEY }).line,
      '{"ok":true,"instances":[{"id":"sb-a","state":"running","created_at":"2025-01-02T03:04:05.250Z"},' +
      '{"id":"sb-b","state":"running","created_at":"2025-01-02T03:04:06' + (createdAsNumber ? '' : '.000') + 'Z"}]}',
      createdAsNumber ? 'as a number' : 'as text');
  }
});

test('find pages through every tagged sandbox and marks one it cannot poll as unknown', async () => {
  const mine = { 'vorn.agent-pubkey': KEY };
  await modal.post('/sandboxes', {
    sandboxes: [
      { id: 'sb-a', tags: mine },
      { id: 'sb-b', tags: mine, state: 'exited', exitCode: 0 },
      { id: 'sb-x', tags: { 'vorn.agent-pubkey': 'cd'.repeat(32) } },
      { id: 'sb-c', tags: mine, state: 'exited', exitCode: 3 },
      { id: 'sb-d', tags: mine },
      { id: 'sb-e', tags: mine, environment: 'dev' },
    ],
  });
  await modal.post('/script', { rules: [{ call: 'sandboxes/poll', bodyIncludes: '"sb-d"', status: 503,
    error: { code: 'unavailable', message: 'worker lost' } }] });
  assert.equal(undated(answer({ op: 'find', pubkey: KEY }).line),
    '{"ok":true,"instances":[{"id":"sb-a","state":"running"},{"id":"sb-b","state":"exited","exit_code":0},' +
    '{"id":"sb-c","state":"exited","exit_code":3},{"id":"sb-d","state":"unknown"}]}');
  assert.equal(undated(answer({ op: 'find', pubkey: KEY, environment: 'dev' }).line),
    '{"ok":true,"instances":[{"id":"sb-e","state":"running"}]}');

  // The second page fails: the listing broke off.
  await modal.post('/script', { rules: [{ call: 'sandboxes/list', bodyIncludes: '"cursor":"2"', status: 500,
    error: { code: 'internal', message: 'page lost' } }] });
  assert.equal(answer({ op: 'find', pubkey: KEY }).line, '{"ok":false,"error":"sandbox listing failed: internal: page lost"}');
  await modal.post('/script', { rules: [{ call: 'sandboxes/list', status: 403, error: { code: 'permission_denied', message: 'no' } }] });
  assert.equal(answer({ op: 'find', pubkey: KEY }).line,
    '{"ok":false,"error":"could not list sandboxes: permission_denied: no"}');
});

test('"ok" false answers carry the service\'s reason, with <, > and & escaped', async () => {
  await modal.post('/script', { rules: [{ call: 'apps/get-or-create', status: 400,
    error: { code: 'invalid_argument', message: 'app <"x"> & more' } }] });
  assert.equal(answer({ op: 'create', spec: spec({ app: 'a<b>&c' }) }).line,
    '{"ok":false,"error":"could not resolve app \\"a\\u003cb\\u003e\\u0026c\\": invalid_argument: app \\u003c\\"x\\"\\u003e \\u0026 more"}');
  answer({ op: 'create', spec: spec() });
  assert.equal(answer({ op: 'create', spec: spec() }).value.error,
    'could not create the sandbox: already_exists: a running sandbox named vorn-agent-abababababab already exists in app vorn-agents');
  const cases = [
    [{ op: 'Find', pubkey: KEY }, 'unknown op "Find"'],
    [{ op: 'find' }, 'find requires a pubkey'],
    [{ op: 'create' }, 'create requires a spec'],
    [{ op: 'status', id: '' }, 'status requires an id'],
    [{ op: 'terminate' }, 'terminate requires an id'],
    [{ op: 'terminate', id: 'sb-none' }, 'could not load sandbox sb-none: not_found: sandbox sb-none not found'],
  ];
  for (const [request, error] of cases) {
    const a = answer(request);
    assert.deepEqual(a.value, { ok: false, error }, JSON.stringify(request));
  }
  // One the service does not know is gone, not a failed read.
  assert.equal(answer({ op: 'status', id: 'sb-none' }).line, '{"ok":true,"state":"gone"}');
});

test('credentials come only from the environment; a bad request is answered without them', async () => {
  const noCreds = { MODAL_SERVER_URL: modal.url };
  assert.equal(answer({ op: 'find', pubkey: KEY, token_id: 'ak-1', token_secret: 'as-1' }, { env: noCreds }).value.error,
    'could not create the Modal client (are MODAL_TOKEN_ID/MODAL_TOKEN_SECRET set?): MODAL_TOKEN_ID and MODAL_TOKEN_SECRET must both be set');
  assert.equal((await modal.get('/state')).calls.length, 0);
  for (const input of ['not json', '{"op":7}', '']) {
    const a = answer(input, { env: noCreds });
    assert.equal(a.value.ok, false);
    assert.match(a.value.error, /^request is not valid JSON: /, input);
  }
  // Only the first value is read.
  assert.equal(answer('{"op":"find","pubkey":"' + KEY + '"} {"op":"create"}').line, '{"ok":true}');
  // Wrong tokens reach the service and are refused there.
  const wrong = answer({ op: 'status', id: 'x' }, { env: { ...creds(), MODAL_TOKEN_SECRET: 'nope' } });
  assert.equal(wrong.value.error, 'could not load sandbox x: unauthenticated: token rejected');
});

// The token is sent over https, or over plain http only to this machine:
// MODAL_SERVER_URL naming another host over http is refused before any
// request, even with a proxy that would carry it. Without MODAL_SERVER_URL
// nothing is sent either: the sidecar's protocol is not Modal's own.
test('the token never crosses the network in clear, and the default address is explained', async () => {
  const port = new URL(modal.url).port;
  const viaProxy = { HTTP_PROXY: modal.url, http_proxy: modal.url };
  const refusals = [
    [{ MODAL_SERVER_URL: `http://modal.example.test:${port}`, ...viaProxy },
      'could not load sandbox x: MODAL_SERVER_URL would send the Modal token unencrypted to modal.example.test, which is not this machine; use https (plain http is accepted only for a loopback address)'],
    [{ MODAL_SERVER_URL: `http://127.0.0.1.nip.io:${port}`, ...viaProxy },
      'could not load sandbox x: MODAL_SERVER_URL would send the Modal token unencrypted to 127.0.0.1.nip.io, which is not this machine; use https (plain http is accepted only for a loopback address)'],
    [{ MODAL_SERVER_URL: `ftp://127.0.0.1:${port}` },
      'could not load sandbox x: MODAL_SERVER_URL must be an https URL, or http to a loopback address'],
    [{ MODAL_SERVER_URL: '' },
      "could not load sandbox x: MODAL_SERVER_URL is not set, and vorn-modal-sidecar cannot talk to https://api.modal.com: it speaks its own JSON-over-HTTPS protocol (POST <server>/v1/<call>), not Modal's; set MODAL_SERVER_URL to the base URL of a service that speaks it"],
  ];
  for (const [env, error] of refusals) {
    const a = answer({ op: 'status', id: 'x' }, { env: { ...creds(), ...env } });
    assert.equal(a.value.error, error, JSON.stringify(env));
  }
  assert.equal((await modal.get('/state')).calls.length, 0, 'no request left the sidecar');
  // Loopback addresses by name and by number are this machine; a number
  // form with a trailing dot is a name to the resolver, so the token goes
  // to the address it stands for, not to whatever a resolver answers.
  const hosts = ['localhost', '127.0.0.1', '127.0.0.1.', '2130706433.', '127.1.'];
  for (const host of hosts) {
    const a = answer({ op: 'find', pubkey: KEY }, { env: { ...creds(), MODAL_SERVER_URL: `http://${host}:${port}/` } });
    assert.equal(a.line, '{"ok":true}', host);
  }
  const calls = (await modal.get('/state')).calls;
  assert.ok(calls.length >= hosts.length && calls.every((c) => c.auth === 'Bearer ak-1:as-1'));
});

test('exit statuses of the command line', () => {
  const help = sidecar({ op: 'find' }, { args: ['--help'] });
  assert.equal(help.status, 0);
  assert.equal(help.stdout, '');
  assert.match(help.stderr, /^Usage of vorn-modal-sidecar:\n  -deadline-secs uint\n/);
  for (const args of [['--deadline-secs=soon'], ['--bogus'], ['--deadline-secs']]) {
    const r = sidecar({ op: 'find' }, { args });
    assert.equal(r.status, 2, args.join(' '));
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /Usage of vorn-modal-sidecar:/);
  }
  for (const args of [['-deadline-secs', '30'], ['-deadline-secs=30'], ['--deadline-secs', '30'], []]) {
    assert.equal(sidecar({ op: 'Find' }, { args }).status, 0, args.join(' '));
  }
});

test('one deadline bounds the whole operation', async () => {
  // 0 seconds: every service call fails at once.
  assert.equal(answer({ op: 'status', id: 'sb-1' }, { args: ['--deadline-secs=0'] }).value.error,
    'could not load sandbox sb-1: deadline exceeded');
  assert.equal((await modal.get('/state')).calls.length, 0);

  // A service that answers after the deadline: the pending call is cut off.
  await modal.post('/script', { rules: [{ call: 'sandboxes/get', hang: true }] });
  let start = Date.now();
  let a = answer({ op: 'status', id: 'sb-1' }, { args: ['--deadline-secs=1'] });
  assert.equal(a.value.error, 'could not load sandbox sb-1: deadline exceeded');
  assert.ok(Date.now() - start < 5000);

  // Just under the deadline: 300 ms of delay in a 2 s budget is answered.
  const created = answer({ op: 'create', spec: spec() }).value.id;
  await modal.post('/script', { rules: [{ call: 'sandboxes/poll', delayMs: 300 }] });
  assert.equal(answer({ op: 'status', id: created }, { args: ['--deadline-secs=2'] }).line, '{"ok":true,"state":"running"}');

  // The budget is shared: the first slow poll fits, the second runs past the end.
  const mine = { 'vorn.agent-pubkey': KEY };
  await modal.post('/sandboxes', { sandboxes: [{ id: 'sb-late', tags: mine }] });
  await modal.post('/script', { rules: [{ call: 'sandboxes/poll', delayMs: 4000, times: 2 }] });
  start = Date.now();
  a = answer({ op: 'find', pubkey: KEY }, { args: ['--deadline-secs=6'] });
  assert.equal(undated(a.line), `{"ok":true,"instances":[{"id":"${created}","state":"running"},{"id":"sb-late","state":"unknown"}]}`);
  assert.ok(Date.now() - start < 8000);
});
