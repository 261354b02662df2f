// GET /moderation/reports, /moderation/restricted and /moderation/audit: the
// community's moderation state (core/moderation.mjs); "limit" and "status"
// query parameters as the client sends them.
import { json, error } from './util.mjs';

function limitOf(ctx) {
  const text = ctx.query.get('limit') ?? '50';
  return /^-?\d+$/.test(text) ? Number(text) : undefined;
}

export function reports(ctx) {
  const limit = limitOf(ctx);
  if (limit === undefined) return error(400, 'limit must be an integer');
  return json(200, ctx.relay.moderation.reports({ status: ctx.query.get('status') ?? undefined, limit }));
}

export const restricted = (ctx) => json(200, ctx.relay.moderation.restricted());

export function audit(ctx) {
  const limit = limitOf(ctx);
  if (limit === undefined) return error(400, 'limit must be an integer');
  return json(200, ctx.relay.moderation.audit({ limit }));
}
