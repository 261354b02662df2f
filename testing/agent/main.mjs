#!/usr/bin/env node
// The scripted ACP agent: a real ACP agent on the official SDK whose behaviour
// a test sets from a JSON script (format in testing/README.md).
//
//   node agent/main.mjs [--script FILE | --script-json TEXT] [--record FILE]
//
// VORN_TEST_AGENT_SCRIPT (a file) and VORN_TEST_AGENT_RECORD work as the two
// options do, for programs that start the agent without extra arguments.
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';
import * as acp from '@agentclientprotocol/sdk';
import * as mcp from './mcp.mjs';

const argv = process.argv.slice(2);
function option(name) {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : undefined;
}
const scriptText = option('--script-json') ??
  ((f) => (f ? readFileSync(f, 'utf8') : '{}'))(option('--script') ?? process.env.VORN_TEST_AGENT_SCRIPT);
const script = JSON.parse(scriptText);
const recordFile = option('--record') ?? process.env.VORN_TEST_AGENT_RECORD ?? script.record;
// With `recordAppend` an agent started after another (a respawn) adds to
// the record instead of starting it afresh; `pid` tells the agents apart.
if (recordFile && !script.recordAppend) writeFileSync(recordFile, '');
// The environment as given: read from the process's own copy, which glibc
// leaves whole where it cuts GLIBC_TUNABLES in the one /proc shows.
if (script.environmentOut) {
  writeFileSync(script.environmentOut, JSON.stringify(Object.entries(process.env).map(([k, v]) => `${k}=${v}`)));
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const note = (entry) => {
  if (recordFile) appendFileSync(recordFile, JSON.stringify({ ...entry, pid: process.pid }) + '\n');
};

// When each line's last byte was read from the pipe (wall-clock ms,
// fractional), taken as the bytes come in, before the web streams below pass
// them on: what a line's `at` records.
const now = () => performance.timeOrigin + performance.now();
const lineEnds = [];
process.stdin.on('data', (chunk) => {
  const at = now();
  for (let i = chunk.indexOf(10); i >= 0; i = chunk.indexOf(10, i + 1)) lineEnds.push(at);
});

// What the harness sent, byte for byte, one record per line received.
function recordingInput(input) {
  let pending = '';
  return input.pipeThrough(new TransformStream({
    transform(chunk, controller) {
      pending += Buffer.from(chunk).toString('utf8');
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        // `at`: wall-clock milliseconds (fractional) of the line's arrival.
        note({ in: pending.slice(0, nl), at: lineEnds.shift() ?? now() });
        pending = pending.slice(nl + 1);
      }
      controller.enqueue(chunk);
    },
  }));
}

// With VORN_TEST_AGENT_RECORD_OUT=1, what we wrote too, one record per line
// as it goes to the pipe: `out` and its `at`, beside the `in` records.
if (recordFile && process.env.VORN_TEST_AGENT_RECORD_OUT === '1') {
  const write = process.stdout.write.bind(process.stdout);
  let pending = '';
  process.stdout.write = (chunk, ...rest) => {
    pending += Buffer.from(chunk).toString('utf8');
    let nl;
    while ((nl = pending.indexOf('\n')) >= 0) {
      note({ out: pending.slice(0, nl), at: now() });
      pending = pending.slice(nl + 1);
    }
    return write(chunk, ...rest);
  };
}

// Lines that bypass the SDK (garbage, over-long lines). stdout is a pipe and
// writes to it are synchronous, so they keep their place among SDK messages.
function writeRaw(text) {
  process.stdout.write(text);
}

// Waiters for events that arrive on other requests than the running prompt.
const waiters = { cancel: [], steer: [] };
const seen = { cancel: 0, steer: 0 };
function arrived(kind) {
  seen[kind] += 1;
  for (const w of waiters[kind].splice(0)) w();
}
function waitFor(kind) {
  if (seen[kind] > 0) {
    seen[kind] -= 1;
    return Promise.resolve();
  }
  return new Promise((r) => waiters[kind].push(() => { seen[kind] -= 1; r(); }));
}

// Holds a turn until the test lets it go by creating the file.
async function waitForFile(path) {
  while (!existsSync(path)) await sleep(10);
}

function rpcError(spec) {
  return new acp.RequestError(spec.code ?? -32000, spec.message ?? 'scripted error', spec.data);
}

// Starts `sleep 300` in our process group (it outlives us unless the group
// is killed), writing its pid to `pidFile`; with `holdOutput` it keeps our
// standard output open; with `detached` it is in a session of its own.
function startGrandchild(spec) {
  const child = spawn('sleep', ['300'], { stdio: ['ignore', spec.holdOutput ? 'inherit' : 'ignore', 'ignore'],
    detached: spec.detached === true });
  if (spec.pidFile) writeFileSync(spec.pidFile, String(child.pid));
}

// A scripted answer: `grandchild` (started first), `delayMs`,
// `waitForFile` (held until the test makes the file), `noAnswer` (never
// answer), `error`, `exit`.
async function answer(spec, value) {
  if (!spec) return value;
  if (spec.grandchild) startGrandchild(spec.grandchild);
  if (spec.delayMs) await sleep(spec.delayMs);
  if (spec.waitForFile !== undefined) await waitForFile(spec.waitForFile);
  if (spec.exit !== undefined) process.exit(spec.exit);
  if (spec.noAnswer) return new Promise(() => {});
  if (spec.error) throw rpcError(spec.error);
  return value;
}

let sessionCount = 0;
let promptCount = 0;
let currentRunId = null;

async function runStep(step, ctx, sessionId) {
  const update = (u) => ctx.client.notify('session/update', { sessionId, update: u });
  if (step.sleepMs !== undefined) return sleep(step.sleepMs);
  if (step.waitForFile !== undefined) return waitForFile(step.waitForFile);
  if (step.message !== undefined) {
    return update({ sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: step.message } });
  }
  if (step.thought !== undefined) {
    return update({ sessionUpdate: 'agent_thought_chunk', content: { type: 'text', text: step.thought } });
  }
  if (step.toolCall) {
    return update({ sessionUpdate: 'tool_call', toolCallId: 'call-1', status: 'pending', ...step.toolCall });
  }
  if (step.toolCallUpdate) {
    return update({ sessionUpdate: 'tool_call_update', toolCallId: 'call-1', ...step.toolCallUpdate });
  }
  if (step.plan) return update({ sessionUpdate: 'plan', entries: step.plan });
  if (step.commands) {
    return update({ sessionUpdate: 'available_commands_update', availableCommands: step.commands });
  }
  if (step.update) return ctx.client.notify('session/update', { sessionId, update: step.update });
  if (step.runId !== undefined) {
    currentRunId = step.runId;
    return ctx.client.notify('session/update', {
      sessionId,
      update: { sessionUpdate: 'session_info_update', _meta: { ferlin: { activeRunId: step.runId } } },
    });
  }
  if (step.cost !== undefined) {
    // The claude adapter's running session cost.
    return ctx.client.notify('session/update', {
      sessionId,
      update: { sessionUpdate: 'usage_update', used: 0, size: 0, cost: { amount: step.cost, currency: 'USD' } },
    });
  }
  if (step.ferlinUsage) {
    return ctx.client.notify('_ferlin/unstable/session/update', {
      sessionId,
      update: { sessionUpdate: 'usage_update', ...step.ferlinUsage },
    });
  }
  if (step.permission) {
    const params = { sessionId, toolCall: { toolCallId: 'call-1', title: 'scripted' }, ...step.permission };
    const result = await ctx.client.request('session/request_permission', params);
    note({ permission: result });
    return;
  }
  if (step.request) {
    try {
      note({ requestResult: await ctx.client.request(step.request.method, step.request.params ?? {}) });
    } catch (e) {
      note({ requestError: { code: e.code, message: e.message } });
    }
    return;
  }
  if (step.notify) return ctx.client.notify(step.notify.method, step.notify.params ?? {});
  if (step.raw !== undefined) return writeRaw(step.raw);
  if (step.longLine !== undefined) return writeRaw('x'.repeat(step.longLine) + '\n');
  if (step.waitForCancel) return waitFor('cancel');
  if (step.waitForSteer) return waitFor('steer');
  if (step.crash !== undefined) {
    // With `once`, only the first agent to get here crashes (the file marks it).
    if (step.once !== undefined) {
      if (existsSync(step.once)) return;
      writeFileSync(step.once, '');
    }
    process.exit(step.crash);
  }
  if (step.mcpCall) return mcpCallStep(step.mcpCall, ctx, sessionId);
  if (step.grandchild) return startGrandchild(step.grandchild);
  throw new Error('unknown script step: ' + JSON.stringify(step));
}

// A tool call on an MCP server of the session, its arguments filled from
// the prompt; the result or the failure goes to the record. With
// `background` the turn goes on without waiting for it.
async function mcpCallStep(spec, ctx, sessionId) {
  const call = (async () => {
    try {
      note({ mcpResult: await mcp.callTool(sessionId, spec, ctx.params.prompt) });
    } catch (e) {
      note({ mcpError: { code: e.code, message: e.message } });
    }
  })();
  if (!spec.background) await call;
}

const turns = script.prompts ?? [{}];
const app = acp.agent({ name: 'vorn-scripted-agent' });

app.onRequest('initialize', async ({ params }) => {
  const spec = script.initialize ?? {};
  const meta = spec.steering ? { steering: { supported: true } } : undefined;
  return answer(spec, spec.result ?? {
    protocolVersion: spec.protocolVersion ?? params.protocolVersion ?? 1,
    agentCapabilities: spec.agentCapabilities ?? { loadSession: false },
    agentInfo: spec.agentInfo ?? { name: 'scripted-agent', version: '1.0.0' },
    authMethods: spec.authMethods ?? [],
    ...(meta ? { _meta: meta } : {}),
  });
});

app.onRequest('authenticate', async () => answer(script.authenticate, {}));

// `sessionNew` is one spec for every session/new, or a list of them, one per
// session/new in order (the last repeats).
const sessionNewSpecs = Array.isArray(script.sessionNew) ? script.sessionNew : [script.sessionNew ?? {}];

app.onRequest('session/new', async ({ params }) => {
  sessionCount += 1;
  const spec = sessionNewSpecs[Math.min(sessionCount, sessionNewSpecs.length) - 1] ?? {};
  const result = { sessionId: spec.sessionId ?? `session-${sessionCount}` };
  for (const key of ['configOptions', 'models', 'modes']) if (spec[key]) result[key] = spec[key];
  const value = spec.result ?? result;
  mcp.rememberSession(value.sessionId, params);
  return answer(spec, value);
});

app.onRequest('session/set_config_option', async ({ params }) =>
  answer(script.setConfigOption, { configOptions: sessionNewSpecs[0]?.configOptions ?? [] }));

app.onRequest('session/set_model', (p) => p, async () => answer(script.setModel, {}));

app.onRequest('_ferlin/unstable/session/system-prompt/set', (p) => p, async () =>
  answer(script.systemPrompt ?? { error: { code: -32601, message: 'Method not found' } }, {}));

// The script of the next prompt. A turn with `once` (a file) is played by
// one prompt of all the agents sharing the file (a respawned agent too);
// after that the turn following it in the list is played instead.
function nextTurn() {
  let i = Math.min(promptCount, turns.length - 1);
  promptCount += 1;
  while (turns[i].once !== undefined && existsSync(turns[i].once) && i < turns.length - 1) i += 1;
  if (turns[i].once !== undefined) writeFileSync(turns[i].once, '');
  return turns[i];
}

app.onRequest('session/prompt', async (ctx) => {
  const turn = nextTurn();
  for (const step of turn.steps ?? []) await runStep(step, ctx, ctx.params.sessionId);
  const result = { stopReason: turn.stopReason ?? 'end_turn' };
  if (turn.usage) result.usage = turn.usage;
  return answer(turn, turn.result ?? result);
});

app.onNotification('session/cancel', async () => {
  arrived('cancel');
});

// Native steering, in both forms the harness knows. `steer.mode` "refuse"
// answers "Method not found"; otherwise `steer` may set `outcome`, `error`,
// `delayMs` and `noAnswer`. `steer` is one spec for every steer, or a list of
// them, one per steer in order (the last repeats).
const steerSpecs = Array.isArray(script.steer) ? script.steer : [script.steer ?? {}];
let steerCount = 0;
function steerHandler(form) {
  return async () => {
    steerCount += 1;
    const spec = steerSpecs[Math.min(steerCount, steerSpecs.length) - 1] ?? {};
    if (spec.mode === 'refuse' || (spec.mode && spec.mode !== form)) {
      throw new acp.RequestError(-32601, 'Method not found');
    }
    arrived('steer');
    const value = form === 'acp' ? { outcome: spec.outcome ?? 'injected' } : {};
    return answer(spec, value);
  };
}
app.onRequest('_session/steering', (p) => p, steerHandler('acp'));
app.onRequest('_ferlin/unstable/session/steer', (p) => p, steerHandler('ferlin'));

const input = recordingInput(Readable.toWeb(process.stdin));
const connection = app.connect(acp.ndJsonStream(Writable.toWeb(process.stdout), input));
await connection.closed;
// An agent that goes on when its input ends, its MCP servers with it: only a
// kill ends it.
if (script.ignoreEndOfInput) setInterval(() => {}, 1 << 30);
else {
  await mcp.closeAll();
  process.exit(0);
}
