// Events a relay writes under its own key: channel metadata (kind 39000),
// channel member lists (kind 39002) and membership notifications (44100 when
// a member is added, 44101 when removed). A rule may name another signer, so
// tests can plant records the relay did not sign.
import { finalizeEvent } from 'nostr-tools/pure';
import { hexToBytes } from '@noble/hashes/utils';

export const CHANNEL_METADATA_KIND = 39000;
export const CHANNEL_MEMBERS_KIND = 39002;
export const MEMBER_ADDED_KIND = 44100;
export const MEMBER_REMOVED_KIND = 44101;

const HEX64 = /^[0-9a-fA-F]{64}$/;
const now = () => Math.floor(Date.now() / 1000);

function signerKey(relay, signer) {
  if (signer === undefined) return relay.selfSecret;
  if (typeof signer !== 'string' || !HEX64.test(signer)) throw new Error('"signer" must be a secret key of 64 hex characters');
  return hexToBytes(signer);
}

function stringList(value, name) {
  if (value === undefined) return [];
  if (!Array.isArray(value) || !value.every((v) => typeof v === 'string')) throw new Error(`"${name}" must be an array of strings`);
  return value;
}

function tagList(value, name) {
  if (value === undefined) return [];
  if (!Array.isArray(value) || !value.every((t) => Array.isArray(t) && t.every((v) => typeof v === 'string'))) {
    throw new Error(`"${name}" must be an array of string arrays`);
  }
  return value;
}

// spec: {id, name?, about?, archived?: true|"text", tags?: [[...]] (type tags
// such as ["t","dm"], ["private"], ["hidden"]), members?: [hex pubkey],
// metadata?: false (no 39000), memberList?: false (no 39002), createdAt?, signer?}
export function channelRecords(relay, spec) {
  if (spec === null || typeof spec !== 'object') throw new Error('a channel must be a JSON object');
  if (typeof spec.id !== 'string' || spec.id === '') throw new Error('a channel needs an "id"');
  const key = signerKey(relay, spec.signer);
  const createdAt = spec.createdAt ?? now();
  const out = [];
  if (spec.metadata !== false) {
    const tags = [['d', spec.id]];
    if (spec.name !== undefined) tags.push(['name', String(spec.name)]);
    if (spec.about !== undefined) tags.push(['about', String(spec.about)]);
    if (spec.archived !== undefined) tags.push(['archived', spec.archived === true ? 'true' : String(spec.archived)]);
    tags.push(...tagList(spec.tags, 'tags'));
    out.push(finalizeEvent({ kind: CHANNEL_METADATA_KIND, created_at: createdAt, tags, content: '' }, key));
  }
  if (spec.memberList !== false) {
    const tags = [['d', spec.id], ...stringList(spec.members, 'members').map((p) => ['p', p])];
    out.push(finalizeEvent({ kind: CHANNEL_MEMBERS_KIND, created_at: createdAt, tags, content: '' }, key));
  }
  return out;
}

// spec: {channel, pubkey, added?: true (44100) | false (44101), createdAt?,
// tags? (replaces the "h" and "p" tags), signer?}
export function membershipNotification(relay, spec) {
  if (spec === null || typeof spec !== 'object') throw new Error('a notification must be a JSON object');
  const key = signerKey(relay, spec.signer);
  const tags = spec.tags !== undefined ? tagList(spec.tags, 'tags') : [['h', String(spec.channel)], ['p', String(spec.pubkey)]];
  const kind = spec.added === false ? MEMBER_REMOVED_KIND : MEMBER_ADDED_KIND;
  return finalizeEvent({ kind, created_at: spec.createdAt ?? now(), tags, content: '' }, key);
}
