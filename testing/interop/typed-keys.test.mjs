// A secret key typed in the wrong place is not echoed on stderr: `vorn`'s
// commands and git-sign-nostr quote what the user typed with every run of
// key shape in it written "[redacted]" (hex of 60 digits or more, either
// case; "nsec1" and what follows it), whatever check refuses it. nostr-tools
// gives the key's other forms, which must not show either.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { getPublicKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils';
import { sha256 } from '@noble/hashes/sha2';
import zlib from 'node:zlib';
import { startRelay } from '../lib/relay-control.mjs';
import { stackedForms } from '../lib/peer-forms.mjs';
import { baseEnv, vornBin, vornRunner } from '../lib/vorn-run.mjs';

const secretHex = '67dea2ed018072d675f5415ecfaed7d2597555e202d85b3d65ea4e58d2d92ffa';
const nsec = nip19.nsecEncode(hexToBytes(secretHex));
const mixed = [...secretHex].map((c, i) => (i % 2 ? c.toUpperCase() : c)).join('');
// The key the commands that sign are given; it is none of the above.
const heldKey = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';

// [how it was typed, with "{}" where the key stands; the key]
const shapes = [
  ['{}', nsec],
  ['{}', secretHex],
  ['{}', secretHex.toUpperCase()],
  ['{}', mixed],
  ['x-{}', secretHex],
  ['key:{}', nsec],
  [' {} ', nsec],
  ['{}', secretHex.slice(1)],
  ['{}', `${secretHex}f`],
];

// No trace of the key on stderr: no run of its shape (but the public key of
// the one the program holds), none of its forms.
const heldPk = getPublicKey(hexToBytes(heldKey));
function assertNoKey(stderr, what) {
  assert.doesNotMatch(stderr.replaceAll(heldPk, ''), /[0-9a-f]{60,}|nsec1/i, `${what}: ${stderr}`);
  const lower = stderr.toLowerCase();
  for (const form of [secretHex.slice(1, -1), nsec.slice(5), nip19.npubEncode(secretHex).slice(5), nip19.noteEncode(secretHex).slice(5)])
    assert.ok(!lower.includes(form), `${what}: ${stderr}`);
}

let scratch;
before(() => {
  scratch = mkdtempSync(join(tmpdir(), 'vorn-keys-'));
  symlinkSync(`${process.env.VORN_BIN_DIR}/vorn-dev-mcp`, join(scratch, 'git-sign-nostr'));
});
after(() => rmSync(scratch, { recursive: true, force: true }));

function run(program, args, env = {}, input = '') {
  const r = spawnSync(program, args, { cwd: scratch, env: baseEnv({ HOME: join(scratch, 'home'), ...env }), input, encoding: 'utf8', timeout: 30000 });
  assert.equal(r.error, undefined, String(r.error));
  return r;
}

// [command line with "{}" where the typed text goes, exit status, category,
// message with "{}" for the argument holding it as shown, whether the
// command trims that argument first]
const channel = '7f1c2d3e-4b5a-4c6d-8e7f-9a0b1c2d3e4f';
const commands = [
  [['messages', 'get', '--channel', '{}'], 1, 'user_error', 'invalid UUID: {}', false],
  [['messages', 'get', '--channel', channel, '--limit', '{}'], 1, 'user_error',
    "error: invalid value '{}' for '--limit <LIMIT>': invalid digit found in string\n\nFor more information, try '--help'.\n", false],
  [['pack', 'validate', '/nowhere/{}'], 1, 'user_error', 'path does not exist: {}', false],
  [['onboard', 'a/{}'], 1, 'user_error', 'invalid agent name "{}": it becomes a folder name, so it cannot contain a path separator', true],
  [['agent', 'add', 'bot', '--skip-connector-check', '--token-path', '/nowhere/{}.json'], 3, 'auth_error',
    'auth error: not signed in — no token at {} (run `vorn login` first)', false],
];

test('vorn: every command quotes what was typed with the key redacted', () => {
  for (const [line, status, category, message, trims] of commands) {
    for (const [typed, key] of shapes) {
      const args = line.map((w) => w.replace('{}', typed.replace('{}', key)));
      const template = line.find((w) => w.includes('{}'));
      const shown = template.replace('{}', typed.replace('{}', '[redacted]'));
      const r = run(vornBin, ['--relay', 'http://127.0.0.1:9', ...args], { VORN_PRIVATE_KEY: heldKey });
      const what = `${args.join(' ')}`;
      assert.equal(r.status, status, `${what}: ${r.stderr}`);
      assert.equal(r.stdout, '');
      assertNoKey(r.stderr, what);
      const e = JSON.parse(r.stderr.trimEnd().split('\n').at(-1));
      assert.equal(e.error, category, what);
      assert.equal(e.message, message.replace('{}', trims ? shown.trim() : shown), what);
    }
  }
});

test('vorn: what was not typed, or is not of a key\'s shape, is quoted whole', () => {
  const gitId = 'c'.repeat(40);
  const r = run(vornBin, ['--relay', 'http://127.0.0.1:9', 'messages', 'get', '--channel', `${gitId}-nsec`],
    { VORN_PRIVATE_KEY: heldKey });
  assert.equal(JSON.parse(r.stderr).message, `invalid UUID: ${gitId}-nsec`);
  // The run's own public key, in a refusal of an attestation from the environment.
  const tag = JSON.stringify(['auth', 'ab'.repeat(32), '', '0'.repeat(128)]);
  const bad = run(vornBin, ['--relay', 'http://127.0.0.1:9', 'messages', 'get', '--channel', channel],
    { VORN_PRIVATE_KEY: heldKey, VORN_AUTH_TAG: tag });
  assert.equal(bad.status, 3, bad.stderr);
  assert.match(JSON.parse(bad.stderr).message, new RegExp(`^auth error: VORN_AUTH_TAG verification failed for pubkey ${heldPk}: `));
});

const refusal = (slot) =>
  `a private key was given where a public one belongs: the value of ${slot} holds this run's private key; nothing was sent`;

// The parser's own errors quote the word they refuse: the key the run holds
// in its variable is withheld there too, in each of its forms.
test('vorn: a parse error quotes no form of the held key', () => {
  const bytes = hexToBytes(heldKey);
  const held = [nip19.npubEncode(heldKey), nip19.noteEncode(heldKey), nip19.nsecEncode(bytes), heldKey];
  const heldForms = [heldKey, ...held.slice(0, 3).map((f) => f.slice(5))];
  const lines = [
    ['feed', 'get', '--since', '{}'],
    ['feed', 'get', '--limit', '{}'],
    ['--format', '{}', 'feed', 'get'],
    ['feed', '{}'],
    ['{}'],
    ['upload', 'file', '--file', 'x', '{}'],
    ['emoji', 'rm', '--shortcode', 'x', '{}'],
    ['messages', 'get', '--channel', channel, '--{}'],
    ['channels', 'list', '--visibility', `x-{}`],
  ];
  for (const line of lines) {
    for (const form of [...held, held[0].toUpperCase()]) {
      const args = line.map((w) => w.replace('{}', form));
      const r = run(vornBin, ['--relay', 'http://127.0.0.1:9', ...args], { VORN_PRIVATE_KEY: heldKey });
      const what = args.join(' ');
      assert.equal(r.status, 1, `${what}: ${r.stderr}`);
      const e = JSON.parse(r.stderr.trimEnd().split('\n').at(-1));
      assert.equal(e.error, 'user_error', what);
      assert.match(e.message, /\[redacted\]/, what);
      const lower = r.stderr.toLowerCase();
      for (const f of heldForms) assert.ok(!lower.includes(f), `${what}: ${r.stderr}`);
    }
  }
});

// A value of key shape that the command accepts as the public id it asks
// for (an event id, a pubkey, a digest) is public: later messages quote it
// whole. One its check refuses, and the key the run holds even where it is
// accepted as a pubkey or id, stay withheld.
test('vorn: an accepted public id is quoted whole, a refused one and the held key redacted', async () => {
  const relay = await startRelay({ selfKey: '0f'.repeat(32) });
  try {
    const vorn = vornRunner(() => relay, heldKey);
    const eventId = 'ab'.repeat(32);
    const pk = getPublicKey(hexToBytes('22'.repeat(32)));
    const slugHash = (text) => bytesToHex(sha256(new TextEncoder().encode(text)));
    const owner = getPublicKey(hexToBytes('33'.repeat(32)));
    const memSet = vorn(['mem', 'set', 'doc', 'alpha\n', '--owner', owner]);
    assert.equal(memSet.status, 0, memSet.stderr);
    const stale = slugHash('beta\n');
    const patch = '--- a\n+++ b\n@@ -1 +1 @@\n-beta\n+gamma\n';
    // [command line, the message of its error line]
    const rows = [
      [['messages', 'edit', '--event', eventId.toUpperCase(), '--content', 'x'], `event ${eventId.toUpperCase()} not found`],
      [['messages', 'edit', '--event', `${eventId}0`, '--content', 'x'], 'must be a 64-character hex string: [redacted]'],
      // The held key where a public id belongs is refused before anything
      // is sent, and not quoted.
      [['messages', 'edit', '--event', heldKey, '--content', 'x'], refusal('--event')],
      [['projects', 'get', 'web', '--owner', pk], `project "web" not found for ${pk}`],
      [['projects', 'get', 'web', '--owner', pk.slice(1)], 'must be a 64-character hex string: [redacted]'],
      [['projects', 'get', 'web', '--owner', heldKey.toUpperCase()], refusal('--owner')],
      [['--private-key', heldKey, 'projects', 'get', 'web', '--owner', heldKey], refusal('--owner')],
      [['notes', 'get', '--name', 'plan', '--author', pk], `note not found: ${pk}/plan`],
      [['notes', 'get', '--naddr', `30023:${pk}:plan`], `note not found: 30023:${pk}:plan`],
      [['mem', 'patch', 'doc', '--owner', owner, '--base-hash', stale], `conflict: slug \`mem/doc\` has changed since patch was generated (expected sha256 ${stale}, got ${slugHash('alpha\n')}). Re-fetch and regenerate the patch.`],
      [['mem', 'patch', 'doc', '--owner', owner, '--base-hash', stale.slice(1)], '--base-hash must be a 64-character hex sha256 digest'],
    ];
    for (const [args, message] of rows) {
      const r = vorn(args, { input: patch });
      const what = args.join(' ');
      assert.equal(r.stdout, '', what);
      assert.equal(JSON.parse(r.stderr.trimEnd().split('\n').at(-1)).message, message, what);
      // But for the accepted ids, no run of key shape: neither a refused
      // value nor the held key, in any form.
      const accepted = [eventId, pk, owner, stale, slugHash('alpha\n')];
      const rest = accepted.reduce((text, id) => text.replaceAll(id, ''), r.stderr.toLowerCase());
      assertNoKey(rest, what);
      for (const form of [nip19.nsecEncode(hexToBytes(heldKey)), nip19.npubEncode(heldKey)])
        assert.ok(!rest.includes(form.slice(5)), `${what}: ${r.stderr}`);
    }
  } finally {
    await relay.stop();
  }
});

const gitSign = () => join(scratch, 'git-sign-nostr');
const notAKey = (shown) => `error: signing key argument (${shown}) is not a recognized key format (expected 64-char hex or npub1...)\n`;

test('git-sign-nostr: a key or near-key in an argument it quotes is redacted', () => {
  const signer = { VORN_PRIVATE_KEY: heldKey, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' };
  const pk = heldPk;
  const cases = [
    [['-bsau', secretHex.slice(1)], notAKey('[redacted]')],
    [['-bsau', `${secretHex}f`], notAKey('[redacted]')],
    [['-bsau', ` ${nsec} `], notAKey(' [redacted] ')],
    [['-bsau', `key:${nsec}`], notAKey('key:[redacted]')],
    [['-bsau', nsec.toUpperCase()], notAKey('[redacted]')],
    [['-bsau', mixed], `error: signing key argument ([redacted]) does not match loaded key (${pk})\n`],
    [['--verify', nsec, '-'],
      `[GNUPG:] ERRSIG 0000000000000000 0 0 00 0 9\nerror: cannot open signature file [redacted]: No such file or directory (os error 2)\n`],
    [['--verify', `/nowhere/${secretHex}.sig`, '-'],
      '[GNUPG:] ERRSIG 0000000000000000 0 0 00 0 9\nerror: cannot open signature file /nowhere/[redacted].sig: No such file or directory (os error 2)\n'],
    [['--status-fd', `n${secretHex}`, '-bsau', pk], 'error: invalid --status-fd value: "n[redacted]"\n'],
  ];
  for (const [args, stderr] of cases) {
    const r = run(gitSign(), args, signer, 'payload');
    assert.equal(r.status, 1, `${args.join(' ')}: ${r.stderr}`);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, stderr, args.join(' '));
    assertNoKey(r.stderr, args.join(' '));
  }
  // An object that holds the signing key, in any form, is not signed: as
  // written, and under layers of encoding (the Base64, hex or gzip+Base64 of
  // its nsec, and seeded stacks of one to four encodings).
  const heldNsec = nip19.nsecEncode(hexToBytes(heldKey));
  const composed = [
    Buffer.from(heldNsec).toString('base64'),
    Buffer.from(heldNsec).toString('hex'),
    zlib.gzipSync(heldNsec).toString('base64'),
    ...stackedForms(heldNsec, 68, 8).map((f) => f.text),
  ];
  for (const form of [heldKey.toUpperCase(), heldNsec, Buffer.from(heldKey, 'hex').toString('base64'), ...composed]) {
    const r = run(gitSign(), ['-bsau', pk], signer, `tree ${'a'.repeat(40)}\n\nkey: ${form}\n`);
    assert.equal(r.status, 1, r.stderr);
    assert.equal(r.stdout, '');
    assert.equal(r.stderr, 'error: a private key was given where a public one belongs: the commit or tag to sign holds this run\'s private key; nothing was sent\n');
  }
  // A git object id is no key: it stays readable.
  const gitId = bytesToHex(hexToBytes('ab'.repeat(20)));
  assert.equal(run(gitSign(), ['-bsau', gitId], signer, 'payload').stderr, notAKey(gitId));
});
