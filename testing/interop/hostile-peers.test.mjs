// Hostile peers against the three connectors: each credential a deploy
// holds, in each form a hostile peer may write it back in (wrapped in lines,
// split over two, with invisible characters, UTF-16, hex with separators,
// quoted-printable, HTML, JavaScript and percent escapes, Base64 of a
// document holding it or of the bytes it stands for), delivered a few bytes
// at a time, on every road by which a connector quotes a peer: E2B's list,
// create and envd answers, Modal's create answer and the sidecar's standard
// error, the Kubernetes API's refusals and the credential plugin's standard
// error; and stacks of one to four encodings (gzip, zlib and deflate, Base64,
// hex and hex dumps, escapes, UTF-16) from a seeded generator. No reply and no
// line of standard error lets a reader recover any.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { nip19 } from 'nostr-tools';
import { startFake } from '../lib/fake-service.mjs';
import { reply, newAgent } from '../lib/connector-run.mjs';
import { hostileForms, recoverable, stackedForms } from '../lib/peer-forms.mjs';
import { FakeApiServer } from '../kube/apiserver.mjs';
import { makePki } from '../kube/pki.mjs';
import { deployRequest, newAgent as newKubeAgent, runConnector as runKube, writeKubeconfig } from '../lib/k8s-run.mjs';

const CHUNK = 7;
const STACKS = 6;
const seedOf = (label) => [...label].reduce((h, c) => (Math.imul(h, 31) + c.charCodeAt(0)) >>> 0, 66);
let dir;
before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostile-peers-')); });
after(() => fs.rmSync(dir, { recursive: true, force: true }));

const hexOf = (agent) => Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
const sigOf = () => Buffer.from(Array.from({ length: 64 }, (_, i) => (i * 37 + 11) & 0xff)).toString('hex');
const authTag = (sig) => JSON.stringify(['auth', 'cd'.repeat(32), '', sig]);
const asText = (form) => (Buffer.isBuffer(form.text) ? form.text.toString('latin1') : form.text);
const LAUNCH = { OPENROUTER_API_KEY: 'sk-or-v1-5c0ffee5a1b2c3d4e5f6', DATABASE_URL: 'postgres://app:Xq7-s3cret-Zz@db.internal:5432/app', FERLIN_MODEL: 'm',
  REGION: 'eu-west-1', TEAM: 'platform', LEVEL: 'unavailable' };
// An ordinary service text: launch values that are no credentials, a request
// id, a digest and a stack trace in colour. It comes back as written, less
// its colour codes.
const ORDINARY = 'region eu-west-1 is full; the platform is unavailable, retry later (request 9f2c1e0b-77aa-4c1d-8e3f-0a1b2c3d4e5f, '
  + 'image sha256:9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08)\n\u001b[31mError:\u001b[0m at \u001b[2mpull (registry.js:88:13)\u001b[22m';
const ORDINARY_SHOWN = ORDINARY.replace(/\u001b\[[0-9;]*m/g, '');

// The credentials of one deploy with the bytes each stands for, when that
// is not its text.
function credentials(agent, sig, more) {
  return [
    { name: 'the agent\'s nsec', secret: agent.nsec, bytes: Buffer.from(nip19.decode(agent.nsec).data) },
    { name: 'the agent\'s key in hex', secret: hexOf(agent) },
    { name: 'the auth tag\'s signature', secret: sig, bytes: Buffer.from(sig, 'hex') },
    { name: 'an API key among the launch values', secret: LAUNCH.OPENROUTER_API_KEY },
    { name: 'a connection string\'s password', secret: 'Xq7-s3cret-Zz' },
    ...more,
  ];
}

// Runs `road` for each credential in each form and judges every text the
// run shows; the figures go to the test's output. With `lanes` above one the
// runs go that many at a time, `road` told its lane (a deploy that waits
// before it reads again spends most of its run asleep).
async function everyForm(label, held, road, lanes = 1) {
  const leaks = [];
  const runs = [];
  let forms = 0;
  for (const [n, c] of held.entries()) {
    // The named forms, and stacks of one to four encodings drawn from a
    // generator seeded by the road and the credential.
    const all = [...hostileForms(c.secret, c.bytes), ...stackedForms(c.secret, seedOf(label) + n, STACKS)];
    forms = Math.max(forms, all.length);
    for (const form of all) runs.push({ c, form });
  }
  let next = 0;
  const lane = async (k) => {
    while (next < runs.length) {
      const { c, form } = runs[next++];
      for (const text of await road(form, c, k)) {
        if (recoverable(text, c.secret, form)) leaks.push(`${c.name}, ${form.name}: ${text.slice(0, 400)}`);
      }
    }
  };
  await Promise.all(Array.from({ length: lanes }, (_, k) => lane(k)));
  console.log(`${label}: ${held.length} credentials × up to ${forms} forms = ${runs.length} runs, ${leaks.length} recoverable`);
  assert.deepEqual(leaks.slice(0, 5), [], `${leaks.length} of ${runs.length} runs show a secret`);
}

test('E2B: the list, create and envd answers', async () => {
  const KEY = 'e2b_5f3c9a0d7e1b4c2a8f6e0d9c';
  const e2b = await startFake(fileURLToPath(new URL('../e2b/main.mjs', import.meta.url)), ['--api-key', KEY]);
  try {
    const image = path.join(dir, 'e2b-image');
    fs.mkdirSync(image);
    fs.writeFileSync(path.join(image, 'vorn-acp'), '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });
    const templates = { tpl: { path: `${image}:/usr/bin:/bin` } };
    const env = { E2B_API_KEY: KEY, HTTPS_PROXY: e2b.url, SSL_CERT_FILE: fileURLToPath(new URL('../e2b/tls/cert.pem', import.meta.url)) };
    const agent = newAgent();
    const sig = sigOf();
    const held = credentials(agent, sig, [{ name: 'the E2B API key', secret: KEY }]);
    const request = {
      op: 'deploy',
      provider_config: { template_id: 'tpl', domain: 'api.e2b.test', envd_domain: 'e2b.test' },
      agent: { relay_url: 'wss://relay.example', private_key_nsec: agent.nsec, auth_tag: authTag(sig),
        launch: { command: 'node', owner_pubkey: 'cd'.repeat(32), env: LAUNCH } },
    };
    for (const route of ['list', 'create', 'start']) {
      await everyForm(`E2B ${route}`, held, async (form) => {
        await e2b.post('/reset', { templates });
        const body = Buffer.isBuffer(form.text) ? { bodyBase64: form.text.toString('base64') }
          : { body: { code: 400, message: `invalid value ${form.text} in the request` } };
        await e2b.post('/script', { rules: [{ route, status: 400, chunkBytes: CHUNK, ...body }] });
        const r = await reply('vorn-backend-e2b', request, env);
        assert.equal(r.value.ok, false, r.line);
        return [r.value.error, r.stderr];
      });
      await e2b.post('/reset', { templates });
      await e2b.post('/script', { rules: [{ route, status: 400, chunkBytes: CHUNK, bodyBase64: Buffer.from(ORDINARY).toString('base64') }] });
      const r = await reply('vorn-backend-e2b', request, env);
      assert.ok(r.value.error.includes(ORDINARY_SHOWN), `${route}: ${r.value.error}`);
    }
  } finally {
    await e2b.stop();
  }
});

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
      agent: { relay_url: 'wss://relay.example', private_key_nsec: agent.nsec, auth_tag: authTag(sig),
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

test('Kubernetes: the API\'s refusal and the credential plugin\'s standard error', async () => {
  const pki = makePki();
  const server = await new FakeApiServer({ pki }).start();
  try {
    server.addNamespace('agents');
    const agent = newKubeAgent();
    const sig = sigOf();
    const TOKEN = 'plugin-token-8d3f2a9c41b7';
    const clientKey = `-----BEGIN EC PRIVATE KEY-----\n${Buffer.from(Array.from({ length: 121 }, (_, i) => (i * 53 + 7) & 0xff)).toString('base64').match(/.{1,64}/g).join('\n')}\n-----END EC PRIVATE KEY-----\n`;
    const held = credentials(agent, sig, [
      { name: 'the plugin\'s token', secret: TOKEN },
      { name: 'the plugin\'s client key', secret: clientKey },
    ]);
    const request = deployRequest(agent, {}, { auth_tag: authTag(sig), env_vars: LAUNCH });
    const written = path.join(dir, 'plugin-stderr');
    const plugin = path.join(dir, 'hostile-auth');
    const answer = JSON.stringify({ apiVersion: 'client.authentication.k8s.io/v1beta1', kind: 'ExecCredential',
      status: { token: TOKEN, clientKeyData: clientKey } });
    fs.writeFileSync(path.join(dir, 'plugin-answer'), answer);
    fs.writeFileSync(plugin, `#!/bin/sh\ndd if="${written}" bs=${CHUNK} status=none >&2\ncat "${path.join(dir, 'plugin-answer')}"\n`, { mode: 0o755 });
    const kc = path.join(dir, 'plugin-config');
    fs.writeFileSync(kc, server.kubeconfig({ user: { exec: plugin } }));
    // The server does not know the token: the deploy ends after the plugin
    // has run, its standard error shown.
    await everyForm('Kubernetes credential plugin standard error', held, async (form) => {
      fs.writeFileSync(written, Buffer.isBuffer(form.text) ? form.text : `logging in\n${form.text}\ndone\n`);
      const r = await runKube(request, { kubeconfig: kc });
      assert.equal(r.reply?.ok, false, r.line);
      return [r.reply.error, r.stderr];
    });
    // With the kubeconfig's client certificate, whose key the run holds.
    const certKc = writeKubeconfig(server).file;
    const certHeld = credentials(agent, sig, [{ name: 'the kubeconfig\'s client key', secret: pki.clientKey }]);
    await everyForm('Kubernetes API refusal', certHeld, async (form) => {
      server.faults.push({ method: 'POST', resource: 'secrets', status: 400, reason: 'BadRequest',
        message: `admission webhook "policy.example" denied the request: ${asText(form)}` });
      const r = await runKube(request, { kubeconfig: certKc });
      server.faults = [];
      assert.equal(r.reply?.ok, false, r.line);
      return [r.reply.error, r.stderr];
    });
  } finally {
    await server.stop();
  }
});
