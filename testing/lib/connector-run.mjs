// Runs a sandbox connector once: one JSON request on standard input, one
// reply line on standard output.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { generateSecretKey, getPublicKey, nip19 } from 'nostr-tools';
import { baseEnv } from './vorn-run.mjs';

// killAfterMs: the connector is killed (SIGKILL) that long after its start,
// as a host that is itself killed leaves it; the result then has `killed`.
export function runConnector(name, request, env = {}, { timeoutMs = 60000, killAfterMs } = {}) {
  const input = typeof request === 'string' ? request : JSON.stringify(request);
  return new Promise((resolve, reject) => {
    const child = spawn(`${process.env.VORN_BIN_DIR}/${name}`, [], { env: baseEnv(env) });
    let stdout = '';
    let stderr = '';
    let killed = false;
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`${name} did not answer within ${timeoutMs} ms: ${stderr}`));
    }, timeoutMs);
    const killer = killAfterMs === undefined ? null : setTimeout(() => {
      killed = child.kill('SIGKILL');
    }, killAfterMs);
    child.on('error', reject);
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      if (killer) clearTimeout(killer);
      resolve({ status, signal, stdout, stderr, killed: killed && signal === 'SIGKILL' });
    });
    child.stdin.end(input);
  });
}

// The one reply line, parsed; status 0.
export async function reply(name, request, env) {
  const r = await runConnector(name, request, env);
  assert.equal(r.status, 0, r.stderr);
  assert.ok(r.stdout.endsWith('\n') && r.stdout.indexOf('\n') === r.stdout.length - 1, r.stdout);
  return { line: r.stdout.trimEnd(), value: JSON.parse(r.stdout), stderr: r.stderr };
}

export function newAgent() {
  const sk = generateSecretKey();
  return { sk, nsec: nip19.nsecEncode(sk), pubkey: getPublicKey(sk) };
}
