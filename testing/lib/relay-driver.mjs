// Runs testing/drivers/relay-driver (the harness's relay link) as a child
// process and talks to it in JSON lines.
//
//   const link = startLinkDriver({ relayUrl, key, authTag, manualClock: true, env: {...} });
//   assert.equal((await link.op({ op: 'connect' })).connected, true);
//   await link.op({ op: 'subscribe', channel, kinds: [9] });
//   await link.waitForEvents(3);
//   await link.stop();
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const DRIVER = `${process.env.VORN_BIN_DIR}/relay-driver`;

export function startLinkDriver({ relayUrl, key, authTag, manualClock = false, env = {} }) {
  const childEnv = { PATH: process.env.PATH, VORN_RELAY_URL: relayUrl, VORN_PRIVATE_KEY: key, ...env };
  if (authTag) childEnv.VORN_AUTH_TAG = typeof authTag === 'string' ? authTag : JSON.stringify(authTag);
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) childEnv[name] = process.env[name];
  }
  const child = spawn(DRIVER, manualClock ? ['--manual-clock'] : [], { env: childEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d.toString()).slice(-16384); });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  const events = [];
  const ends = [];
  const controls = [];
  const logs = [];
  const results = [];
  const waiters = [];
  const wake = () => {
    for (const w of [...waiters]) {
      const v = w.check();
      if (v) {
        waiters.splice(waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(v);
      }
    }
  };
  createInterface({ input: child.stdout }).on('line', (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    if (msg.event) events.push(msg.event);
    else if (msg.end) ends.push(Date.now());
    else if (msg.control) controls.push(msg.control);
    else if (msg.log) logs.push(msg.log);
    else results.push(msg);
    wake();
  });

  // Resolves with fn()'s first truthy value.
  function until(fn, { timeoutMs = 15000, what = 'condition' } = {}) {
    const v = fn();
    if (v) return Promise.resolve(v);
    return new Promise((resolve, reject) => {
      const w = {
        check: fn,
        resolve,
        timer: setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`timed out waiting for ${what}; driver stderr: ${stderr}`));
        }, timeoutMs),
      };
      waiters.push(w);
    });
  }

  let taken = 0;
  // Sends one operation and resolves with its result line.
  function op(request, opts = {}) {
    child.stdin.write(`${JSON.stringify(request)}\n`);
    return until(() => {
      const i = results.findIndex((r, n) => n >= taken && r.op === request.op);
      if (i < 0) return null;
      const r = results[i];
      results.splice(i, 1);
      return r;
    }, { what: `result of ${request.op}`, ...opts });
  }

  return {
    child,
    events,
    ends,
    controls,
    logs,
    op,
    until,
    stderr: () => stderr,
    logged: (message) => logs.filter((l) => l.message === message || (message instanceof RegExp && message.test(l.message))),
    waitForLog: (message, opts) => until(() => logs.find((l) => (message instanceof RegExp ? message.test(l.message) : l.message === message)), { what: `log "${message}"`, ...opts }),
    waitForEvents: (n, opts) => until(() => events.length >= n && events, { what: `${n} events`, ...opts }),
    // With --manual-clock: moves the link's clock forward.
    advance: (ms) => op({ op: 'advance', ms }),
    nextAlarm: async () => (await op({ op: 'next-alarm' })).next_alarm_ms,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      const r = await exited;
      clearTimeout(timer);
      return r;
    },
  };
}
