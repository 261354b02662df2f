// The developer-tools MCP server as a coding agent meets it: the official
// MCP SDK's Client over StdioClientTransport drives vorn-dev-mcp; ajv
// (draft 2020-12) checks every tool's input schema and what the tools answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { join } from 'node:path';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { schnorr } from '@noble/curves/secp256k1';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils';
import * as nip19 from 'nostr-tools/nip19';
import { binDir, describe, devMcp, markedProcesses, schemaValidator, scratchDir, serverEnv, sessionWatchers, startDevMcp } from '../lib/dev-mcp.mjs';

const kToolOrder = ['_PostCompact', '_Stop', 'read_file', 'shell', 'str_replace', 'todo', 'view_image'];

const kDescriptions = {
  shell:
    'Run a shell command (bash by default; set `VORN_SHELL` to use cmd, PowerShell, or another shell). Ephemeral process per call. Output tail-truncated to ~8KB for the LLM; full output (first 10MB) saved to artifact file. timeout_ms defaults to 120000 (2 min) if omitted; capped at 1,200,000 (20 min). For long-running commands (git push with hooks, cargo build, test suites), use 300000+. On PATH: rg (prefer over grep; flags: -n -i -l -g <glob> -C <n> --files), tree (flags: -d <depth>; shows line counts), and vorn (Vorn relay CLI — run vorn --help for commands).',
  read_file:
    'Read a text file and return its contents with line numbers. Returns lines in `{number}:{content}` format. Use `offset` (0-based) and `limit` (default 2000) to window into large files. Path resolved relative to workdir (defaults to server cwd). Prefer over cat/head/tail.',
  view_image:
    "Load an image from a file path, http(s) URL, or data: URL and return it as an MCP image content block that multimodal LLMs (Anthropic, OpenAI-compatible, etc.) can see. Resizes to a longest-edge of 1568px by default (override with `max_dim`, range 64..=2048). Pass-through for already-small PNG/JPEG; transcodes oversize input to PNG (if alpha) or JPEG q85. Animated GIF/WebP rejected — provide a still frame. Hard cap 20 MiB source, ~4 MiB on the wire. Relative paths resolve under `workdir` (defaults to server cwd) and may not escape it.",
  str_replace:
    'Atomic find-and-replace in a file. old_str must occur exactly once unless replace_all is true, in which case all occurrences are replaced. Returns a unified diff. Path resolved relative to workdir (defaults to server cwd). Prefer over sed/awk.',
  todo: 'Session checklist only for work that must continue across turns or survive context compaction. Do not use for work you can finish in the current turn. Omit `todos` to read; provide the full {text, done} list to replace it. Open items let the _Stop hook advise against ending.',
  _Stop: "Returns open todo items if any exist. Used by the agent's _Stop lifecycle hook to advise against ending with incomplete work.",
  _PostCompact: 'Internal hook. Agent invokes after handoff; returns todo state for re-injection.',
};

// What each schema must say of its fields: [required, optional with their
// descriptions where the tool gives one].
const kFields = {
  shell: { required: ['command'], optional: { workdir: null, timeout_ms: 'Defaults to 120000 ms (2 min) if omitted; capped at 1,200,000 ms (20 min).\nFor long-running commands (git push with hooks, cargo build, test suites), use 300000+.' } },
  read_file: {
    required: ['path'],
    optional: {
      offset: '0-based line offset to start reading from. Defaults to 0.',
      limit: 'Maximum number of lines to return. Defaults to 2000.',
      workdir: 'Workspace root for relative path resolution. Defaults to server cwd.',
    },
  },
  view_image: {
    required: ['source'],
    optional: {
      max_dim: "Optional longest-edge cap in pixels. Clamped to [64, 2048].\nDefaults to 1568, which fits Anthropic's recommended budget and\nOpenAI's high-detail tile size.",
      workdir: "Workspace root for relative path resolution. Ignored for URL sources.\nDefaults to the server's cwd.",
    },
  },
  str_replace: {
    required: ['path', 'old_str', 'new_str'],
    optional: { replace_all: 'When true, replace ALL occurrences of old_str instead of requiring\nexactly one match.', workdir: null },
  },
  todo: { required: [], optional: { todos: 'Full replacement list (max 50 items). Omit to read.' } },
  _Stop: { required: [], optional: {} },
  _PostCompact: { required: [], optional: {} },
};

// Arguments each schema must accept, and some it must refuse.
const kArguments = {
  shell: { good: [{ command: 'ls' }, { command: 'ls', workdir: null, timeout_ms: 5000 }], bad: [{}, { command: 1 }, { command: 'x', timeout_ms: -1 }] },
  read_file: { good: [{ path: 'a' }, { path: 'a', offset: 2, limit: null, workdir: '/w' }], bad: [{}, { path: 'a', offset: 'x' }] },
  view_image: { good: [{ source: 'a.png' }, { source: 'a.png', max_dim: 512 }], bad: [{ max_dim: 1 }, { source: 'a', max_dim: 2 ** 32 }] },
  str_replace: { good: [{ path: 'a', old_str: 'x', new_str: 'y', replace_all: true }], bad: [{ path: 'a', old_str: 'x' }, { path: 'a', old_str: 'x', new_str: 'y', replace_all: 'yes' }] },
  todo: { good: [{}, { todos: [{ text: 'a' }, { text: 'b', done: true }] }, { todos: null }], bad: [{ todos: [{ done: true }] }, { todos: [{ text: 'a', x: 1 }] }, { other: 1 }, { todos: Array.from({ length: 51 }, (_, i) => ({ text: `t${i}` })) }] },
  _Stop: { good: [{}], bad: [{ x: 1 }] },
  _PostCompact: { good: [{}], bad: [{ x: 1 }] },
};

// The shape of every "tools/call" result this server gives.
const kCallResultSchema = {
  $schema: 'https://json-schema.org/draft/2020-12/schema',
  type: 'object',
  properties: {
    content: {
      type: 'array',
      items: {
        oneOf: [
          { type: 'object', properties: { type: { const: 'text' }, text: { type: 'string' } }, required: ['type', 'text'], additionalProperties: false },
          { type: 'object', properties: { type: { const: 'image' }, data: { type: 'string' }, mimeType: { type: 'string' } }, required: ['type', 'data', 'mimeType'], additionalProperties: false },
        ],
      },
    },
    isError: { type: 'boolean' },
  },
  required: ['content', 'isError'],
  additionalProperties: false,
};
const ajv = schemaValidator();
const validCallResult = ajv.compile(kCallResultSchema);

function textOf(result) {
  assert.ok(validCallResult(result), JSON.stringify(validCallResult.errors));
  assert.equal(result.content.length, 1);
  return result.content[0].text;
}

async function withServer(options, body) {
  const s = await startDevMcp(options);
  try {
    await body(s);
  } finally {
    await s.close();
  }
}

// Sends one raw request and waits for its raw answer.
async function rawRequest(s, id, method, params) {
  s.writeRaw(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
  for (let i = 0; i < 500; i++) {
    const a = s.answer(id);
    if (a) return a;
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Error(`no answer to ${id}`);
}

test('handshake: server information, instructions and the end of the session', async () => {
  const work = scratchDir();
  writeFileSync(join(work.dir, 'package.json'), '{}');
  writeFileSync(join(work.dir, 'go.mod'), 'module x');
  try {
    const s = await startDevMcp({ cwd: work.dir, env: serverEnv({ VORN_RELAY_URL: 'wss://relay.example', VORN_PRIVATE_KEY: 'x' }) });
    let closed;
    try {
      assert.deepEqual(s.client.getServerVersion(), { name: 'vorn-dev-mcp', version: '0.1.0' });
      assert.deepEqual(s.client.getServerCapabilities(), { tools: {} });
      assert.equal(
        s.client.getInstructions(),
        `Working directory: ${work.dir}\nDetected stack: go, node\nShell: bash (set VORN_SHELL to override) — write command strings in that shell's syntax.\nPass \`workdir\` per call rather than \`cd\`.\n\nVorn relay configured. Run \`vorn --help\` to see available commands.\n`,
      );
      // The shim and session directories exist while the session runs, private.
      const dirs = readdirSync(s.tmpdir);
      assert.equal(dirs.length, 2, dirs.join(' '));
      assert.equal(dirs.filter((d) => /^vorn-dev-mcp-[A-Za-z0-9]{6}$/.test(d)).length, 1, dirs.join(' '));
      assert.equal(dirs.filter((d) => /^vorn-dev-mcp-session-[A-Za-z0-9]{6}$/.test(d)).length, 1, dirs.join(' '));
      for (const d of dirs) assert.equal(statSync(join(s.tmpdir, d)).mode & 0o777, 0o700, d);
    } finally {
      closed = await s.close();
    }
    assert.equal(closed.status, 0);
    assert.deepEqual(closed.leftovers, [], 'both directories are removed at the end');
  } finally {
    work.cleanup();
  }
});

test('handshake: version negotiation through the SDK transport', async () => {
  for (const [asked, answered] of [
    ['2024-11-05', '2024-11-05'],
    ['2025-03-26', '2025-03-26'],
    ['2025-06-18', '2025-06-18'],
    ['2025-11-25', '2025-11-25'],
    ['2026-07-28', '2026-07-28'],
    ['2099-01-01', '2025-11-25'],
  ]) {
    const scratch = scratchDir();
    const transport = new StdioClientTransport({ command: devMcp, env: serverEnv({ TMPDIR: scratch.dir }), stderr: 'pipe' });
    let stderr = '';
    transport.stderr.on('data', (c) => (stderr += c));
    const got = new Promise((resolve) => (transport.onmessage = resolve));
    await transport.start();
    let answer;
    try {
      await transport.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: asked, capabilities: {}, clientInfo: { name: 't', version: '1' } } });
      answer = await got;
    } finally {
      await transport.close();
      scratch.cleanup();
    }
    assert.equal(answer.result.protocolVersion, answered, asked);
    if (asked !== answered) {
      assert.match(stderr, /WARN .*client requested unsupported protocol version; falling back to server default/);
      assert.doesNotMatch(stderr, /\x1b\[/, 'no colour codes');
    }
  }
});

test('start-up failures end with "Error: " and status 1', () => {
  const scratch = scratchDir();
  try {
    // Standard input closed at once: the handshake fails.
    const closed = spawnSync(devMcp, [], { input: '', env: serverEnv({ TMPDIR: scratch.dir }), encoding: 'utf8' });
    assert.equal(closed.status, 1);
    assert.equal(closed.stdout, '');
    assert.match(closed.stderr, /^Error: handshake failed: the input ended before the initialize request\n$/);
    // A first message that is not initialize.
    const wrong = spawnSync(devMcp, [], { input: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n', env: serverEnv({ TMPDIR: scratch.dir }), encoding: 'utf8' });
    assert.equal(wrong.status, 1);
    assert.match(wrong.stderr, /^Error: handshake failed: expected the initialize request/);
    assert.deepEqual(readdirSync(scratch.dir), [], 'nothing left behind');

    // Started in a directory that no longer exists: nothing is created.
    const gone = join(scratch.dir, 'gone');
    mkdirSync(gone);
    const r = spawnSync('sh', ['-c', `cd "${gone}" && rmdir "${gone}" && exec "${devMcp}"`], { input: '', env: serverEnv({ TMPDIR: scratch.dir }), encoding: 'utf8' });
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^Error: cannot read the current directory: No such file or directory \(os error 2\)\n$/);
    assert.deepEqual(readdirSync(scratch.dir), []);
  } finally {
    scratch.cleanup();
  }
});

test('tools/list: the seven records, exactly, with schemas valid under draft 2020-12', async () => {
  await withServer({}, async (s) => {
    const listed = await s.client.listTools();
    assert.deepEqual(listed.tools.map((t) => t.name), kToolOrder);
    // Raw, as the server wrote it: no cursor, only the three keys.
    const raw = s.raw.find((m) => m.result?.tools);
    assert.deepEqual(Object.keys(raw.result), ['tools']);
    for (const tool of raw.result.tools) {
      assert.deepEqual(Object.keys(tool).sort(), ['description', 'inputSchema', 'name'], tool.name);
      assert.equal(tool.description, kDescriptions[tool.name], tool.name);
      const schema = tool.inputSchema;
      assert.equal(schema.type, 'object', tool.name);
      assert.ok(ajv.validateSchema(schema), `${tool.name}: ${JSON.stringify(ajv.errors)}`);
      const fields = kFields[tool.name];
      assert.deepEqual(schema.required ?? [], fields.required, tool.name);
      assert.deepEqual(Object.keys(schema.properties).sort(), [...fields.required, ...Object.keys(fields.optional)].sort(), tool.name);
      for (const [name, description] of Object.entries(fields.optional)) {
        const property = schema.properties[name];
        if (description === null) assert.equal(property.description, undefined, `${tool.name}.${name}`);
        else assert.equal(property.description, description, `${tool.name}.${name}`);
      }
      const validate = ajv.compile(schema);
      for (const args of kArguments[tool.name].good) assert.ok(validate(args), `${tool.name} accepts ${JSON.stringify(args)}: ${JSON.stringify(validate.errors)}`);
      for (const args of kArguments[tool.name].bad) assert.ok(!validate(args), `${tool.name} refuses ${JSON.stringify(args)}`);
    }
    // The defaults the schemas declare.
    const byName = Object.fromEntries(raw.result.tools.map((t) => [t.name, t.inputSchema]));
    assert.equal(byName.str_replace.properties.replace_all.default, false);
    assert.equal(byName.str_replace.properties.workdir.default, null);
    assert.equal(byName.read_file.properties.offset.default, null);
    assert.equal(byName.todo.additionalProperties, false);
    assert.equal(byName.todo.properties.todos.maxItems, 50);
    assert.equal(byName.todo.$defs.Item.properties.done.default, false);
    assert.match(byName._Stop.description, /^Empty params struct for the hook tools\. Hooks take no arguments but\n./);
  });
});

test('tools/call: routing, unreadable arguments and refusals', async () => {
  await withServer({}, async (s) => {
    const noArgs = await s.client.callTool({ name: 'shell' });
    assert.equal(noArgs.isError, true);
    assert.equal(textOf(noArgs), 'failed to deserialize parameters: missing field `command`');
    const wrongType = await s.client.callTool({ name: 'read_file', arguments: { path: 5 } });
    assert.equal(textOf(wrongType), 'failed to deserialize parameters: invalid type: integer `5`, expected a string');

    // A key given twice is caught on the raw line.
    s.writeRaw('{"jsonrpc":"2.0","id":"dup","method":"tools/call","params":{"name":"read_file","arguments":{"path":"a","path":"b"}}}\n');
    const dup = await rawRequest(s, 'dup2', 'ping', {});
    assert.deepEqual(dup.result, {});
    assert.equal(textOf(s.answer('dup').result), 'failed to deserialize parameters: duplicate field `path`');

    await assert.rejects(s.client.callTool({ name: 'Shell', arguments: { command: 'true' } }), (e) => e.code === -32602 && /tool not found/.test(e.message));
    const task = await rawRequest(s, 't1', 'tools/call', { name: 'todo', arguments: {}, task: { ttl: 1000 } });
    assert.deepEqual(task.error, { code: -32602, message: 'Tool does not support task-based invocation' });
    const unknownTask = await rawRequest(s, 't2', 'tools/call', { name: 'nope', arguments: {}, task: {} });
    assert.deepEqual(unknownTask.error, { code: -32603, message: 'Task processing not implemented' });
  });
});

test('default answers for what the server does not offer', async () => {
  await withServer({}, async (s) => {
    assert.deepEqual((await rawRequest(s, 1, 'prompts/list', {})).result, { prompts: [] });
    assert.deepEqual((await rawRequest(s, 2, 'resources/list', {})).result, { resources: [] });
    assert.deepEqual((await rawRequest(s, 3, 'resources/templates/list', {})).result, { resourceTemplates: [] });
    assert.deepEqual((await rawRequest(s, 4, 'completion/complete', { ref: { type: 'ref/prompt', name: 'x' }, argument: { name: 'a', value: '' } })).result, { completion: { values: [] } });
    for (const [id, method] of [[5, 'resources/read'], [6, 'logging/setLevel'], [7, 'prompts/get'], [8, 'tasks/get'], [9, 'made/up']]) {
      assert.deepEqual((await rawRequest(s, id, method, {})).error, { code: -32601, message: method });
    }
    await s.client.ping();
  });
});

test('a line that is not JSON is answered with a parse error and the session goes on', async () => {
  await withServer({}, async (s) => {
    s.writeRaw('this is not json\n');
    s.writeRaw('\n');
    s.writeRaw('{"jsonrpc":"2.0","id":1\n');
    const todo = await s.client.callTool({ name: 'todo', arguments: {} });
    assert.equal(textOf(todo), '(todo list is empty)');
    const parseErrors = s.raw.filter((m) => m.error?.code === -32700);
    // The SDK cannot match an answer with a null id to a request; it reports it and carries on.
    const seen = parseErrors.length + s.errors.length;
    assert.ok(seen >= 2, `parse errors answered: ${JSON.stringify(s.raw)} ${s.errors}`);
  });
});

// The server's peak resident size so far, in bytes.
function peakResident(pid) {
  const line = readFileSync(`/proc/${pid}/status`, 'latin1').split('\n').find((l) => l.startsWith('VmHWM:'));
  return Number(/\d+/.exec(line)[0]) * 1024;
}

test('a request line past the bound is refused as it is read, never held whole', async () => {
  await withServer({}, async (s) => {
    const before = peakResident(s.pid());
    // 60 MB: more than any tool call can need, less than the old bound.
    const huge = JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'tools/call',
      params: { name: 'str_replace', arguments: { path: 'x', old_str: 'a', new_str: 'b'.repeat(60_000_000) } } });
    s.writeRaw(huge + '\n');
    const todo = await rawRequest(s, 8, 'tools/call', { name: 'todo', arguments: {} });
    assert.equal(todo.result.content[0].text, '(todo list is empty)');
    // The SDK reports an answer with a null id as an error of its own.
    assert.ok(s.raw.filter((m) => m.error?.code === -32700).length + s.errors.length >= 1, String(s.errors));
    assert.equal(s.answer(7), undefined);
    // Held whole and parsed, the line costs several times its size; read
    // up to the bound, at most twice the bound (the sanitizers keep freed
    // blocks resident for a while).
    const grown = peakResident(s.pid()) - before;
    assert.ok(grown < 100_000_000, `the peak grew by ${grown} bytes`);
  });
});

test('todo and the two hooks', async () => {
  await withServer({}, async (s) => {
    const call = async (name, args) => textOf(await s.client.callTool({ name, arguments: args }));
    assert.equal(await call('todo', {}), '(todo list is empty)');
    assert.equal(await call('_Stop', {}), '');
    assert.equal(await call('_PostCompact', {}), '');
    const set = await call('todo', { todos: [{ text: ' first ' }, { text: 'second', done: true }, { text: 'third' }] });
    assert.equal(set, '[ ] 1. first  ← next\n[x] 2. second\n[ ] 3. third\n');
    assert.equal(await call('_Stop', {}), 'You have open todo items. Keep working.\n\n' + set);
    assert.equal(await call('_PostCompact', {}), '# Todo List\n' + set);
    const replaced = await call('todo', { todos: [{ text: 'first', done: true }] });
    assert.equal(
      replaced,
      '[x] 1. first\n\n⚠️ 1 open item was removed from the list:\n  - "third"\nIf accidental, re-add them. If they are complete, prefer marking items done before removing.',
    );
    const refused = await s.client.callTool({ name: 'todo', arguments: { todos: Array.from({ length: 51 }, (_, i) => ({ text: `t${i}` })) } });
    assert.equal(refused.isError, true);
    assert.equal(textOf(refused), 'Error: too many items (max 50)');
    const hookArgs = await s.client.callTool({ name: '_Stop', arguments: { x: 1 } });
    assert.equal(textOf(hookArgs), 'failed to deserialize parameters: unknown field `x`, there are no fields');
    // _Stop without "arguments" at all.
    assert.deepEqual((await rawRequest(s, 'stop', 'tools/call', { name: '_Stop' })).result, { content: [{ type: 'text', text: '' }], isError: false });
  });
});

test('read_file: windows and errors', async () => {
  const work = scratchDir();
  writeFileSync(join(work.dir, 'notes.txt'), 'a\r\nb\n');
  writeFileSync(join(work.dir, 'bad.bin'), Buffer.from([0xff]));
  mkdirSync(join(work.dir, 'sub'));
  try {
    await withServer({ cwd: work.dir }, async (s) => {
      assert.equal(textOf(await s.client.callTool({ name: 'read_file', arguments: { path: 'notes.txt' } })), 'notes.txt (lines 1-2 of 2)\n1:a\n2:b\n');
      assert.equal(
        textOf(await s.client.callTool({ name: 'read_file', arguments: { path: 'notes.txt', offset: 1, limit: 5, workdir: work.dir } })),
        'notes.txt (lines 2-2 of 2)\n2:b\n',
      );
      const errors = [
        [{ path: 'missing.txt' }, -32602, /^path not accessible: .*missing\.txt \(No such file or directory \(os error 2\)\)$/],
        [{ path: 'sub' }, -32602, /^not a regular file: /],
        [{ path: 'bad.bin' }, -32603, /^not valid UTF-8: .*bad\.bin: invalid utf-8 sequence of 1 bytes from index 0$/],
      ];
      for (const [args, code, message] of errors) {
        await assert.rejects(s.client.callTool({ name: 'read_file', arguments: args }), (e) => e.code === code && message.test(e.message.replace(/^MCP error -?\d+: /, '')), JSON.stringify(args));
      }
    });
  } finally {
    work.cleanup();
  }
});

// The server holds the key it gives its shells and git: a failing tool's
// path that holds it, in any form, is not quoted by the log on stderr.
test("the server's log never quotes the key, whatever form a failing path holds it in", async () => {
  const work = scratchDir();
  const secret = schnorr.utils.randomPrivateKey();
  const hex = bytesToHex(secret);
  const nsec = nip19.nsecEncode(secret);
  const forms = [nsec, hex, Buffer.from(nsec).toString('base64'), deflateSync(Buffer.from(hex)).toString('base64url')];
  const s = await startDevMcp({ env: serverEnv({ VORN_PRIVATE_KEY: nsec, NOSTR_PRIVATE_KEY: hex }), cwd: work.dir });
  try {
    for (const form of forms) {
      await assert.rejects(s.client.callTool({ name: 'read_file', arguments: { path: `/nonexistent/${form}` } }), (e) => e.code === -32602, form);
    }
  } finally {
    await s.close();
    work.cleanup();
  }
  const log = s.stderr();
  for (const form of forms) assert.ok(!log.includes(form), `${form} in ${log}`);
  assert.equal(log.match(/\[withheld: [\d,]+ bytes that held a secret\]/g)?.length, forms.length, log);
});

test('file tools: a FIFO is refused at once, and the server goes on answering', async () => {
  const work = scratchDir();
  const fifo = join(work.dir, 'fifo');
  assert.equal(spawnSync('mkfifo', [fifo]).status, 0);
  try {
    await withServer({ cwd: work.dir }, async (s) => {
      const calls = [
        ['read_file', { path: 'fifo' }],
        ['str_replace', { path: 'fifo', old_str: 'a', new_str: 'b' }],
        ['view_image', { source: 'fifo' }],
      ];
      for (const [name, args] of calls) {
        await assert.rejects(s.client.callTool({ name, arguments: args }), (e) => e.code === -32602 && e.message.endsWith(`not a regular file: ${realpathSync(fifo)}`), name);
      }
      assert.equal(textOf(await s.client.callTool({ name: 'todo', arguments: {} })), '(todo list is empty)');
    });
  } finally {
    work.cleanup();
  }
});

test('the multi-call entry dispatches by the stem of its name', () => {
  const links = scratchDir();
  try {
    const make = (name) => {
      const dir = join(links.dir, `d${Math.random().toString(36).slice(2)}`);
      mkdirSync(dir, { recursive: true });
      symlinkSync(devMcp, join(dir, name));
      return join(dir, name);
    };
    const run = (program, args = [], input = '', cwd = undefined) => spawnSync(program, args, { input, cwd, env: serverEnv({ TMPDIR: links.dir }), encoding: 'utf8' });
    const help = run(make('VORN'), ['--help']);
    assert.equal(help.status, 0, help.stderr);
    assert.match(help.stdout, /Usage: vorn/);
    const unknown = run(make('vorn'), ['--no-such-option']);
    assert.equal(unknown.status, 1);
    assert.equal(JSON.parse(unknown.stderr.trim()).error, 'user_error');
    // The synchronous personalities run without the server's start-up: no log line, no directories.
    for (const [name, says] of [['git-sign-nostr', 'error: must specify either -bsau <key> (sign) or --verify <file> (verify)']]) {
      const r = run(make(name), ['-n', 'needle']);
      assert.ok(r.stderr.includes(says), `${name}: ${r.stderr}`);
      assert.doesNotMatch(r.stderr, /INFO|WARN/);
    }
    // An operation other than get is no request for the credential helper: nothing read, nothing said.
    const helper = run(make('git-credential-nostr'), ['-n', 'needle']);
    assert.equal(helper.status, 0);
    assert.equal(helper.stdout + helper.stderr, '');
    const work = join(links.dir, 'work');
    mkdirSync(work);
    writeFileSync(join(work, 'a.txt'), 'one\nneedle here\n');
    const search = run(make('RG'), ['-n', 'needle', '.'], '', work);
    assert.equal(search.status, 0, search.stderr);
    assert.match(search.stdout, /a\.txt:2:needle here\n$/);
    const outline = run(make('Tree.bin'), [], '', work);
    assert.equal(outline.status, 0, outline.stderr);
    assert.equal(outline.stdout, './  [2]\na.txt  [2]\n');
    // .rg and the program's own name are the MCP server (here it fails its handshake).
    for (const name of ['.rg', 'vorn-dev-mcp']) {
      const r = run(make(name));
      assert.equal(r.status, 1);
      assert.match(r.stderr, /^Error: handshake failed/, name);
    }
    assert.deepEqual(readdirSync(links.dir).filter((n) => n.startsWith('vorn-dev-mcp')), []);
  } finally {
    links.cleanup();
  }
});

// ---- shell ----------------------------------------------------------------

// The structured answer of every shell call that ran.
const kShellResultSchema = {
  $schema: 'https://json-schema.org/draft/2020-12/schema',
  type: 'object',
  properties: {
    duration_ms: { type: 'integer', minimum: 0 },
    exit_code: { type: 'integer' },
    notes: { type: 'array', items: { type: 'string' } },
    stderr: { type: 'string' },
    stderr_artifact: { type: ['string', 'null'] },
    stderr_truncated: { type: 'boolean' },
    stdout: { type: 'string' },
    stdout_artifact: { type: ['string', 'null'] },
    stdout_truncated: { type: 'boolean' },
    timed_out: { type: 'boolean' },
  },
  required: ['duration_ms', 'exit_code', 'notes', 'stderr', 'stderr_artifact', 'stderr_truncated', 'stdout', 'stdout_artifact', 'stdout_truncated', 'timed_out'],
  additionalProperties: false,
};
const validShellResult = ajv.compile(kShellResultSchema);

async function shell(s, args, options) {
  const result = await s.client.callTool({ name: 'shell', arguments: args }, CallToolResultSchema, options);
  assert.equal(result.isError, false, JSON.stringify(result));
  const value = JSON.parse(textOf(result));
  assert.ok(validShellResult(value), JSON.stringify(validShellResult.errors));
  return value;
}

// Alive and not a zombie waiting to be reaped.
function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch {
    return false;
  }
}
async function gone(pid) {
  for (let i = 0; i < 300 && alive(pid); i++) await new Promise((r) => setTimeout(r, 10));
  return !alive(pid);
}

test('shell: a command in a process group of its own, with exit status and output', async () => {
  await withServer({}, async (s) => {
    const r = await shell(s, { command: 'echo $$; cut -d" " -f5 /proc/$$/stat; echo oops >&2; exit 3' });
    const [pid, pgid] = r.stdout.trim().split('\n');
    assert.equal(pid, pgid, 'the shell leads its own group');
    assert.notEqual(pgid, String(s.pid()));
    assert.equal(r.exit_code, 3);
    assert.equal(r.timed_out, false);
    assert.equal(r.stderr, 'oops\n');
    const errors = [
      [{ command: 'x'.repeat(1000001) }, 'command exceeds 1000000 byte limit'],
      [{ command: 'true', workdir: '/no/such/dir' }, 'workdir does not exist or is not a directory: /no/such/dir'],
    ];
    for (const [args, message] of errors) {
      await assert.rejects(s.client.callTool({ name: 'shell', arguments: args }), (e) => e.code === -32602 && e.message.endsWith(message));
    }
  });
});

test('shell: a time-out kills the whole group, the grandchild included', async () => {
  const scratch = scratchDir();
  try {
    await withServer({}, async (s) => {
      const pidfile = join(scratch.dir, 'grandchild');
      // Time enough for the grandchild to start even on a loaded machine.
      const r = await shell(s, { command: `sh -c 'sleep 30 & echo $! > ${pidfile}; wait'`, timeout_ms: 2000 });
      assert.equal(r.timed_out, true);
      assert.equal(r.exit_code, 124);
      const pid = Number(readFileSync(pidfile, 'utf8'));
      assert.ok(await gone(pid), `grandchild ${pid} still runs`);
    });
  } finally {
    scratch.cleanup();
  }
});

test('shell: output caps and artifacts', async () => {
  await withServer({}, async (s) => {
    const r = await shell(s, { command: 'head -c 60000 /dev/zero | tr "\\0" b; printf small >&2' });
    assert.equal(r.stdout_truncated, true);
    assert.equal(r.stderr_truncated, false);
    assert.equal(r.stderr, 'small');
    assert.equal(r.stderr_artifact, null);
    assert.match(r.stdout_artifact, /\/artifacts\/000001\.stdout\.txt$/);
    assert.ok(r.stdout_artifact.startsWith(s.tmpdir));
    assert.equal(statSync(r.stdout_artifact).mode & 0o777, 0o600);
    assert.equal(readFileSync(r.stdout_artifact, 'utf8'), 'b'.repeat(60000));
    assert.equal(r.stdout, `[truncated: showing last 8192 bytes; 60000 bytes captured / 0 lines / 60000 bytes total; captured output (first 10MB) at ${r.stdout_artifact}]\n${'b'.repeat(8192)}`);
    assert.deepEqual(r.notes, []);
  });
});

test('shell: several calls in flight are answered as they finish, and a cancelled call still answers', async () => {
  const scratch = scratchDir();
  try {
    await withServer({}, async (s) => {
      const pidfile = join(scratch.dir, 'cancelled');
      const controller = new AbortController();
      const slow = s.client.callTool({ name: 'shell', arguments: { command: 'sleep 1.5; echo slow' } });
      const doomed = s.client
        .callTool({ name: 'shell', arguments: { command: `echo $$ > ${pidfile}; exec sleep 30` } }, CallToolResultSchema, { signal: controller.signal })
        .catch((e) => e);
      const fast = s.client.callTool({ name: 'shell', arguments: { command: 'echo fast' } });
      assert.equal(JSON.parse(textOf(await fast)).stdout, 'fast\n');
      while (!existsSync(pidfile) || !readFileSync(pidfile, 'utf8').endsWith('\n')) await new Promise((r) => setTimeout(r, 10));
      controller.abort('changed my mind');
      const aborted = await doomed;
      assert.ok(aborted instanceof Error, 'the SDK gives up on the call locally');
      assert.equal(JSON.parse(textOf(await slow)).stdout, 'slow\n');

      // What the server sent: the fast answer before the slow one, and an
      // answer to the cancelled request too.
      const calls = s.raw.filter((m) => m.result?.content);
      const texts = calls.map((m) => m.result.content[0].text);
      const fastAt = texts.findIndex((t) => t.includes('"stdout": "fast\\n"'));
      const slowAt = texts.findIndex((t) => t.includes('"stdout": "slow\\n"'));
      assert.ok(fastAt >= 0 && slowAt > fastAt, texts.join('\n---\n'));
      const cancelled = calls.find((m) => m.result.content[0].text === 'cancelled');
      assert.ok(cancelled, 'the cancelled call was answered');
      assert.equal(cancelled.result.isError, true);
      assert.ok(await gone(Number(readFileSync(pidfile, 'utf8'))), 'the cancelled command is gone');
    });
  } finally {
    scratch.cleanup();
  }
});

test('shell: vorn typed in the shell reaches the vorn personality through the shim', async () => {
  await withServer({}, async (s) => {
    const r = await shell(s, { command: 'command -v vorn rg tree git-sign-nostr git-credential-nostr; vorn --help' });
    const lines = r.stdout.split('\n');
    const shimDir = readdirSync(s.tmpdir).find((d) => /^vorn-dev-mcp-[A-Za-z0-9]{6}$/.test(d));
    for (const [i, name] of ['vorn', 'rg', 'tree', 'git-sign-nostr', 'git-credential-nostr'].entries()) {
      assert.equal(lines[i], join(s.tmpdir, shimDir, name));
      assert.equal(readlinkSync(lines[i]), readlinkSync('/proc/' + s.pid() + '/exe'));
    }
    assert.equal(r.exit_code, 0);
    assert.match(r.stdout, /\nUsage: vorn \[OPTIONS\] <COMMAND>\n/);
  });
});

test("shell: the agent's key reaches git only through the key file", async () => {
  const key = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
  const pubkey = bytesToHex(schnorr.getPublicKey(hexToBytes(key)));
  await withServer({ env: serverEnv({ NOSTR_PRIVATE_KEY: key, VORN_RELAY_URL: 'wss://Relay.Example:7443/x', VORN_ACP_DISPLAY_NAME: 'Agent <Smith>' }) }, async (s) => {
    const r = await shell(s, {
      command: [
        'printenv NOSTR_PRIVATE_KEY || echo unset',
        'env | grep -c ' + key + ' || true',
        'tr "\\0" "\\n" < /proc/$PPID/environ | grep -c ' + key + ' || true',
        'f=$(git config --get nostr.keyfile); echo "$f"; cat "$f"; echo; stat -c %a "$f"',
        'git config --get user.name; git config --get user.email; git config --get gpg.x509.program; git config --get credential.helper; git config --get commit.gpgSign; git config --get user.signingkey',
      ].join('; '),
    });
    const lines = r.stdout.split('\n');
    assert.equal(lines[0], 'unset');
    assert.equal(lines[1], '0', 'the key is in no variable of the shell');
    assert.equal(lines[2], '0', "nor in the server's own environment block");
    assert.match(lines[3], new RegExp(`^${s.tmpdir}/vorn-dev-mcp-[A-Za-z0-9]{6}/\\.nostr-key$`));
    assert.equal(lines[4], key);
    assert.equal(lines[5], '600');
    assert.equal(lines[6], 'Agent Smith');
    assert.equal(lines[7], `${pubkey}@Relay.Example`);
    assert.equal(lines.slice(8, 12).join(' '), `git-sign-nostr nostr true ${pubkey}`);
  });
});

test('end of input: calls still running get a bounded drain, then their groups are killed', async () => {
  const scratch = scratchDir();
  try {
    const pidfile = join(scratch.dir, 'abandoned');
    const child = spawn(devMcp, [], { env: serverEnv({ TMPDIR: scratch.dir }), stdio: ['pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    const send = (m) => child.stdin.write(JSON.stringify(m) + '\n');
    send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
    send({ jsonrpc: '2.0', method: 'notifications/initialized' });
    send({ jsonrpc: '2.0', id: 2, method: 'tools/call', params: { name: 'shell', arguments: { command: `echo $$ > ${pidfile}; exec sleep 60` } } });
    send({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'shell', arguments: { command: 'sleep 0.5; echo drained' } } });
    while (!existsSync(pidfile) || !readFileSync(pidfile, 'utf8').endsWith('\n')) await new Promise((r) => setTimeout(r, 10));
    const started = Date.now();
    child.stdin.end();
    const status = await new Promise((resolve) => child.on('close', (code) => resolve(code)));
    const took = Date.now() - started;
    assert.equal(status, 0, stderr);
    assert.ok(took >= 4500 && took < 15000, `ended after ${took} ms`);
    const answers = stdout.trim().split('\n').map((l) => JSON.parse(l));
    assert.deepEqual(answers.map((a) => a.id), [1, 3], 'the call that finished in time was answered');
    assert.match(JSON.parse(answers[1].result.content[0].text).stdout, /^drained\n$/);
    assert.match(stderr, /WARN .*timed out draining in-flight responses/);
    assert.ok(await gone(Number(readFileSync(pidfile, 'utf8'))), 'the abandoned command is gone');
    assert.deepEqual(readdirSync(scratch.dir).filter((n) => n.startsWith('vorn-dev-mcp')), []);
  } finally {
    scratch.cleanup();
  }
});

// ---- stops the server has no say in ---------------------------------------

const kAgentKey = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const ours = (dir) => readdirSync(dir).filter((n) => n.startsWith('vorn-dev-mcp')).sort();
async function until(ready, what) {
  for (let i = 0; i < 1000 && !ready(); i++) await new Promise((r) => setTimeout(r, 10));
  assert.ok(ready(), `waited too long for ${what}`);
}

// The server over raw JSON lines, in a process group of its own as a harness
// starts its agent; `wrap` runs it under another program (strace).
function rawServer(tmp, { env = {}, cwd, wrap = [] } = {}) {
  const [cmd, ...args] = [...wrap, devMcp];
  const child = spawn(cmd, args, { cwd, env: serverEnv({ TMPDIR: tmp, ...env }), stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  let stderr = '';
  child.stdout.on('data', () => {});
  child.stderr.on('data', (c) => (stderr += c));
  const closed = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  const send = (m) => child.stdin.write(JSON.stringify(m) + '\n');
  send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 't', version: '1' } } });
  send({ jsonrpc: '2.0', method: 'notifications/initialized' });
  const call = (id, name, args) => send({ jsonrpc: '2.0', id, method: 'tools/call', params: { name, arguments: args } });
  return { child, closed, call, stderr: () => stderr };
}

// A running command whose pid is in `pidfile` once it runs.
async function startCommand(server, pidfile) {
  server.call(2, 'shell', { command: `echo $$ > ${pidfile}; exec sleep 60` });
  await until(() => existsSync(pidfile) && readFileSync(pidfile, 'utf8').endsWith('\n'), 'the command');
  return Number(readFileSync(pidfile, 'utf8'));
}

// Commands that fork in every way a command can: in its group, in a group
// of its own (job control), in a session of its own, and a daemon whose
// parent is gone. Each leaves a `sleep 4NN` running.
const kForkingCommands = [
  ['sleep 402; echo x', [402]],
  ['sleep 403 & wait', [403]],
  ['sleep 404 | cat', [404]],
  ['bash -c "sleep 405; true"', [405]],
  ['setsid sleep 406 & wait', [406]],
  ['set -m; sleep 407 & wait', [407]],
  ['(setsid sh -c "sleep 408 & exit 0" &); sleep 409', [408, 409]],
];
const sleepsOf = (found) => found.map((pid) => {
  try {
    const [cmd, arg] = readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\0');
    return cmd === 'sleep' && /^4\d\d$/.test(arg) ? Number(arg) : undefined;
  } catch {
    return undefined;
  }
}).filter(Boolean).sort();

// A server with a marker in its environment running every forking command
// at once; gives the server, the marker and the watcher's pid.
async function serverRunningForkingCommands(tmp) {
  const marker = `VORN_TEST_MARK=${Math.random().toString(16).slice(2)}`;
  const [name, value] = marker.split('=');
  const server = rawServer(tmp, { env: { NOSTR_PRIVATE_KEY: kAgentKey, [name]: value } });
  kForkingCommands.forEach(([command], i) => server.call(10 + i, 'shell', { command, timeout_ms: 60000 }));
  const want = kForkingCommands.flatMap(([, sleeps]) => sleeps).sort();
  await until(() => JSON.stringify(sleepsOf(markedProcesses(marker))) === JSON.stringify(want), 'every command to run');
  return { server, marker };
}

// Nothing of the server's commands runs, its directories and its watcher
// are gone: within two seconds of its end.
async function assertNothingLeft(tmp, server, marker, what) {
  const ended = Date.now();
  const left = () => markedProcesses(marker, [server.child.pid]);
  for (let i = 0; i < 200 && (left().length || ours(tmp).length || sessionWatchers(tmp).length); i++) {
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.deepEqual(left(), [], `${what}: still running:\n${describe(left())}`);
  assert.deepEqual(ours(tmp), [], `${what}: the directories, the key file among them`);
  assert.deepEqual(sessionWatchers(tmp), [], `${what}: the watcher`);
  assert.ok(Date.now() - ended < 2500, `${what}: took ${Date.now() - ended} ms`);
}

test('a stop by SIGTERM, SIGINT or SIGHUP removes the key file and the session directory and ends the commands', async () => {
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    const scratch = scratchDir();
    try {
      const { server, marker } = await serverRunningForkingCommands(scratch.dir);
      const dirs = ours(scratch.dir);
      assert.equal(dirs.length, 2, dirs.join(' '));
      assert.ok(dirs.some((d) => existsSync(join(scratch.dir, d, '.nostr-key'))), 'the key file is there while it runs');
      process.kill(server.child.pid, signal);
      const end = await server.closed;
      assert.deepEqual(end, { code: null, signal }, `${signal}: ${server.stderr()}`);
      await assertNothingLeft(scratch.dir, server, marker, signal);
    } finally {
      scratch.cleanup();
    }
  }
});

test('a server killed by SIGKILL, alone or with its group, leaves nothing of its commands running and no directory', async () => {
  for (const [stop, kill] of [['the server alone', (pid) => process.kill(pid, 'SIGKILL')],
    ['its process group', (pid) => process.kill(-pid, 'SIGKILL')]]) {
    const scratch = scratchDir();
    try {
      const { server, marker } = await serverRunningForkingCommands(scratch.dir);
      assert.ok(ours(scratch.dir).some((d) => existsSync(join(scratch.dir, d, '.nostr-key'))), 'the key file is there');
      kill(server.child.pid);
      assert.equal((await server.closed).signal, 'SIGKILL', stop);
      await assertNothingLeft(scratch.dir, server, marker, stop);
    } finally {
      scratch.cleanup();
    }
  }
});

test('the end of input ends what the commands left behind too, however they left it', async () => {
  const scratch = scratchDir();
  try {
    const { server, marker } = await serverRunningForkingCommands(scratch.dir);
    server.child.stdin.end();
    assert.deepEqual(await server.closed, { code: 0, signal: null }, server.stderr());
    await assertNothingLeft(scratch.dir, server, marker, 'end of input');
  } finally {
    scratch.cleanup();
  }
});

test('without its watcher the server goes on, and a later start removes what a kill of both left', async () => {
  const scratch = scratchDir();
  try {
    const killed = rawServer(scratch.dir, { env: { NOSTR_PRIVATE_KEY: kAgentKey } });
    await until(() => sessionWatchers(scratch.dir).length === 1, 'the watcher');
    const [watcher] = sessionWatchers(scratch.dir);
    // It holds no secret: its environment is the search path alone.
    const environ = readFileSync(`/proc/${watcher}/environ`, 'latin1').split('\0').filter(Boolean);
    assert.deepEqual(environ.map((e) => e.split('=')[0]), ['PATH']);
    assert.ok(!readFileSync(`/proc/${watcher}/cmdline`, 'latin1').includes(kAgentKey));
    const pid = await startCommand(killed, join(scratch.dir, 'command.pid'));
    process.kill(watcher, 'SIGKILL');
    // Its commands die with it; the server learns it, and starts the next
    // ones itself.
    assert.ok(await gone(pid), 'the command died with the watcher');
    await until(() => /WARN .*the session watcher ended; shell commands are started without it from now on/.test(killed.stderr()), 'the warning');
    const pidfile = join(scratch.dir, 'again.pid');
    killed.call(3, 'shell', { command: `echo $$ > ${pidfile}; exec sleep 60` });
    await until(() => existsSync(pidfile) && readFileSync(pidfile, 'utf8').endsWith('\n'), 'a command without the watcher');
    const again = Number(readFileSync(pidfile, 'utf8'));
    const left = ours(scratch.dir);
    assert.equal(left.length, 2, left.join(' '));
    process.kill(-killed.child.pid, 'SIGKILL');
    assert.equal((await killed.closed).signal, 'SIGKILL');
    assert.ok(await gone(again), 'the command started without the watcher died with the server');
    assert.deepEqual(ours(scratch.dir), left, 'nothing could remove them yet');
    // The next start removes them; a live server's directories stay.
    const next = await startDevMcp({ env: serverEnv({ TMPDIR: scratch.dir }) });
    const live = ours(scratch.dir);
    assert.equal(live.length, 2, live.join(' '));
    assert.ok(left.every((d) => !live.includes(d)), live.join(' '));
    const another = await startDevMcp({ env: serverEnv({ TMPDIR: scratch.dir }) });
    assert.equal(ours(scratch.dir).length, 4, 'a live server keeps its directories');
    await another.close();
    await next.close();
    assert.deepEqual(ours(scratch.dir), []);
  } finally {
    scratch.cleanup();
  }
});

test('str_replace killed as it renames over the file: no copy of the new content outlives its session', async (t) => {
  if (spawnSync('strace', ['-V']).status !== 0) return t.skip('strace is not installed');
  const work = scratchDir();
  const tmp = scratchDir();
  try {
    const file = join(realpathSync(work.dir), 'notes.txt');
    writeFileSync(file, 'alpha\nbeta\n');
    // strace sends SIGKILL to the server at its rename over the file: the
    // new content is all written, the file not yet replaced.
    const renames = 'rename,renameat,renameat2';
    const server = rawServer(tmp.dir, {
      cwd: work.dir,
      // The leak checker cannot run under a tracer.
      env: { ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0` },
      wrap: ['strace', '-f', '-qq', '-o', '/dev/null', '-P', file, '-e', `trace=${renames}`, '-e', `inject=${renames}:signal=KILL`],
    });
    server.call(2, 'str_replace', { path: file, old_str: 'beta', new_str: 'the new content' });
    const stopped = await Promise.race([server.closed.then(() => true),
      new Promise((r) => setTimeout(() => r(false), 20000).unref())]);
    if (!stopped) {
      process.kill(-server.child.pid, 'SIGKILL');
      await server.closed;
    }
    assert.ok(stopped, 'the server was stopped at its rename over the file');
    assert.equal(readFileSync(file, 'utf8'), 'alpha\nbeta\n', 'the file was not replaced');
    // Killed between linking its temporary and the rename: the session's
    // watcher, which the tracer waited for, removed that temporary with the
    // session, before any later edit of the file.
    assert.deepEqual(readdirSync(work.dir), ['notes.txt'], 'the killed writer\'s temporary is gone with its session');
    await withServer({ cwd: work.dir }, async (s) => {
      const r = await s.client.callTool({ name: 'str_replace', arguments: { path: file, old_str: 'beta', new_str: 'gamma' } });
      assert.equal(r.isError, false, JSON.stringify(r));
    });
    assert.equal(readFileSync(file, 'utf8'), 'alpha\ngamma\n');
    assert.deepEqual(readdirSync(work.dir), ['notes.txt']);
  } finally {
    work.cleanup();
    tmp.cleanup();
  }
});

// ---- str_replace and view_image ---------------------------------------------

test('str_replace: one edit with its diff, and the refusals', async () => {
  const work = scratchDir();
  const file = join(work.dir, 'notes.txt');
  writeFileSync(file, 'alpha\nbeta\ngamma\nbeta\n');
  try {
    await withServer({ cwd: work.dir }, async (s) => {
      const path = realpathSync(file);
      const edited = textOf(await s.client.callTool({ name: 'str_replace', arguments: { path: 'notes.txt', old_str: 'gamma\n', new_str: 'GAMMA\n' } }));
      assert.equal(edited, `Replaced 1 occurrence in ${path}.\n\n--- a/${path}\n+++ b/${path}\n@@ -1,4 +1,4 @@\n alpha\n beta\n-gamma\n+GAMMA\n beta\n`);
      assert.equal(readFileSync(file, 'utf8'), 'alpha\nbeta\nGAMMA\nbeta\n');
      const all = textOf(await s.client.callTool({ name: 'str_replace', arguments: { path, old_str: 'beta', new_str: 'b', replace_all: true, workdir: '/' } }));
      assert.ok(all.startsWith(`Replaced 2 occurrence(s) in ${path}.`), all);
      const refusals = [
        [{ path: 'notes.txt', old_str: '', new_str: 'x' }, -32602, /^old_str must not be empty$/],
        [{ path: 'notes.txt', old_str: 'b\n', new_str: 'x' }, -32602, /^old_str matched multiple locations in /],
        [{ path: 'notes.txt', old_str: 'GAMMMA', new_str: 'x' }, -32602, /^old_str not found in .*\nold_str \(truncated\): "GAMMMA"\nHint: nearest match around line 3 \(similarity 0\.\d\d\):\n  found:    "GAMMA"\n  expected: "GAMMMA"$/],
        [{ path: 'missing.txt', old_str: 'a', new_str: 'b' }, -32602, /^path not accessible: /],
      ];
      for (const [args, code, message] of refusals) {
        await assert.rejects(s.client.callTool({ name: 'str_replace', arguments: args }), (e) => e.code === code && message.test(e.message.replace(/^MCP error -?\d+: /, '')), JSON.stringify(args));
      }
      assert.equal(readFileSync(file, 'utf8'), 'alpha\nb\nGAMMA\nb\n');
      // Arguments that do not fit the record are a tool result with the error flag.
      const unreadable = await s.client.callTool({ name: 'str_replace', arguments: { path: 'notes.txt', old_str: 'a' } });
      assert.equal(unreadable.isError, true);
      assert.match(textOf(unreadable), /missing field `new_str`/);
    });
  } finally {
    work.cleanup();
  }
});

// A PNG written here, so the server's decoder meets an independent encoder.
const kCrcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = kCrcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function makePng(width, height) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) row.set([(x * 7) & 255, (y * 5) & 255, 128], 1 + x * 3);
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk('IHDR', ihdr),
    pngChunk('IDAT', deflateSync(Buffer.concat(rows))),
    pngChunk('IEND', Buffer.alloc(0)),
  ]);
}
function humanBytes(n) {
  if (n >= 1048576) return `${(n / 1048576).toFixed(2)} MiB`;
  return n < 1024 ? `${n} B` : `${(n / 1024).toFixed(1)} KiB`;
}
// Two image descriptors: an animation.
function makeAnimatedGif() {
  const frame = [0x2c, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0x02, 0x02, 0x44, 0x01, 0x00];
  return Buffer.from([...Buffer.from('GIF89a'), 1, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 255, 255, 255, ...frame, ...frame, 0x3b]);
}

test('view_image: files, data: URLs, resizing and the refusals', async () => {
  const work = scratchDir();
  const small = makePng(40, 30);
  writeFileSync(join(work.dir, 'small.png'), small);
  writeFileSync(join(work.dir, 'wide.png'), makePng(600, 200));
  writeFileSync(join(work.dir, 'anim.gif'), makeAnimatedGif());
  try {
    await withServer({ cwd: work.dir }, async (s) => {
      const image = async (args) => {
        const result = await s.client.callTool({ name: 'view_image', arguments: args });
        assert.ok(validCallResult(result), JSON.stringify(validCallResult.errors));
        assert.equal(result.isError, false);
        assert.deepEqual(result.content.map((c) => c.type), ['text', 'image']);
        return { note: result.content[0].text, mime: result.content[1].mimeType, bytes: Buffer.from(result.content[1].data, 'base64') };
      };
      const path = realpathSync(join(work.dir, 'small.png'));
      const same = await image({ source: 'small.png' });
      assert.equal(same.note, `40×30, ${humanBytes(small.length)} (image/png from ${path})`);
      assert.ok(same.bytes.equals(small));
      const data = await image({ source: `data:image/png;base64,${small.toString('base64')}` });
      assert.equal(data.note, `40×30, ${humanBytes(small.length)} (image/png from data:URL)`);
      // Below the smallest edge a cap is raised to 64; no alpha gives JPEG.
      const resized = await image({ source: 'wide.png', max_dim: 10 });
      assert.equal(resized.mime, 'image/jpeg');
      assert.match(resized.note, /^64×21, \d+(\.\d)? (B|KiB) \(resized from 600×200\) \(image\/jpeg from .*wide\.png\)$/);
      assert.deepEqual([...resized.bytes.subarray(0, 3)], [0xff, 0xd8, 0xff]);
      const refusals = [
        [{ source: 'anim.gif' }, -32602, /^animated images not supported; provide a still frame$/],
        [{ source: 'ftp://host/a.png' }, -32602, /^unsupported URL scheme in `source`: ftp:\/\/host\/a\.png$/],
        [{ source: 'missing.png' }, -32602, /^path not accessible: /],
        [{ source: 'data:text/plain;base64,aGk=' }, -32602, /^data: URL is not an image \(got `text\/plain`\)$/],
        [{ source: `http://127.0.0.1:1/media/a.png` }, -32603, /^fetch failed: http:\/\/127\.0\.0\.1:1\/media\/a\.png \(/],
      ];
      for (const [args, code, message] of refusals) {
        await assert.rejects(s.client.callTool({ name: 'view_image', arguments: args }), (e) => e.code === code && message.test(e.message.replace(/^MCP error -?\d+: /, '')), JSON.stringify(args));
      }
    });
  } finally {
    work.cleanup();
  }
});
