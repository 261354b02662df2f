// `vorn agent add`, `onboard` and `login` with every call that changes a
// file failed in turn: ENOSPC and EIO, once and from then on, by the fault
// shim (testing/fault) preloaded into the run. Whatever fails, a key the
// identity service minted (or a token it issued) is in a 0600 file the run
// names on its standard streams, or nothing was minted.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, statSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startIvra } from '../lib/ivra-control.mjs';
import { startRelay } from '../lib/relay-control.mjs';
import { baseEnv, vornBin, vornSpawn } from '../lib/vorn-run.mjs';

const shim = `${process.env.VORN_BIN_DIR}/libvorn-fault.so`;
const standIn = `${process.env.VORN_SOURCE_DIR}/testing/ivra/connector-stand-in.mjs`;
const ENOSPC = 28;
const EIO = 5;

let ivra;
let relay;
let scratch;
before(async () => {
  [ivra, relay] = await Promise.all([startIvra(), startRelay()]);
});
after(async () => {
  await Promise.all([ivra.stop(), relay.stop()]);
});
beforeEach(async () => {
  await ivra.reset();
  cache = undefined;
  scratch = mkdtempSync(join(tmpdir(), 'vorn-faults-'));
});
afterEach(() => rmSync(scratch, { recursive: true, force: true }));

// A home of its own for one run, signed in unless `signedIn` is false (the
// cache of one sign-in, made once per test, copied in), with the work
// folder `work` in it.
let homes = 0;
let cache;
async function freshHome({ signedIn = true } = {}) {
  const home = join(scratch, `home-${++homes}`);
  const work = join(home, 'work');
  mkdirSync(work, { recursive: true });
  if (signedIn) {
    if (!cache) {
      await ivra.config({ token: ['approve'], device: { interval: 0, expires_in: 600, complete: true } });
      const r = await vornSpawn(['login'], { cwd: work, env: { HOME: home, IVRA_BASE: ivra.url } });
      assert.equal(r.status, 0, r.stderr);
      cache = readFileSync(join(home, '.config/ivra/cli/token.json'));
    } else {
      mkdirSync(join(home, '.config/ivra/cli'), { recursive: true });
      writeFileSync(join(home, '.config/ivra/cli/token.json'), cache, { mode: 0o600 });
    }
  }
  return { home, work };
}

// One run with the shim; `fault` is {at, errno, sticky} or {log}.
function faulty(args, { home, work }, fault) {
  const env = { HOME: home, IVRA_BASE: ivra.url, LD_PRELOAD: shim, VORN_FAULT_UNDER: home };
  if (fault.log) env.VORN_FAULT_LOG = fault.log;
  if (fault.reads) env.VORN_FAULT_READS = '1';
  if (fault.looks) env.VORN_FAULT_LOOKS = '1';
  if (fault.at) {
    env.VORN_FAULT_AT = String(fault.at);
    env.VORN_FAULT_ERRNO = String(fault.errno);
    if (fault.sticky) env.VORN_FAULT_STICKY = '1';
  }
  return vornSpawn(args, { cwd: work, env });
}

// The state letter of a process ("T" stopped), or undefined once it is gone.
const stateOf = (pid) => {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'latin1');
    return stat[stat.lastIndexOf(')') + 2];
  } catch {
    return undefined;
  }
};

// One run stopped by the shim just `stop` ("before" or "after") the call
// `at` and killed there (SIGKILL); a run that ends before it gets there
// ends as it does. Resolves once it is reaped.
function killedAt(args, { home, work }, { at, stop }) {
  const env = baseEnv({ HOME: home, IVRA_BASE: ivra.url, LD_PRELOAD: shim, VORN_FAULT_UNDER: home,
    VORN_FAULT_AT: String(at), VORN_FAULT_STOP: stop });
  const child = spawn(vornBin, args, { cwd: work, env, stdio: ['ignore', 'ignore', 'ignore'] });
  const closed = new Promise((resolve) => child.on('close', (status, signal) => resolve({ status, signal })));
  let done = false;
  closed.then(() => { done = true; });
  return (async () => {
    for (let i = 0; !done && stateOf(child.pid) !== 'T'; i++) {
      assert.ok(i < 3000, `the run neither stopped at #${at} nor ended`);
      await new Promise((r) => setTimeout(r, 10));
    }
    if (!done) process.kill(child.pid, 'SIGKILL');
    return closed;
  })();
}

// The 0600 files under `dir` that hold `secret`, and nothing their format
// would not read (a key file is its text and blanks, no zeros).
function keptUnder(dir, secret) {
  return readdirSync(dir, { recursive: true }).map((p) => join(dir, p)).filter((p) => {
    try {
      const text = readFileSync(p, 'utf8');
      return statSync(p).isFile() && mode(p) === 0o600 && text.includes(secret) && !text.includes('\0');
    } catch {
      return false;
    }
  });
}

// The counted calls of a run without a fault: "N op path" lines (the
// reads of files where `reads`).
async function writePoints(scenario, { reads = false } = {}) {
  const place = await scenario.prepare();
  const log = join(scratch, `points-${++homes}`);
  const r = await faulty(scenario.args(place, 'clean'), place, { log, reads });
  assert.equal(r.status, 0, `the run without a fault: ${r.stderr}`);
  const lines = readFileSync(log, 'utf8').trim().split('\n').map((l) => {
    const [n, op, ...path] = l.split(' ');
    return { n: Number(n), op, path: path.join(' ') };
  });
  assert.ok(lines.length > 0, 'the shim saw the run');
  return lines;
}

// The JSON error line that ends a failed run's stderr, or undefined.
function errorOf(run) {
  const last = run.stderr.trim().split('\n').at(-1) ?? '';
  try {
    const e = JSON.parse(last);
    return typeof e?.message === 'string' ? e : undefined;
  } catch {
    return undefined;
  }
}

// Absolute paths a run's output names.
function namedPaths(text) {
  return [...text.matchAll(/\/[^\s:;,()"'`]+/g)].map((m) => m[0].replace(/[.]$/, ''));
}
const mode = (path) => statSync(path).mode & 0o777;

// Where the secret is, among the files the run named: 0600 files holding it.
function keptIn(run, secret) {
  const text = `${run.stdout}\n${run.stderr}\n${errorOf(run)?.message ?? ''}`;
  return namedPaths(text).filter((p) => {
    try {
      return statSync(p).isFile() && mode(p) === 0o600 && readFileSync(p, 'utf8').includes(secret);
    } catch {
      return false;
    }
  });
}

// At most `width` runs at a time.
async function pool(jobs, width = 6) {
  const results = [];
  let next = 0;
  await Promise.all(Array.from({ length: width }, async () => {
    while (next < jobs.length) {
      const i = next++;
      results[i] = await jobs[i]();
    }
  }));
  return results;
}

// Every fault at every point of the scenario's run: ENOSPC and EIO, once
// and from then on. Gives what each run did.
async function everyFault(scenario, points) {
  const faults = [];
  for (const p of points) {
    for (const errno of [ENOSPC, EIO]) {
      for (const sticky of [false, true]) faults.push({ at: p.n, errno, sticky, point: p });
    }
  }
  return pool(faults.map((fault, i) => async () => {
    const place = await scenario.prepare();
    const name = `f${i}`;
    const run = await faulty(scenario.args(place, name), place, fault);
    return { fault, place, name, run };
  }));
}

const describeFault = ({ fault }) =>
  `${fault.errno === ENOSPC ? 'ENOSPC' : 'EIO'} ${fault.sticky ? 'from' : 'at'} #${fault.at} (${fault.point.op} ${fault.point.path})`;

// Each minted identity's key is in a 0600 file its run named, and no run
// printed a key; a run that failed said why on its last stderr line.
async function assertNoKeyLost(runs) {
  const agents = await ivra.agents();
  for (const r of runs) {
    const minted = agents.filter((a) => a.request.agent_name === r.name);
    assert.ok(minted.length <= 1, describeFault(r));
    for (const a of minted) {
      assert.ok(!r.run.stdout.includes(a.secret) && !r.run.stderr.includes(a.secret), `${describeFault(r)}: the key was printed`);
      assert.ok(keptIn(r.run, a.secret).length > 0,
        `${describeFault(r)}: agent ${r.name} was minted and its key is in no 0600 file the run named\n` +
        `status ${r.run.status}\nstdout: ${r.run.stdout}\nstderr: ${r.run.stderr}`);
    }
    if (r.run.status !== 0) assert.ok(errorOf(r.run), `${describeFault(r)}: ${r.run.stderr}`);
  }
  return agents;
}

const addArgs = (name, ...more) => ['--relay', relay.httpUrl, 'agent', 'add', name, '--allow-local-relay',
  '--mcp-command', standIn, ...more];

const kOthers = JSON.stringify({ mcpServers: { other: { command: 'other-mcp', args: [], env: { TOKEN: 'kept' } } },
  projects: { '/x': { history: [{ display: 'kept', n: 1 }] } } });

const scenarios = [
  {
    what: 'agent add into a new .mcp.json',
    prepare: () => freshHome(),
    args: (_, name) => addArgs(name),
  },
  {
    what: 'agent add merged into a .mcp.json with other members',
    prepare: async () => {
      const place = await freshHome();
      writeFileSync(join(place.work, '.mcp.json'), kOthers);
      return place;
    },
    args: (_, name) => addArgs(name),
  },
  {
    what: 'agent add --global',
    prepare: async () => {
      const place = await freshHome();
      writeFileSync(join(place.home, '.claude.json'), kOthers);
      return place;
    },
    args: (_, name) => addArgs(name, '--global'),
  },
  {
    what: 'agent add --platform codex',
    prepare: () => freshHome(),
    args: (_, name) => addArgs(name, '--platform', 'codex'),
  },
  {
    what: 'onboard, signed in',
    prepare: () => freshHome(),
    args: (_, name) => ['--relay', relay.httpUrl, 'onboard', name, '--allow-local-relay', '--mcp-command', standIn],
  },
];

for (const scenario of scenarios) {
  test(`${scenario.what}: every write point failed, once and from then on, loses no minted key`, async () => {
    const points = await writePoints(scenario);
    const runs = await everyFault(scenario, points);
    const agents = await assertNoKeyLost(runs);
    const minted = runs.filter((r) => agents.some((a) => a.request.agent_name === r.name));
    const failedAfterMint = minted.filter((r) => r.run.status !== 0);
    // The folder's flush after a rename is reported, not passed over.
    const syncPoints = new Set(points.filter((p) => p.op === 'rename').map((rename) => {
      const folder = rename.path.slice(0, rename.path.lastIndexOf('/'));
      return points.find((p) => p.n > rename.n && p.op === 'fsync' && p.path === folder)?.n;
    }).filter(Boolean));
    assert.equal(syncPoints.size, points.filter((p) => p.op === 'rename').length, 'the folder is flushed after each rename');
    const folderSyncs = runs.filter((r) => syncPoints.has(r.fault.at));
    for (const r of folderSyncs.filter((x) => agents.some((a) => a.request.agent_name === x.name))) {
      assert.notEqual(r.run.status, 0, `${describeFault(r)}: a folder not flushed after the rename passed for success`);
      assert.match(errorOf(r.run).message, /could not be flushed to disk/, describeFault(r));
    }
    console.log(`# ${scenario.what}: ${points.length} write points, ${runs.length} runs, ${minted.length} minted, ` +
      `${failedAfterMint.length} failed after the mint with the key kept and named`);
    assert.ok(failedAfterMint.length > 0, 'some faults came after the mint');
  });
}

test('login and onboard signing in: every write point failed loses no issued token', async () => {
  await ivra.config({ autoApprove: true, device: { interval: 0, expires_in: 600, complete: true } });
  const loginScenarios = [
    { what: 'login', prepare: () => freshHome({ signedIn: false }), args: () => ['login'] },
    {
      what: 'onboard signing in',
      prepare: () => freshHome({ signedIn: false }),
      args: (_, name) => ['--relay', relay.httpUrl, 'onboard', name, '--allow-local-relay', '--mcp-command', standIn],
    },
  ];
  for (const scenario of loginScenarios) {
    const points = await writePoints(scenario);
    const before = new Set(await ivra.tokens());
    const runs = await everyFault(scenario, points);
    await assertNoKeyLost(runs);
    const issued = (await ivra.tokens()).filter((t) => !before.has(t));
    const found = new Set();
    for (const r of runs) for (const t of issued) if (keptIn(r.run, t).length > 0) found.add(t);
    const lost = issued.filter((t) => !found.has(t));
    assert.deepEqual(lost, [], `${scenario.what}: issued tokens in no 0600 file a run named`);
    console.log(`# ${scenario.what}: ${points.length} write points, ${runs.length} runs, ${issued.length} tokens issued, none lost`);
  }
});

// The text of every file under `dir`, by path.
function textsUnder(dir) {
  const texts = {};
  for (const p of readdirSync(dir, { recursive: true })) {
    const at = join(dir, p);
    if (statSync(at).isFile()) texts[at] = readFileSync(at, 'latin1');
  }
  return texts;
}

test('agent add and onboard: a read of a file that fails is an error naming it, never its absence', async () => {
  const readScenarios = [scenarios[1], scenarios[2], scenarios[4]];
  for (const [s, scenario] of readScenarios.entries()) {
    const points = await writePoints(scenario, { reads: true });
    const issued = new Set(await ivra.tokens());
    const faults = points.flatMap((p) => [false, true].map((sticky) => ({ at: p.n, errno: EIO, sticky, point: p, reads: true })));
    const runs = await pool(faults.map((fault, i) => async () => {
      const place = await scenario.prepare();
      const before = textsUnder(place.home);
      const name = `r${s}n${i}`;
      const run = await faulty(scenario.args(place, name), place, fault);
      return { fault, place, name, run, before };
    }));
    const agents = await assertNoKeyLost(runs);
    let minted = 0;
    for (const r of runs) {
      // Nothing was signed in or written over on the strength of a file
      // taken for absent; a read that fails after the mint leaves the key in
      // its own file, named.
      // Only onboarding's check of what it wired, after the wiring, may be
      // left undone for it.
      const file = r.place.home + r.fault.point.path.replace(/^.*?\/home-\d+/, '').replace('/clean/', `/${r.name}/`);
      const said = `could not read ${file}: Input/output error (os error 5)`;
      if (r.run.status === 0) {
        assert.match(r.run.stdout, new RegExp(`not verified|skipped`, 'i'), `${describeFault(r)}: ${r.run.stdout}`);
        assert.ok(r.run.stdout.includes(said), `${describeFault(r)}: passed for success\n${r.run.stdout}`);
      } else {
        assert.ok(errorOf(r.run)?.message.includes(said), `${describeFault(r)}: ${r.run.stderr}`);
      }
      const after = textsUnder(r.place.home);
      for (const [path, text] of Object.entries(r.before)) assert.equal(after[path], text, `${describeFault(r)}: ${path} changed`);
      if (agents.some((a) => a.request.agent_name === r.name)) minted += 1;
      else assert.deepEqual(Object.keys(after), Object.keys(r.before), `${describeFault(r)}: a file was made`);
    }
    assert.deepEqual((await ivra.tokens()).filter((t) => !issued.has(t)), [], `${scenario.what}: a sign-in started`);
    console.log(`# ${scenario.what}: ${points.length} read points, ${runs.length} runs, each refused naming the file, ` +
      `${minted} after the mint with the key kept`);
  }
});

// The dry run of a codex agent looks for its folder and the name its key's
// file would take: a look that fails (EIO, once and from then on) is an
// error naming what was looked at, never taken for absence.
test('agent add --platform codex --dry-run: a look that fails is an error naming the path, never its absence', async () => {
  const args = ['--relay', relay.httpUrl, 'agent', 'add', 'cody', '--allow-local-relay', '--platform', 'codex',
    '--skip-connector-check', '--dry-run'];
  const place = await freshHome();
  writeFileSync(join(place.work, 'vorn-agent-cody.codex-env'), 'kept\n', { mode: 0o600 });
  const log = join(scratch, 'looks.log');
  const clean = await faulty(args, place, { log, looks: true });
  assert.equal(clean.status, 0, clean.stderr);
  const looks = readFileSync(log, 'utf8').trim().split('\n').map((line) => {
    const [n, op, ...path] = line.split(' ');
    return { n: Number(n), op, path: path.join(' ') };
  });
  for (const name of ['vorn-agent-cody.codex-env', 'vorn-agent-cody-2.codex-env'])
    assert.ok(looks.some((l) => l.path === join(place.work, name)), `${name} is looked for: ${JSON.stringify(looks)}`);
  for (const look of looks) {
    for (const sticky of [false, true]) {
      const r = await faulty(args, place, { at: look.n, errno: EIO, sticky, looks: true });
      const what = `EIO ${sticky ? 'from' : 'at'} #${look.n} (${look.op} ${look.path})`;
      assert.equal(r.status, 4, `${what}: ${r.stdout}${r.stderr}`);
      // Read, or (the check that the chosen name may be written) opened.
      const said = errorOf(r)?.message ?? '';
      assert.ok([`could not read ${look.path}`, `could not open ${look.path}`].some((m) => said === `${m}: Input/output error (os error 5)`),
        `${what}: ${said}`);
    }
  }
  assert.equal(readFileSync(join(place.work, 'vorn-agent-cody.codex-env'), 'utf8'), 'kept\n');
  assert.deepEqual(readdirSync(place.work), ['vorn-agent-cody.codex-env']);
  assert.deepEqual(await ivra.agents(), []);
  console.log(`# codex dry run: ${looks.length} looks (${looks.map((l) => `${l.op} ${l.path.slice(place.home.length)}`).join(', ')}), ` +
    'each failed refused naming its path');
});

// A tmpfs of `kib` KiB at a new folder for `body`; skipped where none can
// be mounted (not root).
async function withTmpfs(t, kib, body) {
  const at = mkdtempSync(join(tmpdir(), 'vorn-faults-fs-'));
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

async function provisionAsked(count) {
  for (let i = 0; i < 500; i++) {
    if ((await ivra.requests()).filter((r) => r.path === '/v1/agents/provision').length >= count) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail('no provisioning request came');
}

test('agent add and onboard: a disk filled while the service answers with a 64 KiB attestation keeps the key, and names it', async (t) => {
  await withTmpfs(t, 1024, async (at) => {
    const { home } = await freshHome();
    mkdirSync(join(at, '.config/ivra/cli'), { recursive: true });
    writeFileSync(join(at, '.config/ivra/cli/token.json'), readFileSync(join(home, '.config/ivra/cli/token.json')), { mode: 0o600 });
    await ivra.config({ holdProvision: true, attestationPad: 64 * 1024 });
    const cases = [
      ['a new .mcp.json', (name) => addArgs(name), join(at, 'new'), (name) => join(at, 'new', `vorn-agent-${name}.mcp.json`)],
      ['--global', (name) => addArgs(name, '--global'), join(at, 'g'), (name) => join(at, `vorn-agent-${name}.mcp.json`)],
      ['onboard', (name) => ['--relay', relay.httpUrl, 'onboard', name, '--allow-local-relay', '--mcp-command', standIn], at,
        (name) => join(at, 'vorn-agents', name, `vorn-agent-${name}.mcp.json`)],
    ];
    let asked = 0;
    for (const [what, args, cwd, keyFile] of cases) {
      mkdirSync(cwd, { recursive: true });
      const name = `big${asked}`;
      const run = vornSpawn(args(name), { cwd, env: { HOME: at, IVRA_BASE: ivra.url } });
      await provisionAsked(++asked);
      spawnSync('sh', ['-c', 'cat /dev/zero > "$0/filler"', at]);
      await ivra.release();
      const r = await run;
      const agent = (await ivra.agents()).find((a) => a.request.agent_name === name);
      const kept = keyFile(name);
      const e = errorOf(r);
      assert.equal(r.status, 4, `${what}: ${r.stderr}`);
      assert.match(e.message, new RegExp(`No space left on device \\(os error 28\\); agent "${name}" was provisioned, ` +
        `and its key is kept in ${kept.replace(/[.]/g, '\\.')} \\(mode 0600, readable only by you\\)`), what);
      assert.match(e.message, /the owner attestation is not in it: it needed more room than there was/, what);
      assert.equal(mode(kept), 0o600, what);
      const entry = JSON.parse(readFileSync(kept, 'utf8')).mcpServers.vorn;
      assert.equal(entry.env.VORN_PRIVATE_KEY, agent.secret, what);
      assert.equal(entry.env.VORN_NAME, name, what);
      assert.ok(!r.stderr.includes(agent.secret), what);
      rmSync(join(at, 'filler'));
    }
  });
});

test('a key file that a killed run left before its mint is padding alone, and the next run takes its place', async () => {
  const place = await freshHome();
  const leftover = join(place.work, 'vorn-agent-again.mcp.json');
  writeFileSync(leftover, ' '.repeat(900), { mode: 0o600 });
  const r = await faulty(addArgs('again'), place, {});
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(readdirSync(place.work).sort(), ['.mcp.json']);
  assert.ok(!existsSync(leftover));
});

test('agent add and onboard: a provisioning answer of more than 1 MiB is read whole, and its key wired', async () => {
  const pad = 1100 * 1000;
  const mcpJson = (dir) => (name) => JSON.parse(readFileSync(join(dir, '.mcp.json'), 'utf8')).mcpServers.vorn.env;
  const cases = [
    ['a new .mcp.json', 'nsec', (name) => addArgs(name), (place) => mcpJson(place.work)],
    ['the key read by the wire-key request', 'wire', (name) => addArgs(name), (place) => mcpJson(place.work)],
    ['onboard', 'nsec', (name) => ['--relay', relay.httpUrl, 'onboard', name, '--allow-local-relay', '--mcp-command', standIn],
      (place) => (name) => mcpJson(join(place.home, 'vorn-agents', name))(name)],
  ];
  for (const [what, provision, args, env] of cases) {
    await ivra.config({ provision, attestationPad: pad });
    const place = await freshHome();
    const name = `huge${cases.findIndex((c) => c[0] === what)}`;
    const r = await vornSpawn(args(name), { cwd: place.work, env: { HOME: place.home, IVRA_BASE: ivra.url } });
    assert.equal(r.status, 0, `${what}: ${r.stderr.slice(0, 2000)}`);
    const agent = (await ivra.agents()).find((a) => a.request.agent_name === name);
    const wired = env(place)(name);
    assert.equal(wired.VORN_PRIVATE_KEY, agent.secret, what);
    assert.ok(wired.VORN_AUTH_TAG.length > pad, `${what}: the attestation is wired whole`);
  }
  // A codex key's own file holds the attestation beyond its room.
  await ivra.config({ provision: 'nsec', attestationPad: pad });
  const place = await freshHome();
  const r = await vornSpawn(addArgs('hugecodex', '--platform', 'codex'), { cwd: place.work, env: { HOME: place.home, IVRA_BASE: ivra.url } });
  assert.equal(r.status, 0, r.stderr.slice(0, 2000));
  const agent = (await ivra.agents()).find((a) => a.request.agent_name === 'hugecodex');
  const [file] = keptIn(r, agent.secret);
  assert.ok(file, `the codex key is in a 0600 file the run named: ${r.stdout}`);
  assert.ok(readFileSync(file, 'utf8').length > pad, 'with its attestation');
});

test('login and onboard: a disk filled while a sign-in of a large token waits for approval keeps the token', async (t) => {
  await withTmpfs(t, 1024, async (at) => {
    // A token of about 40 KB: its claims are padded.
    await ivra.config({ claims: { sub: 'owner-ann', pad: 'c'.repeat(30000) }, device: { interval: 1, expires_in: 600 } });
    const cachePath = join(at, '.config/ivra/cli/token.json');
    const cases = [
      ['login, no cache yet', () => ['login'], () => rmSync(join(at, '.config'), { recursive: true, force: true })],
      ['login over a cache', () => ['login'], () => {}],
      ['onboard signing in', (name) => ['--relay', relay.httpUrl, 'onboard', name, '--allow-local-relay', '--mcp-command', standIn],
        () => rmSync(join(at, '.config'), { recursive: true, force: true })],
    ];
    let polls = 0;
    for (const [what, args, before] of cases) {
      before();
      const issued = new Set(await ivra.tokens());
      const run = vornSpawn(args(`signin${polls}`), { cwd: at, env: { HOME: at, IVRA_BASE: ivra.url } });
      for (let i = 0; ; i++) {
        const seen = (await ivra.requests()).filter((q) => q.path === '/oauth/token').length;
        if (seen > polls) { polls = seen; break; }
        assert.ok(i < 1000, `${what}: no token poll came`);
        await new Promise((res) => setTimeout(res, 20));
      }
      spawnSync('sh', ['-c', 'cat /dev/zero > "$0/filler"', at]);
      await ivra.approve();
      const r = await run;
      polls = (await ivra.requests()).filter((q) => q.path === '/oauth/token').length;
      const [token] = (await ivra.tokens()).filter((x) => !issued.has(x));
      assert.ok(token && token.length > 30000, `${what}: a large token was issued`);
      const kept = [cachePath, ...namedPaths(`${r.stdout}\n${r.stderr}`)].filter((p) => {
        try {
          return mode(p) === 0o600 && readFileSync(p, 'utf8').includes(token);
        } catch {
          return false;
        }
      });
      assert.ok(kept.length > 0, `${what}: the token is in no 0600 file\nstatus ${r.status}\nstderr: ${r.stderr}`);
      assert.ok(!r.stderr.includes(token), `${what}: the token was printed`);
      rmSync(join(at, 'filler'));
    }
  });
});

// Scenarios whose attestation is larger than the room the key's own file
// was made with: the key goes in before it grows.
const killScenarios = [
  scenarios[0],
  scenarios[1],
  { ...scenarios[1], what: 'agent add merged into a .mcp.json, with a 64 KiB attestation', ivra: { attestationPad: 64 * 1024 } },
  { ...scenarios[3], what: 'agent add --platform codex, with a 64 KiB attestation', ivra: { attestationPad: 64 * 1024 } },
];

for (const scenario of killScenarios) {
  test(`${scenario.what}: killed before or after every write point, loses no minted key`, async () => {
    if (scenario.ivra) await ivra.config(scenario.ivra);
    const points = await writePoints(scenario);
    const stops = points.flatMap((p) => ['before', 'after'].map((stop) => ({ at: p.n, stop, point: p })));
    const runs = await pool(stops.map((fault, i) => async () => {
      const place = await scenario.prepare();
      const name = `k${i}`;
      const ended = await killedAt(scenario.args(place, name), place, fault);
      return { fault, place, name, ended };
    }));
    const agents = await ivra.agents();
    let minted = 0;
    for (const r of runs) {
      const agent = agents.find((a) => a.request.agent_name === r.name);
      if (!agent) continue;
      minted += 1;
      assert.ok(keptUnder(r.place.home, agent.secret).length > 0,
        `killed ${r.fault.stop} #${r.fault.at} (${r.fault.point.op} ${r.fault.point.path}): agent ${r.name} was minted ` +
        `and its key is in no 0600 file`);
    }
    console.log(`# ${scenario.what}: ${points.length} write points, ${runs.length} kills, ${minted} minted, none lost`);
    assert.ok(minted > 0, 'some kills came after the mint');
  });
}
