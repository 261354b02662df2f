// The control API that tests use to script and inspect the relay. It lives
// under /_control/ on the relay's own port; its requests are not recorded.
import { createHash } from 'node:crypto';
import { getEventHash } from 'nostr-tools/pure';
import { blobDescriptor } from '../core/blobs.mjs';
import { eventError, shapeError } from '../core/events.mjs';
import { json, error, parseJsonBody } from './util.mjs';
import { channelRecords, membershipNotification } from '../control/records.mjs';
import { FEED_TYPES } from '../core/filters.mjs';

function bodyObject(ctx) {
  if (ctx.body.length === 0) return { value: {} };
  const parsed = parseJsonBody(ctx.body);
  if (parsed.error) return parsed;
  if (parsed.value === null || typeof parsed.value !== 'object' || Array.isArray(parsed.value)) {
    return { error: 'control request body must be a JSON object' };
  }
  return parsed;
}

// Wraps a handler that takes the parsed JSON object body.
const withBody = (fn) => async (ctx) => {
  const { value, error: err } = bodyObject(ctx);
  if (err) return error(400, err);
  try {
    return await fn(ctx, value);
  } catch (e) {
    return error(400, e.message);
  }
};

const num = (q, key) => (q.has(key) ? Number(q.get(key)) : undefined);

function state(ctx) {
  const r = ctx.relay;
  return json(200, { url: r.url, httpUrl: r.httpUrl, selfPubkey: r.selfPubkey, config: r.config, connections: r.connections.size });
}

function requests(ctx) {
  const q = ctx.query;
  const since = num(q, 'since') ?? 0;
  return json(200, ctx.relay.recorder.http.filter((r) => r.seq > since
    && (!q.has('path') || r.path === q.get('path'))
    && (!q.has('method') || r.method === q.get('method').toUpperCase())));
}

function frames(ctx) {
  const q = ctx.query;
  const since = num(q, 'since') ?? 0;
  const conn = num(q, 'conn');
  return json(200, ctx.relay.recorder.frames.filter((f) => f.seq > since
    && (conn === undefined || f.conn === conn)
    && (!q.has('dir') || f.dir === q.get('dir'))));
}

// Seeded events skip the signature check unless {verify: true}; missing
// fields get defaults and a missing id is computed.
function seed(ctx, { events, verify = false, broadcast = true }) {
  if (!Array.isArray(events)) throw new Error('"events" must be an array');
  const now = Math.floor(Date.now() / 1000);
  const results = events.map((given) => {
    const ev = { created_at: now, tags: [], content: '', sig: '0'.repeat(128), ...given };
    if (verify) {
      const err = eventError(ev);
      if (err) return { event_id: ev.id ?? '', accepted: false, message: err };
    } else {
      if (ev.id === undefined) {
        try { ev.id = getEventHash(ev); } catch { return { event_id: '', accepted: false, message: 'invalid: event fields are malformed' }; }
      }
      const err = shapeError(ev);
      if (err) return { event_id: ev.id ?? '', accepted: false, message: `invalid: ${err}` };
    }
    return { event_id: ev.id, ...ctx.relay.store.submit(ev, { broadcast }), event: ev };
  });
  return json(200, results);
}

function pickConnections(relay, conn) {
  const all = [...relay.connections.values()];
  if (conn === undefined) return all;
  return all.filter((c) => c.id === conn);
}

function wsSend(ctx, { frames: list, conn }) {
  if (!Array.isArray(list)) throw new Error('"frames" must be an array');
  const targets = pickConnections(ctx.relay, conn);
  for (const c of targets) c.sendFrames(list);
  return json(200, { sent: targets.length });
}

function wsDrop(ctx, { conn, code, reason }) {
  const targets = pickConnections(ctx.relay, conn);
  for (const c of targets) {
    if (code === undefined) c.terminate();
    else c.close({ code, reason });
  }
  return json(200, { dropped: targets.length });
}

function wsAuth(ctx, { conn, challenge }) {
  const targets = pickConnections(ctx.relay, conn);
  for (const c of targets) c.sendChallenge(challenge);
  return json(200, { sent: targets.length });
}

// Ends live subscriptions with CLOSED, as a relay does when it revokes access
// or sheds load: the subscription stops receiving events.
function wsClosed(ctx, { conn, subId, subIdPrefix, message = '' }) {
  if (subId === undefined && subIdPrefix === undefined) throw new Error('give "subId" or "subIdPrefix"');
  let closed = 0;
  for (const c of pickConnections(ctx.relay, conn)) {
    for (const id of [...c.subs.keys()]) {
      if (subId !== undefined ? id !== subId : !id.startsWith(subIdPrefix)) continue;
      c.subs.delete(id);
      c.sendFrame(['CLOSED', id, String(message)]);
      closed += 1;
    }
  }
  return json(200, { closed });
}

// Withholds (false) or resumes (true) pongs on live connections.
function wsPong(ctx, { conn, pong }) {
  if (typeof pong !== 'boolean') throw new Error('"pong" must be a boolean');
  const targets = pickConnections(ctx.relay, conn);
  for (const c of targets) c.pong = pong;
  return json(200, { changed: targets.length });
}

// Signs with the relay's own key (or a rule's "signer"), stores and delivers.
function publishSigned(ctx, events, broadcast) {
  return events.map((ev) => ({ ...ctx.relay.store.submit(ev, { broadcast }), event: ev }));
}

function channels(ctx, { channels: list, broadcast = true }) {
  if (!Array.isArray(list)) throw new Error('"channels" must be an array');
  return json(200, publishSigned(ctx, list.flatMap((spec) => channelRecords(ctx.relay, spec)), broadcast));
}

function membership(ctx, { notifications, broadcast = true }) {
  if (!Array.isArray(notifications)) throw new Error('"notifications" must be an array');
  return json(200, publishSigned(ctx, notifications.map((spec) => membershipNotification(ctx.relay, spec)), broadcast));
}

async function burst(ctx, spec) {
  const running = ctx.relay.bursts.run(spec);
  if (spec.wait === false) {
    running.catch((e) => ctx.relay.log(`burst: ${e.message}`));
    await Promise.resolve();
    return json(200, ctx.relay.bursts.status());
  }
  return json(200, await running);
}

// {blobs: [{dataBase64, type}]}: stored as an upload would store them;
// answers their descriptors.
function putBlobs(ctx, { blobs }) {
  if (!Array.isArray(blobs)) throw new Error('"blobs" must be an array');
  return json(200, blobs.map(({ dataBase64, type = 'application/octet-stream' }) => {
    if (typeof dataBase64 !== 'string') throw new Error('"dataBase64" must be a string');
    const data = Buffer.from(dataBase64, 'base64');
    const sha256 = createHash('sha256').update(data).digest('hex');
    return blobDescriptor(ctx.relay.blobs.put(sha256, data, type), ctx.httpBase);
  }));
}

// {types: {eventId: feedType}}: how the relay classifies its feed entries.
function feed(ctx, { types }) {
  if (types === null || typeof types !== 'object' || Array.isArray(types)) throw new Error('"types" must be an object');
  for (const type of Object.values(types)) {
    if (!FEED_TYPES.includes(type)) throw new Error(`feed type must be one of ${FEED_TYPES.join(', ')}`);
  }
  ctx.relay.store.classify(types);
  return json(200, { classified: Object.keys(types).length });
}

function setConfig(ctx, { auth, info, moderators }) {
  const cfg = ctx.relay.config;
  if (auth !== undefined) cfg.auth = Boolean(auth);
  if (moderators !== undefined) {
    if (moderators !== null && !Array.isArray(moderators)) throw new Error('"moderators" must be a list of keys or null');
    if (moderators === null) delete cfg.moderators;
    else cfg.moderators = moderators;
  }
  if (info !== undefined) {
    if (info === null || typeof info !== 'object') throw new Error('"info" must be an object');
    Object.assign(cfg.info, info);
  }
  return json(200, cfg);
}

export const controlRoutes = [
  { method: 'GET', path: '/_control/state', handler: state },
  { method: 'POST', path: '/_control/reset', handler: withBody((ctx, { keepConnections }) => { ctx.relay.reset({ keepConnections }); return json(200, { reset: true }); }) },
  { method: 'POST', path: '/_control/script', handler: withBody((ctx, rules) => json(200, { ids: ctx.relay.scripts.add(rules) })) },
  { method: 'GET', path: '/_control/script', handler: (ctx) => json(200, ctx.relay.scripts.pending()) },
  { method: 'POST', path: '/_control/open', handler: withBody((ctx, { gate }) => {
    if (typeof gate !== 'string' || gate === '') throw new Error('"gate" must be the name of a gate');
    ctx.relay.gates.open(gate);
    return json(200, { opened: gate });
  }) },
  { method: 'GET', path: '/_control/requests', handler: requests },
  { method: 'GET', path: '/_control/frames', handler: frames },
  { method: 'GET', path: '/_control/events', handler: (ctx) => json(200, ctx.relay.store.all()) },
  { method: 'POST', path: '/_control/events', handler: withBody(seed) },
  { method: 'GET', path: '/_control/published', handler: (ctx) => json(200, ctx.relay.store.accepted) },
  { method: 'GET', path: '/_control/huddles', handler: (ctx) => json(200, ctx.relay.huddles) },
  { method: 'GET', path: '/_control/connections', handler: (ctx) => json(200, [...ctx.relay.connections.values()].map((c) => c.summary())) },
  { method: 'POST', path: '/_control/ws/send', handler: withBody(wsSend) },
  { method: 'POST', path: '/_control/ws/drop', handler: withBody(wsDrop) },
  { method: 'POST', path: '/_control/ws/auth', handler: withBody(wsAuth) },
  { method: 'POST', path: '/_control/ws/closed', handler: withBody(wsClosed) },
  { method: 'POST', path: '/_control/ws/pong', handler: withBody(wsPong) },
  { method: 'POST', path: '/_control/channels', handler: withBody(channels) },
  { method: 'POST', path: '/_control/membership', handler: withBody(membership) },
  { method: 'POST', path: '/_control/burst', handler: withBody(burst) },
  { method: 'GET', path: '/_control/burst', handler: (ctx) => json(200, ctx.relay.bursts.status()) },
  { method: 'POST', path: '/_control/feed', handler: withBody(feed) },
  { method: 'POST', path: '/_control/config', handler: withBody(setConfig) },
  { method: 'GET', path: '/_control/blobs', handler: (ctx) => json(200, ctx.relay.blobs.list()) },
  { method: 'POST', path: '/_control/blobs', handler: withBody(putBlobs) },
];
