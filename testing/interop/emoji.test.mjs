// `vorn emoji` against the dev relay: the filters each subcommand sends
// (keys in byte order), the set events it publishes (each verified by
// nostr-tools in the relay and again here), its exact stdout, and its
// refusals with their category and exit status, sending nothing when a
// local check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));

const D = ['d', 'vorn:custom-emoji'];
const SET_KIND = 30030;
const ownFilter = () => ({ '#d': ['vorn:custom-emoji'], authors: [me.pk], kinds: [SET_KIND], limit: 1 });
const paletteFilter = { '#d': ['vorn:custom-emoji'], kinds: [SET_KIND] };

let relay;
let tmp;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((r) => r.path === '/query').map((r) => JSON.parse(r.body));
const accepted = (ev) => `{"accepted":true,"event_id":"${ev.id}","message":""}\n`;
const emojiSet = (who, emojis, createdAt) => signed(who, SET_KIND, [D, ...emojis.map(([s, u]) => ['emoji', s, u])], '', createdAt);

// Publishes one command's set and checks what went over the wire: the own
// set read, the write, and the set read back once the write settled (a
// change of the set read is confirmed to stand; a set that replaces the
// whole list reads the head only for its time, and is not).
async function publishedSet(r, { readBack = true } = {}) {
  assert.equal(r.status, 0, r.stderr);
  const ev = await onlyPublished();
  assert.equal(r.stdout, accepted(ev));
  assert.equal(ev.kind, SET_KIND);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags[0], D);
  const reads = readBack ? [[ownFilter()], [ownFilter()]] : [[ownFilter()]];
  assert.deepEqual(await queries(), reads);
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`),
    readBack ? ['POST /query', 'POST /events', 'POST /query'] : ['POST /query', 'POST /events']);
  return ev;
}
const emojiTags = (ev) => ev.tags.slice(1);

before(async () => {
  relay = await startRelay();
  tmp = mkdtempSync(join(tmpdir(), 'vorn-emoji-'));
});
after(async () => {
  await relay.stop();
  rmSync(tmp, { recursive: true, force: true });
});
beforeEach(async () => {
  await relay.reset();
  await mark();
});

async function seedOwn(emojis, createdAt = 1700000000) {
  await relay.seed([emojiSet(me, emojis, createdAt)]);
  await mark();
}

// ---- the palette -------------------------------------------------------------

test('list: every set joined, the own set winning, unusable URLs left out', async () => {
  await relay.seed([
    emojiSet(me, [['logo', 'https://e.test/mine.png']], 1700000000),
    emojiSet(ana, [['logo', 'https://e.test/theirs.png'], ['cat', 'https://e.test/cat.png'], ['bad', 'javascript:alert(1)']], 1700000500),
  ]);
  await mark();
  const r = vorn(['emoji', 'list']);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, '{"emojis":[{"shortcode":"cat","url":"https://e.test/cat.png"},{"shortcode":"logo","url":"https://e.test/mine.png"}]}\n');
  assert.deepEqual(await queries(), [[paletteFilter]]);
  assert.deepEqual(await published(), []);

  // --format changes nothing; an empty relay gives an empty palette.
  await relay.reset();
  assert.equal(vorn(['--format', 'compact', 'emoji', 'list']).stdout, '{"emojis":[]}\n');
});

test('list and export: an answer that is no array of events fails as the command', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: { not: 'events' }, times: 3 });
  expectError(vorn(['emoji', 'list']), 4, 'error', 'failed to parse emoji set query: expected a JSON array of events');
  expectError(vorn(['emoji', 'export', '--scope', 'workspace']), 4, 'error', 'failed to parse emoji set query: expected a JSON array of events');
  expectError(vorn(['emoji', 'export']), 4, 'error', 'failed to parse own emoji set: expected a JSON array of events');
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 401, body: { error: 'unauthorized: no' } });
  expectError(vorn(['emoji', 'list']), 3, 'auth_error', /unauthorized: no/);
});

// ---- set and rm --------------------------------------------------------------

test('set: the shortcode normalised, a replaced emoji moved to the end', async () => {
  let ev = await publishedSet(vorn(['emoji', 'set', '--shortcode', ' :Party: ', '--url', 'https://e.test/p.gif']));
  assert.deepEqual(emojiTags(ev), [['emoji', 'party', 'https://e.test/p.gif']]);

  await relay.reset();
  await seedOwn([['a', 'https://e.test/a.png'], ['b', 'https://e.test/b.png'], ['c', 'https://e.test/c.png']]);
  ev = await publishedSet(vorn(['emoji', 'set', '--shortcode', 'A', '--url', 'https://e.test/a2.png']));
  assert.deepEqual(emojiTags(ev), [['emoji', 'b', 'https://e.test/b.png'], ['emoji', 'c', 'https://e.test/c.png'], ['emoji', 'a', 'https://e.test/a2.png']]);
});

test('set and rm: each change lies past the head it replaces, so quick changes are all kept', async () => {
  const future = Math.floor(Date.now() / 1000) + 3600;
  await seedOwn([['a', 'https://e.test/a.png']], future);
  const first = await publishedSet(vorn(['emoji', 'set', '--shortcode', 'b', '--url', 'https://e.test/b.png']));
  assert.equal(first.created_at, future + 1);
  await mark();
  const second = await publishedSet(vorn(['emoji', 'set', '--shortcode', 'c', '--url', 'https://e.test/c.png']));
  assert.equal(second.created_at, future + 2);
  await mark();
  const third = await publishedSet(vorn(['emoji', 'rm', '--shortcode', 'a']));
  assert.equal(third.created_at, future + 3);
  assert.deepEqual(emojiTags(third), [['emoji', 'b', 'https://e.test/b.png'], ['emoji', 'c', 'https://e.test/c.png']]);
  // The relay holds the last change.
  const stored = (await relay.events()).filter((e) => e.kind === SET_KIND);
  assert.deepEqual(stored.map((e) => e.id), [third.id]);
});

test('rm: an absent shortcode publishes nothing, removing the last emoji publishes an empty set', async () => {
  await seedOwn([['wave', 'https://e.test/w.png']]);
  let r = vorn(['emoji', 'rm', '--shortcode', 'nope']);
  assert.equal(r.status, 0);
  assert.equal(r.stdout, '{"accepted":true,"message":"not present"}\n');
  assert.deepEqual(await queries(), [[ownFilter()]]);
  assert.deepEqual(await published(), []);

  await mark();
  const ev = await publishedSet(vorn(['emoji', 'rm', '--shortcode', ':WAVE:']));
  assert.deepEqual(ev.tags, [D]);
});

test('set and rm: a bad shortcode fails as the command before any request', async () => {
  const only = 'invalid shortcode: invalid input: emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores';
  for (const [args, message] of [
    [['set', '--shortcode', 'wow!', '--url', 'https://e.test/w.png'], only],
    [['set', '--shortcode', '::', '--url', 'https://e.test/w.png'], 'invalid shortcode: invalid input: emoji shortcode must not be empty'],
    [['rm', '--shortcode', 'a b'], only],
    [['rm', '--shortcode', 'x'.repeat(65)], 'invalid shortcode: invalid input: emoji shortcode exceeds 64 bytes (got 65)'],
  ]) expectError(vorn(['emoji', ...args]), 4, 'error', message);
  expectError(vorn(['emoji', 'set', '--shortcode', 'a']), 1, 'user_error', /required arguments were not provided/);
  expectError(vorn(['emoji', 'export', '--scope', 'all']), 1, 'user_error', /invalid value 'all'/);
  assert.deepEqual(await traffic(), []);
});

test('an unusable URL fails only when the set is built, and an own set holding one blocks other changes', async () => {
  const scheme = 'build_custom_emoji_set failed: invalid input: emoji image URL must start with http:// or https://';
  expectError(vorn(['emoji', 'set', '--shortcode', 'x', '--url', 'ftp://e.test/x.png']), 4, 'error', scheme);
  assert.deepEqual(await queries(), [[ownFilter()]]);
  assert.deepEqual(await published(), []);

  // Written by another program: the entry is read as it stands.
  await seedOwn([['ok', 'https://e.test/ok.png'], ['bad', 'javascript:alert(1)']]);
  const blocked = [
    ['emoji', 'set', '--shortcode', 'new', '--url', 'https://e.test/new.png'],
    ['emoji', 'rm', '--shortcode', 'ok'],
  ];
  for (const args of blocked) expectError(vorn(args), 4, 'error', scheme);
  expectError(vorn(['emoji', 'import'], { input: '{"emojis":[]}' }), 4, 'error', scheme);
  assert.deepEqual(await published(), []);

  // Own export shows it, so it can be found and removed.
  assert.equal(vorn(['emoji', 'export']).stdout,
    '{"emojis":[{"shortcode":"bad","url":"javascript:alert(1)"},{"shortcode":"ok","url":"https://e.test/ok.png"}]}\n');
  await mark();
  const ev = await publishedSet(vorn(['emoji', 'rm', '--shortcode', 'bad']));
  assert.deepEqual(emojiTags(ev), [['emoji', 'ok', 'https://e.test/ok.png']]);

  await seedOwn([['bad', 'javascript:alert(1)']]);
  const replaced = await publishedSet(vorn(['emoji', 'import', '--replace'], { input: '{"emojis":[{"shortcode":"n","url":"https://e.test/n.png"}]}' }),
    { readBack: false });
  assert.deepEqual(emojiTags(replaced), [['emoji', 'n', 'https://e.test/n.png']]);
});

test('a refused write fails with the relay message and prints nothing', async () => {
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e1', accepted: false, message: 'blocked: no emoji for you' } });
  const r = vorn(['emoji', 'set', '--shortcode', 'a', '--url', 'https://e.test/a.png']);
  assert.deepEqual(JSON.parse(r.stderr), { error: 'error', message: 'relay rejected event: blocked: no emoji for you', retryable: false });
  expectError(r, 4, 'error', 'relay rejected event: blocked: no emoji for you');
});

// ---- export --------------------------------------------------------------------

test('export: the own set sorted, the workspace palette, to stdout or a file', async () => {
  await relay.seed([
    emojiSet(me, [['zeta', 'https://e.test/z.png'], ['alpha', 'https://e.test/a.png']], 1700000000),
    emojiSet(ana, [['beta', 'https://e.test/b.png']], 1700000001),
  ]);
  await mark();
  let r = vorn(['emoji', 'export']);
  assert.equal(r.stdout, '{"emojis":[{"shortcode":"alpha","url":"https://e.test/a.png"},{"shortcode":"zeta","url":"https://e.test/z.png"}]}\n');
  assert.deepEqual(await queries(), [[ownFilter()]]);

  await mark();
  const file = join(tmp, 'palette.json');
  writeFileSync(file, 'an older and longer text than the export');
  r = vorn(['emoji', 'export', '--scope', 'workspace', '--file', file]);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, '');
  assert.equal(readFileSync(file, 'utf8'),
    '{"emojis":[{"shortcode":"alpha","url":"https://e.test/a.png"},{"shortcode":"beta","url":"https://e.test/b.png"},{"shortcode":"zeta","url":"https://e.test/z.png"}]}');
  assert.deepEqual(await queries(), [[paletteFilter]]);

  // What export wrote imports again.
  await relay.reset();
  await mark();
  const ev = await publishedSet(vorn(['emoji', 'import', '--file', file]));
  assert.deepEqual(emojiTags(ev).map((t) => t[1]), ['alpha', 'beta', 'zeta']);

  const missing = join(tmp, 'no', 'such.json');
  expectError(vorn(['emoji', 'export', '--file', missing]), 4, 'error', `failed to write file '${missing}': No such file or directory (os error 2)`);
});

// ---- import --------------------------------------------------------------------

test('import: merged after the own set, own URLs kept, repeats dropped', async () => {
  await seedOwn([['cat', 'https://e.test/own-cat.png'], ['dog', 'https://e.test/dog.png']]);
  const doc = { emojis: [
    { shortcode: 'Fox', url: 'https://e.test/fox.png', note: 'ignored' },
    { shortcode: 'CAT', url: 'https://e.test/new-cat.png' },
    { shortcode: 'fox', url: 'https://e.test/fox-2.png' },
  ] };
  const ev = await publishedSet(vorn(['emoji', 'import'], { input: JSON.stringify(doc) }));
  assert.deepEqual(emojiTags(ev), [
    ['emoji', 'cat', 'https://e.test/own-cat.png'], ['emoji', 'dog', 'https://e.test/dog.png'], ['emoji', 'fox', 'https://e.test/fox.png']]);

  // Nothing new republishes the set unchanged; --replace with nothing empties it.
  await mark();
  const same = await publishedSet(vorn(['emoji', 'import'], { input: '{"emojis":[]}' }));
  assert.deepEqual(emojiTags(same), emojiTags(ev));
  assert.ok(same.created_at > ev.created_at, "each change lies past the head");
  await mark();
  const emptied = await publishedSet(vorn(['emoji', 'import', '--replace'], { input: '{"emojis":[]}' }), { readBack: false });
  assert.deepEqual(emptied.tags, [D]);
  assert.ok(emptied.created_at > same.created_at, 'the replacing set lies past the head');
});

test('import --dry-run: the new set in set order on stdout, nothing published', async () => {
  await seedOwn([['zed', 'https://e.test/z.png']]);
  let r = vorn(['emoji', 'import', '--dry-run'], { input: '{"emojis":[{"shortcode":"a","url":"not-a-url"}]}' });
  assert.equal(r.status, 0);
  assert.equal(r.stdout, '{"emojis":[{"shortcode":"zed","url":"https://e.test/z.png"},{"shortcode":"a","url":"not-a-url"}]}\n');
  assert.equal(r.stderr, '(dry run \u2014 not published)\n');
  assert.deepEqual(await queries(), [[ownFilter()]]);
  assert.deepEqual(await published(), []);

  await mark();
  r = vorn(['emoji', 'import', '--dry-run', '--replace'], { input: '{"emojis":[{"shortcode":"b","url":"https://e.test/b.png"}]}' });
  assert.equal(r.stdout, '{"emojis":[{"shortcode":"b","url":"https://e.test/b.png"}]}\n');
  assert.deepEqual(await traffic(), []);
});

test('import: bad input fails with its message before any request', async () => {
  const empty = join(tmp, 'empty.json');
  writeFileSync(empty, '');
  const missing = join(tmp, 'missing.json');
  const cases = [
    [[], '', 1, 'user_error', 'no input: provide --file or pipe JSON to stdin'],
    [['--file', empty], undefined, 1, 'user_error', /^invalid JSON: /],
    [[], '{"emojis":', 1, 'user_error', /^invalid JSON: /],
    [[], '[1]', 1, 'user_error', 'input must be a JSON object with an "emojis" array'],
    [[], '{"emojis":[{"shortcode":"a","url":"u"},{"url":"u"}]}', 1, 'user_error', 'emojis[1]: missing "shortcode" field'],
    [[], '{"emojis":[{"shortcode":"a"}]}', 1, 'user_error', 'emojis[0]: missing "url" field'],
    [[], '{"emojis":[{"shortcode":"a!","url":"u"}]}', 1, 'user_error',
      'emojis[0]: invalid shortcode: invalid input: emoji shortcode may only contain ASCII letters, digits, hyphens, and underscores'],
    [['--file', missing], undefined, 4, 'error', `failed to read file '${missing}': No such file or directory (os error 2)`],
    [[], '\xff', 4, 'error', 'stdin read failed: stream did not contain valid UTF-8'],
  ];
  for (const [extra, input, status, error, message] of cases) {
    expectError(vorn(['emoji', 'import', ...extra], { input: input === '\xff' ? Buffer.from([0xff]) : input }), status, error, message);
  }
  assert.deepEqual(await traffic(), []);
});

// ---- help ------------------------------------------------------------------------

test('help: each subcommand with its about text and options', () => {
  const pages = [
    [['list'], ["List the workspace custom emoji palette (union of every member's set)"]],
    [['set'], ['Add or update a custom emoji in your own set', '--shortcode <SHORTCODE>', 'Emoji shortcode, without surrounding colons',
      '--url <URL>', 'Image URL for the emoji']],
    [['rm'], ['Remove a custom emoji from your own set', '--shortcode <SHORTCODE>']],
    [['export'], ['Export custom emojis to stdout or a file', '--file <FILE>', 'Write JSON to this file path instead of stdout',
      '--scope <SCOPE>', 'Export your own set (default) or the full workspace palette', '[default: own]', '[possible values: own, workspace]']],
    [['import'], ['Import custom emojis from stdin or a file into your own set', 'Read JSON from this file path instead of stdin',
      '--replace', 'Replace your entire set instead of merging', '--dry-run', 'Print what would be published without writing']],
  ];
  for (const [args, texts] of pages) {
    const r = vorn(['emoji', ...args, '--help']);
    assert.equal(r.status, 0);
    for (const t of texts) assert.ok(r.stdout.includes(t), `${args}: ${t}\n${r.stdout}`);
  }
});
