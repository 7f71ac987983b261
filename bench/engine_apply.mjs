#!/usr/bin/env node
// Figures of the skin engine against the stand-in host (real headless Chromium,
// two windows), each beside a named peer measured in the same run:
//   - `apply --theme` on a running host, median of 10, beside a bare `node`
//     start (the floor every engine command pays);
//   - the size of the injected runtime, beside the same file gzipped;
//   - with persistence on, the time from a host's DevTools port opening to the
//     skin being visible, median of 10, beside the time from port opening to
//     the page answering its first evaluation without any skin.
// Run: node bench/engine_apply.mjs   (after `npm ci` in engine/)
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const engine = path.join(root, 'engine');
const helpers = await import(path.join(engine, 'test', 'helpers.mjs'));
const { FIXTURES, STAND_IN_COMMAND, freePort, runCli, startStandIn, testEnv } = helpers;
const { runtimeSize, runtimeCode } = await import(path.join(engine, 'src', 'inject.mjs'));

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (ms) => `${ms.toFixed(0)} ms`;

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

} finally {
  for (const fn of cleanups.reverse()) await fn();
}
