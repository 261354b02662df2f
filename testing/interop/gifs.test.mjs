// `vorn gifs` against the dev relay's GIF proxy: the information document
// read first, the exact request bodies (keys in byte order, the customer id
// worked out here), the rows printed, and the refusals of a relay that does
// not advertise a usable proxy, made before any POST.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { startRelay } from '../lib/relay-control.mjs';
import { party, watchRelay } from '../lib/relay-watch.mjs';
import { expectError, vornRunner } from '../lib/vorn-run.mjs';

const me = party('11'.repeat(32));
const ana = party('22'.repeat(32));

let relay;
const vorn = vornRunner(() => relay, me.skHex);
const { mark, traffic, published } = watchRelay(() => relay);

const customerId = (who, url = relay.httpUrl) =>
  createHash('sha256').update(Buffer.concat([Buffer.from(who.skHex, 'hex'), Buffer.from([0]), Buffer.from(url)])).digest('hex');
const searchBody = (query, locale, who = me) => JSON.stringify({ customer_id: customerId(who), locale, query });
const cdn = (slug, name) => `https://static.klipy.test/${slug}/${name}`;

before(async () => {
  relay = await startRelay();
});
after(async () => {
  await relay.stop();
});
beforeEach(async () => {
  await relay.reset();
  await mark();
});

test('search: the document, then the proxy, then the usable rows in provider order', async () => {
  const r = vorn(['gifs', 'search', '--query', 'cat', '--locale', 'fr_CA']);
  assert.equal(r.stderr, '');
  assert.equal(r.stdout, `[{"cdn_url":"${cdn('happy-cat-1', 'md.gif')}","slug":"happy-cat-1","title":"Happy Cat","width":320,"height":240,`
    + `"preview_url":"${cdn('happy-cat-1', 'sm.webp')}"}]\n`);
  assert.deepEqual(await traffic(), [
    { method: 'GET', path: '/info', body: '' },
    { method: 'POST', path: '/gif/search', body: searchBody('cat', 'fr_CA') },
  ]);
  const [info, search] = (await relay.requests()).slice(-2);
  assert.equal(info.headers.accept, 'application/nostr+json');
  assert.equal(info.headers.authorization, undefined, 'the document is read without authorisation');
  assert.equal(search.authPubkey, me.pk, 'the proxy call carries NIP-98 authorisation');
  assert.deepEqual(await published(), []);
});

test('search: trending without a query or with an empty one, the locale from LANG', async () => {
  const trending = `[{"cdn_url":"${cdn('happy-cat-1', 'md.gif')}","slug":"happy-cat-1","title":"Happy Cat","width":320,"height":240,`
    + `"preview_url":"${cdn('happy-cat-1', 'sm.webp')}"},`
    + `{"cdn_url":"${cdn('dancing-dog', 'md.gif')}","slug":"dancing-dog","title":"GIF","width":480,"height":270},`
    + `{"cdn_url":"${cdn('thumbs-up', 'hd.gif')}","slug":"thumbs-up","title":"Thumbs up","width":498,"height":280,`
    + `"preview_url":"${cdn('thumbs-up', 'xs.webp')}"}]\n`;
  const cases = [
    [[], { LANG: 'de_DE.UTF-8' }, searchBody('', 'de_DE')],
    [['--query', ''], { LANG: 'de_DE.UTF-8' }, searchBody('', 'de_DE')],
    [[], { LANG: 'C.UTF-8' }, searchBody('', 'en_US')],
    [[], {}, searchBody('', 'en_US')],
    // A given locale is sent as passed, even empty.
    [['--locale', ''], { LANG: 'de_DE.UTF-8' }, searchBody('', '')],
  ];
  for (const [args, env, body] of cases) {
    await mark();
    const r = vorn(['--format', 'compact', 'gifs', 'search', ...args], { env });
    assert.equal(r.stdout, trending, `${args} ${JSON.stringify(env)}`);
    assert.equal((await traffic())[1].body, body, `${args} ${JSON.stringify(env)}`);
  }
  // Another identity is another customer.
  await mark();
  vorn(['gifs', 'search', '--query', 'dog'], { key: ana.skHex });
  assert.equal((await traffic())[1].body, searchBody('dog', 'en_US', ana));
  assert.notEqual(customerId(ana), customerId(me));
});

test('search: the answer read through its envelope', async () => {
  const cases = [
    [{ data: { data: [] } }, 0, '[]\n'],
    [{ data: [] }, 4, 'GIF search response missing expected envelope data.data array'],
    ['<html>busy</html>', 4, /^invalid GIF search response: /],
  ];
  for (const [body, status, out] of cases) {
    await relay.scriptHttp({ method: 'POST', path: '/gif/search', status: 200, body });
    const r = vorn(['gifs', 'search', '--query', 'x']);
    if (status === 0) assert.equal(r.stdout, out);
    else expectError(r, status, 'error', out);
  }
});

test('share: the slug reported, {"accepted":true} whatever a successful proxy answers', async () => {
  for (const body of [undefined, 'ok', { accepted: false, anything: 1 }]) {
    await mark();
    if (body !== undefined) await relay.scriptHttp({ method: 'POST', path: '/gif/share', status: 200, body });
    const r = vorn(['gifs', 'share', '--slug', 'happy-cat-1']);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout, '{"accepted":true}\n');
    assert.deepEqual(await traffic(), [
      { method: 'GET', path: '/info', body: '' },
      { method: 'POST', path: '/gif/share', body: JSON.stringify({ customer_id: customerId(me), slug: 'happy-cat-1' }) },
    ]);
  }
  expectError(vorn(['gifs', 'share']), 1, 'user_error', /required arguments were not provided/);
});

test('the proxy paths come from the document', async () => {
  await relay.config({ info: { gif: { provider: 'klipy', search: '/proxy/klipy//find', share: '/proxy/klipy/share' } } });
  await relay.scriptHttp({ method: 'POST', path: '/proxy/klipy//find', status: 200, body: { data: { data: [] } } },
    { method: 'POST', path: '/proxy/klipy/share', status: 204 });
  assert.equal(vorn(['gifs', 'search']).stdout, '[]\n');
  assert.equal(vorn(['gifs', 'share', '--slug', 's']).stdout, '{"accepted":true}\n');
  assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`),
    ['GET /info', 'POST /proxy/klipy//find', 'GET /info', 'POST /proxy/klipy/share']);
});

test('a relay without a usable proxy fails both subcommands before any POST', async () => {
  const unsupported = 'this relay does not support GIF search (missing "vorn-gif" in supported_extensions)';
  const docs = [
    [{ supported_extensions: null }, unsupported],
    [{ supported_extensions: ['nip-50'] }, unsupported],
    [{ gif: null }, 'relay advertises vorn-gif but has no "gif" descriptor'],
    [{ gif: { provider: 'Klipy', search: '/gif/search', share: '/gif/share' } }, 'unsupported GIF provider "Klipy" (only "klipy" is supported)'],
    [{ gif: { search: '/gif/search', share: '/gif/share' } }, 'unsupported GIF provider "" (only "klipy" is supported)'],
    [{ gif: { provider: 'klipy', search: '/gif/../admin', share: '/gif/share' } },
      'relay gif descriptor search path is not a safe relay-relative path: "/gif/../admin"'],
    [{ gif: { provider: 'klipy', search: '/gif/search', share: '//evil.test/share' } },
      'relay gif descriptor share path is not a safe relay-relative path: "//evil.test/share"'],
  ];
  for (const [info, message] of docs) {
    await relay.reset();
    await relay.config({ info });
    await mark();
    expectError(vorn(['gifs', 'search', '--query', 'cat']), 4, 'error', message);
    expectError(vorn(['gifs', 'share', '--slug', 'x']), 4, 'error', message);
    assert.deepEqual((await traffic()).map((t) => `${t.method} ${t.path}`), ['GET /info', 'GET /info'], message);
  }
  await relay.reset();
  await relay.scriptHttp({ method: 'GET', path: '/info', status: 200, body: 'not json' });
  expectError(vorn(['gifs', 'search']), 4, 'error', /^invalid NIP-11 response: /);
});

test('errors of the relay pass through with their category', async () => {
  // The document is read once, without retries.
  await relay.scriptHttp({ method: 'GET', path: '/info', status: 503, body: { error: 'maintenance' } });
  expectError(vorn(['gifs', 'search']), 2, 'relay_error', /maintenance/);
  assert.deepEqual((await traffic()).map((t) => t.path), ['/info']);

  await mark();
  await relay.scriptHttp({ method: 'POST', path: '/gif/search', status: 401, body: { error: 'unauthorized: who are you' } });
  expectError(vorn(['gifs', 'search']), 3, 'auth_error', /unauthorized: who are you/);
  await relay.scriptHttp({ method: 'POST', path: '/gif/share', status: 400, body: { error: 'unknown slug' } });
  expectError(vorn(['gifs', 'share', '--slug', 'nope']), 2, 'relay_error', /unknown slug/);
});

test('help: the about texts, their long forms and the options', () => {
  const pages = [
    [['search', '-h'], ["Search or browse trending GIFs via the relay's KLIPY proxy", '--query <QUERY>',
      'Search text; omit or leave empty for trending', '--locale <LOCALE>', 'BCP 47 locale for provider results (default: $LANG or en_US)']],
    [['search', '--help'], ["Search or browse trending GIFs via the relay's KLIPY proxy.\n\nOmitting --query returns trending GIFs. "
      + 'The output is a JSON array of GIF objects; paste the `cdn_url` field directly into `vorn messages send --content` to share a GIF.']],
    [['share', '-h'], ['Report a selected GIF to the provider so it enters your Recents', '--slug <SLUG>', 'Provider GIF slug from a search result']],
    [['share', '--help'], ['Report a selected GIF to the provider so it enters your Recents.\n\n'
      + 'The slug is the provider identifier in the search result objects.']],
  ];
  for (const [args, texts] of pages) {
    const r = vorn(['gifs', ...args]);
    assert.equal(r.status, 0);
    for (const t of texts) assert.ok(r.stdout.includes(t), `${args}: ${t}\n${r.stdout}`);
  }
});
