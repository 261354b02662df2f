// `vorn projects` against the dev relay: projects created with their
// default repository when they list none, read, listed, edited and deleted,
// every write the own head's successor dated max(now, head + 1) so that two
// writes within one second both land, and a write from a stale head a
// conflict (exit 5); project channel drafts opened by the owner with
// nostr-tools' NIP-44. The filters sent, the events published (verified by
// nostr-tools in the relay and again here) with their tags in order, stdout
// byte for byte, and the refusals with their category and status, sending
// nothing when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { hexToBytes } from '@noble/hashes/utils';
import * as nip44 from 'nostr-tools/nip44';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';
import { acceptedLine, authTag, now, wire } from '../lib/collab.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const owner = party('44'.repeat(32));
const C = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const B = '0a1b2c3d-0000-4000-8000-00000000000b';
const coord = (p, id) => `30617:${p.pk}:${id}`;
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const REVIEW = 'Project channel draft sent to Vorn Desktop for owner review. The channel is not created until the owner approves it.';

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((t) => t.path === '/query').map((t) => t.body);
const paths = async () => (await traffic()).map((t) => `${t.method} ${t.path}`);
const projectLink = (slug) => `vorn://project?owner=${me.pk}&d=${slug}`;
const headOf = (slug, pk = me.pk) => `[{"#d":[${JSON.stringify(slug)}],"authors":["${pk}"],"kinds":[30621],"limit":1}]`;
const STALE = 'duplicate: a newer version of this event is already stored';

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
  for (const r of await relay.seed(events, { verify: true })) assert.equal(r.accepted, true, JSON.stringify(r));
  await mark();
  return events;
}
const project = (p, slug, tags = [], createdAt = now() - 100) => signed(p, 30621, [['d', slug], ...tags], '', createdAt);
const repo = (p, id, tags = [], createdAt = now() - 100) => signed(p, 30617, [['d', id], ...tags], '', createdAt);

// ---- create --------------------------------------------------------------------

test('create with members: the tags in order, the channel canonical, the link', async () => {
  const r = vorn(['projects', 'create', 'web', '--repo', 'app', '--repo', coord(ana, 'lib:core'), '--name', 'Web',
    '--description', 'the web', '--channel', C.toUpperCase(), '--visibility', 'unlisted']);
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(ev.kind, 30621);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['d', 'web'], ['name', 'Web'], ['description', 'the web'], ['a', coord(me, 'app')],
    ['a', coord(ana, 'lib:core')], ['vorn-channel', C], ['vorn-visibility', 'unlisted']]);
  assert.equal(r.stdout, `{"accepted":true,"event_id":"${ev.id}","link":"${projectLink('web')}","message":""}\n`);
  // The head read back once the write settled.
  assert.deepEqual(await queries(), [headOf('web'), `[{"#vorn-channel":["${C}"],"kinds":[30621],"limit":500}]`, headOf('web')]);
  assert.deepEqual(await paths(), ['POST /query', 'POST /query', 'POST /events', 'POST /query']);

  // A slug that makes no link is created all the same, without one.
  for (const slug of ['x'.repeat(65), 'a..b', 'Web App']) {
    await mark();
    const made = vorn(['projects', 'create', slug, '--repo', 'app']);
    const e = await onlyPublished();
    assert.equal(made.stdout, acceptedLine(e), slug);
  }
});

test('create without members makes the default repository, reads it back and lists it', async () => {
  const r = vorn(['projects', 'create', 'Web App!', '--channel', C, '--name', 'The Web App', '--description', 'd']);
  assert.equal(r.stderr, '');
  const [made, proj] = await published();
  assert.deepEqual(made.tags, [['d', 'Web-App'], ['name', 'The Web App'], ['description', 'd'], ['vorn-channel', C]]);
  assert.deepEqual(proj.tags, [['d', 'Web App!'], ['name', 'The Web App'], ['description', 'd'], ['a', coord(me, 'Web-App')],
    ['vorn-channel', C]]);
  assert.equal(r.stdout, acceptedLine(proj), 'the slug makes no link');
  const repoHead = `[{"#d":["Web-App"],"authors":["${me.pk}"],"kinds":[30617],"limit":1}]`;
  assert.deepEqual(await queries(), [headOf('Web App!'), `[{"#vorn-channel":["${C}"],"kinds":[30621],"limit":500}]`, repoHead, repoHead,
    headOf('Web App!')]);

  // The repository is there already and bound to the channel: nothing new is announced.
  await relay.reset();
  await seed(repo(me, 'site', [['vorn-channel', C]]));
  vorn(['projects', 'create', 'site', '--channel', C]);
  const [only] = await published();
  assert.equal(only.kind, 30621);
  assert.deepEqual(only.tags, [['d', 'site'], ['a', coord(me, 'site')], ['vorn-channel', C]]);

  // Bound elsewhere: the conflict, nothing written.
  await relay.reset();
  await seed(repo(me, 'site', [['vorn-channel', B]]));
  expectError(vorn(['projects', 'create', 'site', '--channel', C]), 5, 'conflict',
    `conflict: repository "site" is already bound to channel ${B}; pass --repo-owner and --repo-id`);
  assert.deepEqual(await published(), []);
});

test('create refuses a project that exists or a second own listed project of the channel', async () => {
  await seed(project(me, 'web'), project(me, 'other', [['vorn-channel', C]]), project(ana, 'theirs', [['vorn-channel', B]]));
  expectError(vorn(['projects', 'create', 'web', '--repo', 'app']), 5, 'conflict',
    "conflict: project \"web\" already exists; use 'vorn projects update' to modify it");
  expectError(vorn(['projects', 'create', 'new', '--channel', C]), 5, 'conflict',
    `conflict: you already own project "other" for channel ${C}; update that project instead`);
  // Another author's project of a channel is no obstacle.
  assert.equal(vorn(['projects', 'create', 'mine', '--channel', B, '--repo', 'app']).status, 0);
  // A description the announcement cannot hold ends the command at the repository step.
  await mark();
  expectError(vorn(['projects', 'create', 'long', '--channel', '0a1b2c3d-0000-4000-8000-0000000000c1', '--description',
    'd'.repeat(1025)]), 4, 'error',
    'build_repo_announcement failed: invalid input: description exceeds 1024 characters (got 1025)');
  assert.deepEqual(await published(), []);
});

// ---- get and list ---------------------------------------------------------------------

test('get prints the head; list the answer as it came', async () => {
  const [older, head] = await seed(project(me, 'web', [['name', 'old']], now() - 50), project(me, 'web', [['name', 'new']], now() - 10));
  assert.ok(older);
  let r = vorn(['projects', 'get', 'web']);
  assert.equal(r.stdout, `{"content":"","created_at":${head.created_at},"event_id":"${head.id}","kind":30621,"pubkey":"${me.pk}",`
    + `"tags":[["d","web"],["name","new"]]}\n`);
  expectError(vorn(['projects', 'get', 'none']), 1, 'not_found', 'project "none" not found for current identity');
  expectError(vorn(['projects', 'get', 'web', '--owner', ana.pk.toUpperCase()]), 1, 'not_found', `project "web" not found for ${ana.pk}`);
  r = vorn(['projects', 'list']);
  assert.equal(r.stdout, `${wire([head])}\n`);
  vorn(['projects', 'list', '--owner', ana.pk.toUpperCase(), '--limit', '0']);
  assert.deepEqual(await queries(), [headOf('web'), headOf('none'), headOf('web', ana.pk), `[{"authors":["${me.pk}"],"kinds":[30621]}]`,
    `[{"authors":["${ana.pk}"],"kinds":[30621],"limit":0}]`]);
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: { events: [] } });
  expectError(vorn(['projects', 'list']), 4, 'error', /^failed to parse relay response: /);
});

// ---- edits -----------------------------------------------------------------------------

test('add-repo appends only new members after the copied tags, dated after a head in the future', async () => {
  const ahead = now() + 3600;
  const [head] = await seed(project(me, 'web', [['a', coord(me, 'app')], ['t', 'x'], ['auth', owner.pk, '', '00'.repeat(64)]], ahead));
  const env = { VORN_AUTH_TAG: authTag(owner, me.pk) };
  const r = vorn(['projects', 'add-repo', 'web', '--repo', 'app', '--repo', 'lib'], { env });
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(r.stdout, acceptedLine(ev));
  assert.equal(ev.created_at, head.created_at + 1);
  assert.deepEqual(ev.tags, [['d', 'web'], ['a', coord(me, 'app')], ['t', 'x'], ['a', coord(me, 'lib')], JSON.parse(env.VORN_AUTH_TAG)]);

  await mark();
  expectError(vorn(['projects', 'add-repo', 'web', '--repo', 'lib', '--repo', coord(me, 'app')]), 5, 'conflict',
    'conflict: all requested repositories are already members of project "web"');
  expectError(vorn(['projects', 'add-repo', 'none', '--repo', 'lib']), 1, 'not_found', 'project "none" not found');
  assert.deepEqual(await published(), []);
});

test('remove-repo drops every tag of a member; a member not there is not found', async () => {
  await seed(project(me, 'web', [['a', coord(me, 'app')], ['name', 'n'], ['a', coord(me, 'app'), 'wss://r'], ['a', coord(me, 'lib')]]));
  let r = vorn(['projects', 'remove-repo', 'web', '--repo', 'app']);
  let ev = await onlyPublished();
  assert.equal(r.stdout, acceptedLine(ev));
  assert.deepEqual(ev.tags, [['d', 'web'], ['name', 'n'], ['a', coord(me, 'lib')]]);
  await mark();
  expectError(vorn(['projects', 'remove-repo', 'web', '--repo', 'app']), 1, 'not_found',
    `project "web" does not contain member "${coord(me, 'app')}"`);
  r = vorn(['projects', 'remove-repo', 'web', '--repo', 'lib']);
  ev = await onlyPublished();
  assert.deepEqual(ev.tags, [['d', 'web'], ['name', 'n']]);
});

test('update sets and clears metadata; two writes within one second both land; a stale head is a conflict', async () => {
  // A head ahead of the clock: both writes follow it whenever they run.
  const [head] = await seed(project(me, 'web', [['name', 'a'], ['vorn-channel', B], ['t', 'x']], now() + 30));
  let r = vorn(['projects', 'update', 'web', '--name', 'Web', '--clear-channel', '--description', 'd', '--visibility', 'unlisted']);
  const first = await onlyPublished();
  assert.equal(r.stdout, acceptedLine(first));
  assert.deepEqual(first.tags, [['d', 'web'], ['t', 'x'], ['name', 'Web'], ['description', 'd'], ['vorn-visibility', 'unlisted']]);
  await mark();
  r = vorn(['projects', 'update', 'web', '--clear-visibility', '--channel', C.replaceAll('-', '')]);
  const second = await onlyPublished();
  assert.deepEqual(second.tags, [['d', 'web'], ['t', 'x'], ['name', 'Web'], ['description', 'd'], ['vorn-channel', C]]);
  assert.deepEqual([first.created_at, second.created_at], [head.created_at + 1, head.created_at + 2]);
  assert.deepEqual((await relay.events()).filter((e) => e.kind === 30621).map((e) => e.id), [second.id]);

  // Another device replaced the head this command reads.
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: [head] });
  expectError(vorn(['projects', 'update', 'web', '--name', 'lost']), 5, 'conflict', 'conflict: project changed concurrently; retry');
  assert.equal((await relay.requests({ path: '/events' })).at(-1).response.message, STALE);

  expectError(vorn(['projects', 'update', 'web', '--name', 'n'.repeat(257)]), 4, 'error',
    "envelope validation failed: 'name' tag exceeds 256 bytes (rule: metadata-length)");
});

// ---- delete ------------------------------------------------------------------------------

test('delete: a tombstone of the coordinate after the head, verified by reading again', async () => {
  const [head] = await seed(project(me, 'web', [], now() + 60));
  let r = vorn(['projects', 'delete', 'web']);
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(ev.kind, 5);
  assert.equal(ev.created_at, head.created_at + 1);
  assert.deepEqual(ev.tags, [['a', `30621:${me.pk}:web`]]);
  assert.equal(r.stdout, '{"deleted":"web","status":"ok"}\n');
  assert.deepEqual(await queries(), [headOf('web'), headOf('web')]);
  expectError(vorn(['projects', 'delete', 'web']), 1, 'not_found', 'project "web" not found');

  // A re-creation raced the delete: the head the relay keeps is newer.
  const [stale] = await seed(project(me, 'web', [], now() - 60));
  const [newer] = await seed(project(me, 'web', [['name', 'again']], now() + 600));
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: [stale] });
  r = vorn(['projects', 'delete', 'web']);
  expectError(r, 5, 'conflict', `conflict: project "web" still exists (head at ${newer.created_at}); a concurrent write raced the delete`);

  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e', accepted: true, message: 'duplicate' } });
  expectError(vorn(['projects', 'delete', 'web']), 5, 'conflict', 'conflict: delete event was dominated; a newer head exists');
});

// ---- add-channel -------------------------------------------------------------------------

test('add-channel: a draft for the owner over the WebSocket, "saved" only when the relay took it', async () => {
  const env = { VORN_AUTH_TAG: authTag(owner, me.pk) };
  let r = vorn(['projects', 'add-channel', '--home-channel', ` ${C.toUpperCase()} `, '--name', ' Design ', '--description', 'd',
    '--ttl', '3600', '--template', 'standup'], { env });
  assert.equal(r.stderr, '');
  const ev = await onlyPublished();
  assert.equal(ev.kind, 24200);
  assert.deepEqual(ev.tags, [['p', owner.pk], ['agent', me.pk], ['frame', 'telemetry']]);
  const frame = JSON.parse(nip44.decrypt(ev.content, nip44.getConversationKey(hexToBytes(owner.skHex), me.pk)));
  const requestId = frame.payload.requestId;
  assert.match(requestId, UUID_V4);
  assert.equal(frame.kind, 'project_channel_request');
  assert.equal(frame.channelId, C);
  assert.deepEqual(frame.payload, { type: 'project_channel_request', action: 'create', requestId,
    request: { homeChannelId: C, name: 'Design', description: 'd', visibility: 'open', ttlSeconds: 3600, templateName: 'standup' } });
  assert.equal(r.stdout, `{"accepted":true,"action":"add-channel","event_id":"${ev.id}","message":"${REVIEW}",`
    + `"request_id":"${requestId}","saved":true}\n`);
  assert.deepEqual(await traffic(), [], 'a draft goes over the WebSocket only');

  await relay.scriptWs({ on: 'EVENT', ok: { accepted: false, message: 'blocked: no drafts' } });
  // The WebSocket client reports a refused frame as the relay's error; nothing is printed as saved.
  expectError(vorn(['projects', 'add-channel', '--home-channel', C, '--name', 'x', '--visibility', 'private'], { env }), 2,
    'relay_error', 'relay error 400: blocked: no drafts');

  expectError(vorn(['projects', 'add-channel', '--home-channel', C, '--name', 'x']), 3, 'auth_error',
    'auth error: project channel requests require VORN_AUTH_TAG');
  expectError(vorn(['projects', 'add-channel', '--home-channel', 'nope', '--name', 'x'], { env }), 1, 'user_error', 'invalid channel UUID: nope');
  expectError(vorn(['projects', 'add-channel', '--home-channel', C, '--name', 'x', '--ttl', '0'], { env }), 1, 'user_error',
    'ttl must be greater than zero');
});

// ---- local checks ---------------------------------------------------------------------------

test('local checks fail with their message, category and status, and send nothing', async () => {
  const cases = [
    [['create', 'web'], 1, 'user_error', 'pass --channel to create a default repository, or --repo to attach an existing one'],
    [['create', '', '--repo', 'app'], 1, 'user_error', 'project slug must not be empty'],
    [['create', 's'.repeat(1025), '--repo', 'app'], 1, 'user_error', 'project slug must not exceed 1024 bytes (got 1025)'],
    [['create', 'web', '--repo', 'app', '--repo', coord(me, 'app')], 1, 'user_error',
      `duplicate --repo coordinate in this invocation: "${coord(me, 'app')}"`],
    [['create', 'web', '--repo', `30617:${ana.pk.toUpperCase()}:app`], 1, 'user_error', 'invalid repo coordinate: member owner hex must be lowercase'],
    [['create', 'web', '--repo', 'app', '--channel', 'nope'], 1, 'user_error', 'invalid UUID: nope'],
    [['create', 'web', '--repo', 'app', '--name', 'n'.repeat(257)], 1, 'user_error', 'project name must not exceed 256 bytes (got 257)'],
    [['get', 'web', '--owner', 'zz'], 1, 'user_error', 'must be a 64-character hex string: zz'],
    [['list', '--owner', 'zz'], 1, 'user_error', 'must be a 64-character hex string: zz'],
    [['add-repo', 'web', '--repo', 'a:b'], 1, 'user_error', /^invalid repo coordinate: /],
    [['add-repo', 'web', '--repo', 'app', '--repo', 'app'], 1, 'user_error', `duplicate --repo coordinate in this invocation: "${coord(me, 'app')}"`],
    [['remove-repo', '', '--repo', 'app'], 1, 'user_error', 'project slug must not be empty'],
    [['update', 'web', '--channel', 'nope'], 1, 'user_error', 'invalid UUID: nope'],
    // The command line itself.
    [['update', 'web'], 1, 'user_error', /--name|mutation|required/],
    [['update', 'web', '--name', 'a', '--clear-name'], 1, 'user_error', /--clear-name/],
    [['add-repo', 'web'], 1, 'user_error', /--repo <REPO>/],
    [['remove-repo', 'web'], 1, 'user_error', /--repo <REPO>/],
    [['list', '--limit', 'ten'], 1, 'user_error', /'ten'/],
    [['list', '--limit', '4294967296'], 1, 'user_error', /4294967296/],
    [['get', 'a', 'b'], 1, 'user_error', /'b'/],
    [['create', 'web', '--visibility', 'Listed'], 1, 'user_error', /invalid value 'Listed'/],
    [['add-channel', '--home-channel', C, '--name', 'x', '--visibility', 'Private'], 1, 'user_error', /invalid value 'Private'/],
    [['create', 'web', '--name', 'a', '--name', 'b', '--repo', 'app'], 1, 'user_error', /--name/],
    [[], 1, 'user_error', /^Create and manage multi-repo projects \(NIP-MP\)\n/],
  ];
  for (const [args, status, error, message] of cases) {
    try {
      expectError(vorn(['projects', ...args]), status, error, message);
    } catch (e) {
      e.message = `${args.join(' ').slice(0, 80)}: ${e.message}`;
      throw e;
    }
  }
  assert.deepEqual(await traffic(), []);
  // A setter goes with another field's clearer.
  await seed(project(me, 'web', [['description', 'x']]));
  assert.equal(vorn(['projects', 'update', 'web', '--name', 'n', '--clear-description']).status, 0);
});
