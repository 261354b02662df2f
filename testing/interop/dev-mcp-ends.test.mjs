// How vorn-dev-mcp ends when it has no say: killed by SIGKILL at every step
// of a str_replace temporary (alone, with its process group, or under a
// parent that reaps it late), and a client that stops reading before it
// ends its input. Driven by the official MCP SDK's client; the fault shim
// (testing/fault) stops the server at the step, and the test kills it there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, readFileSync, readdirSync, realpathSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { devMcp, live, scratchDir, serverEnv, sessionWatchers, startDevMcp } from '../lib/dev-mcp.mjs';

const shim = `${process.env.VORN_BIN_DIR}/libvorn-fault.so`;

// Starts the server as `how` says, the shim's variables handed to the
// server alone (the shim takes them out of the environment of the program
// it is loaded into): "exec" in the client's process group, "group" in a
// group of its own, "late" as the child of a parent that reaps it only on
// SIGUSR1 (and holds none of its pipes).
const kWrapper = `
my $how = shift @ARGV;
for my $k (keys %ENV) { $ENV{$1} = delete $ENV{$k} if $k =~ /^T_(VORN_FAULT_\\w+|LD_PRELOAD)$/; }
if ($how ne 'late') { setpgrp(0, 0) if $how eq 'group'; exec @ARGV or die "exec: $!"; }
my $go = 0;
$SIG{USR1} = sub { $go = 1 };
my $pid = fork;
if ($pid == 0) { setpgrp(0, 0); exec @ARGV or die "exec: $!"; }
open(my $f, '>', $ENV{VORN_TEST_PIDFILE}) or die; print $f "$pid\\n"; close $f;
open(STDIN, '<', '/dev/null'); open(STDOUT, '>', '/dev/null');
sleep 1 until $go;
waitpid($pid, 0);
`;

const stateOf = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat[stat.lastIndexOf(')') + 2];
  } catch {
    return undefined;
  }
};
async function until(ready, what, tries = 1000) {
  for (let i = 0; i < tries && !ready(); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(ready(), `waited too long for ${what}`);
}

async function connect({ how, env, cwd, pidfile }) {
  const wrapped = { VORN_TEST_PIDFILE: pidfile };
  for (const [k, v] of Object.entries(env)) wrapped[/^(VORN_FAULT_|LD_PRELOAD)/.test(k) ? `T_${k}` : k] = v;
  const transport = new StdioClientTransport({
    command: 'perl', args: ['-e', kWrapper, how, devMcp], cwd, env: wrapped, stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (c) => (stderr += c));
  const client = new Client({ name: 'vorn-interop', version: '1.0.0' }, { capabilities: {} });
  await client.connect(transport);
  if (how === 'late') await until(() => existsSync(pidfile) && readFileSync(pidfile, 'utf8').endsWith('\n'), 'the pid');
  const pid = how === 'late' ? Number(readFileSync(pidfile, 'utf8')) : transport.pid;
  return { client, transport, pid, stderr: () => stderr };
}

const kFile = 'notes.env';
const kOld = 'TOKEN=old\n';
const kNew = 'TOKEN=the new secret\n';
const records = (tmp) => readdirSync(tmp).filter((n) => n.startsWith('.vorn-dev-mcp-writes-'))
  .flatMap((d) => readdirSync(join(tmp, d)));

// The calls of one str_replace that change the folder of its file.
async function temporarySteps(work, tmp) {
  writeFileSync(join(work, kFile), kOld);
  const log = join(tmp, 'steps.log');
  const s = await connect({ how: 'exec', cwd: work, pidfile: join(tmp, 'pid'),
    env: serverEnv({ TMPDIR: tmp, LD_PRELOAD: shim, VORN_FAULT_LOG: log, VORN_FAULT_UNDER: work }) });
  chmodSync(join(work, kFile), 0o644);
  const r = await s.client.callTool({ name: 'str_replace', arguments: { path: join(work, kFile), old_str: 'old', new_str: 'the new secret' } });
  assert.equal(r.isError, false, JSON.stringify(r));
  await s.client.close();
  assert.equal(statSync(join(work, kFile)).mode & 0o777, 0o644, 'the file keeps its mode');
  const steps = readFileSync(log, 'utf8').trim().split('\n').map((l) => {
    const [n, op, ...path] = l.split(' ');
    return { n: Number(n), op, path: path.join(' ') };
  });
  assert.ok(steps.some((p) => p.op === 'linkat'), steps.map((p) => p.op).join(' '));
  assert.ok(steps.some((p) => p.op === 'rename'), steps.map((p) => p.op).join(' '));
  return steps;
}

test('str_replace killed at each step of its temporary, alone, with its group or reaped late: no temporary after the next start', async () => {
  const workDir = scratchDir();
  const tmpDir = scratchDir();
  const work = realpathSync(workDir.dir);
  const tmp = tmpDir.dir;
  try {
    const steps = await temporarySteps(work, tmp);
    let runs = 0;
    let leftByTheKill = 0;
    for (const step of steps) {
      for (const stop of ['before', 'after']) {
        // While the temporary has a name the watcher's sweep races the
        // server's end: those kills are made more than once.
        const named = (step.op === 'linkat' && stop === 'after') || (step.op === 'rename' && stop === 'before');
        for (const [how, round] of ['exec', 'group', 'late'].flatMap((h) => Array.from({ length: named ? 8 : 1 }, (_, i) => [h, i]))) {
          const what = `${how}, ${stop} #${step.n} ${step.op}${round > 0 ? `, again (${round})` : ''}`;
          writeFileSync(join(work, kFile), kOld);
          chmodSync(join(work, kFile), 0o644);
          const pidfile = join(tmp, `pid-${++runs}`);
          const s = await connect({ how, cwd: work, pidfile,
            env: serverEnv({ TMPDIR: tmp, LD_PRELOAD: shim, VORN_FAULT_AT: String(step.n), VORN_FAULT_STOP: stop, VORN_FAULT_UNDER: work }) });
          const answered = s.client.callTool({ name: 'str_replace', arguments: { path: join(work, kFile), old_str: 'old', new_str: 'the new secret' } })
            .then(() => true, () => false);
          await until(() => stateOf(s.pid) === 'T', `${what}: the server stopped at its step`);
          const temporaries = readdirSync(work).filter((n) => n !== kFile);
          if (temporaries.length > 0) leftByTheKill++;
          const modes = temporaries.map((t) => statSync(join(work, t)).mode & 0o777);
          process.kill(how === 'group' ? -s.pid : s.pid, 'SIGKILL');
          await until(() => stateOf(s.pid) === undefined || stateOf(s.pid) === 'Z', `${what}: the server dead`);
          // The watcher ends what the server leaves, with the server still a
          // zombie where its parent reaps late.
          await until(() => sessionWatchers(tmp).length === 0, `${what}: the watcher's end`);
          if (how === 'late') {
            assert.equal(stateOf(s.pid), 'Z', `${what}: not reaped yet`);
            process.kill(s.transport.pid, 'SIGUSR1');
            await until(() => !live(s.transport.pid), `${what}: the late parent`);
          }
          // Unless the kill took the watcher too, it removed the temporary.
          const leftByTheWatcher = readdirSync(work).filter((n) => n !== kFile);
          assert.equal(await answered, false, `${what}: no answer from a killed server`);
          await s.client.close();
          const next = await startDevMcp({ env: serverEnv({ TMPDIR: tmp }), cwd: work });
          await next.close();
          // Checked once the run is over: a refusal before would leave it.
          // The new content is the writer's alone until it is the file's.
          assert.deepEqual(modes.filter((m) => m !== 0o600), [], `${what}: a temporary readable by others`);
          if (how !== 'group') assert.deepEqual(leftByTheWatcher, [], `${what}: the watcher left a temporary`);
          assert.deepEqual(readdirSync(work), [kFile], `${what}: a temporary outlived its writer`);
          assert.ok([kOld, kNew].includes(readFileSync(join(work, kFile), 'utf8')), `${what}: the file whole`);
          assert.equal(statSync(join(work, kFile)).mode & 0o777, 0o644, `${what}: the file's mode`);
          assert.deepEqual(records(tmp), [], `${what}: a record outlived its temporary`);
        }
      }
    }
    console.log(`# ${steps.length} steps (${steps.map((p) => p.op).join(', ')}), ${runs} kills, ` +
      `${leftByTheKill} with a temporary there at the kill, none left after the next start`);
    assert.ok(leftByTheKill > 0, 'some kills came while the temporary had a name');
  } finally {
    workDir.cleanup();
    tmpDir.cleanup();
  }
});

const ownDirs = (tmp) => readdirSync(tmp).filter((n) => n.startsWith('vorn-dev-mcp-')).sort();

test('killed at each step of its start-up, alone or with its group: no directory of it after the next start', async () => {
  const workDir = scratchDir();
  const tmpDir = scratchDir();
  const work = realpathSync(workDir.dir);
  const tmp = tmpDir.dir;
  try {
    // The start-up's calls in the temporary directory: those of a server
    // that has answered the handshake.
    const log = join(work, 'start.log');
    const first = await connect({ how: 'exec', cwd: work, pidfile: join(work, 'pid'),
      env: serverEnv({ TMPDIR: tmp, LD_PRELOAD: shim, VORN_FAULT_LOG: log, VORN_FAULT_UNDER: tmp }) });
    const steps = readFileSync(log, 'utf8').trim().split('\n').map((l) => {
      const [n, op, ...path] = l.split(' ');
      return { n: Number(n), op, path: path.join(' ') };
    });
    await first.client.close();
    await until(() => ownDirs(tmp).length === 0 && sessionWatchers(tmp).length === 0, 'the end of the first server');
    assert.ok(steps.filter((p) => p.op === 'mkdir').length >= 2, steps.map((p) => p.op).join(' '));
    let runs = 0;
    let leftByTheKill = 0;
    let leftUnlocked = 0;
    for (const step of steps) {
      for (const stop of ['before', 'after']) {
        for (const how of ['alone', 'group']) {
          const what = `${how}, ${stop} #${step.n} ${step.op} ${step.path.slice(tmp.length)}`;
          runs++;
          const server = spawn(devMcp, [], { cwd: work, detached: how === 'group', stdio: ['pipe', 'ignore', 'ignore'],
            env: serverEnv({ TMPDIR: tmp, LD_PRELOAD: shim, VORN_FAULT_AT: String(step.n), VORN_FAULT_STOP: stop, VORN_FAULT_UNDER: tmp }) });
          const exited = new Promise((resolve) => server.on('exit', resolve));
          await until(() => stateOf(server.pid) === 'T', `${what}: the server stopped at its step`);
          process.kill(how === 'group' ? -server.pid : server.pid, 'SIGKILL');
          await exited;
          await until(() => sessionWatchers(tmp).length === 0, `${what}: the watcher's end`);
          const left = ownDirs(tmp);
          if (left.length > 0) leftByTheKill++;
          // Made, and its lock not in place yet: no lock tells it is left.
          if (left.some((d) => !existsSync(join(tmp, d, '.live.lock')))) leftUnlocked++;
          // Older than a start-up takes, as a directory left behind is by the
          // time another server starts: one just made may be a start-up under
          // way, which the sweep leaves alone.
          const past = new Date(Date.now() - 60000);
          for (const d of left) utimesSync(join(tmp, d), past, past);
          const next = await startDevMcp({ env: serverEnv({ TMPDIR: tmp }), cwd: work });
          await next.close();
          await until(() => sessionWatchers(tmp).length === 0 && ownDirs(tmp).length === 0,
            `${what}: no directory of a server left (left by the kill: ${left}; now: ${ownDirs(tmp)})`);
          server.stdin.destroy();
        }
      }
    }
    console.log(`# ${steps.length} start-up steps (${steps.map((p) => p.op).join(', ')}), ${runs} kills, ` +
      `${leftByTheKill} left a directory, ${leftUnlocked} one without its lock in place, none left after the next start`);
    assert.ok(leftUnlocked > 0, 'some kills came between making a directory and locking it');
  } finally {
    workDir.cleanup();
    tmpDir.cleanup();
  }
});

// A 10 MiB text file: read_file's 2000 lines of 5000 bytes.
function bigFile(dir) {
  const line = `${'x'.repeat(4999)}\n`;
  const file = join(dir, 'big.txt');
  writeFileSync(file, line.repeat(2000));
  return file;
}

test('end of input with a client that stopped reading: the server, its command and its directories go within the drain bound', async () => {
  const workDir = scratchDir();
  const tmpDir = scratchDir();
  const tmp = tmpDir.dir;
  try {
    const file = bigFile(workDir.dir);
    const pidfile = join(tmp, 'command.pid');
    const s = await connect({ how: 'group', cwd: workDir.dir, pidfile: join(tmp, 'pid'), env: serverEnv({ TMPDIR: tmp }) });
    const server = s.transport._process;
    const exited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));
    assert.equal(readdirSync(tmp).filter((n) => n.startsWith('vorn-dev-mcp-')).length, 2, 'the shim and session directories');
    // The client stops reading: the answers fill the pipe and stay there.
    server.stdout.pause();
    s.client.callTool({ name: 'shell', arguments: { command: `echo $$ > ${pidfile}; exec sleep 60`, timeout_ms: 600000 } })
      .catch(() => {});
    s.client.callTool({ name: 'read_file', arguments: { path: file } }).catch(() => {});
    await until(() => existsSync(pidfile) && readFileSync(pidfile, 'utf8').endsWith('\n'), 'the command');
    const command = Number(readFileSync(pidfile, 'utf8'));
    // The read_file answer is under way, and what the client took of it
    // fills its buffer: the rest waits in the pipe.
    await until(() => server.stdout.readableLength >= server.stdout.readableHighWaterMark, 'the answer to fill the pipe');
    const started = Date.now();
    server.stdin.end();
    const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r('still running'), 20000).unref())]);
    const took = Date.now() - started;
    if (end === 'still running') process.kill(-s.pid, 'SIGKILL');
    assert.deepEqual(end, { code: 0, signal: null }, s.stderr());
    assert.ok(took < 12000, `ended ${took} ms after its input`);
    assert.match(s.stderr(), /WARN .*timed out draining in-flight responses/);
    await until(() => !live(command), 'the command to end');
    await until(() => readdirSync(tmp).filter((n) => n.startsWith('vorn-dev-mcp-')).length === 0, 'the directories to go');
    await until(() => sessionWatchers(tmp).length === 0, 'the watcher to end');
    console.log(`# ended ${took} ms after its input with the client not reading`);
    server.stdout.destroy();
    await s.client.close().catch(() => {});
  } finally {
    workDir.cleanup();
    tmpDir.cleanup();
  }
});
