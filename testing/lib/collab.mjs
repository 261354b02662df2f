// What the tests of the collaboration groups share: owner attestations made
// with @noble/curves, JSON written the way the commands print it (keys in
// byte order), and the relay's write answers.
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha256';
import { bytesToHex, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';

// The VORN_AUTH_TAG text by which `owner` vouches for `agentPk`, no conditions.
export function authTag(owner, agentPk) {
  const digest = sha256(utf8ToBytes(`nostr:agent-auth:${agentPk}:`));
  return JSON.stringify(['auth', owner.pk, '', bytesToHex(schnorr.sign(digest, hexToBytes(owner.skHex)))]);
}

// A value written compactly with every object's keys in byte order.
export function sortedJson(value) {
  if (Array.isArray(value)) return `[${value.map(sortedJson).join(',')}]`;
  if (value !== null && typeof value === 'object') {
    const keys = Object.keys(value).sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${sortedJson(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value);
}

// The normalised write answer line of an event the relay took.
export const acceptedLine = (ev, message = '') => `{"accepted":true,"event_id":"${ev.id}","message":${JSON.stringify(message)}}\n`;

// The relay's answer to a stale write of an addressable event.
export const STALE = 'duplicate: a newer version of this event is already stored';

export const now = () => Math.floor(Date.now() / 1000);

// Events as the dev relay's /query answers them: NIP-01 members in order.
export const wire = (events) => JSON.stringify(events.map(({ id, pubkey, created_at, kind, tags, content, sig }) => ({
  id, pubkey, created_at, kind, tags, content, sig,
})));
