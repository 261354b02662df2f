// A fake Kubernetes API server for the connector's tests: HTTPS with a CA
// and client certificates, bearer tokens, namespaces, pods and Secrets in
// memory with uids and resource versions, label selectors, deletion with
// preconditions and grace, and pod phases played from a script. Requests
// and objects have the real API's shapes, so kubectl can list and get what
// the connector made; every Pod and Secret body it is sent is validated
// against the Kubernetes schemas.
import { randomUUID } from 'node:crypto';
import https from 'node:https';
import { Pod } from 'kubernetes-models/v1/Pod';
import { Secret } from 'kubernetes-models/v1/Secret';

const RESOURCES = [
  { name: 'namespaces', singularName: 'namespace', namespaced: false, kind: 'Namespace', shortNames: ['ns'] },
  { name: 'pods', singularName: 'pod', namespaced: true, kind: 'Pod', shortNames: ['po'] },
  { name: 'secrets', singularName: 'secret', namespaced: true, kind: 'Secret' },
];

function status(code, reason, message, details) {
  return { kind: 'Status', apiVersion: 'v1', metadata: {}, status: 'Failure', message, reason, code, ...(details ? { details } : {}) };
}

// "a=b,c!=d,e,!f" (equality-based selectors).
export function matchesSelector(labels = {}, selector) {
  if (!selector) return true;
  return selector.split(',').map((s) => s.trim()).filter(Boolean).every((term) => {
    let m;
    if ((m = term.match(/^([^!=]+)!=(.*)$/))) return labels[m[1].trim()] !== m[2].trim();
    if ((m = term.match(/^([^!=]+)==?(.*)$/))) return labels[m[1].trim()] === m[2].trim();
    if (term.startsWith('!')) return !(term.slice(1).trim() in labels);
    return term in labels;
  });
}

// The pod script's steps; each is [delay in ms, status].
export const phases = {
  pending: () => ({ phase: 'Pending', conditions: [{ type: 'PodScheduled', status: 'True' }],
    containerStatuses: [{ name: 'agent', ready: false, restartCount: 0, image: '', imageID: '',
      state: { waiting: { reason: 'ContainerCreating' } } }] }),
  running: () => ({ phase: 'Running', conditions: [{ type: 'Ready', status: 'True' }],
    containerStatuses: [{ name: 'agent', ready: true, restartCount: 0, image: '', imageID: '', started: true,
      state: { running: { startedAt: new Date().toISOString() } } }] }),
  pullFailure: (message) => ({ phase: 'Pending',
    containerStatuses: [{ name: 'agent', ready: false, restartCount: 0, image: '', imageID: '',
      state: { waiting: { reason: 'ImagePullBackOff', message } } }] }),
  exited: (exitCode, reason = 'Error') => ({ phase: 'Failed',
    containerStatuses: [{ name: 'agent', ready: false, restartCount: 0, image: '', imageID: '',
      state: { terminated: { exitCode, reason } } }] }),
};

export class FakeApiServer {
  constructor({ pki, tokens = [] } = {}) {
    this.pki = pki;
    this.tokens = new Set(tokens);
    this.objects = { namespaces: new Map(), pods: new Map(), secrets: new Map() };
    this.version = 1000;
    this.requests = [];
    this.invalidBodies = [];
    this.clockOffsetSeconds = 0;
    this.delayMs = 0;
    this.omitDate = false;
    this.graceScale = 0.005;  // 60 s of grace become 300 ms
    // (pod) => [[ms, status], ...]: what the kubelet would report over time.
    this.podScript = () => [[0, phases.pending()], [300, phases.running()]];
    // Answers to inject: { method, resource, status, reason, message, count,
    // list (true: lists only, false: named objects only), cut (the answer's
    // head and the start of its body, then the connection is dropped) }.
    this.faults = [];
    // Hooks by "METHOD resource": async (req) => void, run before the answer.
    this.holds = new Map();
    this.forbid = new Set();  // "create namespaces", "get namespaces"
    this.timers = new Set();
    // How far the server is from a consistent, healthy one (chaos()).
    this.rand = Math.random;
    this.faultShare = 0;
    this.listLagMaxMs = 0;
    this.madeAt = new Map();     // uid → ms
    this.tombstones = [];        // {key, resource, obj, at}: deleted, still listed for a while
    this.killed = new Set();     // uids whose container a racer ended
    // Every pod deletion and container kill: {id: pod name, uid, at, by:
    // "racer"|"api", ran: the pod ran; unproven: the same, as no deploy
    // deletes a pod that runs}.
    this.kills = [];
  }

  // A seeded model of an unhealthy server: faultShare of the calls on
  // namespaced objects answer 503 or 429; lists lag by a time drawn per
  // list up to listLagMaxMs (they leave out objects younger than that and
  // still show ones deleted within it).
  chaos({ seed = 1, faultShare = 0, listLagMaxMs = 0 } = {}) {
    let a = seed >>> 0;
    this.rand = () => {
      a = (a + 0x6d2b79f5) >>> 0;
      let t = a;
      t = Math.imul(t ^ (t >>> 15), t | 1);
      t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
      return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
    };
    this.faultShare = faultShare;
    this.listLagMaxMs = listLagMaxMs;
    return this;
  }

  // A racer ends the pod from outside: deletes it (with its grace), or
  // kills its container (exit 137).
  racerKill(namespace, name, how = 'delete') {
    const k = `${namespace}/${name}`;
    const obj = this.objects.pods.get(k);
    if (!obj || obj.metadata.deletionTimestamp) return null;
    this.noteKill(obj, 'racer');
    if (how === 'signal') {
      this.killed.add(obj.metadata.uid);
      obj.status = phases.exited(137, 'Error');
      obj.metadata.resourceVersion = this.nextVersion();
      return name;
    }
    this.terminate(this.objects.pods, k, obj, obj.spec.terminationGracePeriodSeconds ?? 30);
    return name;
  }

  noteKill(obj, by) {
    const running = obj.status?.phase === 'Running' &&
      (obj.status.containerStatuses ?? []).some((c) => c.name === 'agent' && c.state?.running);
    this.kills.push({ id: obj.metadata.name, uid: obj.metadata.uid, at: Date.now(), by, ran: running, unproven: running });
  }

  terminate(store, k, obj, grace) {
    obj.metadata.deletionTimestamp = this.stamp();
    obj.metadata.deletionGracePeriodSeconds = grace;
    obj.metadata.resourceVersion = this.nextVersion();
    const uid = obj.metadata.uid;
    this.later(grace * 1000 * this.graceScale, () => {
      if (store.get(k)?.metadata.uid === uid) this.drop(store, k);
    });
  }

  drop(store, k) {
    const obj = store.get(k);
    if (obj) this.tombstones.push({ k, store, obj, at: Date.now() });
    store.delete(k);
  }

  now() { return Date.now() + this.clockOffsetSeconds * 1000; }
  stamp() { return new Date(Math.floor(this.now() / 1000) * 1000).toISOString().replace('.000Z', 'Z'); }
  nextVersion() { return String(++this.version); }

  async start() {
    this.server = https.createServer({
      key: this.pki.serverKey, cert: this.pki.serverCert, ca: this.pki.ca,
      requestCert: true, rejectUnauthorized: false,
    }, (req, res) => this.handle(req, res));
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `https://127.0.0.1:${this.server.address().port}`;
    return this;
  }

  async stop() {
    for (const t of this.timers) clearTimeout(t);
    this.server.closeAllConnections?.();
    await new Promise((resolve) => this.server.close(resolve));
  }

  later(ms, fn) {
    const t = setTimeout(() => { this.timers.delete(t); fn(); }, ms);
    this.timers.add(t);
  }

  // The kubeconfig text for this server: `user` is { token }, { cert: true }
  // or { exec }.
  kubeconfig({ user = { cert: true }, namespace, context = 'fake' } = {}) {
    const b64 = (s) => Buffer.from(s).toString('base64');
    let userBody;
    if (user.cert) userBody = `    client-certificate-data: ${b64(this.pki.clientCert)}\n    client-key-data: ${b64(this.pki.clientKey)}\n`;
    else if (user.token) userBody = `    token: ${user.token}\n`;
    else if (user.exec) userBody = `    exec:\n      apiVersion: client.authentication.k8s.io/v1beta1\n      command: ${user.exec}\n      interactiveMode: Never\n`;
    return `apiVersion: v1\nkind: Config\ncurrent-context: ${context}\n` +
      `clusters:\n- name: fake\n  cluster:\n    server: ${this.url}\n    certificate-authority-data: ${b64(this.pki.ca)}\n` +
      `users:\n- name: fake-user\n  user:\n${userBody}` +
      `contexts:\n- name: ${context}\n  context:\n    cluster: fake\n    user: fake-user\n${namespace ? `    namespace: ${namespace}\n` : ''}`;
  }

  send(res, code, body) {
    if (this.omitDate) res.sendDate = false;
    else res.setHeader('Date', new Date(this.now()).toUTCString());
    res.writeHead(code, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(body));
  }

  authenticate(req) {
    const auth = req.headers.authorization ?? '';
    if (auth.startsWith('Bearer ')) {
      const token = auth.slice(7);
      return this.tokens.has(token) ? `token:${token}` : null;
    }
    const peer = req.socket.getPeerCertificate?.();
    if (req.socket.authorized && peer && peer.subject) return `cert:${peer.subject.CN}`;
    return null;
  }

  async handle(req, res) {
    const chunks = [];
    for await (const c of req) chunks.push(c);
    const raw = Buffer.concat(chunks).toString('utf8');
    const url = new URL(req.url, 'https://x');
    const who = this.authenticate(req);
    // rawHeaders: names as sent, repeats kept; servername: the SNI (false without one).
    const record = { method: req.method, path: url.pathname, query: Object.fromEntries(url.searchParams), who,
      accept: req.headers.accept, body: raw ? safeParse(raw) : undefined, at: Date.now(),
      rawHeaders: req.rawHeaders, servername: req.socket.servername ?? false };
    this.requests.push(record);
    if (this.delayMs) await new Promise((r) => setTimeout(r, this.delayMs));
    if (!who) return this.send(res, 401, status(401, 'Unauthorized', 'Unauthorized'));
    if (this.faultShare && url.pathname.startsWith('/api/v1/namespaces') && this.rand() < this.faultShare) {
      record.fault = 'transient';
      return this.rand() < 0.5
        ? this.send(res, 503, status(503, 'ServiceUnavailable', 'the server is currently unable to handle the request'))
        : this.send(res, 429, status(429, 'TooManyRequests', 'the server has received too many requests and has asked us to try again later'));
    }
    try {
      await this.route(req, res, url, record);
    } catch (e) {
      this.send(res, 500, status(500, 'InternalError', String(e?.stack ?? e)));
    }
  }

  async route(req, res, url, record) {
    const p = url.pathname.split('/').filter(Boolean);
    if (url.pathname === '/api') return this.send(res, 200, { kind: 'APIVersions', versions: ['v1'], serverAddressByClientCIDRs: [{ clientCIDR: '0.0.0.0/0', serverAddress: new URL(this.url).host }] });
    if (url.pathname === '/apis') return this.send(res, 200, { kind: 'APIGroupList', apiVersion: 'v1', groups: [] });
    if (url.pathname === '/api/v1') {
      return this.send(res, 200, { kind: 'APIResourceList', groupVersion: 'v1', resources: RESOURCES.map((r) => ({ ...r, verbs: ['create', 'delete', 'get', 'list'] })) });
    }
    if (url.pathname === '/version') return this.send(res, 200, { major: '1', minor: '30', gitVersion: 'v1.30.0-fake', platform: 'linux/amd64' });
    if (p[0] !== 'api' || p[1] !== 'v1') return this.send(res, 404, status(404, 'NotFound', 'the server could not find the requested resource'));
    let namespace = null;
    let resource;
    let name;
    if (p[2] === 'namespaces' && p.length <= 4) {
      resource = 'namespaces';
      name = p[3];
    } else if (p[2] === 'namespaces' && (p[4] === 'pods' || p[4] === 'secrets') && p.length <= 6) {
      namespace = decodeURIComponent(p[3]);
      resource = p[4];
      name = p[5] && decodeURIComponent(p[5]);
    } else {
      return this.send(res, 404, status(404, 'NotFound', 'the server could not find the requested resource'));
    }
    const op = `${req.method} ${resource}`;
    if (this.holds.has(op)) await this.holds.get(op)(req, record);
    if (req.socket.destroyed) return undefined;  // the client went away while held
    const fault = this.faults.find((f) => f.method === req.method && f.resource === resource && (f.count ?? 1) > 0 && (f.list === undefined || f.list === !name));
    if (fault) {
      fault.count = (fault.count ?? 1) - 1;
      record.fault = fault.reason;
      if (fault.cut) {
        // The head and the start of a body that then stops.
        res.writeHead(fault.status ?? 200, { 'Content-Type': 'application/json', 'Content-Length': 4096, Date: new Date(this.now()).toUTCString() });
        res.write(`{"kind":"${resource === 'pods' ? 'Pod' : 'Secret'}List","apiVersion":"v1","items":[`, () => req.socket.destroy());
        return undefined;
      }
      return this.send(res, fault.status, fault.raw ?? status(fault.status, fault.reason, fault.message ?? fault.reason));
    }
    const verb = { GET: name ? 'get' : 'list', POST: 'create', DELETE: 'delete' }[req.method];
    if (this.forbid.has(`${verb} ${resource}`)) {
      return this.send(res, 403, status(403, 'Forbidden', `${resource} is forbidden: User "vorn-test-user" cannot ${verb} resource "${resource}"`));
    }
    const store = this.objects[resource];
    const key = (n) => (namespace ? `${namespace}/${n}` : n);
    const kind = RESOURCES.find((r) => r.name === resource).kind;
    const notFound = () => this.send(res, 404, status(404, 'NotFound', `${resource} "${name}" not found`, { name, kind: resource }));
    if (req.method === 'GET' && name) {
      const obj = store.get(key(name));
      return obj ? this.send(res, 200, obj) : notFound();
    }
    if (req.method === 'GET') {
      const now = Date.now();
      const lag = this.listLagMaxMs ? this.rand() * this.listLagMaxMs : 0;
      const shown = [...store.values()].filter((o) => !lag || now - (this.madeAt.get(o.metadata.uid) ?? 0) >= lag);
      for (const t of this.tombstones) {
        if (t.store === store && lag && now - t.at < lag && !shown.some((o) => o.metadata.uid === t.obj.metadata.uid)) {
          shown.push(t.obj);
        }
      }
      const items = shown.filter((o) => (!namespace || o.metadata.namespace === namespace) &&
        matchesSelector(o.metadata.labels, url.searchParams.get('labelSelector')));
      return this.send(res, 200, { kind: `${kind}List`, apiVersion: 'v1', metadata: { resourceVersion: String(this.version) }, items });
    }
    if (req.method === 'POST' && !name) return this.create(res, resource, kind, namespace, record.body, store, key);
    if (req.method === 'DELETE' && name) return this.remove(res, resource, store, key(name), record.body, url, notFound);
    return this.send(res, 405, status(405, 'MethodNotAllowed', 'the server does not allow this method on the requested resource'));
  }

  create(res, resource, kind, namespace, body, store, key) {
    if (!body || typeof body !== 'object') return this.send(res, 400, status(400, 'BadRequest', 'the body is not a JSON object'));
    if (body.kind !== kind || body.apiVersion !== 'v1') return this.send(res, 400, status(400, 'BadRequest', `expected kind ${kind} v1`));
    if (resource !== 'namespaces') {
      const Model = resource === 'pods' ? Pod : Secret;
      try {
        new Model(body).validate();
      } catch (e) {
        this.invalidBodies.push({ resource, body, error: e.message });
        return this.send(res, 422, status(422, 'Invalid', `${kind} is invalid: ${e.message}`));
      }
    }
    const name = body.metadata?.name;
    if (!name) return this.send(res, 422, status(422, 'Invalid', `${kind} is invalid: metadata.name: Required value`));
    if (namespace && !this.objects.namespaces.has(namespace)) {
      return this.send(res, 404, status(404, 'NotFound', `namespaces "${namespace}" not found`));
    }
    if (store.has(key(name))) {
      return this.send(res, 409, status(409, 'AlreadyExists', `${resource} "${name}" already exists`, { name, kind: resource }));
    }
    const obj = structuredClone(body);
    obj.metadata = { ...obj.metadata, uid: randomUUID(), resourceVersion: this.nextVersion(), creationTimestamp: this.stamp() };
    if (namespace) obj.metadata.namespace = namespace;
    if (resource === 'namespaces') obj.status = { phase: 'Active' };
    if (resource === 'secrets') {
      obj.type ??= 'Opaque';
      obj.data = { ...(obj.data ?? {}) };
      for (const [k, v] of Object.entries(obj.stringData ?? {})) obj.data[k] = Buffer.from(v).toString('base64');
      delete obj.stringData;
    }
    store.set(key(name), obj);
    this.madeAt.set(obj.metadata.uid, Date.now());
    if (resource === 'pods') this.play(key(name), obj.metadata.uid);
    return this.send(res, 201, obj);
  }

  // Plays the pod's script; a container whose Secret is missing waits with
  // CreateContainerConfigError instead of starting.
  play(k, uid) {
    const pod = this.objects.pods.get(k);
    const steps = this.podScript(pod);
    let at = 0;
    for (const [ms, st] of steps) {
      at += ms;
      this.later(at, () => {
        const current = this.objects.pods.get(k);
        if (!current || current.metadata.uid !== uid || current.metadata.deletionTimestamp || this.killed.has(uid)) return;
        let next = structuredClone(st);
        const secret = current.spec.containers[0]?.envFrom?.[0]?.secretRef?.name;
        if (next.phase === 'Running' && secret && !this.objects.secrets.has(`${current.metadata.namespace}/${secret}`)) {
          next = { phase: 'Pending', containerStatuses: [{ name: 'agent', ready: false, restartCount: 0, image: '', imageID: '',
            state: { waiting: { reason: 'CreateContainerConfigError', message: `secret "${secret}" not found` } } }] };
        }
        current.status = next;
        current.metadata.resourceVersion = this.nextVersion();
      });
    }
  }

  remove(res, resource, store, k, body, url, notFound) {
    const obj = store.get(k);
    if (!obj) return notFound();
    const pre = body?.preconditions ?? {};
    if (pre.uid && pre.uid !== obj.metadata.uid) {
      return this.send(res, 409, status(409, 'Conflict', `Operation cannot be fulfilled on ${resource} "${obj.metadata.name}": Precondition failed: UID in precondition: ${pre.uid}, UID in object meta: ${obj.metadata.uid}`));
    }
    if (pre.resourceVersion && pre.resourceVersion !== obj.metadata.resourceVersion) {
      return this.send(res, 409, status(409, 'Conflict', `Operation cannot be fulfilled on ${resource} "${obj.metadata.name}": Precondition failed: ResourceVersion in precondition: ${pre.resourceVersion}, ResourceVersion in object meta: ${obj.metadata.resourceVersion}`));
    }
    if (resource !== 'pods') {
      this.drop(store, k);
      return this.send(res, 200, obj);
    }
    const grace = body?.gracePeriodSeconds ?? Number(url.searchParams.get('gracePeriodSeconds') ?? obj.spec.terminationGracePeriodSeconds ?? 30);
    if (!obj.metadata.deletionTimestamp) {
      this.noteKill(obj, 'api');
      this.terminate(store, k, obj, grace);
    }
    return this.send(res, 200, obj);
  }

  // Test helpers.
  addNamespace(name) {
    this.objects.namespaces.set(name, { apiVersion: 'v1', kind: 'Namespace', metadata: { name, uid: randomUUID(), resourceVersion: this.nextVersion(), creationTimestamp: this.stamp() }, status: { phase: 'Active' } });
  }
  put(resource, obj) {
    const o = structuredClone(obj);
    o.metadata = { uid: randomUUID(), creationTimestamp: this.stamp(), ...o.metadata, resourceVersion: this.nextVersion() };
    if (resource === 'secrets' && o.stringData) {
      o.data = Object.fromEntries(Object.entries(o.stringData).map(([k, v]) => [k, Buffer.from(v).toString('base64')]));
      delete o.stringData;
    }
    this.objects[resource].set(`${o.metadata.namespace}/${o.metadata.name}`, o);
    return o;
  }
  list(resource, namespace) {
    return [...this.objects[resource].values()].filter((o) => o.metadata.namespace === namespace);
  }
  count(method, resource) {
    const path = resource === 'namespaces' ? /^\/api\/v1\/namespaces(\/[^/]+)?$/ : new RegExp(`/${resource}(/[^/]+)?$`);
    return this.requests.filter((r) => r.method === method && path.test(r.path)).length;
  }
}

function safeParse(text) {
  try { return JSON.parse(text); } catch { return text; }
}
