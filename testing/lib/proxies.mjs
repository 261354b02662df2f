// Proxies for the interop tests, each on 127.0.0.1 with a port of its own:
// an HTTP proxy that answers CONNECT (over plain TCP, or over TLS for an
// https:// proxy), and a SOCKS5 proxy (RFC 1928, with no authentication or
// a user name and password, RFC 1929). Each opens a tunnel to 127.0.0.1 at
// the port asked for, whatever host was named, relays bytes both ways and
// records what it was asked: { target: "host:port", auth } where auth is
// the Proxy-Authorization header or the SOCKS5 "user:password".
import net from 'node:net';
import tls from 'node:tls';

class Proxy {
  constructor(protocol, { pki } = {}) {
    this.protocol = protocol;
    this.asked = [];
    this.sockets = new Set();
    const serve = (socket) => {
      this.sockets.add(socket);
      socket.on('close', () => this.sockets.delete(socket));
      socket.on('error', () => socket.destroy());
      if (protocol === 'socks5') this.socks5(socket);
      else this.connect(socket);
    };
    this.server = protocol === 'https'
      ? tls.createServer({ key: pki.serverKey, cert: pki.serverCert }, serve)
      : net.createServer(serve);
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.url = `${this.protocol}://127.0.0.1:${this.port}`;
    return this;
  }

  async stop() {
    for (const s of this.sockets) s.destroy();
    await new Promise((resolve) => this.server.close(resolve));
  }

  tunnel(socket, target, auth, rest, answer) {
    this.asked.push({ target, auth });
    const port = Number(target.slice(target.lastIndexOf(':') + 1));
    const upstream = net.connect(port, '127.0.0.1');
    this.sockets.add(upstream);
    upstream.on('close', () => { this.sockets.delete(upstream); socket.destroy(); });
    upstream.on('error', () => { answer(false); socket.destroy(); });
    upstream.on('connect', () => {
      answer(true);
      if (rest.length) upstream.write(rest);
      socket.pipe(upstream);
      upstream.pipe(socket);
    });
    socket.on('close', () => upstream.destroy());
  }

  connect(socket) {
    let head = Buffer.alloc(0);
    const onData = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      const lines = head.subarray(0, end).toString('latin1').split('\r\n');
      const [method, target] = lines[0].split(' ');
      const auth = lines.slice(1).find((l) => /^proxy-authorization:/i.test(l))?.replace(/^[^:]*:\s*/, '');
      if (method !== 'CONNECT') {
        socket.end('HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      this.tunnel(socket, target, auth, head.subarray(end + 4), (ok) => {
        socket.write(ok ? 'HTTP/1.1 200 Connection Established\r\n\r\n' : 'HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n');
      });
    };
    socket.on('data', onData);
  }

  socks5(socket) {
    let buf = Buffer.alloc(0);
    let stage = 'greeting';
    let auth;
    const onData = (chunk) => {
      buf = Buffer.concat([buf, chunk]);
      for (;;) {
        if (stage === 'greeting') {
          if (buf.length < 2 || buf.length < 2 + buf[1]) return;
          const methods = [...buf.subarray(2, 2 + buf[1])];
          buf = buf.subarray(2 + buf[1]);
          const method = methods.includes(2) ? 2 : methods.includes(0) ? 0 : 0xff;
          socket.write(Buffer.from([5, method]));
          if (method === 0xff) return socket.end();
          stage = method === 2 ? 'password' : 'request';
        } else if (stage === 'password') {
          if (buf.length < 2) return;
          const ulen = buf[1];
          if (buf.length < 3 + ulen || buf.length < 3 + ulen + buf[2 + ulen]) return;
          const plen = buf[2 + ulen];
          auth = `${buf.subarray(2, 2 + ulen)}:${buf.subarray(3 + ulen, 3 + ulen + plen)}`;
          buf = buf.subarray(3 + ulen + plen);
          socket.write(Buffer.from([1, 0]));
          stage = 'request';
        } else {
          if (buf.length < 5) return;
          let host;
          let at;
          if (buf[3] === 1) { if (buf.length < 10) return; host = [...buf.subarray(4, 8)].join('.'); at = 8; }
          else if (buf[3] === 3) { if (buf.length < 7 + buf[4]) return; host = buf.subarray(5, 5 + buf[4]).toString(); at = 5 + buf[4]; }
          else if (buf[3] === 4) { if (buf.length < 22) return; host = `[${buf.subarray(4, 20).toString('hex').match(/.{4}/g).join(':')}]`; at = 20; }
          else return socket.destroy();
          const port = buf.readUInt16BE(at);
          const rest = buf.subarray(at + 2);
          socket.off('data', onData);
          stage = 'tunnel';
          this.tunnel(socket, `${host}:${port}`, auth, rest, (ok) => {
            socket.write(Buffer.from([5, ok ? 0 : 5, 0, 1, 0, 0, 0, 0, 0, 0]));
          });
          return;
        }
      }
    };
    socket.on('data', onData);
  }
}

// protocol: 'http', 'https' (with `pki`, whose server certificate it
// presents) or 'socks5'.
export function startProxy(protocol, options) {
  return new Proxy(protocol, options).start();
}
