// The URL reader against Node's URL: every input reads to the same href, host
// and pathname, or is refused by both.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

const driver = `${process.env.VORN_BIN_DIR}/url-driver`;

const inputs = [
  // Repository URLs the credential helper signs for.
  'https://relay.example/a b/r', 'https://relay.example/a\\b/r', 'https://relay.example/a#b/r',
  'https://relay.example/%zz/r', 'https://relay.example/caf\u00e9/r', 'https://B\u00dcCHER.example/repo',
  'https://\u0440\u0435\u043b\u0435.example/r', 'https://relay.example:443/r', 'https://relay.example:8443/r/',
  // Relay URLs as authentication tags name them.
  'ws://2130706433/', 'wss://r%65lay.example.com/', 'wss:relay.example.com', 'wss://relay.example.com/a/../b',
  'wss://relay.example.com/a/./b/', 'wss://Relay.Example.COM:443', 'ws://relay:80/', 'wss://relay/?a=b#c',
  'wss://u:p@relay/', 'ws://[::ffff:127.0.0.1]:7777', 'wss:\\\\relay\\x',
  // Hosts.
  'http://0x7f.1/', 'http://0177.0.0.1/', 'http://127.1/', 'http://4294967295/', 'http://4294967296/',
  'http://1.2.3.4.5/', 'http://256.0.0.1/', 'http://1.2.3.09/', 'http://[::1]:80/x', 'http://[1:0:0:2::3:0]/',
  'http://[0:0:0:0:0:0:0:1]/', 'http://[::1', 'http://[::1]x/', 'http://[1::2::3]/', 'http://ex%41mple.com/',
  'http://exa mple.com/', 'http://a.b.c.d.e/', 'http://xn--/', 'http://ab--cd.com/', 'http://EXAMPLE.com./',
  'http://%30x7f.1/', 'http://fa\u00df.example/', 'http://\uff21.example/', 'http://a\u200db.example/',
  // Authority, port and user info.
  'HTTP://Example.COM:0080/', 'http://user:pa ss@host/', 'http://a@b@c/', 'http://@host/', 'http:///x',
  'http://h:65535/', 'http://h:65536/', 'http://h:6553a/', 'http://h:/', 'http://:80/', 'http://u@/',
  // Paths, queries and fragments.
  'http://h/%2e%2E/x', 'http://h/a/%2e', 'http://h/a/..', 'http://h/../../x', 'http://h\\p\\q',
  'http://example.com/\u00e9?\u00e9#\u00e9', 'http://h/?\'"<>', 'http://h/`{}^|', 'http://h?x y', 'http://h#x y`',
  ' \t http://h/\n ', 'http://h/a\tb\nc', 'http://h/%', 'http://h/\u{1f600}',
  // Other schemes.
  'foo://host/p?q#f', 'foo:bar baz', 'foo://[::1]/', 'foo://H/p', 'foo://a b/', 'mailto:a@b', 'non-spec:/.//p',
  'a:/b/../..//c', 'foo://h/?\'"', 'git+ssh://git@h/r',
  'file:///c:/x/../y', 'file://localhost/etc', 'file:c|/d', 'file://host/share', 'file:/a/../../b',
  // Not URLs.
  'relay.example.com', '', 'http://', '//relay.example/', '1http://x/',
];

test('URLs read as Node reads them', () => {
  const out = execFileSync(driver, { input: inputs.map((i) => JSON.stringify(i)).join('\n') + '\n', encoding: 'utf8' });
  const answers = out.trimEnd().split('\n').map((line) => JSON.parse(line));
  assert.equal(answers.length, inputs.length);
  const differences = [];
  inputs.forEach((input, i) => {
    let expected;
    try {
      const u = new URL(input);
      expected = { href: u.href, host: u.host, pathname: u.pathname };
    } catch {
      expected = null;
    }
    const got = answers[i].error === undefined ? answers[i] : null;
    try {
      assert.deepEqual(got, expected);
    } catch {
      differences.push(`${JSON.stringify(input)}: ours ${JSON.stringify(answers[i])}, Node ${JSON.stringify(expected)}`);
    }
  });
  assert.deepEqual(differences, []);
});
