// The Nostr layer against nostr-tools: events, NIP-44, NIP-98 and NIP-19,
// each in both directions, through the nostr-driver program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { finalizeEvent, verifyEvent, getEventHash, getPublicKey, generateSecretKey } from 'nostr-tools/pure';
import * as nip19 from 'nostr-tools/nip19';
import * as nip44 from 'nostr-tools/nip44';
import * as nip98 from 'nostr-tools/nip98';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils';
import { sha256 } from '@noble/hashes/sha256';

const driver = `${process.env.VORN_BIN_DIR}/nostr-driver`;

// Sends every command in one run of the driver; one answer per command.
function drive(commands) {
  const input = commands.map((c) => JSON.stringify(c)).join('\n') + '\n';
  const out = execFileSync(driver, { input, encoding: 'utf8', maxBuffer: 64 << 20 });
  const answers = out.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.equal(answers.length, commands.length);
  return answers;
}

function okAnswer(answer, what) {
  assert.equal(answer.ok, true, `${what}: ${answer.error}`);
  return answer;
}

const now = () => Math.floor(Date.now() / 1000);
const ourSecret = bytesToHex(generateSecretKey());
const ourPub = getPublicKey(hexToBytes(ourSecret));

let allControls = '';
for (let c = 0; c <= 0x1f; c++) allControls += String.fromCharCode(c);

// Contents that exercise every escaping rule of the canonical form.
const contents = {
  empty: '',
  'every control character': allControls,
  'quotes and backslashes': '"quoted" \\ back\\slash \\" \\\\ "',
  emoji: '😀 🎉 👩‍👩‍👧 🦄',
  'other non-ASCII': 'é ß 中文 עברית ∑ \u00a0 \ufeff',
  'line and paragraph separators': 'a\u2028b\u2029c',
  DEL: 'x\u007fy',
  'JSON look-alike': '{"a":[1,2],"b":"\\u0041"}',
  mixed: `${allControls}"\\😀\u2028\u2029\u007f\u0080\uffff`,
};

test('events signed by us pass nostr-tools verifyEvent with getEventHash ids', () => {
  const names = Object.keys(contents);
  const commands = names.map((name, i) => ({
    op: 'sign',
    secret: ourSecret,
    kind: 1 + i,
    created_at: 1700000000 + i,
    content: contents[name],
    tags: [
      ['t', contents[name]],
      ['e', 'a'.repeat(64), '', 'root'],
      [],
    ],
  }));
  const answers = drive(commands);
  answers.forEach((answer, i) => {
    okAnswer(answer, names[i]);
    const event = answer.event;
    assert.equal(event.content, contents[names[i]], names[i]);
    assert.equal(event.pubkey, ourPub);
    assert.equal(event.id, getEventHash(event), names[i]);
    assert.equal(verifyEvent(event), true, names[i]);
  });
});

test('our wire form is byte-for-byte JSON.stringify of the event', () => {
  const command = { op: 'sign', secret: ourSecret, kind: 7, created_at: 1, content: contents.mixed, tags: [['x', contents.mixed]] };
  const line = execFileSync(driver, { input: JSON.stringify(command) + '\n', encoding: 'utf8' });
  // The driver splices our to_json output into its answer unchanged.
  const raw = line.slice(line.indexOf('"event":') + 8, line.lastIndexOf('}'));
  const event = JSON.parse(raw);
  assert.equal(raw, JSON.stringify(event));
  assert.deepEqual(Object.keys(event), ['id', 'pubkey', 'created_at', 'kind', 'tags', 'content', 'sig']);
});

test('our canonical serialisation equals JSON.stringify', () => {
  const names = Object.keys(contents);
  const tags = [['p', ourPub, 'wss://r.example/'], ['emoji', '😀', contents['every control character']]];
  const answers = drive(
    names.map((name) => ({ op: 'serialize', pubkey: ourPub, created_at: 1700000000, kind: 30023, tags, content: contents[name] })),
  );
  answers.forEach((answer, i) => {
    okAnswer(answer, names[i]);
    assert.equal(answer.serialized, JSON.stringify([0, ourPub, 1700000000, 30023, tags, contents[names[i]]]), names[i]);
  });
});

test('self p-tags are dropped unless allowed', () => {
  const other = getPublicKey(generateSecretKey());
  const tags = [['p', ourPub], ['p', other]];
  const [dropped, kept] = drive([
    { op: 'sign', secret: ourSecret, kind: 1, created_at: 1, tags },
    { op: 'sign', secret: ourSecret, kind: 1, created_at: 1, tags, allow_self_tagging: true },
  ]);
  assert.deepEqual(okAnswer(dropped, 'dropped').event.tags, [['p', other]]);
  assert.deepEqual(okAnswer(kept, 'kept').event.tags, tags);
  assert.ok(verifyEvent(dropped.event) && verifyEvent(kept.event));
});

test('events signed by nostr-tools verify with ours; tampered ones do not', () => {
  const sk = generateSecretKey();
  const events = Object.values(contents).map((content, i) =>
    finalizeEvent({ kind: 1 + i, created_at: 1700000000 + i, tags: [['t', content], ['p', ourPub]], content }, sk),
  );
  const answers = drive(events.map((e) => ({ op: 'verify', event_json: JSON.stringify(e) })));
  answers.forEach((answer, i) => {
    okAnswer(answer, `event ${i}`);
    assert.equal(answer.id, events[i].id);
  });

  const changed = { ...events[0], content: 'changed' };
  const otherSig = finalizeEvent({ kind: 1, created_at: 1, tags: [], content: '' }, generateSecretKey()).sig;
  const badSig = { ...events[0], sig: otherSig };
  const upper = { ...events[0], id: events[0].id.toUpperCase() };
  const surrogate = finalizeEvent({ kind: 1, created_at: 1, tags: [], content: 'lone \ud800' }, sk);
  const [a, b, c, d, e, f] = drive([
    { op: 'verify', event_json: JSON.stringify(changed) },
    { op: 'verify', event_json: JSON.stringify(badSig) },
    { op: 'verify', event_json: JSON.stringify(upper) },
    { op: 'verify', event_json: JSON.stringify(surrogate) },
    { op: 'verify', event_json: '{"id":' },
    // JSON.parse keeps the last of two members; our reader refuses both.
    { op: 'verify', event_json: JSON.stringify(events[0]).slice(0, -1) + ',"content":"evil"}' },
  ]);
  assert.equal(a.ok, false);
  assert.match(a.error, /^invalid event id: computed [0-9a-f]{64}, got [0-9a-f]{64}$/);
  assert.equal(b.error, 'invalid schnorr signature');
  assert.equal(c.error, 'invalid event JSON: "id" must be 64 lowercase hex characters');
  // A lone surrogate has no UTF-8 form: refused, not mangled.
  assert.match(d.error, /^invalid event JSON: syntax error: invalid string: surrogate U\+D800\.\.U\+DBFF must be followed by U\+DC00\.\.U\+DFFF at line 1, column \d+$/);
  assert.equal(e.error, 'invalid event JSON: syntax error: unexpected end of input (expected a value) at line 1, column 7');
  assert.equal(f.ok, false);
  assert.match(f.error, /^invalid event JSON: duplicate key "content" at line 1, column \d+$/);
});

test('NIP-44 conversation keys agree with nostr-tools', () => {
  const pairs = Array.from({ length: 5 }, () => [bytesToHex(generateSecretKey()), getPublicKey(generateSecretKey())]);
  const answers = drive(pairs.map(([secret, pubkey]) => ({ op: 'nip44_conversation_key', secret, pubkey })));
  answers.forEach((answer, i) => {
    const [secret, pubkey] = pairs[i];
    assert.equal(okAnswer(answer, 'key').conversation_key, bytesToHex(nip44.getConversationKey(hexToBytes(secret), pubkey)));
  });
});

test('NIP-44 in both directions with nostr-tools', () => {
  const theirSk = generateSecretKey();
  const theirPub = getPublicKey(theirSk);
  const theirKey = nip44.getConversationKey(theirSk, ourPub);
  const texts = ['a', 'x'.repeat(32), 'y'.repeat(33), contents.mixed, '😀'.repeat(1000), 'z'.repeat(65535)];

  // Ours -> theirs.
  const encrypted = drive(texts.map((plaintext) => ({ op: 'nip44_encrypt', secret: ourSecret, pubkey: theirPub, plaintext })));
  encrypted.forEach((answer, i) => {
    assert.equal(nip44.decrypt(okAnswer(answer, 'encrypt').payload, theirKey), texts[i]);
  });

  // Theirs -> ours.
  const payloads = texts.map((t) => nip44.encrypt(t, theirKey));
  const decrypted = drive(payloads.map((payload) => ({ op: 'nip44_decrypt', secret: ourSecret, pubkey: theirPub, payload })));
  decrypted.forEach((answer, i) => assert.equal(okAnswer(answer, 'decrypt').plaintext, texts[i]));

  // Same nonce, same bytes.
  const nonce = bytesToHex(generateSecretKey());
  const [fixed] = drive([{ op: 'nip44_encrypt', secret: ourSecret, pubkey: theirPub, plaintext: 'fixed nonce', nonce }]);
  assert.equal(fixed.payload, nip44.encrypt('fixed nonce', theirKey, hexToBytes(nonce)));

  // Damaged payloads are refused with a reason.
  const good = payloads[0];
  const flipped = good.slice(0, 50) + (good[50] === 'A' ? 'B' : 'A') + good.slice(51);
  const [mac, truncated, base64, version] = drive([
    { op: 'nip44_decrypt', secret: ourSecret, pubkey: theirPub, payload: flipped },
    { op: 'nip44_decrypt', secret: ourSecret, pubkey: theirPub, payload: good.slice(0, 100) },
    { op: 'nip44_decrypt', secret: ourSecret, pubkey: theirPub, payload: good.slice(0, 60) + '!' + good.slice(61) },
    { op: 'nip44_decrypt', secret: ourSecret, pubkey: theirPub, payload: '#' + good.slice(1) },
  ]);
  assert.equal(mac.error, 'invalid MAC');
  assert.match(truncated.error, /^invalid payload length/);
  assert.match(base64.error, /^invalid base64/);
  assert.match(version.error, /^unknown encryption version/);
});

test('our NIP-98 header passes nostr-tools validateToken and validateEvent', async () => {
  const url = 'https://relay.example.com/events?x=1';
  const body = { kind: 1, content: 'hello 😀', tags: [['t', 'x']] };
  const bodyText = JSON.stringify(body);
  const [withBody, withoutBody] = drive([
    { op: 'nip98_header', secret: ourSecret, url, method: 'POST', body: bodyText, created_at: now() },
    { op: 'nip98_header', secret: ourSecret, url, method: 'GET', created_at: now() },
  ]);
  const header = okAnswer(withBody, 'header').header;
  assert.match(header, /^Nostr [A-Za-z0-9+/]+=*$/);
  assert.equal(await nip98.validateToken(header, url, 'POST'), true);
  const event = await nip98.unpackEventFromToken(header);
  assert.equal(event.kind, 27235);
  assert.deepEqual(event.tags.slice(0, 2), [['u', url], ['method', 'POST']]);
  assert.equal(event.tags[2][1], bytesToHex(sha256(new TextEncoder().encode(bodyText))));
  assert.equal(await nip98.validateEvent(event, url, 'POST', body), true);
  await assert.rejects(nip98.validateEvent(event, url, 'POST', { other: true }), /payload tag/);
  await assert.rejects(nip98.validateToken(header, url + '&y', 'POST'), /url tag/);
  await assert.rejects(nip98.validateToken(header, url, 'PUT'), /method tag/);
  assert.equal(await nip98.validateToken(okAnswer(withoutBody, 'get').header, url, 'get'), true);
});

test('nostr-tools NIP-98 headers parse and validate with ours', async () => {
  const sk = generateSecretKey();
  const url = 'https://relay.example.com/query';
  const body = { filters: [{ kinds: [1] }] };
  const token = await nip98.getToken(url, 'post', (e) => finalizeEvent(e, sk), true, body);
  const [good, wrongMethod, wrongBody, stale] = drive([
    { op: 'nip98_validate', header: token, url, method: 'POST', body: JSON.stringify(body), now: now() },
    { op: 'nip98_validate', header: token, url, method: 'GET', now: now() },
    { op: 'nip98_validate', header: token, url, method: 'POST', body: '{}', now: now() },
    { op: 'nip98_validate', header: token, url, method: 'POST', now: now() + 3600 },
  ]);
  assert.equal(okAnswer(good, 'validate').event.pubkey, getPublicKey(sk));
  assert.equal(wrongMethod.error, 'NIP-98: "method" tag does not match the request method');
  assert.equal(wrongBody.error, 'NIP-98: "payload" tag does not match the SHA-256 of the body');
  assert.equal(stale.error, 'NIP-98: created_at is outside the allowed time window');
});

test('NIP-19 entities round-trip both ways with nostr-tools', () => {
  const sk = generateSecretKey();
  const secretHex = bytesToHex(sk);
  const pub = getPublicKey(sk);
  const id = bytesToHex(generateSecretKey());
  const addr = { identifier: 'my-article 😀', pubkey: pub, kind: 30023, relays: ['wss://relay.example.com', 'wss://r2.example/'] };
  const emptyAddr = { identifier: '', pubkey: pub, kind: 30000, relays: [] };
  const ev = { id, relays: ['wss://relay.example.com'], author: pub, kind: 9 };
  const bareEv = { id, relays: [] };

  // Ours -> theirs: and the strings are the ones nostr-tools writes.
  const encoded = drive([
    { op: 'nip19_encode', type: 'nsec', hex: secretHex },
    { op: 'nip19_encode', type: 'npub', hex: pub },
    { op: 'nip19_encode', type: 'note', hex: id },
    { op: 'nip19_encode', type: 'naddr', ...addr },
    { op: 'nip19_encode', type: 'naddr', ...emptyAddr },
    { op: 'nip19_encode', type: 'nevent', ...ev },
    { op: 'nip19_encode', type: 'nevent', ...bareEv },
  ]).map((a) => okAnswer(a, 'encode').value);
  assert.equal(encoded[0], nip19.nsecEncode(sk));
  assert.equal(encoded[1], nip19.npubEncode(pub));
  assert.equal(encoded[2], nip19.noteEncode(id));
  assert.equal(encoded[3], nip19.naddrEncode(addr));
  assert.equal(encoded[4], nip19.naddrEncode(emptyAddr));
  assert.equal(encoded[5], nip19.neventEncode(ev));
  assert.equal(encoded[6], nip19.neventEncode(bareEv));
  assert.deepEqual(nip19.decode(encoded[0]).data, sk);
  assert.equal(nip19.decode(encoded[1]).data, pub);
  assert.equal(nip19.decode(encoded[2]).data, id);
  assert.deepEqual(nip19.decode(encoded[3]).data, addr);
  assert.deepEqual(nip19.decode(encoded[5]).data, ev);

  // Theirs -> ours.
  const decoded = drive([
    { op: 'nip19_decode', type: 'nsec', value: nip19.nsecEncode(sk) },
    { op: 'nip19_decode', type: 'npub', value: nip19.npubEncode(pub) },
    { op: 'nip19_decode', type: 'note', value: nip19.noteEncode(id) },
    { op: 'nip19_decode', type: 'naddr', value: nip19.naddrEncode(addr) },
    { op: 'nip19_decode', type: 'nevent', value: nip19.neventEncode(ev) },
    { op: 'nip19_decode', type: 'nevent', value: nip19.neventEncode(bareEv) },
  ]).map((a) => okAnswer(a, 'decode'));
  assert.equal(decoded[0].hex, secretHex);
  assert.equal(decoded[1].hex, pub);
  assert.equal(decoded[2].hex, id);
  const { ok: _a, ...gotAddr } = decoded[3];
  assert.deepEqual(gotAddr, addr);
  const { ok: _b, ...gotEv } = decoded[4];
  assert.deepEqual(gotEv, ev);
  const { ok: _c, ...gotBare } = decoded[5];
  assert.deepEqual(gotBare, bareEv);

  // Keys parse from either spelling.
  const [fromNsec] = drive([{ op: 'pubkey', secret: nip19.nsecEncode(sk) }]);
  assert.equal(fromNsec.pubkey, pub);
  assert.equal(fromNsec.npub, nip19.npubEncode(pub));

  // Damaged strings are refused with a reason.
  const npub = nip19.npubEncode(pub);
  const damaged = npub.slice(0, -1) + (npub.at(-1) === 'q' ? 'p' : 'q');
  const [checksum, prefix] = drive([
    { op: 'nip19_decode', type: 'npub', value: damaged },
    { op: 'nip19_decode', type: 'npub', value: nip19.noteEncode(id) },
  ]);
  assert.equal(checksum.error, 'bech32: bad checksum');
  assert.equal(prefix.error, 'bech32: wrong prefix: expected "npub", got "note"');
});
