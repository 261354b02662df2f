// A fake of the identity service's HTTP interface, for tests and the demo:
// the device authorisation grant (RFC 8628) with scripted pending,
// slow_down, expired, denied and approved answers, token polling, agent
// provisioning and the wire-key read. Every request is recorded; the
// control API under /_control sets what it answers.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';
import { generateSecretKey, getPublicKey, nip19 } from 'nostr-tools';
import { schnorr } from '@noble/curves/secp256k1';
import { sha256 } from '@noble/hashes/sha256';
import { bytesToHex, hexToBytes } from '@noble/hashes/utils';

export const CLIENT_ID = 'vorn-cli';
export const SCOPE = 'openid offline_access agents:provision';
export const GRANT = 'urn:ietf:params:oauth:grant-type:device_code';

const b64url = (s) => Buffer.from(s).toString('base64url');

function defaults() {
  return {
    // The device-authorisation answer; `status`/`body` replace it whole.
    device: { interval: 1, expires_in: 600, complete: true },
    // One outcome per token poll, in order, then "authorization_pending"
    // until approved: "authorization_pending", "slow_down", "expired_token",
    // "access_denied", "approve", or {status, body} sent as it is.
    token: [],
    // expires_in of the issued token (null: left out).
    tokenLifetime: 3600,
    // The owner claims written into the token's payload.
    claims: { sub: 'owner-ann' },
    // The owner's key that signs the agent's attestation (NIP-OA).
    ownerKey: '7f'.repeat(32),
    // How provisioning answers: "nsec" (secret and pubkey at the top),
    // "hex" (secret as hex under "secret", pubkey upper-case under
    // "public_key"), "wire" (only an auth_tag, under "nhi"), or {status, body}.
    provision: 'nsec',
    attest: true,
    conditions: '',
    // Report another agent's public key than the one minted.
    mismatch: false,
    // How the wire key answers: "nsec", "private_key" or {status, body}.
    wireKey: 'private_key',
    // How long provisioning takes to answer, in ms: a slow service keeps a
    // run in its most exposed stretch, between lock and write.
    provisionDelayMs: 0,
    // Provisioning answers only once released (/_control/release): a test
    // changes the disk while a run waits for its identity.
    holdProvision: false,
    // An attestation this many bytes longer (one more element): an answer
    // larger than any room taken for it.
    attestationPad: 0,
    // Every device code is approved as it is issued: sign-ins that run side
    // by side each get a token at their first poll.
    autoApprove: false,
  };
}

export function createIvra() {
  let config = defaults();
  let requests = [];
  let devices = new Map();  // device_code -> {user_code, expiresAt, approved, polls}
  let tokens = new Set();
  let wireTags = new Map();  // auth_tag -> secret hex
  let agents = [];
  let held = [];  // provisioning answers waiting for /release

  const send = (res, status, body) => {
    const text = typeof body === 'string' ? body : JSON.stringify(body);
    res.writeHead(status, { 'content-type': typeof body === 'string' ? 'text/html' : 'application/json' });
    res.end(text);
  };
  const bearer = (req) => /^Bearer (.+)$/.exec(req.headers.authorization ?? '')?.[1];

  function attestation(agentPk) {
    const ownerPk = getPublicKey(hexToBytes(config.ownerKey));
    const msg = sha256(new TextEncoder().encode(`nostr:agent-auth:${agentPk}:${config.conditions}`));
    const tag = ['auth', ownerPk, config.conditions, bytesToHex(schnorr.sign(msg, hexToBytes(config.ownerKey)))];
    return config.attestationPad > 0 ? [...tag, 'p'.repeat(config.attestationPad)] : tag;
  }

  function deviceAuthorization(res, form) {
    if (form.get('client_id') !== CLIENT_ID || form.get('scope') !== SCOPE) return send(res, 400, { error: 'invalid_client' });
    const d = config.device;
    if (d.status) return send(res, d.status, d.body ?? '');
    const device_code = `dev-${randomBytes(8).toString('hex')}`;
    const user_code = `${randomBytes(2).toString('hex').toUpperCase()}-${randomBytes(2).toString('hex').toUpperCase()}`;
    devices.set(device_code, { user_code, expiresAt: Date.now() + (d.expires_in ?? 600) * 1000, approved: config.autoApprove, polls: 0 });
    const answer = { device_code, user_code, verification_uri: 'https://ivra.example/device' };
    if (d.complete) answer.verification_uri_complete = `https://ivra.example/device?code=${user_code}`;
    if (d.expires_in !== undefined) answer.expires_in = d.expires_in;
    if (d.interval !== undefined) answer.interval = d.interval;
    send(res, 200, answer);
  }

  function issueToken(res) {
    const token = `${b64url('{"alg":"none"}')}.${b64url(JSON.stringify(config.claims))}.${randomBytes(12).toString('base64url')}`;
    tokens.add(token);
    const answer = { access_token: token, token_type: 'Bearer' };
    if (config.tokenLifetime !== null) answer.expires_in = config.tokenLifetime;
    send(res, 200, answer);
  }

  function tokenPoll(res, form) {
    if (form.get('grant_type') !== GRANT || form.get('client_id') !== CLIENT_ID) return send(res, 400, { error: 'unsupported_grant_type' });
    const device = devices.get(form.get('device_code'));
    if (!device) return send(res, 400, { error: 'invalid_grant', error_description: 'unknown device code' });
    device.polls += 1;
    const next = config.token.shift();
    if (next === 'approve') device.approved = true;
    else if (typeof next === 'object' && next !== null) return send(res, next.status ?? 200, next.body ?? '');
    else if (next) return send(res, 400, { error: next });
    if (Date.now() > device.expiresAt) return send(res, 400, { error: 'expired_token' });
    if (!device.approved) return send(res, 400, { error: 'authorization_pending' });
    devices.delete(form.get('device_code'));
    issueToken(res);
  }

  function provision(res, req, body) {
    if (!tokens.has(bearer(req))) return send(res, 401, { error: 'invalid_token' });
    if (typeof config.provision === 'object') return send(res, config.provision.status ?? 200, config.provision.body ?? '');
    let request;
    try {
      request = JSON.parse(body);
    } catch {
      return send(res, 400, { error: 'invalid_json' });
    }
    const sk = generateSecretKey();
    const pk = getPublicKey(sk);
    const named = config.mismatch ? getPublicKey(generateSecretKey()) : pk;
    agents.push({ request, pubkey: pk, secret: bytesToHex(sk) });
    const tag = config.attest ? attestation(pk) : undefined;
    if (config.provision === 'wire') {
      const auth_tag = `wire-${randomBytes(12).toString('hex')}`;
      wireTags.set(auth_tag, bytesToHex(sk));
      return send(res, 200, { nhi: { nostr_pub: named, auth_tag, ...(tag ? { nip_oa_auth_tag: tag } : {}) } });
    }
    if (config.provision === 'hex')
      return send(res, 200, { secret: bytesToHex(sk), public_key: named.toUpperCase(), ...(tag ? { nip_oa_auth_tag: tag } : {}) });
    send(res, 200, { nsec: nip19.nsecEncode(sk), pubkey: named, agent_name: request.agent_name, ...(tag ? { nip_oa_auth_tag: tag } : {}) });
  }

  function wireKey(res, req) {
    const secret = wireTags.get(bearer(req));
    if (!secret) return send(res, 401, { error: 'invalid_token' });
    if (typeof config.wireKey === 'object') return send(res, config.wireKey.status ?? 200, config.wireKey.body ?? '');
    if (config.wireKey === 'nsec') return send(res, 200, { nsec: nip19.nsecEncode(hexToBytes(secret)) });
    send(res, 200, { private_key: secret });
  }

  function control(res, path, body) {
    const json = body ? JSON.parse(body) : {};
    if (path === '/state') return send(res, 200, { config, agents, devices: [...devices.values()] });
    if (path === '/requests') return send(res, 200, requests);
    if (path === '/agents') return send(res, 200, agents);
    if (path === '/tokens') return send(res, 200, [...tokens]);
    if (path === '/config') {
      config = { ...config, ...json };
      return send(res, 200, { config });
    }
    if (path === '/release') {
      const waiting = held;
      held = [];
      for (const answer of waiting) answer();
      return send(res, 200, { released: waiting.length });
    }
    if (path === '/approve') {
      for (const d of devices.values()) d.approved = true;
      return send(res, 200, { approved: devices.size });
    }
    if (path === '/reset') {
      config = defaults();
      requests = [];
      devices = new Map();
      tokens = new Set();
      wireTags = new Map();
      agents = [];
      for (const answer of held) answer();
      held = [];
      return send(res, 200, {});
    }
    send(res, 404, { error: 'no such control path' });
  }

  return createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      // A doubled "/" must stay part of the path, not name a host.
      const url = new URL(`http://ivra${req.url}`);
      if (url.pathname.startsWith('/_control')) return control(res, url.pathname.slice('/_control'.length), body);
      requests.push({ method: req.method, path: url.pathname, url: req.url, headers: req.headers, body, at: Date.now() });
      const form = new URLSearchParams(body);
      const form_ok = (req.headers['content-type'] ?? '') === 'application/x-www-form-urlencoded';
      if (req.method === 'POST' && url.pathname === '/device_authorization' && form_ok) return deviceAuthorization(res, form);
      if (req.method === 'POST' && url.pathname === '/oauth/token' && form_ok) return tokenPoll(res, form);
      if (req.method === 'POST' && url.pathname === '/v1/agents/provision') {
        if (config.holdProvision) return held.push(() => provision(res, req, body));
        if (config.provisionDelayMs) return setTimeout(() => provision(res, req, body), config.provisionDelayMs);
        return provision(res, req, body);
      }
      if (req.method === 'GET' && url.pathname === '/v1/me/wire-key') return wireKey(res, req);
      send(res, 404, { error: 'not_found' });
    });
  });
}
