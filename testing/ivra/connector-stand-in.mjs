#!/usr/bin/env node
// Stands in for the governed connector that an MCP entry written by
// `vorn agent add` launches: it takes only what the entry gives it (its
// environment), checks that the key is the agent the entry names, and
// reaches the relay as that agent with one NIP-98 authorised query, signed
// with nostr-tools. Prints {"pubkey", "status", "name"} and exits 0 when
// the relay answered 2xx.
import { createHash } from 'node:crypto';
import { finalizeEvent, getPublicKey } from 'nostr-tools';
import { hexToBytes } from '@noble/hashes/utils';

const env = process.env;
for (const name of ['VORN_RELAY_HTTP', 'VORN_PRIVATE_KEY', 'VORN_NAME']) {
  if (!env[name]) {
    process.stderr.write(`stand-in connector: ${name} is not set\n`);
    process.exit(2);
  }
}
const sk = hexToBytes(env.VORN_PRIVATE_KEY);
const pubkey = getPublicKey(sk);
if (env.VORN_EXPECTED_PUBKEY && env.VORN_EXPECTED_PUBKEY !== pubkey) {
  process.stderr.write(`stand-in connector: key belongs to ${pubkey}, not ${env.VORN_EXPECTED_PUBKEY}\n`);
  process.exit(3);
}
const url = `${env.VORN_RELAY_HTTP}/query`;
const body = JSON.stringify([{ kinds: [0], authors: [pubkey], limit: 1 }]);
const auth = finalizeEvent({
  kind: 27235,
  created_at: Math.floor(Date.now() / 1000),
  tags: [['u', url], ['method', 'POST'], ['payload', createHash('sha256').update(body).digest('hex')]],
  content: '',
}, sk);
const headers = { 'content-type': 'application/json', authorization: `Nostr ${Buffer.from(JSON.stringify(auth)).toString('base64')}` };
if (env.VORN_AUTH_TAG) headers['x-auth-tag'] = env.VORN_AUTH_TAG;
const res = await fetch(url, { method: 'POST', headers, body });
process.stdout.write(`${JSON.stringify({ pubkey, status: res.status, name: env.VORN_NAME })}\n`);
process.exit(res.ok ? 0 : 1);
