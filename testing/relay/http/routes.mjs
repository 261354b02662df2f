// The table of HTTP routes. `auth: "nip98"` demands a valid NIP-98
// Authorization for the exact URL, method and body before the handler runs.
// A handler gets (ctx, params) and returns an answer (see util.mjs).
import { query, count } from './query.mjs';
import { submit } from './events.mjs';
import { info, root } from './info.mjs';
import { upload, download } from './media.mjs';
import { reports, restricted, audit } from './moderation.mjs';
import { gifSearch, gifShare } from './gif.mjs';

export const routes = [
  { method: 'GET', path: '/', handler: root },
  { method: 'GET', path: '/info', handler: info },
  { method: 'POST', path: '/query', auth: 'nip98', handler: query },
  { method: 'POST', path: '/count', auth: 'nip98', handler: count },
  { method: 'POST', path: '/events', auth: 'nip98', handler: submit },
  { method: 'PUT', path: '/upload', handler: upload },
  { method: 'PUT', path: '/media/upload', handler: upload },
  { method: 'GET', pattern: /^\/media\/([^/]+)$/, handler: download },
  { method: 'GET', path: '/moderation/reports', auth: 'nip98', handler: reports },
  { method: 'GET', path: '/moderation/audit', auth: 'nip98', handler: audit },
  { method: 'GET', path: '/moderation/restricted', auth: 'nip98', handler: restricted },
  { method: 'POST', path: '/gif/search', auth: 'nip98', handler: gifSearch },
  { method: 'POST', path: '/gif/share', auth: 'nip98', handler: gifShare },
];

// HEAD is served by the GET route. Answers {route, params} or {allowed} with
// the methods the path does have.
export function findRoute(table, method, path) {
  const wanted = method === 'HEAD' ? 'GET' : method;
  const allowed = [];
  for (const route of table) {
    let params;
    if (route.path !== undefined) {
      if (route.path !== path) continue;
      params = [];
    } else {
      const m = route.pattern.exec(path);
      if (!m) continue;
      params = m.slice(1).map(decodeURIComponent);
    }
    if (route.method === wanted) return { route, params };
    allowed.push(route.method);
  }
  return { allowed };
}
