// vorn-backend-kubernetes against the fake API server of the test kit: the
// API requests and wall time of a deploy that adopts a running pod (goal:
// no more requests than the preflight and one observation: the namespace
// check, the two lists and one read) and of one that creates the pod (its
// 2 s poll interval included).
//   node bench/kubernetes_bench.mjs BUILD_BIN_DIR
process.env.VORN_BIN_DIR = process.argv[2];
const { FakeApiServer } = await import('../testing/kube/apiserver.mjs');
const { makePki } = await import('../testing/kube/pki.mjs');
const { deployRequest, newAgent, runConnector, writeKubeconfig } = await import('../testing/lib/k8s-run.mjs');

const server = await new FakeApiServer({ pki: makePki() }).start();
server.addNamespace('agents');
const kc = writeKubeconfig(server).file;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(agent) {
  const before = server.requests.length;
  const r = await runConnector(deployRequest(agent), { kubeconfig: kc });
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
await server.stop();
const line = (name, runs, goal) => {
  const requests = [...new Set(runs.map((r) => r.requests))].join('/');
  console.log(`  ${name.padEnd(24)} ${requests} API requests   wall ${median(runs.map((r) => r.ms)).toFixed(0).padStart(5)} ms (median of ${runs.length})${goal}`);
};
line('deploy adopting a pod', adopted, '   (goal: at most 4 requests)');
line('deploy creating a pod', created, '');
