// A seeded generator of control-plane consistency models, the rounds of
// racing deploys of one agent played against a fake service set up as a
// model says, and the judgement of each round.
//
// A model (drawModel): 2 to 30 deploys started a little apart, lists that
// lag by a time drawn per call (0-8 s), creation times skewed (±10 s),
// lists in an order of their own, creation times missing for a while or
// never, transient 503s and 429s on a share of all calls, deploys killed
// (SIGKILL) at random points, and a racer that kills sandboxes of the
// agent from outside while deploys still run. Times are scaled by `scale`
// (CI compresses them).
//
// A round holds when no deploy killed a sandbox that ran while no other
// running one ranked before it, and none blamed the image for an exit from
// outside, nor failed before its deadline after an end from outside on
// anything but a failure of the service; when it ends with at most one
// live sandbox of the agent (and
// the orphans killed or failed deploys may leave, which one more deploy on
// a calm service then clears), whole (it runs a harness); when
// every ok reply names it or a sandbox killed after the reply (replaced,
// or ended by the racer), none a sandbox killed more than a second before
// it was given; when a round without a live sandbox is explained (no ok
// reply, or the racer ended the last one after the last ok reply); when
// every deploy that was not killed answers with one reply line, by its
// deadline, and no sanitizer reports.
//
// The service adapter: {name, newAgent() (optional), blames (optional: what
// a failure that blames the image says), transient (optional: what a
// failure the fake injected says), ignores (optional: the model's
// parts the fake does not play), deadlineMs(model), reset(), configure(model),
// deploy(agent, {killAfterMs}) → runConnector's result, racerKill(agent),
// unanswered(state) (optional: creates that made a sandbox but were
// answered as failed),
// state() → the fake's state, live(state, agent) → ids of the agent's live
// sandboxes, kills(state) → [{id, at, by: "racer"|"api", ran, unproven}], whole(state,
// id) → why it is not whole, or null, calm() (optional: ends every fault and
// lag, keeping the sandboxes, for the deploy that mends a round's leftovers)}.
import { newAgent } from './connector-run.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function drawModel(seed, { scale = 1, maxDeploys = 30 } = {}) {
  const r = prng(seed);
  const chance = (p) => r() < p;
  const ms = (max) => Math.round(r() * max * scale);
  const deploys = 2 + Math.floor(r() * (maxDeploys - 1));
  const model = {
    seed,
    deploys,
    lagMaxMs: chance(0.7) ? ms(8000) : 0,
    skewMs: chance(0.5) ? ms(20000) : 0,
    shuffle: chance(0.5),
    // null, or {share, ms}: that share of sandboxes listed without their
    // creation time while younger than ms (Infinity: never with one).
    timeless: chance(0.35) ? { share: r(), ms: chance(0.3) ? Infinity : ms(3000) } : null,
    faultShare: chance(0.6) ? r() * 0.25 : 0,
    faultAfterShare: chance(0.3) ? r() * 0.1 : 0,
    starts: [],
    sigkills: {},
    racer: [],
  };
  for (let i = 0; i < deploys; i++) {
    model.starts.push(chance(0.5) ? 0 : ms(3000));
    if (chance(0.12)) model.sigkills[i] = 200 + ms(6000);
  }
  if (chance(0.5)) {
    const n = 1 + Math.floor(r() * 2);
    for (let i = 0; i < n; i++) model.racer.push(500 + ms(8000));
    model.racer.sort((a, b) => a - b);
  }
  return model;
}

// The family of an early end from outside: 4 to 10 deploys started within
// 50 ms against a healthy service, and the first sandbox ended from outside
// (a kill signal) at 1-1.6 s, while the deploys that lost the race to it
// still follow it (sandboxes take 2-3.5 s to start, `startMs`). Its times
// are those of the deploys' own steps, so they are not scaled.
export function drawOutsideModel(seed) {
  const r = prng(seed);
  const deploys = 4 + Math.floor(r() * 7);
  return {
    seed, deploys, lagMaxMs: 0, skewMs: 0, shuffle: false, timeless: null, faultShare: 0, faultAfterShare: 0,
    starts: Array.from({ length: deploys }, () => Math.round(r() * 50)),
    sigkills: {},
    racer: [1000 + Math.round(r() * 600)],
    outside: 'signal',
    startMs: [2000, 3500],
  };
}

// The families of a view that must only grow, drawn one a seed in turn
// (`families` picks among them; a connector whose fake does not play a
// family's part plays the rest of it):
// - regress: lists lagging 3-8 s, drawn call by call, so that a deploy's
//   next list may lag behind one it read before;
// - skewold: creation times skewed by up to ±8-10 s, so that a fresh
//   sandbox may be listed as older than any abandonment time;
// - stale404: a read by id of a sandbox younger than 1.5-4 s does not find
//   it half of the time, as a store behind the list would answer;
// - holder: the sandbox the first ok reply named is ended from outside
//   0-1.5 s after it, the service forgetting it at once, while later
//   deploys still run (on Modal their creates may be refused for its name);
// - stalealive: a sandbox of the agent ended from outside 0.3-1.5 s into
//   the round, while reads by id still find an ended one alive for 1-3 s
//   after its end, as a store behind the truth would answer.
// - younglag (drawn only when asked for): a lone deploy whose reads by id
//   of a sandbox younger than 32-36 s, longer than a call's time, do not
//   find it while lists show it: it keeps the sandbox it made as its own
//   and answers, and no create is refused for the name it holds;
// - orphans (drawn only when asked for): the first 1-3 deploys' creates
//   make their sandboxes but are answered as failed, and the first read by
//   id of each sandbox fails once, so that the deploys started 2 s later
//   meet never-running sandboxes ranked first through a failed read: they
//   replace them as abandoned and answer.
// - forgotten (drawn only when asked for): the first deploy's sandbox
//   exits from outside (143) 0.8-1.5 s in, the later deploys start
//   0.3-1.2 s after that, and the service forgets it as soon as a list has
//   shown it exited, so that the deploy that clears it hears "not found",
//   and its next read by id of it a 504: it goes on and answers.
// - dupentry (drawn only when asked for): 30-80% of the lists show one or
//   two of their entries twice (pages that overlap), with lists lagging
//   0-3 s half of the time;
// - foreign (drawn only when asked for): the service ignores the list's
//   filter, so lists also show a sandbox of another agent and one that
//   names no agent, both running a harness and made a minute before the
//   round (`foreign` of them).
// Its times are scaled by `scale` as drawModel's.
export const FAMILIES = ['regress', 'skewold', 'stale404', 'holder', 'stalealive'];
export function drawFamilyModel(seed, { scale = 1, families = FAMILIES } = {}) {
  const r = prng(seed);
  const ms = (lo, hi) => Math.round((lo + r() * (hi - lo)) * scale);
  const family = families[seed % families.length];
  const deploys = 2 + Math.floor(r() * 5);
  const model = {
    seed, family, deploys, lagMaxMs: 0, skewMs: 0, shuffle: r() < 0.5, timeless: null, faultShare: 0,
    faultAfterShare: 0, starts: [], sigkills: {}, racer: [],
  };
  for (let i = 0; i < deploys; i++) model.starts.push(i === 0 ? 0 : ms(0, 3000));
  if (family === 'regress') model.lagMaxMs = ms(3000, 8000);
  if (family === 'skewold') {
    model.skewMs = ms(16000, 20000);
    model.lagMaxMs = r() < 0.5 ? ms(0, 3000) : 0;
  }
  if (family === 'stale404') {
    model.stale404 = { ms: ms(1500, 4000), share: 0.5 };
    model.lagMaxMs = r() < 0.5 ? ms(0, 2000) : 0;
  }
  if (family === 'holder') {
    model.afterFirstOkMs = ms(0, 1500);
    model.forget = true;
    model.lagMaxMs = ms(1000, 4000);
    // The later deploys start while the first answers.
    for (let i = 1; i < deploys; i++) model.starts[i] = ms(1000, 6000);
  }
  if (family === 'dupentry') {
    model.repeatShare = 0.3 + r() * 0.5;
    model.lagMaxMs = r() < 0.5 ? ms(0, 3000) : 0;
  }
  if (family === 'foreign') {
    model.foreign = 2;
    model.lagMaxMs = r() < 0.5 ? ms(0, 3000) : 0;
  }
  if (family === 'stalealive') {
    model.racer = [ms(300, 1500)];
    model.outside = 'signal';
    model.staleAliveMs = ms(1000, 3000);
  }
  if (family === 'younglag') {
    // Reads by id of a young sandbox do not find it for longer than a
    // call's time, while every list shows it.
    model.byIdLagMs = ms(32000, 36000);
    model.deploys = 1;
    model.starts = [0];
    model.mustAnswer = [0];
  }
  if (family === 'orphans') {
    // The first deploys' creates are answered as failed: each fails at
    // once and leaves a sandbox nobody starts a harness in, ranked before
    // the one the last deploy makes 2 s later.
    model.ackLost = 1 + Math.floor(r() * Math.min(3, deploys - 1));
    for (let i = 0; i < deploys; i++) model.starts[i] = i < model.ackLost ? ms(0, 200) : ms(2000, 2500);
    model.lagMaxMs = ms(1000, 3000);
    model.firstByIdFails = true;
    // Only one transient failure meets each of their reads: they answer.
    model.mustAnswer = Array.from({ length: deploys - model.ackLost }, (_, i) => model.ackLost + i);
  }
  if (family === 'forgotten') {
    model.racer = [ms(800, 1500)];
    model.outside = 'exit 143';
    model.forgetListed = true;
    for (let i = 1; i < model.deploys; i++) model.starts[i] = model.racer[0] + ms(300, 1200);
    // Its faults are a 404 that says gone and a 504 a retry answers.
    model.mustAnswer = Array.from({ length: model.deploys }, (_, i) => i);
  }
  return model;
}

export function describeModel(m, ignores = []) {
  const parts = [`seed ${m.seed}`, ...(m.family ? [m.family] : []), `${m.deploys} deploys`];
  const plays = (part) => m[part] && !ignores.includes(part);
  if (plays('lagMaxMs')) parts.push(`lag 0-${m.lagMaxMs} ms`);
  if (plays('skewMs')) parts.push(`skew ±${Math.round(m.skewMs / 2)} ms`);
  if (plays('shuffle')) parts.push('shuffled');
  if (plays('timeless')) parts.push(`${Math.round(m.timeless.share * 100)}% timeless ${m.timeless.ms === Infinity ? 'always' : `${m.timeless.ms} ms`}`);
  if (plays('faultShare')) parts.push(`${(m.faultShare * 100).toFixed(1)}% 5xx/429`);
  if (plays('faultAfterShare')) parts.push(`${(m.faultAfterShare * 100).toFixed(1)}% failed after done`);
  const killed = Object.keys(m.sigkills).length;
  if (killed) parts.push(`${killed} SIGKILLed`);
  if (m.racer.length) parts.push(`racer${m.outside ? ` (${m.outside})` : ''} at ${m.racer.join(', ')} ms`);
  if (plays('stale404')) parts.push(`by-id reads younger than ${m.stale404.ms} ms not found ${m.stale404.share * 100}%`);
  if (m.afterFirstOkMs !== undefined) parts.push(`the first answer ended from outside ${m.afterFirstOkMs} ms after it`);
  if (plays('forget')) parts.push('ended ones forgotten');
  if (plays('repeatShare')) parts.push(`${Math.round(m.repeatShare * 100)}% of lists repeat entries`);
  if (plays('foreign')) parts.push(`lists show ${m.foreign} sandboxes not of this agent`);
  if (plays('staleAliveMs')) parts.push(`by-id reads find an ended one alive for ${m.staleAliveMs} ms`);
  if (plays('byIdLagMs')) parts.push(`by-id reads younger than ${m.byIdLagMs} ms not found`);
  if (plays('ackLost')) parts.push(`the first ${m.ackLost} creates answered as failed`);
  if (plays('firstByIdFails')) parts.push('the first read by id of each sandbox fails');
  if (plays('forgetListed')) parts.push('an exited one forgotten once listed, its read after a 404 a 504');
  return parts.join(', ');
}

// What a failure the fake service injected says, in every connector's
// text: a 5xx or 429 answer.
const TRANSIENT = /\b(5\d\d|429)\b|unavailable|too many requests|rate limit/i;

const SANITIZER = /AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:/;

// The faults of one round; `results` as runModelRound collects them.
// `orphans`: how many sandboxes the round may have left that no deploy
// could finish or clear (their creators killed or failed, or their
// creates answered as failed): a failed deploy leaves its sandbox to the
// next deploy's convergence. `mend`: when the round left more than one,
// {result, live, whole(id)} of one more deploy on a calm service, which
// must answer ok with the one sandbox it leaves live and whole.
// `blames`: what a failure says when it lays an exit at the image's door;
// no sandbox of a model ends by itself, so every exit is from outside.
// `mustAnswer`: the deploys that meet only failures a retry answers, which
// must answer ok.
// `made`: the agent's sandboxes as [{id, madeAt, shownAt}] (when each was
// made, and the creation time the service lists for it), where the service
// tells: an ok reply then names the first by rank of those made a second
// before it at the latest, so a deploy never kills it as a duplicate after.
export function judgeModelRound({ results, live, kills, whole, deadlineMs, orphans, blames, transient = TRANSIENT, slackMs = 5000, made, mend, mustAnswer = [] }) {
  const faults = [];
  const answered = results.filter((r) => !r.killed);
  for (const i of mustAnswer) {
    const r = results[i];
    if (r && !r.killed && r.value?.ok === false) {
      faults.push(`deploy ${i} failed, though a retry answers every fault it met: ${String(r.value.error).slice(0, 300)}`);
    }
  }
  for (const r of answered) {
    const error = r.value?.ok === false ? String(r.value.error) : '';
    if (blames && blames.test(error)) faults.push(`deploy ${r.index} blamed the image for an exit from outside: ${error.slice(0, 300)}`);
    // An outside end is mended by a new sandbox within the deadline: a
    // deploy that saw one and failed before its deadline, on nothing the
    // service failed, gave up.
    const outside = kills.find((k) => k.by === 'racer' && k.at >= r.startedAt && k.at <= r.endedAt);
    if (error && outside && !transient.test(error) && r.endedAt - r.startedAt < deadlineMs - slackMs) {
      faults.push(`deploy ${r.index} gave up ${r.endedAt - outside.at} ms after ${outside.id} was ended from outside: ${error.slice(0, 300)}`);
    }
  }
  for (const r of answered) {
    if (!r.value || typeof r.value.ok !== 'boolean') {
      faults.push(`deploy ${r.index} gave no reply line (status ${r.status}, signal ${r.signal}): ${r.stderr.slice(-300)}`);
    }
    if (SANITIZER.test(r.stderr)) faults.push(`deploy ${r.index}: ${r.stderr.slice(r.stderr.search(SANITIZER), 400)}`);
    if (r.endedAt - r.startedAt > deadlineMs + slackMs) {
      faults.push(`deploy ${r.index} took ${r.endedAt - r.startedAt} ms, past its deadline of ${deadlineMs}`);
    }
  }
  for (const k of kills.filter((x) => x.by === 'api' && x.unproven)) {
    faults.push(`a deploy killed ${k.id}, which ran, while no other running sandbox ranked before it`);
  }
  if (live.length > 1 + orphans) {
    faults.push(`${live.length} live sandboxes left (${orphans} of them may be orphans): ${live.join(', ')}`);
  }
  const oks = answered.filter((r) => r.value?.ok);
  if (live.length === 1) {
    const why = whole(live[0]);
    const named = oks.some((r) => r.value.agent_id === live[0]);
    if (why && (named || orphans === 0)) faults.push(why);
  }
  for (const r of oks) {
    const id = r.value.agent_id;
    if (live.includes(id)) continue;
    // The last end of what ran under that id (a name outlives its pods).
    const kill = kills.filter((k) => k.id === id && k.ran).at(-1) ?? kills.find((k) => k.id === id);
    if (!kill) {
      faults.push(`deploy ${r.index} answered ${id}, which is neither live nor was killed`);
    } else if (kill.at < r.endedAt - 1000) {
      faults.push(`deploy ${r.index} answered ${id}, killed (${kill.by}) ${r.endedAt - kill.at} ms before the reply`);
    }
  }
  if (made) {
    for (const r of oks) {
      const id = r.value.agent_id;
      const named = made.find((s) => s.id === id);
      const killed = kills.find((k) => k.id === id && k.by === 'api' && k.ran && k.at >= r.endedAt - 1000);
      if (!named || !killed) continue;
      const ranksBefore = (o) => o.shownAt < named.shownAt || (o.shownAt === named.shownAt && o.id < named.id);
      const better = made.filter((o) => o.id !== id && ranksBefore(o) && o.madeAt < r.endedAt - 1000);
      if (better.length) {
        faults.push(`deploy ${r.index} answered ${id}, which ${better.map((o) => o.id).join(', ')}, made before the ` +
          `reply, outranked: a deploy killed it ${killed.at - r.endedAt} ms after the reply`);
      }
    }
  }
  if (mend) {
    const { result, live: left } = mend;
    const id = result.value?.ok ? result.value.agent_id : null;
    if (!id) {
      faults.push(`the deploy after the round did not mend its ${live.length} leftovers: ` +
        `${result.value ? JSON.stringify(result.value).slice(0, 300) : result.stderr.slice(-300)}`);
    } else if (left.length !== 1 || left[0] !== id) {
      faults.push(`the deploy after the round answered ${id} and left ${left.length} live: ${left.join(', ')}`);
    } else if (mend.whole(id)) {
      faults.push(`after the mending deploy: ${mend.whole(id)}`);
    }
  }
  if (live.length === 0 && oks.length) {
    const lastOk = Math.max(...oks.map((r) => r.endedAt));
    // The last end of something that ran: a dead sandbox's removal ends
    // nothing.
    const last = kills.filter((k) => k.ran).reduce((a, k) => (!a || k.at > a.at ? k : a), null);
    if (!last || last.by !== 'racer' || last.at < lastOk - 1000) {
      faults.push(`no live sandbox, yet ${oks.length} ok replies (the last kill: ${last ? `${last.by} at ${last.at - lastOk} ms from the last reply` : 'none'})`);
    }
  }
  return faults;
}

export async function runModelRound(service, model) {
  await service.reset();
  await service.configure(model);
  const agent = service.newAgent?.() ?? newAgent();
  const started = Date.now();
  let running = model.deploys;
  const racing = (async () => {
    let at = 0;
    for (const t of model.racer) {
      await sleep(t - at);
      at = t;
      // Only while deploys still run: one that ends a sandbox after all have
      // answered leaves nothing any deploy could mend.
      if (running > 0) await service.racerKill(agent);
    }
  })();
  // The sandbox the first ok reply named, ended from outside a moment
  // after it while deploys still run.
  let afterFirstOk = null;
  const results = await Promise.all(model.starts.map(async (ms, index) => {
    await sleep(ms);
    const startedAt = Date.now();
    const r = await service.deploy(agent, { killAfterMs: model.sigkills[index] });
    const endedAt = Date.now();
    running -= 1;
    let value = null;
    try {
      value = r.killed ? null : JSON.parse(r.stdout);
    } catch {}
    if (value?.ok && model.afterFirstOkMs !== undefined && !afterFirstOk) {
      afterFirstOk = sleep(model.afterFirstOkMs).then(() => (running > 0 ? service.racerKill(agent) : null));
    }
    return { ...r, index, value, startedAt, endedAt };
  }));
  await racing;
  await afterFirstOk;
  const state = await service.state();
  if (process.env.VORN_MODEL_VERBOSE) {
    for (const r of results) {
      console.log(`    deploy ${r.index} +${r.startedAt - started} ms, ${r.endedAt - r.startedAt} ms: ` +
        `${r.killed ? 'killed' : (r.value ? JSON.stringify(r.value) : r.stdout || r.stderr.slice(-200)).slice(0, 300)}` +
        `${process.env.VORN_MODEL_VERBOSE === 'stderr' ? `\n      ${r.stderr.trim().split('\n').join('\n      ')}` : ''}`);
    }
    const lives = service.live(state, agent).map((id) => `${id}${service.whole(state, id) ? ' (not whole)' : ''}`);
    console.log(`    live ${JSON.stringify(lives)} kills ${JSON.stringify(service.kills(state).map((k) => ({ ...k, at: k.at - started })))}`);
  }
  const live = service.live(state, agent);
  let mend;
  if (live.length > 1 && service.calm) {
    await service.calm();
    const result = await service.deploy(agent, {});
    let value = null;
    try {
      value = JSON.parse(result.stdout);
    } catch {}
    const after = await service.state();
    if (process.env.VORN_MODEL_VERBOSE) {
      console.log(`    mending deploy: ${(value ? JSON.stringify(value) : result.stderr.slice(-200)).slice(0, 300)}, ` +
        `live ${JSON.stringify(service.live(after, agent))}`);
    }
    mend = { result: { ...result, value }, live: service.live(after, agent), whole: (id) => service.whole(after, id) };
  }
  return judgeModelRound({
    results,
    live,
    kills: service.kills(state),
    whole: (id) => service.whole(state, id),
    deadlineMs: service.deadlineMs(model),
    orphans: results.filter((r) => r.killed || r.value?.ok === false).length + (service.unanswered?.(state) ?? 0),
    mend,
    blames: service.blames,
    ...(service.transient ? { transient: service.transient } : {}),
    ...(service.made ? { made: service.made(state, agent) } : {}),
    mustAnswer: service.ignores?.includes('firstByIdFails') ? [] : (model.mustAnswer ?? []),
  });
}

// Rounds of models drawn from seeds `first`, `first + 1`, ...:
// VORN_MODEL_ROUNDS (else `rounds`) of them from VORN_MODEL_SEED (else
// `seed`), times scaled by VORN_MODEL_SCALE (else `scale`). Prints one line
// per round; returns the rounds that did not hold. `draw` draws a model
// from a seed (drawModel, or a family's own).
export async function runModels(service, { rounds, seed, scale, draw = drawModel }) {
  const n = Number(process.env.VORN_MODEL_ROUNDS ?? rounds);
  const first = Number(process.env.VORN_MODEL_SEED ?? seed);
  const factor = Number(process.env.VORN_MODEL_SCALE ?? scale);
  const bad = [];
  console.log(`${service.name}: ${n} models from seed ${first}, times scaled by ${factor}`);
  for (let i = 0; i < n; i++) {
    const model = draw(first + i, { scale: factor });
    const started = Date.now();
    const faults = await runModelRound(service, model);
    const described = describeModel(model, service.ignores);
    console.log(`  ${faults.length ? 'BAD ' : 'good'} ${described} (${Date.now() - started} ms)` +
      `${faults.length ? `: ${faults.join('; ')}` : ''}`);
    if (faults.length) bad.push(`${described}: ${faults.join('; ')}`);
  }
  return bad;
}
