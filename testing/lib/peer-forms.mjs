// The forms in which real peers write a secret back, for the connectors'
// redaction tests: JSON as Go writes it (& < > as \u0026 \u003c \u003e), as
// Python's default writer does (\uXXXX past ASCII), with "\/", percent-encoded
// inside a URL, and Base64, standard and URL-safe, alone or inside a longer
// Base64 text.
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
