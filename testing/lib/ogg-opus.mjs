// Ogg Opus files (RFC 7845) from raw Opus packets, so an independent decoder
// (ffmpeg's own Opus decoder) can read what a huddle received.
//
//   writeFileSync('speech.ogg', oggOpus(packets, { preSkip: 312 }));
//   const pcm = decodeWithFfmpeg('speech.ogg');   // Float32Array, 48 kHz mono
import { execFileSync } from 'node:child_process';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let i = 0; i < 256; i++) {
    let r = i << 24;
    for (let k = 0; k < 8; k++) r = (r & 0x80000000) ? ((r << 1) ^ 0x04c11db7) : (r << 1);
    t[i] = r >>> 0;
  }
  return t;
})();

function crc(bytes) {
  let c = 0;
  for (const b of bytes) c = ((c << 8) ^ CRC_TABLE[((c >>> 24) ^ b) & 0xff]) >>> 0;
  return c >>> 0;
}

// One page holding one packet.
function page(packet, { granule, serial, sequence, flags }) {
  const lacing = [];
  for (let n = packet.length; ; n -= 255) {
    lacing.push(Math.min(n, 255));
    if (n < 255) break;
  }
  const head = Buffer.alloc(27 + lacing.length);
  head.write('OggS', 0, 'latin1');
  head[4] = 0;
  head[5] = flags;
  head.writeBigInt64LE(BigInt(granule), 6);
  head.writeUInt32LE(serial, 14);
  head.writeUInt32LE(sequence, 18);
  head[26] = lacing.length;
  lacing.forEach((l, i) => { head[27 + i] = l; });
  const out = Buffer.concat([head, packet]);
  out.writeUInt32LE(crc(out), 22);
  return out;
}

// packets: Buffers of 20 ms mono Opus packets, in order.
export function oggOpus(packets, { preSkip = 312, serial = 0x766f726e } = {}) {
  const opusHead = Buffer.alloc(19);
  opusHead.write('OpusHead', 0, 'latin1');
  opusHead[8] = 1;
  opusHead[9] = 1;
  opusHead.writeUInt16LE(preSkip, 10);
  opusHead.writeUInt32LE(48000, 12);
  const vendor = Buffer.from('vorn test kit');
  const opusTags = Buffer.concat([Buffer.from('OpusTags', 'latin1'), Buffer.alloc(4), vendor, Buffer.alloc(4)]);
  opusTags.writeUInt32LE(vendor.length, 8);
  const pages = [page(opusHead, { granule: 0, serial, sequence: 0, flags: 0x02 }),
    page(opusTags, { granule: 0, serial, sequence: 1, flags: 0 })];
  packets.forEach((p, i) => {
    pages.push(page(p, { granule: 960 * (i + 1), serial, sequence: i + 2, flags: i === packets.length - 1 ? 0x04 : 0 }));
  });
  return Buffer.concat(pages);
}

// ffmpeg's native Opus decoder (not libopus): 48 kHz mono float samples.
export function decodeWithFfmpeg(file) {
  const raw = execFileSync('ffmpeg', ['-v', 'error', '-c:a', 'opus', '-i', file, '-f', 'f32le', '-ac', '1', '-ar', '48000', '-'],
    { maxBuffer: 1 << 28 });
  return new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4);
}

export function readF32(buffer) {
  return new Float32Array(buffer.buffer, buffer.byteOffset, buffer.length / 4);
}

// Normalised correlation of x and y shifted by `lag` (y[i + lag] against x[i]).
export function correlation(x, y, lag = 0) {
  let sxy = 0;
  let sxx = 0;
  let syy = 0;
  for (let i = Math.max(0, -lag); i < x.length && i + lag < y.length; i++) {
    const u = x[i];
    const v = y[i + lag];
    sxy += u * v;
    sxx += u * u;
    syy += v * v;
  }
  return sxx && syy ? sxy / Math.sqrt(sxx * syy) : 0;
}

// The lag in [-maxLag, maxLag] where y best matches x, and that correlation.
export function bestLag(x, y, maxLag) {
  let best = { lag: 0, r: -Infinity };
  for (let lag = -maxLag; lag <= maxLag; lag++) {
    const r = correlation(x, y, lag);
    if (r > best.r) best = { lag, r };
  }
  return best;
}

// RMS of consecutive windows: the loudness contour of a signal.
export function envelope(x, window = 960) {
  const out = [];
  for (let i = 0; i + window <= x.length; i += window) {
    let s = 0;
    for (let k = i; k < i + window; k++) s += x[k] * x[k];
    out.push(Math.sqrt(s / window));
  }
  return out;
}
