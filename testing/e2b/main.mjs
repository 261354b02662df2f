// A fake E2B: the control plane (list, create, get, kill sandboxes) and each
// sandbox's envd process service (Connect Start stream and List), over TLS
// with the kit's own certificate (tls/cert.pem). Started processes run for
// real on this machine, so a harness counts as running only while its
// process lives.
//
//   node e2b/main.mjs [--port N] [--api-key KEY] [--exit-with-stdin]
//
// Prints "http://127.0.0.1:PORT". The same port is an HTTP proxy: a client
// with HTTPS_PROXY=http://127.0.0.1:PORT reaches "api.e2b.test" (the control
// plane) and "49983-<sandbox id>.e2b.test" (envd) through CONNECT. Control
// API under /_control (plain HTTP, never recorded):
//   GET  state        {sandboxes, requests, connects}: connects are the
//                     CONNECT targets asked of the proxy, in order
//   POST reset        {templates?}: forget everything
//   POST templates    {id: {path, startProbeMs}}: PATH of the sandbox image;
//                     how long Start waits before its first message (a
//                     process gone by then is reported as ended)
//   POST sandboxes    {sandboxes: [{sandboxID, startedAt, metadata, token, harness}]}
//                     seed running sandboxes; harness: a live "vorn-acp" process
//   POST config       {listLagMs, lagShare, listLagMaxMs, startSkewMs, timelessMs,
//                     timelessShare, shuffle, faultShare, faultAfterShare,
//                     staleGetMs, staleGetShare, seed}:
//                     how the list lags behind: it shows a sandbox only once
//                     it is listLagMs old, on a share lagShare (default 1) of
//                     the list calls, or, with listLagMaxMs, once it is as old
//                     as a lag drawn for each call up to that; each new
//                     sandbox's startedAt is off its creation by up to
//                     startSkewMs/2 either way; a sandbox (a share
//                     timelessShare of them, default all) is listed without
//                     startedAt until it is timelessMs old; shuffle: each list
//                     in an order of its own; lagKills: a killed sandbox is
//                     listed as running until its kill is as old as that lag.
//                     A lookup by id (get) never lags, but with staleGetMs
//                     one of a sandbox younger than that answers 404 on a
//                     share staleGetShare (default 1/2) of the calls, as a
//                     store behind the list would; with staleAliveMs one
//                     killed less than that ago is still found running.
//                     faultShare: that share of all calls (control plane and
//                     envd) answer 503 or 429 at once; faultAfterShare: that
//                     share of creates, kills and envd Starts answer so after
//                     they are done (state counts such creates as unanswered;
//                     such a Start's process shows 20 ms after).
//                     ackLostCreates: that many first creates answer 503
//                     after they are done; firstGetFails: the first get of
//                     each sandbox answers 504. ignoreFilter: a list shows
//                     every sandbox, whatever metadata it asks for;
//                     repeatShare: that share of the lists show one or two
//                     of their entries twice, as pages that overlap would.
//                     seed: the draws above come from it.
//   POST kill         {agent, id?}: a sandbox of the agent (that one, or one
//                     drawn among the running ones) is killed from outside,
//                     as a racing program would; answers {id} or {}. Every
//                     kill is kept in state as {id, at, by: "racer"|"api",
//                     ran: it ran its harness, unproven: it did, and no other
//                     sandbox of the agent that runs one ranked before it}.
//   POST endharness   {agent}: the harness of the agent's first running
//                     sandbox that runs one ends by itself, the sandbox
//                     left running; answers {id} or {}; kept in state as
//                     harnessEnds [{id, at}].
//   POST script       {clear?, rules: [{route, sandbox, status, body, delayMs, hang,
//                     reset, omitToken, tokenAs, answerDelayMs, times,
//                     forever}]}; routes: list, create, get, kill, start,
//                     processes. reset: the connection is dropped unanswered;
//                     omitToken (create, get): no envdAccessToken in the
//                     answer; tokenAs (create): that JSON value as the token;
//                     answerDelayMs (create): the sandbox exists (and is
//                     listed) at once, its answer comes that much later;
//                     idAs (create): that JSON value as the answer's
//                     sandboxID; echo (start): the first message is the
//                     Start request's own message, as a hostile envd might
//                     send it back; bodyBase64: the failure's body as
//                     these bytes; chunkBytes: the body written in pieces
//                     of that many bytes
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : dflt;
};
const apiKey = opt('--api-key', 'e2b_test_key');
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'fake-e2b-'));

let state;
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

function reset(body = {}) {
  if (state) for (const sb of state.sandboxes) killSandbox(sb);
  state = { sandboxes: [], requests: [], connects: [], rules: [], templates: body.templates ?? {}, next: 1, config: {},
    kills: [], unanswered: 0, harnessEnds: [] };
  rand = Math.random;
}

const harnessRuns = (sb) => sb.processes.some((p) => p.cmd === 'vorn-acp' && p.running);
// Whether a ranks before b as a deploy may rank them: by start time, or by
// id (a list without start times).
const ranksBefore = (a, b) => a.startedAt < b.startedAt || (a.startedAt === b.startedAt && a.sandboxID < b.sandboxID) ||
  a.sandboxID < b.sandboxID;

// A kill is kept with whether nothing proved it: the sandbox ran its
// harness and no other of the agent that runs one ranked before it.
function recordKill(sb, by) {
  if (sb.state !== 'running') return;
  const agent = sb.metadata['vorn.agent-pubkey'];
  // One the racer killed lately may still have stood in the list the kill
  // rests on (a deploy clears a list of duplicates one by one).
  const justKilled = (o) => state.kills.some((k) => k.id === o.sandboxID && k.by === 'racer' && Date.now() - k.at < 10000);
  const better = state.sandboxes.some((o) => o !== sb && ((o.state === 'running' && harnessRuns(o)) || justKilled(o)) &&
    o.metadata['vorn.agent-pubkey'] === agent && ranksBefore(o, sb));
  state.kills.push({ id: sb.sandboxID, at: Date.now(), by, ran: harnessRuns(sb), unproven: harnessRuns(sb) && !better });
}

// A transient failure drawn for one call: 503 or 429, or none.
function transient(share) {
  if (!share || rand() >= share) return null;
  return rand() < 0.5 ? { status: 503, body: 'upstream unavailable, try again' }
    : { status: 429, body: 'rate limit exceeded, slow down' };
}

function killSandbox(sb) {
  sb.state = 'killed';
  sb.killedAt = Date.now();
  for (const p of sb.processes) {
    if (p.running) {
      try {
        process.kill(-p.child.pid, 'SIGKILL');
      } catch {}
    }
  }
}

function newSandbox({ sandboxID, templateID = 'seeded', metadata = {}, envVars = {}, startedAt, token, timeout = 300 }) {
  const id = sandboxID ?? `sb${String(state.next++).padStart(4, '0')}${randomBytes(3).toString('hex')}`;
  const home = path.join(root, id);
  fs.mkdirSync(home, { recursive: true });
  const createdAt = startedAt ? Date.parse(startedAt) : Date.now();
  const skew = (rand() - 0.5) * (state.config.startSkewMs ?? 0);
  const { timelessShare } = state.config;
  const sb = {
    sandboxID: id,
    templateID,
    metadata,
    envVars,
    timeout,
    createdAt,
    startedAt: startedAt ?? new Date(createdAt + skew).toISOString(),
    token: token ?? null,
    timeless: timelessShare === undefined || rand() < timelessShare,
    state: 'running',
    home,
    processes: [],
  };
  state.sandboxes.push(sb);
  return sb;
}

function startProcess(sb, { cmd, args: argv = [], envs = {}, cwd }) {
  const template = state.templates[sb.templateID] ?? {};
  const env = {
    PATH: template.path ?? process.env.PATH,
    HOME: sb.home,
    ...(process.env.ASAN_OPTIONS ? { ASAN_OPTIONS: process.env.ASAN_OPTIONS } : {}),
    ...(process.env.UBSAN_OPTIONS ? { UBSAN_OPTIONS: process.env.UBSAN_OPTIONS } : {}),
    ...sb.envVars,
    ...envs,
  };
  // The image's /home/user is this sandbox's own directory.
  const dir = cwd === '/home/user' || !cwd ? sb.home : cwd;
  const p = { pid: 0, cmd, args: argv, envs, cwd: cwd ?? '', running: true, exitCode: null, stdout: '', stderr: '' };
  let child;
  try {
    child = spawn(cmd, argv, { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  } catch (e) {
    p.running = false;
    p.exitCode = 127;
    p.error = String(e);
    sb.processes.push(p);
    return p;
  }
  p.child = child;
  p.pid = child.pid ?? 0;
  const keep = (key) => (d) => {
    p[key] = (p[key] + d.toString()).slice(-65536);
  };
  child.stdout.on('data', keep('stdout'));
  child.stderr.on('data', keep('stderr'));
  p.done = new Promise((resolve) => {
    child.on('error', (e) => {
      p.error = String(e);
      p.running = false;
      p.exitCode = 127;
      resolve();
    });
    child.on('exit', (code, signal) => {
      p.running = false;
      p.exitCode = code ?? 128 + (os.constants.signals[signal] ?? 0);
      p.signal = signal;
      resolve();
    });
  });
  sb.processes.push(p);
  return p;
}

function takeRule(route, sandbox) {
  for (const rule of state.rules) {
    if (rule.route !== route) continue;
    if (rule.sandbox && rule.sandbox !== sandbox) continue;
    if (!rule.forever) {
      rule.times = (rule.times ?? 1) - 1;
      if (rule.times <= 0) state.rules.splice(state.rules.indexOf(rule), 1);
    }
    return rule;
  }
  return null;
}

function send(res, status, body, type = 'application/json') {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(text) });
  res.end(text);
}

// A scripted failure: its body (bodyBase64: these bytes, text or not), in
// pieces of chunkBytes when given, each written on its own.
function sendRule(res, rule) {
  const type = typeof rule.body === 'string' || rule.bodyBase64 ? 'text/plain' : 'application/json';
  if (!rule.chunkBytes && !rule.bodyBase64) return send(res, rule.status, rule.body ?? '', type);
  const data = rule.bodyBase64 ? Buffer.from(rule.bodyBase64, 'base64')
    : Buffer.from(typeof rule.body === 'string' ? rule.body : JSON.stringify(rule.body ?? ''));
  const step = rule.chunkBytes || data.length || 1;
  res.writeHead(rule.status, { 'content-type': type });
  let at = 0;
  const next = () => {
    if (at >= data.length) return res.end();
    res.write(data.subarray(at, (at += step)));
    setImmediate(next);
  };
  next();
}

function envelope(flags, message) {
  const json = Buffer.from(typeof message === 'string' ? message : JSON.stringify(message));
  const head = Buffer.alloc(5);
  head[0] = flags;
  head.writeUInt32BE(json.length, 1);
  return Buffer.concat([head, json]);
}

function unenvelope(buf) {
  if (buf.length < 5) throw new Error('body shorter than an envelope');
  const n = buf.readUInt32BE(1);
  if (buf.length !== 5 + n) throw new Error(`envelope claims ${n} bytes, body has ${buf.length - 5}`);
  return JSON.parse(buf.subarray(5).toString('utf8'));
}

const view = (sb) => ({
  sandboxID: sb.sandboxID,
  templateID: sb.templateID,
  metadata: sb.metadata,
  envVars: sb.envVars,
  startedAt: sb.startedAt,
  createdAt: sb.createdAt,
  state: sb.state,
  token: sb.token,
  timeout: sb.timeout,
  processes: sb.processes.map(({ child, done, ...p }) => p),
});

async function controlPlane(req, res, url, raw) {
  if (req.headers['x-api-key'] !== apiKey) return send(res, 401, { code: 401, message: 'Invalid API key' });
  const parts = url.pathname.split('/').filter(Boolean);
  const route =
    req.method === 'GET' && url.pathname === '/v2/sandboxes' ? 'list'
    : req.method === 'POST' && url.pathname === '/sandboxes' ? 'create'
    : parts[0] === 'sandboxes' && parts.length === 2 && req.method === 'GET' ? 'get'
    : parts[0] === 'sandboxes' && parts.length === 2 && req.method === 'DELETE' ? 'kill'
    : null;
  if (!route) return send(res, 404, { code: 404, message: `no route ${req.method} ${url.pathname}` });
  const rule = takeRule(route, parts[1]) ?? transient(state.config.faultShare);
  if (rule?.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
  if (rule?.hang) return;
  if (rule?.reset) return req.socket.destroy();
  if (rule?.status) return sendRule(res, rule);
  if (route === 'get' && state.config.firstGetFails) {
    state.gotOnce ??= new Set();
    if (!state.gotOnce.has(parts[1])) {
      state.gotOnce.add(parts[1]);
      return send(res, 504, { code: 504, message: 'gateway timeout' });
    }
  }
  // Done, and then answered as a failure.
  let after = (route === 'create' || route === 'kill') ? transient(state.config.faultAfterShare) : null;
  if (route === 'create' && (state.creates = (state.creates ?? 0) + 1) <= (state.config.ackLostCreates ?? 0)) {
    after = { status: 503, body: 'upstream unavailable, try again' };
  }

  if (route === 'list') {
    const wanted = Object.fromEntries(
      (url.searchParams.get('metadata') ?? '').split('&').filter(Boolean).map((kv) => kv.split('=')),
    );
    const st = url.searchParams.get('state');
    const { listLagMs = 0, lagShare = 1, listLagMaxMs = 0, timelessMs = 0, shuffle = false, lagKills = false } =
      state.config;
    const lag = listLagMaxMs ? rand() * listLagMaxMs : rand() < lagShare ? listLagMs : 0;
    const now = Date.now();
    const shownState = (sb) => (lagKills && sb.state === 'killed' && now - sb.killedAt < lag ? 'running' : sb.state);
    const { ignoreFilter = false, repeatShare = 0 } = state.config;
    const list = state.sandboxes.filter(
      (sb) => (!st || shownState(sb) === st) &&
        (ignoreFilter || Object.entries(wanted).every(([k, v]) => sb.metadata[k] === v)) &&
        now - sb.createdAt >= lag,
    );
    if (shuffle) {
      for (let i = list.length - 1; i > 0; i--) {
        const j = Math.floor(rand() * (i + 1));
        [list[i], list[j]] = [list[j], list[i]];
      }
    }
    // Pages that overlap: one or two entries shown again further on.
    if (list.length && rand() < repeatShare) {
      for (let n = 1 + Math.floor(rand() * 2); n > 0; n--) {
        const again = list[Math.floor(rand() * list.length)];
        list.splice(Math.floor(rand() * (list.length + 1)), 0, again);
      }
    }
    return send(res, 200, list.map((sb) => ({
      sandboxID: sb.sandboxID, templateID: sb.templateID, clientID: 'fake',
      ...(!sb.timeless || now - sb.createdAt >= timelessMs ? { startedAt: sb.startedAt } : {}),
      endAt: sb.startedAt, metadata: sb.metadata, state: shownState(sb), cpuCount: 2, memoryMB: 512,
    })));
  }
  if (route === 'create') {
    const body = JSON.parse(raw);
    if (typeof body.templateID !== 'string' || !(body.templateID in state.templates)) {
      return send(res, 404, { code: 404, message: `template '${body.templateID}' not found` });
    }
    const sb = newSandbox({
      templateID: body.templateID,
      metadata: body.metadata ?? {},
      envVars: body.envVars ?? {},
      timeout: body.timeout,
      token: body.secure ? randomBytes(16).toString('hex') : null,
    });
    const answer = { sandboxID: sb.sandboxID, templateID: sb.templateID, clientID: 'fake', envdVersion: '0.2.0' };
    if (sb.token && !rule?.omitToken) answer.envdAccessToken = sb.token;
    if (rule && 'tokenAs' in rule) answer.envdAccessToken = rule.tokenAs;
    if (rule && 'idAs' in rule) answer.sandboxID = rule.idAs;
    if (rule?.answerDelayMs) await new Promise((r) => setTimeout(r, rule.answerDelayMs));
    if (after) {
      state.unanswered += 1;
      return sendRule(res, after);
    }
    return send(res, 201, answer);
  }
  const stale = route === 'get' && state.config.staleAliveMs ? state.sandboxes.find((s) => s.sandboxID === parts[1] &&
    s.state === 'killed' && Date.now() - s.killedAt < state.config.staleAliveMs) : null;
  const sb = state.sandboxes.find((s) => s.sandboxID === parts[1] && s.state === 'running') ?? stale;
  if (!sb) return send(res, 404, { code: 404, message: `sandbox "${parts[1]}" not found` });
  if (stale) {
    return send(res, 200, { sandboxID: sb.sandboxID, templateID: sb.templateID, state: 'running', metadata: sb.metadata,
      startedAt: sb.startedAt, ...(rule?.omitToken ? {} : { envdAccessToken: sb.token }) });
  }
  if (route === 'get') {
    const { staleGetMs = 0, staleGetShare = 0.5 } = state.config;
    if (staleGetMs && Date.now() - sb.createdAt < staleGetMs && rand() < staleGetShare) {
      return send(res, 404, { code: 404, message: `sandbox "${parts[1]}" not found` });
    }
    const answer = { sandboxID: sb.sandboxID, templateID: sb.templateID, state: sb.state, metadata: sb.metadata,
      startedAt: sb.startedAt };
    if (!rule?.omitToken) answer.envdAccessToken = sb.token;
    return send(res, 200, answer);
  }
  recordKill(sb, 'api');
  killSandbox(sb);
  if (after) return sendRule(res, after);
  res.writeHead(204);
  return res.end();
}

async function envd(req, res, id, url, raw) {
  const sb = state.sandboxes.find((s) => s.sandboxID === id && s.state === 'running');
  if (!sb) return send(res, 502, { sandboxId: id, message: 'The sandbox was not found', code: 502 });
  if (req.headers['connect-protocol-version'] !== '1') return send(res, 400, { code: 'invalid_argument', message: 'missing Connect-Protocol-Version' });
  if (sb.token && req.headers['x-access-token'] !== sb.token) {
    return send(res, 401, { code: 'unauthenticated', message: 'invalid access token' });
  }
  const route = url.pathname === '/process.Process/Start' ? 'start' : url.pathname === '/process.Process/List' ? 'processes' : null;
  if (!route || req.method !== 'POST') return send(res, 404, { code: 'unimplemented', message: url.pathname });
  const rule = takeRule(route, id) ?? transient(state.config.faultShare);
  if (rule?.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
  if (rule?.hang) return;
  if (rule?.reset) return req.socket.destroy();
  if (rule?.status) return sendRule(res, rule);
  // A sandbox killed while the call was delayed runs nothing more.
  if (sb.state !== 'running') return send(res, 502, { sandboxId: id, message: 'The sandbox was not found', code: 502 });
  if (route === 'processes') {
    if (req.headers['content-type'] !== 'application/json') return send(res, 415, { code: 'invalid_argument', message: 'content type' });
    if (rule?.body !== undefined) return send(res, 200, rule.body);
    return send(res, 200, { processes: sb.processes.map((p) => ({
      pid: p.pid, tag: null, config: { cmd: p.cmd, args: p.args, envs: p.envs, cwd: p.cwd },
      status: p.running ? 'running' : 'exited',
    })) });
  }
  if (req.headers['content-type'] !== 'application/connect+json') return send(res, 415, { code: 'invalid_argument', message: 'content type' });
  let message;
  try {
    message = unenvelope(Buffer.from(raw, 'latin1'));
  } catch (e) {
    return send(res, 400, { code: 'invalid_argument', message: String(e.message) });
  }
  if (rule?.echo) {
    res.writeHead(200, { 'content-type': 'application/connect+json' });
    return res.end(envelope(0, message));
  }
  // Done, and then answered as a failure: the process shows a moment
  // after the answer, as a Start whose stream was cut may leave it.
  const after = transient(state.config.faultAfterShare);
  if (after) {
    setTimeout(() => {
      if (sb.state === 'running') startProcess(sb, message.process ?? {});
    }, 20);
    return sendRule(res, after);
  }
  const p = startProcess(sb, message.process ?? {});
  const probe = (state.templates[sb.templateID] ?? {}).startProbeMs ?? 0;
  // A command that could not be started (no pid) is reported as ended, as
  // envd does; a template's probe also catches one that dies at once.
  if (!p.pid && p.done) await p.done;
  else if (probe) await Promise.race([p.done, new Promise((r) => setTimeout(r, probe))]);
  res.writeHead(200, { 'content-type': 'application/connect+json' });
  const end = () => ({ event: { end: { exitCode: p.exitCode, exited: true, status: `exit status ${p.exitCode}`, ...(p.error ? { error: p.error } : {}) } } });
  if (!p.running) {
    res.write(envelope(0, end()));
    res.end(envelope(2, {}));
    return;
  }
  res.write(envelope(0, { event: { start: { pid: p.pid } } }));
  p.done.then(() => {
    if (res.destroyed) return;
    res.write(envelope(0, end()));
    res.end(envelope(2, {}));
  });
}

function handler(req, res) {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', async () => {
    const raw = Buffer.concat(chunks).toString('latin1');
    const url = new URL(req.url, 'http://x');
    try {
      if (url.pathname.startsWith('/_control/')) return control(req, res, url, raw);
      const host = (req.headers.host ?? '').replace(/:\d+$/, '');
      const m = /^49983-([^.]+)\.e2b\.test$/.exec(host);
      state.requests.push({ host, method: req.method, path: req.url, headers: req.headers,
        body: m ? Buffer.from(raw, 'latin1').toString('base64') : raw });
      if (m) return await envd(req, res, m[1], url, raw);
      if (host === 'api.e2b.test') return await controlPlane(req, res, url, raw);
      return send(res, 421, { message: `no such host ${host}` });
    } catch (e) {
      return send(res, 500, { message: String(e?.stack ?? e) });
    }
  });
}

function control(req, res, url, raw) {
  const body = raw ? JSON.parse(raw) : {};
  const name = `${req.method} ${url.pathname.slice('/_control/'.length)}`;
  switch (name) {
    case 'GET state':
      return send(res, 200, { sandboxes: state.sandboxes.map(view), requests: state.requests, connects: state.connects,
        kills: state.kills, unanswered: state.unanswered, harnessEnds: state.harnessEnds });
    case 'POST reset':
      reset(body);
      return send(res, 200, {});
    case 'POST config':
      Object.assign(state.config, body);
      if (body.seed !== undefined) rand = seeded(body.seed);
      return send(res, 200, state.config);
    case 'POST kill': {
      const running = state.sandboxes.filter((sb) => sb.state === 'running' &&
        (body.id ? sb.sandboxID === body.id : sb.metadata['vorn.agent-pubkey'] === body.agent));
      if (!running.length) return send(res, 200, {});
      const sb = running[Math.floor(rand() * running.length)];
      recordKill(sb, 'racer');
      killSandbox(sb);
      return send(res, 200, { id: sb.sandboxID });
    }
    case 'POST endharness': {
      // The harness of the agent's first running sandbox that runs one (by
      // start time, then id) ends by itself; the sandbox stays.
      const runs = state.sandboxes.filter((sb) => sb.state === 'running' && harnessRuns(sb) &&
        sb.metadata['vorn.agent-pubkey'] === body.agent);
      runs.sort((a, b) => a.startedAt.localeCompare(b.startedAt) || a.sandboxID.localeCompare(b.sandboxID));
      const sb = runs[0];
      if (!sb) return send(res, 200, {});
      state.harnessEnds.push({ id: sb.sandboxID, at: Date.now() });
      for (const p of sb.processes) {
        if (p.cmd !== 'vorn-acp' || !p.running) continue;
        try {
          process.kill(-p.child.pid, 'SIGKILL');
        } catch {}
      }
      return send(res, 200, { id: sb.sandboxID });
    }
    case 'POST templates':
      Object.assign(state.templates, body);
      return send(res, 200, state.templates);
    case 'POST sandboxes': {
      const ids = [];
      for (const spec of body.sandboxes ?? []) {
        const sb = newSandbox({ ...spec, token: spec.token ?? randomBytes(8).toString('hex') });
        if (spec.harness) startProcess(sb, { cmd: 'sleep', args: ['600'] }).cmd = 'vorn-acp';
        ids.push(sb.sandboxID);
      }
      return send(res, 200, { ids });
    }
    case 'POST script':
      if (body.clear) state.rules = [];
      state.rules.push(...(body.rules ?? []));
      return send(res, 200, { pending: state.rules.length });
    default:
      return send(res, 404, { message: `no control call ${name}` });
  }
}

reset();
const tlsServer = https.createServer(
  { cert: fs.readFileSync(path.join(here, 'tls/cert.pem')), key: fs.readFileSync(path.join(here, 'tls/key.pem')) },
  handler,
);
const server = http.createServer(handler);
server.on('connect', (req, socket, head) => {
  state.connects.push(req.url);
  socket.write('HTTP/1.1 200 Connection Established\r\n\r\n');
  if (head.length) socket.unshift(head);
  tlsServer.emit('connection', socket);
});
// Longer than any pause between a test's calls: a client must not reuse a
// connection the server is just closing.
server.keepAliveTimeout = 120000;
server.listen(Number(opt('--port', '0')), '127.0.0.1', () => {
  process.stdout.write(`http://127.0.0.1:${server.address().port}\n`);
});
function shutdown() {
  reset();
  fs.rmSync(root, { recursive: true, force: true });
  process.exit(0);
}
if (args.includes('--exit-with-stdin')) {
  process.stdin.on('end', shutdown);
  process.stdin.resume();
}
process.on('SIGTERM', shutdown);
