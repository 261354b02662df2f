// The judgement of a round of racing deploys, on rounds written out by
// hand: what a failed deploy leaves is the next deploy's to clear, and a
// round is bad when that next deploy does not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { judgeModelRound } from '../lib/consistency-models.mjs';

const ok = (index, id) => ({ index, killed: false, value: { ok: true, agent_id: id }, stderr: '', startedAt: 0, endedAt: 1000 });
const failed = (index) => ({ index, killed: false, value: { ok: false, error: 'E2B list returned 503' }, stderr: '', startedAt: 0, endedAt: 1000 });
const mended = (id, live) => ({ result: { value: { ok: true, agent_id: id }, stderr: '' }, live, whole: () => null });

const cases = [
  { name: 'every deploy failed, the next one clears what they left',
    results: [failed(0), failed(1), failed(2)], live: ['a', 'b', 'c'], mend: mended('a', ['a']), faults: [] },
  { name: 'one answered, two failed after it, the next one clears their sandboxes',
    results: [ok(0, 'a'), failed(1), failed(2)], live: ['a', 'b', 'c'], mend: mended('a', ['a']), faults: [] },
  { name: 'more left than deploys that did not finish',
    results: [ok(0, 'a'), ok(1, 'a'), failed(2)], live: ['a', 'b', 'c'], mend: mended('a', ['a']),
    faults: [/3 live sandboxes left \(1 of them may be orphans\)/] },
  { name: 'the next deploy fails',
    results: [failed(0), failed(1)], live: ['a', 'b'],
    mend: { result: { value: { ok: false, error: 'no' }, stderr: '' }, live: ['a', 'b'], whole: () => null },
    faults: [/did not mend its 2 leftovers/] },
  { name: 'the next deploy leaves a duplicate',
    results: [failed(0), failed(1)], live: ['a', 'b'], mend: mended('a', ['a', 'b']),
    faults: [/answered a and left 2 live/] },
  { name: 'the next deploy answers with a sandbox that runs no harness',
    results: [failed(0), failed(1)], live: ['a', 'b'],
    mend: { ...mended('a', ['a']), whole: () => 'the live sandbox a runs 0 harnesses' }, faults: [/runs 0 harnesses/] },
];

test('a round is judged by what it leaves and by the deploy that mends it', () => {
  for (const c of cases) {
    const faults = judgeModelRound({ results: c.results, live: c.live, kills: [], whole: () => null, deadlineMs: 40000,
      orphans: c.results.filter((r) => r.value?.ok === false).length, mend: c.mend });
    assert.equal(faults.length, c.faults.length, `${c.name}: ${JSON.stringify(faults)}`);
    c.faults.forEach((re, i) => assert.match(faults[i], re, c.name));
  }
});
