// In-memory event store with NIP-01 replaceable and addressable semantics and
// simple NIP-09 deletions. Listeners see every accepted event, ephemeral ones
// included, for live delivery.
import { canonical, coordinate, isEphemeral, newestFirst } from './events.mjs';
import { matches, matchesAny, effectiveLimit } from './filters.mjs';

export const DUPLICATE = 'duplicate: already have this event';
export const STALE = 'duplicate: a newer version of this event is already stored';

export class EventStore {
  constructor() {
    this.listeners = new Set();
    this.clear();
  }

  clear() {
    this.byId = new Map();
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
        if (head) this.byId.delete(head.id);
        this.heads.set(coord, ev.id);
      }
      this.byId.set(ev.id, ev);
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

  remove(ev) {
    this.byId.delete(ev.id);
    const coord = coordinate(ev);
    if (coord && this.heads.get(coord) === ev.id) this.heads.delete(coord);
  }

  all() {
    return [...this.byId.values()].sort(newestFirst);
  }

  // Each filter contributes its newest `limit` events; the union comes back
  // newest first.
  query(filters) {
    const sorted = this.all();
    const feedTypeOf = (ev) => this.feedTypes.get(ev.id);
    const picked = new Map();
    for (const f of filters) {
      const limit = effectiveLimit(f);
      let n = 0;
      for (const ev of sorted) {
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
