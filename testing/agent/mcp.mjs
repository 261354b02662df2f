// The MCP side of the scripted agent: the stdio servers a session was given
// in "session/new", started and called the way a coding agent does, with the
// official SDK's client.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

// sessionId -> { cwd, servers: [McpServer], clients: Map(name -> Promise<connection>) }
const sessions = new Map();

export function rememberSession(sessionId, params) {
  sessions.set(sessionId, { cwd: params?.cwd, servers: params?.mcpServers ?? [], clients: new Map() });
}

// The text a prompt carries: its text blocks, joined.
export function promptText(prompt) {
  return (prompt ?? []).filter((b) => b?.type === 'text').map((b) => b.text).join('\n');
}

// What placeholders can stand for, read from the harness's framing of the
// prompt: the newest event block is the last one (a "<vorn-event" section or
// a "--- Event N" entry), it starts with "Event ID: ...", and its
// "Channel: ..." line ends with the channel's UUID (after the name, if any).
// Content lines come later in a block, so they cannot pass for either.
export function promptFields(text) {
  const starts = [...text.matchAll(/^(?:<vorn-event[ >]|--- Event \d+ )/gm)];
  if (!starts.length) return {};
  const block = text.slice(starts.at(-1).index);
  const fields = {};
  const id = /^Event ID: ([0-9a-f]{64})$/m.exec(block);
  if (id) fields.eventId = id[1];
  const channel = /^Channel: (?:.*\(#)?([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12})\)?$/m.exec(block);
  if (channel) fields.channel = channel[1];
  return fields;
}

// Every string in `value` with each "{{name}}" replaced by its field; a
// placeholder the prompt cannot fill is an error, so a test sees why.
export function fill(value, fields) {
  if (typeof value === 'string') {
    return value.replace(/\{\{(\w+)\}\}/g, (_, name) => {
      if (fields[name] === undefined) throw new Error(`the prompt has nothing for the placeholder {{${name}}}`);
      return fields[name];
    });
  }
  if (Array.isArray(value)) return value.map((v) => fill(v, fields));
  if (value && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v, fields)]));
  }
  return value;
}

async function connect(session, server) {
  // A coding agent starts the server with its own environment plus the
  // variables the client asked for, in the session's working directory.
  const env = { ...process.env };
  for (const { name, value } of server.env ?? []) env[name] = value;
  const transport = new StdioClientTransport({
    command: server.command,
    args: server.args ?? [],
    env,
    cwd: session.cwd,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => {
    stderr = (stderr + chunk.toString()).slice(-4000);
  });
  const client = new Client({ name: 'vorn-scripted-agent', version: '1.0.0' }, { capabilities: {} });
  try {
    await client.connect(transport);
  } catch (e) {
    throw new Error(`MCP server ${server.name} did not start: ${e.message}${stderr ? `; stderr: ${stderr}` : ''}`);
  }
  return client;
}

// Calls `spec.tool` with `spec.arguments` (placeholders filled from the
// prompt) on the session's server `spec.server` (default: the first stdio
// server). Gives the tool's result; throws with a readable message.
export async function callTool(sessionId, spec, prompt) {
  const session = sessions.get(sessionId);
  if (!session) throw new Error(`unknown session ${sessionId}`);
  const stdio = session.servers.filter((s) => s.command !== undefined && (s.type ?? 'stdio') === 'stdio');
  const server = spec.server === undefined ? stdio[0] : stdio.find((s) => s.name === spec.server);
  if (!server) {
    throw new Error(spec.server === undefined ? 'the session was given no stdio MCP server'
      : `the session was given no stdio MCP server named ${spec.server}`);
  }
  const args = fill(spec.arguments ?? {}, promptFields(promptText(prompt)));
  if (!session.clients.has(server.name)) {
    const pending = connect(session, server);
    pending.catch(() => session.clients.delete(server.name));
    session.clients.set(server.name, pending);
  }
  const client = await session.clients.get(server.name);
  return client.callTool({ name: spec.tool, arguments: args });
}

// Closes every server connection (their processes end with their input).
export async function closeAll() {
  const pending = [];
  for (const session of sessions.values()) {
    for (const c of session.clients.values()) pending.push(c.then((client) => client.close()).catch(() => {}));
  }
  await Promise.all(pending);
}
