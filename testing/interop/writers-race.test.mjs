// Writers racing on one record: ten real `vorn` processes started at once,
// round after round, each changing one record against the dev relay, which
// keeps of two versions of one second the one with the lower id (NIP-01).
// Every change whose command exited 0 must be in the record read at the
// end; every other command exited 5 with its group's conflict text. A
// single writer never meets a conflict, and what the confirmation of its
// write costs is measured from the relay's own records.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { party, signed } from '../lib/relay-watch.mjs';
import { vornAsyncRunner, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));
const owner = party('44'.repeat(32));
const WRITERS = 10;
const ROUNDS = 4;

const REPO_CONFLICT = 'conflict: repository changed concurrently; fetch the latest rules and retry';
const PROJECT_CONFLICT = 'conflict: project changed concurrently; retry';
const RECORD_CONFLICT = 'conflict: relay reported event as duplicate / dominated by a newer head';
const EMOJI_CONFLICT = 'conflict: emoji set changed concurrently; retry';
const PROFILE_CONFLICT = 'conflict: profile changed concurrently; retry';
const PATCH_BASE_MOVED = /^conflict: slug `mem\/[^`]+` has changed since patch was generated \(expected sha256 [0-9a-f]{64}, got [0-9a-f]{64}\)\. Re-fetch and regenerate the patch\.$/;

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const sha = (text) => createHash('sha256').update(text).digest('hex');

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
});

// One `vorn` run that does not block the others.
const vornAsync = vornAsyncRunner(() => relay, me.skHex);

// All runs started at once; their results in the order given.
let roundStart = 0;
async function race(runs) {
  roundStart = (await relay.requests()).at(-1)?.seq ?? 0;
  return Promise.all(runs.map(({ args, input }) => vornAsync(args, { input })));
}

const errorMessage = (r) => JSON.parse(r.stderr.trimEnd().split('\n').at(-1)).message;

// Tallies of every round of a group, for its figures.
const tallies = new Map();
function tally(group, results, present, finalWinners) {
  const t = tallies.get(group) ?? { rounds: 0, exit0: 0, exit5: 0, present: 0, finalWinners: 0 };
  t.rounds += 1;
  t.exit0 += results.filter((r) => r.status === 0).length;
  t.exit5 += results.filter((r) => r.status === 5).length;
  t.present += present;
  t.finalWinners += finalWinners;
  tallies.set(group, t);
}

// A group's races in figures, once each of its rounds was judged: every
// writer of every round ended in 0 or 5.
function figures(t, group) {
  const x = tallies.get(group);
  assert.equal(x?.rounds, ROUNDS, `${group}: rounds judged`);
  assert.equal(x.exit0 + x.exit5, ROUNDS * WRITERS, `${group}: writers that exited 0 or 5`);
  t.diagnostic(`${group}: ${x.rounds} rounds of ${WRITERS}: exit 0 ${x.exit0}, exit 5 ${x.exit5}, `
    + `changes present at the end ${x.present} (of them exited 0: ${x.finalWinners})`);
}

// What the relay saw of a round: each write (by event id) with the head its
// writer had read before it (the newest event of the last /query its
// connection made before the write; null when it read none), and the
// writes in arrival order. A client keeps one connection for its run, so
// the client's TCP port ties its read to its write.
async function roundRecords() {
  const records = await relay.requests({ since: roundStart });
  const lastRead = new Map();
  const builtOn = new Map();
  const writes = [];
  for (const r of records) {
    if (r.path === '/query' && Array.isArray(r.response)) {
      const [head] = [...r.response].sort((a, b) => b.created_at - a.created_at || (a.id < b.id ? -1 : 1));
      lastRead.set(r.port, head?.id ?? null);
    } else if (r.path === '/events') {
      const ev = JSON.parse(r.body);
      builtOn.set(ev.id, lastRead.get(r.port) ?? null);
      writes.push({ ev, at: r.time, message: r.response?.message, port: r.port });
    }
  }
  return { builtOn, writes, t0: records[0]?.time ?? 0 };
}

const eventIdOf = (r) => (`${r.stdout}${r.stderr}`.match(/[0-9a-f]{64}/) ?? [])[0];

// Each run exited 0 or 5 (with the conflict text), and at least one won.
// No write that exited 0 was lost: the head the relay keeps at the end is
// that write, or was built on it, directly or through writes built on it
// in turn (a writer that read it and replaced it on purpose loses nothing
// of it). `holds(i)` says whether the final record holds the change of run
// i; for records that merge changes every exit 0 must hold.
async function judge(group, results, holds, conflict, { merging = false } = {}) {
  const { builtOn, writes, t0 } = await roundRecords();
  const written = new Set(writes.map((w) => w.ev.id));
  const stored = (await relay.events()).filter((ev) => written.has(ev.id));
  assert.equal(stored.length, 1, `${group}: one write of the round is the head`);
  const chain = new Set();
  for (let id = stored[0].id; id && !chain.has(id); id = builtOn.get(id)) chain.add(id);
  const story = () => writes.map((w) => `${w.at - t0} ms: ${w.ev.id.slice(0, 8)} created_at ${w.ev.created_at} on `
    + `${(builtOn.get(w.ev.id) ?? 'nothing').slice(0, 8)} ${JSON.stringify(w.message)}${chain.has(w.ev.id) ? ' (in the final chain)' : ''}`)
    .join('\n');
  let present = 0;
  results.forEach((r, i) => {
    const what = `${group} writer ${i} (${r.args.join(' ')}): ${r.stdout}${r.stderr}`;
    assert.equal(r.signal, null, what);
    if (holds(i)) present += 1;
    if (r.status === 0) {
      const id = eventIdOf(r);
      assert.ok(id && written.has(id), `${what}: names its write`);
      assert.ok(chain.has(id), `lost a change reported as written: ${what}\n${story()}`);
      if (merging) assert.ok(holds(i), `lost a change reported as written: ${what}\n${story()}`);
      return;
    }
    assert.equal(r.status, 5, what);
    assert.equal(r.stdout, '', what);
    const message = errorMessage(r);
    if (conflict instanceof RegExp) assert.match(message, conflict, what);
    else if (Array.isArray(conflict)) assert.ok(conflict.some((c) => (c instanceof RegExp ? c.test(message) : c === message)), what);
    else assert.equal(message, conflict, what);
  });
  assert.ok(results.some((r) => r.status === 0), `${group}: no writer won`);
  tally(group, results, present, results.filter((r) => r.status === 0 && holds(results.indexOf(r))).length);
}

function ok(r) {
  assert.equal(r.status, 0, r.stderr);
  return r;
}

test('repos protect set: ten rules for one repository at once', async (t) => {
  for (let round = 0; round < ROUNDS; round += 1) {
    const id = `race-${round}`;
    ok(vorn(['repos', 'create', '--id', id]));
    const refs = Array.from({ length: WRITERS }, (_, i) => `refs/heads/r${round}-${i}`);
    const results = await race(refs.map((ref) => ({ args: ['repos', 'protect', 'set', '--id', id, '--ref', ref, '--no-delete'] })));
    const rules = JSON.parse(ok(vorn(['repos', 'protect', 'list', '--id', id])).stdout).protections;
    const held = new Map(rules.map((p) => [p.ref, p.rules]));
    await judge('repos protect set', results, (i) => JSON.stringify(held.get(refs[i])) === '["no-delete"]', REPO_CONFLICT,
      { merging: true });
  }
  figures(t, 'repos protect set');
});

test('projects add-repo: ten members for one project at once', async (t) => {
  for (let round = 0; round < ROUNDS; round += 1) {
    const slug = `web-${round}`;
    ok(vorn(['projects', 'create', slug, '--repo', 'seed']));
    const repos = Array.from({ length: WRITERS }, (_, i) => `repo-${round}-${i}`);
    const results = await race(repos.map((repo) => ({ args: ['projects', 'add-repo', slug, '--repo', repo] })));
    const project = JSON.parse(ok(vorn(['projects', 'get', slug])).stdout);
    const members = project.tags.filter((t) => t[0] === 'a').map((t) => t[1]);
    assert.ok(members.includes(`30617:${me.pk}:seed`), 'the first member stays');
    await judge('projects add-repo', results, (i) => members.includes(`30617:${me.pk}:${repos[i]}`), PROJECT_CONFLICT,
      { merging: true });
  }
  figures(t, 'projects add-repo');
});

test('mem set: ten values for one slug at once', async (t) => {
  for (let round = 0; round < ROUNDS; round += 1) {
    const slug = `race-${round}`;
    const values = Array.from({ length: WRITERS }, (_, i) => `value ${round}-${i}`);
    const results = await race(values.map((value) => ({ args: ['mem', 'set', slug, value, '--owner', owner.pk] })));
    const final = ok(vorn(['mem', 'get', slug, '--owner', owner.pk])).stdout;
    await judge('mem set', results, (i) => final === values[i], RECORD_CONFLICT);
  }
  figures(t, 'mem set');
});

test('mem patch against mem set: five patches and five values for one slug at once', async (t) => {
  const base = 'alpha\nbeta\ngamma\n';
  for (let round = 0; round < ROUNDS; round += 1) {
    const slug = `mixed-${round}`;
    ok(vorn(['mem', 'set', slug, base, '--owner', owner.pk]));
    const runs = [];
    const outcomes = [];
    for (let i = 0; i < WRITERS; i += 1) {
      if (i % 2 === 0) {
        const line = `beta patched by ${i}`;
        const patch = `--- a\n+++ b\n@@ -1,3 +1,3 @@\n alpha\n-beta\n+${line}\n gamma\n`;
        runs.push({ args: ['mem', 'patch', slug, '--base-hash', sha(base), '--owner', owner.pk], input: patch });
        outcomes.push(`alpha\n${line}\ngamma\n`);
      } else {
        runs.push({ args: ['mem', 'set', slug, `set by ${i}\n`, '--owner', owner.pk] });
        outcomes.push(`set by ${i}\n`);
      }
    }
    const results = await race(runs);
    const final = ok(vorn(['mem', 'get', slug, '--owner', owner.pk])).stdout;
    await judge('mem patch vs set', results, (i) => final === outcomes[i], [RECORD_CONFLICT, PATCH_BASE_MOVED]);
  }
  figures(t, 'mem patch vs set');
});

test('emoji set: ten emoji for one own set at once', async (t) => {
  for (let round = 0; round < ROUNDS; round += 1) {
    const codes = Array.from({ length: WRITERS }, (_, i) => `e${round}_${i}`);
    const results = await race(codes.map((code) => ({
      args: ['emoji', 'set', '--shortcode', code, '--url', `https://e.test/${code}.png`],
    })));
    const set = JSON.parse(ok(vorn(['emoji', 'export'])).stdout).emojis;
    await judge('emoji set', results, (i) => set.some((e) => e.shortcode === codes[i] && e.url === `https://e.test/${codes[i]}.png`),
      EMOJI_CONFLICT, { merging: true });
  }
  figures(t, 'emoji set');
});

test('notes set: ten versions of one note at once', async (t) => {
  for (let round = 0; round < ROUNDS; round += 1) {
    const name = `race-${round}`;
    const results = await race(Array.from({ length: WRITERS }, (_, i) => ({
      args: ['notes', 'set', '--name', name, '--title', `title ${i}`, '--content', `body ${i}`],
    })));
    const note = JSON.parse(ok(vorn(['notes', 'get', '--naddr', `30023:${me.pk}:${name}`])).stdout);
    await judge('notes set', results, (i) => note.title === `title ${i}` && note.content === `body ${i}`, RECORD_CONFLICT);
  }
  figures(t, 'notes set');
});

test('users set-profile: ten profiles at once', async (t) => {
  for (let round = 0; round < ROUNDS; round += 1) {
    const abouts = Array.from({ length: WRITERS }, (_, i) => `about ${round}-${i}`);
    const results = await race(abouts.map((about) => ({ args: ['users', 'set-profile', '--about', about] })));
    const [profile] = JSON.parse(ok(vorn(['users', 'get'])).stdout);
    await judge('users set-profile', results, (i) => profile.about === abouts[i], PROFILE_CONFLICT);
  }
  figures(t, 'users set-profile');
});

// ---- one rival, placed by hand ------------------------------------------------

// The write's head is read as the relay has it; its read-back is held
// until the test, having put a rival in place, opens the gate.
async function holdReadBack() {
  await relay.scriptHttp({ method: 'POST', path: '/query' }, { method: 'POST', path: '/query', holdUntil: 'read-back' });
}

const protectTags = (ev) => ev.tags.filter((t) => t[0] === 'vorn-protect');

test('a rival that lands while the write settles decides it: the head must be ours or keep our change', async () => {
  const rows = [
    ['no rival', () => null, 0],
    ['a rival of our second that won the tie (lower id)', (ours) => {
      for (let n = 0; ; n += 1) {
        const rival = signed(me, 30617, [['d', 'solo'], ['vorn-protect', 'refs/heads/rival', 'no-delete'], ['n', String(n)]], '',
          ours.created_at);
        if (rival.id < ours.id) return rival;
      }
    }, 5],
    ['a later version without our rule', (ours) => signed(me, 30617, [['d', 'solo']], '', ours.created_at + 1), 5],
    ['a later version that keeps our rule', (ours) => signed(me, 30617,
      [...ours.tags.filter((t) => t[0] !== 'auth'), ['vorn-protect', 'refs/heads/next', 'no-force-push']], '', ours.created_at + 1), 0],
    ['a later version with our pattern under other rules', (ours) => signed(me, 30617,
      [['d', 'solo'], ['vorn-protect', 'refs/heads/main', 'push:admin']], '', ours.created_at + 1), 5],
    ['a deletion of the repository', (ours) => signed(me, 5, [['a', `30617:${me.pk}:solo`]], '', ours.created_at + 1), 5],
  ];
  for (const [name, makeRival, status] of rows) {
    await relay.reset();
    ok(vorn(['repos', 'create', '--id', 'solo']));
    await holdReadBack();
    const since = (await relay.requests()).at(-1).seq;
    const running = vornAsync(['repos', 'protect', 'set', '--id', 'solo', '--ref', 'refs/heads/main', '--no-delete']);
    const post = await waitFor(async () => (await relay.requests({ since, path: '/events' }))[0], { what: `${name}: the write` });
    const ours = JSON.parse(post.body);
    const rival = makeRival(ours);
    if (rival) assert.equal((await relay.seed([rival], { verify: true }))[0].accepted, true, name);
    await relay.open('read-back');
    const r = await running;
    assert.equal(r.status, status, `${name}: ${r.stderr}`);
    if (status === 0) {
      assert.equal(r.stdout, `{"accepted":true,"event_id":"${ours.id}","message":""}\n`, name);
      const rules = JSON.parse(ok(vorn(['repos', 'protect', 'list', '--id', 'solo'])).stdout).protections;
      assert.ok(rules.some((p) => p.ref === 'refs/heads/main' && JSON.stringify(p.rules) === '["no-delete"]'), name);
    } else {
      assert.equal(r.stdout, '', name);
      assert.equal(errorMessage(r), REPO_CONFLICT, name);
    }
  }
});

test('a read-back that fails or never answers leaves the outcome open (delivery_unknown), not success', async () => {
  const rows = [
    ['the relay answers 503', { method: 'POST', path: '/query', status: 503, body: { error: 'busy' }, times: 3 }, {},
      /^delivery unknown: stored event \(kind 30617\) outcome unknown: the relay accepted it and reading its head back failed: relay error 503: busy$/],
    ['the relay never answers', { method: 'POST', path: '/query', hang: true, times: 3 }, { VORN_TIMEOUT_SECS: '1' },
      /^delivery unknown: stored event \(kind 30617\) outcome unknown: the relay accepted it and reading its head back failed: network error: /],
  ];
  for (const [name, readBack, env] of rows) {
    await relay.reset();
    ok(vorn(['repos', 'create', '--id', 'solo']));
    await relay.scriptHttp({ method: 'POST', path: '/query' }, readBack);
    const r = vorn(['repos', 'protect', 'set', '--id', 'solo', '--ref', 'refs/heads/main', '--no-delete'], { env });
    assert.equal(r.status, 2, `${name}: ${r.stderr}`);
    assert.equal(r.stdout, '', name);
    const e = JSON.parse(r.stderr.trimEnd().split('\n').at(-1));
    assert.equal(e.error, 'delivery_unknown', name);
    assert.match(e.message, readBack.hang ? rows[1][3] : rows[0][3], name);
    // The write itself is stored: only its standing is unknown.
    const stored = (await relay.events()).filter((ev) => ev.kind === 30617);
    assert.equal(protectTags(stored[0]).length, 1, name);
  }
});

// ---- heads that do not check -------------------------------------------------------

test('a head whose id or signature does not check, or another author\'s, is not built on', async () => {
  const real = signed(me, 30617, [['d', 'solo'], ['vorn-protect', 'refs/heads/main', 'no-delete']], '', 1700000000);
  const evil = [['d', 'solo'], ['vorn-protect', 'refs/heads/main', 'no-delete'], ['vorn-protect', 'refs/heads/evil', 'push:owner']];
  const tampered = { ...signed(me, 30617, evil, '', 1700000500), content: 'changed after signing' };
  const badSig = signed(me, 30617, evil, '', 1700000500);
  badSig.sig = (badSig.sig[0] === '0' ? '1' : '0') + badSig.sig.slice(1);
  const theirs = signed(ana, 30617, evil, '', 1700000500);
  const claimed = { ...theirs, pubkey: me.pk };
  for (const [name, forged] of [['an id that does not check', tampered], ['a signature that does not check', badSig],
    ['another author\'s announcement', theirs], ['another author\'s announcement under our key', claimed]]) {
    await relay.reset();
    await relay.seed([real], { verify: true });
    // The relay answers the head read with the forgery first.
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: [forged, real] });
    const since = (await relay.requests()).at(-1)?.seq ?? 0;
    const r = vorn(['repos', 'protect', 'set', '--id', 'solo', '--ref', 'refs/heads/dev', '--no-force-push']);
    assert.equal(r.status, 0, `${name}: ${r.stderr}`);
    const [post] = await relay.requests({ since, path: '/events' });
    const ev = JSON.parse(post.body);
    assert.equal(ev.created_at, real.created_at + 1, `${name}: the successor of the real head`);
    assert.deepEqual(protectTags(ev), [['vorn-protect', 'refs/heads/main', 'no-delete'], ['vorn-protect', 'refs/heads/dev', 'no-force-push']],
      name);

    // Only a forgery: there is no head to build on.
    await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: [forged] });
    const none = vorn(['repos', 'protect', 'set', '--id', 'solo', '--ref', 'refs/heads/dev', '--no-delete']);
    assert.equal(none.status, 1, name);
    assert.equal(errorMessage(none), 'repository "solo" was not found for the current identity', name);
  }

  // A note: the forged newer version's title is not carried forward.
  await relay.reset();
  const note = signed(me, 30023, [['d', 'n'], ['title', 'Real'], ['published_at', '1700000000']], 'real', 1700000000);
  await relay.seed([note], { verify: true });
  const forgedNote = { ...signed(me, 30023, [['d', 'n'], ['title', 'Evil'], ['published_at', '1']], 'evil', 1700000500), sig: badSig.sig };
  await relay.scriptHttp({ method: 'POST', path: '/query', status: 200, body: [forgedNote, note] });
  const since = (await relay.requests()).at(-1)?.seq ?? 0;
  ok(vorn(['notes', 'set', '--name', 'n', '--content', 'v2']));
  const [post] = await relay.requests({ since, path: '/events' });
  assert.deepEqual(JSON.parse(post.body).tags, [['d', 'n'], ['title', 'Real'], ['published_at', '1700000000']]);
});

// The gaps between each write and its read-back, as the relay saw them.
async function confirmationGaps(since) {
  const records = (await relay.requests({ since })).filter((r) => r.path === '/events' || r.path === '/query');
  const gaps = [];
  records.forEach((r, i) => {
    if (r.path === '/events' && records[i + 1]?.path === '/query') gaps.push(records[i + 1].time - r.time);
  });
  return gaps;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

test('a single writer: fifty quick changes of one record all stand; the confirmation costs the settle span', async (t) => {
  ok(vorn(['repos', 'create', '--id', 'solo']));
  const since = (await relay.requests()).at(-1).seq;
  const patterns = ['refs/heads/main', 'refs/heads/dev', 'refs/tags/*', 'refs/heads/release/*', 'refs/heads/x'];
  const flags = ['--no-delete', '--no-force-push', '--require-patch'];
  const wall = [];
  for (let i = 0; i < 50; i += 1) {
    const started = performance.now();
    const r = vorn(['repos', 'protect', 'set', '--id', 'solo', '--ref', patterns[i % 5], flags[i % 3]]);
    wall.push(performance.now() - started);
    assert.equal(r.status, 0, `write ${i}: ${r.stderr}`);
  }
  const rules = JSON.parse(ok(vorn(['repos', 'protect', 'list', '--id', 'solo'])).stdout).protections;
  const expected = patterns.map((ref, k) => {
    const last = 45 + k;  // the last write of each pattern
    return { ref, rules: [flags[last % 3].slice(2)] };
  });
  assert.deepEqual(rules.sort((a, b) => a.ref.localeCompare(b.ref)), expected.sort((a, b) => a.ref.localeCompare(b.ref)));

  const gaps = await confirmationGaps(since);
  assert.equal(gaps.length, 50);
  // Every write waited at least the base of the settle span and at most its cap.
  for (const gap of gaps) assert.ok(gap >= 149 && gap <= 2000 + 1500, `gap ${gap} ms`);
  t.diagnostic(`confirmation (write accepted to head read back, relay's clock): median ${median(gaps)} ms, `
    + `max ${Math.max(...gaps)} ms; whole command: median ${median(wall).toFixed(0)} ms, max ${Math.max(...wall).toFixed(0)} ms`);
});
