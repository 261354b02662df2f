// Relay information document (NIP-11) at "/" (with Accept
// application/nostr+json) and at "/info".
import { json } from './util.mjs';
import { gifDescriptor } from './gif.mjs';

const NIP11_TYPE = 'application/nostr+json';
const CORS = { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*', 'access-control-allow-methods': '*' };

export function infoDocument(relay) {
  const { selfPubkey, config } = relay;
  const doc = {
    name: 'vorn dev relay',
    description: 'Development relay of the Vorn test kit',
    pubkey: selfPubkey,
    self: selfPubkey,
    supported_nips: [1, 9, 11, 42, 45, 50, 98],
    version: '0.1.0',
    supported_extensions: ['vorn-gif'],
    gif: { ...gifDescriptor },
    limitation: { max_limit: 5000, auth_required: config.auth, restricted_writes: false },
  };
  // Tests reshape the document through the control API; null removes a key.
  for (const [k, v] of Object.entries(config.info)) {
    if (v === null) delete doc[k];
    else doc[k] = v;
  }
  return doc;
}

export function info(ctx) {
  return json(200, infoDocument(ctx.relay), { 'content-type': NIP11_TYPE, ...CORS });
}

export function root(ctx) {
  const accept = ctx.req.headers.accept ?? '';
  if (accept.includes(NIP11_TYPE)) return info(ctx);
  return { status: 200, body: 'vorn dev relay: connect with a Nostr WebSocket client\n' };
}
