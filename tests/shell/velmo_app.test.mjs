// The real velmo under Xvfb: its window, the page inside it talking to the backend, closing to the tray,
// the tray icon in a real tray host (trayer), and quitting. The page is read through WebKit's own remote
// inspector, so the app carries no test hooks.
//
// Needs: VELMO_BIN (the app), VELMO_X11_CLOSE (tests/shell/x11_close_window); Xvfb, trayer, xdotool,
// xwininfo, xprop, ImageMagick's import.

import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { createServer } from 'node:http'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { evaluate, waitForValue } from './inspector.mjs'
import {
  freePort, property, screenshot, sleep, startSessionBus, startTrayer, startXvfb, stopChild, waitFor,
  waitForProcessesGone, windowInfo, windowTree, x,
} from './x11.mjs'

const VELMO = process.env.VELMO_BIN
const CLOSE = process.env.VELMO_X11_CLOSE
const repoRoot = fileURLToPath(new URL('../../', import.meta.url))
const outputDir = path.join(process.env.VELMO_TEST_OUTPUT ?? path.join(repoRoot, 'test-output'), 'shell')

// A resource root of our own: an engine that answers {} to everything (or, once the file "hang" exists,
// runs until its parent is gone), and one platform script that prints lines.
const STAND_IN_ENGINE = `
import { existsSync, writeFileSync } from 'node:fs'
if (existsSync(new URL('../hang', import.meta.url))) {
  writeFileSync(new URL('../hanging', import.meta.url), String(process.pid))
  const parent = process.ppid
  setInterval(() => { if (process.ppid !== parent) process.exit(0) }, 100)
} else {
  console.log('{}')
}
`

function makeHome() {
  const home = mkdtempSync(path.join(tmpdir(), 'velmo-shell-'))
  const root = path.join(home, 'resources')
  mkdirSync(path.join(root, 'src'), { recursive: true })
  mkdirSync(path.join(root, 'scripts'))
  writeFileSync(path.join(root, 'package.json'), '{"name":"stand-in-engine","private":true}\n')
  writeFileSync(path.join(root, 'src', 'cli.mjs'), STAND_IN_ENGINE)
  const script = path.join(root, 'scripts', 'velmo-echo.command')
  writeFileSync(script, 'print -r -- "第一行 $1"\nsleep 0.2\nprint -r -- "line two, VELMO_NO_PAUSE=$VELMO_NO_PAUSE"\n')
  chmodSync(script, 0o755)
  for (const dir of ['data', 'config', 'cache', 'runtime']) mkdirSync(path.join(home, dir), { mode: 0o700 })
  return { home, root }
}

function appEnv(base, home, root, bus, inspectorPort) {
  const env = {
    ...base,
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
    VELMO_ROOT: root,
    NO_AT_BRIDGE: '1',
    // A bus of the test's own: nothing reaches the session of whoever runs the tests.
    DBUS_SESSION_BUS_ADDRESS: bus.address,
  }
  if (inspectorPort) env.WEBKIT_INSPECTOR_HTTP_SERVER = `127.0.0.1:${inspectorPort}`
  return env
}

function startVelmo(env) {
  const child = spawn(VELMO, [], { env, stdio: ['ignore', 'pipe', 'pipe'] })
  const app = { child, log: '', exit: null }
  child.stdout.on('data', (d) => (app.log += d))
  child.stderr.on('data', (d) => (app.log += d))
  app.exit = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })))
  return app
}

async function mainWindow(env) {
  return waitFor('the window "Velmo主题"', async () =>
    (await windowTree(env)).find((w) => w.name === 'Velmo主题' && w.instance === 'velmo' && w.width > 100),
  )
}

async function waitForMapState(env, id, state) {
  return waitFor(`window ${id} to be ${state}`, async () => (await windowInfo(env, id)).mapState === state, {
    timeoutMs: 30_000,
  })
}

// The icon's window: velmo's, embedded somewhere below the tray host's panel.
async function trayIcon(env, panel) {
  const windows = await windowTree(env)
  const byId = new Map(windows.map((w) => [w.id, w]))
  const below = (w) => {
    for (let p = w.parent; p; p = byId.get(p)?.parent) if (p === panel.id) return true
    return false
  }
  return windows.find((w) => w.instance === 'velmo' && below(w))
}

const pageText = 'document.body ? document.body.innerText : ""'

describe('velmo with a tray host', () => {
  let xvfb, bus, trayer, app, env, home, root, inspector, win

  before(async () => {
    assert.ok(VELMO, 'VELMO_BIN names the app')
    mkdirSync(outputDir, { recursive: true })
    ;({ home, root } = makeHome())
    xvfb = await startXvfb()
    bus = await startSessionBus(home)
    trayer = await startTrayer(xvfb.env)
    inspector = await freePort()
    env = appEnv(xvfb.env, home, root, bus, inspector)
    app = startVelmo(env)
    win = await mainWindow(xvfb.env)
  })

  after(async () => {
    if (app) await stopChild(app.child)
    if (trayer) await stopChild(trayer.child)
    await xvfb?.stop()
    if (home) {
      await waitForProcessesGone(`HOME=${home}`)
      await bus?.stop()
      rmSync(home, { recursive: true, force: true })
    }
    if (process.exitCode) console.log(app?.log)
  })

  it('shows the window "main" titled Velmo主题 at 960 × 680, centred', async () => {
    assert.equal(await property(xvfb.env, win.id, 'WM_WINDOW_ROLE'), '"main"')
    assert.equal(await property(xvfb.env, win.id, '_NET_WM_NAME'), '"Velmo主题"')
    const info = await windowInfo(xvfb.env, win.id)
    assert.deepEqual([info.width, info.height, info.mapState], [960, 680, 'IsViewable'])
    assert.deepEqual([info.x, info.y], [(1280 - 960) / 2, (1024 - 680) / 2])
    const hints = await x(xvfb.env, 'xprop', '-id', win.id, 'WM_NORMAL_HINTS')
    assert.match(hints, /minimum size: 760 by 520/)
  })

  it('serves the page from velmo://app, which completes a command round trip', async () => {
    const page = await waitForValue(
      inspector,
      'JSON.stringify({ url: location.href, title: document.title, bridge: typeof window.__velmoBridge })',
      (v) => v && JSON.parse(v).bridge === 'object',
      { what: 'the page and its bridge' },
    )
    assert.deepEqual(JSON.parse(page), { url: 'velmo://app/index.html', title: 'Velmo主题', bridge: 'object' })
    // The page keeps its log in a console shown in debug mode; switch it on and start the page again.
    await evaluate(inspector, "localStorage.setItem('velmoGuiDebug', '1'); setTimeout(() => location.reload(), 50); true")
    const text = await waitForValue(inspector, pageText, (t) => t.includes('应用信息已加载'), {
      what: 'the answer of get_app_info in the page log',
    })
    assert.ok(text.includes(`应用信息已加载：${root}（平台：linux）`), text)
  })

  it("delivers a script's lines to the page as script-output events, in order", async () => {
    const call = {
      id: 900001,
      cmd: 'run_script_streaming',
      args: { script: 'velmo-echo.command', extraArgs: ['参数'], envVars: null },
    }
    await evaluate(inspector, `window.webkit.messageHandlers.velmo.postMessage(${JSON.stringify(JSON.stringify(call))}); true`)
    const text = await waitForValue(inspector, pageText, (t) => t.includes('line two'), {
      what: 'the script lines in the page log',
    })
    const first = text.indexOf('第一行 参数')
    assert.ok(first >= 0, text)
    assert.ok(text.indexOf('line two, VELMO_NO_PAUSE=1') > first, text)
    await screenshot(xvfb.env, path.join(outputDir, 'velmo-window-and-tray.png'))
  })

  it('answers facility calls and refusals in the page, and keeps the view on the embedded page', async () => {
    const body = Buffer.concat([Buffer.from('主题 '), Buffer.from([0, 255, 10, 13])])
    const server = createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'X-Method': req.method })
      res.end(body)
    })
    await new Promise((r) => server.listen(0, '127.0.0.1', r))
    try {
      // Watch what reaches the page's receiver, then send calls the page itself would send.
      await evaluate(inspector, `(() => {
        const bridge = window.__velmoBridge
        const receive = bridge.receive
        window.__seen = []
        bridge.receive = (m) => { window.__seen.push(m); return receive(m) }
        const post = (c) => window.webkit.messageHandlers.velmo.postMessage(JSON.stringify(c))
        post({ id: 900002, cmd: 'facility:fetch', args: { requestId: 'fetch-shell', method: 'GET',
          url: 'http://127.0.0.1:${server.address().port}/preview', headers: {}, body: null } })
        post({ id: 900003, cmd: 'no_such_command', args: {} })
        post({ id: 900004, cmd: 'facility:open_url', args: { url: 'file:///etc/hostname' } })
        return true
      })()`)
      const seen = JSON.parse(await waitForValue(inspector, 'JSON.stringify(window.__seen)',
        (v) => JSON.parse(v).filter((m) => m.id >= 900002).length === 3, { what: 'three answers in the page' }))
      const byId = Object.fromEntries(seen.filter((m) => m.id).map((m) => [m.id, m]))
      assert.equal(byId[900002].ok, true)
      assert.equal(byId[900002].value.status, 200)
      assert.equal(byId[900002].value.headers['x-method'], 'GET')
      assert.deepEqual(Buffer.from(byId[900002].value.body, 'base64'), body)
      assert.deepEqual(byId[900003], { id: 900003, ok: false, error: 'Unknown command: "no_such_command"' })
      assert.deepEqual(byId[900004], { id: 900004, ok: false, error: 'Refused to open URL' })
    } finally {
      server.close()
    }
    // Whatever tries to load another page into the window, the embedded page stays.
    await evaluate(inspector, "setTimeout(() => { location.href = 'file:///etc/hostname' }, 0); true")
    await sleep(1000)
    assert.equal(await evaluate(inspector, 'location.href'), 'velmo://app/index.html')
  })

  it('hides the window on a close request while the app keeps running', async () => {
    await x(xvfb.env, CLOSE, win.id)
    await waitForMapState(xvfb.env, win.id, 'IsUnMapped')
    await sleep(500)
    assert.equal(app.child.exitCode, null, 'the app is still running')
    // Hidden, the page still answers.
    assert.equal(await evaluate(inspector, 'document.title'), 'Velmo主题')
  })

  it('embeds its icon in the tray host; a left click shows the window on release, log intact', async () => {
    const icon = await waitFor('the velmo icon inside trayer', () => trayIcon(xvfb.env, trayer.panel))
    const cx = String(icon.x + Math.floor(icon.width / 2))
    const cy = String(icon.y + Math.floor(icon.height / 2))
    await x(xvfb.env, 'xdotool', 'mousemove', cx, cy)
    await x(xvfb.env, 'xdotool', 'mousedown', '1')
    await sleep(800)
    assert.equal((await windowInfo(xvfb.env, win.id)).mapState, 'IsUnMapped', 'pressing alone shows nothing')
    await x(xvfb.env, 'xdotool', 'mouseup', '1')
    await waitForMapState(xvfb.env, win.id, 'IsViewable')
    const text = await evaluate(inspector, pageText)
    assert.ok(text.includes('line two, VELMO_NO_PAUSE=1'), 'the same page, its log kept')
  })

  it('stays responsive during a long engine run: the tray menu shows the window, and its quit item ends with 0', async () => {
    // An engine run that does not end holds the serial command thread; the window and tray must not care.
    writeFileSync(path.join(root, 'hang'), '')
    await evaluate(inspector, `window.webkit.messageHandlers.velmo.postMessage(JSON.stringify(
      { id: 900005, cmd: 'run_cli', args: { command: 'status', args: [], product: null } })); true`)
    await waitFor('the engine run to start', async () => existsSync(path.join(root, 'hanging')), { timeoutMs: 30_000 })
    await x(xvfb.env, CLOSE, win.id)
    await waitForMapState(xvfb.env, win.id, 'IsUnMapped')
    const openMenu = async () => {
      const icon = await trayIcon(xvfb.env, trayer.panel)
      await x(xvfb.env, 'xdotool', 'mousemove', String(icon.x + 5), String(icon.y + 5))
      await x(xvfb.env, 'xdotool', 'click', '3')
      return waitFor('the tray menu', async () => {
        for (const w of await windowTree(xvfb.env)) {
          if (w.instance !== 'velmo' || w.parent !== null || w.id === win.id) continue
          const info = await windowInfo(xvfb.env, w.id)
          if (info.mapState === 'IsViewable' && info.height > 20) return { ...w, ...info }
        }
        return null
      })
    }
    await openMenu()
    assert.equal((await windowInfo(xvfb.env, win.id)).mapState, 'IsUnMapped', 'a right click shows no window')
    // Down from no selection lands on the first item, "打开Velmo主题".
    await x(xvfb.env, 'xdotool', 'key', 'Down', 'Return')
    await waitForMapState(xvfb.env, win.id, 'IsViewable')
    await x(xvfb.env, CLOSE, win.id)
    await waitForMapState(xvfb.env, win.id, 'IsUnMapped')
    const menu = await openMenu()
    // Up from no selection lands on the last item, "退出Velmo主题".
    await x(xvfb.env, 'xdotool', 'key', 'Up', 'Return')
    const { code, signal } = await Promise.race([
      app.exit,
      sleep(15_000).then(() => ({ code: 'still running', signal: null })),
    ])
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `menu at ${menu.x},${menu.y}; log:\n${app.log}`)
  })
})

describe('velmo without a tray host', () => {
  it('ends with status 0 on a close request, since a hidden window could not come back', async () => {
    const xvfb = await startXvfb()
    const { home, root } = makeHome()
    const bus = await startSessionBus(home)
    const app = startVelmo(appEnv(xvfb.env, home, root, bus, null))
    try {
      const win = await mainWindow(xvfb.env)
      await sleep(1000)
      await x(xvfb.env, CLOSE, win.id)
      const ended = await Promise.race([app.exit, sleep(30_000).then(() => null)])
      assert.deepEqual(ended, { code: 0, signal: null }, app.log)
    } finally {
      await stopChild(app.child)
      await xvfb.stop()
      await waitForProcessesGone(`HOME=${home}`)
      await bus.stop()
      rmSync(home, { recursive: true, force: true })
    }
  })
})
