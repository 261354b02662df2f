// Hostile peers against the Kubernetes connector: each credential a deploy
// holds, in each form a hostile peer may write it back in
// (testing/lib/peer-forms), delivered a few bytes at a time, in the API's
// refusals and the credential plugin's standard error. No reply and no line
// of standard error lets a reader recover any.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { FakeApiServer } from '../kube/apiserver.mjs';
import { makePki } from '../kube/pki.mjs';
import { deployRequest, newAgent, runConnector } from '../lib/k8s-run.mjs';
import { CHUNK, LAUNCH, asText, authTag, RELAY_URL, credentials, everyForm, sigOf } from '../lib/hostile-deploys.mjs';

let dir;
before(() => { dir = fs.mkdtempSync(path.join(os.tmpdir(), 'hostile-peers-kubernetes-')); });
after(() => fs.rmSync(dir, { recursive: true, force: true }));

test('Kubernetes: the API\'s refusal and the credential plugin\'s standard error', async () => {
  // The runs go in lanes, each with an API server, a plugin and kubeconfig
  // files of its own: a lane's scripted refusal is seen by its runs alone.
  const LANES = 4;
  const pki = makePki();
  const servers = [];
  try {
    for (let k = 0; k < LANES; k++) {
      const server = await new FakeApiServer({ pki }).start();
      servers.push(server);
      server.addNamespace('agents');
    }
    const agent = newAgent();
    const sig = sigOf();
    const TOKEN = 'plugin-token-8d3f2a9c41b7';
    const clientKey = `-----BEGIN EC PRIVATE KEY-----\n${Buffer.from(Array.from({ length: 121 }, (_, i) => (i * 53 + 7) & 0xff)).toString('base64').match(/.{1,64}/g).join('\n')}\n-----END EC PRIVATE KEY-----\n`;
    const held = credentials(agent, sig, [
      { name: 'the plugin\'s token', secret: TOKEN },
      { name: 'the plugin\'s client key', secret: clientKey },
    ]);
    const request = deployRequest(agent, {}, { relay_url: RELAY_URL, auth_tag: authTag(sig), env_vars: LAUNCH });
    const answer = JSON.stringify({ apiVersion: 'client.authentication.k8s.io/v1beta1', kind: 'ExecCredential',
      status: { token: TOKEN, clientKeyData: clientKey } });
    fs.writeFileSync(path.join(dir, 'plugin-answer'), answer);
    const lanes = servers.map((server, k) => {
      const written = path.join(dir, `plugin-stderr-${k}`);
      const plugin = path.join(dir, `hostile-auth-${k}`);
      fs.writeFileSync(plugin, `#!/bin/sh\ndd if="${written}" bs=${CHUNK} status=none >&2\ncat "${path.join(dir, 'plugin-answer')}"\n`, { mode: 0o755 });
      const pluginKc = path.join(dir, `plugin-config-${k}`);
      fs.writeFileSync(pluginKc, server.kubeconfig({ user: { exec: plugin } }));
      // With the kubeconfig's client certificate, whose key the run holds.
      const certKc = path.join(dir, `cert-config-${k}`);
      fs.writeFileSync(certKc, server.kubeconfig());
      return { server, written, pluginKc, certKc };
    });
    // The server does not know the token: the deploy ends after the plugin
    // has run, its standard error shown.
    await everyForm('Kubernetes credential plugin standard error', held, async (form, c, k) => {
      fs.writeFileSync(lanes[k].written, Buffer.isBuffer(form.text) ? form.text : `logging in\n${form.text}\ndone\n`);
      const r = await runConnector(request, { kubeconfig: lanes[k].pluginKc });
      assert.equal(r.reply?.ok, false, r.line);
      return [r.reply.error, r.stderr];
    }, LANES);
    const certHeld = credentials(agent, sig, [{ name: 'the kubeconfig\'s client key', secret: pki.clientKey }]);
    await everyForm('Kubernetes API refusal', certHeld, async (form, c, k) => {
      const { server, certKc } = lanes[k];
      server.faults.push({ method: 'POST', resource: 'secrets', status: 400, reason: 'BadRequest',
        message: `admission webhook "policy.example" denied the request: ${asText(form)}` });
      const r = await runConnector(request, { kubeconfig: certKc });
      server.faults = [];
      assert.equal(r.reply?.ok, false, r.line);
      return [r.reply.error, r.stderr];
    }, LANES);
  } finally {
    await Promise.all(servers.map((s) => s.stop()));
  }
});
