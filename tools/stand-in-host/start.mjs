#!/usr/bin/env node
// Stand-in host: Debian Chromium showing our own chat-client page in two windows,
// so the skin engine can be exercised on Linux the way it runs against a real
// Electron client. Started with --remote-debugging-port=N like a real host.
//
//   node tools/stand-in-host/start.mjs --remote-debugging-port=9344 [--headless]
//        [--user-data-dir=DIR] [--windows=N]
//
// VELMO_STAND_IN_HEADLESS=1 selects headless mode (tests); VELMO_CHROMIUM names
// the browser (default: chromium on the PATH).
import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The DevTools WebSocket client comes from the engine's dependencies.
const require = createRequire(path.join(here, '..', '..', 'engine', 'package.json'));

export function parseArgs(argv, env = process.env) {
  const opts = {
    port: null,
    headless: env.VELMO_STAND_IN_HEADLESS === '1',
    userDataDir: null,
    windows: 2,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const [name, inline] = arg.includes('=') ? [arg.slice(0, arg.indexOf('=')), arg.slice(arg.indexOf('=') + 1)] : [arg, null];
    const value = () => (inline !== null ? inline : argv[++i]);
    if (name === '--remote-debugging-port') opts.port = Number(value());
    else if (name === '--headless') opts.headless = true;
    else if (name === '--user-data-dir') opts.userDataDir = value();
    else if (name === '--windows') opts.windows = Number(value());
    else throw new Error(`unknown argument: ${arg}`);
  }
  if (!Number.isInteger(opts.port) || opts.port < 1 || opts.port > 65535) {
    throw new Error('--remote-debugging-port=N (1-65535) is required');
  }
  if (!Number.isInteger(opts.windows) || opts.windows < 1 || opts.windows > 8) {
    throw new Error('--windows must be 1 to 8');
  }
  if (!opts.userDataDir) {
    // A profile per port that survives restarts, as a real host's does.
    opts.userDataDir = path.join(env.HOME || os.tmpdir(), '.cache', 'velmo-stand-in-host', `profile-${opts.port}`);
  }
  return opts;
}

async function waitForBrowserWs(port, child, deadlineMs) {
  const end = Date.now() + deadlineMs;
  while (Date.now() < end) {
    if (child.exitCode !== null || child.signalCode !== null) throw new Error('chromium exited during start-up');
    try {
      const res = await fetch(`http://127.0.0.1:${port}/json/version`);
      if (res.ok) return (await res.json()).webSocketDebuggerUrl;
    } catch { /* not up yet */ }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`DevTools port ${port} did not open within ${deadlineMs} ms`);
}

function openWindow(browserWsUrl, url) {
  const WebSocket = require('ws');
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(browserWsUrl, { perMessageDeflate: false });
    ws.on('open', () => ws.send(JSON.stringify({ id: 1, method: 'Target.createTarget', params: { url, newWindow: true } })));
    ws.on('message', (data) => {
      const msg = JSON.parse(String(data));
      if (msg.id !== 1) return;
      ws.close();
      if (msg.error) reject(new Error(msg.error.message));
      else resolve(msg.result.targetId);
    });
    ws.on('error', reject);
  });
}

export async function main(argv = process.argv.slice(2)) {
  let opts;
  try {
    opts = parseArgs(argv);
  } catch (err) {
    process.stderr.write(`stand-in host: ${err.message}\n`);
    process.exitCode = 2;
    return;
  }
  mkdirSync(opts.userDataDir, { recursive: true });
  const pageUrl = pathToFileURL(path.join(here, 'page', 'index.html')).href;
  const flags = [
    `--remote-debugging-port=${opts.port}`,
    `--user-data-dir=${opts.userDataDir}`,
    '--no-first-run',
    '--no-default-browser-check',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--disable-quic',
    '--window-size=1100,760',
  ];
  if (opts.headless) flags.push('--headless', '--disable-gpu', '--no-sandbox', pageUrl);
  else {
    if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
    flags.push(`--app=${pageUrl}`);
  }
  // Chromium's own stderr is mostly D-Bus noise on a headless box; VELMO_STAND_IN_VERBOSE=1 shows it.
  const browserErr = process.env.VELMO_STAND_IN_VERBOSE === '1' ? 'inherit' : 'ignore';
  const browser = spawn(process.env.VELMO_CHROMIUM || 'chromium', flags, { stdio: ['ignore', 'ignore', browserErr] });
  browser.on('error', (err) => {
    process.stderr.write(`stand-in host: cannot start chromium: ${err.message}\n`);
    process.exitCode = 1;
  });
  const stop = () => { if (browser.exitCode === null) browser.kill('SIGTERM'); };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.on('SIGHUP', stop);
  browser.on('exit', (code, signal) => {
    process.exitCode = code ?? (signal === 'SIGTERM' ? 0 : 1);
  });

  try {
    const browserWs = await waitForBrowserWs(opts.port, browser, 30000);
    for (let i = 1; i < opts.windows; i++) await openWindow(browserWs, pageUrl);
    process.stdout.write(`stand-in host ready: port ${opts.port}, ${opts.windows} windows, pid ${process.pid}\n`);
  } catch (err) {
    process.stderr.write(`stand-in host: ${err.message}\n`);
    stop();
  }
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  await main();
}
