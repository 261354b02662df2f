// Two writers of one record, one of them held up by the relay: its write is
// rate limited, never answered, or answered late, and its rival runs to the
// end meanwhile. The record's head is dated ahead of the clock, so that both
// successors are dated head + 1 and meet in one second, where the relay
// keeps the lower id (NIP-01): a write sent again after its rival stood
// would silently replace it. Every run that exits 0 must have its change in
// the record read at the end; every other one exits 5 with its conflict.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { party, signed } from '../lib/relay-watch.mjs';
import { vornAsyncRunner, vornRunner } from '../lib/vorn-run.mjs';
import { now } from '../lib/collab.mjs';

const me = party('11'.repeat(32));
const owner = party('44'.repeat(32));
const ROUNDS = 2;

const REPO_CONFLICT = 'conflict: repository changed concurrently; fetch the latest rules and retry';
const PROJECT_CONFLICT = 'conflict: project changed concurrently; retry';
const RECORD_CONFLICT = 'conflict: relay reported event as duplicate / dominated by a newer head';

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const vornAsync = vornAsyncRunner(() => relay, me.skHex);

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
});

function ok(r) {
  assert.equal(r.status, 0, r.stderr);
  return r;
}
const errorMessage = (r) => JSON.parse(r.stderr.trimEnd().split('\n').at(-1)).message;
const lastSeq = async () => (await relay.requests()).at(-1)?.seq ?? 0;

// Re-signs the newest own event of the kind a minute ahead of the clock.
async function dateAhead(kind) {
  const head = (await relay.published()).filter((e) => e.kind === kind && e.pubkey === me.pk).at(-1);
  const ahead = signed(me, kind, head.tags.filter((t) => t[0] !== 'auth'), head.content, now() + 60);
  assert.equal((await relay.seed([ahead], { verify: true }))[0].accepted, true);
}

// Each family: the record made for a round, the write of writer i, and what
// the record holds at the end (a function of i). Merging records keep every
// change; the others keep one value.
const families = [
  {
    name: 'projects add-repo',
    kind: 30621,
    conflict: PROJECT_CONFLICT,
    make: (r) => ok(vorn(['projects', 'create', `p${r}`, '--repo', 'seed'])),
    write: (r, i) => ['projects', 'add-repo', `p${r}`, '--repo', `m${i}`],
    held: (r) => {
      const members = JSON.parse(ok(vorn(['projects', 'get', `p${r}`])).stdout).tags.filter((t) => t[0] === 'a').map((t) => t[1]);
      assert.ok(members.includes(`30617:${me.pk}:seed`), 'the first member stays');
      return (i) => members.includes(`30617:${me.pk}:m${i}`);
    },
  },
  {
    name: 'repos protect set',
    kind: 30617,
    conflict: REPO_CONFLICT,
    make: (r) => ok(vorn(['repos', 'create', '--id', `r${r}`])),
    write: (r, i) => ['repos', 'protect', 'set', '--id', `r${r}`, '--ref', `refs/heads/m${i}`, '--no-delete'],
    held: (r) => {
      const rules = JSON.parse(ok(vorn(['repos', 'protect', 'list', '--id', `r${r}`])).stdout).protections;
      return (i) => rules.some((p) => p.ref === `refs/heads/m${i}` && JSON.stringify(p.rules) === '["no-delete"]');
    },
  },
  {
    name: 'mem set',
    kind: 30174,
    conflict: RECORD_CONFLICT,
    make: (r) => ok(vorn(['mem', 'set', `s${r}`, 'first', '--owner', owner.pk])),
    write: (r, i) => ['mem', 'set', `s${r}`, `value ${i}`, '--owner', owner.pk],
    held: (r) => {
      const value = ok(vorn(['mem', 'get', `s${r}`, '--owner', owner.pk])).stdout;
      return (i) => value === `value ${i}`;
    },
  },
];

// How the relay holds up the first write it is sent, the environment of
// the writer it holds up, and the rounds run (more where the write is sent
// again: the loss needs the held-up write to have the lower id).
const holdUps = [
  ['rate limited, "retry in 2s"',
    { method: 'POST', path: '/events', status: 429, body: { error: 'rate-limited: retry in 2s' } }, {}, ROUNDS],
  ['never answered, the request times out', { method: 'POST', path: '/events', hang: true }, { VORN_TIMEOUT_SECS: '1' }, ROUNDS],
  ['stored, its answer lost', { method: 'POST', path: '/events', process: true, drop: true }, {}, 1],
  ['stored, its answer 1.5 s late', { method: 'POST', path: '/events', process: true, delayMs: 1500 }, {}, 1],
];

// Tallies for the figures: per hold-up, rounds, exit codes, and the
// rounds in which the held-up write had the lower id (the one a relay keeps
// of one second).
const tallies = new Map();

test('a writer held up by the relay never replaces a rival that stood, in every family', async (t) => {
  for (const family of families) {
    for (const [how, rule, env, rounds] of holdUps) {
      for (let round = 0; round < rounds; round += 1) {
        await relay.reset();
        family.make(round);
        await dateAhead(family.kind);
        await relay.scriptHttp(rule);
        const since = await lastSeq();
        const late = vornAsync(family.write(round, 0), { env });
        // The rival starts once the first write was held up.
        const first = await waitFor(async () => (await relay.requests({ since, path: '/events' })).find((q) => q.scripted),
          { what: `${family.name}, ${how}: the held-up write` });
        const rival = await vornAsync(family.write(round, 1));
        const results = [await late, rival];
        const holds = family.held(round);
        const what = (i) => `${family.name}, ${how}, round ${round}, writer ${i}: ${results[i].stdout}${results[i].stderr}`;
        results.forEach((r, i) => {
          assert.equal(r.signal, null, what(i));
          if (r.status === 0) {
            assert.ok(holds(i), `lost a change reported as written: ${what(i)}`);
          } else {
            assert.equal(r.status, 5, what(i));
            assert.equal(r.stdout, '', what(i));
            assert.equal(errorMessage(r), family.conflict, what(i));
          }
        });
        assert.ok(results.some((r) => r.status === 0), `${family.name}, ${how}: no writer won`);
        const ours = JSON.parse(first.body);
        const rivalPost = (await relay.requests({ since, path: '/events' })).find((q) => JSON.parse(q.body).id !== ours.id);
        const x = tallies.get(how) ?? { rounds: 0, late: [0, 0], rival: [0, 0], tie: 0, lowerId: 0 };
        x.rounds += 1;
        x.late[results[0].status === 0 ? 0 : 1] += 1;
        x.rival[results[1].status === 0 ? 0 : 1] += 1;
        const theirs = rivalPost && JSON.parse(rivalPost.body);
        if (theirs && theirs.created_at === ours.created_at) {
          x.tie += 1;
          if (ours.id < theirs.id) x.lowerId += 1;
        }
        tallies.set(how, x);
      }
    }
  }
  // The hold-ups in figures, once every round of every family was judged.
  for (const [how, , , rounds] of holdUps) {
    const x = tallies.get(how);
    assert.equal(x?.rounds, families.length * rounds, `${how}: rounds judged`);
    t.diagnostic(`${how}: ${x.rounds} rounds of two: held-up writer exit 0 ${x.late[0]}, exit 5 ${x.late[1]}; `
      + `rival exit 0 ${x.rival[0]}, exit 5 ${x.rival[1]}; both dated alike ${x.tie}, `
      + `of them the held-up write with the lower id ${x.lowerId}`);
  }
});

test('a write sent again reads its record first, and is sent only when nothing newer stands', async (t) => {
  const gaps = [];
  for (const [how, rule, env] of holdUps.slice(0, 2)) {
    for (let round = 0; round < ROUNDS; round += 1) {
      await relay.reset();
      ok(vorn(['projects', 'create', 'solo', '--repo', 'seed']));
      await relay.scriptHttp(rule);
      const since = await lastSeq();
      const r = vorn(['projects', 'add-repo', 'solo', '--repo', 'alone'], { env });
      assert.equal(r.status, 0, `${how}: ${r.stderr}`);
      const members = JSON.parse(ok(vorn(['projects', 'get', 'solo'])).stdout).tags.filter((x) => x[0] === 'a').map((x) => x[1]);
      assert.ok(members.includes(`30617:${me.pk}:alone`), how);
      // The held-up write, the read of its record, the same write again, the
      // read-back that confirms it.
      const seen = (await relay.requests({ since })).filter((q) => q.path === '/events' || q.path === '/query');
      const writes = seen.filter((q) => q.path === '/events');
      assert.equal(writes.length, 2, how);
      assert.equal(writes[0].body, writes[1].body, `${how}: the same event`);
      const between = seen.slice(seen.indexOf(writes[0]) + 1, seen.indexOf(writes[1]));
      assert.equal(between.length, 1, `${how}: one read before the write is sent again`);
      assert.match(between[0].body, /"kinds":\[30621\]/, how);
      gaps.push(writes[1].time - between[0].time);
    }
  }
  t.diagnostic(`from the record read to the write sent again arriving (relay's clock): median `
    + `${[...gaps].sort((a, b) => a - b)[gaps.length >> 1]} ms, max ${Math.max(...gaps)} ms over ${gaps.length} writes`);
});

test('a record that cannot be read before the write is sent again ends the write, unsent', async () => {
  const rows = [
    // Refused: the write was not stored, and the read's failure is the answer.
    ['rate limited', holdUps[0][1], {}, 2, 'relay_error', 'relay error 503: busy'],
    // Maybe stored: whether it stands is not known.
    ['timed out', holdUps[1][1], { VORN_TIMEOUT_SECS: '1' }, 2, 'delivery_unknown',
      'delivery unknown: stored event (kind 30621) outcome unknown: reading its record before sending it again failed: '
      + 'relay error 503: busy'],
  ];
  for (const [how, rule, env, status, category, message] of rows) {
    await relay.reset();
    ok(vorn(['projects', 'create', 'solo', '--repo', 'seed']));
    // The head read answers; the reads after it fail.
    await relay.scriptHttp({ method: 'POST', path: '/query' }, rule,
      { method: 'POST', path: '/query', status: 503, body: { error: 'busy' }, times: 3 });
    const since = await lastSeq();
    const r = vorn(['projects', 'add-repo', 'solo', '--repo', 'alone'], { env });
    assert.equal(r.status, status, `${how}: ${r.stderr}`);
    assert.equal(r.stdout, '', how);
    const e = JSON.parse(r.stderr.trimEnd().split('\n').at(-1));
    assert.equal(e.error, category, how);
    assert.equal(e.message, message, how);
    assert.equal((await relay.requests({ since, path: '/events' })).length, 1, `${how}: not sent again`);
  }
});
