// Runs `vorn` against a dev relay and reads what it printed: a command
// prints its result on stdout, or nothing there and one JSON error line
// last on stderr.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';

export const vornBin = `${process.env.VORN_BIN_DIR}/vorn`;

// PATH and the sanitizer settings of this process, then `extra`.
export function baseEnv(extra = {}) {
  const env = { PATH: process.env.PATH };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return { ...env, ...extra };
}

// vornRunner(() => relay, skHex) → vorn(args, {input, key, env, bytes}): one
// run with the relay's HTTP URL and the key (`key`, else the default); `env`
// adds or overrides variables; with `bytes` stdout is kept as a Buffer.
export function vornRunner(getRelay, defaultKey) {
  return (args, { input, key = defaultKey, env = {}, bytes = false } = {}) => {
    const r = spawnSync(vornBin, args, {
      env: baseEnv({ VORN_RELAY_URL: getRelay().httpUrl, VORN_PRIVATE_KEY: key, ...env }),
      encoding: bytes ? 'buffer' : 'utf8',
      input,
      timeout: 30000,
      maxBuffer: 64 << 20,
    });
    assert.equal(r.error, undefined, String(r.error));
    return { status: r.status, stdout: r.stdout, stderr: r.stderr.toString() };
  };
}

// One run of `vorn` that does not block, with exactly `env` (over PATH and
// the sanitizer settings) in `cwd`: resolves to {args, status, signal,
// stdout, stderr}; a run still going after 60 s is killed by its pid.
export function vornSpawn(args, { input, env = {}, cwd } = {}) {
  return new Promise((resolve) => {
    const child = spawn(vornBin, args, { cwd, env: baseEnv(env), stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), 60000);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      resolve({ args, status, signal, stdout, stderr });
    });
    child.stdin.end(input ?? '');
  });
}

// The same as a run that does not block: vornAsyncRunner(() => relay, skHex)
// → vornAsync(args, {input, key, env}) resolves as vornSpawn does.
export function vornAsyncRunner(getRelay, defaultKey) {
  return (args, { input, key = defaultKey, env = {} } = {}) =>
    vornSpawn(args, { input, env: { VORN_RELAY_URL: getRelay().httpUrl, VORN_PRIVATE_KEY: key, ...env } });
}

// The error line of a failed run, which printed nothing on stdout.
export function errorOf(r) {
  assert.equal(r.stdout.length, 0, 'nothing on stdout when a command fails');
  const lines = r.stderr.trimEnd().split('\n');
  return JSON.parse(lines[lines.length - 1]);
}

// The run failed with this status, category and message (text or RegExp).
export function expectError(r, status, error, message) {
  assert.equal(r.status, status, r.stderr);
  const e = errorOf(r);
  assert.equal(e.error, error);
  if (message instanceof RegExp) assert.match(e.message, message);
  else assert.equal(e.message, message);
  return e;
}
