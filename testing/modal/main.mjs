// A fake Modal service speaking the sidecar's transport (see
// tarvel/vorn-backend-modal/sidecar/http_client.hpp): apps, registry images
// and sandboxes with their tags, states and exit codes, kept in memory.
//
//   node modal/main.mjs [--port N] [--token-id ID] [--token-secret S] [--exit-with-stdin]
//
// Sandboxes are listed with when they were made (created_at), in the order
// they were made unless the config says otherwise.
//
// Prints "http://127.0.0.1:PORT". Control API under /_control (never recorded):
//   GET  state                       {apps, images, sandboxes, calls, config}
//   POST reset                       forget everything (tokens stay)
//   POST sandboxes {sandboxes:[..]}  seed: {id?, tags, state "running"|"exited", exitCode, environment, name, app,
//                                    createdAt (default: now, in the order given)}
//   POST exit {id, exitCode}         a sandbox ends
//   POST terminate {agent, id?}      a sandbox of the agent (that one, or one drawn among the live ones) is
//                                    terminated from outside, as a racing program would: answers {id} or {}.
//                                    Every termination of a live sandbox is kept in state as
//                                    {id, at, by: "racer"|"api", ran: it ran, unproven: it did, and no
//                                    other running sandbox of the agent ranked before it}
//   POST config {pageSize, exitOnCreate, exitAfterPolls, startPolls, listLagMs, listLagMaxMs, shuffle,
//        goneAsNotFound, createdSkewMs, createdAsNumber, timelessMs, timelessShare, faultShare, faultAfterShare,
//        repeatShare, seed}
//        exitOnCreate: exit code of every new sandbox (null: they run);
//        exitAfterPolls: {n, exitCode}: a new sandbox ends after n polls;
//        startPolls: a new sandbox is "starting" until polled that often
//        (a poll answers it as running); only a running sandbox holds its
//        name, so creates of one name meanwhile all succeed;
//        listLagMs: a list shows a sandbox only once it is that old;
//        listLagMaxMs: ... once it is as old as a lag drawn for each list up to that;
//        createdSkewMs: each new sandbox's created_at is off by up to half that either way;
//        createdAsNumber: created_at is listed as seconds since the epoch (a number with a fraction),
//        not as RFC 3339 text;
//        timelessMs: a sandbox (a share timelessShare of them, default all) is listed without created_at
//        until it is that old (1e12: never listed with it, as from an older sidecar);
//        faultShare: that share of the sandbox calls answer 503 or 429 at once;
//        faultAfterShare: that share of creates and terminates answer 503 after they are done
//        (state.unanswered counts such creates);
//        repeatShare: that share of the listings show one or two of their sandboxes twice, as pages that
//        overlap would;
//        seed: the fake's draws come from it;
//        shuffle: each listing gives the sandboxes in an order of its own;
//        goneAsNotFound: a terminated sandbox is answered "not found" (404)
//        to get, poll and terminate;
//        youngNotFoundMs: get and poll answer a sandbox younger than that
//        "not found" (404), as a store behind the listing would;
//        staleAliveMs: get and poll answer a sandbox ended from outside as
//        running until its end is that old, as a store behind the truth would
//        racerExitCode: a sandbox the racer ends exits with that code (it
//        stays listed, exited) instead of being terminated;
//        forgetListedExited: n: a sandbox that exited without a terminate is
//        forgotten once listings have shown it exited n times (lists leave
//        it out from then, reads answer 404), and the read of it after its
//        first 404 answers 504 once, as a gateway in front of the service may
//   POST script {rules:[{call, status, error:{code,message}, delayMs, hang,
//        bodyIncludes, times, forever, chunkBytes}]}   answers instead of the
//        real call; chunkBytes: the answer written in pieces of that size
import http from 'node:http';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const port = Number(opt('--port', '0'));
const tokenId = opt('--token-id', 'ak-test');
const tokenSecret = opt('--token-secret', 'as-test');

// Draws of the fake's own: seeded by the config's seed, so that a model's
// round can be played again.
let rand = Math.random;
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

let state;
function reset() {
  rand = Math.random;
  state = {
    apps: [],
    images: [],
    sandboxes: [],
    calls: [],
    rules: [],
    config: { pageSize: 2, exitOnCreate: null, exitAfterPolls: null, startPolls: 0, listLagMs: 0, shuffle: false,
      goneAsNotFound: false },
    listings: new Map(),
    kills: [],
    unanswered: 0,
    next: 1,
  };
}

// Whether a ranks before b as a deploy may rank them: by when made, or by
// id (a list without those times).
const ranksBefore = (a, b) => (a.shownAt ?? a.createdAt) < (b.shownAt ?? b.createdAt) || a.id < b.id;

// A termination is kept with whether nothing proved it: the sandbox ran,
// and no other running one of the agent ranked before it.
function terminate(sb, by, exitCode = null) {
  if (sb.state === 'running' || sb.state === 'starting') {
    const agent = sb.tags['vorn.agent-pubkey'];
    // One the racer ended lately may still have stood in the list the end
    // rests on (a deploy clears a list of duplicates one by one).
    const justEnded = (o) => state.kills.some((k) => k.id === o.id && k.by === 'racer' && Date.now() - k.at < 10000);
    const better = state.sandboxes.some((o) => o !== sb && ((!o.terminated && o.state === 'running') || justEnded(o)) &&
      o.tags['vorn.agent-pubkey'] === agent && ranksBefore(o, sb));
    const ran = sb.state === 'running';
    state.kills.push({ id: sb.id, at: Date.now(), by, ran, unproven: ran && !better });
    sb.endedAt = Date.now();
    sb.state = 'exited';
    sb.exitCode = exitCode ?? 137;
  }
  if (exitCode === null) sb.terminated = true;
}
reset();

const envName = (e) => (e ? e : 'main');
const newId = (prefix) => `${prefix}-${String(state.next++).padStart(6, '0')}`;

class Fail extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

function requireText(body, key) {
  if (typeof body[key] !== 'string') throw new Fail(400, 'invalid_argument', `${key} must be a string`);
  return body[key];
}
// One ended lately, as a read by id behind the truth answers it.
const staleAlive = (sb) => Boolean(sb?.endedAt && state.config.staleAliveMs &&
  Date.now() - sb.endedAt < state.config.staleAliveMs);
function findSandbox(id, { read = true } = {}) {
  const sb = state.sandboxes.find((s) => s.id === id);
  if (sb?.forgotten) {
    if (sb.gatewayFails) {
      sb.gatewayFails = false;
      throw new Fail(504, 'unavailable', 'gateway timeout');
    }
    sb.gatewayFails = !sb.saidNotFound;
    sb.saidNotFound = true;
    throw new Fail(404, 'not_found', `sandbox ${id} not found`);
  }
  if (staleAlive(sb)) return sb;
  const young = read && sb && state.config.youngNotFoundMs && Date.now() - sb.createdAt < state.config.youngNotFoundMs;
  if (!sb || young || (sb.terminated && state.config.goneAsNotFound)) {
    throw new Fail(404, 'not_found', `sandbox ${id} not found`);
  }
  return sb;
}
const sandboxView = (s) => ({ ...s });

const calls = {
  'apps/get-or-create'(body) {
    const name = requireText(body, 'name');
    const environment = envName(requireText(body, 'environment'));
    if (name === '') throw new Fail(400, 'invalid_argument', 'app name is empty');
    let app = state.apps.find((a) => a.name === name && a.environment === environment);
    if (!app) {
      app = { id: newId('ap'), name, environment };
      state.apps.push(app);
    }
    return { app_id: app.id };
  },
  'images/from-registry'(body) {
    const reference = requireText(body, 'reference');
    if (reference === '') throw new Fail(400, 'invalid_argument', 'image reference is empty');
    let image = state.images.find((i) => i.reference === reference);
    if (!image) {
      image = { id: newId('im'), reference };
      state.images.push(image);
    }
    return { image_id: image.id };
  },
  'sandboxes/create'(body) {
    const app = state.apps.find((a) => a.id === body.app_id);
    if (!app) throw new Fail(404, 'not_found', `app ${body.app_id} not found`);
    const image = state.images.find((i) => i.id === body.image_id);
    if (!image) throw new Fail(404, 'not_found', `image ${body.image_id} not found`);
    for (const key of ['cpu', 'memory_mib', 'timeout_secs']) {
      if (typeof body[key] !== 'number' || !(body[key] > 0)) throw new Fail(400, 'invalid_argument', `${key} must be positive`);
    }
    const name = requireText(body, 'name');
    if (name && state.sandboxes.some((s) => s.app === app.id && s.name === name && s.state === 'running')) {
      throw new Fail(409, 'already_exists', `a running sandbox named ${name} already exists in app ${app.name}`);
    }
    const sb = {
      id: newId('sb'),
      app: app.id,
      appName: app.name,
      environment: app.environment,
      image: image.reference,
      name,
      cpu: body.cpu,
      memory_mib: body.memory_mib,
      timeout_secs: body.timeout_secs,
      env: body.env ?? {},
      tags: body.tags ?? {},
      regions: body.regions ?? [],
      state: state.config.startPolls > 0 ? 'starting' : 'running',
      exitCode: null,
      polls: 0,
      exitAfterPolls: state.config.exitAfterPolls,
      startPolls: state.config.startPolls,
      createdAt: Date.now(),
      shownAt: Date.now() + (rand() - 0.5) * (state.config.createdSkewMs ?? 0),
      timeless: state.config.timelessShare === undefined || rand() < state.config.timelessShare,
    };
    if (state.config.exitOnCreate !== null) {
      sb.state = 'exited';
      sb.exitCode = state.config.exitOnCreate;
    }
    state.sandboxes.push(sb);
    return { sandbox_id: sb.id };
  },
  'sandboxes/list'(body) {
    const tags = body.tags ?? {};
    const environment = envName(body.environment ?? '');
    const now = Date.now();
    const { listLagMaxMs = 0, timelessMs = 0, createdAsNumber = false } = state.config;
    const madeAt = (ms) => (createdAsNumber ? ms / 1000 : new Date(ms).toISOString());
    const lag = listLagMaxMs ? rand() * listLagMaxMs : state.config.listLagMs;
    const matching = () => state.sandboxes
      .filter((s) => s.environment === environment && !s.terminated && !s.forgotten &&
        Object.entries(tags).every(([k, v]) => s.tags[k] === v) && now - s.createdAt >= lag)
      .map((s) => ({ sandbox_id: s.id,
        ...(s.timeless && now - s.createdAt < timelessMs ? {} : { created_at: madeAt(s.shownAt ?? s.createdAt) }) }));
    // A listing in an order of its own is taken whole at its first page, and
    // its cursor walks that; otherwise each page is read afresh.
    let listing;
    let start = body.cursor ? Number(String(body.cursor).split(':').at(-1)) : 0;
    let key = null;
    if (state.config.shuffle) {
      key = body.cursor ? String(body.cursor).split(':')[0] : String(state.next++);
      listing = body.cursor ? state.listings.get(key) ?? [] : matching();
      if (!body.cursor) {
        for (let i = listing.length - 1; i > 0; i--) {
          const j = Math.floor(rand() * (i + 1));
          [listing[i], listing[j]] = [listing[j], listing[i]];
        }
        state.listings.set(key, listing);
      }
    } else {
      listing = matching();
    }
    // Pages that overlap: one or two entries shown again further on.
    if (!body.cursor && listing.length && rand() < (state.config.repeatShare ?? 0)) {
      listing = [...listing];
      for (let n = 1 + Math.floor(rand() * 2); n > 0; n--) {
        listing.splice(Math.floor(rand() * (listing.length + 1)), 0, listing[Math.floor(rand() * listing.length)]);
      }
      if (key) state.listings.set(key, listing);
    }
    const page = listing.slice(start, start + state.config.pageSize);
    const at = start + page.length;
    const next = at < listing.length ? (key ? `${key}:${at}` : String(at)) : null;
    return { sandboxes: page, next_cursor: next };
  },
  'sandboxes/get'(body) {
    const sb = findSandbox(requireText(body, 'sandbox_id'));
    sb.lookedUp = true;
    return { sandbox_id: sb.id };
  },
  'sandboxes/poll'(body) {
    const sb = findSandbox(requireText(body, 'sandbox_id'));
    // A poll right after a get of the sandbox is a read by id; any other,
    // a listing's.
    const forget = state.config.forgetListedExited;
    const listed = !sb.lookedUp;
    sb.lookedUp = false;
    if (forget && listed && sb.state === 'exited' && !sb.terminated) {
      sb.listedExited = (sb.listedExited ?? 0) + 1;
      if (sb.listedExited >= forget) sb.forgotten = true;
    }
    if (staleAlive(sb)) return { exit_code: null };
    sb.polls += 1;
    if (sb.state === 'starting' && sb.polls >= sb.startPolls) sb.state = 'running';
    if (sb.state === 'running' && sb.exitAfterPolls && sb.polls >= sb.exitAfterPolls.n) {
      sb.state = 'exited';
      sb.exitCode = sb.exitAfterPolls.exitCode ?? 0;
    }
    return { exit_code: sb.state === 'exited' ? sb.exitCode : null };
  },
  'sandboxes/terminate'(body) {
    terminate(findSandbox(requireText(body, 'sandbox_id'), { read: false }), 'api');
    return {};
  },
};

function takeRule(call, text) {
  for (const rule of state.rules) {
    if (rule.call !== call) continue;
    if (rule.bodyIncludes && !text.includes(rule.bodyIncludes)) continue;
    if (!rule.forever) {
      rule.times = (rule.times ?? 1) - 1;
      if (rule.times <= 0) state.rules.splice(state.rules.indexOf(rule), 1);
    }
    return rule;
  }
  return null;
}

const control = {
  'GET state': () => ({
    apps: state.apps,
    images: state.images,
    sandboxes: state.sandboxes.map(sandboxView),
    calls: state.calls,
    config: state.config,
    kills: state.kills,
    unanswered: state.unanswered,
  }),
  'POST reset': () => {
    reset();
    return {};
  },
  'POST sandboxes': (body) => {
    const ids = [];
    // Made in the order given, a millisecond apart.
    const base = Date.now();
    for (const spec of body.sandboxes ?? []) {
      const sb = {
        id: spec.id ?? newId('sb'),
        app: spec.app ?? null,
        appName: spec.appName ?? 'vorn-agents',
        environment: envName(spec.environment),
        image: spec.image ?? 'seeded',
        name: spec.name ?? '',
        env: {},
        tags: spec.tags ?? {},
        regions: [],
        state: spec.state ?? 'running',
        exitCode: spec.exitCode ?? null,
        polls: 0,
        exitAfterPolls: null,
        createdAt: spec.createdAt ? Date.parse(spec.createdAt) : base + ids.length,
      };
      state.sandboxes.push(sb);
      ids.push(sb.id);
    }
    return { ids };
  },
  'POST exit': (body) => {
    const sb = findSandbox(body.id);
    sb.state = 'exited';
    sb.exitCode = body.exitCode ?? 0;
    return {};
  },
  'POST config': (body) => {
    Object.assign(state.config, body);
    if (body.seed !== undefined) rand = seeded(body.seed);
    return state.config;
  },
  'POST terminate': (body) => {
    const live = state.sandboxes.filter((s) => !s.terminated && (s.state === 'running' || s.state === 'starting') &&
      (body.id ? s.id === body.id : s.tags['vorn.agent-pubkey'] === body.agent));
    if (!live.length) return {};
    const sb = live[Math.floor(rand() * live.length)];
    terminate(sb, 'racer', state.config.racerExitCode ?? null);
    return { id: sb.id };
  },
  'POST script': (body) => {
    state.rules.push(...(body.rules ?? []));
    return { pending: state.rules.length };
  },
};

function send(res, status, value, chunkBytes = 0) {
  const text = Buffer.from(JSON.stringify(value));
  if (!chunkBytes) {
    res.writeHead(status, { 'content-type': 'application/json', 'content-length': text.length });
    return res.end(text);
  }
  // In pieces, each written on its own.
  res.writeHead(status, { 'content-type': 'application/json' });
  let at = 0;
  const next = () => {
    if (at >= text.length) return res.end();
    res.write(text.subarray(at, (at += chunkBytes)));
    setImmediate(next);
  };
  next();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const text = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'http://x');
    try {
      if (url.pathname.startsWith('/_control/')) {
        const handler = control[`${req.method} ${url.pathname.slice('/_control/'.length)}`];
        if (!handler) return send(res, 404, { error: 'no such control call' });
        return send(res, 200, handler(text ? JSON.parse(text) : {}));
      }
      if (req.method !== 'POST' || !url.pathname.startsWith('/v1/')) {
        return send(res, 404, { error: { code: 'not_found', message: `no route ${req.method} ${url.pathname}` } });
      }
      const call = url.pathname.slice(4);
      let body;
      try {
        body = JSON.parse(text);
      } catch {
        return send(res, 400, { error: { code: 'invalid_argument', message: 'body is not JSON' } });
      }
      state.calls.push({ call, body, auth: req.headers.authorization ?? null });
      if (req.headers.authorization !== `Bearer ${tokenId}:${tokenSecret}`) {
        return send(res, 401, { error: { code: 'unauthenticated', message: 'token rejected' } });
      }
      let rule = takeRule(call, text);
      if (!rule && call.startsWith('sandboxes/') && state.config.faultShare && rand() < state.config.faultShare) {
        rule = rand() < 0.5 ? { status: 503, error: { code: 'unavailable', message: 'service unavailable, try again' } }
          : { status: 429, error: { code: 'resource_exhausted', message: 'rate limit exceeded' } };
      }
      if (rule) {
        if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
        if (rule.hang) return;
        if (rule.status) {
          return send(res, rule.status, { error: rule.error ?? { code: 'internal', message: 'scripted failure' } }, rule.chunkBytes);
        }
      }
      const handler = calls[call];
      if (!handler) return send(res, 404, { error: { code: 'unimplemented', message: `no call ${call}` } });
      const answer = handler(body);
      // Done, and then answered as a failure.
      if ((call === 'sandboxes/create' || call === 'sandboxes/terminate') && state.config.faultAfterShare &&
          rand() < state.config.faultAfterShare) {
        if (call === 'sandboxes/create') state.unanswered += 1;
        return send(res, 503, { error: { code: 'unavailable', message: 'service unavailable, try again' } });
      }
      return send(res, 200, answer);
    } catch (e) {
      if (e instanceof Fail) return send(res, e.status, { error: { code: e.code, message: e.message } });
      return send(res, 500, { error: { code: 'internal', message: String(e?.stack ?? e) } });
    }
  });
});

// Longer than any pause between a test's calls: a client must not reuse a
// connection the server is just closing.
server.keepAliveTimeout = 120000;
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`http://127.0.0.1:${server.address().port}\n`);
});
if (args.includes('--exit-with-stdin')) {
  process.stdin.on('end', () => process.exit(0));
  process.stdin.resume();
}
process.on('SIGTERM', () => process.exit(0));
