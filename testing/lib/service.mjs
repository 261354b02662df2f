// Starts a test-kit server (dev relay, identity-service fake) as a child
// process that prints its URL on its first line of stdout, and gives a JSON
// caller for its control API.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const START_TIMEOUT_MS = 10000;

function waitForUrl(name, child, stderrTail) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => {
      reject(new Error(`${name} did not start within ${START_TIMEOUT_MS} ms: ${stderrTail()}`));
    }, START_TIMEOUT_MS);
    const onExit = (code) => {
      clearTimeout(timer);
      reject(new Error(`${name} exited with ${code} before printing its URL: ${stderrTail()}`));
    };
    child.once('exit', onExit);
    lines.once('line', (line) => {
      clearTimeout(timer);
      child.off('exit', onExit);
      resolve(line.trim());
    });
  });
}

// → {url, child, stderr(), exited, stop()}; `verbose` copies its stderr here.
export async function spawnService(name, main, args, { env = {}, verbose = false } = {}) {
  const child = spawn(process.execPath, [main, ...args], { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d.toString()).slice(-8192);
    if (verbose) process.stderr.write(d);
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await waitForUrl(name, child, () => stderr);
  return {
    url,
    child,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

// call(method, path, body) against a control base URL; answers parsed JSON.
export function controlCaller(name, controlUrl) {
  return async (method, path, body) => {
    const request = () => fetch(`${controlUrl}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    // A pooled connection the server has just closed fails at once; the
    // control calls are safe to send again.
    const res = await request().catch((e) => (e?.cause?.code === 'UND_ERR_SOCKET' ? request() : Promise.reject(e)));
    const text = await res.text();
    if (!res.ok) throw new Error(`${name} control ${method} ${path}: HTTP ${res.status} ${text}`);
    return JSON.parse(text);
  };
}
