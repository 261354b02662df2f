// Runs testing/drivers/turn-driver (the harness's turn services over the
// relay's HTTP side) as a child process: one JSON line per operation, one
// answer line each, the operation's log records before it.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const DRIVER = `${process.env.VORN_BIN_DIR}/turn-driver`;

export function startTurnDriver({ relayUrl, key }) {
  const env = { PATH: process.env.PATH, VORN_RELAY_URL: relayUrl, VORN_PRIVATE_KEY: key };
  for (const name of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  const child = spawn(DRIVER, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr = (stderr + d.toString()).slice(-16384); });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const logs = [];
  const pending = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.log) logs.push(msg.log);
    else pending.shift()?.(msg);
  });
  return {
    logs,
    logged: (message) => logs.filter((l) => (message instanceof RegExp ? message.test(l.message) : l.message === message)),
    op(request, { timeoutMs = 20000 } = {}) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`turn-driver gave no answer to ${request.op}: ${stderr}`)), timeoutMs);
        pending.push((msg) => { clearTimeout(timer); resolve(msg); });
        child.stdin.write(`${JSON.stringify(request)}\n`);
      });
    },
    async stop() {
      child.stdin.end();
      const status = await exited;
      return { ...status, stderr };
    },
  };
}
