// `vorn repos` against the dev relay: the filters each subcommand sends
// (keys in byte order), the announcements it publishes (verified by
// nostr-tools in the relay and again here), their tags in order and their
// times, the exact stdout, and the refusals with their category and exit
// status, sending nothing when a local check fails. Every change of an
// announcement replaces the own head with a successor dated one second
// after it; a successor the relay finds stale is a conflict (exit 5).
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';
import { STALE, acceptedLine, authTag, now, wire } from '../lib/collab.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const owner = party('44'.repeat(32));
const A = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const B = '0a1b2c3d-0000-4000-8000-00000000000b';

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const paths = async () => (await traffic()).map((t) => `${t.method} ${t.path}`);
const queries = async () => (await traffic()).filter((t) => t.path === '/query').map((t) => t.body);
const headFilter = (id, pk = me.pk) => `[{"#d":["${id}"],"authors":["${pk}"],"kinds":[30617],"limit":1}]`;
const repoLink = (id, pk = me.pk) => `vorn://repo?owner=${pk}&d=${id}`;
const createdLine = (ev, id) => `{"accepted":true,"event_id":"${ev.id}","link":"${repoLink(id)}","message":""}\n`;

before(async () => {
  relay = await startRelay({ selfKey: '0f'.repeat(32) });
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await mark();
});

// The own head of `id` with these further tags, stored as the relay would.
async function seedHead(id, tags, createdAt = now() - 3600, p = me) {
  const ev = signed(p, 30617, [['d', id], ...tags], '', createdAt);
  await relay.seed([ev], { verify: true });
  await mark();
  return ev;
}

// ---- create ---------------------------------------------------------------

test('create: the announcement\'s tags in order, the channel in canonical form, the link', async () => {
  const r = vorn(['repos', 'create', '--id', 'web-app', '--name', 'Web App', '--description', 'the app',
    '--clone', 'https://relay.example/git/x/web-app', '--clone', 'ssh://git@b/x', '--web', 'https://w.example',
    '--nostr-relay', 'wss://r1.example', '--nostr-relay', 'ws://r2.example',
    '--channel', `urn:uuid:${A.toUpperCase()}`]);
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(ev.kind, 30617);
  assert.equal(ev.pubkey, me.pk);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['d', 'web-app'], ['name', 'Web App'], ['description', 'the app'],
    ['clone', 'https://relay.example/git/x/web-app', 'ssh://git@b/x'], ['web', 'https://w.example'],
    ['relays', 'wss://r1.example', 'ws://r2.example'], ['vorn-channel', A]]);
  assert.ok(Math.abs(ev.created_at - now()) <= 5);
  assert.equal(r.stdout, createdLine(ev, 'web-app'));
  // The head is read first and read back after the write; the channel's
  // projects once the announcement stands.
  assert.deepEqual(await paths(), ['POST /query', 'POST /events', 'POST /query', 'POST /query']);
  assert.deepEqual(await queries(), [headFilter('web-app'), headFilter('web-app'),
    `[{"#vorn-channel":["${A}"],"kinds":[30621],"limit":500}]`]);

  // Without options: no clone, web, relays or channel tags, and no project step.
  await mark();
  const bare = vorn(['repos', 'create', '--id', 'lib', '--name', '']);
  const ev2 = await onlyPublished();
  assert.deepEqual(ev2.tags, [['d', 'lib'], ['name', '']]);
  assert.equal(bare.stdout, createdLine(ev2, 'lib'));
  assert.deepEqual(await paths(), ['POST /query', 'POST /events', 'POST /query']);
});

test('create over an existing announcement keeps its rules, binding and maintainers, dated after it', async () => {
  const later = now() + 3600;
  await seedHead('web-app', [['name', 'Old'], ['vorn-protect', 'refs/heads/main', 'no-force-push'], ['maintainers', ana.pk],
    ['vorn-channel', B], ['t', 'old'], ['vorn-protect', 'refs/tags/*', 'no-delete']], later);
  let r = vorn(['repos', 'create', '--id', 'web-app', '--name', 'New']);
  let ev = await onlyPublished();
  assert.equal(r.stdout, createdLine(ev, 'web-app'));
  assert.deepEqual(ev.tags, [['d', 'web-app'], ['name', 'New'], ['vorn-protect', 'refs/heads/main', 'no-force-push'],
    ['maintainers', ana.pk], ['vorn-channel', B], ['vorn-protect', 'refs/tags/*', 'no-delete']]);
  assert.equal(ev.created_at, later + 1, 'after a head dated in the future');
  assert.deepEqual((await relay.events()).filter((e) => e.kind === 30617).map((e) => e.id), [ev.id]);

  // A channel given again replaces the binding; the rest still comes along.
  await mark();
  r = vorn(['repos', 'create', '--id', 'web-app', '--channel', A]);
  ev = await onlyPublished();
  assert.deepEqual(ev.tags, [['d', 'web-app'], ['vorn-channel', A], ['vorn-protect', 'refs/heads/main', 'no-force-push'],
    ['maintainers', ana.pk], ['vorn-protect', 'refs/tags/*', 'no-delete']]);
  assert.equal(ev.created_at, later + 2);
});

test('create: a refusal fails printing nothing; a lost race over a head is a conflict', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e1', accepted: false, message: 'blocked: no repos' } });
  let r = vorn(['repos', 'create', '--id', 'web-app', '--channel', A]);
  assert.deepEqual(JSON.parse(r.stderr), { error: 'error', message: 'relay rejected event: blocked: no repos', retryable: false });
  expectError(r, 4, 'error', 'relay rejected event: blocked: no repos');
  assert.deepEqual(await paths(), ['POST /query', 'POST /events'], 'no project step after a refusal');

  for (const [body, message] of [['stored, probably', /^relay response is not JSON: .* \(stored, probably\)$/],
    ['[1]', 'relay rejected event: ']]) {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body });
    expectError(vorn(['repos', 'create', '--id', 'web-app']), 4, 'error', message);
  }

  // The head the command read is older than the one the relay holds.
  const stale = await seedHead('web-app', [['name', 'Stale']], now() - 60);
  await seedHead('web-app', [['name', 'Newer']], now() + 600);
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: [stale] });
  r = vorn(['repos', 'create', '--id', 'web-app']);
  expectError(r, 5, 'conflict', 'conflict: repository changed concurrently; fetch the latest rules and retry');
  assert.deepEqual((await published()).map((e) => e.kind), [], 'the relay kept the newer head');
});

// ---- get and list -----------------------------------------------------------

test('get and list: one filter each, owners lower-cased, the answer printed as it came', async () => {
  const mine = await seedHead('web-app', [], 1700000001);
  const anas = await seedHead('web-app', [], 1700000002, ana);
  let r = vorn(['repos', 'get', '--id', 'web-app']);
  assert.equal(r.stdout, `${wire([anas, mine])}\n`);
  assert.deepEqual(await queries(), ['[{"#d":["web-app"],"kinds":[30617]}]']);
  await mark();
  r = vorn(['repos', 'get', '--id', 'web-app', '--owner', ana.pk.toUpperCase()]);
  assert.equal(r.stdout, `${wire([anas])}\n`);
  assert.deepEqual(await queries(), [`[{"#d":["web-app"],"authors":["${ana.pk}"],"kinds":[30617]}]`]);
  await mark();
  assert.equal(vorn(['repos', 'get', '--id', 'none']).stdout, '[]\n');

  await mark();
  assert.equal(vorn(['repos', 'list']).stdout, `${wire([mine])}\n`);
  vorn(['repos', 'list', '--owner', ana.pk.toUpperCase(), '--limit', '0']);
  vorn(['repos', 'list', '--limit', '4294967295']);
  assert.deepEqual(await queries(), [`[{"authors":["${me.pk}"],"kinds":[30617]}]`,
    `[{"authors":["${ana.pk}"],"kinds":[30617],"limit":0}]`, `[{"authors":["${me.pk}"],"kinds":[30617],"limit":4294967295}]`]);

  // An answer that is no list of events is an error, not an empty list.
  for (const body of [{ events: [] }, 'not json', [{ id: 'x' }]]) {
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body });
    expectError(vorn(['repos', 'list']), 4, 'error', /^failed to parse relay response: /);
  }
});

// ---- bind ---------------------------------------------------------------------

test('bind: the head\'s tags kept in order without auth and old bindings, the channel last, one second later', async () => {
  const head = await seedHead('web-app', [['d', 'second'], [], ['t', 'x'], ['maintainers', ana.pk], ['vorn-channel', B],
    ['auth', owner.pk, '', '00'.repeat(64)], ['vorn-channel', 'other'], ['clone', 'https://c']]);
  const env = { VORN_AUTH_TAG: authTag(owner, me.pk) };
  const r = vorn(['repos', 'bind', '--id', 'web-app', '--channel', A.replaceAll('-', '').toUpperCase()], { env });
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(r.stdout, acceptedLine(ev));
  assert.equal(ev.created_at, head.created_at + 1, 'exactly one second after the head, not now');
  const attestation = JSON.parse(env.VORN_AUTH_TAG);
  assert.deepEqual(ev.tags, [['d', 'web-app'], [], ['t', 'x'], ['maintainers', ana.pk], ['clone', 'https://c'],
    ['vorn-channel', A], attestation]);
  // The head, then the same coordinate read back once the write settled.
  assert.deepEqual(await queries(), [headFilter('web-app'), headFilter('web-app')]);
  assert.deepEqual(await paths(), ['POST /query', 'POST /events', 'POST /query']);
});

test('bind: only own repositories, the channel checked once the head is found', async () => {
  await seedHead('theirs', [], now() - 10, ana);
  expectError(vorn(['repos', 'bind', '--id', 'theirs', '--channel', A]), 1, 'not_found',
    'repository "theirs" was not found for the current identity');
  await seedHead('web-app', []);
  expectError(vorn(['repos', 'bind', '--id', 'web-app', '--channel', 'nope']), 1, 'user_error', 'invalid UUID: nope');
  assert.deepEqual(await paths(), ['POST /query']);
});

test('two changes within one second both land; a change made from a stale head is a conflict', async () => {
  const head = await seedHead('web-app', [], now());
  assert.equal(vorn(['repos', 'bind', '--id', 'web-app', '--channel', A]).status, 0);
  assert.equal(vorn(['repos', 'protect', 'set', '--id', 'web-app', '--ref', 'refs/heads/main', '--no-delete']).status, 0);
  const [bound, ruled] = await published();
  assert.deepEqual([bound.created_at, ruled.created_at], [head.created_at + 1, head.created_at + 2]);
  const stored = (await relay.events()).filter((e) => e.kind === 30617);
  assert.deepEqual(stored.map((e) => e.id), [ruled.id]);
  assert.deepEqual(ruled.tags, [['d', 'web-app'], ['vorn-channel', A], ['vorn-protect', 'refs/heads/main', 'no-delete']]);

  // Another device wrote the successor of `head` first.
  await mark();
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: [head] });
  const r = vorn(['repos', 'bind', '--id', 'web-app', '--channel', B]);
  expectError(r, 5, 'conflict', 'conflict: repository changed concurrently; fetch the latest rules and retry');
  assert.deepEqual(await paths(), ['POST /query', 'POST /events']);
  const answer = (await relay.requests({ path: '/events' })).at(-1).response;
  assert.equal(answer.message, STALE);
});

// ---- protect ---------------------------------------------------------------------

test('protect set: one rule per exact pattern, written in its fixed order, appended last', async () => {
  const head = await seedHead('web-app', [['vorn-protect', 'refs/heads/main', 'no-delete'], ['vorn-protect', 'refs/heads/*', 'no-delete'],
    ['t', 'x'], ['vorn-protect', 'refs/heads/main', 'require-patch'], ['vorn-protect', 'refs/heads/**', 'no-force-push']]);
  let r = vorn(['repos', 'protect', 'set', '--id', 'web-app', '--ref', 'refs/heads/main', '--require-patch', '--no-delete',
    '--no-force-push', '--push', 'admin']);
  let ev = await onlyPublished();
  assert.equal(r.stdout, acceptedLine(ev));
  assert.equal(ev.created_at, head.created_at + 1);
  assert.deepEqual(ev.tags, [['d', 'web-app'], ['vorn-protect', 'refs/heads/*', 'no-delete'], ['t', 'x'],
    ['vorn-protect', 'refs/heads/**', 'no-force-push'],
    ['vorn-protect', 'refs/heads/main', 'push:admin', 'no-force-push', 'no-delete', 'require-patch']]);

  // "*" and "**" are different patterns; the new rule holds only what was asked.
  await mark();
  vorn(['repos', 'protect', 'set', '--id', 'web-app', '--ref', 'refs/heads/*', '--no-force-push']);
  ev = await onlyPublished();
  assert.deepEqual(ev.tags.slice(1), [['t', 'x'], ['vorn-protect', 'refs/heads/**', 'no-force-push'],
    ['vorn-protect', 'refs/heads/main', 'push:admin', 'no-force-push', 'no-delete', 'require-patch'],
    ['vorn-protect', 'refs/heads/*', 'no-force-push']]);
});

test('protect: invalid rules of another client refuse set and bind, but stay removable', async () => {
  const bad = [['vorn-protect', 'refs/heads/', 'no-delete'], ['vorn-protect', 'refs/heads/x', 'push:guest']];
  await seedHead('web-app', [['vorn-protect', 'refs/heads/main', 'no-delete'], ...bad]);
  const refused = 'repository contains invalid protection rules; refusing update: invalid pattern: invalid segment: ""';
  expectError(vorn(['repos', 'bind', '--id', 'web-app', '--channel', A]), 4, 'error', refused);
  expectError(vorn(['repos', 'protect', 'set', '--id', 'web-app', '--ref', 'refs/tags/*', '--no-delete']), 4, 'error', refused);
  assert.deepEqual(await published(), []);

  // Removal by exact text, each bad rule in turn, however many remain.
  let r = vorn(['repos', 'protect', 'remove', '--id', 'web-app', '--ref', 'refs/heads/']);
  assert.equal(r.status, 0, r.stderr);
  expectError(vorn(['repos', 'bind', '--id', 'web-app', '--channel', A]), 4, 'error',
    'repository contains invalid protection rules; refusing update: invalid role in push rule: "guest"');
  r = vorn(['repos', 'protect', 'remove', '--id', 'web-app', '--ref', 'refs/heads/x']);
  assert.equal(r.status, 0, r.stderr);
  r = vorn(['repos', 'bind', '--id', 'web-app', '--channel', A]);
  assert.equal(r.status, 0, r.stderr);
  const last = (await published()).at(-1);
  assert.deepEqual(last.tags, [['d', 'web-app'], ['vorn-protect', 'refs/heads/main', 'no-delete'], ['vorn-channel', A]]);
});

test('protect remove: every tag of the pattern goes; a pattern without a rule is not found', async () => {
  await seedHead('web-app', [['vorn-protect', 'refs/heads/main', 'no-delete'], ['vorn-protect', 'refs/heads/dev', 'no-delete'],
    ['vorn-protect', 'refs/heads/main', 'require-patch']]);
  const r = vorn(['repos', 'protect', 'remove', '--id', 'web-app', '--ref', 'refs/heads/main']);
  const ev = await onlyPublished();
  assert.equal(r.stdout, acceptedLine(ev));
  assert.deepEqual(ev.tags, [['d', 'web-app'], ['vorn-protect', 'refs/heads/dev', 'no-delete']]);
  await mark();
  expectError(vorn(['repos', 'protect', 'remove', '--id', 'web-app', '--ref', 'refs/heads/main']), 1, 'not_found',
    'repository "web-app" has no protection rule for "refs/heads/main"');
  expectError(vorn(['repos', 'protect', 'remove', '--id', 'web-app', '--ref', 'refs/heads/']), 1, 'user_error',
    'invalid ref pattern: invalid segment: ""');
  expectError(vorn(['repos', 'protect', 'remove', '--id', 'web-app', '--ref', 'refs/**/x']), 1, 'user_error',
    'invalid ref pattern: ** must be the last segment');
  assert.deepEqual(await paths(), ['POST /query', 'POST /query', 'POST /query']);
});

test('protect list: every rule tag as written, valid or not, with the first error', async () => {
  const cases = [
    [[], '{"protections":[],"repo_id":"web-app","unknown_rules":[],"validation_error":null}'],
    [[['vorn-protect']], '{"protections":[{"ref":"","rules":[]}],"repo_id":"web-app","unknown_rules":[],'
      + '"validation_error":"vorn-protect tag needs pattern + at least one rule"}'],
    [[['vorn-protect', 'refs/heads/main', 'no-delete', 'sign-off', ''], ['x']],
      '{"protections":[{"ref":"refs/heads/main","rules":["no-delete","sign-off",""]}],"repo_id":"web-app",'
      + '"unknown_rules":["sign-off",""],"validation_error":null}'],
  ];
  for (const [tags, line] of cases) {
    await relay.reset();
    await seedHead('web-app', tags);
    assert.equal(vorn(['repos', 'protect', 'list', '--id', 'web-app']).stdout, `${line}\n`);
  }
  await relay.reset();
  await seedHead('web-app', Array.from({ length: 51 }, (_, i) => ['vorn-protect', `refs/heads/b${i}`, 'no-delete']));
  const report = JSON.parse(vorn(['repos', 'protect', 'list', '--id', 'web-app']).stdout);
  assert.equal(report.protections.length, 51);
  assert.equal(report.validation_error, 'exceeds max 50 rules per repo');
  expectError(vorn(['repos', 'protect', 'set', '--id', 'web-app', '--ref', 'refs/heads/new', '--no-delete']), 4, 'error',
    'repository contains invalid protection rules; refusing update: exceeds max 50 rules per repo');
  expectError(vorn(['repos', 'protect', 'list', '--id', 'nope']), 1, 'not_found',
    'repository "nope" was not found for the current identity');
});

// ---- local checks -------------------------------------------------------------------

test('local checks fail with their message, category and status, and send nothing', async () => {
  const six = Array.from({ length: 6 }, (_, i) => ['--clone', `https://c${i}`]).flat();
  const cases = [
    [['create', '--id', '.hidden'], 1, 'user_error', "repo ID must not start with '.'"],
    [['create', '--id', 'a..b'], 1, 'user_error', "repo ID must not contain '..'"],
    [['create', '--id', 'a/b'], 1, 'user_error', 'repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): a/b'],
    [['create', '--id', 'x'.repeat(65)], 1, 'user_error', 'repo ID must be 1-64 characters (got 65)'],
    [['create', '--id', 'r', ...six], 4, 'error', 'build_repo_announcement failed: invalid input: too many clone_urls (max 5, got 6)'],
    [['create', '--id', 'r', '--name', 'n'.repeat(129), '--channel', 'nope'], 4, 'error',
      'build_repo_announcement failed: invalid input: name exceeds 128 characters (got 129)'],
    [['create', '--id', 'r', '--web', 'ftp://w'], 4, 'error',
      'build_repo_announcement failed: invalid input: web_url must start with http:// or https:// (got "ftp://w")'],
    [['create', '--id', 'r', '--nostr-relay', 'https://r'], 4, 'error',
      'build_repo_announcement failed: invalid input: relay must start with ws:// or wss:// (got "https://r")'],
    [['create', '--id', 'r', '--clone', ''], 4, 'error', 'build_repo_announcement failed: invalid input: clone_url must not be empty'],
    [['create', '--id', 'r', '--channel', 'nope'], 1, 'user_error', 'invalid UUID: nope'],
    [['get', '--id', '.x'], 1, 'user_error', "repo ID must not start with '.'"],
    [['get', '--id', 'r', '--owner', 'zz'], 1, 'user_error', 'must be a 64-character hex string: zz'],
    // A refused near-key (65 hex digits) is withheld on stderr, as a key typed there would be.
    [['list', '--owner', `${me.pk}0`], 1, 'user_error', 'must be a 64-character hex string: [redacted]'],
    [['bind', '--id', '', '--channel', A], 1, 'user_error', 'repo ID must be 1-64 characters (got 0)'],
    [['protect', 'list', '--id', '..'], 1, 'user_error', "repo ID must not start with '.'"],
    [['protect', 'set', '--id', 'r', '--ref', 'refs/heads/main'], 1, 'user_error',
      'invalid protection rule: vorn-protect tag needs pattern + at least one rule'],
    [['protect', 'set', '--id', 'r', '--ref', 'heads/main', '--no-delete'], 1, 'user_error',
      "invalid protection rule: invalid pattern: pattern must start with 'refs/'"],
    [['protect', 'set', '--id', 'r', '--ref', 'refs/**/x', '--no-delete'], 1, 'user_error',
      'invalid protection rule: invalid pattern: ** must be the last segment'],
    [['protect', 'set', '--id', 'r', '--ref', 'refs/*/*/*/*', '--no-delete'], 1, 'user_error',
      'invalid protection rule: invalid pattern: pattern exceeds 3 wildcards'],
    // The command line itself.
    [['create'], 1, 'user_error', /--id <ID>/],
    [['bind', '--id', 'r'], 1, 'user_error', /--channel <CHANNEL>/],
    [['list', '--limit', '-1'], 1, 'user_error', /'-1'/],
    [['list', '--limit', '4294967296'], 1, 'user_error', /invalid value '4294967296' for '--limit <LIMIT>'/],
    [['protect', 'set', '--id', 'r', '--ref', 'refs/heads/x', '--push', 'Admin'], 1, 'user_error', /invalid value 'Admin'/],
    [['protect', 'set', '--id', 'r', '--ref', 'refs/heads/x', '--push', 'maintainer'], 1, 'user_error', /invalid value 'maintainer'/],
    [['protect', 'set', '--id', 'r', '--ref', 'refs/heads/x', '--no-force-push', '--no-force-push'], 1, 'user_error', /--no-force-push/],
    [['protect', 'set', '--id', 'r', '--ref', 'refs/heads/x', '--no-delete=yes'], 1, 'user_error', /--no-delete/],
    [['protect', 'remove', '--id', 'r'], 1, 'user_error', /--ref <REF_PATTERN>/],
    [['protect', 'list', '--id', 'r', '--ref', 'refs/heads/x'], 1, 'user_error', /--ref/],
    [['protect'], 1, 'user_error', /^Manage branch and tag protection rules on one of your repositories\n/],
    [[], 1, 'user_error', /^Announce and discover git repositories \(NIP-34\)\n/],
  ];
  for (const [args, status, error, message] of cases) expectError(vorn(['repos', ...args]), status, error, message);
  assert.deepEqual(await traffic(), []);
});

test('set with only --id and --ref parses; the refusal is the rule\'s, not the parser\'s', async () => {
  const r = vorn(['repos', 'protect', 'set', '--id', 'r', '--ref=refs/heads/*']);
  expectError(r, 1, 'user_error', 'invalid protection rule: vorn-protect tag needs pattern + at least one rule');
});
