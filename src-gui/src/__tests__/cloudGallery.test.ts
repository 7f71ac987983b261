import { describe, expect, it } from 'vitest'
import { bytesToBase64 } from '../bridge'
import { cloudPreviewKey, heroExtension } from '../stores/cloudGallery'
import { CLOUD, catalogueRoute, gate, MANIFEST, signInThroughDialog, startCloudPage, theme, themes } from './cloudHarness'
import { settle, withCli } from './harness'

const WEBP = new Uint8Array([0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50])
const WEBP_B64 = bytesToBase64(WEBP)

describe('preview keys and hero extensions', () => {
  it.each([
    ['sha256 present', { id: 'a', sha256: 'ab12', bytes: 5 }, 'v1-ab12.webp'],
    ['no sha256: id and bytes', { id: '42', bytes: 1234 }, 'v1-42-1234.webp'],
    ['no sha256, no bytes', { id: '42' }, 'v1-42-0.webp'],
    ['empty sha256, zero bytes', { id: '42', sha256: '', bytes: 0 }, 'v1-42-0.webp'],
  ])('%s', (_name, record, key) => {
    expect(cloudPreviewKey({ name: 'x', ...record })).toBe(key)
  })

  it.each([
    ['no hero entry', '{"id":"a","name":"a"}', 'webp'],
    ['hero.png', '{"id":"a","hero":"hero.png"}', 'png'],
    ['upper case kept for the backend to lower', '{"hero" :\n "Hero.PNG"}', 'PNG'],
    ['no dot', '{"hero":"picture"}', 'webp'],
    ['last dot counts', '{"hero":"a.b.jpg"}', 'jpg'],
    ['trailing dot: empty extension', '{"hero":"hero."}', ''],
    ['a non-text hero is skipped for the next match', '{"hero": 5, "extra": {"hero": "x.jpeg"}}', 'jpeg'],
    ['empty name does not count', '{"hero":""}', 'webp'],
  ])('%s', (_name, text, ext) => {
    expect(heroExtension(text)).toBe(ext)
  })
})

describe('the list', () => {
  it('the first page loads at start; 加载更多 appends at the current length', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'tok' }, catalogue: themes(1, 120) })
    const g = t.page.gallery
    expect(g.state.cloudThemes).toHaveLength(50)
    expect(g.state.cloudHasMore).toBe(true)
    const more = g.loadMore()
    expect(t.page.account.state.cloudBusy).toBe(true)
    await more
    await g.loadMore()
    expect(t.requestsTo('/api/themes').map((r) => r.url.search)).toEqual(['?limit=50&offset=50', '?limit=50&offset=100'])
    expect(g.state.cloudThemes.map((x) => x.id)).toEqual(themes(1, 120).map((x) => x.id))
    expect(g.state.cloudHasMore).toBe(false)
    expect(t.page.account.state.cloudBusy).toBe(false)
  })

  it.each([
    ['hasMore true', { themes: [theme(1)], hasMore: true }, 1, true],
    ['hasMore absent', { themes: [theme(1)] }, 1, false],
    ['hasMore "true"', { themes: [theme(1)], hasMore: 'true' }, 1, false],
    ['themes not an array empties the list', { themes: { a: 1 }, hasMore: true }, 0, true],
  ])('offset 0: %s', async (_name, answer, count, more) => {
    const t = await startCloudPage({ catalogue: [theme(7), theme(8)] })
    t.routes['GET /api/themes'] = { json: answer }
    await t.page.gallery.loadCloudPage(0)
    expect(t.page.gallery.state.cloudThemes).toHaveLength(count)
    expect(t.page.gallery.state.cloudHasMore).toBe(more)
  })

  it('a later page whose themes is not an array adds nothing', async () => {
    const t = await startCloudPage({ catalogue: [theme(7), theme(8)] })
    t.routes['GET /api/themes'] = { json: { themes: 'no' } }
    await t.page.gallery.loadMore()
    expect(t.page.gallery.state.cloudThemes.map((x) => x.id)).toEqual(['theme-7', 'theme-8'])
  })

  it('401 while signed in: signed out, list emptied, then loaded again without the token', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'expired' }, catalogue: [theme(1)] })
    t.routes['GET /api/themes'] = (req) =>
      req.headers.Authorization ? { status: 401, json: { error: '登录已过期' } } : { json: { themes: [theme(2)] } }
    await t.page.gallery.loadCloudPage(0)
    expect(t.logs()).toEqual([['warn', '云端登录已过期，已按未登录处理']])
    expect(t.page.account.signedIn.value).toBe(false)
    expect(t.page.gallery.state.cloudThemes).toEqual([])
    await settle()
    expect(t.page.gallery.state.cloudThemes.map((x) => x.id)).toEqual(['theme-2'])
  })

  it('401 while signed out: the sign-in dialog with its hint; the list stays', async () => {
    const t = await startCloudPage({ catalogue: themes(1, 60) })
    t.routes['GET /api/themes'] = { status: 401, json: { error: '查看更多云端主题需要登录' } }
    await t.page.gallery.loadMore()
    expect(t.logs()).toEqual([['warn', '查看更多云端主题需要登录']])
    expect(t.page.account.state).toMatchObject({ loginOpen: true, loginHint: '查看更多云端主题需要登录', pendingCloudTheme: null })
    expect(t.page.gallery.state.cloudThemes).toHaveLength(50)
  })

  it.each([
    ['another error status', { status: 500, json: { error: '数据库维护中' } }, '获取云端主题失败：数据库维护中'],
    ['no JSON in the answer', { body: '<html>' }, /^云端主题服务不可达：.*JSON/],
  ])('%s: logged, list unchanged', async (_name, reply, line) => {
    const t = await startCloudPage({ catalogue: [theme(1)] })
    t.routes['GET /api/themes'] = reply
    await t.page.gallery.loadCloudPage(0)
    expect(t.logs()).toHaveLength(1)
    expect(t.logs()[0]![0]).toBe('error')
    expect(t.logs()[0]![1]).toMatch(line)
    expect(t.page.gallery.state.cloudThemes.map((x) => x.id)).toEqual(['theme-1'])
  })

  it('an unreachable service', async () => {
    const t = await startCloudPage()
    t.routes['GET /api/themes'] = () => {
      throw new Error('Could not resolve host: cloud.test')
    }
    await t.page.gallery.loadCloudPage(0)
    expect(t.logs()).toEqual([['error', '云端主题服务不可达：Could not resolve host: cloud.test']])
    expect(t.page.account.state.cloudBusy).toBe(false)
  })
})

describe('previews', () => {
  it('the cache answers first; misses are downloaded with the token, shown, then stored', async () => {
    const list = [theme(1), theme(2), theme(3, { sha256: undefined, bytes: 77 })]
    const t = await startCloudPage({
      secrets: { velmoCloudToken: 'tok' },
      routes: { 'GET /assets/theme-2/preview.webp': { body: WEBP }, 'GET /assets/theme-3/preview.webp': { body: WEBP } },
      script: {
        read_cloud_preview_cache: (a) => {
          if (a.key === cloudPreviewKey(theme(1))) return 'Y2FjaGVk'
          throw new Error('missing')
        },
      },
    })
    t.routes['GET /api/themes'] = { json: { themes: list } }
    await t.page.gallery.loadCloudPage(0)
    await settle()
    const g = t.page.gallery.state
    expect(g.cloudPreviews).toEqual({
      [cloudPreviewKey(theme(1))]: 'data:image/webp;base64,Y2FjaGVk',
      [cloudPreviewKey(theme(2))]: 'data:image/webp;base64,' + WEBP_B64,
      'v1-theme-3-77.webp': 'data:image/webp;base64,' + WEBP_B64,
    })
    expect(t.mock.callsOf('read_cloud_preview_cache').map((a) => a.key)).toEqual([
      cloudPreviewKey(theme(1)),
      cloudPreviewKey(theme(2)),
      'v1-theme-3-77.webp',
    ])
    const downloads = t.requests.filter((r) => r.url.pathname.endsWith('preview.webp'))
    expect(downloads.map((r) => r.url.pathname).sort()).toEqual(['/assets/theme-2/preview.webp', '/assets/theme-3/preview.webp'])
    for (const r of downloads) {
      expect(r.url.searchParams.get('access_token')).toBe('tok')
      expect(r.headers).toEqual({})
    }
    expect(t.mock.callsOf('write_cloud_preview_cache').map((a) => a.key).sort()).toEqual(
      [cloudPreviewKey(theme(2)), 'v1-theme-3-77.webp'].sort(),
    )
  })

  it('stores each download after showing it, never waiting for the store; a reload shows it again without a request', async () => {
    const held = gate()
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'tok' } })
    const list = themes(1, 6)
    t.routes['GET /api/themes'] = { json: { themes: list } }
    for (const x of list) t.routes[`GET /assets/${x.id}/preview.webp`] = { body: WEBP }
    t.mock.script.write_cloud_preview_cache = async () => {
      await held.promise
      return null
    }
    await t.page.gallery.loadCloudPage(0)
    await settle(100)
    // all six shown while every store is still held, so no worker waited for one
    expect(Object.keys(t.page.gallery.state.cloudPreviews)).toHaveLength(6)
    expect(t.mock.callsOf('write_cloud_preview_cache')).toContainEqual({ key: cloudPreviewKey(theme(5)), data: WEBP_B64 })
    expect(t.mock.callsOf('write_cloud_preview_cache')).toHaveLength(6)
    held.open()
    await t.page.gallery.loadCloudPage(0)
    await settle()
    expect(t.requestsTo('/assets/theme-5/preview.webp')).toHaveLength(1)
    expect(t.mock.callsOf('read_cloud_preview_cache')).toHaveLength(6)
  })

  it('at most four downloads at once', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'tok' } })
    let open = 0
    let most = 0
    const release: (() => void)[] = []
    for (let n = 1; n <= 10; n++) {
      t.routes[`GET /assets/theme-${n}/preview.webp`] = async () => {
        open++
        most = Math.max(most, open)
        await new Promise<void>((r) => release.push(r))
        open--
        return { body: WEBP }
      }
    }
    t.routes['GET /api/themes'] = { json: { themes: themes(1, 10) } }
    await t.page.gallery.loadCloudPage(0)
    for (let round = 0; round < 20 && Object.keys(t.page.gallery.state.cloudPreviews).length < 10; round++) {
      await settle()
      expect(open).toBeLessThanOrEqual(4)
      release.splice(0).forEach((r) => r())
    }
    expect(most).toBe(4)
    expect(Object.keys(t.page.gallery.state.cloudPreviews)).toHaveLength(10)
  })

  it('a failed download keeps the placeholder and is tried again on the next list change; nothing is logged', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'tok' } })
    t.routes['GET /assets/theme-1/preview.webp'] = { status: 404, json: { error: '下载链接已过期' } }
    t.routes['GET /api/themes'] = { json: { themes: [theme(1)] } }
    await t.page.gallery.loadCloudPage(0)
    await settle()
    expect(t.page.gallery.state.cloudPreviews).toEqual({})
    t.routes['GET /assets/theme-1/preview.webp'] = { body: WEBP }
    await t.page.gallery.loadCloudPage(0)
    await settle()
    expect(Object.values(t.page.gallery.state.cloudPreviews)).toEqual(['data:image/webp;base64,' + WEBP_B64])
    expect(t.logs()).toEqual([])
  })

  it('a theme without previewUrl shows its hero; one with neither keeps its placeholder and costs nothing', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'tok' } })
    t.routes['GET /assets/theme-1/hero.webp'] = { body: WEBP }
    t.routes['GET /api/themes'] = {
      json: { themes: [theme(1, { previewUrl: undefined }), theme(2, { previewUrl: undefined, heroUrl: undefined })] },
    }
    await t.page.gallery.loadCloudPage(0)
    await settle()
    expect(Object.keys(t.page.gallery.state.cloudPreviews)).toEqual([cloudPreviewKey(theme(1))])
    expect(t.mock.callsOf('read_cloud_preview_cache')).toEqual([{ key: cloudPreviewKey(theme(1)) }])
  })

  it('a key the cache refuses still shows the preview, downloaded every time', async () => {
    const odd = theme(9, { id: 'odd/id', sha256: undefined, previewUrl: `${CLOUD}/assets/odd/preview.webp` })
    const t = await startCloudPage({
      secrets: { velmoCloudToken: 'tok' },
      script: {
        read_cloud_preview_cache: () => {
          throw new Error('非法的预览缓存键')
        },
        write_cloud_preview_cache: () => {
          throw new Error('非法的预览缓存键')
        },
      },
    })
    t.routes['GET /assets/odd/preview.webp'] = { body: WEBP }
    t.routes['GET /api/themes'] = { json: { themes: [odd] } }
    await t.page.gallery.loadCloudPage(0)
    await settle()
    expect(t.page.gallery.state.cloudPreviews['v1-odd/id-1009.webp']).toBe('data:image/webp;base64,' + WEBP_B64)
    expect(t.logs()).toEqual([])
  })
})

function installScript(over: { remote?: () => unknown } = {}) {
  return (s: Parameters<typeof withCli>[0]) =>
    withCli(s, 'remote-install', over.remote ?? (() => JSON.stringify({ id: 'theme-1', skipped: false })))
}

async function installPage(routes = {}, remote?: () => unknown) {
  const t = await startCloudPage({
    secrets: { velmoCloudToken: 'tok' },
    catalogue: [theme(1), theme(2)],
    routes: {
      'GET /assets/theme-1/manifest.json': { body: MANIFEST('theme-1', 'Hero.PNG') },
      'GET /assets/theme-1/hero.webp': { body: WEBP },
      ...routes,
    },
  })
  installScript({ remote })(t.mock.script)
  return t
}

describe('installing a theme', () => {
  it('downloads both files with the token, writes them one after the other, remote-installs for the selected host, applies', async () => {
    const t = await installPage()
    t.page.shell.selectProduct('codex')
    await settle()
    t.reset()
    const g = t.page.gallery
    const installing = g.installCloudTheme(g.state.cloudThemes[0]!)
    expect(g.state.cloudInstallState).toEqual({ 'theme-1': 'applying' })
    await installing
    const files = t.requests.filter((r) => r.url.pathname.startsWith('/assets/theme-1/'))
    expect(files.map((r) => [r.url.pathname, r.url.searchParams.get('access_token'), r.headers])).toEqual([
      ['/assets/theme-1/manifest.json', 'tok', {}],
      ['/assets/theme-1/hero.webp', 'tok', {}],
    ])
    expect(t.mock.callsOf('write_temp_file_base64')).toEqual([
      { data: bytesToBase64(new TextEncoder().encode(MANIFEST('theme-1', 'Hero.PNG'))), extension: 'json' },
      { data: WEBP_B64, extension: 'PNG' },
    ])
    expect(t.mock.callsOf('run_cli')[0]).toEqual({
      command: 'remote-install',
      args: ['--manifest', '/tmp/velmo_upload_1.json', '--image', '/tmp/velmo_upload_1.png'],
      product: 'codex',
    })
    expect(t.labels().slice(0, 5)).toEqual(['facility:fetch', 'facility:fetch', 'write_temp_file_base64', 'write_temp_file_base64', 'run_cli remote-install'])
    // then the apply flow for the installed theme
    expect(t.labels()[5]).toBe('check_cdp_port')
    expect(t.logs().slice(0, 3)).toEqual([
      ['info', '开始下载并应用云端主题：主题1'],
      ['info', '云端主题已下载，正在应用：主题1'],
      ['info', '开始应用主题 theme-1 (产品: Codex (ChatGPT))'],
    ])
    expect(g.state.cloudInstallState).toEqual({})
    expect(t.page.shell.state.activeThemeId).toBe('theme-1')
  })

  it('an up-to-date theme is applied all the same', async () => {
    const t = await installPage({}, () => JSON.stringify({ id: 'theme-1', skipped: true }))
    await t.page.gallery.installCloudTheme(t.page.gallery.state.cloudThemes[0]!)
    expect(t.logs()[1]).toEqual(['info', '云端主题已是最新，直接应用：主题1'])
    expect(t.page.shell.state.activeThemeId).toBe('theme-1')
  })

  it('expired links: the record is fetched again and the fresh links are used and kept', async () => {
    const fresh = {
      id: 'theme-1',
      name: '主题1',
      manifestUrl: `${CLOUD}/assets/theme-1/manifest.json?sig=new`,
      heroUrl: `${CLOUD}/assets/theme-1/hero.webp?sig=new`,
    }
    const t = await installPage({
      'GET /assets/theme-1/manifest.json': (req: { url: URL }) =>
        req.url.searchParams.get('sig') === 'new' ? { body: MANIFEST('theme-1') } : { status: 404 },
      'GET /api/themes/theme-1': { json: { theme: fresh } },
    })
    await t.page.gallery.installCloudTheme(t.page.gallery.state.cloudThemes[0]!)
    expect(t.requestsTo('/api/themes/theme-1')[0]!.headers.Authorization).toBe('Bearer tok')
    expect(t.requestsTo('/assets/theme-1/manifest.json').map((r) => r.url.searchParams.get('sig'))).toEqual(['m1', 'new'])
    const entry = t.page.gallery.state.cloudThemes[0]!
    expect(entry.manifestUrl).toBe(fresh.manifestUrl)
    expect(entry.previewUrl).toBeUndefined()
    expect(t.mock.callsOf('write_temp_file_base64')[1]).toEqual({ data: WEBP_B64, extension: 'webp' })
    expect(t.page.shell.state.activeThemeId).toBe('theme-1')
  })

  it.each([
    ['both downloads 404 and the refresh fails', { 'GET /api/themes/theme-1': { status: 500 } }, '下载失败：HTTP 404 / 404'],
    ['the refresh answers a record without links', { 'GET /api/themes/theme-1': { json: { theme: { id: 'theme-1' } } } }, '下载失败：HTTP 404 / 404'],
  ])('%s: "重试"', async (_name, routes, text) => {
    const t = await installPage({
      'GET /assets/theme-1/manifest.json': { status: 404 },
      'GET /assets/theme-1/hero.webp': { status: 404 },
      ...routes,
    })
    await t.page.gallery.installCloudTheme(t.page.gallery.state.cloudThemes[0]!)
    expect(t.logs()).toEqual([
      ['info', '开始下载并应用云端主题：主题1'],
      ['error', `云端主题应用失败（theme-1）：${text}`],
    ])
    expect(t.page.gallery.state.cloudInstallState).toEqual({ 'theme-1': 'error' })
    expect(t.mock.callsOf('write_temp_file_base64')).toEqual([])
  })

  it.each([
    ['manifest not JSON', { 'GET /assets/theme-1/manifest.json': { body: 'not json' } }, undefined, /^云端主题应用失败（theme-1）：.*JSON/],
    ['remote-install fails', {}, () => {
      throw new Error('CLI command failed (exit 1): Manifest id is not a valid theme id')
    }, '云端主题应用失败（theme-1）：CLI command failed (exit 1): Manifest id is not a valid theme id'],
    ['remote-install answers no JSON', {}, () => 'installed', /^云端主题应用失败（theme-1）：.*JSON/],
  ])('%s', async (_name, routes, remote, line) => {
    const t = await installPage(routes, remote)
    await t.page.gallery.installCloudTheme(t.page.gallery.state.cloudThemes[0]!)
    expect(t.logs()[1]![0]).toBe('error')
    expect(t.logs()[1]![1]).toMatch(line)
    expect(t.logs()).toHaveLength(2)
    expect(t.page.gallery.state.cloudInstallState['theme-1']).toBe('error')
    expect(t.page.shell.state.activeThemeId).toBeNull()
  })

  it('a click on a card whose install runs changes nothing', async () => {
    const held = gate()
    const t = await installPage({
      'GET /assets/theme-1/hero.webp': async () => {
        await held.promise
        return { body: WEBP }
      },
    })
    const g = t.page.gallery
    g.chooseCloudTheme(g.state.cloudThemes[0]!)
    await settle()
    g.chooseCloudTheme(g.state.cloudThemes[0]!)
    void g.installCloudTheme(g.state.cloudThemes[0]!)
    await settle()
    expect(t.requestsTo('/assets/theme-1/manifest.json')).toHaveLength(1)
    expect(g.state.cloudInstallState['theme-1']).toBe('applying')
    held.open()
    await settle(200)
    expect(g.state.cloudInstallState).toEqual({})
  })
})

describe('waiting for sign-in', () => {
  it('a theme chosen while signed out installs by itself after sign-in', async () => {
    const t = await startCloudPage({
      catalogue: [theme(1)],
      routes: {
        'GET /assets/theme-1/manifest.json': { body: MANIFEST('theme-1') },
        'GET /assets/theme-1/hero.webp': { body: WEBP },
      },
    })
    installScript()(t.mock.script)
    const g = t.page.gallery
    t.page.account.state.pendingCustomCreate = true
    g.chooseCloudTheme(g.state.cloudThemes[0]!)
    expect(t.page.account.state).toMatchObject({ loginOpen: true, loginHint: '', pendingCustomCreate: false })
    expect(t.page.account.state.pendingCloudTheme?.name).toBe('主题1')
    expect(t.requests).toEqual([])
    await signInThroughDialog(t)
    await settle(200)
    expect(t.page.account.state.pendingCloudTheme).toBeNull()
    expect(t.mock.callsOf('run_cli').filter((c) => c.command === 'remote-install')).toHaveLength(1)
    expect(t.requestsTo('/assets/theme-1/manifest.json')[0]!.url.searchParams.get('access_token')).toBe('tok-1')
    expect(t.page.shell.state.activeThemeId).toBe('theme-1')
  })

  it('"以后再说" forgets the theme: a later sign-in installs nothing', async () => {
    const t = await startCloudPage({ catalogue: [theme(1)] })
    t.page.gallery.chooseCloudTheme(t.page.gallery.state.cloudThemes[0]!)
    t.page.account.closeLogin()
    await signInThroughDialog(t)
    await settle(100)
    expect(t.mock.callsOf('run_cli').filter((c) => c.command === 'remote-install')).toEqual([])
    expect(t.requestsTo('/assets/theme-1/manifest.json')).toEqual([])
  })
})

describe('contact card', () => {
  it.each([
    ['picture and hint', { json: { imageUrl: `${CLOUD}/qr.png`, hint: '加我' } }, { imageUrl: `${CLOUD}/qr.png`, hint: '加我' }],
    ['picture without hint', { json: { imageUrl: `${CLOUD}/qr.png` } }, { imageUrl: `${CLOUD}/qr.png`, hint: '' }],
    ['imageUrl not a text', { json: { imageUrl: 5 } }, null],
    ['error status', { status: 404 }, null],
    ['not JSON', { body: 'x' }, null],
  ])('%s', async (_name, reply, info) => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'tok' }, routes: { 'GET /api/contact': reply } })
    expect(t.page.gallery.state.contactInfo).toEqual(info)
    const req = t.startup.find((r) => r.url.pathname === '/api/contact')!
    // a plain request: neither token nor device header
    expect(req.headers).toEqual({})
  })

  it('an answer for an address that has changed again is dropped', async () => {
    const held = gate()
    const t = await startCloudPage({ storage: { velmoCloudServer: 'https://old.test' } })
    t.routes['GET /api/contact'] = async (req) => {
      if (req.url.host === 'old.test') {
        await held.promise
        return { json: { imageUrl: 'https://old.test/qr.png' } }
      }
      return { json: { imageUrl: `${CLOUD}/qr.png` } }
    }
    const late = t.page.gallery.loadContact()
    t.page.account.state.cloudServer = CLOUD
    await settle()
    held.open()
    await late
    expect(t.page.gallery.state.contactInfo?.imageUrl).toBe(`${CLOUD}/qr.png`)
  })
})

describe('the list after sign-out', () => {
  it('empties at once and fills again from the first page', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'tok' }, catalogue: themes(1, 3) })
    t.routes['GET /api/themes'] = catalogueRoute(themes(1, 3))
    const out = t.page.account.signOut()
    await out
    expect(t.page.gallery.state.cloudThemes).toEqual([])
    await settle()
    expect(t.page.gallery.state.cloudThemes).toHaveLength(3)
  })
})
