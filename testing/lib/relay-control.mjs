// Starts the dev relay as a child process and drives its control API.
//
//   const relay = await startRelay({ auth: true });
//   await relay.script({ http: [{ method: 'POST', path: '/events', status: 429,
//                                 body: { error: 'rate-limited: slow down, retry in 2s' } }] });
//   ... run a client against relay.url / relay.httpUrl ...
//   const seen = await relay.requests({ path: '/events' });
//   await relay.reset();
//   await relay.stop();
import { fileURLToPath } from 'node:url';
import { controlCaller, spawnService } from './service.mjs';

const MAIN = fileURLToPath(new URL('../relay/main.mjs', import.meta.url));

// opts: {auth, selfKey, port, verbose, env}
export async function startRelay(opts = {}) {
  const args = ['--port', String(opts.port ?? 0), '--exit-with-stdin'];
  if (opts.auth) args.push('--auth');
  if (opts.selfKey) args.push('--self-key', opts.selfKey);
  if (opts.verbose) args.push('--verbose');
  const service = await spawnService('relay', MAIN, args, { env: opts.env, verbose: opts.verbose });
  const { url, child } = service;
  const httpUrl = url.replace(/^ws:/, 'http:');
  const controlUrl = `${httpUrl}/_control`;
  const call = controlCaller('relay', controlUrl);
  const get = (path, params = {}) => {
    const q = new URLSearchParams(Object.entries(params).filter(([, v]) => v !== undefined).map(([k, v]) => [k, String(v)]));
    return call('GET', q.size ? `${path}?${q}` : path);
  };

  const state = await call('GET', '/state');

  return {
    url,
    httpUrl,
    controlUrl,
    selfPubkey: state.selfPubkey,
    child,
    stderr: service.stderr,
    state: () => call('GET', '/state'),
    // rules: {http: [...], ws: [...]}; answers {ids}
    script: (rules) => call('POST', '/script', rules),
    scriptHttp: (...rules) => call('POST', '/script', { http: rules }),
    scriptWs: (...rules) => call('POST', '/script', { ws: rules }),
    pendingScripts: () => call('GET', '/script'),
    // Lets go the answers a `holdUntil` rule holds at the gate, and later ones.
    open: (gate) => call('POST', '/open', { gate }),
    // filter: {since, path, method}
    requests: (filter = {}) => get('/requests', filter),
    // filter: {since, conn, dir}
    frames: (filter = {}) => get('/frames', filter),
    events: () => call('GET', '/events'),
    published: () => call('GET', '/published'),
    // opts: {verify (default false), broadcast (default true)}
    seed: (events, seedOpts = {}) => call('POST', '/events', { events, ...seedOpts }),
    connections: () => call('GET', '/connections'),
    // Huddle audio sessions: [{conn, channel, challenge, authText, auth, authProblem, joinedAt, peerIndex,
    //   frames: [{at, seq, ts, level, reserved, packetBase64}], texts, pings, pongs, closed}]
    huddles: () => call('GET', '/huddles'),
    send: (frames, conn) => call('POST', '/ws/send', { frames, conn }),
    drop: (dropOpts = {}) => call('POST', '/ws/drop', dropOpts),
    challenge: (challengeOpts = {}) => call('POST', '/ws/auth', challengeOpts),
    // opts: {conn, subId | subIdPrefix, message}
    closeSubs: (closeOpts) => call('POST', '/ws/closed', closeOpts),
    setPong: (pong, conn) => call('POST', '/ws/pong', { pong, conn }),
    // Relay-signed kind 39000/39002 records; specs: [{id, name, about, archived, tags, members, signer}]
    channels: (specs, opts = {}) => call('POST', '/channels', { channels: specs, ...opts }),
    // Relay-signed kind 44100/44101; specs: [{channel, pubkey, added, createdAt, tags, signer}]
    membership: (specs, opts = {}) => call('POST', '/membership', { notifications: specs, ...opts }),
    // {count, channels, kind, mention, drops, seed, perTick, intervalMs, wait}
    burst: (spec) => call('POST', '/burst', spec),
    burstStatus: () => call('GET', '/burst'),
    // {eventId: feedType}: the activity-feed type the relay gives each event
    feed: (types) => call('POST', '/feed', { types }),
    config: (cfg) => call('POST', '/config', cfg),
    blobs: () => call('GET', '/blobs'),
    // [{dataBase64, type}] stored in the media store; answers their descriptors
    putBlobs: (blobs) => call('POST', '/blobs', { blobs }),
    reset: (resetOpts = {}) => call('POST', '/reset', resetOpts),
    stop: service.stop,
  };
}

// Polls fn until it returns a truthy value; for waiting on recorded traffic.
// `what` names the condition; a function is asked only on a time-out, so the
// message can show the state at that moment. The bound is no measure of
// speed: it only says how long a state that never comes is waited for, so it
// leaves room for sanitizer-built programs on two loaded cores. A caller
// whose bound is the thing tested passes its own.
export async function waitFor(fn, { timeoutMs = 30000, intervalMs = 20, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${typeof what === 'function' ? what() : what}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
