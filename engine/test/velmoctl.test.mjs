// The desktop app's own commands, through velmoctl, against the stand-in host:
// the live skin operations and the control channel through the skin agent, the
// state file shared with the engine, and the platform scripts streamed line by line.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { listPages } from '../src/cdp.mjs';
import {
  ENGINE_DIR, FIXTURES, LAYER_PIXEL, STAND_IN_COMMAND, evalAll, freePort, runCli, sleep,
  startStandIn, stopRecorded, tempHome, testEnv, waitFor,
} from '../test-support/helpers.mjs';

const BUILD_DIR = process.env.VELMO_BUILD_DIR;
const VELMOCTL = BUILD_DIR ? path.join(BUILD_DIR, 'bin', 'velmoctl') : null;
const SKIP = BUILD_DIR ? false
  : 'VELMO_BUILD_DIR is not set: build velmoctl (cmake --build build --target velmoctl) and run with VELMO_BUILD_DIR=<build dir>';

const LABEL = 'Codex (ChatGPT)';
const skinOf = 'document.documentElement.dataset.velmoCodexSkin || ""';
const RUNTIME_PROBE = '[typeof window.__velmoCodexSkin, typeof window.__velmoBgOpacity, document.documentElement.dataset.velmoCodexSkin || "", !!document.getElementById("velmo-skin-layer")]';

/**
 * One `velmoctl invoke`. Event lines (JSON on stderr) are collected in arrival order, each noting whether the
 * answer on stdout had already come, which tells streamed events from ones printed at the end.
 */
function velmoctl(env, command, args, { events = false, timeoutMs = 180000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(VELMOCTL, ['invoke', ...(events ? ['--events'] : []), command, JSON.stringify(args)], {
      env, cwd: env.HOME, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let pending = '';
    const errorLines = [];
    const seen = [];
    const takeLine = (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch { /* the failure text */ }
      if (message && typeof message === 'object' && typeof message.event === 'string') {
        seen.push({ event: message.event, payload: message.payload, answered: stdout.length > 0 });
      } else errorLines.push(line);
    };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => {
      pending += d;
      for (let nl; (nl = pending.indexOf('\n')) >= 0; pending = pending.slice(nl + 1)) takeLine(pending.slice(0, nl));
    });
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code) => {
      clearTimeout(timer);
      if (pending) takeLine(pending);
      let value;
      if (code === 0) value = JSON.parse(stdout);
      resolve({
        code, value, stdout, error: errorLines.join('\n'),
        events: seen.map(({ event, payload }) => ({ event, payload })),
        firstEventBeforeAnswer: seen.length > 0 && !seen[0].answered,
      });
    });
  });
}

/**
 * A loopback relay in front of the agent. It holds the client's complete request, lets `meanwhile` change
 * the world (what another party does between the client reading the state file and the agent checking it),
 * then passes the request on byte for byte and the answer back.
 */
async function holdingRelay(ctx, agentPort, meanwhile) {
  const problems = [];
  const server = net.createServer((client) => {
    let held = Buffer.alloc(0);
    let passed = false;
    client.on('error', () => {});
    client.on('data', async (chunk) => {
      held = Buffer.concat([held, chunk]);
      const headEnd = held.indexOf('\r\n\r\n');
      if (passed || headEnd < 0) return;
      const length = /\r\ncontent-length: *(\d+)/i.exec(held.subarray(0, headEnd).toString('latin1'));
      if (held.length < headEnd + 4 + (length ? Number(length[1]) : 0)) return;
      passed = true;
      try {
        await meanwhile();
      } catch (err) {
        problems.push(err);
        client.destroy();
        return;
      }
      const upstream = net.connect({ host: '127.0.0.1', port: agentPort }, () => upstream.write(held));
      upstream.on('error', () => client.destroy());
      upstream.pipe(client);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  ctx.after(() => new Promise((resolve) => server.close(resolve)));
  return { port: server.address().port, problems };
}

describe('velmoctl against the stand-in host behind the skin agent', { skip: SKIP }, () => {
  const cleanups = [];
  const ctx = { after: (fn) => cleanups.push(fn) };
  let home;
  let env;
  let port;
  let hostPort;
  let red;
  let blue;
  let green;
  let stateFile;
  const ctl = (command, args, opts) => velmoctl(env, command, args, opts);
  const readState = () => JSON.parse(readFileSync(stateFile, 'utf8'));
  const pixelsAre = async (p, channel, value) => (await evalAll(p, LAYER_PIXEL)).every((px) => px && px[channel] === value);
  const runScript = (script, extraArgs) => ctl('run_script_streaming',
    { script, extraArgs, envVars: { VELMO_CODEX_SKIN_PORT: String(port) } }, { events: true });
  const assertStreamed = (res, lines) => {
    assert.equal(res.code, 0, res.error);
    assert.deepEqual(res.events, lines.map((payload) => ({ event: 'script-output', payload })));
    assert.equal(res.value, lines.join('\n'));
    assert.equal(res.error, '');
  };

  before(async () => {
    assert.ok(existsSync(VELMOCTL), `no velmoctl at ${VELMOCTL}; build the velmoctl target`);
    home = tempHome(ctx);
    port = await freePort();
    hostPort = await freePort();
    // The port variable reaches the scripts only through run_script_streaming's envVars, as from the page.
    env = testEnv(home, {
      VELMO_ROOT: ENGINE_DIR, VELMO_NODE_PATH: process.execPath,
      VELMO_CODEX_HOST_COMMAND: STAND_IN_COMMAND, VELMO_CODEX_HOST_PORT: String(hostPort),
    });
    stateFile = path.join(home, 'Library', 'Application Support', 'VelmoCodexSkinStudio', 'state.json');
    cleanups.push(() => stopRecorded(home));
    const create = async (file, name) => (await runCli(['create', '--image', path.join(FIXTURES, file), '--name', name], env)).json.id;
    red = await create('red.png', 'Red');
    blue = await create('blue.png', 'Blue');
    green = await create('green.jpg', 'Green');
  });
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });

  test('the apply script starts the host behind the agent, its lines streamed as script-output events', async () => {
    const res = await runScript('apply.command', [red]);
    assertStreamed(res, [
      `[Velmo] 为 ${LABEL} 应用皮肤（调试端口 ${port}）`,
      `[Velmo] 正在启动皮肤代理（必要时重启 ${LABEL}）…`,
      `[Velmo] 已启动 ${LABEL}`,
      `[Velmo] 调试端口 ${port} 已就绪`,
      `[Velmo] 已应用主题 ${red}`,
    ]);
    // The host takes seconds to start, so the first line must be out long before the answer.
    assert.ok(res.firstEventBeforeAnswer, 'the first line arrived while the script still ran');
    assert.deepEqual(await evalAll(port, skinOf), [red, red]);
    assert.ok(await pixelsAre(port, 0, 220), 'red picture drawn');

    const bad = await runScript('apply.command', ['Bad_Theme']);
    assert.equal(bad.code, 1);
    assert.deepEqual(bad.events, [{ event: 'script-output', payload: '[Velmo] 失败：无效的主题 ID：Bad_Theme' }]);
    assert.equal(bad.error, 'Script exited with code 1:\n[Velmo] 失败：无效的主题 ID：Bad_Theme\n--- stderr ---\n无效的主题 ID：Bad_Theme');
  });

  test('check_cdp_port: true on the agent\'s public port, false on a closed one', async () => {
    const closed = await freePort();
    assert.deepEqual([(await ctl('check_cdp_port', { port })).value, (await ctl('check_cdp_port', { port: closed })).value], [true, false]);
  });

  test('cdp_switch_theme switches every window; sync_theme_state records it beside what the engine wrote', async () => {
    const written = readState();
    const res = await ctl('cdp_switch_theme', { port, themeId: blue });
    assert.equal(res.code, 0, res.error);
    assert.equal(res.value, true);
    // One page takes the theme over DevTools; the other window follows it through local storage's event.
    await waitFor('blue in every window', async () => {
      const skins = await evalAll(port, skinOf);
      return skins.length === 2 && skins.every((id) => id === blue);
    });
    await waitFor('blue pictures', () => pixelsAre(port, 2, 220));

    const synced = await ctl('sync_theme_state', { product: 'codex', themeId: blue });
    assert.equal(synced.code, 0, synced.error);
    assert.equal(synced.value, true);
    const state = readState();
    assert.deepEqual(state, { ...written, selectedThemeId: blue, lastNonNativeThemeId: blue, revision: written.revision + 1 });
    for (const args of [{ product: 'codex' }, {}]) {
      assert.equal((await ctl('get_stored_theme', args)).value, state.selectedThemeId);
      assert.equal((await ctl('get_persistence_state', args)).value, state.persistenceEnabled);
    }
    assert.equal(typeof state.persistenceEnabled, 'boolean');
  });

  test('cdp_bg_opacity reads, sets for good and previews through the agent', async () => {
    const layerOpacities = async () => (await evalAll(port, 'document.getElementById("velmo-skin-layer").style.opacity')).sort();
    const stored = () => evalAll(port, 'localStorage.getItem("velmoCodexSkin:bgOpacity")');
    assert.equal((await ctl('cdp_bg_opacity', { port })).value, 90);

    const set = await ctl('cdp_bg_opacity', { port, value: 40 });
    assert.equal(set.code, 0, set.error);
    assert.equal(set.value, 40);
    await waitFor('both windows at 40', async () => JSON.stringify(await layerOpacities()) === '["0.4","0.4"]');
    assert.deepEqual(await stored(), ['40', '40']);

    const preview = await ctl('cdp_bg_opacity', { port, value: 10, persist: false });
    assert.equal(preview.value, 10);
    assert.deepEqual(await layerOpacities(), ['0.1', '0.4'], 'a preview shows in one window only');
    assert.deepEqual(await stored(), ['40', '40'], 'a preview is not kept');
    assert.equal((await ctl('cdp_bg_opacity', { port })).value, 10);

    assert.equal((await ctl('cdp_bg_opacity', { port, value: 90, persist: true })).value, 90);
    await waitFor('both windows back at 90', async () => JSON.stringify(await layerOpacities()) === '["0.9","0.9"]');
  });

  test('cdp_entry_visible reads and sets the theme entry in every window', async () => {
    const display = () => evalAll(port, 'getComputedStyle(document.getElementById("velmo-skin-entry")).display');
    assert.equal((await ctl('cdp_entry_visible', { port })).value, true);
    assert.deepEqual(await display(), ['block', 'block']);
    for (const [value, shown] of [[false, 'none'], [true, 'block']]) {
      const res = await ctl('cdp_entry_visible', { port, value });
      assert.equal(res.code, 0, res.error);
      assert.equal(res.value, value);
      await waitFor(`entry ${shown} in both windows`, async () => (await display()).every((d) => d === shown));
      assert.equal((await ctl('cdp_entry_visible', { port })).value, value);
    }
  });

  test('switch_theme_fast (codex) switches through the control endpoint and the agent counts the revision up', async () => {
    const prior = readState();
    const res = await ctl('switch_theme_fast', { themeId: red, port, product: 'codex' });
    assert.equal(res.code, 0, res.error);
    assert.deepEqual(JSON.parse(res.value), { ok: true, themeId: red, pages: 2 });
    assert.ok(!res.value.includes(prior.controlToken));
    assert.deepEqual(await evalAll(port, skinOf), [red, red]);
    assert.ok(await pixelsAre(port, 0, 220), 'red picture drawn');
    const now = readState();
    assert.deepEqual([now.selectedThemeId, now.revision, now.controlToken], [red, prior.revision + 1, prior.controlToken]);
    // Without a product the Codex host is meant.
    const again = await ctl('switch_theme_fast', { themeId: blue, port });
    assert.equal(again.code, 0, again.error);
    assert.deepEqual(await evalAll(port, skinOf), [blue, blue]);
  });

  test('a token or revision that changed after velmoctl read the state file is refused, changing nothing', async (t) => {
    const shown = await evalAll(port, skinOf);
    // The token is replaced while the request is on its way (as when the engine rewrites a damaged one).
    let edited;
    const tokenRelay = await holdingRelay(t, port, async () => {
      const doc = readState();
      doc.controlToken = 'a'.repeat(64);
      edited = JSON.stringify(doc, null, 2) + '\n';
      writeFileSync(stateFile, edited);
    });
    const wrongToken = await ctl('switch_theme_fast', { themeId: green, port: tokenRelay.port, product: 'codex' });
    assert.deepEqual(tokenRelay.problems, []);
    assert.deepEqual([wrongToken.code, wrongToken.error], [1, 'Control server error: bad control token']);
    assert.equal(readFileSync(stateFile, 'utf8'), edited);
    assert.deepEqual(await evalAll(port, skinOf), shown);

    // Another switch reaches the agent first, and the agent moves on to the next revision.
    let raced;
    const revisionRelay = await holdingRelay(t, port, async () => {
      const first = await ctl('switch_theme_fast', { themeId: red, port, product: 'codex' });
      assert.equal(first.code, 0, first.error);
      raced = readFileSync(stateFile, 'utf8');
    });
    const prior = readState();
    const stale = await ctl('switch_theme_fast', { themeId: green, port: revisionRelay.port, product: 'codex' });
    assert.deepEqual(revisionRelay.problems, []);
    assert.deepEqual([stale.code, stale.error], [1, 'Control server error: stale revision']);
    assert.equal(readFileSync(stateFile, 'utf8'), raced);
    assert.deepEqual([JSON.parse(raced).revision, JSON.parse(raced).selectedThemeId], [prior.revision + 1, red]);
    assert.deepEqual(await evalAll(port, skinOf), [red, red]);
    assert.ok(await pixelsAre(port, 0, 220), 'still the red picture');
    // A wrong Origin cannot be sent through velmoctl (it always sends "app://-"); agent.test.mjs covers it.
  });

  test('the restore script takes the runtime out of every page, keeping the stored theme', async () => {
    const stored = readState().selectedThemeId;
    const res = await runScript('restore.command', []);
    assertStreamed(res, [
      `[Velmo] 正在恢复 ${LABEL} 的原生界面…`,
      '[Velmo] 已从 2 个页面移除皮肤',
      '[Velmo] 皮肤代理已停止',
      '[Velmo] 已恢复原生界面（主题库和上次的主题已保留）',
    ]);
    assert.deepEqual(await evalAll(hostPort, RUNTIME_PROBE), [['undefined', 'undefined', '', false], ['undefined', 'undefined', '', false]]);
    assert.equal((await ctl('check_cdp_port', { port })).value, false, 'the agent is gone from the public port');
    assert.equal((await ctl('get_stored_theme', { product: 'codex' })).value, stored);
    const refused = await ctl('cdp_switch_theme', { port: hostPort, themeId: stored });
    assert.deepEqual([refused.code, refused.error], [1, '目标未应用主题: no-api']);
  });

  test('the apply script without a theme puts the stored one back, keeping the running host', async () => {
    const stored = readState().selectedThemeId;
    const res = await runScript('apply.command', []);
    assertStreamed(res, [
      `[Velmo] 为 ${LABEL} 应用皮肤（调试端口 ${port}）`,
      `[Velmo] 正在启动皮肤代理（必要时重启 ${LABEL}）…`,
      `[Velmo] 调试端口 ${port} 已就绪`,
      `[Velmo] 已应用主题 ${stored}`,
    ]);
    assert.deepEqual(await evalAll(port, skinOf), [stored, stored]);
  });

  test('the set-persist script: on, a host started later with its port is skinned again; off, it is not', async (t) => {
    const stored = (await ctl('get_stored_theme', {})).value;
    assert.equal(stored, red);
    const quit = await runCli(['quit', '--app', 'codex'], env);
    assert.equal(quit.code, 0, quit.stderr);

    let res = await runScript('set-persist.command', ['true']);
    assertStreamed(res, [`[Velmo] 已开启 ${LABEL} 的主题常驻：宿主带调试口启动时会自动注入上次主题`]);
    assert.deepEqual([(await ctl('get_persistence_state', { product: 'codex' })).value, readState().persistenceEnabled], [true, true]);

    const first = await startStandIn(t, { port, home });
    await waitFor('the watcher to skin the new host', () => pixelsAre(port, 0, 220), 30000);
    assert.deepEqual(await evalAll(port, skinOf), [stored, stored]);
    await first.stop();

    res = await runScript('set-persist.command', ['false']);
    assertStreamed(res, [`[Velmo] 已关闭 ${LABEL} 的主题常驻`]);
    assert.deepEqual([(await ctl('get_persistence_state', {})).value, readState().persistenceEnabled], [false, false]);

    await startStandIn(t, { port, home });
    await waitFor('pages loaded', async () => (await evalAll(port, 'document.readyState')).every((s) => s === 'complete'));
    await sleep(3000);
    assert.deepEqual(await evalAll(port, skinOf), ['', '']);
    assert.equal((await listPages(port)).length, 2);
  });
});
