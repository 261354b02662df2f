// The built-in base prompt shows agents `vorn` commands to copy. Every form it
// shows of a built command group must get past the real command line parser
// of `vorn`: against a relay that refuses every request, a form that parses
// reaches the relay and reports its refusal, one the parser refuses fails as
// bad input (status 1).
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const vornBin = `${process.env.VORN_BIN_DIR}/vorn`;
const source = readFileSync(
  `${process.env.VORN_SOURCE_DIR}/vorn-acp/src/prompt_framing/base_prompt.cpp`, 'utf8');
const prompt = source.slice(source.indexOf('R"VORNBASE(') + 11, source.indexOf(')VORNBASE"'));

// The groups whose options are built (the others only have their names):
// those vorn-cli's build lists, canvas, which the channels group serves, and
// media, which the upload group serves.
const cliBuild = readFileSync(`${process.env.VORN_SOURCE_DIR}/vorn-cli/CMakeLists.txt`, 'utf8');
const builtGroups = [...cliBuild.matchAll(/^vorn_cli_group\((\w+)/gm)].map((m) => m[1]).concat('canvas', 'media');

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

// Forms that name a built group's subcommand without options, inline
// ("`vorn issues assign`", "`vorn workflows --help`") or in the group
// table's key-command column: their words only.
function namedForms() {
  const found = new Set();
  const inline = new RegExp(`^vorn (${builtGroups.join('|')})( [a-z][a-z-]*| --help)$`);
  for (const m of prompt.matchAll(/`([^`\n]+)`/g)) if (inline.test(m[1])) found.add(m[1]);
  for (const row of prompt.matchAll(/^\| (`[a-z]+`(?:, `[a-z]+`)*) \| [^|]+ \| ([^|]+) \|$/gm)) {
    const groups = [...row[1].matchAll(/`([a-z]+)`/g)].map((m) => m[1]);
    for (const m of row[2].matchAll(/`([a-z][a-z -]*)`/g)) {
      const words = m[1].split(' ');
      const group = words.length > 1 ? words[0] : groups[0];
      if (builtGroups.includes(group) && !m[1].startsWith('vorn ')) found.add(`vorn ${group} ${words.at(-1)}`);
    }
  }
  return [...found];
}

// The relay answers on this process's event loop, so `vorn` runs beside it.
function run(args, relayUrl) {
  return new Promise((resolve, reject) => {
    const child = spawn(vornBin, args, {
      env: {
        PATH: process.env.PATH,
        ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '',
        VORN_RELAY_URL: relayUrl,
        VORN_PRIVATE_KEY: '11'.repeat(32),
      },
      timeout: 30000,
    });
    let stderr = '';
    child.stderr.on('data', (d) => { stderr += d; });
    child.stdout.resume();
    child.stdin.end('a line on standard input\n');
    child.on('error', reject);
    child.on('close', (status) => resolve({ status, stderr }));
  });
}

// A final answer to everything, so no request is retried.
async function refusingRelay() {
  const server = createServer((req, res) => {
    req.resume();
    res.writeHead(400, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ error: 'refused by the test relay' }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return server;
}

test('every command form of a built group in the base prompt parses', async () => {
  const relay = await refusingRelay();
  after(() => relay.close());
  const list = forms();
  // The sending forms, inline and with a heredoc, are the ones agents copy most.
  assert.ok(list.filter((f) => f.startsWith('vorn messages send ')).length >= 2, list.join('\n'));
  assert.ok(list.length >= 6, `found only ${list.length} forms`);
  for (const form of list) {
    const [, ...args] = words(form);
    const r = await run(args, `http://127.0.0.1:${relay.address().port}`);
    const error = JSON.parse(r.stderr.trimEnd().split('\n').at(-1));
    assert.deepEqual([r.status, error.error], [2, 'relay_error'], `${form}\n${r.stderr}`);
    assert.match(error.message, /refused by the test relay/, form);
  }
});

test('every subcommand the base prompt names of a built group exists', async () => {
  const list = namedForms();
  assert.ok(list.includes('vorn messages send'), list.join('\n'));
  for (const form of list) {
    const [, ...args] = form.split(' ');
    if (args.at(-1) !== '--help') args.push('--help');
    const r = await run(args, 'http://127.0.0.1:9');
    assert.equal(r.status, 0, `${form}\n${r.stderr}`);
  }
});
