// A stand-in for the outside speech-synthesis service. It answers with real
// speech: espeak-ng's WAV (22050 Hz, mono, 16-bit), or on request the same
// speech reshaped by sox or by hand into the forms a service may send.
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// variant -> what is done to espeak-ng's file
//   espeak      espeak-ng's own file, as written to disk
//   streamed    espeak-ng writing to a pipe: sizes it could not know yet
//   stereo-44k  sox: two channels at 44.1 kHz, 16-bit
//   8bit        sox: 8-bit unsigned
//   float       sox: 32-bit IEEE float
//   extensible  sox: three channels, so sox writes the extensible header
//   odd-chunks  an odd-sized chunk with its pad byte before "fmt " and "data"
//   two-data    a first "data" chunk of noise, then the speech in a second
//   six-minutes-stereo
//               not espeak-ng's: six minutes of a voiced sound, 44.1 kHz
//               stereo, 16-bit (63.5 MB), a long answer's size
export const VARIANTS = ['espeak', 'streamed', 'stereo-44k', '8bit', 'float', 'extensible', 'odd-chunks', 'two-data',
  'six-minutes-stereo'];

const SOX_ARGS = {
  'stereo-44k': ['-c', '2', '-r', '44100', '-b', '16'],
  '8bit': ['-b', '8'],
  float: ['-e', 'floating-point', '-b', '32'],
  extensible: ['-c', '3', '-b', '16'],
};

function chunk(id, body) {
  const head = Buffer.alloc(8);
  head.write(id, 0, 'latin1');
  head.writeUInt32LE(body.length, 4);
  return Buffer.concat([head, body, body.length % 2 ? Buffer.alloc(1) : Buffer.alloc(0)]);
}

// The chunks of a RIFF/WAVE file, in order: [{id, body}].
export function wavChunks(file) {
  const chunks = [];
  for (let p = 12; p + 8 <= file.length;) {
    const id = file.toString('latin1', p, p + 4);
    const n = file.readUInt32LE(p + 4);
    chunks.push({ id, body: file.subarray(p + 8, Math.min(file.length, p + 8 + n)) });
    p += 8 + n + (n % 2);
  }
  return chunks;
}

function riff(chunks) {
  const body = Buffer.concat([Buffer.from('WAVE', 'latin1'), ...chunks.map((c) => chunk(c.id, c.body))]);
  const head = Buffer.alloc(8);
  head.write('RIFF', 0, 'latin1');
  head.writeUInt32LE(body.length, 4);
  return Buffer.concat([head, body]);
}

// A voiced sound swelling and fading each second, `seconds` long, 44.1 kHz
// stereo: one second is computed, then repeated.
function longStereo(seconds) {
  const rate = 44100;
  const second = Buffer.alloc(rate * 4);
  let phase = 0;
  for (let i = 0; i < rate; i += 1) {
    phase += (2 * Math.PI * 140) / rate;
    let v = 0;
    for (let h = 1; h <= 6; h += 1) v += Math.sin(h * phase) / h;
    const s = Math.round(6000 * v * Math.sin((Math.PI * i) / rate));
    second.writeInt16LE(s, 4 * i);
    second.writeInt16LE(Math.round(s / 2), 4 * i + 2);
  }
  const data = Buffer.alloc(second.length * seconds);
  for (let k = 0; k < seconds; k += 1) second.copy(data, k * second.length);
  const fmt = Buffer.alloc(16);
  fmt.writeUInt16LE(1, 0);
  fmt.writeUInt16LE(2, 2);
  fmt.writeUInt32LE(rate, 4);
  fmt.writeUInt32LE(rate * 4, 8);
  fmt.writeUInt16LE(4, 12);
  fmt.writeUInt16LE(16, 14);
  return riff([{ id: 'fmt ', body: fmt }, { id: 'data', body: data }]);
}
let sixMinutes;

// espeak-ng's speech of `text` in the given variant, as file bytes.
export function synthesize(text, variant = 'espeak') {
  if (!VARIANTS.includes(variant)) throw new Error(`unknown speech variant ${variant}`);
  if (variant === 'six-minutes-stereo') {
    sixMinutes ??= longStereo(360);
    return sixMinutes;
  }
  if (variant === 'streamed') return execFileSync('espeak-ng', ['--stdout'], { input: text, maxBuffer: 1 << 28 });
  const dir = mkdtempSync(join(tmpdir(), 'vorn-speech-'));
  try {
    const plain = join(dir, 'speech.wav');
    execFileSync('espeak-ng', ['-w', plain], { input: text });
    if (SOX_ARGS[variant]) {
      const out = join(dir, 'out.wav');
      execFileSync('sox', [plain, ...SOX_ARGS[variant], out]);
      return readFileSync(out);
    }
    const file = readFileSync(plain);
    if (variant === 'odd-chunks') {
      const chunks = wavChunks(file);
      return riff([{ id: 'LIST', body: Buffer.from('INFOISFT\x03\0\0\0vo\0', 'latin1') }, ...chunks.slice(0, 1),
        { id: 'junk', body: Buffer.from('odd') }, ...chunks.slice(1)]);
    }
    if (variant === 'two-data') {
      const chunks = wavChunks(file);
      const noise = Buffer.alloc(4410);
      for (let i = 0; i < noise.length; i += 2) noise.writeInt16LE(((i * 7919) % 20000) - 10000, i);
      return riff([chunks[0], { id: 'data', body: noise }, ...chunks.slice(1)]);
    }
    return file;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const readBody = (req) => new Promise((resolve, reject) => {
  const parts = [];
  req.on('data', (d) => parts.push(d));
  req.on('end', () => resolve(Buffer.concat(parts)));
  req.on('error', reject);
});

// The service on 127.0.0.1. Speech is POSTed to /v1/audio/speech with a
// bearer token; /_control/ scripts answers and shows what was asked.
//   opts: {token, variant, port}
export class SpeechService {
  constructor({ token = 'speech-token', variant = 'espeak' } = {}) {
    this.token = token;
    this.variant = variant;
    this.requests = [];
    this.scripts = [];
    this.held = new Set();
    this.server = http.createServer((req, res) => this.onRequest(req, res).catch((e) => {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'text/plain' });
      res.end(`speech service error: ${e.message}`);
    }));
  }

  async listen(port = 0) {
    await new Promise((resolve) => this.server.listen(port, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}`;
    this.speechUrl = `${this.url}/v1/audio/speech`;
    return this;
  }

  async stop() {
    for (const s of this.held) s.destroy();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  async onRequest(req, res) {
    const body = await readBody(req);
    const path = new URL(req.url, 'http://speech').pathname;
    if (path.startsWith('/_control/')) return this.control(req, res, path, body);
    const record = { time: Date.now(), method: req.method, path, headers: req.headers, body: body.toString('utf8') };
    this.requests.push(record);
    const rule = this.scripts.shift();
    if (rule?.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
    if (rule?.hang) {
      this.held.add(req.socket);
      record.status = 'held';
      return undefined;
    }
    if (rule?.drop) {
      req.socket.destroy();
      record.status = 'dropped';
      return undefined;
    }
    if (rule?.status !== undefined) return this.answer(res, record, rule.status, rule.body ?? '', 'text/plain');
    if (req.method !== 'POST' || path !== '/v1/audio/speech') return this.answer(res, record, 404, 'not found');
    if (req.headers.authorization !== `Bearer ${this.token}`) return this.answer(res, record, 401, 'bad token');
    let request;
    try {
      request = JSON.parse(record.body);
    } catch {
      return this.answer(res, record, 400, 'body is not JSON');
    }
    const keys = Object.keys(request ?? {});
    record.json = request;
    if (typeof request?.input !== 'string' || typeof request.model !== 'string' || request.response_format !== 'wav') {
      return this.answer(res, record, 400, 'want {"model", "input", "response_format": "wav"}');
    }
    record.keys = keys;
    const wav = synthesize(request.input, rule?.variant ?? this.variant);
    return this.answer(res, record, 200, wav, 'audio/wav');
  }

  answer(res, record, status, body, type = 'text/plain') {
    record.status = status;
    res.writeHead(status, { 'content-type': type, 'content-length': Buffer.byteLength(body) });
    res.end(body);
  }

  async control(req, res, path, body) {
    const reply = (value) => {
      res.writeHead(200, { 'content-type': 'application/json', connection: 'close' });
      res.end(JSON.stringify(value));
    };
    const parsed = body.length ? JSON.parse(body.toString('utf8')) : {};
    if (path === '/_control/requests') return reply(this.requests);
    // {answers: [{variant?, status?, body?, delayMs?, hang?, drop?}]}: one per request, in order
    if (path === '/_control/script') {
      this.scripts.push(...(parsed.answers ?? []));
      return reply({ pending: this.scripts.length });
    }
    if (path === '/_control/reset') {
      this.requests = [];
      this.scripts = [];
      if (parsed.variant) this.variant = parsed.variant;
      return reply({ reset: true });
    }
    res.writeHead(404, { connection: 'close' });
    res.end();
    return undefined;
  }
}

export async function startSpeechService(opts = {}) {
  return new SpeechService(opts).listen(opts.port);
}
