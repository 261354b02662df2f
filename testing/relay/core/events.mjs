// Event checks shared by the WebSocket and HTTP paths.
import { validateEvent, verifyEvent, getEventHash } from 'nostr-tools/pure';

const HEX64 = /^[0-9a-f]{64}$/;
const HEX128 = /^[0-9a-f]{128}$/;

export const isHex64 = (s) => typeof s === 'string' && HEX64.test(s);

// Returns null for a well-formed event, else the reason (without prefix).
export function shapeError(ev) {
  if (ev === null || typeof ev !== 'object' || Array.isArray(ev)) return 'event must be a JSON object';
  if (!isHex64(ev.id)) return 'id must be 64 lowercase hex characters';
  if (!isHex64(ev.pubkey)) return 'pubkey must be 64 lowercase hex characters';
  if (typeof ev.sig !== 'string' || !HEX128.test(ev.sig)) return 'sig must be 128 lowercase hex characters';
  if (!Number.isSafeInteger(ev.created_at) || ev.created_at < 0) return 'created_at must be a non-negative integer';
  if (!Number.isInteger(ev.kind) || ev.kind < 0 || ev.kind > 65535) return 'kind must be an integer from 0 to 65535';
  if (!validateEvent(ev)) return 'tags must be arrays of strings and content a string';
  return null;
}

// Full check: shape, id and signature. Returns null or an "invalid: ..." message.
export function eventError(ev) {
  const shape = shapeError(ev);
  if (shape) return `invalid: ${shape}`;
  if (getEventHash(ev) !== ev.id) return 'invalid: event id does not match its content';
  // verifyEvent caches its verdict on the object; check a copy so seeded or
  // recorded objects never carry a stale mark.
  if (!verifyEvent({ ...ev })) return 'invalid: signature does not verify';
  return null;
}

// Only the NIP-01 members travel on; anything else a client sent is dropped.
export function canonical(ev) {
  return {
    id: ev.id, pubkey: ev.pubkey, created_at: ev.created_at, kind: ev.kind,
    tags: ev.tags, content: ev.content, sig: ev.sig,
  };
}

export const isReplaceable = (k) => k === 0 || k === 3 || (k >= 10000 && k < 20000);
export const isEphemeral = (k) => k >= 20000 && k < 30000;
export const isAddressable = (k) => k >= 30000 && k < 40000;

export function firstTagValue(ev, name) {
  const t = ev.tags.find((tag) => tag[0] === name && tag.length > 1);
  return t ? t[1] : undefined;
}

// Coordinate of a replaceable or addressable event, else null.
export function coordinate(ev) {
  if (isReplaceable(ev.kind)) return `${ev.kind}:${ev.pubkey}:`;
  if (isAddressable(ev.kind)) return `${ev.kind}:${ev.pubkey}:${firstTagValue(ev, 'd') ?? ''}`;
  return null;
}

// NIP-01 order: newest first, ties broken by the lowest id.
export function newestFirst(a, b) {
  if (a.created_at !== b.created_at) return b.created_at - a.created_at;
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}
