// make demo's onboarding road: `vorn onboard` against the identity-service
// fake signs in (the device flow: a code, one pending answer, approval),
// provisions an agent, wires its own folder's .mcp.json and proves the new
// identity against the dev relay; then the entry it wrote starts a program
// that reaches the relay as that agent. Last, `vorn pack inspect` on a
// fixture persona pack.
//   node demo/onboarding_demo.mjs BUILD_BIN_DIR RELAY_HTTP_URL
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [bin, relayUrl] = process.argv.slice(2);
const root = fileURLToPath(new URL('..', import.meta.url));
const { startIvra } = await import('../testing/lib/ivra-control.mjs');
const standIn = join(root, 'testing/ivra/connector-stand-in.mjs');
const home = mkdtempSync(join(tmpdir(), 'vorn-demo-home-'));
const ivra = await startIvra();
const indent = (text) => text.trimEnd().split('\n').map((l) => `   ${l}`).join('\n');
let failed = false;
try {
  await ivra.config({ token: ['authorization_pending', 'approve'] });
  console.log(`   identity-service fake at ${ivra.url}; a fresh HOME with no sign-in`);
  console.log(`   $ vorn --relay ${relayUrl} onboard ada --allow-local-relay --mcp-command <stand-in connector>`);
  // Asynchronously: the fake answers from its own process, the output streams as it comes.
  const run = spawn(`${bin}/vorn`, ['--relay', relayUrl, 'onboard', 'ada', '--allow-local-relay', '--mcp-command', standIn],
    { env: { PATH: process.env.PATH, HOME: home, IVRA_BASE: ivra.url }, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  run.stdout.on('data', (d) => { out += d; });
  run.stderr.on('data', (d) => { out += d; });
  const status = await new Promise((resolve) => run.on('exit', resolve));
  console.log(indent(out));
  console.log(`   exit status ${status}`);
  const file = join(home, 'vorn-agents/ada/.mcp.json');
  const cache = join(home, '.config/ivra/cli/token.json');
  console.log(`   token cache mode ${(statSync(cache).mode & 0o777).toString(8)}, ${file} mode ${(statSync(file).mode & 0o777).toString(8)}`);
  const entry = JSON.parse(readFileSync(file, 'utf8')).mcpServers.vorn;
  console.log(`   the entry: command ${entry.command.replace(root, '')}, env ${Object.keys(entry.env).join(', ')}`);
  const launched = spawnSync(entry.command, entry.args, { env: { PATH: process.env.PATH, ...entry.env }, encoding: 'utf8' });
  console.log(`   started as an MCP client would, it reached the relay: ${launched.stdout.trim()}`);
  failed = status !== 0 || launched.status !== 0 || !out.includes('verified: the relay answered as this agent');

  console.log('\n   $ vorn pack inspect vorn-persona/testdata/full');
  const inspect = spawnSync(`${bin}/vorn`, ['pack', 'inspect', join(root, 'vorn-persona/testdata/full')], { encoding: 'utf8' });
  console.log(indent(inspect.stdout.split('\n').slice(0, 21).join('\n')));
  console.log('   ...');
  failed ||= inspect.status !== 0;
} finally {
  await ivra.stop();
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
