// The huddle audio socket, /huddle/<channel>/audio: a challenge, the
// client's signed authentication message, "joined" (or a refusal), then one
// binary frame per 20 ms: an 8-byte header (sequence, timestamp, level,
// reserved) and an Opus packet. Every session is kept in relay.huddles with
// what the client sent and when, for the tests to read.
//
// A "connect" script rule scripts a session with `huddle` options:
//   challenge: "text" | false (never send one), challengeDelayMs
//   answer: "joined" (default) | "none" | "close" | [frames] (sent as given),
//           answerDelayMs, peerIndex
//   pingEveryMs: pings once joined (payloads "p1", "p2", ...)
//   closeAfterFrames: N, closeCode | dropAfterFrames: N (cut without a close frame)
//   ignoreClose: the client's close frame is noted (session.closeFrame) and
//           never answered; the session ends when the client drops the socket
// plus the rule's own `send` (frames before the challenge), `drop` and `close`.
import { randomBytes } from 'node:crypto';
import { authEventError } from '../auth/nip42.mjs';
import { Connection } from './connection.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const now = () => performance.timeOrigin + performance.now();

const sortedKeys = (o) => {
  const keys = Object.keys(o);
  return keys.every((k, i) => i === 0 || keys[i - 1] < k);
};

// Why an authentication message is refused, or null.
function authProblem(msg, { challenge, relayUrls }) {
  if (msg === null || typeof msg !== 'object' || Array.isArray(msg)) return 'auth message must be a JSON object';
  if (!sortedKeys(msg)) return `auth message keys out of order: ${Object.keys(msg).join(',')}`;
  if (msg.type !== 'auth') return 'auth message type must be "auth"';
  if (msg.protocol_version !== 3) return `unsupported protocol_version ${JSON.stringify(msg.protocol_version)}`;
  if (!(msg.parent_channel_id === null || (typeof msg.parent_channel_id === 'string' && UUID.test(msg.parent_channel_id)))) {
    return 'parent_channel_id must be a lowercase UUID or null';
  }
  const ev = msg.event;
  if (ev === null || typeof ev !== 'object') return 'auth message has no event';
  if (!sortedKeys(ev)) return `event keys out of order: ${Object.keys(ev).join(',')}`;
  const err = authEventError(ev, { challenge, relayUrls });
  if (err) return err;
  if (ev.content !== '' || ev.tags.length !== 2 || ev.tags[0][0] !== 'relay' || ev.tags[1][0] !== 'challenge') {
    return 'auth event must have empty content and the tags relay, challenge in that order';
  }
  return null;
}

export class HuddleAudioConnection extends Connection {
  constructor(relay, ws, { id, path, headers }) {
    super(relay, ws, { id, path });
    this.hostHeader = headers.host;
    this.session = {
      conn: id, channel: path.split('/')[2], openedAt: now(), challenge: undefined,
      authText: undefined, auth: undefined, authProblem: undefined, joinedAt: undefined, peerIndex: undefined,
      frames: [], texts: [], pings: [], pongs: [], closeFrame: undefined, closed: undefined,
    };
    relay.huddles.push(this.session);
  }

  start(rule) {
    const { ws } = this;
    const h = rule?.huddle ?? {};
    this.options = h;
    ws.on('message', (data, isBinary) => {
      if (isBinary) this.onBinary(Buffer.from(data));
      else this.onText(data.toString('utf8'));
    });
    ws.on('ping', (data) => ws.pong(data));
    if (h.ignoreClose) {
      // In place of ws's own handler, which answers the close at once.
      ws._receiver.removeAllListeners('conclude');
      ws._receiver.on('conclude', (code) => { this.session.closeFrame = { code, at: now() }; });
    }
    ws.on('pong', (data) => this.session.pongs.push({ payload: data.toString('utf8'), at: now() }));
    ws.on('close', (code, reason) => {
      this.clearTimers();
      this.session.closed = { code, reason: reason.toString('utf8'), at: now() };
      this.relay.connections.delete(this.id);
    });
    ws.on('error', (e) => this.relay.log(`huddle ${this.id}: ${e.message}`));

    if (rule?.send) this.sendFrames(rule.send);
    if (h.challenge !== false) this.later(h.challengeDelayMs ?? 0, () => this.sendChallenge(h.challenge));
    if (rule?.drop) this.terminate();
    else if (rule?.close) this.close(rule.close);
  }

  sendChallenge(challenge) {
    this.session.challenge = challenge ?? randomBytes(16).toString('hex');
    this.sendFrame({ type: 'challenge', challenge: this.session.challenge });
  }

  onText(text) {
    if (this.session.authText !== undefined || this.session.challenge === undefined) {
      this.session.texts.push({ text, at: now() });
      return;
    }
    this.session.authText = text;
    let msg;
    try {
      msg = JSON.parse(text);
    } catch {
      msg = undefined;
    }
    this.session.auth = msg;
    const problem = msg === undefined
      ? 'auth message is not JSON'
      : authProblem(msg, { challenge: this.session.challenge, relayUrls: this.relay.relayUrls(this.hostHeader) });
    this.session.authProblem = problem ?? undefined;
    const h = this.options;
    this.later(h.answerDelayMs ?? 0, () => this.answer(problem));
  }

  answer(problem) {
    const h = this.options;
    if (h.answer === 'none') return;
    if (h.answer === 'close') {
      this.close({ code: 1000 });
      return;
    }
    if (Array.isArray(h.answer)) {
      this.sendFrames(h.answer);
      return;
    }
    if (problem) {
      this.sendFrame({ type: 'error', message: problem });
      return;
    }
    this.session.peerIndex = h.peerIndex ?? (this.relay.huddles.filter((s) => s.joinedAt !== undefined).length % 256);
    this.session.joinedAt = now();
    this.sendFrame({ type: 'joined', peer_index: this.session.peerIndex });
    if (h.pingEveryMs) this.pingLoop(1);
  }

  pingLoop(n) {
    this.later(this.options.pingEveryMs, () => {
      if (!this.open) return;
      const payload = `p${n}`;
      this.ws.ping(Buffer.from(payload));
      this.session.pings.push({ payload, at: now() });
      this.pingLoop(n + 1);
    });
  }

  onBinary(data) {
    const at = now();
    if (data.length < 8) {
      this.session.frames.push({ at, short: data.toString('base64') });
      return;
    }
    this.session.frames.push({
      at,
      seq: data.readUInt16BE(0),
      ts: data.readUInt32BE(2),
      level: data.readInt8(6),
      reserved: data[7],
      packetBase64: data.subarray(8).toString('base64'),
    });
    const h = this.options;
    const n = this.session.frames.length;
    if (h.closeAfterFrames === n) this.close({ code: h.closeCode ?? 1000 });
    if (h.dropAfterFrames === n) this.terminate();
  }

  summary() {
    return { id: this.id, path: this.path, huddle: true, challenge: this.session.challenge };
  }
}
