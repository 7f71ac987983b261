// The built page, as shipped in src-gui/dist, in Debian's Chromium with the
// scripted mock bridge (and once each over the dev-bridge WebSocket and the
// native message handler). Needs `npm run build` in src-gui first.

import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import path from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchChromium } from './support/chromium.mjs'
import { callLabels, callsOf, openWithMock, scenario, settled } from './support/mock-backend.mjs'
import { outputDir, pageDist } from './support/paths.mjs'
import { serveDirectory } from './support/static-server.mjs'
import { startBridgeFixture } from './support/ws-fixture.mjs'

const SIZES = [
  { width: 960, height: 680 },
  { width: 760, height: 520 },
]

const READY = scenario({
  debugConsole: true,
  hosts: { doubao: { appFound: true, portOpen: true, activeTheme: 'aurora', opacity: 72 }, codex: { appFound: true } },
})

let browser
let site
const shots = outputDir('page-e2e')

before(async () => {
  assert.ok(existsSync(path.join(pageDist, 'index.html')), `build the page first: ${pageDist} is missing`)
  site = await serveDirectory(pageDist)
  browser = await launchChromium()
})

after(async () => {
  await browser?.close()
  await site?.close()
})

async function withPage(sc, size, fn, url) {
  const context = await browser.newContext({ viewport: size ?? SIZES[0], locale: 'zh-CN' })
  try {
    const page = await openWithMock(context, url ?? site.url, sc)
    await fn(page)
  } finally {
    await context.close()
  }
}

const button = (page, name) => page.getByRole('button', { name, exact: true })
const consoleLines = (page) => page.locator('.console-panel .line').allTextContents()

describe('layout', () => {
  for (const size of SIZES) {
    it(`${size.width}×${size.height}: dark, nothing clipped, screenshot saved`, async () => {
      await withPage(READY, size, async (page) => {
        await settled(page)
        await page.evaluate(() => {
          const b = window.__VELMO_MOCK_BRIDGE__.bridge
          for (const line of ['[apply] 正在注入皮肤运行时…', '[apply] 完成']) b.emit('script-output', line)
        })
        await page.locator('.console-panel .line').nth(2).waitFor()
        assert.equal(await page.title(), 'Velmo主题')
        assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN')

        const facts = await page.evaluate(() => {
          const box = (sel) => document.querySelector(sel).getBoundingClientRect()
          const h1 = document.querySelector('.topbar h1')
          const tabs = document.querySelector('.product-tabs')
          return {
            bg: getComputedStyle(document.body).backgroundColor,
            pageScrollsSideways: document.documentElement.scrollWidth > document.documentElement.clientWidth,
            titleCut: h1.scrollWidth > h1.clientWidth,
            tabsCut: tabs.scrollWidth > tabs.clientWidth,
            footerBottom: box('.app-footer').bottom,
            badgeRight: box('.status-badge').right,
            switchRight: box('.persist-switch').right,
            panelRight: box('.opacity-panel').right,
            buttons: [...document.querySelectorAll('.action-bar .btn')].map((b) => {
              const r = b.getBoundingClientRect()
              return { right: r.right, cut: b.scrollWidth > b.clientWidth }
            }),
            innerWidth,
            innerHeight,
          }
        })
        assert.equal(facts.bg, 'rgb(15, 15, 20)')
        assert.equal(facts.pageScrollsSideways, false)
        assert.equal(facts.titleCut, false, 'title is cut off')
        assert.equal(facts.tabsCut, false, 'host tabs do not fit')
        assert.ok(facts.footerBottom <= facts.innerHeight, 'footer below the window')
        assert.ok(facts.badgeRight <= facts.innerWidth)
        assert.ok(facts.switchRight <= facts.panelRight, 'switch spills out of the panel')
        for (const b of facts.buttons) {
          assert.ok(b.right <= facts.innerWidth)
          assert.equal(b.cut, false)
        }
        await page.screenshot({ path: path.join(shots, `page-${size.width}x${size.height}.png`) })
      })
    })
  }

  it('restart dialog at 760×520 fits the window', async () => {
    const sc = scenario({ hosts: { doubao: { appFound: true, processRunning: true } } })
    await withPage(sc, SIZES[1], async (page) => {
      await button(page, '应用皮肤').click()
      const card = page.getByRole('dialog')
      await card.waitFor()
      const r = await card.boundingBox()
      assert.ok(r.x >= 0 && r.y >= 0 && r.x + r.width <= 760 && r.y + r.height <= 520)
      await page.screenshot({ path: path.join(shots, 'restart-dialog-760x520.png') })
    })
  })
})

describe('first frame', () => {
  it('paints the laid-out page before any script runs, inert', async () => {
    const context = await browser.newContext({ viewport: SIZES[0], javaScriptEnabled: false })
    try {
      const page = await context.newPage()
      await page.goto(site.url)
      assert.equal(await page.locator('#app').getAttribute('inert'), '')
      const title = await page.locator('.topbar h1').boundingBox()
      assert.ok(title && title.width > 100 && title.height > 10, 'the title is laid out')
      assert.equal(await page.locator('.product-tab').count(), 6)
    } finally {
      await context.close()
    }
  })

  it('the live page replaces it and takes input', async () => {
    await withPage(READY, SIZES[0], async (page) => {
      await settled(page)
      assert.equal(await page.locator('#app').getAttribute('inert'), null)
      assert.equal(await page.locator('.topbar').count(), 1)
      await page.locator('.product-tab[data-product="codex"]').click()
      assert.equal(await page.locator('.product-tab.active').getAttribute('data-product'), 'codex')
    })
  })
})

describe('enabling rules', () => {
  const cases = [
    {
      name: 'host not installed, port closed',
      hosts: { doubao: {} },
      apply: false,
      restore: false,
      greyed: true,
      badge: '不可切换主题',
    },
    {
      name: 'installed, port closed',
      hosts: { doubao: { appFound: true, activeTheme: 'aurora' } },
      apply: true,
      restore: false,
      greyed: true,
      badge: '不可切换主题',
    },
    {
      name: 'installed, port open, no active theme',
      hosts: { doubao: { appFound: true, portOpen: true } },
      apply: true,
      restore: true,
      greyed: true,
      badge: '可切换主题',
    },
    {
      name: 'installed, port open, theme active',
      hosts: { doubao: { appFound: true, portOpen: true, activeTheme: 'aurora', opacity: 72 } },
      apply: true,
      restore: true,
      greyed: false,
      badge: '可切换主题',
    },
  ]
  for (const c of cases) {
    it(c.name, async () => {
      await withPage(scenario({ hosts: c.hosts }), null, async (page) => {
        await settled(page)
        assert.equal((await page.locator('.status-badge').textContent()).trim(), c.badge)
        assert.equal(await page.locator('.opacity-panel.greyed').count(), c.greyed ? 1 : 0)
        assert.equal(await button(page, '应用皮肤').isEnabled(), c.apply)
        assert.equal(await button(page, '恢复默认').isEnabled(), c.restore)
        assert.equal(await button(page, '自定义皮肤').isEnabled(), true)
        const slider = page.getByRole('slider', { name: '背景图透明度' })
        assert.equal(await slider.isEnabled(), !c.greyed)
        // the switch stays usable inside a greyed panel
        const sw = page.getByRole('switch', { name: '主题常驻' })
        assert.equal(await sw.isEnabled(), true)
        assert.equal(await sw.getAttribute('aria-checked'), 'true')
        const hint = c.greyed
          ? '应用皮肤并打开软件后即可调节'
          : '默认 90%；压暗和毛玻璃默认已退去大半，推满看到的是不带雾的原图'
        assert.equal((await page.locator('.opacity-hint').textContent()).trim(), hint)
        const reset = button(page, '默认 90%')
        if (c.greyed) {
          assert.equal(await reset.isEnabled(), false)
        } else {
          assert.equal((await page.locator('.opacity-value').textContent()).trim(), '72%')
          assert.equal(await reset.isEnabled(), true)
        }
        const dot = page.locator('.product-tab[data-product="doubao"] [role="img"]')
        assert.equal(await dot.getAttribute('title'), c.hosts.doubao.appFound ? '已安装' : '未安装')
        // a tab never selected shows the dimmed dot, whatever is installed
        assert.equal(await page.locator('.product-tab[data-product="codex"] [role="img"]').getAttribute('title'), '未安装')
      })
    })
  }

  it('while a flow runs the overlay covers the page and the actions are disabled', async () => {
    const sc = scenario({ holdScripts: true, hosts: { doubao: { appFound: true, portOpen: true, activeTheme: 'a' } } })
    await withPage(sc, null, async (page) => {
      await page.locator('.status-badge.online').waitFor()
      await button(page, '恢复默认').click()
      const overlay = page.locator('.loading-overlay')
      await overlay.waitFor()
      assert.equal((await overlay.textContent()).trim(), '正在恢复原生界面…')
      await page.waitForFunction(() => window.__VELMO_MOCK_BRIDGE__.held.length === 1)
      for (const name of ['应用皮肤', '恢复默认', '自定义皮肤']) {
        assert.equal(await page.locator('.action-bar .btn', { hasText: name }).isDisabled(), true, name)
      }
      await page.evaluate(() => window.__VELMO_MOCK_BRIDGE__.release())
      await overlay.waitFor({ state: 'detached' })
      assert.equal(await button(page, '自定义皮肤').isEnabled(), true)
    })
  })
})

describe('restart dialog', () => {
  const NEEDS_RESTART = scenario({ debugConsole: true, hosts: { doubao: { appFound: true, processRunning: true } } })
  const closings = [
    { name: 'Escape', close: (page) => page.keyboard.press('Escape') },
    { name: 'a click on the backdrop', close: (page) => page.mouse.click(8, 8) },
    { name: '取消', close: (page) => button(page, '取消').click() },
  ]
  for (const c of closings) {
    it(`${c.name} answers "取消"`, async () => {
      await withPage(NEEDS_RESTART, null, async (page) => {
        await button(page, '应用皮肤').click()
        const dialog = page.getByRole('dialog')
        await dialog.waitFor()
        assert.equal((await dialog.locator('.modal-title').textContent()).trim(), '需要重启 豆包')
        assert.equal(
          (await dialog.locator('.modal-hint').textContent()).trim(),
          '应用皮肤需要先退出并重新启动 豆包 才能生效。当前窗口里未保存的内容可能会丢失，确定要继续吗？',
        )
        // keyboard users land inside the dialog
        assert.equal(await page.evaluate(() => document.activeElement.textContent.trim()), '取消')
        await c.close(page)
        await dialog.waitFor({ state: 'detached' })
        const lines = await consoleLines(page)
        assert.equal(lines.at(-1).trim(), '已取消应用：需要重启宿主 App，未获得用户确认。')
        assert.equal(await page.locator('.console-panel .line').last().getAttribute('data-level'), 'warn')
        assert.ok(!(await callLabels(page)).includes('run_script_streaming'))
        assert.equal(await button(page, '应用皮肤').isEnabled(), true)
      })
    })
  }

  it('a press that starts on the card and ends on the backdrop keeps the dialog open', async () => {
    await withPage(NEEDS_RESTART, null, async (page) => {
      await button(page, '应用皮肤').click()
      const title = page.locator('.modal-title')
      const box = await title.boundingBox()
      await page.mouse.move(box.x + 5, box.y + 5)
      await page.mouse.down()
      await page.mouse.move(8, 8)
      await page.mouse.up()
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())))
      assert.equal(await page.getByRole('dialog').count(), 1)
      await page.keyboard.press('Escape')
      await page.getByRole('dialog').waitFor({ state: 'detached' })
    })
  })

  it('Escape still closes a dialog after a click on its text', async () => {
    await withPage(NEEDS_RESTART, null, async (page) => {
      await button(page, '联系我们').click()
      const dialog = page.getByRole('dialog')
      await dialog.locator('.modal-hint').click()
      await page.keyboard.press('Escape')
      await dialog.waitFor({ state: 'detached' })
    })
  })

  it('"重启并应用" runs the script and reports success', async () => {
    await withPage(NEEDS_RESTART, null, async (page) => {
      await button(page, '应用皮肤').click()
      await button(page, '重启并应用').click()
      await page.locator('.console-panel .line', { hasText: '皮肤已恢复！' }).waitFor()
      assert.deepEqual(await callsOf(page, 'run_script_streaming'), [
        { script: 'doubao-apply.command', extraArgs: [], envVars: { VELMO_DOUBAO_SKIN_PORT: '9344' } },
      ])
    })
  })
})

describe('keyboard and controls', () => {
  it('every action is reachable with Tab and shows a visible focus ring', async () => {
    await withPage(READY, null, async (page) => {
      await settled(page)
      const seen = []
      for (let i = 0; i < 30; i++) {
        await page.keyboard.press('Tab')
        const f = await page.evaluate(() => {
          const el = document.activeElement
          if (!el || el === document.body) return null
          const style = getComputedStyle(el)
          return {
            label: el.getAttribute('aria-label') || el.textContent.trim(),
            outline: style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) > 0,
          }
        })
        // past the last control focus leaves the page: one full round is done
        if (f === null) break
        seen.push(f.label)
        assert.ok(f.outline, `no visible focus on ${f.label}`)
      }
      for (const name of ['豆包', '应用皮肤', '恢复默认', '自定义皮肤', '默认 90%', '主题常驻', '背景图透明度', '复制日志', '清除', 'velmo.app']) {
        assert.ok(seen.some((s) => s.startsWith(name)), `${name} not reachable: ${seen.join(' | ')}`)
      }
    })
  })

  it('arrow key on the slider saves on key release without a preview; the switch toggles', async () => {
    await withPage(READY, null, async (page) => {
      const slider = page.getByRole('slider', { name: '背景图透明度' })
      await page.locator('.opacity-value', { hasText: '72%' }).waitFor()
      await slider.focus()
      await page.keyboard.press('ArrowRight')
      await page.locator('.console-panel .line', { hasText: '背景图透明度已设为 73%' }).waitFor()
      const sent = (await callsOf(page, 'cdp_bg_opacity')).filter((a) => a.value !== null)
      assert.deepEqual(sent, [{ port: 9344, value: 73, persist: true }])

      const sw = page.getByRole('switch', { name: '主题常驻' })
      assert.equal(await sw.getAttribute('title'), '开启：宿主带调试口启动时自动注入上次主题')
      await sw.press('Space')
      await page.locator('.persist-switch[aria-checked="false"]').waitFor()
      assert.equal(await sw.getAttribute('title'), '关闭：只在本次会话保留皮肤')
      assert.deepEqual((await callsOf(page, 'run_script_streaming')).at(-1), {
        script: 'doubao-set-persist.command',
        extraArgs: ['false'],
        envVars: { VELMO_DOUBAO_SKIN_PORT: '9344' },
      })
      assert.equal(await page.evaluate(() => localStorage.getItem('velmoThemePersistEnabled')), '0')
    })
  })

  it('ten clicks on "开发商" show the console; "清除" hides it; the site link asks the shell', async () => {
    await withPage(scenario({ hosts: { doubao: { appFound: true } } }), null, async (page) => {
      assert.equal(await page.locator('.console-panel').count(), 0)
      for (let i = 0; i < 10; i++) await page.locator('.footer-dev').click()
      await page.locator('.console-panel').waitFor()
      assert.equal((await consoleLines(page)).at(-1).trim(), '日志窗口已开启（连续点击「开发商」10 次）')
      assert.equal(await page.evaluate(() => localStorage.getItem('velmoGuiDebug')), '1')
      await button(page, '清除').click()
      await page.locator('.console-panel').waitFor({ state: 'detached' })
      await page.getByRole('link', { name: 'velmo.app' }).click()
      await page.waitForFunction(() =>
        window.__VELMO_MOCK_BRIDGE__.bridge.calls.some((c) => c.cmd === 'facility:open_url'),
      )
      assert.deepEqual(await callsOf(page, 'facility:open_url'), [{ url: 'https://velmo.app/' }])
      assert.equal(page.url(), site.url)
    })
  })

  it('switching tabs refreshes the chosen host', async () => {
    await withPage(READY, null, async (page) => {
      await page.locator('.status-badge.online').waitFor()
      await page.getByRole('tab', { name: /千问/ }).click()
      await page.locator('.status-badge.offline').waitFor()
      await page.waitForFunction(() =>
        window.__VELMO_MOCK_BRIDGE__.bridge.calls.some((c) => c.cmd === 'get_persistence_state' && c.args.product === 'qianwen'),
      )
      const cli = (await callsOf(page, 'run_cli')).filter((a) => a.product === 'qianwen').map((a) => a.command)
      assert.deepEqual(cli.sort(), ['doctor', 'status'])
      assert.equal(await page.getByRole('tab', { name: /千问/ }).getAttribute('aria-selected'), 'true')
    })
  })
})

describe('real transports', () => {
  it('dev bridge: calls and events over a loopback WebSocket', async () => {
    const fixture = await startBridgeFixture(async (call, send) => {
      if (call.cmd === 'get_app_info') {
        send({ event: 'script-output', payload: '来自 dev-bridge 的一行' })
        return { root: '/srv/velmo', nodePath: 'node', cliPath: '/srv/velmo/src/cli.mjs', platform: 'linux' }
      }
      if (call.cmd === 'run_cli') return JSON.stringify({ appFound: true, statuses: [] })
      if (call.cmd === 'check_cdp_port') return false
      if (call.cmd === 'get_persistence_state') return null
      throw new Error(`unexpected ${call.cmd}`)
    })
    const context = await browser.newContext({ viewport: SIZES[0] })
    try {
      const page = await context.newPage()
      await page.addInitScript(() => localStorage.setItem('velmoGuiDebug', '1'))
      await page.goto(`${site.url}?devBridge=${encodeURIComponent(fixture.url)}`)
      await page.locator('.console-panel .line', { hasText: '应用信息已加载：/srv/velmo（平台：linux）' }).waitFor()
      const lines = (await consoleLines(page)).map((l) => l.trim())
      assert.ok(lines.includes('来自 dev-bridge 的一行'), lines.join(' | '))
      await page.locator('.product-tab[data-product="doubao"] .installed-dot').waitFor()
      // the cloud's facility calls are cloud.test.mjs's subject
      assert.deepEqual(
        fixture.received.map((c) => c.cmd).filter((cmd) => !cmd.startsWith('facility:')).sort(),
        ['check_cdp_port', 'get_app_info', 'get_persistence_state', 'run_cli', 'run_cli'],
      )
      assert.deepEqual(new Set(fixture.received.map((c) => c.id)).size, fixture.received.length)
    } finally {
      await context.close()
      await fixture.close()
    }
  })

  it('native: window.__velmoBridge exists before the first call and takes answers', async () => {
    const context = await browser.newContext({ viewport: SIZES[0] })
    try {
      const page = await context.newPage()
      await page.addInitScript(() => {
        localStorage.setItem('velmoGuiDebug', '1')
        window.__posted = []
        window.webkit = {
          messageHandlers: {
            velmo: {
              postMessage(text) {
                window.__posted.push(text)
                const call = JSON.parse(text)
                if (!window.__velmoBridge) throw new Error('receiver missing')
                const value =
                  call.cmd === 'get_app_info'
                    ? { root: '/Applications/Velmo主题.app', nodePath: '', cliPath: '', platform: 'macos' }
                    : null
                setTimeout(() => window.__velmoBridge.receive({ id: call.id, ok: true, value }), 0)
              },
            },
          },
        }
      })
      await page.goto(site.url)
      await page.locator('.console-panel .line', { hasText: '应用信息已加载：/Applications/Velmo主题.app（平台：macos）' }).waitFor()
      const first = await page.evaluate(() => JSON.parse(window.__posted[0]))
      assert.deepEqual(first, { id: 1, cmd: 'get_app_info', args: {} })
    } finally {
      await context.close()
    }
  })
})
