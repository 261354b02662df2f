// Runs vorn-acp against a dev relay with the scripted ACP agent, and looks
// for the processes it leaves behind.
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { bytesToHex } from '@noble/hashes/utils';
import { waitFor } from './relay-control.mjs';

const harnessBin = `${process.env.VORN_BIN_DIR}/vorn-acp`;
const agentMain = join(process.env.VORN_SOURCE_DIR, 'testing/agent/main.mjs');
export const now = () => Math.floor(Date.now() / 1000);
// A loaded machine may take a while to start node processes.
export const SLOW = { timeoutMs: 60000 };

export function keys() {
  const secret = generateSecretKey();
  return { secret, hex: bytesToHex(secret), pub: getPublicKey(secret) };
}

// Processes whose environment names `marker`: one harness and its agents.
export function processesWith(marker) {
  const found = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readFileSync(`/proc/${pid}/environ`, 'latin1').includes(marker)) found.push(Number(pid));
    } catch {
      // gone already, or not ours to read
    }
  }
  return found;
}

// The dynamic loader a program names (its PT_INTERP), from its ELF header.
export function programInterpreter(path) {
  const elf = readFileSync(path);
  assert.equal(elf.toString('latin1', 1, 4), 'ELF');
  assert.equal(elf[4], 2, 'a 64-bit program');
  const phoff = Number(elf.readBigUInt64LE(0x20));
  const phentsize = elf.readUInt16LE(0x36);
  const phnum = elf.readUInt16LE(0x38);
  for (let i = 0; i < phnum; i++) {
    const at = phoff + i * phentsize;
    if (elf.readUInt32LE(at) !== 3) continue; // PT_INTERP
    const offset = Number(elf.readBigUInt64LE(at + 8));
    const size = Number(elf.readBigUInt64LE(at + 32));
    return elf.toString('latin1', offset, offset + size).replace(/\0+$/, '');
  }
  return undefined;
}

// `agentCommand` replaces the scripted agent: [command, ...its arguments].
// `throughLoader`: started as `ld.so vorn-acp ARGS`, as on a noexec mount.
// `spawnedAt` / `exitedAt`: when the process was started / ended (wall-clock ms).
export function startHarness(relay, agent, { args = [], env = {}, script = {}, agentCommand, throughLoader } = {}) {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-acp-harness-'));
  const scriptFile = join(dir, 'script.json');
  writeFileSync(scriptFile, JSON.stringify(script));
  const childEnv = {
    PATH: process.env.PATH,
    VORN_PRIVATE_KEY: agent.hex,
    VORN_TEST_AGENT_SCRIPT: scriptFile,
    VORN_TEST_AGENT_RECORD: join(dir, 'record.jsonl'),
    VORN_LOG: 'vorn_acp=debug',
    ...env,
  };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) childEnv[name] = process.env[name];
  }
  const [command, ...commandArgs] = agentCommand ?? ['node', agentMain];
  const agentOptions = ['--agent-command', command, ...(commandArgs.length ? ['--agent-args', ...commandArgs] : [])];
  const spawnedAt = Date.now();
  const harnessArgs = ['--relay-url', relay.url, ...agentOptions, '--no-typing', ...args];
  const [program, argv] = throughLoader
    ? [programInterpreter(harnessBin), [harnessBin, ...harnessArgs]] : [harnessBin, harnessArgs];
  const child = spawn(program, argv, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], cwd: dir });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d.toString(); });
  child.stderr.on('data', (d) => { stderr += d.toString(); });
  const h = { spawnedAt };
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    h.exitedAt = Date.now();
    resolve({ code, signal });
  }));
  return Object.assign(h, {
    child,
    dir,
    env: childEnv,
    marker: join(dir, 'record.jsonl'),
    stdout: () => stdout,
    stderr: () => stderr,
    exited,
    waitLog: (text, opts = SLOW) =>
      waitFor(() => stdout.includes(text), { ...opts, what: () => `log "${text}"\n${stdout}\n${stderr.slice(-4000)}` }),
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
      rmSync(dir, { recursive: true, force: true });
    },
  });
}

export async function closeCodes(relay) {
  return (await relay.frames({ dir: 'close' })).map((f) => f.code);
}

export async function assertOrderlyStop(relay, h, code) {
  const { code: status } = await h.exited;
  assert.equal(status, 0, h.stderr());
  assert.ok(h.stdout().includes('vorn-acp stopped'), h.stdout());
  await waitFor(async () => (await closeCodes(relay)).includes(code), { what: `close code ${code}` });
  assert.deepEqual(processesWith(h.marker), [], 'no agent process is left');
}

