// `vorn notes` against the dev relay: long-form notes written and deleted by
// their author (events verified by nostr-tools, naddr compared with its
// NIP-19 encoder), read by address, by slug across authors and listed by
// author or topic; exact stdout, and the refusals with their category and
// status, sending nothing when a local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { nip19 } from 'nostr-tools';
import { getEventHash } from 'nostr-tools/pure';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((r) => r.path === '/query').map((r) => r.body);
const notes = (args, opts) => vorn(['notes', ...args], opts);
const naddrOf = (pk, slug) => nip19.naddrEncode({ kind: 30023, pubkey: pk, identifier: slug });
const note = (p, slug, { title = 'T', createdAt = 1700000000, tags = [], content = 'body' } = {}) =>
  signed(p, 30023, [['d', slug], ['title', title], ...tags], content, createdAt);
const record = (ev) => {
  const tag = (n) => ev.tags.filter((t) => t[0] === n).at(-1)?.[1];
  const published = tag('published_at');
  return {
    id: ev.id, pubkey: ev.pubkey, naddr: naddrOf(ev.pubkey, tag('d')), coordinate: `30023:${ev.pubkey}:${tag('d')}`,
    slug: tag('d'), title: tag('title') ?? '', summary: tag('summary') ?? null,
    tags: ev.tags.filter((t) => t[0] === 't' && t[1]).map((t) => t[1]),
    published_at: published === undefined ? null : Number(published), updated_at: ev.created_at, content: ev.content,
  };
};
const printed = (value) => `${JSON.stringify(value, null, 2)}\n`;

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await mark();
});

function setLines(r, ev, slug, title) {
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, `event_id   ${ev.id}\nnaddr      ${naddrOf(me.pk, slug)}\ncoordinate 30023:${me.pk}:${slug}\n`
    + `slug       ${slug}\ntitle      ${title}\n`);
}

test('set: first publish, an edit that carries title, summary, topics and published_at, and clearing', async () => {
  const first = notes(['set', '--name', 'hello', '--title', 'Hello', '--summary', 'intro', '--tag', 'onboarding',
    '--tag', 'team', '--content', '-'], { input: '# Hello\n' });
  const ev1 = await onlyPublished();
  setLines(first, ev1, 'hello', 'Hello');
  assert.equal(ev1.kind, 30023);
  assert.equal(ev1.content, '# Hello\n');
  assert.deepEqual(ev1.tags, [['d', 'hello'], ['title', 'Hello'], ['summary', 'intro'], ['t', 'onboarding'], ['t', 'team'],
    ['published_at', String(ev1.created_at)]]);
  // The previous version, then the note read back once the write settled.
  const head = `[{"#d":["hello"],"authors":["${me.pk}"],"kinds":[30023],"limit":1}]`;
  assert.deepEqual(await queries(), [head, head]);

  // Edits made at once are dated past the head, so none meets it in its second.
  await mark();
  const edit = notes(['set', '--name', 'hello', '--content', 'v2']);
  const ev2 = await onlyPublished();
  setLines(edit, ev2, 'hello', 'Hello');
  assert.deepEqual(ev2.tags, [['d', 'hello'], ['title', 'Hello'], ['summary', 'intro'], ['t', 'onboarding'], ['t', 'team'],
    ['published_at', String(ev1.created_at)]]);
  assert.ok(ev2.created_at > ev1.created_at);

  await mark();
  const cleared = notes(['set', '--name', 'hello', '--title', '', '--summary', '', '--clear-tags', '--content', '']);
  const ev3 = await onlyPublished();
  setLines(cleared, ev3, 'hello', '');
  assert.deepEqual(ev3.tags, [['d', 'hello'], ['title', ''], ['summary', ''], ['published_at', String(ev1.created_at)]]);
  assert.equal(ev3.content, '');
});

test('set: refusals, most before anything is read or sent', async () => {
  const cases = [
    [['--name', 'Hello', '--content', 'x'], 1, 'user_error', "slug contains invalid character 'H'; allowed: a-z 0-9 - _ ."],
    [['--name', 'x'.repeat(81), '--content', 'x'], 1, 'user_error', 'slug too long (81 > 80 chars)'],
    [['--name', 'a', '--tag', 'x', '--clear-tags', '--content', '-'], 1, 'user_error', '--clear-tags is mutually exclusive with --tag; pick one'],
    [['--name', 'a', '--title', 't', '--content', '-'], 1, 'user_error',
      'refusing to publish an empty body from stdin (an upstream pipeline step likely failed). Pass --allow-empty to confirm.'],
  ];
  for (const [args, status, category, message] of cases) expectError(notes(['set', ...args], { input: '' }), status, category, message);
  expectError(notes(['set', '--name', 'a', '--title', 't', '--content', '-'], { input: 'x'.repeat(1048577) }), 1, 'user_error',
    'stdin body exceeds 1048576-byte limit');
  assert.deepEqual(await traffic(), []);
  notes(['set', '--name', 'big', '--title', 't', '--content', '-'], { input: 'x'.repeat(1048576) });
  assert.equal((await onlyPublished()).content.length, 1048576);

  await mark();
  expectError(notes(['set', '--name', 'fresh', '--content', 'x']), 1, 'user_error', '--title is required on first publish (NIP-23)');
  assert.equal((await queries()).length, 1, 'the previous version is looked up first');
  notes(['set', '--name', 'empty', '--title', 't', '--content', '-', '--allow-empty'], { input: '' });
  assert.equal((await published()).at(-1).content, '');

  const answers = [
    [{ accepted: true, message: 'duplicate' }, 5, 'conflict', 'conflict: relay reported event as duplicate / dominated by a newer head'],
    [{ accepted: true, message: 'duplicate: newer' }, 5, 'conflict', 'conflict: relay reported event as duplicate / dominated by a newer head'],
    [{ accepted: false }, 4, 'error', 'relay rejected event: '],
    ['not json', 4, 'error', /^relay response is not JSON: .* \(not json\)$/],
  ];
  for (const [body, status, category, message] of answers) {
    await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body });
    expectError(notes(['set', '--name', 'x', '--title', 't', '--content', 'c']), status, category, message);
  }
  await relay.scriptHttp({ method: 'POST', path: '/events', process: true, status: 200, body: { accepted: true, message: 'duplicated' } });
  assert.equal(notes(['set', '--name', 'x', '--title', 't', '--content', 'c']).status, 0);
});

test('rm: an a-tag-only deletion of the own note; a note never written is not found', async () => {
  notes(['set', '--name', 'gone', '--title', 'Gone', '--content', 'x']);
  await mark();
  const r = notes(['rm', '--name', 'gone']);
  const del = await onlyPublished();
  assert.equal(r.stdout, `deleted    30023:${me.pk}:gone\ndeletion   ${del.id}\n`);
  assert.equal(del.kind, 5);
  assert.equal(del.content, '');
  assert.deepEqual(del.tags, [['a', `30023:${me.pk}:gone`]]);
  expectError(notes(['get', '--naddr', `30023:${me.pk}:gone`]), 1, 'not_found', `note not found: 30023:${me.pk}:gone`);

  await mark();
  expectError(notes(['rm', '--name', 'never']), 1, 'not_found', `no note "never" found for you (${me.pk}); nothing to delete`);
  assert.deepEqual(await published(), []);
  await relay.seed([note(me, 'kept')], { verify: true });
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { accepted: false, message: 'blocked: no' } });
  expectError(notes(['rm', '--name', 'kept']), 4, 'error', 'relay rejected deletion: blocked: no');
});

test('get: by naddr, coordinate or slug; ambiguity lists the candidates; --content-only', async () => {
  const mine = note(me, 'plan', { title: 'Mine', createdAt: 1700000100, content: 'ends\n', tags: [['summary', 's'], ['t', 'x'], ['published_at', '1700000000']] });
  const anas = note(ana, 'plan', { title: '', createdAt: 1700000200 });
  await relay.seed([mine, anas, signed(bo, 0, [], JSON.stringify({ display_name: 'bo the builder' })),
    signed(ana, 0, [], JSON.stringify({ display_name: 'Ana' }))], { verify: true });
  await mark();

  for (const address of [naddrOf(me.pk, 'plan'), `nostr:${naddrOf(me.pk, 'plan')}`, `30023:${me.pk.toUpperCase()}:plan`,
    nip19.naddrEncode({ kind: 30023, pubkey: me.pk, identifier: 'plan', relays: ['wss://relay.example'] })]) {
    assert.equal(notes(['get', '--naddr', address]).stdout, printed(record(mine)), address);
  }
  assert.equal((await queries())[0], `[{"#d":["plan"],"authors":["${me.pk}"],"kinds":[30023],"limit":1}]`);

  await mark();
  expectError(notes(['get', '--name', 'plan']), 1, 'user_error',
    `note name "plan" is ambiguous; pass --author <pubkey> or --latest\n  ${ana.pk} 1700000200 (untitled)\n  ${me.pk} 1700000100 Mine\n`);
  assert.deepEqual(await queries(), ['[{"#d":["plan"],"kinds":[30023],"limit":50}]']);
  assert.equal(notes(['get', '--name', 'plan', '--latest']).stdout, printed(record(anas)));
  assert.equal(notes(['get', '--name', 'plan', '--author', 'me', '--content-only']).stdout, 'ends\n');
  assert.equal(notes(['get', '--name', 'plan', '--author', 'ANA']).stdout, printed(record(anas)));
  assert.equal(notes(['get', '--name', 'plan', '--author', ana.pk.toUpperCase(), '--content-only']).stdout, 'body\n');
  expectError(notes(['get', '--name', 'plan', '--author', bo.pk]), 1, 'not_found', `note not found: ${bo.pk}/plan`);
  expectError(notes(['get', '--name', 'other']), 1, 'not_found', 'note not found: other');
  expectError(notes(['get', '--name', 'plan', '--author', 'bo']), 1, 'user_error',
    'no user found with display_name "bo"; pass a 64-hex pubkey or "me"');
});

test('get and ls: a note whose id or signature does not check out is not shown', async () => {
  const real = note(ana, 'plan', { title: 'Real', createdAt: 1700000100 });
  // Ana's note with other words in it, and one that I signed but that names bo.
  const altered = { ...note(ana, 'memo', { createdAt: 1700000300 }), content: 'words ana never wrote' };
  const borrowed = { ...note(me, 'plan', { title: 'Borrowed', createdAt: 1700000200 }), pubkey: bo.pk };
  borrowed.id = getEventHash(borrowed);
  await relay.seed([real, altered, borrowed]);
  await mark();
  expectError(notes(['get', '--naddr', `30023:${ana.pk}:memo`]), 1, 'not_found', `note not found: 30023:${ana.pk}:memo`);
  expectError(notes(['get', '--name', 'memo']), 1, 'not_found', 'note not found: memo');
  expectError(notes(['get', '--name', 'plan', '--author', bo.pk]), 1, 'not_found', `note not found: ${bo.pk}/plan`);
  // Bo's forged plan would make the slug ambiguous.
  assert.equal(notes(['get', '--name', 'plan']).stdout, printed(record(real)));
  assert.equal(notes(['ls', '--author', ana.pk]).stdout, printed([record(real)]));
  assert.equal(notes(['ls', '--author', 'all']).stdout, printed([record(real)]));
  assert.equal(notes(['ls', '--author', bo.pk]).stdout, '[]\n');
});

test('get and ls: local checks fail with their message and send nothing', async () => {
  const cases = [
    [['get'], 'exactly one of --naddr or --name is required'],
    [['get', '--naddr', 'x', '--name', 'y'], 'exactly one of --naddr or --name is required'],
    [['get', '--naddr', 'x', '--author', 'me', '--latest'], '--author only applies with --name; --naddr already identifies the author'],
    [['get', '--naddr', 'x', '--latest'], '--latest only applies with --name; --naddr already identifies one note'],
    [['get', '--name', 'y', '--author', 'me', '--latest'], '--latest and --author are mutually exclusive'],
    [['get', '--naddr', `1:${me.pk}:x`], 'coordinate kind is 1, expected 30023'],
    [['get', '--naddr', `30023:${me.pk}:`], 'kind:30023 coordinate is missing its d-tag/slug'],
    [['get', '--naddr', 'nope'], /^invalid naddr\/coordinate: /],
    [['get', '--name', 'Y'], "slug contains invalid character 'Y'; allowed: a-z 0-9 - _ ."],
    [['ls', '--tag', ''], '--tag cannot be empty'],
    [['ls', '--limit', '-1'], /unexpected argument '-1'|invalid value '-1'/],
  ];
  for (const [args, message] of cases) expectError(notes(args), 1, 'user_error', message);
  assert.deepEqual(await traffic(), []);
});

test('ls: own notes by default, all authors, one topic; newest first; a bad event is skipped', async () => {
  const a = note(me, 'a', { createdAt: 1700000001, tags: [['t', 'ops']] });
  const b = note(ana, 'b', { createdAt: 1700000003, tags: [['t', 'ops']] });
  const c = note(me, 'c', { createdAt: 1700000002 });
  const noSlug = signed(me, 30023, [['title', 'no d']], 'x', 1700000004);
  await relay.seed([a, b, c, noSlug], { verify: true });
  await mark();
  assert.equal(notes(['ls']).stdout, printed([record(c), record(a)]));
  assert.equal(notes(['ls', '--author', 'all', '--tag', 'ops', '--limit', '500']).stdout, printed([record(b), record(a)]));
  assert.equal(notes(['ls', '--author', ana.pk, '--tag', 'none']).stdout, '[]\n');
  assert.deepEqual(await queries(), [
    `[{"authors":["${me.pk}"],"kinds":[30023],"limit":50}]`,
    '[{"#t":["ops"],"kinds":[30023],"limit":200}]',
    `[{"#t":["none"],"authors":["${ana.pk}"],"kinds":[30023],"limit":50}]`,
  ]);
  await mark();
  // "ALL" is a display name, not the word all.
  expectError(notes(['ls', '--author', 'ALL']), 1, 'user_error', 'no user found with display_name "ALL"; pass a 64-hex pubkey or "me"');
  assert.deepEqual(await queries(), ['[{"kinds":[0],"limit":100,"search":"ALL"}]']);
  assert.equal(vorn(['--format', 'compact', 'notes', 'ls']).stdout, printed([record(c), record(a)]), 'the format changes nothing');
});
