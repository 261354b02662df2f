// Scripted answers. A rule is consumed by each request or frame it matches,
// `times` times (default 1), or for good with `forever: true`; the oldest
// matching rule wins.
let nextId = 1;

function usable(rule) {
  return rule.forever || rule.remaining > 0;
}

function take(list, pred) {
  const rule = list.find((r) => usable(r) && pred(r));
  if (!rule) return null;
  if (!rule.forever) rule.remaining -= 1;
  rule.used += 1;
  return rule;
}

function prepare(rule) {
  if (rule === null || typeof rule !== 'object') throw new Error('a script rule must be a JSON object');
  const d = rule.delayMs;
  if (d !== undefined && typeof d !== 'number' && !(typeof d?.min === 'number' && typeof d?.max === 'number' && d.min <= d.max)) {
    throw new Error('"delayMs" must be a number or {min, max}');
  }
  if (rule.holdUntil !== undefined && (typeof rule.holdUntil !== 'string' || rule.holdUntil === '')) {
    throw new Error('"holdUntil" must be the name of a gate');
  }
  const times = rule.times ?? 1;
  if (!Number.isInteger(times) || times < 1) throw new Error('"times" must be a positive integer');
  return { ...rule, id: nextId++, remaining: times, used: 0 };
}

// A rule's delay: `delayMs` as a number, or {min, max} for a delay drawn
// afresh for each use.
export function delayOf(rule) {
  const d = rule?.delayMs;
  if (d === undefined || d === null) return 0;
  if (typeof d === 'number') return d;
  return d.min + Math.random() * (d.max - d.min);
}

// Named gates for `holdUntil`: an answer held at a gate goes once the test
// opens it (or at once when it is open already); a reset opens them all, so
// nothing stays held past its test.
export class Gates {
  constructor() { this.gates = new Map(); }

  gate(name) {
    let g = this.gates.get(name);
    if (!g) {
      let open;
      g = { opened: new Promise((r) => { open = r; }), open };
      this.gates.set(name, g);
    }
    return g;
  }

  wait(name) { return this.gate(name).opened; }

  open(name) { this.gate(name).open(); }

  clear() {
    for (const g of this.gates.values()) g.open();
    this.gates.clear();
  }
}

export const WS_TRIGGERS = ['upgrade', 'connect', 'AUTH', 'EVENT', 'REQ', 'CLOSE', 'COUNT'];

export class ScriptBook {
  constructor() { this.clear(); }

  clear() {
    this.http = [];
    this.ws = [];
  }

  add({ http = [], ws = [] } = {}) {
    const httpRules = http.map(prepare);
    const wsRules = ws.map(prepare);
    for (const r of httpRules) {
      if (r.pathRegex !== undefined) r.regex = new RegExp(r.pathRegex);
    }
    for (const r of wsRules) {
      if (!WS_TRIGGERS.includes(r.on)) throw new Error(`"on" must be one of ${WS_TRIGGERS.join(', ')}`);
    }
    this.http.push(...httpRules);
    this.ws.push(...wsRules);
    return [...httpRules, ...wsRules].map((r) => r.id);
  }

  // body: the request body (Buffer or text), for `bodyIncludes`.
  takeHttp(method, path, body) {
    return take(this.http, (r) => {
      if (r.method && r.method.toUpperCase() !== method) return false;
      if (r.bodyIncludes !== undefined && !String(body ?? '').includes(r.bodyIncludes)) return false;
      if (r.path !== undefined && r.path !== path) return false;
      if (r.pathPrefix !== undefined && !path.startsWith(r.pathPrefix)) return false;
      if (r.regex && !r.regex.test(path)) return false;
      return true;
    });
  }

  // ctx: {path, connId, kind, subId}
  takeWs(on, ctx = {}) {
    return take(this.ws, (r) => {
      if (r.on !== on) return false;
      if (r.path !== undefined && r.path !== ctx.path) return false;
      if (r.conn !== undefined && r.conn !== ctx.connId) return false;
      if (r.kind !== undefined && r.kind !== ctx.kind) return false;
      if (r.subId !== undefined && r.subId !== ctx.subId) return false;
      if (r.subIdPrefix !== undefined && !(ctx.subId ?? '').startsWith(r.subIdPrefix)) return false;
      return true;
    });
  }

  pending() {
    const strip = ({ regex, ...r }) => r;
    return { http: this.http.filter(usable).map(strip), ws: this.ws.filter(usable).map(strip) };
  }
}
