// The built-in base prompt shows agents `vorn` commands to copy. Every form it
// shows of a built command group must get past the real command line parser
// of `vorn`: run with the relay on a closed port, a form that parses fails on
// the network (status 2), one the parser refuses fails as bad input (status 1).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';

const vornBin = `${process.env.VORN_BIN_DIR}/vorn`;
const source = readFileSync(
  `${process.env.VORN_SOURCE_DIR}/vorn-acp/src/prompt_framing/base_prompt.cpp`, 'utf8');
const prompt = source.slice(source.indexOf('R"VORNBASE(') + 11, source.indexOf(')VORNBASE"'));

// The groups whose options are built; the others only have their names.
const builtGroups = ['messages', 'channels', 'canvas'];

// Shell words of a command form, with the placeholders filled in.
function words(form) {
  const filled = form
    .replaceAll('<UUID>', '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f')
    .replaceAll('<ID>', 'ab'.repeat(32));
  return [...filled.matchAll(/"([^"]*)"|'([^']*)'|(\S+)/g)].map((m) => m[1] ?? m[2] ?? m[3]);
}

// Inline code spans and heredoc lines that start a command of a built group.
function forms() {
  const found = [];
  const starts = new RegExp(`^vorn (${builtGroups.join('|')}) [a-z-]+ --`);
  for (const m of prompt.matchAll(/`([^`\n]+)`/g)) if (starts.test(m[1])) found.push(m[1]);
  for (const m of prompt.matchAll(/^\s*(vorn .*?) <<'EOF_MSG'$/gm)) found.push(m[1]);
  return found;
}

async function closedPort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

test('every command form of a built group in the base prompt parses', async () => {
  const port = await closedPort();
  const list = forms();
  // The sending forms, inline and with a heredoc, are the ones agents copy most.
  assert.ok(list.filter((f) => f.startsWith('vorn messages send ')).length >= 2, list.join('\n'));
  assert.ok(list.length >= 6, `found only ${list.length} forms`);
  for (const form of list) {
    const [, ...args] = words(form);
    const r = spawnSync(vornBin, args, {
      env: {
        PATH: process.env.PATH,
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
        VORN_RELAY_URL: `http://127.0.0.1:${port}`,
        VORN_PRIVATE_KEY: '11'.repeat(32),
      },
      input: 'a line on standard input\n',
      encoding: 'utf8',
      timeout: 30000,
    });
    assert.equal(r.error, undefined, String(r.error));
    const error = JSON.parse(r.stderr.trimEnd().split('\n').at(-1));
    assert.deepEqual([r.status, error.error], [2, 'network_error'], `${form}\n${r.stderr}`);
  }
});
