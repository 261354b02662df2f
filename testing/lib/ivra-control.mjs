// Starts the identity-service fake (testing/ivra) as a child process and
// drives its control API.
//
//   const ivra = await startIvra();
//   await ivra.config({ token: ['authorization_pending', 'slow_down', 'approve'] });
//   ... run `vorn login` with IVRA_BASE=ivra.url ...
//   const seen = await ivra.requests();
import { fileURLToPath } from 'node:url';
import { controlCaller, spawnService } from './service.mjs';

const MAIN = fileURLToPath(new URL('../ivra/main.mjs', import.meta.url));

export async function startIvra(opts = {}) {
  const service = await spawnService('ivra', MAIN, ['--port', String(opts.port ?? 0), '--exit-with-stdin'], opts);
  const call = controlCaller('ivra', `${service.url}/_control`);
  return {
    url: service.url,
    stderr: service.stderr,
    state: () => call('GET', '/state'),
    requests: () => call('GET', '/requests'),
    agents: () => call('GET', '/agents'),
    // The access tokens issued, in order.
    tokens: () => call('GET', '/tokens'),
    config: (cfg) => call('POST', '/config', cfg),
    approve: () => call('POST', '/approve', {}),
    // Lets the provisioning answers held by `holdProvision` go.
    release: () => call('POST', '/release', {}),
    reset: () => call('POST', '/reset', {}),
    stop: service.stop,
  };
}
