// vorn-backend-kubernetes against the fake API server of the test kit: the
// API requests and wall time of a deploy that adopts a running pod (goal:
// no more requests than the preflight and one observation: the namespace
// check, the two lists and one read) and of one that creates the pod (its
// 2 s poll interval included); then the connector's peak resident memory
// in a deploy whose pod list answer is about 50 MB (goal: at most twice the
// answer's size), as the kernel counts it for the process (GNU time's %M,
// from wait4), next to the same deploy with a one-pod list.
//   node bench/kubernetes_bench.mjs BUILD_BIN_DIR
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

process.env.VORN_BIN_DIR = process.argv[2];
const { FakeApiServer } = await import('../testing/kube/apiserver.mjs');
const { makePki } = await import('../testing/kube/pki.mjs');
const { deployRequest, IMAGE, newAgent, runConnector, writeKubeconfig } = await import('../testing/lib/k8s-run.mjs');

const pki = makePki();
const server = await new FakeApiServer({ pki }).start();
server.addNamespace('agents');
const kc = writeKubeconfig(server).file;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(agent, options = {}) {
  const before = server.requests.length;
  const r = await runConnector(deployRequest(agent), { kubeconfig: kc, ...options });
  if (r.reply?.ok !== true) throw new Error(`deploy failed: ${r.line}${r.stderr}`);
  return { requests: server.requests.length - before, ms: r.ms };
}

const created = [];
const adopted = [];
const agents = Array.from({ length: 5 }, newAgent);
for (const agent of agents) created.push(await measure(agent));
for (let i = 0; i < 4; i++) {
  for (const agent of agents) adopted.push(await measure(agent));
}
const line = (name, runs, goal) => {
  const requests = [...new Set(runs.map((r) => r.requests))].join('/');
  console.log(`  ${name.padEnd(24)} ${requests} API requests   wall ${median(runs.map((r) => r.ms)).toFixed(0).padStart(5)} ms (median of ${runs.length})${goal}`);
};
line('deploy adopting a pod', adopted, '   (goal: at most 4 requests)');
// Creating: the preflight's three, the secret and the pod created, and the
// pod read until it runs, within one 2 s poll.
line('deploy creating a pod', created, '   (goal: at most 7 requests, 2.5 s)');

// A pod as the API server lists it: the connector's own marks and container,
// and what the server and the kubelet add (managed fields, the service
// account volume, tolerations, conditions, statuses).
function listedPod(agent, i) {
  const at = '2024-05-01T10:00:00Z';
  const name = `${agent.pod}-h${String(i).padStart(5, '0')}`;
  const secret = `${agent.pod}-${(0x10000000 + i).toString(16)}`;
  const field = (keys) => Object.fromEntries(keys.map((k) => [`f:${k}`, {}]));
  return {
    apiVersion: 'v1',
    kind: 'Pod',
    metadata: {
      name, namespace: 'agents', uid: `0b9f6a52-${String(i).padStart(4, '0')}-4c1e-9d7a-3f2e1b0c9a8d`,
      resourceVersion: String(100000 + i), creationTimestamp: at,
      labels: { 'vorn.dev/agent-pubkey': agent.pubkey.slice(0, 32), 'app.kubernetes.io/managed-by': 'vorn-backend-kubernetes',
        'vorn.dev/binding-version': '1' },
      annotations: { 'vorn.dev/agent-pubkey-full': agent.pubkey, 'vorn.dev/create-intent': 'c'.repeat(64), 'vorn.dev/image': IMAGE },
      managedFields: [
        { manager: 'vorn-kube', operation: 'Update', apiVersion: 'v1', time: at, fieldsType: 'FieldsV1',
          fieldsV1: { 'f:metadata': { 'f:annotations': field(['vorn.dev/agent-pubkey-full', 'vorn.dev/create-intent', 'vorn.dev/image']),
            'f:labels': field(['app.kubernetes.io/managed-by', 'vorn.dev/agent-pubkey', 'vorn.dev/binding-version']) },
          'f:spec': { 'f:containers': { 'k:{"name":"agent"}': field(['envFrom', 'image', 'imagePullPolicy', 'name', 'resources',
            'securityContext', 'terminationMessagePath', 'terminationMessagePolicy', 'volumeMounts']) },
          ...field(['automountServiceAccountToken', 'dnsPolicy', 'enableServiceLinks', 'restartPolicy', 'schedulerName',
            'securityContext', 'terminationGracePeriodSeconds', 'volumes']) } } },
        { manager: 'kubelet', operation: 'Update', apiVersion: 'v1', time: at, fieldsType: 'FieldsV1', subresource: 'status',
          fieldsV1: { 'f:status': { 'f:conditions': Object.fromEntries(['ContainersReady', 'Initialized', 'PodReadyToStartContainers',
            'Ready'].map((t) => [`k:{"type":"${t}"}`, field(['lastProbeTime', 'lastTransitionTime', 'status', 'type'])])),
          ...field(['containerStatuses', 'hostIP', 'hostIPs', 'phase', 'podIP', 'podIPs', 'startTime']) } } },
      ],
    },
    spec: {
      volumes: [{ name: 'workspace', emptyDir: {} },
        { name: 'kube-api-access-x7k2q', projected: { defaultMode: 420, sources: [
          { serviceAccountToken: { expirationSeconds: 3607, path: 'token' } },
          { configMap: { name: 'kube-root-ca.crt', items: [{ key: 'ca.crt', path: 'ca.crt' }] } },
          { downwardAPI: { items: [{ path: 'namespace', fieldRef: { apiVersion: 'v1', fieldPath: 'metadata.namespace' } }] } }] } }],
      containers: [{
        name: 'agent', image: IMAGE, envFrom: [{ secretRef: { name: secret, optional: false } }],
        resources: { limits: { cpu: '2', memory: '4Gi' }, requests: { cpu: '1', memory: '2Gi' } },
        volumeMounts: [{ name: 'workspace', mountPath: '/home/agent' },
          { name: 'kube-api-access-x7k2q', readOnly: true, mountPath: '/var/run/secrets/kubernetes.io/serviceaccount' }],
        terminationMessagePath: '/dev/termination-log', terminationMessagePolicy: 'File', imagePullPolicy: 'IfNotPresent',
        securityContext: { capabilities: { drop: ['ALL'] }, allowPrivilegeEscalation: false },
      }],
      restartPolicy: 'Never', terminationGracePeriodSeconds: 60, dnsPolicy: 'ClusterFirst', serviceAccountName: 'default',
      serviceAccount: 'default', automountServiceAccountToken: false, nodeName: `node-${i % 17}.cluster.internal`,
      securityContext: { runAsUser: 10001, runAsGroup: 10001, runAsNonRoot: true, fsGroup: 10001, seccompProfile: { type: 'RuntimeDefault' } },
      schedulerName: 'default-scheduler',
      tolerations: [{ key: 'node.kubernetes.io/not-ready', operator: 'Exists', effect: 'NoExecute', tolerationSeconds: 300 },
        { key: 'node.kubernetes.io/unreachable', operator: 'Exists', effect: 'NoExecute', tolerationSeconds: 300 }],
      priority: 0, enableServiceLinks: true, preemptionPolicy: 'PreemptLowerPriority',
    },
    status: {
      phase: 'Running',
      conditions: ['PodReadyToStartContainers', 'Initialized', 'Ready', 'ContainersReady', 'PodScheduled'].map((type) => ({
        type, status: 'True', lastProbeTime: null, lastTransitionTime: at })),
      hostIP: `10.0.${i % 17}.4`, hostIPs: [{ ip: `10.0.${i % 17}.4` }],
      podIP: `10.244.${(i >> 8) & 255}.${i & 255}`, podIPs: [{ ip: `10.244.${(i >> 8) & 255}.${i & 255}` }], startTime: at,
      containerStatuses: [{ name: 'agent', state: { running: { startedAt: at } }, lastState: {}, ready: true, restartCount: 0,
        image: IMAGE, imageID: IMAGE, containerID: `containerd://${'d'.repeat(64)}`, started: true }],
      qosClass: 'Burstable',
    },
  };
}

// The list's answer as the connector is sent it, in bytes.
async function answerBytes(agent) {
  const selector = `vorn.dev/agent-pubkey=${agent.pubkey.slice(0, 32)},app.kubernetes.io/managed-by=vorn-backend-kubernetes`;
  const url = `${server.url}/api/v1/namespaces/agents/pods?labelSelector=${encodeURIComponent(selector)}`;
  return new Promise((resolve, reject) => {
    https.get(url, { ca: pki.ca, cert: pki.clientCert, key: pki.clientKey }, (res) => {
      let n = 0;
      res.on('data', (d) => { n += d.length; });
      res.on('end', () => resolve(n));
    }).on('error', reject);
  });
}

const TIME = '/usr/bin/time';
if (!existsSync(TIME)) {
  console.log(`  peak resident memory: skipped, needs GNU time at ${TIME}`);
} else {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-kube-bench-'));
  const out = join(dir, 'maxrss');
  // Kilobytes, as the kernel counts the connector's largest resident set.
  const walls = [];
  const peak = async (agent) => {
    walls.push((await measure(agent, { wrapper: [TIME, '-f', '%M', '-o', out] })).ms);
    return Number(readFileSync(out, 'utf8').trim().split('\n').pop()) * 1024;
  };
  const agent = agents[0];
  const small = [];
  for (let i = 0; i < 3; i++) small.push(await peak(agent));
  let bytes = 0;
  let pods = 0;
  while (bytes < 50e6) {
    const pod = server.put('pods', listedPod(agent, pods++));
    bytes += JSON.stringify(pod).length + 1;
  }
  const size = await answerBytes(agent);
  const large = [];
  walls.length = 0;
  for (let i = 0; i < 3; i++) large.push(await peak(agent));
  rmSync(dir, { recursive: true, force: true });
  const mb = (b) => (b / 1e6).toFixed(1).padStart(6);
  const big = median(large);
  console.log(`  pod list of ${mb(size).trim()} MB (${pods + 1} pods)  peak resident ${mb(big)} MB  ` +
    `(${(big / size).toFixed(2)}x the answer, median of 3; goal: at most 2x)   wall ${median(walls)} ms`);
  console.log(`  the same deploy, 1-pod list    peak resident ${mb(median(small))} MB  (median of 3; for reference: ` +
    'the connector without the large answer)');
}
await server.stop();
