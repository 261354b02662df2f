// POST /events: one signed event; answers the write answer
// {"event_id","accepted","message"}; direct-message requests and
// workflow events are carried out (core/dms.mjs, core/workflows.mjs).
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
  for (const book of ctx.relay.books) {
    const refused = book.refusal(ev);
    if (refused) return json(200, { event_id: eventId, accepted: false, message: refused });
  }
  const { accepted, message } = ctx.relay.store.submit(ev);
  // A request the relay carried out says what it did.
  let said = message;
  if (accepted && message === '') for (const book of ctx.relay.books) said = book.apply(ev) || said;
  return json(200, { event_id: eventId, accepted, message: said });
}
