#!/usr/bin/env node
// dev-bridge: the page in an ordinary browser (Vite's dev server, Playwright's Chromium) against the real
// backend. Each WebSocket connection gets its own `velmoctl stdio`; every text message is one line of it,
// both ways. The socket listens on loopback only and wants a random token, because whoever holds it can
// run every backend command with the user's rights. The built page is served from the same port.
//
//   node tools/dev-bridge/dev-bridge.mjs [--port N] [--velmoctl PATH] [--page DIR]

import { spawn } from 'node:child_process'
import { randomBytes, timingSafeEqual } from 'node:crypto'
import { existsSync, readFileSync, statSync } from 'node:fs'
import { createServer } from 'node:http'
import path from 'node:path'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'
import { answerUpgrade, serveWebSocket } from './websocket.mjs'

const repoRoot = fileURLToPath(new URL('../../', import.meta.url))
const LOOPBACK_HOSTS = new Set(['127.0.0.1', 'localhost', '[::1]'])

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
}

export function defaultVelmoctl() {
  const build = process.env.VELMO_BUILD_DIR ?? path.join(repoRoot, 'build')
  return path.join(build, 'bin', 'velmoctl')
}

function sameToken(given, token) {
  const a = Buffer.from(String(given ?? ''), 'utf8')
  const b = Buffer.from(token, 'utf8')
  return a.length === b.length && timingSafeEqual(a, b)
}

function isLoopbackHost(hostHeader) {
  if (!hostHeader) return false
  try {
    return LOOPBACK_HOSTS.has(new URL(`http://${hostHeader}`).hostname)
  } catch {
    return false
  }
}

// A page from anywhere but this machine must not reach the socket, token or not.
function isLoopbackOrigin(origin) {
  if (origin === undefined) return true
  try {
    const url = new URL(origin)
    return (url.protocol === 'http:' || url.protocol === 'https:') && LOOPBACK_HOSTS.has(url.hostname)
  } catch {
    return false
  }
}

/** Runs `velmoctl stdio` for one connection and joins the two. */
function bridgeConnection(socket, velmoctl, env, log) {
  const child = spawn(velmoctl, ['stdio'], { env, stdio: ['pipe', 'pipe', 'inherit'] })
  let ended = false
  const ws = serveWebSocket(
    socket,
    (text) => {
      // Every call becomes exactly one line, whatever whitespace the text carried.
      let call
      try {
        call = JSON.parse(text)
      } catch {
        ws.send(JSON.stringify({ id: null, ok: false, error: 'Invalid request: not JSON' }))
        return
      }
      if (!ended) child.stdin.write(JSON.stringify(call) + '\n')
    },
    () => {
      // velmoctl finishes what is running, then ends by itself; a stuck one is ended for it.
      ended = true
      child.stdin.end()
      const timer = setTimeout(() => child.kill('SIGTERM'), 10_000)
      child.once('exit', () => clearTimeout(timer))
    },
  )
  child.stdin.on('error', () => {})
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (line.trim() !== '') ws.send(line)
  })
  child.on('error', (err) => {
    log(`dev-bridge: cannot start ${velmoctl}: ${err.message}`)
    ws.close(1011)
  })
  child.on('exit', () => ws.close(1011))
  return child
}

function servePage(req, res, pageDir) {
  if (req.method !== 'GET' && req.method !== 'HEAD') return res.writeHead(405).end()
  let pathname
  try {
    pathname = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)
  } catch {
    return res.writeHead(400).end()
  }
  if (pathname === '/') pathname = '/index.html'
  const file = path.resolve(pageDir, '.' + pathname)
  if (!file.startsWith(path.resolve(pageDir) + path.sep) || !existsSync(file) || !statSync(file).isFile()) {
    return res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found')
  }
  const type = TYPES[path.extname(file).toLowerCase()] ?? 'application/octet-stream'
  res.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' })
  res.end(req.method === 'HEAD' ? undefined : readFileSync(file))
}

/**
 * Starts the bridge; answers { port, token, bridgeUrl, pageUrl, close() }.
 * `port` 0 picks a free one; `env` is the environment velmoctl runs in (it finds the resource root there).
 */
export async function startDevBridge({
  port = 0,
  velmoctl = defaultVelmoctl(),
  pageDir = path.join(repoRoot, 'src-gui', 'dist'),
  env = process.env,
  log = (line) => console.error(line),
} = {}) {
  const token = randomBytes(16).toString('hex')
  const children = new Set()
  const sockets = new Set()
  const server = createServer((req, res) => {
    if (!isLoopbackHost(req.headers.host)) return res.writeHead(421).end()
    servePage(req, res, pageDir)
  })
  server.on('upgrade', (req, socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
    const url = new URL(req.url ?? '/', 'http://x')
    const allowed =
      isLoopbackHost(req.headers.host) &&
      isLoopbackOrigin(req.headers.origin) &&
      sameToken(url.searchParams.get('token'), token)
    if (!answerUpgrade(req, socket, allowed)) return
    const child = bridgeConnection(socket, velmoctl, env, log)
    children.add(child)
    child.once('exit', () => children.delete(child))
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(port, '127.0.0.1', resolve)
  })
  const actual = server.address().port
  const bridgeUrl = `ws://127.0.0.1:${actual}/?token=${token}`
  return {
    port: actual,
    token,
    bridgeUrl,
    pageUrl: `http://127.0.0.1:${actual}/index.html?devBridge=${encodeURIComponent(bridgeUrl)}`,
    async close() {
      for (const socket of sockets) socket.destroy()
      await Promise.all(
        [...children].map(
          (child) =>
            new Promise((resolve) => {
              if (child.exitCode !== null || child.signalCode !== null) return resolve()
              child.once('exit', resolve)
              child.kill('SIGTERM')
            }),
        ),
      )
      await new Promise((resolve) => server.close(resolve))
    },
  }
}

function parseArgs(argv) {
  const options = {}
  for (let i = 0; i < argv.length; i++) {
    const value = argv[i + 1]
    if (argv[i] === '--port') options.port = Number(value)
    else if (argv[i] === '--velmoctl') options.velmoctl = path.resolve(value)
    else if (argv[i] === '--page') options.pageDir = path.resolve(value)
    else throw new Error(`unknown option ${argv[i]}`)
    i++
  }
  return options
}

export async function main(argv = process.argv.slice(2)) {
  let options
  try {
    options = parseArgs(argv)
  } catch (err) {
    console.error(`dev-bridge: ${err.message}\nusage: dev-bridge.mjs [--port N] [--velmoctl PATH] [--page DIR]`)
    process.exitCode = 2
    return
  }
  const bridge = await startDevBridge(options)
  console.log(`Page with the real backend: ${bridge.pageUrl}`)
  console.log(`For Vite's dev server, add:  ?devBridge=${encodeURIComponent(bridge.bridgeUrl)}`)
  const stop = () => bridge.close().then(() => process.exit(0))
  process.once('SIGINT', stop)
  process.once('SIGTERM', stop)
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) await main()
