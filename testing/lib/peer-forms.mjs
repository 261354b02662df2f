// The forms in which real peers write a secret back, for the connectors'
// redaction tests: JSON as Go writes it (& < > as \u0026 \u003c \u003e), as
// Python's default writer does (\uXXXX past ASCII), with "\/", percent-encoded
// inside a URL, and Base64, standard and URL-safe, alone or inside a longer
// Base64 text.
import zlib from 'node:zlib';

const hex4 = (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`;

export const goJson = (v) => JSON.stringify(v).replace(/[&<>\u2028\u2029]/g, hex4);
export const pythonJson = (v) => JSON.stringify(v).replace(/[\u007f-\uffff]/g, hex4);
export const slashJson = (v) => JSON.stringify(v).replace(/\//g, '\\/');
export const b64 = (s) => Buffer.from(s).toString('base64');
export const b64url = (s) => Buffer.from(s).toString('base64url');

// The Base64 characters that `secret` alone decides when it starts `offset`
// bytes into a longer text, without the two at each end that a shorter
// redaction may still leave (each carries a few bits only).
export function b64Core(secret, offset) {
  const all = b64(Buffer.concat([Buffer.alloc(offset), Buffer.from(secret), Buffer.alloc(2)]));
  const first = Math.ceil((8 * offset) / 6);
  const end = Math.floor((8 * (offset + Buffer.byteLength(secret))) / 6);
  return all.slice(first + 2, end - 2);
}

const inner = (s) => s.slice(1, -1);

// Every form of `secret` that must not show.
export function forms(secret) {
  const all = [secret, inner(JSON.stringify(secret)), inner(goJson(secret)), inner(pythonJson(secret)),
    inner(slashJson(secret)), encodeURIComponent(secret), b64(secret), b64url(secret),
    b64Core(secret, 0), b64Core(secret, 1), b64Core(secret, 2)];
  return [...new Set(all)];
}

// A text that quotes `values` in each of those forms, the way an admission
// webhook, a Go service and a Python one would.
export function hostileQuote(values) {
  const map = Object.fromEntries(values.map((v, i) => [`V${i}`, v]));
  const stored = Object.fromEntries(values.map((v, i) => [`V${i}`, b64(v)]));
  const urls = values.map((v) => `https://hooks.example/in?v=${encodeURIComponent(v)}`);
  return [
    `go: ${goJson(map)}`,
    `python: ${pythonJson(map)}`,
    `slashes: ${slashJson({ urls })}`,
    `stored: ${JSON.stringify({ data: stored })}`,
    `urlsafe: ${values.map(b64url).join(' ')}`,
    // Inside one Base64 text, each value at another offset of its group.
    `annotation: ${b64(values.map((v, i) => `${'x'.repeat(i % 3)}${v}`).join('|'))}`,
  ].join('; ');
}

// ---- Hostile peers ----------------------------------------------------------
// The forms in which a hostile peer writes a secret back, none of which a
// redaction of named forms can cut out exactly: wrapped in lines, split,
// with invisible characters between its own, in UTF-16, as hex with
// separators, quoted-printable, HTML references, JavaScript and percent
// escapes, Base64 at another alignment or of a document holding it, and the
// forms of the bytes it stands for.
const wrap = (s, width, br) => (s.match(new RegExp(`[^]{1,${width}}`, 'g')) ?? []).join(br);
const eachByte = (buf, f, between = '') => [...Buffer.from(buf)].map(f).join(between);
const hx = (b) => b.toString(16).padStart(2, '0');
const utf16be = (s) => Buffer.from(s, 'utf16le').swap16();

function quotedPrintable(s, width) {
  let out = '';
  let column = 0;
  for (const b of Buffer.from(s)) {
    const piece = b === 0x3d || b >= 0x7f || b < 0x20 ? `=${hx(b).toUpperCase()}` : String.fromCharCode(b);
    if (column + piece.length > width) {
      out += '=\r\n';
      column = 0;
    }
    out += piece;
    column += piece.length;
  }
  return out;
}

// What dump tools print of bytes: od -tx4 (words little-endian, octal
// offsets), xxd -e (the same with its text column), xxd -u -g4 -c8.
function odWords(buf) {
  const lines = [];
  for (let at = 0; at < buf.length; at += 16) {
    const line = Buffer.concat([buf.subarray(at, at + 16), Buffer.alloc(3)]);
    const words = [];
    for (let k = 0; k < Math.min(16, buf.length - at); k += 4) words.push(line.readUInt32LE(k).toString(16).padStart(8, '0'));
    lines.push(`${at.toString(8).padStart(7, '0')} ${words.join(' ')}`);
  }
  return `${[...lines, buf.length.toString(8).padStart(7, '0')].join('\n')}\n`;
}
const shownBytes = (line) => [...line].map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
function xxdWords(buf, { littleEndian, perLine, upper }) {
  const lines = [];
  for (let at = 0; at < buf.length; at += perLine) {
    const line = buf.subarray(at, at + perLine);
    const groups = [];
    for (let k = 0; k < line.length; k += 4) {
      const group = [...line.subarray(k, k + 4)].map(hx);
      groups.push((littleEndian ? group.reverse().join('').padStart(8) : group.join('').padEnd(8)));
    }
    const shown = groups.join(' ').padEnd(9 * (perLine / 4) - 1);
    const text = `${at.toString(16).padStart(8, '0')}: ${shown}  ${shownBytes(line)}`;
    lines.push(upper ? text.replace(/(?<=: .*?)[a-f](?=.*  )/g, (c) => c.toUpperCase()) : text);
  }
  return `${lines.join('\n')}\n`;
}

export function hostileForms(secret, bytes) {
  const half = Math.floor(secret.length / 2);
  // A config document that holds it, in Base64: only the characters that
  // the secret alone decides are its own.
  const lead = 'config:\n  name: demo\n  value: ';
  const document = b64(`${lead}${secret}\n`);
  const ownChars = document.slice(Math.ceil((8 * lead.length) / 6), Math.floor((8 * (lead.length + Buffer.byteLength(secret))) / 6));
  const out = [
    ['split over two lines', `${secret.slice(0, half)}\n${secret.slice(half)}`],
    ['split over CRLF lines, indented', `${secret.slice(0, half)}\r\n    ${secret.slice(half)}`],
    ['zero-width spaces between its characters', [...secret].join('\u200b')],
    ['Base64 in MIME\'s 76 columns', wrap(b64(secret), 76, '\r\n')],
    ['Base64 in PEM\'s 64 columns', wrap(b64(secret), 64, '\n')],
    ['Base64 wrapped by JSON "\\n" escapes', wrap(b64(secret), 40, '\\n')],
    ['Base64 URL-safe, two bytes in', b64url(`ab${secret}`)],
    ['Base64 of a wrapped config document', wrap(document, 76, '\n'), ownChars],
    ['UTF-16LE', Buffer.from(secret, 'utf16le')],
    ['UTF-16BE with a byte order mark', Buffer.concat([Buffer.from([0xfe, 0xff]), utf16be(secret)])],
    ['UTF-16LE as JSON escapes', [...secret].map((c) => `${c}\\u0000`).join('')],
    ['hex with colons', eachByte(secret, (b) => hx(b).toUpperCase(), ':')],
    ['hex with blanks', eachByte(secret, hx, ' ')],
    ['quoted-printable with soft line breaks', quotedPrintable(secret, 20)],
    ['HTML references', eachByte(secret, (b) => `&#${b};`)],
    ['JavaScript \\x escapes', eachByte(secret, (b) => `\\x${hx(b)}`)],
    ['percent-encoded bytes', eachByte(secret, (b) => `%${hx(b).toUpperCase()}`)],
    ['od -tx4', odWords(Buffer.from(secret))],
    ['xxd -e', xxdWords(Buffer.from(secret), { littleEndian: true, perLine: 16 })],
    ['xxd -u -g4 -c8', xxdWords(Buffer.from(secret), { littleEndian: false, perLine: 8, upper: true })],
    ['hexdump -C on one line',
      `${dump(Buffer.from(secret), false)}${Buffer.byteLength(secret).toString(16).padStart(8, '0')}\n`.replaceAll('\n', ' ')],
    ['Base64 of gzip in pieces of 8', (b64(zlib.gzipSync(secret)).match(/.{1,8}/g) ?? []).join(' ')],
    ['Base64 of raw deflate glued to a path', `see repos/abc${zlib.deflateRawSync(secret).toString('base64')}`],
  ];
  if (bytes) {
    out.push(['its bytes in Base64', b64(bytes)], ['its bytes in hex with colons', eachByte(bytes, hx, ':')],
      ['its bytes as JSON \\u00XX escapes', eachByte(bytes, (b) => `\\u00${hx(b)}`)],
      ['its bytes in od -tx4', odWords(bytes)], ['its bytes in xxd -e', xxdWords(bytes, { littleEndian: true, perLine: 16 })]);
  }
  return out.map(([name, text, secretPart]) => ({ name, text, secretPart }));
}

// Whether `shown` lets a reader recover the secret that `form` writes: the
// secret itself or any 12 characters of the form (of its part that the
// secret alone decides) stand in it, as shown or with its lines joined.
export function recoverable(shown, secret, form) {
  const whole = form.secretPart ?? form.text;
  const f = Buffer.isBuffer(whole) ? whole.toString('latin1') : whole;
  return [shown, shown.replace(/[\r\n]/g, '')].some((text) => {
    if (text.includes(secret)) return true;
    if (f.length <= 12) return text.includes(f);
    for (let i = 0; i + 12 <= f.length; i++) if (text.includes(f.slice(i, i + 12))) return true;
    return false;
  });
}

// Stacks of encodings, as a hostile peer composes them (a Helm release's
// gzip+Base64, a dockerconfigjson's Base64 of Base64, an xxd dump, Base64 of
// upper-case hex): `count` stacks of one to four layers drawn from a seeded
// generator, with random line widths. A stack whose outer layer is not text
// is written in Base64, as it would stand in a text.
function seeded(seed) {
  let s = seed >>> 0;
  return (n) => {
    s = (Math.imul(s ^ (s >>> 15), 0x2c1b3c6d) + 0x9e3779b9) >>> 0;
    s = (s ^ (s >>> 13)) >>> 0;
    return s % n;
  };
}

function dump(buf, xxd) {
  const lines = [];
  for (let at = 0; at < buf.length; at += 16) {
    const line = buf.subarray(at, at + 16);
    const bytes = [...line].map(hx);
    const groups = xxd ? bytes.join('').match(/.{1,4}/g).join(' ') : `${bytes.slice(0, 8).join(' ')}  ${bytes.slice(8).join(' ')}`;
    const shown = [...line].map((b) => (b >= 0x20 && b < 0x7f ? String.fromCharCode(b) : '.')).join('');
    lines.push(xxd ? `${at.toString(16).padStart(8, '0')}: ${groups.padEnd(39)}  ${shown}`
      : `${at.toString(16).padStart(8, '0')}  ${groups.padEnd(48)}  |${shown}|`);
  }
  return `${lines.join('\n')}\n`;
}

const LAYERS = [
  ['base64', (b) => Buffer.from(b.toString('base64'))],
  ['base64url unpadded', (b) => Buffer.from(b.toString('base64url'))],
  ['base64 wrapped', (b, r) => Buffer.from(wrap(b.toString('base64'), 4 + r(77), ['\n', '\r\n', '\n    '][r(3)]))],
  ['hex', (b, r) => Buffer.from(r(2) ? b.toString('hex') : b.toString('hex').toUpperCase())],
  ['hex with separators', (b, r) => Buffer.from(eachByte(b, hx, [':', ' ', '-'][r(3)]))],
  ['xxd dump', (b) => Buffer.from(dump(b, true))],
  ['hexdump -C', (b) => Buffer.from(dump(b, false))],
  ['percent', (b) => Buffer.from(eachByte(b, (x) => `%${hx(x).toUpperCase()}`))],
  ['JSON \\u escapes', (b) => Buffer.from(eachByte(b, (x) => `\\u00${hx(x)}`))],
  ['JavaScript \\x escapes', (b) => Buffer.from(eachByte(b, (x) => `\\x${hx(x)}`))],
  ['HTML references', (b) => Buffer.from(eachByte(b, (x) => `&#x${x.toString(16)};`))],
  ['quoted-printable', (b, r) => Buffer.from(quotedPrintable(b.toString('latin1'), 8 + r(60)), 'latin1')],
  ['UTF-16LE', (b) => Buffer.from(b.toString('latin1'), 'utf16le')],
  ['UTF-16BE', (b) => Buffer.from(b.toString('latin1'), 'utf16le').swap16()],
  ['gzip', (b, r) => zlib.gzipSync(b, { level: 1 + r(9) })],
  ['zlib', (b, r) => zlib.deflateSync(b, { level: 1 + r(9) })],
  ['raw deflate', (b, r) => zlib.deflateRawSync(b, { level: 1 + r(9) })],
];

const isText = (b) => ![...b].some((x) => (x < 0x20 && x !== 0x0a && x !== 0x0d && x !== 0x09) || x >= 0x7f);

export function stackedForms(secret, seed, count) {
  const r = seeded(seed);
  const out = [];
  for (let i = 0; i < count; i++) {
    let bytes = Buffer.from(secret);
    const names = [];
    const depth = 1 + r(4);
    for (let k = 0; k < depth; k++) {
      const [name, apply] = LAYERS[r(LAYERS.length)];
      bytes = apply(bytes, r);
      names.push(name);
    }
    if (!isText(bytes)) {
      bytes = Buffer.from(bytes.toString('base64'));
      names.push('base64');
    }
    out.push({ name: `stack ${seed}.${i}: ${names.join(' / ')}`, text: bytes.toString('latin1') });
  }
  return out;
}
