// Hostile peers against the E2B connector: each credential a deploy holds,
// in each form a hostile peer may write it back in (testing/lib/peer-forms),
// delivered a few bytes at a time, in E2B's list, create and envd answers,
// and stacks of one to four encodings from a seeded generator. No reply and
// no line of standard error lets a reader recover any; an ordinary service
// text comes back as written.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { reply, newAgent } from '../lib/connector-run.mjs';
import { CHUNK, LAUNCH, ORDINARY, ORDINARY_SHOWN, authTag, RELAY_URL, credentials, everyForm, sigOf } from '../lib/hostile-deploys.mjs';

let dir;
before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostile-peers-e2b-')); });
after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('E2B: the list, create and envd answers', async () => {
  // The runs go in lanes, each with a fake control plane of its own, whose
  // scripted answers are that lane's.
  const LANES = 4;
  const KEY = 'e2b_5f3c9a0d7e1b4c2a8f6e0d9c';
  const fakes = [];
  try {
    for (let k = 0; k < LANES; k++) {
      fakes.push(await startFake(fileURLToPath(new URL('../e2b/main.mjs', import.meta.url)), ['--api-key', KEY]));
    }
    const image = path.join(dir, 'e2b-image');
    fs.mkdirSync(image);
    fs.writeFileSync(path.join(image, 'vorn-acp'), '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });
    const templates = { tpl: { path: `${image}:/usr/bin:/bin` } };
    const envOf = (k) => ({ E2B_API_KEY: KEY, HTTPS_PROXY: fakes[k].url, SSL_CERT_FILE: fileURLToPath(new URL('../e2b/tls/cert.pem', import.meta.url)) });
    const agent = newAgent();
    const sig = sigOf();
    const held = credentials(agent, sig, [{ name: 'the E2B API key', secret: KEY }]);
    const request = {
      op: 'deploy',
      provider_config: { template_id: 'tpl', domain: 'api.e2b.test', envd_domain: 'e2b.test' },
      agent: { relay_url: RELAY_URL, private_key_nsec: agent.nsec, auth_tag: authTag(sig),
        launch: { command: 'node', owner_pubkey: 'cd'.repeat(32), env: LAUNCH } },
    };
    for (const route of ['list', 'create', 'start']) {
      await everyForm(`E2B ${route}`, held, async (form, c, k) => {
        await fakes[k].post('/reset', { templates });
        const body = Buffer.isBuffer(form.text) ? { bodyBase64: form.text.toString('base64') }
          : { body: { code: 400, message: `invalid value ${form.text} in the request` } };
        await fakes[k].post('/script', { rules: [{ route, status: 400, chunkBytes: CHUNK, ...body }] });
        const r = await reply('vorn-backend-e2b', request, envOf(k));
        assert.equal(r.value.ok, false, r.line);
        return [r.value.error, r.stderr];
      }, LANES);
      await fakes[0].post('/reset', { templates });
      await fakes[0].post('/script', { rules: [{ route, status: 400, chunkBytes: CHUNK, bodyBase64: Buffer.from(ORDINARY).toString('base64') }] });
      const r = await reply('vorn-backend-e2b', request, envOf(0));
      assert.ok(r.value.error.includes(ORDINARY_SHOWN), `${route}: ${r.value.error}`);
    }
  } finally {
    await Promise.all(fakes.map((f) => f.stop()));
  }
});
