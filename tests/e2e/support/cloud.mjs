// What the cloud tests run against: tools/dev-cloud as a child process, a
// temporary home for the backend, and a bridge that keeps one `velmoctl stdio`
// for every page load (dev-bridge starts one per connection, and velmoctl's
// in-memory secret store ends with its process).

import { spawn } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { createServer } from 'node:http'
import { tmpdir } from 'node:os'
import path from 'node:path'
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

const WS_GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11'

function frame(text) {
  const payload = Buffer.from(text, 'utf8')
  const len = payload.length
  let head
  if (len < 126) head = Buffer.from([0x81, len])
  else if (len < 65536) head = Buffer.from([0x81, 126, len >> 8, len & 0xff])
  else {
    head = Buffer.alloc(10)
    head[0] = 0x81
    head[1] = 127
    head.writeBigUInt64BE(BigInt(len), 2)
  }
  return Buffer.concat([head, payload])
}

/** Client text messages out of masked, possibly fragmented frames. */
function reader(onText, onClose) {
  let buf = Buffer.alloc(0)
  let parts = []
  return (chunk) => {
    buf = Buffer.concat([buf, chunk])
    for (;;) {
      if (buf.length < 2) return
      const fin = (buf[0] & 0x80) !== 0
      const opcode = buf[0] & 0x0f
      let len = buf[1] & 0x7f
      let off = 2
      if (len === 126) {
        if (buf.length < 4) return
        len = buf.readUInt16BE(2)
        off = 4
      } else if (len === 127) {
        if (buf.length < 10) return
        len = Number(buf.readBigUInt64BE(2))
        off = 10
      }
      if (buf.length < off + 4 + len) return
      const mask = buf.subarray(off, off + 4)
      const data = Buffer.from(buf.subarray(off + 4, off + 4 + len))
      for (let i = 0; i < data.length; i++) data[i] ^= mask[i & 3]
      buf = buf.subarray(off + 4 + len)
      if (opcode === 0x8) return onClose()
      if (opcode === 0x1 || opcode === 0x0) {
        parts.push(data)
        if (fin) {
          onText(Buffer.concat(parts).toString('utf8'))
          parts = []
        }
      }
    }
  }
}

/**
 * A loopback WebSocket with a token, like dev-bridge, whose connections all share
 * one `velmoctl stdio`: call ids are renumbered on the way in and back on the way
 * out; events go to every open connection.
 */
export async function startSharedBackend({ velmoctl, env }) {
  const token = randomBytes(16).toString('hex')
  const child = spawn(velmoctl, ['stdio'], { env, stdio: ['pipe', 'pipe', 'pipe'] })
  child.stderr.resume()
  const sockets = new Set()
  const waiting = new Map() // backend id → { socket, id }
  let nextId = 1
  let pending = ''
  child.stdout.setEncoding('utf8')
  child.stdout.on('data', (chunk) => {
    pending += chunk
    let nl
    while ((nl = pending.indexOf('\n')) >= 0) {
      const line = pending.slice(0, nl)
      pending = pending.slice(nl + 1)
      if (!line.trim()) continue
      const msg = JSON.parse(line)
      if (typeof msg.id === 'number') {
        const to = waiting.get(msg.id)
        waiting.delete(msg.id)
        if (to && sockets.has(to.socket)) to.socket.write(frame(JSON.stringify({ ...msg, id: to.id })))
      } else {
        for (const s of sockets) s.write(frame(line))
      }
    }
  })

  const server = createServer((_req, res) => res.writeHead(426).end())
  server.on('upgrade', (req, socket) => {
    const url = new URL(req.url ?? '/', 'http://x')
    const key = req.headers['sec-websocket-key']
    if (url.searchParams.get('token') !== token || typeof key !== 'string') {
      socket.end('HTTP/1.1 403 Forbidden\r\n\r\n')
      return
    }
    const accept = createHash('sha1').update(key + WS_GUID).digest('base64')
    socket.write(
      'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
        `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
    )
    sockets.add(socket)
    const drop = () => {
      sockets.delete(socket)
      socket.destroy()
    }
    socket.on(
      'data',
      reader((text) => {
        const call = JSON.parse(text)
        const id = nextId++
        waiting.set(id, { socket, id: call.id })
        child.stdin.write(JSON.stringify({ ...call, id }) + '\n')
      }, drop),
    )
    socket.on('close', drop)
    socket.on('error', drop)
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
      for (const s of sockets) s.destroy()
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
