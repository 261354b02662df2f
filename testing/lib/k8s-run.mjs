// Runs vorn-backend-kubernetes against the fake API server: one request on
// standard input, the reply line read back.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { generateSecretKey, getPublicKey, nip19 } from 'nostr-tools';
import { baseEnv } from './vorn-run.mjs';

export const connectorBin = `${process.env.VORN_BIN_DIR}/vorn-backend-kubernetes`;
export const IMAGE = `reg.example/team/agent@sha256:${'a'.repeat(64)}`;

export function newAgent() {
  const sk = generateSecretKey();
  const pubkey = getPublicKey(sk);
  return { nsec: nip19.nsecEncode(sk), pubkey, pod: `vorn-agent-${pubkey.slice(0, 12)}` };
}

export function deployRequest(agent, config = {}, extra = {}) {
  return {
    op: 'deploy',
    agent: { relay_url: 'wss://relay.example', private_key_nsec: agent.nsec, auth_tag: 'attestation', ...extra },
    provider_config: { namespace: 'agents', image: IMAGE, ...config },
  };
}

// A kubeconfig file for the server in a fresh directory.
export function writeKubeconfig(server, options) {
  const dir = mkdtempSync(join(tmpdir(), 'vorn-kubeconfig-'));
  const file = join(dir, 'config');
  writeFileSync(file, server.kubeconfig(options));
  return { dir, file };
}

// Starts one run; `done` resolves to { status, line, reply, stderr, ms }.
// `wrapper` is a command line that runs the connector (given last), such as
// a measuring tool.
export function startConnector(input, { env = {}, kubeconfig, wrapper = [] } = {}) {
  const started = Date.now();
  const argv = [...wrapper, connectorBin];
  const child = spawn(argv[0], argv.slice(1), {
    env: baseEnv({ HOME: '/nonexistent', ...(kubeconfig ? { KUBECONFIG: kubeconfig } : {}), ...env }),
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  child.stdin.end(typeof input === 'string' ? input : JSON.stringify(input));
  const done = new Promise((resolve) => {
    child.on('close', (status, signal) => {
      let reply;
      try { reply = JSON.parse(stdout); } catch { reply = undefined; }
      resolve({ status, signal, line: stdout, reply, stderr, ms: Date.now() - started });
    });
  });
  return { child, done };
}

export function runConnector(input, options) {
  return startConnector(input, options).done;
}

// The fingerprint the connector puts on its pods, computed here from the
// same record with JavaScript's own JSON writer.
export function fingerprint(config, envKeys) {
  const t = {
    template_version: 1,
    namespace: config.namespace,
    image: config.image,
    cpu_request: config.cpu_request ?? '1',
    memory_request: config.memory_request ?? '2Gi',
    cpu_limit: config.cpu_limit ?? '2',
    memory_limit: config.memory_limit ?? '4Gi',
    service_account: config.service_account ?? null,
  };
  if (config.image_pull_secrets?.length) t.image_pull_secrets = config.image_pull_secrets;
  Object.assign(t, {
    restart_policy: 'Never',
    termination_grace_period_seconds: 60,
    env_keys: [...envKeys].sort(),
    env_from_secret: '<per-attempt-secret>',
    workspace_mount_path: '/home/agent',
    run_as_user: 10001,
    run_as_group: 10001,
  });
  return createHash('sha256').update(JSON.stringify(t)).digest('hex');
}
