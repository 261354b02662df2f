// `vorn issues` against the dev relay: issues filed in a named repository or
// in the repository of a channel's project (found through its authoritative
// project, the caller's own bound repository, or the default repository
// created and read back), read back, their status events and assignment
// notes. The filters sent, the events published (verified by nostr-tools in
// the relay and again here) with their tags in order, stdout byte for byte,
// and every refusal with its category and status, sending nothing when a
// local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';
import { now, wire } from '../lib/collab.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));
const C = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const B = '0a1b2c3d-0000-4000-8000-00000000000b';
const coord = (p, id) => `30617:${p.pk}:${id}`;

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const paths = async () => (await traffic()).map((t) => `${t.method} ${t.path}`);
const queries = async () => (await traffic()).filter((t) => t.path === '/query').map((t) => t.body);
const issueLink = (ev, owner, id) => `vorn://issue?id=${ev.id}&owner=${owner}&d=${id}`;
const createdLine = (ev, owner, id) => `{"accepted":true,"event_id":"${ev.id}","link":"${issueLink(ev, owner, id)}","message":""}\n`;
const rawAccepted = (ev) => `{"event_id":"${ev.id}","accepted":true,"message":""}\n`;
const projectsOf = (channel) => `[{"#vorn-channel":["${channel}"],"kinds":[30621],"limit":500}]`;
const reposOf = (channel) => `[{"#vorn-channel":["${channel}"],"kinds":[30617],"limit":500}]`;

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

async function seed(...events) {
  const results = await relay.seed(events, { verify: true });
  for (const r of results) assert.equal(r.accepted, true, JSON.stringify(r));
  await mark();
  return events;
}
const repo = (p, id, tags = [], createdAt = now() - 100) => signed(p, 30617, [['d', id], ...tags], '', createdAt);
const project = (p, slug, tags = [], createdAt = now() - 100) => signed(p, 30621, [['d', slug], ...tags], '', createdAt);

// ---- create with a named repository ---------------------------------------------------

test('create: the issue\'s tags in order, the owner lower-cased in tags and link, the body from stdin', async () => {
  const r = vorn(['issues', 'create', '--repo-owner', ` ${ana.pk.toUpperCase()}\n`, '--repo-id', ' app ', '--subject', 'Crash on start',
    '--content', '-', '--label', 'bug', '--label', 'p1', '--to', bo.pk.toUpperCase(), '--to', bo.pk], { input: 'Steps:\n1. start\n' });
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(ev.kind, 1621);
  assert.equal(ev.content, 'Steps:\n1. start\n');
  assert.deepEqual(ev.tags, [['a', coord(ana, 'app')], ['p', ana.pk], ['p', bo.pk], ['p', bo.pk], ['subject', 'Crash on start'],
    ['t', 'bug'], ['t', 'p1']]);
  assert.equal(r.stdout, createdLine(ev, ana.pk, 'app'));
  assert.deepEqual(await paths(), ['POST /events']);

  // Filed in one's own repository, the owner is tagged all the same.
  await mark();
  vorn(['issues', 'create', '--repo-owner', me.pk, '--repo-id', 'app', '--title', 't', '--content', '']);
  assert.deepEqual((await onlyPublished()).tags, [['a', coord(me, 'app')], ['p', me.pk], ['subject', 't']]);
});

test('create: the provenance of an agent\'s turn is tagged; an unusable one is refused', async () => {
  const base = ['issues', 'create', '--repo-owner', ana.pk, '--repo-id', 'app', '--title', 't', '--content', 'c'];
  vorn(base, { env: { VORN_GIT_ORIGIN_CHANNEL_ID: ` ${B.toUpperCase()} `, VORN_GIT_ORIGIN_AGENT_NAME: 'ignored' } });
  vorn(base, { env: { VORN_GIT_ORIGIN_AGENT_NAME: ' Ostrel ' } });
  const [one, two] = await published();
  assert.deepEqual(one.tags.at(-1), ['h', B]);
  assert.deepEqual(two.tags.at(-1), ['vorn-origin-agent', 'Ostrel']);
  await mark();
  expectError(vorn(base, { env: { VORN_GIT_ORIGIN_CHANNEL_ID: 'nope' } }), 4, 'error', 'invalid git origin channel ID');
  expectError(vorn(base, { env: { VORN_GIT_ORIGIN_AGENT_NAME: 'a\u0007b' } }), 4, 'error', 'invalid private-conversation agent name');
  assert.deepEqual(await traffic(), []);
});

test('create: a refused issue fails printing nothing', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e1', accepted: false, message: 'blocked: spam' } });
  const r = vorn(['issues', 'create', '--repo-owner', ana.pk, '--repo-id', 'app', '--title', 't', '--content', 'c']);
  assert.deepEqual(JSON.parse(r.stderr), { error: 'error', message: 'relay rejected event: blocked: spam', retryable: false });
  expectError(r, 4, 'error', 'relay rejected event: blocked: spam');
});

// ---- create in a project home channel --------------------------------------------------

test('channel: the authoritative project\'s repository, its author owning or maintaining it', async () => {
  await seed(repo(ana, 'app', [['vorn-channel', C]]), project(ana, 'proj', [['a', `30617: ${ana.pk.toUpperCase()} : app`], ['vorn-channel', C]]));
  let r = vorn(['issues', 'create', '--channel', ` ${C.toUpperCase()} `, '--title', 't', '--content', 'c']);
  assert.equal(r.stderr, '');
  let ev = await onlyPublished();
  assert.deepEqual(ev.tags.slice(0, 2), [['a', coord(ana, 'app')], ['p', ana.pk]]);
  assert.equal(r.stdout, createdLine(ev, ana.pk, 'app'));
  assert.deepEqual(await queries(), [projectsOf(C), reposOf(C)]);
  assert.deepEqual(await paths(), ['POST /query', 'POST /query', 'POST /events']);

  // A maintainer's project counts as well; the same project twice is no conflict.
  await relay.reset();
  await seed(repo(ana, 'app', [['vorn-channel', C], ['maintainers', bo.pk.toUpperCase()]]),
    project(bo, 'proj', [['a', coord(ana, 'app')], ['a', coord(ana, 'app') + ' '], ['vorn-channel', C]]));
  r = vorn(['issues', 'create', '--title', 't', '--content', 'c'], { env: { VORN_GIT_ORIGIN_CHANNEL_ID: C } });
  ev = await onlyPublished();
  assert.deepEqual(ev.tags[0], ['a', coord(ana, 'app')]);
  assert.deepEqual(ev.tags.at(-1), ['h', C]);

  // Two projects that both speak for a repository of the channel.
  await seed(project(ana, 'other', [['a', coord(ana, 'app')], ['vorn-channel', C]]));
  r = vorn(['issues', 'create', '--channel', C, '--title', 't', '--content', 'c']);
  expectError(r, 5, 'conflict', `conflict: channel ${C} has multiple authoritative projects; pass --repo-owner and --repo-id`);
  assert.deepEqual(await paths(), ['POST /query', 'POST /query']);
});

test('channel: projects that do not count fall through to the caller\'s own bound repository', async () => {
  await seed(
    repo(ana, 'elsewhere', [['vorn-channel', B]]),
    repo(ana, 'hidden', [['vorn-channel', C], ['vorn-visibility', 'unlisted']]),
    repo(bo, 'notmine', [['vorn-channel', C]]),
    repo(me, 'mine', [['vorn-channel', C]]),
    project(ana, 'p1', [['a', coord(ana, 'elsewhere')], ['a', coord(ana, 'hidden')], ['vorn-channel', C]]),
    project(ana, 'p2', [['a', coord(bo, 'notmine')], ['vorn-channel', C]]),
    project(bo, 'p3', [['a', coord(bo, 'notmine')], ['vorn-channel', C], ['vorn-visibility', 'unlisted']]),
    project(me, 'own', [['vorn-channel', C]], now() - 50),
  );
  const r = vorn(['issues', 'create', '--channel', C, '--title', 't', '--content', 'c']);
  assert.equal(r.stderr, '');
  const [joined, issue] = await published();
  assert.deepEqual(issue.tags[0], ['a', coord(me, 'mine')]);
  // The repository joins the caller's listed project of the channel.
  assert.equal(joined.kind, 30621);
  assert.deepEqual(joined.tags, [['d', 'own'], ['vorn-channel', C], ['a', coord(me, 'mine')]]);
  assert.equal(joined.created_at >= now() - 5, true);
});

test('channel: the default repository of the caller\'s project is created, read back and joined', async () => {
  const own = project(me, 'Web App!', [['name', 'The Web App'], ['vorn-channel', C]]);
  await seed(own);
  const r = vorn(['issues', 'create', '--channel', C, '--title', 't', '--content', 'c']);
  assert.equal(r.stderr, '');
  const [made, joined, issue] = await published();
  assert.equal(made.kind, 30617);
  assert.deepEqual(made.tags, [['d', 'Web-App'], ['name', 'The Web App'], ['vorn-channel', C]]);
  assert.deepEqual(joined.tags, [['d', 'Web App!'], ['name', 'The Web App'], ['vorn-channel', C], ['a', coord(me, 'Web-App')]]);
  assert.deepEqual(issue.tags[0], ['a', coord(me, 'Web-App')]);
  const head = `[{"#d":["Web-App"],"authors":["${me.pk}"],"kinds":[30617],"limit":1}]`;
  // The project is read, then read back once the member's addition settled.
  const projectHead = `[{"#d":["Web App!"],"authors":["${me.pk}"],"kinds":[30621],"limit":1}]`;
  assert.deepEqual(await queries(), [projectsOf(C), reposOf(C), head, head, projectsOf(C), projectHead, projectHead]);

  // Again: the repository is there now and is used as the caller's own (with
  // another title, or the same second would sign the same event again).
  await mark();
  const again = vorn(['issues', 'create', '--channel', C, '--title', 'another', '--content', 'c']);
  assert.equal(again.status, 0, again.stderr);
  assert.deepEqual((await published()).map((e) => e.kind), [1621]);
});

test('channel: an existing default repository must be bound to the channel; the winner of a race decides', async () => {
  await seed(project(me, 'app', [['vorn-channel', C]]), repo(me, 'app', [['vorn-channel', B]]));
  const args = ['issues', 'create', '--channel', C, '--title', 't', '--content', 'c'];
  expectError(vorn(args), 5, 'conflict', `conflict: repository "app" is already bound to channel ${B}; pass --repo-owner and --repo-id`);
  await seed(repo(me, 'app', [['name', 'unbound']], now() - 10));
  expectError(vorn(args), 5, 'conflict',
    `conflict: repository "app" has no channel binding; bind it to ${C} or pass --repo-owner and --repo-id`);
  assert.deepEqual(await published(), []);

  // Another writer's version lands first; the first read does not see it.
  for (const [channel, status] of [[C, 0], [B, 5]]) {
    await relay.reset();
    await seed(project(me, 'app', [['vorn-channel', C]]), repo(me, 'app', [['vorn-channel', channel]], now() + 600));
    await relay.scriptHttp({ method: 'POST', path: '/query', bodyIncludes: '"kinds":[30617],"limit":500', status: 200, body: [] },
      { method: 'POST', path: '/query', bodyIncludes: '"#d":["app"],"authors"', status: 200, body: [] });
    const r = vorn(args);
    assert.equal(r.status, status, r.stderr);
    if (status === 5) {
      assert.equal(JSON.parse(r.stderr).message, `conflict: repository "app" is already bound to channel ${B}; pass --repo-owner and --repo-id`);
    }
  }
});

test('channel: not a project home, or no channel at all', async () => {
  await seed(project(ana, 'theirs', [['vorn-channel', C]]));
  const base = ['issues', 'create', '--title', 't', '--content', 'c'];
  expectError(vorn([...base, '--channel', C]), 1, 'user_error', 'this channel is not a project home; pass --repo-owner and --repo-id');
  assert.equal((await traffic()).length, 2);
  await mark();
  expectError(vorn([...base, '--channel', ' ']), 1, 'user_error',
    'provide --repo-owner and --repo-id, or --channel (or set VORN_GIT_ORIGIN_CHANNEL_ID)');
  expectError(vorn([...base, '--repo-owner', ana.pk, '--channel', C]), 1, 'user_error', 'provide both --repo-owner and --repo-id, or --channel');
  expectError(vorn([...base, '--repo-id', 'app', '--repo-owner', ' ']), 1, 'user_error', 'provide both --repo-owner and --repo-id, or --channel');
  expectError(vorn([...base, '--channel', 'nope']), 1, 'user_error', 'invalid UUID: nope');
  assert.deepEqual(await traffic(), []);
});

// ---- get and list ------------------------------------------------------------------------

test('get and list: one filter each with ids and keys lower-cased, the answer as it came', async () => {
  const [issue] = await seed(signed(ana, 1621, [['a', coord(me, 'app')], ['p', me.pk], ['subject', 's'], ['t', 'bug']], 'b', now() - 5));
  let r = vorn(['issues', 'get', '--event', issue.id.toUpperCase()]);
  assert.equal(r.stdout, `${wire([issue])}\n`);
  r = vorn(['issues', 'get', '--event', 'ab'.repeat(32)]);
  assert.equal(r.stdout, '[]\n');
  assert.equal(r.status, 0);
  r = vorn(['issues', 'list', '--repo-owner', me.pk.toUpperCase(), '--repo-id', 'app']);
  assert.equal(r.stdout, `${wire([issue])}\n`);
  vorn(['issues', 'list', '--repo-owner', me.pk, '--repo-id', 'app', '--author', ana.pk.toUpperCase(), '--label', 'bug', '--limit', '0']);
  assert.deepEqual(await queries(), [
    `[{"ids":["${issue.id}"],"kinds":[1621]}]`, `[{"ids":["${'ab'.repeat(32)}"],"kinds":[1621]}]`,
    `[{"#a":["${coord(me, 'app')}"],"kinds":[1621]}]`,
    `[{"#a":["${coord(me, 'app')}"],"#t":["bug"],"authors":["${ana.pk}"],"kinds":[1621],"limit":0}]`,
  ]);
});

// ---- status ------------------------------------------------------------------------------

test('status: the kind of its word, the root and recipients, the answer as the relay gave it', async () => {
  const root = 'AB'.repeat(32);
  let r = vorn(['issues', 'status', '--issue', root, '--status', 'resolved', '--content', '-', '--repo-owner', ana.pk.toUpperCase(),
    '--repo-id', 'app', '--euc', 'c'.repeat(40), '--to', ana.pk, '--to', bo.pk, '--to', bo.pk.toUpperCase()], { input: 'fixed in 1.2' });
  let ev = await onlyPublished();
  assert.equal(r.stdout, rawAccepted(ev));
  assert.equal(ev.kind, 1631);
  assert.equal(ev.content, 'fixed in 1.2');
  assert.deepEqual(ev.tags, [['e', 'ab'.repeat(32), '', 'root'], ['p', ana.pk], ['p', bo.pk], ['a', coord(ana, 'app')], ['r', 'c'.repeat(40)]]);

  await mark();
  vorn(['issues', 'status', '--issue', root, '--status', 'draft']);
  ev = await onlyPublished();
  assert.equal(ev.kind, 1633);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['e', 'ab'.repeat(32), '', 'root']]);
  for (const [word, kind] of [['open', 1630], ['closed', 1632]]) {
    vorn(['issues', 'status', '--issue', root, '--status', word]);
    assert.equal((await published()).at(-1).kind, kind);
  }

  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e1', accepted: false, message: 'blocked: no' } });
  expectError(vorn(['issues', 'status', '--issue', root, '--status', 'open']), 4, 'error', 'relay rejected event: blocked: no');
});

// ---- assign and unassign ---------------------------------------------------------------------

const issueOf = async (author = ana, repoOwner = me, createdAt = now() - 100) =>
  (await seed(signed(author, 1621, [['a', coord(repoOwner, 'app')], ['p', repoOwner.pk], ['subject', 's']], '', createdAt)))[0];
const contextFilters = (id, signer) => `[{"ids":["${id}"],"kinds":[1621],"limit":1},`
  + `{"#e":["${id}"],"#t":["assignment","unassignment"],"kinds":[1],"limit":500},`
  + `{"#e":["${id}"],"authors":["${signer.pk}"],"kinds":[1],"limit":1}]`;

test('assign: the note names the issue, repository and assignees, one context query before it', async () => {
  const issue = await issueOf();
  const r = vorn(['issues', 'assign', '--issue', issue.id.toUpperCase(), '--repo-owner', me.pk.toUpperCase(), '--repo-id', 'app',
    '--assignee', bo.pk.toUpperCase(), '--assignee', ana.pk, '--assignee', bo.pk]);
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(r.stdout, rawAccepted(ev));
  assert.equal(ev.kind, 1);
  const keys = [ana.pk, bo.pk].sort();
  assert.deepEqual(ev.tags, [['e', issue.id, '', 'root'], ['a', coord(me, 'app')], ...keys.map((k) => ['p', k]), ['t', 'assignment']]);
  const short = (p) => `${p.pk.slice(0, 8)}\u2026`;
  assert.equal(ev.content, `Assigned this issue to ${short(bo)}, ${short(ana)}, ${short(bo)}`);
  assert.deepEqual(await queries(), [contextFilters(issue.id, me)]);
  assert.ok(Math.abs(ev.created_at - now()) <= 5);

  // The owner assigning themselves names no prior.
  await mark();
  vorn(['issues', 'assign', '--issue', issue.id, '--repo-owner', me.pk, '--repo-id', 'app', '--assignee', me.pk, '--label', '  Me  ']);
  const self = await onlyPublished();
  assert.deepEqual(self.tags, [['e', issue.id, '', 'root'], ['a', coord(me, 'app')], ['p', me.pk], ['t', 'assignment']]);
  assert.equal(self.content, 'Assigned this issue to Me');
});

test('a self-operation names its prior; a note dated ahead of the clock is followed, not preceded', async () => {
  const issue = await issueOf(ana, me);
  const as = (p, args) => vorn(['issues', ...args, '--issue', issue.id, '--repo-owner', me.pk, '--repo-id', 'app'], { key: p.skHex });
  // Bo, neither author nor owner, assigns and then unassigns themselves.
  as(bo, ['assign', '--assignee', bo.pk]);
  const [first] = await published();
  assert.deepEqual(first.tags.map((t) => t[0]), ['e', 'a', 'p', 't'], 'nothing applied names bo yet: no prior');
  await mark();
  as(bo, ['unassign', '--assignee', bo.pk]);
  const second = await onlyPublished();
  assert.deepEqual(second.tags.at(-1), ['prior', first.id]);
  assert.equal(second.content, `Unassigned ${bo.pk.slice(0, 8)}\u2026 from this issue`);
  assert.ok(second.created_at > first.created_at);

  // The owner's later note wins; bo's next self-operation follows it.
  const ahead = now() + 3600;
  await seed(signed(me, 1, [['e', issue.id, '', 'root'], ['a', coord(me, 'app')], ['p', bo.pk], ['t', 'assignment']], '', ahead));
  const trusted = (await relay.events()).find((e) => e.created_at === ahead);
  as(bo, ['unassign', '--assignee', bo.pk]);
  const third = await onlyPublished();
  assert.deepEqual(third.tags.at(-1), ['prior', trusted.id]);

  // The issue's author is trusted: no prior; the owner's note of an hour ahead sets the floor for the owner.
  await mark();
  as(ana, ['assign', '--assignee', ana.pk]);
  as(me, ['assign', '--assignee', ana.pk]);
  const [byAuthor, byOwner] = await published();
  assert.equal(byAuthor.tags.some((t) => t[0] === 'prior'), false);
  assert.equal(byOwner.created_at, ahead + 1);
});

test('assign: the context must hold the issue of that repository; bad answers are errors', async () => {
  const issue = await issueOf(ana, me);
  const args = (owner = me, id = issue.id) => ['issues', 'assign', '--issue', id, '--repo-owner', owner.pk, '--repo-id', 'app', '--assignee', bo.pk];
  expectError(vorn(args(ana)), 4, 'error', 'issue root does not match the requested repository');
  expectError(vorn(args(me, 'cd'.repeat(32))), 4, 'error', 'issue root was not returned by the relay');
  for (const body of [{ events: [] }, [{ id: issue.id, kind: 1621, pubkey: ana.pk, tags: [] }], [{ ...issue, created_at: -1 }]]) {
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body });
    expectError(vorn(args()), 4, 'error', /^parse issue assignment context: /);
  }
  // 51 assignees: the context is read, then the builder refuses.
  await mark();
  const many = Array.from({ length: 51 }, (_, i) => ['--assignee', party((i + 1).toString(16).padStart(2, '0').repeat(32)).pk]).flat();
  expectError(vorn(['issues', 'assign', '--issue', issue.id, '--repo-owner', me.pk, '--repo-id', 'app', ...many]), 1, 'user_error',
    'between 1 and 50 assignees are required');
  assert.deepEqual(await paths(), ['POST /query']);
});

// ---- local checks ---------------------------------------------------------------------------

test('local checks fail with their message, category and status, and send nothing', async () => {
  const create = ['create', '--repo-owner', ana.pk, '--repo-id', 'app'];
  const assign = ['assign', '--issue', 'ab'.repeat(32), '--repo-owner', me.pk, '--repo-id', 'app'];
  const cases = [
    [[...create, '--title', '', '--content', 'c'], 1, 'user_error', 'subject must not be empty'],
    [[...create, '--title', 'é'.repeat(129), '--content', 'c'], 1, 'user_error', 'subject exceeds 256 characters (got 258)'],
    [[...create, '--title', 't', '--content', 'x'.repeat(65537)], 4, 'error', 'content exceeds maximum size of 65536 bytes (got 65537)'],
    [[...create, '--title', 't', '--content', 'c', '--to', 'zz'], 1, 'user_error', 'recipient must be a 64-character hex pubkey'],
    [['create', '--repo-owner', 'zz', '--repo-id', 'app', '--title', 't', '--content', 'c'], 1, 'user_error', 'must be a 64-character hex string: zz'],
    [['create', '--repo-owner', ana.pk, '--repo-id', '.app', '--title', 't', '--content', 'c'], 1, 'user_error', "repo ID must not start with '.'"],
    [['get', '--event', 'ab'], 1, 'user_error', 'must be a 64-character hex string: ab'],
    // A refused near-key (63 hex digits) is withheld on stderr, as a key typed there would be.
    [['list', '--repo-owner', me.pk, '--repo-id', 'app', '--author', 'a'.repeat(63)], 1, 'user_error', 'must be a 64-character hex string: [redacted]'],
    [['list', '--repo-owner', me.pk, '--repo-id', 'a/b'], 1, 'user_error', 'repo ID contains invalid characters (allowed: a-z A-Z 0-9 . _ -): a/b'],
    [['status', '--issue', 'x', '--status', 'open'], 1, 'user_error', 'must be a 64-character hex string: x'],
    [['status', '--issue', 'ab'.repeat(32), '--status', 'open', '--euc', 'abc'], 1, 'user_error',
      'euc must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got "abc")'],
    [['status', '--issue', 'ab'.repeat(32), '--status', 'open', '--to', bo.pk, '--to', 'zz'], 1, 'user_error', 'must be a 64-character hex string: zz'],
    [['status', '--issue', 'ab'.repeat(32), '--status', 'open', '--content', 'x'.repeat(65537)], 4, 'error',
      'content exceeds maximum size of 65536 bytes (got 65537)'],
    [[...assign, '--assignee', bo.pk, '--label', ' '], 1, 'user_error', '--label must be between 1 and 128 characters'],
    [[...assign, '--assignee', bo.pk, '--label', 'é'.repeat(129)], 1, 'user_error', '--label must be between 1 and 128 characters'],
    [[...assign, '--assignee', 'B0'], 1, 'user_error', 'must be a 64-character hex string: B0'],
    [['unassign', '--issue', 'ab', '--repo-owner', me.pk, '--repo-id', 'app', '--assignee', bo.pk], 1, 'user_error', 'must be a 64-character hex string: ab'],
    // The command line itself.
    [['status', '--issue', 'ab'.repeat(32), '--status', 'merged'], 1, 'user_error', /invalid value 'merged'/],
    [['status', '--issue', 'ab'.repeat(32), '--status', 'open', '--repo-owner', me.pk], 1, 'user_error', /--repo-id/],
    [['status', '--issue', 'ab'.repeat(32), '--status', 'open', '--repo-id', 'app'], 1, 'user_error', /--repo-owner/],
    [['assign', '--issue', 'ab'.repeat(32), '--repo-owner', me.pk, '--repo-id', 'app'], 1, 'user_error', /--assignee <ASSIGNEE>/],
    [['list', '--repo-owner', me.pk, '--repo-id', 'app', '--limit', '4294967296'], 1, 'user_error', /4294967296/],
    [['create', '--title', 't'], 1, 'user_error', /--content <CONTENT>/],
    [['create', '--title', 't', '--subject', 's', '--content', 'c'], 1, 'user_error', /--title/],
    [[], 1, 'user_error', /^Create, get, list, and set status on git issues \(NIP-34\)\n/],
  ];
  for (const [args, status, error, message] of cases) expectError(vorn(['issues', ...args]), status, error, message);
  assert.deepEqual(await traffic(), []);
  assert.ok(!vorn(['issues', 'create', '--help']).stdout.includes('--subject'));
});
