// Built page size and time from navigation to first render, in Debian's
// Chromium, beside a floor: a static HTML page with the same title and one
// line of text and no script, served by the same loopback server in the same
// run. Needs src-gui/dist (npm run build in src-gui) and tests/e2e's
// playwright-core (npm ci in tests/e2e).
//
//   node bench/page_first_render.mjs [runs]

import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { cpus, loadavg, tmpdir } from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { gzipSync } from 'node:zlib'
import { launchChromium } from '../tests/e2e/support/chromium.mjs'
import { serveDirectory } from '../tests/e2e/support/static-server.mjs'

const root = fileURLToPath(new URL('../', import.meta.url))
const dist = path.join(root, 'src-gui', 'dist')
const runs = Number(process.argv[2] ?? 20)

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const full = path.join(dir, name)
    return statSync(full).isDirectory() ? files(full) : [full]
  })
}

function sizes() {
  const rows = files(dist).map((f) => {
    const raw = readFileSync(f)
    return { file: path.relative(dist, f), raw: raw.length, gzip: gzipSync(raw, { level: 9 }).length }
  })
  const sum = (list, key) => list.reduce((n, r) => n + r[key], 0)
  const code = rows.filter((r) => /\.(html|js|css)$/.test(r.file))
  return { rows, code: { raw: sum(code, 'raw'), gzip: sum(code, 'gzip') }, all: { raw: sum(rows, 'raw'), gzip: sum(rows, 'gzip') } }
}

// Answers every call at once so the figure is the page's own work.
function mockBackend() {
  window.__VELMO_MOCK_BRIDGE__ = {
    script: {
      get_app_info: () => ({ root: '/r', nodePath: 'node', cliPath: '', platform: 'macos' }),
      run_cli: () => '{"appFound":true,"statuses":[]}',
      check_cdp_port: () => true,
      get_persistence_state: () => null,
      cdp_bg_opacity: () => 90,
      cdp_entry_visible: () => true,
    },
  }
}

async function measure(browser, url, withMock) {
  const context = await browser.newContext({ viewport: { width: 960, height: 680 } })
  try {
    const page = await context.newPage()
    if (withMock) await page.addInitScript(mockBackend)
    // Main-thread busy time is far steadier than wall time on a shared machine.
    const cdp = await context.newCDPSession(page)
    await cdp.send('Performance.enable')
    await page.goto(url, { waitUntil: 'load' })
    const timing = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const done = (fcp) => {
            const nav = performance.getEntriesByType('navigation')[0]
            resolve({ fcp, dcl: nav.domContentLoadedEventEnd, load: nav.loadEventEnd })
          }
          const found = performance.getEntriesByName('first-contentful-paint')[0]
          if (found) return done(found.startTime)
          new PerformanceObserver((list) => {
            const e = list.getEntriesByName('first-contentful-paint')[0]
            if (e) done(e.startTime)
          }).observe({ type: 'paint', buffered: true })
        }),
    )
    const { metrics } = await cdp.send('Performance.getMetrics')
    const metric = (name) => (metrics.find((m) => m.name === name)?.value ?? 0) * 1000
    return { ...timing, task: metric('TaskDuration'), script: metric('ScriptDuration') }
  } finally {
    await context.close()
  }
}

function stats(values) {
  const s = [...values].sort((a, b) => a - b)
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))]
  return { median: at(0.5), p90: at(0.9), min: s[0], max: s.at(-1) }
}

const fmt = (n) => n.toFixed(1).padStart(7)

async function main() {
  const size = sizes()
  const floorDir = mkdtempSync(path.join(tmpdir(), 'velmo-floor-'))
  writeFileSync(
    path.join(floorDir, 'index.html'),
    '<!doctype html><html lang="zh-CN"><head><meta charset="UTF-8"><title>Velmo主题</title></head>' +
      '<body style="background:#0f0f14;color:#e0e0e8"><p>Velmo主题</p></body></html>',
  )
  const app = await serveDirectory(dist)
  const floor = await serveDirectory(floorDir)
  const browser = await launchChromium()
  try {
    // one warm-up of each so that the first process start is not counted
    await measure(browser, app.url, true)
    await measure(browser, floor.url, false)
    const results = { app: [], floor: [] }
    for (let i = 0; i < runs; i++) {
      results.app.push(await measure(browser, app.url, true))
      results.floor.push(await measure(browser, floor.url, false))
    }

    console.log('Built page (src-gui/dist):')
    for (const r of size.rows) console.log(`  ${r.file.padEnd(34)} ${String(r.raw).padStart(8)} B  gzip ${String(r.gzip).padStart(7)} B`)
    console.log(`  html+js+css                        ${String(size.code.raw).padStart(8)} B  gzip ${String(size.code.gzip).padStart(7)} B  (${(size.code.gzip / 1024).toFixed(1)} KB)`)
    console.log(`  everything                         ${String(size.all.raw).padStart(8)} B  gzip ${String(size.all.gzip).padStart(7)} B  (${(size.all.gzip / 1024).toFixed(1)} KB)`)
    console.log('  goal: under 120 KB gzip')
    console.log('')
    console.log(`Navigation to first contentful paint, ${runs} runs each, fresh browser context per run (ms):`)
    console.log('                                   median     p90     min     max')
    for (const [name, label] of [['app', 'Velmo page (mock bridge)'], ['floor', 'floor: static HTML, no script']]) {
      const f = stats(results[name].map((r) => r.fcp))
      console.log(`  ${label.padEnd(31)}${fmt(f.median)} ${fmt(f.p90)} ${fmt(f.min)} ${fmt(f.max)}`)
    }
    const d = stats(results.app.map((r) => r.dcl))
    // The module script has mounted the live page by then: from here on it takes input.
    console.log(`  Velmo page live (DCL)         ${fmt(d.median)} ${fmt(d.p90)} ${fmt(d.min)} ${fmt(d.max)}`)
    console.log('  goal: Velmo page under 150 ms')
    console.log('')
    console.log('Renderer main-thread time up to the load event (ms, CPU busy time, not wall time):')
    console.log('                                   median     p90     min     max')
    for (const [name, label] of [['app', 'Velmo page: all tasks'], ['floor', 'floor: all tasks']]) {
      const t = stats(results[name].map((r) => r.task))
      console.log(`  ${label.padEnd(31)}${fmt(t.median)} ${fmt(t.p90)} ${fmt(t.min)} ${fmt(t.max)}`)
    }
    const sc = stats(results.app.map((r) => r.script))
    console.log(`  ${'Velmo page: script only'.padEnd(31)}${fmt(sc.median)} ${fmt(sc.p90)} ${fmt(sc.min)} ${fmt(sc.max)}`)
    console.log(`  load average during the run: ${loadavg().map((n) => n.toFixed(2)).join(' ')} on ${cpus().length} cores`)
  } finally {
    await browser.close()
    await app.close()
    await floor.close()
    rmSync(floorDir, { recursive: true, force: true })
  }
}

main().catch((err) => {
  console.error(err)
  process.exitCode = 1
})
