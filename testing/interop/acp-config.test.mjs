// The harness's command line and configuration as a deployment meets them:
// usage errors with status 2, help pages, configuration refusals, the
// start-up summary, and the agent's secret key never appearing in any output
// or log record. Keys are derived with nostr-tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { getPublicKey, nip19 } from 'nostr-tools';
import { hexToBytes } from '@noble/hashes/utils';

const harness = `${process.env.VORN_BIN_DIR}/vorn-acp`;
const secretHex = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const secretNsec = nip19.nsecEncode(hexToBytes(secretHex));
const publicHex = getPublicKey(hexToBytes(secretHex));

function baseEnv(extra = {}) {
  const env = { PATH: process.env.PATH, ...extra };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

function run(args, env = {}) {
  const r = spawnSync(harness, args, { env: baseEnv(env), encoding: 'utf8', timeout: 30000 });
  assert.equal(r.error, undefined, String(r.error));
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// Every secret form of the agent key that could leak.
function assertNoSecret(r, what) {
  for (const form of [secretHex, secretHex.toUpperCase(), secretNsec]) {
    assert.ok(!r.stdout.includes(form), `${what}: secret on stdout`);
    assert.ok(!r.stderr.includes(form), `${what}: secret on stderr`);
  }
}

test('a valid configuration logs the start summary with the derived public key', () => {
  for (const key of [secretHex, secretNsec]) {
    // The default agent ("ferlin") is not installed here, so start-up ends
    // right after the summary, at the agent start.
    const r = run([], { VORN_PRIVATE_KEY: key });
    assert.equal(r.status, 1, r.stderr);
    const lines = r.stdout.trimEnd().split('\n');
    assert.equal(lines.length, 2, r.stdout);
    assert.match(lines[1], /Z ERROR vorn_acp: agent failed to spawn: .* agent=0$/);
    assert.match(lines[0], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO vorn_acp: vorn-acp starting: relay=ws:\/\/localhost:3000 /);
    assert.ok(lines[0].includes(` pubkey=${publicHex} agent_cmd=ferlin acp mcp_cmd= idle_timeout=1500s `), lines[0]);
    assert.ok(lines[0].endsWith(' model=(agent default) permission_mode=bypassPermissions respond_to=owner-only'), lines[0]);
    assert.equal(r.stderr, 'Error: all 1 agents failed to start — cannot continue\n');
    assertNoSecret(r, 'summary');
  }
});

test('usage errors go to stderr with status 2, naming the option and its value', () => {
  const cases = [
    [[], {}, '--private-key <PRIVATE_KEY>'],
    [['--agents', '33'], { VORN_PRIVATE_KEY: secretHex }, "'33'"],
    [['--permission-mode', 'Plan'], { VORN_PRIVATE_KEY: secretHex }, "'Plan'"],
    [[], { VORN_PRIVATE_KEY: secretHex, VORN_ACP_NO_PRESENCE: '1' }, "'1'"],
    [['--memory', '--no-memory'], { VORN_PRIVATE_KEY: secretHex }, '--no-memory'],
    [['--version'], { VORN_PRIVATE_KEY: secretHex }, "'--version'"],
    [['--json', 'models'], { VORN_PRIVATE_KEY: secretHex }, "'--json'"],
    [['--private-key', secretHex, '--private-key', secretHex], {}, '--private-key <PRIVATE_KEY>'],
  ];
  for (const [args, env, shown] of cases) {
    const r = run(args, env);
    assert.equal(r.status, 2, `${args.join(' ')}: ${r.stderr}`);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /^error: /);
    assert.ok(r.stderr.includes(shown), r.stderr);
    assertNoSecret(r, args.join(' '));
  }
});

test('help goes to stdout with status 0 and never shows the key', () => {
  for (const flag of ['-h', '--help']) {
    const r = run([flag], { VORN_PRIVATE_KEY: secretHex, VORN_ACP_MODEL: 'shown-model' });
    assert.equal(r.status, 0);
    assert.equal(r.stderr, '');
    assert.ok(r.stdout.includes('ACP harness that bridges Vorn events to AI agents'));
    assert.ok(r.stdout.includes('[env: VORN_PRIVATE_KEY]'), r.stdout);
    assert.ok(r.stdout.includes('shown-model'));
    assertNoSecret(r, flag);
  }
});

test('configuration refusals end start-up with status 1 and their text', () => {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-acp-config-'));
  try {
    const rules = join(dir, 'rules.toml');
    writeFileSync(rules, '[[rules]]\nname = "caps"\nchannels = "ALL"\n');
    const cases = [
      [['--heartbeat-interval', '9'], 'Error: configuration error: config file error: heartbeat interval must be 0 (disabled) or ≥10 seconds\n'],
      [['--max-turn-duration', '604801'], 'Error: configuration error: config file error: max_turn_duration (604801s) exceeds ceiling (604800s / 7 days)\n'],
      [['--system-prompt-file', join(dir, 'missing')], 'Error: configuration error: failed to read file: No such file or directory (os error 2)\n'],
      [['--subscribe', 'config', '--config', rules], 'Error: config file error: rule \'caps\': channels must be "all" or a list, got "ALL"\n'],
    ];
    for (const [args, stderr] of cases) {
      const r = run(args, { VORN_PRIVATE_KEY: secretHex });
      assert.equal(r.status, 1, args.join(' '));
      assert.equal(r.stderr, stderr);
      assertNoSecret(r, args.join(' '));
    }
    const bad = run([], { VORN_PRIVATE_KEY: 'nsec1qqqqqqqq' });
    assert.equal(bad.status, 1);
    assert.match(bad.stderr, /^Error: configuration error: failed to parse nostr keys: /);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('every record of a busy start, at every level, keeps the key out', () => {
  const r = run(
    ['--heartbeat-interval', '90000', '--turn-timeout', '0', '--channels', 'general', '--respond-to-allowlist', publicHex,
     '--agent-command', '/usr/bin/codex', '--relay-url', 'ws://relay.example'],
    { VORN_ACP_PRIVATE_KEY: secretHex, VORN_LOG: 'trace' },
  );
  assert.equal(r.status, 1, r.stderr);
  for (const message of [
    'WARN vorn_acp::config: heartbeat interval exceeds 24h — capping at 86400s interval=90000',
    'WARN vorn_acp::config: --turn-timeout / VORN_ACP_TURN_TIMEOUT is deprecated; use --idle-timeout / VORN_ACP_IDLE_TIMEOUT instead',
    'WARN vorn_acp::config: idle timeout of 0 is invalid — using 1s minimum',
    'WARN vorn_acp::config: --channels entry is not a valid UUID and will be ignored channel=general',
    "WARN vorn_acp::config: --respond-to-allowlist is ignored when --respond-to is not 'allowlist'",
    'DEBUG vorn_acp::config: injecting CODEX_CONFIG network_access for relay host host=relay.example',
    `INFO vorn_acp: vorn-acp starting: relay=ws://relay.example pubkey=${publicHex} agent_cmd=/usr/bin/codex  mcp_cmd=`,
  ]) {
    assert.ok(r.stdout.includes(message), `${message}\n---\n${r.stdout}`);
  }
  assertNoSecret(r, 'trace');
  // The default filter hides debug records.
  const quiet = run(['--agent-command', 'codex'], { VORN_PRIVATE_KEY: secretHex });
  assert.ok(!quiet.stdout.includes('DEBUG'), quiet.stdout);
});

test('utility commands parse their own options without a key', () => {
  // The default agent ("ferlin") is not installed here: the command gets as
  // far as starting it.
  const ok = run(['models', '--json']);
  assert.equal(ok.status, 1);
  assert.match(ok.stderr, /^error: failed to spawn agent: /);
  assert.equal(ok.stdout, '');
  const missing = run(['authenticate']);
  assert.equal(missing.status, 2);
  assert.ok(missing.stderr.includes('--method-id <METHOD_ID>'), missing.stderr);
  const help = run(['auth-methods', '--help']);
  assert.equal(help.status, 0);
  assert.ok(help.stdout.includes('Query adapter-advertised ACP authentication methods'));
});
