// The utility commands ("models", "auth-methods", "authenticate") start
// their agent through the agent watcher, as the harness does: however a
// command ends (any stop signal, SIGKILL, its own time limit, a plain
// answer), nothing the agent started is left 2 s later, not a process in a
// session of its own, a double-forked one, one under nohup or one that
// ignores SIGTERM.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const BIN = `${process.env.VORN_BIN_DIR}/vorn-acp`;
const LEFT_WITHIN_MS = 2000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A shell agent that starts four processes meant to outlive it, writes
// their pids and says it is ready, then answers initialize (when told to)
// and never anything after it. Ready comes first: a command that has its
// answer ends the agent at once.
const AGENT = `#!/bin/sh
f="$1"
setsid sleep 300 </dev/null >/dev/null 2>&1 &
echo $! >> "$f"
( sleep 301 </dev/null >/dev/null 2>&1 & echo $! >> "$f" ) &
nohup sleep 302 </dev/null >/dev/null 2>&1 &
echo $! >> "$f"
setsid sh -c 'trap "" TERM HUP INT; exec sleep 303' </dev/null >/dev/null 2>&1 &
echo $! >> "$f"
wait_for=0
while [ "$(wc -l < "$f")" -lt 4 ] && [ $wait_for -lt 200 ]; do sleep 0.01; wait_for=$((wait_for + 1)); done
echo started >> "$f.ready"
if [ "$VORN_TEST_AGENT_MODE" = answer ]; then
  read -r line
  printf '%s\\n' '{"jsonrpc":"2.0","id":0,"result":{"protocolVersion":1,"authMethods":[{"id":"x","name":"X"}]}}'
fi
exec sleep 1000
`;

function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/^\d+ \(.*\) Z/.test(stat);
  } catch {
    return false;
  }
}

function environment() {
  const env = { PATH: process.env.PATH };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return env;
}

async function until(what, done, ms) {
  const end = Date.now() + ms;
  while (!done()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(25);
  }
}

// Runs `command` with the agent; `end` ends it (a signal, or nothing: the
// command ends by itself). Returns the pids that were still there 2 s after.
async function left_behind(command, answer, end) {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-acp-utility-children-'));
  const pids = join(dir, 'pids');
  try {
    writeFileSync(join(dir, 'agent.sh'), AGENT, { mode: 0o755 });
    writeFileSync(pids, '');
    const args = [command, '--agent-command', join(dir, 'agent.sh'), '--agent-args', pids];
    if (command === 'authenticate') args.push('--method-id', 'x');
    const env = { ...environment(), VORN_TEST_AGENT_MODE: answer ? 'answer' : 'silent' };
    const child = spawn(BIN, args, { env, cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    await until('the agent to start its processes', () => existsSync(`${pids}.ready`), 30000);
    const started = readFileSync(pids, 'utf8').trim().split('\n').map(Number);
    assert.equal(started.length, 4, stderr);
    if (end) child.kill(end);
    const how = await exited;
    const since = Date.now();
    while (started.some(alive) && Date.now() - since < LEFT_WITHIN_MS) await sleep(20);
    return { left: started.filter(alive), how, stderr };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test('a utility command killed by any signal leaves nothing of its agent', { concurrency: 4 }, async (t) => {
  const cases = [];
  for (const command of ['models', 'auth-methods', 'authenticate']) {
    for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP', 'SIGKILL']) cases.push([command, signal]);
  }
  await Promise.all(cases.map(([command, signal]) => t.test(`${command}, ${signal}`, async () => {
    const { left, how, stderr } = await left_behind(command, command !== 'auth-methods', signal);
    assert.equal(how.signal, signal, stderr);
    assert.deepEqual(left, [], `still running ${LEFT_WITHIN_MS} ms after ${signal}: ${left.join(' ')}`);
  })));
});

test('a utility command that ends by itself leaves nothing of its agent', { concurrency: 2 }, async (t) => {
  await Promise.all([
    t.test('models at its time limit', async () => {
      const { left, how, stderr } = await left_behind('models', true, null);
      assert.deepEqual([how.code, stderr], [1, 'error: agent timed out (10s)\n']);
      assert.deepEqual(left, []);
    }),
    t.test('auth-methods with its answer', async () => {
      const { left, how, stderr } = await left_behind('auth-methods', true, null);
      assert.deepEqual([how.code, stderr], [0, '']);
      assert.deepEqual(left, []);
    }),
  ]);
});
