// What the cloud tests run against: tools/dev-cloud as a child process, a
// temporary home for the backend, and a bridge that keeps one `velmoctl stdio`
// for every page load (dev-bridge starts one per connection, and velmoctl's
// in-memory secret store ends with its process).

import { spawn } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { answerUpgrade, serveWebSocket } from '../../../tools/dev-bridge/websocket.mjs'
import { repoRoot } from './paths.mjs'

const DEV_CLOUD = path.join(repoRoot, 'tools', 'dev-cloud', 'src', 'main.mjs')
export const ENGINE_ROOT = path.join(repoRoot, 'engine')

export function tempHome(prefix = 'velmo-cloud-e2e-') {
  const dir = mkdtempSync(path.join(tmpdir(), prefix))
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) }
}

/** The preview cache below a home, as the backend lays it out. */
export function cloudCacheDir(home) {
  return path.join(home, 'Library', 'Caches', 'velmo-skin-studio-previews', 'cloud')
}

export function cachedPreviews(home) {
  try {
    return readdirSync(cloudCacheDir(home)).filter((f) => !f.startsWith('.tmp-'))
  } catch {
    return []
  }
}

/**
 * The backend's environment: a home of its own, the engine of this checkout, the
 * cloud at `cloudUrl`, and no session bus, so that no real keyring is touched and
 * secrets stay in velmoctl's memory.
 */
export function backendEnv(home, cloudUrl, extra = {}) {
  const env = { ...process.env, HOME: home, VELMO_ROOT: ENGINE_ROOT, VELMO_CLOUD_SERVER: cloudUrl, ...extra }
  for (const key of ['DBUS_SESSION_BUS_ADDRESS', 'DISPLAY', 'WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR', 'VELMO_SKIN_APP']) {
    if (!(key in extra)) delete env[key]
  }
  for (const key of Object.keys(env)) {
    if (/^VELMO_.*_(HOST_COMMAND|SKIN_PORT|HOST_PORT)$/.test(key) && !(key in extra)) delete env[key]
  }
  return env
}

/** Starts tools/dev-cloud on a free port; answers its address, its request log and a stop. */
export async function startDevCloud(args = []) {
  const child = spawn(process.execPath, [DEV_CLOUD, '--port', '0', '--quiet', ...args], {
    stdio: ['ignore', 'pipe', 'pipe'],
  })
  let stderr = ''
  child.stderr.on('data', (d) => (stderr += d))
  const url = await new Promise((resolve, reject) => {
    let out = ''
    const timer = setTimeout(() => reject(new Error(`dev-cloud did not start: ${stderr}`)), 180_000)
    child.stdout.on('data', (d) => {
      out += d
      const m = /listening on (http:\/\/\S+)/.exec(out)
      if (m) {
        clearTimeout(timer)
        resolve(m[1])
      }
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`dev-cloud exited ${code}: ${stderr}`))
    })
  })
  const post = (p) => fetch(url + p, { method: 'POST' }).then((r) => r.json())
  return {
    url,
    /** Requests after `since` (a sequence number), in order. */
    async requests(since = 0) {
      const res = await fetch(`${url}/__dev/requests?since=${since}`)
      return (await res.json()).requests
    },
    async lastSeq() {
      const all = await this.requests()
      return all.length ? all[all.length - 1].seq : 0
    },
    expireLinks: () => post('/__dev/expire-links'),
    close: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve()
        child.once('exit', () => resolve())
        child.kill('SIGTERM')
      }),
  }
}

// ---------------------------------------------------------------------------
// One velmoctl for every connection.

/**
 * A loopback WebSocket with a token, like dev-bridge, whose connections all share
 * one `velmoctl stdio`: call ids are renumbered on the way in and back on the way
 * out; events go to every open connection.
 */
export async function startSharedBackend({ velmoctl, env }) {
  const token = randomBytes(16).toString('hex')
  const child = spawn(velmoctl, ['stdio'], { env, stdio: ['pipe', 'pipe', 'pipe'] })
  child.stderr.resume()
  const connections = new Map() // socket → its WebSocket
  const waiting = new Map() // backend id → { ws, id: the page's own id }
  let nextId = 1
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (!line.trim()) return
    const msg = JSON.parse(line)
    if (typeof msg.id === 'number') {
      const to = waiting.get(msg.id)
      waiting.delete(msg.id)
      to?.ws.send(JSON.stringify({ ...msg, id: to.id }))
    } else {
      for (const ws of connections.values()) ws.send(line)
    }
  })

  const server = createServer((_req, res) => res.writeHead(426).end())
  server.on('upgrade', (req, socket) => {
    const url = new URL(req.url ?? '/', 'http://x')
    if (!answerUpgrade(req, socket, url.searchParams.get('token') === token)) return
    const ws = serveWebSocket(
      socket,
      (text) => {
        const call = JSON.parse(text)
        const id = nextId++
        waiting.set(id, { ws, id: call.id })
        child.stdin.write(JSON.stringify({ ...call, id }) + '\n')
      },
      () => connections.delete(socket),
    )
    connections.set(socket, ws)
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(0, '127.0.0.1', resolve)
  })
  const bridgeUrl = `ws://127.0.0.1:${server.address().port}/?token=${token}`
  return {
    bridgeUrl,
    pageUrl: (base) => `${base}index.html?devBridge=${encodeURIComponent(bridgeUrl)}`,
    async close() {
      for (const socket of connections.keys()) socket.destroy()
      child.stdin.end()
      await new Promise((resolve) => {
        if (child.exitCode !== null) return resolve()
        const timer = setTimeout(() => child.kill('SIGTERM'), 10_000)
        child.once('exit', () => {
          clearTimeout(timer)
          resolve()
        })
      })
      await new Promise((resolve) => server.close(() => resolve()))
    },
  }
}

// ---------------------------------------------------------------------------
// The page.

export const PHONE = '13800138000'

export async function signIn(page, phone = PHONE) {
  await page.locator('.cloud-account').getByRole('button', { name: '登录', exact: true }).click()
  const dialog = page.getByRole('dialog')
  await dialog.getByPlaceholder('手机号').fill(phone)
  await dialog.getByRole('button', { name: '发送验证码' }).click()
  // the service echoes the code and the page fills it in
  await page.waitForFunction(() => /^\d{6}$/.test(document.querySelector('input[placeholder="短信验证码"]')?.value ?? ''))
  await dialog.getByRole('button', { name: '登录', exact: true }).click()
  await page.locator('.cloud-user-block').waitFor({ timeout: 30_000 })
}

/** Cards in the gallery, and how many of them show a picture. */
export function galleryCounts(page) {
  return page.evaluate(() => {
    const cards = [...document.querySelectorAll('.theme-card')]
    const shown = cards.filter((c) => c.querySelector('.preview').style.backgroundImage.startsWith('url('))
    return { cards: cards.length, shown: shown.length }
  })
}

export async function waitForPreviews(page, count, timeout = 120_000) {
  await page.waitForFunction(
    (n) => {
      const cards = [...document.querySelectorAll('.theme-card')]
      return (
        cards.length === n &&
        cards.every((c) => c.querySelector('.preview').style.backgroundImage.startsWith('url('))
      )
    },
    count,
    { timeout },
  )
}
