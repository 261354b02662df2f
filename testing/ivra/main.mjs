#!/usr/bin/env node
// Starts the identity-service fake on a loopback port and prints its base
// URL on the first line of stdout; stops when stdin closes (with
// --exit-with-stdin), on SIGTERM or on SIGINT.
import { parseArgs } from 'node:util';
import { createIvra } from './server.mjs';

const { values } = parseArgs({
  options: { port: { type: 'string', default: '0' }, 'exit-with-stdin': { type: 'boolean', default: false } },
});
const server = createIvra();
// Tests talk to the control API between long blocking runs of `vorn`; an
// idle connection must not be closed under a client about to reuse it.
server.keepAliveTimeout = 120000;
server.listen(Number(values.port), '127.0.0.1', () => {
  process.stdout.write(`http://127.0.0.1:${server.address().port}\n`);
});
const stop = () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
  setTimeout(() => process.exit(0), 500).unref();
};
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
if (values['exit-with-stdin']) {
  process.stdin.resume();
  process.stdin.on('end', stop);
}
