// `vorn media get` and `vorn upload file` against the dev relay's media
// store: the one URL fetched, the bytes written unchanged to stdout or a
// file, the descriptor printed as the store gave it, and the refusals, which
// send nothing when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, truncateSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { spawnSync } from 'node:child_process';
import { verifyEvent } from 'nostr-tools/pure';
import { startRelay } from '../lib/relay-control.mjs';
import { party, watchRelay } from '../lib/relay-watch.mjs';
import { baseEnv, errorOf, expectError, vornBin, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));

let relay;
let tmp;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic } = watchRelay(() => relay);

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const png = Buffer.concat([Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'), Buffer.from([0, 10, 13, 255, 0]), Buffer.alloc(40, 7)]);
const pngSha = sha256(png);
const mp4Head = Buffer.concat([Buffer.from([0, 0, 0, 0x18]), Buffer.from('ftypisom'), Buffer.alloc(12, 0)]);

const file = (name, bytes) => {
  const path = join(tmp, name);
  writeFileSync(path, bytes);
  return path;
};
// The kind-24242 event of a recorded request's Authorization.
const authorization = (record) => {
  assert.match(record.headers.authorization, /^Nostr [A-Za-z0-9_-]+$/);
  const ev = JSON.parse(Buffer.from(record.headers.authorization.slice(6), 'base64url').toString());
  assert.ok(verifyEvent(ev), 'nostr-tools verifies the authorisation');
  return ev;
};

before(async () => {
  relay = await startRelay();
  tmp = mkdtempSync(join(tmpdir(), 'vorn-media-'));
});
after(async () => {
  await relay.stop();
  rmSync(tmp, { recursive: true, force: true });
});
beforeEach(async () => {
  await relay.reset();
  await relay.putBlobs([{ dataBase64: png.toString('base64'), type: 'image/png' }]);
  await mark();
});

// ---- media get -------------------------------------------------------------

test('media get: a bare segment fetches the relay\'s blob, signed for a get, and writes its bytes unchanged', async () => {
  const r = vorn(['media', 'get', `  ${pngSha}.png \t`], { bytes: true });
  assert.equal(r.stderr, '');
  assert.equal(r.status, 0);
  assert.deepEqual(r.stdout, png, 'the bytes alone, no line feed');
  assert.deepEqual(await traffic(), [{ method: 'GET', path: `/media/${pngSha}.png`, body: '' }]);
  const [get] = await relay.requests({ path: `/media/${pngSha}.png` });
  assert.equal(get.status, 200);
  assert.equal(get.authPubkey, me.pk);
  const auth = authorization(get);
  assert.equal(auth.kind, 24242);
  assert.equal(auth.content, 'Get media');
  assert.deepEqual(auth.tags, [['t', 'get'], ['expiration', String(auth.created_at + 600)], ['server', new URL(relay.httpUrl).host]]);
});

test('media get: the forms of the input, to stdout or into a file', async () => {
  const out = file('existing.bin', Buffer.alloc(500, 1));
  const cases = [
    // [args, path fetched, written to the file]
    [[`${relay.httpUrl}/media/${pngSha}?download=1`, '--output', '-'], `/media/${pngSha}`, false],
    [[`/media//media/${pngSha}`], `/media/${pngSha}`, false],
    [[`/media/${pngSha}.png`, '-o', out], `/media/${pngSha}.png`, true],
    [['--format', 'compact', pngSha, '--output', out], `/media/${pngSha}`, true],
  ];
  for (const [args, path, toFile] of cases) {
    await mark();
    const global = args[0] === '--format' ? args.slice(0, 2) : [];
    const r = vorn([...global, 'media', 'get', ...args.slice(global.length)], { bytes: true });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual((await traffic()).map((t) => t.path), [path]);
    if (toFile) {
      assert.equal(r.stdout.length, 0, 'nothing printed');
      assert.deepEqual(readFileSync(out), png, 'the old content is replaced as a whole');
    } else {
      assert.deepEqual(r.stdout, png);
    }
  }
  const query = (await relay.requests()).find((q) => q.url.includes('?'));
  assert.equal(query.url, `/media/${pngSha}?download=1`, 'a query part stays in the URL');
});

test('media get: inputs that are no media path of this relay are refused before any request', async () => {
  const https = relay.httpUrl.replace(/^http:/, 'https:');
  const segment = 'media input must be sha256, sha256.ext, or sha256.thumb.jpg';
  const cases = [
    [`https://evil.example/media/${pngSha}`, 'refusing to sign media GET for a non-relay origin'],
    [`${https}/media/${pngSha}`, 'refusing to sign media GET for a non-relay origin'],
    [`${relay.httpUrl}/files/${pngSha}`, 'media URL must point at a /media/ path'],
    [`${relay.httpUrl}/media/${pngSha.toUpperCase()}`, 'media path must be sha256, sha256.ext, or sha256.thumb.jpg'],
    [`${relay.httpUrl}/media/${pngSha}/x`, 'media path must be sha256, sha256.ext, or sha256.thumb.jpg'],
    ['http://[::1/media/x', /^invalid media URL: /],
    [`ftp://${new URL(relay.httpUrl).host}/media/${pngSha}`, 'media URL must use http:// or https://'],
    ['', 'media input must be a URL or sha256[.ext]'],
    ['  /media/ ', 'media input must be a URL or sha256[.ext]'],
    [`/media/media/${pngSha}`, segment],
    [pngSha.toUpperCase(), segment],
    [pngSha.slice(1), segment],
    [`${pngSha}.abcdefghi`, segment],
    [`${pngSha}.PNG`, segment],
    [`${pngSha}.p-g`, segment],
    [`${pngSha}.thumb.png`, segment],
    [`${pngSha}.`, segment],
  ];
  for (const [input, message] of cases) {
    const e = expectError(vorn(['media', 'get', input]), 1, 'user_error', message);
    assert.equal(e.retryable, false);
  }
  assert.deepEqual(await traffic(), []);
});

test('media get: a thumbnail segment is accepted and asked for', async () => {
  expectError(vorn(['media', 'get', `${pngSha}.thumb.jpg`]), 2, 'relay_error', /blob not found/);
  assert.deepEqual((await traffic()).map((t) => t.path), [`/media/${pngSha}.thumb.jpg`]);
});

test('media get: failed downloads write nothing and keep their category', async () => {
  const out = join(tmp, 'never.bin');
  const path = `/media/${pngSha}`;
  const cases = [
    // [rules, status, category, message, attempts]
    // The hash was typed on the command line in a key's shape, but the
    // command took it as the blob's hash, which is public: quoted whole.
    [[{ status: 302, headers: { location: `${relay.httpUrl}/media/${pngSha}.png` }, body: 'moved' }], 2, 'relay_error',
      `relay error 302: redirect to "${relay.httpUrl}/media/${pngSha}.png" (not followed): moved`, 1],
    [[{ status: 401, body: 'who are you' }], 3, 'auth_error', /who are you/, 1],
    [[{ status: 503, body: 'busy', times: 3 }], 2, 'relay_error', 'relay error 503: busy', 3],
    [[{ drop: true, times: 3 }], 2, 'network_error', /^network error/, 3],
  ];
  for (const [rules, status, category, message, attempts] of cases) {
    await relay.reset();
    await relay.putBlobs([{ dataBase64: png.toString('base64'), type: 'image/png' }]);
    await relay.scriptHttp(...rules.map((rule) => ({ method: 'GET', path, ...rule })));
    expectError(vorn(['media', 'get', pngSha, '-o', out]), status, category, message);
    assert.equal((await relay.requests({ path })).length, attempts);
    assert.equal(existsSync(out), false);
  }
  // One busy answer is waited out.
  await relay.scriptHttp({ method: 'GET', path, status: 503, body: 'busy' });
  const r = vorn(['media', 'get', pngSha], { bytes: true });
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(r.stdout, png);
});

test('media get: a file or stdout that cannot be written is an error', async () => {
  const missingDir = join(tmp, 'no-such-dir', 'out.png');
  expectError(vorn(['media', 'get', pngSha, '-o', missingDir]), 4, 'error',
    `could not write ${missingDir}: No such file or directory (os error 2)`);
  const full = openSync('/dev/full', 'w');
  try {
    const r = spawnSync(vornBin, ['media', 'get', pngSha], {
      env: baseEnv({ VORN_RELAY_URL: relay.httpUrl, VORN_PRIVATE_KEY: me.skHex }),
      stdio: ['ignore', full, 'pipe'],
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(r.status, 4, r.stderr);
    assert.deepEqual(JSON.parse(r.stderr), { error: 'error', message: 'could not write stdout: No space left on device (os error 28)', retryable: false });
  } finally {
    closeSync(full);
  }
});

// ---- upload file -----------------------------------------------------------

const indented = (descriptor) => `${JSON.stringify(descriptor, null, 2)}\n`;

test('upload file: the bytes go to the store with a signed upload authorisation; the descriptor is printed indented', async () => {
  const path = file('shot.bin', png);
  const r = vorn(['--format', 'compact', 'upload', 'file', '--file', path]);
  assert.equal(r.stderr, '');
  assert.equal(r.status, 0);
  const [put] = await relay.requests({ path: '/upload' });
  const descriptor = put.response;
  assert.deepEqual(Object.keys(descriptor), ['url', 'sha256', 'size', 'type', 'uploaded']);
  assert.equal(r.stdout, indented(descriptor));
  assert.equal(descriptor.url, `${relay.httpUrl}/media/${pngSha}.png`);
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['PUT /upload']);
  assert.equal(put.headers['content-type'], 'image/png');
  assert.equal(put.headers['x-sha-256'], pngSha);
  assert.equal(put.authPubkey, me.pk);
  const auth = authorization(put);
  assert.equal(auth.content, 'Upload file');
  assert.deepEqual(auth.tags.slice(0, 2), [['t', 'upload'], ['x', pngSha]]);
});

test('upload file: a store without /upload is reached at /media/upload; optional fields print in their order', async () => {
  await relay.scriptHttp({ method: 'PUT', path: '/upload', status: 405, body: 'method not allowed' });
  const path = file('shot.png', png);
  let r = vorn(['upload', 'file', '--file', path]);
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['PUT /upload', 'PUT /media/upload']);
  assert.equal(r.stdout, indented((await relay.requests({ path: '/media/upload' }))[0].response));

  const full = { extra: 'dropped', duration: 1.5, thumb: 'https://t.example/t.jpg', blurhash: 'LKO2', dim: '640x480',
    uploaded: 1700000000, type: 'video/mp4', size: 9, sha256: 'ab'.repeat(32), url: 'https://m.example/ab.mp4' };
  await relay.scriptHttp({ method: 'PUT', path: '/upload', status: 200, body: full });
  r = vorn(['upload', 'file', '--file', path]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, indented({ url: full.url, sha256: full.sha256, size: 9, type: 'video/mp4', uploaded: 1700000000,
    dim: '640x480', blurhash: 'LKO2', thumb: 'https://t.example/t.jpg', duration: 1.5 }));
});

test('upload file: the size cap follows the type', async () => {
  const big = file('big.png', png);
  truncateSync(big, 60000000);
  expectError(vorn(['upload', 'file', '--file', big]), 1, 'user_error', 'file too large: 60000000 bytes (max 52428800)');
  assert.deepEqual(await traffic(), []);
  const video = file('big.mp4', mp4Head);
  truncateSync(video, 60000000);
  const r = vorn(['upload', 'file', '--file', video]);
  assert.equal(r.status, 0, r.stderr);
  const printed = JSON.parse(r.stdout);
  assert.equal(printed.size, 60000000);
  assert.equal(printed.type, 'video/mp4');
  assert.deepEqual((await relay.blobs()).map((b) => b.size).sort(), [png.length, 60000000].sort());
});

test('upload file: files that cannot go are refused before any request', async () => {
  const dir = join(tmp, 'a-dir');
  mkdirSync(dir, { recursive: true });
  const missing = join(tmp, 'missing.png');
  const cases = [
    [file('notes.png', 'just text'), 1, 'user_error', 'unsupported file type: application/octet-stream'],
    [file('empty.png', ''), 1, 'user_error', 'unsupported file type: application/octet-stream'],
    [dir, 1, 'user_error', `${dir} is not a file`],
    [missing, 4, 'error', new RegExp(`^cannot access ${missing}: No such file or directory`)],
  ];
  for (const [path, status, category, message] of cases) {
    expectError(vorn(['upload', 'file', '--file', path]), status, category, message);
  }
  assert.equal(errorOf(vorn(['upload', 'file'])).error, 'user_error');
  assert.deepEqual(await traffic(), []);
});

test('upload file: store failures keep their category', async () => {
  const path = file('shot.png', png);
  const cases = [
    [{ status: 401, body: 'bad authorisation' }, 3, 'auth_error', /bad authorisation/],
    [{ status: 200, body: { url: 'x' }, times: 3 }, 2, 'network_error', 'network error: missing field `sha256`'],
    [{ status: 413, body: 'too big for us' }, 2, 'relay_error', 'relay error 413: too big for us'],
  ];
  for (const [rule, status, category, message] of cases) {
    await relay.reset();
    await relay.scriptHttp({ method: 'PUT', path: '/upload', ...rule });
    expectError(vorn(['upload', 'file', '--file', path]), status, category, message);
  }
});
