// Sign-in, provisioning and onboarding against the identity-service fake
// (testing/ivra) and the dev relay: the device flow with its answers, the
// token cache on disk, the provisioning exchange and the MCP client files
// `vorn agent add` and `vorn onboard` write (other members and numbers kept
// exactly), and an entry that really starts a program reaching the relay
// as the new agent.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, statSync, lstatSync, existsSync, chmodSync, rmSync, readdirSync,
  lchownSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { getPublicKey, nip19, verifyEvent } from 'nostr-tools';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha256';
import { hexToBytes } from '@noble/hashes/utils';
import { startIvra } from '../lib/ivra-control.mjs';
import { startRelay } from '../lib/relay-control.mjs';
import { baseEnv, vornBin, vornSpawn, expectError } from '../lib/vorn-run.mjs';

const standIn = `${process.env.VORN_SOURCE_DIR}/testing/ivra/connector-stand-in.mjs`;
let ivra;
let relay;
let home;
let work;

before(async () => {
  [ivra, relay] = await Promise.all([startIvra(), startRelay()]);
});
after(async () => {
  await Promise.all([ivra.stop(), relay.stop()]);
});
beforeEach(async () => {
  await ivra.reset();
  await relay.reset();
  home = mkdtempSync(join(tmpdir(), 'vorn-home-'));
  work = join(home, 'work');
  mkdirSync(work);
});

// One run of `vorn` with HOME and IVRA_BASE set, in `cwd` (the work folder);
// `unprivileged` runs it as a user who is not root (when the tests are
// root), so that file modes refuse what they refuse for most users.
const NOBODY = 65534;
function vorn(args, { env = {}, cwd = work, input, unprivileged = false, wrap = [] } = {}) {
  const asOther = unprivileged && process.getuid() === 0 ? { uid: NOBODY, gid: NOBODY } : {};
  const [cmd, ...pre] = wrap.length ? wrap : [vornBin];
  const r = spawnSync(cmd, wrap.length ? [...pre, vornBin, ...args] : args, {
    cwd, input, encoding: 'utf8', timeout: 60000, ...asOther,
    env: baseEnv({ HOME: home, IVRA_BASE: ivra.url, ...env }),
  });
  assert.equal(r.error, undefined, String(r.error));
  return r;
}
// Gives the home to the user unprivileged runs are made as.
function handHomeToNobody() {
  if (process.getuid() !== 0) return;
  const walk = (p) => {
    lchownSync(p, NOBODY, NOBODY);
    if (lstatSync(p).isDirectory()) for (const e of readdirSync(p)) walk(join(p, e));
  };
  walk(home);
}
const mode = (path) => statSync(path).mode & 0o777;
const cachePath = () => join(home, '.config/ivra/cli/token.json');
const polls = async () => (await ivra.requests()).filter((r) => r.path === '/oauth/token');

// A signed-in user: the fake's own token in the default cache.
async function signIn(claims) {
  if (claims) await ivra.config({ claims });
  await ivra.config({ token: ['approve'] });
  const r = vorn(['login']);
  assert.equal(r.status, 0, r.stderr);
}
const addArgs = (name, ...more) => ['--relay', relay.httpUrl, 'agent', 'add', name, '--allow-local-relay',
  '--mcp-command', standIn, ...more];

test('login: pending, then slow_down raises the interval by 5 s, then approval writes a private, pretty cache', async () => {
  await ivra.config({ device: { interval: 0, expires_in: 599, complete: true }, token: ['authorization_pending', 'slow_down', 'approve'] });
  const started = Math.floor(Date.now() / 1000);
  const r = vorn(['login']);
  assert.equal(r.status, 0, r.stderr);
  const code = (await ivra.state()).devices;
  assert.deepEqual(code, []);
  const [auth, ...rest] = await ivra.requests();
  assert.equal(auth.path, '/device_authorization');
  assert.equal(auth.body, 'client_id=vorn-cli&scope=openid+offline_access+agents%3Aprovision');
  assert.equal(auth.headers['content-type'], 'application/x-www-form-urlencoded');
  const userCode = /enter the code:\n\n {4}(\S+)\n/.exec(r.stdout)[1];
  assert.equal(r.stdout, [
    'To sign in, open:', '', `    https://ivra.example/device?code=${userCode}`, '', 'and enter the code:', '',
    `    ${userCode}`, '', 'This code expires in about 9 minutes.', 'Waiting for approval…', '',
    `Signed in. Token cached at ${cachePath()}`, 'Next: vorn agent add <name>', ''].join('\n'));
  assert.equal(rest.length, 3);
  const deviceCode = new URLSearchParams(rest[0].body).get('device_code');
  assert.equal(rest[0].body, `grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&device_code=${deviceCode}&client_id=vorn-cli`);
  // interval 0 polls every second; after slow_down every 6 s. The fake
  // notes a poll before it answers, and the next one is sent a whole
  // interval after that answer: no load can make a gap shorter (a few ms
  // are left for the wall clock's steps). A gap reaches the next wrong
  // interval (the default 5 s, a step of 10 s) only by being that one.
  const gaps = [rest[1].at - rest[0].at, rest[2].at - rest[1].at];
  assert.ok(gaps[0] >= 995 && gaps[0] < 5000, `gap ${gaps[0]}`);
  assert.ok(gaps[1] >= 5995 && gaps[1] < 11000, `gap ${gaps[1]}`);

  const text = readFileSync(cachePath(), 'utf8');
  const cache = JSON.parse(text);
  assert.equal(text, `{\n  "access_token": "${cache.access_token}",\n  "expires_at": "${cache.expires_at}",\n  "issuer": "${ivra.url}"\n}`);
  const expires = Date.parse(cache.expires_at) / 1000;
  assert.ok(expires >= started + 3570 && expires <= started + 3570 + 15, cache.expires_at);
  assert.equal(mode(cachePath()), 0o600);
  assert.equal(mode(join(home, '.config/ivra/cli')), 0o700);
  assert.equal(mode(join(home, '.config')), 0o700);
});

test('login: refusals end the sign-in with their category and leave no cache', async () => {
  const cases = [
    [['expired_token'], 3, 'auth_error', 'auth error: the sign-in code expired before it was approved — run `vorn login` again'],
    [['access_denied'], 3, 'auth_error', 'auth error: sign-in was denied in the browser'],
    [[{ status: 400, body: { error: 'invalid_grant', error_description: 'code reused' } }], 3, 'auth_error',
      'auth error: Ivra refused the sign-in (invalid_grant) — code reused'],
    [[{ status: 400, body: { error: 'server_error' } }], 3, 'auth_error', 'auth error: Ivra refused the sign-in (server_error)'],
    [[{ status: 200, body: { access_token: '   ' } }], 4, 'error', 'Ivra returned neither an access token nor an error code'],
    [[{ status: 502, body: '<html>bad gateway</html>' }], 4, 'error', /^Ivra's token response was not valid JSON: syntax error/],
  ];
  for (const [token, status, category, message] of cases) {
    await ivra.reset();
    await ivra.config({ device: { interval: 0 }, token });
    const r = vorn(['login']);
    expectErrorAfterOutput(r, status, category, message);
    assert.equal(existsSync(cachePath()), false);
  }
  // The device endpoint's refusal, with a base URL ending in "/" (used as given).
  await ivra.config({ device: { status: 400, body: '  {"error":"invalid_client"}\n' } });
  expectErrorAfterOutput(vorn(['login']), 3, 'auth_error', 'auth error: Ivra would not start a sign-in (400 Bad Request): {"error":"invalid_client"}');
  await ivra.reset();
  expectErrorAfterOutput(vorn(['login'], { env: { IVRA_BASE: `${ivra.url}/` } }), 3, 'auth_error',
    /^auth error: Ivra would not start a sign-in \(404 Not Found\): /);
  assert.equal((await ivra.requests()).at(-1).url, '//device_authorization');
  // Bearer tokens and the agent's key never travel over plain http to another host.
  // Decided on the host of the parsed URL: not the user-info, not a name
  // that only begins like an address.
  const asked = (await ivra.requests()).length;
  for (const base of ['http://ivra.example', 'ftp://127.0.0.1', 'http://127.0.0.1@ivra.example:9',
    'http://127.0.0.1.nip.invalid:9', 'http://127.0.0.1@ip6-localhost:9', 'http://127.0.0.1\\@ivra.example/']) {
    expectError(vorn(['login'], { env: { IVRA_BASE: base } }), 1, 'user_error',
      `refusing to use the identity service at ${base}: it must be reached over https, because its requests carry ` +
      'your sign-in token and bring back the new agent\'s secret key (plain http is accepted only for a loopback address such as 127.0.0.1)');
  }
  assert.equal((await ivra.requests()).length, asked);
});

// A loopback base is connected to at the address the rule judged: the
// number forms with a trailing dot are names to a resolver, which could
// answer with another machine, so the request must go to 127.0.0.1 itself.
test('login and agent add: a loopback base written as a name goes to the numeric address', async () => {
  const port = new URL(ivra.url).port;
  for (const [i, host] of ['127.0.0.1.', '2130706433.', '127.1.', '0x7f000001.'].entries()) {
    await ivra.reset();
    await ivra.config({ device: { interval: 0 }, token: ['approve'] });
    const base = `http://${host}:${port}`;
    const r = vorn(['login'], { env: { IVRA_BASE: base } });
    assert.equal(r.status, 0, `${base}: ${r.stderr}`);
    const seen = await ivra.requests();
    assert.deepEqual(seen.map((q) => [q.path, q.headers.host]),
      [['/device_authorization', `127.0.0.1:${port}`], ['/oauth/token', `127.0.0.1:${port}`]], base);
    const cwd = join(work, `w${i}`);
    mkdirSync(cwd);
    const added = vorn(addArgs(`a${i}`), { env: { IVRA_BASE: base }, cwd });
    assert.equal(added.status, 0, `${base}: ${added.stderr}`);
    const provision = (await ivra.requests()).filter((q) => q.path === '/v1/agents/provision');
    assert.deepEqual(provision.map((q) => q.headers.host), [`127.0.0.1:${port}`], base);
  }
});

// A kept device code belongs to the service that issued it: another
// service is never sent it (it would learn a code it could redeem).
test('login: a code kept for one service is not polled at another', async () => {
  const other = await startIvra();
  try {
    assert.equal(vorn(['login', '--no-wait']).status, 0);
    const kept = JSON.parse(readFileSync(`${cachePath()}.pending`, 'utf8'));
    assert.equal(kept.base, ivra.url);
    await other.config({ device: { interval: 0 }, token: ['approve'] });
    const r = vorn(['login'], { env: { IVRA_BASE: other.url } });
    assert.equal(r.status, 0, r.stderr);
    assert.ok(!r.stdout.includes('Continuing the sign-in started earlier'), r.stdout);
    const asked = await other.requests();
    assert.equal(asked[0].path, '/device_authorization');
    for (const q of asked.filter((x) => x.path === '/oauth/token'))
      assert.notEqual(new URLSearchParams(q.body).get('device_code'), kept.device_code);
    assert.equal((await ivra.requests()).filter((q) => q.path === '/oauth/token').length, 0);
    // A pending file of the earlier form, without its service, is not polled either.
    writeFileSync(`${cachePath()}.pending`, JSON.stringify({ ...kept, base: undefined }), { mode: 0o600 });
    await ivra.reset();
    await ivra.config({ device: { interval: 0 }, token: ['approve'] });
    const again = vorn(['login']);
    assert.equal(again.status, 0, again.stderr);
    assert.equal((await ivra.requests())[0].path, '/device_authorization');
  } finally {
    await other.stop();
  }
});

// A cached token belongs to the service that issued it: another service
// is never sent it as a bearer credential (it could use it as the user).
test('agent add and onboard: a token from one service is not sent to another', async () => {
  const other = await startIvra();
  try {
    await signIn();
    const token = JSON.parse(readFileSync(cachePath(), 'utf8'));
    const sentToOther = async () => (await other.requests()).filter((q) => (q.headers.authorization ?? '').includes(token.access_token));
    const refusal = (issuer) => `auth error: the cached sign-in is for ${issuer}, not ${other.url} — run \`vorn login\` to sign in there`;
    for (const dry of [[], ['--dry-run']]) {
      const r = vorn(addArgs('bot1', ...dry), { env: { IVRA_BASE: other.url } });
      assert.deepEqual(await sentToOther(), []);
      expectError(r, 3, 'auth_error', refusal(ivra.url));
    }
    assert.equal(token.issuer, ivra.url);
    // A cache written before the issuer was kept counts as the default service's.
    writeFileSync(cachePath(), JSON.stringify({ access_token: token.access_token }), { mode: 0o600 });
    expectError(vorn(addArgs('bot1'), { env: { IVRA_BASE: other.url } }), 3, 'auth_error', refusal('https://ivra.vorn.chat'));
    expectError(vorn(addArgs('bot1')), 3, 'auth_error',
      `auth error: the cached sign-in is for https://ivra.vorn.chat, not ${ivra.url} — run \`vorn login\` to sign in there`);
    assert.deepEqual(await other.requests(), []);
    // The issuing service still gets it, the same base written another way too.
    writeFileSync(cachePath(), JSON.stringify(token), { mode: 0o600 });
    const same = vorn(addArgs('bot1'), { env: { IVRA_BASE: ivra.url.replace('127.0.0.1', '127.1') } });
    assert.equal(same.status, 0, same.stderr);
    // Onboarding at the other service signs in there first, and provisions with that service's own token.
    await other.config({ device: { interval: 0 }, token: ['approve'] });
    const r = vorn(['--relay', relay.httpUrl, 'onboard', 'bot2', '--allow-local-relay', '--mcp-command', standIn],
      { env: { IVRA_BASE: other.url } });
    assert.equal(r.status, 0, r.stderr);
    assert.ok(r.stderr.includes('not signed in yet'), r.stderr);
    const asked = await other.requests();
    assert.deepEqual(asked.map((q) => q.path), ['/device_authorization', '/oauth/token', '/v1/agents/provision']);
    const renewed = JSON.parse(readFileSync(cachePath(), 'utf8'));
    assert.equal(renewed.issuer, other.url);
    assert.equal(asked[2].headers.authorization, `Bearer ${renewed.access_token}`);
    assert.deepEqual(await sentToOther(), []);
  } finally {
    await other.stop();
  }
});

test('login: a token cache that could not be stored fails before the device flow', async () => {
  writeFileSync(join(home, '.config'), 'a file where the folder goes');
  expectError(vorn(['login']), 4, 'error', `could not create ${join(home, '.config')}: Not a directory (os error 20)`);
  rmSync(join(home, '.config'));
  mkdirSync(cachePath(), { recursive: true });
  expectError(vorn(['login', '--no-wait']), 4, 'error', `could not open ${cachePath()}: Is a directory (os error 21)`);
  assert.deepEqual(await ivra.requests(), []);
});

// A failed sign-in may have printed the code first; the error line is last.
function expectErrorAfterOutput(r, status, category, message) {
  assert.equal(r.status, status, r.stderr);
  const e = JSON.parse(r.stderr.trimEnd().split('\n').at(-1));
  assert.equal(e.error, category);
  if (message instanceof RegExp) assert.match(e.message, message);
  else assert.equal(e.message, message);
}

test('login --no-wait keeps the device code, and the next run polls that code first', async () => {
  const r = vorn(['login', '--no-wait']);
  assert.equal(r.status, 0, r.stderr);
  assert.ok(r.stdout.endsWith('\nNot waiting (--no-wait). Re-run `vorn login` after approving to store the token.\n'));
  const pending = `${cachePath()}.pending`;
  assert.equal(mode(pending), 0o600);
  assert.equal(existsSync(cachePath()), false);
  const userCode = /enter the code:\n\n {4}(\S+)\n/.exec(r.stdout)[1];
  // Asked again without waiting: the same code, no new one requested.
  const again = vorn(['login', '--no-wait']);
  assert.match(again.stdout, new RegExp(`Continuing the sign-in started earlier \\(code ${userCode}\\)`));
  await ivra.approve();
  const done = vorn(['login']);
  assert.equal(done.status, 0, done.stderr);
  assert.ok(done.stdout.startsWith(`Continuing the sign-in started earlier (code ${userCode}).\n`));
  assert.equal((await ivra.requests()).filter((q) => q.path === '/device_authorization').length, 1);
  assert.equal(existsSync(pending), false);
  assert.equal(mode(cachePath()), 0o600);
});

test('login replaces an existing cache, making it 0600 whatever its mode was', async () => {
  mkdirSync(join(home, '.config/ivra/cli'), { recursive: true });
  writeFileSync(cachePath(), '{"access_token":"old"}');
  chmodSync(cachePath(), 0o644);
  await signIn();
  assert.equal(mode(cachePath()), 0o600);
  assert.notEqual(JSON.parse(readFileSync(cachePath(), 'utf8')).access_token, 'old');
});

// What a user's shared file may hold: other servers and settings, numbers
// no double can carry, floats written their own way, escapes.
const FIXTURE = `{
  "numStartups": 12345678901234567890123,
  "tipsHistory": {"z-last": 1.50, "a-first": -0.0, "exp": 2.5E-7},
  "userID": "caf\\u00e9 \\ud83d\\ude00 \\/",
  "mcpServers": {"other": {"command": "other-mcp", "args": ["--port", 8080], "env": {}}},
  "projects": {"/x": {"allowedTools": [], "history": [{"display": "line\\nbreak", "n": 18446744073709551616}]}}
}`;

test('agent add: provisions, writes the entry into a shared file keeping every other member exactly', async () => {
  await signIn({ owner: 'ann@acme', sub: 'ignored' });
  writeFileSync(join(work, '.mcp.json'), FIXTURE);
  chmodSync(join(work, '.mcp.json'), 0o644);
  const r = vorn(addArgs('  rita  '));
  assert.equal(r.status, 0, r.stderr);
  const [agent] = await ivra.agents();
  const provision = (await ivra.requests()).find((q) => q.path === '/v1/agents/provision');
  assert.equal(provision.body, JSON.stringify({ agent_name: 'rita', platform: 'claude-code', owner: 'ann@acme',
    budget_ref: 'notional:ann@acme', relay_audience: relay.httpUrl, audiences: [relay.httpUrl] }));
  assert.equal(r.stdout, [`provisioned rita (owner ann@acme)`, `pubkey: ${agent.pubkey}`,
    `wrote ${join(work, '.mcp.json')}`, `relay: ${relay.httpUrl}`, '', 'Done — run `/mcp` to connect.', ''].join('\n'));

  const after = readFileSync(join(work, '.mcp.json'), 'utf8');
  assert.equal(mode(join(work, '.mcp.json')), 0o600);
  assert.ok(!after.endsWith('\n'));
  const before = JSON.parse(FIXTURE);
  const parsed = JSON.parse(after);
  const vornEntry = parsed.mcpServers.vorn;
  delete parsed.mcpServers.vorn;
  assert.deepEqual(parsed, before);
  // The texts themselves, not only the values JavaScript reads from them.
  for (const literal of ['12345678901234567890123', '"z-last": 1.50', '"a-first": -0.0', '2.5E-7', '18446744073709551616',
    '"caf\\u00e9 \\ud83d\\ude00 \\/"', '"line\\nbreak"']) {
    assert.ok(after.includes(literal), literal);
  }
  // Every object's members in byte order, the entry's own included.
  assert.ok(after.startsWith('{\n  "mcpServers": {\n    "other": {\n      "args": [\n        "--port",\n        8080\n      ],\n'));
  const tag = JSON.parse(vornEntry.env.VORN_AUTH_TAG);
  assert.deepEqual(Object.keys(vornEntry), ['args', 'command', 'env']);
  assert.deepEqual(Object.keys(vornEntry.env), ['VORN_AUTH_TAG', 'VORN_EXPECTED_PUBKEY', 'VORN_NAME', 'VORN_PRIVATE_KEY', 'VORN_RELAY_HTTP']);
  assert.deepEqual(vornEntry, { args: [], command: standIn, env: {
    VORN_AUTH_TAG: vornEntry.env.VORN_AUTH_TAG, VORN_EXPECTED_PUBKEY: agent.pubkey, VORN_NAME: 'rita',
    VORN_PRIVATE_KEY: agent.secret, VORN_RELAY_HTTP: relay.httpUrl } });
  // The attestation is the owner's signature over the agent (NIP-OA).
  const msg = sha256(new TextEncoder().encode(`nostr:agent-auth:${agent.pubkey}:${tag[2]}`));
  assert.ok(schnorr.verify(tag[3], msg, tag[1]));
  assert.ok(after.includes('      "args": [],\n      "command": '));
});

test('the written entry starts a program that reaches the dev relay as the provisioned agent', async () => {
  await signIn();
  assert.equal(vorn(addArgs('wired')).status, 0);
  const { mcpServers: { vorn: entry } } = JSON.parse(readFileSync(join(work, '.mcp.json'), 'utf8'));
  // As an MCP client does: the command with its args, in an environment made of the entry's.
  const run = spawnSync(entry.command, entry.args, { env: { PATH: process.env.PATH, ...entry.env }, encoding: 'utf8', timeout: 30000 });
  assert.equal(run.status, 0, run.stderr);
  const [agent] = await ivra.agents();
  assert.deepEqual(JSON.parse(run.stdout), { pubkey: agent.pubkey, status: 200, name: 'wired' });
  const seen = (await relay.requests({ path: '/query' })).at(-1);
  assert.equal(seen.authPubkey, agent.pubkey);
  assert.equal(seen.authTag, entry.env.VORN_AUTH_TAG);
});

test('agent add: a second agent never silently drops the first one\'s key; --replace says it is meant', async () => {
  await signIn();
  assert.equal(vorn(addArgs('first')).status, 0);
  const file = join(work, '.mcp.json');
  const firstText = readFileSync(file, 'utf8');
  const first = JSON.parse(firstText).mcpServers.vorn.env;
  const refused = vorn(addArgs('second'));
  expectError(refused, 1, 'user_error', `refusing to replace the \`vorn\` MCP entry in ${file}: it holds the private key of ` +
    `agent "first" (${first.VORN_EXPECTED_PUBKEY}), and that file may be the only copy of it. Move the file aside or keep ` +
    'the key somewhere safe, then run again with --replace to overwrite the entry.');
  assert.equal(readFileSync(file, 'utf8'), firstText);
  assert.equal((await ivra.agents()).length, 1, 'refused before anything was minted');
  const replaced = vorn(addArgs('second', '--replace'));
  assert.equal(replaced.status, 0, replaced.stderr);
  assert.match(replaced.stdout, new RegExp(`\nreplaced the existing \`vorn\` MCP entry in ${file}\n`));
  assert.equal(JSON.parse(readFileSync(file, 'utf8')).mcpServers.vorn.env.VORN_NAME, 'second');
});

test('agent add and onboard: a file they cannot use is refused before an identity is minted, never waited on', async () => {
  await signIn();
  const file = join(work, '.mcp.json');
  const notObject = `${file} exists and is not a JSON object — refusing to overwrite it blindly`;
  const cases = [
    ['{\n  // the user\'s note\n  "mcpServers": {}\n}', notObject],
    [`{"a": ${'['.repeat(600)}${']'.repeat(600)}}`, notObject],
    ['{"mcpServers": null}', `${file}: mcpServers is not an object`],
  ];
  for (const [text, message] of cases) {
    writeFileSync(file, text);
    expectError(vorn(addArgs('lost')), 4, 'error', message);
    expectError(vorn(addArgs('lost', '--dry-run')), 4, 'error', message);
    assert.equal(readFileSync(file, 'utf8'), text);
  }
  rmSync(file);
  // A FIFO in the file's place: refused at once, for either file.
  execFileSync('mkfifo', [file]);
  execFileSync('mkfifo', [join(home, '.claude.json')]);
  expectError(vorn(addArgs('lost')), 4, 'error', `could not read ${file}: not a regular file`);
  expectError(vorn(addArgs('lost', '--global')), 4, 'error', `could not read ${join(home, '.claude.json')}: not a regular file`);
  expectError(vorn(['--relay', relay.httpUrl, 'onboard', 'lost', '--dir', work, '--allow-local-relay', '--mcp-command', standIn]),
    4, 'error', `could not read ${file}: not a regular file`);
  assert.ok(lstatSync(file).isFIFO());
  assert.deepEqual(await ivra.agents(), [], 'no identity was minted');
});

// A tmpfs of `kib` KiB of its own at a new folder, unmounted and removed
// when `body` ends; skipped where none can be mounted (not root).
async function withTmpfs(t, kib, body) {
  const at = mkdtempSync(join(tmpdir(), 'vorn-small-fs-'));
  if (spawnSync('mount', ['-t', 'tmpfs', '-o', `size=${kib}k,mode=0755`, 'tmpfs', at]).status !== 0) {
    rmSync(at, { recursive: true, force: true });
    t.skip('mounting a tmpfs needs root');
    return;
  }
  try {
    await body(at);
  } finally {
    if (spawnSync('umount', [at]).status !== 0) spawnSync('umount', ['-l', at]);
    rmSync(at, { recursive: true, force: true });
  }
}
// Fills the file system of `dir` to its last byte.
function fill(dir) {
  spawnSync('sh', ['-c', 'cat /dev/zero > "$0/filler"', dir]);
  assert.equal(spawnSync('sh', ['-c', 'echo x >> "$0/filler"', dir]).status, 1, 'the file system is full');
}
const remountReadOnly = (at) => assert.equal(spawnSync('mount', ['-o', 'remount,ro', at]).status, 0);
// A signed-in user whose home is `at`: the token cache copied there.
function cacheIn(at) {
  mkdirSync(join(at, '.config/ivra/cli'), { recursive: true });
  writeFileSync(join(at, '.config/ivra/cli/token.json'), readFileSync(cachePath()), { mode: 0o600 });
}
const ENOSPC = 'No space left on device (os error 28)';
const EROFS = 'Read-only file system (os error 30)';
const onboardIn = (name, more = []) => ['--relay', relay.httpUrl, 'onboard', name, '--allow-local-relay',
  '--mcp-command', standIn, ...more];

test('agent add, onboard and login on a full file system: refused before an identity is minted or a code asked for', async (t) => {
  await signIn();
  await withTmpfs(t, 1024, async (at) => {
    cacheIn(at);
    fill(at);
    const asked = (await ivra.requests()).length;
    expectError(vorn(addArgs('full'), { cwd: at }), 4, 'error', `could not write ${join(at, '.mcp.json')}: ${ENOSPC}`);
    expectError(vorn(addArgs('full', '--global'), { env: { HOME: at } }), 4, 'error',
      `could not write ${join(at, '.claude.json')}: ${ENOSPC}`);
    expectError(vorn(['--relay', relay.httpUrl, 'agent', 'add', 'cody', '--allow-local-relay', '--platform', 'codex',
      '--skip-connector-check'], { cwd: at }), 4, 'error', `could not write ${join(at, 'vorn-agent-cody.codex-env')}: ${ENOSPC}`);
    expectError(vorn(onboardIn('full'), { env: { HOME: at } }), 4, 'error',
      `could not write ${join(at, 'vorn-agents/full/.mcp.json')}: ${ENOSPC}`);
    rmSync(join(at, '.config'), { recursive: true });
    expectError(vorn(['login'], { env: { HOME: at } }), 4, 'error',
      `could not write ${join(at, '.config/ivra/cli/token.json')}: ${ENOSPC}`);
    expectError(vorn(onboardIn('full2'), { env: { HOME: at } }), 4, 'error',
      `could not write ${join(at, '.config/ivra/cli/token.json')}: ${ENOSPC}`);
    assert.deepEqual(await ivra.agents(), [], 'no identity was minted');
    assert.equal((await ivra.requests()).length, asked, 'no request was made at all');
    // Folders take no room: the ones made are there, and nothing in them.
    assert.deepEqual(readdirSync(at).sort(), ['.config', 'filler', 'vorn-agents']);
    assert.deepEqual(readdirSync(join(at, '.config/ivra/cli')), []);
    assert.deepEqual(readdirSync(join(at, 'vorn-agents/full')), [], 'nothing was left beside the file');
  });
});

test('agent add, onboard and login on a read-only file system: refused before an identity is minted or a code asked for', async (t) => {
  await signIn();
  await withTmpfs(t, 1024, async (at) => {
    cacheIn(at);
    mkdirSync(join(at, 'vorn-agents/ro'), { recursive: true });
    remountReadOnly(at);
    const asked = (await ivra.requests()).length;
    expectError(vorn(addArgs('ro'), { cwd: at }), 4, 'error',
      `could not open ${join(at, '.mcp.json')}: it is replaced through a new file in ${at}, which that folder refuses: ${EROFS}`);
    expectError(vorn(onboardIn('ro'), { env: { HOME: at } }), 4, 'error',
      `could not open ${join(at, 'vorn-agents/ro/.mcp.json')}: it is replaced through a new file in ${join(at, 'vorn-agents/ro')}, which that folder refuses: ${EROFS}`);
    expectError(vorn(onboardIn('other'), { env: { HOME: at } }), 4, 'error',
      `could not create ${join(at, 'vorn-agents/other')}: ${EROFS}`);
    const cli = join(at, '.config/ivra/cli');
    expectError(vorn(['login'], { env: { HOME: at } }), 4, 'error', `could not open ${join(cli, 'token.json')}: ${EROFS}`);
    assert.deepEqual(await ivra.agents(), [], 'no identity was minted');
    assert.equal((await ivra.requests()).length, asked, 'no request was made at all');
  });
});

// Waits (bounded) until the service has a provisioning request waiting.
async function provisionAsked(count) {
  for (let i = 0; i < 500; i++) {
    if ((await ivra.requests()).filter((r) => r.path === '/v1/agents/provision').length >= count) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail('no provisioning request came');
}

test('agent add: the room taken before the mint holds the key when the disk fills meanwhile; past it the key is kept, and named', async (t) => {
  await signIn();
  await ivra.config({ holdProvision: true });
  await withTmpfs(t, 1024, async (at) => {
    // The disk fills while the identity is minted: the write goes into the room taken.
    const run = vornAsync(addArgs('held'), { cwd: at });
    await provisionAsked(1);
    fill(at);
    await ivra.release();
    const r = await run;
    assert.equal(r.status, 0, r.stderr);
    const [held] = await ivra.agents();
    assert.equal(JSON.parse(readFileSync(join(at, '.mcp.json'), 'utf8')).mcpServers.vorn.env.VORN_PRIVATE_KEY, held.secret);
    assert.deepEqual(readdirSync(at).sort(), ['.mcp.json', 'filler']);

    // Another program makes the file larger than the room taken, and the
    // disk is full: the key is kept in that room, under a name of its own.
    rmSync(join(at, 'filler'));
    const dir = join(at, 'two');
    mkdirSync(dir);
    const late = vornAsync(addArgs('kept'), { cwd: dir });
    await provisionAsked(2);
    const grown = JSON.stringify({ projects: { '/x': { history: 'h'.repeat(200000) } } });
    writeFileSync(join(dir, '.mcp.json'), grown);
    fill(at);
    await ivra.release();
    const failed = await late;
    const kept = join(dir, 'vorn-agent-kept.mcp.json');
    expectError(failed, 4, 'error', `could not write ${join(dir, '.mcp.json')}: ${ENOSPC}; agent "kept" was provisioned, ` +
      `and its key is kept in ${kept} (mode 0600, readable only by you) until you move it where it belongs: ` +
      'provisioning again would mint another identity');
    const agent = (await ivra.agents()).at(-1);
    assert.ok(!failed.stderr.includes(agent.secret));
    assert.equal(mode(kept), 0o600);
    const entry = JSON.parse(readFileSync(kept, 'utf8')).mcpServers.vorn;
    assert.equal(entry.env.VORN_PRIVATE_KEY, agent.secret);
    assert.equal(entry.env.VORN_NAME, 'kept');
    assert.equal(readFileSync(join(dir, '.mcp.json'), 'utf8'), grown);
    assert.deepEqual(readdirSync(dir).sort(), ['.mcp.json', 'vorn-agent-kept.mcp.json']);
  });
});

test('agent add: a number no double holds is kept as written', async () => {
  await signIn();
  const file = join(work, '.mcp.json');
  writeFileSync(file, '{"huge": 1e400, "tiny": 1e-400, "wide": 123456789012345678901234567890}');
  const r = vorn(addArgs('kept'));
  assert.equal(r.status, 0, r.stderr);
  const text = readFileSync(file, 'utf8');
  assert.ok(text.startsWith('{\n  "huge": 1e400,\n  "mcpServers": {\n'), text);
  assert.ok(text.endsWith('  "tiny": 1e-400,\n  "wide": 123456789012345678901234567890\n}'), text);
});

test('agent add: the modes and links of the file and its folder are honoured, before anything is minted', async () => {
  await signIn();
  const readOnly = join(work, '.mcp.json');
  writeFileSync(readOnly, '{}');
  const locked = join(home, 'locked');
  mkdirSync(locked);
  writeFileSync(join(locked, '.mcp.json'), '{}');
  const linked = join(home, 'linked');
  mkdirSync(join(linked, 'real'), { recursive: true });
  symlinkSync('real/agent.json', join(linked, '.mcp.json'));
  handHomeToNobody();
  chmodSync(readOnly, 0o444);
  chmodSync(locked, 0o555);
  const denied = 'Permission denied (os error 13)';
  expectError(vorn(addArgs('ro'), { unprivileged: true }), 4, 'error', `could not open ${readOnly}: ${denied}`);
  expectError(vorn(addArgs('ro'), { unprivileged: true, cwd: locked }), 4, 'error',
    `could not open ${join(locked, '.mcp.json')}: it is replaced through a new file in ${locked}, which that folder refuses: ${denied}`);
  assert.deepEqual(await ivra.agents(), [], 'refused before anything was minted');
  assert.equal(readFileSync(readOnly, 'utf8'), '{}');
  assert.equal(mode(readOnly), 0o444);
  assert.deepEqual(readdirSync(locked), ['.mcp.json']);
  // A dangling link is followed, as an open would: its target is made.
  const r = vorn(addArgs('linked'), { unprivileged: true, cwd: linked });
  assert.equal(r.status, 0, r.stderr);
  assert.ok(lstatSync(join(linked, '.mcp.json')).isSymbolicLink());
  assert.equal(JSON.parse(readFileSync(join(linked, 'real/agent.json'), 'utf8')).mcpServers.vorn.env.VORN_NAME, 'linked');
  assert.equal(mode(join(linked, 'real/agent.json')), 0o600);
  chmodSync(locked, 0o755);
});

test('agent add --global: a writer killed mid-write leaves ~/.claude.json whole and nothing beside it', async () => {
  await signIn();
  const shared = join(home, '.claude.json');
  const history = Array.from({ length: 40000 }, (_, i) => ({ display: `prompt ${i} `.padEnd(80, 'x'), n: i }));
  const text = JSON.stringify({ numStartups: 3, projects: { '/x': { history } } });
  writeFileSync(shared, text);
  const before = readdirSync(home).sort();
  // The file-size limit kills the writer (SIGXFSZ) in the middle of writing
  // the new file, well short of its size.
  const killed = vorn(addArgs('big', '--global'), { wrap: ['sh', '-c', 'ulimit -f 1024; exec "$0" "$@"'] });
  assert.equal(killed.signal, 'SIGXFSZ', killed.stderr);
  assert.deepEqual(readdirSync(home).sort(), before, 'no copy of the key left beside the file');
  assert.equal(readFileSync(shared, 'utf8'), text);
  const again = vorn(addArgs('big', '--global'));
  assert.equal(again.status, 0, again.stderr);
  assert.deepEqual(readdirSync(home).sort(), before);
  assert.equal(JSON.parse(readFileSync(shared, 'utf8')).projects['/x'].history.length, 40000);
});

// The same run as vorn() without blocking.
function vornAsync(args, { cwd = work } = {}) {
  return vornSpawn(args, { cwd, env: { HOME: home, IVRA_BASE: ivra.url } });
}

test('agent add: ten runs at once into one file: a run that exits 0 has its key there, the others mint nothing', async () => {
  await signIn();
  const WRITERS = 10;
  const others = { mcpServers: { other: { args: ['--port', 8080], command: 'other-mcp', env: { TOKEN: 'kept' } } },
    projects: { '/x': { history: [{ display: 'kept', n: 1 }] } } };
  const targets = [['a folder\'s .mcp.json', () => join(work, '.mcp.json'), []],
    ['~/.claude.json', () => join(home, '.claude.json'), ['--global']]];
  for (const [where, fileOf, flags] of targets) {
    for (const replace of [false, true]) {
      for (let round = 0; round < (replace ? 2 : 4); round += 1) {
        const file = fileOf();
        writeFileSync(file, JSON.stringify(others));
        const minted = (await ivra.agents()).length;
        const names = Array.from({ length: WRITERS }, (_, i) => `bot${round}-${i}`);
        const results = await Promise.all(names.map((name) => vornAsync(addArgs(name, ...flags, ...(replace ? ['--replace'] : [])))));
        const what = `${where}${replace ? ', --replace' : ''}, round ${round}`;
        const doc = JSON.parse(readFileSync(file, 'utf8'));
        const { vorn: entry, ...otherServers } = doc.mcpServers;
        assert.deepEqual({ ...doc, mcpServers: otherServers }, others, `${what}: the other entries stay`);
        const mine = (await ivra.agents()).slice(minted);
        const keyOf = (name) => mine.find((a) => a.request.agent_name === name)?.secret;
        const wins = [];
        results.forEach((r, i) => {
          assert.equal(r.signal, null, `${what}: ${names[i]}: ${r.stderr}`);
          if (r.status === 0) {
            wins.push(i);
            assert.ok(keyOf(names[i]), `${what}: ${names[i]} minted`);
            return;
          }
          // Refused for the entry a run before it wrote, before minting.
          assert.ok(!replace, `${what}: ${names[i]}: ${r.stderr}`);
          expectError(r, 1, 'user_error', new RegExp(`^refusing to replace the \`vorn\` MCP entry in ${file.replaceAll('.', '\\.')}: `));
          assert.equal(keyOf(names[i]), undefined, `${what}: ${names[i]} minted an identity it could not keep`);
        });
        if (!replace) {
          // One run wrote; its key is the one in the file.
          assert.equal(wins.length, 1, `${what}: ${wins.length} runs exited 0`);
          assert.equal(entry.env.VORN_PRIVATE_KEY, keyOf(names[wins[0]]), `${what}: the winner's key is in the file`);
          assert.equal(entry.env.VORN_NAME, names[wins[0]]);
          assert.equal(mine.length, 1, `${what}: only the winner minted`);
        } else {
          // Each run replaced the entry of the one before it, in turn: one
          // wrote the first entry, and the last one's key is in the file.
          assert.equal(wins.length, WRITERS, what);
          const wrote = results.filter((r) => r.stdout.includes(`\nwrote ${file}\n`)).length;
          const replacedEntry = results.filter((r) => r.stdout.includes(`\nreplaced the existing \`vorn\` MCP entry in ${file}\n`)).length;
          assert.deepEqual([wrote, replacedEntry], [1, WRITERS - 1], `${what}: wrote, replaced`);
          assert.ok(names.some((name) => keyOf(name) === entry.env.VORN_PRIVATE_KEY && entry.env.VORN_NAME === name), what);
        }
      }
    }
  }
});

test('agent add: folders whose .mcp.json links one file, at once, a slow service: one run wires it, the others mint nothing', async () => {
  await signIn();
  // The service answers slowly: every run is in flight while the first holds
  // the lock.
  await ivra.config({ provisionDelayMs: 300 });
  const shared = join(home, 'shared.json');
  for (const folders of [4, 6]) {
    writeFileSync(shared, '{}');
    const dirs = Array.from({ length: folders }, (_, i) => join(work, `agent-${folders}-${i}`));
    dirs.forEach((dir, i) => {
      mkdirSync(dir);
      // Absolute and relative links, one through a second link.
      if (i === folders - 1) symlinkSync(join(dirs[0], '.mcp.json'), join(dir, '.mcp.json'));
      else symlinkSync(i % 2 ? shared : '../../shared.json', join(dir, '.mcp.json'));
    });
    const minted = (await ivra.agents()).length;
    const names = dirs.map((_, i) => `bot${folders}-${i}`);
    const results = await Promise.all(dirs.map((dir, i) => vornAsync(addArgs(names[i]), { cwd: dir })));
    const mine = (await ivra.agents()).slice(minted);
    const wins = results.filter((r) => r.status === 0);
    assert.equal(wins.length, 1, results.map((r) => r.stderr).join('\n'));
    assert.equal(mine.length, 1, `${folders} folders: only the run that wrote minted`);
    const entry = JSON.parse(readFileSync(shared, 'utf8')).mcpServers.vorn;
    assert.equal(entry.env.VORN_PRIVATE_KEY, mine[0].secret);
    assert.equal(entry.env.VORN_NAME, mine[0].request.agent_name);
    for (const r of results.filter((x) => x.status !== 0)) {
      expectError(r, 1, 'user_error', /^refusing to replace the `vorn` MCP entry in .*\.mcp\.json: it holds the private key of agent /);
    }
    dirs.forEach((dir) => assert.ok(lstatSync(join(dir, '.mcp.json')).isSymbolicLink(), 'the links stay links'));
  }
});

test('agent add: a lock another program holds is waited for, said so, and given up on after a while', async () => {
  await signIn();
  const folder = join(work, 'held');
  mkdirSync(folder);
  // Another program holds the folder's lock; a file in it stands for the
  // moment it has it.
  const holding = join(home, 'holding');
  const hold = (seconds) => {
    const child = spawn('flock', ['-x', '--no-fork', folder, 'sh', '-c', `: > ${holding}; exec sleep ${seconds}`], { stdio: 'ignore' });
    child.exited = new Promise((r) => child.once('exit', r));
    return child;
  };
  const held = async () => {
    for (let i = 0; i < 500 && !existsSync(holding); i++) await new Promise((r) => setTimeout(r, 10));
    assert.ok(existsSync(holding), 'the other program holds the lock');
    rmSync(holding);
  };
  // Released after a second: the run goes on and wires the folder.
  let holder = hold(1);
  await held();
  const waited = await vornAsync(addArgs('patient'), { cwd: folder });
  assert.equal(waited.status, 0, waited.stderr);
  assert.match(waited.stderr, new RegExp(`^waiting for the lock on ${folder}: another program is writing ${folder}/\\.mcp\\.json \\(at most 10 s\\)\\n$`));
  await holder.exited;
  // Held for longer than the bound: a clear failure, nothing minted.
  await ivra.reset();
  await signIn();
  holder = hold(30);
  try {
    await held();
    const started = Date.now();
    const gaveUp = await vornAsync(addArgs('impatient'), { cwd: folder });
    const took = Date.now() - started;
    assert.ok(took >= 10000 && took < 20000, `gave up after ${took} ms`);
    expectError(gaveUp, 4, 'error', `could not lock ${folder}: another program has held its lock for 10 s (another \`vorn agent add\` or \`vorn onboard\` writing ${folder}/.mcp.json?); nothing was provisioned. Run again once it has finished.`);
    assert.match(gaveUp.stderr, /^waiting for the lock on /);
    assert.deepEqual(await ivra.agents(), []);
  } finally {
    holder.kill('SIGKILL');
    await holder.exited;
  }
});

test('agent add: the local-relay refusal decides on the host of the parsed URL', async () => {
  await signIn();
  const dry = (relayUrl) => vorn(['--relay', relayUrl, 'agent', 'add', 'x', '--dry-run', '--skip-connector-check']);
  for (const local of ['http://relay.example@127.0.0.1:9', 'http://2130706433:9', 'http://LOCALHOST:9', 'http://0.0.0.0:9']) {
    expectError(dry(local), 1, 'user_error', new RegExp(`^refusing to provision against a local relay \\(${local.replace(/\./g, '\\.')}\\)`));
  }
  for (const remote of ['http://127.0.0.1@relay.example', 'http://127.0.0.1.nip.invalid:3000']) {
    const r = dry(remote);
    assert.equal(r.status, 0, r.stderr);
  }
});

test('agent add: the provisioning answer shapes and the key-pair check', async () => {
  await signIn();
  // Only a read credential: exactly one wire-key GET with it as the bearer.
  await ivra.config({ provision: 'wire', wireKey: 'nsec' });
  assert.equal(vorn(addArgs('wire')).status, 0);
  const reads = (await ivra.requests()).filter((q) => q.path === '/v1/me/wire-key');
  assert.equal(reads.length, 1);
  const provisionAnswerTag = /^Bearer (wire-[0-9a-f]+)$/.exec(reads[0].headers.authorization);
  assert.ok(provisionAnswerTag);
  const [agent] = await ivra.agents();
  assert.equal(JSON.parse(readFileSync(join(work, '.mcp.json'), 'utf8')).mcpServers.vorn.env.VORN_PRIVATE_KEY, agent.secret);
  rmSync(join(work, '.mcp.json'));

  // A hex secret and an upper-case public key that matches.
  await ivra.config({ provision: 'hex', attest: false });
  const hex = vorn(addArgs('hex'));
  assert.equal(hex.status, 0, hex.stderr);
  const env = JSON.parse(readFileSync(join(work, '.mcp.json'), 'utf8')).mcpServers.vorn.env;
  assert.equal(env.VORN_AUTH_TAG, undefined);
  assert.equal(env.VORN_EXPECTED_PUBKEY, getPublicKey(hexToBytes(env.VORN_PRIVATE_KEY)));
  rmSync(join(work, '.mcp.json'));

  const failures = [
    [{ provision: 'nsec', mismatch: true }, 3, 'key_error', /^key error: refusing to write config: the fetched wire key belongs to [0-9a-f]{64} but provisioning returned [0-9a-f]{64} — these must match \(#104\)$/],
    [{ provision: { status: 500, body: ' \n overloaded \n' }, mismatch: false }, 4, 'error', 'Ivra provisioning failed (500 Internal Server Error): overloaded'],
    [{ provision: { status: 403, body: '{}' } }, 3, 'auth_error', 'auth error: provisioning rejected by Ivra (403 Forbidden) — run `vorn login` again'],
    [{ provision: { status: 200, body: '[]' } }, 4, 'error', 'provisioning returned no secret AND no auth_tag, so the wire key cannot be fetched — inspect the provision response shape'],
    [{ provision: 'wire', wireKey: { status: 200, body: { secret: 7, private_key: 'x' } } }, 4, 'error',
      'Ivra wire-key response carried no recognizable key field (checked nsec/secret/private_key); keys present: ["private_key", "secret"] — update ivra_provision::fetch_wire_key'],
    [{ provision: 'wire', wireKey: { status: 401, body: '' } }, 3, 'auth_error', 'auth error: Ivra refused the wire-key read (401 Unauthorized) — the provision auth_tag is short-lived (~15m); re-run `vorn agent add` to provision and fetch in one pass'],
  ];
  for (const [cfg, status, category, message] of failures) {
    await ivra.config(cfg);
    expectError(vorn(addArgs('bad')), status, category, message);
    assert.equal(existsSync(join(work, '.mcp.json')), false, JSON.stringify(cfg));
  }
});

test('agent add --platform codex: no config written, the manual block, and the key in a 0600 file', async () => {
  await signIn();
  const r = vorn(['--relay', relay.httpUrl, 'agent', 'add', 'cody', '--allow-local-relay', '--platform', 'codex',
    '--mcp-command', 'other-connector', '--skip-connector-check']);
  assert.equal(r.status, 0, r.stderr);
  const [agent] = await ivra.agents();
  const keyFile = join(work, 'vorn-agent-cody.codex-env');
  assert.equal(r.stdout, [`provisioned cody (owner owner-ann)`, `pubkey: ${agent.pubkey}`, '',
    'Auto-wiring ~/.codex/config.toml isn\'t built yet — add this to your codex MCP config by hand:', '',
    '  [mcp_servers.vorn]', '  command = "vorn-mcp"', '  args = []', '', '  [mcp_servers.vorn.env]',
    `  VORN_RELAY_HTTP = "${relay.httpUrl}"`, '  VORN_PRIVATE_KEY = "<the scoped key, 64-char hex — see below>"',
    '  VORN_NAME = "cody"', '  VORN_EXPECTED_PUBKEY = "<the agent pubkey, hex — see below>"',
    '  VORN_AUTH_TAG = "<the nip_oa_auth_tag from the provision response>"', '',
    'The scoped private key and the auth tag are deliberately not printed here — copy them from the provision response yourself (the key as 64-char hex, not the bech32 nsec), or ask for codex auto-wiring to be built (#154).',
    `The key, the agent pubkey and the auth tag are in ${keyFile} (mode 0600, readable only by you): copy them from there, then delete the file.`,
    ''].join('\n'));
  assert.ok(!r.stdout.includes(agent.secret) && !r.stderr.includes(agent.secret));
  assert.equal(existsSync(join(work, '.mcp.json')), false);
  assert.equal(mode(keyFile), 0o600);
  const keys = readFileSync(keyFile, 'utf8');
  assert.ok(keys.includes(`VORN_PRIVATE_KEY = "${agent.secret}"\n`));
  assert.ok(keys.includes(`VORN_EXPECTED_PUBKEY = "${agent.pubkey}"\n`));
});

// The dry run looks for the name the key's file would take: a look that
// fails for any reason but absence is an error naming the file, never a
// free name (a name too long for the folder stands for an I/O error here).
test('agent add --platform codex --dry-run: a failed look at the key file is an error naming it', async () => {
  await signIn();
  const dry = (name) => vorn(['--relay', relay.httpUrl, 'agent', 'add', name, '--allow-local-relay', '--platform', 'codex',
    '--skip-connector-check', '--dry-run']);
  const long = 'long-name-'.repeat(25);
  expectError(dry(long), 4, 'error', `could not read ${join(work, `vorn-agent-${long}.codex-env`)}: File name too long (os error 36)`);
  // Taken names, a dangling link among them, are passed over.
  writeFileSync(join(work, 'vorn-agent-cody.codex-env'), 'kept\n', { mode: 0o600 });
  symlinkSync(join(work, 'nowhere'), join(work, 'vorn-agent-cody-2.codex-env'));
  const r = dry('cody');
  assert.equal(r.status, 0, r.stderr);
  assert.ok(r.stdout.startsWith('dry run — would provision:\n'), r.stdout);
  assert.equal(readFileSync(join(work, 'vorn-agent-cody.codex-env'), 'utf8'), 'kept\n');
  assert.deepEqual(readdirSync(work).filter((f) => f.startsWith('vorn-agent-')).sort(),
    ['vorn-agent-cody-2.codex-env', 'vorn-agent-cody.codex-env']);
  assert.deepEqual(await ivra.agents(), []);
});

test('agent add: local refusals come before any request', async () => {
  await signIn();
  const before = (await ivra.requests()).length;
  const local = vorn(['--relay', 'http://127.0.0.1:9', 'agent', 'add', 'x', '--mcp-command', standIn]);
  const e = expectError(local, 1, 'user_error', /^refusing to provision against a local relay \(http:\/\/127\.0\.0\.1:9\)\.\n\n/);
  assert.ok(e.message.includes('\n  Set the relay:  --relay wss://relay.vorn.chat\n                (or export VORN_RELAY_URL)\n\n  Genuinely provisioning against a local relay? --allow-local-relay.'));
  expectError(vorn(['--relay', 'https://relay.example', 'agent', 'add', 'x', '--mcp-command', 'no-such-connector']), 1,
    'user_error', /^`no-such-connector` is not on PATH, so the MCP config this would write could not launch\.\n/);
  const dry = vorn(['--relay', 'https://relay.example', 'agent', 'add', 'x', '--dry-run', '--mcp-command', 'no-such-connector']);
  assert.equal(dry.status, 0, dry.stderr);
  assert.ok(dry.stderr.startsWith('warning: `no-such-connector` is not on PATH'));
  assert.equal(dry.stdout, ['dry run — would provision:', '{', '  "agent_name": "x",', '  "platform": "claude-code",',
    '  "owner": "owner-ann",', '  "budget_ref": "notional:owner-ann",', '  "relay_audience": "https://relay.example",',
    '  "audiences": [', '    "https://relay.example"', '  ]', '}', `would wire into: ${join(work, '.mcp.json')}`, ''].join('\n'));
  expectError(vorn(['agent', 'add', '   ']), 1, 'user_error', 'agent name is required');
  const home_refusal = expectError(vorn(['agent', 'add', 'x'], { cwd: home }), 4, 'error', /^refusing to write \.mcp\.json into your home directory/);
  assert.ok(home_refusal.message.endsWith("than deleting it -- it holds the agent's private key."));
  assert.equal((await ivra.requests()).length, before);
  expectError(vorn(addArgs('x', '--token-path', join(home, 'none.json'))), 3, 'auth_error',
    `auth error: not signed in — no token at ${join(home, 'none.json')} (run \`vorn login\` first)`);
});

test('onboard: signs in when needed (writing --token-path), wires its own folder and proves the identity', async () => {
  await ivra.config({ token: ['approve'] });
  const tokenPath = join(home, 'tokens', 'mine.json');
  const r = vorn(['--relay', relay.httpUrl, 'onboard', ' ada ', '--allow-local-relay', '--mcp-command', standIn,
    '--token-path', tokenPath]);
  assert.equal(r.status, 0, r.stderr);
  const folder = join(home, 'vorn-agents', 'ada');
  assert.equal(mode(tokenPath), 0o600);
  assert.equal(existsSync(cachePath()), false, 'the default cache is not written when --token-path names another');
  assert.ok(r.stderr.includes(`onboarding "ada" in ${folder}\nnot signed in yet — starting Tovi sign-in, then continuing.\n`));
  const [agent] = await ivra.agents();
  assert.ok(r.stdout.endsWith([`provisioned ada (owner owner-ann)`, `pubkey: ${agent.pubkey}`,
    `wrote ${join(folder, '.mcp.json')}`, `relay: ${relay.httpUrl}`, '', 'Done — run `/mcp` to connect.',
    'verified: the relay answered as this agent', '', 'Next:', `  cd ${folder}`,
    '  claude             # start a session AS ada', '',
    `The folder you launch from is the identity you post as — always start ada from ${folder}.`, ''].join('\n')), r.stdout);
  const probe = (await relay.requests({ path: '/query' })).at(-1);
  assert.equal(probe.authPubkey, agent.pubkey);
  assert.equal(probe.body, `[{"#p":["${agent.pubkey}"],"kinds":[39002],"limit":1}]`);
});

test('onboard: the relay is replaced only when none was given', async () => {
  await signIn();
  const base = ['onboard', 'bo', '--dry-run', '--skip-connector-check'];
  // No --relay and no VORN_RELAY_URL: the loopback default becomes production.
  const none = vorn(base);
  assert.equal(none.status, 0, none.stderr);
  assert.equal(none.stderr, 'no relay set — onboarding against production wss://relay.vorn.chat. Pass --relay <url> for ' +
    `another relay, or --allow-local-relay for a dev relay.\nwould create ${join(home, 'vorn-agents', 'bo')} and provision there\n`);
  assert.match(none.stdout, /"relay_audience": "https:\/\/relay\.vorn\.chat"/);
  assert.equal(existsSync(join(home, 'vorn-agents')), false);
  // A loopback relay given on purpose is kept: refused without --allow-local-relay, used with it.
  for (const env of [{ VORN_RELAY_URL: relay.httpUrl }, {}]) {
    const args = env.VORN_RELAY_URL ? base : ['--relay', relay.httpUrl, ...base];
    expectError(vorn(args, { env }), 1, 'user_error', new RegExp(`^refusing to provision against a local relay \\(${relay.httpUrl}\\)`));
    const allowed = vorn([...args, '--allow-local-relay'], { env });
    assert.equal(allowed.status, 0, allowed.stderr);
    assert.match(allowed.stdout, new RegExp(`"relay_audience": "${relay.httpUrl}"`));
  }
  assert.equal((await ivra.agents()).length, 0);
});

// The check that the relay answers is signed as the new agent: a relay over
// plain ws or http to another machine is refused before anything is minted,
// and a loopback one is reached at the address judged.
test('onboard: the relay is reached over wss/https, or plain only at a loopback address', async () => {
  await signIn();
  const port = new URL(relay.httpUrl).port;
  for (const url of ['http://relay.example', `ws://relay.example:${port}`, `http://127.0.0.1@relay.example:${port}`,
    `ws://127.0.0.1.nip.invalid:${port}`]) {
    for (const dry of [[], ['--dry-run']]) {
      expectError(vorn(['--relay', url, 'onboard', 'eve', '--allow-local-relay', '--mcp-command', standIn, ...dry]), 1,
        'user_error', `refusing to onboard against the relay at ${url.replace(/^ws:/, 'http:')}: it must be reached over wss or https, because ` +
        'onboarding signs a request to it as the new agent (plain ws or http is accepted only for a loopback address such as 127.0.0.1)');
    }
  }
  assert.equal((await ivra.agents()).length, 0);
  assert.equal(existsSync(join(home, 'vorn-agents')), false);
  const r = vorn(['--relay', `ws://127.0.0.1.:${port}`, 'onboard', 'fay', '--allow-local-relay', '--mcp-command', standIn]);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /\nverified: the relay answered as this agent\n/);
});

test('onboard: names, folders and an unverified identity', async () => {
  await signIn();
  for (const name of ['a/b', 'a\\b', '.', '..']) {
    expectError(vorn(['onboard', name]), 1, 'user_error',
      `invalid agent name ${JSON.stringify(name)}: it becomes a folder name, so it cannot contain a path separator`);
  }
  expectError(vorn(['onboard', 'x', '--dir', home]), 4, 'error', /^refusing to write \.mcp\.json into your home directory/);
  // The relay refuses the new key: wired, reported, still exit 0.
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 401, body: { error: 'unauthorized: unknown agent' }, times: 5 });
  const dir = join(work, 'agents', 'cy');
  const r = vorn(['--relay', relay.httpUrl, 'onboard', 'cy', '--dir', dir, '--allow-local-relay', '--mcp-command', standIn]);
  assert.equal(r.status, 0, r.stderr);
  assert.match(r.stdout, /\nNOT verified: the relay did not answer as this agent — relay error 401: unauthorized: unknown agent\n/);
  assert.ok(r.stdout.endsWith(`\n\nThe identity is wired but unverified. \`vorn channels list\` from ${dir} runs the same check by hand and prints the relay's own error.\n`));
  assert.equal(mode(join(dir, '.mcp.json')), 0o600);
  // Without a token and with --no-login: no sign-in, the token failure.
  rmSync(cachePath());
  expectError(vorn(['--relay', relay.httpUrl, 'onboard', 'dee', '--no-login', '--allow-local-relay', '--mcp-command', standIn]),
    3, 'auth_error', `auth error: not signed in — no token at ${cachePath()} (run \`vorn login\` first)`);
  assert.equal((await ivra.requests()).filter((q) => q.path === '/device_authorization').length, 1);
});
