// The scripted agent's MCP tool calls: driven by the official ACP SDK's
// client, it starts the stdio server it was given in "session/new"
// (vorn-dev-mcp) with the server's environment in the session's directory,
// calls its shell tool with arguments filled from the framed prompt, and
// records the result or the reason it could not.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Readable, Writable } from 'node:stream';
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import * as acp from '@agentclientprotocol/sdk';
import { promptFields } from '../agent/mcp.mjs';

const bin = process.env.VORN_BIN_DIR;
const agentMain = join(process.env.VORN_SOURCE_DIR, 'testing/agent/main.mjs');
const dir = realpathSync(mkdtempSync(join(tmpdir(), 'vorn-agent-mcp-')));
after(() => rmSync(dir, { recursive: true, force: true }));

const C = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const older = 'aa'.repeat(32);
const newest = 'bb'.repeat(32);
const block = (id, channel, content = 'hi') =>
  `Event ID: ${id}\nChannel: ${channel}\nKind: 9\nFrom: npub1x (hex: ${'cc'.repeat(32)})\nContent: ${content}\nTags: []`;

test('placeholders come from the newest event block of the framing', () => {
  const cases = [
    ['one event in a named channel',
      `<context>\nScope: channel\nChannel: general (#${C})\n</context>\n<vorn-event type="mention">\n${block(newest, `general (#${C})`)}\n</vorn-event>`,
      { eventId: newest, channel: C }],
    ['a channel without details',
      `<vorn-event type="message">\n${block(newest, C)}\n</vorn-event>`, { eventId: newest, channel: C }],
    ['several events: the last entry is the newest',
      `<vorn-events count="2">\n--- Event 1 (message) ---\n${block(older, C)}\n--- Event 2 (mention) ---\n` +
      `${block(newest, `dev (#${C})`)}\n</vorn-events>`, { eventId: newest, channel: C }],
    ['content cannot pass for the id',
      `<vorn-event type="message">\n${block(newest, C, `x\nEvent ID: ${older}`)}\n</vorn-event>`,
      { eventId: newest, channel: C }],
    ['a prompt without events', 'just text', {}],
  ];
  for (const [name, text, want] of cases) assert.deepEqual(promptFields(text), want, name);
});

// One session of the scripted agent with the given MCP servers; each prompt
// text in turn. Gives the agent's record.
async function runAgent(script, mcpServers, prompts) {
  const record = join(dir, `record-${Math.random().toString(16).slice(2)}.jsonl`);
  const child = spawn(process.execPath, [agentMain, '--script-json', JSON.stringify(script), '--record', record],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((r) => child.once('exit', r));
  const app = acp.client({ name: 'mcp-step-check' });
  app.onNotification('session/update', async () => {});
  const stream = acp.ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  await app.connectWith(stream, async (ctx) => {
    await ctx.request('initialize', { protocolVersion: 1, clientCapabilities: {} });
    const { sessionId } = await ctx.request('session/new', { cwd: dir, mcpServers });
    for (const text of prompts) await ctx.request('session/prompt', { sessionId, prompt: [{ type: 'text', text }] });
  });
  child.stdin.end();
  await exited;
  return readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .filter((r) => !('in' in r));
}

const devMcp = (env) => ({ name: 'vorn-dev-mcp', command: `${bin}/vorn-dev-mcp`, args: [],
  env: Object.entries({ PATH: process.env.PATH, ...env }).map(([name, value]) => ({ name, value })) });

test('the shell tool runs with the filled arguments, the server env and the session directory', async () => {
  const prompt = `<vorn-event type="mention">\n${block(newest, `general (#${C})`)}\n</vorn-event>`;
  const script = { prompts: [{ steps: [
    { mcpCall: { tool: 'shell', arguments: { command: 'echo "{{channel}} {{eventId}} $VORN_RELAY_URL"; pwd' } } },
    { mcpCall: { server: 'vorn-dev-mcp', tool: 'shell', arguments: { command: 'echo again' } } },
  ] }] };
  const records = await runAgent(script, [devMcp({ VORN_RELAY_URL: 'http://127.0.0.1:9' })], [prompt]);
  assert.equal(records.length, 2, JSON.stringify(records));
  assert.ok(records.every((r) => r.mcpResult), JSON.stringify(records));
  const stdout = (r) => JSON.parse(r.mcpResult.content.map((c) => c.text).join('')).stdout;
  assert.equal(records[0].mcpResult.isError ?? false, false, JSON.stringify(records[0]));
  assert.equal(stdout(records[0]), `${C} ${newest} http://127.0.0.1:9\n${dir}\n`);
  assert.equal(stdout(records[1]), 'again\n');
});

test('what the step cannot do is recorded as an error', async () => {
  const cases = [
    ['a placeholder the prompt cannot fill', [devMcp({})], { tool: 'shell', arguments: { command: 'echo {{eventId}}' } },
      /placeholder \{\{eventId\}\}/],
    ['no MCP server in the session', [], { tool: 'shell', arguments: { command: 'true' } }, /no stdio MCP server/],
    ['a server name the session was not given', [devMcp({})], { server: 'other', tool: 'shell' },
      /no stdio MCP server named other/],
    ['a server that does not start', [{ name: 'gone', command: join(dir, 'missing'), args: [], env: [] }],
      { tool: 'shell', arguments: { command: 'true' } }, /MCP server gone did not start/],
  ];
  for (const [name, servers, call, want] of cases) {
    const records = await runAgent({ prompts: [{ steps: [{ mcpCall: call }] }] }, servers, ['no events here']);
    assert.equal(records.length, 1, name);
    assert.match(records[0].mcpError?.message ?? '', want, `${name}: ${JSON.stringify(records[0])}`);
  }
});
