// A local stand-in for the cloud theme service: SMS sign-in (the code is
// echoed back as `devCode` instead of being texted), the account, the theme
// catalogue in pages, theme records with fresh download links, and the
// pictures and manifests behind those links, which need the user's token and
// stop working when they expire.
//
// Everything lives in memory and is lost when the process ends. Every request
// is noted in a log that tests read (GET /__dev/requests); tokens and codes
// never enter it.

import { createHmac, randomBytes, timingSafeEqual } from 'node:crypto'
import { createServer } from 'node:http'
import { isIP } from 'node:net'
import { DEFAULT_CACHE_DIR, loadCatalogue, MAX_THEMES } from './seed.mjs'

export const PHONE_RE = /^1[3-9]\d{9}$/
const CODE_RE = /^\d{6}$/
const MAX_BODY_BYTES = 64 * 1024
const MAX_CODE_ATTEMPTS = 5
const DEFAULT_PAGE_SIZE = 50
const MAX_PAGE_SIZE = 100

export const DEFAULTS = {
  host: '127.0.0.1',
  port: 8790,
  themes: MAX_THEMES,
  cacheDir: DEFAULT_CACHE_DIR,
  smsRetrySeconds: 60,
  codeTtlSeconds: 300,
  linkTtlSeconds: 900,
  tokenTtlSeconds: 30 * 24 * 3600,
  latencyMs: 0,
  now: () => Date.now(),
}

class HttpError extends Error {
  constructor(status, message, extra = {}) {
    super(message)
    this.status = status
    this.extra = extra
  }
}

export function isLoopbackHost(host) {
  if (host === 'localhost') return true
  if (isIP(host) === 4) return host.startsWith('127.')
  if (isIP(host) === 6) return host === '::1'
  return false
}

export function maskPhone(phone) {
  return phone.slice(0, 3) + '****' + phone.slice(-4)
}

function sameText(a, b) {
  const x = Buffer.from(String(a))
  const y = Buffer.from(String(b))
  return x.length === y.length && timingSafeEqual(x, y)
}

function sendJson(res, status, value, headers = {}) {
  const body = Buffer.from(JSON.stringify(value))
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': body.length,
    'cache-control': 'no-store',
    ...headers,
  })
  res.end(body)
}

async function readJson(req) {
  const chunks = []
  let size = 0
  for await (const chunk of req) {
    size += chunk.length
    if (size > MAX_BODY_BYTES) throw new HttpError(413, '请求体过大')
    chunks.push(chunk)
  }
  const text = Buffer.concat(chunks).toString('utf8')
  if (text.trim() === '') return {}
  try {
    const value = JSON.parse(text)
    if (value && typeof value === 'object' && !Array.isArray(value)) return value
  } catch {
    // answered below
  }
  throw new HttpError(400, '请求体不是有效的 JSON 对象')
}

function bearer(req) {
  const header = req.headers.authorization
  if (typeof header !== 'string') return null
  const m = /^Bearer\s+(\S+)\s*$/i.exec(header)
  return m ? m[1] : null
}

/**
 * Starts the service. Answers { url, port, requests, clearRequests,
 * expireLinks, expireSessions, close }.
 */
export async function startCloud(options = {}) {
  const o = { ...DEFAULTS, ...options }
  if (!isLoopbackHost(o.host)) {
    // The service hands every sign-in code to whoever asks: it must stay on this machine.
    throw new Error(`refusing to listen on ${o.host}: only loopback addresses are allowed`)
  }
  const catalogue = await loadCatalogue(o.cacheDir, o.themes)
  const byId = new Map(catalogue.themes.map((t) => [t.id, t]))
  const linkKey = randomBytes(32)
  let linkGeneration = 1
  let publicUrl = o.publicUrl ?? null

  const users = new Map() // phone → { username, registeredAt }
  const codes = new Map() // phone → { code, sentAt, expiresAt, attempts }
  const sessions = new Map() // token → { phone, expiresAt }
  const requests = []
  let seq = 0

  const now = () => o.now()

  function session(token) {
    if (!token) return { auth: 'none', user: null }
    const s = sessions.get(token)
    if (!s || s.expiresAt <= now()) {
      if (s) sessions.delete(token)
      return { auth: 'invalid', user: null }
    }
    return { auth: 'valid', user: { phone: s.phone, ...users.get(s.phone) } }
  }

  function requireUser(ctx) {
    if (ctx.auth === 'valid') return ctx.user
    throw new HttpError(401, ctx.auth === 'none' ? '请先登录' : '登录已过期，请重新登录')
  }

  // ---- signed download links ----

  function signature(id, file, exp, gen) {
    return createHmac('sha256', linkKey).update(`${id}/${file}|${exp}|${gen}`).digest('hex').slice(0, 32)
  }

  /**
   * The address links are built on: the one the client used when it is a loopback name (so a page
   * set to http://localhost:PORT gets links on localhost and sends its token with them), else ours.
   */
  function baseFor(req) {
    if (o.publicUrl) return o.publicUrl
    const host = req.headers.host
    try {
      if (host && isLoopbackHost(new URL(`http://${host}`).hostname.replace(/^\[|\]$/g, ''))) return `http://${host}`
    } catch {
      // a Host header that is no host name
    }
    return publicUrl
  }

  function link(base, theme, file) {
    const exp = Math.floor(now() / 1000) + o.linkTtlSeconds
    const sig = signature(theme.id, file, exp, linkGeneration)
    return `${base}/assets/${encodeURIComponent(theme.id)}/${file}?exp=${exp}&g=${linkGeneration}&sig=${sig}`
  }

  function linkValid(id, file, params) {
    const exp = Number(params.get('exp'))
    const gen = Number(params.get('g'))
    const sig = params.get('sig') ?? ''
    if (!Number.isInteger(exp) || !Number.isInteger(gen)) return false
    if (!sameText(sig, signature(id, file, exp, gen))) return false
    return gen === linkGeneration && exp * 1000 > now()
  }

  function record(base, theme) {
    const shown = theme.withPreview ? theme.files.preview : theme.files.hero
    const r = { id: theme.id, name: theme.name }
    if (theme.withPreview) r.previewUrl = link(base, theme, 'preview.webp')
    r.heroUrl = link(base, theme, `hero.${theme.files.hero.ext}`)
    r.manifestUrl = link(base, theme, 'manifest.json')
    if (theme.withSha256) r.sha256 = theme.withPreview ? theme.previewSha256 : theme.heroSha256
    r.bytes = shown.bytes.length
    r.heroBytes = theme.files.hero.bytes.length
    r.author = 'Velmo 本地云'
    return r
  }

  // ---- routes ----

  async function sendCode(req, res) {
    const body = await readJson(req)
    const phone = typeof body.phone === 'string' ? body.phone.trim() : ''
    if (!PHONE_RE.test(phone)) throw new HttpError(400, '手机号格式不正确')
    const prev = codes.get(phone)
    const t = now()
    if (prev) {
      const wait = Math.ceil((prev.sentAt + o.smsRetrySeconds * 1000 - t) / 1000)
      if (wait > 0) throw new HttpError(429, `发送过于频繁，请 ${wait} 秒后再试`, { retryAfterSeconds: wait })
    }
    const code = String(randomBytes(4).readUInt32BE(0) % 1_000_000).padStart(6, '0')
    codes.set(phone, { code, sentAt: t, expiresAt: t + o.codeTtlSeconds * 1000, attempts: 0 })
    sendJson(res, 200, { ok: true, devCode: code, retryAfterSeconds: o.smsRetrySeconds })
  }

  async function login(req, res) {
    const body = await readJson(req)
    const phone = typeof body.phone === 'string' ? body.phone.trim() : ''
    const code = typeof body.code === 'string' ? body.code.trim() : ''
    if (!PHONE_RE.test(phone)) throw new HttpError(400, '手机号格式不正确')
    if (!CODE_RE.test(code)) throw new HttpError(400, '验证码格式不正确')
    const sent = codes.get(phone)
    if (!sent || sent.expiresAt <= now()) throw new HttpError(400, '验证码已过期，请重新获取')
    if (!sameText(sent.code, code)) {
      sent.attempts += 1
      // A code that was guessed at too often is spent, so six digits cannot be walked through.
      if (sent.attempts >= MAX_CODE_ATTEMPTS) sent.expiresAt = 0
      throw new HttpError(400, '验证码错误')
    }
    sent.expiresAt = 0
    let registered = false
    if (!users.has(phone)) {
      users.set(phone, { username: `用户${phone.slice(-4)}`, registeredAt: new Date(now()).toISOString() })
      registered = true
    }
    const token = randomBytes(32).toString('base64url')
    sessions.set(token, { phone, expiresAt: now() + o.tokenTtlSeconds * 1000 })
    sendJson(res, 200, { token, username: users.get(phone).username, registered })
  }

  function me(ctx, res) {
    const user = requireUser(ctx)
    sendJson(res, 200, { username: user.username, phone: maskPhone(user.phone), registeredAt: user.registeredAt })
  }

  function logout(ctx, res, token) {
    if (ctx.auth === 'valid') sessions.delete(token)
    sendJson(res, 200, { ok: true })
  }

  function intParam(params, name, fallback, min, max) {
    const raw = params.get(name)
    if (raw === null || raw === '') return fallback
    if (!/^\d+$/.test(raw)) throw new HttpError(400, `${name} 必须是非负整数`)
    const value = Number(raw)
    if (value < min || value > max) throw new HttpError(400, `${name} 超出范围（${min}–${max}）`)
    return value
  }

  function listThemes(req, ctx, res, params) {
    const limit = intParam(params, 'limit', DEFAULT_PAGE_SIZE, 1, MAX_PAGE_SIZE)
    const offset = intParam(params, 'offset', 0, 0, Number.MAX_SAFE_INTEGER)
    // The first page is open to everyone; a token that is sent must be good, and later pages need one.
    if (ctx.auth === 'invalid') requireUser(ctx)
    if (offset > 0 && ctx.auth !== 'valid') throw new HttpError(401, '查看更多云端主题需要登录')
    const page = catalogue.themes.slice(offset, offset + limit)
    sendJson(res, 200, {
      themes: page.map((t) => record(baseFor(req), t)),
      hasMore: offset + page.length < catalogue.themes.length,
      total: catalogue.themes.length,
      offset,
      limit,
    })
  }

  function oneTheme(req, ctx, res, id) {
    requireUser(ctx)
    const theme = byId.get(id)
    if (!theme) throw new HttpError(404, '主题不存在')
    sendJson(res, 200, { theme: record(baseFor(req), theme) })
  }

  function contact(req, res) {
    sendJson(res, 200, {
      imageUrl: `${baseFor(req)}/static/contact-qr.png`,
      hint: '本地联调服务：二维码仅作示意。',
    })
  }

  function asset(ctx, res, id, file, params) {
    requireUser(ctx)
    const theme = byId.get(id)
    const kind = file.split('.')[0]
    const entry = theme?.files[kind]
    if (!theme || !entry || file !== (kind === 'manifest' ? 'manifest.json' : `${kind}.${entry.ext}`)) {
      throw new HttpError(404, '文件不存在')
    }
    if (kind === 'preview' && !theme.withPreview) throw new HttpError(404, '文件不存在')
    if (!linkValid(id, file, params)) throw new HttpError(404, '下载链接已过期，请刷新主题信息')
    res.writeHead(200, {
      'content-type': entry.type,
      'content-length': entry.bytes.length,
      'cache-control': 'private, max-age=300',
    })
    res.end(entry.bytes)
  }

  function dev(req, res, url) {
    if (url.pathname === '/__dev/requests' && req.method === 'GET') {
      const since = Number(url.searchParams.get('since') ?? 0) || 0
      return sendJson(res, 200, { requests: requests.filter((r) => r.seq > since) })
    }
    if (req.method !== 'POST') throw new HttpError(405, '方法不允许')
    if (url.pathname === '/__dev/requests/clear') {
      requests.length = 0
      return sendJson(res, 200, { ok: true })
    }
    if (url.pathname === '/__dev/expire-links') {
      linkGeneration += 1
      return sendJson(res, 200, { ok: true })
    }
    if (url.pathname === '/__dev/expire-sessions') {
      sessions.clear()
      return sendJson(res, 200, { ok: true })
    }
    throw new HttpError(404, '没有这个接口')
  }

  function route(req, url) {
    const p = url.pathname
    const m = (method, kind, fn) => ({ method, kind, fn })
    if (p === '/api/sms/send') return m('POST', 'sms', (ctx, res) => sendCode(req, res))
    if (p === '/api/login') return m('POST', 'login', (ctx, res) => login(req, res))
    if (p === '/api/me') return m('GET', 'me', (ctx, res) => me(ctx, res))
    if (p === '/api/logout') return m('POST', 'logout', (ctx, res, token) => logout(ctx, res, token))
    if (p === '/api/themes') return m('GET', 'themes', (ctx, res) => listThemes(req, ctx, res, url.searchParams))
    if (p === '/api/contact') return m('GET', 'contact', (ctx, res) => contact(req, res))
    if (p === '/static/contact-qr.png') {
      return m('GET', 'static', (ctx, res) => {
        res.writeHead(200, { 'content-type': 'image/png', 'content-length': catalogue.contactQr.length })
        res.end(catalogue.contactQr)
      })
    }
    let parts = /^\/api\/themes\/([^/]+)$/.exec(p)
    if (parts) {
      const id = decodeURIComponent(parts[1])
      return { ...m('GET', 'theme', (ctx, res) => oneTheme(req, ctx, res, id)), themeId: id }
    }
    parts = /^\/assets\/([^/]+)\/([^/]+)$/.exec(p)
    if (parts) {
      const id = decodeURIComponent(parts[1])
      const file = parts[2]
      const kind = ['preview', 'hero', 'manifest'].find((k) => file.startsWith(k + '.')) ?? 'asset'
      return { ...m('GET', kind, (ctx, res) => asset(ctx, res, id, file, url.searchParams)), themeId: id }
    }
    if (p === '/' || p === '') {
      return m('GET', 'index', (ctx, res) =>
        sendJson(res, 200, { service: 'velmo-dev-cloud', themes: catalogue.themes.length, api: '/api' }),
      )
    }
    return null
  }

  async function handle(req, res) {
    const url = new URL(req.url ?? '/', 'http://local')
    if (url.pathname.startsWith('/__dev/')) return dev(req, res, url)
    const entry = {
      seq: ++seq,
      ts: now(),
      method: req.method,
      path: url.pathname,
      kind: 'other',
      themeId: null,
      status: 0,
      auth: 'none',
      device: typeof req.headers['x-velmo-device'] === 'string' ? req.headers['x-velmo-device'] : null,
    }
    requests.push(entry)
    res.on('finish', () => {
      entry.status = res.statusCode
    })
    if (o.latencyMs > 0) await new Promise((r) => setTimeout(r, o.latencyMs))
    const r = route(req, url)
    if (!r) throw new HttpError(404, '没有这个接口')
    entry.kind = r.kind
    entry.themeId = r.themeId ?? null
    if (req.method !== r.method) throw new HttpError(405, '方法不允许')
    const isAsset = ['preview', 'hero', 'manifest', 'asset'].includes(r.kind)
    const token = isAsset ? (url.searchParams.get('access_token') ?? bearer(req)) : bearer(req)
    const ctx = session(token)
    entry.auth = ctx.auth
    await r.fn(ctx, res, token)
  }

  const server = createServer((req, res) => {
    handle(req, res).catch((err) => {
      if (res.headersSent) {
        res.destroy()
        return
      }
      if (err instanceof HttpError) sendJson(res, err.status, { error: err.message, ...err.extra })
      else sendJson(res, 500, { error: `服务内部错误：${err.message}` })
    })
  })
  await new Promise((resolve, reject) => {
    server.once('error', reject)
    server.listen(o.port, o.host, resolve)
  })
  const { port } = server.address()
  const hostPart = isIP(o.host) === 6 ? `[${o.host}]` : o.host
  const url = `http://${hostPart}:${port}`
  publicUrl ??= url

  return {
    url,
    port,
    themes: catalogue.themes.length,
    requests,
    clearRequests: () => void (requests.length = 0),
    expireLinks: () => void (linkGeneration += 1),
    expireSessions: () => sessions.clear(),
    close: () =>
      new Promise((resolve) => {
        server.close(() => resolve())
        server.closeAllConnections()
      }),
  }
}
