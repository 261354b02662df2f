// `vorn pack validate` and `vorn pack inspect` on the fixture packs of the
// repository and on packs made here: the exact text on stdout and stderr,
// exit statuses, and the refusals of unsafe files.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import YAML from 'yaml';
import { baseEnv, vornBin, expectError } from '../lib/vorn-run.mjs';

const fixtures = `${process.env.VORN_SOURCE_DIR}/vorn-persona/testdata`;
const scratch = mkdtempSync(join(tmpdir(), 'vorn-pack-'));
after(() => rmSync(scratch, { recursive: true, force: true }));

function pack(...args) {
  const r = spawnSync(vornBin, ['pack', ...args], { env: baseEnv(), encoding: 'utf8', timeout: 30000 });
  assert.equal(r.error, undefined, String(r.error));
  return r;
}

// A pack directory under the scratch folder from {relative path: content}.
function makePack(name, files) {
  const dir = join(scratch, name);
  for (const [rel, content] of Object.entries(files)) {
    mkdirSync(join(dir, rel, '..'), { recursive: true });
    writeFileSync(join(dir, rel), content);
  }
  return dir;
}
const manifest = (personas, extra = {}) =>
  JSON.stringify({ id: 'p', name: 'P', version: '1', personas, ...extra });
const persona = (name, extra = '') => `---\nname: ${name}\ndisplay_name: D\ndescription: d\n${extra}---\nHi.\n`;

test('inspect: the fixture pack, every line as printed', () => {
  const r = pack('inspect', `${fixtures}/full`);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, [
    'Pack: Acme Review Crew (acme.review)', 'Version: 1.4.0', 'Personas: 2', '',
    '  reviewer', '    Display: Rita the Reviewer', '    Description: Reviews pull requests', '    Model: gpt-5',
    '    Temperature: 1', '    Max context tokens: 200000', '    Subscribe: #general',
    '    Triggers: mentions + keywords ["lgtm", "needs \\"review\\""]', '    Thread replies: false',
    '    Broadcast replies: true', '    MCP servers: 3', '    Skills: review, triage/',
    '    Avatar: https://example.invalid/rita.png',
    '    System prompt: 70 chars (You review every pull request you are asked about. Be kind, be exact. )',
    '    Env vars: VORN_AGENT_MODEL=gpt-5, FERLIN_TEMPERATURE=1, FERLIN_CONTEXT_LIMIT=200000', '',
    '  helper', '    Display: Helper', '    Description: Answers questions', '    Model: anthropic:claude-sonnet',
    '    Temperature: 0.2', '    Max context tokens: 200000', '    Triggers: keywords ["review"]',
    '    Thread replies: true', '    Broadcast replies: true', '    MCP servers: 2',
    '    System prompt: 15 chars (Short prompt.\r )',
    '    Env vars: FERLIN_PROVIDER=anthropic, FERLIN_MODEL=claude-sonnet, FERLIN_TEMPERATURE=0.2, FERLIN_CONTEXT_LIMIT=200000',
    '', ''].join('\n'));
});

test('inspect: prompt previews count characters, and defaults print for every persona', () => {
  const long = 'é'.repeat(81);
  const dir = makePack('previews', {
    '.plugin/plugin.json': manifest(['a.md', 'b.md']),
    'a.md': `---\nname: a\ndisplay_name: A\ndescription: d\n---\n${long}`,
    'b.md': `---\nname: b\ndisplay_name: B\ndescription: d\n---\n${'x'.repeat(79)}\n`,
  });
  const r = pack('inspect', dir);
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout, ['Pack: P (p)', 'Version: 1', 'Personas: 2', '',
    '  a', '    Display: A', '    Description: d', '    Triggers: mentions', '    Thread replies: true',
    '    Broadcast replies: false', `    System prompt: 81 chars (${'é'.repeat(77)}...)`, '',
    '  b', '    Display: B', '    Description: d', '    Triggers: mentions', '    Thread replies: true',
    '    Broadcast replies: false', `    System prompt: 80 chars (${'x'.repeat(79)} )`, '', ''].join('\n'));
});

test('validate: warnings only are valid; errors are listed and fail', () => {
  const full = pack('validate', `${fixtures}/full`);
  assert.equal(full.status, 0);
  assert.equal(full.stderr, '  WARN:  skill skills/triage: name "triaging" differs from directory name "triage"\n');
  assert.equal(full.stdout, 'Valid (with warnings).\n');
  const warned = pack('validate', `${fixtures}/warnings`);
  assert.equal(warned.stdout, 'Valid (with warnings).\n');
  assert.equal(warned.stderr, ['  WARN:  plugin.json unknown key "hooks"', '  WARN:  plugin.json unknown key "zeta"',
    '  WARN:  plugin.json defaults: unknown key "colour"', '  WARN:  plugin.json defaults.triggers: unknown key "often"',
    ''].join('\n'));
  const clean = makePack('clean', { '.plugin/plugin.json': manifest(['a.md']), 'a.md': persona('a') });
  assert.deepEqual([pack('validate', clean).stdout, pack('validate', clean).stderr], ['Valid.\n', '']);

  const twins = makePack('twins', {
    '.plugin/plugin.json': manifest(['a.md', 'b.md'], { defaults: { triggers: null } }),
    'a.md': persona('same'), 'b.md': persona('same'),
  });
  const bad = pack('validate', twins);
  assert.equal(bad.status, 1);
  const lines = bad.stderr.trimEnd().split('\n');
  assert.deepEqual(lines.slice(0, -1), ['  ERROR: duplicate persona name "same"',
    '  ERROR: defaults.triggers: expected object, got null']);
  assert.deepEqual(JSON.parse(lines.at(-1)), { error: 'user_error', message: 'Validation failed.', retryable: false });
  expectError(pack('inspect', twins), 4, 'error', `failed to resolve pack: invalid file ${twins}/b.md: duplicate persona name "same"`);
});

test('the front matter is read strictly: unknown and duplicate keys fail the pack', () => {
  const cases = [
    ['colour: red\n', 'unknown field `colour`, expected one of `name`, `display_name`, `avatar`, `description`, ' +
      '`version`, `author`, `skills`, `mcp_servers`, `subscribe`, `respond_to`, `triggers`, `model`, `runtime`, ' +
      '`temperature`, `max_context_tokens`, `thread_replies`, `broadcast_replies`, `hooks` at line 4 column 1'],
    ['model: a\nmodel: b\n', 'duplicate field `model` at line 5 column 1'],
    ['respond_to: {}\ntriggers: {}\n', 'duplicate field `triggers` at line 5 column 1'],
  ];
  for (const [i, [extra, reason]] of cases.entries()) {
    const dir = makePack(`strict${i}`, { '.plugin/plugin.json': manifest(['a.md']), 'a.md': persona('a', extra) });
    const message = `invalid file ${dir}/a.md: failed to parse YAML frontmatter: ${reason}`;
    expectError(pack('inspect', dir), 4, 'error', `failed to resolve pack: ${message}`);
    const v = pack('validate', dir);
    assert.equal(v.status, 1);
    assert.equal(v.stderr.split('\n')[0], `  ERROR: pack failed to load: ${message}`);
  }
});

test('paths: missing, not a folder, outside the pack, and files that are not regular', () => {
  expectError(pack('inspect', join(scratch, 'nope')), 1, 'user_error', `path does not exist: ${join(scratch, 'nope')}`);
  expectError(pack('validate', `${fixtures}/full/instructions.md`), 1, 'user_error',
    `not a directory: ${fixtures}/full/instructions.md`);
  const dir = makePack('unsafe', { '.plugin/plugin.json': manifest(['a.md']), 'a.md': persona('a') });
  symlinkSync('/etc/hostname', join(dir, 'instructions.md'));
  expectError(pack('inspect', dir), 4, 'error', 'failed to resolve pack: path escapes pack root: /etc/hostname');
  rmSync(join(dir, 'instructions.md'));
  execFileSync('mkfifo', [join(dir, '.mcp.json')]);
  // A FIFO would block a reader for ever; it is refused at once.
  expectError(pack('inspect', dir), 4, 'error', `failed to resolve pack: invalid file ${dir}/.mcp.json: not a regular file`);
  rmSync(join(dir, '.mcp.json'));
  writeFileSync(join(dir, '.plugin/plugin.json'), manifest(['../a.md']));
  expectError(pack('inspect', dir), 4, 'error', 'failed to resolve pack: path traversal rejected: ../a.md');
});

test('a manifest that is a link reads as the file it names inside the pack, and is refused outside it', () => {
  const text = manifest(['a.md'], { zeta: 1, defaults: { triggers: null } });
  const findings = ['  WARN:  plugin.json unknown key "zeta"', '  ERROR: defaults.triggers: expected object, got null'];
  const plain = makePack('manifest-plain', { '.plugin/plugin.json': text, 'a.md': persona('a') });
  const linked = makePack('manifest-linked', { 'shared/plugin.json': text, 'a.md': persona('a') });
  mkdirSync(join(linked, '.plugin'));
  symlinkSync('../shared/plugin.json', join(linked, '.plugin/plugin.json'));
  for (const dir of [plain, linked]) {
    const v = pack('validate', dir);
    assert.equal(v.status, 1, dir);
    assert.deepEqual(v.stderr.trimEnd().split('\n').slice(0, -1), findings, dir);
    assert.equal(pack('inspect', dir).status, 0, dir);
  }
  const outside = makePack('manifest-outside', { 'a.md': persona('a') });
  mkdirSync(join(outside, '.plugin'));
  symlinkSync(join(plain, '.plugin/plugin.json'), join(outside, '.plugin/plugin.json'));
  const v = pack('validate', outside);
  assert.equal(v.stderr.split('\n')[0], `  ERROR: pack failed to load: path escapes pack root: ${plain}/.plugin/plugin.json`);
  expectError(pack('inspect', outside), 4, 'error', `failed to resolve pack: path escapes pack root: ${plain}/.plugin/plugin.json`);
});

test('a temperature that is not a finite number is an invalid value', () => {
  for (const [i, value] of ['.nan', '.inf', '-.Inf', '1e400'].entries()) {
    const dir = makePack(`nonfinite${i}`, { '.plugin/plugin.json': manifest(['a.md']), 'a.md': persona('a', `temperature: ${value}\n`) });
    const message = `invalid file ${dir}/a.md: failed to parse YAML frontmatter: invalid value: floating point \`${value}\`, ` +
      'expected a finite f64 at line 4 column 14';
    expectError(pack('inspect', dir), 4, 'error', `failed to resolve pack: ${message}`);
    assert.equal(pack('validate', dir).stderr.split('\n')[0], `  ERROR: pack failed to load: ${message}`);
  }
});

// The npm yaml package's reading of a front matter in YAML 1.2's core
// schema: { value } of `key`, or { refused } with the code of its error or
// of the warning it reads past (a tag it could not resolve).
function npmReading(frontMatter, key) {
  const doc = YAML.parseDocument(frontMatter, { schema: 'core' });
  if (doc.errors.length) return { refused: doc.errors[0].code };
  if (doc.warnings.length) return { refused: doc.warnings[0].code };
  return { value: doc.toJS()[key] };
}

test('front matter is read as the yaml package reads it in YAML 1.2\'s core schema', () => {
  const at = (line, column) => ` at line ${line} column ${column}`;
  // [lines after the three required ones, key, our reading: the inspect
  // line or the refusal, npm's: its value or its refusal's code]
  const cases = [
    ['max_context_tokens: !!int "12"\n', 'max_context_tokens', '    Max context tokens: 12', { value: 12 }],
    ['thread_replies: !!bool "false"\n', 'thread_replies', '    Thread replies: false', { value: false }],
    ['model: !!str 5\n', 'model', '    Model: 5', { value: '5' }],
    ['temperature: -0\n', 'temperature', '    Temperature: 0', { value: -0 }],
    ['temperature: 123456789012345678901234567890\n', 'temperature', '    Temperature: 123456789012345680000000000000',
      { value: 1.2345678901234568e29 }],
    ['respond_to: {keywords: [?a, ?b c]}\n', 'respond_to', '    Triggers: mentions + keywords ["?a", "?b c"]',
      { value: { keywords: ['?a', '?b c'] } }],
    ['model: "gpt-5" # said\n', 'model', '    Model: gpt-5', { value: 'gpt-5' }],
    ['model: m\n...\n', 'model', '    Model: m', { value: 'm' }],
    ['avatar: !!null x\n', 'avatar', { refused: `"x" is not a valid !!null${at(4, 9)}` }, { refused: 'TAG_RESOLVE_FAILED' }],
    ['thread_replies: !!bool yes\n', 'thread_replies', { refused: `"yes" is not a valid !!bool${at(4, 17)}` },
      { refused: 'TAG_RESOLVE_FAILED' }],
    ['temperature: !foo 1\n', 'temperature', { refused: `the tag !foo is not one of the core schema's${at(4, 14)}` },
      { refused: 'TAG_RESOLVE_FAILED' }],
    ['model: "gpt-5"#c\n', 'model', { refused: `a comment needs a blank before its \`#\`${at(4, 15)}` },
      { refused: 'MISSING_CHAR' }],
    ['--- \nmodel: gpt-5\nthread_replies: nope\n', 'model',
      { refused: `expected one document, but another starts${at(4, 1)}` }, { refused: 'MULTIPLE_DOCS' }],
    ['...\nmodel: gpt-5\n', 'model', { refused: `expected one document, but another starts${at(5, 1)}` },
      { refused: 'MULTIPLE_DOCS' }],
    // An integer u64 cannot hold, which the yaml package reads as a number past 2^64.
    ['max_context_tokens: 0x10000000000000000\n', 'max_context_tokens',
      { refused: `invalid value: integer \`0x10000000000000000\` is out of range, expected u64${at(4, 21)}` },
      { value: 18446744073709552000 }],
    // A key in a flow mapping has no length bound, nor one line; a single
    // pair in a flow sequence keeps the 1024-character bound.
    [`mcp_servers: [{name: s, command: c, env: {${'k'.repeat(1100)}: v}}]\n`, 'mcp_servers', '    MCP servers: 1',
      { value: [{ name: 's', command: 'c', env: { ['k'.repeat(1100)]: 'v' } }] }],
    ['respond_to: {keywords: [x], two\n  lines: 1}\n', 'respond_to', '    Triggers: mentions + keywords ["x"]',
      { value: { keywords: ['x'], 'two lines': 1 } }],
    [`respond_to: {keywords: [${'k'.repeat(1100)}: v]}\n`, 'respond_to',
      { refused: `did not find expected ',' or ']'${at(4, 1125)} (while parsing a flow sequence${at(4, 24)})` },
      { refused: 'KEY_OVER_1024_CHARS' }],
    // Partings on purpose. A hex integer past 64 bits names bits no number
    // here holds: refused, where the yaml package reads the nearest double
    // (as it does, and so do we, for a decimal one past 64 bits).
    ['temperature: 0x10000000000000000\n', 'temperature',
      { refused: `invalid value: integer \`0x10000000000000000\` is out of range, expected f64${at(4, 14)}` },
      { value: 18446744073709552000 }],
    // The core schema's float form [0-9]+(\.[0-9]*)? takes
    // "1", which the yaml package's !!float does not resolve.
    ['temperature: !!float 1\n', 'temperature', '    Temperature: 1', { refused: 'TAG_RESOLVE_FAILED' }],
  ];
  for (const [i, [extra, key, ours, npm]] of cases.entries()) {
    const frontMatter = `name: a\ndisplay_name: D\ndescription: d\n${extra}`;
    assert.deepEqual(npmReading(frontMatter, key), npm, extra);
    const dir = makePack(`core${i}`, { '.plugin/plugin.json': manifest(['a.md']), 'a.md': `---\n${frontMatter}---\nHi.\n` });
    const r = pack('inspect', dir);
    if (typeof ours === 'string') {
      assert.equal(r.status, 0, `${extra}: ${r.stderr}`);
      assert.ok(r.stdout.split('\n').includes(ours), `${extra}: ${r.stdout}`);
      continue;
    }
    const message = `invalid file ${dir}/a.md: failed to parse YAML frontmatter: ${ours.refused}`;
    expectError(r, 4, 'error', `failed to resolve pack: ${message}`);
    const v = pack('validate', dir);
    assert.equal(v.status, 1, extra);
    assert.equal(v.stderr.split('\n')[0], `  ERROR: pack failed to load: ${message}`);
  }
});

test('aliases that would expand a persona to gigabytes are refused at once', () => {
  // 140 KB standing for 1 GB of skills: one long text, aliased ten thousand times.
  const skills = `skills: [&s "${'S'.repeat(100000)}"${', *s'.repeat(10000)}]\n`;
  const dir = makePack('aliasbomb', { '.plugin/plugin.json': manifest(['a.md']), 'a.md': persona('a', skills) });
  const message = `invalid file ${dir}/a.md: failed to parse YAML frontmatter: aliases expand the document by more ` +
    'than 4194304 bytes of text at line 4 column 100181';
  for (const command of ['inspect', 'validate']) {
    const started = Date.now();
    const r = pack(command, dir);
    assert.ok(Date.now() - started < 10000, `${command} took ${Date.now() - started} ms`);
    assert.ok(r.stdout.length + r.stderr.length < 4096, `${command} printed ${r.stdout.length + r.stderr.length} bytes`);
    if (command === 'inspect') expectError(r, 4, 'error', `failed to resolve pack: ${message}`);
    else assert.deepEqual([r.status, r.stderr.split('\n')[0]], [1, `  ERROR: pack failed to load: ${message}`]);
  }
});
