// `vorn patches` against the dev relay and real git: a patch made by
// `git format-patch` and piped into `vorn patches send` comes back whole from
// `vorn patches get` and applies with `git am` to a clone, giving the same
// tree; commit ids are git's own, in SHA-1 and SHA-256 repositories. Also the
// filters sent, the events published (verified by nostr-tools in the relay
// and again here) with their tags in order, stdout byte for byte, and the
// refusals with their category and status, sending nothing when a local
// check fails.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { startRelay } from '../lib/relay-control.mjs';
import { party, signed, watchRelay } from '../lib/relay-watch.mjs';
import { baseEnv, expectError, vornBin, vornRunner } from '../lib/vorn-run.mjs';
import { now, wire } from '../lib/collab.mjs';
import { git, gitEnv, gitRaw, scratch, twoCommitRepo } from '../lib/git-repo.mjs';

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

// A shell pipeline with git and vorn, as an agent types it.
function sh(command, cwd) {
  const r = spawnSync('sh', ['-c', command], {
    cwd,
    env: baseEnv({ ...gitEnv, VORN: vornBin, VORN_RELAY_URL: relay.httpUrl, VORN_PRIVATE_KEY: me.skHex }),
    encoding: 'utf8',
  });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

for (const objectFormat of ['sha1', 'sha256']) {
  test(`a format-patch of a ${objectFormat} repository round-trips and applies with git am`, async () => {
    const work = scratch();
    try {
      const src = twoCommitRepo(join(work.dir, 'src'), objectFormat);
      assert.equal(src.head.length, objectFormat === 'sha1' ? 40 : 64);
      const r = sh('git format-patch -1 HEAD --stdout | "$VORN" patches send --repo-owner ' + ana.pk.toUpperCase()
        + ` --repo-id app --patch-file - --root --commit "$(git rev-parse HEAD)" --parent-commit "$(git rev-parse HEAD~1)"`
        + ` --euc "$(git rev-list --max-parents=0 HEAD)" --to ${bo.pk}`, src.dir);
      assert.equal(r.stderr, '');
      const ev = await onlyPublished();
      assert.equal(r.stdout, rawAccepted(ev));
      assert.equal(ev.kind, 1617);
      assert.equal(ev.content, gitRaw(src.dir, 'format-patch', '-1', 'HEAD', '--stdout'));
      assert.deepEqual(ev.tags, [['a', coord(ana, 'app')], ['r', src.base, 'euc'], ['p', ana.pk], ['p', bo.pk], ['t', 'root'],
        ['commit', src.head], ['r', src.head], ['parent-commit', src.base]]);

      // Read back and applied to a clone at the parent commit.
      const back = vorn(['patches', 'get', '--event', ev.id]);
      const [got] = JSON.parse(back.stdout);
      assert.equal(got.content, ev.content);
      const patchFile = join(work.dir, 'fix.patch');
      writeFileSync(patchFile, got.content);
      const dst = join(work.dir, 'dst');
      git(work.dir, 'clone', '-q', src.dir, dst);
      git(dst, 'reset', '-q', '--hard', 'HEAD~1');
      git(dst, 'am', '-q', patchFile);
      assert.equal(git(dst, 'rev-parse', 'HEAD^{tree}'), git(src.dir, 'rev-parse', 'HEAD^{tree}'));
      assert.equal(git(dst, 'log', '-1', '--format=%s%n%n%b'), 'Greet the world\n\nWith notes.');
    } finally {
      work.done();
    }
  });
}

test('send: a patch file, a series reply, a committer of four pieces, duplicates kept', async () => {
  const work = scratch();
  try {
    const file = join(work.dir, '0001-fix.patch');
    writeFileSync(file, 'From x\n---\n diff\n');
    const r = vorn(['patches', 'send', '--repo-owner', ana.pk, '--repo-id', 'app', '--patch-file', file, '--to', ana.pk,
      '--reply-to', 'EE'.repeat(32), '--root-revision', '--commit-pgp-sig', 'sig', '--committer', 'Ana L|ana@x|1700000000|-60'],
    { env: { VORN_GIT_ORIGIN_CHANNEL_ID: C } });
    const ev = await onlyPublished();
    assert.equal(r.stdout, rawAccepted(ev));
    assert.deepEqual(ev.tags, [['a', coord(ana, 'app')], ['p', ana.pk], ['p', ana.pk], ['e', 'ee'.repeat(32), '', 'reply'],
      ['t', 'root-revision'], ['commit-pgp-sig', 'sig'], ['committer', 'Ana L', 'ana@x', '1700000000', '-60'], ['h', C]]);
    await mark();
    vorn(['patches', 'send', '--repo-owner', ana.pk, '--repo-id', 'app', '--patch-file', file, '--committer', '|||']);
    assert.deepEqual((await onlyPublished()).tags.at(-1), ['committer', '', '', '', '']);
  } finally {
    work.done();
  }
});

test('send: the size limit of a patch, and a refusal in the relay\'s words', async () => {
  const at = 'x'.repeat(61440);
  let r = vorn(['patches', 'send', '--repo-owner', ana.pk, '--repo-id', 'app', '--patch-file', '-'], { input: at });
  assert.equal(r.status, 0, r.stderr);
  expectError(vorn(['patches', 'send', '--repo-owner', ana.pk, '--repo-id', 'app', '--patch-file', '-'], { input: `${at}x` }),
    4, 'error', 'content exceeds maximum size of 61440 bytes (got 61441)');
  await relay.scriptHttp({ method: 'POST', path: '/events', status: 200, body: { event_id: 'e1', accepted: false, message: 'blocked: no' } });
  expectError(vorn(['patches', 'send', '--repo-owner', ana.pk, '--repo-id', 'app', '--patch-file', '-'], { input: 'p' }),
    4, 'error', 'relay rejected event: blocked: no');
});

test('get and list: one filter each, keys and ids lower-cased, the answer as it came', async () => {
  const [patch] = [signed(ana, 1617, [['a', coord(me, 'app')], ['p', me.pk], ['t', 'root']], 'diff', now() - 5)];
  await relay.seed([patch], { verify: true });
  await mark();
  assert.equal(vorn(['patches', 'get', '--event', patch.id.toUpperCase()]).stdout, `${wire([patch])}\n`);
  assert.equal(vorn(['patches', 'get', '--event', 'ab'.repeat(32)]).stdout, '[]\n');
  assert.equal(vorn(['patches', 'list', '--repo-owner', me.pk.toUpperCase(), '--repo-id', 'app']).stdout, `${wire([patch])}\n`);
  vorn(['patches', 'list', '--repo-owner', me.pk, '--repo-id', 'app', '--author', ana.pk.toUpperCase(), '--limit', '0']);
  assert.deepEqual(await queries(), [`[{"ids":["${patch.id}"],"kinds":[1617]}]`, `[{"ids":["${'ab'.repeat(32)}"],"kinds":[1617]}]`,
    `[{"#a":["${coord(me, 'app')}"],"kinds":[1617]}]`, `[{"#a":["${coord(me, 'app')}"],"authors":["${ana.pk}"],"kinds":[1617],"limit":0}]`]);
});

test('status: merged with applied patches, merge and applied commits; the root tag alone for a draft', async () => {
  const work = scratch();
  try {
    const repo = twoCommitRepo(work.dir);
    const root = 'AB'.repeat(32);
    const applied = 'cd'.repeat(32);
    const r = vorn(['patches', 'status', '--root', root, '--status', 'merged', '--content', 'landed', '--repo-owner', me.pk,
      '--repo-id', 'app', '--to', me.pk, '--to', ana.pk, '--revision', 'EF'.repeat(32), '--euc', repo.base,
      '--q', applied, '--q', `${applied}:wss://relay.example:7447`, '--q', `${applied}:wss://relay.example:7447:${ana.pk.toUpperCase()}`,
      '--merge-commit', repo.head, '--applied-as-commit', repo.base, '--applied-as-commit', repo.head]);
    const ev = await onlyPublished();
    assert.equal(r.stdout, rawAccepted(ev));
    assert.equal(ev.kind, 1631);
    assert.equal(ev.content, 'landed');
    assert.deepEqual(ev.tags, [['e', 'ab'.repeat(32), '', 'root'], ['e', 'ef'.repeat(32), '', 'reply'], ['p', me.pk], ['p', ana.pk],
      ['a', coord(me, 'app')], ['r', repo.base], ['q', applied], ['q', applied, 'wss://relay.example:7447'],
      ['q', applied, 'wss://relay.example:7447', ana.pk], ['merge-commit', repo.head], ['r', repo.head],
      ['applied-as-commits', repo.base, repo.head], ['r', repo.base], ['r', repo.head]]);
    await mark();
    vorn(['patches', 'status', '--root', root, '--status', 'draft']);
    const draft = await onlyPublished();
    assert.equal(draft.kind, 1633);
    assert.equal(draft.content, '');
    assert.deepEqual(draft.tags, [['e', 'ab'.repeat(32), '', 'root']]);
  } finally {
    work.done();
  }
});

test('local checks fail with their message, category and status, and send nothing', async () => {
  const send = ['send', '--repo-owner', ana.pk, '--repo-id', 'app', '--patch-file', '-'];
  const status = ['status', '--root', 'ab'.repeat(32)];
  const cases = [
    [send, '\n \n\t', 1, 'user_error', 'patch content must not be empty \u2014 refusing to publish an unappliable patch'],
    [[...send, '--root', '--root-revision'], 'p', 1, 'user_error', 'patch cannot be both --root and --root-revision'],
    [[...send, '--committer', 'a|b|c'], 'p', 1, 'user_error', "--committer must be 'name|email|timestamp|tz-offset-minutes'"],
    [[...send, '--committer', 'a|b|c|d|e'], 'p', 1, 'user_error', "--committer must be 'name|email|timestamp|tz-offset-minutes'"],
    [[...send, '--commit', 'abc'], 'p', 1, 'user_error',
      'commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got "abc")'],
    [[...send, '--euc', 'g'.repeat(40)], 'p', 1, 'user_error',
      `euc must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got "${'g'.repeat(40)}")`],
    [[...send, '--reply-to', 'ab'], 'p', 1, 'user_error', 'reply_to must be a 64-character hex string'],
    [[...send, '--to', 'zz'], 'p', 1, 'user_error', 'recipient must be a 64-character hex pubkey'],
    [['send', '--repo-owner', 'zz', '--repo-id', 'app', '--patch-file', '-'], 'p', 1, 'user_error', 'must be a 64-character hex string: zz'],
    [['send', '--repo-owner', ana.pk, '--repo-id', '.a', '--patch-file', '-'], 'p', 1, 'user_error', "repo ID must not start with '.'"],
    [['send', '--repo-owner', ana.pk, '--repo-id', 'app', '--patch-file', '/nonexistent/x.patch'], '', 1, 'user_error',
      /^failed to read "\/nonexistent\/x.patch": /],
    [['get', '--event', 'x'], '', 1, 'user_error', 'must be a 64-character hex string: x'],
    [['list', '--repo-owner', me.pk, '--repo-id', 'app', '--author', 'zz'], '', 1, 'user_error', 'must be a 64-character hex string: zz'],
    [[...status, '--status', 'open', '--q', 'ab'.repeat(32)], '', 1, 'user_error',
      'applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status'],
    [[...status, '--status', 'closed', '--merge-commit', 'a'.repeat(40)], '', 1, 'user_error',
      'applied_patches/merge_commit/applied_as_commits only apply to the merged/resolved status'],
    [[...status, '--status', 'merged', '--q', 'zz'], '', 1, 'user_error', 'applied_patch must be a 64-character hex string'],
    [[...status, '--status', 'merged', '--applied-as-commit', 'xyz'], '', 1, 'user_error',
      'applied_as_commit must be a full 40-character (SHA-1) or 64-character (SHA-256) hex commit id (got "xyz")'],
    [['status', '--root', 'zz', '--status', 'open'], '', 1, 'user_error', 'must be a 64-character hex string: zz'],
    // The command line itself.
    [[...status, '--status', 'resolved'], '', 1, 'user_error', /invalid value 'resolved'/],
    [[...status, '--status', 'open', '--repo-owner', me.pk], '', 1, 'user_error', /--repo-id/],
    [['send', '--repo-owner', ana.pk, '--repo-id', 'app', '--patch-file', '-', '--root=yes'], '', 1, 'user_error', /--root/],
    [['list', '--repo-owner', me.pk, '--repo-id', 'app', '--limit', '-1'], '', 1, 'user_error', /'-1'/],
    [['send', '--repo-owner', ana.pk, '--repo-id', 'app'], '', 1, 'user_error', /--patch-file <PATCH_FILE>/],
  ];
  for (const [args, input, status, error, message] of cases) {
    try {
      expectError(vorn(['patches', ...args], { input }), status, error, message);
    } catch (e) {
      e.message = `${args.join(' ')}: ${e.message}`;
      throw e;
    }
  }
  // The standard input is read to its end before the committer is looked at.
  expectError(vorn(['patches', ...send, '--committer', 'x'], { input: 'y'.repeat(100000) }), 1, 'user_error',
    "--committer must be 'name|email|timestamp|tz-offset-minutes'");
  assert.deepEqual(await traffic(), []);
});
