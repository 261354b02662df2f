// What every WebSocket endpoint of the relay does with its connection:
// timers that die with it, scripted frames out (recorded), close and cut.
export class Connection {
  constructor(relay, ws, { id, path }) {
    this.relay = relay;
    this.ws = ws;
    this.id = id;
    this.path = path;
    this.timers = new Set();
  }

  record(dir, fields) {
    // A connection ended by a reset belongs to the test before it.
    if (this.silenced) return;
    this.relay.recorder.frame(this.id, dir, fields);
  }

  later(ms, fn) {
    const t = setTimeout(() => { this.timers.delete(t); fn(); }, ms);
    this.timers.add(t);
  }

  clearTimers() {
    for (const t of this.timers) clearTimeout(t);
  }

  get open() {
    return this.ws.readyState === this.ws.OPEN;
  }

  // Arrays and other JSON values go out as JSON text, strings as they are;
  // {binaryBase64} and {ping} make binary and ping frames.
  sendFrame(frame) {
    if (!this.open) return;
    if (frame && typeof frame === 'object' && !Array.isArray(frame) && typeof frame.binaryBase64 === 'string') {
      this.ws.send(Buffer.from(frame.binaryBase64, 'base64'), { binary: true });
      this.record('out', { binaryBase64: frame.binaryBase64 });
    } else if (frame && typeof frame === 'object' && !Array.isArray(frame) && 'ping' in frame) {
      this.ws.ping(Buffer.from(String(frame.ping)));
      this.record('out', { ping: Buffer.from(String(frame.ping)).toString('base64') });
    } else {
      const text = typeof frame === 'string' ? frame : JSON.stringify(frame);
      this.ws.send(text);
      this.record('out', { text });
    }
  }

  sendFrames(frames) {
    for (const f of frames) this.sendFrame(f);
  }

  terminate() {
    this.ws.terminate();
  }

  close({ code, reason } = {}) {
    this.ws.close(code, reason);
  }
}
