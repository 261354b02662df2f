// Small helpers for HTTP handlers. A handler returns an answer object
// {status, headers?, body?}: a Buffer or string body is sent as it is,
// anything else as JSON.
export const json = (status, body, headers = {}) => ({ status, body, headers });
export const error = (status, message) => json(status, { error: message });

export function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

export function parseJsonBody(body) {
  try {
    return { value: JSON.parse(body.toString('utf8')) };
  } catch (e) {
    return { error: `request body is not JSON: ${e.message}` };
  }
}

export function send(res, answer) {
  const { status = 200, headers = {}, body } = answer;
  let payload = body;
  const lower = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v]));
  if (payload === undefined || payload === null) {
    payload = Buffer.alloc(0);
  } else if (typeof payload === 'string') {
    lower['content-type'] ??= 'text/plain; charset=utf-8';
  } else if (!Buffer.isBuffer(payload)) {
    payload = JSON.stringify(payload);
    lower['content-type'] ??= 'application/json';
  }
  lower['content-length'] = Buffer.byteLength(payload);
  res.writeHead(status, lower);
  res.end(answer.head ? undefined : payload);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
