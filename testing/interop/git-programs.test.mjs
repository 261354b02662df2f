// The git programs as git meets them: real git (2.39) in the shell of the
// dev-tools server, configured through the server's GIT_CONFIG_* variables,
// signs and verifies commits and tags with git-sign-nostr; @noble/curves
// checks the envelope's Schnorr signature over the signing hash on its own.
// The credential helper is fed git's protocol directly (this git predates
// the authtype capability) and nostr-tools verifies the event it hands out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, symlinkSync } from 'node:fs';
import { join } from 'node:path';
import { CallToolResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha256';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils';
import { verifyEvent } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import { devMcp, scratchDir, serverEnv, startDevMcp } from '../lib/dev-mcp.mjs';

const agentKey = '7f7ff03d123792d6ac594bfa67bf6d0c0ab55b6b1fdb6249303fe861f1ccba9a';
const otherKey = 'c15d739894c81a2fcfd3a2df85a0d2c0dbc47a280d092799f144d73d7ae78add';
const agentPk = bytesToHex(schnorr.getPublicKey(hexToBytes(agentKey)));
const otherPk = bytesToHex(schnorr.getPublicKey(hexToBytes(otherKey)));

// Nothing of the machine's own git configuration takes part.
const gitIsolation = { GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null' };

async function sh(s, command, workdir) {
  const result = await s.client.callTool({ name: 'shell', arguments: { command, workdir } }, CallToolResultSchema);
  assert.equal(result.isError, false, JSON.stringify(result));
  return JSON.parse(result.content[0].text);
}

const statusLines = (text) => text.split('\n').filter((l) => l.startsWith('[GNUPG:] ')).map((l) => l.slice(9));

// The armored signature of an object and the bytes git signed, as git
// splits them: a commit's "gpgsig" header (with its continuation lines)
// is left out of the payload; a tag's signature follows its message.
function splitCommit(object) {
  const lines = object.split('\n');
  const start = lines.findIndex((l) => l.startsWith('gpgsig '));
  let end = start + 1;
  while (lines[end].startsWith(' ')) end++;
  const armor = [lines[start].slice(7), ...lines.slice(start + 1, end).map((l) => l.slice(1))].join('\n') + '\n';
  return { armor, payload: [...lines.slice(0, start), ...lines.slice(end)].join('\n') };
}
function splitTag(object) {
  const at = object.indexOf('-----BEGIN SIGNED MESSAGE-----');
  return { armor: object.slice(at), payload: object.slice(0, at) };
}

// The envelope checked with nothing of ours: canonical JSON, and a BIP-340
// signature over SHA-256("nostr:git:v1:" t ":" payload).
function checkEnvelope({ armor, payload }, pk) {
  const lines = armor.split('\n');
  assert.equal(lines.length, 4);
  assert.equal(lines[0], '-----BEGIN SIGNED MESSAGE-----');
  assert.equal(lines[2], '-----END SIGNED MESSAGE-----');
  assert.equal(lines[3], '');
  const json = Buffer.from(lines[1], 'base64').toString('utf8');
  assert.equal(Buffer.from(json).toString('base64'), lines[1]);
  const envelope = JSON.parse(json);
  assert.equal(json, JSON.stringify({ v: 1, pk: envelope.pk, sig: envelope.sig, t: envelope.t }));
  assert.equal(envelope.pk, pk);
  const hash = sha256(Buffer.concat([Buffer.from(`nostr:git:v1:${envelope.t}:`), Buffer.from(payload)]));
  assert.ok(schnorr.verify(envelope.sig, hash, envelope.pk), 'the Schnorr signature verifies over the signing hash');
  return envelope;
}

test('git signs and verifies commits and tags through git-sign-nostr', async () => {
  const scratch = scratchDir('git-sign-test-');
  const s = await startDevMcp({ env: serverEnv({ NOSTR_PRIVATE_KEY: agentKey, ...gitIsolation }), cwd: scratch.dir });
  try {
    const repo = join(scratch.dir, 'repo');
    mkdirSync(repo);
    const made = await sh(
      s,
      [
        'git init -q -b main . && echo one > a && git add a',
        'git commit -q -S -m first',
        'git tag -s v1 -m "tag one"',
        // Signed with another key: git is told to sign as that key for this one commit.
        `NOSTR_PRIVATE_KEY=${otherKey} git -c user.signingkey=${otherPk} commit -q -S --allow-empty -m second`,
      ].join(' && '),
      repo,
    );
    assert.equal(made.exit_code, 0, made.stderr);
    assert.doesNotMatch(made.stdout + made.stderr, new RegExp(agentKey));

    const log = await sh(s, 'git log --format=%G? main', repo);
    assert.equal(log.stdout, 'U\nG\n', 'a good signature by another key is U, by the configured key G');

    const verified = await sh(s, 'git verify-commit --raw HEAD~1; echo "status=$?"; git verify-tag --raw v1; echo "status=$?"', repo);
    const [commitPart, tagPart] = verified.stderr.split(/(?=\[GNUPG:\] NEWSIG)/);
    assert.match(verified.stdout, /^status=0\nstatus=0\n$/);
    for (const part of [commitPart, tagPart]) {
      const lines = statusLines(part);
      assert.equal(lines.length, 8, part);
      assert.equal(lines[0], 'NEWSIG');
      assert.equal(lines[1], `GOODSIG ${agentPk} ${agentPk}`);
      assert.match(lines[2], new RegExp(`^VALIDSIG ${agentPk} \\d{4}-\\d{2}-\\d{2} \\d+ 0 - - - - - ${agentPk}$`));
      assert.deepEqual(lines.slice(3), ['TRUST_FULLY 0 shell', 'NOTATION_NAME nostr-trust-model', 'NOTATION_DATA advisory-config-match-only', 'NOTATION_NAME nostr-oa-status', 'NOTATION_DATA none']);
    }
    const other = await sh(s, 'git verify-commit --raw HEAD', repo);
    assert.ok(statusLines(other.stderr).includes('TRUST_UNDEFINED 0 shell'), other.stderr);

    // The envelope and the hash, checked by @noble/curves.
    const objects = await sh(s, 'git cat-file commit HEAD~1; printf "\\0"; git cat-file tag v1', repo);
    const [commitObject, tagObject] = objects.stdout.split('\0');
    const envelope = checkEnvelope(splitCommit(commitObject), agentPk);
    const date = new Date(envelope.t * 1000).toISOString().slice(0, 10);
    assert.ok(statusLines(commitPart)[2].includes(` ${date} ${envelope.t} `));
    checkEnvelope(splitTag(tagObject), agentPk);

    // A tampered commit keeps its signature, which no longer fits: B.
    const tampered = await sh(s, 'h=$(git cat-file commit HEAD~1 | sed "s/^first$/forged/" | git hash-object -t commit -w --stdin) && git log --format=%G? -1 $h; git verify-commit --raw $h; echo "status=$?"', repo);
    assert.equal(tampered.stdout.split('\n')[0], 'B');
    assert.deepEqual(statusLines(tampered.stderr), ['NEWSIG', `BADSIG ${agentPk} ${agentPk}`]);
    assert.match(tampered.stdout, /status=1\n$/);
  } finally {
    await s.close();
    scratch.cleanup();
  }
});

// git-credential-nostr reached through a link of that name, as git reaches it.
function credentialHelper(dir, input, env = {}, args = ['get']) {
  const link = join(dir, 'git-credential-nostr');
  try {
    symlinkSync(devMcp, link);
  } catch (e) {
    if (e.code !== 'EEXIST') throw e;
  }
  return spawnSync(link, args, { input, encoding: 'utf8', env: serverEnv({ NOSTR_PRIVATE_KEY: agentKey, ...gitIsolation, ...env }) });
}

const gitRequest = (method = 'POST', path = 'org/repo.git/git-receive-pack') =>
  ['capability[]=authtype', 'protocol=https', 'host=relay.example:8443', `path=${path}`, `wwwauth[]=Nostr realm="vorn", method="${method}"`, '', ''].join('\n');

test('the credential helper answers with a NIP-98 event that nostr-tools verifies', () => {
  const scratch = scratchDir('git-credential-test-');
  try {
    const r = credentialHelper(scratch.dir, gitRequest());
    assert.equal(r.status, 0, r.stderr);
    const lines = r.stdout.split('\n');
    assert.deepEqual([lines[0], lines[1], ...lines.slice(3)], ['capability[]=authtype', 'authtype=Nostr', 'ephemeral=true', 'quit=true', '', '']);
    assert.match(lines[2], /^credential=[A-Za-z0-9+/]+=*$/);
    const event = JSON.parse(Buffer.from(lines[2].slice('credential='.length), 'base64').toString('utf8'));
    assert.ok(verifyEvent(event), 'nostr-tools verifies the event');
    assert.equal(event.kind, 27235);
    assert.equal(event.pubkey, agentPk);
    assert.equal(event.content, '');
    assert.ok(Math.abs(event.created_at - Date.now() / 1000) < 60);
    assert.deepEqual(event.tags, [['u', 'https://relay.example:8443/org/repo.git'], ['method', 'POST']]);
    assert.equal(new URL(event.tags[0][1]).href, event.tags[0][1], 'the URL as a WHATWG parser writes it');

    const get = credentialHelper(scratch.dir, gitRequest('GET', 'org/repo.git/info/refs'));
    const getEvent = JSON.parse(Buffer.from(get.stdout.split('\n')[2].slice(11), 'base64').toString('utf8'));
    assert.deepEqual(getEvent.tags, [['u', 'https://relay.example:8443/org/repo.git'], ['method', 'GET']]);

    // A path that holds the key in any form, the Base64 of its nsec among
    // them, gets no credential: nothing is signed, and nothing of the key
    // shows.
    const agentNsec = nip19.nsecEncode(hexToBytes(agentKey));
    for (const inPath of [Buffer.from(agentNsec).toString('base64'), Buffer.from(agentNsec).toString('base64url'),
      Buffer.from(agentKey, 'hex').toString('base64url'), Buffer.from(agentNsec).toString('hex')]) {
      const refused = credentialHelper(scratch.dir, gitRequest('GET', `repos/${inPath}.git/info/refs`));
      assert.equal(refused.status, 1, refused.stderr);
      assert.equal(refused.stdout, '');
      assert.equal(refused.stderr, 'error: failed to sign NIP-98 event: a private key was given where a public one belongs: the event\'s "u" tag holds this run\'s private key; nothing was sent\n');
    }

    // Without the capability: one empty line.
    const old = credentialHelper(scratch.dir, 'protocol=https\nhost=relay.example\npath=r.git\n\n');
    assert.equal(old.status, 0);
    assert.equal(old.stdout, '\n');
    for (const op of ['store', 'erase']) {
      const r2 = credentialHelper(scratch.dir, gitRequest(), {}, [op]);
      assert.equal(r2.status, 0);
      assert.equal(r2.stdout + r2.stderr, '');
    }

    // With the relay configured, another origin gets nothing.
    const ours = credentialHelper(scratch.dir, gitRequest(), { VORN_RELAY_URL: 'wss://relay.example:8443' });
    assert.match(ours.stdout, /^capability\[\]=authtype\n/);
    const theirs = credentialHelper(scratch.dir, gitRequest(), { VORN_RELAY_URL: 'wss://relay.example' });
    assert.equal(theirs.status, 0);
    assert.equal(theirs.stdout + theirs.stderr, '');
  } finally {
    scratch.cleanup();
  }
});
