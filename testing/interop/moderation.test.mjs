// `vorn moderation` against the dev relay's moderation: reports, bans and
// timeouts as signed commands (verified by nostr-tools), the queue, the
// restricted list and the audit trail read back, the write-answer rules of
// the moderation submission (503, 429 with and without its retry), and the
// refusals with their category and status, sending nothing when a local
// check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const admin = party('11'.repeat(32));
const member = party('22'.repeat(32));
const reporter = party('33'.repeat(32));

let relay;
const vorn = vornRunner(() => relay, admin.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const mod = (args, opts) => vorn(['moderation', ...args], opts);
const accepted = (ev) => `{"accepted":true,"event_id":"${ev.id}","message":""}\n`;
const now = () => Math.floor(Date.now() / 1000);

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await relay.config({ moderators: [admin.pk] });
  await mark();
});

test('ban, timeout and their lifting; the restricted list and the audit trail follow', async () => {
  const ban = mod(['ban', '--pubkey', member.pk.toUpperCase(), '--reason', 'spam']);
  const banEv = await onlyPublished();
  assert.equal(ban.stdout, accepted(banEv));
  assert.equal(banEv.kind, 9040);
  assert.equal(banEv.content, '');
  assert.deepEqual(banEv.tags, [['p', member.pk], ['reason', 'spam']], 'a permanent ban, the key in lower case');

  let restricted = JSON.parse(mod(['restricted']).stdout);
  assert.deepEqual(restricted.map((r) => [r.pubkey, r.type, r.expires_at]), [[member.pk, 'ban', null]]);

  await mark();
  const before = now();
  mod(['timeout', '--pubkey', reporter.pk, '--expires-in', '3600']);
  const timeoutEv = await onlyPublished();
  assert.equal(timeoutEv.kind, 9042);
  const expiry = Number(timeoutEv.tags[1][1]);
  assert.deepEqual(timeoutEv.tags, [['p', reporter.pk], ['expiration', String(expiry)]]);
  assert.ok(expiry >= before + 3600 && expiry <= now() + 3600, 'an hour after the command');

  await mark();
  const until = now() + 86400;
  mod(['ban', '--pubkey', reporter.pk, '--expires-at', String(until), '--reason', '']);
  assert.deepEqual((await onlyPublished()).tags, [['p', reporter.pk], ['expiration', String(until)], ['reason', '']]);

  for (const [args, kind] of [[['unban', '--pubkey', member.pk], 9041], [['untimeout', '--pubkey', reporter.pk], 9043]]) {
    await mark();
    const r = mod(args);
    const ev = await onlyPublished();
    assert.equal(r.stdout, accepted(ev));
    assert.equal(ev.kind, kind);
    assert.deepEqual(ev.tags, [['p', args[2]]]);
  }
  restricted = JSON.parse(mod(['restricted']).stdout);
  assert.deepEqual(restricted.map((r) => [r.pubkey, r.type, r.expires_at]), [[reporter.pk, 'ban', until]]);

  await mark();
  const audit = mod(['audit', '--limit', '2']);
  assert.deepEqual(JSON.parse(audit.stdout).map((r) => r.action).sort(), ['unban', 'untimeout']);
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['GET /moderation/audit']);
  assert.equal((await relay.requests()).at(-1).url, '/moderation/audit?limit=2');
});

test('reports: the queue with its filters, a resolution, the answers printed as the relay wrote them', async () => {
  const report = signed(reporter, 1984, [['p', member.pk], ['e', 'a'.repeat(64)]], 'spam links');
  const other = signed(reporter, 1984, [['p', admin.pk]], 'rude', 1700000100);
  await relay.seed([report, other], { verify: true });
  await mark();
  const all = mod(['reports']);
  assert.deepEqual(JSON.parse(all.stdout).map((r) => [r.id, r.status]), [[other.id, 'open'], [report.id, 'open']]);

  const r = mod(['resolve', '--report', report.id.toUpperCase(), '--status', 'resolved', '--action', 'ban', '--reason', 'rule 3']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev));
  assert.equal(ev.kind, 9044);
  assert.deepEqual(ev.tags, [['report', report.id], ['status', 'resolved'], ['action', 'ban'], ['reason', 'rule 3']]);

  const open = mod(['reports', '--status', 'open', '--limit', '20']);
  assert.deepEqual(JSON.parse(open.stdout).map((x) => x.id), [other.id]);
  mod(['reports', '--status', 'a b&c', '--limit', '-1']);
  assert.deepEqual((await relay.requests({ path: '/moderation/reports' })).map((x) => x.url), [
    '/moderation/reports?limit=50',
    '/moderation/reports?limit=20&status=open',
    '/moderation/reports?limit=-1&status=a%20b%26c',
  ]);

  await relay.scriptHttp({ method: 'GET', path: '/moderation/restricted', status: 200, body: '{ "shape" : "the relay\'s" }' });
  assert.equal(mod(['restricted']).stdout, '{ "shape" : "the relay\'s" }\n');
  await relay.scriptHttp({ method: 'GET', path: '/moderation/audit', status: 200, body: '<html>' });
  expectError(mod(['audit']), 4, 'error', /^failed to parse response: /);
});

test('local checks fail with their message, category and status, and send nothing', async () => {
  const short = member.pk.slice(1);
  const cases = [
    // A refused near-key (63 hex digits) is withheld on stderr, as a key typed there would be.
    [['ban', '--pubkey', short], 'must be a 64-character hex string: [redacted]'],
    [['unban', '--pubkey', 'x'], 'must be a 64-character hex string: x'],
    [['timeout', '--pubkey', member.pk], 'timeout requires --expires-in or --expires-at'],
    [['timeout', '--pubkey', member.pk, '--expires-in', '-3600'], '--expires-in must be a non-negative number of seconds (got -3600)'],
    [['ban', '--pubkey', member.pk, '--expires-at', '-1'], '--expires-at must be a non-negative unix timestamp (got -1)'],
    [['ban', '--pubkey', member.pk, '--expires-in', '1', '--expires-at', '2'], /cannot be used with/],
    // Likewise a refused 63-digit report id.
    [['resolve', '--report', 'a'.repeat(63), '--status', 'resolved', '--action', 'ban'], 'must be a 64-character hex string: [redacted]'],
    [['resolve', '--report', 'a'.repeat(64), '--status', 'Resolved', '--action', 'ban'],
      'invalid resolution: invalid input: status must be resolved or dismissed (got: Resolved)'],
    [['resolve', '--report', 'a'.repeat(64), '--status', 'dismissed', '--action', 'warn'],
      'invalid resolution: invalid input: action must be delete, kick, ban, timeout, dismiss, or escalate (got: warn)'],
    [['timeout', '--pubkey', member.pk, '--expires-in', '9223372036854775808'], /invalid value/],
  ];
  for (const [args, message] of cases) expectError(mod(args), 1, 'user_error', message);
  assert.deepEqual(await traffic(), []);
});

test('the relay refuses a key that is no moderator, and a command it refused is not a success', async () => {
  await relay.config({ moderators: [member.pk] });
  expectError(mod(['ban', '--pubkey', reporter.pk]), 3, 'auth_error', /restricted: not a community moderator/);
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e', accepted: false, message: 'blocked: no' } });
  expectError(mod(['unban', '--pubkey', reporter.pk]), 4, 'error', 'relay rejected event: blocked: no');
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: 'not json' });
  expectError(mod(['unban', '--pubkey', reporter.pk]), 4, 'error', /^relay response is not JSON: .* \(not json\)$/);
  await relay.scriptHttp({ method: 'GET', path: '/moderation/reports', status: 403, body: { error: 'restricted: admins only' } });
  expectError(mod(['reports']), 3, 'auth_error', /restricted: admins only/);
});

test('write answers of the moderation road: sent once when it may have landed, again after a rate limit', async () => {
  const ban = ['ban', '--pubkey', member.pk];
  const unknown = 'moderation command (kind 9040) outcome unknown: ';
  const cases = [
    [{ status: 503, body: { error: 'busy' } }, `delivery unknown: ${unknown}HTTP 503`],
    [{ status: 429, body: { error: 'too many' } }, `delivery unknown: ${unknown}HTTP 429`],
    [{ status: 502, body: 'bad gateway' }, `delivery unknown: ${unknown}HTTP 502`],
  ];
  for (const [answer, message] of cases) {
    await mark();
    await relay.scriptHttp({ method: 'POST', path: '/events', ...answer });
    const e = expectError(mod(ban), 2, 'delivery_unknown', message);
    assert.equal(e.retryable, false);
    assert.equal((await traffic()).filter((t) => t.path === '/events').length, 1, `${answer.status}: not sent again`);
  }

  // A rate limit with its hint: waited out, then sent again and stored once.
  await mark();
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 429, body: { error: 'rate-limited: slow down, retry in 1s' } });
  const started = Date.now();
  const r = mod(ban);
  assert.equal(r.status, 0, r.stderr);
  assert.ok(Date.now() - started >= 900, 'the hint was waited out');
  const posts = (await traffic()).filter((t) => t.path === '/events');
  assert.equal(posts.length, 2);
  assert.equal(posts[0].body, posts[1].body, 'the same signed command both times');
  assert.equal(r.stdout, accepted(await onlyPublished()));

  // Rate limited on every attempt: the third answer is the error, with the
  // relay's whole body (the moderation road does not pick its "error" out).
  await mark();
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 429, times: 3, body: { error: 'rate-limited: retry in 0s' } });
  const limited = expectError(mod(ban), 2, 'relay_error', 'relay error 429: {"error":"rate-limited: retry in 0s"}');
  assert.equal(limited.retryable, true);
  assert.equal((await traffic()).filter((t) => t.path === '/events').length, 3);

  // An answer that comes too late may have landed: not sent again.
  await mark();
  await relay.scriptHttp({ method: 'POST', path: '/events', process: true, delayMs: 2500 });
  expectError(mod(ban, { env: { VORN_TIMEOUT_SECS: '1' } }), 2, 'delivery_unknown', new RegExp(`^delivery unknown: ${unknown.replace(/[()]/g, '\\$&')}`));
  assert.equal((await traffic()).filter((t) => t.path === '/events').length, 1);
  assert.equal((await published()).length, 1, 'the command landed once');
});
