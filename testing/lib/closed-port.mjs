// A port on which nothing listens, held by the closed-port driver until
// released: a connection to it is refused, and no other socket can take the
// port meanwhile, as one that was closed and handed back could be.
//
//   const closed = await holdClosedPort();
//   ... `http://127.0.0.1:${closed.port}` ...
//   await closed.release();
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export async function holdClosedPort() {
  const child = spawn(`${process.env.VORN_BIN_DIR}/closed-port`, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const port = await new Promise((resolve, reject) => {
    child.once('error', reject);
    child.once('exit', (code) => reject(new Error(`closed-port exited with ${code} before naming its port`)));
    createInterface({ input: child.stdout }).once('line', (line) => resolve(Number(line)));
  });
  return {
    port,
    async release() {
      child.stdin.end();
      await exited;
    },
  };
}
