// The built-in base prompt shows agents `vorn` commands to copy. Every form it
// shows of a built command group must get past the real command line parser
// of `vorn`: against a relay that refuses every request, a form that parses
// reaches the relay and reports its refusal, one the parser refuses fails as
// bad input (status 1). What it says `vorn` prints, on standard output and
// in its error line, is what the real program prints against the dev relay.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { startRelay } from '../lib/relay-control.mjs';
import { errorOf, vornRunner } from '../lib/vorn-run.mjs';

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

// The sentence that says what `vorn` prints, and the exit codes.
const printsLine = prompt.match(/^`vorn` is on your PATH.*$/m)[0];
const exitLine = prompt.match(/^Exit codes: .*$/m)[0];

test('what the base prompt says vorn prints is what it prints', async () => {
  const relay = await startRelay();
  after(() => relay.stop());
  const vorn = vornRunner(() => relay, '11'.repeat(32));
  const owner = '44'.repeat(32);
  const channel = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
  const out = (args) => {
    const r = vorn(args);
    assert.equal(r.status, 0, `${args.join(' ')}: ${r.stderr}`);
    return r.stdout;
  };
  const json = (args) => JSON.parse(out(args));
  const says = (text) => assert.ok(printsLine.includes(text), `the prompt says ${text}: ${printsLine}`);

  says('prints its results as JSON on standard output, except:');
  // The canvas: its text itself, or null.
  says('`canvas get` prints the canvas text itself (or `null`)');
  assert.equal(out(['canvas', 'get', '--channel', channel]), 'null\n');
  json(['canvas', 'set', '--channel', channel, '--content', '# Plan\n- one']);
  assert.equal(out(['canvas', 'get', '--channel', channel]), '# Plan\n- one\n');

  // Notes: set and rm print lines, get and ls JSON.
  says('`notes set` and `notes rm` lines of `name value`');
  assert.match(out(['notes', 'set', '--name', 'plan', '--title', 'Plan', '--content', 'Body']),
    /^event_id {3}[0-9a-f]{64}\nnaddr {6}naddr1\w+\ncoordinate 30023:[0-9a-f]{64}:plan\nslug {7}plan\ntitle {6}Plan\n$/);
  assert.ok(!/`notes (get|ls)`/.test(printsLine), printsLine);
  assert.equal(json(['notes', 'get', '--name', 'plan']).content, 'Body');
  assert.deepEqual(json(['notes', 'ls']).map((n) => n.slug), ['plan']);
  assert.match(out(['notes', 'rm', '--name', 'plan']), /^deleted {4}30023:[0-9a-f]{64}:plan\ndeletion {3}[0-9a-f]{64}\n$/);

  // Memory: the record's text, its digest, a line per record.
  says('`mem get` a record\'s text, `mem hash` its hex SHA-256, `mem ls` one line per record (`--json` for JSON)');
  const set = vorn(['mem', 'set', 'mem/topic', 'value one', '--owner', owner]);
  assert.equal(set.status, 0, set.stderr);
  assert.equal(out(['mem', 'get', 'mem/topic', '--owner', owner]), 'value one');
  assert.match(out(['mem', 'hash', 'mem/topic', '--owner', owner]), /^[0-9a-f]{64}\n$/);
  assert.match(out(['mem', 'ls', '--owner', owner]), /^mem\/topic\t\d+\t[0-9a-f]{64}\n$/);
  assert.deepEqual(json(['mem', 'ls', '--json', '--owner', owner]).map((m) => m.slug), ['mem/topic']);
});

test('the error line and exit codes the base prompt gives are the ones vorn prints', () => {
  assert.ok(prompt.includes('`{"error": "<category>", "message": "<detail>", "retryable": true|false}`'));
  const codes = Object.fromEntries([...exitLine.matchAll(/`(\d)` (.+?)(?=, `\d`|\. )/g)].map((m) => [m[1], m[2]]));
  const vorn = vornRunner(() => ({ httpUrl: 'http://127.0.0.1:9' }), '11'.repeat(32));
  const get = ['messages', 'get', '--channel', '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f'];
  // [the run, its category, a word of the prompt's text for its exit code]
  const rows = [
    [vorn(['messages', 'get']), 'user_error', 'bad input'],
    [vorn(get, { key: 'nsec1nope' }), 'key_error', 'key'],
    [vorn(get, { env: { VORN_AUTH_TAG: 'nope' } }), 'auth_error', 'authentication'],
    [vorn(get), 'network_error', 'network'],
  ];
  for (const [r, category, word] of rows) {
    const e = errorOf(r);
    assert.deepEqual(Object.keys(e), ['error', 'message', 'retryable']);
    assert.equal(e.error, category);
    assert.ok(codes[r.status]?.includes(word), `${category} exits ${r.status}: ${exitLine}`);
    assert.ok(prompt.includes(`\`${category}\``), `the prompt names ${category}`);
  }
});
