// make demo's Kubernetes road: vorn-backend-kubernetes answers "info", then
// deploys an agent into the test kit's fake API server through a kubeconfig
// with a client certificate, kubectl lists the pod, and a second deploy
// adopts it.
//   node demo/kubernetes_demo.mjs BUILD_BIN_DIR
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

process.env.VORN_BIN_DIR = process.argv[2];
const { FakeApiServer } = await import('../testing/kube/apiserver.mjs');
const { makePki } = await import('../testing/kube/pki.mjs');
const { deployRequest, newAgent, runConnector, writeKubeconfig } = await import('../testing/lib/k8s-run.mjs');

const server = await new FakeApiServer({ pki: makePki() }).start();
const kc = writeKubeconfig(server).file;
let failed = false;
try {
  const info = await runConnector({ op: 'info' });
  console.log(`   info: ${info.reply.name} ${info.reply.version}, "${info.reply.description}", ` +
    `schema fields ${Object.keys(info.reply.config_schema.properties).join(', ')}`);
  const agent = newAgent();
  const request = deployRequest(agent, { namespace: 'vorn-demo' });
  const first = await runConnector(request, { kubeconfig: kc });
  console.log(`   deploy (creates namespace, Secret and pod, waits until it runs): ${first.line.trim()}  [${first.ms} ms]`);
  // Asynchronously: the fake server answers from this process.
  const { stdout: listed } = await promisify(execFile)('kubectl',
    ['--kubeconfig', kc, 'get', 'pods,secrets', '-n', 'vorn-demo', '-o', 'name']);
  for (const line of listed.trim().split('\n')) console.log(`   kubectl: ${line}`);
  const before = server.requests.length;
  const again = await runConnector(request, { kubeconfig: kc });
  console.log(`   deploy again (adopts the running pod): ${again.line.trim()}  [${again.ms} ms, ` +
    `${server.requests.length - before} API requests]`);
  failed = first.reply?.ok !== true || again.reply?.ok !== true || server.invalidBodies.length > 0;
} finally {
  await server.stop();
}
process.exit(failed ? 1 : 0);
