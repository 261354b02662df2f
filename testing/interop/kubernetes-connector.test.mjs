// vorn-backend-kubernetes end to end against the fake API server: the
// connector protocol on stdin and stdout, the reconciler's roads, races
// between runs, and what kubectl sees of the objects it made.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';
import { nip19 } from 'nostr-tools';
import { FakeApiServer, phases } from '../kube/apiserver.mjs';
import { makePki } from '../kube/pki.mjs';
import { deployRequest, fingerprint, IMAGE, newAgent, runConnector, startConnector, writeKubeconfig } from '../lib/k8s-run.mjs';
import { forms, hostileQuote } from '../lib/peer-forms.mjs';

const execFileP = promisify(execFile);
let pki;
before(() => { pki = makePki(); });

const servers = [];
after(async () => { for (const s of servers) await s.stop(); });

async function cluster(options = {}) {
  const server = await new FakeApiServer({ pki, ...options }).start();
  servers.push(server);
  server.addNamespace('agents');
  const kc = writeKubeconfig(server, options.kubeconfig);
  return { server, kc: kc.file, dir: kc.dir };
}

async function kubectl(kc, args) {
  const { stdout } = await execFileP('kubectl', ['--kubeconfig', kc, ...args], { env: { PATH: process.env.PATH, HOME: '/nonexistent' } });
  return stdout;
}

// The names the connector writes for an agent with only an auth tag.
const HARNESS_KEYS = ['NOSTR_PRIVATE_KEY', 'VORN_ACP_EXIT_AFTER_INACTIVITY', 'VORN_ACP_MCP_COMMAND', 'VORN_AUTH_TAG',
  'VORN_MANAGED_AGENT_START_NONCE', 'VORN_PRIVATE_KEY', 'VORN_RELAY_URL'];
const CONFIG = { namespace: 'agents', image: IMAGE };
const secretsOf = (server) => server.list('secrets', 'agents').map((s) => s.metadata.name).sort();
const decoded = (secret) => Object.fromEntries(Object.entries(secret.data).map(([k, v]) => [k, Buffer.from(v, 'base64').toString()]));

function deployed(agent) {
  return `{"ok":true,"agent_id":"${agent.pod}"}\n`;
}

test('info: the exact reply and key order, with no kubeconfig touched', async () => {
  const r = await runConnector({ op: 'info', agent: { relay_url: 5 }, extra: true }, { env: { KUBECONFIG: '/nonexistent/x' } });
  assert.equal(r.status, 0);
  assert.ok(r.line.endsWith('}\n') && r.line.indexOf('\n') === r.line.length - 1);
  assert.deepEqual(Object.keys(r.reply), ['ok', 'name', 'version', 'protocol_version', 'description', 'config_schema']);
  assert.equal(r.line.slice(0, r.line.indexOf(',"config_schema"')),
    '{"ok":true,"name":"kubernetes","version":"0.1.0","protocol_version":1,"description":"Runs agents as pods in a Kubernetes cluster"');
  const schema = r.reply.config_schema;
  assert.deepEqual(Object.keys(schema), ['properties', 'required', 'type']);
  assert.deepEqual(Object.keys(schema.properties), [...Object.keys(schema.properties)].sort());
  assert.match(schema.properties.namespace.default, /^vorn-agents-[a-z0-9]{6}$/);
  assert.deepEqual(schema.required, ['namespace', 'image']);
  const again = await runConnector({ op: 'info' });
  assert.notEqual(again.reply.config_schema.properties.namespace.default, schema.properties.namespace.default);
});

test('the front refuses before any work, each with its text', async () => {
  const agent = newAgent();
  const cases = [
    ['', /^\{"ok":false,"error":"request is not valid JSON: /],
    ['{"op":"info"} trailing', /^\{"ok":false,"error":"request is not valid JSON: /],
    [{ op: 'info', agent: { provider: ' relay-mesh ' } },
      /^\{"ok":false,"error":"deploy refused: this agent is configured for shared compute \(relay-mesh\), which runs on the relay rather than in a pod\. Switch the agent to a local runtime before deploying it to Kubernetes\."\}\n$/],
    [{ op: 'Info' }, /could not understand the request: unknown variant \\"Info\\", expected `info` or `deploy`/],
    [{ op: 'deploy', agent: { relay_url: 'x' } }, /could not understand the request: missing field `private_key_nsec`/],
    [{ op: 'deploy', agent: { relay_url: 'x', private_key_nsec: agent.nsec } },
      /"provider_config\.namespace is required: the info schema supplies a generated default, so an empty value means the form was cleared"/],
    [{ op: 'deploy', agent: { relay_url: 'x', private_key_nsec: 'nsec1nope' }, provider_config: [] },
      /"provider_config must be a JSON object"/],
    // The configuration is checked before the key.
    [{ op: 'deploy', agent: { relay_url: 'x', private_key_nsec: 'nsec1nope' }, provider_config: { namespace: 'a', image: 'x:1' } },
      /"provider_config\.image \\"x:1\\" is not digest-pinned/],
    [deployRequest({ nsec: 'npub1xyz' }), /"private_key_nsec is not a decodable nsec1 key"/],
    [deployRequest(agent, {}, { env_vars: { 'A-B': '1' } }), /"env key \\"A-B\\" is not a POSIX environment variable name/],
    [deployRequest(agent), /^\{"ok":false,"error":"could not load kubeconfig for context \(current\): no kubeconfig found/],
    [deployRequest(agent, { context: 'prod' }), /"could not load kubeconfig for context prod: /],
  ];
  for (const [input, expected] of cases) {
    const r = await runConnector(input);
    assert.equal(r.status, 0, r.stderr);
    assert.match(r.line, expected);
  }
});

test('create, then adopt the running pod with only the preflight and one observation', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  const first = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(first.line, deployed(agent), first.stderr);
  assert.deepEqual(server.invalidBodies, []);
  const pods = server.list('pods', 'agents');
  assert.equal(pods.length, 1);
  const [secretName] = secretsOf(server);
  assert.equal(pods[0].spec.containers[0].envFrom[0].secretRef.name, secretName);
  assert.equal(pods[0].metadata.annotations['vorn.dev/create-intent'], fingerprint(CONFIG, HARNESS_KEYS));
  const env = decoded(server.list('secrets', 'agents')[0]);
  assert.deepEqual(Object.keys(env).sort(), HARNESS_KEYS);
  assert.equal(env.VORN_MANAGED_AGENT_START_NONCE, secretName.slice(-8));
  assert.equal(env.VORN_PRIVATE_KEY, agent.nsec);

  const before = server.requests.length;
  const second = await runConnector(deployRequest(agent, { cpu_limit: '3' }), { kubeconfig: kc });
  assert.equal(second.line, deployed(agent));
  const made = server.requests.slice(before).map((r) => `${r.method} ${r.path}`);
  assert.deepEqual(made, [
    'GET /api/v1/namespaces/agents',
    'GET /api/v1/namespaces/agents/pods',
    'GET /api/v1/namespaces/agents/secrets',
    `GET /api/v1/namespaces/agents/pods/${agent.pod}`,
  ]);
  assert.ok(server.requests.slice(before).every((r) => r.who === 'cert:vorn-test-user'));
  assert.equal(server.requests[before + 1].query.labelSelector,
    `vorn.dev/agent-pubkey=${agent.pubkey.slice(0, 32)},app.kubernetes.io/managed-by=vorn-backend-kubernetes`);

  // kubectl lists and reads what the connector made.
  const listed = JSON.parse(await kubectl(kc, ['get', 'pods', '-n', 'agents', '-o', 'json']));
  assert.deepEqual(listed.items.map((p) => p.metadata.name), [agent.pod]);
  const secret = JSON.parse(await kubectl(kc, ['get', 'secret', secretName, '-n', 'agents', '-o', 'json']));
  assert.equal(secret.immutable, true);
  assert.match(await kubectl(kc, ['get', 'pods', '-n', 'agents', '-l', 'app.kubernetes.io/managed-by=vorn-backend-kubernetes']), new RegExp(agent.pod));
});

test('a starting pod of the same intent is polled; one of another intent is replaced with preconditions', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  assert.equal((await runConnector(deployRequest(agent), { kubeconfig: kc })).line, deployed(agent));
  const pod = server.list('pods', 'agents')[0];
  pod.status = phases.pending();
  server.later(2500, () => { pod.status = phases.running(); });
  const before = server.requests.length;
  const polled = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(polled.line, deployed(agent));
  assert.ok(polled.ms >= 2000, `waited ${polled.ms} ms`);
  assert.equal(server.requests.slice(before).filter((r) => r.method !== 'GET').length, 0);

  // Another intent while starting: deleted with the observed uid and
  // version (a conflict on the first try is retried), then recreated.
  pod.status = phases.pending();
  pod.metadata.annotations['vorn.dev/create-intent'] = 'an-older-intent';
  const { uid } = pod.metadata;
  server.faults.push({ method: 'DELETE', resource: 'pods', status: 409, reason: 'Conflict', message: 'injected conflict' });
  const replaced = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(replaced.line, deployed(agent), replaced.stderr);
  const deletes = server.requests.filter((r) => r.method === 'DELETE' && r.path.endsWith(`/pods/${agent.pod}`));
  assert.equal(deletes.length, 2);
  assert.equal(deletes[0].fault, 'Conflict');
  assert.equal(deletes[1].body.preconditions.uid, uid);
  assert.ok(deletes[1].body.preconditions.resourceVersion);
  const now = server.list('pods', 'agents');
  assert.equal(now.length, 1);
  assert.notEqual(now[0].metadata.uid, uid);
  assert.deepEqual(server.invalidBodies, []);
});

test('image pull failures and a pod that does not stay running', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  server.podScript = () => [[0, phases.pending()], [200, phases.pullFailure('rpc error: pull access denied, repository does not exist')]];
  const pull = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(pull.reply.error, `${agent.pod} did not start: the cluster is not authorized to pull ${IMAGE} from reg.example. This pull retries indefinitely and will not succeed on its own: grant the cluster's nodes access to that registry.`);
  assert.equal(server.list('pods', 'agents').length, 1);

  // The same intent again fails the same way, naming the pod's own image;
  // a corrected image replaces the stuck pod.
  const again = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.match(again.reply.error, /did not start: the cluster is not authorized to pull reg\.example\/team\/agent@/);
  server.podScript = () => [[0, phases.pending()], [200, phases.running()]];
  const fixedImage = `reg.example/team/agent@sha256:${'b'.repeat(64)}`;
  const fixed = await runConnector(deployRequest(agent, { image: fixedImage }), { kubeconfig: kc });
  assert.equal(fixed.line, deployed(agent), fixed.stderr);
  assert.equal(server.list('pods', 'agents')[0].spec.containers[0].image, fixedImage);

  const exiting = newAgent();
  server.podScript = () => [[0, phases.pending()], [300, phases.exited(1)]];
  const exited = await runConnector(deployRequest(exiting), { kubeconfig: kc });
  assert.equal(exited.reply.error, `${exiting.pod} was created by this deploy and did not stay running: the container exited with code 1 (Error). Not retrying in this call — an immediate exit recurs until its cause is fixed. Check the agent's configuration and press Start to try again.`);
  // The next deploy collects the exited pod and its Secret and starts anew.
  server.podScript = () => [[0, phases.pending()], [200, phases.running()]];
  const secretsBefore = secretsOf(server).filter((n) => n.startsWith(exiting.pod));
  const restarted = await runConnector(deployRequest(exiting), { kubeconfig: kc });
  assert.equal(restarted.line, deployed(exiting), restarted.stderr);
  const secretsAfter = secretsOf(server).filter((n) => n.startsWith(exiting.pod));
  assert.equal(secretsAfter.length, 1);
  assert.ok(!secretsBefore.includes(secretsAfter[0]));
});

test('a foreign pod of the agent\'s name is refused and the attempt leaves no Secret', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  server.put('pods', { apiVersion: 'v1', kind: 'Pod', metadata: { name: agent.pod, namespace: 'agents', labels: { app: 'other' } },
    spec: { containers: [{ name: 'x', image: 'busybox' }] }, status: phases.running() });
  const r = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(r.reply.error, `a pod named ${agent.pod} already exists in this namespace but is not managed by this provider for this agent (it lacks the management marker or carries a different agent identity). Remove it, or deploy this agent to a different namespace.`);
  assert.deepEqual(secretsOf(server), []);
  assert.equal(server.count('POST', 'secrets'), 1);
});

test('garbage collection of what earlier runs left', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  assert.equal((await runConnector(deployRequest(agent), { kubeconfig: kc })).line, deployed(agent));
  const [liveSecret] = secretsOf(server);
  const pod = server.list('pods', 'agents')[0];
  pod.status = phases.exited(0, 'Completed');
  const labels = pod.metadata.labels;
  const annotations = { 'vorn.dev/agent-pubkey-full': agent.pubkey };
  const old = new Date(Date.now() - 1300 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
  server.put('secrets', { apiVersion: 'v1', kind: 'Secret', metadata: { name: `${agent.pod}-0000dead`, namespace: 'agents', labels, annotations, creationTimestamp: old }, stringData: { A: '1' } });
  server.put('secrets', { apiVersion: 'v1', kind: 'Secret', metadata: { name: `${agent.pod}-0000beef`, namespace: 'agents', labels, annotations }, stringData: { A: '1' } });
  server.put('secrets', { apiVersion: 'v1', kind: 'Secret', metadata: { name: 'unrelated', namespace: 'agents', creationTimestamp: old }, stringData: { A: '1' } });

  // Without a Date header only the exited pod's own Secret goes.
  server.omitDate = true;
  const r = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(r.line, deployed(agent), r.stderr);
  let left = secretsOf(server);
  assert.ok(!left.includes(liveSecret));
  assert.ok(left.includes(`${agent.pod}-0000dead`) && left.includes(`${agent.pod}-0000beef`) && left.includes('unrelated'));
  server.omitDate = false;
  assert.equal((await runConnector(deployRequest(agent), { kubeconfig: kc })).line, deployed(agent));
  left = secretsOf(server);
  assert.ok(!left.includes(`${agent.pod}-0000dead`));
  assert.ok(left.includes(`${agent.pod}-0000beef`) && left.includes('unrelated'));
  assert.equal(left.length, 3);  // the running pod's, the young one, the foreign one
});

test('a pod list refused by the API skips the preflight pass with the API\'s message', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  server.faults.push({ method: 'GET', resource: 'pods', list: true, status: 500, reason: 'InternalError', message: 'etcdserver: request timed out' });
  const r = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(r.line, deployed(agent), r.stderr);
  assert.match(r.stderr, /^gc: preflight pass skipped: could not list pods: etcdserver: request timed out \(HTTP 500, reason InternalError\)$/m);
});

test('a list whose body is cut off is told from one that could not be asked for', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  server.faults.push({ method: 'GET', resource: 'pods', list: true, cut: true });
  const r = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(r.line, deployed(agent), r.stderr);
  assert.match(r.stderr, new RegExp(`^gc: preflight pass skipped: could not read the pods list body: error reading response from ${server.url.replace(/\./g, '\\.')}/api/v1/namespaces/agents/pods: `, 'm'));
  server.faults.push({ method: 'GET', resource: 'secrets', list: true, cut: true });
  const s = await runConnector(deployRequest(newAgent()), { kubeconfig: kc });
  assert.match(s.stderr, /^gc: preflight pass skipped: could not read the secrets list body: /m);
});

test('namespaces: created when missing, and the refusals', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  const r = await runConnector(deployRequest(agent, { namespace: 'fresh' }), { kubeconfig: kc });
  assert.equal(r.line, deployed(agent), r.stderr);
  assert.ok(server.objects.namespaces.has('fresh'));
  server.forbid.add('create namespaces');
  const forbidden = await runConnector(deployRequest(agent, { namespace: 'locked' }), { kubeconfig: kc });
  assert.equal(forbidden.reply.error, 'not authorized to create namespace locked. Ask a cluster administrator to run `kubectl create namespace locked`, then try again.');
  server.forbid.add('get namespaces');
  const unreadable = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.match(unreadable.reply.error, /^could not check whether namespace agents exists: namespaces is forbidden: /);
  assert.equal(server.count('POST', 'namespaces'), 2);
});

test('ten deploys of one agent at once converge on one pod and leave no attempt\'s Secret', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  // An earlier, still starting pod of another intent: every run wants to
  // replace it; the server is slow and refuses the first deletion.
  server.podScript = () => [[0, phases.pending()], [600, phases.running()]];
  const stale = server.put('pods', { apiVersion: 'v1', kind: 'Pod',
    metadata: { name: agent.pod, namespace: 'agents',
      labels: { 'vorn.dev/agent-pubkey': agent.pubkey.slice(0, 32), 'app.kubernetes.io/managed-by': 'vorn-backend-kubernetes', 'vorn.dev/binding-version': '1' },
      annotations: { 'vorn.dev/agent-pubkey-full': agent.pubkey, 'vorn.dev/create-intent': 'older' } },
    spec: { terminationGracePeriodSeconds: 60, containers: [{ name: 'agent', image: IMAGE, envFrom: [{ secretRef: { name: `${agent.pod}-00000001` } }] }] },
    status: phases.pending() });
  server.delayMs = 40;
  server.faults.push({ method: 'DELETE', resource: 'pods', status: 409, reason: 'Conflict', message: 'injected conflict' });
  // The first Secret waits (a few seconds at most) for a second run to reach
  // its own, so the runs race however fast this machine starts them.
  let secondSecret;
  const raced = new Promise((resolve) => { secondSecret = resolve; });
  let secretPosts = 0;
  server.holds.set('POST secrets', async () => {
    if (++secretPosts > 1) return secondSecret();
    await Promise.race([raced, new Promise((resolve) => setTimeout(resolve, 5000))]);
  });
  const runs = Array.from({ length: 10 }, () => startConnector(deployRequest(agent), { kubeconfig: kc }).done);
  const results = await Promise.all(runs);
  for (const r of results) assert.equal(r.line, deployed(agent), r.stderr);
  const pods = server.list('pods', 'agents');
  assert.equal(pods.length, 1);
  assert.notEqual(pods[0].metadata.uid, stale.metadata.uid);
  assert.deepEqual(secretsOf(server), [pods[0].spec.containers[0].envFrom[0].secretRef.name]);
  assert.ok(server.count('POST', 'secrets') >= 2, 'the runs raced to create');
  assert.deepEqual(server.invalidBodies, []);
  server.holds.clear();
});

test('a deploy killed between its Secret and its pod leaves only what the next deploy collects', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  let reached;
  const secretMade = new Promise((resolve) => { reached = resolve; });
  server.holds.set('POST pods', async (req) => {
    reached();
    await new Promise((resolve) => req.socket.once('close', resolve));
  });
  const run = startConnector(deployRequest(agent), { kubeconfig: kc });
  await secretMade;
  run.child.kill('SIGKILL');
  await run.done;
  server.holds.clear();
  const orphan = secretsOf(server);
  assert.equal(orphan.length, 1);
  assert.equal(server.list('pods', 'agents').length, 0);
  // Once old enough by the cluster's clock, the next deploy collects it.
  server.clockOffsetSeconds = 1201;
  const next = await runConnector(deployRequest(agent), { kubeconfig: kc });
  assert.equal(next.line, deployed(agent), next.stderr);
  const left = secretsOf(server);
  assert.equal(left.length, 1);
  assert.notEqual(left[0], orphan[0]);
  assert.equal(server.list('pods', 'agents')[0].spec.containers[0].envFrom[0].secretRef.name, left[0]);
});

test('an exec plugin gives the connector the token it gives kubectl, on a PATH without unsafe entries', async () => {
  const { server, dir } = await cluster({ tokens: ['exec-token-42'] });
  const bin = join(dir, 'plugins');
  mkdirSync(bin);
  const plugin = join(bin, 'fake-auth');
  writeFileSync(plugin, `#!/bin/sh\necho "$PATH" >> "${join(dir, 'paths')}"\n` +
    `echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"exec-token-42"}}'\n`);
  chmodSync(plugin, 0o755);
  const kc = join(dir, 'exec-config');
  writeFileSync(kc, server.kubeconfig({ user: { exec: 'fake-auth' } }));
  const agent = newAgent();
  // A bare plugin name is found on the PATH; the empty and relative entries
  // of the host's PATH are not searched.
  const r = await runConnector(deployRequest(agent), { kubeconfig: kc, env: { PATH: `::.:${bin}:/usr/bin:/bin:`, HOME: dir } });
  assert.equal(r.line, deployed(agent), r.stderr);
  const ours = new Set(server.requests.filter((q) => q.who?.startsWith('token:')).map((q) => q.who));
  assert.deepEqual([...ours], ['token:exec-token-42']);
  const [seenPath] = readFileSync(join(dir, 'paths'), 'utf8').trim().split('\n');
  assert.equal(seenPath, `/opt/homebrew/bin:/usr/local/bin:${dir}/.local/bin:${bin}:/usr/bin:/bin`);
  const before = server.requests.length;
  await execFileP('kubectl', ['--kubeconfig', kc, 'get', 'pods', '-n', 'agents', '-o', 'name'], { env: { PATH: `${bin}:${process.env.PATH}`, HOME: dir } });
  const theirs = new Set(server.requests.slice(before).map((q) => q.who));
  assert.deepEqual([...theirs], [...ours]);

  // A plugin that is not there is named.
  writeFileSync(kc, server.kubeconfig({ user: { exec: 'vorn-absent-plugin' } }));
  const missing = await runConnector(deployRequest(agent), { kubeconfig: kc, env: { PATH: '/usr/bin:/bin' } });
  assert.equal(missing.reply.error, 'kubeconfig context (current) authenticates with the credential plugin "vorn-absent-plugin", which is not on PATH. Install it or add its directory to PATH, then try again.');
  server.tokens.add('static-token');
  writeFileSync(kc, server.kubeconfig({ user: { token: 'static-token' } }));
  assert.equal((await runConnector(deployRequest(agent), { kubeconfig: kc })).line, deployed(agent));
});

// An API server that takes its time and a credential plugin that does are
// told on standard error while the deploy waits for them, each with its
// bound; the deploy then goes on.
test('a slow API answer and a slow credential plugin are told while they last', async () => {
  const { server, dir } = await cluster({ tokens: ['slow-token'] });
  const plugin = join(dir, 'slow-auth');
  writeFileSync(plugin, '#!/bin/sh\nsleep 5.5\n' +
    `echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"slow-token"}}'\n`);
  chmodSync(plugin, 0o755);
  const kc = join(dir, 'slow-config');
  writeFileSync(kc, server.kubeconfig({ user: { exec: plugin } }));
  let held = false;
  server.holds.set('GET namespaces', async () => {
    if (held) return;
    held = true;
    await new Promise((resolve) => setTimeout(resolve, 5500));
  });
  try {
    const agent = newAgent();
    const r = await runConnector(deployRequest(agent), { kubeconfig: kc });
    assert.equal(r.line, deployed(agent), r.stderr);
    const lines = r.stderr.split('\n');
    assert.ok(lines.includes(`waiting for the credential plugin "${plugin}" to answer: 5s so far, at most 60s`), r.stderr);
    assert.ok(lines.includes('waiting for the API server to answer GET /api/v1/namespaces/agents: 5s so far, at most 30s'), r.stderr);
  } finally {
    server.holds.clear();
  }
});

// An API server or admission webhook whose error text quotes what it was
// sent (the Secret with the agent's key) or how it was asked (the bearer
// token): neither the reply nor standard error carries any form of them.
test('API and webhook error texts that echo a Secret or the token carry no secret', async () => {
  const token = 'kube-bearer-token-0123456789';
  const { server, kc } = await cluster({ tokens: [token], kubeconfig: { user: { token } } });
  const agent = newAgent();
  const hex = Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
  const launchEnv = { GITHUB_PAT: 'ghp_kube_0123456789', FERLIN_MODEL: 'm' };
  const plain = [agent.nsec, agent.nsec.toUpperCase(), hex, hex.toUpperCase(), token, 'attestation', launchEnv.GITHUB_PAT];
  const forms = [...plain, ...plain.map((v) => JSON.stringify(v).slice(1, -1))];
  const cases = [
    ['webhook echoing the Secret', () => {
      server.holds.set('POST secrets', async (req, record) => {
        server.faults.push({ method: 'POST', resource: 'secrets', status: 400, reason: 'BadRequest',
          message: `admission webhook "policy.example" denied the request: ${JSON.stringify(record.body)} key ${agent.nsec.toUpperCase()} ${hex.toUpperCase()}` });
      });
    }],
    ['a 403 quoting the bearer token', () => {
      for (const method of ['GET', 'POST']) {
        for (const resource of ['namespaces', 'pods', 'secrets']) {
          server.faults.push({ method, resource, status: 403, reason: 'Forbidden', count: 100,
            message: `${resource} is forbidden: token "${token}" (Authorization: Bearer ${token}) may not, secret ${agent.nsec}` });
        }
      }
    }],
  ];
  for (const [name, arrange] of cases) {
    server.faults = [];
    server.holds.clear();
    arrange();
    const r = await runConnector(deployRequest(agent, CONFIG, { env_vars: launchEnv }), { kubeconfig: kc });
    assert.equal(r.reply?.ok, false, `${name}: ${r.line}`);
    assert.match(r.reply.error, /\[redacted\]/, `${name}: ${r.line}`);
    for (const f of forms) assert.ok(!r.line.includes(f) && !r.stderr.includes(f), `${name}: ${f} in ${r.line} ${r.stderr}`);
  }
  server.faults = [];
  server.holds.clear();
});

// An admission webhook that quotes the Secret as the cluster stores it
// (its data in Base64) and the values as Go and Python write them, and a
// list refused with the same text: neither the reply nor the warning on
// standard error carries any form of a secret, and the connector's own
// words stand though launch values ("secret", "sandbox") occur in them.
test('a webhook quoting the stored Secret, in Go\'s and Python\'s escapes and in Base64: no form of a secret shows', async () => {
  const { server, kc } = await cluster();
  const agent = newAgent();
  const hex = Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
  const launchEnv = {
    DATABASE_URL: 'postgres://app:Pa55&w<rd>@db.example:5432/app',
    DB_PASSWORD: 'Pa55&w<rd>',
    SMTP_PASSWORD: 'p\u00e4ssw\u00f6rd',
    RUNTIME: 'sandbox',
    KIND: 'secret',
  };
  const secrets = [agent.nsec, hex, launchEnv.DATABASE_URL, launchEnv.DB_PASSWORD, launchEnv.SMTP_PASSWORD];
  server.faults.push({ method: 'GET', resource: 'pods', list: true, status: 500, reason: 'InternalError',
    message: `etcd said: ${hostileQuote(secrets)}` });
  server.holds.set('POST secrets', async (_req, record) => {
    const values = Object.values(record.body.stringData ?? record.body.data);
    server.faults.push({ method: 'POST', resource: 'secrets', status: 400, reason: 'BadRequest',
      message: `admission webhook "policy.example" denied the request: ${hostileQuote(values)}` });
  });
  const r = await runConnector(deployRequest(agent, CONFIG, { env_vars: launchEnv }), { kubeconfig: kc });
  server.faults = [];
  server.holds.clear();
  assert.equal(r.reply?.ok, false, r.line);
  assert.match(r.reply.error, /^could not create secret vorn-agent-[0-9a-f]{12}-[0-9a-f]{8}: admission webhook "policy\.example" denied the request: go: \{"V0":"\[redacted\]"/, r.line);
  assert.match(r.stderr, /^gc: preflight pass skipped: could not list pods: .*etcd said: go: \{"V0":"\[redacted\]"/m, r.stderr);
  for (const secret of secrets) {
    for (const f of forms(secret)) assert.ok(!r.line.includes(f) && !r.stderr.includes(f), `${f} (of ${secret}) in ${r.line} ${r.stderr}`);
  }
});

// A plain-http server that is not this machine gets no credential.
test('credentials are refused over plain http to a host that is not loopback', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-kube-http-'));
  const received = [];
  const plain = http.createServer((req, res) => { received.push(req.headers); res.writeHead(500); res.end(); });
  await new Promise((r) => plain.listen(0, '127.0.0.1', r));
  const port = plain.address().port;
  const write = (server, user) => {
    const file = join(dir, `config-${received.length}-${Math.random().toString(16).slice(2)}`);
    writeFileSync(file, `apiVersion: v1\nkind: Config\ncurrent-context: c\nclusters:\n- name: k\n  cluster:\n    server: ${server}\n` +
      `users:\n- name: u\n  user:\n${user}contexts:\n- name: c\n  context:\n    cluster: k\n    user: u\n`);
    return file;
  };
  try {
    for (const [server, user] of [
      [`http://kube.example:${port}`, '    token: plain-http-token-1234\n'],
      [`http://kube.example:${port}`, '    username: admin\n    password: plain-http-password\n'],
      [`http://127.0.0.1@kube.example:${port}`, '    token: plain-http-token-1234\n'],
    ]) {
      const r = await runConnector(deployRequest(newAgent(), CONFIG), { kubeconfig: write(server, user) });
      assert.equal(r.reply?.ok, false, r.line);
      assert.match(r.reply.error, /^could not connect to the cluster using kubeconfig context \(current\): the cluster server ".*" is plain http to kube\.example, which is not this machine: .*use https \(plain http is accepted only for a loopback address\)$/, r.line);
      assert.ok(!r.line.includes('plain-http-'), r.line);
    }
    assert.equal(received.length, 0, 'nothing was sent');
    // To this machine it is allowed, at the address as parsed.
    const r = await runConnector(deployRequest(newAgent(), CONFIG), { kubeconfig: write(`http://0x7f000001:${port}`, '    token: plain-http-token-1234\n') });
    assert.equal(r.reply?.ok, false, r.line);
    assert.ok(received.length > 0 && received[0].authorization === 'Bearer plain-http-token-1234', JSON.stringify(received[0]));
    assert.ok(!r.line.includes('plain-http-token-1234'), r.line);
  } finally {
    plain.close();
  }
});
