// One NIP-01/NIP-42 client connection. Frames of a connection are handled
// one after another, so scripted delays hold back later answers too and the
// order of answers always follows the order of requests.
import { randomBytes } from 'node:crypto';
import { eventError } from '../core/events.mjs';
import { filtersError, matchesAny } from '../core/filters.mjs';
import { authEventError } from '../auth/nip42.mjs';
import { sleep } from '../http/util.mjs';
import { delayOf } from '../control/script.mjs';
import { Connection } from './connection.mjs';

const MAX_SUB_ID = 64;
const AUTH_REQUIRED = 'auth-required: this relay requires NIP-42 authentication';

export class NostrConnection extends Connection {
  constructor(relay, ws, { id, path, headers }) {
    super(relay, ws, { id, path });
    this.hostHeader = headers.host;
    this.subs = new Map();
    this.authed = new Set();
    this.challenge = undefined;
    this.pong = true;
    this.queue = Promise.resolve();
  }

  start(rule) {
    const { ws } = this;
    ws.on('message', (data, isBinary) => {
      if (isBinary) {
        this.record('in', { binaryBase64: Buffer.from(data).toString('base64') });
        return;
      }
      const text = data.toString('utf8');
      this.record('in', { text });
      this.queue = this.queue.then(() => this.handle(text)).catch((e) => this.relay.log(`ws ${this.id}: ${e.stack}`));
    });
    ws.on('ping', (data) => {
      this.record('in', { ping: data.toString('base64') });
      if (!this.pong) return;
      ws.pong(data);
      this.record('out', { pong: data.toString('base64') });
    });
    ws.on('pong', (data) => this.record('in', { pong: data.toString('base64') }));
    ws.on('close', (code, reason) => {
      this.clearTimers();
      this.record('close', { code, reason: reason.toString('utf8') });
      this.relay.connections.delete(this.id);
    });
    ws.on('error', (e) => this.relay.log(`ws ${this.id}: ${e.message}`));

    if (rule?.send) this.sendFrames(rule.send);
    if (rule?.pong === false) this.pong = false;
    if (rule?.auth !== false) {
      const challenge = rule?.challenge;
      if (rule?.authDelayMs) this.later(rule.authDelayMs, () => this.sendChallenge(challenge));
      else this.sendChallenge(challenge);
    }
    if (rule?.drop) this.terminate();
    else if (rule?.close) this.close(rule.close);
  }

  sendChallenge(challenge) {
    this.challenge = challenge ?? randomBytes(16).toString('hex');
    this.sendFrame(['AUTH', this.challenge]);
  }

  mayAct() {
    return !this.relay.config.auth || this.authed.size > 0;
  }

  async handle(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (e) {
      this.sendFrame(['NOTICE', `invalid: message is not JSON: ${e.message}`]);
      return;
    }
    if (!Array.isArray(msg) || typeof msg[0] !== 'string') {
      this.sendFrame(['NOTICE', 'invalid: a message must be a JSON array that starts with its type']);
      return;
    }
    switch (msg[0]) {
      case 'EVENT': return this.onEvent(msg);
      case 'REQ': return this.onReq(msg);
      case 'CLOSE': return this.onClose(msg);
      case 'AUTH': return this.onAuth(msg);
      case 'COUNT': return this.onCount(msg);
      default:
        this.sendFrame(['NOTICE', `invalid: unknown message type ${JSON.stringify(msg[0])}`]);
        return undefined;
    }
  }

  // Runs a scripted rule around the normal handling. `normal(silent)` does
  // the work and, unless silent, sends the answer; `scripted()` sends the
  // rule's own answer when it has one.
  async withRule(rule, normal, scripted) {
    if (!rule) return normal(false);
    if (rule.delayMs) await sleep(delayOf(rule));
    if (rule.send) this.sendFrames(rule.send);
    if (rule.drop === true || rule.drop === 'before') return this.terminate();
    const own = scripted?.(rule);
    if (own || rule.noAnswer) {
      if (rule.process) await normal(true);
      own?.();
    } else {
      await normal(false);
    }
    if (rule.then) this.sendFrames(rule.then);
    if (rule.drop === 'after') this.terminate();
    else if (rule.close) this.close(rule.close);
    return undefined;
  }

  // `ok.eventId` answers for another event than the one received.
  okScript(id) {
    return (rule) => rule.ok && (() => this.sendFrame(['OK', rule.ok.eventId ?? id, rule.ok.accepted ?? false, rule.ok.message ?? '']));
  }

  onEvent(msg) {
    const ev = msg[1];
    const id = typeof ev?.id === 'string' ? ev.id : '';
    const rule = this.relay.scripts.takeWs('EVENT', { path: this.path, connId: this.id, kind: ev?.kind });
    return this.withRule(rule, (silent) => {
      let answer;
      if (!this.mayAct()) {
        answer = { accepted: false, message: AUTH_REQUIRED };
      } else {
        const invalid = eventError(ev);
        answer = invalid ? { accepted: false, message: invalid } : this.relay.store.submit(ev);
      }
      if (!silent) this.sendFrame(['OK', id, answer.accepted, answer.message]);
    }, this.okScript(id));
  }

  onAuth(msg) {
    const ev = msg[1];
    const id = typeof ev?.id === 'string' ? ev.id : '';
    const rule = this.relay.scripts.takeWs('AUTH', { path: this.path, connId: this.id, kind: ev?.kind });
    return this.withRule(rule, (silent) => {
      const err = authEventError(ev, { challenge: this.challenge, relayUrls: this.relay.relayUrls(this.hostHeader) });
      if (!err) this.authed.add(ev.pubkey);
      if (!silent) this.sendFrame(['OK', id, !err, err ?? '']);
    }, this.okScript(id));
  }

  subIdError(subId) {
    if (typeof subId !== 'string' || subId === '') return 'a subscription id must be a non-empty string';
    if (subId.length > MAX_SUB_ID) return `a subscription id may hold at most ${MAX_SUB_ID} characters`;
    return null;
  }

  onReq(msg) {
    const [, subId, ...filters] = msg;
    const badId = this.subIdError(subId);
    if (badId) {
      this.sendFrame(['NOTICE', `invalid: ${badId}`]);
      return undefined;
    }
    const rule = this.relay.scripts.takeWs('REQ', { path: this.path, connId: this.id, subId });
    return this.withRule(rule, (silent) => {
      this.subs.delete(subId);
      let refusal = null;
      if (!this.mayAct()) refusal = AUTH_REQUIRED;
      else if (filters.length === 0) refusal = 'invalid: REQ needs at least one filter';
      else {
        const err = filtersError(filters);
        if (err) refusal = `invalid: ${err}`;
      }
      if (refusal) {
        if (!silent) this.sendFrame(['CLOSED', subId, refusal]);
        return;
      }
      this.subs.set(subId, filters);
      if (silent) return;
      for (const ev of this.relay.store.query(filters)) this.sendFrame(['EVENT', subId, ev]);
      if (!rule?.noEose) this.sendFrame(['EOSE', subId]);
    }, (r) => r.closed !== undefined && (() => {
      this.subs.delete(subId);
      this.sendFrame(['CLOSED', subId, r.closed]);
    }));
  }

  onClose(msg) {
    const subId = msg[1];
    const rule = this.relay.scripts.takeWs('CLOSE', { path: this.path, connId: this.id, subId });
    return this.withRule(rule, () => { this.subs.delete(subId); });
  }

  onCount(msg) {
    const [, subId, ...filters] = msg;
    const badId = this.subIdError(subId);
    if (badId) {
      this.sendFrame(['NOTICE', `invalid: ${badId}`]);
      return undefined;
    }
    const rule = this.relay.scripts.takeWs('COUNT', { path: this.path, connId: this.id, subId });
    return this.withRule(rule, (silent) => {
      let refusal = null;
      if (!this.mayAct()) refusal = AUTH_REQUIRED;
      else if (filters.length === 0) refusal = 'invalid: COUNT needs at least one filter';
      else {
        const err = filtersError(filters);
        if (err) refusal = `invalid: ${err}`;
      }
      if (silent) return;
      if (refusal) this.sendFrame(['CLOSED', subId, refusal]);
      else this.sendFrame(['COUNT', subId, { count: this.relay.store.count(filters) }]);
    }, (r) => r.closed !== undefined && (() => this.sendFrame(['CLOSED', subId, r.closed])));
  }

  // Live delivery of a newly accepted event; limits apply to stored events only.
  deliver(ev) {
    for (const [subId, filters] of this.subs) {
      if (matchesAny(filters, ev)) this.sendFrame(['EVENT', subId, ev]);
    }
  }

  summary() {
    return {
      id: this.id, path: this.path, authed: [...this.authed], subscriptions: Object.fromEntries(this.subs),
      challenge: this.challenge, pong: this.pong,
    };
  }
}
