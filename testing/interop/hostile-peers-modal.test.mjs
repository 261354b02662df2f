// Hostile peers against the Modal connector: each credential a deploy
// holds, in each form a hostile peer may write it back in
// (testing/lib/peer-forms), delivered a few bytes at a time, in Modal's
// create answer and the sidecar's standard error. No reply and no line of
// standard error lets a reader recover any.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFake } from '../lib/fake-service.mjs';
import { reply, newAgent } from '../lib/connector-run.mjs';
import { CHUNK, LAUNCH, ORDINARY, ORDINARY_SHOWN, asText, authTag, RELAY_URL, credentials, everyForm, sigOf } from '../lib/hostile-deploys.mjs';

let dir;
before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostile-peers-modal-')); });
after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('Modal: the create answer and the sidecar\'s standard error', async () => {
  // A refused create is followed by the deploy's reads of the list, seconds
  // apart: the runs go in lanes, each with a fake service of its own, whose
  // scripted answers are that lane's.
  const LANES = 8;
  const fakes = [];
  try {
    for (let k = 0; k < LANES; k++) {
      fakes.push(await startFake(fileURLToPath(new URL('../modal/main.mjs', import.meta.url)), ['--token-id', 'ak-hostile', '--token-secret', 'as-6Hq2vT0mYc8Rk']));
    }
    const envOf = (k) => ({ MODAL_SERVER_URL: fakes[k].url, MODAL_TOKEN_ID: 'ak-hostile', MODAL_TOKEN_SECRET: 'as-6Hq2vT0mYc8Rk' });
    const agent = newAgent();
    const sig = sigOf();
    const held = credentials(agent, sig, [{ name: 'the Modal token secret', secret: 'as-6Hq2vT0mYc8Rk' }]);
    const request = {
      op: 'deploy',
      provider_config: { image: 'reg.example/harness@sha256:ab', environment: 'dev' },
      agent: { relay_url: RELAY_URL, private_key_nsec: agent.nsec, auth_tag: authTag(sig),
        launch: { command: 'ferlin', args: ['acp'], owner_pubkey: 'cd'.repeat(32), env: LAUNCH } },
    };
    await everyForm('Modal create', held, async (form, c, k) => {
      await fakes[k].post('/reset');
      await fakes[k].post('/script', { rules: [{ call: 'sandboxes/create', status: 400, chunkBytes: CHUNK,
        error: { code: 'invalid_argument', message: `invalid env value ${asText(form)}` } }] });
      const r = await reply('vorn-backend-modal', request, envOf(k));
      assert.equal(r.value.ok, false, r.line);
      return [r.value.error, r.stderr];
    }, LANES);
    await fakes[0].post('/reset');
    await fakes[0].post('/script', { rules: [{ call: 'sandboxes/create', status: 400, chunkBytes: CHUNK,
      error: { code: 'invalid_argument', message: ORDINARY } }] });
    const ordinary = await reply('vorn-backend-modal', request, envOf(0));
    assert.ok(ordinary.value.error.includes(ORDINARY_SHOWN), ordinary.value.error);
    // An error body of another shape is quoted as the JSON it is: its
    // colour codes, escaped there, go too.
    await fakes[0].post('/reset');
    await fakes[0].post('/script', { rules: [{ call: 'sandboxes/create', status: 400, chunkBytes: CHUNK, error: ORDINARY }] });
    const escaped = await reply('vorn-backend-modal', request, envOf(0));
    assert.ok(escaped.value.error.includes(JSON.stringify(ORDINARY_SHOWN).slice(1, -1)), escaped.value.error);
    // A sidecar that fails, writing the secret to its standard error a few
    // bytes at a time.
    const sidecars = Array.from({ length: LANES }, (_, k) => {
      const written = path.join(dir, `sidecar-stderr-${k}`);
      const sidecar = path.join(dir, `sidecar-${k}`);
      fs.writeFileSync(sidecar, `#!/bin/sh\ncat >/dev/null\ndd if="${written}" bs=${CHUNK} status=none >&2\nexit 3\n`, { mode: 0o755 });
      return { written, sidecar };
    });
    await everyForm('Modal sidecar standard error', held, async (form, c, k) => {
      fs.writeFileSync(sidecars[k].written, Buffer.isBuffer(form.text) ? form.text : `panic: ${form.text}\n`);
      const r = await reply('vorn-backend-modal', request, { ...envOf(k), VORN_MODAL_SIDECAR: sidecars[k].sidecar });
      assert.match(r.value.error, /sidecar exited with exit status: 3/, r.line);
      return [r.value.error, r.stderr];
    }, LANES);
  } finally {
    await Promise.all(fakes.map((f) => f.stop()));
  }
});
