// Starts one of the test kit's fake services (the Modal service, the E2B
// control plane and envd) as a child process and drives its control API.
// The service prints its URL on the first line of standard output and stops
// when its standard input closes, so a crashed test leaves nothing behind.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

const START_TIMEOUT_MS = 10000;

export async function startFake(main, args = [], { env = {}, verbose = false } = {}) {
  const child = spawn(process.execPath, [main, '--exit-with-stdin', ...args], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr = (stderr + d.toString()).slice(-16384);
    if (verbose) process.stderr.write(d);
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const url = await new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    const timer = setTimeout(() => reject(new Error(`${main} did not start: ${stderr}`)), START_TIMEOUT_MS);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${main} exited with ${code} before printing its URL: ${stderr}`));
    });
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
  });
  const controlUrl = `${url}/_control`;
  async function call(method, path, body) {
    const res = await fetch(`${controlUrl}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // The E2B fake serves TLS with the kit's own certificate.
      ...(url.startsWith('https:') ? {} : {}),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`control ${method} ${path}: HTTP ${res.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }
  return {
    url,
    controlUrl,
    child,
    stderr: () => stderr,
    get: (path) => call('GET', path),
    post: (path, body = {}) => call('POST', path, body),
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}
