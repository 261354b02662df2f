// vorn-acp against a dev relay that asks for NIP-42 authentication, reached
// through a URL that carries credentials (user information, a query token):
// the AUTH answer goes back to that relay with its own URL, the link comes
// up and subscribes (to membership notifications, a REQ the relay answers),
// its REST reads (channel discovery) pass NIP-98 with the URL's query kept
// after the path, and no other frame the relay sees holds the credentials.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startRelay, waitFor } from '../lib/relay-control.mjs';
import { keys, startHarness, SLOW } from '../lib/harness-run.mjs';

const token = 'Tok3nAbcdefGhij1234';
const password = 'pw-Sesame4711';

let relay;
before(async () => { relay = await startRelay({ auth: true }); });
after(async () => { await relay?.stop(); });

// [name, the relay URL as given, the credentials it carries]
const urls = [
  ['user information', (base) => base.replace('ws://', `ws://alice:${password}@`), [password]],
  ['a query token', (base) => `${base}/?t=${token}`, [token]],
  ['both', (base) => `${base.replace('ws://', `ws://alice:${password}@`)}/?t=${token}`, [password, token]],
];

for (const [name, urlOf, secrets] of urls) {
  test(`a relay URL with ${name}: authenticates, subscribes, and only the AUTH answer names it`, async () => {
    await relay.reset();
    const agent = keys();
    const h = startHarness({ url: urlOf(relay.url) }, agent);
    try {
      await h.waitLog('NIP-42 authentication successful', SLOW);
      await h.waitLog('subscribed to membership notifications', SLOW);
      await waitFor(async () => (await relay.connections()).some((c) => c.authed.includes(agent.pub)), { what: 'authed' });
      const discovery = await waitFor(async () => (await relay.requests({ path: '/query' }))
        .find((r) => r.status !== undefined), { what: 'channel discovery' });
      assert.equal(discovery.authPubkey, agent.pub, JSON.stringify(discovery));
      assert.equal(discovery.status, 200);
      assert.equal(discovery.url, secrets.includes(token) ? `/query?t=${token}` : '/query');
      assert.equal(h.child.exitCode, null, h.stderr());
      const inbound = (await relay.frames({ dir: 'in' })).filter((f) => f.text);
      assert.ok(inbound.some((f) => f.text.startsWith('["REQ"')), 'a subscription reached the relay');
      const carrying = inbound.filter((f) => secrets.some((s) => f.text.includes(s)));
      for (const f of carrying) assert.ok(f.text.startsWith('["AUTH"'), f.text);
      for (const s of secrets) {
        assert.doesNotMatch(h.stdout() + h.stderr(), new RegExp(s), 'the credentials are not shown');
      }
    } finally {
      await h.stop();
    }
  });
}
