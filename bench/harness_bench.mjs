// The harness under a dev relay with one scripted agent:
//   - turn dispatch, the harness's own share: from the relay writing a
//     mention to the harness's connection to the agent reading
//     "session/prompt" from its pipe, less the time its peers were at work
//     for it meanwhile: the dev relay answering the harness's requests (as
//     the relay itself times them: the reads the turn waits for, and the
//     reaction it sends beside them, which the relay handles on the same
//     single thread) and, in the first turn, the agent answering
//     "session/new" (goal: at most 2 ms median and 5 ms max over the later
//     turns); the first turn, which opens the channel's session, makes its
//     reads one after another in the order they must come, so it takes at
//     most their answers and that same share: the program's first turn, and
//     the first turns of five more channels once the later turns are done,
//     which open their sessions with the program's code already run once;
//   - the harness's own processor time for each turn, all of its threads,
//     from the mention to the turn's end and the reaction it sends after;
//   - resident memory of the harness process when idle, anonymous and
//     file-backed apart, after start-up and after 20 and 50 turns (goal: at
//     most 12 MiB after 50 turns), and, in rounds, bursts of mentions in
//     every channel of two sizes (BURST_MENTIONS and three times as many):
//     the peak while each is worked off (goal: at most 24 MiB for the
//     smaller, and the larger's at most 1.10x it), the time it takes from
//     the relay's first event out, how many of its mentions reached the
//     agent in a prompt and when the last such prompt came, with the
//     harness's processor time and the dev relay's (whose one thread, at
//     work most of that time, is what bounds it), and the resident size a
//     minute after, the highest over the 30 s that follow (goal: at most
//     12 MiB; anonymous at most 1.25x idle's after the larger), with the
//     thread count before and after;
//   - a mention in a quiet channel right after the smaller burst is out in
//     the others: the time to its first prompt (goal: at most 250 ms), and
//     of it the relay's own share.
//   node bench/harness_bench.mjs BUILD_BIN_DIR [BURST_MENTIONS (10000)]
//   (VORN_BENCH_BURST_ROUNDS: the rounds of bursts, 3 by default)
import { spawn } from 'node:child_process';
import { closeSync, fstatSync, mkdtempSync, openSync, readFileSync, readSync, readdirSync, rmSync, statSync,
  writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';
import { startRelay, waitFor } from '../testing/lib/relay-control.mjs';

const bin = process.argv[2];
const root = fileURLToPath(new URL('..', import.meta.url));
// The test kit's packages (npm ci in testing/).
const require = createRequire(join(root, 'testing', 'package.json'));
const { finalizeEvent, generateSecretKey, getPublicKey } = require('nostr-tools/pure');
const { bytesToHex } = require('@noble/hashes/utils');
const rounds = 50;
const burstMentions = Number(process.argv[3] ?? 10000);
const memoryAfter = [20, 50];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// VmRSS with its anonymous and file-backed parts (the mapped code of the
// program and its shared libraries) from /proc.
function idleMemory(when) {
  const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
  const mib = (k) => (k / 1024).toFixed(1);
  const goal = when === `after ${rounds} turns` ? ' (goal: at most 12 MiB)' : '';
  console.log(`  harness resident memory, idle with one agent, ${when}: ${mib(kb('VmRSS'))} MiB ` +
    `(anonymous ${mib(kb('RssAnon'))} MiB, file-backed ${mib(kb('RssFile'))} MiB)${goal}`);
  return { rss: kb('VmRSS'), anon: kb('RssAnon'), file: kb('RssFile') };
}

const threads = () => readdirSync(`/proc/${child.pid}/task`).length;

// Processor time of the dev relay so far, all of its threads, in ms.
function relayCpuMs() {
  const fields = readFileSync(`/proc/${relay.child.pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * 10;
}

// Processor time of the harness so far, all of its threads, in ms (the
// scheduler's own nanosecond count).
function harnessCpuMs() {
  let ns = 0;
  for (const task of readdirSync(`/proc/${child.pid}/task`)) {
    try {
      ns += Number(readFileSync(`/proc/${child.pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch {
      // a thread that ended meanwhile
    }
  }
  return ns / 1e6;
}

// A line's JSON value, or undefined for one that is not JSON.
function parsed(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

// The length of the union of intervals [a, b], each cut to [from, to].
function covered(intervals, from, to) {
  const cut = intervals.map(([a, b]) => [Math.max(a, from), Math.min(b, to)]).filter(([a, b]) => b > a)
    .sort((x, y) => x[0] - y[0]);
  let total = 0;
  let end = -Infinity;
  for (const [a, b] of cut) {
    if (b <= end) continue;
    total += b - Math.max(a, end);
    end = b;
  }
  return total;
}

const relay = await startRelay();
const dir = mkdtempSync(join(tmpdir(), 'vorn-harness-bench-'));
const agent = generateSecretKey();
const owner = generateSecretKey();
const agentPub = getPublicKey(agent);
const channel = '5d2c9a40-3b1e-4f6a-8c7d-1e2f3a4b5c6d';
// Channels that get one turn each once the later turns are done: the first
// turn of a channel with the program's code already run once.
const others = [1, 2, 3, 4, 5].map((k) => `5d2c9a40-3b1e-4f6a-8c7d-1e2f3a4b5c7${k}`);
const burstRounds = Number(process.env.VORN_BENCH_BURST_ROUNDS ?? 3);
// Channels outside the bursts, one a round: a mention there during a burst
// elsewhere is that channel's first turn.
const quiet = Array.from({ length: burstRounds }, (_, k) => `5d2c9a40-3b1e-4f6a-8c7d-1e2f3a4b5d${String(k).padStart(2, '0')}`);
await relay.channels([channel, ...others, ...quiet].map((id, k) => ({ id, name: `bench-${k}`,
  members: [agentPub, getPublicKey(owner)] })));
// Profiles for both: a prompt's author read that finds nothing is tried
// again 500 ms later, which would be all the latency measured.
await relay.seed([[agent, 'bench-agent'], [owner, 'bench-owner']].map(([key, name]) => finalizeEvent({
  kind: 0, created_at: Math.floor(Date.now() / 1000) - 60, content: JSON.stringify({ name }), tags: [] }, key)),
{ verify: true });
const record = join(dir, 'record.jsonl');
// Protocol version 1: the official SDK's version-2 schema refuses the
// harness's "session/new". An agent the harness starts again (one that fell
// behind in a burst) adds to the record: the bursts read it from where they
// left off.
writeFileSync(join(dir, 'script.json'), JSON.stringify({ initialize: { protocolVersion: 1 },
  prompts: [{ stopReason: 'end_turn' }], recordAppend: true }));
const child = spawn(`${bin}/vorn-acp`, ['--relay-url', relay.url, '--agent-command', 'node',
  '--agent-args', join(root, 'testing/agent/main.mjs'), '--agent-owner', getPublicKey(owner), '--no-typing'], {
  cwd: dir,
  stdio: ['ignore', 'pipe', 'inherit'],
  env: { PATH: process.env.PATH, VORN_PRIVATE_KEY: bytesToHex(agent), VORN_TEST_AGENT_SCRIPT: join(dir, 'script.json'),
    VORN_TEST_AGENT_RECORD: record, VORN_TEST_AGENT_RECORD_OUT: '1' },
});
let log = '';
child.stdout.on('data', (d) => { log += d; });
try {
  await waitFor(() => [channel, ...others, ...quiet].every((c) => log.includes(`subscribed to channel ${c}`)),
    { timeoutMs: 60000, what: 'the harness start' });
  await sleep(3000);
  idleMemory('after start-up');

  const records = () => readFileSync(record, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const prompts = () => records().filter((r) => r.in && r.in.includes('"method":"session/prompt"'));
  // One mention in `target` and what its turn cost: undefined when the
  // relay's record of the mention going out is missing, null when no prompt
  // came.
  async function oneTurn(target, i) {
    const before = prompts().length;
    const seqBefore = Math.max(0, ...(await relay.requests()).map((r) => r.seq));
    const cpuBefore = harnessCpuMs();
    const event = finalizeEvent({ kind: 9, created_at: Math.floor(Date.now() / 1000), content: `ping ${i}`,
      tags: [['h', target], ['p', agentPub]] }, owner);
    await relay.seed([event], { verify: true });
    const got = await waitFor(() => prompts().length > before && prompts()[before], { timeoutMs: 10000, what: 'a prompt' })
      .catch(() => null);
    if (!got) return null;
    const out = (await relay.frames({ dir: 'out' })).find((f) => typeof f.text === 'string' && f.text.includes(event.id));
    if (!out) return undefined;
    // The turn's end and the reaction it sends after are done by now.
    await sleep(300);
    const cpu = harnessCpuMs() - cpuBefore;
    const requests = (await relay.requests()).filter((r) => r.seq > seqBefore && r.answeredAt !== undefined);
    // The reads the relay answered between the mention going out and the
    // prompt reaching the agent.
    const reads = requests.filter((r) => r.at >= out.at && r.answeredAt <= got.at &&
      (r.method === 'GET' || r.path === '/query'));
    // Where a peer was at work for the harness: the relay on any of its
    // requests (the reaction, sent beside the reads, holds up the relay's
    // one thread as they do), the agent on its answer to "session/new".
    const busy = requests.map((r) => [r.at, r.answeredAt]);
    let agentMs = 0;
    const lines = records().filter((r) => r.at >= out.at && r.at <= got.at);
    for (const r of lines.filter((l) => l.in && l.in.includes('"method":"session/new"'))) {
      const id = JSON.parse(r.in).id;
      const answer = lines.find((l) => l.out && parsed(l.out)?.id === id);
      if (answer) {
        busy.push([r.at, answer.at]);
        agentMs += answer.at - r.at;
      }
    }
    const total = got.at - out.at;
    return {
      total, cpu, agentMs,
      reads: reads.length,
      readsMs: reads.reduce((sum, r) => sum + (r.answeredAt - r.at), 0),
      own: total - covered(busy, out.at, got.at),
    };
  }

  const turns = [];
  let stalled = false;
  for (let i = 0; i < rounds && !stalled; i++) {
    const turn = await oneTurn(channel, i);
    stalled = turn === null;
    if (turn) turns.push(turn);
    await sleep(50);
    if (memoryAfter.includes(turns.length) && turns.length < rounds) {
      await sleep(1000);
      idleMemory(`after ${turns.length} turns`);
    }
  }
  if (stalled) console.log('  turn dispatch latency: no prompt reached the agent (turn dispatch is not in this build)');
  let idle;
  if (turns.length) {
    await sleep(1000);
    idle = idleMemory(`after ${turns.length} turns`);
    const opening = [];
    for (const [k, c] of others.entries()) {
      const turn = await oneTurn(c, rounds + k);
      if (turn) opening.push(turn);
      await sleep(50);
    }
    // The first turn opens the channel's session: its core memory, channel
    // context and canvas reads and the agent's session/new come before the
    // prompt. The later turns reuse the session and make one read.
    const [first, ...later] = turns;
    const fmt = (x) => x.toFixed(2);
    const pick = (key) => later.map((t) => t[key]);
    console.log(`  turn dispatch (relay event out -> session/prompt read by the agent), the ${later.length} later turns: ` +
      `median ${fmt(median(pick('total')))} ms, max ${fmt(Math.max(...pick('total')))} ms (the two parts below; the goal is ` +
      'on the harness\'s own)');
    console.log(`    the dev relay's answers to the reads they made before their prompts (the authors' profiles, ` +
      `${median(pick('reads'))} a turn), as the relay timed them: median ` +
      `${fmt(median(pick('readsMs')))} ms, max ${fmt(Math.max(...pick('readsMs')))} ms (the relay's part, not the harness's)`);
    console.log(`    the harness's own share (each turn less the time the relay was at work on its requests): median ` +
      `${fmt(median(pick('own')))} ms (goal: at most 2 ms), max ${fmt(Math.max(...pick('own')))} ms (goal: at most 5 ms)`);
    console.log(`    the harness's processor time for each turn, all threads, the turn's end and its reaction included: ` +
      `median ${fmt(median(pick('cpu')))} ms (goal: at most 4 ms), max ${fmt(Math.max(...pick('cpu')))} ms ` +
      '(goal: at most 10 ms; twice the own share\'s, for the threads besides the loop)');
    console.log(`  the program's first turn, which opens its channel's session: ${fmt(first.total)} ms, of which the relay's ` +
      `answers to its ${first.reads} reads, made one after another: ${fmt(first.readsMs)} ms, and the agent's answer to ` +
      `session/new: ${fmt(first.agentMs)} ms; the harness's own share ${fmt(first.own)} ms (goal: at most 5 ms, so the ` +
      `turn takes no longer than its reads in their order); its processor time ${fmt(first.cpu)} ms`);
    if (opening.length) {
      const of = (key) => opening.map((t) => t[key]);
      console.log(`    the first turns of ${opening.length} more channels, each opening its session after the program's ` +
        `first: the harness's own share median ${fmt(median(of('own')))} ms, max ${fmt(Math.max(...of('own')))} ms ` +
        `(goal: at most 5 ms); the relay's answers to their ${median(of('reads'))} reads median ` +
        `${fmt(median(of('readsMs')))} ms; the agent's answers to session/new median ${fmt(median(of('agentMs')))} ms; ` +
        `processor time median ${fmt(median(of('cpu')))} ms`);
    }
  }

  // Bursts of mentions over all the channels, as fast as the relay sends
  // them, of each size in turn, in rounds: the peak resident size while the
  // harness works one off (the kernel's high-water mark, reset before it),
  // the time from the relay's first event out until it is done with it (for
  // 3 s after its first request for it no request of its reaches the relay
  // and its processor time stands still), how many of the burst's mentions
  // reached the agent in a prompt and when the last such prompt came, and
  // its resident size after a minute of quiet, the highest over the 30 s
  // that follow. Right after the smaller burst is out, a mention in a quiet
  // channel of its own: the time to its first prompt, and of it the relay's
  // own share (its sending the mention behind the burst's events, and its
  // answers to that turn's reads).
  if (burstMentions > 0) {
    const sizes = [burstMentions, burstMentions * 3];
    const kbOf = (status, name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
    const results = new Map(sizes.map((n) => [n, []]));
    const quietTurns = [];
    const threadsBefore = threads();
    // The agent's record from a byte offset on: it grows by a line a
    // message, too large by now to read whole every time.
    let recordAt = statSync(record).size;
    const recordsFrom = () => {
      const fd = openSync(record, 'r');
      try {
        const size = fstatSync(fd).size;
        const buffer = Buffer.alloc(size - recordAt);
        readSync(fd, buffer, 0, buffer.length, recordAt);
        const text = buffer.toString('utf8');
        const end = text.lastIndexOf('\n') + 1;
        recordAt += Buffer.byteLength(text.slice(0, end));
        return text.slice(0, end).split('\n').filter(Boolean).map((l) => JSON.parse(l));
      } finally {
        closeSync(fd);
      }
    };
    for (let round = 0; round < burstRounds; round++) {
      for (const count of sizes) {
        writeFileSync(`/proc/${child.pid}/clear_refs`, '5');
        const cpuBefore = harnessCpuMs();
        let seq = (await relay.requests()).reduce((top, r) => Math.max(top, r.seq), 0);
        const seqBefore = seq;
        recordsFrom();
        // From the relay's first event out: it signs them all first.
        const { publishingAt: started, publishingCpuMs: relayCpuBefore } = await relay.burst({ count,
          channels: [channel, ...others], mention: agentPub, signer: bytesToHex(owner), perTick: 100 });
        let quietEvent;
        if (count === sizes[0]) {
          quietEvent = finalizeEvent({ kind: 9, created_at: Math.floor(Date.now() / 1000),
            content: `quiet ${round}`, tags: [['h', quiet[round]], ['p', agentPub]] }, owner);
          quietEvent.seededAt = Date.now();
          await relay.seed([quietEvent], { verify: true });
        }
        // The quiet that ends it counts only once the harness has begun on
        // the burst: a harness that takes it late (its link was lost while
        // the relay was busy, say) is not done before it started.
        let last = harnessCpuMs();
        let stillSince = Date.now();
        let begun = false;
        const answered = new Set();
        let lastPrompt = 0;
        let quietPrompt;
        while ((!begun || Date.now() - stillSince < 3000) && Date.now() - started < 900000) {
          await sleep(500);
          const now = harnessCpuMs();
          const fresh = await relay.requests({ since: seq });
          if (fresh.length > 0) begun = true;
          if (now - last > 20 || fresh.length > 0) stillSince = Date.now();
          seq = fresh.reduce((top, r) => Math.max(top, r.seq), seq);
          last = now;
          for (const r of recordsFrom()) {
            if (!r.in || !r.in.includes('"method":"session/prompt"')) continue;
            let found = false;
            for (const m of r.in.matchAll(new RegExp(`burst event (\\d+) of ${count}\\b`, 'g'))) {
              answered.add(Number(m[1]));
              found = true;
            }
            if (found) lastPrompt = Math.max(lastPrompt, r.at);
            if (quietEvent && !quietPrompt && r.in.includes(`quiet ${round}`)) quietPrompt = r.at;
          }
        }
        const peak = kbOf(readFileSync(`/proc/${child.pid}/status`, 'utf8'), 'VmHWM');
        const handled = (stillSince - started) / 1000;
        const cpu = (harnessCpuMs() - cpuBefore) / 1000;
        const relayCpu = (relayCpuMs() - relayCpuBefore) / 1000;
        if (quietEvent) {
          const out = (await relay.frames({ dir: 'out', since: seqBefore }))
            .find((f) => typeof f.text === 'string' && f.text.includes(quietEvent.id));
          const turnRequests = (await relay.requests({ since: seqBefore }))
            .filter((r) => out && quietPrompt && r.at >= out.at && r.answeredAt !== undefined && r.answeredAt <= quietPrompt
              && `${r.body ?? ''} ${r.url ?? ''}`.includes(quiet[round]));
          const relayAnswers = covered(turnRequests.map((r) => [r.at, r.answeredAt]), out?.at ?? 0, quietPrompt ?? 0);
          quietTurns.push(quietPrompt && out ? {
            total: quietPrompt - quietEvent.seededAt,
            sending: out.at - quietEvent.seededAt,
            relay: out.at - quietEvent.seededAt + relayAnswers,
          } : null);
        }
        await sleep(60000);
        // The harness hands its free heap back every 30 s: the highest over
        // the next cycle is what it holds, whichever the moment.
        const status = readFileSync(`/proc/${child.pid}/status`, 'utf8');
        let highest = { rss: kbOf(status, 'VmRSS'), anon: kbOf(status, 'RssAnon'), file: kbOf(status, 'RssFile') };
        for (const until = Date.now() + 30000; Date.now() < until;) {
          await sleep(500);
          const now = readFileSync(`/proc/${child.pid}/status`, 'utf8');
          if (kbOf(now, 'VmRSS') > highest.rss) {
            highest = { rss: kbOf(now, 'VmRSS'), anon: kbOf(now, 'RssAnon'), file: kbOf(now, 'RssFile') };
          }
        }
        results.get(count).push({ handled, cpu, relayCpu, peak, ...highest, threads: threads(), begun,
          answered: answered.size / count, lastPrompt: lastPrompt ? (lastPrompt - started) / 1000 : NaN });
      }
    }
    // One row a figure, its rounds' min, median and max side by side.
    const mib = (k) => (k / 1024).toFixed(1);
    const secs = (x) => x.toFixed(1);
    const ms = (x) => x.toFixed(0);
    const pct = (x) => `${(x * 100).toFixed(0)}%`;
    const spread = (xs, fmt) => {
      const sorted = [...xs].sort((a, b) => a - b);
      return [sorted[0], median(sorted), sorted[sorted.length - 1]].map(fmt).join(' / ');
    };
    const [small, large] = sizes;
    const of = (count, key) => results.get(count).map((r) => r[key]);
    console.log(`  bursts of mentions over ${1 + others.length} channels, ${burstRounds} rounds of each size ` +
      '(min / median / max):');
    const idleAnon = idle ? `${mib(idle.anon)} MiB` : 'not measured';
    for (const count of sizes) {
      const anonGoal = count === large && idle ? `; goal: at most 1.25x idle's ${idleAnon}, ` +
        `${(median(of(count, 'anon')) / idle.anon).toFixed(2)}x` : '';
      console.log(`    resident a minute after ${count}, the highest over the next 30 s: ${spread(of(count, 'rss'), mib)} MiB ` +
        `(goal: at most 12 MiB); anonymous ${spread(of(count, 'anon'), mib)} MiB (idle after ${rounds} turns ` +
        `${idleAnon}${anonGoal}); file-backed ${spread(of(count, 'file'), mib)} MiB (idle ` +
        `${idle ? mib(idle.file) : '-'} MiB)`);
    }
    for (const count of sizes) {
      const goal = count === small ? ' (goal: at most 24 MiB)'
        : ` (goal: at most 1.10x the peak at ${small}, ${(median(of(count, 'peak')) / median(of(small, 'peak'))).toFixed(2)}x)`;
      console.log(`    peak while ${count} were worked off: ${spread(of(count, 'peak'), mib)} MiB${goal}`);
    }
    for (const count of sizes) {
      console.log(`    ${count} worked off, from the relay's first event out: ${spread(of(count, 'handled'), secs)} s; ` +
        `answered (a mention in a prompt) ${spread(of(count, 'answered'), pct)}, the last such prompt after ` +
        `${spread(of(count, 'lastPrompt'), secs)} s; the harness's processor time ${spread(of(count, 'cpu'), secs)} s, ` +
        `the dev relay's ${spread(of(count, 'relayCpu'), secs)} s (its one thread, at work most of the time, bounds the rate)`);
    }
    const quietOk = quietTurns.filter(Boolean);
    if (quietOk.length) {
      console.log(`    a mention in a quiet channel posted right after a burst of ${small} elsewhere, to its first prompt: ` +
        `${spread(quietOk.map((q) => q.total), ms)} ms (goal: at most 250 ms); of it the relay's own share (sending ` +
        `it behind the burst, ${spread(quietOk.map((q) => q.sending), ms)} ms, and its answers to the turn's reads) ` +
        `${spread(quietOk.map((q) => q.relay), ms)} ms, the harness's ` +
        `${spread(quietOk.map((q) => q.total - q.relay), ms)} ms`);
    }
    if (quietOk.length < quietTurns.length) {
      console.log(`    ${quietTurns.length - quietOk.length} of the mentions in a quiet channel: no prompt seen`);
    }
    for (const count of sizes) {
      const never = of(count, 'begun').filter((b) => !b).length;
      if (never > 0) {
        console.log(`    ${never} of the bursts of ${count}: no request of the harness for it within 15 min ` +
          '(its figures above are not a worked-off burst)');
      }
    }
    const ratio = median(of(large, 'rss')) / median(of(small, 'rss'));
    console.log(`    a minute after ${large}, the median highest resident size is ${ratio.toFixed(2)}x that after ${small} ` +
      `(goal: within 10%: memory does not follow the size of a burst); threads ${threadsBefore} before the ` +
      `bursts, at most ${Math.max(...sizes.flatMap((n) => of(n, 'threads')))} a minute after one`);
  }
} finally {
  // A harness that already ended (one that failed to start) sends no exit
  // event again.
  if (child.exitCode === null && child.signalCode === null) {
    child.kill('SIGTERM');
    await new Promise((r) => child.once('exit', r));
  }
  await relay.stop();
  rmSync(dir, { recursive: true, force: true });
}
