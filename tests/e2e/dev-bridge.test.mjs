// The built page in Debian's Chromium against the real backend through tools/dev-bridge: velmoctl stdio
// behind a loopback WebSocket that wants its token. Needs the page built (src-gui/dist) and velmoctl built
// (VELMO_BUILD_DIR/bin/velmoctl, default build/bin/velmoctl).

import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { createServer, request } from 'node:http'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { defaultVelmoctl, startDevBridge } from '../../tools/dev-bridge/dev-bridge.mjs'
import { launchChromium } from './support/chromium.mjs'
import { outputDir, pageDist } from './support/paths.mjs'

// A resource root of our own: an engine answering {} to everything and one script that prints lines.
function makeRoot() {
  const root = mkdtempSync(path.join(tmpdir(), 'velmo-dev-bridge-'))
  mkdirSync(path.join(root, 'src'))
  mkdirSync(path.join(root, 'scripts'))
  writeFileSync(path.join(root, 'package.json'), '{"name":"stand-in-engine","private":true}\n')
  writeFileSync(path.join(root, 'src', 'cli.mjs'), "console.log('{}')\n")
  const script = path.join(root, 'scripts', 'velmo-echo.command')
  writeFileSync(script, 'print -r -- "浏览器 $1"\nprint -r -- "second line"\n')
  chmodSync(script, 0o755)
  return root
}

/** The HTTP status of a WebSocket upgrade request with these headers. */
function upgradeStatus(port, pathAndQuery, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = request({
      host: '127.0.0.1',
      port,
      path: pathAndQuery,
      headers: {
        Connection: 'Upgrade',
        Upgrade: 'websocket',
        'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
        ...headers,
      },
    })
    req.on('upgrade', (res, socket) => {
      socket.destroy()
      resolve(res.statusCode)
    })
    req.on('response', (res) => {
      res.resume()
      resolve(res.statusCode)
    })
    req.on('error', reject)
    req.end()
  })
}

describe('page through dev-bridge against velmoctl', () => {
  let root, bridge, browser, cloud
  const shots = outputDir('dev-bridge')

  before(async () => {
    assert.ok(existsSync(path.join(pageDist, 'index.html')), `build the page first: ${pageDist} is missing`)
    assert.ok(existsSync(defaultVelmoctl()), `build velmoctl first: ${defaultVelmoctl()} is missing`)
    root = makeRoot()
    bridge = await startDevBridge({ env: { ...process.env, VELMO_ROOT: root }, log: () => {} })
    cloud = createServer((req, res) => {
      let body = ''
      req.on('data', (d) => (body += d))
      req.on('end', () => {
        res.writeHead(201, { 'Content-Type': 'application/json', 'X-Seen': req.headers['x-velmo-device'] ?? '' })
        res.end(JSON.stringify({ method: req.method, body }))
      })
    })
    await new Promise((r) => cloud.listen(0, '127.0.0.1', r))
    browser = await launchChromium()
  })

  after(async () => {
    await browser?.close()
    await bridge?.close()
    await new Promise((r) => (cloud ? cloud.close(r) : r()))
    if (root) rmSync(root, { recursive: true, force: true })
  })

  it('refuses sockets without the token or from a foreign page', async () => {
    assert.equal(await upgradeStatus(bridge.port, '/?token=wrong'), 403)
    assert.equal(await upgradeStatus(bridge.port, '/'), 403)
    assert.equal(await upgradeStatus(bridge.port, `/?token=${bridge.token}`, { Origin: 'https://evil.example' }), 403)
    assert.equal(await upgradeStatus(bridge.port, `/?token=${bridge.token}`, { Host: 'evil.example' }), 403)
    assert.equal(await upgradeStatus(bridge.port, `/?token=${bridge.token}`), 101)
  })

  it('runs the page against the real backend: answers, script-output events and the fetch facility', async () => {
    const context = await browser.newContext({ viewport: { width: 960, height: 680 }, locale: 'zh-CN' })
    await context.addInitScript(() => localStorage.setItem('velmoGuiDebug', '1'))
    try {
      const page = await context.newPage()
      // Ride the page's own connection so the events below reach the page's own listener.
      const answers = []
      let toBackend = null
      await page.routeWebSocket(/token=/, (ws) => {
        const server = ws.connectToServer()
        toBackend = server
        ws.onMessage((m) => server.send(m))
        server.onMessage((m) => {
          answers.push(JSON.parse(m))
          ws.send(m)
        })
      })
      await page.goto(bridge.pageUrl)
      const lines = page.locator('.console-panel .line')
      await page.getByText(`应用信息已加载：${root}（平台：linux）`).waitFor({ timeout: 30_000 })

      toBackend.send(JSON.stringify({
        id: 900001, cmd: 'run_script_streaming',
        args: { script: 'velmo-echo.command', extraArgs: ['参数'], envVars: null },
      }))
      await page.getByText('second line').waitFor({ timeout: 30_000 })
      const texts = await lines.allTextContents()
      assert.ok(texts.indexOf('浏览器 参数') >= 0 && texts.indexOf('浏览器 参数') < texts.indexOf('second line'), texts.join(' | '))

      toBackend.send(JSON.stringify({
        id: 900002, cmd: 'facility:fetch',
        args: {
          requestId: 'fetch-e2e', method: 'POST', url: `http://127.0.0.1:${cloud.address().port}/api/echo`,
          headers: { 'X-Velmo-Device': 'dev-1' }, body: Buffer.from('{"a":1}').toString('base64'),
        },
      }))
      const fetched = await waitForAnswer(answers, 900002)
      assert.equal(fetched.ok, true, JSON.stringify(fetched))
      assert.equal(fetched.value.status, 201)
      assert.equal(fetched.value.headers['x-seen'], 'dev-1')
      assert.deepEqual(JSON.parse(Buffer.from(fetched.value.body, 'base64').toString()), { method: 'POST', body: '{"a":1}' })
      await page.screenshot({ path: path.join(shots, 'page-through-dev-bridge.png') })
    } finally {
      await context.close()
    }
  })
})

async function waitForAnswer(answers, id, timeoutMs = 30_000) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const found = answers.find((a) => a.id === id)
    if (found) return found
    if (Date.now() > deadline) throw new Error(`no answer for call ${id}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}
