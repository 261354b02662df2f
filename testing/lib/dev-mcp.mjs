// Driving vorn-dev-mcp as an MCP client would: the official SDK's Client over
// StdioClientTransport, with every message the server sent recorded raw (the
// SDK's own parsing strips what it does not know), and ajv for the tool
// schemas.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import Ajv2020 from 'ajv/dist/2020.js';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const binDir = process.env.VORN_BIN_DIR;
export const devMcp = `${binDir}/vorn-dev-mcp`;

// A clean environment for the server: no VORN_* or key variable of the
// caller leaks in; the sanitizer settings do.
export function serverEnv(extra = {}) {
  const env = { PATH: process.env.PATH, HOME: process.env.HOME ?? '/root' };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return { ...env, ...extra };
}

// A private temporary directory removed by `cleanup`.
export function scratchDir(prefix = 'dev-mcp-test-') {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, cleanup: () => rmSync(dir, { recursive: true, force: true }) };
}

// Starts the server and completes the handshake through the SDK's Client.
// `env` replaces the environment (see serverEnv); TMPDIR defaults to a
// scratch directory so each server's shim and session directories can be
// inspected and are removed with it.
export async function startDevMcp({ env = serverEnv(), cwd, command = devMcp, args = [] } = {}) {
  const scratch = scratchDir('dev-mcp-tmp-');
  const transport = new StdioClientTransport({
    command,
    args,
    cwd,
    env: { TMPDIR: scratch.dir, ...env },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => {
    stderr += chunk.toString();
  });
  const raw = [];
  const errors = [];
  const client = new Client({ name: 'vorn-interop', version: '1.0.0' }, { capabilities: {} });
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  // Recorded after connect: the SDK installs its own handler there.
  const handler = transport.onmessage;
  transport.onmessage = (message, extra) => {
    raw.push(message);
    handler?.(message, extra);
  };
  return {
    client,
    transport,
    tmpdir: scratch.dir,
    raw,
    errors,
    stderr: () => stderr,
    // The raw answer to the request with this id, once it has come.
    answer: (id) => raw.find((m) => m.id === id),
    // Writes bytes to the server's standard input, bypassing the SDK.
    writeRaw: (text) => transport._process.stdin.write(text),
    pid: () => transport.pid,
    // Closes the session the way a client does (end of input); gives the
    // server's exit status and what it left in its temporary directory.
    async close() {
      const child = transport._process;
      await client.close();
      const leftovers = readdirSync(scratch.dir);
      scratch.cleanup();
      return { status: child?.exitCode ?? null, leftovers };
    },
  };
}

// ajv for draft 2020-12, strict, with the union types our optional fields use.
export function schemaValidator() {
  return new Ajv2020({ strict: true, allowUnionTypes: true });
}

// What a stop must leave nothing of: the processes whose environment holds
// `marker` (a variable given to the server, which its commands inherit),
// besides `except`; and the session watchers whose arguments name a folder
// in `tmp`. A process that is a zombie no longer runs and is not counted.
export function live(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}
function pids() {
  return readdirSync('/proc').filter((p) => /^\d+$/.test(p)).map(Number);
}
export function markedProcesses(marker, except = []) {
  return pids().filter((pid) => {
    if (except.includes(pid)) return false;
    try {
      return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(marker) && live(pid);
    } catch {
      return false;
    }
  });
}
export const kWatcherName = 'vorn-dev-mcp (session watcher)';
export function sessionWatchers(tmp) {
  return pids().filter((pid) => {
    try {
      const args = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
      return args[0] === kWatcherName && args.some((a) => a.startsWith(`${tmp}/`)) && live(pid);
    } catch {
      return false;
    }
  });
}
// The command line of each marked process, for a failure message.
export function describe(found) {
  return found.map((pid) => {
    try {
      return `${pid}: ${readFileSync(`/proc/${pid}/cmdline`, 'latin1').replaceAll('\0', ' ')}`;
    } catch {
      return `${pid}: gone`;
    }
  }).join('\n');
}
