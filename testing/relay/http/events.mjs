// POST /events: one signed event; answers the write answer
// {"event_id","accepted","message"}; direct-message requests are carried
// out (core/dms.mjs).
import { eventError } from '../core/events.mjs';
import { json, error, parseJsonBody } from './util.mjs';

export function submit(ctx) {
  const parsed = parseJsonBody(ctx.body);
  if (parsed.error) return error(400, parsed.error);
  const ev = parsed.value;
  if (ev === null || typeof ev !== 'object' || Array.isArray(ev)) return error(400, 'request body must be one event object');
  const eventId = typeof ev.id === 'string' ? ev.id : '';
  const invalid = eventError(ev);
  if (invalid) return json(200, { event_id: eventId, accepted: false, message: invalid });
  const forbidden = ctx.relay.moderation.refusal(ev, ctx.record.authPubkey);
  if (forbidden) return error(forbidden.status, forbidden.message);
  const refused = ctx.relay.dms.refusal(ev);
  if (refused) return json(200, { event_id: eventId, accepted: false, message: refused });
  const { accepted, message } = ctx.relay.store.submit(ev);
  // A direct-message request the relay carried out says what it did.
  const said = accepted && message === '' ? ctx.relay.dms.apply(ev) : message;
  return json(200, { event_id: eventId, accepted, message: said });
}
