// Our ACP client and the official SDK's client, each against the scripted
// agent running the same script: both must send the same messages (the same
// methods in the same order with equal params, and equal answers to the
// agent's permission request), one JSON object per line.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Readable, Writable } from 'node:stream';
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import * as acp from '@agentclientprotocol/sdk';

const bin = process.env.VORN_BIN_DIR;
const agentMain = join(process.env.VORN_SOURCE_DIR, 'testing/agent/main.mjs');
const dir = mkdtempSync(join(tmpdir(), 'vorn-acp-interop-'));
after(() => rmSync(dir, { recursive: true, force: true }));

const script = JSON.stringify({
  prompts: [
    { steps: [{ message: 'hello' },
              { permission: { options: [{ kind: 'reject_once', optionId: 'no', name: 'No' },
                                        { kind: 'allow_once', optionId: 'yes', name: 'Yes' }] } }] },
    { steps: [{ waitForCancel: true }], stopReason: 'cancelled' },
  ],
});
const cwd = '/work/project';
const mcpServers = [{ name: 'vorn-dev-mcp', command: 'vorn-dev-mcp', args: [],
                      env: [{ name: 'VORN_RELAY_URL', value: 'ws://127.0.0.1:1' }] }];

function recorded(file) {
  return readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => 'in' in r).map((r) => r.in);
}

function runOurs(record) {
  return new Promise((resolve, reject) => {
    const child = spawn(join(bin, 'acp-driver'),
      [cwd, '--', process.execPath, agentMain, '--script-json', script, '--record', record],
      { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.on('error', reject);
    child.on('exit', (code) => resolve({ code, steps: out.split('\n').filter(Boolean).map((l) => JSON.parse(l)) }));
  });
}

async function runSdk(record) {
  const child = spawn(process.execPath, [agentMain, '--script-json', script, '--record', record],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const app = acp.client({ name: 'sdk-cross-check' });
  app.onRequest('session/request_permission', async ({ params }) => {
    const allow = params.options.find((o) => o.kind === 'allow_once');
    return { outcome: { outcome: 'selected', optionId: allow.optionId } };
  });
  app.onNotification('session/update', async () => {});
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const result = await app.connectWith(stream, async (ctx) => {
    await ctx.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const { sessionId } = await ctx.request('session/new', { cwd, mcpServers });
    const first = await ctx.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'first' }] });
    const second = ctx.request('session/prompt', { sessionId, prompt: [{ type: 'text', text: 'second' }] });
    await new Promise((r) => setTimeout(r, 200));
    await ctx.notify('session/cancel', { sessionId });
    return [first.stopReason, (await second).stopReason];
  });
  child.kill();
  return result;
}

test('our client and the SDK client send the same messages', async () => {
  const oursFile = join(dir, 'ours.jsonl');
  const sdkFile = join(dir, 'sdk.jsonl');
  const ours = await runOurs(oursFile);
  assert.equal(ours.code, 0);
  assert.deepEqual(ours.steps.map((s) => s.outcome).slice(2),
    ['EndTurn', 'Idle timeout — no agent activity for 500ms', 'Cancelled']);
  assert.deepEqual(await runSdk(sdkFile), ['end_turn', 'cancelled']);

  const a = recorded(oursFile).map((l) => JSON.parse(l));
  const b = recorded(sdkFile).map((l) => JSON.parse(l));
  const shape = (m) => (m.method ?? 'response') + (m.id === undefined ? ' (notification)' : '');
  assert.deepEqual(a.map(shape), b.map(shape));
  for (let i = 0; i < a.length; i++) {
    assert.equal(a[i].jsonrpc, '2.0');
    // initialize differs by design: our protocol version and capabilities.
    if (a[i].method === 'initialize') continue;
    if (a[i].method) assert.deepEqual(a[i].params, b[i].params, `params of ${a[i].method}`);
    else assert.deepEqual(a[i].result, b[i].result, 'answer to the agent');
  }
  // Framing: every line a single compact object, no carriage returns.
  for (const line of recorded(oursFile)) {
    assert.ok(!line.includes('\r'));
    assert.equal(line, JSON.stringify(JSON.parse(line)));
  }
});
