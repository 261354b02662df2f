// In-memory event store with NIP-01 replaceable and addressable semantics and
// simple NIP-09 deletions. Listeners see every accepted event, ephemeral ones
// included, for live delivery.
import { canonical, coordinate, isEphemeral, newestFirst } from './events.mjs';
import { matches, matchesAny, effectiveLimit } from './filters.mjs';

export const DUPLICATE = 'duplicate: already have this event';
export const STALE = 'duplicate: a newer version of this event is already stored';

const tagKey = (name, value) => `${name}\u0000${value}`;

// The index entries of a stored event: [index, key] pairs.
function* indexKeys(ev) {
  yield ['byKind', ev.kind];
  yield ['byAuthor', ev.pubkey];
  for (const tag of Array.isArray(ev.tags) ? ev.tags : []) if (Array.isArray(tag) && tag.length > 1) yield ['byTag', tagKey(tag[0], tag[1])];
}

export class EventStore {
  constructor() {
    this.listeners = new Set();
    this.clear();
  }

  clear() {
    this.byId = new Map();
    // Stored event ids by kind, by author and by tag (name and first value),
    // so a query looks only at events that can match it, not the whole store.
    this.byKind = new Map();
    this.byAuthor = new Map();
    this.byTag = new Map();
    this.heads = new Map(); // coordinate -> event id
    this.seenEphemeral = new Set();
    this.accepted = []; // every accepted event in arrival order
    this.feedTypes = new Map(); // event id -> activity-feed type
  }

  // The activity-feed types of stored events, {id: type}: a real relay
  // classifies its entries itself; tests say how.
  classify(types) {
    for (const [id, type] of Object.entries(types)) this.feedTypes.set(id, type);
  }

  onEvent(fn) {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  // The caller has checked the event. Answers {accepted, message}.
  submit(raw, { broadcast = true } = {}) {
    const ev = canonical(raw);
    if (this.byId.has(ev.id) || this.seenEphemeral.has(ev.id)) return { accepted: true, message: DUPLICATE };
    if (ev.kind === 22242) return { accepted: false, message: 'invalid: kind 22242 is sent with AUTH, not EVENT' };

    if (isEphemeral(ev.kind)) {
      this.seenEphemeral.add(ev.id);
    } else {
      const coord = coordinate(ev);
      if (coord) {
        const head = this.byId.get(this.heads.get(coord));
        if (head && newestFirst(head, ev) <= 0) return { accepted: true, message: STALE };
        if (head) this.forget(head);
        this.heads.set(coord, ev.id);
      }
      this.keep(ev);
      if (ev.kind === 5) this.applyDeletion(ev);
    }
    this.accepted.push(ev);
    if (broadcast) for (const fn of this.listeners) fn(ev);
    return { accepted: true, message: '' };
  }

  applyDeletion(del) {
    for (const tag of del.tags) {
      if (tag[0] === 'e' && tag[1]) {
        const target = this.byId.get(tag[1]);
        if (target && target.pubkey === del.pubkey && target.kind !== 5) this.remove(target);
      } else if (tag[0] === 'a' && tag[1]) {
        const [kind, pubkey] = tag[1].split(':');
        if (pubkey !== del.pubkey || !/^\d+$/.test(kind ?? '')) continue;
        const target = this.byId.get(this.heads.get(tag[1]));
        if (target && target.created_at <= del.created_at) this.remove(target);
      }
    }
  }

  keep(ev) {
    this.byId.set(ev.id, ev);
    for (const [index, key] of indexKeys(ev)) {
      const ids = this[index].get(key);
      if (ids) ids.add(ev.id);
      else this[index].set(key, new Set([ev.id]));
    }
  }

  forget(ev) {
    this.byId.delete(ev.id);
    for (const [index, key] of indexKeys(ev)) {
      const ids = this[index].get(key);
      ids?.delete(ev.id);
      if (ids?.size === 0) this[index].delete(key);
    }
  }

  remove(ev) {
    this.forget(ev);
    const coord = coordinate(ev);
    if (coord && this.heads.get(coord) === ev.id) this.heads.delete(coord);
  }

  all() {
    return [...this.byId.values()].sort(newestFirst);
  }

  // The stored events a filter can match: those under the narrowest of its
  // ids, kinds, authors and tag values, or all of them.
  candidates(f) {
    const lists = [];
    if (Array.isArray(f.ids)) lists.push(f.ids.map((id) => (this.byId.has(id) ? [id] : [])));
    if (Array.isArray(f.kinds)) lists.push(f.kinds.map((k) => this.byKind.get(k) ?? []));
    if (Array.isArray(f.authors)) lists.push(f.authors.map((a) => this.byAuthor.get(a) ?? []));
    for (const [key, values] of Object.entries(f)) {
      if (key[0] === '#' && Array.isArray(values)) lists.push(values.map((v) => this.byTag.get(tagKey(key.slice(1), v)) ?? []));
    }
    if (lists.length === 0) return [...this.byId.values()];
    const size = (sets) => sets.reduce((n, ids) => n + (ids.size ?? ids.length), 0);
    const narrowest = lists.reduce((a, b) => (size(b) < size(a) ? b : a));
    const ids = new Set();
    for (const set of narrowest) for (const id of set) ids.add(id);
    return [...ids].map((id) => this.byId.get(id));
  }

  // Each filter contributes its newest `limit` events; the union comes back
  // newest first.
  query(filters) {
    const feedTypeOf = (ev) => this.feedTypes.get(ev.id);
    const picked = new Map();
    for (const f of filters) {
      const limit = effectiveLimit(f);
      let n = 0;
      for (const ev of this.candidates(f).sort(newestFirst)) {
        if (n >= limit) break;
        if (!matches(f, ev, feedTypeOf)) continue;
        n += 1;
        picked.set(ev.id, ev);
      }
    }
    return [...picked.values()].sort(newestFirst);
  }

  count(filters) {
    let n = 0;
    for (const ev of this.byId.values()) if (matchesAny(filters, ev, (e) => this.feedTypes.get(e.id))) n += 1;
    return n;
  }
}
