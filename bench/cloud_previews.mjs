// Time from page load to all 50 cloud previews shown, signed in, with the disk
// cache empty (cold) and filled (warm): the built page in Debian's Chromium,
// the real backend (one `velmoctl stdio` behind a loopback WebSocket, as the
// app keeps one process) and tools/dev-cloud.
//
// Peer, in the same run: the same 50 previews as plain <img> elements that
// Chromium loads from the service itself, with an empty HTTP cache (cold) and
// a filled one (warm): the floor for fetching and drawing these pictures.
//
// Needs src-gui/dist, velmoctl (VELMO_BUILD_DIR, default build/), `npm ci` in
// tests/e2e and engine/.
//
//   node bench/cloud_previews.mjs [runs]

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { cpus, loadavg, tmpdir } from 'node:os'
import path from 'node:path'
import { defaultVelmoctl } from '../tools/dev-bridge/dev-bridge.mjs'
import { launchChromium } from '../tests/e2e/support/chromium.mjs'
import { backendEnv, cloudCacheDir, signIn, startDevCloud, startSharedBackend, tempHome, waitForPreviews } from '../tests/e2e/support/cloud.mjs'
import { pageDist } from '../tests/e2e/support/paths.mjs'
import { serveDirectory } from '../tests/e2e/support/static-server.mjs'

const runs = Number(process.argv[2] ?? 10)
const COUNT = 50

/** Milliseconds from navigation start to the frame in which all 50 cards show their picture. */
function pageFigure(page) {
  return page.evaluate(
    (n) =>
      new Promise((resolve) => {
        const check = () => {
          const cards = document.querySelectorAll('.theme-card')
          const shown = [...cards].filter((c) => c.querySelector('.preview').style.backgroundImage.startsWith('url('))
          if (cards.length === n && shown.length === n) resolve(performance.now())
          else requestAnimationFrame(check)
        }
        check()
      }),
    COUNT,
  )
}

function peerFigure(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        const check = () => {
          const imgs = [...document.images]
          if (imgs.length && imgs.every((i) => i.complete && i.naturalWidth > 0)) resolve(performance.now())
          else requestAnimationFrame(check)
        }
        check()
      }),
  )
}

function stats(list) {
  const s = [...list].sort((a, b) => a - b)
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))]
  return { median: at(0.5), p90: at(0.9), min: s[0] }
}

const fmt = (x) => `${x.toFixed(0).padStart(5)} ms`

async function main() {
  const cloud = await startDevCloud()
  const home = tempHome('velmo-bench-')
  const site = await serveDirectory(pageDist)
  const backend = await startSharedBackend({ velmoctl: defaultVelmoctl(), env: backendEnv(home.dir, cloud.url) })
  const browser = await launchChromium()
  const peerDir = mkdtempSync(path.join(tmpdir(), 'velmo-bench-peer-'))
  const peerSite = await serveDirectory(peerDir)
  const results = { pageCold: [], pageWarm: [], peerCold: [], peerWarm: [] }
  try {
    const context = await browser.newContext({ viewport: { width: 1100, height: 800 } })
    const page = await context.newPage()
    await page.goto(backend.pageUrl(site.url))
    await signIn(page)
    await waitForPreviews(page, COUNT)

    // The peer page: the same pictures, fetched by Chromium itself with the same token.
    const phone = '13900139000'
    const post = (p, body) => fetch(cloud.url + p, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json())
    const { devCode } = await post('/api/sms/send', { phone })
    const { token } = await post('/api/login', { phone, code: devCode })
    const list = await (await fetch(`${cloud.url}/api/themes?limit=${COUNT}&offset=0`)).json()
    const imgs = list.themes.map((t) => {
      const u = new URL(t.previewUrl ?? t.heroUrl)
      u.searchParams.set('access_token', token)
      return `<img width="240" height="120" style="object-fit:cover" src="${u.href.replace(/&/g, '&amp;')}">`
    })
    writeFileSync(path.join(peerDir, 'index.html'), `<!doctype html><meta charset="utf-8"><title>peer</title>${imgs.join('')}`)

    for (let i = 0; i < runs; i++) {
      rmSync(cloudCacheDir(home.dir), { recursive: true, force: true })
      await page.reload()
      results.pageCold.push(await pageFigure(page))
      // the cache writes follow the display; let them land before the warm load
      await page.waitForTimeout(300)
      await page.reload()
      results.pageWarm.push(await pageFigure(page))

      const peerContext = await browser.newContext({ viewport: { width: 1100, height: 800 } })
      const peer = await peerContext.newPage()
      await peer.goto(peerSite.url + 'index.html')
      results.peerCold.push(await peerFigure(peer))
      await peer.reload()
      results.peerWarm.push(await peerFigure(peer))
      await peerContext.close()
    }
    await context.close()
  } finally {
    await browser.close()
    await backend.close()
    await site.close()
    await peerSite.close()
    await cloud.close()
    home.remove()
    rmSync(peerDir, { recursive: true, force: true })
  }

  console.log(`All ${COUNT} cloud previews shown, from navigation start; ${runs} runs, ${cpus().length} cores, load ${loadavg().map((x) => x.toFixed(2)).join(' ')}`)
  console.log('                                   median      p90      min')
  const row = (name, list) => {
    const s = stats(list)
    console.log(`${name.padEnd(33)} ${fmt(s.median)} ${fmt(s.p90)} ${fmt(s.min)}`)
  }
  row('page, disk cache empty (cold)', results.pageCold)
  row('page, disk cache filled (warm)', results.pageWarm)
  row('peer <img>, HTTP cache empty', results.peerCold)
  row('peer <img>, HTTP cache filled', results.peerWarm)
}

await main()
