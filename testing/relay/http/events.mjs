// POST /events: one signed event; answers the write answer
// {"event_id","accepted","message"}.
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
  const { accepted, message } = ctx.relay.store.submit(ev);
  return json(200, { event_id: eventId, accepted, message });
}
