// Racing deploys of one agent against the fake API server set up by seeded
// control-plane consistency models (lists that lag and still show deleted
// objects, a clock off by up to 10 s, transient 503s and 429s on every
// call, pods that start late, a racer deleting the pod or killing its
// container, deploys killed mid-way): every round ends with at most one
// live pod of the agent, named by every ok reply, and every deploy ends by
// its deadline; no deploy deletes a pod that runs. CI plays a few models
// with their times compressed; VORN_MODEL_ROUNDS, VORN_MODEL_SEED and
// VORN_MODEL_SCALE play more.
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, test } from 'node:test';
import { FakeApiServer, phases } from '../kube/apiserver.mjs';
import { makePki } from '../kube/pki.mjs';
import { drawFamilyModel, drawOutsideModel, runModels } from '../lib/consistency-models.mjs';
import { deployRequest, newAgent, startConnector, writeKubeconfig } from '../lib/k8s-run.mjs';

const BUDGET_SECS = 600;
let pki;
before(() => { pki = makePki(); });

// One cluster per round.
let round = null;
async function closeRound() {
  if (!round) return;
  await round.server.stop();
  rmSync(round.dir, { recursive: true, force: true });
  round = null;
}
after(closeRound);

const service = {
  name: 'Kubernetes',
  newAgent,
  // The pod name is fixed, its creation the one point where deploys race:
  // order and creation times do not come into it.
  ignores: ['shuffle', 'timeless', 'faultAfterShare', 'stale404', 'forget'],
  blames: /did not stay running/,
  deadlineMs: () => BUDGET_SECS * 1000,
  async reset() {
    await closeRound();
    const server = await new FakeApiServer({ pki }).start();
    server.addNamespace('agents');
    const kc = writeKubeconfig(server);
    round = { server, kc: kc.file, dir: kc.dir };
  },
  configure(m) {
    const { server } = round;
    server.chaos({ seed: m.seed, faultShare: m.faultShare, listLagMaxMs: m.lagMaxMs });
    server.clockOffsetSeconds = ((server.rand() - 0.5) * m.skewMs) / 1000;
    // The kubelet starts a pod a while after it is made.
    const [soonest, latest] = m.startMs ?? [100, 1500];
    server.podScript = () => [[0, phases.pending()], [soonest + Math.round(server.rand() * (latest - soonest)), phases.running()]];
    round.how = m.outside ?? (m.seed % 2 ? 'delete' : 'signal');
  },
  deploy(agent, { killAfterMs }) {
    const { child, done } = startConnector(deployRequest(agent), { kubeconfig: round.kc });
    let killed = false;
    const timer = killAfterMs === undefined ? null : setTimeout(() => { killed = child.kill('SIGKILL'); }, killAfterMs);
    return done.then((r) => {
      if (timer) clearTimeout(timer);
      return { status: r.status, signal: r.signal, stdout: r.line, stderr: r.stderr, killed: killed && r.signal === 'SIGKILL' };
    });
  },
  racerKill: (agent) => round.server.racerKill('agents', agent.pod, round.how),
  state: () => round.server,
  live: (server, agent) => server.list('pods', 'agents')
    .filter((p) => p.metadata.name === agent.pod && !p.metadata.deletionTimestamp && p.status?.phase !== 'Failed')
    .map((p) => p.metadata.name),
  kills: (server) => server.kills,
  whole(server, name) {
    const pod = server.objects.pods.get(`agents/${name}`);
    return pod?.status?.phase === 'Running' ? null : `the live pod ${name} is ${pod?.status?.phase ?? 'gone'}`;
  },
};

test('rounds of seeded consistency models end with one live pod, or fail honestly', async () => {
  const bad = await runModels(service, { rounds: 3, seed: 6821, scale: 0.25 });
  assert.deepEqual(bad, []);
});

// The first pod's container is killed while the deploys that lost the
// creation race to it still wait for it to start: each of them makes or
// adopts the replacement, none gives up.
test('deploys that lost the creation race outlive a kill of the pod from outside', async () => {
  const bad = await runModels(service, { rounds: 3, seed: 6889, draw: drawOutsideModel });
  assert.deepEqual(bad, []);
});

// A later list that lags, a clock off, the answered pod ended from outside
// while later deploys still run: one live pod, named by every ok reply.
test('the families of a growing view end with one live pod, or fail honestly', async () => {
  const bad = await runModels(service, {
    rounds: 3, seed: 6860, scale: 1, draw: (seed, o) => drawFamilyModel(seed, { ...o, families: ['regress', 'skewold', 'holder'] }),
  });
  assert.deepEqual(bad, []);
});
