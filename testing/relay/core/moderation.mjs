// The community's moderation, as the relay keeps it: reports (kind 1984) and
// the moderators' commands (9040 ban, 9041 unban, 9042 timeout, 9043 lift a
// timeout, 9044 resolve a report) are stored events; the queue, the list of
// restricted members and the audit trail are read from them. Only keys in
// the "moderators" configuration may command, when it is set.
export const MODERATION_KINDS = [9040, 9041, 9042, 9043, 9044];
const ACTIONS = { 9040: 'ban', 9041: 'unban', 9042: 'timeout', 9043: 'untimeout', 9044: 'resolve' };

const tagValue = (ev, name) => ev.tags.find((t) => t[0] === name)?.[1];

export class ModerationBook {
  constructor(relay) {
    this.relay = relay;
  }

  // Newest first; of two commands within one second the later received
  // counts as the newer, as the relay applies commands as they arrive.
  events(kinds) {
    const arrival = new Map(this.relay.store.accepted.map((e, i) => [e.id, i]));
    return this.relay.store.query([{ kinds, limit: 5000 }]).slice()
      .sort((a, b) => b.created_at - a.created_at || arrival.get(b.id) - arrival.get(a.id));
  }

  // Why the relay refuses a moderation command, or nothing: {status, message}.
  refusal(ev, signer) {
    if (!MODERATION_KINDS.includes(ev.kind)) return undefined;
    const moderators = this.relay.config.moderators;
    if (Array.isArray(moderators) && !moderators.includes(signer ?? ev.pubkey)) {
      return { status: 403, message: 'restricted: not a community moderator' };
    }
    return undefined;
  }

  reports({ status, limit }) {
    const resolutions = this.events([9044]);
    return this.events([1984])
      .map((r) => {
        const resolution = resolutions.find((e) => tagValue(e, 'report') === r.id);
        return {
          id: r.id, reporter: r.pubkey, target: tagValue(r, 'p') ?? null, event: tagValue(r, 'e') ?? null,
          reason: r.content, created_at: r.created_at,
          status: resolution ? tagValue(resolution, 'status') : 'open',
          action: resolution ? tagValue(resolution, 'action') : null,
        };
      })
      .filter((r) => !status || r.status === status)
      .slice(0, Math.max(limit, 0));
  }

  // Members whose newest ban or timeout is still in force.
  restricted(now = Math.floor(Date.now() / 1000)) {
    const rows = [];
    const active = (ev) => ev && (ev.kind === 9040 || ev.kind === 9042)
      && (tagValue(ev, 'expiration') === undefined || Number(tagValue(ev, 'expiration')) > now);
    const members = new Set(this.events([9040, 9041, 9042, 9043]).map((e) => tagValue(e, 'p')));
    for (const pubkey of members) {
      for (const [type, kinds] of [['ban', [9040, 9041]], ['timeout', [9042, 9043]]]) {
        const newest = this.events(kinds).find((e) => tagValue(e, 'p') === pubkey);
        if (!active(newest)) continue;
        const expiration = tagValue(newest, 'expiration');
        rows.push({ pubkey, type, expires_at: expiration === undefined ? null : Number(expiration),
          reason: tagValue(newest, 'reason') ?? null, moderator: newest.pubkey, created_at: newest.created_at });
      }
    }
    return rows;
  }

  audit({ limit }) {
    return this.events(MODERATION_KINDS).slice(0, Math.max(limit, 0)).map((e) => ({
      id: e.id, action: ACTIONS[e.kind], kind: e.kind, moderator: e.pubkey,
      target: tagValue(e, e.kind === 9044 ? 'report' : 'p'), reason: tagValue(e, 'reason') ?? null, created_at: e.created_at,
    }));
  }
}
