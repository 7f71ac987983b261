// Start-up and idle memory of the desktop app beside its floor, a bare wxWebView window showing an empty
// page (bench/webview_floor.cpp), in one run under one private Xvfb.
//
//   node bench/shell_bench.mjs [--runs N] [--idle-seconds S]
//
// First paint: from just before exec until the window shows the page's background colour at a point of
// the page area (bench/first_paint_probe). Memory: proportional (PSS) and resident (RSS) set of the app and
// every process it started (WebKit's web and network processes), S seconds after the first paint.
// Each launch gets a fresh HOME, so all start with an empty web-view profile; all share one session bus.

import { spawn } from 'node:child_process'
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { sleep, startSessionBus, startXvfb, waitForProcessesGone } from '../tests/shell/x11.mjs'

const repoRoot = fileURLToPath(new URL('../', import.meta.url))
const bin = path.join(process.env.VELMO_BUILD_DIR ?? path.join(repoRoot, 'build'), 'bin')
const PAGE_BACKGROUND = '0f0f14'
// Window-relative; below the page's top bar and tabs, where an idle page shows only its background.
const SAMPLE = { x: 480, y: 600 }

function option(name, fallback) {
  const i = process.argv.indexOf(name)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}

const runs = option('--runs', 5)
const idleSeconds = option('--idle-seconds', 5)

function children(pid) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'latin1')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (ppid === pid) out.push(Number(name))
    } catch {
      // ended meanwhile
    }
  }
  return out
}

function treeMemory(pid) {
  const pids = [pid]
  for (let i = 0; i < pids.length; i++) pids.push(...children(pids[i]))
  let pss = 0
  let rss = 0
  const names = []
  for (const p of pids) {
    try {
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'latin1')
      pss += Number(rollup.match(/^Pss:\s+(\d+) kB/m)[1])
      rss += Number(rollup.match(/^Rss:\s+(\d+) kB/m)[1])
      names.push(readFileSync(`/proc/${p}/comm`, 'latin1').trim())
    } catch {
      // ended meanwhile
    }
  }
  return { pssMB: pss / 1024, rssMB: rss / 1024, processes: names }
}

async function launch(program, env, bus, extraEnv = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'velmo-bench-'))
  const childEnv = { ...env, HOME: home, XDG_DATA_HOME: `${home}/data`, XDG_CACHE_HOME: `${home}/cache`,
    XDG_CONFIG_HOME: `${home}/config`, NO_AT_BRIDGE: '1', DBUS_SESSION_BUS_ADDRESS: bus.address, ...extraEnv }
  const probe = spawn(path.join(bin, 'first_paint_probe'),
    [PAGE_BACKGROUND, String(SAMPLE.x), String(SAMPLE.y), '60000', '--', program],
    { env: childEnv, cwd: home, stdio: ['ignore', 'pipe', 'inherit'] })
  const exited = new Promise((r) => probe.once('exit', r))
  const line = await new Promise((resolve, reject) => {
    let text = ''
    probe.stdout.on('data', (d) => {
      text += d
      if (text.includes('\n')) resolve(text.split('\n')[0])
    })
    probe.once('exit', (code) => reject(new Error(`${path.basename(program)}: probe ended with ${code}`)))
  })
  const { pid, firstPaintMs } = JSON.parse(line)
  await sleep(idleSeconds * 1000)
  const memory = treeMemory(pid)
  probe.kill('SIGTERM')
  await exited
  await waitForProcessesGone(`HOME=${home}`)
  rmSync(home, { recursive: true, force: true })
  return { firstPaintMs, ...memory }
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b)
  const m = Math.floor(s.length / 2)
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}

const xvfb = await startXvfb()
const busDir = mkdtempSync(path.join(tmpdir(), 'velmo-bench-bus-'))
const bus = await startSessionBus(busDir)
const subjects = [
  { name: 'wxWebView floor', program: path.join(bin, 'webview_floor'), results: [] },
  { name: 'velmo', program: path.join(bin, 'velmo'), results: [] },
  // The same app around the floor's empty page: the shell's own share, apart from the page's.
  { name: 'velmo empty page', program: path.join(bin, 'velmo_empty_page'), results: [] },
  // The app with WebKitGTK's OpenGL compositing left on, which it turns off by default.
  { name: 'velmo GL compositing', program: path.join(bin, 'velmo'), env: { WEBKIT_DISABLE_COMPOSITING_MODE: '0' }, results: [] },
]
try {
  for (let i = 0; i < runs; i++) {
    // Rotate the order so none always starts on a warmer machine.
    for (let k = 0; k < subjects.length; k++) {
      const s = subjects[(i + k) % subjects.length]
      s.results.push(await launch(s.program, xvfb.env, bus, s.env))
    }
  }
} finally {
  await xvfb.stop()
  await bus.stop()
  rmSync(busDir, { recursive: true, force: true })
}

const rows = subjects.map((s) => ({
  name: s.name,
  paint: median(s.results.map((r) => r.firstPaintMs)),
  pss: median(s.results.map((r) => r.pssMB)),
  rss: median(s.results.map((r) => r.rssMB)),
  processes: s.results.at(-1).processes.join(' + '),
}))
const pad = (text, n) => String(text).padEnd(n)
const W = 30
console.log(`medians of ${runs} launches each, memory ${idleSeconds} s after first paint, Xvfb, software rendering`)
console.log(`${pad('', W)}${pad('first paint ms', 16)}${pad('idle PSS MB', 14)}${pad('idle RSS MB', 14)}processes`)
for (const r of rows)
  console.log(`${pad(r.name, W)}${pad(r.paint.toFixed(0), 16)}${pad(r.pss.toFixed(1), 14)}${pad(r.rss.toFixed(1), 14)}${r.processes}`)
const [floor, ...apps] = rows
for (const app of apps)
  console.log(`${pad(`${app.name} / floor`, W)}${pad((app.paint / floor.paint).toFixed(2) + '×', 16)}` +
    `${pad((app.pss / floor.pss).toFixed(2) + '×', 14)}${pad((app.rss / floor.rss).toFixed(2) + '×', 14)}`)
