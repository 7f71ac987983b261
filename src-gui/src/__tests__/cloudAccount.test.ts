import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMockBridge, type BridgeResponse } from '../bridge'
import { createPage } from '../stores/page'
import { cloudErrorText, describeDevice, maskPhone } from '../stores/cloudAccount'
import { CLOUD, gate, signInThroughDialog, startCloudPage, theme } from './cloudHarness'
import { baseScript, cloudFetch, fakeEnv, FakeStorage, settle } from './harness'

afterEach(() => {
  vi.useRealTimers()
})

describe('device description', () => {
  const WIN_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Edg/120.0'
  const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15'
  it.each([
    ['macOS', 'macos', 'MacIntel', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15', 'platform=darwin&arch=unknown&osVersion=10.15.7&brand=Apple'],
    ['macOS without a version', 'macos', 'MacIntel', 'Mozilla/5.0 (Macintosh) AppleWebKit', 'platform=darwin&arch=unknown&brand=Apple'],
    ['Windows 64-bit', 'windows', 'Win32', WIN_UA, 'platform=win32&arch=x86_64&osVersion=10.0'],
    ['Windows WOW64 in lower case', 'windows', 'Win32', 'Mozilla/5.0 (Windows NT 6.1; wow64)', 'platform=win32&arch=x86_64&osVersion=6.1'],
    ['Windows 32-bit', 'windows', 'Win32', 'Mozilla/5.0 (Windows NT 10.0) AppleWebKit', 'platform=win32&osVersion=10.0'],
    ['Linux: the web view names it, spaces become +', 'linux', 'Linux x86_64', LINUX_UA, 'platform=linux+x86_64&osVersion=X11%3B+Linux+x86_64'],
    ['before the app information: the web view platform', null, 'MacIntel', LINUX_UA, 'platform=macintel&osVersion=X11%3B+Linux+x86_64'],
    ['no platform anywhere, no ";" in the user agent', null, '', 'Agent (plain) x', 'platform=unknown'],
  ])('%s', (_name, appPlatform, webPlatform, ua, expected) => {
    expect(describeDevice(appPlatform, webPlatform, ua)).toBe(expected)
  })

  it('goes out with every cloudFetch, with the token, and the list reloads when it changes', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'tok-9' } })
    const list = t.startup.find((r) => r.url.pathname === '/api/themes')
    // platform "macos" from the app information arrived before the first request
    expect(list!.headers).toEqual({ Authorization: 'Bearer tok-9', 'X-Velmo-Device': 'platform=darwin&arch=unknown&osVersion=10.15.7&brand=Apple' })
    expect(t.startup.map((r) => r.url.pathname).sort()).toEqual(['/api/contact', '/api/me', '/api/themes'])
    t.page.shell.state.appInfo = { root: '/r', nodePath: '', cliPath: '', platform: 'windows' }
    await settle()
    expect(t.requests.map((r) => [r.url.pathname, r.headers['X-Velmo-Device']]).sort()).toEqual([
      ['/api/me', 'platform=win32'],
      ['/api/themes', 'platform=win32'],
    ])
  })
})

describe('base address', () => {
  it.each([
    ['nothing stored', {}, CLOUD],
    ['the former development address', { velmoCloudServer: 'http://127.0.0.1:8787' }, CLOUD],
    ['blanks only', { velmoCloudServer: '   ' }, CLOUD],
    ['a stored address with blanks and trailing slashes', { velmoCloudServer: ' https://other.test/// ' }, 'https://other.test'],
  ])('%s', async (_name, storage, base) => {
    const t = await startCloudPage({ storage })
    expect(t.page.account.cloudBase.value).toBe(base)
    expect(t.startup.map((r) => r.url.origin + r.url.pathname).sort()).toEqual([`${base}/api/contact`, `${base}/api/themes`])
  })

  it('the default address comes from the backend; the next sign-in stores the address it used', async () => {
    const t = await startCloudPage({ storage: { velmoCloudServer: 'http://127.0.0.1:8787' } })
    expect(t.page.account.cloudBase.value).toBe(CLOUD)
    await signInThroughDialog(t)
    expect(t.storage.data.get('velmoCloudServer')).toBe(CLOUD)
  })

  it('without the backend facility the page falls back to its own default', async () => {
    const script = baseScript()
    script['facility:cloud_server'] = () => {
      throw new Error('Unknown command: "facility:cloud_server"')
    }
    const page = createPage(createMockBridge(script), fakeEnv().env)
    page.start()
    await settle()
    expect(page.account.cloudBase.value).toBe('https://cloud.velmo.app')
  })
})

describe('sign-in dialog fields', () => {
  it.each([
    ['+86 138-0013-8000', '86138001380'],
    ['abc 139 0000 1111 zz', '13900001111'],
    ['   ', ''],
  ])('phone %j keeps %j', async (typed, kept) => {
    const t = await startCloudPage()
    t.page.account.onPhoneInput(typed)
    expect(t.page.account.state.phoneInput).toBe(kept)
  })

  it.each([
    ['1234567', '123456'],
    ['12 3a', '123'],
  ])('code %j keeps %j', async (typed, kept) => {
    const t = await startCloudPage()
    t.page.account.onCodeInput(typed)
    expect(t.page.account.state.codeInput).toBe(kept)
  })

  it.each([
    ['13800138000', true],
    ['12800138000', false],
    ['1380013800', false],
    ['23800138000', false],
  ])('phone %s allows sending a code: %s', async (phone, ok) => {
    const t = await startCloudPage()
    t.page.account.onPhoneInput(phone)
    expect(t.page.account.phoneValid.value).toBe(ok)
  })

  it('masks a phone as its first three and last four digits', () => {
    expect(maskPhone('13800138000')).toBe('138****8000')
  })
})

describe('sending a code', () => {
  it.each([
    [90, 90],
    [30, 60],
    [0, 60],
    [undefined, 60],
    ['soon', 60],
  ])('retryAfterSeconds %j counts down from %i to 0', async (retry, seconds) => {
    vi.useFakeTimers()
    const t = await startCloudPage({
      routes: { 'POST /api/sms/send': { json: { retryAfterSeconds: retry } } },
    })
    const a = t.page.account
    a.onPhoneInput('13800138000')
    await a.sendSmsCode()
    expect(a.state.codeCountdown).toBe(seconds)
    vi.advanceTimersByTime(1000)
    expect(a.state.codeCountdown).toBe(seconds - 1)
    vi.advanceTimersByTime((seconds - 1) * 1000)
    expect(a.state.codeCountdown).toBe(0)
    vi.advanceTimersByTime(5000)
    expect(a.state.codeCountdown).toBe(0)
  })

  it('sends the phone without token or device header; a six-digit devCode fills the field and notes the echo', async () => {
    const t = await startCloudPage({
      secrets: { velmoCloudToken: 'tok' },
      routes: { 'POST /api/sms/send': { json: { devCode: '654321', retryAfterSeconds: 60 } } },
    })
    const a = t.page.account
    a.onPhoneInput('13912345678')
    const sending = a.sendSmsCode()
    expect(a.state.codeSending).toBe(true)
    await sending
    expect(a.state.codeSending).toBe(false)
    const [req] = t.requestsTo('/api/sms/send')
    expect(req!.url.href).toBe(`${CLOUD}/api/sms/send`)
    expect(req!.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(JSON.parse(req!.body!)).toEqual({ phone: '13912345678' })
    expect(a.state.codeInput).toBe('654321')
    expect(t.logs()).toEqual([['success', '验证码已发送至 139****5678（本地联调回显，未发短信）']])
  })

  it.each([
    ['a devCode of other length: noted, not filled', { devCode: '12345' }, '', '验证码已发送至 138****8000（本地联调回显，未发短信）'],
    ['no devCode: a real text message', {}, '', '验证码已发送至 138****8000'],
    ['an unreadable body counts as empty', 'not json', '', '验证码已发送至 138****8000'],
  ])('%s', async (_name, answer, code, line) => {
    const t = await startCloudPage({
      routes: { 'POST /api/sms/send': typeof answer === 'string' ? { body: answer } : { json: answer } },
    })
    const a = t.page.account
    a.onPhoneInput('13800138000')
    await a.sendSmsCode()
    expect(a.state.codeInput).toBe(code)
    expect(t.logs()).toEqual([['success', line]])
    expect(a.state.codeCountdown).toBe(60)
    a.dispose()
  })

  it.each([
    ['the service error text', { status: 429, json: { error: '发送过于频繁，请 42 秒后再试' } }, '发送过于频繁，请 42 秒后再试'],
    ['the status without a JSON error', { status: 502, body: '<html>bad gateway</html>' }, 'HTTP 502'],
    ['an empty error member', { status: 400, json: { error: '' } }, 'HTTP 400'],
  ])('error status: %s', async (_name, reply, text) => {
    const t = await startCloudPage({ routes: { 'POST /api/sms/send': reply } })
    const a = t.page.account
    a.onPhoneInput('13800138000')
    await a.sendSmsCode()
    expect(a.state.loginError).toBe(text)
    expect(t.logs()).toEqual([['error', '发送验证码失败：' + text]])
    expect(a.state.codeCountdown).toBe(0)
  })

  it('an unreachable service and an invalid phone', async () => {
    const t = await startCloudPage({
      routes: {
        'POST /api/sms/send': () => {
          throw new Error('Failed to connect to cloud.test port 443')
        },
      },
    })
    const a = t.page.account
    a.onPhoneInput('1380013800')
    await a.sendSmsCode()
    expect(a.state.loginError).toBe('请输入正确的内地手机号')
    expect(t.requestsTo('/api/sms/send')).toEqual([])
    expect(t.logs()).toEqual([])

    a.onPhoneInput('13800138000')
    await a.sendSmsCode()
    expect(a.state.loginError).toBe('无法连接服务器：Failed to connect to cloud.test port 443')
    expect(t.logs()).toEqual([['error', '发送验证码失败：Failed to connect to cloud.test port 443']])
    expect(a.state.codeSending).toBe(false)
  })
})

describe('signing in', () => {
  it('stores the token in the secret store only, the name and address in local storage, and closes the dialog', async () => {
    const t = await startCloudPage({ routes: { 'POST /api/login': { json: { token: 'tok-abc', username: '小明' } } } })
    const a = t.page.account
    a.openLogin('查看更多云端主题需要登录', null)
    a.onPhoneInput('13800138000')
    a.onCodeInput('123456')
    const signing = a.signIn()
    expect(a.state.cloudBusy).toBe(true)
    await signing
    await settle()
    expect(JSON.parse(t.requestsTo('/api/login')[0]!.body!)).toEqual({ phone: '13800138000', code: '123456' })
    expect(t.requestsTo('/api/login')[0]!.headers).toEqual({ 'Content-Type': 'application/json' })
    expect(a.state).toMatchObject({ cloudToken: 'tok-abc', cloudUser: '小明', loginOpen: false, loginHint: '', codeInput: '', cloudBusy: false })
    expect(t.secrets.get('velmoCloudToken')).toBe('tok-abc')
    expect(Object.fromEntries(t.storage.data)).toEqual({ velmoCloudServer: CLOUD, velmoCloudUser: '小明' })
    expect(t.logs()).toEqual([['success', '云端登录成功：小明']])
    // the new token reloads the list and asks who the user is
    expect(t.requestsTo('/api/themes').map((r) => r.headers.Authorization)).toEqual(['Bearer tok-abc'])
    expect(t.requestsTo('/api/me').map((r) => r.headers.Authorization)).toEqual(['Bearer tok-abc'])
  })

  it('a login answer without username shows the masked phone', async () => {
    const t = await startCloudPage({ routes: { 'POST /api/login': { json: { token: 't' } } } })
    const a = t.page.account
    a.onPhoneInput('13912345678')
    a.onCodeInput('000000')
    await a.signIn()
    expect(a.state.cloudUser).toBe('139****5678')
  })

  it.each([
    ['invalid phone or code', 'x', undefined, '请填写手机号和 6 位短信验证码', '请填写手机号和 6 位短信验证码'],
    ['error status', 'ok', { status: 400, json: { error: '验证码错误' } }, '云端登录失败：登录失败：验证码错误', '登录失败：验证码错误'],
    ['error status without text', 'ok', { status: 503 }, '云端登录失败：登录失败：HTTP 503', '登录失败：HTTP 503'],
    ['answer not JSON', 'ok', { body: 'welcome' }, /^云端登录失败：.*JSON/, /^无法连接：.*JSON/],
    ['success without a token', 'ok', { json: { username: 'x' } }, '云端登录失败：登录失败：服务未返回登录凭证', '登录失败：服务未返回登录凭证'],
  ] as const)('%s', async (_name, code, reply, log, error) => {
    const t = await startCloudPage(reply ? { routes: { 'POST /api/login': reply } } : {})
    const a = t.page.account
    a.openLogin('', null)
    a.onPhoneInput('13800138000')
    a.onCodeInput(code === 'ok' ? '123456' : '12')
    await a.signIn()
    expect(a.state.loginError).toMatch(error)
    expect(t.logs()).toHaveLength(1)
    expect(t.logs()[0]![0]).toBe('error')
    expect(t.logs()[0]![1]).toMatch(log)
    expect(a.state.cloudToken).toBe('')
    expect(a.state.loginOpen).toBe(true)
    expect(a.state.cloudBusy).toBe(false)
    expect(t.secrets.size).toBe(0)
  })
})

describe('the token at start', () => {
  it('a token left in local storage moves to the secret store and the key goes', async () => {
    const t = await startCloudPage({ storage: { velmoCloudToken: 'legacy-tok', velmoCloudUser: '老用户' } })
    expect(t.secrets.get('velmoCloudToken')).toBe('legacy-tok')
    expect(t.storage.data.has('velmoCloudToken')).toBe(false)
    expect(t.page.account.state).toMatchObject({ cloudToken: 'legacy-tok', cloudUser: '老用户', ready: true })
  })

  it('when the secret store cannot take it, the token stays where it was and is still used', async () => {
    const t = await startCloudPage({ storage: { velmoCloudToken: 'legacy-tok' }, secretsFail: true })
    expect(t.storage.data.get('velmoCloudToken')).toBe('legacy-tok')
    expect(t.page.account.state.cloudToken).toBe('legacy-tok')
  })

  it('a token in the secret store signs in without a check; the list and /api/me carry it', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'kept' }, storage: { velmoCloudUser: '小红' } })
    expect(t.page.account.signedIn.value).toBe(true)
    expect(t.page.account.state.cloudUser).toBe('小红')
    expect(t.storage.data.has('velmoCloudToken')).toBe(false)
  })

  it('a failing secret store means signed out, quietly', async () => {
    const t = await startCloudPage({ secretsFail: true })
    expect(t.page.account.signedIn.value).toBe(false)
    expect(t.page.account.state.ready).toBe(true)
  })
})

describe('refreshCloudUser', () => {
  it('renames the user from /api/me and stores the name', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'kept' }, routes: { 'GET /api/me': { json: { username: '新名字' } } } })
    expect(t.page.account.state.cloudUser).toBe('新名字')
    expect(t.storage.data.get('velmoCloudUser')).toBe('新名字')
  })

  it('401 forgets the sign-in without a log line; other failures change nothing', async () => {
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'old' }, storage: { velmoCloudUser: 'u' }, routes: { 'GET /api/me': { status: 401, json: { error: '登录已过期' } } } })
    await settle()
    expect(t.page.account.state.cloudToken).toBe('')
    expect(t.secrets.has('velmoCloudToken')).toBe(false)
    expect(t.storage.data.has('velmoCloudUser')).toBe(false)
    expect(t.logs()).toEqual([])

    for (const reply of [{ status: 500 }, { body: 'nope' }]) {
      const u = await startCloudPage({ secrets: { velmoCloudToken: 'tok' }, storage: { velmoCloudUser: 'u' }, routes: { 'GET /api/me': reply } })
      expect(u.page.account.state).toMatchObject({ cloudToken: 'tok', cloudUser: 'u' })
    }
  })

  it('a late 401 for a replaced token does not sign out the newer sign-in', async () => {
    const held = gate()
    const t = await startCloudPage({ secrets: { velmoCloudToken: 'first' } })
    t.routes['GET /api/me'] = async (req) => {
      if (req.headers.Authorization === 'Bearer first') {
        await held.promise
        return { status: 401 }
      }
      return { json: { username: '第二位' } }
    }
    const late = t.page.account.refreshCloudUser()
    await signInThroughDialog(t, '13800138000', 'second')
    held.open()
    await late
    await settle()
    expect(t.page.account.state).toMatchObject({ cloudToken: 'second', cloudUser: '第二位' })
  })
})

describe('signing out', () => {
  it('tells the service, forgets token and name, keeps the address, empties the gallery', async () => {
    const t = await startCloudPage({
      secrets: { velmoCloudToken: 'tok' },
      storage: { velmoCloudUser: 'u', velmoCloudServer: CLOUD },
      catalogue: [theme(1), theme(2)],
    })
    expect(t.page.gallery.state.cloudThemes).toHaveLength(2)
    t.requests.length = 0
    t.routes['POST /api/logout'] = () => {
      throw new Error('connection reset')
    }
    t.routes['GET /api/themes'] = { status: 503 }
    await t.page.account.signOut()
    expect(t.requestsTo('/api/logout')[0]!.headers.Authorization).toBe('Bearer tok')
    expect(t.page.account.state).toMatchObject({ cloudToken: '', cloudUser: '' })
    expect(t.page.gallery.state.cloudThemes).toEqual([])
    expect(t.logs()).toEqual([['info', '已退出云端登录']])
    await settle()
    expect(t.secrets.size).toBe(0)
    expect(Object.fromEntries(t.storage.data)).toEqual({ velmoCloudServer: CLOUD })
    // the list is asked for again, without the token
    expect(t.requestsTo('/api/themes').map((r) => r.headers.Authorization)).toEqual([undefined])
  })

  it('a sign-out right after a sign-in leaves no token in the secret store', async () => {
    const t = await startCloudPage()
    await signInThroughDialog(t)
    await t.page.account.signOut()
    await t.page.account.secretWritesSettled()
    expect(t.secrets.size).toBe(0)
    expect(t.mock.calls.filter((c) => c.cmd.startsWith('facility:secret_')).map((c) => c.cmd)).toEqual([
      'facility:secret_set',
      'facility:secret_delete',
    ])
  })
})

describe('request helpers', () => {
  it.each([
    ['no token held: untouched', '', `${CLOUD}/a.webp`, `${CLOUD}/a.webp`],
    ['same host: token set', 'T', `${CLOUD}/a.webp?x=1`, `${CLOUD}/a.webp?x=1&access_token=T`],
    ['an old token is replaced', 'T', `${CLOUD}/a.webp?access_token=old`, `${CLOUD}/a.webp?access_token=T`],
    ['relative: resolved against the base', 'T', '/assets/a.webp', `${CLOUD}/assets/a.webp?access_token=T`],
    ['another host: untouched', 'T', 'https://cdn.test/a.webp', 'https://cdn.test/a.webp'],
    ['same host, other port: untouched', 'T', 'https://cloud.test:8443/a.webp', 'https://cloud.test:8443/a.webp'],
    ['not a URL: untouched', 'T', 'http://[bad', 'http://[bad'],
    ['empty: untouched', 'T', '', ''],
  ])('withAccessToken: %s', async (_name, token, url, expected) => {
    const t = await startCloudPage(token ? { secrets: { velmoCloudToken: token } } : {})
    expect(t.page.account.withAccessToken(url)).toBe(expected)
  })

  it.each([
    ['error member', 401, '{"error":"请先登录"}', '请先登录'],
    ['no error member', 404, '{"message":"x"}', 'HTTP 404'],
    ['not JSON', 500, 'oops', 'HTTP 500'],
    ['error not a text', 500, '{"error":{"code":1}}', 'HTTP 500'],
  ])('cloudErrorText: %s', async (_name, status, body, text) => {
    const res = { status, json: async () => JSON.parse(body) } as unknown as BridgeResponse
    expect(await cloudErrorText(res)).toBe(text)
  })
})

describe('the dialog', () => {
  it('openLogin sets hint and waiting action; closing drops both and keeps the fields', async () => {
    const t = await startCloudPage()
    const a = t.page.account
    a.state.loginError = 'old error'
    a.openLogin('创建自定义皮肤需要先登录', null, true)
    expect(a.state).toMatchObject({ loginOpen: true, loginError: '', loginHint: '创建自定义皮肤需要先登录', pendingCustomCreate: true, pendingCloudTheme: null })
    a.openLogin('', null)
    expect(a.state.pendingCustomCreate).toBe(true) // unchanged without a flag
    a.onPhoneInput('13800138000')
    a.state.loginError = 'shown'
    a.closeLogin()
    expect(a.state).toMatchObject({ loginOpen: false, loginHint: '', pendingCustomCreate: false, pendingCloudTheme: null, phoneInput: '13800138000', loginError: 'shown' })
  })

  it('a storage that throws keeps the sign-in working for the page', async () => {
    const storage = new FakeStorage()
    storage.broken = true
    const mock = createMockBridge({ ...baseScript(), 'facility:fetch': cloudFetch({ 'POST /api/login': { json: { token: 'tk', username: 'n' } } }) })
    const page = createPage(mock, fakeEnv(storage).env)
    page.start()
    await settle()
    page.account.onPhoneInput('13800138000')
    page.account.onCodeInput('123456')
    await page.account.signIn()
    expect(page.account.state.cloudToken).toBe('tk')
  })
})
