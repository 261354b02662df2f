// The dev relay: NIP-01/NIP-42 over WebSocket and the relay's HTTP interface
// on one loopback port, with scripted answers and a record of all traffic.
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { generateSecretKey, getPublicKey } from 'nostr-tools/pure';
import { hexToBytes } from '@noble/hashes/utils';
import { EventStore } from './core/store.mjs';
import { DmBook } from './core/dms.mjs';
import { WorkflowBook } from './core/workflows.mjs';
import { ModerationBook } from './core/moderation.mjs';
import { BlobStore } from './core/blobs.mjs';
import { Gates, ScriptBook, delayOf } from './control/script.mjs';
import { Recorder } from './control/recorder.mjs';
import { checkNip98 } from './auth/nip98.mjs';
import { routes, findRoute } from './http/routes.mjs';
import { controlRoutes } from './http/control.mjs';
import { readBody, send, error, sleep } from './http/util.mjs';
import { wsRoutes, findWsRoute } from './ws/routes.mjs';
import { BurstRunner } from './control/burst.mjs';

const HOST = '127.0.0.1';
const MAX_WS_MESSAGE = 16 << 20;

const STATUS_LINE = (status) => `HTTP/1.1 ${status} ${http.STATUS_CODES[status] ?? 'Unknown'}\r\n`;

export class Relay {
  // opts: {port, auth, selfKey (hex secret), verbose}
  constructor(opts = {}) {
    this.opts = opts;
    // Kept: the relay signs its own channel records and membership
    // notifications with it, as a real relay does.
    this.selfSecret = opts.selfKey ? hexToBytes(opts.selfKey) : generateSecretKey();
    this.selfPubkey = getPublicKey(this.selfSecret);
    this.store = new EventStore();
    this.dms = new DmBook(this);
    this.workflows = new WorkflowBook(this);
    // What the relay does itself with the writes it takes.
    this.books = [this.dms, this.workflows];
    this.moderation = new ModerationBook(this);
    this.blobs = new BlobStore();
    this.scripts = new ScriptBook();
    this.gates = new Gates();
    this.recorder = new Recorder();
    this.config = this.initialConfig();
    this.connections = new Map();
    this.huddles = []; // huddle audio sessions, see ws/huddle.mjs
    this.nextConnId = 1;
    this.held = new Set(); // HTTP answers a script holds back for good
    this.bursts = new BurstRunner(this);
    this.routes = routes;
    this.wsRoutes = wsRoutes;
    this.server = http.createServer((req, res) => {
      this.onRequest(req, res).catch((e) => {
        this.log(`http ${req.method} ${req.url}: ${e.stack}`);
        if (!res.headersSent) send(res, error(500, `internal relay error: ${e.message}`));
      });
    });
    this.server.on('upgrade', (req, socket, head) => {
      this.onUpgrade(req, socket, head).catch((e) => {
        this.log(`upgrade ${req.url}: ${e.stack}`);
        socket.destroy();
      });
    });
    this.wss = new WebSocketServer({ noServer: true, autoPong: false, maxPayload: MAX_WS_MESSAGE });
    this.store.onEvent((ev) => {
      for (const conn of this.connections.values()) conn.deliver?.(ev);
    });
  }

  initialConfig() {
    return { auth: Boolean(this.opts.auth), info: {} };
  }

  log(text) {
    process.stderr.write(`relay: ${text}\n`);
  }

  async listen() {
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.opts.port ?? 0, HOST, resolve);
    });
    const { port } = this.server.address();
    this.port = port;
    this.url = `ws://${HOST}:${port}`;
    this.httpUrl = `http://${HOST}:${port}`;
    return this;
  }

  // The URLs a client may put in its NIP-42 "relay" tag.
  relayUrls(hostHeader) {
    return hostHeader ? [this.url, `ws://${hostHeader}`] : [this.url];
  }

  reset({ keepConnections = false } = {}) {
    this.store.clear();
    for (const book of this.books) book.clear();
    this.blobs.clear();
    this.scripts.clear();
    this.gates.clear();
    this.recorder.clear();
    this.huddles = [];
    this.config = this.initialConfig();
    this.bursts.stop();
    for (const res of this.held) res.destroy();
    this.held.clear();
    if (!keepConnections) {
      for (const conn of this.connections.values()) {
        conn.silenced = true;
        conn.terminate();
      }
    }
  }

  async stop() {
    for (const conn of this.connections.values()) conn.terminate();
    for (const res of this.held) res.destroy();
    this.bursts.stop();
    this.wss.close();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  async onRequest(req, res) {
    const host = req.headers.host ?? `${HOST}:${this.port}`;
    const target = new URL(req.url, `http://${host}`);
    const path = target.pathname;
    const receivedAt = performance.timeOrigin + performance.now();
    const body = await readBody(req);
    const ctx = {
      relay: this, req, res, body, path, query: target.searchParams,
      method: req.method, url: `http://${host}${req.url}`, httpBase: `http://${host}`,
    };
    if (path.startsWith('/_control/')) {
      // Tests block in synchronous child runs between control calls; a kept
      // connection can be dropped by the idle timer meanwhile and then fail
      // the next call ("other side closed"). One connection per call.
      const answer = await this.dispatch(controlRoutes, ctx);
      send(res, { ...answer, headers: { ...answer.headers, connection: 'close' } });
      return;
    }
    const record = this.recorder.request({ method: req.method, path, url: req.url, headers: req.headers, body, port: req.socket.remotePort, at: receivedAt });
    ctx.record = record;
    const rule = this.scripts.takeHttp(req.method, path, body);
    if (rule) {
      record.scripted = rule.id;
      // `process: true` runs the real route first (the write is stored), then
      // answers as scripted: an answer lost after the relay acted on it.
      const processed = rule.process ? await this.dispatch(this.routes, ctx) : undefined;
      if (rule.delayMs) await sleep(delayOf(rule));
      if (rule.holdUntil) await this.gates.wait(rule.holdUntil);
      if (rule.drop) {
        record.status = 'dropped';
        req.socket.destroy();
        return;
      }
      if (rule.hang) {
        record.status = 'held';
        this.held.add(req.socket);
        return;
      }
      if (rule.status !== undefined) {
        const answer = { status: rule.status, headers: rule.headers ?? {}, body: rule.body, head: req.method === 'HEAD' };
        this.finish(res, record, answer);
        return;
      }
      if (processed) {
        processed.head = req.method === 'HEAD';
        this.finish(res, record, processed);
        return;
      }
    }
    const answer = await this.dispatch(this.routes, ctx);
    answer.head = req.method === 'HEAD';
    this.finish(res, record, answer);
  }

  finish(res, record, answer) {
    record.status = answer.status;
    if (!Buffer.isBuffer(answer.body)) record.response = answer.body;
    if (this.opts.verbose) this.log(`${record.method} ${record.url} -> ${answer.status}`);
    send(res, answer);
    record.answeredAt = performance.timeOrigin + performance.now();
  }

  async dispatch(table, ctx) {
    let found;
    try {
      found = findRoute(table, ctx.method, ctx.path);
    } catch {
      return error(400, 'malformed path');
    }
    if (!found.route) {
      if (found.allowed.length) return { ...error(405, 'method not allowed'), headers: { allow: found.allowed.join(', ') } };
      return error(404, 'not found');
    }
    if (found.route.auth === 'nip98') {
      const auth = await checkNip98({ header: ctx.req.headers.authorization, url: ctx.url, method: ctx.method, body: ctx.body });
      ctx.record.authPubkey = auth.pubkey;
      if (auth.error) {
        ctx.record.authError = auth.error;
        return error(401, `unauthorized: ${auth.error}`);
      }
    }
    return found.route.handler(ctx, found.params);
  }

  async onUpgrade(req, socket, head) {
    const path = new URL(req.url, 'http://relay').pathname;
    const rule = this.scripts.takeWs('upgrade', { path });
    if (rule?.delayMs) await sleep(delayOf(rule));
    if (rule?.drop) {
      socket.destroy();
      return;
    }
    const route = findWsRoute(this.wsRoutes, path);
    const status = rule?.status ?? (route ? undefined : 404);
    if (status !== undefined) {
      const text = typeof rule?.body === 'string' ? rule.body : JSON.stringify(rule?.body ?? { error: 'no WebSocket endpoint here' });
      socket.end(`${STATUS_LINE(status)}Content-Type: text/plain\r\nContent-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`);
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const id = this.nextConnId++;
      const conn = new route.handler(this, ws, { id, path, headers: req.headers });
      this.connections.set(id, conn);
      this.recorder.frame(id, 'open', { path, headers: req.headers });
      conn.start(this.scripts.takeWs('connect', { path, connId: id }));
    });
  }
}

export async function createRelay(opts) {
  return new Relay(opts).listen();
}
