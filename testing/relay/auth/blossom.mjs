// Kind-24242 media authorisations (Blossom style).
import { eventError, firstTagValue } from '../core/events.mjs';
import { decodeNostrAuthorization } from './nip98.mjs';

const FUTURE_SKEW_SECS = 60;

// Host and port of the request; a default port is left out, as clients
// write the "server" tag.
export function requestAuthority(hostHeader) {
  return (hostHeader ?? '').toLowerCase().replace(/:80$/, '');
}

// verb is "upload" or "get"; sha256 is required for uploads.
// Answers {pubkey, event} or {error}.
export function checkBlossom({ header, verb, sha256, hostHeader, now = Math.floor(Date.now() / 1000) }) {
  let ev;
  try { ev = decodeNostrAuthorization(header); } catch (e) { return { error: e.message }; }
  const err = eventError(ev);
  if (err) return { error: `authorization event ${err}` };
  if (ev.kind !== 24242) return { error: 'authorization event must be kind 24242' };
  if (ev.created_at > now + FUTURE_SKEW_SECS) return { error: 'authorization event created_at is in the future' };
  if (!ev.tags.some((t) => t[0] === 't' && t[1] === verb)) return { error: `authorization event has no "t" tag "${verb}"` };
  const expiration = Number(firstTagValue(ev, 'expiration'));
  if (!Number.isSafeInteger(expiration)) return { error: 'authorization event has no valid "expiration" tag' };
  if (expiration <= now) return { error: 'authorization event has expired' };
  if (sha256 !== undefined && !ev.tags.some((t) => t[0] === 'x' && t[1] === sha256)) {
    return { error: 'authorization event has no "x" tag matching the body hash' };
  }
  const server = firstTagValue(ev, 'server');
  if (server !== undefined && server.toLowerCase() !== requestAuthority(hostHeader)) {
    return { error: 'authorization event "server" tag does not name this relay' };
  }
  return { pubkey: ev.pubkey, event: ev };
}
