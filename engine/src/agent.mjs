// The skin agent: stands on the host's public DevTools port while the host
// itself listens on a private one. It forwards DevTools discovery and
// WebSocket traffic unchanged (apart from the port in addresses), serves the
// control endpoint /v1/theme, and keeps the skin on every page.
import { createHash, timingSafeEqual } from 'node:crypto';
import http from 'node:http';
import net from 'node:net';
import { getJson } from './cdp.mjs';
import { SkinKeeper } from './keeper.mjs';
import { isThemeId, loadTheme } from './library.mjs';
import { peekState, selectTheme, updateState, validRevision } from './state.mjs';

export const CONTROL_ORIGIN = 'app://-';
const MAX_CONTROL_BODY = 16 * 1024;

const digest = (text) => createHash('sha256').update(String(text), 'utf8').digest();

/** Constant-time comparison of a presented token with the stored one. */
export function tokenMatches(presented, stored) {
  if (typeof presented !== 'string' || typeof stored !== 'string' || stored.length === 0) return false;
  return timingSafeEqual(digest(presented), digest(stored));
}

/**
 * The host checks that DevTools requests name an IP address or localhost, which
 * stops web pages from reaching it through DNS rebinding. The agent talks to
 * the host under its own Host header, so it must make the same check.
 */
export function loopbackHost(header) {
  if (typeof header !== 'string') return false;
  const name = header.startsWith('[') ? header.slice(0, header.indexOf(']') + 1) : header.split(':')[0];
  return name === 'localhost' || net.isIP(name) !== 0 || (name.startsWith('[') && net.isIP(name.slice(1, -1)) !== 0);
}

function send(res, status, body, type = 'text/plain; charset=utf-8') {
  const bytes = Buffer.from(body);
  res.writeHead(status, { 'Content-Type': type, 'Content-Length': bytes.length, Connection: 'close' });
  res.end(bytes);
}

function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(new Error('body too large'));
        req.destroy();
      } else chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export class SkinAgent {
  constructor({ host, port, hostPort, env = process.env, log = () => {} }) {
    Object.assign(this, { host, port, hostPort, env, log });
    this.keeper = null;
    this.server = null;
    this.switching = Promise.resolve();
  }

  async start() {
    const state = await peekState(this.host, this.env);
    let themeId = null;
    if (state && !state.nativeLook && isThemeId(state.selectedThemeId) && (await loadTheme(state.selectedThemeId, this.env))) {
      themeId = state.selectedThemeId;
    }
    this.keeper = await SkinKeeper.connect(this.hostPort, { host: this.host, env: this.env, themeId, log: this.log });
    this.keeper.onSelect = (id) => this.#record(id);
    this.server = http.createServer((req, res) => this.#handle(req, res).catch((err) => {
      this.log(`request ${req.url}: ${err.message}`);
      if (!res.headersSent) send(res, 502, 'agent error');
    }));
    this.server.on('upgrade', (req, socket, head) => this.#tunnel(req, socket, head));
    this.server.on('clientError', (err, socket) => socket.destroy());
    await new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.port, '127.0.0.1', () => {
        this.server.off('error', reject);
        resolve();
      });
    });
    this.log(`agent on 127.0.0.1:${this.port} for ${this.host.id}, host DevTools on ${this.hostPort}, theme ${themeId ?? '(none)'}`);
    return this;
  }

  /** Resolves when the host has gone away (its DevTools connection closed). */
  get hostGone() {
    return this.keeper.closed;
  }

  async stop({ restore = true } = {}) {
    if (this.server) {
      this.server.close();
      this.server.closeAllConnections?.();
    }
    if (this.keeper) {
      if (restore) await this.keeper.teardown().catch(() => {});
      this.keeper.close();
    }
  }

  async #handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/v1/theme') return this.#control(req, res);
    if (url.pathname === '/v1/agent' && req.method === 'GET') {
      return send(res, 200, JSON.stringify({ agent: 'velmo-skin-agent', app: this.host.id, pid: process.pid }), 'application/json');
    }
    if (url.pathname === '/json' || url.pathname.startsWith('/json/')) {
      if (!loopbackHost(req.headers.host)) return send(res, 500, 'Host header is specified and is not an IP address or localhost.');
      return this.#forward(req, res);
    }
    return send(res, 404, 'not found');
  }

  /** Forward a DevTools discovery request, pointing the addresses in the answer at the public port. */
  async #forward(req, res) {
    const upstream = await fetch(`http://127.0.0.1:${this.hostPort}${req.url}`, {
      method: req.method,
      signal: AbortSignal.timeout(5000),
    });
    let body = await upstream.text();
    body = body.replaceAll(`127.0.0.1:${this.hostPort}`, `127.0.0.1:${this.port}`)
      .replaceAll(`localhost:${this.hostPort}`, `127.0.0.1:${this.port}`);
    send(res, upstream.status, body, upstream.headers.get('content-type') || 'application/json; charset=UTF-8');
  }

  /** Pass a DevTools WebSocket upgrade through to the host byte for byte. */
  #tunnel(req, socket, head) {
    if (!req.url.startsWith('/devtools/') || !loopbackHost(req.headers.host)) {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
      return;
    }
    const upstream = net.connect({ host: '127.0.0.1', port: this.hostPort });
    const lines = [`${req.method} ${req.url} HTTP/${req.httpVersion}`];
    for (let i = 0; i < req.rawHeaders.length; i += 2) {
      const name = req.rawHeaders[i];
      const value = name.toLowerCase() === 'host' ? `127.0.0.1:${this.hostPort}` : req.rawHeaders[i + 1];
      lines.push(`${name}: ${value}`);
    }
    upstream.once('connect', () => {
      upstream.write(lines.join('\r\n') + '\r\n\r\n');
      if (head && head.length) upstream.write(head);
      socket.pipe(upstream);
      upstream.pipe(socket);
    });
    const close = () => {
      socket.destroy();
      upstream.destroy();
    };
    upstream.on('error', close);
    socket.on('error', close);
    upstream.on('close', close);
    socket.on('close', close);
  }

  async #control(req, res) {
    if (req.method !== 'POST') return send(res, 405, 'method not allowed');
    if (req.headers.origin !== CONTROL_ORIGIN) return send(res, 403, 'forbidden origin');
    let body;
    try {
      body = JSON.parse(await readBody(req, MAX_CONTROL_BODY));
    } catch {
      return send(res, 403, 'bad request body');
    }
    const state = await peekState(this.host, this.env);
    if (!state || !tokenMatches(req.headers['x-velmo-control-token'], state.controlToken)) {
      return send(res, 403, 'bad control token');
    }
    if (!body || !validRevision(body.revision) || body.revision !== state.revision) return send(res, 403, 'stale revision');
    if (!isThemeId(body.themeId)) return send(res, 403, 'invalid theme id');
    // One switch at a time, so that the last request wins on every page.
    const run = this.switching.then(() => this.#switch(body.themeId));
    this.switching = run.catch(() => {});
    try {
      const pages = await run;
      return send(res, 200, JSON.stringify({ ok: true, themeId: body.themeId, pages }), 'application/json');
    } catch (err) {
      return send(res, 403, `theme not shown: ${err.message}`);
    }
  }

  async #switch(themeId) {
    const pages = await this.keeper.setTheme(themeId);
    await this.#record(themeId);
    return pages;
  }

  async #record(themeId) {
    await updateState(this.host, (doc) => selectTheme(doc, themeId), this.env).catch((err) => this.log(`state: ${err.message}`));
  }
}

/** Is a skin agent serving this port? Answers its description or null. */
export async function agentOn(port) {
  try {
    const info = await getJson(port, '/v1/agent', 1500);
    return info && info.agent === 'velmo-skin-agent' ? info : null;
  } catch {
    return null;
  }
}

/** The control request, as the desktop app sends it. */
export function controlRequest(port, { token, revision, themeId, origin = CONTROL_ORIGIN }) {
  return new Promise((resolve, reject) => {
    const body = JSON.stringify({ revision, themeId });
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: '/v1/theme',
      headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), Origin: origin, 'x-velmo-control-token': token },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('control request timed out')));
    req.end(body);
  });
}
