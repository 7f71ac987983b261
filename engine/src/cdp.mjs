// A small DevTools client: target discovery over HTTP and command sessions over
// WebSocket, always on 127.0.0.1.
import http from 'node:http';
import net from 'node:net';
import WebSocket from 'ws';

// Loopback refuses a closed port at once, so the limit only matters for a starved process: a short one
// then reports an open port as closed.
export function portOpen(port, timeoutMs = 2000) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const done = (open) => {
      socket.destroy();
      resolve(open);
    };
    socket.setTimeout(timeoutMs, () => done(false));
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

export async function waitForPort(port, timeoutMs, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await portOpen(port)) return true;
    if (Date.now() >= end) return false;
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

/** GET on 127.0.0.1; answers { status, body }. Plain node:http: it starts faster than fetch. */
export function httpGet(port, pathname, timeoutMs = 3000) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: pathname, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString('utf8') }));
      res.on('error', reject);
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`GET ${pathname} on port ${port} timed out`)));
    req.on('error', reject);
  });
}

export async function getJson(port, pathname, timeoutMs = 3000) {
  const res = await httpGet(port, pathname, timeoutMs);
  if (res.status < 200 || res.status > 299) throw new Error(`GET ${pathname} on port ${port}: HTTP ${res.status}`);
  return JSON.parse(res.body);
}

/** Page targets that can carry a skin: real pages, not DevTools or browser UI. */
export function skinnablePages(list) {
  return (Array.isArray(list) ? list : []).filter((t) =>
    t && t.type === 'page' && typeof t.webSocketDebuggerUrl === 'string' &&
    !/^(devtools|chrome|chrome-extension|chrome-untrusted):/.test(t.url || ''));
}

export async function listPages(port) {
  return skinnablePages(await getJson(port, '/json/list'));
}

/** One WebSocket to a DevTools endpoint; commands are matched to replies by id. */
export class CdpConnection {
  static open(url, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(url, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024, handshakeTimeout: timeoutMs });
      ws.once('open', () => resolve(new CdpConnection(ws)));
      ws.once('error', (err) => reject(new Error(`DevTools connection to ${url} failed: ${err.message}`)));
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.nextId = 1;
    this.pending = new Map();
    this.handlers = new Set();
    this.closed = false;
    ws.on('message', (data) => this.#receive(data));
    ws.on('close', () => this.#fail(new Error('DevTools connection closed')));
    ws.on('error', (err) => this.#fail(err));
  }

  #receive(data) {
    let msg;
    try {
      msg = JSON.parse(String(data));
    } catch {
      return;
    }
    if (msg.id !== undefined && this.pending.has(msg.id)) {
      const { resolve, reject, timer } = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      clearTimeout(timer);
      if (msg.error) reject(new Error(`${msg.error.message}${msg.error.data ? ': ' + msg.error.data : ''}`));
      else resolve(msg.result);
    } else if (msg.method) {
      for (const fn of this.handlers) fn(msg);
    }
  }

  #fail(err) {
    this.closed = true;
    for (const { reject, timer } of this.pending.values()) {
      clearTimeout(timer);
      reject(err);
    }
    this.pending.clear();
  }

  /** Listen to events; fn gets { method, params, sessionId }. */
  onEvent(fn) {
    this.handlers.add(fn);
    return () => this.handlers.delete(fn);
  }

  send(method, params = {}, sessionId = undefined, timeoutMs = 15000) {
    if (this.closed) return Promise.reject(new Error('DevTools connection closed'));
    const id = this.nextId++;
    const msg = sessionId ? { id, method, params, sessionId } : { id, method, params };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method} got no answer within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, { resolve, reject, timer });
      this.ws.send(JSON.stringify(msg), (err) => {
        if (err) {
          clearTimeout(timer);
          this.pending.delete(id);
          reject(err);
        }
      });
    });
  }

  /** Evaluate an expression and answer its value; a thrown exception becomes an error. */
  async evaluate(expression, { sessionId, awaitPromise = false, timeoutMs, contextId } = {}) {
    const params = { expression, returnByValue: true, awaitPromise };
    if (contextId !== undefined) params.contextId = contextId;
    const res = await this.send('Runtime.evaluate', params, sessionId, timeoutMs);
    if (res.exceptionDetails) {
      const ex = res.exceptionDetails.exception;
      throw new Error(`Page script failed: ${(ex && (ex.description || ex.value)) || res.exceptionDetails.text}`);
    }
    return res.result ? res.result.value : undefined;
  }

  close() {
    this.closed = true;
    try {
      this.ws.close();
    } catch { /* already gone */ }
  }
}
