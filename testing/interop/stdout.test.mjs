// `vorn` when its standard output cannot take what it prints: a reader that
// went away before the output came (a closed pipe, as `| head -c0` leaves
// it) or a full disk. Every command then fails with one error line and the
// system's text, instead of being killed by SIGPIPE or reporting success.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, openSync } from 'node:fs';
import { startRelay } from '../lib/relay-control.mjs';
import { party } from '../lib/relay-watch.mjs';
import { baseEnv, vornBin } from '../lib/vorn-run.mjs';

const agent = party('7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a');
const owner = party('c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add');

let relay;
before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay?.stop();
});

const env = () => baseEnv({ VORN_RELAY_URL: relay.httpUrl, VORN_PRIVATE_KEY: agent.skHex });

// Runs `vorn` with its stdout a pipe whose reading end is closed at once.
function intoClosedPipe(args) {
  return new Promise((resolve, reject) => {
    const child = spawn(vornBin, args, { env: env(), stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 });
    child.stdout.destroy();
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (status, signal) => resolve({ status, signal, stderr }));
  });
}

function intoFullDisk(args) {
  const full = openSync('/dev/full', 'w');
  try {
    const r = spawnSync(vornBin, args, { env: env(), stdio: ['ignore', full, 'pipe'], encoding: 'utf8', timeout: 30000 });
    return { status: r.status, signal: r.signal, stderr: r.stderr };
  } finally {
    closeSync(full);
  }
}

const errorLine = (r) => {
  const lines = r.stderr.trimEnd().split('\n');
  assert.equal(lines.length, 1, r.stderr);
  return JSON.parse(lines[0]);
};

// Commands of several groups, a help page and the one command that words the
// failure itself (`mem get`: the system's text alone).
const forms = () => [
  [['social', 'contacts', '--pubkey', owner.pk], 'could not write stdout: '],
  [['users', 'presence', '--pubkeys', owner.pk], 'could not write stdout: '],
  [['notes', 'ls', '--author', 'all'], 'could not write stdout: '],
  [['moderation', 'audit'], 'could not write stdout: '],
  [['--help'], 'could not write stdout: '],
  [['mem', 'get', 'note', '--owner', owner.pk], ''],
];

test('a reader that went away: exit 4 with the system\'s text, not SIGPIPE', async () => {
  const set = spawnSync(vornBin, ['mem', 'set', 'note', 'kept', '--owner', owner.pk], { env: env(), encoding: 'utf8' });
  assert.equal(set.status, 0, set.stderr);
  for (const [args, prefix] of forms()) {
    const r = await intoClosedPipe(args);
    assert.equal(r.signal, null, `${args.join(' ')}: ${r.stderr}`);
    assert.equal(r.status, 4, `${args.join(' ')}: ${r.stderr}`);
    const e = errorLine(r);
    assert.deepEqual(e, { error: 'error', message: prefix ? `${prefix}Broken pipe (os error 32)` : 'Broken pipe', retryable: false },
      args.join(' '));
  }
});

test('a full disk: exit 4 with the system\'s text', async () => {
  for (const [args, prefix] of forms()) {
    const r = intoFullDisk(args);
    assert.equal(r.status, 4, `${args.join(' ')}: ${r.stderr}`);
    const e = errorLine(r);
    assert.equal(e.message, prefix ? `${prefix}No space left on device (os error 28)` : 'No space left on device', args.join(' '));
  }
});

test('a failed command keeps its own error when nothing could be printed anyway', async () => {
  const r = await intoClosedPipe(['social', 'contacts', '--pubkey', 'zz']);
  assert.equal(r.status, 1, r.stderr);
  assert.equal(errorLine(r).message, 'must be a 64-character hex string: zz');
});
