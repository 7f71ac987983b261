// Shared fixtures: temporary homes, free ports, the engine CLI as a child
// process, and the stand-in host (real Chromium) in a process group of its own.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CdpConnection, getJson, listPages } from '../src/cdp.mjs';

export const ENGINE_DIR = path.resolve(fileURLToPath(new URL('..', import.meta.url)));
export const CLI = path.join(ENGINE_DIR, 'src', 'cli.mjs');
export const FIXTURES = path.join(ENGINE_DIR, 'test', 'fixtures');
export const STAND_IN = path.resolve(ENGINE_DIR, '..', 'tools', 'stand-in-host', 'start.mjs');
export const STAND_IN_COMMAND = `${process.execPath} ${STAND_IN} --headless`;

export function tempHome(t) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'velmo-engine-test-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  return home;
}

export function testEnv(home, extra = {}) {
  const env = { ...process.env, HOME: home, ...extra };
  delete env.VELMO_SKIN_APP;
  for (const key of Object.keys(env)) if (/^VELMO_.*_(HOST_COMMAND|SKIN_PORT|HOST_PORT)$/.test(key) && !(key in extra)) delete env[key];
  return env;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

/** Run the engine CLI; answers { code, stdout, stderr, json }. */
export function runCli(args, env, { timeoutMs = 60000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [CLI, ...args], { env, cwd: ENGINE_DIR, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      let json;
      try {
        json = JSON.parse(stdout);
      } catch { /* not JSON */ }
      resolve({ code, stdout, stderr, json });
    });
  });
}

export function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

export async function killGroup(pgid) {
  if (!groupAlive(pgid)) return;
  try { process.kill(-pgid, 'SIGTERM'); } catch { return; }
  const end = Date.now() + 10000;
  while (groupAlive(pgid) && Date.now() < end) await sleep(100);
  if (groupAlive(pgid)) {
    try { process.kill(-pgid, 'SIGKILL'); } catch { /* gone */ }
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, fn, timeoutMs = 30000, intervalMs = 100) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() >= end) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(intervalMs);
  }
}

/**
 * Start the stand-in host on a port; stopped (the whole process group) when the
 * test ends. `t` is a test context or anything with after(fn).
 */
export async function startStandIn(t, { port, home, windows = 2 }) {
  const child = spawn(process.execPath, [STAND_IN, `--remote-debugging-port=${port}`, '--headless', `--windows=${windows}`], {
    detached: true,
    stdio: 'ignore',
    env: { ...process.env, HOME: home },
  });
  const pgid = child.pid;
  child.unref();
  const stop = () => killGroup(pgid);
  t.after(stop);
  await waitFor(`${windows} stand-in pages on port ${port}`, async () => {
    const pages = await listPages(port);
    return pages.length >= windows && pages.every((p) => p.url.endsWith('index.html')) ? pages : null;
  }, 45000);
  return { pgid, stop };
}

/** Evaluate in every stand-in page; answers the values in target order. */
export async function evalAll(port, expression, { awaitPromise = false } = {}) {
  const pages = await listPages(port);
  return Promise.all(pages.map(async (p) => {
    const conn = await CdpConnection.open(p.webSocketDebuggerUrl);
    try {
      return await conn.evaluate(expression, { awaitPromise });
    } finally {
      conn.close();
    }
  }));
}

/** The snippets the desktop app sends, byte for byte. */
export const snippet = {
  switchTheme: (id) => `(function(){var a=window.__velmoCodexSkin;if(!a||typeof a.setTheme!=='function')return 'no-api';try{a.setTheme(${JSON.stringify(id)})}catch(e){return 'error:'+e}return document.documentElement.dataset.velmoCodexSkin||'';})()`,
  opacity: (call) => `(function(){var a=window.__velmoBgOpacity;if(!a||typeof a.get!=='function')return 'no-api';try{return 'ok:'+(${call});}catch(e){return 'error:'+e}})()`,
  entry: (call) => `(function(){var a=window.__velmoCodexSkin;if(!a||typeof a.setEntryVisible!=='function')return 'no-api';try{return 'ok:'+(${call});}catch(e){return 'error:'+e}})()`,
};

/** Colour at the centre of the skin layer, as [r, g, b, a] of the drawn picture, or null. */
export const LAYER_PIXEL = `(function(){var c=document.getElementById('velmo-skin-layer');if(!c||getComputedStyle(c).visibility!=='visible')return null;var d=c.getContext('2d').getImageData(c.width>>1,c.height>>1,1,1).data;return [d[0],d[1],d[2],d[3]];})()`;

export async function browserCall(port, method, params) {
  const { webSocketDebuggerUrl } = await getJson(port, '/json/version');
  const conn = await CdpConnection.open(webSocketDebuggerUrl);
  try {
    return await conn.send(method, params);
  } finally {
    conn.close();
  }
}

/** End every process group the engine recorded under a temporary home (host, agent, watcher). */
export async function stopRecorded(home) {
  const { readdirSync, readFileSync } = await import('node:fs');
  const base = path.join(home, 'Library', 'Application Support');
  let dirs = [];
  try {
    dirs = readdirSync(base);
  } catch {
    return;
  }
  for (const dir of dirs) {
    let files = [];
    try {
      files = readdirSync(path.join(base, dir)).filter((f) => f.endsWith('.pid'));
    } catch { /* not a directory */ }
    for (const f of files) {
      const pgid = Number(readFileSync(path.join(base, dir, f), 'utf8').trim());
      if (Number.isInteger(pgid) && pgid > 1) await killGroup(pgid);
    }
  }
}

/** One HTTP exchange with exact request bytes; reads until the server closes. */
export function rawHttp(port, request, timeoutMs = 10000) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    const chunks = [];
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error('server kept the connection open'));
    }, timeoutMs);
    socket.on('connect', () => socket.write(request));
    socket.on('data', (d) => chunks.push(d));
    socket.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    socket.on('end', () => {
      clearTimeout(timer);
      socket.destroy();
      const text = Buffer.concat(chunks).toString('utf8');
      const split = text.indexOf('\r\n\r\n');
      const head = split < 0 ? text : text.slice(0, split);
      resolve({ text, head, status: Number(head.split(' ')[1]), body: split < 0 ? '' : text.slice(split + 4) });
    });
  });
}

/** The control request exactly as the desktop app writes it. */
export function controlBytes(port, { revision, themeId, token, origin = 'app://-' }) {
  const body = `{"revision":${JSON.stringify(revision)},"themeId":${JSON.stringify(themeId)}}`;
  const headers = [];
  if (origin !== null) headers.push(`Origin: ${origin}\r\n`);
  if (token !== null) headers.push(`x-velmo-control-token: ${token}\r\n`);
  return `POST /v1/theme HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(body)}\r\n${headers.join('')}\r\n${body}`;
}
