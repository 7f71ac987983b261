#!/usr/bin/env node
// Figures of the skin engine against the stand-in host (real headless Chromium,
// two windows), each beside a named peer measured in the same run:
//   - `apply --theme` on a running host, median of 10, beside a bare `node`
//     start (the floor every engine command pays);
//   - the size of the injected runtime, beside the same file gzipped;
//   - with persistence on, the time from a host's DevTools port opening to the
//     skin being visible, median of 10, beside the time from port opening to
//     the page answering its first evaluation without any skin.
// Run: node bench/engine_apply.mjs   (after `npm ci` in engine/; about a minute)
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const engine = path.join(root, 'engine');
const helpers = await import(path.join(engine, 'test-support', 'helpers.mjs'));
const { FIXTURES, LAYER_PIXEL, STAND_IN, STAND_IN_COMMAND, evalAll, freePort, killGroup, runCli, startStandIn, testEnv } = helpers;
const { portOpen } = await import(path.join(engine, 'src', 'cdp.mjs'));
const { runtimeSize, runtimeCode } = await import(path.join(engine, 'src', 'inject.mjs'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (ms) => `${ms.toFixed(0)} ms`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Start the stand-in host on a port; answer ms from its port opening until ready(port) holds. */
async function portToReady(port, home, ready) {
  const child = spawn(process.execPath, [STAND_IN, `--remote-debugging-port=${port}`, '--headless'], {
    detached: true, stdio: 'ignore', env: { ...process.env, HOME: home },
  });
  try {
    while (!(await portOpen(port, 100))) await sleep(10);
    const t0 = performance.now();
    for (;;) {
      try {
        if (await ready(port)) return performance.now() - t0;
      } catch { /* pages not there yet */ }
      if (performance.now() - t0 > 30000) throw new Error('host never became ready');
      await sleep(20);
    }
  } finally {
    await killGroup(child.pid);
  }
}

const cleanups = [];
const ctx = { after: (fn) => cleanups.push(fn) };
const home = mkdtempSync(path.join(os.tmpdir(), 'velmo-bench-'));
cleanups.push(() => rmSync(home, { recursive: true, force: true }));

try {
  const port = await freePort();
  const env = testEnv(home, { VELMO_DOUBAO_HOST_COMMAND: STAND_IN_COMMAND });
  const ids = [];
  for (const [file, name] of [['red.png', 'Red'], ['blue.png', 'Blue']]) {
    ids.push((await runCli(['create', '--image', path.join(FIXTURES, file), '--name', name], env)).json.id);
  }
  await startStandIn(ctx, { port, home });

  const applyTimes = [];
  const nodeTimes = [];
  for (let i = 0; i < 10; i++) {
    let t0 = performance.now();
    spawnSync(process.execPath, ['-e', ''], { stdio: 'ignore' });
    nodeTimes.push(performance.now() - t0);
    t0 = performance.now();
    const res = await runCli(['apply', '--app', 'doubao', '--port', String(port), '--theme', ids[i % 2]], env);
    applyTimes.push(performance.now() - t0);
    if (res.code !== 0) throw new Error(`apply failed: ${res.stderr}`);
  }
  const gz = gzipSync(runtimeCode()).length;

  console.log('skin engine figures (stand-in host: headless Chromium, 2 windows, 2 themes)');
  console.log(`  apply --theme, median of 10:        ${fmt(median(applyTimes))}   (peer: bare node start ${fmt(median(nodeTimes))})`);
  console.log(`  injected runtime size:              ${runtimeSize()} bytes   (peer: gzipped ${gz} bytes)`);


  // Persistence: the watcher puts the theme back on a host started with its port.
  const persistPort = await freePort();
  const penv = { ...env, VELMO_DOUBAO_SKIN_PORT: String(persistPort) };
  await runCli(['apply', '--app', 'doubao', '--port', String(port), '--theme', ids[0]], penv);
  const on = await runCli(['set-persist', '--app', 'doubao', '--enable', 'true'], penv);
  if (on.code !== 0) throw new Error(on.stderr);
  const skinned = [];
  for (let i = 0; i < 10; i++) {
    skinned.push(await portToReady(persistPort, home, async (p) => {
      const px = await evalAll(p, LAYER_PIXEL);
      return px.length === 2 && px.every((x) => x && x[0] === 220);
    }));
    await sleep(300);
  }
  await runCli(['set-persist', '--app', 'doubao', '--enable', 'false'], penv);
  const bare = [];
  for (let i = 0; i < 10; i++) {
    bare.push(await portToReady(persistPort, home, async (p) => {
      const states = await evalAll(p, 'document.readyState');
      return states.length === 2 && states.every((x) => x === 'complete');
    }));
    await sleep(300);
  }
  console.log(`  port open -> skin visible, persistence on, median of 10: ${fmt(median(skinned))}   (peer: port open -> both windows loaded, no skin ${fmt(median(bare))})`);
} finally {
  await helpers.stopRecorded(home);
  for (const fn of cleanups.reverse()) await fn();
}
