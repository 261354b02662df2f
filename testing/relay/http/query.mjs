// POST /query and /count: a JSON array of NIP-01 filters.
import { filtersError } from '../core/filters.mjs';
import { json, error, parseJsonBody } from './util.mjs';

function readFilters(body) {
  const parsed = parseJsonBody(body);
  if (parsed.error) return parsed;
  // A lone filter object is taken as a list of one.
  const filters = Array.isArray(parsed.value) ? parsed.value : [parsed.value];
  const err = filtersError(filters);
  return err ? { error: `invalid filter: ${err}` } : { filters };
}

export function query(ctx) {
  const { filters, error: err } = readFilters(ctx.body);
  if (err) return error(400, err);
  // A conversation someone hid is left out of their own DM list.
  return json(200, ctx.relay.dms.visibleTo(ctx.relay.store.query(filters), ctx.record.authPubkey));
}

export function count(ctx) {
  const { filters, error: err } = readFilters(ctx.body);
  if (err) return error(400, err);
  return json(200, { count: ctx.relay.store.count(filters) });
}
