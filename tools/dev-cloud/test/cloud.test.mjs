// The local cloud service over real loopback HTTP, with a clock the tests move.

import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { createHash } from 'node:crypto'
import { request } from 'node:http'
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import { startCloud } from '../src/server.mjs'
import { themeShape } from '../src/seed.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))
const ENGINE_CLI = path.resolve(here, '../../../engine/src/cli.mjs')
const MAIN = path.resolve(here, '../src/main.mjs')

let clock = Date.parse('2026-05-01T08:00:00Z')
let cloud

before(async () => {
  cloud = await startCloud({ port: 0, now: () => clock, smsRetrySeconds: 90 })
})

after(async () => {
  await cloud?.close()
})

async function call(method, pathname, { token, body, headers = {} } = {}) {
  const h = { ...headers }
  if (token) h.authorization = `Bearer ${token}`
  if (body !== undefined) h['content-type'] = 'application/json'
  const res = await fetch(cloud.url + pathname, {
    method,
    headers: h,
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  })
  const bytes = Buffer.from(await res.arrayBuffer())
  let json = null
  try {
    json = JSON.parse(bytes.toString('utf8'))
  } catch {
    // pictures
  }
  return { status: res.status, json, bytes, type: res.headers.get('content-type') }
}

let phoneSeq = 0
/** A number no other test has used, so codes and registrations do not mix. */
const freshPhone = () => `139${String(10000000 + ++phoneSeq).slice(-8)}`

async function signIn(phone = freshPhone()) {
  const sent = await call('POST', '/api/sms/send', { body: { phone } })
  assert.equal(sent.status, 200, JSON.stringify(sent.json))
  const login = await call('POST', '/api/login', { body: { phone, code: sent.json.devCode } })
  assert.equal(login.status, 200, JSON.stringify(login.json))
  return { phone, ...login.json }
}

function withToken(url, token) {
  const u = new URL(url)
  u.searchParams.set('access_token', token)
  return u.pathname + u.search
}

describe('sign-in', () => {
  it('echoes the code, holds back a resend, and registers an unknown number', async () => {
    const phone = freshPhone()
    const sent = await call('POST', '/api/sms/send', { body: { phone } })
    assert.equal(sent.status, 200)
    assert.match(sent.json.devCode, /^\d{6}$/)
    assert.equal(sent.json.retryAfterSeconds, 90)

    clock += 30_000
    const again = await call('POST', '/api/sms/send', { body: { phone } })
    assert.equal(again.status, 429)
    assert.equal(again.json.error, '发送过于频繁，请 60 秒后再试')
    assert.equal(again.json.retryAfterSeconds, 60)

    const wrong = sent.json.devCode === '000000' ? '111111' : '000000'
    const bad = await call('POST', '/api/login', { body: { phone, code: wrong } })
    assert.deepEqual([bad.status, bad.json.error], [400, '验证码错误'])

    const first = await call('POST', '/api/login', { body: { phone, code: sent.json.devCode } })
    assert.equal(first.status, 200)
    assert.equal(first.json.registered, true)
    assert.equal(first.json.username, `用户${phone.slice(-4)}`)
    assert.ok(first.json.token.length >= 32)

    // a code is good once
    const reused = await call('POST', '/api/login', { body: { phone, code: sent.json.devCode } })
    assert.deepEqual([reused.status, reused.json.error], [400, '验证码已过期，请重新获取'])

    clock += 60_000
    const later = await signIn(phone)
    assert.equal(later.registered, false)
    assert.notEqual(later.token, first.json.token)
  })

  it('spends a code after five wrong guesses and lets codes expire after five minutes', async () => {
    const phone = freshPhone()
    const sent = await call('POST', '/api/sms/send', { body: { phone } })
    const wrong = sent.json.devCode === '000000' ? '111111' : '000000'
    for (let i = 0; i < 5; i++) {
      assert.equal((await call('POST', '/api/login', { body: { phone, code: wrong } })).json.error, '验证码错误')
    }
    const late = await call('POST', '/api/login', { body: { phone, code: sent.json.devCode } })
    assert.equal(late.json.error, '验证码已过期，请重新获取')

    clock += 90_000
    const next = await call('POST', '/api/sms/send', { body: { phone } })
    clock += 301_000
    const expired = await call('POST', '/api/login', { body: { phone, code: next.json.devCode } })
    assert.deepEqual([expired.status, expired.json.error], [400, '验证码已过期，请重新获取'])
  })

  it('refuses malformed requests with an error member', async () => {
    const cases = [
      ['POST', '/api/sms/send', { body: { phone: '12800138000' } }, 400, '手机号格式不正确'],
      ['POST', '/api/sms/send', { body: { phone: 13800138000 } }, 400, '手机号格式不正确'],
      ['POST', '/api/sms/send', { body: '{not json' }, 400, '请求体不是有效的 JSON 对象'],
      ['POST', '/api/sms/send', { body: '[1]' }, 400, '请求体不是有效的 JSON 对象'],
      ['POST', '/api/login', { body: { phone: '13800138000', code: '12345' } }, 400, '验证码格式不正确'],
      ['GET', '/api/login', {}, 405, '方法不允许'],
      ['GET', '/api/nothing', {}, 404, '没有这个接口'],
      ['POST', '/api/sms/send', { body: JSON.stringify({ phone: 'x'.repeat(70_000) }) }, 413, '请求体过大'],
    ]
    for (const [method, p, opts, status, error] of cases) {
      const r = await call(method, p, opts)
      assert.deepEqual([r.status, r.json?.error], [status, error], `${method} ${p}`)
    }
  })
})

describe('account', () => {
  it('/api/me answers the user while the token is good; logout and expiry end it', async () => {
    const user = await signIn()
    const me = await call('GET', '/api/me', { token: user.token })
    assert.equal(me.status, 200)
    assert.equal(me.json.username, user.username)
    assert.equal(me.json.phone, user.phone.slice(0, 3) + '****' + user.phone.slice(-4))

    assert.deepEqual((await call('GET', '/api/me')).json, { error: '请先登录' })
    const forged = await call('GET', '/api/me', { token: 'forged' })
    assert.deepEqual([forged.status, forged.json.error], [401, '登录已过期，请重新登录'])

    assert.equal((await call('POST', '/api/logout', { token: user.token })).status, 200)
    assert.equal((await call('GET', '/api/me', { token: user.token })).status, 401)

    const other = await signIn()
    clock += 31 * 24 * 3600 * 1000
    assert.equal((await call('GET', '/api/me', { token: other.token })).status, 401)
  })
})

describe('catalogue', () => {
  it('pages of 50: the first open to all, later ones only with a good token', async () => {
    const open = await call('GET', '/api/themes?limit=50&offset=0')
    assert.equal(open.status, 200)
    assert.equal(open.json.themes.length, 50)
    assert.equal(open.json.hasMore, true)

    const refused = await call('GET', '/api/themes?limit=50&offset=50')
    assert.deepEqual([refused.status, refused.json.error], [401, '查看更多云端主题需要登录'])
    const stale = await call('GET', '/api/themes?limit=50&offset=0', { token: 'stale' })
    assert.equal(stale.status, 401)

    const { token } = await signIn()
    const second = await call('GET', '/api/themes?limit=50&offset=50', { token })
    const third = await call('GET', '/api/themes?limit=50&offset=100', { token })
    assert.equal(second.json.hasMore, true)
    assert.equal(third.json.themes.length, 20)
    assert.equal(third.json.hasMore, false)

    const all = [...open.json.themes, ...second.json.themes, ...third.json.themes]
    assert.equal(new Set(all.map((t) => t.id)).size, 120)
    for (const t of all) assert.match(t.id, /^[a-z0-9-]+$/)
    // the variations a real catalogue has are all there
    assert.ok(all.some((t) => t.sha256 === undefined && Number.isInteger(t.bytes)))
    assert.ok(all.some((t) => t.previewUrl === undefined && t.heroUrl))
    assert.ok(all.some((t) => new URL(t.heroUrl).pathname.endsWith('.png')))
    assert.ok(all.some((t) => new URL(t.heroUrl).pathname.endsWith('.jpg')))

    for (const q of ['limit=0', 'limit=101', 'limit=x', 'offset=-1']) {
      const r = await call('GET', `/api/themes?${q}`)
      assert.equal(r.status, 400, q)
      assert.ok(r.json.error, q)
    }
  })

  it('downloads need the token and a live link; a fresh record mends an expired link', async () => {
    const { token } = await signIn()
    const { json } = await call('GET', '/api/themes?limit=50&offset=0')
    const theme = json.themes[0]

    const anonymous = await call('GET', new URL(theme.previewUrl).pathname + new URL(theme.previewUrl).search)
    assert.deepEqual([anonymous.status, anonymous.json.error], [401, '请先登录'])

    const preview = await call('GET', withToken(theme.previewUrl, token))
    assert.equal(preview.status, 200)
    assert.equal(preview.type, 'image/webp')
    assert.equal(preview.bytes.subarray(8, 12).toString('latin1'), 'WEBP')
    assert.equal(preview.bytes.length, theme.bytes)
    assert.equal(createHash('sha256').update(preview.bytes).digest('hex'), theme.sha256)

    const tampered = new URL(theme.heroUrl)
    tampered.searchParams.set('exp', String(Number(tampered.searchParams.get('exp')) + 3600))
    assert.equal((await call('GET', withToken(tampered.href, token))).status, 404)

    cloud.expireLinks()
    const dead = await call('GET', withToken(theme.manifestUrl, token))
    assert.deepEqual([dead.status, dead.json.error], [404, '下载链接已过期，请刷新主题信息'])

    const fresh = await call('GET', `/api/themes/${encodeURIComponent(theme.id)}`, { token })
    assert.equal(fresh.status, 200)
    assert.equal(fresh.json.theme.id, theme.id)
    const manifest = await call('GET', withToken(fresh.json.theme.manifestUrl, token))
    assert.equal(manifest.status, 200)
    assert.equal(manifest.json.id, theme.id)

    clock += 901_000
    assert.equal((await call('GET', withToken(fresh.json.theme.heroUrl, token))).status, 404)

    assert.equal((await call('GET', `/api/themes/${theme.id}`)).status, 401)
    assert.deepEqual((await call('GET', '/api/themes/no-such-theme', { token })).json, { error: '主题不存在' })
  })

  it('links follow the loopback name the client used, and never a foreign one', async () => {
    const asHost = (host) =>
      new Promise((resolve, reject) => {
        const req = request(`${cloud.url}/api/contact`, { headers: { host } }, (res) => {
          let body = ''
          res.on('data', (d) => (body += d))
          res.on('end', () => resolve(JSON.parse(body).imageUrl))
        })
        req.on('error', reject)
        req.end()
      })
    assert.equal(await asHost(`localhost:${cloud.port}`), `http://localhost:${cloud.port}/static/contact-qr.png`)
    assert.equal(await asHost(`[::1]:${cloud.port}`), `http://[::1]:${cloud.port}/static/contact-qr.png`)
    assert.equal(await asHost('evil.example'), `${cloud.url}/static/contact-qr.png`)
  })

  it('contact answers a picture anyone can load', async () => {
    const c = await call('GET', '/api/contact')
    assert.equal(c.status, 200)
    assert.ok(c.json.hint)
    const qr = await call('GET', new URL(c.json.imageUrl).pathname)
    assert.equal(qr.type, 'image/png')
    assert.deepEqual([...qr.bytes.subarray(1, 4)], [...Buffer.from('PNG')])
  })

  it('the skin engine installs every kind of theme the catalogue holds', async (t) => {
    const { token } = await signIn()
    const list = []
    for (const offset of [0, 50, 100]) {
      list.push(...(await call('GET', `/api/themes?limit=50&offset=${offset}`, { token })).json.themes)
    }
    const wanted = [1, 10, 15, 23].map((n) => themeShape(n).id) // WebP, PNG, JPEG heroes, no "hero" entry
    const home = mkdtempSync(path.join(os.tmpdir(), 'velmo-dev-cloud-'))
    t.after(() => rmSync(home, { recursive: true, force: true }))
    for (const id of wanted) {
      const theme = list.find((x) => x.id === id)
      const manifest = await call('GET', withToken(theme.manifestUrl, token))
      const hero = await call('GET', withToken(theme.heroUrl, token))
      const m = path.join(home, `${id}.json`)
      const h = path.join(home, `${id}.hero`)
      writeFileSync(m, manifest.bytes)
      writeFileSync(h, hero.bytes)
      const out = await runNode([ENGINE_CLI, 'remote-install', '--manifest', m, '--image', h], { HOME: home })
      assert.equal(out.code, 0, out.stderr)
      assert.deepEqual(JSON.parse(out.stdout), { id, skipped: false })
    }
  })
})

describe('request log', () => {
  it('notes kind, status, sign-in state and device, and never a token or a code', async () => {
    cloud.clearRequests()
    const user = await signIn()
    const { json } = await call('GET', '/api/themes?limit=50&offset=0', {
      token: user.token,
      headers: { 'x-velmo-device': 'platform=linux' },
    })
    await call('GET', withToken(json.themes[2].previewUrl, user.token))
    await call('GET', '/api/me', { token: 'nope' })

    const res = await fetch(`${cloud.url}/__dev/requests`)
    const { requests } = await res.json()
    assert.deepEqual(
      requests.map((r) => [r.kind, r.status, r.auth]),
      [
        ['sms', 200, 'none'],
        ['login', 200, 'none'],
        ['themes', 200, 'valid'],
        ['preview', 200, 'valid'],
        ['me', 401, 'invalid'],
      ],
    )
    assert.equal(requests[2].device, 'platform=linux')
    assert.equal(requests[3].themeId, json.themes[2].id)
    const text = JSON.stringify(requests)
    assert.ok(!text.includes(user.token))
    assert.ok(!text.includes('access_token'))

    const since = await (await fetch(`${cloud.url}/__dev/requests?since=${requests[3].seq}`)).json()
    assert.deepEqual(since.requests.map((r) => r.kind), ['me'])
  })
})

function runNode(args, env = {}, { timeoutMs = 120_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] })
    let stdout = ''
    let stderr = ''
    child.stdout.on('data', (d) => (stdout += d))
    child.stderr.on('data', (d) => (stderr += d))
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs)
    child.on('error', reject)
    child.on('close', (code) => {
      clearTimeout(timer)
      resolve({ code, stdout, stderr })
    })
  })
}

describe('npm start', () => {
  it('prints its address and serves there until stopped', async () => {
    const child = spawn(process.execPath, [MAIN, '--port', '0', '--quiet'], { stdio: ['ignore', 'pipe', 'pipe'] })
    try {
      const url = await new Promise((resolve, reject) => {
        let out = ''
        child.stdout.on('data', (d) => {
          out += d
          const m = /listening on (http:\/\/\S+)/.exec(out)
          if (m) resolve(m[1])
        })
        child.on('exit', (code) => reject(new Error(`exited ${code}`)))
      })
      const res = await fetch(`${url}/api/themes?limit=1`)
      assert.equal((await res.json()).themes.length, 1)
    } finally {
      child.kill('SIGTERM')
    }
    const code = await new Promise((resolve) => child.on('exit', resolve))
    assert.equal(code, 0)
  })

  it('refuses to listen beyond loopback: it gives sign-in codes to anyone who asks', async () => {
    const out = await runNode([MAIN, '--host', '0.0.0.0', '--port', '0'])
    assert.equal(out.code, 1)
    assert.match(out.stderr, /only loopback addresses are allowed/)
  })
})
