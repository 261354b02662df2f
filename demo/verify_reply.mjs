// Waits for the agent's reply to a message on the dev relay and checks it
// with nostr-tools: the signature, the author, the channel and the reply tag.
// Prints what it found; exits 1 when there is no such reply or it is wrong.
//
//   node demo/verify_reply.mjs RELAY_HTTP_URL CHANNEL MESSAGE_ID AGENT_PUBKEY [TIMEOUT_S]
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

// The test kit's packages (npm ci in testing/).
const require = createRequire(fileURLToPath(new URL('../testing/package.json', import.meta.url)));
const { verifyEvent } = require('nostr-tools/pure');

const [relay, channel, asked, agent, timeout = '60'] = process.argv.slice(2);
const deadline = Date.now() + Number(timeout) * 1000;

// A message of the kind of the one it answers (the harness's own reactions
// to that message are events of the agent as well).
async function findReply() {
  const res = await fetch(`${relay}/_control/events`);
  const events = await res.json();
  const question = events.find((e) => e.id === asked);
  return events.find((e) => e.pubkey === agent && e.kind === question?.kind &&
    e.tags.some((t) => t[0] === 'e' && t[1] === asked));
}

let reply;
while (!(reply = await findReply()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
if (!reply) {
  console.log(`   no reply from the agent within ${timeout} s`);
  process.exit(1);
}
console.log(`   reply ${reply.id}, kind ${reply.kind}: "${reply.content}"`);
console.log(`   tags ${JSON.stringify(reply.tags)}`);
const checks = [
  ['the BIP-340 signature and the id verify (nostr-tools)', verifyEvent(reply)],
  ['the author is the agent', reply.pubkey === agent],
  ['it is in the channel', reply.tags.some((t) => t[0] === 'h' && t[1] === channel)],
  ['it replies to the owner\'s message', reply.tags.some((t) => t[0] === 'e' && t[1] === asked && t[3] === 'reply')],
];
for (const [what, ok] of checks) console.log(`   ${ok ? 'ok  ' : 'FAIL'} ${what}`);
process.exit(checks.every(([, ok]) => ok) ? 0 : 1);
