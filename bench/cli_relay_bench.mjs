// The relay side of bench/cli_relay_bench.py, and the nostr-tools listing it
// is timed against.
//
//   node bench/cli_relay_bench.mjs serve <records>
//     starts the dev relay, seeds <records> memory records of one agent for
//     its owner (written as nostr-tools writes them) and a channel of 50
//     messages, prints one JSON line {httpUrl, agentSk, ownerPk, channel} and
//     keeps the relay until standard input closes.
//   node bench/cli_relay_bench.mjs ls <httpUrl> <agentSk> <ownerPk>
//     what `vorn mem ls --json --owner <ownerPk>` does, with nostr-tools:
//     one query, every record verified and opened, each slug's head, the
//     live ones sorted by slug; prints the same JSON.
// nostr-tools and the relay are taken from the test kit in testing/.
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'testing', 'package.json'));
const { finalizeEvent, verifyEvent, getPublicKey } = require('nostr-tools/pure');
const nip44 = require('nostr-tools/nip44');
const nip98 = require('nostr-tools/nip98');
const { sha256 } = require('@noble/hashes/sha2');
const { hmac } = require('@noble/hashes/hmac');
const { bytesToHex, concatBytes, hexToBytes, utf8ToBytes } = require('@noble/hashes/utils');

const KIND = 30174;
const dTag = (key, slug) =>
  bytesToHex(hmac(sha256, key, concatBytes(utf8ToBytes('agent-memory/v1/d-tag'), new Uint8Array([0]), utf8ToBytes(slug))));

async function serve(records) {
  const { startRelay } = await import(path.join(root, 'testing', 'lib', 'relay-control.mjs'));
  const agentSk = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
  const ownerSk = 'c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add';
  const agent = hexToBytes(agentSk);
  const ownerPk = getPublicKey(hexToBytes(ownerSk));
  const agentPk = getPublicKey(agent);
  const relay = await startRelay();
  const key = nip44.getConversationKey(agent, ownerPk);
  const events = [];
  for (let i = 0; i < records; i++) {
    const slug = `mem/notes/n${String(i).padStart(5, '0')}`;
    const body = { slug, value: `Note ${i}: deploys go through staging first; the log is in the usual place.` };
    events.push(finalizeEvent({
      kind: KIND, created_at: 1700000000 + i, tags: [['d', dTag(key, slug)], ['p', ownerPk]],
      content: nip44.encrypt(JSON.stringify(body), key),
    }, agent));
  }
  for (let i = 0; i < events.length; i += 500) await relay.seed(events.slice(i, i + 500));
  const channel = '5f0c1a9e-2b7d-4c3a-9e1f-0a6b2c4d8e10';
  await relay.channels([{ id: channel, name: 'general', members: [agentPk, ownerPk] }]);
  const messages = [];
  for (let i = 0; i < 50; i++) {
    messages.push(finalizeEvent({ kind: 9, created_at: 1700000000 + i, tags: [['h', channel]],
      content: `Message ${i}: the build is green.` }, hexToBytes(i % 2 ? agentSk : ownerSk)));
  }
  await relay.seed(messages);
  process.stdout.write(`${JSON.stringify({ httpUrl: relay.httpUrl, agentSk, ownerPk, channel })}\n`);
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.on('close', resolve));
  await relay.stop();
}

async function ls(httpUrl, agentSk, ownerPk) {
  const agent = hexToBytes(agentSk);
  const agentPk = getPublicKey(agent);
  const url = `${httpUrl}/query`;
  const body = JSON.stringify([{ '#p': [ownerPk], authors: [agentPk], kinds: [KIND], limit: 5000 }]);
  const token = await nip98.getToken(url, 'POST', (e) => finalizeEvent(e, agent), true, JSON.parse(body));
  const res = await fetch(url, { method: 'POST', headers: { authorization: token, 'content-type': 'application/json' }, body });
  if (!res.ok) throw new Error(`query: HTTP ${res.status}`);
  const key = nip44.getConversationKey(agent, ownerPk);
  const heads = new Map();
  for (const e of await res.json()) {
    if (e.kind !== KIND || e.pubkey !== agentPk) continue;
    const d = e.tags.filter((t) => t[0] === 'd');
    const p = e.tags.filter((t) => t[0] === 'p');
    if (d.length !== 1 || p.length !== 1 || p[0][1] !== ownerPk || !verifyEvent(e)) continue;
    let record;
    try { record = JSON.parse(nip44.decrypt(e.content, key)); } catch { continue; }
    if (dTag(key, record.slug) !== d[0][1]) continue;
    const head = heads.get(d[0][1]);
    if (!head || e.created_at > head.e.created_at || (e.created_at === head.e.created_at && e.id < head.e.id)) {
      heads.set(d[0][1], { e, record });
    }
  }
  const live = [...heads.values()].filter(({ record }) => record.slug !== 'core' && typeof record.value === 'string')
    .map(({ e, record }) => ({ slug: record.slug, event_id: e.id, created_at: e.created_at }))
    .sort((a, b) => Buffer.compare(Buffer.from(a.slug), Buffer.from(b.slug)));
  process.stdout.write(`${JSON.stringify(live)}\n`);
}

const [mode, ...args] = process.argv.slice(2);
if (mode === 'serve') await serve(Number(args[0]));
else if (mode === 'ls') await ls(...args);
else {
  process.stderr.write('usage: cli_relay_bench.mjs serve <records> | ls <httpUrl> <agentSk> <ownerPk>\n');
  process.exit(2);
}
