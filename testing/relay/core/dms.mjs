// Direct-message conversations, which the relay owns. A request to open one
// (kind 41010) names the other participants in "p" tags; the relay opens a
// conversation for that set of people, or finds the one it already has,
// and names it in its answer ("response:" and {"channel_id"}). It keeps,
// under its own key, the conversation's channel records (39000 with
// ["t","dm"], 39002 with the members) and its DM list record (41001: "d" the
// conversation id, one "p" per participant). Participants may add a member
// (41011) or hide the conversation from their own list (41012).
import { randomUUID } from 'node:crypto';
import { finalizeEvent } from 'nostr-tools/pure';
import { firstTagValue, isHex64 } from './events.mjs';

export const DM_LIST_KIND = 41001;
export const DM_OPEN_KIND = 41010;
export const DM_ADD_MEMBER_KIND = 41011;
export const DM_HIDE_KIND = 41012;

const NOT_A_PARTICIPANT = 'restricted: not a participant of this DM';

export class DmBook {
  constructor(relay) {
    this.relay = relay;
    this.clear();
  }

  clear() {
    this.dms = new Map(); // id -> {members, listId}
    this.hidden = new Set(); // `${pubkey} ${id}`
    this.clock = 0;
  }

  // Before the event is stored: the refusal's message, or null.
  refusal(ev) {
    if (ev.kind === DM_OPEN_KIND) {
      const keys = ev.tags.filter((t) => t[0] === 'p').map((t) => t[1]);
      if (keys.length === 0) return 'invalid: a DM needs at least one other participant';
      if (!keys.every(isHex64)) return 'invalid: participants must be 64 lower-case hex characters';
      return null;
    }
    if (ev.kind !== DM_ADD_MEMBER_KIND && ev.kind !== DM_HIDE_KIND) return null;
    const dm = this.dms.get(firstTagValue(ev, 'h'));
    if (!dm || !dm.members.includes(ev.pubkey)) return NOT_A_PARTICIPANT;
    if (ev.kind === DM_ADD_MEMBER_KIND && !isHex64(firstTagValue(ev, 'p'))) return 'invalid: the new member must be 64 lower-case hex characters';
    return null;
  }

  // After the event is stored: the answer's message.
  apply(ev) {
    if (ev.kind === DM_OPEN_KIND) {
      const members = [...new Set([ev.pubkey, ...ev.tags.filter((t) => t[0] === 'p').map((t) => t[1])])];
      const same = (dm) => dm.members.length === members.length && members.every((m) => dm.members.includes(m));
      let id = [...this.dms].find(([, dm]) => same(dm))?.[0];
      if (id === undefined) {
        id = randomUUID();
        this.dms.set(id, { members, listId: null });
        this.publish(id);
      }
      this.hidden.delete(`${ev.pubkey} ${id}`);
      return `response:${JSON.stringify({ channel_id: id })}`;
    }
    if (ev.kind === DM_ADD_MEMBER_KIND) {
      const id = firstTagValue(ev, 'h');
      const dm = this.dms.get(id);
      const member = firstTagValue(ev, 'p');
      if (!dm.members.includes(member)) dm.members.push(member);
      this.publish(id);
    } else if (ev.kind === DM_HIDE_KIND) {
      this.hidden.add(`${ev.pubkey} ${firstTagValue(ev, 'h')}`);
    }
    return '';
  }

  // What a query answers `viewer`: without the list records they hid.
  visibleTo(events, viewer) {
    return events.filter((ev) => ev.kind !== DM_LIST_KIND || !this.hidden.has(`${viewer} ${firstTagValue(ev, 'd')}`));
  }

  // The relay's records of the conversation; each a second newer than the
  // last, so a replaced record always loses to its successor.
  publish(id) {
    const dm = this.dms.get(id);
    const members = dm.members.map((m) => ['p', m]);
    const sign = (kind, tags) => {
      this.clock = Math.max(Math.floor(Date.now() / 1000), this.clock + 1);
      const ev = finalizeEvent({ kind, created_at: this.clock, tags, content: '' }, this.relay.selfSecret);
      this.relay.store.submit(ev);
      return ev;
    };
    sign(39000, [['d', id], ['t', 'dm']]);
    sign(39002, [['d', id], ...members]);
    if (dm.listId) {
      const old = this.relay.store.byId.get(dm.listId);
      if (old) this.relay.store.remove(old);
    }
    dm.listId = sign(DM_LIST_KIND, [['d', id], ...members]).id;
  }
}
