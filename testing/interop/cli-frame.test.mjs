// The command-line frame of `vorn` as a user meets it: the help pages, the
// one-line JSON errors on stderr with their exit statuses, and the key and
// owner-attestation checks, with attestations signed by @noble/curves.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha2';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';
import { startRelay } from '../lib/relay-control.mjs';

const binDir = process.env.VORN_BIN_DIR;
const vorn = `${binDir}/vorn`;
const golden = (name) => readFileSync(`${process.env.VORN_SOURCE_DIR}/vorn-cli/src/lib/testdata/${name}`, 'utf8');

// A clean environment: no VORN_* variable of the caller leaks in.
function baseEnv(extra = {}) {
  const env = { PATH: process.env.PATH, ...extra };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

function run(args, extraEnv = {}, program = vorn) {
  const r = spawnSync(program, args, { env: baseEnv(extraEnv), encoding: 'utf8', timeout: 30000 });
  assert.equal(r.error, undefined, String(r.error));
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// The single error line: exactly one line, members in their fixed order.
function errorLine(r) {
  assert.equal(r.stdout, '', 'nothing on stdout when a command fails');
  assert.ok(r.stderr.endsWith('\n'), r.stderr);
  const lines = r.stderr.slice(0, -1).split('\n');
  assert.equal(lines.length, 1, r.stderr);
  const value = JSON.parse(lines[0]);
  assert.deepEqual(Object.keys(value), ['error', 'message', 'retryable']);
  return value;
}

const party = (hex) => ({ skHex: hex, pk: bytesToHex(schnorr.getPublicKey(hexToBytes(hex))) });
const owner = party('c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add');
const agent = party('7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a');
const stranger = party('5c0c523f52a5b6fad39ed2403092df8cebc36318b39383bca6c00808626fab3a');

function attest(agentPk, conditions) {
  const digest = sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:${conditions}`));
  return bytesToHex(schnorr.sign(digest, hexToBytes(owner.skHex)));
}
const authTag = (agentPk, conditions) => JSON.stringify(['auth', owner.pk, conditions, attest(agentPk, conditions)]);

// Nothing listens here, so a command that got past the frame fails fast.
const closedRelay = 'http://127.0.0.1:9';
// A command that signs; its channel is all it needs on the command line.
const get = ['messages', 'get', '--channel', '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f'];

test('-h prints the short top-level page and exits 0', () => {
  const r = run(['-h']);
  assert.equal(r.status, 0);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, golden('top_help_short.txt'));
});

test('--help prints the long page with every command level', () => {
  const r = run(['--help']);
  assert.equal(r.status, 0);
  assert.equal(r.stderr, '');
  assert.ok(r.stdout.startsWith('Vorn CLI — interact with a Vorn relay\n\nConfiguration (flags override env vars):\n'));
  assert.match(r.stdout, /\nExit codes: 0=ok {2}1=bad input {2}2=relay\/network error {2}3=auth error {2}4=other {2}5=write conflict\n/);
  const sample = '{"error": "<category>", "message": "<detail>", "retryable": true|false}';
  assert.ok(r.stdout.includes(`Errors are JSON on stderr: ${sample}\n`));
  // The sample has the members of a real error line, in their order.
  const members = (line) => [...line.matchAll(/"(\w+)":/g)].map((m) => m[1]);
  assert.deepEqual(members(sample), Object.keys(errorLine(run(['nonsense']))));
  assert.ok(r.stdout.includes('\n  messages                      Send, read, search, and manage messages\n' +
    '    send                        Send a message to a channel\n'));
  assert.ok(r.stdout.includes('\n          Possible values:\n          - json:    Full normalized JSON (default)\n'));
  assert.equal(run(['help']).stdout, r.stdout);
});

test('the top-level commands appear in their fixed order', () => {
  const page = run(['-h']).stdout;
  const section = page.slice(page.indexOf('Commands:\n') + 10, page.indexOf('\n\nOptions:'));
  const words = section.split('\n').filter((l) => !l.startsWith(' '.repeat(32))).map((l) => l.trim().split(' ')[0]);
  assert.deepEqual(words, ['login', 'agent', 'onboard', 'agents', 'messages', 'channels', 'canvas', 'reactions',
    'emoji', 'gifs', 'dms', 'users', 'workflows', 'feed', 'social', 'notes', 'repos', 'projects', 'patches', 'issues',
    'pr', 'media', 'upload', 'mem', 'pack', 'moderation']);
});

test('vorn alone is a user error whose message is the short page', () => {
  const r = run([]);
  assert.equal(r.status, 1);
  assert.deepEqual(errorLine(r), { error: 'user_error', message: golden('top_help_short.txt'), retryable: false });
});

test('a group without a subcommand is a user error whose message is its page', () => {
  const r = run(['channels']);
  assert.equal(r.status, 1);
  const e = errorLine(r);
  assert.equal(e.error, 'user_error');
  assert.equal(e.retryable, false);
  assert.ok(e.message.startsWith('Create, configure, and manage channels\n\nUsage: vorn channels [OPTIONS] <COMMAND>\n'),
    e.message);
  // The page is the short one that -h prints; --help prints on stdout as well.
  const short = run(['channels', '-h']);
  assert.equal(short.status, 0);
  assert.equal(short.stdout, e.message);
  const long = run(['channels', '--help']);
  assert.equal(long.status, 0);
  assert.equal(long.stderr, '');
  assert.ok(long.stdout.startsWith('Create, configure, and manage channels\n\nUsage: vorn channels '), long.stdout);
});

test('the help pages never show the secret variables', () => {
  const env = { VORN_PRIVATE_KEY: agent.skHex, VORN_AUTH_TAG: authTag(agent.pk, ''), VORN_RELAY_URL: 'https://relay.example' };
  for (const flag of ['-h', '--help']) {
    const r = run([flag], env);
    assert.equal(r.status, 0);
    assert.ok(!r.stdout.includes(agent.skHex), flag);
    assert.ok(!r.stdout.includes(owner.pk), flag);
    assert.ok(r.stdout.includes('VORN_RELAY_URL=https://relay.example'), flag);
  }
});

test('a command that signs without a key is an auth error (exit 3)', () => {
  for (const args of [get, ['channels', 'list'], ['messages', 'send', '--relay', 'wss://x/', '--channel', 'c', '--content', 'x']]) {
    const r = run(args);
    assert.equal(r.status, 3, args.join(' '));
    assert.deepEqual(errorLine(r), {
      error: 'auth_error',
      message: 'auth error: VORN_PRIVATE_KEY is required (use --private-key or set env var)',
      retryable: false,
    });
  }
});

test('a key that cannot be read is a key error (exit 3) that does not echo it', () => {
  const notHex = 'g'.repeat(64);
  for (const [args, env] of [[['--private-key', notHex, ...get], {}], [get, { VORN_PRIVATE_KEY: 'nsec1nope' }]]) {
    const r = run(args, env);
    assert.equal(r.status, 3);
    const e = errorLine(r);
    assert.equal(e.error, 'key_error');
    assert.ok(e.message.startsWith('key error: invalid VORN_PRIVATE_KEY: '), e.message);
    assert.ok(!e.message.includes(notHex));
  }
});

test('a malformed attestation is an auth error (exit 3)', () => {
  for (const tag of ['nope', '   ', JSON.stringify(['auth', owner.pk, '']), '["auth", 1, "", "x"]']) {
    const r = run(['--relay', closedRelay, ...get], { VORN_PRIVATE_KEY: agent.skHex, VORN_AUTH_TAG: tag });
    assert.equal(r.status, 3, tag);
    const e = errorLine(r);
    assert.equal(e.error, 'auth_error');
    assert.ok(e.message.startsWith('auth error: VORN_AUTH_TAG is malformed: '), e.message);
  }
});

test('an attestation made for another agent fails verification for the own key (exit 3)', () => {
  const r = run(['--auth-tag', authTag(stranger.pk, 'kind=1'), '--relay', closedRelay, ...get],
    { VORN_PRIVATE_KEY: agent.skHex });
  assert.equal(r.status, 3);
  const e = errorLine(r);
  assert.equal(e.error, 'auth_error');
  assert.ok(e.message.startsWith(`auth error: VORN_AUTH_TAG verification failed for pubkey ${agent.pk}: `), e.message);
});

test('valid attestations, also with their quotes lost, get past the frame', () => {
  const sig = attest(agent.pk, '');
  const tags = [
    '',
    authTag(agent.pk, ''),
    authTag(agent.pk, 'kind=1&created_at<1900000000'),
    `[auth, ${owner.pk}, , ${sig}]`,
    `\n  [ "auth",\n "${owner.pk}", "", "${sig}" ]\n`,
  ];
  for (const tag of tags) {
    const r = run(['--relay', closedRelay, ...get], { VORN_PRIVATE_KEY: agent.skHex, VORN_AUTH_TAG: tag });
    const e = errorLine(r);
    assert.ok(!['auth_error', 'key_error', 'user_error'].includes(e.error), `${tag}: ${e.message}`);
  }
});

test('commands without identity run without a key', () => {
  for (const args of [['pack', 'validate'], ['pack', 'inspect'], ['login']]) {
    const r = run(args);
    if (r.status === 0) continue;
    const e = errorLine(r);
    assert.ok(!['auth_error', 'key_error'].includes(e.error), `${args.join(' ')}: ${e.message}`);
  }
});

test('command lines the parser refuses are user errors (exit 1)', () => {
  const cases = [
    [['--bogus'], "error: unexpected argument '--bogus' found\n"],
    [[...get, '--format', 'compact'], "error: unexpected argument '--format' found\n"],
    [['--format', 'JSON', ...get], "error: invalid value 'JSON' for '--format <FORMAT>'\n"],
    [['nonsense'], "error: unrecognized subcommand 'nonsense'\n"],
  ];
  for (const [args, start] of cases) {
    const r = run(args);
    assert.equal(r.status, 1, args.join(' '));
    const e = errorLine(r);
    assert.equal(e.error, 'user_error');
    assert.equal(e.retryable, false);
    assert.ok(e.message.startsWith(start), e.message);
  }
  // The format option before the command is fine.
  assert.equal(run(['--format', 'compact', ...get]).status, 3);
});

// vorn follows no redirect; the error says where one points, the target
// cut and shown in its quoted form.
test('a relay that redirects is a relay error that says where it points', async () => {
  const relay = await startRelay();
  try {
    const long = `${relay.httpUrl}/moved/${'a'.repeat(600)}`;
    const cases = [
      [301, `${relay.httpUrl}/v2/query`, undefined, `redirect to "${relay.httpUrl}/v2/query" (not followed)`],
      [302, '/elsewhere', { error: 'moved' }, 'redirect to "/elsewhere" (not followed): moved'],
      [307, long, 'Temporary Redirect',
        `redirect to "${long.slice(0, 512)}" … [${long.length - 512} more bytes] (not followed): Temporary Redirect`],
      // A tab, a quote, a backslash and a byte that is no UTF-8 (Node sends
      // header text as Latin-1).
      [308, 'https://x/\t"\\\xff', undefined, 'redirect to "https://x/\\t\\"\\\\\ufffd" (not followed)'],
    ];
    for (const [status, location, body, text] of cases) {
      await relay.reset();
      await relay.scriptHttp({ method: 'POST', path: '/query', status, headers: { location }, body });
      const r = run(get, { VORN_RELAY_URL: relay.httpUrl, VORN_PRIVATE_KEY: agent.skHex });
      assert.equal(r.status, 2, r.stderr);
      assert.deepEqual(errorLine(r), { error: 'relay_error', message: `relay error ${status}: ${text}`, retryable: false });
      assert.equal((await relay.requests()).length, 1, 'not followed');
    }
  } finally {
    await relay.stop();
  }
});

// vorn's HTTP client takes http:// proxies only: a setting of another
// scheme fails every attempt alike, so it is no failure to retry.
test('a proxy scheme vorn cannot use is a network error that is not retryable', () => {
  for (const [name, value, scheme] of [['HTTPS_PROXY', 'socks5://user:s3cret@127.0.0.1:1080', 'socks5'],
    ['all_proxy', 'socks5h://127.0.0.1:9', 'socks5h']]) {
    const r = run(get, { [name]: value, VORN_RELAY_URL: 'https://relay.invalid', VORN_PRIVATE_KEY: agent.skHex });
    assert.equal(r.status, 2, r.stderr);
    assert.deepEqual(errorLine(r), {
      error: 'network_error',
      message: `network error: request to https://relay.invalid/query failed: proxy scheme ${scheme} is not supported (only http)`,
      retryable: false,
    });
  }
});

test('the personality follows the program name', () => {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-names-'));
  try {
    // The other personalities are driven by dev-mcp.test.mjs.
    for (const name of ['VORN', 'vorn.exe']) {
      symlinkSync(`${binDir}/vorn-dev-mcp`, join(dir, name));
    }
    for (const name of ['VORN', 'vorn.exe']) {
      const r = run(['--help'], {}, join(dir, name));
      assert.equal(r.status, 0, name);
      assert.ok(r.stdout.includes('\nUsage: vorn [OPTIONS] <COMMAND>\n'), name);
      const bad = run(['--bogus'], {}, join(dir, name));
      assert.equal(bad.status, 1);
      assert.equal(errorLine(bad).error, 'user_error');
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
