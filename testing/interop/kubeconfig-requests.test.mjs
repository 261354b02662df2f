// The kubeconfig as kubectl reads it, judged by what reaches the API server:
// kubectl (the installed one) and vorn-backend-kubernetes are pointed
// at the same fake API server with the same kubeconfig, and the requests
// each sends are compared (credentials, impersonation headers, the TLS
// server name), or both refuse the file before any request.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { nip19 } from 'nostr-tools';
import { FakeApiServer } from '../kube/apiserver.mjs';
import { makePki } from '../kube/pki.mjs';
import { holdClosedPort } from '../lib/closed-port.mjs';
import { deployRequest, newAgent, runConnector, writeKubeconfig } from '../lib/k8s-run.mjs';
import { forms, hostileQuote } from '../lib/peer-forms.mjs';
import { startProxy } from '../lib/proxies.mjs';

// An unsigned JWT as an oidc issuer would give, valid for an hour.
const b64url = (s) => Buffer.from(s).toString('base64url');
const idToken = [b64url('{"alg":"RS256"}'),
  b64url(JSON.stringify({ iss: 'https://issuer.example', exp: Math.floor(Date.now() / 1000) + 3600 })), 'c2ln'].join('.');

let pki;
let server;
let dir;
// A port on which nothing listens, for a proxy that is down.
let nothingListens;
before(async () => {
  nothingListens = await holdClosedPort();
  pki = makePki();
  server = await new FakeApiServer({ pki, tokens: ['tok-inline', 'tok-file', idToken] }).start();
  server.addNamespace('agents');
  dir = writeKubeconfig(server).dir;
  writeFileSync(join(dir, 'ca.crt'), pki.ca);
  writeFileSync(join(dir, 'token'), 'tok-file\n');
  writeFileSync(join(dir, 'empty-token'), '');
  writeFileSync(join(dir, 'failing-plugin'), '#!/bin/sh\necho "plugin failed" >&2\nexit 3\n', { mode: 0o755 });
});
after(async () => {
  await server?.stop();
  await nothingListens?.release();
});

// A kubeconfig for the fake server: `cluster` and `user` are further YAML
// lines of the cluster and the user; `users` and `contexts` further entries
// of those lists.
function kubeconfig(name, { cluster = '    certificate-authority: ca.crt', user = '    token: tok-inline', users = '', contexts = '' } = {}) {
  const file = join(dir, name);
  writeFileSync(file, `apiVersion: v1
kind: Config
current-context: fake
clusters:
- name: fake
  cluster:
    server: ${server.url}
${cluster}
users:
- name: fake-user
  user:
${user}
${users}contexts:
- name: fake
  context:
    cluster: fake
    user: fake-user
${contexts}`);
  return file;
}

// Run without blocking: the fake server answers from this process. Its
// standard input is at its end, as the connector's is once the request is
// read, so that kubectl cannot ask for a username and wait for it.
function kubectl(kc, env = {}) {
  return new Promise((resolve) => {
    const child = execFile('kubectl', ['--kubeconfig', kc, 'get', 'pods', '-n', 'agents', '-o', 'name'],
      { env: { PATH: process.env.PATH, HOME: '/nonexistent', ...env } },
      (error, stdout, stderr) => resolve({ status: error ? (error.code ?? 1) : 0, stdout, stderr }));
    child.stdin.end();
  });
}

// The requests each sends from here on.
function since(n) {
  return server.requests.slice(n);
}

// What decides whose rights a request has: its Authorization and
// Impersonate-* headers (names in lower case, since header names ignore
// case and Go writes the percent escapes of an extra key in lower case as
// it canonicalises the name), and the TLS server name it gave.
function identity(request) {
  const pairs = [];
  for (let i = 0; i < request.rawHeaders.length; i += 2) {
    const name = request.rawHeaders[i].toLowerCase();
    if (name === 'authorization' || name.startsWith('impersonate-')) pairs.push(`${name}: ${request.rawHeaders[i + 1]}`);
  }
  return { headers: pairs.sort(), servername: request.servername };
}

async function both(kc, env = {}, agent = newAgent()) {
  let mark = server.requests.length;
  const theirs = await kubectl(kc, env);
  const kubectlSent = since(mark);
  mark = server.requests.length;
  const ours = await runConnector(deployRequest(agent), { kubeconfig: kc, env });
  return { theirs, kubectlSent, ours, oursSent: since(mark) };
}

test('what kubectl sends, the connector sends: impersonation, tokenFile over token, the TLS server name, an oidc id-token, the inline token when the token file or the plugin fails', async () => {
  const cases = [
    {
      name: 'as, as-uid, as-groups and as-user-extra',
      file: kubeconfig('impersonate', { user: `    token: tok-inline
    as: alice
    as-uid: uid-1
    as-groups: [devs, "system:ops"]
    as-user-extra:
      scopes: [view, edit]
      "team/é x": [blue]` }),
      expect: ['authorization: Bearer tok-inline', 'impersonate-extra-scopes: edit', 'impersonate-extra-scopes: view',
        'impersonate-extra-team%2f%c3%a9%20x: blue', 'impersonate-group: devs', 'impersonate-group: system:ops',
        'impersonate-uid: uid-1', 'impersonate-user: alice'],
    },
    {
      name: 'tokenFile and token: the file is read',
      file: kubeconfig('token-file', { user: '    token: tok-inline\n    tokenFile: token' }),
      expect: ['authorization: Bearer tok-file'],
    },
    {
      name: 'a token and a missing tokenFile: the token is used',
      file: kubeconfig('token-file-missing', { user: '    token: tok-inline\n    tokenFile: no-such-token' }),
      expect: ['authorization: Bearer tok-inline'],
    },
    {
      name: 'a token and an empty tokenFile: the token is used',
      file: kubeconfig('token-file-empty', { user: '    token: tok-inline\n    tokenFile: empty-token' }),
      expect: ['authorization: Bearer tok-inline'],
    },
    {
      name: 'a token and a credential plugin that fails: the token is used',
      file: kubeconfig('token-plugin', { user: `    token: tok-inline
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./failing-plugin
      interactiveMode: Never` }),
      expect: ['authorization: Bearer tok-inline'],
    },
    {
      name: 'an oidc auth-provider with a live id-token',
      file: kubeconfig('oidc', { user: `    auth-provider:
      name: oidc
      config:
        client-id: kube
        idp-issuer-url: https://issuer.example
        id-token: ${idToken}` }),
      expect: [`authorization: Bearer ${idToken}`],
    },
    {
      name: 'tls-server-name is verified and sent as SNI',
      file: kubeconfig('server-name', { cluster: '    certificate-authority: ca.crt\n    tls-server-name: localhost' }),
      expect: ['authorization: Bearer tok-inline'],
      servername: 'localhost',
    },
    {
      name: 'tls-server-name is sent as written',
      file: kubeconfig('server-name-case', { cluster: '    certificate-authority: ca.crt\n    tls-server-name: LocalHost' }),
      expect: ['authorization: Bearer tok-inline'],
      servername: 'LocalHost',
    },
    {
      name: 'insecure-skip-tls-verify: yes, a YAML 1.1 boolean, with no certificate authority',
      file: kubeconfig('insecure-yes', { cluster: '    insecure-skip-tls-verify: yes' }),
      expect: ['authorization: Bearer tok-inline'],
    },
    {
      name: 'a token beside an oidc auth-provider: the token is sent',
      file: kubeconfig('oidc-token', { user: `    token: tok-inline
    auth-provider:
      name: oidc
      config:
        client-id: kube
        idp-issuer-url: https://issuer.example
        id-token: ${idToken}` }),
      expect: ['authorization: Bearer tok-inline'],
    },
  ];
  for (const c of cases) {
    const r = await both(c.file);
    assert.equal(r.theirs.status, 0, `${c.name}: kubectl: ${r.theirs.stderr}`);
    assert.equal(r.ours.reply?.ok, true, `${c.name}: ${r.ours.line} ${r.ours.stderr}`);
    const theirs = r.kubectlSent.filter((q) => q.path === '/api/v1/namespaces/agents/pods').map(identity);
    assert.equal(theirs.length, 1, c.name);
    assert.deepEqual(theirs[0].headers, c.expect, `${c.name}: kubectl`);
    assert.equal(theirs[0].servername, c.servername ?? false, `${c.name}: kubectl's server name`);
    assert.ok(r.oursSent.length > 0, c.name);
    for (const q of r.oursSent) assert.deepEqual(identity(q), theirs[0], `${c.name}: ${q.method} ${q.path}`);
  }
});

test('what kubectl refuses, the connector refuses, before any request', async () => {
  const cases = [
    {
      name: 'certificate-authority with insecure-skip-tls-verify',
      file: kubeconfig('ca-insecure', { cluster: '    certificate-authority: ca.crt\n    insecure-skip-tls-verify: true' }),
      kubectl: /specifying a root certificates file with the insecure flag is not allowed/,
      ours: 'could not load kubeconfig for context (current): cluster "fake" sets a certificate authority and insecure-skip-tls-verify: true, which would not check the server against that authority; kubectl refuses this too (specifying a root certificates file with the insecure flag is not allowed). Remove one of the two.',
    },
    {
      name: 'certificate-authority-data with insecure-skip-tls-verify',
      file: kubeconfig('ca-data-insecure', { cluster: `    certificate-authority-data: ${Buffer.from(pki.ca).toString('base64')}\n    insecure-skip-tls-verify: true` }),
      kubectl: /specifying a root certificates file with the insecure flag is not allowed/,
      ours: 'could not load kubeconfig for context (current): cluster "fake" sets a certificate authority and insecure-skip-tls-verify: true, which would not check the server against that authority; kubectl refuses this too (specifying a root certificates file with the insecure flag is not allowed). Remove one of the two.',
    },
    {
      name: 'a token and basic credentials',
      file: kubeconfig('token-basic', { user: '    token: tok-inline\n    username: bob\n    password: pw' }),
      kubectl: /more than one authentication method found for fake-user; found \[token basicAuth\], only one is allowed/,
      ours: 'could not load kubeconfig for context (current): user "fake-user" sets both a bearer token and a username/password; kubectl refuses more than one authentication method, so keep one of them',
    },
    {
      name: 'a token file and basic credentials',
      file: kubeconfig('token-file-basic', { user: '    tokenFile: token\n    username: bob\n    password: pw' }),
      kubectl: /username\/password or bearer token may be set, but not both/,
      ours: 'could not load kubeconfig for context (current): user "fake-user" sets both a bearer token and a username/password; kubectl refuses more than one authentication method, so keep one of them',
    },
    {
      name: 'an oidc auth-provider without a client-id',
      file: kubeconfig('oidc-no-client', { user: `    auth-provider:
      name: oidc
      config:
        idp-issuer-url: https://issuer.example
        id-token: ${idToken}` }),
      kubectl: /Must provide client-id/,
      ours: 'could not load kubeconfig for context (current): user "fake-user"\'s oidc auth-provider has no client-id; kubectl refuses this too (Must provide client-id)',
    },
    {
      name: 'client-certificate-data with client-certificate',
      file: kubeconfig('cert-twice', { user: `    client-certificate-data: ${Buffer.from(pki.clientCert).toString('base64')}
    client-certificate: ca.crt
    client-key-data: ${Buffer.from(pki.clientKey).toString('base64')}` }),
      kubectl: /client-cert-data and client-cert are both specified for fake-user\. client-cert-data will override\./,
      ours: 'could not load kubeconfig for context (current): user "fake-user" sets both client-certificate-data and client-certificate; kubectl refuses this too (client-cert-data and client-cert are both specified for fake-user. client-cert-data will override.). Remove one of the two.',
    },
    {
      name: 'client-key-data with client-key',
      file: kubeconfig('key-twice', { user: `    client-certificate-data: ${Buffer.from(pki.clientCert).toString('base64')}
    client-key-data: ${Buffer.from(pki.clientKey).toString('base64')}
    client-key: ca.crt` }),
      kubectl: /client-key-data and client-key are both specified for fake-user; client-key-data will override/,
      ours: 'could not load kubeconfig for context (current): user "fake-user" sets both client-key-data and client-key; kubectl refuses this too (client-key-data and client-key are both specified for fake-user; client-key-data will override). Remove one of the two.',
    },
    {
      name: 'certificate-authority-data with certificate-authority',
      file: kubeconfig('ca-twice', { cluster: `    certificate-authority: ca.crt\n    certificate-authority-data: ${Buffer.from(pki.ca).toString('base64')}` }),
      kubectl: /certificate-authority-data and certificate-authority are both specified for fake\. certificate-authority-data will override\./,
      ours: 'could not load kubeconfig for context (current): cluster "fake" sets both certificate-authority-data and certificate-authority; kubectl refuses this too (certificate-authority-data and certificate-authority are both specified for fake. certificate-authority-data will override.). Remove one of the two.',
    },
    {
      name: 'groups to impersonate without a user',
      file: kubeconfig('groups-only', { user: '    token: tok-inline\n    as-groups: [ops]' }),
      kubectl: /requesting uid, groups or user-extra for fake-user without impersonating a user/,
      ours: 'could not load kubeconfig for context (current): user "fake-user" asks for impersonated groups, a uid or extra fields without a user to impersonate (as); kubectl refuses this too',
    },
    {
      name: 'a user defined twice',
      file: kubeconfig('user-twice', { users: '- name: fake-user\n  user:\n    token: tok-file\n' }),
      kubectl: /duplicate name "fake-user" in list/,
      ours: (file) => `could not load kubeconfig for context (current): could not parse ${file}: user "fake-user" is defined twice; kubectl refuses a kubeconfig file that repeats a name, so remove one of them`,
    },
    {
      name: 'an oidc auth-provider with a credential plugin',
      file: kubeconfig('oidc-exec', { user: `    auth-provider:
      name: oidc
      config:
        client-id: kube
        idp-issuer-url: https://issuer.example
        id-token: ${idToken}
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./failing-plugin
      interactiveMode: Never` }),
      kubectl: /authProvider cannot be provided in combination with an exec plugin for fake-user/,
      ours: 'could not load kubeconfig for context (current): user "fake-user" sets both an auth-provider and a credential plugin (exec); kubectl refuses this too (authProvider cannot be provided in combination with an exec plugin for fake-user). Remove one of the two.',
    },
    {
      name: 'a credential plugin with interactiveMode Sometimes',
      file: kubeconfig('exec-sometimes', { user: `    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./failing-plugin
      interactiveMode: Sometimes` }),
      kubectl: /invalid interactiveMode for fake-user: "Sometimes"/,
      ours: 'could not load kubeconfig for context (current): user "fake-user"\'s credential plugin has the interactiveMode "Sometimes", which is none of Never, IfAvailable and Always; kubectl refuses this too (invalid interactiveMode for fake-user: "Sometimes")',
    },
    {
      name: 'a credential plugin variable without a name',
      file: kubeconfig('exec-env', { user: `    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./failing-plugin
      interactiveMode: Never
      env:
      - name: ""
        value: x` }),
      kubectl: /env variable name must be specified for fake-user to use exec authentication plugin/,
      ours: 'could not load kubeconfig for context (current): user "fake-user"\'s credential plugin sets an environment variable without a name; kubectl refuses this too (env variable name must be specified for fake-user to use exec authentication plugin)',
    },
    {
      name: 'the gcp auth-provider',
      file: kubeconfig('gcp', { user: '    auth-provider:\n      name: gcp' }),
      kubectl: /The gcp auth plugin has been removed\.\nPlease use the "gke-gcloud-auth-plugin" kubectl\/client-go credential plugin instead\.\nSee https:\/\/cloud\.google\.com\/blog\/products\/containers-kubernetes\/kubectl-auth-changes-in-gke for further details/,
      ours: 'could not load kubeconfig for context (current): user "fake-user" authenticates with the auth-provider "gcp"; kubectl refuses this too (The gcp auth plugin has been removed. Please use the "gke-gcloud-auth-plugin" kubectl/client-go credential plugin instead. See https://cloud.google.com/blog/products/containers-kubernetes/kubectl-auth-changes-in-gke for further details)',
    },
    {
      name: 'the azure auth-provider',
      file: kubeconfig('azure', { user: '    auth-provider:\n      name: azure' }),
      kubectl: /The azure auth plugin has been removed\.\nPlease use the https:\/\/github\.com\/Azure\/kubelogin kubectl\/client-go credential plugin instead\.\nSee https:\/\/kubernetes\.io\/docs\/reference\/access-authn-authz\/authentication\/#client-go-credential-plugins for further details/,
      ours: 'could not load kubeconfig for context (current): user "fake-user" authenticates with the auth-provider "azure"; kubectl refuses this too (The azure auth plugin has been removed. Please use the https://github.com/Azure/kubelogin kubectl/client-go credential plugin instead. See https://kubernetes.io/docs/reference/access-authn-authz/authentication/#client-go-credential-plugins for further details)',
    },
    {
      // kubectl asks on the terminal for a username instead, and stops at
      // the end of its input.
      name: 'an empty token file alone',
      file: kubeconfig('token-file-empty-alone', { user: '    tokenFile: empty-token' }),
      kubectl: /^error: EOF$/m,
      ours: () => `could not load kubeconfig for context (current): the token file ${join(dir, 'empty-token')} of user "fake-user" is empty, and the user has no other credential; kubectl would ask for a username and password, which this program cannot. Write the token into the file, then try again.`,
    },
    {
      name: 'an empty token file beside a credential plugin',
      file: kubeconfig('token-file-empty-exec', { user: `    tokenFile: empty-token
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./failing-plugin
      interactiveMode: Never` }),
      kubectl: /read empty token from file ".*empty-token"/,
      ours: () => `could not load kubeconfig for context (current): the token file ${join(dir, 'empty-token')} of user "fake-user" is empty; kubectl refuses this too (read empty token from file "${join(dir, 'empty-token')}"). Write the token into the file, then try again.`,
    },
    {
      name: 'a proxy-url of another scheme',
      file: kubeconfig('proxy-ftp', { cluster: '    certificate-authority: ca.crt\n    proxy-url: ftp://127.0.0.1:1' }),
      kubectl: /invalid 'proxy-url' "ftp:\/\/127\.0\.0\.1:1" for cluster "fake": unsupported scheme "ftp", must be http, https, or socks5/,
      ours: 'could not load kubeconfig for context (current): invalid \'proxy-url\' "ftp://127.0.0.1:1" for cluster "fake": unsupported scheme "ftp", must be http, https, or socks5',
    },
    {
      name: 'insecure-skip-tls-verify written as a string',
      file: kubeconfig('insecure-string', { cluster: '    insecure-skip-tls-verify: "true"' }),
      kubectl: /json: cannot unmarshal string into Go struct field Cluster\.clusters\.cluster\.insecure-skip-tls-verify of type bool/,
      ours: (file) => `could not load kubeconfig for context (current): could not parse ${file}: cluster "fake" sets insecure-skip-tls-verify to string "true" at line 8 column 31, which is not a boolean; kubectl refuses to load this file too (json: cannot unmarshal string into Go struct field Cluster.clusters.cluster.insecure-skip-tls-verify of type bool). Write true or false, without quotes.`,
    },
    {
      name: 'provideClusterInfo written as a number, in a user the context does not use',
      file: kubeconfig('provide-number', { users: `- name: other
  user:
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./failing-plugin
      interactiveMode: Never
      provideClusterInfo: 1
` }),
      kubectl: /json: cannot unmarshal number into Go struct field ExecConfig\.users\.user\.exec\.provideClusterInfo of type bool/,
      ours: (file) => `could not load kubeconfig for context (current): could not parse ${file}: user "other"'s credential plugin sets provideClusterInfo to integer \`1\` at line 19 column 27, which is not a boolean; kubectl refuses to load this file too (json: cannot unmarshal number into Go struct field ExecConfig.users.user.exec.provideClusterInfo of type bool). Write true or false, without quotes.`,
    },
    {
      name: 'a context defined twice',
      file: kubeconfig('context-twice', { contexts: '- name: fake\n  context:\n    cluster: fake\n    user: other\n' }),
      kubectl: /duplicate name "fake" in list/,
      ours: (file) => `could not load kubeconfig for context (current): could not parse ${file}: context "fake" is defined twice; kubectl refuses a kubeconfig file that repeats a name, so remove one of them`,
    },
  ];
  for (const c of cases) {
    const r = await both(c.file);
    assert.notEqual(r.theirs.status, 0, `${c.name}: kubectl accepted it`);
    assert.match(r.theirs.stderr, c.kubectl, c.name);
    assert.equal(r.ours.reply?.error, typeof c.ours === 'function' ? c.ours(c.file) : c.ours, c.name);
    assert.deepEqual([r.kubectlSent.length, r.oursSent.length], [0, 0], `${c.name}: no request`);
    assert.ok(!r.ours.line.includes('tok-'), `${c.name}: no token in the reply`);
  }
});

test('a proxy-url carries every request of both, whatever HTTPS_PROXY and NO_PROXY say: http, https and socks5, with credentials and a TLS server name', async () => {
  const proxies = {
    http: await startProxy('http'),
    https: await startProxy('https', { pki }),
    socks5: await startProxy('socks5'),
  };
  try {
    const target = server.url.replace('https://', '');
    // Settings that, were they read, would send each request elsewhere or
    // past the proxy.
    const closed = nothingListens.port;
    const env = { HTTPS_PROXY: `http://127.0.0.1:${closed}`, https_proxy: `http://127.0.0.1:${closed}`, NO_PROXY: '*', no_proxy: '*' };
    const withAuth = (p) => p.url.replace('://', '://me:p%40ss@');
    const cases = [
      { name: 'an http proxy', proxy: proxies.http, url: proxies.http.url },
      { name: 'an https proxy, checked against the cluster\'s certificate authority', proxy: proxies.https, url: proxies.https.url },
      { name: 'a socks5 proxy', proxy: proxies.socks5, url: proxies.socks5.url },
      { name: 'an http proxy with credentials', proxy: proxies.http, url: withAuth(proxies.http), auth: `Basic ${Buffer.from('me:p@ss').toString('base64')}` },
      { name: 'a socks5 proxy with credentials', proxy: proxies.socks5, url: withAuth(proxies.socks5), auth: 'me:p@ss' },
      { name: 'a socks5 proxy and a TLS server name', proxy: proxies.socks5, url: proxies.socks5.url, serverName: 'LocalHost' },
    ];
    for (const c of cases) {
      const file = kubeconfig(`proxy-${cases.indexOf(c)}`, {
        cluster: `    certificate-authority: ca.crt\n    proxy-url: ${c.url}${c.serverName ? `\n    tls-server-name: ${c.serverName}` : ''}`,
      });
      const mark = c.proxy.asked.length;
      const r = await both(file, env);
      const asked = c.proxy.asked.slice(mark);
      assert.equal(r.theirs.status, 0, `${c.name}: kubectl: ${r.theirs.stderr}`);
      assert.equal(r.ours.reply?.ok, true, `${c.name}: ${r.ours.line} ${r.ours.stderr}`);
      assert.ok(r.kubectlSent.length > 0 && r.oursSent.length > 0, c.name);
      for (const q of [...r.kubectlSent, ...r.oursSent]) assert.equal(q.servername, c.serverName ?? false, c.name);
      assert.ok(asked.length >= 2, `${c.name}: both went through the proxy: ${JSON.stringify(asked)}`);
      for (const a of asked) assert.deepEqual(a, { target, auth: c.auth }, c.name);
      assert.ok(!r.ours.line.includes('p@ss') && !r.ours.stderr.includes('p@ss'), c.name);
    }

    // A proxy that is down: neither reaches the API, and the connector
    // names the proxy.
    const down = kubeconfig('proxy-down', { cluster: `    certificate-authority: ca.crt\n    proxy-url: http://127.0.0.1:${closed}` });
    const r = await both(down);
    assert.notEqual(r.theirs.status, 0);
    assert.match(r.theirs.stderr, /was refused/);
    assert.match(r.ours.reply?.error ?? r.ours.line, new RegExp(`^could not check whether namespace agents exists: could not connect to ${server.url.replace(/\./g, '\\.')}/api/v1/namespaces/agents through the proxy http://127\\.0\\.0\\.1:${closed}: `));
    assert.deepEqual([r.kubectlSent.length, r.oursSent.length], [0, 0]);
  } finally {
    for (const p of Object.values(proxies)) await p.stop();
  }
});

test('the environment\'s proxy as kubectl takes it: never for a loopback server, the upper-case name first, never all_proxy', async () => {
  const proxy = await startProxy('http');
  try {
    const closed = nothingListens.port;
    const down = `http://127.0.0.1:${closed}`;
    const port = new URL(server.url).port;
    // The fake API server answers on 127.0.0.1 under any name the proxy is
    // given; its certificate names localhost.
    const at = (name, host) => {
      const file = kubeconfig(name, { cluster: '    certificate-authority: ca.crt\n    tls-server-name: localhost' });
      writeFileSync(file, readFileSync(file, 'utf8').replace(server.url, `https://${host}:${port}`));
      return file;
    };
    const cases = [
      { name: 'HTTPS_PROXY down, server 127.0.0.1', host: '127.0.0.1', env: { HTTPS_PROXY: down, ALL_PROXY: down, all_proxy: down } },
      { name: 'https_proxy down, server localhost', host: 'localhost', env: { https_proxy: down } },
      { name: 'HTTPS_PROXY down, NO_PROXY of another host, server 127.0.0.1', host: '127.0.0.1', env: { HTTPS_PROXY: down, NO_PROXY: 'kube.example' } },
      { name: 'HTTPS_PROXY, server kube.example', host: 'kube.example', env: { HTTPS_PROXY: proxy.url, https_proxy: down }, proxied: true },
      { name: 'HTTPS_PROXY without a scheme, server kube.example', host: 'kube.example', env: { HTTPS_PROXY: proxy.url.replace('http://', '') }, proxied: true },
      { name: 'NO_PROXY of another host, server kube.example', host: 'kube.example', env: { HTTPS_PROXY: proxy.url, NO_PROXY: 'other.example,.example.com' }, proxied: true },
    ];
    for (const c of cases) {
      const mark = proxy.asked.length;
      const r = await both(at(`env-proxy-${cases.indexOf(c)}`, c.host), c.env);
      const asked = proxy.asked.slice(mark);
      assert.equal(r.theirs.status, 0, `${c.name}: kubectl: ${r.theirs.stderr}`);
      assert.equal(r.ours.reply?.ok, true, `${c.name}: ${r.ours.line} ${r.ours.stderr}`);
      assert.ok(r.kubectlSent.length > 0 && r.oursSent.length > 0, c.name);
      if (c.proxied) {
        assert.ok(asked.length >= 2, `${c.name}: both went through the proxy: ${JSON.stringify(asked)}`);
        for (const a of asked) assert.deepEqual(a, { target: `kube.example:${port}`, auth: undefined }, c.name);
      } else {
        assert.deepEqual(asked, [], c.name);
      }
    }

    // The upper-case name wins over the lower-case one, for both.
    const r = await both(at('env-proxy-upper', 'kube.example'), { HTTPS_PROXY: down, https_proxy: proxy.url });
    assert.notEqual(r.theirs.status, 0);
    assert.match(r.ours.reply?.error ?? r.ours.line, new RegExp(`through the proxy http://127\\.0\\.0\\.1:${closed}: `));
    assert.deepEqual([r.kubectlSent.length, r.oursSent.length], [0, 0]);
  } finally {
    await proxy.stop();
  }
});

test('provideClusterInfo: the plugin is told what kubectl tells it, the cluster\'s exec extension as spec.cluster.config', async () => {
  const proxy = await startProxy('http');
  try {
    const token = 'tok-told-the-cluster';
    server.tokens.add(token);
    const infos = join(dir, 'cluster-infos');
    const plugin = join(dir, 'telling-plugin');
    writeFileSync(plugin, `#!/bin/sh\nprintf '%s\\n' "$KUBERNETES_EXEC_INFO" >> "${infos}"\n` +
      `echo '{"apiVersion":"client.authentication.k8s.io/v1","kind":"ExecCredential","status":{"token":"${token}"}}'\n`);
    chmodSync(plugin, 0o755);
    const file = kubeconfig('cluster-info', {
      cluster: `    certificate-authority: ca.crt
    tls-server-name: localhost
    proxy-url: ${proxy.url}
    disable-compression: true
    extensions:
    - name: other.example/ignored
      extension: {a: 1}
    - name: client.authentication.k8s.io/exec
      extension:
        audience: "https://kube.example"
        enabled: yes
        quoted: "on"
        count: 3
        ratio: 0.25
        nothing: ~
        list: [a, 2, no]
        nested: {z: [x], a: {b: c}}`,
      user: `    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: ./telling-plugin
      interactiveMode: Never
      provideClusterInfo: true`,
    });
    const told = () => {
      // kubectl's JSON ends in a newline of its own.
      const lines = readFileSync(infos, 'utf8').split('\n').filter((l) => l !== '');
      writeFileSync(infos, '');
      return lines.map((l) => JSON.parse(l).spec.cluster);
    };
    writeFileSync(infos, '');
    const theirs = await kubectl(file);
    assert.equal(theirs.status, 0, theirs.stderr);
    const theirInfo = told();
    const ours = await runConnector(deployRequest(newAgent()), { kubeconfig: file });
    assert.equal(ours.reply?.ok, true, `${ours.line} ${ours.stderr}`);
    const ourInfo = told();
    assert.ok(theirInfo.length > 0 && ourInfo.length > 0);
    assert.deepEqual(theirInfo[0].config, { audience: 'https://kube.example', enabled: true, quoted: 'on', count: 3,
      ratio: 0.25, nothing: null, list: ['a', 2, false], nested: { a: { b: 'c' }, z: ['x'] } }, 'kubectl tells the extension');
    for (const info of ourInfo) assert.deepEqual(info, theirInfo[0]);
  } finally {
    await proxy.stop();
  }
});

test('a server name its certificate does not hold is refused by both, and nothing reaches the API', async () => {
  const file = kubeconfig('wrong-name', { cluster: '    certificate-authority: ca.crt\n    tls-server-name: other.example' });
  const r = await both(file);
  assert.notEqual(r.theirs.status, 0);
  assert.match(r.theirs.stderr, /x509: certificate is valid for localhost, not other\.example/);
  assert.match(r.ours.reply?.error ?? r.ours.line,
    new RegExp(`^could not check whether namespace agents exists: could not connect to ${server.url.replace(/\./g, '\\.')}/api/v1/namespaces/agents: .*other\\.example`));
  assert.deepEqual([r.kubectlSent.length, r.oursSent.length], [0, 0]);
});

// A credential plugin that writes to its standard error what it should not:
// the kubeconfig's password, the agent's key and the token it gives, as
// written and as a Go or Python service would quote them. kubectl shows the
// lines as they are; the connector shows the same lines, and no form of a
// secret in them.
test('a credential plugin\'s standard error: kubectl shows its lines, the connector the same lines with every secret redacted', async () => {
  const agent = newAgent();
  const hex = Buffer.from(nip19.decode(agent.nsec).data).toString('hex');
  const password = 'pa55&w<rd>/kube';
  const token = 'tok-plugin-with-a-loud-stderr';
  server.tokens.add(token);
  const plugin = join(dir, 'loud-plugin');
  const told = [
    'signing in to the cluster',
    `password ${password}`,
    `key ${agent.nsec} ${hex.toUpperCase()}`,
    `answered with ${token}`,
    hostileQuote([password, agent.nsec, hex, token]),
  ];
  writeFileSync(join(dir, 'loud-plugin.txt'), `${told.join('\n')}\n`);
  writeFileSync(plugin, `#!/bin/sh\ncat "${join(dir, 'loud-plugin.txt')}" >&2\n` +
    `echo '{"apiVersion":"client.authentication.k8s.io/v1beta1","kind":"ExecCredential","status":{"token":"${token}"}}'\n`);
  chmodSync(plugin, 0o755);
  const file = kubeconfig('loud-plugin-config', { user: `    password: "${password}"
    exec:
      apiVersion: client.authentication.k8s.io/v1beta1
      command: ./loud-plugin
      interactiveMode: Never` });
  const r = await both(file, {}, agent);
  assert.equal(r.theirs.status, 0, r.theirs.stderr);
  assert.equal(r.ours.reply?.ok, true, `${r.ours.line} ${r.ours.stderr}`);
  for (const line of told) assert.ok(r.theirs.stderr.split('\n').includes(line), `kubectl shows ${line}`);
  const theirs = new Set(r.kubectlSent.map((q) => JSON.stringify(identity(q))));
  assert.deepEqual([...new Set(r.oursSent.map((q) => JSON.stringify(identity(q))))], [...theirs]);
  const shown = r.ours.stderr.split('\n');
  assert.deepEqual(shown.slice(0, 4),
    ['signing in to the cluster', 'password [redacted]', 'key [redacted] [redacted]', 'answered with [redacted]'], r.ours.stderr);
  assert.match(shown[4], /^go: \{"V0":"\[redacted\]","V1":"\[redacted\]","V2":"\[redacted\]","V3":"\[redacted\]"\}; python: /);
  for (const secret of [password, agent.nsec, agent.nsec.toUpperCase(), hex, hex.toUpperCase(), token]) {
    for (const f of forms(secret)) {
      assert.ok(!r.ours.line.includes(f) && !r.ours.stderr.includes(f), `${f} (of ${secret}) in ${r.ours.stderr}`);
    }
  }
});
