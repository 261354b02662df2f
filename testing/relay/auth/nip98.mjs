// NIP-98 HTTP authorisation. nostr-tools checks signature, kind, age, URL and
// method; the payload hash is checked here against the exact bytes received,
// since nostr-tools hashes a re-serialisation of the parsed body.
import { validateEvent } from 'nostr-tools/nip98';
import { createHash } from 'node:crypto';
import { shapeError, firstTagValue } from '../core/events.mjs';

const FUTURE_SKEW_SECS = 60;

export function decodeNostrAuthorization(header) {
  if (!header) throw new Error('missing Authorization header');
  if (!header.startsWith('Nostr ')) throw new Error('Authorization scheme must be "Nostr"');
  const text = Buffer.from(header.slice(6).trim(), 'base64').toString('utf8');
  if (!text.startsWith('{')) throw new Error('Authorization token is not base64 of a JSON event');
  try { return JSON.parse(text); } catch (e) { throw new Error(`Authorization token is not JSON: ${e.message}`); }
}

// Answers {pubkey, event} or {error}.
export async function checkNip98({ header, url, method, body }) {
  let ev;
  try { ev = decodeNostrAuthorization(header); } catch (e) { return { error: e.message }; }
  const shape = shapeError(ev);
  if (shape) return { error: `NIP-98 event malformed: ${shape}` };
  if (firstTagValue(ev, 'u') === undefined) return { error: 'NIP-98 event has no "u" tag' };
  if (firstTagValue(ev, 'method') === undefined) return { error: 'NIP-98 event has no "method" tag' };
  try {
    await validateEvent(ev, url, method);
  } catch (e) {
    return { error: e.message };
  }
  if (ev.created_at > Math.floor(Date.now() / 1000) + FUTURE_SKEW_SECS) return { error: 'Invalid nostr event, created_at is in the future' };
  const payload = firstTagValue(ev, 'payload');
  if (body.length > 0 && payload === undefined) return { error: 'NIP-98 event has no "payload" tag for a request with a body' };
  if (payload !== undefined && payload !== createHash('sha256').update(body).digest('hex')) return { error: 'Invalid nostr event, payload tag does not match request body hash' };
  return { pubkey: ev.pubkey, event: ev };
}
