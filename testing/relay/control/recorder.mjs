// What the relay saw and sent, for assertions. Bounded so a long run cannot
// exhaust memory; the sequence numbers keep counting.
const MAX_RECORDS = 50000;
const MAX_BODY_BYTES = 1 << 20;

function bounded(list, item) {
  list.push(item);
  if (list.length > MAX_RECORDS) list.splice(0, list.length - MAX_RECORDS);
}

export class Recorder {
  constructor() {
    this.seq = 0;
    this.clear();
  }

  clear() {
    this.http = [];
    this.frames = [];
  }

  // body: Buffer. Text bodies are kept as text, others as base64. port: the
  // client's TCP port, which tells the requests of racing clients apart.
  // `at`: when the request began to arrive, and `answeredAt` (set once the
  // answer is written) when it was answered, in the frames' milliseconds.
  request({ method, path, url, headers, body, port, at }) {
    const text = body.toString('utf8');
    const isText = Buffer.from(text, 'utf8').equals(body);
    const kept = body.length > MAX_BODY_BYTES ? body.subarray(0, MAX_BODY_BYTES) : body;
    const rec = {
      seq: ++this.seq, time: Date.now(), at: at ?? performance.timeOrigin + performance.now(), method, path, url, headers, port,
      authTag: headers['x-auth-tag'],
      bodySize: body.length,
      body: isText ? kept.toString('utf8') : undefined,
      bodyBase64: isText ? undefined : kept.toString('base64'),
      bodyTruncated: body.length > MAX_BODY_BYTES || undefined,
    };
    bounded(this.http, rec);
    return rec;
  }

  // dir: "in", "out", "open", "close". `at`: wall-clock milliseconds with
  // their fraction, for latencies against another process's clock.
  frame(conn, dir, fields) {
    const rec = { seq: ++this.seq, time: Date.now(), at: performance.timeOrigin + performance.now(), conn, dir, ...fields };
    bounded(this.frames, rec);
    return rec;
  }
}
