// kubeconfig merging against kubectl: several files in KUBECONFIG, names
// defined twice (the first file wins), certificate paths relative to the
// file naming them, inline data, impersonation, and an exec plugin named by
// a relative path.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { test } from 'node:test';
import { baseEnv } from '../lib/vorn-run.mjs';

const fixtures = join(process.env.VORN_SOURCE_DIR, 'testing/kube/fixtures');
const driver = `${process.env.VORN_BIN_DIR}/kube-driver`;

function run(cmd, args, env) {
  const r = spawnSync(cmd, args, { env: baseEnv({ HOME: '/nonexistent', ...env }), encoding: 'utf8', cwd: fixtures });
  assert.equal(r.error, undefined, String(r.error));
  return r;
}

// kubectl's view without what we do not model: kind, apiVersion,
// preferences, and extensions.
function normalize(view) {
  const out = { clusters: view.clusters ?? [], users: view.users ?? [], contexts: view.contexts ?? [],
    'current-context': view['current-context'] ?? '' };
  for (const u of out.users) {
    delete u.user.extensions;
    // Fields older kubectl releases (Debian's 1.20) do not know.
    if (u.user.exec) {
      delete u.user.exec.interactiveMode;
      delete u.user.exec.provideClusterInfo;
    }
  }
  for (const c of out.clusters) delete c.cluster.extensions;
  for (const c of out.contexts) delete c.context.extensions;
  return out;
}

const lists = [
  ['base.yaml'],
  ['team/team.yaml'],
  ['base.yaml', 'team/team.yaml', 'inline.yaml'],
  ['team/team.yaml', 'base.yaml'],
  // Empty entries, a repeat and a missing file are skipped.
  ['', 'inline.yaml', 'missing.yaml', 'team/team.yaml', 'inline.yaml', ''],
];

for (const list of lists) {
  test(`merged view of ${list.join(':')} agrees with kubectl`, () => {
    const env = { KUBECONFIG: list.join(':') };
    const theirs = run('kubectl', ['config', 'view', '--merge', '--flatten', '-o', 'json'], env);
    assert.equal(theirs.status, 0, theirs.stderr);
    const ours = run(driver, ['view'], env);
    assert.equal(ours.status, 0, ours.stderr);
    assert.deepEqual(normalize(JSON.parse(ours.stdout)), normalize(JSON.parse(theirs.stdout)));
  });
}

test('a relative exec plugin path is run from the kubeconfig directory, with its args and env', () => {
  const r = run(driver, ['token', 'plugin'], { KUBECONFIG: 'base.yaml:team/team.yaml' });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.stdout.trim(), 'plugin---team-blue-7');
  const dev = run(driver, ['token'], { KUBECONFIG: 'base.yaml:team/team.yaml' });
  assert.equal(dev.stdout.trim(), 'alice-token');
});
