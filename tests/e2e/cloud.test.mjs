// The cloud gallery and account in Debian's Chromium against the real backend
// (velmoctl from VELMO_BUILD_DIR, through tools/dev-bridge) and tools/dev-cloud,
// with a temporary home. The last part installs a theme on the stand-in host.
// Needs src-gui/dist, velmoctl and `npm ci` in engine/.

import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { defaultVelmoctl, startDevBridge } from '../../tools/dev-bridge/dev-bridge.mjs'
import { portOpen } from '../../engine/src/cdp.mjs'
import { LAYER_PIXEL, STAND_IN_COMMAND, evalAll, stopRecorded, waitFor } from '../../engine/test-support/helpers.mjs'
import { launchChromium } from './support/chromium.mjs'
import {
  backendEnv,
  cachedPreviews,
  cloudCacheDir,
  galleryCounts,
  signIn,
  startDevCloud,
  startSharedBackend,
  tempHome,
  waitForPreviews,
} from './support/cloud.mjs'
import { outputDir, pageDist } from './support/paths.mjs'
import { serveDirectory } from './support/static-server.mjs'

const shots = outputDir('cloud-e2e')
let browser, cloud

before(async () => {
  assert.ok(existsSync(path.join(pageDist, 'index.html')), `build the page first: ${pageDist} is missing`)
  assert.ok(existsSync(defaultVelmoctl()), `build velmoctl first: ${defaultVelmoctl()} is missing`)
  cloud = await startDevCloud()
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  await cloud?.close()
})

async function newPage(url, { debugConsole = false } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 800 }, locale: 'zh-CN' })
  const page = await context.newPage()
  if (debugConsole) await page.addInitScript(() => localStorage.setItem('velmoGuiDebug', '1'))
  await page.goto(url)
  await page.locator('.product-tab').first().waitFor()
  return { page, context }
}

const previewDownloads = (requests) => requests.filter((r) => r.kind === 'preview')

describe('gallery and account through dev-bridge', () => {
  let home, bridge

  before(async () => {
    home = tempHome()
    bridge = await startDevBridge({ env: backendEnv(home.dir, cloud.url), log: () => {} })
  })

  after(async () => {
    await bridge?.close()
    home?.remove()
  })

  it('signs in with the echoed code, shows 50 then 100 previews, caches them, and signs out', { timeout: 300_000 }, async () => {
    const { page, context } = await newPage(bridge.pageUrl)
    try {
      // signed out: the first page lists, but its pictures need a sign-in
      await page.waitForFunction(() => document.querySelectorAll('.theme-card').length === 50)
      assert.equal((await galleryCounts(page)).shown, 0)
      assert.equal(await page.locator('.cloud-more-row').getByRole('button').textContent(), '加载更多')

      await signIn(page)
      assert.match(await page.locator('.cloud-user').textContent(), /^用户8000$/)
      await waitForPreviews(page, 50)
      await page.screenshot({ path: path.join(shots, 'gallery-signed-in.png') })

      await page.getByRole('button', { name: '加载更多' }).click()
      await waitForPreviews(page, 100)
      assert.equal(await page.locator('.theme-card .name').nth(99).textContent(), '青岚群峰')
      // stored after display: wait for the last writes to land
      await waitFor('100 previews on disk', () => cachedPreviews(home.dir).length === 100, 60_000)
      const files = cachedPreviews(home.dir)
      assert.ok(files.every((f) => /^v1-[a-z0-9-]+\.webp$/.test(f)), files.join(' '))
      const one = readFileSync(path.join(cloudCacheDir(home.dir), files[0]))
      assert.equal(one.subarray(8, 12).toString('latin1'), 'WEBP')

      const stored = await page.evaluate(() => ({ ...localStorage }))
      assert.equal(stored.velmoCloudToken, undefined)
      assert.equal(stored.velmoCloudUser, '用户8000')
      assert.equal(stored.velmoCloudServer, cloud.url)

      // sign-out empties the gallery before the first page comes back
      await page.evaluate(() => {
        window.__sawEmpty = false
        new MutationObserver(() => {
          if (document.querySelector('.cloud-empty')) window.__sawEmpty = true
        }).observe(document.querySelector('.cloud-panel'), { childList: true, subtree: true })
      })
      const before = await cloud.lastSeq()
      await page.getByRole('button', { name: '退出登录' }).click()
      await page.locator('.cloud-account').getByRole('button', { name: '登录', exact: true }).waitFor()
      await page.waitForFunction(() => document.querySelectorAll('.theme-card').length === 50)
      assert.equal(await page.evaluate(() => window.__sawEmpty), true)
      const kinds = (await cloud.requests(before)).map((r) => `${r.kind} ${r.status} ${r.auth}`)
      assert.deepEqual(kinds.slice(0, 2), ['logout 200 valid', 'themes 200 none'])
    } finally {
      await context.close()
    }
  })

  it('a second page load shows the 50 previews from disk and downloads none', { timeout: 120_000 }, async () => {
    assert.ok(cachedPreviews(home.dir).length >= 50, 'runs after the first test filled the cache')
    const before = await cloud.lastSeq()
    const { page, context } = await newPage(bridge.pageUrl)
    try {
      await waitForPreviews(page, 50)
      const requests = await cloud.requests(before)
      assert.deepEqual(previewDownloads(requests), [])
      // signed out after the reload (a new velmoctl, a new in-memory secret store): the list, the contact card, nothing else
      assert.deepEqual(requests.filter((r) => r.kind !== 'contact').map((r) => `${r.kind} ${r.status}`), ['themes 200'])
    } finally {
      await context.close()
    }
  })
})

describe('dialogs at the smallest window', () => {
  it('the sign-in dialog, the custom skin panel and the contact card with the service picture', { timeout: 120_000 }, async () => {
    const home = tempHome()
    const bridge = await startDevBridge({ env: backendEnv(home.dir, cloud.url), log: () => {} })
    const context = await browser.newContext({ viewport: { width: 760, height: 520 }, locale: 'zh-CN' })
    try {
      const page = await context.newPage()
      await page.goto(bridge.pageUrl)
      await page.waitForFunction(() => document.querySelectorAll('.theme-card').length === 50)
      const fits = async (locator) => {
        const r = await locator.boundingBox()
        assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.width <= 760 && r.y + r.height <= 520, JSON.stringify(r))
      }

      await page.locator('.cloud-account').getByRole('button', { name: '登录', exact: true }).click()
      const dialog = page.getByRole('dialog')
      await dialog.getByPlaceholder('手机号').fill('1a3b9 00')
      assert.equal(await dialog.getByPlaceholder('手机号').inputValue(), '13900')
      assert.equal(await dialog.getByRole('button', { name: '发送验证码' }).isDisabled(), true)
      await dialog.getByPlaceholder('手机号').fill('13900001111')
      await dialog.getByRole('button', { name: '发送验证码' }).click()
      await dialog.getByRole('button', { name: /^\d+s 后重发$/ }).waitFor()
      await fits(dialog)
      await page.screenshot({ path: path.join(shots, 'sign-in-760x520.png') })
      await dialog.getByRole('button', { name: '以后再说' }).click()
      await dialog.waitFor({ state: 'detached' })

      await page.getByRole('button', { name: '自定义皮肤' }).click()
      await page.locator('.drop-zone', { hasText: '拖拽图片到此处或点击选择' }).waitFor()
      assert.equal(await page.getByRole('button', { name: '创建并应用' }).isDisabled(), true)
      await page.screenshot({ path: path.join(shots, 'custom-skin-760x520.png') })

      await page.getByRole('button', { name: '联系我们' }).click()
      const card = page.getByRole('dialog')
      await page.waitForFunction(() => {
        const img = document.querySelector('.contact-qr')
        return img && img.complete && img.naturalWidth > 0
      })
      assert.equal(await card.locator('.contact-qr').getAttribute('alt'), '微信二维码')
      await fits(card)
      await page.screenshot({ path: path.join(shots, 'contact-760x520.png') })
      await card.getByRole('button', { name: '关闭' }).click()
      await card.waitFor({ state: 'detached' })
    } finally {
      await context.close()
      await bridge.close()
      home.remove()
    }
  })
})

describe('the token lives in the secret store', () => {
  it('survives a page reload with the same backend, and is never in local storage', { timeout: 180_000 }, async () => {
    const home = tempHome()
    const site = await serveDirectory(pageDist)
    const backend = await startSharedBackend({ velmoctl: defaultVelmoctl(), env: backendEnv(home.dir, cloud.url) })
    const { page, context } = await newPage(backend.pageUrl(site.url))
    try {
      await signIn(page, '13912345678')
      assert.equal(await page.evaluate(() => localStorage.getItem('velmoCloudToken')), null)
      const before = await cloud.lastSeq()
      await page.reload()
      await page.locator('.cloud-user-block').waitFor({ timeout: 30_000 })
      assert.equal((await page.locator('.cloud-user').textContent()).trim(), '用户5678')
      assert.equal(await page.evaluate(() => localStorage.getItem('velmoCloudToken')), null)
      // the reloaded page proved the token good with the service
      await waitFor('/api/me after the reload', async () => {
        const me = (await cloud.requests(before)).filter((r) => r.kind === 'me')
        return me.length > 0 && me.every((r) => r.status === 200 && r.auth === 'valid')
      })
    } finally {
      await context.close()
      await backend.close()
      await site.close()
      home.remove()
    }
  })

  it('an old token in local storage moves into the secret store on the first start', { timeout: 120_000 }, async () => {
    const home = tempHome()
    const site = await serveDirectory(pageDist)
    const backend = await startSharedBackend({ velmoctl: defaultVelmoctl(), env: backendEnv(home.dir, cloud.url) })
    const context = await browser.newContext()
    try {
      // a real token from the service, left where an older version kept it
      const phone = '13700137000'
      const sent = await (await fetch(`${cloud.url}/api/sms/send`, { method: 'POST', body: JSON.stringify({ phone }) })).json()
      const login = await (
        await fetch(`${cloud.url}/api/login`, { method: 'POST', body: JSON.stringify({ phone, code: sent.devCode }) })
      ).json()
      const page = await context.newPage()
      await page.goto(site.url + 'index.html')
      await page.evaluate((t) => localStorage.setItem('velmoCloudToken', t), login.token)
      await page.goto(backend.pageUrl(site.url))
      await page.locator('.cloud-user-block').waitFor({ timeout: 30_000 })
      await page.waitForFunction(() => localStorage.getItem('velmoCloudToken') === null)
      await page.reload()
      await page.locator('.cloud-user-block').waitFor({ timeout: 30_000 })
      assert.equal((await page.locator('.cloud-user').textContent()).trim(), '用户7000')
    } finally {
      await context.close()
      await backend.close()
      await site.close()
      home.remove()
    }
  })
})

describe('installing a cloud theme on the stand-in host', () => {
  let home, bridge

  before(async () => {
    // The page applies to 豆包 on its catalogue port; nothing else may be listening there.
    assert.equal(await portOpen(9344), false, 'port 9344 is in use: stop whatever listens there first')
    home = tempHome()
    bridge = await startDevBridge({
      env: backendEnv(home.dir, cloud.url, { VELMO_DOUBAO_HOST_COMMAND: STAND_IN_COMMAND }),
      log: () => {},
    })
  })

  after(async () => {
    await bridge?.close()
    if (home) await stopRecorded(home.dir)
    home?.remove()
  })

  it('choosing a card installs it through remote-install and the host shows its picture', { timeout: 300_000 }, async () => {
    const { page, context } = await newPage(bridge.pageUrl, { debugConsole: true })
    try {
      await page.waitForFunction(() => document.querySelectorAll('.theme-card').length === 50)
      // theme 10 has a PNG hero; choosing it signed out asks for a sign-in first and goes on after it
      const card = page.locator('.theme-card[data-theme-id="autumn-valley"]')
      await card.getByRole('button', { name: '应用' }).click()
      await page.getByText('应用「金秋山谷」需要先登录，登录成功后会自动继续应用。').waitFor()
      await cloud.expireLinks() // the list's links are dead by the time the install asks: it must fetch fresh ones
      const installFrom = await cloud.lastSeq()
      await page.getByRole('dialog').getByPlaceholder('手机号').fill('13600136000')
      await page.getByRole('dialog').getByRole('button', { name: '发送验证码' }).click()
      await page.waitForFunction(() => /^\d{6}$/.test(document.querySelector('input[placeholder="短信验证码"]')?.value ?? ''))
      await page.getByRole('dialog').getByRole('button', { name: '登录', exact: true }).click()

      await page.locator('.console-panel .line', { hasText: '云端主题已下载，正在应用：金秋山谷' }).waitFor({ timeout: 60_000 })
      await page.locator('.console-panel .line', { hasText: '皮肤应用成功！' }).waitFor({ timeout: 180_000 })
      await page.locator('.loading-overlay').waitFor({ state: 'detached', timeout: 60_000 })
      await card.locator('.active-badge').waitFor()
      const lines = await page.locator('.console-panel .line').allTextContents()
      assert.ok(!lines.some((l) => l.includes('云端主题应用失败')), lines.join('\n'))

      // dead links first, then a fresh record and the downloads again
      const installs = (await cloud.requests(installFrom)).filter((r) => r.themeId === 'autumn-valley')
      assert.deepEqual(
        installs.map((r) => `${r.kind} ${r.status}`).filter((k) => !k.startsWith('preview')).sort(),
        ['hero 200', 'hero 404', 'manifest 200', 'manifest 404', 'theme 200'],
      )

      // every page of the stand-in host wears the theme, and its layer holds the hero picture
      const port = 9344 // 豆包's DevTools port in the page's host catalogue
      const themes = await evalAll(port, 'document.documentElement.dataset.velmoCodexSkin || ""')
      assert.ok(themes.length >= 1)
      assert.deepEqual(new Set(themes), new Set(['autumn-valley']))
      const size = (await evalAll(port, '[innerWidth * devicePixelRatio, innerHeight * devicePixelRatio]'))[0]
      const shown = await waitFor('the picture drawn', async () => (await evalAll(port, LAYER_PIXEL))[0])
      const expected = await expectedCentrePixel(page, await heroBytes('autumn-valley'), size)
      for (let i = 0; i < 3; i++) assert.ok(Math.abs(shown[i] - expected[i]) <= 6, `pixel ${shown} vs ${expected}`)
      await page.screenshot({ path: path.join(shots, 'installed.png') })

    } finally {
      await context.close()
    }
  })
})

/** A theme's hero picture as the service hands it out, fetched with a sign-in of the test's own. */
async function heroBytes(id) {
  const phone = '13500135000'
  const post = (p, body) => fetch(cloud.url + p, { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json())
  const { devCode } = await post('/api/sms/send', { phone })
  const { token } = await post('/api/login', { phone, code: devCode })
  const headers = { authorization: `Bearer ${token}` }
  const { theme } = await (await fetch(`${cloud.url}/api/themes/${id}`, { headers })).json()
  const url = new URL(theme.heroUrl)
  url.searchParams.set('access_token', token)
  return Buffer.from(await (await fetch(url)).arrayBuffer())
}

/** The centre pixel of the picture drawn to cover a w × h canvas, as the skin runtime draws it. */
async function expectedCentrePixel(page, bytes, [w, h]) {
  return page.evaluate(
    async ({ b64, w, h }) => {
      const bin = atob(b64)
      const arr = new Uint8Array(bin.length)
      for (let i = 0; i < bin.length; i++) arr[i] = bin.charCodeAt(i)
      const bitmap = await createImageBitmap(new Blob([arr]))
      const canvas = document.createElement('canvas')
      canvas.width = w
      canvas.height = h
      const ctx = canvas.getContext('2d')
      const scale = Math.max(w / bitmap.width, h / bitmap.height)
      const dw = bitmap.width * scale
      const dh = bitmap.height * scale
      ctx.drawImage(bitmap, (w - dw) / 2, (h - dh) / 2, dw, dh)
      return [...ctx.getImageData(w >> 1, h >> 1, 1, 1).data]
    },
    { b64: bytes.toString('base64'), w: Math.round(w), h: Math.round(h) },
  )
}
