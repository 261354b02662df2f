// `vorn mem` against the dev relay: records it writes are opened by the owner
// with nostr-tools' NIP-44 and @noble/hashes' HMAC "d" tag, records written
// with nostr-tools are read by it from either side, patches made by GNU diff
// and git apply or are refused with their texts, every refusal keeps its
// category and status and sends nothing, and the harness's core-memory
// section reads what `vorn mem set` wrote.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createHash } from 'node:crypto';
import { sha256 } from '@noble/hashes/sha2';
import { hmac } from '@noble/hashes/hmac';
import { bytesToHex, concatBytes, hexToBytes, utf8ToBytes } from '@noble/hashes/utils';
import { finalizeEvent } from 'nostr-tools/pure';
import * as nip44 from 'nostr-tools/nip44';
import { startRelay } from '../lib/relay-control.mjs';
import { party, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';
import { section, startChannelHarness } from '../lib/turn-prompts.mjs';

const agent = party('7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a');
const owner = party('c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add');
const stranger = party('5c0c523f52a5b6fad39ed2403092df8cebc36318b39383bca6c00808626fab3a');

let relay;
let dir;
const vorn = vornRunner(() => relay, agent.skHex);
const { mark, traffic, published } = watchRelay(() => relay);
// Agent-side runs name the owner with --owner unless a test says otherwise.
const mem = (args, opts) => vorn(['mem', ...args, '--owner', owner.pk], opts);
const asOwner = (args, opts) => vorn(['mem', ...args, '--agent', agent.pk], { key: owner.skHex, ...opts });

const convKey = () => nip44.getConversationKey(hexToBytes(owner.skHex), agent.pk);
const dTag = (slug) =>
  bytesToHex(hmac(sha256, convKey(), concatBytes(utf8ToBytes('agent-memory/v1/d-tag'), new Uint8Array([0]), utf8ToBytes(slug))));
const sha = (text) => createHash('sha256').update(text).digest('hex');
const headQuery = (slug) =>
  `[{"#d":["${dTag(slug)}"],"#p":["${owner.pk}"],"authors":["${agent.pk}"],"kinds":[30174],"limit":16}]`;
const opened = (ev) => JSON.parse(nip44.decrypt(ev.content, convKey()));

// A record as another implementation of the agent writes it.
function jsRecord(body, createdAt, { author = agent } = {}) {
  return finalizeEvent({
    kind: 30174,
    created_at: createdAt,
    tags: [['d', dTag(body.slug)], ['p', owner.pk]],
    content: nip44.encrypt(JSON.stringify(body), nip44.getConversationKey(hexToBytes(author.skHex), owner.pk)),
  }, hexToBytes(author.skHex));
}

// "wrote mem/x (event E, created_at T)": E and T.
function wroteLine(r, verb = 'wrote', slug) {
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '');
  const m = r.stderr.match(new RegExp(`^${verb} ${slug.replaceAll('/', '\\/')} \\(event ([0-9a-f]{64}), created_at (\\d+)(?:, sha256 ([0-9a-f]{64}))?\\)\\n$`));
  assert.ok(m, r.stderr);
  return { id: m[1], createdAt: Number(m[2]), sha: m[3] };
}

before(async () => {
  relay = await startRelay();
  dir = mkdtempSync(join(tmpdir(), 'vorn-mem-'));
});
after(async () => {
  await relay.stop();
  rmSync(dir, { recursive: true, force: true });
});
beforeEach(async () => {
  await relay.reset();
  await mark();
});

test('set writes a record the owner opens with nostr-tools; get, hash and ls read it back from both sides', async () => {
  const value = 'Deploys go through staging first.\n\t"quoted" ✓ 🚀';
  const w = wroteLine(mem(['set', 'notes', value]), 'wrote', 'mem/notes');
  const [ev] = await published();
  assert.equal(ev.id, w.id);
  assert.equal(ev.kind, 30174);
  assert.equal(ev.pubkey, agent.pk);
  assert.equal(ev.created_at, w.createdAt);
  assert.deepEqual(ev.tags, [['d', dTag('mem/notes')], ['p', owner.pk]], 'no auth tag on a memory record');
  assert.deepEqual(opened(ev), { slug: 'mem/notes', value });
  // The head, the write, and the head read back once the write settled.
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path} ${t.path === '/query' ? t.body : ''}`),
    [`POST /query ${headQuery('mem/notes')}`, 'POST /events ', `POST /query ${headQuery('mem/notes')}`]);

  for (const run of [mem, asOwner]) {
    await mark();
    const got = run(['get', 'mem/notes'], { bytes: true });
    assert.equal(got.status, 0, got.stderr);
    assert.equal(got.stdout.toString('utf8'), value, 'the bytes as written, no line feed added');
    assert.deepEqual((await traffic()).map((t) => t.body), [headQuery('mem/notes')]);
    assert.equal(run(['hash', 'notes']).stdout, `${sha(value)}\n`);
    const ls = run(['ls']);
    assert.equal(ls.stdout, `mem/notes\t${w.createdAt}\t${w.id}\n`);
    assert.equal(ls.stderr, '');
    assert.equal(run(['ls', '--json']).stdout, `[{"slug":"mem/notes","event_id":"${w.id}","created_at":${w.createdAt}}]\n`);
  }
  const list = (await traffic()).at(-1).body;
  assert.equal(list, `[{"#p":["${owner.pk}"],"authors":["${agent.pk}"],"kinds":[30174],"limit":5000}]`);
});

test('the owner comes from the attestation, and an upper-case --owner is the same owner', async () => {
  const conditions = '';
  const { schnorr } = await import('@noble/curves/secp256k1');
  const sig = bytesToHex(schnorr.sign(sha256(utf8ToBytes(`nostr:agent-auth:${agent.pk}:${conditions}`)), hexToBytes(owner.skHex)));
  const env = { VORN_AUTH_TAG: JSON.stringify(['auth', owner.pk, conditions, sig]) };
  wroteLine(vorn(['mem', 'set', 'a', 'from tag'], { env }), 'wrote', 'mem/a');
  const [ev] = await published();
  assert.deepEqual(ev.tags, [['d', dTag('mem/a')], ['p', owner.pk]], 'the attestation is not attached');
  assert.equal(vorn(['mem', 'get', 'a', '--owner', owner.pk.toUpperCase()]).stdout, 'from tag');
  assert.deepEqual(opened(ev), { slug: 'mem/a', value: 'from tag' });
});

test('records written with nostr-tools are read by get and ls; bad versions are never heads', async () => {
  const t = 1700000000;
  const head = jsRecord({ slug: 'mem/a/b', value: 'from js ✓' }, t + 5);
  const older = jsRecord({ slug: 'mem/a/b', value: 'older' }, t + 1);
  const forged = jsRecord({ slug: 'mem/a/b', value: 'forged' }, t + 9, { author: stranger });
  const tampered = { ...jsRecord({ slug: 'mem/x', value: 'x' }, t + 9), content: jsRecord({ slug: 'mem/x', value: 'y' }, t).content };
  const core = jsRecord({ slug: 'core', profile: 'I am the release agent.' }, t);
  const gone = jsRecord({ slug: 'mem/gone', value: null }, t + 3);
  const goneBefore = jsRecord({ slug: 'mem/gone', value: 'was' }, t + 2);
  // The dev relay keeps one head per "d"; seed versions it would have
  // replaced under another "d" only where a test needs them.
  await relay.seed([older], { broadcast: false });
  await relay.seed([head, forged, tampered, core, goneBefore], { broadcast: false });
  await relay.seed([gone], { broadcast: false });
  await mark();

  for (const run of [mem, asOwner]) {
    assert.equal(run(['get', 'a/b']).stdout, 'from js ✓');
    assert.equal(run(['get', 'core']).stdout, 'I am the release agent.');
    expectError(run(['get', 'x']), 1, 'not_found', 'not found: mem/x');
    expectError(run(['get', 'gone']), 1, 'not_found', 'tombstoned: mem/gone');
    expectError(run(['hash', 'gone']), 1, 'not_found', 'tombstoned: mem/gone');
    expectError(run(['get', 'never']), 1, 'not_found', 'not found: mem/never');
    assert.equal(run(['ls']).stdout, `mem/a/b\t${t + 5}\t${head.id}\n`);
  }
  assert.deepEqual(await published(), []);
});

test('ls of no memories prints the notice, or [] with --json', async () => {
  wroteLine(mem(['set', 'core', 'profile only']), 'wrote', 'core');
  const r = mem(['ls']);
  assert.equal(r.status, 0);
  assert.equal(r.stdout, '');
  assert.equal(r.stderr, '(no memories besides core)\n');
  assert.equal(mem(['ls', '--json']).stdout, '[]\n');
});

test('set from standard input: limits, empty input and successive versions', async () => {
  const one = wroteLine(mem(['set', 'log', '-'], { input: 'line one\n' }), 'wrote', 'mem/log');
  const two = wroteLine(mem(['set', 'log', '-'], { input: 'line two\n' }), 'wrote', 'mem/log');
  assert.ok(two.createdAt > one.createdAt, 'a second write in the same second is one second later');
  assert.equal(mem(['get', 'log']).stdout, 'line two\n');

  await mark();
  expectError(mem(['set', 'log', '-'], { input: '' }), 1, 'user_error',
    'refusing to write empty value from stdin (an upstream pipeline step likely failed). Pass --allow-empty to confirm, or use `vorn mem rm <slug>` to tombstone.');
  expectError(mem(['set', 'log', '-'], { input: 'x'.repeat(65536) }), 1, 'user_error', 'stdin value exceeds 65535-byte NIP-44 plaintext limit');
  expectError(mem(['set', 'log', '-'], { input: Buffer.from([0x61, 0xff]) }), 4, 'error', 'stdin read failed: stream did not contain valid UTF-8');
  assert.deepEqual(await traffic(), [], 'no request after a failed local check');

  // Within the stdin limit, but the JSON frame makes the body too large.
  expectError(mem(['set', 'log', '-'], { input: 'x'.repeat(65535) }), 4, 'error',
    /^build event failed: body exceeds 65535-byte plaintext limit \(\d+ bytes\)$/);
  wroteLine(mem(['set', 'log', '-', '--allow-empty'], { input: '' }), 'wrote', 'mem/log');
  wroteLine(mem(['set', 'core', '']), 'wrote', 'core');
  assert.equal(mem(['get', 'log']).stdout, '');
  assert.equal(mem(['get', 'core']).stdout, '');
});

test('rm writes a tombstone, also for a slug that never existed; core cannot be removed', async () => {
  wroteLine(mem(['set', 'todo', 'ship it']), 'wrote', 'mem/todo');
  await mark();
  const r = wroteLine(mem(['rm', 'todo']), 'tombstoned', 'mem/todo');
  const [ev] = await published();
  assert.equal(ev.id, r.id);
  assert.deepEqual(opened(ev), { slug: 'mem/todo', value: null });
  expectError(mem(['get', 'todo']), 1, 'not_found', 'tombstoned: mem/todo');
  assert.equal(mem(['ls', '--json']).stdout, '[]\n');
  const fresh = wroteLine(mem(['rm', 'never/was']), 'tombstoned', 'mem/never/was');
  assert.ok(Math.abs(fresh.createdAt - Date.now() / 1000) < 60);

  await mark();
  expectError(mem(['rm', 'core']), 1, 'user_error', "core cannot be tombstoned; overwrite it with `vorn mem set core ''` instead");
  assert.deepEqual(await traffic(), []);
});

test('local checks fail with their message, category and status, and send nothing', async () => {
  const cases = [
    [['get', 'Notes', '--owner', owner.pk], 1, 'user_error', 'invalid slug: segment 1 ("Notes"): first byte must be [a-z0-9]'],
    [['get', 'mem/', '--owner', owner.pk], 1, 'user_error', 'invalid slug: empty after `mem/`'],
    [['set', 'a//b', 'x', '--owner', owner.pk], 1, 'user_error', /^invalid slug: segment 2 /],
    [['ls'], 1, 'user_error', 'owner pubkey required (set VORN_AUTH_TAG with a NIP-OA attestation or pass --owner)'],
    [['set', 'a', 'x'], 1, 'user_error', 'owner pubkey required (set VORN_AUTH_TAG with a NIP-OA attestation or pass --owner)'],
    [['get', 'a', '--owner', 'zz'], 1, 'user_error', /^--owner must be a 64-hex pubkey: /],
    [['ls', '--owner', owner.pk, '--agent', agent.pk], 1, 'user_error', '--owner and --agent are mutually exclusive for read commands'],
    [['ls', '--agent', agent.pk.toUpperCase()], 1, 'user_error', '--agent must differ from the CLI identity; omit --agent for agent-side reads'],
    [['hash', 'a', '--agent', 'x'], 1, 'user_error', /^--agent must be a 64-hex pubkey: /],
    [['rm', 'core', '--owner', owner.pk], 1, 'user_error', "core cannot be tombstoned; overwrite it with `vorn mem set core ''` instead"],
    [['get'], 1, 'user_error', /required arguments were not provided/],
  ];
  for (const [args, status, category, message] of cases) expectError(vorn(['mem', ...args]), status, category, message);
  assert.deepEqual(await traffic(), []);
});

test('write answers: a lost race is a conflict, a refusal is an error, a landed retry is a success', async () => {
  wroteLine(mem(['set', 'x', 'one']), 'wrote', 'mem/x');
  const cases = [
    [{ accepted: true, message: 'duplicate' }, 5, 'conflict', 'conflict: relay reported event as duplicate / dominated by a newer head'],
    [{ accepted: true, message: 'duplicate: newer head' }, 5, 'conflict', 'conflict: relay reported event as duplicate / dominated by a newer head'],
    [{ accepted: false, message: 'blocked: memory off' }, 4, 'error', 'relay rejected event: blocked: memory off'],
    [{ event_id: 'e' }, 4, 'error', 'relay rejected event: '],
    ['not json', 4, 'error', 'relay response is not JSON: '],
  ];
  for (const [body, status, category, message] of cases) {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body });
    const r = mem(['set', 'x', 'two']);
    if (typeof body === 'string') {
      assert.equal(r.status, status);
      assert.match(JSON.parse(r.stderr).message, /^relay response is not JSON: .* \(not json\)$/);
    } else {
      expectError(r, status, category, message);
    }
  }
  assert.equal(mem(['get', 'x']).stdout, 'one');
  // A near miss of "duplicate" is an ordinary success (the relay stored it).
  await relay.scriptHttp({ method: 'POST', path: '/events', process: true, status: 200, body: { accepted: true, message: 'Duplicate' } });
  wroteLine(mem(['set', 'x', 'three']), 'wrote', 'mem/x');
  assert.equal(mem(['get', 'x']).stdout, 'three');

  // The first attempt is stored but its answer comes too late; the record,
  // read before the write would be sent again, holds this very write.
  await relay.scriptHttp({ method: 'POST', path: '/events', process: true, delayMs: 2500 });
  await mark();
  const landed = wroteLine(mem(['set', 'x', 'four'], { env: { VORN_TIMEOUT_SECS: '1' } }), 'wrote', 'mem/x');
  const posts = (await traffic()).filter((t) => t.path === '/events');
  assert.equal(posts.length, 1, 'the write stood, and was not sent again after the time-out');
  assert.deepEqual((await relay.events()).filter((e) => e.kind === 30174).map((e) => e.id), [landed.id]);
  assert.equal(mem(['get', 'x']).stdout, 'four');
});

test('relay failures keep their category; an unreadable head answer is an error', async () => {
  const cases = [
    [{ status: 200, body: 'nope' }, 4, 'error', /^relay returned invalid JSON: /],
    [{ status: 200, body: { events: [] } }, 4, 'error', 'relay response is not an array'],
    [{ status: 401, body: { error: 'unauthorized: who' } }, 3, 'auth_error', /unauthorized: who/],
    [{ status: 500, body: { error: 'boom' } }, 2, 'relay_error', 'relay error 500: boom'],
  ];
  for (const [answer, status, category, message] of cases) {
    await relay.scriptHttp({ method: 'POST', path: '/query', ...answer });
    expectError(mem(['get', 'x']), status, category, message);
    await relay.scriptHttp({ method: 'POST', path: '/query', ...answer });
    expectError(mem(['set', 'x', 'v']), status, category, message);
  }
  assert.deepEqual(await published(), [], 'nothing is written when the head cannot be read');
});

// ---- patch ------------------------------------------------------------------

const file = (name, text) => {
  const path = join(dir, name);
  writeFileSync(path, text);
  return path;
};
// diff exits 1 when the files differ.
const gnuDiff = (a, b) => spawnSync('diff', ['-u', file('a.txt', a), file('b.txt', b)], { encoding: 'utf8' }).stdout;
const gitDiff = (a, b) => spawnSync('git', ['diff', '--no-index', '--no-color', file('a.txt', a), file('b.txt', b)],
  { encoding: 'utf8', env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', HOME: dir } }).stdout;

test('patches made by GNU diff and git diff --no-index apply and report the new digest', async () => {
  const base = Array.from({ length: 12 }, (_, i) => `line ${i + 1}`).join('\n') + '\n';
  const cases = [
    ['GNU diff', gnuDiff, base.replace('line 3\n', 'line three\n').replace('line 11\n', '')],
    ['git diff', gitDiff, base.replace('line 1\n', 'first\n') + 'appended'],
    ['GNU diff, last line without line feed', gnuDiff, base.trimEnd() + ' and more'],
  ];
  for (const [name, make, next] of cases) {
    wroteLine(mem(['set', 'doc', base]), 'wrote', 'mem/doc');
    const patch = make(base, next);
    assert.ok(patch.includes('@@'), name);
    const r = mem(['patch', 'doc', '--base-hash', mem(['hash', 'doc']).stdout.trim()], { input: patch });
    assert.ok(r.stderr.startsWith(`${patch.replace(/\n+$/, '')}\n\n`), `${name}: the patch is echoed`);
    const w = wroteLine({ ...r, stderr: r.stderr.slice(patch.replace(/\n+$/, '').length + 2) }, 'wrote', 'mem/doc');
    assert.equal(w.sha, sha(next), name);
    assert.equal(mem(['get', 'doc']).stdout, next, name);
    assert.equal(mem(['hash', 'doc']).stdout, `${sha(next)}\n`);
    const [ev] = (await relay.events()).filter((e) => e.id === w.id);
    assert.deepEqual(opened(ev), { slug: 'mem/doc', value: next });
  }
});

test('patch refusals: a stale digest, offsets, a truncated or cut patch, several files', async () => {
  const base = 'alpha\nbeta\ngamma\ndelta\n';
  wroteLine(mem(['set', 'doc', base]), 'wrote', 'mem/doc');
  const digest = sha(base);
  const patch = gnuDiff(base, base.replace('beta', 'BETA'));
  const applied = mem(['patch', 'doc', '--base-hash', digest.toUpperCase()], { input: patch });
  assert.equal(applied.status, 0, applied.stderr);
  const now = sha(base.replace('beta', 'BETA'));

  const upper = digest.toUpperCase();
  await mark();
  const cases = [
    [['--base-hash', upper], patch, 5, 'conflict',
      `conflict: slug \`mem/doc\` has changed since patch was generated (expected sha256 ${upper}, got ${now}). Re-fetch and regenerate the patch.`],
    [['--no-base-hash'], patch, 1, 'user_error',
      'patch did not apply cleanly to slug `mem/doc`: hunk #1 preimage mismatch at line 2: patch expects "beta\\n" but value has "BETA\\n". Context must match the current value verbatim at the declared line numbers — no fuzz, no offset.'],
    // The right lines, declared one line too high.
    [['--no-base-hash'], '@@ -1,2 +1,2 @@\n gamma\n-delta\n+DELTA\n', 1, 'user_error',
      /^patch did not apply cleanly to slug `mem\/doc`: hunk #1 preimage mismatch at line 1: patch expects "gamma\\n" but value has "alpha\\n"\. /],
    [['--base-hash', now], patch.slice(0, patch.lastIndexOf('+BETA')), 1, 'user_error',
      'malformed unified diff: error parsing patch: unexpected EOF'],
    [['--base-hash', now], patch.slice(0, patch.length - 3), 1, 'user_error',
      /^malformed unified diff: error parsing patch at byte \d+: missing newline$/],
    [['--base-hash', now], patch + patch, 1, 'user_error',
      'multi-file patch not supported (found 2 `--- ` headers); a memory slug is a single virtual file'],
    [['--base-hash', now], '@@ -1,0 +2 @@\n+x\n', 1, 'user_error', /^patch did not apply cleanly to slug `mem\/doc`: hunk #1 has empty preimage at line 1; /],
    [['--no-base-hash'], gnuDiff(base.replace('beta', 'BETA'), ''), 1, 'user_error',
      'refusing to write empty value (patch result is empty). Pass --allow-empty to confirm, or use `vorn mem rm <slug>` to tombstone.'],
  ];
  for (const [flags, input, status, category, message] of cases) {
    expectError(mem(['patch', 'doc', ...flags], { input }), status, category, message);
  }
  const local = [
    [['--base-hash', now, '--no-base-hash'], patch, 'user_error', '--base-hash and --no-base-hash are mutually exclusive'],
    [['--base-hash', now.slice(1)], patch, 'user_error', '--base-hash must be a 64-character hex sha256 digest'],
    [[], patch, 'user_error',
      'missing --base-hash <hex> (run `vorn mem hash <slug>` to get it). Pass --no-base-hash to skip this check at your own risk.'],
    [['--no-base-hash'], '', 'user_error', 'refusing to apply empty patch from stdin (an upstream pipeline step likely failed)'],
    // Cut at the stdin limit: refused rather than applied in part.
    [['--no-base-hash'], patch + ' '.repeat(65537 - patch.length), 'user_error',
      'stdin patch exceeds 65536-byte limit; pass a longer patch with --patch-file'],
    [['--no-base-hash', '--patch-file', join(dir, 'missing.diff')], '', 'user_error',
      /^failed to read --patch-file .*missing\.diff: /],
  ];
  await mark();
  for (const [flags, input, category, message] of local) {
    expectError(mem(['patch', 'doc', ...flags], { input }), 1, category, message);
  }
  expectError(vorn(['mem', 'patch', 'doc', '--no-base-hash'], { input: patch }), 1, 'user_error', /^owner pubkey required/);
  assert.deepEqual(await traffic(), [], 'no request when a local check fails');
  assert.equal(mem(['get', 'doc']).stdout, base.replace('beta', 'BETA'), 'nothing refused was written');
});

test('patch: --dry-run writes nothing, --patch-file reads a long patch whole, core patches the profile', async () => {
  wroteLine(mem(['set', 'core', 'I am Ada.\n']), 'wrote', 'core');
  const next = 'I am Ada.\nI review pull requests.\n';
  const patch = gnuDiff('I am Ada.\n', next);
  await mark();
  const dry = mem(['patch', 'core', '--base-hash', sha('I am Ada.\n'), '--dry-run'], { input: patch });
  assert.equal(dry.status, 0, dry.stderr);
  assert.equal(dry.stderr, `${patch.trimEnd()}\n\n(dry run — slug \`core\` not modified; would write sha256 ${sha(next)})\n`);
  assert.deepEqual(await published(), []);

  wroteLine(mem(['set', 'big', 'a\n']), 'wrote', 'mem/big');
  // A patch longer than the stdin limit (a long file name in its header).
  const bigPatch = `--- ${'n'.repeat(70000)}\n+++ b\n@@ -1 +1 @@\n-a\n+b\n`;
  const r = mem(['patch', 'big', '--no-base-hash', '--patch-file', file('big.diff', bigPatch)]);
  assert.equal(r.status, 0, r.stderr.slice(-300));
  assert.equal(mem(['get', 'big']).stdout, 'b\n');
  assert.ok(bigPatch.length > 65536);

  const w = mem(['patch', 'core', '--base-hash', sha('I am Ada.\n')], { input: patch });
  assert.equal(w.status, 0, w.stderr);
  assert.equal(mem(['get', 'core']).stdout, next);
  const [ev] = (await relay.events()).filter((e) => e.kind === 30174 && e.tags[0][1] === dTag('core'));
  assert.deepEqual(opened(ev), { slug: 'core', profile: next });
});

test("the harness's core-memory section holds what `vorn mem set` wrote", async () => {
  const s = await startChannelHarness(relay, {}, [], { memory: true });
  try {
    const profile = 'I am the release agent.\nI ship on Fridays.';
    const set = vorn(['mem', 'set', 'core', profile, '--owner', s.owner.pk], { key: s.agent.hex });
    assert.equal(set.status, 0, set.stderr);
    await s.send(s.message('who are you?'));
    await s.waitPrompts(1);
    assert.ok(s.prompts()[0].includes(section('core-memory', profile)), JSON.stringify(s.prompts()[0]).slice(0, 600));
  } finally {
    await s.h.stop();
  }
});
