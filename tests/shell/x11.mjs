// A private desktop for one test: Xvfb on a display number it picks itself, a session bus, an optional tray
// host (Debian's trayer), and the X11 tools that look at and poke windows (xwininfo, xprop, xdotool).

import { execFile, spawn } from 'node:child_process'
import { existsSync, readdirSync, readFileSync } from 'node:fs'
import { createServer } from 'node:net'
import path from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

export async function waitFor(what, probe, { timeoutMs = 60_000, everyMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs
  for (;;) {
    const value = await probe()
    if (value) return value
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`)
    await sleep(everyMs)
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer()
    server.once('error', reject)
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address()
      server.close(() => resolve(port))
    })
  })
}

/** Starts Xvfb; answers { display, env, stop() }. */
export async function startXvfb({ width = 1280, height = 1024 } = {}) {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  })
  let log = ''
  child.stderr.on('data', (d) => (log += d))
  const number = await new Promise((resolve, reject) => {
    let text = ''
    child.stdio[3].on('data', (d) => {
      text += d
      if (text.includes('\n')) resolve(text.trim())
    })
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code}): ${log}`)))
  })
  const display = `:${number}`
  return {
    display,
    env: { ...process.env, DISPLAY: display, GDK_BACKEND: 'x11' },
    async stop() {
      await stopChild(child)
    },
  }
}

export async function stopChild(child, signal = 'SIGTERM') {
  if (!child || child.exitCode !== null || child.signalCode !== null) return
  const ended = new Promise((r) => child.once('exit', r))
  child.kill(signal)
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000)
  await ended
  clearTimeout(timer)
}

export async function x(env, program, ...args) {
  const { stdout } = await run(program, args, { env, maxBuffer: 16 * 1024 * 1024 })
  return stdout
}

const TREE_LINE =
  /^(\s*)(0x[0-9a-f]+) (?:\(has no name\)|"(.*)"): \((?:"([^"]*)" "([^"]*)")?\)\s+(\d+)x(\d+)\+(-?\d+)\+(-?\d+)\s+\+(-?\d+)\+(-?\d+)/

/** Every window of the display with its class, size, absolute position and parent. */
export async function windowTree(env) {
  const out = await x(env, 'xwininfo', '-root', '-tree')
  const windows = []
  const stack = []
  for (const line of out.split('\n')) {
    const m = TREE_LINE.exec(line)
    if (!m) continue
    const depth = m[1].length
    while (stack.length && stack[stack.length - 1].depth >= depth) stack.pop()
    const w = {
      id: m[2],
      name: m[3] ?? null,
      instance: m[4] ?? null,
      className: m[5] ?? null,
      width: Number(m[6]),
      height: Number(m[7]),
      x: Number(m[10]),
      y: Number(m[11]),
      parent: stack.length ? stack[stack.length - 1].id : null,
      depth,
    }
    windows.push(w)
    stack.push(w)
  }
  return windows
}

/** xwininfo's view of one window: { width, height, x, y, mapState }. */
export async function windowInfo(env, id) {
  const out = await x(env, 'xwininfo', '-id', id)
  const field = (name) => out.match(new RegExp(`${name}:\\s+(.+)`))?.[1].trim()
  return {
    width: Number(field('Width')),
    height: Number(field('Height')),
    x: Number(field('Absolute upper-left X')),
    y: Number(field('Absolute upper-left Y')),
    mapState: field('Map State'),
  }
}

/** One property as xprop prints its value, e.g. '"main"'; null when unset. */
export async function property(env, id, name) {
  const out = await x(env, 'xprop', '-id', id, name)
  const m = out.match(/=\s*(.*)$/m)
  return m ? m[1].trim() : null
}

/** Starts trayer and waits until its panel window exists; answers { child, panel }. */
export async function startTrayer(env) {
  const child = spawn('trayer', ['--edge', 'top', '--align', 'right', '--widthtype', 'pixel', '--width', '160',
    '--heighttype', 'pixel', '--height', '32', '--transparent', 'false'], { env, stdio: 'ignore' })
  const panel = await waitFor('the trayer panel', async () =>
    (await windowTree(env)).find((w) => w.name === 'panel' && w.className === 'trayer'),
  )
  return { child, panel }
}

export async function screenshot(env, file) {
  await x(env, 'import', '-window', 'root', file)
}

/** Pids of live processes whose environment holds `entry` (e.g. "HOME=/tmp/velmo-shell-x"): an app and its helpers. */
export function processesWithEnv(entry) {
  const pids = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const env = readFileSync(`/proc/${name}/environ`, 'latin1').split('\0')
      if (env.includes(entry)) pids.push(Number(name))
    } catch {
      // ended meanwhile, or not ours to read
    }
  }
  return pids
}

/** Waits until the app's helper processes (WebKit's) have ended too, so their files can be removed. */
export async function waitForProcessesGone(entry, timeoutMs = 30_000) {
  await waitFor(`the processes with ${entry} to end`, async () => processesWithEnv(entry).length === 0, { timeoutMs })
}

/**
 * A private D-Bus session bus, as a desktop session has one. Without it GLib would autolaunch a bus that
 * outlives the test. Answers { address, stop() }.
 */
export async function startSessionBus(dir) {
  const socket = path.join(dir, 'session-bus')
  const child = spawn('dbus-daemon', ['--session', '--nofork', `--address=unix:path=${socket}`], { stdio: 'ignore' })
  await waitFor('the session bus', async () => existsSync(socket), { timeoutMs: 20_000, everyMs: 20 })
  return {
    address: `unix:path=${socket}`,
    async stop() {
      await stopChild(child)
    },
  }
}
