// NIP-42 authentication events.
import { eventError, firstTagValue } from '../core/events.mjs';

export const AUTH_WINDOW_SECS = 600;

// Scheme, host and port as URL writes them (default port dropped, host lower
// case) and the path without trailing slashes; null when not a ws(s) URL.
export function normalizeRelayUrl(text) {
  let u;
  try { u = new URL(text); } catch { return null; }
  if (u.protocol !== 'ws:' && u.protocol !== 'wss:') return null;
  return `${u.protocol}//${u.host}${u.pathname.replace(/\/+$/, '')}`;
}

// Returns null when the event authenticates, else the OK message.
export function authEventError(ev, { challenge, relayUrls, now = Math.floor(Date.now() / 1000) }) {
  const err = eventError(ev);
  if (err) return err;
  if (ev.kind !== 22242) return 'invalid: authentication event must be kind 22242';
  if (Math.abs(ev.created_at - now) > AUTH_WINDOW_SECS) return 'invalid: authentication event created_at is more than 10 minutes from now';
  if (challenge === undefined) return 'invalid: no challenge was sent on this connection';
  if (firstTagValue(ev, 'challenge') !== challenge) return 'invalid: challenge tag does not match the challenge sent';
  const relay = firstTagValue(ev, 'relay');
  const wanted = new Set(relayUrls.map(normalizeRelayUrl).filter(Boolean));
  if (relay === undefined || !wanted.has(normalizeRelayUrl(relay))) return 'invalid: relay tag does not name this relay';
  return null;
}
