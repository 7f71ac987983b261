// The platform scripts run end to end with zsh against the stand-in host.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { listPages, portOpen } from '../src/cdp.mjs';
import {
  ENGINE_DIR, FIXTURES, LAYER_PIXEL, STAND_IN_COMMAND, evalAll, freePort, runCli, sleep, startStandIn, stopRecorded,
  tempHome, testEnv, waitFor,
} from '../test-support/helpers.mjs';

/** Run a script the way the desktop app does: /bin/zsh, resource root as working directory, VELMO_NO_PAUSE=1. */
function runScript(name, args, env) {
  return new Promise((resolve, reject) => {
    const child = spawn('/bin/zsh', [path.join(ENGINE_DIR, 'scripts', name), ...args], {
      cwd: ENGINE_DIR, env: { ...env, VELMO_NO_PAUSE: '1' }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('close', (code) => resolve({ code, lines: stdout.split('\n').filter(Boolean), stderr }));
  });
}

const HOSTS = [
  ['codex', ''], ['doubao', 'doubao-'], ['workbuddy', 'workbuddy-'], ['trae', 'trae-'], ['qianwen', 'qianwen-'], ['deepseek', 'deepseek-'],
];

test('every host has its three .command scripts and its PowerShell mirrors', () => {
  const names = readdirSync(path.join(ENGINE_DIR, 'scripts'));
  for (const [, prefix] of HOSTS) {
    for (const kind of ['apply', 'restore', 'set-persist']) assert.ok(names.includes(`${prefix}${kind}.command`), `${prefix}${kind}.command`);
  }
  for (const ps1 of ['apply.ps1', 'restore.ps1', 'set-persist.ps1', 'doubao-apply.ps1', 'doubao-restore.ps1', 'doubao-set-persist.ps1',
    'workbuddy-set-persist.ps1', 'trae-set-persist.ps1', 'qianwen-apply.ps1', 'qianwen-restore.ps1', 'qianwen-set-persist.ps1',
    'deepseek-apply.ps1', 'deepseek-restore.ps1', 'deepseek-set-persist.ps1']) {
    assert.ok(names.includes(ps1), ps1);
  }
});

describe('platform scripts on the stand-in host', () => {
  const cleanups = [];
  const ctx = { after: (fn) => cleanups.push(fn) };
  let home;
  let env;
  let port;
  let hostPort;
  let red;
  let blue;
  const skins = (p) => evalAll(p, 'document.documentElement.dataset.velmoCodexSkin || ""');
  const statePath = () => path.join(home, 'Library', 'Application Support', 'VelmoCodexSkinStudio-doubao', 'state.json');

  before(async () => {
    home = tempHome(ctx);
    port = await freePort();
    hostPort = await freePort();
    env = testEnv(home, {
      VELMO_DOUBAO_HOST_COMMAND: STAND_IN_COMMAND, VELMO_DOUBAO_SKIN_PORT: String(port), VELMO_DOUBAO_HOST_PORT: String(hostPort),
    });
    cleanups.push(() => stopRecorded(home));
    red = (await runCli(['create', '--image', path.join(FIXTURES, 'red.png'), '--name', 'Red'], env)).json.id;
    blue = (await runCli(['create', '--image', path.join(FIXTURES, 'blue.png'), '--name', 'Blue'], env)).json.id;
  });
  after(async () => {
    for (const fn of cleanups.reverse()) await fn();
  });

  test('apply starts the host behind the agent and skins it, telling its progress line by line', async () => {
    const res = await runScript('doubao-apply.command', [red], env);
    assert.equal(res.code, 0, res.stderr);
    assert.deepEqual(res.lines, [
      `[Velmo] 为 豆包 应用皮肤（调试端口 ${port}）`,
      '[Velmo] 正在启动皮肤代理（必要时重启 豆包）…',
      '[Velmo] 已启动 豆包',
      `[Velmo] 调试端口 ${port} 已就绪`,
      `[Velmo] 已应用主题 ${red}`,
    ]);
    assert.deepEqual(await skins(port), [red, red]);
  });

  test('apply without a theme puts the stored one back on the running host', async () => {
    const res = await runScript('doubao-apply.command', [], env);
    assert.equal(res.code, 0, res.stderr);
    assert.deepEqual(res.lines, [
      `[Velmo] 为 豆包 应用皮肤（调试端口 ${port}）`,
      '[Velmo] 豆包 已在皮肤代理下运行，无需重启',
      `[Velmo] 已应用主题 ${red}`,
    ]);
  });

  test('failures exit non-zero with a clear message', async () => {
    const cases = [
      ['doubao-apply.command', ['Bad_Theme'], '无效的主题 ID：Bad_Theme'],
      ['doubao-apply.command', ['not-installed'], 'Theme not-installed is not installed'],
      ['doubao-set-persist.command', ['yes'], '参数必须是 true 或 false：yes'],
    ];
    for (const [script, args, message] of cases) {
      const res = await runScript(script, args, env);
      assert.equal(res.code, 1, `${script} ${args}`);
      assert.equal(res.lines.at(-1), `[Velmo] 失败：${message}`);
      assert.equal(res.stderr.trim(), message);
    }
    const badPort = await runScript('doubao-restore.command', [], { ...env, VELMO_DOUBAO_SKIN_PORT: '70000' });
    assert.equal(badPort.code, 1);
    assert.match(badPort.stderr, /VELMO_DOUBAO_SKIN_PORT 不是有效的端口：70000/);
  });

  test('restore leaves no runtime in any page and keeps the stored theme', async () => {
    const res = await runScript('doubao-restore.command', [], env);
    assert.equal(res.code, 0, res.stderr);
    assert.deepEqual(res.lines, [
      '[Velmo] 正在恢复 豆包 的原生界面…',
      '[Velmo] 已从 2 个页面移除皮肤',
      '[Velmo] 皮肤代理已停止',
      '[Velmo] 已恢复原生界面（主题库和上次的主题已保留）',
    ]);
    assert.deepEqual(await evalAll(hostPort, 'typeof window.__velmoCodexSkin'), ['undefined', 'undefined']);
    assert.equal(await portOpen(port), false);
    assert.equal(JSON.parse(readFileSync(statePath(), 'utf8')).selectedThemeId, red);
    const status = await runCli(['status', '--app', 'doubao'], env);
    assert.equal(status.json.statuses[0].mode, 'inactive');
    // The host still runs on its private port: the next apply re-skins it without asking for a restart.
    const doctor = await runCli(['doctor', '--app', 'doubao'], env);
    assert.deepEqual([doctor.json.processRunning, doctor.json.portOpen, doctor.json.publicPortOpen], [true, true, false]);
  });

  test('persistence on: a host started later with its port gets the theme back; off: it does not', async (t) => {
    // Leave the agent's host behind: from here the host is started by hand with its public port.
    await runCli(['quit', '--app', 'doubao'], env);
    let res = await runScript('doubao-apply.command', [blue], env);
    assert.equal(res.code, 0, res.stderr);
    await runCli(['quit', '--app', 'doubao'], env);

    res = await runScript('doubao-set-persist.command', ['true'], env);
    assert.equal(res.code, 0, res.stderr);
    assert.deepEqual(res.lines, ['[Velmo] 已开启 豆包 的主题常驻：宿主带调试口启动时会自动注入上次主题']);
    assert.equal(JSON.parse(readFileSync(statePath(), 'utf8')).persistenceEnabled, true);
    let doctor = await runCli(['doctor', '--app', 'doubao'], env);
    assert.equal(doctor.json.watcherRunning, true);

    const first = await startStandIn(t, { port, home });
    await waitFor('the watcher to skin the new host', async () => {
      const px = await evalAll(port, LAYER_PIXEL);
      return px.length === 2 && px.every((p) => p && p[2] === 220);
    }, 30000);
    assert.deepEqual(await skins(port), [blue, blue]);
    // A reload keeps it while the watcher holds the host.
    await evalAll(port, 'setTimeout(function(){location.reload()},0), 1');
    await waitFor('reloaded pages skinned', async () => (await skins(port)).every((s) => s === blue));
    await first.stop();

    res = await runScript('doubao-set-persist.command', ['false'], env);
    assert.equal(res.code, 0, res.stderr);
    assert.deepEqual(res.lines, ['[Velmo] 已关闭 豆包 的主题常驻']);
    assert.equal(JSON.parse(readFileSync(statePath(), 'utf8')).persistenceEnabled, false);
    doctor = await runCli(['doctor', '--app', 'doubao'], env);
    assert.equal(doctor.json.watcherRunning, false);

    await startStandIn(t, { port, home });
    await waitFor('pages loaded', async () => (await evalAll(port, 'document.readyState')).every((s) => s === 'complete'));
    await sleep(3000);
    assert.deepEqual(await skins(port), ['', '']);
    assert.equal((await listPages(port)).length, 2);
    assert.ok(!existsSync(path.join(path.dirname(statePath()), 'watch.pid')));
  });
});
