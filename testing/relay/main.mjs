#!/usr/bin/env node
// Starts the dev relay on a loopback port and prints its WebSocket URL on the
// first line of stdout and the control URL on the second.
import { parseArgs } from 'node:util';
import { createRelay } from './server.mjs';

const USAGE = `usage: node relay/main.mjs [--port N] [--auth] [--self-key HEX] [--verbose] [--exit-with-stdin]
  --port N            port on 127.0.0.1 (default 0: a free port)
  --auth              require NIP-42 authentication before REQ, EVENT and COUNT
  --self-key HEX      the relay's own secret key (64 hex characters); its public key is "self" in /info
  --verbose           log HTTP requests to stderr
  --exit-with-stdin   stop when standard input closes (for test harnesses)
`;

function fail(message) {
  process.stderr.write(`relay: ${message}\n${USAGE}`);
  process.exit(2);
}

let args;
try {
  args = parseArgs({
    options: {
      port: { type: 'string', default: '0' },
      auth: { type: 'boolean', default: false },
      'self-key': { type: 'string' },
      verbose: { type: 'boolean', default: false },
      'exit-with-stdin': { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
  }).values;
} catch (e) {
  fail(e.message);
}
if (args.help) {
  process.stdout.write(USAGE);
  process.exit(0);
}
const port = Number(args.port);
if (!/^\d+$/.test(args.port) || port > 65535) fail('--port must be a number from 0 to 65535');
const selfKey = args['self-key'];
if (selfKey !== undefined && !/^[0-9a-fA-F]{64}$/.test(selfKey)) fail('--self-key must be 64 hex characters');

const relay = await createRelay({ port, auth: args.auth, selfKey, verbose: args.verbose });
process.stdout.write(`${relay.url}\ncontrol ${relay.httpUrl}/_control\n`);

let stopping = false;
async function shutdown() {
  if (stopping) return;
  stopping = true;
  await relay.stop();
  process.exit(0);
}
process.on('SIGTERM', shutdown);
process.on('SIGINT', shutdown);
if (args['exit-with-stdin']) {
  process.stdin.on('end', shutdown);
  process.stdin.on('close', shutdown);
  process.stdin.resume();
}
