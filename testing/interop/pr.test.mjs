// `vorn pr` against the dev relay and real git: a pull request's commit and
// clone tags name a branch that `git ls-remote` of the test repository shows,
// in SHA-1 and SHA-256 repositories; updates move it to a new tip. Also the
// filters sent, the events published (verified by nostr-tools in the relay
// and again here) with their tags in order, stdout byte for byte, and the
// refusals with their category and status, sending nothing when a local
// check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';
import { now, wire } from '../lib/collab.mjs';
import { git, scratch, twoCommitRepo } from '../lib/git-repo.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const bo = party('33'.repeat(32));
const coord = (p, id) => `30617:${p.pk}:${id}`;
const C = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, onlyPublished } = watchRelay(() => relay);
const queries = async () => (await traffic()).filter((t) => t.path === '/query').map((t) => t.body);
const rawAccepted = (ev) => `{"event_id":"${ev.id}","accepted":true,"message":""}\n`;
const prLink = (ev, owner, id) => `vorn://pr?id=${ev.id}&owner=${owner}&d=${id}`;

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

// What `git ls-remote` shows of a repository: ref -> commit.
function refs(url) {
  return Object.fromEntries(git('/', 'ls-remote', url).split('\n').map((line) => line.split('\t').reverse()));
}

for (const objectFormat of ['sha1', 'sha256']) {
  test(`open and update name a branch that git ls-remote of the ${objectFormat} test repository shows`, async () => {
    const work = scratch();
    try {
      const src = twoCommitRepo(join(work.dir, 'src'), objectFormat);
      const bare = join(work.dir, 'app.git');
      git(work.dir, 'init', '-q', '--bare', `--object-format=${objectFormat}`, bare);
      git(src.dir, 'push', '-q', bare, 'HEAD:refs/heads/fix-bug', `${src.base}:refs/heads/main`);
      const url = `file://${bare}`;
      const r = vorn(['pr', 'open', '--repo-owner', ana.pk.toUpperCase(), '--repo-id', 'app', '--title', 'Fix the greeting',
        '--body-file', '-', '--commit', git(src.dir, 'rev-parse', 'HEAD'), '--clone', url, '--clone', 'https://mirror.example/app',
        '--branch-name', 'fix-bug', '--merge-base', git(src.dir, 'merge-base', 'HEAD', 'HEAD~1'), '--label', 'bug', '--label', 'ui',
        '--to', bo.pk, '--to', bo.pk, '--channel', C.toUpperCase(), '--euc', src.base], { input: 'What and why.\n' });
      assert.equal(r.stderr, '');
      const ev = await onlyPublished();
      assert.equal(ev.kind, 1618);
      assert.equal(ev.content, 'What and why.\n');
      assert.deepEqual(ev.tags, [['a', coord(ana, 'app')], ['r', src.base], ['p', ana.pk], ['p', bo.pk], ['p', bo.pk],
        ['subject', 'Fix the greeting'], ['t', 'bug'], ['t', 'ui'], ['c', src.head], ['h', C],
        ['clone', url, 'https://mirror.example/app'], ['branch-name', 'fix-bug'], ['merge-base', src.base]]);
      assert.equal(r.stdout, `{"accepted":true,"event_id":"${ev.id}","link":"${prLink(ev, ana.pk, 'app')}","message":""}\n`);

      // The branch the event names is there, at the commit it names.
      const tag = (name) => ev.tags.find((t) => t[0] === name);
      const shown = refs(tag('clone')[1]);
      assert.equal(shown[`refs/heads/${tag('branch-name')[1]}`], tag('c')[1]);

      // A new tip: pushed, then announced with an update.
      writeFileSync(join(src.dir, 'greet.txt'), 'hello, world!\n');
      git(src.dir, 'commit', '-q', '-am', 'Punctuate');
      const tip = git(src.dir, 'rev-parse', 'HEAD');
      git(src.dir, 'push', '-q', bare, 'HEAD:refs/heads/fix-bug');
      await mark();
      const u = vorn(['pr', 'update', '--repo-owner', ana.pk, '--repo-id', 'app', '--pr', ev.id.toUpperCase(), '--pr-author', me.pk.toUpperCase(),
        '--commit', tip, '--clone', url, '--merge-base', src.base, '--body', 'Added punctuation.']);
      const update = await onlyPublished();
      assert.equal(u.stdout, rawAccepted(update));
      assert.equal(update.kind, 1619);
      assert.deepEqual(update.tags, [['a', coord(ana, 'app')], ['p', ana.pk], ['E', ev.id], ['P', me.pk], ['c', tip],
        ['clone', url], ['merge-base', src.base]]);
      assert.equal(refs(url)['refs/heads/fix-bug'], tip);
    } finally {
      work.done();
    }
  });
}

test('open: a refusal or an answer that is no JSON fails in the relay\'s words, printing nothing', async () => {
  const args = ['pr', 'open', '--repo-owner', ana.pk, '--repo-id', 'app', '--subject', 's', '--commit', 'a'.repeat(40), '--clone', 'u'];
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e1', accepted: false, message: 'blocked: no' } });
  expectError(vorn(args), 4, 'error', 'relay rejected event: blocked: no');
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: 'stored' });
  expectError(vorn(args), 4, 'error', /^relay response is not JSON: .* \(stored\)$/);
  // Empty body without --body: the content is empty.
  await mark();
  vorn(args);
  assert.equal((await onlyPublished()).content, '');
});

test('get and list: one filter each, keys and ids lower-cased, the answer as it came', async () => {
  const opened = signed(ana, 1618, [['a', coord(me, 'app')], ['p', me.pk], ['subject', 's'], ['t', 'bug']], '', now() - 5);
  await relay.seed([opened], { verify: true });
  await mark();
  assert.equal(vorn(['pr', 'get', '--event', opened.id.toUpperCase()]).stdout, `${wire([opened])}\n`);
  assert.equal(vorn(['pr', 'list', '--repo-owner', me.pk, '--repo-id', 'app']).stdout, `${wire([opened])}\n`);
  vorn(['pr', 'list', '--repo-owner', me.pk.toUpperCase(), '--repo-id', 'app', '--author', ana.pk.toUpperCase(), '--label', 'bug', '--limit', '0']);
  assert.deepEqual(await queries(), [`[{"ids":["${opened.id}"],"kinds":[1618]}]`, `[{"#a":["${coord(me, 'app')}"],"kinds":[1618]}]`,
    `[{"#a":["${coord(me, 'app')}"],"#t":["bug"],"authors":["${ana.pk}"],"kinds":[1618],"limit":0}]`]);
});

test('status: merged with its merge commit, recipients once each; a draft carries the root tag alone', async () => {
  const root = 'AB'.repeat(32);
  let r = vorn(['pr', 'status', '--pr', root, '--status', 'merged', '--body-file', '-', '--repo-owner', me.pk.toUpperCase(), '--repo-id', 'app',
    '--to', me.pk, '--to', ana.pk, '--merge-commit', 'b'.repeat(40)], { input: 'merged, thanks' });
  let ev = await onlyPublished();
  assert.equal(r.stdout, rawAccepted(ev));
  assert.equal(ev.kind, 1631);
  assert.equal(ev.content, 'merged, thanks');
  assert.deepEqual(ev.tags, [['e', 'ab'.repeat(32), '', 'root'], ['p', me.pk], ['p', ana.pk], ['a', coord(me, 'app')],
    ['merge-commit', 'b'.repeat(40)], ['r', 'b'.repeat(40)]]);
  await mark();
  r = vorn(['pr', 'status', '--pr', root, '--status', 'draft']);
  ev = await onlyPublished();
  assert.equal(ev.kind, 1633);
  assert.equal(ev.content, '');
  assert.deepEqual(ev.tags, [['e', 'ab'.repeat(32), '', 'root']]);
});

test('local checks fail with their message, category and status, and send nothing', async () => {
  const open = ['open', '--repo-owner', ana.pk, '--repo-id', 'app', '--commit', 'a'.repeat(40), '--clone', 'u'];
  const update = ['update', '--repo-owner', ana.pk, '--repo-id', 'app', '--pr', 'ab'.repeat(32), '--pr-author', bo.pk,
    '--commit', 'a'.repeat(40), '--clone', 'u'];
  const cases = [
    [[...open, '--subject', ''], '', 1, 'user_error', 'subject must not be empty'],
    [[...open, '--subject', 's'.repeat(257)], '', 1, 'user_error', 'subject exceeds 256 characters (got 257)'],
    [[...open, '--subject', 'ß'.repeat(200)], '', 1, 'user_error', 'subject exceeds 256 characters (got 400)'],
    [[...open, '--subject', 's', '--body', '-'], 'x'.repeat(65537), 4, 'error', 'content exceeds maximum size of 65536 bytes (got 65537)'],
    [[...open, '--subject', 's', '--channel', 'nope'], '', 1, 'user_error', /^channel_id must be a valid UUID: /],
    [[...open, '--subject', 's', '--merge-base', 'abc'], '', 1, 'user_error',
      'merge_base must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got "abc")'],
    [[...open, '--subject', 's', '--revision-of', 'ab'], '', 1, 'user_error', 'revision_of must be a 64-character hex string'],
    [['open', '--repo-owner', ana.pk, '--repo-id', 'app', '--commit', 'short', '--clone', 'u', '--subject', 's'], '', 1, 'user_error',
      'commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got "short")'],
    [[...open, '--subject', 's', '--body-file', '/nonexistent/body.md'], '', 1, 'user_error', /^failed to read "\/nonexistent\/body.md": /],
    [['open', '--repo-owner', 'zz', '--repo-id', 'app', '--commit', 'a'.repeat(40), '--clone', 'u', '--subject', 's'], '', 1, 'user_error',
      'must be a 64-character hex string: zz'],
    [[...update, '--to', 'zz'], '', 1, 'user_error', 'recipient must be a 64-character hex pubkey'],
    [['update', '--repo-owner', ana.pk, '--repo-id', 'app', '--pr', 'ab', '--pr-author', bo.pk, '--commit', 'a'.repeat(40), '--clone', 'u'],
      '', 1, 'user_error', 'must be a 64-character hex string: ab'],
    [['update', '--repo-owner', ana.pk, '--repo-id', 'app', '--pr', 'ab'.repeat(32), '--pr-author', 'x', '--commit', 'a'.repeat(40), '--clone', 'u'],
      '', 1, 'user_error', 'must be a 64-character hex string: x'],
    [['get', '--event', 'ab'], '', 1, 'user_error', 'must be a 64-character hex string: ab'],
    [['list', '--repo-owner', me.pk, '--repo-id', 'app', '--author', 'zz'], '', 1, 'user_error', 'must be a 64-character hex string: zz'],
    [['status', '--pr', 'ab'.repeat(32), '--status', 'open', '--merge-commit', 'a'.repeat(40)], '', 1, 'user_error',
      'applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status'],
    // The command line itself.
    [[...open, '--subject', 's', '--title', 't'], '', 1, 'user_error', /--subject|--title/],
    [['open', '--repo-owner', ana.pk, '--repo-id', 'app', '--commit', 'a'.repeat(40), '--subject', 's'], '', 1, 'user_error', /--clone <CLONE>/],
    [[...update.slice(0, -2)], '', 1, 'user_error', /--clone <CLONE>/],
    [[...open, '--subject', 's', '--body', 'b', '--body-file', 'f'], '', 1, 'user_error', /--body/],
    [['status', '--pr', 'ab'.repeat(32), '--status', 'open', '--body', 'b', '--body-file', 'f'], '', 1, 'user_error', /--body/],
    [['status', '--pr', 'ab'.repeat(32), '--status', 'resolved'], '', 1, 'user_error', /invalid value 'resolved'/],
    [['status', '--pr', 'ab'.repeat(32), '--status', 'open', '--repo-id', 'app'], '', 1, 'user_error', /--repo-owner/],
    [['list', '--repo-owner', me.pk, '--repo-id', 'app', '--label', 'a', '--label', 'b'], '', 1, 'user_error', /--label/],
    [['list', '--repo-owner', me.pk, '--repo-id', 'app', '--limit', '4294967296'], '', 1, 'user_error', /4294967296/],
  ];
  for (const [args, input, status, error, message] of cases) expectError(vorn(['pr', ...args], { input }), status, error, message);
  assert.deepEqual(await traffic(), []);
  const help = vorn(['pr', 'open', '--help']).stdout;
  assert.ok(!help.includes('--title'));
  assert.ok(help.includes('Examples:\n  vorn pr open --repo-owner <hex> --repo-id myrepo --subject \'Fix bug\' --body-file - --commit '
    + '$(git rev-parse HEAD) --clone https://relay.example/git/owner/myrepo --branch-name fix-bug\n'
    + '  vorn pr update --repo-owner <hex> --repo-id myrepo --pr <event> --pr-author <hex> --commit $(git rev-parse HEAD) '
    + '--clone https://relay.example/git/owner/myrepo\n'), help);
});
