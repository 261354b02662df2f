// Rounds of deploys of one agent that race against a fake service (E2B,
// Modal), condition by condition, and the judgement of each round: every
// deploy that was not killed answers "ok", every "ok" reply names one and
// the same sandbox, that sandbox is alive, and nothing else of the agent
// is left running that no reply names.
//
// A condition: {name, deploys (10), starts (ms after the round's start,
// one per deploy; default all at once), kills ({index: ms}: that deploy is
// killed with SIGKILL so long after its start), options (for every deploy
// of the round), within (ms: the round ends within that), prepare(): sets
// the fake up for the condition}. The
// service adapter: {name, reset(), deploy(agent, {killAfterMs, ...options})
// → runConnector's result, live(state) → ids of the agent's
// live sandboxes, state(), check(state, id) → why the kept sandbox is not
// whole, or null}.
import { newAgent } from './connector-run.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function judgeRound(results, live, whole) {
  const faults = [];
  const answered = results.filter((r) => !r.killed);
  const failed = answered.filter((r) => !r.value?.ok);
  const texts = new Map();
  for (const r of failed) {
    const text = (r.value?.error ?? (r.stdout.trim() || r.stderr.slice(-300))).slice(0, 400);
    texts.set(text, (texts.get(text) ?? 0) + 1);
  }
  for (const [text, n] of texts) faults.push(`${n} failed: ${text}`);
  const ids = [...new Set(answered.filter((r) => r.value?.ok).map((r) => r.value.agent_id))];
  if (ids.length > 1) faults.push(`${ids.length} agent_ids answered: ${ids.join(', ')}`);
  const unnamed = live.filter((id) => !ids.includes(id));
  if (unnamed.length) faults.push(`left running, named by no reply: ${unnamed.join(', ')}`);
  const dead = ids.filter((id) => !live.includes(id));
  if (dead.length) faults.push(`answered but not alive: ${dead.join(', ')}`);
  if (ids.length === 1 && live.includes(ids[0]) && whole) {
    const why = whole(ids[0]);
    if (why) faults.push(why);
  }
  return faults;
}

export async function runRound(service, condition) {
  await service.reset();
  await condition.prepare?.();
  const agent = newAgent();
  const started = Date.now();
  const count = condition.deploys ?? 10;
  const starts = condition.starts ?? Array(count).fill(0);
  const results = await Promise.all(starts.map(async (ms, i) => {
    await sleep(ms);
    const r = await service.deploy(agent, { ...condition.options, killAfterMs: condition.kills?.[i] });
    let value = null;
    try {
      value = r.killed ? null : JSON.parse(r.stdout);
    } catch {}
    return { ...r, value };
  }));
  const took = Date.now() - started;
  const state = await service.state();
  const faults = judgeRound(results, service.live(state, agent), (id) => service.check?.(state, id) ?? null);
  if (condition.within && took > condition.within) faults.push(`the round took ${took} ms, more than ${condition.within}`);
  return faults;
}

// Every condition `rounds` times: {name, run, good, faults (of the first
// bad round)} per condition, printed as a table.
// VORN_RACE_ONLY, a regular expression, keeps the conditions whose names
// it matches.
export async function runConditions(service, conditions, rounds) {
  const table = [];
  const only = process.env.VORN_RACE_ONLY ? new RegExp(process.env.VORN_RACE_ONLY) : null;
  for (const condition of conditions.filter((c) => !only || only.test(c.name))) {
    const row = { name: condition.name, run: 0, good: 0, faults: [] };
    for (let i = 0; i < rounds; i++) {
      const faults = await runRound(service, condition);
      row.run += 1;
      if (faults.length === 0) row.good += 1;
      else if (row.faults.length === 0) row.faults = faults;
    }
    table.push(row);
  }
  console.log(`${service.name}: rounds good / run by condition (${process.env.VORN_BIN_DIR})`);
  for (const row of table) console.log(`  ${row.name}: ${row.good}/${row.run}${row.faults.length ? `  e.g. ${row.faults.join('; ')}` : ''}`);
  return table;
}

// How many rounds each condition runs: VORN_RACE_ROUNDS, else `dflt`.
export const roundsPerCondition = (dflt) => Number(process.env.VORN_RACE_ROUNDS ?? dflt);
