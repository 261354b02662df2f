// NIP-01 filters, with the extensions our clients send: NIP-50 "search",
// the paging cursor "before_id" (the events after the cursor event in
// newest-first order: older than "until", or as old with a greater id) and
// the activity feed's "feed_types" (the event's feed type, as the relay
// classified it, is one of them).
import { matchFilter } from 'nostr-tools/filter';

export const MAX_LIMIT = 5000;

export const FEED_TYPES = ['mentions', 'needs_action', 'activity', 'agent_activity'];

const LIST_KEYS = ['ids', 'authors', 'kinds'];
const isUint = (v) => Number.isSafeInteger(v) && v >= 0;

// Returns null for a usable filter, else the reason.
export function filterError(f) {
  if (f === null || typeof f !== 'object' || Array.isArray(f)) return 'filter must be a JSON object';
  for (const key of LIST_KEYS) {
    if (key in f && !Array.isArray(f[key])) return `"${key}" must be an array`;
  }
  if (f.kinds && !f.kinds.every(isUint)) return '"kinds" must hold non-negative integers';
  for (const key of ['ids', 'authors']) {
    if (f[key] && !f[key].every((v) => typeof v === 'string')) return `"${key}" must hold strings`;
  }
  for (const [key, val] of Object.entries(f)) {
    if (key[0] !== '#') continue;
    if (!Array.isArray(val) || !val.every((v) => typeof v === 'string')) return `"${key}" must be an array of strings`;
  }
  for (const key of ['since', 'until', 'limit']) {
    if (key in f && !isUint(f[key])) return `"${key}" must be a non-negative integer`;
  }
  if ('search' in f && typeof f.search !== 'string') return '"search" must be a string';
  if ('feed_types' in f) {
    if (!Array.isArray(f.feed_types) || !f.feed_types.every((t) => FEED_TYPES.includes(t))) {
      return `"feed_types" must be an array of ${FEED_TYPES.join(', ')}`;
    }
  }
  if ('before_id' in f) {
    if (typeof f.before_id !== 'string' || !/^[0-9a-fA-F]{64}$/.test(f.before_id)) return '"before_id" must be 64 hex characters';
    if (!('until' in f)) return '"before_id" needs "until"';
  }
  return null;
}

// Returns null when every filter is usable, else the first reason.
export function filtersError(filters) {
  if (!Array.isArray(filters)) return 'expected a JSON array of filters';
  for (const f of filters) {
    const err = filterError(f);
    if (err) return err;
  }
  return null;
}

// The list, tag and id tests are nostr-tools'; the time bounds are ours, since
// matchFilter treats a bound of 0 as absent. feedTypeOf(ev) is the feed type
// the relay gave the event, if any.
export function matches(f, ev, feedTypeOf = () => undefined) {
  const { since, until, limit, search, before_id: beforeId, feed_types: feedTypes, ...rest } = f;
  if (!matchFilter(rest, ev)) return false;
  if (feedTypes !== undefined && !feedTypes.includes(feedTypeOf(ev))) return false;
  if (since !== undefined && ev.created_at < since) return false;
  if (until !== undefined && ev.created_at > until) return false;
  if (beforeId !== undefined && ev.created_at === until && ev.id <= beforeId.toLowerCase()) return false;
  if (search !== undefined && search !== '' && !ev.content.toLowerCase().includes(search.toLowerCase())) return false;
  return true;
}

export const matchesAny = (filters, ev, feedTypeOf) => filters.some((f) => matches(f, ev, feedTypeOf));

export function effectiveLimit(f) {
  return f.limit === undefined ? MAX_LIMIT : Math.min(f.limit, MAX_LIMIT);
}
